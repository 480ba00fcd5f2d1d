#include "Forms.h"

#include <QGuiApplication>
#include <QLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QScreen>

#include "ScreenFit.h"
#include "ui_FormSetup.h"
#include "ui_FormSplash.h"

QPixmap productPicture()
{
    QPixmap pm(394, 244);
    QPainter p(&pm);
    QLinearGradient g(0, 0, 0, 244);
    g.setColorAt(0, QColor(35, 1, 124));
    g.setColorAt(1, Qt::black);
    p.fillRect(pm.rect(), g);
    p.setPen(Qt::white);
    QFont f(QStringLiteral("Tahoma"));
    f.setPointSize(24);
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRect(0, 80, 394, 60), Qt::AlignCenter, QStringLiteral("Quillmoor"));
    f.setPointSize(9);
    f.setBold(false);
    p.setFont(f);
    p.setPen(QColor(180, 180, 200));
    p.drawText(QRect(0, 140, 394, 30), Qt::AlignCenter, QStringLiteral("Video surveillance station"));
    return pm;
}

QPixmap productLogo()
{
    // Drawn at the size it is shown (the side panel of the configuration centre), so its
    // subtitle reads as text and not as a shrunk line of the splash picture.
    constexpr int W = 142, H = 88;
    QPixmap pm(W, H);
    QPainter p(&pm);
    QLinearGradient g(0, 0, 0, H);
    g.setColorAt(0, QColor(35, 1, 124));
    g.setColorAt(1, Qt::black);
    p.fillRect(pm.rect(), g);
    p.setPen(Qt::white);
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(22);
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRect(0, 8, W, 32), Qt::AlignCenter, QStringLiteral("Quillmoor"));
    f.setPixelSize(12);
    f.setBold(false);
    p.setFont(f);
    p.setPen(QColor(200, 200, 220));
    p.drawText(QRect(4, 42, W - 8, H - 46), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
               QStringLiteral("Video surveillance station"));
    return pm;
}

TFormSplash::TFormSplash(QWidget *owner) : QWidget(owner), ui(new Ui::FormSplash)
{
    ui->setupUi(this);
    setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    ui->Image_splash->setPixmap(productPicture());
    setFixedSize(396, 246);
    if (QScreen *s = QGuiApplication::primaryScreen())
        move(s->geometry().center() - rect().center());
}

TFormSplash::~TFormSplash() { delete ui; }

// A window of the dialog kind: the window system keeps it transient for its owner, above
// the main window (also when that covers the whole screen), and its own dialogs above it.
TFormSetup::TFormSetup(QWidget *owner) : QWidget(owner, Qt::Dialog | Qt::FramelessWindowHint), ui(new Ui::FormSetup)
{
    ui->setupUi(this);
    setAlphaBlend(true);
    owner_ = owner;
    fitToScreen();
    hide();
}

TFormSetup::~TFormSetup() { delete ui; }

void TFormSetup::fitToScreen()
{
    if (fitting_)
        return;
    fitting_ = true;
    // The pages as they are now (a camera closed since the last opening asks for less).
    if (!isVisible())
        if (QLayout *pages = layout()) {
            pages->invalidate();
            pages->activate();
        }
    QSize wanted = sizeHint().expandedTo(DESIGN_SIZE);
    QScreen *screen = qm::ui::screenOf(owner_ ? owner_.data() : this);
    const QRect area = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), DESIGN_SIZE);
    if (isVisible())
        wanted = wanted.expandedTo(size());
    setGeometry(qm::ui::centredInside(wanted, owner_ ? owner_->geometry() : area, area));
    fitting_ = false;
}

bool TFormSetup::event(QEvent *e)
{
    const bool done = QWidget::event(e);
    // The pages' layout asked for another size: the window grows around its middle and
    // stays inside the screen, instead of growing from its top left corner.
    if (e->type() == QEvent::LayoutRequest && isVisible())
        fitToScreen();
    return done;
}

bool TFormSetup::focusNextPrevChild(bool next)
{
    if (tabOrder_)
        if (QWidget *to = tabOrder_(focusWidget(), next)) {
            to->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    return QWidget::focusNextPrevChild(next);
}

void TFormSetup::setAlphaBlend(bool on)
{
    setWindowOpacity(on ? 220.0 / 255.0 : 1.0);
}
