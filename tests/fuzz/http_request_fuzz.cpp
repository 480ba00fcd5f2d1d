// The web server's request reading: any bytes give a request within the bounds, a
// refusal with one of the refusal statuses, or a wait for more; a request read whole
// reads the same from exactly its own bytes; numbers are decimal only; a file path never
// keeps a "..", NUL or backslash; escaped page text is printable ASCII without markup.
#include "quillmoor/remote/HttpRequest.h"

#include <QSet>
#include <cstdlib>

using namespace qm::web;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const ParseResult r = parseRequest(bytes);
    static const QSet<int> refusals = {400, 413, 414, 431, 501, 505};
    if (r.kind == ParseResult::Fail)
        check(refusals.contains(r.status));
    if (r.kind == ParseResult::Complete) {
        const Request &q = r.request;
        check(r.consumed > 0 && r.consumed <= bytes.size());
        check(q.version == "HTTP/1.0" || q.version == "HTTP/1.1");
        check(q.path.startsWith('/') && q.contentLength >= 0 && q.contentLength <= Limits().body);
        const ParseResult again = parseRequest(bytes.left(r.consumed));
        check(again.kind == ParseResult::Complete && again.consumed == r.consumed);
        sameSiteRequest(q);
        authorized(q, QStringLiteral("user"), QStringLiteral("pass"));
        const Params p = Params::fromQuery(q.query);
        p.value(QStringLiteral("ACT"));
        p.number(QStringLiteral("h"), 240);
    }

    // Numbers: only an optional "-" and digits are read.
    if (const auto n = parseDecimal(QByteArrayView(bytes))) {
        for (qsizetype i = 0; i < bytes.size(); ++i)
            check((bytes[i] >= '0' && bytes[i] <= '9') || (i == 0 && bytes[i] == '-'));
        check(bytes.toLongLong() == *n);
    }
    for (int from = 1; from <= 3; ++from)
        numberAt(bytes, from, 2);

    if (const auto path = documentPath(bytes)) {
        check(!path->contains('\0') && !path->contains('\\') && path->startsWith('/'));
        for (const QByteArray &segment : path->split('/'))
            check(segment != "..");
    }

    basicCredentials(bytes);
    const QString escaped = htmlText(QString::fromUtf8(bytes));
    for (QChar c : escaped)
        check(c.unicode() >= 0x20 && c.unicode() < 0x7F && c != u'<' && c != u'>' && c != u'"');
    return 0;
}
