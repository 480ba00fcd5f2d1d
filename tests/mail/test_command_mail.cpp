// Command mail against a real POP3 server (dovecot behind a recording relay): which
// messages are commands, the order of the requests, the replies in the mail queue, a
// refused login, and the POP3 login before sending.
#include <QTimer>
#include <gtest/gtest.h>

#include "MailPeers.h"
#include "remote/CommandMail.h"
#include "remote/MailQueue.h"

using namespace mailtest;

namespace {

// Each test has a queue folder for reply files and a maildir that the POP3 peer serves; messages
// are written straight into new/, and the relay's records hold every line that either side sent.
class CommandMailTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        ASSERT_TRUE(pop.isValid());
        queue = tmp.path() + "/email/";
        QDir().mkpath(queue);
        // The peer is given pop.path() and serves the mailbox at home/Maildir under it, which
        // needs all three maildir folders.
        maildir = pop.path() + "/home/Maildir/";
        for (const char *sub : {"new", "cur", "tmp"})
            QDir().mkpath(maildir + sub);
        popRecords = tmp.path() + "/pop.jsonl";
        // A base that works: command mail on, code 1234, mail logging on; tests override single
        // keys, and E_pop_port is set only once a peer is running.
        fake.settings = {{"E_pop", "127.0.0.1"},     {"E_pop_user", "alice"},   {"E_pop_pass", "secret"},
                         {"CB_pop_enable", "True"},  {"E_auth_code", "1234"},   {"CB_mail_log", "True"},
                         {"E_smtp", "127.0.0.1"},    {"E_mail_from", "station@home.example"},
                         {"E_mail_to", "owner@x.example"}, {"E_email_size", "5000"}};
    }

    void startPop()
    {
        // The peer gets the mailbox root, the login and the records path; its port replaces
        // E_pop_port, so calling startPop again points later checks at the new server.
        popPeer = std::make_unique<Peer>("pop3_peer.py", QStringList{pop.path(), "alice", "secret", popRecords});
        ASSERT_GT(popPeer->port(), 0);
        fake.settings["E_pop_port"] = QString::number(popPeer->port());
    }

    void addMessage(const QString &from, const QByteArray &subject)
    {
        ++messages;
        // The counter makes each name unique, e.g. the third message gives
        // "1000000003.M3P1.qmtest".
        const QString name = QStringLiteral("%1.M%2P1.qmtest").arg(1000000000 + messages).arg(messages);
        // Each message has only From, To, Subject and Date headers and a one-line body; the
        // subject is raw bytes so a test can pass an encoded word.
        writeFile(maildir + "new/" + name,
                  "From: " + from.toUtf8() + "\r\nTo: alice@station.example\r\nSubject: " + subject +
                      "\r\nDate: Sun, 13 Dec 2026 12:00:00 +0000\r\n\r\nbody\r\n");
    }
    void clearMailbox()
    {
        // tmp/ is left alone and the peer keeps running, so the next check sees only messages
        // added afterward.
        for (const char *sub : {"new", "cur"})
            for (const QString &f : QDir(maildir + sub).entryList(QDir::Files))
                QFile::remove(maildir + sub + "/" + f);
    }
    // The subjects of the messages in the mailbox, sorted.
    QStringList mailbox() const
    {
        QStringList out;
        for (const char *sub : {"new", "cur"})
            for (const QString &f : QDir(maildir + sub).entryList(QDir::Files)) {
                // Only "Subject: " lines are read, so a message the client deleted drops out and
                // the rest compare as a sorted list.
                for (const QByteArray &line : readFile(maildir + sub + "/" + f).split('\n'))
                    if (line.startsWith("Subject: "))
                        out << QString::fromUtf8(line.mid(9).trimmed());
            }
        out.sort();
        return out;
    }
    // What the client sent after logging in (the login itself carries the password).
    QStringList commands() const
    {
        QStringList out;
        // Records mark client lines with side "C" and server lines with "S"; only the listed verbs
        // are kept, so the login lines with the password never appear.
        for (const QJsonObject &o : readRecords(popRecords)) {
            const QString line = o.value("line").toString();
            // The verb is upper-cased for the match, but the line is kept as sent, e.g. "TOP 3 0".
            const QString verb = line.section(' ', 0, 0).toUpper();
            if (o.value("side").toString() == "C" && QStringList{"STAT", "TOP", "DELE", "RETR", "LIST", "QUIT"}.contains(verb))
                out << line;
        }
        return out;
    }
    int check(CommandMail &c)
    {
        bool ended = false;
        // error starts at -1 so a session that never ended is told apart from one that ended with
        // 0.
        int error = -1;
        auto conn = QObject::connect(&c, &CommandMail::sessionEnded, [&](int e) {
            ended = true;
            error = e;
        });
        // Checkmail only starts the session; the result arrives through sessionEnded while waitFor
        // waits up to 60 s.
        c.Checkmail();
        EXPECT_TRUE(testsupport::waitFor([&] { return ended; }, 60000));
        // Disconnecting keeps the lambda, which refers to these locals, from running on a later
        // check.
        QObject::disconnect(conn);
        return error;
    }
    // Reply files are the queue's .cmd files, sorted by name.
    QStringList replies() const { return QDir(queue).entryList({"*.cmd"}, QDir::Files, QDir::Name); }

    QTemporaryDir tmp;
    QTemporaryDir pop{QStringLiteral("/tmp/qmp-XXXXXX")}; // socket paths must stay short
    QString queue, maildir, popRecords;
    int messages = 0;
    FakeHost fake;
    std::unique_ptr<Peer> popPeer;
    QStringList processed;
    // Records each subject it is handed and answers with the subject's second ";" field, e.g.
    // "1234;ARM;" gives "COMMAND OK: ARM\n".
    CommandMail::Processor processor = [this](const QString &subject) {
        processed << subject;
        return QStringLiteral("COMMAND OK: %1\n").arg(subject.section(';', 1, 1));
    };
};

} // namespace

