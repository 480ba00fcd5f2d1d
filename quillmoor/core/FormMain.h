#pragma once
// Quillmoor's main window. It owns every component and every per-channel object for
// the life of the process; the subsystems are groups of its operations, each group in a
// source file of its own (event log, language, settings, channels, remote access).
#include <QColor>
#include <QHash>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <QDateTime>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "common/Constants.h"
#include "common/EventDb.h"
#include "platform/SharedMemory.h"
#include "platform/Widgets.h"
#include "quillmoor/channels/Channel.h"

class QLabel;
class QPlainTextEdit;
class QSerialPort;
class QTcpServer;
class QTextEdit;
class QTimer;
class QBuffer;
class QDateTime;
class TFormSetup;
class ConfigCentre;
class MailQueue;
namespace qm::remote {
class RemoteServer;
class LoginGuard;
class RemoteLiveView;
}
class CommandMail;
class FtpUpload;
class GsmModem;
class Sensors;
class CameraSetup;
class Scheduler;

namespace qm::ui {
class TImage;
}
namespace qm::web {
class HttpServer;
}
class FtpUpload;
class GsmModem;

namespace platform {
class WindowIdentity;
class TVideoCapX;
class SoundPlayer;
}
namespace qm {
struct OpenReport;
}

namespace qm::storage {
class Storage;
class VolumeSource;
}

using qm::CHANNEL_COUNT;
using qm::SENSOR_COUNT;

class EventLogQueue;
class IpCamPreview;
namespace qm::netcam {
struct Picture;
class HttpCamClient;
}
class TFormMain : public QWidget {
    Q_OBJECT
public:
    // appPath: the program folder; empty means the folder of the running program.
    // Throws std::exception when the form cannot be built (above all an event database
    // that cannot be opened).
    explicit TFormMain(const QString &appPath = QString(), QWidget *parent = nullptr);
    // The same, with the volumes recordings may be stored on (null: $QUILLMOOR_VOLUMES
    // or the mounted volumes).
    TFormMain(const QString &appPath, std::shared_ptr<qm::storage::VolumeSource> volumes, QWidget *parent = nullptr);
    ~TFormMain() override;

    // Start-up values: the web frame interval (ms) from the frame-rate text, and the
    // parallel-port address from its text.
    static QString webFrameIntervalFrom(const QString &fpsText);
    static int lptAddressFrom(const QString &addressText);

    // Components are found by name without regard to case.
    QObject *FindComponent(const QString &name) const;
    template <typename T> T *Find(const QString &name) const { return qobject_cast<T *>(FindComponent(name)); }

    // ---- Event log (event database and on-screen log) ----
    void Log(const QString &text, int grade);
    void AlarmLog(const QString &camera, const QString &type, const QString &file);
    void SensorLog(const QString &sensor, const QString &name, const QString &remarks);
    // The same, for an event at the given local time.
    void LogAt(const QString &text, int grade, const QDateTime &when);
    void AlarmLogAt(const QString &camera, const QString &type, const QString &file, const QDateTime &when);
    void SensorLogAt(const QString &sensor, const QString &name, const QString &remarks, const QDateTime &when);
    // A screen-only grade-5 note (a note about the database itself cannot go there).
    void reportWriteFailure(const QString &note);
    bool dbConnected() const { return DB.isOpen(); }
    // Why the station runs without its event database (the file could be neither opened
    // nor made); empty while it has one. Lines are then shown on screen only.
    QString databaseUnavailable() const { return dbUnavailable_; }
    qm::EventDb &database() { return DB; }
    // The rows that wait for the database's write lock (EventLogQueue.h).
    EventLogQueue *logQueue() const { return LogQueue.get(); }
    QTextEdit *logView() const { return RE_Log; }

    // ---- Language texts ----
    void ApplyLanguage();
    QString LangText(const QString &key) const;
    void CB_langDropDown();
    void CB_langChange();
    // Binds the language chooser CB_lang, when the form has one, to the two handlers.
    void connectLanguageChooser();

