#include "Channel.h"

#include <QBuffer>
#include <QEvent>
#include <QHBoxLayout>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "Align.h"
#include "HttpCamClient.h"
#include "TImage.h"
#include "common/Bmp.h"
#include "common/Constants.h"
#include "common/FrameTaken.h"
#include "common/PanelColors.h"
#include "core/FormMain.h"
#include "platform/ChildProcess.h"
#include "platform/Widgets.h"
#include "platform/WindowIdentity.h"
#include "platform/capture/FrameImages.h"
#include "platform/capture/TVideoCapX.h"

using platform::TLabel;
using platform::TPanel;
using platform::TTrackBar;
using qm::ui::Align;

Channel::Channel(int n, TFormMain *form, QWidget *videoArea, QWidget *map)
    : QObject(form), form_(form), n_(n), text_(QString::number(n))
{
    buildTile(videoArea);
    buildMarker(map);
    T_Frame = new QTimer(this);
    T_Frame->setObjectName("T_Frame" + text_);
    T_Frame->setInterval(1000);
    restartTimer_ = new QTimer(this);
    restartTimer_->setSingleShot(true);
    connect(restartTimer_, &QTimer::timeout, this, &Channel::restartEngine);
    engineWatch_ = new QTimer(this);
    engineWatch_->setInterval(EngineWatch::LOOK_MS);
    connect(engineWatch_, &QTimer::timeout, this, &Channel::watchEngine);
    Recording.T_R = new QTimer(this);
    Recording.T_R->setObjectName("T_R" + text_);
    Recording.T_R->setInterval(10000);
    Recording.T_R->setSingleShot(true);
}

Channel::~Channel()
{
    // The form ends the engines before it removes the frame blocks; this is for a
    // channel that ends without its form.
    askEngineToEnd();
    endEngine(QDeadlineTimer(1500));
}

void Channel::buildTile(QWidget *videoArea)
{
    P = new TPanel(videoArea);
    P->setObjectName("P" + text_);
    P->setColor(Qt::black);
    P->setFrameShape(QFrame::NoFrame);
    // Placed in the 4 x 4 grid until a layout is applied.
    P->setGeometry((n_ % 4) * 250, (n_ / 4) * 200, 249, 199);

    V = new platform::TVideoCapX(P);
    V->setObjectName("V" + text_);

    F = new qm::ui::TImage(P);
    F->setObjectName("F" + text_);
    F->setProportional(true);
    F->setBackdrop(P->color()); // the margins of a proportional picture
    F->setGeometry(0, 0, 1, 1);
    F->hide();

    // The bottom bar: title and lamp, then the button bar.
    P_b = new TPanel(P);
    P_b->setObjectName("P_b" + text_);
    P_b->setFrameShape(QFrame::NoFrame);
    P_b->setColor(QColor(0x30, 0x30, 0x30));
    P_b->resize(P->width(), BAR_HEIGHT);
    auto *bar = new QHBoxLayout(P_b);
    bar->setContentsMargins(1, 1, 1, 1);
    bar->setSpacing(1);
    L_t = new TLabel(P_b);
    L_t->setObjectName("L_t" + text_);
    L_t->setText("Cam " + text_);
    QPalette pal = L_t->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    L_t->setPalette(pal);
    // The title takes the room the lamp and the buttons leave, down to none (fitBar).
    L_t->setMinimumWidth(0);
    L_t->setSizePolicy(QSizePolicy::Ignored, L_t->sizePolicy().verticalPolicy());
    bar->addWidget(L_t, 1);
    P_led = new TPanel(P_b);
    P_led->setObjectName("P_led" + text_);
    P_led->setFixedSize(24, 14);
    P_led->setColor(QColor(qm::panel::DarkGreen));
    bar->addWidget(P_led);

    P_osb = new TPanel(P_b);
    P_osb->setObjectName("P_osb" + text_);
    P_osb->setFrameShape(QFrame::NoFrame);
    P_osb->setColor(QColor(0x30, 0x30, 0x30));
    auto *buttons = new QHBoxLayout(P_osb);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(1);
    for (auto [panel, name] : {std::pair{&P_arm, "P_arm"}, std::pair{&P_rec, "P_rec"}, std::pair{&P_ftp, "P_ftp"}}) {
        *panel = new TPanel(P_osb);
        (*panel)->setObjectName(QString::fromLatin1(name) + text_);
        (*panel)->setFixedSize(28, 14);
        (*panel)->setColor(QColor(qm::panel::Grey));
        buttons->addWidget(*panel);
        if (name == std::string_view("P_rec")) {
            Recording.P_snap = new TPanel(P_osb);
            Recording.P_snap->setObjectName("P_snap" + text_);
            Recording.P_snap->setCaption(QStringLiteral("SNAP"));
            Recording.P_snap->setFixedSize(32, 14);
            Recording.P_snap->setColor(QColor(qm::panel::Grey));
            buttons->addWidget(Recording.P_snap);
        }
    }
    TB_zoom = new TTrackBar(P_osb);
    TB_zoom->setObjectName("TB_zoom" + text_);
    TB_zoom->setRange(0, 100);
    TB_zoom->setPageStep(8);
    TB_zoom->setTickInterval(4);
    TB_zoom->setValue(0);
    TB_zoom->setFixedWidth(60);
    buttons->addWidget(TB_zoom);
    bar->addWidget(P_osb);

    qm::ui::setAlign(P_b, Align::Bottom);
    // The video fills the tile above its bar until a profile says otherwise.
    qm::ui::setAlign(V, Align::Client, BAR_HEIGHT);
    P_b->raise();
    P_b->installEventFilter(this);
    fitBar();
}