TEST_F(CommandMailTest, OnlyTheCommandMailIsProcessedAndDeleted)
{
    addMessage("Ann <ann@x.org>", "hello");
    addMessage("Bob <bob@x.org>", "1234;ARM;");
    addMessage("Cid <cid@x.org>", "news");
    startPop();
    CommandMail c(queue, fake.host());
    c.setProcessor(processor);
    EXPECT_EQ(check(c), 0) << qPrintable(fake.logText());

    // The client asks STAT, reads the headers from the newest message down (3, 2, 1), deletes only
    // message 2, which is the command, and ends with QUIT.
    EXPECT_EQ(commands(), QStringList({"STAT", "TOP 3 0", "TOP 2 0", "DELE 2", "TOP 1 0", "QUIT"}));
    EXPECT_EQ(processed, QStringList({"1234;ARM;"}));
    EXPECT_EQ(mailbox(), QStringList({"hello", "news"}));
    ASSERT_EQ(replies().size(), 1);
    // The processor's "\n" is stored as "\r\n" in the reply file.
    EXPECT_EQ(readFile(queue + replies()[0]), "COMMAND OK: ARM\r\n");
    // The command mail's sender is logged; ordinary mail is not remarked.
    QStringList senders;
    // Sender rows are the grade 0 rows that begin with the log_mail_log1 text; mid(10) drops its
    // 10 characters.
    for (const auto &l : fake.log)
        if (l.first.startsWith("Mail from ") && l.second == 0)
            senders << l.first.mid(10);
    EXPECT_EQ(senders, QStringList({"Bob <bob@x.org>"}));
}

