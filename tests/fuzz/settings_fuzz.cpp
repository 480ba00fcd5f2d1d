// The ciphered settings file: any text is deciphered (hexadecimal pairs, DES blocks) and,
// when it gives settings text or complete rows of a cut one, read into rows; any text
// enciphered and deciphered again comes back unchanged, and when the file is cut, what
// is kept of it is a beginning of the text. The first byte chooses which, and how much
// is cut.
#include "core/SettingsFile.h"
#include "common/ValueList.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray key = SettingsFile::DEFAULT_KEY;
    const QByteArray input(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    if (data[0] & 1) {
        // A file as it is found on disk.
        QString error;
        const auto plain = SettingsFile::decipher(input, key, &error);
        if (!plain) {
            if (error.isEmpty())
                std::abort();
            return 0;
        }
        if (plain->size() > input.size() / 2 || (!plain->isEmpty() && plain->back() == '\0'))
            std::abort();
        QByteArray text = *plain;
        if (!SettingsFile::isSettingsText(text)) {
            const auto rows = SettingsFile::completeRows(text);
            if (!rows)
                return 0;
            if (!SettingsFile::isSettingsText(*rows) || !text.startsWith(*rows))
                std::abort();
            text = *rows;
        }
        qm::ValueList rows;
        rows.setText(qm::ValueList::decode8Bit(text));
        return 0;
    }
    // A text written by the program.
    QString error;
    const auto hex = SettingsFile::encipher(input, key, &error);
    if (!hex) {
        if (input.isEmpty() || input.back() != '\0')
            std::abort(); // only a text ending in NUL is refused
        return 0;
    }
    if (hex->size() % 16 != 0 || hex->toUpper() != *hex)
        std::abort();
    const auto back = SettingsFile::decipher(*hex, key, &error);
    if (!back || *back != input)
        std::abort();
    // The same file cut by up to 127 characters: the rows kept are a beginning of it.
    const auto cut = SettingsFile::decipher(hex->chopped(std::min<qsizetype>(data[0] >> 1, hex->size())), key, &error);
    if (!cut || !input.startsWith(*cut))
        std::abort();
    if (!SettingsFile::isSettingsText(*cut))
        if (const auto rows = SettingsFile::completeRows(*cut); rows && !input.startsWith(*rows))
            std::abort();
    return 0;
}