bool Channel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == P_b && event->type() == QEvent::Resize)
        fitBar();
    return QObject::eventFilter(watched, event);
}

void Channel::fitBar()
{
    auto *bar = P_b->layout();
    auto *buttons = P_osb->layout();
    if (!bar || !buttons)
        return;
    const QMargins m = bar->contentsMargins();
    const int room = P_b->width() - m.left() - m.right();
    // The button bar's items from the left, and the width of the first k of them.
    QWidget *const items[] = {P_arm, P_rec, Recording.P_snap, P_ftp, TB_zoom};
    constexpr int ITEMS = int(std::size(items));
    auto buttonsWidth = [&](int k) {
        int w = 0;
        for (int i = 0; i < k; ++i)
            w += items[i]->minimumWidth() + (i > 0 ? buttons->spacing() : 0);
        return w;
    };
    // The title, the lamp and the button bar stand one spacing apart.
    auto need = [&](int title, int k) { return title + bar->spacing() + P_led->minimumWidth() + bar->spacing() + buttonsWidth(k); };
    // The slider stays only while the title keeps room for a first-run name beside it.
    const int shortTitle = L_t->fontMetrics().horizontalAdvance(QStringLiteral("Camera 00"));
    int shown = ITEMS;
    if (need(shortTitle, ITEMS) > room) {
        shown = ITEMS - 1; // the slider first; then the title gives its room
        while (shown > 0 && need(0, shown) > room)
            --shown;
    }
    for (int i = 0; i < ITEMS; ++i)
        if (items[i]->isVisibleTo(P_osb) != (i < shown))
            items[i]->setVisible(i < shown);
}

void Channel::buildMarker(QWidget *map)
{
    P_MapCam = new TPanel(map);
    P_MapCam->setObjectName("P_MapCam" + text_);
    P_MapCam->setGeometry(4 + (n_ % 8) * 45, 4 + (n_ / 8) * 20, 41, 16);
    P_MapCam->setColor(QColor(qm::panel::DarkGreen));
    // Its caption stays readable on every lamp colour, dark green and blue as lime.
    P_MapCam->setCaptionContrast(true);
}

// ---------------------------------------------------------------- lamp

