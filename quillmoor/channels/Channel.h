#pragma once
// One camera channel (0..15): its components, its state, its timers and its motion
// engine. The main form builds the sixteen channels, reaches each one as channel(n),
// and keeps the operations that the rest of the program calls by name (P_led0Click,
// ApplyProfile, P_arm0Click, ...); what one channel is and does lives here.
//
// The components keep their names ("P" + n, "V" + n, "P_led" + n, ...), since other
// parts of the program find them by name.
//
// A subsystem that needs state of its own per channel (recording, alarms, network
// cameras) declares it as one struct in a header of its own in this folder, and the
// channel holds one member of that type in the block marked below.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "EngineWatch.h"
#include "JpegDecode.h"
#include "NetCamState.h"
#include "RecordingState.h"

struct AVFrame;
class QBuffer;
class QProcess;
class QTimer;
class QWidget;
class TFormMain;

namespace platform {
class TLabel;
class TPanel;
class TTrackBar;
class TVideoCapX;
namespace capture {
class FrameConverter;
}
} // namespace platform

namespace qm::ui {
class TImage;
}

// Per channel: the motion thresholds and the time window of the second threshold
// (clock times as hhmm numbers, 2300 = 23:00).
struct TSensWindow {
    int Threshold = 0;
    int Threshold1 = 0;
    int StartTime = 0;
    int EndTime = 0;
};

class Channel : public QObject {
    Q_OBJECT
public:
    // Height of the bar at the bottom of every tile.
    static constexpr int BAR_HEIGHT = 16;

    // Builds the channel's components: the tile in videoArea, the marker on map.
    Channel(int n, TFormMain *form, QWidget *videoArea, QWidget *map);
    ~Channel() override;

    // The bottom bar on a narrow tile gives way instead of overlapping: first the zoom
    // slider hides, then the title shrinks (to nothing at the last), then the buttons
    // hide from the right (FTP, SNAP, REC, ARM); the lamp stays. They come back as the
    // tile widens. Runs whenever the bar is resized.
    void fitBar();

    int number() const { return n_; }
    // The channel number as text, as names and log lines carry it.
    const QString &text() const { return text_; }

    // ---- Components ----
    platform::TPanel *P = nullptr;          // the tile
    platform::TVideoCapX *V = nullptr;      // capture control; Tag = current motion threshold
    qm::ui::TImage *F = nullptr;            // the picture control (network-camera pictures)
    platform::TPanel *P_b = nullptr;        // bottom bar: title and lamp
    platform::TLabel *L_t = nullptr;        // title
    platform::TPanel *P_led = nullptr;      // channel lamp
    platform::TPanel *P_osb = nullptr;      // button bar: arm, record, FTP, zoom
    platform::TPanel *P_arm = nullptr;      // blue armed, grey disarmed
    platform::TPanel *P_rec = nullptr;      // red recording, grey idle
    platform::TPanel *P_ftp = nullptr;      // lime FTP snapshots on; Tag 1 = timed names
    platform::TTrackBar *TB_zoom = nullptr; // zoom, 0..100
    platform::TPanel *P_MapCam = nullptr;   // floor-map marker
    QTimer *T_Frame = nullptr;              // network-camera frame timer

    // ---- State ----
    QString CamType; // profile CAM_TYPE: "1" network camera; anything else capture device
    bool isNetworkCamera() const { return CamType == QLatin1String("1"); }
    TSensWindow SensWindow;
    int MotionAlarmCount = 0;       // motion alarms since the last daily report
    // A network camera's last picture and its JPEG bytes (empty before the first). A
    // camera's usual picture comes as its YUV 4:2:0 frame alone (what the capture control
    // records, the tile shows and the frame store writes), and currentPicture() makes
    // an image of it when one is asked for; a picture of another kind comes as an image
    // as well, and the image is what is shown and stored.
    QImage Picture;
    QByteArray PictureJpeg;
    std::shared_ptr<const AVFrame> PictureFrame;
    QImage PictureDrawn; // the frame as the tile draws it, when it came so (TImage::setFrame)
    quint64 PictureSerial = 0; // goes up with every new picture
    bool hasNetPicture() const { return PictureFrame != nullptr || !Picture.isNull(); }
    // A network camera's new, decoded picture: the serial goes up and an image made of
    // the last frame is let go.
    void takeNetPicture(const qm::netcam::Picture &picture);
    // A network camera that is lost (its lost line, no picture since): its lamp stays yellow.
    bool CameraLost = false;

    // ---- Lamp ----
    // The lamp and its floor-map marker always take the same colour (0xRRGGBB).
    void setLamp(unsigned rgb);
    // Lime, "the channel works": every path that shows a running channel as fine goes
    // through here. A lost network camera shows yellow instead until a picture has
    // really come back (the restored camera turns it lime).
    void setLampWorking();
    // Red, "motion": a lost network camera shows yellow here too, since motion found in
    // its last pictures says nothing about the camera now.
    void setLampMotion();
    // A network camera that is lost now: no pictures since its lost line.
    bool lostNetworkCamera() const { return isNetworkCamera() && CameraLost; }
    unsigned lamp() const;

