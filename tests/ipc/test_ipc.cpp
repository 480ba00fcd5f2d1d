// The IPC layer under load and failure: window messages while the owner is busy or
// stopped, the bounded resend queue, locks that tell "held" from "cannot be made",
// window claims that say why they fail, frame blocks cleared and removed, the
// termination signals, and child processes that get none of our descriptors.
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/ChildProcess.h"
#include "platform/NamedMutex.h"
#include "platform/Namespace.h"
#include "platform/PostQueue.h"
#include "platform/SharedMemory.h"
#include "platform/TerminationSignals.h"
#include "platform/WindowIdentity.h"
#include "support/TestSupport.h"

using namespace platform;

namespace {

class Ipc : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::isolateNamespace(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        savedRuntime_ = qgetenv("XDG_RUNTIME_DIR");
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", savedRuntime_); }
    QByteArray savedRuntime_;
};

// A window owner in a process of its own, which the test can stop and continue.
struct Peer {
    QProcess process;
    explicit Peer(const QString &title)
    {
        process.start(QStringLiteral(IDENTITY_PEER), {title});
        EXPECT_TRUE(process.waitForStarted(5000));
        EXPECT_TRUE(process.waitForReadyRead(10000));
        EXPECT_EQ(process.readLine().trimmed(), "ready");
    }
    ~Peer()
    {
        ::kill(pid_t(process.processId()), SIGCONT);
        process.kill();
        process.waitForFinished(5000);
    }
    void signal(int s) { ::kill(pid_t(process.processId()), s); }
    // The lParam of every message line received, waiting until there are `count`.
    std::vector<int> lParams(std::size_t count, int ms = 10000)
    {
        std::vector<int> out;
        QDeadlineTimer deadline(ms);
        while (out.size() < count && !deadline.hasExpired()) {
            if (!process.canReadLine())
                process.waitForReadyRead(100);
            while (process.canReadLine()) {
                const QList<QByteArray> f = process.readLine().trimmed().split(' ');
                if (f.size() == 3)
                    out.push_back(f[2].toInt());
            }
        }
        return out;
    }
};

std::vector<int> sequence(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i <= to; ++i)
        v.push_back(i);
    return v;
}

