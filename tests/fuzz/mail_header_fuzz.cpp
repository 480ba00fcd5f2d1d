// The headers of incoming mail: unfolding and RFC 2047 decoding take any bytes without
// fault, and a subject encoded for sending reads back as it was written.
#include "quillmoor/remote/MailText.h"

#include <cstdlib>

using namespace qm::mail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    // Any bytes as a header.
    for (const QString &line : unfoldHeaderLines(bytes)) {
        if (line.contains('\n'))
            abort(); // an unfolded line is one line
        (void)decodeHeaderWords(line);
    }
    const HeaderFields fields = parseHeader(bytes);
    (void)addressOf(fields.from);

    // Any text as a subject: encoded, then read back as a receiver reads it.
    const QString subject = QString::fromUtf8(bytes);
    const QByteArray encoded = encodeHeaderWords(subject);
    for (char c : encoded)
        if (static_cast<unsigned char>(c) > 0x7E)
            abort(); // a header is ASCII
    const QString back = parseHeader("Subject: " + encoded + "\r\n").subject;
    const QString safe = headerSafe(subject);
    if (back != safe && back != safe.trimmed())
        abort();
    return 0;
}