    // ---- The picture: what snapshots, web pictures and the motion preview read ----
    // A capture channel's newest frame, or a network camera's last picture; null when
    // there is none.
    QImage currentPicture() const;
    // Its size, without making an image of a network camera's frame.
    QSize currentPictureSize() const;
    // A network camera's last picture as a whole file: a 24-bit BMP, or its JPEG bytes as
    // they came; false (and no file) when there is none or it cannot be written.
    bool saveNetPicture(const QString &file, bool bmp) const;
    // A number that goes up with each new picture (0: none yet), so that readers encode
    // or copy a picture only once.
    quint64 pictureSerial() const;

    // ---- Picture mode and enlargement (kept in the controls' alignment) ----
    // Fill: the picture fills the tile above its bar; native: its own size, centred.
    bool fillMode() const;
    // Sets the mode. For a capture channel in native mode the video's size, or
    // `fallback` when the size is unknown (0 × 0: none).
    void setFillMode(bool fill, QSize fallback = QSize());
    // Applies the current mode again (after the tile changed size).
    void reapplyPictureMode();
    bool enlarged() const;
    void setEnlarged(bool on);

    // ---- Frame hand-off ----
    enum class StoreResult { Skipped, Stored, Failed, NoBlocks };
    // Writes the channel's picture into its frame blocks (image first, size text last)
    // and turns the lamp lime. Skipped while a capture channel is not connected; without
    // blocks (NoBlocks) the lamp turns fuchsia: the channel is not guarded.
    StoreResult storeFrame(uint8_t *frameView, std::size_t frameCapacity, char *sizeView, std::size_t sizeCapacity);
    // Why the last store failed ("" when it did not), and whether its picture was halved.
    QString storeFailure() const { return storeFailure_; }
    bool lastStoreHalved() const { return halved_; }
    // True the first time a cause is given, false afterwards: a cause is reported once.
    bool firstReport(const QString &cause);

    // ---- Motion engine ----
    // An engine that ends without being asked to (killed, crashed, or not started at
    // all) while its channel is still armed is started again after a pause, which
    // doubles with each try; after ENGINE_RESTARTS tries in a row the channel gives up.
    // An engine that ran for ENGINE_STEADY_MS counts as well again. An engine that has
    // taken no picture for EngineWatch::HUNG_MS while pictures were offered hangs: it is
    // killed, and that end is its failure, restarted like any other.
    static constexpr int ENGINE_RESTARTS = 4;
    static constexpr int ENGINE_FIRST_PAUSE_MS = 1000;
    static constexpr int ENGINE_STEADY_MS = 60000;

    // Starts the engine program with the channel as its argument, unless one runs or
    // is starting. An engine asked to close that has not yet ended is replaced as soon
    // as it ends.
    void armEngine(const QString &program);
    // Asks the engine to close: the close message to its window, or, before it has
    // claimed its window, the end of the kept process. Every end asked for here is not
    // reported as a failure.
    void disarmEngine();
    // The program ends: the engine is asked once to close (unless it was asked already),
    // and then given until the deadline to end before it is killed. Between the two
    // calls other engines can be asked, so they end side by side.
    void askEngineToEnd();
    void endEngine(QDeadlineTimer deadline);
    // Whether a started engine process of this channel is still running.
    bool engineRunning() const;
    qint64 enginePid() const;
    // Whether a lost engine waits for its restart.
    bool engineRestartDue() const;
    // Whether the channel is armed (its ARM panel blue), whatever its engine does.
    bool meantToBeArmed() const;

    // ---- Per-channel state of other subsystems (one member each) ----
    // (recording, alarms and network cameras add theirs here)
    RecordingState Recording;
    NetCamState NetCam;

signals:
    // The engine could not be started, or ended without being asked to: `how` says how.
    void engineFailed(int channel, const QString &how);
    // A lost engine is started again: the try's number, 1..ENGINE_RESTARTS.
    void engineRestarting(int channel, int attempt);
    // The engine failed ENGINE_RESTARTS times more after as many restarts: no more tries.
    void engineGaveUp(int channel);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildTile(QWidget *videoArea);
    void buildMarker(QWidget *map);
    void startEngineNow();
    void engineFinished(int exitCode, int exitStatus);
    // After a failure: the restart, or the end of the tries.
    void engineLost();
    void restartEngine();
    // Once a second while an engine runs: a hung engine is ended, and so is one that was
    // asked to close and has not ended after EngineWatch::HUNG_MS.
    void watchEngine();
    void placeNative(QWidget *w, QSize size);

    TFormMain *form_;
    int n_;
    QString text_;
    QString storeFailure_;
    bool halved_ = false;
    quint64 storedKey_ = 0; // the frame (or picture) that the block holds
    uint8_t *storedView_ = nullptr;
    // A network camera's frame converted into the block, or into an image when asked
    // for (kept until the next picture).
    mutable std::unique_ptr<platform::capture::FrameConverter> converter_;
    mutable QImage frameImage_;
    QStringList reported_;

    QPointer<QProcess> engine_;
    QString engineProgram_;
    bool engineCloseAsked_ = false;
    bool restartPending_ = false;
    QTimer *restartTimer_ = nullptr;
    int restarts_ = 0;           // tries since the engine last ran steadily
    QElapsedTimer engineStarted_;
    QTimer *engineWatch_ = nullptr;
    EngineWatch watch_;
    bool engineHung_ = false;      // the engine was found hung and killed; its end is said
    QElapsedTimer closeAsked_;     // since the close request to the running engine
};
