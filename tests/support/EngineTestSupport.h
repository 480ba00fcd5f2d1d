#pragma once
// Helpers for tests that run the installed engine: its own program folder, pictures to
// feed it, and waiting on the event loop without spinning, so the engine keeps the CPU.
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <cstring>
#include <functional>
#include <random>

#include "common/Bmp.h"
#include "common/Constants.h"
#include "platform/BlockNames.h"
#include "platform/SharedMemory.h"

namespace testsupport {

// A program folder of our own: the installed engine and a Profile folder.
inline QString engineFolder(QTemporaryDir &tmp)
{
    const QString dir = tmp.path() + "/app";
    QDir().mkpath(dir + "/Profile");
    QFile::copy(QStringLiteral(QM_TEST_APPDIR "/kinetra"), dir + "/kinetra");
    QFile::setPermissions(dir + "/kinetra", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return dir;
}

// The engine processes started from a program folder that are still alive (ended ones
// not yet reaped aside), for one channel or (-1) whatever their channel.
inline int engineProcesses(const QString &app, int channel = -1)
{
    int count = 0;
    const QString program = QFileInfo(app + "/kinetra").canonicalFilePath();
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile cmdline("/proc/" + pid + "/cmdline");
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> args = cmdline.readAll().split('\0');
        QFile stat("/proc/" + pid + "/stat");
        if (stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z "))
            continue;
        if (!args.isEmpty() && QFileInfo(QString::fromLocal8Bit(args[0])).canonicalFilePath() == program &&
            (channel < 0 || (args.size() >= 2 && args[1] == QByteArray::number(channel))))
            ++count;
    }
    return count;
}

// The shared-memory blocks of a namespace that exist.
inline QStringList sharedBlocks(const QString &ns)
{
    return QDir(QStringLiteral("/dev/shm")).entryList({ns + ".*"}, QDir::Files | QDir::System);
}

// A dark, noisy picture; pixels made white stand far above the pixel threshold.
inline qm::BgrImage noisyPicture(int w, int h, unsigned seed = 7)
{
    std::mt19937 rng(seed);
    qm::BgrImage img;
    img.width = w;
    img.height = h;
    img.pixels.resize(std::size_t(w) * h * 3);
    for (auto &b : img.pixels)
        b = uint8_t(rng() % 100);
    return img;
}

// Runs the event loop for ms milliseconds.
inline void pump(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop in steps of 20 ms until pred holds or the time is up.
inline bool waitUntil(const std::function<bool()> &pred, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms)
            return false;
        pump(20);
    }
    return true;
}

// A channel's two frame blocks, made by the test as Quillmoor makes them (under names of
// their own, listed where the engines look them up). Other channels' entries in the list
// stay.
struct FrameBlocks {
    QString channel;
    QString frameName, sizeName;
    void *frame = nullptr;
    void *size = nullptr;
    platform::SharedMemoryHandle hFrame = 0, hSize = 0;

    explicit FrameBlocks(const QString &channelText) : channel(channelText)
    {
        hFrame = platform::CreateUniqueSharedMemory(qm::frameBlockName(channel), qm::FRAME_BLOCK_SIZE, &frame, &frameName);
        hSize = platform::CreateUniqueSharedMemory(qm::frameSizeBlockName(channel), qm::FRAME_SIZE_BLOCK_SIZE, &size,
                                                   &sizeName);
        QMap<QString, QString> names = platform::publishedBlockNames();
        names.insert(qm::frameBlockName(channel), frameName);
        names.insert(qm::frameSizeBlockName(channel), sizeName);
        platform::publishBlockNames(names);
    }
    ~FrameBlocks() { release(platform::ReleaseMode::KeepName); }
    bool mapped() const { return frame && size; }
    // Lets go of the blocks; with UnlinkAlways their names go too, and so does their entry
    // in the list, as when Quillmoor ends.
    void release(platform::ReleaseMode mode)
    {
        if (mode == platform::ReleaseMode::UnlinkAlways) {
            QMap<QString, QString> names = platform::publishedBlockNames();
            if (names.value(qm::frameBlockName(channel)) == frameName)
                names.remove(qm::frameBlockName(channel));
            if (names.value(qm::frameSizeBlockName(channel)) == sizeName)
                names.remove(qm::frameSizeBlockName(channel));
            platform::publishBlockNames(names);
        }
        platform::releaseSharedMemory(frameName, hFrame, frame, qm::FRAME_BLOCK_SIZE, mode);
        platform::releaseSharedMemory(sizeName, hSize, size, qm::FRAME_SIZE_BLOCK_SIZE, mode);
    }
    // Writes a picture the way the frame store does: the image first, its size last.
    static bool store(void *frameView, void *sizeView, const qm::BgrImage &img)
    {
        const std::size_t n = qm::writeBmp24(img.pixels.data(), img.width, img.height, img.stride(),
                                             static_cast<uint8_t *>(frameView), qm::FRAME_BLOCK_SIZE);
        if (n == 0)
            return false;
        const QByteArray text = QByteArray::number(qulonglong(n));
        std::memset(sizeView, 0, qm::FRAME_SIZE_BLOCK_SIZE);
        std::memcpy(sizeView, text.constData(), std::min<std::size_t>(std::size_t(text.size()), qm::FRAME_SIZE_BLOCK_SIZE));
        return true;
    }
    bool store(const qm::BgrImage &img) { return store(frame, size, img); }
};

} // namespace testsupport
