#pragma once
// The camera page's media view: a recording played in the capture control's player with a
// running time code, or a picture; pause, step, drag, zoom, fit and native size; saving
// the frame or picture; copying the selected entries' files to a folder; opening the
// folder of an entry's file.
#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>

class QLabel;
class QTimer;
class QWidget;
namespace platform {
class TVideoCapX;
class TPanel;
class TTrackBar;
class TSpeedButton;
} // namespace platform

namespace annalis {

// The start of a recording, read from the 13 characters "YYMMDD_HHMMSS" before the first
// ".avi" of its lower-case file name (a two-digit year is 20YY).
struct RecordingStart {
    enum State {
        Refused, // no such stamp, or not digits: the recording is not played
        Invalid, // digits that make no date and time: played, with "Timecode Error"
        Valid,
    };
    State state = Refused;
    QDateTime when;
};
RecordingStart recordingStart(const QString &path);

// The wall-clock time of a position: the start plus whole seconds, in the locale's short
// date and long time (the date alone at exactly midnight); "Timecode Error" when the
// start is not a date and time.
QString timeCodeText(const RecordingStart &start, qint64 posMs, const QLocale &locale = QLocale());
// "h hours : m minutes : s seconds" of a length in milliseconds.
QString lengthText(qint64 ms);

// Zoom limits: a view narrower than this would no longer grow by 10 %, and one wider
// than the other is of no use on any screen.
constexpr int MIN_VIEW_WIDTH = 64;
constexpr int MAX_VIEW_WIDTH = 8192;
// The player's size after a zoom step: the width scaled and cut to an integer (kept within
// the limits), the height three quarters of it.
QSize zoomVideoSize(QSize size, float factor);
// The picture's size after a zoom step: both sides scaled and cut; a step that would leave
// the limits leaves the size as it is.
QSize zoomPictureSize(QSize size, float factor);

// Copies each file into `folder` under its own name, replacing a file there: written to a
// temporary name in the folder, then renamed. A file copied onto itself is passed over.
// Returns the names (without folder) of the files that could not be copied.
QStringList exportFiles(const QStringList &files, const QString &folder);

class Replay : public QObject {
    Q_OBJECT
public:
    struct Widgets {
        platform::TVideoCapX *player = nullptr; // VCX1
        QLabel *image = nullptr;                // Image1
        platform::TPanel *area = nullptr;       // P_vcx
        QWidget *strip = nullptr;               // Panel_video
        platform::TTrackBar *bar = nullptr;     // TB
        QLabel *timeCode = nullptr;             // L_TimeCode
        QLabel *length = nullptr;               // L_VideoLength
        platform::TSpeedButton *pause = nullptr; // SB_log_pause
        QTimer *tick = nullptr;                 // T
    };
    using Text = std::function<QString(const QString &)>;

    Replay(const Widgets &w, Text lang, QObject *parent = nullptr);

    // A click on a camera row: a picture ("P") or a recording ("M", "R") is shown.
    void showRow(const QString &type, const QString &file);
    // The 10 ms tick: time code, position bar, dragging.
    void tick();
    void pauseClick();
    void stepClick();
    void zoom(float factor);
    void fit();
    void restore();
    // Asks for a name and saves the frame or the picture as JPEG.
    void save();
    // Copies the files of the selected rows to a folder the user chooses.
    void copyToFolder(const QStringList &files);
    // Opens the folder of a row's file (nothing without a row or a folder).
    void explore(const QString &file);
    // The window closes: the tick stops and the player lets the file go.
    void closeAll();

    void centerVideo();
    void centerPicture();
    const RecordingStart &start() const { return start_; }
    QString saveToName() const { return saveToName_; }

private:
    void restoreVideoSize();
    bool videoShown() const;

    Widgets w_;
    Text lang_;
    RecordingStart start_;
    bool imageStretched_ = false; // Image1 keeps its size once zoomed, fitted or restored
    QString saveToName_ = QStringLiteral("Selected Items");
};

} // namespace annalis
