// A power cut while two test devices record onto an ext4 volume: the recording process is
// killed with SIGKILL and the volume's image is copied at once, reading past the page
// cache, which is what the disk would hold had the power gone. The copy must hold every
// picture of the file closed before the cut, whole, and the recording in progress but for
// about its last two seconds. The same program, started with --record-into, is the
// recording process.
#include "platform/capture/AviRepair.h"
#include "platform/capture/TVideoCapX.h"
#include "support/MountedVolume.h"
#include "support/MediaProbe.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <vector>

using platform::TVideoCapX;
using testsupport::MountedVolume;

namespace {

using testsupport::decodedFrames;
using testsupport::decodeErrors;

// The capture rate of the test devices' recordings.
constexpr double RATE = 15.0;
// How long the first files record before the switch that closes them, and how long the
// second files record before the cut, in ms.
constexpr int FIRST_MS = 6000;
constexpr int SECOND_MS = 8000;

void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The recording process: two test devices record into `folder`, first into files that
// are closed after FIRST_MS, then into second files until the process is killed. Each
// step is said on standard output.
int recordInto(int argc, char **argv, const QString &folder)
{
    QApplication app(argc, argv);
    QTextStream out(stdout);
    std::vector<std::unique_ptr<TVideoCapX>> caps;
    for (int k = 1; k <= 2; ++k) {
        auto cap = std::make_unique<TVideoCapX>();
        const QString name = QStringLiteral("Test Device %1").arg(k);
        for (int i = 0; i < cap->GetVideoDeviceCount(); ++i)
            if (cap->GetVideoDeviceName(i) == name)
                cap->setVideoDeviceIndex(i);
        cap->setVideoCodecIndex(0);
        cap->setCaptureRate(RATE);
        cap->setConnected(true);
        QElapsedTimer t;
        t.start();
        while (cap->GetFrameAsHBITMAP().isNull() && t.elapsed() < 20000)
            waitMs(20);
        cap->setCapFilename(folder + QStringLiteral("/V%1_first.avi").arg(k));
        if (!cap->StartCapture()) {
            out << "failed to start " << k << Qt::endl;
            return 1;
        }
        caps.push_back(std::move(cap));
    }
    waitMs(FIRST_MS);
    for (size_t k = 0; k < caps.size(); ++k) {
        const QString first = caps[k]->capFilename();
        caps[k]->setCapFilename(folder + QStringLiteral("/V%1_second.avi").arg(k + 1));
        out << "closed " << first << Qt::endl;
    }
    out << "recording" << Qt::endl;
    for (;;)
        waitMs(1000);
}

} // namespace

TEST(PowerCut, RecordingsKeepAllButTheirLastSecondsAndClosedFilesStayWhole)
{
    const QString why = MountedVolume::unavailable(true);
    if (!why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = dir.path() + "/volume.img", copy = dir.path() + "/copy.img";
    MountedVolume volume, copied;
    QString error;
    ASSERT_TRUE(volume.mountExt4Image(image, dir.path() + "/volume", 128, &error)) << error.toStdString();

    QProcess recorder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUILLMOOR_TEST_DEVICES", "2");
    env.insert("QUILLMOOR_REGISTRY", dir.path() + "/registry.ini");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    recorder.setProcessEnvironment(env);
    recorder.start(QCoreApplication::applicationFilePath(), {"--record-into", volume.folder()});
    ASSERT_TRUE(recorder.waitForStarted(30000));
    QStringList closed;
    QElapsedTimer sinceSwitch;
    QString said;
    while (!said.contains("recording\n")) {
        ASSERT_TRUE(recorder.waitForReadyRead(60000)) << "the recorder said: " << said.toStdString();
        said += QString::fromLocal8Bit(recorder.readAllStandardOutput());
    }
    sinceSwitch.start();
    for (const QString &line : said.split('\n'))
        if (line.startsWith("closed "))
            closed << line.mid(7);
    ASSERT_EQ(closed.size(), 2) << said.toStdString();
    waitMs(SECOND_MS);

    // The cut: the process goes at once, and the disk's state is taken before the kernel
    // writes back what the file system still holds in memory.
    recorder.kill();
    recorder.waitForFinished(10000);
    const double recordedSeconds = sinceSwitch.elapsed() / 1000.0;
    ASSERT_TRUE(testsupport::runTool("dd", {"if=" + image, "of=" + copy, "bs=1M", "iflag=direct", "status=none"}, &error))
        << error.toStdString();

    // What the live volume holds (from memory) is what the recorder wrote.
    QList<int> written;
    QStringList files = closed;
    for (int k = 1; k <= 2; ++k)
        files << volume.folder() + QString("/V%1_second.avi").arg(k);
    for (const QString &file : files)
        written << decodedFrames(file);
    volume.unmount();

    ASSERT_TRUE(copied.mountImage(copy, dir.path() + "/copy", &error)) << error.toStdString();
    for (int i = 0; i < files.size(); ++i) {
        const QString file = copied.folder() + "/" + QFileInfo(files[i]).fileName();
        SCOPED_TRACE(file.toStdString());
        const int kept = decodedFrames(file);
        std::printf("%s: %d pictures written, %d on the disk after the cut\n", qPrintable(QFileInfo(file).fileName()),
                    written[i], kept);
        if (i < 2) {
            // Closed before the cut: whole, with its length and index.
            EXPECT_GT(written[i], int(RATE * 2));
            EXPECT_EQ(kept, written[i]);
            EXPECT_FALSE(platform::capture::aviNeedsCompleting(file));
            EXPECT_EQ(decodeErrors(file), "");
        } else {
            // In progress: all but about its last two seconds (the writer hands its data to
            // the file at least once a second, and the disk has it two seconds later).
            EXPECT_GT(written[i], int(RATE * 2));
            EXPECT_GE(kept, written[i] - int(RATE * 3)) << "written " << written[i] << " in " << recordedSeconds << " s";
            EXPECT_GT(kept, 0);
        }
    }
}

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (QString::fromLocal8Bit(argv[i]) == "--record-into")
            return recordInto(argc, argv, QString::fromLocal8Bit(argv[i + 1]));
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
