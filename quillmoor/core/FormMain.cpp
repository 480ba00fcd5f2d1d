#include "FormMain.h"
#include "EventLogQueue.h"
#include "ScreenFit.h"
#include "common/DbRepair.h"
#include "common/OwnerOnly.h"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLocale>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QStorageInfo>
#include <QTcpServer>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "channels/CameraSetup.h"
#include "channels/HttpCamClient.h"
#include "station/Storage.h"
#include "remote/HttpServer.h"
#include "common/PanelColors.h"
#include "common/ParseInt.h"
#include "platform/sound/SoundPlayer.h"
#include "platform/BlockNames.h"
#include "platform/WindowIdentity.h"
#include "platform/capture/TVideoCapX.h"
#include "quillmoor/channels/Align.h"
#include "quillmoor/channels/TImage.h"
#include "remote/FtpUpload.h"
#include "remote/GsmModem.h"
#include "station/Sensors.h"
#include "station/Scheduler.h"
#include "remote/RemoteServer.h"

using platform::TComboBox;
using platform::TLabel;
using platform::TPageControl;
using platform::TPanel;
using platform::TShapeButton;
using platform::TTabSheet;
using platform::TTrackBar;
using platform::TValueListEditor;

QString FormatThousands(qint64 value)
{
    if (value == 0)
        return {};
    QLocale locale = QLocale::system();
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    return locale.toString(value);
}

TFormMain::TFormMain(const QString &appPath, QWidget *parent) : TFormMain(appPath, nullptr, parent) {}

