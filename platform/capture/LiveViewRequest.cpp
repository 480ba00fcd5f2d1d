/*
 * Reads what a live viewer sends: viewerHeadEnd finds the end of the head in the bytes received so
 * far, parseViewerRequest takes the method and any Basic password from the head cut at that point,
 * and passwordMatches checks that password.
 */
#include "LiveViewRequest.h"

#include <QList>

namespace platform::capture {

qsizetype viewerHeadEnd(const QByteArray &data)
{
    // The earlier of the two blank-line forms wins: for "GET / HTTP/1.0\r\n\r\n" it is the CR LF
    // pair at 14, and head.left(14) keeps only the request line.
    const qsizetype crlf = data.indexOf("\r\n\r\n");
    const qsizetype lf = data.indexOf("\n\n");
    if (crlf < 0)
        return lf;
    return lf < 0 ? crlf : std::min(crlf, lf);
}

ViewerRequest parseViewerRequest(const QByteArray &head)
{
    ViewerRequest r;
    QList<QByteArray> lines = head.split('\n');
    // Splitting on LF and trimming also removes the CR of CR LF lines.
    for (QByteArray &l : lines)
        l = l.trimmed();
    const QList<QByteArray> request = lines.value(0).simplified().split(' ');
    // A method and a target, with an optional version: "GET /" is accepted, a blank first line or
    // four words are Malformed.
    if (request.size() < 2 || request.size() > 3 || request[0].isEmpty())
        return r;
    r.kind = request[0] == "GET" ? ViewerRequest::Get : ViewerRequest::OtherMethod;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || line.left(colon).trimmed().toLower() != "authorization")
            continue;
        r.authorization = true;
        const QByteArray value = line.mid(colon + 1).trimmed();
        const qsizetype blank = value.indexOf(' ');
        // Only the first Authorization header is read; any scheme other than Basic leaves
        // authorization set and the password empty.
        if (blank <= 0 || value.left(blank).toLower() != "basic")
            break;
        const auto decoded =
            QByteArray::fromBase64Encoding(value.mid(blank + 1).trimmed(), QByteArray::AbortOnBase64DecodingErrors);
        // Text that is not valid base64, or decodes without a colon, gives an empty password; the
        // user name is ignored.
        const qsizetype sep = decoded ? decoded.decoded.indexOf(':') : -1;
        if (sep >= 0)
            r.password = decoded.decoded.mid(sep + 1);
        break;
    }
    return r;
}

bool passwordMatches(const QByteArray &given, const QByteArray &password)
{
    if (password.isEmpty())
        return false;
    // Every byte of the password is compared, whatever the given text is.
    unsigned diff = given.size() == password.size() ? 0u : 1u;
    for (qsizetype i = 0; i < password.size(); ++i) {
        // Bytes past the end of `given` count as 0, and a length mismatch already set diff, so
        // "ab" against "abc" fails.
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= g ^ static_cast<unsigned char>(password[i]);
    }
    return diff == 0;
}

} // namespace platform::capture
