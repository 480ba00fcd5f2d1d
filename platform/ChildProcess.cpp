#include "ChildProcess.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace platform {

namespace {

// The highest descriptor number to go through where the kernel cannot mark a range at
// once; taken before the fork.
int descriptorLimit()
{
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > 1048576)
        return 65536;
    return int(r.rlim_cur);
}

// In the child, between fork and exec: only calls that are safe there.
void markCloseOnExecFrom3(int limit) noexcept
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    for (int fd = 3; fd < limit; ++fd)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void writeAll(int fd, const void *data, std::size_t size) noexcept
{
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        size -= std::size_t(n);
    }
}

} // namespace

void keepOnlyStandardDescriptors(QProcess &process)
{
    const int limit = descriptorLimit();
    process.setChildProcessModifier([limit] { markCloseOnExecFrom3(limit); });
}

bool startDetached(const QString &program, const QStringList &arguments, const QString &workingDirectory,
                   QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (program.isEmpty())
        return fail(QStringLiteral("no program given"));
    const QString path = program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        return fail(QStringLiteral("the program \"%1\" is not found").arg(program));

    // Everything the child needs is made before the fork.
    const QByteArray file = QFile::encodeName(path);
    std::vector<QByteArray> words;
    words.push_back(QFile::encodeName(program));
    for (const QString &a : arguments)
        words.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const QByteArray dir = QFile::encodeName(workingDirectory);
    const int limit = descriptorLimit();

    // The grandchild reports a failed chdir or exec here; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    const pid_t child = fork();
    if (child < 0) {
        const int e = errno;
        close(report[0]);
        close(report[1]);
        return fail(QString::fromLocal8Bit(std::strerror(e)));
    }
    if (child == 0) {
        // The middle process: a session of its own, then the program in a grandchild,
        // which the system's init adopts when the middle process ends.
        close(report[0]);
        setsid();
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigaction(SIGPIPE, &dfl, nullptr);
            int e = 0;
            if (!dir.isEmpty() && chdir(dir.constData()) != 0) {
                e = errno;
            } else {
                markCloseOnExecFrom3(limit);
                execv(file.constData(), argv.data());
                e = errno;
            }
            writeAll(report[1], &e, sizeof e);
            _exit(127);
        }
        if (grandchild < 0) {
            const int e = errno;
            writeAll(report[1], &e, sizeof e);
        }
        _exit(0);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int e = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &e, sizeof e);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == ssize_t(sizeof e))
        return fail(QString::fromLocal8Bit(std::strerror(e)));
    return true;
}

} // namespace platform