TFormMain::TFormMain(const QString &appPath, std::shared_ptr<qm::storage::VolumeSource> volumes, QWidget *parent)
    : QWidget(parent)
{
    storage_ = new qm::storage::Storage(*this, volumes ? std::move(volumes) : qm::storage::defaultVolumes());
    sounds_ = std::make_unique<platform::SoundPlayer>();
    // 1. The form and its designed components; the private state's start values.
    setObjectName(QStringLiteral("FormMain"));
    setWindowTitle(qm::MAIN_WINDOW_TITLE);
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSize(8);
    setFont(font);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xF0, 0xF0, 0xF0));
    setPalette(pal);
    resize(1280, 868);
    // On every page, the wheel over a control without the focus scrolls the page and
    // leaves the control's value alone (before the controls are built and polished).
    platform::passWheelToPageWithoutFocus();
    buildComponents();
    buildRecordingControls();
    connectMotionAlarms();
    buildExitButtons();

    // The window identity by which the engines find and message the main window.
    identity_ = new platform::WindowIdentity(this);
    identity_->setWindow(this);
    connect(identity_, &platform::WindowIdentity::messageReceived, this, &TFormMain::WindowMessage);
    // Without it no engine could report motion, and every engine would end within 5 s:
    // the start stops here with the reason.
    QString idError;
    if (!identity_->claim(qm::MAIN_WINDOW_TITLE, &idError))
        throw std::runtime_error(QStringLiteral("Quillmoor cannot start: cannot claim the window \"%1\": %2")
                                     .arg(qm::MAIN_WINDOW_TITLE, idError)
                                     .toStdString());

    // 2. Frame blocks of the 16 channels; the frame store runs from here on.
    mapFrameBlocks();
    if (auto *store = Find<QTimer>("T_FrameStore")) {
        connect(store, &QTimer::timeout, this, &TFormMain::T_FrameStoreTimer);
        store->start();
        // Camera pictures reach the channels at the ticks that show and store them.
        qm::netcam::HttpCamClient::setDeliveryPaced(true);
    }

    // 3. The serial-port list needs no registry key on this platform.

    // 4. The day of the last daily report.
    LastReportDay = QDate::currentDate().toString(QStringLiteral("yyMMdd"));

    // 5. Paths.
    QString base = appPath.isEmpty() ? QCoreApplication::applicationDirPath() : appPath;
    base = QDir(base).absolutePath();
    AppPath = base.endsWith('/') ? base : base + '/';
    ProfilePath = AppPath + "Profile/";
    CachePath = AppPath + "Cache/";
    WebPath = AppPath + "WWW/";

    // 6. Queue folders (Profile, WWW and Lang are installed with the system), the user's
    // alone when made here.
    qm::owner::makeFolderPath(CachePath + "email");
    qm::owner::makeFolderPath(CachePath + "ftp");

    // 7. Colours.
    LedOffColor = QStringLiteral("0x00004200");
    SensorNormalColor = QColor(QRgb(qm::panel::Lime));
    SensorTriggeredColor = QColor(QRgb(qm::panel::Red));
    SensorOffColor = QColor(QRgb(qm::panel::Green));

    // 8. Help is a page per topic in the Help folder (ConfigCentre).

    // 9. The floor map is black.
    P_map->setColor(Qt::black);

    // 10. Per-channel pictures ("F" + n) are the channels' own (built with the tiles).

    // 11. The event database; from here on Log stores its lines.
    // A damaged file is repaired before it is used (the damaged original is kept), also
    // one whose header is gone or that is no database, and a missing one is made anew:
    // the station never stays down for its log. Where no file can be had (a folder in
    // its place, a folder that takes no file), it runs on and shows its lines on screen
    // only. While it runs, the writer (EventLogQueue) opens a file that could only be
    // read again until it can write, and one deleted or replaced again by these rules.
    qm::OpenReport opened;
    try {
        opened = qm::openRepairing(DB, AppPath + qm::EVENT_DB_FILE);
    } catch (const qm::EventDbError &e) {
        DB.close();
        dbUnavailable_ = QString::fromUtf8(e.what());
        if (dbUnavailable_.isEmpty())
            dbUnavailable_ = QStringLiteral("unknown error");
    }
    makeLogQueue();

    // 12. The system folder: its volume is the system drive.
    WinDir = QStringLiteral("/");

    // 13. Language texts (failures are silent).
    connectLanguageChooser();
    try {
        ApplyLanguage();
    } catch (...) {
    }
    if (!dbUnavailable_.isEmpty())
        reportWriteFailure(LangText("log_db_unavailable") + dbUnavailable_);
    reportDatabaseOpen(opened);

    // 14. System settings, completed with their defaults only after a good read.
    if (LoadSystemFile()) {
        static const char *const defaults[][2] = {
            {"E_email_size", "5000"}, {"E_ftp_size", "5000"},
            {"CBox_SenCam0", "-1"}, {"CBox_SenCam1", "-1"}, {"CBox_SenCam2", "-1"}, {"CBox_SenCam3", "-1"},
            {"CBox_SenCam4", "-1"}, {"CBox_SenCam5", "-1"}, {"CBox_SenCam6", "-1"}, {"CBox_SenCam7", "-1"},
            {"E_split_size", "2"}, {"RB_rec_default", "True"}, {"RB_rec_advanced", "False"},
            {"E_ParallelPortAddr", "0x378"}};
        for (const auto &d : defaults)
            if (System->value(d[0]).isEmpty())
                System->setValue(d[0], d[1]);
    }
    M->clear();

    // 15. Milliseconds between two web frames.
    WebFrameInterval = webFrameIntervalFrom(System->value("E_web_fps"));

    // 16. Schedule.
    if (QFile::exists(ProfilePath + "schedule.dat"))
        VE_sch->list().loadFromFile(ProfilePath + "schedule.dat");

    // 17. Network-camera models.
    CB_IPcamModel->clear();
    if (QFile::exists(ProfilePath + "IPcamModels.dat")) {
        VE_IPcamList->list().loadFromFile(ProfilePath + "IPcamModels.dat");
        for (const auto &row : VE_IPcamList->list().rows())
            CB_IPcamModel->addItem(row.key);
    }

    // 18. Window placement.
    placeWindow();

    // 19. The floor map fills its parent.
    qm::ui::setAlign(P_map, qm::ui::Align::Client);

    // 20. Parallel port.
    LptAddress = lptAddressFrom(System->value("E_ParallelPortAddr"));

    // 21. Sensor captions.
    showSensorNames();

    // 22. The SMS modem port.
    fillSerialPortList();
    openModemPort();

    // 23. The first line of a normal start: system up, with the free space.
    Log(LangText("log_sys_up") + FormatThousands(storage_->freeMegabytes(QDir::currentPath())) + LangText("log_free_space"), -1);
    // A channel whose frame blocks could not be made cannot be guarded: said now, on its
    // lamp (the frame store) and by refusing to arm it.
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        if (!frameBlockFailure_[std::size_t(n)].isEmpty())
            Log(LangText("log_frame_block_fail") + QString::number(n) + " <" + frameBlockFailure_[std::size_t(n)] + ">", 5);

    // 24. The storage folder.
    StoragePath = GetLogFolder();
    // Recordings a crash left unfinished there get their length, off this thread.
    storage_->completeUnfinishedRecordings();

    // 25. The remote TCP server.
    startRemoteServer();

    // 26. Command mail.
    if (System->value("CB_pop_enable") == "True")
        Log(LangText("log_remote_email_on") + System->value("E_pop"), 3);

    // 27. On-screen button bars.
    if (System->value("CB_NoOsb") == "True")
        for (int n = 0; n < CHANNEL_COUNT; ++n)
            if (auto *w = Find<QWidget>("P_osb" + QString::number(n)))
                w->hide();

    // 28. The last tile layout.
    pressLastView();

    // 29. Double buffering is how Qt paints; nothing to switch on.

    // 30. Device and codec lists.
    fillDeviceLists();

    // The mail queue and command mail, with their timers (T_mail, T_mailchk).
    setupMail();
    // The remote command processor and the TCP control server.
    setupRemote();
    // The web server, stopped until the start-up timer starts it; its wrong logins are
    // refused for as long as wrong codes are.
    HttpServer = new qm::web::HttpServer(*this, this);
    HttpServer->loginGuard().setLockout(loginGuard_->lockout());

    // The configuration centre's buttons and the settings pages' alert options, once
    // every page is built.
    connectCentre();
    connectAlertOptions();

    // 31. The start-up timer, and the system timer, which runs from start.
    Timer->start();
    Find<QTimer>("T_Sys")->start();
    scheduler_->start();
}