void Channel::setLamp(unsigned rgb)
{
    P_led->setColor(QColor(QRgb(rgb)));
    P_MapCam->setColor(QColor(QRgb(rgb)));
}

void Channel::setLampWorking() { setLamp(lostNetworkCamera() ? qm::panel::Yellow : qm::panel::Lime); }

void Channel::setLampMotion() { setLamp(lostNetworkCamera() ? qm::panel::Yellow : qm::panel::Red); }

unsigned Channel::lamp() const { return P_led->color().rgb() & 0xFFFFFF; }

// ---------------------------------------------------------------- picture

QImage Channel::currentPicture() const
{
    if (isNetworkCamera()) {
        if (!Picture.isNull() || !PictureFrame)
            return Picture;
        if (frameImage_.isNull()) { // let go at every new picture
            if (!converter_)
                converter_ = std::make_unique<platform::capture::FrameConverter>();
            frameImage_ = converter_->toBgr888(PictureFrame.get());
        }
        return frameImage_;
    }
    return V->connected() ? V->GetFrameAsHBITMAP() : QImage();
}

QSize Channel::currentPictureSize() const
{
    if (isNetworkCamera()) {
        if (Picture.isNull() && PictureFrame)
            return QSize(PictureFrame->width, PictureFrame->height);
        return Picture.size();
    }
    return currentPicture().size();
}

bool Channel::saveNetPicture(const QString &file, bool bmp) const
{
    if (bmp)
        return platform::capture::writeBmp24(currentPicture(), file);
    if (PictureJpeg.isEmpty())
        return false;
    return platform::capture::writeFileDurably(file, PictureJpeg);
}

void Channel::takeNetPicture(const qm::netcam::Picture &picture)
{
    Picture = picture.image;
    PictureJpeg = picture.jpeg;
    PictureFrame = picture.frame;
    PictureDrawn = picture.drawn;
    ++PictureSerial;
    frameImage_ = QImage();
}

quint64 Channel::pictureSerial() const
{
    if (isNetworkCamera())
        return PictureSerial;
    return V->connected() ? V->frameSerial() : 0;
}

// ---------------------------------------------------------------- picture mode

bool Channel::fillMode() const
{
    return qm::ui::alignOf(isNetworkCamera() ? static_cast<QWidget *>(F) : static_cast<QWidget *>(V)) == Align::Client;
}

void Channel::placeNative(QWidget *w, QSize size)
{
    qm::ui::setAlign(w, Align::None);
    // Halves truncated toward zero, as the grid places them.
    w->setGeometry((P->width() - size.width()) / 2, (P->height() - BAR_HEIGHT - size.height()) / 2, size.width(),
                   size.height());
}

void Channel::setFillMode(bool fill, QSize fallback)
{
    if (isNetworkCamera()) {
        if (fill) {
            qm::ui::setAlign(F, Align::Client, BAR_HEIGHT);
            F->setStretch(false);
            F->setCenter(true);
        } else {
            placeNative(F, F->pictureSize());
            F->setStretch(true);
            F->setCenter(false);
        }
    } else if (fill) {
        qm::ui::setAlign(V, Align::Client, BAR_HEIGHT);
        V->setPreviewScale(true);
    } else {
        QSize size(V->videoWidth(), V->videoHeight());
        if (size.width() <= 0 || size.height() <= 0)
            size = fallback.isValid() ? fallback : QSize(0, 0);
        V->setPreviewScale(false);
        placeNative(V, size);
    }
    P_b->raise();
}

void Channel::reapplyPictureMode() { setFillMode(fillMode(), QSize(320, 240)); }

bool Channel::enlarged() const { return qm::ui::alignOf(P) == Align::Client; }

void Channel::setEnlarged(bool on)
{
    if (on) {
        qm::ui::setAlign(P, Align::Client);
        P->raise();
    } else {
        qm::ui::setAlign(P, Align::None);
    }
}

