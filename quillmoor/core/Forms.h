#pragma once
// The splash window and the configuration centre's container.
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <functional>

namespace Ui {
class FormSplash;
class FormSetup;
}

// The product's picture (394 × 244) of the splash window.
QPixmap productPicture();
// The product's name and subtitle at the size of the configuration centre's logo.
QPixmap productLogo();

class TFormSplash : public QWidget {
    Q_OBJECT
public:
    explicit TFormSplash(QWidget *owner = nullptr);
    ~TFormSplash() override;

private:
    Ui::FormSplash *ui;
};

class TFormSetup : public QWidget {
    Q_OBJECT
public:
    explicit TFormSetup(QWidget *owner = nullptr);
    ~TFormSetup() override;
    // Alpha blending: 220 of 255 when on.
    void setAlphaBlend(bool on);

    // The design size of the window's client area.
    static constexpr QSize DESIGN_SIZE{821, 478};
    // Sizes the window for its pages, at least its design size and at most the screen's
    // available area, centres it on its owner (the main form) and keeps it inside the
    // screen. While the window is shown it only grows: pages that need more room (a
    // camera loaded on its page) widen it from the centre, never past the screen.
    void fitToScreen();

    // Tab and Shift+Tab go by this order: given the control with the focus and the
    // direction, it names the next one (null: the toolkit's own order).
    using TabOrder = std::function<QWidget *(QWidget *from, bool forward)>;
    void setTabOrder(TabOrder order) { tabOrder_ = std::move(order); }

protected:
    bool event(QEvent *e) override;
    bool focusNextPrevChild(bool next) override;

private:
    Ui::FormSetup *ui;
    TabOrder tabOrder_;
    QPointer<QWidget> owner_;
    bool fitting_ = false;
};