TFormMain::~TFormMain()
{
    // No tick takes camera pictures any more.
    qm::netcam::HttpCamClient::setDeliveryPaced(false);
    // The engines end before the frame blocks' names and their list are removed (with
    // the members below), so none is left reading blocks that are gone. All are asked
    // first, so they end side by side.
    for (Channel *c : channels_)
        if (c)
            c->askEngineToEnd();
    const QDeadlineTimer deadline(2000);
    for (Channel *c : channels_)
        if (c)
            c->endEngine(deadline);
}

TFormMain::FrameBlocksRelease::~FrameBlocksRelease()
{
    form->unmapFrameBlocks();
}

QString TFormMain::webFrameIntervalFrom(const QString &fpsText)
{
    int fps = qm::parseIntOr(fpsText, 5);
    if (fps < 1)
        fps = 1;
    // A rate above 1000 would give 0 ms between frames: the interval is at least 1.
    return QString::number(std::max(1, 1000 / fps));
}

int TFormMain::lptAddressFrom(const QString &addressText)
{
    return qm::parseIntOr(addressText, 888);
}

QObject *TFormMain::FindComponent(const QString &name) const
{
    const QString key = name.toLower();
    auto it = nameCache_.constFind(key);
    if (it != nameCache_.constEnd() && it.value())
        return it.value();
    QObject *o = platform::findByName(const_cast<TFormMain *>(this), name);
    // The configuration pages stay the form's components while the configuration
    // centre shows them in its own window.
    if (!o && PGC && PGC->window() != this)
        o = platform::findByName(PGC, name);
    if (o)
        nameCache_.insert(key, o);
    return o;
}

QTimer *TFormMain::makeTimer(const QString &name, int interval, bool singleShot)
{
    auto *t = new QTimer(this);
    t->setObjectName(name);
    t->setInterval(interval);
    t->setSingleShot(singleShot);
    return t;
}