    // ---- Settings store ----
    // Reads and deciphers Profile/system.dat into System; false (and the grade-5 line)
    // when it cannot be read or is damaged. A missing file (the first start) is no
    // damage: a plain line says that the defaults are used, and the result is true. A
    // file that is there but cannot be used is moved
    // aside (system.dat.bad, .bad.1, ...) before anything writes a new one. A file cut
    // short is moved aside and logged the same way, but its complete rows are loaded
    // (true).
    bool LoadSystemFile();
    // Writes System to Profile/system.dat (ciphered, atomically, owner-only). On failure
    // an error box gives the reason and false is returned; System keeps its values.
    bool SaveSystemFile();

    // ---- System settings pages ----
    void SB_syssetClick();                      // opens the pages, filled from System
    void SB_saveClick();                        // checks the pages and stores them
    void SB_cancelClick();                      // leaves the pages without storing
    void SB_sys_generalClick(QObject *sender);  // shows the page of the button's Tag
    void SB_AssignLogFolderClick();             // the chosen folder becomes the user storage folder
    void CB_general_translucentClick();         // configuration window translucent or not
    void EntryFieldExit(QObject *sender);       // the check of a numeric field that lost the focus
    void FillDriveList();                       // the drive list LB_drive
    // The settings controls of the pages, in page order; each one's name is its System key.
    QList<QWidget *> SystemPageControls() const;

    // ---- Configuration centre, login, help and about (core/ConfigCentre.cpp) ----
    void SB_SetupClick();                       // opens the centre (through the login when protected)
    void SB_setup_closeClick();                 // closes it
    void SB_loginClick();
    void E_login_passKeyUp(int key);            // Enter released in the password field logs in
    void SB_login_cancelClick();
    void SB_helpClick();                        // help on the centre
    void SB_cam_helpClick(QObject *sender);     // help by the button's help keyword
    void SB_sys_helpClick();                    // help on the system page shown
    void SB_sch_helpClick();                    // help on the scheduler
    void SB_aboutClick();
    void L_URLhomeClick(QObject *sender);       // opens the address a label shows (none: nothing)
    void L_URLemailClick();
    void Image_LogoClick();                     // the home page address, when there is one
    void TrayIcon1Click();                      // shows the main window
    void SB_logClick();                         // starts Annalis
    void SB_updateClick();                      // starts the update program, when there is one
    ConfigCentre &centre() const { return *centre_; }
    // The centre's window (made when the entry has not made it).
    TFormSetup *setupWindow();

    // ---- Alert option prompts and cache clearing (remote/AlertOptions.cpp) ----
    void CB_motion_mailClick(QObject *sender);  // the four motion action boxes
    void CB_sensor_emailClick();
    void CB_daily_reportClick();
    void CB_rec_ftpClick();
    void SB_mail_cacheClick();
    void SB_ftp_cacheClick();
    // Empties a queue folder after a confirmation (each real subfolder asks again).
    void ClearCache(const QString &folder);
    // The Remote page with the server settings, in the centre.
    void OpenRemotePage();
    // The enabled states the option boxes give, set without asking (opening the pages).
    void AlertOptionStates();

    // ---- Web server start and stop ----
    struct WebServerSetup {
        QString docDir, templateDir;
        int port = 80;       // E_web_port, 80 when it is no number
        int maxClients = 0;  // no limit
        bool basicAuth = false; // E_web_login set
    };
    WebServerSetup webServerSetup() const;
    enum class WebServerState { Stopped, Listening, Refused };
    // Stops the web server and closes its connections; with start, sets it up
    // (webServerSetup) and starts it. A refused start gives its reason in `reason`.
    WebServerState WebServerApply(bool start, QString *reason = nullptr);

    // ---- View layouts ----
    // Re-applies the current tile grid.
    void RefreshLayout();

