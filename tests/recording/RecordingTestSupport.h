#pragma once
// A main form on a copy of the installed program folder whose volumes are temporary
// folders with the free space the test chooses, and whose clock the test sets.
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <gtest/gtest.h>
#include <functional>
#include <memory>

#include "station/Storage.h"
#include "station/VolumeSource.h"
#include "core/FormMain.h"
#include "eventlog/EventLogTestSupport.h"
#include "support/TestSupport.h"
#include "platform/capture/TVideoCapX.h"
#include <algorithm>

// QStrings in failure messages.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace rectest {

// Folders as volumes. Deleting a file through the volumes frees what the test said the
// file is worth; files named in `refused` cannot be deleted.
class TestVolumes : public qm::storage::FolderVolumes {
public:
    using FolderVolumes::FolderVolumes;
    bool removeFile(const QString &path) override
    {
        if (refused.contains(path))
            return false;
        const QString root = rootOf(path);
        if (!FolderVolumes::removeFile(path))
            return false;
        removed << path;
        if (worth.contains(path))
            setFreeBytes(root, freeBytes(root) + worth.value(path) * 1048576);
        if (onRemove)
            onRemove(path);
        return true;
    }
    // A file is worth what the test said, else its size.
    qint64 fileSize(const QString &path) const override
    {
        return worth.contains(path) && QFileInfo(path).isFile() ? worth.value(path) * 1048576 : FolderVolumes::fileSize(path);
    }
    std::function<void(const QString &)> onRemove;
    QSet<QString> refused;
    QHash<QString, qint64> worth; // megabytes a file frees
    QStringList removed;
};

// A station with two volumes A (the system volume) and B, each with 100,000 MB free
// unless the test says otherwise.
struct Station {
    explicit Station(const QString &tag)
    {
        testsupport::isolateNamespace(tag);
        app = eventlogtest::copyProgramFolder(tmp);
        volA = tmp.path() + "/volA/";
        volB = tmp.path() + "/volB/";
        QDir().mkpath(volA);
        QDir().mkpath(volB);
        volumes = std::make_shared<TestVolumes>(QStringList{volA, volB});
        volumes->setFreeMegabytes(volA, 100000);
        volumes->setFreeMegabytes(volB, 100000);
        form = std::make_unique<TFormMain>(app, volumes);
        form->setClock([this] { return now; });
        // The steady clock goes with the test's clock, except where the test jumps the wall
        // clock, and never back.
        form->storage().setSteadyClock([this] {
            steadyMs = std::max(steadyMs, start.msecsTo(now) - jumpedMs);
            return steadyMs;
        });
        form->logView()->clear(); // the start-up lines
        // The test runs the system timer's ticks itself.
        // Nor the start-up timer's: it would start channels from first-run profiles.
        form->Timer->stop();
        auto *sys = form->Find<QTimer>("T_Sys");
        sysTimerStarted = sys->isActive();
        sys->stop();
    }
    TFormMain &f() { return *form; }
    // The wall clock set right or wrong (NTP, the user): the steady clock does not move.
    void jumpWallClock(qint64 seconds)
    {
        now = now.addSecs(seconds);
        jumpedMs += seconds * 1000;
    }
    // One tick of the system timer, and the clean-up it started, which goes on in slices
    // between other events, to its end.
    void tick()
    {
        form->T_SysTimer();
        EXPECT_TRUE(testsupport::waitFor([this] { return !form->storage().cleaning(); }, 120000));
    }
    // Lines of the on-screen log that contain a language key's text.
    int linesWith(const QString &key) const
    {
        const QString text = form->LangText(key);
        int count = 0;
        for (QTextBlock b = form->logView()->document()->begin(); b.isValid(); b = b.next())
            if (b.text().contains(text))
                ++count;
        return count;
    }
    QStringList screenLines() const
    {
        QStringList out;
        for (QTextBlock b = form->logView()->document()->begin(); b.isValid(); b = b.next())
            out << b.text();
        return out;
    }
    // Rows of the Camera table: (Camera, Type, File), oldest first.
    QVector<QVariantList> cameraRows()
    {
        return form->database().query("SELECT Camera, Type, File, TimeCode FROM Camera ORDER BY TimeCode, rowid");
    }
    void addCameraRow(const QString &file, const QString &timeCode, const QString &camera = "0", const QString &type = "M")
    {
        form->database().exec("INSERT INTO Camera (Time, TimeCode, Camera, Type, File) VALUES ('', ?1, ?2, ?3, ?4)",
                              {timeCode, camera, type, file});
    }

    QTemporaryDir tmp;
    QString app, volA, volB;
    std::shared_ptr<TestVolumes> volumes;
    std::unique_ptr<TFormMain> form;
    bool sysTimerStarted = false;
    QDateTime now = QDateTime(QDate(2008, 6, 22), QTime(14, 5, 9));
    const QDateTime start = now;
    qint64 jumpedMs = 0, steadyMs = 0;
};

// Writes a file of a few bytes (making its folder).
inline QString touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("data");
    return path;
}

// Test devices, and codec settings of the test's own, once per test program.
inline void ensureEnvironment()
{
    struct Environment {
        Environment()
        {
            qputenv("QUILLMOOR_TEST_DEVICES", "4");
            qputenv("QUILLMOOR_REGISTRY", (registry.path() + "/registry.ini").toLocal8Bit());
        }
        QTemporaryDir registry;
    };
    static Environment env;
}

} // namespace rectest

// Test device k among the control's devices; -1 when it is not listed.
inline int testDevice(platform::TVideoCapX *v, int k)
{
    const QString name = "Test Device " + QString::number(k);
    for (int i = 0; i < v->GetVideoDeviceCount(); ++i)
        if (v->GetVideoDeviceName(i) == name)
            return i;
    return -1;
}

inline int codecIndex(platform::TVideoCapX *v, const QString &name)
{
    for (int i = 0; i < v->GetVideoCodecCount(); ++i)
        if (v->GetVideoCodecName(i) == name)
            return i;
    return -1;
}

// Connects channel n to test device n % 4 + 1 and prepares its capture.
inline platform::TVideoCapX *startChannel(TFormMain &f, int n, const QString &codec = "MPEG-4 Part 2")
{
    platform::TVideoCapX *v = f.channel(n).V;
    v->setVideoDeviceIndex(testDevice(v, n % 4 + 1));
    v->setVideoCodecIndex(std::max(0, codecIndex(v, codec)));
    v->setConnected(true);
    EXPECT_TRUE(f.PrepareCam(v));
    EXPECT_TRUE(testsupport::waitFor([v] { return !v->GetFrameAsHBITMAP().isNull(); }, 10000));
    return v;
}

// Lets a recording gather frames.
inline void runFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}
