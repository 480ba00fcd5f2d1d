// Text rules of the mail subsystem: incoming headers, recipients and greeting, queue
// names, the encodings of outgoing messages, and what the log shows of a server's lines.
#include <gtest/gtest.h>

#include "remote/MailSession.h"
#include "remote/MailText.h"

using namespace qm::mail;

// Each case gives raw header bytes and the From and Subject that parseHeader must find. Header
// names match in any case, and only the first of a repeated field counts. Lines that start with a
// blank or tab continue the field. Parsing stops at the empty line, so a From in the body is
// ignored. An encoded word that cannot be decoded stays as written.
TEST(MailText, IncomingHeaders)
{
    const struct {
        const char *name;
        QByteArray header;
        const char *from, *subject;
    } cases[] = {
        {"plain", "From: Bob <bob@x.org>\r\nSubject: 1234;ARM;\r\n\r\nbody", "Bob <bob@x.org>", "1234;ARM;"},
        {"folded subject", "Subject: 1234;\r\n ARM;\r\nFrom: a@b\r\n", "a@b", "1234; ARM;"},
        {"tab continuation", "Subject: one\r\n\ttwo\n", "", "one\ttwo"},
        {"first of each wins", "Subject: first\r\nSubject: second\r\n", "", "first"},
        {"body is not header", "Subject: s\r\n\r\nFrom: x@y\r\n", "", "s"},
        {"name case", "FROM: x@y\r\nsubject: s\r\n", "x@y", "s"},
        {"base64 word", "Subject: =?UTF-8?B?VMO8cg==?=\r\n", "", "T\u00fcr"},
        {"q word", "Subject: =?iso-8859-1?q?T=FCr_zu?=\r\n", "", "T\u00fcr zu"},
        {"adjacent words join", "Subject: =?UTF-8?Q?12?= =?UTF-8?Q?34;ARM;?=\r\n", "", "1234;ARM;"},
        {"word then text keeps blank", "Subject: =?UTF-8?Q?1234;?= ARM\r\n", "", "1234; ARM"},
        {"folded words", "Subject: =?UTF-8?B?MTIzNDs=?=\r\n =?UTF-8?B?QVJNOw==?=\r\n", "", "1234;ARM;"},
        {"encoded name", "From: =?UTF-8?Q?J=C3=B6rg?= <jo@x.org>\r\n", "J\u00f6rg <jo@x.org>", ""},
        {"bad base64 stays", "Subject: =?UTF-8?B?***?=\r\n", "", "=?UTF-8?B?***?="},
        {"unknown encoding stays", "Subject: =?UTF-8?X?abc?=\r\n", "", "=?UTF-8?X?abc?="},
        {"unterminated word stays", "Subject: =?UTF-8?Q?abc\r\n", "", "=?UTF-8?Q?abc"},
        {"8-bit header", "Subject: T\xfcr\r\n", "", "T\u00fcr"},
    };
    // Each failure message carries the case's name, so it tells which case failed.
    for (const auto &c : cases) {
        const HeaderFields h = parseHeader(c.header);
        EXPECT_EQ(h.from, QString::fromUtf8(c.from)) << c.name;
        EXPECT_EQ(h.subject, QString::fromUtf8(c.subject)) << c.name;
    }
}

// addressOf takes the text in the last angle brackets, even after a quoted name that holds
// brackets. It returns the trimmed input unchanged when no closing bracket follows.
TEST(MailText, AddressesAndGreeting)
{
    EXPECT_EQ(addressOf("Bob <bob@x.org>"), "bob@x.org");
    EXPECT_EQ(addressOf("\"a <b>\" <c@d.org>"), "c@d.org");
    EXPECT_EQ(addressOf("  bob@x.org "), "bob@x.org");
    EXPECT_EQ(addressOf("Bob <bob@x.org"), "Bob <bob@x.org");

    // Recipients are split on ';'. Blanks and control characters such as \x01 and \x7f are
    // stripped, and empty entries are dropped.
    EXPECT_EQ(splitRecipients(" a@x ; b@y;"), QStringList({"a@x", "b@y"}));
    EXPECT_EQ(splitRecipients("\ta@x\r\n;;\x01 b@y\x7f"), QStringList({"a@x", "b@y"}));
    EXPECT_TRUE(splitRecipients(" ; ").isEmpty());

    // The greeting name is everything after the first '@', or the whole text when there is none.
    EXPECT_EQ(greetingName("station@home.example"), "home.example");
    EXPECT_EQ(greetingName("a@b@c"), "b@c");
    EXPECT_EQ(greetingName("station"), "station");
    // "x@" followed by 1200 letters gives a name of 1200 characters, which is cut to 999.
    EXPECT_EQ(greetingName("x@" + QString(1200, 'h')).size(), 999);
}