TEST_F(CommandMailTest, TwoCommandMailsAnsweredInOneMail)
{
    addMessage("bob@x.org", "1234;ARM0;");
    addMessage("bob@x.org", "1234;ARM1;");
    startPop();
    CommandMail c(queue, fake.host());
    c.setProcessor(processor);
    EXPECT_EQ(check(c), 0) << qPrintable(fake.logText());
    // Newest first: message 2 (ARM1) is processed before message 1 (ARM0).
    EXPECT_EQ(processed, QStringList({"1234;ARM1;", "1234;ARM0;"}));
    EXPECT_TRUE(mailbox().isEmpty());
    // One reply file per command mail, both left for the queue.
    EXPECT_EQ(replies().size(), 2);

    const QString smtpRecords = tmp.path() + "/smtp.jsonl";
    Peer smtp("smtp_peer.py", {smtpRecords});
    fake.settings["E_smtp_port"] = QString::number(smtp.port());
    // A queue over the same folder sends both replies in one mail: each reply followed by a blank
    // line, then the notice text.
    MailQueue q(queue, fake.host());
    bool sent = false;
    QObject::connect(&q, &MailQueue::sessionEnded, [&](bool s) { sent = s; });
    q.Sendmail();
    // sent keeps the value the last sessionEnded gave; the wait is on busy() going false.
    ASSERT_TRUE(testsupport::waitFor([&] { return !q.busy(); }, 60000));
    EXPECT_TRUE(sent) << qPrintable(fake.logText());
    const auto data = recordsOf(readRecords(smtpRecords), "data");
    ASSERT_EQ(data.size(), 1);
    // The peer stores the DATA bytes as base64 in "raw".
    const QJsonObject m = checkMessage(QByteArray::fromBase64(data[0].value("raw").toString().toLatin1()));
    EXPECT_EQ(m.value("subject").toString(), "Command reply");
    EXPECT_EQ(m.value("body").toString(), "COMMAND OK: ARM1\n\nCOMMAND OK: ARM0\n\nNotice line\n");
    // Replies that were sent are removed from the queue.
    EXPECT_TRUE(replies().isEmpty());
}

TEST_F(CommandMailTest, WhichMailsAreCommands)
{
    // The same subject as an RFC 2047 encoded word, which must be decoded before the code is
    // looked for.
    const QByteArray encoded = "=?UTF-8?B?" + QByteArray("1234;ARM;").toBase64() + "?=";
    const struct {
        const char *from;
        QByteArray subject;
        // code goes to E_auth_code, filterOn and filter to CB_proc_from and E_proc_from; runs says
        // whether the processor must be called.
        const char *code, *filterOn, *filter;
        bool runs;
    } cases[] = {
        {"Bob <bob@x.org>", "1234 ARM", "1234", "False", "", false},         // the code without ";"
        {"Bob <bob@x.org>", ";ARM;", "", "False", "", false},                // no code set
        {"bob@x.org", "1234;ARM;", "1234", "True", "bob@x.org", true},       // the sender filter: equal
        {"BOB@X.ORG", "1234;ARM;", "1234", "True", "bob@x.org", true},       // another case
        {"bob@x.org.evil.net", "1234;ARM;", "1234", "True", "bob@x.org", false}, // a longer address
        {"Bob <bob@x.org>", "1234;ARM;", "1234", "True", "bob@x.org", true}, // "Name <addr>"
        {"bob@x.org", "1234;ARM;", "1234", "True", "", false},               // an empty filter
        {"bob@x.org", encoded, "1234", "False", "", true},                   // an encoded subject
        // The code is the subject's first token, after a reply's or forward's prefixes.
        {"bob@x.org", "Re: 1234;ARM;", "1234", "False", "", true},
        {"bob@x.org", "AW: fwd:FW:  1234;ARM;", "1234", "False", "", true},
        {"bob@x.org", "x1234;ARM;", "1234", "False", "", false},
        {"bob@x.org", "ARM;1234;ARM;", "1234", "False", "", false},           // after a command
        {"bob@x.org", "0000111122223333123444445555;ARM;", "1234", "False", "", false}, // among many
        {"bob@x.org", "Re: Your 1234;ARM;", "1234", "False", "", false},
    };
    // One peer serves every row; each row empties the mailbox and adds its single message, so rows
    // do not see each other's mail.
    startPop();
    CommandMail c(queue, fake.host());
    c.setProcessor(processor);
    int row = 0;
    for (const auto &cs : cases) {
        ++row;
        clearMailbox();
        addMessage(QString::fromLatin1(cs.from), cs.subject);
        // The settings change between checks of the same CommandMail, so each check must read them
        // anew for the rows to differ.
        fake.settings["E_auth_code"] = cs.code;
        fake.settings["CB_proc_from"] = cs.filterOn;
        fake.settings["E_proc_from"] = cs.filter;
        processed.clear();
        EXPECT_EQ(check(c), 0) << "row " << row << qPrintable(fake.logText());
        EXPECT_EQ(processed.size(), cs.runs ? 1 : 0) << "row " << row;
        if (cs.runs) {
            EXPECT_EQ(processed.value(0), "1234;ARM;") << "row " << row;
        }
        // A processed command mail is deleted and any other mail stays, so the mailbox size
        // mirrors runs.
        EXPECT_EQ(mailbox().size(), cs.runs ? 0 : 1) << "row " << row;
    }
}

