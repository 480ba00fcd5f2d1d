#include "MiscUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include "common/ValueList.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace MiscUtils {

namespace {

// Gives the complete temporary file tmp the name target unless that name exists.
bool publish(const QByteArray &tmp, const QByteArray &target)
{
    // link() fails when the target exists, so a file that appeared meanwhile is kept.
    if (link(tmp.constData(), target.constData()) == 0)
        return true;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK && errno != EXDEV)
        return false;
    // No hard links here. A rename that refuses to replace does it in one step where the
    // file system has it; else the name is claimed with an exclusive create and the
    // complete copy renamed over that empty file, so the name never holds a part of it.
    if (renameat2(AT_FDCWD, tmp.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    const int claim = open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (claim < 0)
        return false;
    close(claim);
    if (rename(tmp.constData(), target.constData()) == 0)
        return true;
    unlink(target.constData()); // the empty file this call made
    return false;
}

} // namespace

bool CopyFileNoOverwrite(const QString &source, const QString &target)
{
    const QByteArray src = QFile::encodeName(source);
    const QByteArray dst = QFile::encodeName(target);
    if (QFileInfo::exists(target))
        return false;
    const int in = open(src.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return false;
    }
    const QByteArray dir = QFile::encodeName(QFileInfo(target).absolutePath());
    QByteArray tmpl = dir + "/" + PARTIAL_PREFIX + "XXXXXX";
    const int out = mkstemp(tmpl.data());
    if (out < 0) {
        close(in);
        return false;
    }
    // Copies (queued pictures, clips, reports, replies) are the user's alone, whatever the
    // umask and the mode of the source.
    fchmod(out, 0600);
    bool ok = true;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = write(out, buf + off, size_t(n - off));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                ok = false;
                break;
            }
            off += w;
        }
        if (!ok)
            break;
    }
    close(in);
    if (ok && fsync(out) != 0)
        ok = false;
    if (close(out) != 0)
        ok = false;
    if (ok)
        ok = publish(tmpl, dst);
    unlink(tmpl.constData()); // nothing when the rename of the fallback took it
    // The new name lasts a power cut only with its folder. The file is in place whatever
    // that sync says, so its callers (which would take another name) are told it is.
    if (ok)
        qm::syncFolder(QFile::decodeName(dir));
    return ok;
}

bool IsPartialName(const QString &fileName) { return fileName.startsWith(QLatin1Char('.')); }

QStringList QueueFiles(const QString &folder, const QStringList &nameFilters)
{
    QStringList out;
    const QFileInfoList files = QDir(folder).entryInfoList(nameFilters, QDir::Files, QDir::Name);
    for (const QFileInfo &fi : files)
        if (!IsPartialName(fi.fileName()) && fi.size() > 0) // an empty file is a name being claimed
            out << fi.fileName();
    return out;
}

qint64 GetFileSizeOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("Cannot open file \"%1\". %2").arg(path, f.errorString()).toStdString());
    return f.size();
}

void SleepMs(int milliseconds)
{
    if (milliseconds > 0)
        QThread::msleep(static_cast<unsigned long>(milliseconds));
}

QString IntToBinStr(qint32 value)
{
    QString s(32, QChar('0'));
    const auto u = static_cast<quint32>(value);
    for (int i = 0; i < 32; ++i)
        if (u & (1u << (31 - i)))
            s[i] = QChar('1');
    return s;
}

namespace {
int hexDigit(QChar c)
{
    if (c >= '0' && c <= '9')
        return c.unicode() - '0';
    if (c >= 'a' && c <= 'f')
        return c.unicode() - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c.unicode() - 'A' + 10;
    return -1;
}
} // namespace

QString DecodeUrlText(const QString &text)
{
    // Decoded codes are bytes; browsers encode UTF-8, older clients an 8-bit code page.
    const QByteArray in = text.toUtf8().replace('+', ' ');
    QByteArray out;
    out.reserve(in.size());
    for (int i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        const QByteArray hex = in.mid(i + 1, 2);
        i += int(hex.size());
        int value = 0;
        bool valid = !hex.isEmpty();
        for (char c : hex) {
            const int d = hexDigit(QChar::fromLatin1(c));
            if (d < 0) {
                valid = false;
                break;
            }
            value = value * 16 + d;
        }
        if (valid && value >= 1 && value <= 255)
            out += char(value);
    }
    return qm::ValueList::decode8Bit(out);
}

} // namespace MiscUtils