TEST(MailText, QueueNames)
{
    // The kind comes from the extension in any case. Any further suffix, or a leading dot, gives
    // no kind.
    EXPECT_EQ(kindOfName("Sensor1.sen"), Kind::Sensor);
    EXPECT_EQ(kindOfName("REPORT.REP"), Kind::Report);
    EXPECT_EQ(kindOfName("V0_261213_120000.jpg"), Kind::Picture);
    EXPECT_EQ(kindOfName("clip.avi"), Kind::Clip);
    EXPECT_FALSE(kindOfName("clip.avi.sending"));
    EXPECT_FALSE(kindOfName(".copy-AbC123"));
    EXPECT_FALSE(kindOfName("Report.rep.Xy12ab"));

    // In-flight names for several counters are never taken as queue files, and each one maps back
    // to the picture it came from.
    for (int n : {1, 2, 17}) {
        const QString inFlight = inFlightName("V0_1.jpg", n);
        EXPECT_FALSE(kindOfName(inFlight)) << qPrintable(inFlight);
        EXPECT_EQ(originalOfInFlight(inFlight), QString("V0_1.jpg"));
    }
    // There is no original for a name without the suffix, a name that is only the suffix, or a
    // name with text after the suffix.
    EXPECT_FALSE(originalOfInFlight("V0_1.jpg"));
    EXPECT_FALSE(originalOfInFlight(".sending"));
    EXPECT_FALSE(originalOfInFlight("a.sendingx"));

    // The order ignores case, so "a" comes before "B" and "b" does not come before "A".
    EXPECT_TRUE(nameLess("a.jpg", "B.jpg"));
    EXPECT_TRUE(nameLess("CAM3_x.jpg", "V0_x.jpg"));
    EXPECT_FALSE(nameLess("b", "A"));
}

TEST(MailText, OutgoingEncodings)
{
    EXPECT_EQ(encodeHeaderWords("Sensor alarm"), "Sensor alarm");
    EXPECT_EQ(encodeHeaderWords("T\u00fcr"), "=?UTF-8?B?VMO8cg==?=");
    // CR and LF each become a blank, so "a\r\nBcc" gives "a  Bcc".
    EXPECT_EQ(encodeHeaderWords("a\r\nBcc: x@y"), "a  Bcc: x@y"); // no header can be slipped in
    // A long subject is split into words of at most 75 characters, never inside a character.
    const QString longText = QString(40, QChar(0x00fc));
    // 40 ü characters make 80 UTF-8 bytes, too many for one encoded word. The words are joined by
    // newline and a fold. mid(10, size - 12) strips the 10-character "=?UTF-8?B?" prefix and the
    // 2-character "?=" suffix.
    const QByteArray words = encodeHeaderWords(longText);
    QString decoded;
    for (const QByteArray &w : words.split('\n')) {
        const QByteArray word = w.trimmed();
        EXPECT_LE(word.size(), 75);
        decoded += QString::fromUtf8(QByteArray::fromBase64(word.mid(10, word.size() - 12)));
    }
    EXPECT_EQ(decoded, longText);

    // '=' becomes =3D, a lone LF becomes CRLF, a blank before a line end becomes =20, and ü
    // becomes its two UTF-8 bytes.
    EXPECT_EQ(quotedPrintable("a=b\r\n.\nT\u00fcr \r\n"), "a=3Db\r\n.\r\nT=C3=BCr=20\r\n");
    const QByteArray qp = quotedPrintable(QString(200, 'x'));
    // Splitting on '\n' leaves each line's CR in place, so the limit is 77.
    for (const QByteArray &line : qp.split('\n'))
        EXPECT_LE(line.size(), 77); // 76 characters and the CR

    EXPECT_EQ(nameParameter("filename", "V0_1.jpg"), "filename=\"V0_1.jpg\"");
    // A non-ASCII name switches to the starred parameter, with UTF-8 bytes percent-encoded.
    EXPECT_EQ(nameParameter("filename", "T\u00fcr.jpg"), "filename*=UTF-8''T%C3%BCr.jpg");
    EXPECT_EQ(contentTypeOf("a.JPG"), "image/jpeg");
    EXPECT_EQ(contentTypeOf("a.avi"), "video/x-msvideo");

    const QDateTime when(QDate(2026, 12, 13), QTime(16, 5, 9), Qt::OffsetFromUTC, -(3 * 3600 + 30 * 60));
    // An offset of -(3 h 30 min) is written as "-0330".
    EXPECT_EQ(rfc5322Date(when), "Sun, 13 Dec 2026 16:05:09 -0330");
}

