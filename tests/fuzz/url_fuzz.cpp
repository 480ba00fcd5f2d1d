// URL decoding of request and form text: any text decodes, and text without "%" only
// has its "+" turned into blanks.
#include "core/MiscUtils.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString decoded = MiscUtils::DecodeUrlText(text);
    if (!text.contains(u'%')) {
        QString plus = text;
        plus.replace(u'+', u' ');
        if (decoded != plus)
            std::abort();
    }
    return 0;
}
