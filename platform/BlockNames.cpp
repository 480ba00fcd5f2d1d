#include "BlockNames.h"
#include "Namespace.h"

#include "common/AtomicWrite.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

QString blockNamesFile(QString *error)
{
    const QString dir = runtimeDir(error);
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/FrameBlocks");
}

bool publishBlockNames(const QMap<QString, QString> &names, QString *error)
{
    const QString path = blockNamesFile(error);
    if (path.isEmpty())
        return false;
    QByteArray text;
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        text += it.key().toLocal8Bit() + '=' + it.value().toLocal8Bit() + '\n';
    QString why;
    if (!qm::writeFileAtomically(path, text, &why, true)) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(path, why);
        return false;
    }
    return true;
}

QMap<QString, QString> publishedBlockNames()
{
    QMap<QString, QString> names;
    const QString path = blockNamesFile();
    if (path.isEmpty())
        return names;
    // Read often (each engine at each frame tick): a plain read, no more.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return names;
    QByteArray text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || text.size() > 1 << 20)
            break;
        text.append(buf, n);
    }
    ::close(fd);
    for (const QByteArray &line : text.split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            names.insert(QString::fromLocal8Bit(line.left(eq)), QString::fromLocal8Bit(line.mid(eq + 1)));
    }
    return names;
}

void withdrawBlockNames()
{
    const QString path = blockNamesFile();
    if (!path.isEmpty())
        QFile::remove(path);
}

} // namespace platform
