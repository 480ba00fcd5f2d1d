#include "ParseInt.h"

#include <limits>

namespace qm {

std::optional<int> parseInt(const QString &text)
{
    int i = 0;
    const int n = text.size();
    while (i < n && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < n && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (i < n && (text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
    }
    if (i >= n)
        return std::nullopt;
    qint64 value = 0;
    // Unsigned hexadecimal may give the full 32-bit range (0xFFFFFFFF = -1); with a minus
    // sign every form stops at -2^31, so nothing outside 32 bits wraps into range.
    const qint64 limit = negative      ? qint64(std::numeric_limits<int>::max()) + 1
                         : base == 16 ? qint64(std::numeric_limits<quint32>::max())
                                      : qint64(std::numeric_limits<int>::max());
    for (; i < n; ++i) {
        const QChar c = text[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c.unicode() - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c.unicode() - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c.unicode() - 'A' + 10;
        else
            return std::nullopt;
        value = value * base + d;
        if (value > limit)
            return std::nullopt;
    }
    if (base == 16 && !negative)
        return static_cast<int>(static_cast<quint32>(value));
    return static_cast<int>(negative ? -value : value);
}

int parseIntOr(const QString &text, int fallback)
{
    return parseInt(text).value_or(fallback);
}

std::optional<int> parsePort(const QString &text)
{
    const auto v = parseInt(text);
    if (!v || *v < 1 || *v > 65535)
        return std::nullopt;
    return v;
}

} // namespace qm
