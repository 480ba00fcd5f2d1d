/*
 * Parses HTTP/1.0 and 1.1 requests from a byte buffer and supplies the helpers used to answer
 * them. parseRequest checks the head against the given Limits and returns one of three results:
 * more bytes needed (a default ParseResult), a failure with its status, or a complete Request with
 * the number of bytes it took. No state is kept between calls, so the buffer is parsed from its
 * start each time. The other functions decode query parameters and decimals, read Basic
 * credentials and compare them without stopping at the first difference, turn a path into a
 * document path, check Origin and Referer against Host, and escape text for HTML.
 */
#include "HttpRequest.h"

#include <QStringDecoder>
#include <QUrl>
#include <limits>

#include "core/MiscUtils.h"

namespace qm::web {

namespace {

bool isControl(char c)
{
    const auto u = static_cast<unsigned char>(c);
    // Bytes below a space, plus DEL. Tab counts as a control here, so the header check lets it
    // through on its own.
    return u < 0x20 || u == 0x7F;
}

bool isTokenChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    // Token characters are visible ASCII other than the listed separators, so space, controls and
    // bytes above 0x7E all fail.
    if (u <= 0x20 || u >= 0x7F)
        return false;
    return !QByteArrayView("\"(),/:;<=>?@[\\]{}").contains(c);
}

bool isToken(QByteArrayView s)
{
    // An empty name is not a token, so an empty method or header name fails.
    if (s.isEmpty())
        return false;
    for (char c : s)
        if (!isTokenChar(c))
            return false;
    return true;
}

ParseResult fail(int status)
{
    ParseResult r;
    r.kind = ParseResult::Fail;
    r.status = status;
    return r;
}

// A line without its end (LF, or CR LF).
QByteArrayView lineAt(const QByteArray &buffer, qsizetype start, qsizetype lf)
{
    qsizetype end = lf;
    // The CR is stripped only when it lies inside the line; when lf equals start, the view is
    // empty and nothing before start is read.
    if (end > start && buffer[end - 1] == '\r')
        --end;
    return QByteArrayView(buffer.constData() + start, end - start);
}

int codeOf(char c)
{
    return static_cast<unsigned char>(c);
}

int codeOf(QChar c)
{
    return c.unicode();
}

template <typename Text> std::optional<int> decimal(const Text &text)
{
    qsizetype i = 0;
    // An optional minus, then at least one digit: "" and "-" both give nothing.
    const bool negative = text.size() > 0 && codeOf(text[0]) == '-';
    if (negative)
        i = 1;
    if (i >= text.size())
        return std::nullopt;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const int c = codeOf(text[i]);
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        // Stops once the magnitude passes INT_MAX+1, so the qint64 never overflows. INT_MAX+1 is
        // let through so "-2147483648" fits, while "2147483648" passes this loop and fails the
        // range check below.
        if (value > qint64(std::numeric_limits<int>::max()) + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(value);
}

QString decodeText(const QByteArray &bytes)
{
    // Bytes that are not valid UTF-8 fall back to Latin-1, so every byte string gives some text.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return QString::fromLatin1(bytes);
}

struct Authority {
    QString host;
    int port = -1;
};

std::optional<Authority> authorityOf(const QUrl &url)
{
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.host().isEmpty())
        return std::nullopt;
    return Authority{url.host(), url.port(80)};
}

} // namespace

QByteArray Request::header(const char *name) const
{
    // The first header with a matching name wins. A header that is present but empty comes back as
    // "" (not null), so callers can tell it apart from a missing one.
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second.isNull() ? QByteArray("") : h.second;
    return QByteArray();
}

bool Request::keepAlive() const
{
    // HTTP/1.0 is never kept alive, even with "Connection: keep-alive".
    if (version != "HTTP/1.1")
        return false;
    for (const auto &h : headers) {
        if (h.first.compare("Connection", Qt::CaseInsensitive) != 0)
            continue;
        // Connection can list several tokens: "keep-alive, Close" holds close, which gives false.
        for (const QByteArray &token : h.second.split(','))
            if (token.trimmed().compare("close", Qt::CaseInsensitive) == 0)
                return false;
    }
    return true;
}

