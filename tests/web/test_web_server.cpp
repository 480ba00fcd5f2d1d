// The web server of a main form, driven by raw sockets on loopback, byte for byte: the
// login on every request, the routing, the switches and the cross-site rule, the pages,
// the camera layouts, the pictures, the files of the document folder, the bounds of a
// request, idle strangers and wrong logins, re-entry from a switch operation, and
// starting and stopping.
#include <QBuffer>
#include <QImageReader>
#include <QRegularExpression>
#include <QTest>

#include "WebTestSupport.h"
#include "common/PanelColors.h"
#include "platform/Widgets.h"
#include "quillmoor/remote/RemoteServer.h"
#include "support/IdleCrowd.h"
#include "support/RawClient.h"
#include "support/TextClient.h"

using namespace webtest;
using qm::web::SwitchKind;

namespace {

// The fixed start of every status page; StatusPagesByteExact compares pages against it byte for
// byte.
const QByteArray Head =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"><HTML><HEAD><meta http-equiv=\"Content-Type\" "
    "content=\"text/html; charset=ISO-8859-1\"><meta http-equiv=\"expires\" content=\"0\"><meta "
    "http-equiv=\"Pragma\" content=\"no-cache\"><meta http-equiv=\"Cache-Control\" content=\"no-cache\">";
// The reload script that follows Head on the system and sensor LED pages. It is compared exactly
// as written here.
const QByteArray Reload =
    "<script language=\"JavaScript\">if (document.images) setTimeout('location.reload(true)',15000); // forces a "
    "reload from the serverelse setTimeout('location.href = location.href',15000);  // just reloads the "
    "page</script></HEAD><BODY>";

// Looks up a named panel on the form; tests set its colour or caption to drive what the pages
// show.
platform::TPanel *panel(TFormMain &f, const QString &name)
{
    return f.Find<platform::TPanel>(name);
}

// A solid RGB32 image of the given size, handed to setPicture as a channel's latest picture.
QImage picture(int w, int h, QColor colour)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(colour);
    return img;
}

// Reads a JPEG body back into an image, so tests judge its size and colours rather than its bytes.
// QImageReader gives a null image when the body cannot be decoded.
QImage decode(const QByteArray &jpeg)
{
    QBuffer b;
    b.setData(jpeg);
    b.open(QIODevice::ReadOnly);
    return QImageReader(&b, "jpeg").read();
}

// The tiles of a view: channel, left, top, width, height.
QList<QList<qint64>> tiles(const QByteArray &page)
{
    // Matches the absolutely placed camera divs of a view page. Minus signs are allowed because
    // the Layouts cases expect negative positions and sizes.
    static const QRegularExpression re(QStringLiteral(
        "<div id=\"DIVcam(\\d+)\" name=\"DIVcam\\d+\" style=\"position:absolute; left:(-?\\d+)px; top:(-?\\d+)px; "
        "width:(-?\\d+)px; height:(-?\\d+)px;"));
    QList<QList<qint64>> out;
    // The page is read as Latin-1, matching the ISO-8859-1 charset that Head declares.
    for (auto it = re.globalMatch(QString::fromLatin1(page)); it.hasNext();) {
        const auto m = it.next();
        // The five numbers are kept as qint64 because some Layouts expectations, such as
        // 2863311614, lie beyond int.
        out << QList<qint64>{m.captured(1).toLongLong(), m.captured(2).toLongLong(), m.captured(3).toLongLong(),
                             m.captured(4).toLongLong(), m.captured(5).toLongLong()};
    }
    return out;
}

} // namespace

// Every request is judged by its own Authorization header. The name is case-sensitive, and the
// password is accepted as UTF-8 or as Latin-1. HEAD and POST need the login as well; an authorised
// POST to the status page gets 404.
TEST(WebServer, LoginOnEveryRequest)
{
    WebStation s("weblogin");
    const QByteArray host = s.hostHeader();
    const struct {
        const char *name;
        QByteArray request;
        int status;
    } cases[] = {
        {"right credentials", "GET /SystemStatusLED HTTP/1.1\r\n" + host + auth(), 200},
        {"none", "GET /SystemStatusLED HTTP/1.1\r\n" + host, 401},
        {"wrong password", "GET /SystemStatusLED HTTP/1.1\r\n" + host + basic(Login, "pass"), 401},
        {"name in another case", "GET /SystemStatusLED HTTP/1.1\r\n" + host + basic("Watch", Password), 401},
        {"another name, empty password", "GET /SystemStatusLED HTTP/1.1\r\n" + host + basic("guest", ""), 401},
        {"malformed", "GET /SystemStatusLED HTTP/1.1\r\n" + host + "Authorization: Basic %%%\r\n", 401},
        {"Latin-1 password", "GET /SystemStatusLED HTTP/1.1\r\n" + host + "Authorization: Basic " +
                                 ("watch:" + Password.toLatin1()).toBase64() + "\r\n", 200},
        {"HEAD without credentials", "HEAD /led_armed.gif HTTP/1.1\r\n" + host, 401},
        {"POST without credentials", "POST /SystemStatusLED HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc", 401},
        {"POST with credentials", "POST /SystemStatusLED HTTP/1.1\r\n" + host + auth() + "Content-Length: 3\r\n\r\nabc", 404},
        {"HEAD with credentials", "HEAD /led_armed.gif HTTP/1.1\r\n" + host + auth(), 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case from a fresh count of wrong logins (their lockout is tested below).
        s.server().loginGuard().succeed("127.0.0.1");
        // A fresh connection per case, so one case's reply or refusal cannot affect the next.
        Client client(s.port);
        const bool head = c.request.startsWith("HEAD");
        // The POST cases already end with their blank line and body "abc"; every other request
        // gets its closing CRLF here.
        client.send(c.request.endsWith("abc") ? c.request : c.request + "\r\n");
        // A HEAD reply carries the file's Content-Length but no body, so the reply is read as a
        // head only, without waiting for those bytes.
        const Reply r = client.reply(head);
        EXPECT_EQ(r.status(), c.status);
        if (c.status == 401) {
            // The realm must match exactly, including the space before the closing quote.
            EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Quillmoor Web Access \"");
        }
        if (head) {
            EXPECT_TRUE(client.quiet(300)); // no body after the head
            if (c.status == 200)
                EXPECT_EQ(r.header("Content-Length").toLongLong(), QFileInfo(s.app + "/WWW/led_armed.gif").size());
        }
    }

    // One kept-alive connection: every request is judged by its own credentials.
    s.server().loginGuard().succeed("127.0.0.1");
    // A wrong login in the middle of a kept-alive connection neither closes it nor carries over:
    // the next request with the right login gets 200 again. One of these four counts as a wrong
    // try and none as a lockout.
    Client kept(s.port);
    for (const auto &[headers, status] : {std::pair{auth(), 200}, std::pair{QByteArray(), 401},
                                          std::pair{basic(Login, "x"), 401}, std::pair{auth(), 200}})
        EXPECT_EQ(kept.get("/SystemStatusLED", host + headers).status(), status);

    // Without a login name nothing is served, whatever is sent.
    s.f().System->setValue("E_web_login", "");
    // With an empty login name configured, even an empty name with the right password is refused.
    Client none(s.port);
    EXPECT_EQ(none.get("/SystemStatusLED", host + basic("", Password)).status(), 401);
    // Files of the document folder are refused as well, not only the status pages.
    EXPECT_EQ(none.get("/led_armed.gif", host + auth()).status(), 401);
}

