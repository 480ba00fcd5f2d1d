/*
 * Geometry helpers that fit window rectangles into screen areas: keepInside shrinks a rectangle to
 * the area and shifts it in, restoreOnScreens and centredInside build on it, and screenOf and
 * availableAreas read the current screens from the toolkit.
 */
#include "ScreenFit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace qm::ui {

QRect keepInside(const QRect &r, const QRect &area)
{
    const QSize size = r.size().boundedTo(area.size());
    // The upper bound is the last left edge at which the shrunken width still fits: in an area at
    // x 0 and 1920 wide, a rectangle 800 wide at x 1500 moves to x 1120.
    const int left = std::clamp(r.left(), area.left(), area.left() + area.width() - size.width());
    const int top = std::clamp(r.top(), area.top(), area.top() + area.height() - size.height());
    return QRect(QPoint(left, top), size);
}

QRect restoreOnScreens(const QRect &saved, const QList<QRect> &screens)
{
    const QRect *best = nullptr;
    qint64 bestArea = 0;
    for (const QRect &s : screens) {
        if (s.contains(saved))
            return saved;
        const QRect common = s.intersected(saved);
        // The product is taken in 64 bits so large rectangles cannot overflow an int; a screen
        // that misses the rectangle gives 0 and is never chosen.
        const qint64 area = qint64(common.width()) * common.height();
        if (area > bestArea) {
            bestArea = area;
            best = &s;
        }
    }
    return best ? keepInside(saved, *best) : QRect();
}

QScreen *screenOf(const QWidget *anchor)
{
    if (anchor)
        if (QScreen *s = QGuiApplication::screenAt(anchor->geometry().center()))
            return s;
    return QGuiApplication::primaryScreen();
}

QRect centredInside(const QSize &wanted, const QRect &anchor, const QRect &area)
{
    const QSize size = wanted.boundedTo(area.size());
    QRect r(QPoint(0, 0), size);
    r.moveCenter(anchor.center());
    return keepInside(r, area);
}

QList<QRect> availableAreas(const QMargins &frame)
{
    QList<QRect> areas;
    for (QScreen *s : QGuiApplication::screens())
        areas << s->availableGeometry().marginsRemoved(frame);
    return areas;
}

} // namespace qm::ui