ParseResult parseRequest(const QByteArray &buffer, const Limits &limits)
{
    // Empty lines before a request are left over from a client's last body.
    qsizetype start = 0;
    while (start < buffer.size() && (buffer[start] == '\n' || buffer[start] == '\r')) {
        // A CR followed by anything but LF is refused. A CR as the last byte waits for more bytes
        // instead.
        if (buffer[start] == '\r' && start + 1 < buffer.size() && buffer[start + 1] != '\n')
            return fail(400);
        ++start;
        if (start > limits.headBytes)
            return fail(431);
    }

    // The request line.
    const qsizetype firstLf = buffer.indexOf('\n', start);
    // With no LF yet, the result is "more bytes needed", unless the partial line is already longer
    // than the request-line limit.
    if (firstLf < 0) {
        if (buffer.size() - start > limits.requestLine)
            return fail(414);
        return ParseResult();
    }
    const QByteArrayView requestLine = lineAt(buffer, start, firstLf);
    if (requestLine.size() > limits.requestLine)
        return fail(414);

    // The header lines, up to the empty line.
    QList<QByteArrayView> lines;
    qsizetype pos = firstLf + 1;
    qsizetype headEnd = -1;
    while (true) {
        const qsizetype lf = buffer.indexOf('\n', pos);
        const qsizetype lineEnd = lf < 0 ? buffer.size() : lf;
        // The head is measured from after the skipped blank lines to this line's end, before
        // waiting for more, so a head that never ends is refused once it grows too long.
        if (lineEnd - start > limits.headBytes)
            return fail(431);
        if (lf < 0)
            return ParseResult();
        const QByteArrayView line = lineAt(buffer, pos, lf);
        pos = lf + 1;
        if (line.isEmpty()) {
            headEnd = pos;
            break;
        }
        if (lines.size() >= limits.headLines)
            return fail(431);
        lines << line;
    }

    ParseResult r;
    Request &q = r.request;

    // Method, target, version: three parts, one blank apart.
    for (char c : requestLine)
        if (isControl(c))
            return fail(400);
    // Splitting on single blanks means a double blank gives four parts, so "GET  / HTTP/1.1" fails
    // with 400.
    const QList<QByteArray> parts = requestLine.toByteArray().split(' ');
    if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty())
        return fail(400);
    q.method = parts[0];
    q.target = parts[1];
    q.version = parts[2];
    // An empty version (a trailing blank) gives 400; any other unknown version gives 505.
    if (q.version != "HTTP/1.0" && q.version != "HTTP/1.1")
        return fail(q.version.isEmpty() ? 400 : 505);
    if (!q.target.startsWith('/'))
        return fail(400);
    // The query is whatever follows the first '?'; it stays null when there is none.
    const qsizetype mark = q.target.indexOf('?');
    q.path = mark < 0 ? q.target : q.target.left(mark);
    q.query = mark < 0 ? QByteArray() : q.target.mid(mark + 1);

    int lengths = 0;
    qint64 length = 0;
    for (const QByteArrayView line : lines) {
        // Each line has at least one byte, because the empty line ended the loop above.
        if (line[0] == ' ' || line[0] == '\t')
            return fail(400); // folded onto the line before
        for (char c : line)
            if (isControl(c) && c != '\t')
                return fail(400);
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || !isToken(line.first(colon)))
            return fail(400);
        const QByteArray name = line.first(colon).toByteArray();
        // An empty value becomes "" rather than null, so header() reports the header as present.
        QByteArray value = line.sliced(colon + 1).toByteArray().trimmed();
        if (value.isNull())
            value = QByteArray("");
        // A body is accepted only with Content-Length; any Transfer-Encoding is refused.
        if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            return fail(501);
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            // A second Content-Length, an empty value, a sign or any non-digit gives 400. The
            // check after each digit stops as soon as the value passes limits.body.
            if (++lengths > 1 || value.isEmpty())
                return fail(400);
            for (char c : value) {
                if (c < '0' || c > '9')
                    return fail(400);
                length = length * 10 + (c - '0');
                if (length > limits.body)
                    return fail(413);
            }
        }
        q.headers.append({name, value});
    }
    if (q.version == "HTTP/1.1" && !q.hasHeader("Host"))
        return fail(400);

    q.contentLength = int(length);
    // With part of the body still missing, the whole head is parsed again on the next call.
    if (buffer.size() - headEnd < length)
        return ParseResult(); // the rest of the body is on its way
    r.kind = ParseResult::Complete;
    // consumed counts the skipped blank lines, the head and the body. Bytes after them are left in
    // the buffer.
    r.consumed = headEnd + length;
    return r;
}

std::optional<int> parseDecimal(QByteArrayView text)
{
    return decimal(text);
}

std::optional<int> parseDecimal(QStringView text)
{
    return decimal(text);
}

std::optional<int> numberAt(const QByteArray &path, int from, int count)
{
    // from is 1-based and count is cut to what is left. With path "/x12", from 3 and count 2, the
    // slice is "12", giving 12.
    if (from - 1 >= path.size())
        return std::nullopt;
    return parseDecimal(QByteArrayView(path).sliced(from - 1).first(std::min<qsizetype>(count, path.size() - from + 1)));
}

Params Params::fromQuery(const QByteArray &query)
{
    Params p;
    QString text = MiscUtils::DecodeUrlText(QString::fromLatin1(query));
    // CR LF, a lone CR and LF all count as '&', so "a=1\r\nb=2" gives the lines "a=1" and "b=2".
    text.replace(QLatin1String("\r\n"), QLatin1String("&"));
    text.replace(QLatin1Char('\r'), QLatin1Char('&'));
    text.replace(QLatin1Char('\n'), QLatin1Char('&'));
    p.lines_ = text.split(QLatin1Char('&'));
    return p;
}

