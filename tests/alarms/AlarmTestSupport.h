#pragma once
// A station on a copy of the installed program folder with test devices, the helpers to
// start a channel on one, and ffprobe.
#include <QElapsedTimer>
#include <QProcess>
#include <QTextBlock>

#include "common/PanelColors.h"
#include "platform/Prompt.h"
#include "platform/capture/TVideoCapX.h"
#include "recording/RecordingTestSupport.h"

namespace alarmtest {

using platform::TVideoCapX;

using rectest::Station; // its start-up timer does not fire by itself: the tests start channels

// Test devices and a registry of the test's own (set before the first form).
inline void ensureEnvironment(const char *devices = "4")
{
    static QTemporaryDir registry;
    qputenv("QUILLMOOR_TEST_DEVICES", devices);
    qputenv("QUILLMOOR_REGISTRY", (registry.path() + "/registry.ini").toLocal8Bit());
    qputenv("QUILLMOOR_UNATTENDED", "1");
}

// Seconds of video ffprobe reads to the end of the file: the end of its last picture,
// ticks that repeat a picture included; -1 when it cannot.
inline double probedSeconds(const QString &file)
{
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,duration_time", "-of",
                        "csv=p=0", file});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return -1;
    const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).trimmed().split('\n', Qt::SkipEmptyParts);
    const QStringList last = lines.isEmpty() ? QStringList() : lines.last().split(',');
    if (last.size() < 2)
        return -1;
    return last[0].toDouble() + last[1].toDouble();
}

// Lines of the on-screen log that contain a text.
inline int linesContaining(TFormMain &f, const QString &text)
{
    int count = 0;
    for (QTextBlock b = f.logView()->document()->begin(); b.isValid(); b = b.next())
        if (b.text().contains(text))
            ++count;
    return count;
}

inline QStringList files(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

} // namespace alarmtest

#include "common/EventLogRules.h"
#include "core/EventLogQueue.h"

namespace alarmtest {

// The stored grades of the System rows whose message contains a text, oldest first.
inline QList<int> gradesOf(TFormMain &f, const QString &text)
{
    f.logQueue()->flush();
    QList<int> out;
    for (const QVariantList &r : f.database().query("SELECT Grade, Msg FROM System ORDER BY rowid"))
        if (r.value(1).toString().contains(text))
            out << r.value(0).toInt();
    return out;
}

inline int stored(int grade) { return qm::eventlog::gradeRule(grade).stored; }

} // namespace alarmtest