// Paths are case-sensitive, and channel numbers are read at fixed character positions, as in the
// numberAt test. An unreadable number falls back to channel 0 on viewsinglecam and cframe_, but
// gives 404 on the status and picture routes. /tframe_16 is served even though /frame16 is not.
TEST(WebServer, Routing)
{
    WebStation s("webroute");
    // Channel 5's title "Gate" is what the /cframe_05 row looks for.
    s.f().channel(5).L_t->setText("Gate");
    // Channel 3 gets a picture, so /thumb3 answers JPEG bytes, which begin with FF D8.
    s.setPicture(3, picture(640, 480, Qt::red));
    // /SensorLED12 shows this caption: one character is read at position 11, which gives sensor 1.
    panel(s.f(), "P_sen1")->setCaption("Door");
    const QByteArray headers = s.hostHeader() + auth();
    const struct {
        QByteArray path;
        int status;
        QByteArray contains; // in the body
    } cases[] = {
        {"/", 200, "action=\"/viewcameras\""},
        {"/i", 200, "<div id=\"LayerViewAllCamThumb\""},
        {"/viewsinglecam7?w=600", 200, "src=\"/cframe_7?w=550&h=320\""},
        {"/viewsinglecamx", 200, "src=\"/cframe_0?"},
        {"/I", 404, ""},
        {"/ViewCameras", 404, ""},
        {"/SensorLED12", 200, ">Door</FONT>"},
        {"/SensorLED8", 404, ""},
        {"/SensorLEDx", 404, ""},
        {"/CamArmStatus16", 404, ""},
        {"/CamArmStatus-1", 404, ""},
        {"/CamArmStatus", 404, ""},
        {"/CamArmStatus05", 200, "href=\"/CamArmStatus5?ACT=1\""},
        {"/frame16", 404, ""},
        {"/frame-3", 404, ""},
        {"/frame$1", 404, ""},
        {"/cframe_16", 404, ""},
        {"/cframe_x", 200, "/frame0"},
        {"/cframe_05", 200, ">5: Gate</span>"},
        {"/x/cframe_05", 200, "/frame0"}, // characters 9-10 of the path: "05" is not there
        {"/tframe_16", 200, "/thumb16"},
        {"/thumb3", 200, "\xff\xd8"},
        {"/led_armed.gif", 200, "GIF89a"},
        {"/missing.htm", 404, ""},
    };
    // One kept-alive connection serves every row, so the server must also keep it usable after a
    // 404.
    Client c(s.port);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.path.constData());
        const Reply r = c.get(k.path, headers);
        // ASSERT stops the loop at the first wrong status, before its body is checked.
        ASSERT_EQ(r.status(), k.status);
        // An empty expectation matches any body, since QByteArray::contains finds the empty
        // string.
        EXPECT_TRUE(r.body.contains(k.contains));
        if (k.status == 404)
            EXPECT_TRUE(r.body.contains("404 Not Found"));
    }
    // The routed picture of a channel without one.
    EXPECT_EQ(c.get("/thumb4", headers).whole(), "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 0\r\n\r\n");
    // Files come unchanged, with their type.
    QFile gif(s.app + "/WWW/led_armed.gif");
    // The file is read from the station's own copy of the document folder, which is the copy the
    // server serves.
    ASSERT_TRUE(gif.open(QIODevice::ReadOnly));
    const Reply r = c.get("/led_armed.gif", headers);
    EXPECT_EQ(r.body, gif.readAll());
    // The type comes from the file's extension.
    EXPECT_EQ(r.header("Content-Type"), "image/gif");
}

// ACT=0 turns a switch off and ACT=1 turns it on. The operation runs only when that changes the
// state; any other value, or no ACT at all, changes nothing. The name is matched without regard to
// case. An encoded "ACT=1" inside another value does not count, because the query is split before
// it is decoded.
TEST(WebServer, SwitchesSetAStateAndOnlyFromTheSameSite)
{
    WebStation s("webswitch");
    QList<std::pair<SwitchKind, int>> ran;
    // The operation records its call and flips P_armN between Blue and Grey, as a real switch
    // would. The page built afterwards then shows the new state.
    s.server().switchOperation = [&](SwitchKind kind, int n) {
        ran << std::pair{kind, n};
        auto *p = panel(s.f(), "P_arm" + QString::number(n));
        p->setColor(QColor(QRgb(p->color().rgb() == QColor(QRgb(qm::panel::Blue)).rgb() ? qm::panel::Grey : qm::panel::Blue)));
    };
    const QByteArray headers = s.hostHeader() + auth();
    const struct {
        bool on;
        QByteArray query;
        bool runs;
    } cases[] = {
        {true, "?ACT=0", true},   {false, "?ACT=0", false}, {true, "?ACT=1", false}, {false, "?ACT=1", true},
        {false, "?ACT=on", false}, {true, "", false},       {false, "", false},      {false, "?act=1", true},
        {true, "?act=0", true},   {false, "?x=1%26ACT%3d1", true},
    };
    Client c(s.port);
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.on ? "on " : "off ") + k.query.constData());
        // Each row starts from a known state: Blue means on.
        panel(s.f(), "P_arm5")->setColor(QColor(QRgb(k.on ? qm::panel::Blue : qm::panel::Grey)));
        ran.clear();
        const Reply r = c.get("/CamArmStatus05" + k.query, headers);
        EXPECT_EQ(ran.size(), k.runs ? 1 : 0);
        // The state after the request is on XOR runs. For example, on with ACT=0 runs, so nowOn is
        // false and the page offers ACT=1.
        const bool nowOn = k.on != k.runs;
        EXPECT_TRUE(r.body.contains(nowOn ? "href=\"/CamArmStatus5?ACT=0\"" : "href=\"/CamArmStatus5?ACT=1\""));
        // The page reloads its plain address. A reload carries no ACT, so, as the empty-query rows
        // show, it never switches again.
        EXPECT_TRUE(r.body.contains("location.href = '/CamArmStatus5'"));
    }

    // Another site's page switches nothing, and still gets the page.
    const QByteArray same = "http://127.0.0.1:" + QByteArray::number(s.port);
    const QByteArray other = "http://127.0.0.1:" + QByteArray::number(s.port + 1);
    const struct {
        const char *name;
        QByteArray headers;
        bool runs;
    } sites[] = {
        {"no such header", "", true},
        {"same-origin", "Sec-Fetch-Site: same-origin\r\nReferer: " + same + "/cframe_1\r\n", true},
        {"none", "Sec-Fetch-Site: none\r\n", true},
        {"same-site", "Sec-Fetch-Site: same-site\r\nReferer: " + other + "/\r\n", false},
        {"cross-site", "Sec-Fetch-Site: cross-site\r\n", false},
        {"Origin the same", "Origin: " + same + "\r\n", true},
        {"Origin another port", "Origin: " + other + "\r\n", false},
        {"Referer another host", "Referer: http://example.org:" + QByteArray::number(s.port) + "/\r\n", false},
    };
    // A refused site still gets 200 and the page; only the operation is skipped.
    for (const auto &k : sites) {
        SCOPED_TRACE(k.name);
        // P_arm1 is set off before each row, so an accepted ACT=1 always runs the operation once.
        panel(s.f(), "P_arm1")->setColor(QColor(QRgb(qm::panel::Grey)));
        ran.clear();
        const Reply r = c.get("/CamArmStatus1?ACT=1", headers + k.headers);
        EXPECT_EQ(r.status(), 200);
        EXPECT_EQ(ran.size(), k.runs ? 1 : 0);
    }
}

