#include "OwnerOnly.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::owner {

bool makeFolder(const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    if (::mkdir(p.constData(), FOLDER_MODE) == 0) {
        // The umask may have taken rights the owner needs; the folder is new, so its mode
        // is set whole.
        ::chmod(p.constData(), FOLDER_MODE);
        return true;
    }
    struct stat st {};
    return errno == EEXIST && ::stat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool makeFolderPath(const QString &path)
{
    QString clean = path;
    while (clean.size() > 1 && clean.endsWith(QLatin1Char('/')))
        clean.chop(1);
    if (clean.isEmpty())
        return false;
    struct stat st {};
    if (::stat(QFile::encodeName(clean).constData(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const qsizetype slash = clean.lastIndexOf(QLatin1Char('/'));
    if (slash > 0 && !makeFolderPath(clean.left(slash)))
        return false;
    return makeFolder(clean);
}

bool createFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
    if (fd < 0)
        return false;
    ::fchmod(fd, FILE_MODE);
    ::close(fd);
    return true;
}

bool restrictFile(const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(p.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 077) == 0)
        return true;
    return ::chmod(p.constData(), st.st_mode & 0700) == 0;
}

} // namespace qm::owner
