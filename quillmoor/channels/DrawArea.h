#pragma once
// How a picture control (TImage) draws a picture: the rule shared by the control and by
// the client's worker, which draws pictures for a tile ahead of its paint.
#include <QSize>

namespace qm::ui {

// A picture control's size and its Stretch and Proportional settings.
struct DrawArea {
    QSize size;
    bool stretch = false;
    bool proportional = false;
};

// The size at which a picture of that size is drawn (empty for no picture): stretched to
// the control (keeping its proportions when Proportional is on), or at its own size,
// shrunk to fit and keeping its proportions when Proportional is on.
inline QSize drawnSize(QSize picture, const DrawArea &area)
{
    if (picture.isEmpty())
        return {};
    if (area.stretch)
        return area.proportional ? picture.scaled(area.size, Qt::KeepAspectRatio) : area.size;
    if (area.proportional && (picture.width() > area.size.width() || picture.height() > area.size.height()))
        return picture.scaled(area.size, Qt::KeepAspectRatio);
    return picture;
}

} // namespace qm::ui