TEST(WebServer, StatusPagesByteExact)
{
    WebStation s("webpages");
    TFormMain &f = s.f();
    const QByteArray headers = s.hostHeader() + auth();
    Client c(s.port);
    // The whole reply expected for a page: a status line in the request's version, text/html, the
    // exact Content-Length, then the body.
    auto ok = [](const QByteArray &version, const QByteArray &body) {
        return version + " 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + QByteArray::number(body.size()) +
               "\r\n\r\n" + body;
    };
    // $S is replaced below by the LED image that the arm panel's colour selects.
    const QByteArray system =
        Head + Reload +
        "<div id=\"led_status\" style=\"position:absolute; left:0px; top:0px; width:44px; height:15px; "
        "z-index:0\"><img src=\"$S\" left=\"0\" top=\"0\" width=\"50\" height=\"15\" border=\"0\" "
        "name=\"Image_led_armed\"></div></BODY></HTML>\n\r";
    // A red arm panel shows the disarmed LED; blue and navy both show the armed one.
    panel(f, "P_arm")->setColor(QColor(QRgb(qm::panel::Red)));
    EXPECT_EQ(c.get("/SystemStatusLED", headers).whole(), ok("HTTP/1.1", QByteArray(system).replace("$S", "led_disarmed.gif")));
    for (unsigned armed : {qm::panel::Blue, qm::panel::Navy}) {
        panel(f, "P_arm")->setColor(QColor(QRgb(armed)));
        EXPECT_EQ(c.get("/SystemStatusLED", headers).whole(), ok("HTTP/1.1", QByteArray(system).replace("$S", "led_armed.gif")));
    }

    // The caption holds '&', '<', '>' and ü, so the expected page checks their escaping (&amp;
    // &lt; &#252; &gt;).
    panel(f, "P_sen2")->setCaption(QString::fromUtf8("Hall & <K\xc3\xbc" "che>"));
    // Each sensor colour of the form maps to a fixed background and text colour on the page.
    const struct {
        QColor colour;
        QByteArray back, fore;
    } sensors[] = {{f.SensorOffColor, "#005500", "#222222"},
                   {f.SensorTriggeredColor, "#FF0000", "#FFFFFF"},
                   {f.SensorNormalColor, "#00FF00", "#000000"}};
    for (const auto &k : sensors) {
        panel(f, "P_sen2")->setColor(k.colour);
        EXPECT_EQ(c.get("/SensorLED2", headers).whole(),
                  ok("HTTP/1.1", Head + Reload +
                                     "<div id=\"led_status\" align=\"CENTER\" style=\"position:absolute; left:0px; "
                                     "top:0px; width:50px; height:15px; background-color:" + k.back +
                                     "; z-index:0\"><FONT size=1 color=" + k.fore +
                                     " face=\"Arial\">Hall &amp; &lt;K&#252;che&gt;</FONT></div></BODY></HTML>\n\r"));
    }

    // A switch page, on and off, as either version asked for it; a 1.0 connection closes.
    s.server().switchOperation = [](SwitchKind, int) {};
    // A new connection for each request, so the close after an HTTP/1.0 reply can be seen on its
    // own.
    for (const QByteArray version : {"HTTP/1.1", "HTTP/1.0"}) {
        for (bool on : {true, false}) {
            // Red means the recording switch is on: the page then uses the on colours and offers
            // ACT=0.
            panel(f, "P_rec3")->setColor(QColor(QRgb(on ? qm::panel::Red : qm::panel::Grey)));
            Client one(s.port);
            const QByteArray body =
                Head +
                "<script language=\"JavaScript\">setTimeout(\"location.href = '/CamRecStatus3'\",10000);  // just "
                "reloads the page</script><style type=\"text/css\"><!--.style1 {color: " +
                (on ? "#FFFFFF" : "#EAEAEA") +
                "}--></style></HEAD><BODY STYLE=\"background-color:transparent\" link=\"#FFFFFF\" vlink=\"#FFFFFF\" "
                "><div class=\"style1\" id=\"led_status\" align=\"CENTER\" style=\"position:absolute; left:0px; "
                "top:1px; width:40px; height:14px; background-color:" +
                (on ? "#FF0000" : "#808080") +
                "; font-size:8pt; font-family: Arial, Helvetica, sans-serif; z-index:0\"><a href=\"/CamRecStatus3?ACT=" +
                (on ? "0" : "1") + "\">REC</a></div></BODY></HTML>\n\r";
            EXPECT_EQ(one.get("/CamRecStatus3", headers, version).whole(), ok(version, body));
            // Only the HTTP/1.0 request's connection is closed; the 1.1 one stays open.
            EXPECT_EQ(one.closed(3000), version == "HTTP/1.0");
        }
    }
}

