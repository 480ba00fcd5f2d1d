#pragma once
// The splash window and the configuration centre's container.
#include <QPixmap>
#include <QWidget>

namespace Ui {
class FormSplash;
class FormSetup;
}

// The product's picture (394 × 244): the splash window's, and the logo of the centre's menu.
QPixmap productPicture();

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

private:
    Ui::FormSetup *ui;
};
