#pragma once
// Keeping windows on the screen. A window placed partly off the screen, or larger than
// it, cannot be reached or moved back when it has no title bar, and its bottom row of
// buttons is lost below the screen's edge when it has one. Both programs size and place
// their windows inside the screen's available area with these.
#include <QList>
#include <QMargins>
#include <QRect>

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

// The available areas of the screens there are now, each less a window frame of these
// margins: where a framed window's inside may lie so that its frame is on the screen.
QList<QRect> availableAreas(const QMargins &frame = QMargins());

} // namespace qm::ui
