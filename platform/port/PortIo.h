#pragma once
// Byte reads and writes of I/O port addresses (a parallel port's three registers), over
// one of three back ends, chosen when the port is opened for a base address:
//   - a plain file named by $QUILLMOOR_PORT_FILE (tests): the byte at the address's offset;
//   - the parallel-port device /dev/parport<N> whose base address is the base (claimed
//     with PPCLAIM while open; registers by their offset from the base);
//   - /dev/port at the address, where no parallel port has that base (needs raw I/O rights).
// Addresses outside a file or device never extend it: they fail.
#include <QString>
#include <cstdint>
#include <optional>

namespace platform {

class PortIo {
public:
    PortIo() = default;
    ~PortIo();
    PortIo(const PortIo &) = delete;
    PortIo &operator=(const PortIo &) = delete;

    // Chooses and opens the back end for `base`; false and the reason when none works.
    bool open(int base, QString *error);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    int base() const { return base_; }
    // The device file that is open ("" when none).
    const QString &path() const { return path_; }
    // Whether the open file is still the one its path leads to. A device that went away
    // (unplugged, removed) or was replaced by another file of that name is not: the handle
    // would go on reading what is no longer the port. *why says which.
    bool stillThere(QString *why = nullptr) const;

    std::optional<std::uint8_t> read(int address, QString *error);
    bool write(int address, std::uint8_t value, QString *error);

    // The folder that lists the parallel ports: $QUILLMOOR_PARPORT_DIR or /proc/sys/dev/parport.
    static QString parportFolder();
    // The number N of the port in `folder` whose base-addr file starts with `base`; -1 and
    // the reason when there is none.
    static int findParport(const QString &folder, int base, QString *error);

private:
    enum class Kind { None, File, Parport };
    bool openParport(int number, QString *error);
    bool openRaw(const QString &path, QString *error);
    bool inFile(int address, QString *error) const;

    Kind kind_ = Kind::None;
    int fd_ = -1;
    int base_ = 0;
    QString path_;
};

} // namespace platform