void TFormMain::buildComponents()
{
    auto *root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    P_Video = new TPanel(this);
    P_Video->setObjectName("P_Video");
    P_Video->setColor(QColor(0x20, 0x20, 0x20));
    root->addWidget(P_Video, 1);

    P_Side = new TPanel(this);
    P_Side->setObjectName("P_Side");
    P_Side->setFixedWidth(65);
    root->addWidget(P_Side);

    buildFloorMap();
    buildTiles();
    buildSideBar();

    buildConfigurationPages();

    // Timers; each is started by the part of the system that owns it.
    Timer = makeTimer("Timer", 2000, true);
    connect(Timer, &QTimer::timeout, this, &TFormMain::TimerTimer);
    makeTimer("T_FrameStore", 100);
    makeTimer("T_Sensor", 500);
    makeTimer("T_ftp", 500);
    makeTimer("T_sch", 1000);
    makeTimer("T_Sys", 30000);
    makeTimer("T_mirror", 30000);
    // The scheduler's page, list and tick; the daily report's "Send Now".
    scheduler_ = new Scheduler(*this, Find<QWidget>("Tab_scheduler"), VE_sch, Find<QTimer>("T_sch"));
    if (auto *send = Find<platform::TSpeedButton>("SB_SendReport"))
        connect(send, &QToolButton::clicked, this, &TFormMain::SB_SendReportClick);

    // The channels, the view buttons, the window's mouse handling.
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        connectChannel(channel(n));
    connect(Find<TShapeButton>("SB_0"), &QPushButton::clicked, this, &TFormMain::SB_0Click);
    for (const char *name : {"SB_4", "SB_9", "SB_16"}) {
        auto *b = Find<TShapeButton>(QString::fromLatin1(name));
        connect(b, &QPushButton::clicked, this, [this, b] { SB_4Click(b); });
    }
    connect(Find<TShapeButton>("SB_maximize"), &QPushButton::clicked, this, &TFormMain::SB_maximizeClick);
    connect(Find<TShapeButton>("SB_arm"), &QPushButton::clicked, this, &TFormMain::SB_armClick);
    if (auto *dual = Find<platform::TCheckBox>("CB_general_dual"))
        connect(dual, &QCheckBox::clicked, this, &TFormMain::CB_general_dualClick);
    if (auto *mapLoc = Find<platform::TSpeedButton>("SB_MapLoc"))
        connect(mapLoc, &QToolButton::clicked, this, [this] { SB_MapLocClick(); });
    installMouseRouting();
    P_Video->installEventFilter(this);
    // Tiles never get negative sizes.
    setMinimumSize(320, 240);

    Server = new QTcpServer(this);
    Server->setObjectName("Server");
    // Before its first listen: room for the connections of a crowd on their way.
    Server->setListenBacklogSize(platform::net::ListenBacklog);
    ComPort1 = new QSerialPort(this);
    ComPort1->setObjectName("ComPort1");

    // Alerts that leave the PC: FTP and the mirror, SMS through the modem.
    ftp_ = new FtpUpload(this);
    modem_ = new GsmModem(this, ComPort1);
    // The sensors and the master input; their tick runs from here to the end.
    sensors_ = new Sensors(this, Find<QTimer>("T_Sensor"));
}

void TFormMain::buildTiles()
{
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        channels_[std::size_t(n)] = new Channel(n, this, P_Video, P_map);
    P_map->raise();
}

void TFormMain::buildSideBar()
{
    auto *layout = new QVBoxLayout(P_Side);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(2);
    for (const char *name : {"SB_0", "SB_4", "SB_9", "SB_16"}) {
        auto *b = new TShapeButton(P_Side);
        b->setObjectName(name);
        b->setGroupIndex(1);
        b->setCaption(QString::fromLatin1(name).mid(3));
        layout->addWidget(b);
    }
    Find<TShapeButton>("SB_16")->setPressed(true);
    for (int d = 0; d < SENSOR_COUNT; ++d) {
        auto *p = new TPanel(P_Side);
        p->setObjectName("P_sen" + QString::number(d));
        p->setFixedHeight(14);
        p->setColor(QColor(QRgb(qm::panel::Green)));
        p->setCaptionContrast(true); // the name reads on green, lime and red alike
        layout->addWidget(p);
    }
    // The master panel: red = system disarmed, blue and navy (blinking) = armed.
    auto *master = new TPanel(P_Side);
    master->setObjectName("P_arm");
    master->setFixedHeight(14);
    master->setColor(QColor(QRgb(qm::panel::Navy)));
    layout->addWidget(master);
    layout->addStretch(1);
    // The configuration centre; the all-camera buttons are on its menu.
    auto *setup = new TShapeButton(P_Side);
    setup->setObjectName("SB_Setup");
    setup->setCaption("Setup");
    layout->addWidget(setup);
    auto *maximize = new TShapeButton(P_Side);
    maximize->setObjectName("SB_maximize");
    layout->addWidget(maximize);
    auto *resizeCorner = new QLabel(P_Side);
    resizeCorner->setObjectName("Image_Resize");
    resizeCorner->setFixedSize(11, 11);
    resizeCorner->setCursor(Qt::SizeFDiagCursor);
    {
        // A grip of three diagonal strokes.
        QPixmap grip(11, 11);
        grip.fill(Qt::transparent);
        QPainter p(&grip);
        p.setPen(QColor(QRgb(qm::panel::Grey)));
        for (int d : {3, 6, 9})
            p.drawLine(10, 10 - d, 10 - d, 10);
        resizeCorner->setPixmap(grip);
    }
    layout->addWidget(resizeCorner, 0, Qt::AlignRight);
}