    // ---- Storage, system timer, recording, snapshots and alarm sounds (channels/) ----
    QString GetLogFolder();
    void T_SysTimer();
    void DailyReport();
    qm::storage::Storage &storage() const { return *storage_; }
    // The form's clock; tests set their own.
    QDateTime Now() const;
    void setClock(std::function<QDateTime()> clock);
    platform::TVideoCapX *captureControl(int n) const;
    QTimer *stopTimer(int n) const; // T_R<n>
    bool isRecording(int n) const;  // P_rec<n> is red
    // True when the channel now records into a new file (with its Camera row).
    bool StartRec(platform::TVideoCapX *v);
    // StartRec without its failure line: the file tried and the reason it failed.
    bool startRecording(platform::TVideoCapX *v, QString *file, QString *reason);
    void StopRec(platform::TVideoCapX *v);
    // Channel n's capture has closed `file`. A recording that got no picture is not
    // kept (the capture removes it): its Camera row goes too, and the loss is said once
    // until a recording gets pictures again. False when the file is gone.
    bool recordingClosed(int n, const QString &file);
    // Removes a Camera row written for a file that was not kept (in order with the rows).
    void dropCameraRow(const QString &camera, const QString &type, const QString &file);
    void P_rec0Click(QObject *sender);
    void P_rec0MouseDown(QObject *sender);
    void SB_recordClick();
    void V0CaptureEnd(QObject *sender);
    void P_snap0MouseDown(QObject *sender);
    void P_snap0MouseUp(QObject *sender);
    int PlayAlarm(int index, const QString &kind);
    void B0Click(QObject *sender);
    void S0Click(QObject *sender);
    platform::SoundPlayer &soundPlayer() const { return *sounds_; }

    // ---- Scheduler and daily report (station/Scheduler, station/DailyReport) ----
    Scheduler &scheduler() const { return *scheduler_; }
    // The General page's "Send Now": the daily report at once.
    void SB_SendReportClick();
public slots:
    // Shows the scheduler page of the configuration centre.
    void SB_schedulerClick();

public:
    // ---- Mail: the queue sent by SMTP, commands by POP3 (quillmoor/remote) ----
    void T_mailTimer();
    void Sendmail();
    void T_mailchkTimer();
    void Checkmail();
    void CB_smtp_authClick();
    void CB_pop4smtpClick();
    void CB_proc_fromClick();
    MailQueue *mailQueue() const { return mailQueue_; }
    CommandMail *commandMail() const { return commandMail_; }

    // ---- FTP upload and recording mirror (remote/FtpUpload) ----
    void T_ftpTimer();
    void T_mirrorTimer();
    void P_ftp0Click(QObject *sender);
    void SB_ftpClick();
    void CB_net_proxyClick();
    void GetProxy();
    FtpUpload *ftpUpload() const { return ftp_; }

    // ---- SMS through the GSM modem (remote/GsmModem) ----
    void SendSMS(const QString &text);
    void SB_smsClick();
    void CBox_comportChange();
    void DetectMobile();
    void CB_motion_smsClick(QObject *sender);
    GsmModem *gsmModem() const { return modem_; }

    // ---- Parallel-port sensors and the master input (station/Sensors) ----
    // A port bit's level; nothing when the port fails.
    std::optional<bool> GetPin(int port, int bit);
    void T_SensorTimer();
    void SensorAlarm(int d);
    void CB_input_parallelClick();
    Sensors &sensors() const { return *sensors_; }
    // ---- Remote commands, the TCP control server and live view (remote/RemoteControl) ----
    // Runs the commands of a text (a TCP text or a command mail's subject); the reply.
    QString ProcCmd(const QString &text);
    void CB_remote_tcpClick();
    // Starts the live-view servers of the connected channels; their "port:title;" entries.
    QString RemoteViewOn();
    qm::remote::RemoteServer *remoteServer() const { return remote_; }
    // Failed code tries per peer address, for every door that takes the code.
    qm::remote::LoginGuard &loginGuard() const { return *loginGuard_; }
    // The live-view events of every V<n>: the view's start and end are logged, and a
    // server whose viewer left listens again after a pause.
    void V0ConnectionRequest(QObject *sender, const QString &address, bool &cancel);
    void V0ConnectionClosed(QObject *sender, const QString &address);
    // The saved authorisation code becomes the live-view servers' password at once.
    void LiveViewCodeChanged();