TEST_F(CommandMailTest, AServerClaimingABillionMessagesGetsOneBoundedCheck)
{
    const QString records = tmp.path() + "/claims.jsonl";
    // This peer only claims a count of a billion messages and records each command; the
    // expectations below show that the newest, message 1000000000, carries the --command subject.
    Peer claims("hostile_peer.py", {"pop3-claims", records, "--count", "1000000000", "--command", "1234;ARM;"});
    ASSERT_GT(claims.port(), 0);
    fake.settings["E_pop_port"] = QString::number(claims.port());
    CommandMail c(queue, fake.host());
    c.setProcessor(processor);

    // Two checks: each examines the newest messages only and ends; the rest is said once.
    for (int run = 1; run <= 2; ++run) {
        // The records file grows across runs, so each run reads only the records after before.
        const qsizetype before = recordsOf(readRecords(records), "command").size();
        EXPECT_EQ(check(c), 0) << run << qPrintable(fake.logText());
        QStringList tops, deletes;
        for (const QJsonObject &o : recordsOf(readRecords(records), "command").mid(before)) {
            const QString line = o.value("line").toString();
            if (line.startsWith("TOP "))
                tops << line;
            if (line.startsWith("DELE "))
                deletes << line;
        }
        // Each check sends TOP for exactly MESSAGES_PER_CHECK messages, counting down from the
        // claimed total, so with a bound of N the last is message 1000000000 - N + 1.
        ASSERT_EQ(tops.size(), CommandMail::MESSAGES_PER_CHECK) << run;
        EXPECT_EQ(tops.first(), "TOP 1000000000 0");
        EXPECT_EQ(tops.last(), QStringLiteral("TOP %1 0").arg(1000000000 - CommandMail::MESSAGES_PER_CHECK + 1));
        // Only the newest message, the command, is deleted, and it is deleted on both runs because
        // the peer still claims it.
        EXPECT_EQ(deletes, QStringList({"DELE 1000000000"}));
    }
    EXPECT_EQ(processed, QStringList({"1234;ARM;", "1234;ARM;"}));
    // One line for the command mail of each check, none for the ordinary ones, and the
    // older messages' wait said once.
    EXPECT_EQ(fake.count("Mail from "), 2) << qPrintable(fake.logText());
    EXPECT_EQ(fake.count("Older mail waits; messages: "), 1);
    // A grade 1 row with the claimed count, said on the first run only and not repeated while the
    // mailbox stays over the bound.
    EXPECT_TRUE(fake.logged("Older mail waits; messages: 1000000000", 1)) << qPrintable(fake.logText());
    // Two sender rows and one wait row leave room for one more, so there is no row per unchecked
    // message.
    EXPECT_LE(fake.log.size(), 4) << qPrintable(fake.logText());

    // A mailbox back within the bound, then over it again: said again.
    clearMailbox();
    addMessage("bob@x.org", "hello");
    // The real peer with one ordinary message is within the bound; the check after it, against the
    // claiming peer, must log the wait again.
    startPop();
    EXPECT_EQ(check(c), 0) << qPrintable(fake.logText());
    fake.settings["E_pop_port"] = QString::number(claims.port());
    EXPECT_EQ(check(c), 0) << qPrintable(fake.logText());
    EXPECT_EQ(fake.count("Older mail waits; messages: "), 2);
}

