#pragma once
// Keeping windows on the screen. The main window and the configuration centre have no
// title bar, so the window manager cannot move them back: whatever part of them lies
// outside the screen cannot be reached at all. They are placed inside the screen, and a
// page taller than the screen scrolls its fields while its buttons stay in view.
#include <QList>
#include <QRect>
#include <QScrollArea>

class QScreen;
class QWidget;

namespace qm::ui {

// r at most as large as the area, moved the shortest way into it.
QRect keepInside(const QRect &r, const QRect &area);

// Saved window bounds on the screens there are now: unchanged where they lie inside one
// screen; otherwise brought inside the screen they overlap most. A null rectangle when
// they meet no screen at all.
QRect restoreOnScreens(const QRect &saved, const QList<QRect> &screens);

// The screen a window belongs on: the one under the middle of the anchor window (the
// main form), else the primary screen.
QScreen *screenOf(const QWidget *anchor);

// A window of the wanted size (at most the area's), centred on the anchor rectangle and
// then kept inside the area.
QRect centredInside(const QSize &wanted, const QRect &anchor, const QRect &area);

// A scroll area that asks for the whole size of its contents, so it scrolls only when
// its window is given less than that; it is never narrower than its contents.
class TScrollBox : public QScrollArea {
    Q_OBJECT
public:
    explicit TScrollBox(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QSize contentsHint() const;
};

} // namespace qm::ui
