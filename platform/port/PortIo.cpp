/*
 * Opens one of three back ends for a base port address and moves single bytes through it. open
 * closes any earlier handle, then tries the file named in the environment, then the parport device
 * whose base-addr matches the base, then /dev/port. The chosen descriptor, its kind and its path
 * stay in the object until close, which releases a claimed parport before closing it. read and
 * write branch on the kind: a parport turns the offset from the base into ioctl register requests,
 * while a file or /dev/port moves one byte at the address's offset once inFile has checked it.
 */
#include "platform/port/PortIo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
QString errnoText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }
QString hex(int address) { return "0x" + QString::number(address, 16); }
} // namespace

PortIo::~PortIo() { close(); }

QString PortIo::parportFolder()
{
    const QByteArray dir = qgetenv("QUILLMOOR_PARPORT_DIR");
    return dir.isEmpty() ? QStringLiteral("/proc/sys/dev/parport") : QString::fromLocal8Bit(dir);
}

int PortIo::findParport(const QString &folder, int base, QString *error)
{
    const QDir dir(folder);
    if (!dir.exists()) {
        if (error)
            *error = "no parallel port device: " + folder + " does not exist (is the parport module loaded?)";
        return -1;
    }
    for (const QString &name : dir.entryList({"parport*"}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        bool numbered = false;
        // Skips the seven letters of "parport": "parport0" gives 0, and a name whose rest is not a
        // number is passed over.
        const int number = name.mid(7).toInt(&numbered);
        if (!numbered)
            continue;
        QFile f(dir.filePath(name + "/base-addr"));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        // Only the first word of base-addr counts, read as decimal: "888\t0" is simplified to "888
        // 0" and compared as 888.
        const QString first = QString::fromLatin1(f.readAll()).simplified().section(' ', 0, 0);
        bool ok = false;
        if (first.toInt(&ok) == base && ok)
            return number;
    }
    if (error)
        *error = "no parallel port at address " + hex(base);
    return -1;
}

bool PortIo::open(int base, QString *error)
{
    // Closing first means a failed open leaves nothing open; base_ is set even when every back end
    // fails.
    close();
    base_ = base;
    const QByteArray file = qgetenv("QUILLMOOR_PORT_FILE");
    // When the environment names a file, it alone is tried, with no fallback to the devices.
    if (!file.isEmpty())
        return openRaw(QString::fromLocal8Bit(file), error);
    QString reason;
    const int number = findParport(parportFolder(), base, &reason);
    if (number >= 0)
        return openParport(number, error);
    // No parallel port has that base: raw port access, where this process may have it.
    QString rawReason;
    // The parport reason is kept, so a failed /dev/port adds its own reason after it; without
    // /dev/port, only the parport reason is given.
    if (QFileInfo::exists("/dev/port") && openRaw("/dev/port", &rawReason))
        return true;
    if (error)
        *error = rawReason.isEmpty() ? reason : reason + "; " + rawReason;
    return false;
}

bool PortIo::openParport(int number, QString *error)
{
    const QString path = "/dev/parport" + QString::number(number);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (error) {
            if (e == EACCES || e == EPERM)
                *error = "no right to open " + path + " (the user must be in its group, usually lp)";
            else if (e == ENOENT || e == ENODEV || e == ENXIO)
                *error = "no device " + path + " (is the ppdev module loaded?)";
            else
                *error = path + ": " + errnoText(e);
        }
        return false;
    }
    // Claiming gives this process the port; when that fails the descriptor is closed, so nothing
    // stays open.
    if (::ioctl(fd, PPCLAIM) != 0) {
        const int e = errno;
        ::close(fd);
        if (error)
            *error = path + " cannot be claimed: " + errnoText(e);
        return false;
    }
    fd_ = fd;
    kind_ = Kind::Parport;
    path_ = path;
    return true;
}

bool PortIo::openRaw(const QString &path, QString *error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = path + ": " + errnoText(errno);
        return false;
    }
    fd_ = fd;
    kind_ = Kind::File;
    path_ = path;
    return true;
}

void PortIo::close()
{
    if (fd_ >= 0) {
        // A claimed port is released before its descriptor closes.
        if (kind_ == Kind::Parport)
            ::ioctl(fd_, PPRELEASE);
        ::close(fd_);
    }
    // Reset even when nothing was open, so close may be called any number of times.
    fd_ = -1;
    kind_ = Kind::None;
    path_.clear();
}