TEST_F(CommandMailTest, RefusedLoginLeavesTheMailboxAlone)
{
    addMessage("bob@x.org", "1234;ARM;");
    addMessage("bob@x.org", "other");
    startPop();
    // The peer keeps the password it was started with, so this login is refused.
    fake.settings["E_pop_pass"] = "wrong";
    CommandMail c(queue, fake.host());
    c.setProcessor(processor);
    EXPECT_NE(check(c), 0);
    // The error row is grade 3: the lang_mail_err text followed by libcurl's CURLE_LOGIN_DENIED
    // number.
    EXPECT_TRUE(fake.logged("Mail error " + QString::number(CURLE_LOGIN_DENIED), 3)) << qPrintable(fake.logText());
    EXPECT_TRUE(processed.isEmpty());
    EXPECT_EQ(mailbox().size(), 2);
    // No DELE reached the server.
    EXPECT_FALSE(commands().join(' ').contains("DELE"));
}

TEST_F(CommandMailTest, PopLoginBeforeSending)
{
    addMessage("bob@x.org", "1234;ARM;");
    startPop();
    const QString smtpRecords = tmp.path() + "/smtp.jsonl";
    Peer smtp("smtp_peer.py", {smtpRecords});
    fake.settings["E_smtp_port"] = QString::number(smtp.port());
    fake.settings["CB_pop_enable"] = "False"; // command mail off: a login and nothing more
    fake.settings["CB_pop4smtp"] = "True";
    fake.settings["CB_smtp_auth"] = "True";
    CommandMail c(queue, fake.host());
    c.setProcessor(processor);
    MailQueue q(queue, fake.host());
    // The queue calls this hook before its SMTP session and passes the rest of the send as after,
    // which is handed to Checkmail to run once the POP3 session ends.
    q.setPopBeforeSmtp([&c](std::function<void()> after) { c.Checkmail(std::move(after)); });
    writeFile(queue + "Sensor4.sen", "Sensor alarm: Door\r\n");
    bool sent = false;
    QObject::connect(&q, &MailQueue::sessionEnded, [&](bool s) { sent = s; });
    q.Sendmail();
    // Both must be idle: the queue's send waits on the POP3 check.
    ASSERT_TRUE(testsupport::waitFor([&] { return !q.busy() && !c.busy(); }, 60000));
    EXPECT_TRUE(sent) << qPrintable(fake.logText());

    // The login has finished before the SMTP session begins; nothing else was asked.
    double loggedIn = 0;
    // The time stamp of the first "+OK Logged in" server line; the loggedIn == 0 test keeps only
    // the first.
    for (const QJsonObject &o : readRecords(popRecords))
        if (o.value("side").toString() == "S" && o.value("line").toString().startsWith("+OK Logged in") && loggedIn == 0)
            loggedIn = o.value("time").toDouble();
    const auto smtpRecordsAll = readRecords(smtpRecords);
    const auto greetings = recordsOf(smtpRecordsAll, "ehlo");
    ASSERT_GT(loggedIn, 0);
    ASSERT_FALSE(greetings.isEmpty());
    // The login line precedes the first EHLO, so the SMTP session began only after the login.
    EXPECT_LT(loggedIn, greetings[0].value("time").toDouble());
    // With command mail off, the client sent only QUIT after the login: no STAT, TOP or DELE.
    EXPECT_EQ(commands(), QStringList({"QUIT"}));
    EXPECT_TRUE(recordsOf(smtpRecordsAll, "auth").isEmpty()); // the POP3 login stands for it
    EXPECT_TRUE(processed.isEmpty());
    EXPECT_EQ(mailbox().size(), 1);
}

TEST_F(CommandMailTest, CheckTimingAndWithoutProcessor)
{
    CommandMail c(queue, fake.host());
    EXPECT_EQ(c.timer()->objectName(), "T_mailchk");
    EXPECT_EQ(c.timer()->interval(), 5000);
    const struct {
        const char *setting;
        int ms;
    } intervals[] = {{"120", 120000}, {"abc", 5000}, {"0", 5000}, {"-3", 5000}, {"", 5000}, {"2147483647", 2000000000}};
    // With command mail off, each tick only sets the interval and starts no session, as busy() and
    // the empty log then show.
    fake.settings["CB_pop_enable"] = "False";
    for (const auto &i : intervals) {
        fake.settings["E_mail_chkinterval"] = i.setting;
        c.T_mailchkTimer();
        EXPECT_EQ(c.timer()->interval(), i.ms) << i.setting;
    }
    EXPECT_FALSE(c.busy());
    EXPECT_TRUE(fake.log.isEmpty());
}
