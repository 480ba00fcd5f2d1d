#include "MailText.h"

#include <algorithm>

#include <QLocale>
#include <QRegularExpression>
#include <QStringDecoder>

#include "common/ValueList.h"

namespace qm::mail {

// ---------------------------------------------------------------------------------------
// The queue folder

QString extensionOf(Kind kind)
{
    switch (kind) {
    case Kind::Sensor: return QStringLiteral(".sen");
    case Kind::Command: return QStringLiteral(".cmd");
    case Kind::Report: return QStringLiteral(".rep");
    case Kind::Picture: return QStringLiteral(".jpg");
    case Kind::Clip: return QStringLiteral(".avi");
    }
    return {};
}

bool isTextKind(Kind kind) { return kind == Kind::Sensor || kind == Kind::Command || kind == Kind::Report; }

std::optional<Kind> kindOfName(const QString &name)
{
    for (Kind k : kKinds)
        if (name.endsWith(extensionOf(k), Qt::CaseInsensitive))
            return k;
    return std::nullopt;
}

QList<Kind> passOrder(const std::array<int, kKindCount> &passedOver)
{
    QList<Kind> order(std::begin(kKinds), std::end(kKinds));
    auto overdue = [&](Kind k) {
        const int waited = passedOver[size_t(k)];
        return waited >= kMaxPassesPassedOver ? waited : 0;
    };
    std::stable_sort(order.begin(), order.end(), [&](Kind a, Kind b) { return overdue(a) > overdue(b); });
    return order;
}

namespace {
const QString kInFlight = QStringLiteral(".sending");
}

QString inFlightName(const QString &original, int number)
{
    return number < 2 ? original + kInFlight : original + kInFlight + QString::number(number);
}

std::optional<QString> originalOfInFlight(const QString &name)
{
    const int at = name.lastIndexOf(kInFlight);
    if (at <= 0)
        return std::nullopt;
    for (int i = at + kInFlight.size(); i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return std::nullopt;
    return name.left(at);
}

bool nameLess(const QString &a, const QString &b)
{
    const int c = a.compare(b, Qt::CaseInsensitive);
    return c != 0 ? c < 0 : a < b;
}

// ---------------------------------------------------------------------------------------
// Addresses and greeting

namespace {
bool blankOrControl(QChar c) { return c.unicode() <= 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Control; }

QString trimBlankAndControl(const QString &s)
{
    int b = 0, e = s.size();
    while (b < e && blankOrControl(s[b]))
        ++b;
    while (e > b && blankOrControl(s[e - 1]))
        --e;
    return s.mid(b, e - b);
}
} // namespace

QStringList splitRecipients(const QString &setting)
{
    QStringList out;
    for (const QString &part : setting.split(';')) {
        const QString r = trimBlankAndControl(part);
        if (!r.isEmpty())
            out << r;
    }
    return out;
}

QString greetingName(const QString &from)
{
    const int at = from.indexOf('@');
    return (at < 0 ? from : from.mid(at + 1)).left(999);
}

QString addressOf(const QString &fromValue)
{
    const int open = fromValue.lastIndexOf('<');
    if (open >= 0) {
        const int close = fromValue.indexOf('>', open + 1);
        if (close > open)
            return fromValue.mid(open + 1, close - open - 1).trimmed();
    }
    return fromValue.trimmed();
}

// ---------------------------------------------------------------------------------------
// Outgoing messages

QString headerSafe(const QString &value)
{
    QString out = value;
    for (QChar &c : out)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = ' ';
    return out;
}

QByteArray encodeHeaderWords(const QString &value)
{
    const QString v = headerSafe(value);
    bool plain = true;
    for (QChar c : v)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            plain = false;
    // Text that merely looks like an encoded word is encoded too, so it reads back as typed.
    if (plain && !v.contains(QLatin1String("=?")))
        return v.toLatin1();

    // Words of at most 45 bytes (60 base64 characters), never splitting a character.
    QByteArray out;
    QByteArray chunk;
    auto flush = [&] {
        if (chunk.isEmpty())
            return;
        if (!out.isEmpty())
            out += "\r\n ";
        out += "=?UTF-8?B?" + chunk.toBase64() + "?=";
        chunk.clear();
    };
    for (int i = 0; i < v.size(); ++i) {
        const int len = v[i].isHighSurrogate() && i + 1 < v.size() ? 2 : 1;
        const QByteArray bytes = v.mid(i, len).toUtf8();
        if (chunk.size() + bytes.size() > 45)
            flush();
        chunk += bytes;
        i += len - 1;
    }
    flush();
    return out;
}

QByteArray quotedPrintable(const QString &text)
{
    static const QRegularExpression lineEnd(QStringLiteral("\r\n|\n|\r"));
    static const char hex[] = "0123456789ABCDEF";
    const QStringList lines = text.split(lineEnd);
    QByteArray out;
    for (int li = 0; li < lines.size(); ++li) {
        if (li > 0)
            out += "\r\n";
        const QByteArray bytes = lines[li].toUtf8();
        int lineLength = 0;
        for (int i = 0; i < bytes.size(); ++i) {
            const unsigned char b = static_cast<unsigned char>(bytes[i]);
            const bool last = i == bytes.size() - 1;
            QByteArray token;
            if ((b >= 33 && b <= 126 && b != '=') || ((b == ' ' || b == '\t') && !last))
                token = QByteArray(1, char(b));
            else
                token = QByteArray{"="} + hex[b >> 4] + hex[b & 15];
            // A soft break keeps every encoded line within 76 characters.
            if (lineLength + token.size() > 75) {
                out += "=\r\n";
                lineLength = 0;
            }
            out += token;
            lineLength += token.size();
        }
    }
    return out;
}

QByteArray rfc5322Date(const QDateTime &when)
{
    const int offset = when.offsetFromUtc() / 60;
    const int a = offset < 0 ? -offset : offset;
    return QLocale::c().toString(when, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss")).toLatin1() +
           QStringLiteral(" %1%2%3").arg(offset < 0 ? '-' : '+').arg(a / 60, 2, 10, QLatin1Char('0')).arg(a % 60, 2, 10, QLatin1Char('0')).toLatin1();
}

QByteArray contentTypeOf(const QString &fileName)
{
    const QString n = fileName.toLower();
    if (n.endsWith(QLatin1String(".jpg")) || n.endsWith(QLatin1String(".jpeg")))
        return "image/jpeg";
    if (n.endsWith(QLatin1String(".avi")))
        return "video/x-msvideo";
    if (n.endsWith(QLatin1String(".bmp")))
        return "image/bmp";
    return "application/octet-stream";
}

QByteArray nameParameter(const char *parameter, const QString &fileName)
{
    bool plain = true;
    for (QChar c : fileName)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E || c == '"' || c == '\\')
            plain = false;
    if (plain)
        return QByteArray(parameter) + "=\"" + fileName.toLatin1() + '"';
    return QByteArray(parameter) + "*=UTF-8''" + fileName.toUtf8().toPercentEncoding();
}

// ---------------------------------------------------------------------------------------
// Incoming headers

QStringList unfoldHeaderLines(const QByteArray &header)
{
    QStringList out;
    int pos = 0;
    while (pos < header.size()) {
        int end = header.indexOf('\n', pos);
        if (end < 0)
            end = header.size();
        QByteArray line = header.mid(pos, end - pos);
        pos = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            break; // the end of the header
        const QString text = qm::ValueList::decode8Bit(line);
        if ((line[0] == ' ' || line[0] == '\t') && !out.isEmpty())
            out.last() += text;
        else
            out << text;
    }
    return out;
}

namespace {

QString decodeCharset(const QByteArray &bytes, QString charset)
{
    const int star = charset.indexOf('*'); // RFC 2231 language suffix
    if (star >= 0)
        charset.truncate(star);
    charset = charset.trimmed().toLower();
    if (charset == QLatin1String("utf-8") || charset == QLatin1String("utf8") || charset == QLatin1String("us-ascii"))
        return QString::fromUtf8(bytes);
    if (charset == QLatin1String("iso-8859-1") || charset == QLatin1String("latin1"))
        return QString::fromLatin1(bytes);
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.toLatin1().constData());
        if (decoder.isValid())
            return decoder.decode(bytes);
    }
    return qm::ValueList::decode8Bit(bytes);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One encoded word at pos: its decoded text and its length, or nothing.
std::optional<std::pair<QString, int>> encodedWordAt(const QString &s, int pos)
{
    if (!s.mid(pos, 2).startsWith(QLatin1String("=?")))
        return std::nullopt;
    const int q1 = s.indexOf('?', pos + 2);
    if (q1 < 0 || q1 == pos + 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?')
        return std::nullopt;
    const QChar enc = s[q1 + 1].toUpper();
    if (enc != 'B' && enc != 'Q')
        return std::nullopt;
    const int end = s.indexOf(QLatin1String("?="), q1 + 3);
    if (end < 0)
        return std::nullopt;
    const QString charset = s.mid(pos + 2, q1 - pos - 2);
    const QString text = s.mid(q1 + 3, end - q1 - 3);
    for (QChar c : charset + text)
        if (c.unicode() <= 0x20 || c.unicode() > 0x7E)
            return std::nullopt; // an encoded word holds no blanks and only ASCII
    const QByteArray raw = text.toLatin1();
    QByteArray bytes;
    if (enc == 'B') {
        auto r = QByteArray::fromBase64Encoding(raw, QByteArray::AbortOnBase64DecodingErrors);
        if (!r)
            return std::nullopt;
        bytes = *r;
    } else {
        for (int i = 0; i < raw.size(); ++i) {
            const char c = raw[i];
            if (c == '_') {
                bytes += ' ';
            } else if (c == '=' && i + 2 < raw.size() && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
                bytes += char(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
                i += 2;
            } else {
                bytes += c;
            }
        }
    }
    return std::make_pair(decodeCharset(bytes, charset), end + 2 - pos);
}

} // namespace

QString decodeHeaderWords(const QString &value)
{
    QString out;
    int pos = 0;
    int pendingBlankStart = -1; // blanks after an encoded word, kept unless another follows
    bool lastWasEncoded = false;
    while (pos < value.size()) {
        if (value[pos] == '=') {
            if (auto word = encodedWordAt(value, pos)) {
                if (lastWasEncoded && pendingBlankStart >= 0)
                    out.truncate(pendingBlankStart);
                out += word->first;
                pos += word->second;
                lastWasEncoded = true;
                pendingBlankStart = out.size();
                continue;
            }
        }
        const QChar c = value[pos++];
        out += c;
        if (c != ' ' && c != '\t')
            lastWasEncoded = false;
    }
    return out;
}

HeaderFields parseHeader(const QByteArray &header)
{
    HeaderFields f;
    bool haveFrom = false, haveSubject = false;
    for (const QString &line : unfoldHeaderLines(header)) {
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QString name = line.left(colon).trimmed();
        if (!haveFrom && name.compare(QLatin1String("From"), Qt::CaseInsensitive) == 0) {
            f.from = decodeHeaderWords(line.mid(colon + 1).trimmed());
            haveFrom = true;
        } else if (!haveSubject && name.compare(QLatin1String("Subject"), Qt::CaseInsensitive) == 0) {
            f.subject = decodeHeaderWords(line.mid(colon + 1).trimmed());
            haveSubject = true;
        }
    }
    return f;
}

} // namespace qm::mail
