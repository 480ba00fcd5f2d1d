#pragma once
// Keeping windows on the screen. The main window and the configuration centre have no
// title bar, so the window manager cannot move them back: whatever part of them lies
// outside the screen cannot be reached at all. They are placed inside the screen (the
// placing is platform/ScreenFit's, which Annalis shares), and a page taller than the
// screen scrolls its fields while its buttons stay in view.
#include <QScrollArea>

#include "platform/ScreenFit.h"

namespace qm::ui {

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