TEST(WebServer, TemplatesAndTitles)
{
    WebStation s("webtmpl");
    const QByteArray headers = s.hostHeader() + auth();
    Client c(s.port);

    // The shipped templates leave no placeholder.
    for (const QByteArray path : {"/", "/i", "/viewsinglecam2", "/cframe_1", "/tframe_1"}) {
        // '$' starts a placeholder in the shipped templates, so any '$' left in a page means one
        // was not replaced.
        const Reply r = c.get(path, headers);
        EXPECT_EQ(r.status(), 200);
        EXPECT_FALSE(r.body.contains('$')) << path.constData();
    }

    // A template with LF line ends gives the same page as with CR LF, read afresh each time.
    const QString file = s.app + "/WWW/tframe.htm";
    // Traced for /tframe_4?w=90&h=60: $VFRAME becomes vThumb4, $PARENT_URL becomes the
    // single-camera view at 480x300, and $FRAME_URL becomes /thumb4. $WINw and $PIXw both become
    // 90, $WINh and $PIXh both 60, and $FPS 200. Each output line ends in CR LF.
    const QByteArray expected = "<p id='vThumb4'>'/viewsinglecam4?w=480&h=300' /thumb4</p>\r\n"
                                "<i>90px 60px 90px 60px 200</i>\r\n";
    // WebFrameInterval supplies the $FPS value.
    s.f().WebFrameInterval = "200";
    // The template is rewritten before each request. Getting the same reply both times shows that
    // the file is read per request and that LF line ends become CR LF.
    for (const QByteArray lineEnd : {"\n", "\r\n"}) {
        QFile t(file);
        ASSERT_TRUE(t.open(QIODevice::WriteOnly | QIODevice::Truncate));
        t.write("<p id='$VFRAME'>$PARENT_URL $FRAME_URL</p>" + lineEnd + "<i>$WINw $WINh $PIXw $PIXh $FPS</i>" + lineEnd);
        t.close();
        EXPECT_EQ(c.get("/tframe_4?w=90&h=60", headers).body, expected);
    }

    // Titles are escaped for a page in ISO-8859-1.
    s.f().channel(2).L_t->setText(QString::fromUtf8("<Gar\xc3\xa7on> & $CAM_ID"));
    // "$CAM_ID" inside the title stays literal text, so placeholders within inserted values are
    // not expanded. ç becomes &#231;.
    const Reply r = c.get("/cframe_2", headers);
    EXPECT_TRUE(r.body.contains(">2: &lt;Gar&#231;on&gt; &amp; $CAM_ID</span>")) << r.body.constData();

    // Without the page template the view gets 500 and its connection closes; the status
    // pages still work.
    QFile::remove(s.app + "/WWW/Quillmoor.htm");
    // With the page template gone, the view answers 500 and closes its connection.
    EXPECT_EQ(c.get("/", headers).status(), 500);
    EXPECT_TRUE(c.closed());
    // A new connection is needed, because the old one was closed with the 500.
    Client d(s.port);
    EXPECT_EQ(d.get("/SystemStatusLED", headers).status(), 200);
}

TEST(WebServer, Layouts)
{
    WebStation s("weblayout");
    TFormMain &f = s.f();
    const QByteArray headers = s.hostHeader() + auth();
    for (int n = 0; n < 16; ++n)
        s.setPicture(n, picture(640, 480, Qt::blue));
    s.f().channel(7).Picture = QImage(); // no picture: the 1.333333 ratio
    using T = QList<QList<qint64>>;
    // count is the number of tiles matched on the page; first lists the leading tiles expected, in
    // the form channel, left, top, width, height.
    const struct {
        const char *name;
        int layout;
        QByteArray target;
        int count;     // tiles
        T first;       // the first tiles
    } cases[] = {
        {"first visit", 16, "/", 16, {{0, 2, 2, 320, 258}, {1, 328, 2, 320, 258}, {2, 654, 2, 320, 258}, {3, 2, 266, 320, 258}}},
        {"h=600 with 4:3", 16, "/viewcameras?h=600", 16, {{0, 2, 2, 800, 618}, {1, 2, 626, 800, 618}}},
        {"without a picture", 16, "/viewcameras?selected=view&c7=on", 1, {{7, 2, 2, 319, 258}}},
        {"c1 and c3 only", 16, "/viewcameras?selected=view&c1=on&c3=on&h=240", 2, {{1, 2, 2, 320, 258}, {3, 328, 2, 320, 258}}},
        {"layout 4 with c5", 4, "/viewcameras?selected=view&c5=on", 0, {}},
        {"layout 4", 4, "/", 4, {{0, 2, 2, 320, 258}}},
        {"LayoutCount 0", 0, "/", 16, {{0, 2, 2, 320, 258}}},
        {"thumbnails w=480 on layout 9", 9, "/i?w=480", 9, {{0, 0, 0, 143, 107}, {1, 143, 0, 143, 107}, {2, 286, 0, 143, 107}, {3, 0, 107, 143, 107}}},
        {"thumbnails LayoutCount 0", 0, "/viewthumbnails?w=450", 16, {{0, 0, 0, 100, 75}}},
        {"w below 50", 4, "/i?w=30", 4, {{0, 0, -7, -10, -7}, {1, -10, -7, -10, -7}}},
        {"h of 2147483647", 4, "/viewcameras?h=2147483647", 4, {{0, 2, 2147483673, 2863311614, 2147483665}}},
        {"h of -2147483648", 4, "/viewcameras?h=-2147483648", 4, {{0, 2, 2, -2863311616, -2147483630}}},
        {"h of 99999999999", 4, "/viewcameras?h=99999999999", 4, {{0, 2, 2, 320, 258}}},
        {"w of 2147483647", 4, "/i?w=2147483647", 4, {{0, 0, 0, 1073741798, 805306348}}},
        {"w of -2147483648", 4, "/i?w=-2147483648", 4, {{0, 0, -805306386, -1073741849, -805306386}}},
    };
    Client c(s.port);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // LayoutCount is set before each request. With 0, the pages show 16 tiles, as the rows
        // expect.
        f.LayoutCount = k.layout;
        const Reply r = c.get(k.target, headers);
        ASSERT_EQ(r.status(), 200);
        const T got = tiles(r.body);
        EXPECT_EQ(got.size(), k.count);
        // Only the listed leading tiles are compared; the rest are checked by count alone.
        for (int i = 0; i < k.first.size() && i < got.size(); ++i)
            EXPECT_EQ(got[i], k.first[i]) << "tile " << i;
    }
    // The first visit shows "standard" chosen while laying out at 240.
    f.LayoutCount = 16;
    // In layout 16, tiles step 326 px across (2, 328, 654) and 264 px down (2, 266): each step is
    // a 320 or 258 px tile plus 6 px.
    EXPECT_TRUE(c.get("/", headers).body.contains("<option selected=\"selected\"value=\"300\">standard</option>"));
    EXPECT_TRUE(c.get("/?h=480", headers).body.contains("<option selected=\"selected\"value=\"480\">medium</option>"));
}