    // ---- Window messages from the engines ----
    void WindowMessage(int msg, int wParam, int lParam);

    // ---- Motion alarms (channels/MotionAlarm.cpp) ----
    // A motion message: wParam = channel + 999, lParam = motion level.
    void CamMotion(int wParam, int lParam);
    // The actions of one alarm on the channel of capture control V<n>.
    void MotionAlarm(platform::TVideoCapX *v);
    // The end of a motion recording (T_R<n>): the clip is closed and queued.
    void T_R0Timer(QObject *sender);
    // Seconds of recording after the last motion: not a number counts as 15; 1..2147483.
    static int motionRecordSeconds(const QString &text);
    // A queue's clip budget in bytes from its text in thousands (fallback when no number).
    static qint64 queueBudgetBytes(const QString &text, int fallbackThousands);

    // ---- Start-up completion and shutdown (core/Startup.cpp, core/Shutdown.cpp) ----
    void SB_minimizeClick();
    void SB_exitClick();
    // CanClose: the shutdown was carried out.
    void FormCloseQuery(bool &CanClose);
    void FormClose();
    bool CloseSystem();
    // The close without the question (termination signals, the session's end): the
    // answer of a question still open no longer counts.
    Q_INVOKABLE bool closeWithoutQuestion();
    // The confirmed close has begun (or ended): triggers start nothing from here on.
    bool closing() const { return closeConfirmed_; }
    // Writes System to system.dat without any box; false with the reason.
    bool writeSystemFile(QString *error);

    // ---- Fields shared by the subsystems ----
    QString AppPath, ProfilePath, CachePath, WebPath, StoragePath, WinDir;
    QString LastReportDay;
    QString ExitReason;
    QString LedOffColor;
    QColor SensorNormalColor, SensorTriggeredColor, SensorOffColor;
    int LptAddress = 0;
    QString WebFrameInterval;
    int LayoutCount = 0;
    QString ProfileError;
    QString CamsetControl;
    std::array<int, SENSOR_COUNT> SensorAlarmCount{};
    std::array<void *, CHANNEL_COUNT> FrameView{}, FrameSizeView{};
    std::array<platform::SharedMemoryHandle, CHANNEL_COUNT> hFrameMap{}, hFrameSizeMap{};
    // Each engine's count of the frame ticks it has done ("CamFrameTaken<n>"), which the
    // channel watches to find an engine that hangs.
    std::array<void *, CHANNEL_COUNT> FrameTakenView{};
    std::array<platform::SharedMemoryHandle, CHANNEL_COUNT> hFrameTakenMap{};
    // The names the three blocks of each channel were made under for this run (see
    // platform/BlockNames.h); empty while the channel has none.
    std::array<QString, CHANNEL_COUNT> FrameMapName{}, FrameSizeMapName{}, FrameTakenMapName{};
    bool ShuttingDown = false;
    bool SettingsBusy = false;

    // ---- Components ----
    platform::TValueListEditor *System = nullptr;
    platform::TValueListEditor *Profile = nullptr;
    platform::TValueListEditor *Lang = nullptr;
    platform::TValueListEditor *VE_sch = nullptr;
    platform::TValueListEditor *VE_IPcamList = nullptr;
    QPlainTextEdit *M = nullptr;
    QTextEdit *RE_Log = nullptr;
    platform::TPanel *P_Video = nullptr;
    platform::TPanel *P_Side = nullptr;
    platform::TPanel *P_map = nullptr;
    qm::ui::TImage *Image_floor = nullptr;
    platform::TPageControl *PGC = nullptr;
    platform::TPageControl *PGC_sys = nullptr;
    platform::TComboBox *CB_IPcamModel = nullptr;
    platform::TComboBox *LCB_VideoDevice = nullptr;
    platform::TComboBox *LCB_AudioDevice = nullptr;
    platform::TComboBox *LCB_vcodec = nullptr;
    platform::TComboBox *LCB_acodec = nullptr;
    QTimer *Timer = nullptr; // the one-shot start-up timer
    QTcpServer *Server = nullptr;
    qm::web::HttpServer *HttpServer = nullptr; // the built-in web server (remote/HttpServer)
    QSerialPort *ComPort1 = nullptr;
    TFormSetup *FormSetup = nullptr; // set by the entry
    platform::WindowIdentity *windowIdentity() const { return identity_; }