bool PortIo::stillThere(QString *why) const
{
    if (fd_ < 0)
        return false;
    struct stat byPath {}, open {};
    if (::stat(QFile::encodeName(path_).constData(), &byPath) != 0) {
        if (why)
            *why = path_ + " went away: " + errnoText(errno);
        return false;
    }
    // Same file system and inode, and for device nodes the same device number: a new node made
    // under the old name differs in at least one of them.
    if (::fstat(fd_, &open) != 0 || byPath.st_dev != open.st_dev || byPath.st_ino != open.st_ino ||
        byPath.st_rdev != open.st_rdev) {
        if (why)
            *why = path_ + " was replaced by another file";
        return false;
    }
    return true;
}

bool PortIo::inFile(int address, QString *error) const
{
    if (address < 0) {
        if (error)
            *error = "invalid port address " + QString::number(address);
        return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        if (error)
            *error = errnoText(errno);
        return false;
    }
    // A plain file stands for the ports: an address past its end answers nothing.
    if (S_ISREG(st.st_mode) && address >= st.st_size) {
        // Only a regular file is bounded by its size: with a 1024-byte file, address 1024 fails
        // here. /dev/port is not a regular file and is left to pread and pwrite.
        if (error)
            *error = "no port at address " + hex(address);
        return false;
    }
    return true;
}

std::optional<std::uint8_t> PortIo::read(int address, QString *error)
{
    if (fd_ < 0) {
        if (error)
            *error = "the port is not open";
        return std::nullopt;
    }
    if (kind_ == Kind::Parport) {
        unsigned char value = 0;
        unsigned long request = 0;
        // Registers go by offset from the base: with base 0x378, address 0x379 is offset 1, the
        // status register.
        switch (address - base_) {
        case 0: request = PPRDATA; break;
        case 1: request = PPRSTATUS; break;
        case 2: request = PPRCONTROL; break;
        default:
            if (error)
                *error = "address " + hex(address) + " is not a register of the port at " + hex(base_);
            return std::nullopt;
        }
        if (::ioctl(fd_, request, &value) != 0) {
            if (error)
                *error = errnoText(errno);
            return std::nullopt;
        }
        return value;
    }
    if (!inFile(address, error))
        return std::nullopt;
    std::uint8_t value = 0;
    // A read of 0 bytes means the address is past the end, reported as no port there.
    const ssize_t n = ::pread(fd_, &value, 1, off_t(address));
    if (n != 1) {
        if (error)
            *error = n < 0 ? errnoText(errno) : "no port at address " + hex(address);
        return std::nullopt;
    }
    return value;
}

bool PortIo::write(int address, std::uint8_t value, QString *error)
{
    if (fd_ < 0) {
        if (error)
            *error = "the port is not open";
        return false;
    }
    if (kind_ == Kind::Parport) {
        unsigned char byte = value;
        int rc = 0;
        switch (address - base_) {
        case 0: rc = ::ioctl(fd_, PPWDATA, &byte); break;
        // The direction is set before the control lines, and the control lines are left unwritten
        // when it fails. For example, 0x24 sets the data lines to inputs and writes control 0x04.
        case 2: {
            // Bit 5 turns the data lines to inputs; the low four bits are the control lines.
            int reverse = (value & 0x20) ? 1 : 0;
            rc = ::ioctl(fd_, PPDATADIR, &reverse);
            if (rc == 0) {
                unsigned char control = value & 0x0F;
                rc = ::ioctl(fd_, PPWCONTROL, &control);
            }
            break;
        }
        // Offset 1, the status register, falls here with every other offset.
        default:
            if (error)
                *error = "address " + hex(address) + " is not a writable register of the port at " + hex(base_);
            return false;
        }
        // errno still holds the error of the ioctl that failed.
        if (rc != 0 && error)
            *error = errnoText(errno);
        return rc == 0;
    }
    if (!inFile(address, error))
        return false;
    if (::pwrite(fd_, &value, 1, off_t(address)) != 1) {
        if (error)
            *error = errnoText(errno);
        return false;
    }
    return true;
}

} // namespace platform