void TFormMain::buildFloorMap()
{
    P_map = new TPanel(P_Video);
    P_map->setObjectName("P_map");
    P_map->setFrameShape(QFrame::NoFrame);
    P_map->hide();
    Image_floor = new qm::ui::TImage(P_map);
    Image_floor->setObjectName("Image_floor");
    Image_floor->setCenter(true);
    qm::ui::setAlign(Image_floor, qm::ui::Align::Client);
    // The camera markers are the channels' own; the sensor markers follow them.
    for (int d = 0; d < SENSOR_COUNT; ++d) {
        auto *m = new TPanel(P_map);
        m->setObjectName("P_MapSen" + QString::number(d));
        m->setGeometry(4 + d * 45, 48, 41, 16);
        // The colour of its sensor's panel on the strip: input off (the form's default)
        // until the sensor tick says otherwise.
        m->setColor(QColor(QRgb(qm::panel::Green)));
        m->setCaptionContrast(true);
    }
}

void TFormMain::buildConfigurationPages()
{
    // The configuration centre's page control lives on the main form, hidden, until the
    // centre moves it into its container window.
    PGC = new TPageControl(this);
    PGC->setObjectName("PGC");
    PGC->hide();
    auto addPage = [this](const char *name) {
        auto *page = new TTabSheet(PGC);
        page->setObjectName(name);
        PGC->addTab(page, QString::fromLatin1(name).mid(4));
        return page;
    };
    auto *loginPage = addPage("Tab_login");
    auto *camset = addPage("Tab_camset");
    addPage("Tab_scheduler");
    auto *sys = addPage("Tab_sys");
    auto *logPage = addPage("Tab_log");
    auto *aboutPage = addPage("Tab_about");
    addPage("Tab_blank");
    auto *langPage = addPage("Tab_lang");
    PGC->setTabVisible(PGC->indexOf(langPage), false);

    // The settings stores and the buffer memo live on the hidden page Tab_lang.
    auto *langLayout = new QVBoxLayout(langPage);
    auto makeList = [langPage, langLayout](const char *name) {
        auto *v = new TValueListEditor(langPage);
        v->setObjectName(name);
        langLayout->addWidget(v);
        return v;
    };
    System = makeList("System");
    Profile = makeList("Profile");
    Lang = makeList("Lang");
    VE_sch = makeList("VE_sch");
    VE_IPcamList = makeList("VE_IPcamList");
    M = new QPlainTextEdit(langPage);
    M->setObjectName("M");
    langLayout->addWidget(M);

    // The camera settings page, with the device and codec lists.
    auto *camLayout = new QVBoxLayout(camset);
    camLayout->setContentsMargins(0, 0, 0, 0);
    buildCameraPages(camset);
    buildIpCamTab();

    buildSystemPages(sys);
    // The alarm pictures' format pair of the system pages: exactly one is ticked.
    connect(Find<QCheckBox>("CB_jpg"), &QCheckBox::clicked, cameraSetup_, &CameraSetup::CB_jpgClick);
    connect(Find<QCheckBox>("CB_bmp"), &QCheckBox::clicked, cameraSetup_, &CameraSetup::CB_bmpClick);

    // The log with the centre's menu, the login and the about page.
    buildCentrePages(logPage, loginPage, aboutPage);
}

namespace {

// A frame block's name of this program, of any run: "CamFrame", "CamFrameSize" or
// "CamFrameTaken", the channel number, and the run's own part (none in older versions).
bool isFrameBlockName(const QString &name)
{
    static const QRegularExpression pattern(QStringLiteral("^CamFrame(Size|Taken)?[0-9]+(\\.[0-9a-f]{16})?$"));
    return pattern.match(name).hasMatch();
}

} // namespace