TEST_F(Ipc, PostsWhileTheOwnerThreadIsBlockedAllArriveInOrder)
{
    WindowIdentity window;
    ASSERT_TRUE(window.claim("Quillmoor"));
    std::vector<int> received;
    QObject::connect(&window, &WindowIdentity::messageReceived, [&](int, int, int l) { received.push_back(l); });

    // 30 posts, 10 ms apart, all while the owner's thread sleeps for a second: three times
    // what the socket's own queue holds.
    std::atomic<bool> blocked{false};
    std::atomic<int> failed{0};
    std::thread poster([&] {
        while (!blocked)
            std::this_thread::yield();
        for (int i = 0; i < 30; ++i) {
            if (!WindowIdentity::post("Quillmoor", 1034, 1000, i))
                ++failed;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    blocked = true;
    QThread::msleep(1000);
    poster.join();
    EXPECT_EQ(failed, 0);
    ASSERT_TRUE(testsupport::waitFor([&] { return received.size() >= 30; }));
    EXPECT_EQ(received, sequence(0, 29));
}

TEST_F(Ipc, QueuedPostsReachAStoppedReceiverInOrder)
{
    Peer peer("Quillmoor");
    PostQueue queue("Quillmoor", 50);
    peer.signal(SIGSTOP);
    // An engine's second of motion and more while the receiver is stopped: the socket
    // fills, the rest waits in the queue.
    for (int i = 1; i <= 30; ++i) {
        queue.post(1034, 1002, i);
        QThread::msleep(35);
    }
    EXPECT_GT(queue.pending(), 0u);
    peer.signal(SIGCONT);
    ASSERT_TRUE(testsupport::waitFor([&] { return queue.flush(); }, 10000));
    EXPECT_EQ(peer.lParams(30), sequence(1, 30));
    EXPECT_EQ(queue.posted(), 30u);
    EXPECT_GT(queue.delayed(), 0u);
    EXPECT_EQ(queue.dropped(), 0u);
}

TEST_F(Ipc, AFullQueueDropsTheOldestAndCountsThem)
{
    PostQueue queue("Kinetra 9", 5);
    for (int i = 1; i <= 8; ++i)
        queue.post(1034, 1008, i); // nobody owns the title yet
    EXPECT_EQ(queue.pending(), 5u);
    EXPECT_EQ(queue.dropped(), 3u);
    EXPECT_EQ(queue.posted(), 8u);
    EXPECT_FALSE(queue.flush());

    WindowIdentity window;
    ASSERT_TRUE(window.claim("Kinetra 9"));
    std::vector<int> received;
    QObject::connect(&window, &WindowIdentity::messageReceived, [&](int, int, int l) { received.push_back(l); });
    queue.post(1034, 1008, 9); // what waits goes first
    EXPECT_EQ(queue.pending(), 0u);
    ASSERT_TRUE(testsupport::waitFor([&] { return received.size() >= 6; }));
    EXPECT_EQ(received, sequence(4, 9));
}

int childLockState(const std::function<LockResult()> &take)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(int(take().state));
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Ipc, LocksTellHeldFromCannotBeMade)
{
    QTemporaryDir tmp;
    // Taken here; another process finds it held.
    QString error;
    ASSERT_TRUE(acquireNamedMutex("Quillmoor", &error)) << error.toStdString();
    EXPECT_EQ(childLockState([] { return acquireNamedMutex("Quillmoor"); }), int(LockResult::HeldByAnother));
    const QString folder = tmp.path() + "/app";
    QDir().mkpath(folder);
    ASSERT_TRUE(lockProgramFolder(folder));
    EXPECT_EQ(childLockState([&] { return lockProgramFolder(folder); }), int(LockResult::HeldByAnother));
    // The folder lock holds whatever the runtime folder.
    EXPECT_EQ(childLockState([&] {
                  qputenv("XDG_RUNTIME_DIR", (tmp.path() + "/elsewhere").toLocal8Bit());
                  return lockProgramFolder(folder);
              }),
              int(LockResult::HeldByAnother));

    // Runtime folders that cannot serve: each with its own reason.
    QFile file(tmp.path() + "/plain");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    QDir().mkpath(tmp.path() + "/base");
    QFile nsFile(tmp.path() + "/base/" + ipcNamespace());
    ASSERT_TRUE(nsFile.open(QIODevice::WriteOnly));
    nsFile.close();
    struct Case {
        QString runtime;
        const char *reason;
    };
    std::vector<Case> cases = {
        {tmp.path() + "/missing/deeper", "cannot create"},
        {tmp.path() + "/plain", "cannot create"},
        {tmp.path() + "/base", "is not a folder"},
    };
    if (geteuid() == 0) {
        const QString foreign = tmp.path() + "/foreign";
        QDir().mkpath(foreign + "/" + ipcNamespace());
        ASSERT_EQ(chown((foreign + "/" + ipcNamespace()).toLocal8Bit().constData(), 65534, 65534), 0);
        cases.push_back({foreign, "belongs to another user"});
    }
    for (const Case &c : cases) {
        qputenv("XDG_RUNTIME_DIR", c.runtime.toLocal8Bit());
        const LockResult r = acquireNamedMutex("Annalis", &error);
        EXPECT_EQ(r.state, LockResult::CannotMake) << c.runtime.toStdString();
        EXPECT_TRUE(r.reason.contains(c.reason)) << r.reason.toStdString();
        EXPECT_EQ(error, r.reason);
    }
    const LockResult noFolder = lockProgramFolder(tmp.path() + "/nothing");
    EXPECT_EQ(noFolder.state, LockResult::CannotMake);
    EXPECT_TRUE(noFolder.reason.contains("No such file")) << noFolder.reason.toStdString();
}

TEST_F(Ipc, AWindowClaimSaysWhyItFails)
{
    QTemporaryDir tmp;
    // A runtime folder deep enough that the socket path exceeds a socket address.
    QString deep = tmp.path();
    while (deep.size() < 110)
        deep += "/runtime-folder";
    QDir().mkpath(deep);
    qputenv("XDG_RUNTIME_DIR", deep.toLocal8Bit());
    WindowIdentity w;
    QString error;
    EXPECT_FALSE(w.claim("Quillmoor", &error));
    EXPECT_TRUE(error.contains("longer than")) << error.toStdString();

    qputenv("XDG_RUNTIME_DIR", (tmp.path() + "/missing/deeper").toLocal8Bit());
    EXPECT_FALSE(w.claim("Quillmoor", &error));
    EXPECT_TRUE(error.contains("cannot create")) << error.toStdString();

    qputenv("XDG_RUNTIME_DIR", savedRuntime_);
    WindowIdentity owner;
    ASSERT_TRUE(owner.claim("Quillmoor"));
    EXPECT_FALSE(w.claim("Quillmoor", &error));
    EXPECT_TRUE(error.contains("exists")) << error.toStdString();
}

TEST_F(Ipc, BlocksAreClearedAndRemovedOnlyWhenUnused)
{
    const std::size_t size = 2500000;
    void *a = nullptr, *b = nullptr;
    bool created = false;
    SharedMemoryHandle ha = MapSharedMemory("CamFrame7", size, &a, &created);
    ASSERT_NE(ha, 0);
    EXPECT_TRUE(created);
    SharedMemoryHandle hb = MapSharedMemory("CamFrame7", size, &b, &created);
    ASSERT_NE(hb, 0);
    EXPECT_FALSE(created);

    // Cleared through one view, zero in the other, to the last byte.
    std::memset(a, 0x5a, size);
    clearSharedMemory(a, size);
    const auto *bytes = static_cast<const unsigned char *>(b);
    EXPECT_EQ(std::count(bytes, bytes + size, 0), std::ptrdiff_t(size));

    // Still mapped by the other handle: the name stays.
    const QString path = "/dev/shm" + QString::fromLocal8Bit(sharedMemoryName("CamFrame7"));
    releaseSharedMemory("CamFrame7", ha, a, size, ReleaseMode::UnlinkIfUnused);
    EXPECT_EQ(ha, 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_TRUE(sharedMemoryIsCurrent("CamFrame7", hb));
    // Unused now: removed.
    releaseSharedMemory("CamFrame7", hb, b, size, ReleaseMode::UnlinkIfUnused);
    EXPECT_FALSE(QFile::exists(path));

    // A view whose name was removed and made again is no longer current; the old owner's
    // release leaves the new block alone.
    SharedMemoryHandle h1 = MapSharedMemory("CamFrame7", size, &a);
    hb = MapSharedMemory("CamFrame7", size, &b);
    releaseSharedMemory("CamFrame7", hb, b, size, ReleaseMode::UnlinkAlways);
    EXPECT_FALSE(sharedMemoryIsCurrent("CamFrame7", h1));
    SharedMemoryHandle h2 = MapSharedMemory("CamFrame7", size, &b, &created);
    EXPECT_TRUE(created);
    releaseSharedMemory("CamFrame7", h1, a, size, ReleaseMode::UnlinkAlways);
    EXPECT_TRUE(sharedMemoryIsCurrent("CamFrame7", h2));
    releaseSharedMemory("CamFrame7", h2, b, size, ReleaseMode::UnlinkAlways);
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(Ipc, TerminationSignalsArriveOnTheEventLoop)
{
    TerminationSignals hook;
    ASSERT_TRUE(hook.isInstalled());
    QSignalSpy spy(&hook, &TerminationSignals::terminationRequested);
    ::raise(SIGTERM);
    ::raise(SIGINT);
    ::raise(SIGHUP);
    ASSERT_TRUE(testsupport::waitFor([&] { return spy.count() >= 3; }));
    EXPECT_EQ(spy[0][0].toInt(), SIGTERM);
    EXPECT_EQ(spy[1][0].toInt(), SIGINT);
    EXPECT_EQ(spy[2][0].toInt(), SIGHUP);
}

// What /proc shows a descriptor to be ("socket:[...]", "pipe:[...]", a path).
QString fdLink(const QString &path)
{
    char buf[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buf, sizeof buf);
    return n > 0 ? QString::fromLocal8Bit(buf, int(n)) : QString();
}

// Descriptors held open without close-on-exec, as libraries open theirs: a TCP socket,
// a pipe and a file; and what /proc shows for each.
struct LeakyDescriptors {
    int socket = -1;
    int pipe[2] = {-1, -1};
    int file = -1;
    QStringList links;
    explicit LeakyDescriptors(const QString &path)
    {
        socket = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(::pipe(pipe), 0);
        file = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT, 0600);
        for (int fd : {socket, pipe[0], file}) {
            EXPECT_GE(fd, 3);
            EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            links << fdLink("/proc/self/fd/" + QString::number(fd));
        }
    }
    ~LeakyDescriptors()
    {
        for (int fd : {socket, pipe[0], pipe[1], file})
            if (fd >= 0)
                ::close(fd);
    }
};

TEST_F(Ipc, ChildrenStartWithTheirStandardDescriptorsOnly)
{
    QTemporaryDir tmp;
    LeakyDescriptors leaky(tmp.path() + "/held");
    // The child lists the descriptors it has into a file of its own.
    const QString script = QStringLiteral("ls -l /proc/self/fd > \"$0.part\" && mv \"$0.part\" \"$0\"");
    auto started = [&](const QString &out, bool guarded) {
        QProcess p;
        if (guarded)
            keepOnlyStandardDescriptors(p);
        p.start("/bin/sh", {"-c", script, out});
        EXPECT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 0);
    };
    struct Case {
        const char *how;
        std::function<void(const QString &out)> start;
        bool inherits;
    };
    const Case cases[] = {
        // The toolkit left to itself passes them on: the listing does show a leak.
        {"started without the guard", [&](const QString &out) { started(out, false); }, true},
        {"started", [&](const QString &out) { started(out, true); }, false},
        {"started detached",
         [&](const QString &out) {
             QString why;
             EXPECT_TRUE(platform::startDetached("sh", {"-c", script, out}, tmp.path(), &why)) << why.toStdString();
         },
         false},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        const QString out = tmp.path() + "/fds" + QString::number(k++);
        c.start(out);
        ASSERT_TRUE(testsupport::waitFor([&] { return QFile::exists(out); }, 10000));
        QFile f(out);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString listing = QString::fromLocal8Bit(f.readAll());
        EXPECT_TRUE(listing.contains(" 0 -> ") && listing.contains(" 2 -> ")) << listing.toStdString();
        for (const QString &link : leaky.links)
            EXPECT_EQ(listing.contains(" -> " + link + "\n"), c.inherits) << link.toStdString() << "\n" << listing.toStdString();
    }

    // A program that cannot start is still reported as such.
    QProcess missing;
    keepOnlyStandardDescriptors(missing);
    missing.start(tmp.path() + "/no-such-program", {});
    EXPECT_FALSE(missing.waitForStarted(10000));
    EXPECT_EQ(missing.error(), QProcess::FailedToStart);
    for (const QString &program : {tmp.path() + "/no-such-program", QStringLiteral("no-such-program-anywhere")}) {
        QString why;
        EXPECT_FALSE(platform::startDetached(program, {}, {}, &why)) << program.toStdString();
        EXPECT_FALSE(why.isEmpty());
    }
    QString why;
    EXPECT_FALSE(platform::startDetached("sh", {"-c", "true"}, tmp.path() + "/no-such-folder", &why));
    EXPECT_FALSE(why.isEmpty());
}

} // namespace