// take returns a row to show, or nothing. A reply shows at most REPLY_LINES lines and then one
// reply-cut note. The session shows at most SESSION_LINES lines and then one session-cut note.
TEST(MailText, ServerLinesShownInTheLog)
{
    // n lines "<code>-line i" that go on, then the reply's last line.
    auto reply = [](const char *code, int n, QList<QByteArray> extra = {}) {
        QList<QByteArray> out;
        for (int i = 0; i < n; ++i)
            out << QByteArray(code) + "-line " + QByteArray::number(i);
        return out + extra;
    };
    auto shown = [](const QList<QByteArray> &lines) {
        QStringList out;
        for (const QByteArray &l : lines)
            out << QString::fromLatin1(l);
        return out;
    };
    const int R = ServerLineLog::REPLY_LINES, S = ServerLineLog::SESSION_LINES;
    QList<QByteArray> manyReplies;
    // There are S + 10 one-line replies, each under the reply cap, so only the session cap can cut
    // them.
    for (int i = 0; i < S + 10; ++i)
        manyReplies << "250 OK " + QByteArray::number(i);
    // The indented " 230" line begins with a blank, so it does not end the reply. The final "230
    // Logged in" comes after the cut and is never shown.
    const QList<QByteArray> ftpIndented = QList<QByteArray>{"230-Welcome", " 230 still the welcome"} + reply("230", R);

    const struct {
        const char *name;
        Protocol protocol;
        QList<QByteArray> lines;
        QStringList rows; // "~reply" and "~session" for the notes
    } cases[] = {
        {"an ordinary EHLO reply", Protocol::Smtp, {"250-peer.test", "250-SIZE 1000", "250 HELP"},
         {"250-peer.test", "250-SIZE 1000", "250 HELP"}},
        {"a long reply is cut once, the next reply shows again", Protocol::Smtp,
         reply("220", R + 5, {"220 ready", "250 OK"}), shown(reply("220", R)) + QStringList{"~reply", "250 OK"}},
        {"an FTP continuation line that begins with a code ends nothing", Protocol::Ftp,
         ftpIndented + QList<QByteArray>{"230 Logged in"}, shown(ftpIndented.mid(0, R)) + QStringList{"~reply"}},
        {"many short replies: the session is cut once", Protocol::Smtp, manyReplies,
         shown(manyReplies.mid(0, S)) + QStringList{"~session"}},
    };
    for (const auto &c : cases) {
        ServerLineLog log;
        QStringList rows;
        for (const QByteArray &line : c.lines)
            if (const auto row = log.take(line, endsReply(c.protocol, line)))
                rows << (row->kind == ShownLine::Line       ? QString::fromLatin1(row->line)
                         : row->kind == ShownLine::ReplyCut ? QStringLiteral("~reply")
                                                            : QStringLiteral("~session"));
        EXPECT_EQ(rows, c.rows) << c.name;
    }

    // POP3 status lines end their replies; a list's lines end with ".".
    for (const char *last : {"+OK 3 4500", "-ERR no", "+ ", "."})
        EXPECT_TRUE(endsReply(Protocol::Pop3, last)) << last;
    // An FTP code ends a reply only when it is three digits followed by a blank or the end of the
    // line. So "226" ends one, and "2260 x" does not.
    EXPECT_FALSE(endsReply(Protocol::Pop3, "TOP"));
    EXPECT_TRUE(endsReply(Protocol::Ftp, "226"));
    EXPECT_FALSE(endsReply(Protocol::Ftp, "2260 x"));
}