void TFormMain::mapFrameBlocks()
{
    // Blocks that earlier runs of this user left behind (a crash, a kill) and that nobody
    // maps any more go first. Each run makes its own under names nobody else can have
    // taken before it (another account can make any name it can guess, and a block it
    // owns is refused), so a new block starts empty: "no picture".
    platform::removeUnusedSharedMemory(isFrameBlockName);
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        QString why;
        if (!makeChannelBlocks(n, &why))
            frameBlockFailure_[std::size_t(n)] = why;
    }
    QString why;
    if (!publishFrameBlocks(&why)) {
        // No engine could find them: no channel can be guarded.
        for (int n = 0; n < CHANNEL_COUNT; ++n) {
            releaseChannelBlocks(n);
            frameBlockFailure_[std::size_t(n)] = why;
        }
    }
}

bool TFormMain::makeChannelBlocks(int n, QString *error)
{
    const std::size_t i = std::size_t(n);
    if (hasFrameBlocks(n))
        return true;
    releaseChannelBlocks(n);
    // The three together, or none: the engine needs the picture and its size, and the
    // channel needs the engine's count to tell a hung engine.
    if (!(hFrameMap[i] = platform::CreateUniqueSharedMemory(qm::frameBlockName(n), qm::FRAME_BLOCK_SIZE, &FrameView[i],
                                                             &FrameMapName[i], error)) ||
        !(hFrameSizeMap[i] = platform::CreateUniqueSharedMemory(qm::frameSizeBlockName(n), qm::FRAME_SIZE_BLOCK_SIZE,
                                                                 &FrameSizeView[i], &FrameSizeMapName[i], error)) ||
        !(hFrameTakenMap[i] = platform::CreateUniqueSharedMemory(qm::frameTakenBlockName(n), qm::FRAME_TAKEN_BLOCK_SIZE,
                                                                  &FrameTakenView[i], &FrameTakenMapName[i], error))) {
        releaseChannelBlocks(n);
        return false;
    }
    return true;
}

bool TFormMain::publishFrameBlocks(QString *error)
{
    QMap<QString, QString> names;
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        if (!hasFrameBlocks(n))
            continue;
        const std::size_t i = std::size_t(n);
        names.insert(qm::frameBlockName(n), FrameMapName[i]);
        names.insert(qm::frameSizeBlockName(n), FrameSizeMapName[i]);
        names.insert(qm::frameTakenBlockName(n), FrameTakenMapName[i]);
    }
    return platform::publishBlockNames(names, error);
}

void TFormMain::releaseChannelBlocks(int n)
{
    // The blocks end with Quillmoor; an engine still running keeps its view until it ends.
    const std::size_t i = std::size_t(n);
    const auto mode = platform::ReleaseMode::UnlinkAlways;
    if (hFrameTakenMap[i])
        platform::releaseSharedMemory(FrameTakenMapName[i], hFrameTakenMap[i], FrameTakenView[i],
                                      qm::FRAME_TAKEN_BLOCK_SIZE, mode);
    if (hFrameSizeMap[i])
        platform::releaseSharedMemory(FrameSizeMapName[i], hFrameSizeMap[i], FrameSizeView[i],
                                      qm::FRAME_SIZE_BLOCK_SIZE, mode);
    if (hFrameMap[i])
        platform::releaseSharedMemory(FrameMapName[i], hFrameMap[i], FrameView[i], qm::FRAME_BLOCK_SIZE, mode);
    FrameView[i] = FrameSizeView[i] = FrameTakenView[i] = nullptr;
    hFrameMap[i] = hFrameSizeMap[i] = hFrameTakenMap[i] = 0;
    FrameMapName[i].clear();
    FrameSizeMapName[i].clear();
    FrameTakenMapName[i].clear();
}

bool TFormMain::hasFrameBlocks(int n) const
{
    const std::size_t i = std::size_t(n);
    return n >= 0 && n < CHANNEL_COUNT && FrameView[i] && FrameSizeView[i] && FrameTakenView[i];
}

bool TFormMain::ensureFrameBlocks(int n, QString *error)
{
    if (hasFrameBlocks(n))
        return true;
    if (!makeChannelBlocks(n, error))
        return false;
    if (!publishFrameBlocks(error)) {
        releaseChannelBlocks(n);
        return false;
    }
    frameBlockFailure_[std::size_t(n)].clear();
    return true;
}

void TFormMain::unmapFrameBlocks()
{
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        releaseChannelBlocks(n);
    platform::withdrawBlockNames();
}

