// The web server's request reading on its own: the bounds and refusals of a request,
// strictly decimal numbers, basic credentials, file paths and the same-site rule.
#include <gtest/gtest.h>

#include "quillmoor/remote/HttpRequest.h"

using namespace qm::web;

namespace {

// One row of the bounds table: a label for SCOPED_TRACE, the bytes handed whole to parseRequest,
// the kind expected, and the HTTP status expected for a refusal. The loop compares status only
// when kind is Fail, so the 0 in other rows is never checked.
struct Case {
    const char *name;
    QByteArray bytes;
    ParseResult::Kind kind;
    int status; // Fail: the refusal
};

// A run of n copies of c, used to build a request line that ends exactly at its bound or one byte
// past it.
QByteArray repeat(char c, int n)
{
    return QByteArray(n, c);
}

} // namespace

// Each case is parsed from a single buffer. A head or body that has not fully arrived must give
// NeedMore rather than Fail, so the caller can keep reading. Every bound is judged as bytes come
// in, even before the line or head is finished.
TEST(WebRequest, BoundsAndRefusals)
{
    const QByteArray host = "Host: h\r\n";
    // The request line, then Host, then 100 X- lines makes 101 header lines. That is one past the
    // number the "101 header lines" row expects to be refused with 431.
    QByteArray manyLines = "GET / HTTP/1.1\r\n" + host;
    for (int i = 0; i < 100; ++i)
        manyLines += "X-" + QByteArray::number(i) + ": 1\r\n";
    // The request-line bound traced: "GET /" is 5 bytes and " HTTP/1.1" is 9, so 8192-14 = 8178
    // 'a's gives 5+8178+9 = 8192 bytes and is accepted. One more 'a' gives 8193 bytes and 414. The
    // "unfinished" and "head over 16 KiB" rows carry no line end or blank line, yet they still
    // fail at once.
    const Case cases[] = {
        {"complete", "GET / HTTP/1.1\r\n" + host + "\r\n", ParseResult::Complete, 0},
        {"bare LF", "GET / HTTP/1.1\nHost: h\n\n", ParseResult::Complete, 0},
        {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", ParseResult::Complete, 0},
        {"head not yet complete", "GET / HTTP/1.1\r\nHost: h\r\n", ParseResult::NeedMore, 0},
        {"body not yet complete", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab", ParseResult::NeedMore, 0},
        {"request line at its bound", "GET /" + repeat('a', 8192 - 14) + " HTTP/1.1\r\n" + host + "\r\n", ParseResult::Complete, 0},
        {"request line over 8 KiB", "GET /" + repeat('a', 8192 - 13) + " HTTP/1.1\r\n", ParseResult::Fail, 414},
        {"request line over 8 KiB, unfinished", "GET /" + repeat('a', 9000), ParseResult::Fail, 414},
        {"101 header lines", manyLines, ParseResult::Fail, 431},
        {"head over 16 KiB", "GET / HTTP/1.1\r\nHost: h\r\nX: " + repeat('a', 16400), ParseResult::Fail, 431},
        {"body over 64 KiB", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 65537\r\n\r\n", ParseResult::Fail, 413},
        {"Transfer-Encoding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", ParseResult::Fail, 501},
        {"two Content-Lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na", ParseResult::Fail, 400},
        {"bad Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x10\r\n\r\n", ParseResult::Fail, 400},
        {"negative Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", ParseResult::Fail, 400},
        {"control character", "GET /\x01 HTTP/1.1\r\nHost: h\r\n\r\n", ParseResult::Fail, 400},
        {"control character in a header", "GET / HTTP/1.1\r\nHost: h\x7f\r\n\r\n", ParseResult::Fail, 400},
        {"folded header line", "GET / HTTP/1.1\r\nHost: h\r\n  more\r\n\r\n", ParseResult::Fail, 400},
        {"target without /", "GET frame0 HTTP/1.1\r\nHost: h\r\n\r\n", ParseResult::Fail, 400},
        {"absolute target", "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", ParseResult::Fail, 400},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", ParseResult::Fail, 400},
        {"no version", "GET /\r\n\r\n", ParseResult::Fail, 400},
        {"another version", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", ParseResult::Fail, 505},
        {"version in lower case", "GET / http/1.1\r\nHost: h\r\n\r\n", ParseResult::Fail, 505},
        {"header without colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", ParseResult::Fail, 400},
    };
    // SCOPED_TRACE attaches the row's label to any failure inside this iteration.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ParseResult r = parseRequest(c.bytes);
        EXPECT_EQ(r.kind, c.kind);
        // Only refusals carry a status worth comparing; a Complete or NeedMore result is judged by
        // its kind alone.
        if (c.kind == ParseResult::Fail)
            EXPECT_EQ(r.status, c.status);
    }
}

// Two requests sit back to back in one buffer. consumed must stop right after the first request's
// 5-byte body, so the caller can parse the rest as the next request.
TEST(WebRequest, PipelinedRequestsAndBodies)
{
    const QByteArray first = "POST /x?a=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello";
    // The second request is HTTP/1.0 without Host, which the bounds table accepts.
    const QByteArray both = first + "GET /frame0 HTTP/1.0\r\n\r\n";
    ParseResult r = parseRequest(both);
    ASSERT_EQ(r.kind, ParseResult::Complete);
    EXPECT_EQ(r.consumed, first.size());
    EXPECT_EQ(r.request.method, "POST");
    // The path excludes the query; the text after '?' is kept separately in query.
    EXPECT_EQ(r.request.path, "/x");
    EXPECT_EQ(r.request.query, "a=1");
    // Parsing resumes at consumed, the same way a connection would after answering the first
    // request.
    r = parseRequest(both.mid(r.consumed));
    ASSERT_EQ(r.kind, ParseResult::Complete);
    EXPECT_EQ(r.request.path, "/frame0");
    EXPECT_FALSE(r.request.keepAlive()); // HTTP/1.0

    // For HTTP/1.1, a missing Connection header keeps the connection alive. A list that holds
    // "close" in any letter case closes it, even when keep-alive is listed too.
    const struct {
        QByteArray connection;
        bool keep;
    } keep[] = {{"", true}, {"Connection: close\r\n", false}, {"Connection: Keep-Alive, CLOSE\r\n", false},
                {"Connection: keep-alive\r\n", true}};
    for (const auto &k : keep) {
        const ParseResult p = parseRequest("GET / HTTP/1.1\r\nHost: h\r\n" + k.connection + "\r\n");
        EXPECT_EQ(p.request.keepAlive(), k.keep) << k.connection.constData();
    }
}

// parseDecimal takes an optional leading minus and digits only. Leading zeros are fine, but
// spaces, '+', '$' and hex are refused, and so is anything outside the 32-bit int range. The
// lowest value is written -2147483647 - 1 because the literal 2147483648 does not fit an int.
TEST(WebRequest, NumbersAreStrictlyDecimal)
{
    const struct {
        QByteArray text;
        std::optional<int> value;
    } cases[] = {{"5", 5},          {"05", 5},    {"-3", -3},   {"-", std::nullopt}, {"", std::nullopt},
                 {"$A", std::nullopt}, {"0x1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
                 {"+1", std::nullopt}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
                 {"2147483648", std::nullopt}, {"99999999999", std::nullopt}};
    // The text is passed as a QByteArrayView, so the empty case is an empty view.
    for (const auto &c : cases)
        EXPECT_EQ(parseDecimal(QByteArrayView(c.text)), c.value) << c.text.constData();

    // Characters counted from 1, fewer when the path is shorter.
    EXPECT_EQ(numberAt("/frame16", 7, 2), 16);
    // "/frame1" ends at character 7, so only one digit is read and the result is 1.
    EXPECT_EQ(numberAt("/frame1", 7, 2), 1);
    EXPECT_EQ(numberAt("/frame", 7, 2), std::nullopt);
    EXPECT_EQ(numberAt("/frame$1", 7, 2), std::nullopt);
    // In "/SensorLED12", character 11 is the '1' and a count of 1 stops there, so the 2 is
    // ignored.
    EXPECT_EQ(numberAt("/SensorLED12", 11, 1), 1);
    // Character 14 of "/CamArmStatus-1" is the '-', so the two characters "-1" parse as a negative
    // number.
    EXPECT_EQ(numberAt("/CamArmStatus-1", 14, 2), -1);
}

TEST(WebRequest, ParametersDecodeThenSplit)
{
    // "h=a%26ACT%3d0" is split on the raw '&' first, and each value is decoded after that. h
    // becomes "a&ACT=0" as text; the "%26" does not make a separate parameter. ACT therefore stays
    // "1", from the first pair.
    const Params p = Params::fromQuery("act=1&h=a%26ACT%3d0&w=x&c1=on&empty=");
    EXPECT_EQ(p.value("ACT"), "1");        // names without regard to case, first wins
    EXPECT_EQ(p.value("h"), "a");          // the encoded "&" splits
    EXPECT_EQ(p.value("missing"), "");
    EXPECT_EQ(p.number("w", 480), 480);    // no number: the default
    EXPECT_EQ(p.value("C1"), "on");
}

// The user is the text before the first colon and the password is all the rest, colons included.
// The scheme word matches in any case. Bytes that are not valid UTF-8 are read as Latin-1, so both
// encodings of the same name give the same strings.
TEST(WebRequest, BasicCredentials)
{
    auto basic = [](const QByteArray &userPass) { return "Basic " + userPass.toBase64(); };
    const struct {
        const char *name;
        QByteArray value;
        std::optional<QString> user, password;
    } cases[] = {
        {"plain", basic("admin:se:cret"), "admin", "se:cret"},
        {"scheme in another case", "bASIC " + QByteArray("a:b").toBase64(), "a", "b"},
        {"UTF-8", basic("j\xc3\xb6rg:p\xc3\xa4ss"), QString::fromUtf8("j\xc3\xb6rg"), QString::fromUtf8("p\xc3\xa4ss")},
        {"Latin-1", basic("j\xf6rg:p\xe4ss"), QString::fromUtf8("j\xc3\xb6rg"), QString::fromUtf8("p\xc3\xa4ss")},
        {"no colon", basic("admin"), std::nullopt, std::nullopt},
        {"bad base64", "Basic !!!!", std::nullopt, std::nullopt},
        {"another scheme", "Digest " + QByteArray("a:b").toBase64(), std::nullopt, std::nullopt},
        {"nothing", "Basic ", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // basicCredentials returns no value when the header cannot be split into a user and a
        // password.
        const auto got = basicCredentials(c.value);
        ASSERT_EQ(got.has_value(), c.user.has_value());
        if (got) {
            EXPECT_EQ(got->user, *c.user);
            EXPECT_EQ(got->password, *c.password);
        }
    }
    // sameSecret is checked for equal strings, one differing byte, differing lengths, and empty
    // against non-empty.
    EXPECT_TRUE(sameSecret("abc", "abc"));
    EXPECT_FALSE(sameSecret("abc", "abd"));
    EXPECT_FALSE(sameSecret("abc", "abcd"));
    EXPECT_FALSE(sameSecret("", "a"));
}

// Paths are percent-decoded and then checked. In these cases, a ".." segment, a backslash (literal
// or encoded), a NUL byte, or a broken escape gives no file. "..." is an ordinary name.
TEST(WebRequest, DocumentPaths)
{
    const struct {
        QByteArray path;
        std::optional<QByteArray> file;
    } cases[] = {
        {"/led_armed.gif", QByteArray("/led_armed.gif")},
        {"/a%20b.htm", QByteArray("/a b.htm")},
        {"/../Profile/system.dat", std::nullopt},
        {"/%2e%2e/Profile/system.dat", std::nullopt},
        {"/..%2fProfile/system.dat", std::nullopt},
        {"/x/..", std::nullopt},
        {"/..\\Profile", std::nullopt},
        {"/%5c", std::nullopt},
        {"/a%00.gif", std::nullopt},
        {"/a%2", std::nullopt},
        {"/a%zz", std::nullopt},
        {"/...", QByteArray("/...")},
    };
    // documentPath returns the decoded path when accepted, and nullopt when refused.
    for (const auto &c : cases)
        EXPECT_EQ(documentPath(c.path), c.file) << c.path.constData();
}

// An absent Sec-Fetch-Site, "same-origin" or "none" lets a switch run; "same-site" does not. Any
// Origin or Referer must match http, the Host's host and the Host's port. A foreign Referer
// refuses the request even when Sec-Fetch-Site says same-origin.
TEST(WebRequest, SwitchesOnlyFromTheSameSite)
{
    const struct {
        const char *name;
        QByteArray headers;
        bool allowed;
    } cases[] = {
        {"no such header", "", true},
        {"same-origin", "Sec-Fetch-Site: same-origin\r\n", true},
        {"none", "Sec-Fetch-Site: none\r\n", true},
        {"same-site", "Sec-Fetch-Site: same-site\r\n", false},
        {"cross-site", "Sec-Fetch-Site: cross-site\r\n", false},
        {"Origin the same", "Origin: http://127.0.0.1:8080\r\n", true},
        {"Origin another port", "Origin: http://127.0.0.1:8081\r\n", false},
        {"Origin another host", "Origin: http://evil.example:8080\r\n", false},
        {"Origin null", "Origin: null\r\n", false},
        {"Origin over https", "Origin: https://127.0.0.1:8080\r\n", false},
        {"Referer the same", "Referer: http://127.0.0.1:8080/cframe_0?w=1\r\n", true},
        {"Referer another port", "Referer: http://127.0.0.1:9/x\r\n", false},
        {"Referer another host", "Referer: http://localhost:8080/x\r\n", false},
        {"same-origin but a foreign Referer", "Sec-Fetch-Site: same-origin\r\nReferer: http://a:8080/\r\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ParseResult r = parseRequest("GET /CamArmStatus1?ACT=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + c.headers + "\r\n");
        ASSERT_EQ(r.kind, ParseResult::Complete);
        EXPECT_EQ(sameSiteRequest(r.request), c.allowed);
    }
    // The default port on both sides.
    const ParseResult r = parseRequest("GET / HTTP/1.1\r\nHost: Station\r\nOrigin: http://station:80\r\n\r\n");
    // The Host "Station" and the Origin "station:80" match: host names compare without regard to
    // case, and a Host without a port counts as port 80.
    EXPECT_TRUE(sameSiteRequest(r.request));
}

// Markup characters become entities. A non-ASCII character becomes a decimal reference to its code
// point: ä gives 228, and the four-byte character gives one reference above 65535 rather than one
// per UTF-16 half.
TEST(WebRequest, PageTextIsEscaped)
{
    EXPECT_EQ(htmlText(QString::fromUtf8("Gate <1> & \"K\xc3\xa4" "fer\" \xf0\x9f\x90\x88")),
              "Gate &lt;1&gt; &amp; &quot;K&#228;fer&quot; &#128008;");
}
