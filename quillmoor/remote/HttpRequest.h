#pragma once
// The web server's request reading, with no socket in sight: one request taken from the
// front of what a connection received, within fixed bounds; strictly decimal numbers of
// paths and parameters; the parameter list; basic credentials; the path of a file of
// the document folder; the test that a switch request comes from our own pages; and
// the escaping of texts put into pages. Everything here is pure, so the fuzz target
// and the tests drive it with bytes alone.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

namespace qm::web {

// Bounds of one request.
struct Limits {
    int requestLine = 8 * 1024; // longer: 414
    int headBytes = 16 * 1024;  // longer head: 431
    int headLines = 100;        // more header lines: 431
    int body = 64 * 1024;       // a larger body: 413
};

struct Request {
    QByteArray method, target, version; // version is "HTTP/1.0" or "HTTP/1.1"
    QByteArray path, query;             // the target before and after the first "?"
    QList<std::pair<QByteArray, QByteArray>> headers; // names as sent, values trimmed
    int contentLength = 0;
    // The first value of a header, name without regard to case; null when absent.
    QByteArray header(const char *name) const;
    bool hasHeader(const char *name) const { return !header(name).isNull(); }
    // Whether the connection stays open after the reply: HTTP/1.1 without
    // "Connection: close".
    bool keepAlive() const;
};

struct ParseResult {
    enum Kind { NeedMore, Complete, Fail } kind = NeedMore;
    int status = 0;         // Fail: the status to answer before the connection closes
    qsizetype consumed = 0; // Complete: bytes of the request, its body included
    Request request;
};

// Reads the request at the front of `buffer`. Bare LF line ends are taken; empty lines
// before the request line are skipped. A body is read whole (it is bounded) and left to
// the caller to discard.
ParseResult parseRequest(const QByteArray &buffer, const Limits &limits = Limits());

// An optional "-" and decimal digits, within 32 bits; nothing else.
std::optional<int> parseDecimal(QByteArrayView text);
std::optional<int> parseDecimal(QStringView text);
// The number in `count` characters of `path` from position `from` (counting from 1),
// fewer when the path is shorter.
std::optional<int> numberAt(const QByteArray &path, int from, int count);

// The parameters of a request: the query decoded, then split at every "&" and line end.
class Params {
public:
    static Params fromQuery(const QByteArray &query);
    // The value of the first name=value line whose name equals `name` without regard to
    // case; empty when there is none.
    QString value(const QString &name) const;
    // A whole decimal number, or `fallback`.
    int number(const QString &name, int fallback) const;
    const QStringList &lines() const { return lines_; }

private:
    QStringList lines_;
};

// Basic credentials of an Authorization value, decoded as UTF-8, or as Latin-1 when the
// bytes are no UTF-8; nothing when the value is not well-formed basic credentials.
struct Credentials {
    QString user, password;
};
std::optional<Credentials> basicCredentials(const QByteArray &authorization);
// Equality whose time depends on the lengths only, never on where the texts differ.
bool sameSecret(QByteArrayView a, QByteArrayView b);
// The request carries the login's name exactly and its password.
bool authorized(const Request &request, const QString &login, const QString &password);

// The path of a file of the document folder, percent-decoded; nothing (403) for a path
// with NUL, a backslash, a ".." segment or a bad escape.
std::optional<QByteArray> documentPath(const QByteArray &path);

// A switch request may act: Sec-Fetch-Site absent, "same-origin" or "none", and every
// Origin and Referer naming the host and port of Host.
bool sameSiteRequest(const Request &request);

// Text for a page that declares ISO-8859-1: markup characters escaped, everything
// outside printable ASCII as numeric character references.
QString htmlText(const QString &text);

} // namespace qm::web