    // ---- Channels ----
    // Channel n (0..15): its components, state, timers and engine.
    Channel &channel(int n) const { return *channels_.at(std::size_t(n)); }
    // The channel number after a component's name prefix ("P_arm12" -> 12); -1 if none.
    static int channelNumber(const QObject *sender, const QString &prefix);
    // LedOffColor as 0xRRGGBB.
    unsigned ledOffColour() const;
    // Starts a channel from its profile file (the click on its lamp P_led<n>).
    void P_led0Click(QObject *sender);
    // Applies a capture-device profile; false with ProfileError set when it cannot be used.
    bool ApplyProfile(platform::TVideoCapX *control, platform::TLabel *title, const QString &file,
                      platform::TPanel *marker, platform::TPanel *lamp);
    // Applies a network-camera profile (same arguments and result).
    bool ApplyProfileIP(platform::TVideoCapX *control, platform::TLabel *title, const QString &file,
                        platform::TPanel *marker, platform::TPanel *lamp);
    // Prepares a started channel's capture (codec settings, paused capture file).
    bool PrepareCam(platform::TVideoCapX *control);
    void TB_zoom0Change(QObject *sender);
    void V0DeviceLost(QObject *sender);
    void V0NewFrame(QObject *sender);
    // Arms (any colour but blue) or disarms (blue) the channel of the panel P_arm<n>.
    void P_arm0Click(QObject *sender);
    void SB_armClick();
    // Writes every channel's picture into its frame blocks (every 100 ms).
    void T_FrameStoreTimer();
    // Picture controls of the "Video Filters" sheet, acting on the control CamsetControl.
    void Tab_camtype_filterShow(QObject *sender);
    void TB_CamSet0Change(QObject *sender);
    void SB_DefaultFilterValueClick();

    // ---- Network-camera channels (channels/NetCam.cpp, channels/IpCamTab.cpp) ----
    void HTTP0DocBegin(QObject *sender);
    void HTTP0DocData(QObject *sender, quint64 request, const qm::netcam::Picture &part);
    void HTTP0DocEnd(QObject *sender);
    void HTTP0RequestDone(QObject *sender, quint64 request, int status, const qm::netcam::Picture &picture);
    void TimeOutTimer();
    void T_Frame0Timer(QObject *sender);
    void CameraLost(int n, int code);
    void CameraRestored(int n);
    void SB_IPcamPreviewClick();
    void CB_IPcamModelChange();
    void E_ipcam_pixURLKeyUp();
    void E_ipcam_vidURLKeyUp();
    void TB_ipcam_FPIChange();
    // Ends a network camera's request or stream and its retries (a restart, an inactive
    // or capture-device profile, a device chosen on the settings page).
    void StopIpCam(int n);
    // The camera page saved channel n as an enabled network camera (the saved profile in
    // Profile): the channel asks the saved camera for pictures from now on and shows them
    // in its tile. A request already running for that very camera (the page's preview, or
    // the channel as it ran) goes on undisturbed.
    void startSavedIpCam(int n);
    // The channel's HTTP client HTTP<n> (made at its first use); starts its next request.
    qm::netcam::HttpCamClient &httpClient(int n);
    void startIpCamRequest(int n);
    // The camera shown on the settings page (CB_camlist, else CamsetControl); -1 if none.
    int camsetChannel() const;
    IpCamPreview *ipCamPreview() const;
    // A profile's IPCAM_FPI: 200 when no number, at least 40.
    static int frameInterval(const QString &text);
    QTimer *TimeOut = nullptr; // the request watchdog of all channels (1 s)

