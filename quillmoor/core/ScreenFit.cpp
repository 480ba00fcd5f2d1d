#include "ScreenFit.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>

namespace qm::ui {

QRect keepInside(const QRect &r, const QRect &area)
{
    const QSize size = r.size().boundedTo(area.size());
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

// ---------------------------------------------------------------------------------------

TScrollBox::TScrollBox(QWidget *parent) : QScrollArea(parent)
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // The contents are set later (by the form's design): they are watched from the
    // moment they join the viewport.
    viewport()->installEventFilter(this);
}

QSize TScrollBox::contentsHint() const
{
    const int f = 2 * frameWidth();
    return (widget() ? widget()->sizeHint() : QSize(0, 0)) + QSize(f, f);
}

QSize TScrollBox::sizeHint() const { return contentsHint(); }

QSize TScrollBox::minimumSizeHint() const
{
    // As wide as the contents need beside a vertical scroll bar; as short as a few lines.
    const int f = 2 * frameWidth();
    const int bar = verticalScrollBar()->sizeHint().width();
    const int width = (widget() ? widget()->minimumSizeHint().width() : 0) + f + bar;
    const int height = std::min(contentsHint().height(), 4 * fontMetrics().height() + f);
    return QSize(width, height);
}

void TScrollBox::showEvent(QShowEvent *event)
{
    // The page shows through: the box draws no background of its own.
    viewport()->setAutoFillBackground(false);
    if (widget())
        widget()->setAutoFillBackground(false);
    QScrollArea::showEvent(event);
}

bool TScrollBox::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == viewport() && event->type() == QEvent::ChildAdded)
        if (auto *child = qobject_cast<QWidget *>(static_cast<QChildEvent *>(event)->child()))
            child->installEventFilter(this);
    // Contents that grow or shrink (controls shown or hidden) change what this box asks of
    // its window.
    if (watched == widget() && event->type() == QEvent::LayoutRequest)
        updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

} // namespace qm::ui