TEST(WebServer, PicturesEncodedOncePerPicture)
{
    WebStation s("webpics");
    const QByteArray headers = s.hostHeader() + auth();
    Client c(s.port);

    // Channel 2 has no picture yet, so it answers an empty image/jpeg body and nothing is encoded.
    EXPECT_EQ(c.get("/frame2", headers).whole(), "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(s.server().encodeCount(), 0u);

    s.setPicture(2, picture(640, 480, QColor(200, 30, 30)));
    const Reply one = c.get("/frame2", headers, "HTTP/1.0"); // pictures always answer 1.1
    EXPECT_TRUE(one.head.startsWith("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: "));
    EXPECT_EQ(decode(one.body).size(), QSize(640, 480));
    Client other(s.port);
    EXPECT_EQ(other.get("/frame2", headers).body, one.body); // another browser: the same bytes
    // One encoding served both connections.
    EXPECT_EQ(s.server().encodeCount(), 1u);

    // The thumbnail is a separate 96x72 encoding and counts as the second. JPEG is lossy, so its
    // colour is checked against a threshold rather than an exact value.
    const QImage thumb = decode(other.get("/thumb2", headers).body);
    EXPECT_EQ(thumb.size(), QSize(96, 72));
    EXPECT_GT(qRed(thumb.pixel(48, 36)), 150);
    EXPECT_EQ(s.server().encodeCount(), 2u);

    // setPicture raises PictureSerial, so the next request encodes again and the bytes differ.
    s.setPicture(2, picture(640, 480, QColor(30, 30, 200)));
    const QByteArray next = other.get("/frame2", headers).body;
    EXPECT_NE(next, one.body);
    EXPECT_GT(qBlue(decode(next).pixel(320, 240)), 150);
    EXPECT_EQ(s.server().encodeCount(), 3u);
    // Channels nobody watches are never encoded.
    s.setPicture(9, picture(320, 240, Qt::green));
    // Channel 9 got a new picture but no request asked for it, so the count stays at 3.
    EXPECT_EQ(s.server().encodeCount(), 3u);
}

TEST(WebServer, FilesStayInTheDocumentFolder)
{
    WebStation s("webfiles");
    const QByteArray headers = s.hostHeader() + auth();
    QDir().mkpath(s.app + "/WWW/sub");
    QDir().mkpath(s.app + "/WWW/pics");
    QFile index(s.app + "/WWW/pics/index.html");
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write("<p>pictures</p>");
    index.close();
    // Three symbolic links: one to a folder outside the document folder, one to a file outside it,
    // and one to a file inside it.
    ASSERT_TRUE(QFile::link(s.app + "/Profile", s.app + "/WWW/out"));
    ASSERT_TRUE(QFile::link(s.app + "/Log.abs", s.app + "/WWW/log.gif"));
    ASSERT_TRUE(QFile::link(s.app + "/WWW/led_armed.gif", s.app + "/WWW/inside.gif"));
    // The settings file gets a marker text, which no reply body may contain.
    QFile secret(s.app + "/Profile/system.dat");
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("SECRET-SETTINGS");
    secret.close();

    const struct {
        QByteArray path;
        int status;
    } cases[] = {
        {"/../Profile/system.dat", 403},
        {"/%2e%2e/Profile/system.dat", 403},
        {"/..%2fProfile/system.dat", 403},
        {"/sub/../../Profile/system.dat", 403},
        {"/..\\Profile\\system.dat", 403},
        {"/led_armed.gif%00.htm", 403},
        {"/out/system.dat", 403},  // a link that leads out
        {"/log.gif", 403},
        {"/sub", 404},             // a folder without index.html: no listing
        {"/pics/", 200},           // its index.html
        {"/inside.gif", 200},      // a link that stays inside
        {"/LED_ARMED.GIF", 404},   // names are case-sensitive
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.path.constData());
        // Each path is requested on a fresh connection.
        Client c(s.port);
        const Reply r = c.get(k.path, headers);
        EXPECT_EQ(r.status(), k.status);
        EXPECT_FALSE(r.body.contains("SECRET"));
    }
    Client c(s.port);
    // A folder path ending in '/' serves that folder's index.html unchanged.
    EXPECT_EQ(c.get("/pics/", headers).body, "<p>pictures</p>");
}