// ---------------------------------------------------------------- frame hand-off

bool Channel::firstReport(const QString &cause)
{
    if (reported_.contains(cause))
        return false;
    reported_ << cause;
    return true;
}

namespace {

// The size text: decimal digits, then a NUL wherever there is room for it.
bool writeSizeText(char *view, std::size_t capacity, std::size_t bytes)
{
    const QByteArray digits = QByteArray::number(qulonglong(bytes));
    if (std::size_t(digits.size()) > capacity)
        return false;
    std::memcpy(view, digits.constData(), std::size_t(digits.size()));
    if (std::size_t(digits.size()) < capacity)
        view[digits.size()] = '\0';
    return true;
}

} // namespace

Channel::StoreResult Channel::storeFrame(uint8_t *frameView, std::size_t frameCapacity, char *sizeView,
                                         std::size_t sizeCapacity)
{
    storeFailure_.clear();
    halved_ = false;
    const bool network = isNetworkCamera();
    if (!network && !V->connected())
        return StoreResult::Skipped;
    if (!frameView || !sizeView) {
        // No picture reaches an engine: the lamp says that the channel is not guarded, at
        // every tick as it would say quiet.
        storeFailure_ = QStringLiteral("the frame blocks are not mapped");
        if (P_led)
            setLamp(qm::panel::Fuchsia);
        return StoreResult::NoBlocks;
    }

    std::size_t bytes = 0;
    if (!network) {
        const quint64 serial = V->frameSerial();
        if (serial != 0 && serial == storedKey_ && storedView_ == frameView) {
            bytes = std::size_t(-1); // the block holds this frame already
        } else {
            quint64 written = 0;
            int halvings = 0;
            bytes = V->WriteFrameBmp(frameView, frameCapacity, &written, &halvings);
            halved_ = halvings > 0;
            if (written != 0 && bytes == 0) {
                storeFailure_ = QStringLiteral("the picture cannot be written");
                return StoreResult::Failed;
            }
            storedKey_ = written;
        }
    } else if (Picture.isNull() && PictureFrame) {
        // The frame, converted straight into the block (halved until it fits).
        const quint64 key = PictureSerial | (quint64(1) << 62);
        if (key == storedKey_ && storedView_ == frameView) {
            bytes = std::size_t(-1);
        } else {
            if (!converter_)
                converter_ = std::make_unique<platform::capture::FrameConverter>();
            int halvings = 0;
            bytes = converter_->toBmp24Fitting(PictureFrame.get(), frameView, frameCapacity, &halvings);
            halved_ = halvings > 0;
            if (bytes == 0) {
                storeFailure_ = QStringLiteral("the picture cannot be written");
                return StoreResult::Failed;
            }
            storedKey_ = key;
        }
    } else if (Picture.isNull()) {
        bytes = 0;
        storedKey_ = 0;
    } else {
        const quint64 key = quint64(Picture.cacheKey()) | (quint64(1) << 63);
        if (key == storedKey_ && storedView_ == frameView) {
            bytes = std::size_t(-1);
        } else {
            if (Picture.format() == QImage::Format_RGB32 &&
                qm::bmp24FileSize(Picture.width(), Picture.height()) <= frameCapacity) {
                // A 32-bit picture loses its fourth byte on the way.
                bytes = qm::writeBmp24FromBgrx(Picture.constBits(), Picture.width(), Picture.height(),
                                               Picture.bytesPerLine(), frameView, frameCapacity);
            } else {
                // 24 bits, blue first, halved until it fits. A camera picture decoded
                // into an image is so already (no conversion): its rows are the file's rows.
                QImage image = Picture.convertToFormat(QImage::Format_BGR888);
                while (!image.isNull() && qm::bmp24FileSize(image.width(), image.height()) > frameCapacity) {
                    image = image.scaled(image.width() / 2, image.height() / 2, Qt::IgnoreAspectRatio,
                                         Qt::SmoothTransformation);
                    halved_ = true;
                }
                bytes = image.isNull() ? 0
                                       : qm::writeBmp24(image.constBits(), image.width(), image.height(),
                                                        image.bytesPerLine(), frameView, frameCapacity);
            }
            if (bytes == 0) {
                storeFailure_ = QStringLiteral("the picture cannot be written");
                return StoreResult::Failed;
            }
            storedKey_ = key;
        }
    }
    storedView_ = frameView;
    if (bytes != std::size_t(-1) && !writeSizeText(sizeView, sizeCapacity, bytes)) {
        storeFailure_ = QStringLiteral("the size does not fit its block");
        return StoreResult::Failed;
    }
    if (P_led)
        setLampWorking();
    return StoreResult::Stored;
}

