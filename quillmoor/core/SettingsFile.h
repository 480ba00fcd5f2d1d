#pragma once
// The ciphered system settings file: the System list's text (rows with CR LF) enciphered
// with DES in ECB mode, NUL-padded to whole 8-byte blocks, written as one line of
// upper-case hexadecimal.
#include <QByteArray>
#include <QString>
#include <optional>

namespace SettingsFile {

// The key text lives in the settings file that stands in for the registry, so it can be
// changed without a new build; its default keeps every existing file readable.
inline constexpr const char *KEY_SETTING = "Settings/SystemFileKey";
inline constexpr const char *DEFAULT_KEY = "Vorpelnix";

// The key text as configured (8-bit bytes of the text).
QByteArray cipherKey();

// The 8 DES key bytes of a key text: its first 8 bytes, padded with NUL bytes.
QByteArray desKeyBytes(const QByteArray &keyText);

// Enciphers plain: NUL padding to whole blocks, each block by itself, every byte as two
// upper-case hexadecimal digits. Refuses a text whose last byte is NUL ("Error: the last
// char is NULL char.") and a weak DES key.
std::optional<QByteArray> encipher(const QByteArray &plain, const QByteArray &keyText, QString *error = nullptr);

// The reverse. The text is taken in pairs; each pair must be two hexadecimal digits of
// either case ("Error: not a Hex String" otherwise); a final unpaired character is
// ignored, so are the bytes of an incomplete last block. NUL bytes at the end of the
// deciphered text are removed.
std::optional<QByteArray> decipher(const QByteArray &hexText, const QByteArray &keyText, QString *error = nullptr);

// Whether deciphered bytes can be settings text: empty, or ending in a line break with no
// NUL byte inside. A file enciphered with another key gives random bytes that fail this.
bool isSettingsText(const QByteArray &plain);

// The complete rows of a cut file: when plain does not end in a line break but is
// otherwise settings text (no control characters but tab and line breaks, and every
// line up to the last line break a "key=value" row with a key of letters, digits, "_"
// and "."), the text up to and including its last line break. Nothing when plain is
// whole, holds no complete row, or is no settings text (another key gives such bytes).
std::optional<QByteArray> completeRows(const QByteArray &plain);

// Moves a file that cannot be used out of the way, to path + ".bad", or ".bad.1",
// ".bad.2", ... when that name is taken; no existing file is replaced. Returns the new
// name, or an empty text when the file could not be moved.
QString keepAside(const QString &path);

// A stored boolean: "True"/"False" in any letter case, or a number (0 false, any other
// true); nothing for any other text.
std::optional<bool> readBool(const QString &value);

} // namespace SettingsFile