TEST(WebServer, Limits)
{
    WebStation s("weblimits");
    // Timeouts are shortened so the test runs quickly. The first, 800 ms, bounds how long a head
    // may take to arrive, as the "slow head" block shows.
    s.server().setTimeouts({800, 1500, 1500});
    const QByteArray host = s.hostHeader();
    const QByteArray a = host + auth();
    const struct {
        const char *name;
        QByteArray request;
        int status;
    } closing[] = {
        {"request line over 8 KiB", "GET /" + QByteArray(9000, 'a') + " HTTP/1.1\r\n" + a + "\r\n", 414},
        {"head over 100 lines", "GET / HTTP/1.1\r\n" + a + QByteArray("X: 1\r\n").repeated(101) + "\r\n", 431},
        {"head over 16 KiB", "GET / HTTP/1.1\r\n" + a + "X: " + QByteArray(17000, 'b') + "\r\n\r\n", 431},
        {"body over 64 KiB", "POST / HTTP/1.1\r\n" + a + "Content-Length: 70000\r\n\r\n", 413},
        {"Transfer-Encoding", "POST / HTTP/1.1\r\n" + a + "Transfer-Encoding: chunked\r\n\r\n", 501},
        {"two Content-Lengths", "POST / HTTP/1.1\r\n" + a + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"control character", "GET /\x7f HTTP/1.1\r\n" + a + "\r\n", 400},
        {"folded line", "GET / HTTP/1.1\r\n" + a + " folded\r\n\r\n", 400},
        {"target without /", "GET x HTTP/1.1\r\n" + a + "\r\n", 400},
        {"1.1 without Host", "GET / HTTP/1.1\r\n" + auth() + "\r\n", 400},
        {"no version", "GET /\r\n\r\n", 400},
        {"another version", "GET / HTTP/1.2\r\n" + a + "\r\n", 505},
        {"Connection: close", "GET /SystemStatusLED HTTP/1.1\r\n" + a + "Connection: close\r\n\r\n", 200},
        {"HTTP/1.0", "GET /SystemStatusLED HTTP/1.0\r\n" + auth() + "Connection: keep-alive\r\n\r\n", 200},
    };
    // Each of these is answered with its status, carries no Keep-Alive header, and is then closed.
    // "no version" gets 400, not 401, even though it has no credentials: the request is refused
    // before the login is judged.
    for (const auto &k : closing) {
        SCOPED_TRACE(k.name);
        Client c(s.port);
        c.send(k.request);
        const Reply r = c.reply();
        EXPECT_EQ(r.status(), k.status);
        // A 505 reply is always sent as HTTP/1.1, even when the request named another version; the
        // other replies start with "HTTP/1.".
        EXPECT_TRUE(r.head.startsWith(k.status == 505 ? "HTTP/1.1 505" : "HTTP/1."));
        EXPECT_FALSE(r.head.contains("eep-Alive"));
        EXPECT_TRUE(c.closed(5000));
    }

    {
        SCOPED_TRACE("kept open");
        Client c(s.port);
        // A head using bare LF line ends and an arbitrary Host value is served, and the connection
        // stays open.
        EXPECT_EQ(c.get("/SystemStatusLED", "Host: x\nAuthorization: Basic " + (Login + ":" + Password).toUtf8().toBase64() + "\n").status(), 200);
        c.send("PUT / HTTP/1.1\r\n" + a + "Content-Length: 2\r\n\r\nab");
        // PUT gets 501, and the connection stays usable afterwards.
        EXPECT_EQ(c.reply().status(), 501);
        // A body of exactly 65536 bytes is within the bound; the request test refuses 65537.
        c.send("POST /x HTTP/1.1\r\n" + a + "Content-Length: 65536\r\n\r\n" + QByteArray(65536, 'z'));
        EXPECT_EQ(c.reply().status(), 404); // a body within bounds is read and dropped
        EXPECT_EQ(c.get("/SystemStatusLED", a).status(), 200);
        // Idle for longer than the keep-alive time: closed.
        EXPECT_TRUE(c.closed(6000));
    }
    {
        SCOPED_TRACE("slow head");
        Client c(s.port);
        // The head arrives in two parts, 400 ms apart, and never gets its blank line.
        c.send("GET /SystemStatusLED HTTP/1.1\r\n");
        QTest::qWait(400);
        c.send(host);
        // The close comes 800 ms after the first byte, not after the last.
        EXPECT_TRUE(c.closed(5000)); // 800 ms after its first byte, without a reply
        EXPECT_TRUE(c.buffer.isEmpty());
    }
    {
        SCOPED_TRACE("65th connection");
        // A long second timeout and a long login deadline keep the idle clients connected while
        // the door fills.
        s.server().setTimeouts({800, 60000, 1500}); // sixty-four idle clients stay
        s.server().setLoginDeadline(60000);
        // Each address may have only its share waiting: eight addresses fill the door.
        const int share = qm::web::HttpServer::MaxStrangersPerAddress;
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 64; ++i)
            clients.push_back(std::make_unique<Client>(s.port, QHostAddress(quint32(0x7f000001 + i / share))));
        EXPECT_TRUE(testsupport::waitFor([&] { return s.server().connectionCount() == 64; }));
        // A newcomer takes the place of the oldest connection of an address with the most
        // waiting.
        Client extra(s.port, QHostAddress("127.0.0.100"));
        EXPECT_EQ(extra.get("/SystemStatusLED", a).status(), 200);
        EXPECT_TRUE(clients.front()->closed(5000));
        // Logged-in connections are never pushed out: a door full of them refuses.
        for (size_t i = 1; i < clients.size(); ++i)
            EXPECT_EQ(clients[i]->get("/SystemStatusLED", a).status(), 200) << i;
        // Every connection is now logged in, so a newcomer is refused instead of replacing anyone.
        Client refused(s.port, QHostAddress("127.0.0.101"));
        EXPECT_TRUE(refused.closed(5000));
        EXPECT_EQ(extra.get("/SystemStatusLED", a).status(), 200);
        EXPECT_EQ(clients.back()->get("/SystemStatusLED", a).status(), 200);
        const QString strangers = s.f().LangText("log_web_strangers");
        int from1 = 0, from101 = 0;
        for (const QString &l : s.screenLines()) {
            from1 += l.endsWith(strangers + "127.0.0.1") ? 1 : 0;
            from101 += l.endsWith(strangers + "127.0.0.101") ? 1 : 0;
        }
        EXPECT_EQ(from1, 1);
        EXPECT_EQ(from101, 1);
        // Everything is set back so the following block starts with no connections and the usual
        // timeouts.
        extra.socket.abort();
        s.server().setLoginDeadline(qm::web::HttpServer::LoginDeadlineMs);
        clients.clear();
        EXPECT_TRUE(testsupport::waitFor([&] { return s.server().connectionCount() == 0; }));
        s.server().setTimeouts({800, 1500, 1500});
    }
    {
        // A client that never reads: its read buffer is limited to one byte and it sends 1000
        // pipelined frame requests. The server's replies therefore back up behind it.
        SCOPED_TRACE("a client that never reads");
        s.setPicture(0, picture(640, 480, Qt::darkCyan));
        // Noise, so that every picture is large.
        QImage noisy = picture(1280, 720, Qt::black);
        // The coordinate formulas give varied pixels, so each JPEG is large.
        for (int y = 0; y < noisy.height(); ++y)
            for (int x = 0; x < noisy.width(); ++x)
                noisy.setPixel(x, y, qRgb((x * 7 + y * 13) % 251, (x * x + y) % 253, (y * y + x * 3) % 241));
        s.setPicture(0, noisy);
        QTcpSocket greedy;
        // With a one-byte read buffer, Qt stops reading from the socket, so the kernel buffers
        // fill.
        greedy.setReadBufferSize(1);
        greedy.connectToHost(QHostAddress::LocalHost, s.port);
        ASSERT_TRUE(testsupport::waitFor([&] { return greedy.state() == QAbstractSocket::ConnectedState; }));
        const QByteArray one = "GET /frame0 HTTP/1.1\r\n" + a + "\r\n";
        for (int i = 0; i < 1000; ++i)
            greedy.write(one);
        QTest::qWait(500);
        Client second(s.port);
        // While the stalled client waits, another client is still served pages and pictures.
        EXPECT_EQ(second.get("/SystemStatusLED", a).status(), 200);
        EXPECT_EQ(second.get("/frame0", a).status(), 200);
        // The stalled reply closes its connection.
        EXPECT_TRUE(testsupport::waitFor([&] { return s.server().connectionCount() == 1; }, 15000));
    }
}

// Both crowd sizes exceed the per-address share, so the number of open connections settles at
// exactly the share.
TEST(WebServer, IdleStrangersKeepNobodyOut)
{
    WebStation s("webidle");
    const QByteArray a = s.hostHeader() + auth();
    const QHostAddress stranger("127.0.0.2");
    for (int crowdSize : {16, 100}) {
        SCOPED_TRACE(crowdSize);
        // A host opens many connections and sends nothing.
        QElapsedTimer since;
        since.start();
        testsupport::IdleCrowd crowd(crowdSize, s.port, stranger);
        ASSERT_TRUE(testsupport::waitFor([&] { return crowd.open() == qm::web::HttpServer::MaxStrangersPerAddress; }));
        // The crowd produces one strangers line for its run, not one per socket.
        EXPECT_EQ(s.linesWith("log_web_strangers"), 1); // one line for the run, not one per socket

        // A logged-in request from another address is served at once.
        Client owner(s.port, QHostAddress("127.0.0.1"));
        EXPECT_EQ(owner.get("/SystemStatusLED", a).status(), 200);
        // From the stranger's address nothing more is taken while its share waits ...
        {
            Client more(s.port, stranger);
            // The refusal is checked only when the crowd is still within eight seconds of
            // starting, so its connections are still waiting.
            const bool refused = more.closed(3000);
            if (since.elapsed() < 8000) // (not when the machine was too slow to ask in time)
                EXPECT_TRUE(refused);
        }
        // ... and once the idle ones are closed, a client from there is served too.
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                // A new connection is tried on each poll until one from the stranger's address
                // connects and gets 200, for up to 30 seconds.
                Client same(s.port, stranger);
                return same.socket.state() == QAbstractSocket::ConnectedState &&
                       same.get("/SystemStatusLED", a).status() == 200;
            },
            30000));
        // By then the crowd's idle connections have all been closed.
        EXPECT_EQ(crowd.open(), 0);
        // The owner's logged-in connection is kept alive by the usual rules.
        EXPECT_EQ(owner.get("/SystemStatusLED", a).status(), 200);
    }
}

