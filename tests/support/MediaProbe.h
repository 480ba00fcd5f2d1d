#pragma once
// What FFmpeg's own tools make of a recording: the pictures it holds and whether it
// decodes cleanly. Tests judge files by them rather than by our own reader.
#include <QProcess>
#include <QString>
#include <QStringList>

namespace testsupport {

// The number of video frames ffprobe decodes (repeats included); -1 when it cannot read
// the file.
inline int decodedFrames(const QString &file)
{
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=nb_read_frames", "-of", "csv=p=0", file});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return -1;
    return p.readAllStandardOutput().trimmed().toInt();
}

// What ffmpeg reports while it decodes the whole file ("" when it decodes cleanly).
inline QString decodeErrors(const QString &file)
{
    QProcess p;
    p.start("ffmpeg", {"-nostdin", "-v", "error", "-i", file, "-f", "null", "-"});
    if (!p.waitForFinished(60000))
        return "ffmpeg did not finish";
    const QString errors = QString::fromUtf8(p.readAllStandardError()).trimmed();
    if (p.exitCode() != 0)
        return "exit code " + QString::number(p.exitCode()) + ": " + errors;
    return errors;
}

} // namespace testsupport
