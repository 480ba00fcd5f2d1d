// The number parser against a reference written from its own description: leading
// blanks and tabs, an optional sign, then decimal digits, or hexadecimal after "0x", "x"
// or "$"; nothing after the number; nothing outside 32 bits (unsigned hexadecimal may
// use all 32 bits and then reads as a negative number).
#include "common/ParseInt.h"

#include <cstdlib>
#include <optional>

namespace {

std::optional<int> reference(const QString &t)
{
    int i = 0;
    while (i < t.size() && (t[i] == u' ' || t[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == u'-' || t[i] == u'+'))
        negative = t[i++] == u'-';
    int base = 10;
    if (t.mid(i, 2).compare(QLatin1String("0x"), Qt::CaseInsensitive) == 0) {
        base = 16;
        i += 2;
    } else if (i < t.size() && (t[i] == u'$' || t[i] == u'x' || t[i] == u'X')) {
        base = 16;
        ++i;
    }
    if (i >= t.size())
        return std::nullopt;
    // Digits are summed in 128 bits, saturating, so no input can wrap the reference.
    __int128 value = 0;
    for (; i < t.size(); ++i) {
        const char16_t c = t[i].unicode();
        int d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            return std::nullopt;
        value = value * base + d;
        if (value > (__int128(1) << 40))
            value = __int128(1) << 40;
    }
    if (negative)
        value = -value;
    const __int128 high = base == 16 && !negative ? 0xFFFFFFFFll : 0x7FFFFFFFll;
    if (value < -__int128(0x80000000ll) || value > high)
        return std::nullopt;
    return int(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Short inputs: the number forms are short, and long digit runs are in the seeds.
    if (size > 64)
        return 0;
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<int> got = qm::parseInt(text);
    if (got != reference(text))
        std::abort();
    const std::optional<int> port = qm::parsePort(text);
    if (port != (got && *got >= 1 && *got <= 65535 ? got : std::nullopt))
        std::abort();
    if (qm::parseIntOr(text, 12345) != got.value_or(12345))
        std::abort();
    return 0;
}
