#include "ScreenFit.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>

namespace qm::ui {

TScrollBox::TScrollBox(QWidget *parent) : QScrollArea(parent)
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // The box is no stop of Tab; a control inside it that takes the focus is scrolled
    // into view, however the focus came (Tab from outside the box too).
    setFocusPolicy(Qt::NoFocus);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        if (now && widget() && widget()->isAncestorOf(now))
            ensureWidgetVisible(now);
    });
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
