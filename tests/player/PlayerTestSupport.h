#pragma once
// Recordings made by the capture control from a test device, and ffmpeg's view of them.
#include "platform/capture/TVideoCapX.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <cmath>
#include <memory>

#include "support/TestSupport.h"

namespace playertest {

// Before the first device list: one ordinary test device, and codec settings of our own.
inline void useTestDevices(const QString &registryFolder)
{
    if (qEnvironmentVariableIsEmpty("QUILLMOOR_TEST_DEVICES"))
        qputenv("QUILLMOOR_TEST_DEVICES", "1");
    qputenv("QUILLMOOR_REGISTRY", (registryFolder + "/registry.ini").toUtf8());
}

inline int indexOf(int count, const std::function<QString(int)> &name, const QString &wanted)
{
    for (int i = 0; i < count; ++i)
        if (name(i) == wanted)
            return i;
    return -1;
}

// A control recording the test device with its tone into `file`.
inline std::unique_ptr<platform::TVideoCapX> startRecording(const QString &file, const QString &videoCodec,
                                                            const QString &soundCodec)
{
    auto cap = std::make_unique<platform::TVideoCapX>();
    platform::TVideoCapX *c = cap.get();
    const int v = indexOf(c->GetVideoDeviceCount(), [c](int i) { return c->GetVideoDeviceName(i); }, "Test Device 1");
    const int a = indexOf(c->GetAudioDeviceCount(), [c](int i) { return c->GetAudioDeviceName(i); }, "Test Device 1");
    EXPECT_GE(v, 0);
    EXPECT_GE(a, 0);
    c->setVideoDeviceIndex(v);
    c->setVideoCodecIndex(indexOf(c->GetVideoCodecCount(), [c](int i) { return c->GetVideoCodecName(i); }, videoCodec));
    c->setAudioDeviceIndex(a);
    c->setCaptureAudio(true);
    c->setAudioCodecIndex(indexOf(c->GetAudioCodecCount(), [c](int i) { return c->GetAudioCodecName(i); }, soundCodec));
    c->SetVideoFormat(320, 240);
    c->setConnected(true);
    EXPECT_TRUE(testsupport::waitFor([c] { return !c->GetFrameAsHBITMAP().isNull(); }, 10000));
    c->setCapFilename(file);
    EXPECT_NE(c->StartCapture(), 0);
    return cap;
}

inline QString run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000))
        return QString();
    return QString::fromLatin1(p.readAllStandardOutput()).trimmed();
}

// ffprobe's duration of the video stream, in milliseconds.
inline double probedVideoMs(const QString &file)
{
    return run("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=duration", "-of",
                           "csv=p=0", file})
               .toDouble() *
           1000.0;
}

// ffmpeg's picture at `ms` (decoded from the start, frames before it dropped).
inline QImage ffmpegFrameAt(const QString &file, double ms, const QString &scratch)
{
    const QString out = scratch + QStringLiteral("/ff_%1.png").arg(qint64(ms * 1000));
    QFile::remove(out);
    run("ffmpeg", {"-v", "error", "-i", file, "-ss", QString::number(ms / 1000.0, 'f', 6), "-frames:v", "1", "-y", out});
    return QImage(out);
}

// Mean absolute difference of two pictures' grey levels (255 when they cannot be compared).
inline double difference(const QImage &a, const QImage &b)
{
    if (a.isNull() || b.isNull() || a.size() != b.size())
        return 255;
    const QImage x = a.convertToFormat(QImage::Format_Grayscale8), y = b.convertToFormat(QImage::Format_Grayscale8);
    double sum = 0;
    for (int r = 0; r < x.height(); ++r) {
        const uchar *p = x.constScanLine(r), *q = y.constScanLine(r);
        for (int c = 0; c < x.width(); ++c)
            sum += std::abs(int(p[c]) - int(q[c]));
    }
    return sum / (double(x.width()) * x.height());
}

// The threads of this process.
inline int threadCount() { return int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

} // namespace playertest