// ---------------------------------------------------------------- motion engine

bool Channel::engineRunning() const { return engine_ && engine_->state() != QProcess::NotRunning; }

qint64 Channel::enginePid() const { return engineRunning() ? engine_->processId() : 0; }

bool Channel::engineRestartDue() const { return restartTimer_->isActive(); }

bool Channel::meantToBeArmed() const { return P_arm && P_arm->color() == QColor(qm::panel::Blue); }

void Channel::armEngine(const QString &program)
{
    engineProgram_ = program;
    // An arming of its own: the tries start afresh.
    restartTimer_->stop();
    restarts_ = 0;
    if (engineRunning()) {
        // One that was asked to close is replaced once it has ended; one that is
        // starting or running stays the channel's engine.
        if (engineCloseAsked_)
            restartPending_ = true;
        return;
    }
    if (platform::WindowIdentity::find(qm::engineWindowTitle(text_)))
        return;
    startEngineNow();
}

void Channel::startEngineNow()
{
    // Nothing starts once the close is confirmed (nor an engine that was to replace one
    // asked to close).
    if (form_->closing()) {
        restartPending_ = false;
        return;
    }
    engineCloseAsked_ = false;
    restartPending_ = false;
    engineHung_ = false;
    engineStarted_.start();
    watch_.start(qm::framesTaken(form_->FrameTakenView[std::size_t(n_)]), EngineWatch::clockMs());
    engineWatch_->start();
    auto *p = new QProcess(this);
    // The engine's output goes to ours; no pipe is left unread.
    p->setProcessChannelMode(QProcess::ForwardedChannels);
    p->setInputChannelMode(QProcess::ForwardedInputChannel);
    // Of our descriptors, the engine gets its standard three only.
    platform::keepOnlyStandardDescriptors(*p);
    connect(p, &QProcess::errorOccurred, this, [this, p](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        const QString how = p->errorString();
        if (engine_ == p) {
            engine_ = nullptr;
            engineWatch_->stop();
        }
        p->deleteLater();
        emit engineFailed(n_, how);
        engineLost();
    });
    connect(p, &QProcess::finished, this, [this, p](int code, QProcess::ExitStatus status) {
        if (engine_ != p)
            return;
        engineFinished(code, int(status));
    });
    engine_ = p;
    p->start(engineProgram_, {text_});
}

void Channel::engineFinished(int exitCode, int exitStatus)
{
    QProcess *p = engine_;
    engine_ = nullptr;
    engineWatch_->stop();
    if (p)
        p->deleteLater();
    const QString title = qm::engineWindowTitle(text_);
    if (!engineCloseAsked_ && engineHung_) {
        // Its failure was said when it was found hung.
        engineLost();
    } else if (!engineCloseAsked_) {
        // An engine that found the channel's window held by another one ends with 1;
        // that is no failure while the other one lives.
        const bool heldElsewhere =
            exitStatus == QProcess::NormalExit && exitCode == 1 && platform::WindowIdentity::find(title);
        if (!heldElsewhere) {
            emit engineFailed(n_, exitStatus == QProcess::CrashExit
                                      ? QStringLiteral("the engine was killed or crashed")
                                      : QStringLiteral("the engine ended with exit code %1").arg(exitCode));
            engineLost();
        }
    }
    engineCloseAsked_ = false;
    if (restartPending_) {
        restartPending_ = false;
        if (!platform::WindowIdentity::find(title))
            startEngineNow();
    }
}