TEST(WebServer, WrongLoginsLockTheWebDoorOnly)
{
    WebStation s("weblockout");
    TFormMain &f = s.f();
    // A 2-second lockout keeps the wait at the end short.
    s.server().loginGuard().setLockout(2000);
    const QByteArray host = s.hostHeader();
    const QByteArray wrong = host + basic(Login, "wrong");
    // The code doors listen too.
    f.System->setValue("E_auth_code", "S3cret-7");
    // The code server listens on a free port, so the test can show that a web lockout leaves it
    // open.
    ASSERT_TRUE(f.Server->listen(QHostAddress::Any, 0));

    // Requests without credentials (what a browser sends first) are no tries.
    for (int i = 0; i < 5; ++i) {
        Client c(s.port);
        // Requests without credentials do not count as tries, so five of them lock nothing.
        EXPECT_EQ(c.get("/SystemStatusLED", host).status(), 401) << i;
    }
    {
        Client c(s.port);
        EXPECT_EQ(c.get("/SystemStatusLED", host + auth()).status(), 200);
    }
    // Three wrong logins, however they come: then the address is refused, right login
    // or not, and the line is written once.
    {
        Client c(s.port);
        EXPECT_EQ(c.get("/SystemStatusLED", wrong).status(), 401);
        // A wrong name counts as a wrong try, just like a wrong password.
        EXPECT_EQ(c.get("/SystemStatusLED", host + basic("nobody", Password)).status(), 401);
        Client d(s.port);
        const Reply third = d.get("/SystemStatusLED", wrong);
        EXPECT_EQ(third.status(), 401);
        // The third wrong try, even from another connection, locks the address and closes the
        // connection it came on.
        EXPECT_TRUE(d.closed(5000)); // the try that locked the address closes its connection
        // A connection already open is closed at once, and what it sends is not judged.
        c.send("GET /SystemStatusLED HTTP/1.1\r\n" + host + auth() + "\r\n");
        EXPECT_TRUE(c.closed(5000));
        // The right login sent on the already open connection gets no reply at all.
        EXPECT_TRUE(c.buffer.isEmpty());
    }
    Client locked(s.port);
    // While the address is locked, a new connection is closed at once.
    EXPECT_TRUE(locked.closed(5000));
    EXPECT_EQ(s.linesWith("log_web_lockout"), 1);
    // The lockout line for this address is shown on screen once.
    EXPECT_EQ(s.screenLines().filter(f.LangText("log_web_lockout") + "127.0.0.1").size(), 1);
    // Another address is served.
    Client other(s.port, QHostAddress("127.0.0.2"));
    EXPECT_EQ(other.get("/SystemStatusLED", host + auth()).status(), 200);
    // The code doors stay open to the address: the web login is not the code.
    EXPECT_FALSE(f.loginGuard().lockedOut("127.0.0.1"));
    // The code server takes a connection from the same address: it sends a banner and answers a
    // command with the code.
    testsupport::TextClient tcp(f.Server->serverPort());
    EXPECT_FALSE(tcp.read().isEmpty()); // the banner
    EXPECT_TRUE(tcp.send("S3cret-7;SYSTEM_STATUS;").startsWith("CAMERA"));

    // After the lockout the right login works again.
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            Client again(s.port);
            // This is retried until the 2-second lockout has passed and the right login is served
            // again.
            return again.get("/SystemStatusLED", host + auth()).status() == 200;
        },
        10000));
    // Ending the lockout writes no further line.
    EXPECT_EQ(s.linesWith("log_web_lockout"), 1);
}

// Wrong tries spaced further apart than the lockout time never add up to a lockout. Here four
// tries, each 1800 ms after the last against a 1500 ms lockout, still allow the right login.
TEST(WebServer, WrongLoginsFarApartNeverLockOut)
{
    WebStation s("webspread");
    const int lockout = 1500;
    s.server().loginGuard().setLockout(lockout);
    const QByteArray host = s.hostHeader();
    for (int i = 0; i < 4; ++i) {
        Client c(s.port);
        EXPECT_EQ(c.get("/SystemStatusLED", host + basic(Login, "wrong")).status(), 401) << i;
        QTest::qWait(lockout + 300);
    }
    Client c(s.port);
    EXPECT_EQ(c.get("/SystemStatusLED", host + auth()).status(), 200);
    EXPECT_EQ(s.linesWith("log_web_lockout"), 0);
}

TEST(WebServer, OwnerGetsInWhileManyAddressesFillTheDoor)
{
    WebStation s("webrestless");
    // A one-second login deadline keeps cycling the strangers' connections out and back in.
    s.server().setLoginDeadline(1000);
    const QByteArray a = s.hostHeader() + auth();
    QList<QHostAddress> strangers;
    for (int i = 20; i < 28; ++i)
        strangers << QHostAddress(QStringLiteral("127.0.0.%1").arg(i));
    testsupport::RestlessCrowd crowd(qm::web::HttpServer::MaxStrangersPerAddress, s.port, strangers);
    ASSERT_TRUE(testsupport::waitFor([&] { return s.server().connectionCount() == qm::web::HttpServer::MAX_CONNECTIONS; }, 20000));
    QElapsedTimer run;
    run.start();
    int tries = 0;
    // The owner is tried for at least six seconds and at least eight times, 300 ms apart. Each try
    // must get 200, whatever the crowd is doing at that moment.
    while (run.elapsed() < 6000 || tries < 8) {
        ++tries;
        Client owner(s.port, QHostAddress("127.0.0.1"));
        ASSERT_EQ(owner.get("/SystemStatusLED", a).status(), 200) << "try " << tries;
        QTest::qWait(300);
    }
    // More than twice MAX_CONNECTIONS reconnects shows the crowd really did keep the door full.
    EXPECT_GT(crowd.reconnects, 2 * qm::web::HttpServer::MAX_CONNECTIONS);
    const QStringList lines = s.screenLines();
    // However often an address comes back, it gets at most one strangers line.
    for (const QHostAddress &from : strangers)
        EXPECT_LE(lines.filter(s.f().LangText("log_web_strangers") + from.toString()).size(), 1);
}