QString Params::value(const QString &name) const
{
    for (const QString &line : lines_) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // The name is matched case-insensitively against the text before the first '=', and the
        // first match wins. Lines without '=' never match, and a missing name gives a null string.
        if (eq >= 0 && QStringView(line).first(eq).compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(eq + 1);
    }
    return QString();
}

int Params::number(const QString &name, int fallback) const
{
    // A value that is absent or not a decimal gives the fallback; "-5" is accepted.
    return parseDecimal(QStringView(value(name))).value_or(fallback);
}

std::optional<Credentials> basicCredentials(const QByteArray &authorization)
{
    const QByteArray value = authorization.trimmed();
    const qsizetype blank = value.indexOf(' ');
    if (blank < 0 || value.left(blank).compare("Basic", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    const QByteArray encoded = value.mid(blank + 1).trimmed();
    auto decoded = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    // Bad base64 or an empty encoded part gives nothing.
    if (!decoded || encoded.isEmpty())
        return std::nullopt;
    // The split is at the first colon, so the password may hold colons: "u:p:q" gives user "u" and
    // password "p:q".
    const qsizetype colon = decoded.decoded.indexOf(':');
    if (colon < 0)
        return std::nullopt;
    return Credentials{decodeText(decoded.decoded.left(colon)), decodeText(decoded.decoded.mid(colon + 1))};
}

bool sameSecret(QByteArrayView a, QByteArrayView b)
{
    // A length difference is folded into diff, and the loop always runs to the longer length, so
    // the time does not depend on where the two differ.
    unsigned diff = unsigned(a.size() != b.size());
    const qsizetype n = std::max(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        const unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        diff |= x ^ y;
    }
    return diff == 0;
}

bool authorized(const Request &request, const QString &login, const QString &password)
{
    // An empty login refuses every request.
    if (login.isEmpty())
        return false;
    const QByteArray value = request.header("Authorization");
    if (value.isNull())
        return false;
    const auto c = basicCredentials(value);
    if (!c)
        return false;
    // Both compared whole, so the time says nothing about which one was wrong.
    const bool user = sameSecret(c->user.toUtf8(), login.toUtf8());
    const bool pass = sameSecret(c->password.toUtf8(), password.toUtf8());
    return user && pass;
}

std::optional<QByteArray> documentPath(const QByteArray &path)
{
    QByteArray out;
    out.reserve(path.size());
    for (qsizetype i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '%') {
            // A '%' needs two more bytes: "%4" at the end fails. The isxdigit checks reject forms
            // such as "+1" that toInt would accept.
            if (i + 2 >= path.size())
                return std::nullopt;
            bool ok = false;
            const int v = path.mid(i + 1, 2).toInt(&ok, 16);
            if (!ok || !isxdigit(static_cast<unsigned char>(path[i + 1])) || !isxdigit(static_cast<unsigned char>(path[i + 2])))
                return std::nullopt;
            c = char(v);
            i += 2;
        }
        // NUL and backslash are refused even when percent-encoded. The ".." check runs on the
        // decoded path, so "%2e%2e" is caught.
        if (c == '\0' || c == '\\')
            return std::nullopt;
        out += c;
    }
    if (!out.startsWith('/'))
        return std::nullopt;
    for (const QByteArray &segment : out.split('/'))
        if (segment == "..")
            return std::nullopt;
    return out;
}

bool sameSiteRequest(const Request &request)
{
    const QByteArray site = request.header("Sec-Fetch-Site");
    if (!site.isNull()) {
        const QByteArray s = site.trimmed().toLower();
        // When present, Sec-Fetch-Site must be same-origin or none.
        if (s != "same-origin" && s != "none")
            return false;
    }
    const QByteArray origin = request.header("Origin");
    const QByteArray referer = request.header("Referer");
    // A request with neither Origin nor Referer is accepted.
    if (origin.isNull() && referer.isNull())
        return true;
    const QByteArray hostHeader = request.header("Host");
    if (hostHeader.isEmpty())
        return false;
    const auto host = authorityOf(QUrl(QStringLiteral("http://") + QString::fromLatin1(hostHeader) + QLatin1Char('/'),
                                       QUrl::StrictMode));
    if (!host)
        return false;
    for (const QByteArray &named : {origin, referer}) {
        if (named.isNull())
            continue;
        const auto from = authorityOf(QUrl(QString::fromLatin1(named), QUrl::StrictMode));
        if (!from || from->host != host->host || from->port != host->port)
            return false;
    }
    return true;
}

QString htmlText(const QString &text)
{
    QString out;
    out.reserve(text.size());
    // The text is walked by code point, so a surrogate pair becomes one reference: U+1F600 gives
    // "&#128512;". Any character outside printable ASCII becomes a numeric reference.
    for (const uint cp : text.toUcs4()) {
        switch (cp) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        case '\'': out += QLatin1String("&#39;"); break;
        default:
            if (cp >= 0x20 && cp < 0x7F)
                out += QChar(char16_t(cp));
            else
                out += QLatin1String("&#") + QString::number(cp) + QLatin1Char(';');
        }
    }
    return out;
}

} // namespace qm::web