void TFormMain::placeWindow()
{
    setWindowFlag(Qt::FramelessWindowHint, true);
    const auto screens = QGuiApplication::screens();
    const QRect monitor0 = screens.isEmpty() ? QRect(0, 0, 1280, 868) : screens.first()->geometry();
    QRect r(0, 0, monitor0.width(), monitor0.height());
    if (!System->value("WINDOW_Left").isEmpty() && !System->value("WINDOW_Top").isEmpty()) {
        const auto left = qm::parseInt(System->value("WINDOW_Left"));
        const auto top = qm::parseInt(System->value("WINDOW_Top"));
        const auto width = qm::parseInt(System->value("WINDOW_Width"));
        const auto height = qm::parseInt(System->value("WINDOW_Height"));
        if (left && top && width && height && *width > 0 && *height > 0) {
            // Bounds saved on a larger screen, or on a monitor since moved, are brought
            // inside the screen they overlap most: the window has no title bar to drag
            // it back by, and its side bar's buttons must be reachable. A rectangle that
            // meets no screen (a monitor since removed) is not used.
            QList<QRect> areas;
            for (QScreen *s : screens)
                areas << s->geometry();
            const QRect onScreen = qm::ui::restoreOnScreens(QRect(*left, *top, *width, *height), areas);
            if (!onScreen.isNull())
                r = onScreen;
        }
    }
    setGeometry(r);
}

void TFormMain::fillSerialPortList() { modem_->fillPortList(); }

void TFormMain::openModemPort() { modem_->openAtStart(); }

void TFormMain::showSensorNames()
{
    for (int d = 0; d < SENSOR_COUNT; ++d) {
        const QString caption = System->value("E_sen" + QString::number(d));
        if (auto *p = Find<TPanel>("P_MapSen" + QString::number(d)))
            p->setCaption(caption);
        if (auto *p = Find<TPanel>("P_sen" + QString::number(d)))
            p->setCaption(caption);
    }
}

void TFormMain::startRemoteServer()
{
    if (System->value("CB_remote_tcp") != "True")
        return;
    Server->close();
    QString refused;
    if (!listenRemoteTcp(&refused)) {
        Log(LangText("msg_invalid_tcp_port") + refused, 4);
        return;
    }
    Log(LangText("log_remote_tcp_on") + System->value("E_remote_tcp_port"), 3);
}

bool TFormMain::listenRemoteTcp(QString *refused)
{
    const QString text = System->value("E_remote_tcp_port");
    const auto port = qm::parsePort(text);
    if (!port) {
        *refused = LangText("msg_tcp_port_not_number") + text;
        return false;
    }
    if (Server->listen(QHostAddress::Any, quint16(*port)))
        return true;
    if (Server->serverError() == QAbstractSocket::AddressInUseError)
        *refused = LangText("msg_tcp_port_in_use") + text;
    else
        *refused = LangText("msg_tcp_port_refused") + text + " (" + Server->errorString() + ")";
    return false;
}

void TFormMain::pressLastView()
{
    QString view = System->value("SYS_last_view");
    const auto n = qm::parseInt(view);
    if (view.isEmpty() || !n || *n > CHANNEL_COUNT)
        view = QString::number(CHANNEL_COUNT);
    System->setValue("SYS_last_view", view);
    if (auto *b = Find<TShapeButton>("SB_" + view))
        b->setPressed(true);
    else
        for (const char *name : {"SB_0", "SB_4", "SB_9", "SB_16"})
            Find<TShapeButton>(name)->setPressed(false);
}

void TFormMain::fillDeviceLists()
{
    auto *v0 = Find<platform::TVideoCapX>("V0");
    LCB_VideoDevice->clear();
    LCB_AudioDevice->clear();
    LCB_vcodec->clear();
    LCB_acodec->clear();
    if (!v0)
        return;
    for (int i = 0, n = v0->GetVideoDeviceCount(); i < n; ++i)
        LCB_VideoDevice->addItem(v0->GetVideoDeviceName(i));
    for (int i = 0, n = v0->GetAudioDeviceCount(); i < n; ++i)
        LCB_AudioDevice->addItem(v0->GetAudioDeviceName(i));
    for (int i = 0, n = v0->GetVideoCodecCount(); i < n; ++i)
        LCB_vcodec->addItem(v0->GetVideoCodecName(i));
    for (int i = 0, n = v0->GetAudioCodecCount(); i < n; ++i)
        LCB_acodec->addItem(v0->GetAudioCodecName(i));
}