    // ---- The camera settings page (channels/CameraSetup) ----
    CameraSetup &cameraSetup() const { return *cameraSetup_; }
public slots:
    void SB_camsetClick();            // opens the camera settings page
    void ShowCamsets(bool visible);   // its camera's controls shown, or the camera list
public:

    // ---- View layouts, floor map and window ----
    void SB_4Click(QObject *sender);
    void SB_0Click();
    void V0MouseUp(QObject *sender, Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
    void P_SideMouseDown(QObject *sender, Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
    void P_SideMouseMove(QObject *sender, Qt::MouseButtons buttons, int x, int y);
    void Image_ResizeMouseMove(QObject *sender, Qt::MouseButtons buttons, QPoint screenPos);
    void Image_ResizeMouseUp();
    void SB_maximizeClick();
    void P_MapCam0MouseDown(QObject *sender, int x, int y);
    void P_MapCam0MouseMove(QObject *sender, Qt::MouseButtons buttons, int x, int y);
    void P_MapCam0MouseUp(QObject *sender);
    void CB_general_dualClick();
    // The picture button beside E_MapLoc; a non-empty path skips the picture chooser.
    void SB_MapLocClick(const QString &path = QString());
    // Loads the floor-map picture; false (and a message) when it cannot be read.
    bool loadFloorMap(const QString &file, bool quiet);
    // First showing of the window: floor-map picture, markers, second monitor, last layout.
    void FormShow();
    // The start-up timer: the splash goes and every channel with a profile starts.
    void TimerTimer();
    QWidget *mapWindow() const { return FormMap; }

signals:
    // The start-up timer fired (the rest of start-up runs on it).
    void startupTimerFired();

protected:
    void closeEvent(QCloseEvent *e) override;
    void showEvent(QShowEvent *e) override;

private:
    void buildComponents();
    void buildTiles();
    void buildSideBar();
    void buildFloorMap();
    void buildConfigurationPages();
    void buildSystemPages(QWidget *sheet); // the system settings sheets (settings store)
    void buildCentrePages(QWidget *logPage, QWidget *loginPage, QWidget *aboutPage);
    void connectCentre();        // the centre's buttons, once every page is built
    void connectAlertOptions();  // the option boxes and queue buttons of the settings pages
    ConfigCentre *centre_ = nullptr;
    void mapFrameBlocks();
    // Makes the three blocks of channel n under names of their own (when it has none) and
    // publishes every channel's names. False and the reason when the channel has none.
    bool makeChannelBlocks(int n, QString *error);
    bool publishFrameBlocks(QString *error);
    void releaseChannelBlocks(int n);
    // Why a channel has no frame blocks since the start; said after the first line.
    std::array<QString, CHANNEL_COUNT> frameBlockFailure_{};
    void makeLogQueue(); // the writer of the log rows, with its notes on screen
    // Logs what opening the event database found (made anew, damaged, repaired, a
    // journal kept aside), at the start and when its file is opened again.
    void reportDatabaseOpen(const qm::OpenReport &opened);
    // Whether Log and its kind store rows (the database is open, or its file went and is
    // being opened again).
    bool logTakesRows() const;
    void unmapFrameBlocks();
    void placeWindow();
public:
    // Whether channel n has its frame blocks; one that has none cannot be guarded. Arming
    // tries once more to make them.
    bool hasFrameBlocks(int n) const;
    bool ensureFrameBlocks(int n, QString *error);
private:
    void openModemPort();
    // The sensors' names from the System list on their strip panels and map markers.
    void showSensorNames();
    // Listens on the stored remote TCP port; false with the reason (no port number, in
    // use, or refused by the system) when it cannot.
    bool listenRemoteTcp(QString *refused);
    void startRemoteServer();
    void fillDeviceLists();
    void pressLastView();
    void fillSerialPortList();
    QTimer *makeTimer(const QString &name, int interval, bool singleShot = false);
    void setupMail();
    void setupRemote();
    void buildRecordingControls();
    void buildSoundTestButtons();

    qm::storage::Storage *storage_ = nullptr;
    std::unique_ptr<platform::SoundPlayer> sounds_;
    std::function<QDateTime()> clock_;

    qm::EventDb DB;
    QString dbUnavailable_;
    std::unique_ptr<EventLogQueue> LogQueue; // after DB: its last write happens before DB closes
    platform::WindowIdentity *identity_ = nullptr;
    MailQueue *mailQueue_ = nullptr;
    CommandMail *commandMail_ = nullptr;
    qm::remote::RemoteServer *remote_ = nullptr;
    std::unique_ptr<qm::remote::LoginGuard> loginGuard_;
    qm::remote::RemoteLiveView *liveView_ = nullptr;
    std::array<Channel *, CHANNEL_COUNT> channels_{};
    void connectChannel(Channel &c);
    void buildCameraPages(QWidget *sheet); // the camera settings page
    CameraSetup *cameraSetup_ = nullptr;
    void buildIpCamTab();                  // the network-camera tab, the watchdog, the frame ticks
    // A profile's motion thresholds (M_SEN, M_SEN1...) into the channel; throws when one
    // that must be a number is not.
    void applyThresholds(Channel &ch, platform::TVideoCapX *control);
    // What both kinds of profile do first: read the file into Profile, stop what ran on
    // the channel (a network camera's client, the frame timer, the capture) and put its
    // lamps out.
    void stopForProfile(Channel &ch, platform::TVideoCapX *control, const QString &file,
                        const std::function<void(const QColor &)> &lamps);
    // A network-camera profile's request (address and path, kind, login) and frame
    // interval, from Profile, into the channel.
    void takeIpCamProfile(Channel &ch);
    // A network camera's new episode: nothing lost, no error marker, no bad parts.
    static void resetIpCamEpisode(Channel &ch);
    // The picture control fills the tile, the capture control gives way to it, and the
    // channel's saved zoom applies.
    void showNetPictureInTile(Channel &ch);
    void takePicture(int n, quint64 request, const qm::netcam::Picture &p);
    void badPicture(int n, const QString &why);
    // The lost line's reason for a lost camera's error code, in the user's words.
    QString lostReason(int n, int code) const;
    void fillTileWithPicture(Channel &ch);
    QString channelProfileValue(int n, const char *key);
    void installMouseRouting();
    bool eventFilter(QObject *watched, QEvent *event) override;
    QWidget *FormMap = nullptr;           // the floor map's window on the second monitor
    QPoint dragAnchor_, markerAnchor_;    // window and marker drag anchors
    QRect maximizeSaved_;                 // window bounds saved by SB_maximize
    bool shown_ = false;
    bool refreshQueued_ = false;
    FtpUpload *ftp_ = nullptr;
    GsmModem *modem_ = nullptr;
    Sensors *sensors_ = nullptr;
    Scheduler *scheduler_ = nullptr;
    mutable QHash<QString, QPointer<QObject>> nameCache_;
    IpCamPreview *ipCamPreview_ = nullptr; // the form's child, from buildIpCamTab() on
    // Motion alarms and the close.
    void connectMotionAlarms();
    void buildExitButtons();
    bool alarmStep(int n, const std::function<void()> &step);
    void showFirstPages();          // first showing: focus and first pages
    void writeFirstRunProfiles();   // start-up timer: profiles of a first run
    void finishStartup();           // start-up timer: web server and the ready line
    bool closeAsking_ = false;      // the exit question is open
    bool closeUnasked_ = false;     // the close runs without the question
    bool closeRunning_ = false;     // CloseSystem runs
    bool closeConfirmed_ = false;   // the shutdown was confirmed
    bool closeDone_ = false;        // the shutdown ran to its end
    // Releases the frame blocks when the form ends, also when its construction fails.
    struct FrameBlocksRelease {
        TFormMain *form;
        ~FrameBlocksRelease();
    } frameBlocksRelease_{this};
};

// "#,#": thousands grouped with the locale's separator; 0 gives an empty text.
QString FormatThousands(qint64 value);