TEST(WebServer, AnsweredAfterTheClientsHalfClose)
{
    WebStation s("webhalfclose");
    const QByteArray a = s.hostHeader() + auth();
    QFile gif(QStringLiteral(QM_TEST_APPDIR) + "/WWW/led_armed.gif");
    ASSERT_TRUE(gif.open(QIODevice::ReadOnly));
    const QByteArray file = gif.readAll();
    const struct {
        const char *name;
        QByteArray request;
        QByteArray starts;
        QByteArray ends;
    } cases[] = {
        {"page", "GET /SystemStatusLED HTTP/1.1\r\n" + a + "\r\n", "HTTP/1.1 200 OK", "</HTML>\n\r"},
        {"file", "GET /led_armed.gif HTTP/1.0\r\n" + auth() + "\r\n", "HTTP/1.0 200 OK", file},
        {"no login", "GET /SystemStatusLED HTTP/1.1\r\n" + s.hostHeader() + "\r\n", "HTTP/1.1 401", "</HTML>\r\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // RawClient sends the request and then closes only its sending side, which QTcpSocket
        // cannot do.
        testsupport::RawClient c(s.port);
        ASSERT_TRUE(c.send(k.request));
        c.halfClose();
        const QByteArray got = c.readToEnd();
        EXPECT_TRUE(got.startsWith(k.starts)) << got.left(60).constData();
        // The pages end in LF CR, while the 401 page ends in CR LF; a file ends with its own last
        // bytes.
        EXPECT_TRUE(got.endsWith(k.ends)) << got.right(20).toHex().constData();
        // After answering, the server closes the connection, since no further request can arrive.
        EXPECT_TRUE(c.eof); // closed once answered
    }
    // Half a request before the half-close can never be answered: closed.
    testsupport::RawClient part(s.port);
    part.send("GET /SystemStatusLED HTTP/1.1\r\n");
    part.halfClose();
    // An unfinished head followed by a half-close gets no reply; the connection is closed and
    // counted no more.
    EXPECT_TRUE(part.readToEnd().isEmpty());
    EXPECT_TRUE(part.eof);
    EXPECT_TRUE(testsupport::waitFor([&] { return s.server().connectionCount() == 0; }));
}

TEST(WebServer, ReentryFromASwitchOperation)
{
    WebStation s("webreentry");
    const QByteArray a = s.hostHeader() + auth();
    Client watcher(s.port);
    EXPECT_EQ(watcher.get("/SystemStatusLED", a).status(), 200);
    // The client lives on the heap so that the switch operation can abort its socket, and the
    // client is deleted only after the operation returns.
    auto *busy = new Client(s.port);
    bool ran = false;
    s.server().switchOperation = [&](SwitchKind, int) {
        // The operation runs the event loop: its client leaves and the settings are saved.
        busy->socket.abort();
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_TRUE(s.start());
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ran = true;
    };
    busy->send("GET /CamFtpStatus3?ACT=1 HTTP/1.1\r\n" + a + "\r\n");
    EXPECT_TRUE(testsupport::waitFor([&] { return ran; }));
    delete busy;
    // The restart closes the watcher's connection too.
    EXPECT_TRUE(watcher.closed()); // the restart closed the other connection
    EXPECT_TRUE(testsupport::waitFor([&] { return s.server().connectionCount() == 0; }));
    Client after(s.port);
    // s.start() changed s.port, so this client reaches the restarted server.
    EXPECT_EQ(after.get("/SystemStatusLED", s.hostHeader() + auth()).status(), 200);

    // A restart while a request is handled: that connection gets its reply, then closes.
    Client kept(s.port);
    // A restart on the port already set, in the middle of handling a request.
    s.server().switchOperation = [&](SwitchKind, int) { s.f().WebServerApply(true); };
    const Reply r = kept.get("/CamFtpStatus3?ACT=1", s.hostHeader() + auth());
    EXPECT_EQ(r.status(), 200);
    // The reply is still delivered, and then that connection closes.
    EXPECT_TRUE(kept.closed());
}

TEST(WebServer, StartAndStop)
{
    WebStation s("webstart");
    TFormMain &f = s.f();
    Client open(s.port);
    EXPECT_EQ(open.get("/SystemStatusLED", s.hostHeader() + auth()).status(), 200);

    // A port already taken by this test, to provoke the "busy" refusal.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::AnyIPv4, 0));
    const struct {
        QString port;
        QString reason;
    } refused[] = {{QString::number(taken.serverPort()), f.LangText("web_fail_busy")},
                   {"99999", f.LangText("web_fail_port")},
                   {"0", f.LangText("web_fail_port")},
                   {"-5", f.LangText("web_fail_port")}};
    for (const auto &k : refused) {
        SCOPED_TRACE(k.port.toStdString());
        f.System->setValue("E_web_port", k.port);
        QString reason;
        // Each refused port leaves the server stopped, with a reason in the form's language: busy
        // for a taken port, and out of range for 99999, 0 and -5.
        EXPECT_EQ(f.WebServerApply(true, &reason), TFormMain::WebServerState::Refused);
        EXPECT_EQ(reason, k.reason);
        EXPECT_FALSE(s.server().isListening());
    }
    EXPECT_TRUE(open.closed()); // the stop closed the open connection

    EXPECT_TRUE(s.start());
    EXPECT_EQ(f.WebServerApply(false), TFormMain::WebServerState::Stopped);
    EXPECT_FALSE(s.server().isListening());
    QTcpSocket refusedClient;
    refusedClient.connectToHost(QHostAddress::LocalHost, s.port);
    // Once stopped, either the connection fails or nothing is ever read from it.
    EXPECT_FALSE(refusedClient.waitForConnected(2000) && refusedClient.waitForReadyRead(500));
}

TEST(WebServer, SavingTheSettingsRestartsIt)
{
    WebStation s("websave");
    TFormMain &f = s.f();
    Client open(s.port);
    EXPECT_EQ(open.get("/SystemStatusLED", s.hostHeader() + auth()).status(), 200);
    // Finds an edit field of the settings page by name.
    auto edit = [&f](const char *name) { return platform::findAs<platform::TEdit>(f.PGC_sys, name); };

    // A save with a new port: the old connections close, the server listens there.
    const quint16 next = freePort();
    // The settings page is opened, the port is edited and the settings are saved, as a user would.
    f.SB_syssetClick();
    edit("E_web_port")->setText(QString::number(next));
    f.SB_saveClick();
    EXPECT_TRUE(open.closed());
    // Saving restarts the server on the new port and writes one "on" line.
    EXPECT_EQ(s.server().port(), next);
    EXPECT_EQ(s.linesWith("log_web_on"), 1);
    // The helper's port follows, so hostHeader names the new port.
    s.port = next;
    Client again(next);
    EXPECT_EQ(again.get("/SystemStatusLED", s.hostHeader() + auth()).status(), 200);

    // A busy port: the server stays stopped and the save goes on.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::AnyIPv4, 0));
    f.SB_syssetClick();
    edit("E_web_port")->setText(QString::number(taken.serverPort()));
    f.SB_saveClick();
    // With a busy port the server stays stopped, yet the new value is still saved and no second
    // "on" line is written.
    EXPECT_FALSE(s.server().isListening());
    EXPECT_EQ(f.System->value("E_web_port"), QString::number(taken.serverPort()));
    EXPECT_EQ(s.linesWith("log_web_on"), 1);
}