void Channel::engineLost()
{
    // A deliberate disarm or the program's close is no loss: nothing is started.
    if (form_->closing() || !meantToBeArmed())
        return;
    // A hung engine ran only until it stopped taking pictures.
    const qint64 ran = engineStarted_.isValid() ? engineStarted_.elapsed() - (engineHung_ ? watch_.idleMs() : 0) : 0;
    if (ran >= ENGINE_STEADY_MS)
        restarts_ = 0;
    if (restarts_ >= ENGINE_RESTARTS) {
        restarts_ = 0;
        emit engineGaveUp(n_);
        return;
    }
    restartTimer_->start(ENGINE_FIRST_PAUSE_MS << restarts_);
    ++restarts_;
}

void Channel::restartEngine()
{
    // Disarmed, closing, or an engine of its own is back (armed again by hand, or one
    // that another start made): nothing to do.
    if (form_->closing() || !meantToBeArmed() || engineRunning() ||
        platform::WindowIdentity::find(qm::engineWindowTitle(text_)))
        return;
    emit engineRestarting(n_, restarts_);
    startEngineNow();
}

void Channel::disarmEngine()
{
    restartTimer_->stop();
    restarts_ = 0;
    restartPending_ = false;
    const QString title = qm::engineWindowTitle(text_);
    if (platform::WindowIdentity::find(title)) {
        platform::WindowIdentity::post(title, platform::WM_SYSCOMMAND, platform::SC_CLOSE, 0);
        if (engineRunning() && !engineCloseAsked_) {
            engineCloseAsked_ = true;
            closeAsked_.start();
        }
        return;
    }
    // Started, but its window is not there yet: the close message would reach nobody.
    if (engineRunning()) {
        if (!engineCloseAsked_)
            closeAsked_.start();
        engineCloseAsked_ = true;
        engine_->terminate();
    }
}

void Channel::watchEngine()
{
    if (!engineRunning() || engineHung_ || form_->closing())
        return;
    if (engineCloseAsked_) {
        // A stopped or stuck engine does not act on the close request: it is ended, so
        // that it neither lingers nor keeps an arming that waits for its end waiting.
        if (closeAsked_.isValid() && closeAsked_.elapsed() >= EngineWatch::HUNG_MS)
            engine_->kill();
        return;
    }
    const std::size_t n = std::size_t(n_);
    if (!form_->FrameTakenView[n])
        return; // no count to watch
    if (!watch_.look(qm::framesTaken(form_->FrameTakenView[n]), EngineWatch::pictureOffered(form_->FrameSizeView[n]),
                     EngineWatch::clockMs()))
        return;
    // It hangs: said once here, and its end (SIGKILL, which a stopped process cannot
    // ignore) is the failure that the restart counts.
    engineHung_ = true;
    emit engineFailed(n_, QStringLiteral("the engine took no picture for %1 s and is ended").arg(watch_.idleMs() / 1000));
    engine_->kill();
}

void Channel::askEngineToEnd()
{
    restartTimer_->stop();
    restartPending_ = false;
    engineWatch_->stop();
    if (!engine_)
        return;
    // Its end is no longer the channel's business: nothing is reported or restarted.
    engine_->disconnect(this);
    // One close request per engine: the close's, or this one.
    if (engineRunning() && !engineCloseAsked_)
        disarmEngine();
}

void Channel::endEngine(QDeadlineTimer deadline)
{
    if (!engine_)
        return;
    QProcess *p = engine_;
    engine_ = nullptr;
    if (p->state() != QProcess::NotRunning) {
        p->waitForFinished(int(std::max<qint64>(0, deadline.remainingTime())));
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(2000);
        }
    }
    delete p;
}
