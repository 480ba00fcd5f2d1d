#include "SettingsFile.h"

#include <QFile>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <nettle/des.h>
#include <unistd.h>

#include "common/ParseInt.h"
#include "platform/Registry.h"

namespace SettingsFile {

QByteArray cipherKey()
{
    return platform::Registry::value(QString::fromLatin1(KEY_SETTING), QString::fromLatin1(DEFAULT_KEY))
        .toString()
        .toUtf8();
}

QByteArray desKeyBytes(const QByteArray &keyText)
{
    QByteArray key = keyText.left(DES_KEY_SIZE);
    key.append(QByteArray(DES_KEY_SIZE - key.size(), '\0'));
    return key;
}

namespace {

// The DES key schedule of a key text. DES ignores the parity bits; nettle checks them
// in some versions, so they are set first. Weak keys are refused.
bool makeSchedule(des_ctx *ctx, const QByteArray &keyText, QString *error)
{
    const QByteArray raw = desKeyBytes(keyText);
    uint8_t key[DES_KEY_SIZE];
    des_fix_parity(DES_KEY_SIZE, key, reinterpret_cast<const uint8_t *>(raw.constData()));
    if (!des_set_key(ctx, key)) {
        if (error)
            *error = QStringLiteral("Error: the settings file key is a weak DES key.");
        return false;
    }
    return true;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

std::optional<QByteArray> encipher(const QByteArray &plain, const QByteArray &keyText, QString *error)
{
    if (!plain.isEmpty() && plain.back() == '\0') {
        if (error)
            *error = QStringLiteral("Error: the last char is NULL char.");
        return std::nullopt;
    }
    des_ctx ctx;
    if (!makeSchedule(&ctx, keyText, error))
        return std::nullopt;
    QByteArray padded = plain;
    if (padded.size() % DES_BLOCK_SIZE)
        padded.append(QByteArray(DES_BLOCK_SIZE - padded.size() % DES_BLOCK_SIZE, '\0'));
    QByteArray cipher(padded.size(), '\0');
    des_encrypt(&ctx, size_t(padded.size()), reinterpret_cast<uint8_t *>(cipher.data()),
                reinterpret_cast<const uint8_t *>(padded.constData()));
    return cipher.toHex().toUpper();
}

std::optional<QByteArray> decipher(const QByteArray &hexText, const QByteArray &keyText, QString *error)
{
    QByteArray bytes;
    bytes.reserve(hexText.size() / 2);
    for (qsizetype i = 0; i + 1 < hexText.size(); i += 2) {
        const int hi = hexDigit(hexText[i]);
        const int lo = hexDigit(hexText[i + 1]);
        if (hi < 0 || lo < 0) {
            if (error)
                *error = QStringLiteral("Error: not a Hex String");
            return std::nullopt;
        }
        bytes.append(char(hi * 16 + lo));
    }
    bytes.truncate(bytes.size() - bytes.size() % DES_BLOCK_SIZE);
    des_ctx ctx;
    if (!makeSchedule(&ctx, keyText, error))
        return std::nullopt;
    QByteArray plain(bytes.size(), '\0');
    des_decrypt(&ctx, size_t(bytes.size()), reinterpret_cast<uint8_t *>(plain.data()),
                reinterpret_cast<const uint8_t *>(bytes.constData()));
    while (!plain.isEmpty() && plain.back() == '\0')
        plain.chop(1);
    return plain;
}

bool isSettingsText(const QByteArray &plain)
{
    if (plain.isEmpty())
        return true;
    return !plain.contains('\0') && (plain.back() == '\n' || plain.back() == '\r');
}

std::optional<QByteArray> completeRows(const QByteArray &plain)
{
    if (plain.isEmpty() || plain.back() == '\n' || plain.back() == '\r')
        return std::nullopt;
    for (char c : plain)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n')
            return std::nullopt;
    const qsizetype end = std::max(plain.lastIndexOf('\n'), plain.lastIndexOf('\r'));
    if (end < 0)
        return std::nullopt;
    const QByteArray rows = plain.left(end + 1);
    bool any = false;
    for (const QByteArray &line : rows.split('\n')) {
        for (const QByteArray &row : line.split('\r')) {
            if (row.isEmpty())
                continue;
            const qsizetype eq = row.indexOf('=');
            if (eq < 0)
                return std::nullopt;
            for (qsizetype i = 0; i < eq; ++i) {
                const char c = row[i];
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.')
                    return std::nullopt;
            }
            any = true;
        }
    }
    if (!any)
        return std::nullopt;
    return rows;
}

QString keepAside(const QString &path)
{
    const QByteArray from = QFile::encodeName(path);
    for (int n = 0; n < 1000; ++n) {
        const QString target = path + (n == 0 ? QStringLiteral(".bad") : QStringLiteral(".bad.%1").arg(n));
        const QByteArray to = QFile::encodeName(target);
        // A hard link never replaces an existing name; the old name is dropped after.
        if (::link(from.constData(), to.constData()) == 0) {
            ::unlink(from.constData());
            return target;
        }
        if (errno != EEXIST)
            break;
    }
    // File systems without hard links: a rename, checked first.
    for (int n = 0; n < 1000; ++n) {
        const QString target = path + (n == 0 ? QStringLiteral(".bad") : QStringLiteral(".bad.%1").arg(n));
        if (QFile::exists(target))
            continue;
        return QFile::rename(path, target) ? target : QString();
    }
    return {};
}

std::optional<bool> readBool(const QString &value)
{
    if (value.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0)
        return true;
    if (value.compare(QLatin1String("False"), Qt::CaseInsensitive) == 0)
        return false;
    if (const auto n = qm::parseInt(value))
        return *n != 0;
    return std::nullopt;
}

} // namespace SettingsFile
