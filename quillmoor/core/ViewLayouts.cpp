// View layouts, floor map and window handling: the tile grids, fill and native pictures,
// enlarged tiles, the borderless window's move, resize and maximise, the floor-map
// markers and the map window on a second monitor; and the first showing of the window.
#include "FormMain.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cmath>

#include "common/CameraProfile.h"
#include "common/ParseInt.h"
#include "platform/Prompt.h"
#include "platform/capture/TVideoCapX.h"
#include "quillmoor/channels/Align.h"
#include "quillmoor/channels/TImage.h"

using platform::TCheckBox;
using platform::TLabel;
using platform::TPanel;
using platform::TShapeButton;

namespace {

// Where windows cannot place themselves (a native Wayland session), moving and
// resizing go through the window system.
bool windowSystemPlaces() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

// The first monitor: the primary screen, with its own left and top.
QRect firstMonitor()
{
    const QScreen *s = QGuiApplication::primaryScreen();
    return s ? s->geometry() : QRect(0, 0, 1280, 868);
}

// The monitors: the primary screen first, the others in the system's order.
QList<QScreen *> monitors()
{
    QList<QScreen *> out;
    if (QScreen *p = QGuiApplication::primaryScreen())
        out << p;
    for (QScreen *s : QGuiApplication::screens())
        if (!out.contains(s))
            out << s;
    return out;
}

// The markers: every plain panel directly on the floor map.
QList<TPanel *> markersOn(QWidget *map)
{
    QList<TPanel *> out;
    for (TPanel *p : map->findChildren<TPanel *>(QString(), Qt::FindDirectChildrenOnly))
        if (p->metaObject() == &TPanel::staticMetaObject)
            out << p;
    return out;
}

// A marker is kept on the map, so it can always be picked up again.
void keepOnMap(QWidget *marker)
{
    const QWidget *map = marker->parentWidget();
    if (!map)
        return;
    const int x = std::clamp(marker->x(), 0, std::max(0, map->width() - marker->width()));
    const int y = std::clamp(marker->y(), 0, std::max(0, map->height() - marker->height()));
    marker->move(x, y);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Grids

void TFormMain::SB_4Click(QObject *sender)
{
    if (!sender)
        return;
    SettingsBusy = true;
    if (P_map->parentWidget() == P_Video)
        P_map->hide();
    LayoutCount = qm::parseIntOr(sender->objectName().mid(3), 4);
    int side = LayoutCount > 0 ? int(std::sqrt(double(LayoutCount))) : 0;
    if (side == 0)
        side = int(std::sqrt(double(CHANNEL_COUNT)));
    side = std::min(side, int(std::sqrt(double(CHANNEL_COUNT))));
    for (int r = 0; r < side; ++r)
        for (int i = 0; i < side; ++i) {
            QCoreApplication::processEvents();
            Channel &c = channel(r * side + i);
            const int width = P_Video->width() / side - 1;
            const int height = P_Video->height() / side - 1;
            if (c.enlarged()) {
                qm::ui::reapplyAlign(c.P);
                c.P->raise();
            } else {
                c.P->setGeometry(i * (width + 1) + 1, r * (height + 1) + 1, width, height);
            }
            c.P->show();
            c.reapplyPictureMode();
        }
    for (int k = side * side; k < CHANNEL_COUNT; ++k)
        channel(k).P->hide();
    SettingsBusy = false;
}

void TFormMain::RefreshLayout()
{
    for (const char *name : {"SB_16", "SB_9", "SB_4"})
        if (auto *b = Find<TShapeButton>(QString::fromLatin1(name)); b && b->isPressed()) {
            SB_4Click(b);
            return;
        }
    // The floor map is shown: the grid of all channels.
    SB_4Click(Find<TShapeButton>("SB_" + QString::number(CHANNEL_COUNT)));
}

void TFormMain::SB_0Click()
{
    P_map->show();
    qm::ui::reapplyAlign(P_map);
    P_map->raise();
}

// ---------------------------------------------------------------------------------------
// Tiles: picture mode and enlargement

void TFormMain::V0MouseUp(QObject *sender, Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y)
{
    Q_UNUSED(x);
    Q_UNUSED(y);
    const int n = channelNumber(sender, sender && sender->objectName().startsWith('F', Qt::CaseInsensitive)
                                            ? QStringLiteral("F")
                                            : QStringLiteral("V"));
    if (n < 0)
        return;
    Channel &c = channel(n);
    if (button == Qt::RightButton) {
        // A video of unknown size is shown at the grid's 320 x 240 here too.
        c.setFillMode(!c.fillMode(), QSize(320, 240));
    } else if (button == Qt::LeftButton && (shift & Qt::ControlModifier)) {
        c.setEnlarged(!c.enlarged());
        RefreshLayout();
    }
}

// ---------------------------------------------------------------------------------------
// The borderless window

void TFormMain::P_SideMouseDown(QObject *sender, Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y)
{
    Q_UNUSED(sender);
    Q_UNUSED(shift);
    dragAnchor_ = QPoint(x, y);
    if (button == Qt::LeftButton && windowSystemPlaces() && windowHandle())
        windowHandle()->startSystemMove();
}

void TFormMain::P_SideMouseMove(QObject *sender, Qt::MouseButtons buttons, int x, int y)
{
    Q_UNUSED(sender);
    if (!(buttons & Qt::LeftButton) || windowSystemPlaces())
        return;
    move(this->x() + x - dragAnchor_.x(), this->y() + y - dragAnchor_.y());
}

void TFormMain::Image_ResizeMouseMove(QObject *sender, Qt::MouseButtons buttons, QPoint screenPos)
{
    Q_UNUSED(sender);
    if (!(buttons & Qt::LeftButton) || windowSystemPlaces())
        return;
    resize(screenPos.x() - x(), screenPos.y() - y());
}

void TFormMain::Image_ResizeMouseUp() { RefreshLayout(); }

void TFormMain::SB_maximizeClick()
{
    auto *button = Find<TShapeButton>("SB_maximize");
    const QRect monitor = firstMonitor();
    if (button && button->tag() == 1) {
        setGeometry(maximizeSaved_);
        button->setTag(0);
    } else if (width() == monitor.width() && height() == monitor.height()) {
        const int w = monitor.width() * 3 / 4, h = monitor.height() * 3 / 4;
        setGeometry(monitor.left() + (monitor.width() - w) / 2, monitor.top() + (monitor.height() - h) / 2, w, h);
    } else {
        maximizeSaved_ = geometry();
        setGeometry(monitor);
        if (button)
            button->setTag(1);
    }
    // A window reaching beyond the monitor's right or bottom edge is moved back onto it.
    if (x() + width() > monitor.right() + 1 || y() + height() > monitor.bottom() + 1)
        move(monitor.right() + 1 - width(), monitor.bottom() + 1 - height());
    RefreshLayout();
}

// ---------------------------------------------------------------------------------------
// Floor-map markers

void TFormMain::P_MapCam0MouseDown(QObject *sender, int x, int y)
{
    Q_UNUSED(sender);
    markerAnchor_ = QPoint(x, y);
}

void TFormMain::P_MapCam0MouseMove(QObject *sender, Qt::MouseButtons buttons, int x, int y)
{
    auto *marker = qobject_cast<QWidget *>(sender);
    if (!marker || !(buttons & Qt::LeftButton))
        return;
    marker->move(marker->x() + x - markerAnchor_.x(), marker->y() + y - markerAnchor_.y());
}

void TFormMain::P_MapCam0MouseUp(QObject *sender)
{
    if (auto *marker = qobject_cast<QWidget *>(sender))
        keepOnMap(marker);
    for (TPanel *p : markersOn(P_map)) {
        System->setValue(p->objectName() + ".left", QString::number(p->x()));
        System->setValue(p->objectName() + ".top", QString::number(p->y()));
    }
    SaveSystemFile();
    M->clear();
}

// ---------------------------------------------------------------------------------------
// The floor map on a second monitor

void TFormMain::CB_general_dualClick()
{
    auto *box = Find<TCheckBox>("CB_general_dual");
    auto *label = Find<TLabel>("L_monitors_detected");
    if (!box)
        return;
    if (!box->isChecked()) {
        P_map->hide();
        if (P_map->parentWidget() != P_Video) {
            P_map->setParent(P_Video);
            qm::ui::reapplyAlign(P_map);
        }
        // The map window goes too, rather than staying black over the second monitor.
        if (FormMap)
            FormMap->hide();
        return;
    }
    const QList<QScreen *> screens = monitors();
    if (screens.size() < 2) {
        box->setChecked(false);
        if (label)
            label->setText(LangText("msg_one_monitor"));
        return;
    }
    const QRect m0 = screens[0]->geometry(), m1 = screens[1]->geometry();
    if (label)
        label->setText(LangText("msg_monitor1") + QString::number(m0.width()) + "x" + QString::number(m0.height()) +
                       ", " + LangText("msg_monitor1_usage") + "\n" + LangText("msg_monitor2") +
                       QString::number(m1.width()) + "x" + QString::number(m1.height()) + ", " +
                       LangText("msg_monitor2_usage"));
    // The configuration window keeps the translucency its option gives.
    if (!FormMap) {
        FormMap = new QWidget(this, Qt::Window | Qt::FramelessWindowHint);
        FormMap->setObjectName("FormMap");
        FormMap->setAutoFillBackground(true);
        QPalette pal = FormMap->palette();
        pal.setColor(QPalette::Window, Qt::black);
        FormMap->setPalette(pal);
    }
    // The second monitor's own geometry, wherever it lies.
    FormMap->setGeometry(m1);
    FormMap->show();
    if (P_map->parentWidget() != FormMap)
        P_map->setParent(FormMap);
    qm::ui::reapplyAlign(P_map);
    P_map->show();
    P_map->raise();
}

bool TFormMain::loadFloorMap(const QString &file, bool quiet)
{
    QString error;
    if (Image_floor->loadFromFile(file, &error))
        return true;
    if (!quiet)
        platform::Prompt::message(file + "\n" + error, QString(), platform::Prompt::Error);
    return false;
}

void TFormMain::SB_MapLocClick(const QString &path)
{
    QString file = path;
    if (file.isEmpty()) {
        // Unattended, the chooser returns at once with nothing chosen.
        if (platform::Prompt::unattended())
            return;
        // The chooser belongs to the window of the settings page (the centre), which the
        // window system keeps above the main window, and which has the focus again after it.
        QPointer<QWidget> owner = platform::Prompt::dialogOwner(Find<QWidget>(QStringLiteral("SB_MapLoc")));
        file = QFileDialog::getOpenFileName(owner, QString(), ProfilePath,
                                            QStringLiteral("Pictures (*.jpg *.jpeg *.bmp *.png *.gif);;All files (*)"));
        platform::Prompt::backToFront(owner);
        if (file.isEmpty())
            return;
    }
    // A picture that cannot be read keeps the old picture and the old path.
    if (!loadFloorMap(file, false))
        return;
    if (auto *edit = Find<platform::TEdit>("E_MapLoc"))
        edit->setText(file);
}

// ---------------------------------------------------------------------------------------
// First showing and the start-up timer

void TFormMain::FormShow()
{
    // 1, 2. The focus and the first pages.
    showFirstPages();
    // 3. The floor-map picture.
    const QString stored = System->value("E_MapLoc");
    if (stored.isEmpty() || !QFileInfo::exists(stored) || !loadFloorMap(stored, true))
        loadFloorMap(ProfilePath + "FloorMap.jpg", true);
    // 4. The markers where the user left them (kept on the map).
    for (TPanel *p : markersOn(P_map)) {
        if (const auto left = qm::parseInt(System->value(p->objectName() + ".left")))
            p->move(*left, p->y());
        if (const auto top = qm::parseInt(System->value(p->objectName() + ".top")))
            p->move(p->x(), *top);
        keepOnMap(p);
    }
    // 5. The second monitor.
    if (monitors().size() > 1 && System->value("CB_general_dual") == "True")
        if (auto *box = Find<TCheckBox>("CB_general_dual")) {
            box->setChecked(true);
            CB_general_dualClick();
        }
    // 6. The last layout.
    if (auto *b = Find<TShapeButton>("SB_" + System->value("SYS_last_view")))
        SB_4Click(b);
}

void TFormMain::showEvent(QShowEvent *e)
{
    QWidget::showEvent(e);
    if (shown_)
        return;
    shown_ = true;
    FormShow();
}

void TFormMain::TimerTimer()
{
    Timer->stop();
    emit startupTimerFired();
    // Starting a channel runs pending events, and a close (the exit button, a
    // termination signal) can be confirmed inside it: from then on nothing more starts,
    // and the close's line stays the last one of the start.
    if (closing()) {
        // A close still deciding (its question about a settings file that cannot be
        // written is open, and this timer fired inside it) may yet be declined: the
        // start is tried again once it has decided.
        if (!closeDone_)
            Timer->start(250);
        return;
    }
    // 3. The profiles of a first run.
    writeFirstRunProfiles();
    // 4. Every channel that has a profile starts.
    for (int n = 0; n < CHANNEL_COUNT && !closing(); ++n)
        if (QFileInfo::exists(ProfilePath + qm::cameraProfileFileName(n)))
            P_led0Click(channel(n).P_led);
    if (closing())
        return;
    // 5, 6. The web server and the ready line.
    finishStartup();
}

// ---------------------------------------------------------------------------------------
// Mouse events of panels, capture controls, pictures, markers and the resize corner

void TFormMain::installMouseRouting()
{
    P_Side->installEventFilter(this);
    if (auto *corner = Find<QWidget>("Image_Resize"))
        corner->installEventFilter(this);
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        Channel &c = channel(n);
        for (QWidget *w : {static_cast<QWidget *>(c.P), static_cast<QWidget *>(c.V), static_cast<QWidget *>(c.F)})
            w->installEventFilter(this);
    }
    for (TPanel *m : markersOn(P_map))
        m->installEventFilter(this);
}

bool TFormMain::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    // A resized video area (the window system's resize too) gets its grid again, unless
    // it shows the floor map.
    if (watched == P_Video && type == QEvent::Resize) {
        if (shown_ && !refreshQueued_) {
            refreshQueued_ = true;
            QTimer::singleShot(0, this, [this] {
                refreshQueued_ = false;
                if (!(P_map->parentWidget() == P_Video && P_map->isVisible()))
                    RefreshLayout();
            });
        }
        return false;
    }
    if (type == QEvent::Show && watched->objectName() == QLatin1String("Tab_camtype_filter")) {
        Tab_camtype_filterShow(watched);
        return false;
    }
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
        return QWidget::eventFilter(watched, event);
    auto *w = qobject_cast<QWidget *>(watched);
    // The video area is watched for its size only.
    if (!w || w == P_Video)
        return false;
    auto *me = static_cast<QMouseEvent *>(event);
    const QPoint at = me->position().toPoint();
    // Each event is handled once, by the control it reached; it goes no further up (the
    // tile of a capture control is watched too).
    if (w->parentWidget() == P_map && qobject_cast<TPanel *>(w)) {
        if (type == QEvent::MouseButtonPress)
            P_MapCam0MouseDown(w, at.x(), at.y());
        else if (type == QEvent::MouseMove)
            P_MapCam0MouseMove(w, me->buttons(), at.x(), at.y());
        else
            P_MapCam0MouseUp(w);
        return true;
    }
    if (w->objectName() == QLatin1String("Image_Resize")) {
        if (type == QEvent::MouseButtonPress && me->button() == Qt::LeftButton && windowSystemPlaces() && windowHandle())
            windowHandle()->startSystemResize(Qt::RightEdge | Qt::BottomEdge);
        else if (type == QEvent::MouseMove)
            Image_ResizeMouseMove(w, me->buttons(), me->globalPosition().toPoint());
        else if (type == QEvent::MouseButtonRelease)
            Image_ResizeMouseUp();
        return true;
    }
    if (type == QEvent::MouseButtonPress)
        P_SideMouseDown(w, me->button(), me->modifiers(), at.x(), at.y());
    else if (type == QEvent::MouseMove)
        P_SideMouseMove(w, me->buttons(), at.x(), at.y());
    else if (w != P_Side && !qobject_cast<TPanel *>(w))
        V0MouseUp(w, me->button(), me->modifiers(), at.x(), at.y());
    return true;
}
