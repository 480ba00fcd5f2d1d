// The mail queue against a real SMTP server on loopback: kinds and their order, the
// size budget, recipients, authentication and TLS, the message as a mail reader sees
// it, and what survives a refusal or a silent server.
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTimer>
#include <gtest/gtest.h>

#include "MailPeers.h"
#include "remote/MailQueue.h"

using namespace mailtest;

namespace {

// Each test has an empty queue folder and settings for a loopback server; smtpPeer fills in the
// port.
class MailQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        queue = tmp.path() + "/email/";
        QDir().mkpath(queue);
        fake.settings = {{"E_smtp", "127.0.0.1"},
                         {"E_mail_from", "station@home.example"},
                         {"E_mail_to", "owner@x.example"},
                         {"E_email_size", "5000"}};
    }

    // Starts an SMTP peer (extra: its options) and points the settings at it.
    std::unique_ptr<Peer> smtpPeer(const QStringList &extra = {})
    {
        // A new records file per peer, e.g. smtp1.jsonl and then smtp2.jsonl, so messages() reads
        // only the newest peer.
        records = tmp.path() + QStringLiteral("/smtp%1.jsonl").arg(++peers);
        auto peer = std::make_unique<Peer>("smtp_peer.py", QStringList{records} + extra);
        // EXPECT instead of ASSERT because gtest's ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_GT(peer->port(), 0);
        fake.settings["E_smtp_port"] = QString::number(peer->port());
        return peer;
    }

    // One pass; true when a session ran and the mail was accepted.
    bool pass(MailQueue &q)
    {
        // sent stays false when no session starts or the session fails.
        bool ended = false, sent = false;
        auto c = QObject::connect(&q, &MailQueue::sessionEnded, [&](bool s) {
            ended = true;
            sent = s;
        });
        q.Sendmail();
        // When Sendmail finds nothing to send it starts no session and busy() is already false, so
        // pass returns false without waiting.
        if (q.busy()) {
            EXPECT_TRUE(testsupport::waitFor([&] { return ended; }, 90000));
        }
        QObject::disconnect(c);
        return sent;
    }

    // Each DATA record's bytes, decoded from base64, in the order the peer received them.
    QList<QByteArray> messages() const
    {
        QList<QByteArray> out;
        for (const QJsonObject &o : recordsOf(readRecords(records), "data"))
            out << QByteArray::fromBase64(o.value("raw").toString().toLatin1());
        return out;
    }
    QStringList queueFiles() const { return QDir(queue).entryList(QDir::Files, QDir::Name); }
    QByteArray randomBytes(int size)
    {
        // Random contents make each file distinct, so a byte compare shows which file went.
        QByteArray b(size, Qt::Uninitialized);
        for (char &c : b)
            c = char(QRandomGenerator::global()->bounded(256));
        return b;
    }

    QTemporaryDir tmp;
    QString queue, records;
    int peers = 0;
    FakeHost fake;
};

QStringList attachmentNames(const QJsonObject &m)
{
    QStringList out;
    for (const QJsonValue &a : m.value("attachments").toArray())
        out << a.toObject().value("name").toString();
    return out;
}

} // namespace

TEST_F(MailQueueTest, OneKindPerPassInPriorityOrder)
{
    auto peer = smtpPeer();
    MailQueue q(queue, fake.host());
    // One file of each kind, written out of priority order, so the order of the mails comes from
    // the queue and not from the writing.
    writeFile(queue + "V1_261213_120001.jpg", randomBytes(2000));
    writeFile(queue + "V0_261213_120000.jpg", randomBytes(1000));
    writeFile(queue + "feedback.cmd", "COMMAND OK: ARM\r\n");
    writeFile(queue + "Sensor3.sen", "Sensor alarm: Door\r\n");
    // Not for a walker: a producer's temporary copy, and a name still being claimed.
    writeFile(queue + ".~part-Qw12Er.jpg", randomBytes(100));
    // An empty .sen file is left alone in every pass below.
    writeFile(queue + "Sensor9.sen", "");

    ASSERT_TRUE(pass(q)) << qPrintable(fake.logText());
    // The first pass sends only the sensor text; the dot-named copy is hidden, so QDir::Files does
    // not list it.
    EXPECT_EQ(queueFiles(), QStringList({"Sensor9.sen", "V0_261213_120000.jpg", "V1_261213_120001.jpg", "feedback.cmd"}));
    ASSERT_TRUE(pass(q));
    // Then the command reply, then both pictures in one mail.
    ASSERT_TRUE(pass(q));
    EXPECT_EQ(queueFiles(), QStringList({"Sensor9.sen"}));
    EXPECT_FALSE(pass(q)); // nothing left: no session at all

    const auto mails = messages();
    ASSERT_EQ(mails.size(), 3);
    // Mails in pass order: sensor, command, pictures.
    const QJsonObject sensor = checkMessage(mails[0]), command = checkMessage(mails[1]), pictures = checkMessage(mails[2]);
    EXPECT_EQ(sensor.value("subject").toString(), "Sensor alarm");
    EXPECT_EQ(sensor.value("body").toString(), "Sensor alarm: Door\n\nNotice line\n");
    EXPECT_EQ(command.value("subject").toString(), "Command reply");
    EXPECT_EQ(command.value("body").toString(), "COMMAND OK: ARM\n\nNotice line\n");
    EXPECT_EQ(pictures.value("subject").toString(), "Motion alarm");
    // Picture mails put their text and the notice on consecutive lines; text mails separate them
    // with a blank line.
    EXPECT_EQ(pictures.value("body").toString(), "Motion body\nNotice line\n");
    EXPECT_EQ(attachmentNames(pictures), QStringList({"V0_261213_120000.jpg", "V1_261213_120001.jpg"}));

    // The log: the progress line, the server's lines, the sent line; never our own lines.
    EXPECT_TRUE(fake.logged("Connecting to SMTP server ...", -1));
    EXPECT_TRUE(fake.logged("E-mail sent.", -1));
    bool serverLine = false;
    for (const auto &l : fake.log) {
        serverLine = serverLine || (l.first.startsWith("SMTP: 250") && l.second == 0);
        // The client's own commands never reach the log.
        EXPECT_FALSE(l.first.contains("MAIL FROM") || l.first.contains("RCPT TO")) << qPrintable(l.first);
    }
    EXPECT_TRUE(serverLine) << qPrintable(fake.logText());
}

TEST_F(MailQueueTest, AlertsGoOutBesideACommandReplyEveryPass)
{
    // A command reply arrives before every pass (in the second case a sensor text too),
    // while pictures and clips wait. The priority order still decides among kinds that have
    // not waited long, but no kind waits more than a few passes, and the pictures and
    // clips all go out.
    auto peer = smtpPeer();
    fake.settings["E_email_size"] = "1"; // one picture or clip a mail
    const struct {
        const char *what;
        bool sensors;
        int longestWait; // passes in a row a kind with files may go without a mail
    } cases[] = {
        {"command replies", false, qm::mail::kMaxPassesPassedOver + 1},
        {"command replies and sensor texts", true, qm::mail::kMaxPassesPassedOver + 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(queue).removeRecursively();
        QDir().mkpath(queue);
        for (int i = 0; i < 5; ++i) {
            // Five pictures and five clips, each over the 1 KB budget, so each mail takes one.
            writeFile(queue + QStringLiteral("V0_261213_12000%1.jpg").arg(i), randomBytes(1500));
            writeFile(queue + QStringLiteral("V0_261213_12000%1.avi").arg(i), randomBytes(3000));
        }
        MailQueue q(queue, fake.host());
        const qsizetype before = messages().size();
        auto waiting = [&](const QString &ext) {
            for (const QString &name : queueFiles())
                if (name.endsWith(ext))
                    return true;
            return false;
        };
        int passes = 0;
        // Per kind of mail: passes in a row that it had files and got no mail.
        QMap<QString, int> waited, longest;
        // The 40-pass bound ends the loop if pictures or clips are starved.
        while ((waiting(".jpg") || waiting(".avi")) && passes < 40) {
            // A new reply file before every pass, e.g. feedback_07.cmd.
            writeFile(queue + QStringLiteral("feedback_%1.cmd").arg(passes, 2, 10, QLatin1Char('0')), "COMMAND OK: ARM\r\n");
            if (c.sensors)
                writeFile(queue + QStringLiteral("Sensor%1.sen").arg(passes % 8), "Sensor alarm: Door\r\n");
            // Only kinds that had files before the pass count as waiting.
            QStringList present;
            for (const char *ext : {".sen", ".cmd", ".jpg", ".avi"})
                if (waiting(ext))
                    present << ext;
            ASSERT_TRUE(pass(q)) << qPrintable(fake.logText());
            ++passes;
            const QJsonObject m = checkMessage(messages().last());
            const QString subject = m.value("subject").toString();
            const QStringList names = attachmentNames(m);
            // The kind sent is told by subject, and for pictures and clips by the first
            // attachment's extension.
            const QString sent = subject == "Sensor alarm" ? ".sen"
                                 : subject == "Command reply" ? ".cmd"
                                 : !names.isEmpty() && names[0].endsWith(".avi") ? ".avi" : ".jpg";
            for (const QString &ext : present) {
                // The kind sent goes back to 0; every other kind that was present adds one pass.
                waited[ext] = ext == sent ? 0 : waited[ext] + 1;
                longest[ext] = std::max(longest[ext], waited[ext]);
            }
        }
        EXPECT_FALSE(waiting(".jpg") || waiting(".avi")) << "after " << passes << " passes";
        for (auto it = longest.cbegin(); it != longest.cend(); ++it)
            EXPECT_LE(it.value(), c.longestWait) << qPrintable(it.key());
        // The command replies were not starved in turn, and every mail carried one kind.
        const auto mails = messages().mid(before);
        EXPECT_EQ(mails.size(), passes);
        int commandMails = 0;
        for (const QByteArray &raw : mails)
            commandMails += checkMessage(raw).value("subject").toString() == "Command reply";
        // E.g. 12 passes with a bound of 3 need at least 12 / 4 = 3 command mails.
        EXPECT_GE(commandMails, passes / (c.longestWait + 1));
    }
}

TEST_F(MailQueueTest, SizeBudget)
{
    auto peer = smtpPeer();
    // Byte sizes, running totals 400,000, 900,000, 1,200,000 and 1,300,000; the budget setting is
    // in KB.
    const int sizes[] = {400000, 500000, 300000, 100000};
    const struct {
        const char *budgetKb;
        int taken;
    } cases[] = {
        {"1000", 3},    // 900,000 is within the budget, so the third file is still taken
        {"3000000", 4}, // a budget beyond 32 bits takes all
        {"100", 1},     // a first file over the budget goes alone
    };
    for (const auto &c : cases) {
        QDir(queue).removeRecursively();
        QDir().mkpath(queue);
        QList<QByteArray> contents;
        for (int i = 0; i < 4; ++i) {
            contents << randomBytes(sizes[i]);
            writeFile(queue + QStringLiteral("clip%1.avi").arg(i), contents.last());
        }
        fake.settings["E_email_size"] = c.budgetKb;
        MailQueue q(queue, fake.host());
        ASSERT_TRUE(pass(q)) << c.budgetKb << qPrintable(fake.logText());
        const QJsonObject m = checkMessage(messages().last());
        // No defects means the parser found the MIME structure whole.
        EXPECT_TRUE(m.value("defects").toArray().isEmpty()) << c.budgetKb;
        const QJsonArray attachments = m.value("attachments").toArray();
        ASSERT_EQ(attachments.size(), c.taken) << c.budgetKb;
        for (int i = 0; i < c.taken; ++i) {
            EXPECT_EQ(attachments[i].toObject().value("name").toString(), QStringLiteral("clip%1.avi").arg(i));
            // Each attachment decoded back equals the file written.
            EXPECT_TRUE(QByteArray::fromBase64(attachments[i].toObject().value("data").toString().toLatin1()) == contents[i])
                << c.budgetKb << " attachment " << i;
        }
        // Files not taken stay for a later pass.
        EXPECT_EQ(queueFiles().size(), 4 - c.taken) << c.budgetKb;
    }
}

TEST_F(MailQueueTest, RecipientsGreetingAndAuthentication)
{
    // The peer is started with a password, and the login and password below are set for every
    // case.
    auto peer = smtpPeer({"--password", "s3cret"});
    const struct {
        const char *auth, *pop4smtp, *from;
        bool authSent;
        const char *greeting;
    } cases[] = {
        {"True", "False", "station@home.example", true, "home.example"},
        {"False", "False", "station@home.example", false, "home.example"},
        {"True", "True", "station@home.example", false, "home.example"}, // relies on the POP3 login
        {"False", "False", "station", false, "station"},                   // no "@": the whole address
    };
    // Spaces around the addresses and the empty entry after the last ";" are dropped, giving two
    // RCPT commands.
    fake.settings["E_mail_to"] = " a@x.example ; b@y.example;";
    fake.settings["E_smtp_user"] = "camera";
    fake.settings["E_smtp_pass"] = "s3cret";
    for (const auto &c : cases) {
        fake.settings["CB_smtp_auth"] = c.auth;
        fake.settings["CB_pop4smtp"] = c.pop4smtp;
        fake.settings["E_mail_from"] = c.from;
        writeFile(queue + "Report.rep", "Daily report\r\n");
        MailQueue q(queue, fake.host());
        // One peer for all cases; before marks where this case's records start.
        const qsizetype before = readRecords(records).size();
        ASSERT_TRUE(pass(q)) << c.auth << c.pop4smtp << qPrintable(fake.logText());
        const QList<QJsonObject> session = readRecords(records).mid(before);
        const auto auth = recordsOf(session, "auth");
        EXPECT_EQ(!auth.isEmpty(), c.authSent) << c.auth << c.pop4smtp;
        if (c.authSent) {
            EXPECT_EQ(auth[0].value("login").toString(), "camera");
        }
        const auto rcpt = recordsOf(session, "rcpt");
        ASSERT_EQ(rcpt.size(), 2);
        EXPECT_EQ(rcpt[0].value("address").toString(), "a@x.example");
        EXPECT_EQ(rcpt[1].value("address").toString(), "b@y.example");
        const auto greet = recordsOf(session, "ehlo");
        ASSERT_FALSE(greet.isEmpty());
        // The EHLO name is the part of E_mail_from after "@", or the whole address when it has
        // none.
        EXPECT_EQ(greet[0].value("name").toString(), c.greeting);
        const QJsonObject m = checkMessage(messages().last());
        EXPECT_EQ(m.value("to").toArray().toVariantList(), QVariantList({"a@x.example", "b@y.example"}));
        EXPECT_EQ(m.value("subject").toString(), "Daily report");
        EXPECT_EQ(m.value("body").toString(), "Daily report\n\nReport notice\n");
    }
}

TEST_F(MailQueueTest, StartTlsWhenOfferedAuthenticatesInsideIt)
{
    QTemporaryDir certs;
    auto peer = smtpPeer({"--tls", certs.path()});
    fake.settings["CB_smtp_auth"] = "True";
    fake.settings["E_smtp_user"] = "camera";
    fake.settings["E_smtp_pass"] = "pw";
    writeFile(queue + "Sensor0.sen", "Sensor alarm: Gas\r\n");
    MailQueue q(queue, fake.host());
    ASSERT_TRUE(pass(q)) << qPrintable(fake.logText());
    const auto all = readRecords(records);
    const auto auth = recordsOf(all, "auth");
    ASSERT_EQ(auth.size(), 1);
    // The AUTH and the DATA were both recorded inside TLS.
    EXPECT_TRUE(auth[0].value("tls").toBool());
    EXPECT_TRUE(recordsOf(all, "data")[0].value("tls").toBool());
}

TEST_F(MailQueueTest, MessageIsWellFormed)
{
    auto peer = smtpPeer();
    // Non-ASCII subject and notice, to check the encoding of the header and body.
    fake.texts["mail_subject_sensor"] = QString::fromUtf8("Tür – Alarm");
    fake.texts["mail_body_notice"] = QString::fromUtf8("Gesendet von der Tür");
    // Two texts, one of them holding a line of a single ".", the other without a line end.
    writeFile(queue + "Sensor0.sen", QString::fromUtf8("Tür offen\r\n.\r\n").toUtf8());
    writeFile(queue + "Sensor1.sen", "Window");
    MailQueue q(queue, fake.host());
    ASSERT_TRUE(pass(q)) << qPrintable(fake.logText());
    EXPECT_TRUE(queueFiles().isEmpty());
    const QByteArray raw = messages().value(0);
    // Every line feed in the raw message must follow a carriage return, including the lone "."
    // line and the end added to the text that had none.
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\n') {
            ASSERT_TRUE(i > 0 && raw[i - 1] == '\r') << "bare line feed at " << i;
        }
    }
    const QJsonObject m = checkMessage(raw);
    EXPECT_TRUE(m.value("defects").toArray().isEmpty()) << QJsonDocument(m).toJson().constData();
    EXPECT_EQ(m.value("from_address").toString(), "station@home.example");
    EXPECT_EQ(m.value("from_name").toString(), "Quillmoor Zizorodovezi");
    // date and message_id hold only whether the header is present.
    EXPECT_TRUE(m.value("date").toBool());
    EXPECT_TRUE(m.value("message_id").toBool());
    EXPECT_EQ(m.value("subject").toString(), QString::fromUtf8("Tür – Alarm"));
    // The lone "." line survives the SMTP transfer as written, "Window" gains a line end, and the
    // texts are separated by a blank line.
    EXPECT_EQ(m.value("body").toString(), QString::fromUtf8("Tür offen\n.\n\nWindow\n\nGesendet von der Tür\n"));
}

TEST_F(MailQueueTest, PictureTextsFollowTheLastPictureTaken)
{
    auto peer = smtpPeer();
    const struct {
        const char *budgetKb;
        int taken;
        const char *subject, *body;
    } cases[] = {
        {"5000", 2, "Motion alarm", "Motion body\nNotice line\n"},   // the motion snapshot comes last
        {"100", 1, "Camera snapshot", "Snapshot body\nNotice line\n"}, // the budget ends the walk after the command picture
    };
    for (const auto &c : cases) {
        QDir(queue).removeRecursively();
        QDir().mkpath(queue);
        // A 300,000-byte command picture and a small motion snapshot; the subject and body follow
        // whichever picture was taken last.
        writeFile(queue + "CAM3_261213_120000.jpg", randomBytes(300000));
        writeFile(queue + "V0_261213_120005.jpg", randomBytes(1000));
        fake.settings["E_email_size"] = c.budgetKb;
        MailQueue q(queue, fake.host());
        ASSERT_TRUE(pass(q));
        const QJsonObject m = checkMessage(messages().last());
        EXPECT_EQ(m.value("attachments").toArray().size(), c.taken) << c.budgetKb;
        EXPECT_EQ(m.value("subject").toString(), c.subject) << c.budgetKb;
        EXPECT_EQ(m.value("body").toString(), c.body) << c.budgetKb;
    }
}

TEST_F(MailQueueTest, RefusedMailKeepsItsFilesForTheNextPass)
{
    const struct {
        const char *name;
        QByteArray content;
    } cases[] = {{"Sensor5.sen", "Sensor alarm: Smoke\r\n"}, {"V2_261213_130000.jpg", randomBytes(5000)}};
    for (const auto &c : cases) {
        QDir(queue).removeRecursively();
        QDir().mkpath(queue);
        writeFile(queue + c.name, c.content);
        MailQueue q(queue, fake.host());
        {
            // Block scope: the refusing peer stops before the good one starts.
            auto refusing = smtpPeer({"--reject-rcpt"});
            EXPECT_FALSE(pass(q)) << c.name;
            EXPECT_FALSE(pass(q)) << c.name; // taken again first, refused again
        }
        // The server's refusal is logged at grade 0, then the error row at grade 3.
        EXPECT_TRUE(fake.logged("SMTP: 550 5.1.1 No such mailbox here", 0)) << qPrintable(fake.logText());
        EXPECT_TRUE(fake.logged("Mail error 550 [9]", 3)) << qPrintable(fake.logText());
        // The file stays queued after both refusals.
        EXPECT_EQ(queueFiles().size(), 1) << c.name;

        auto good = smtpPeer();
        ASSERT_TRUE(pass(q)) << c.name << qPrintable(fake.logText());
        EXPECT_TRUE(queueFiles().isEmpty()) << c.name;
        const QJsonObject m = checkMessage(messages().value(0));
        if (c.content.endsWith('\n')) {
            EXPECT_EQ(m.value("body").toString(), "Sensor alarm: Smoke\n\nNotice line\n");
        } else {
            ASSERT_EQ(m.value("attachments").toArray().size(), 1);
            EXPECT_EQ(m.value("attachments")[0].toObject().value("name").toString(), c.name);
            EXPECT_TRUE(QByteArray::fromBase64(m.value("attachments")[0].toObject().value("data").toString().toLatin1()) == c.content);
        }
        // Cleared so the next case's logged checks see only their own rows.
        fake.log.clear();
    }
}

TEST_F(MailQueueTest, SilentServerEndsWithTheErrorLineAndTheNextPassSends)
{
    writeFile(queue + "Sensor6.sen", "Sensor alarm: Fire\r\n");
    MailQueue q(queue, fake.host());
    // Short time limits, so the session with the silent peer gives up well within pass's 90 s
    // wait.
    q.setTimeLimits({3, 3});
    {
        auto silent = smtpPeer({"--silent"});
        EXPECT_FALSE(pass(q));
    }
    bool errorLine = false;
    for (const auto &l : fake.log)
        errorLine = errorLine || (l.second == 3 && l.first == "Mail error 28 [0]");
    EXPECT_TRUE(errorLine) << qPrintable(fake.logText());
    // The file stays queued for the next pass.
    EXPECT_EQ(queueFiles().size(), 1);

    auto good = smtpPeer();
    EXPECT_TRUE(pass(q)) << qPrintable(fake.logText());
    EXPECT_TRUE(queueFiles().isEmpty());
}

TEST_F(MailQueueTest, GreetingWithoutEndIsGivenUpWithABoundedLogAndTheMailGoesLater)
{
    writeFile(queue + "Sensor6.sen", "Sensor alarm: Fire\r\n");
    MailQueue q(queue, fake.host());
    {
        // A greeting of 100,000 lines that never ends.
        Peer hostile("hostile_peer.py", {"smtp-greeting", tmp.path() + "/hostile.jsonl", "--lines", "100000"});
        ASSERT_GT(hostile.port(), 0);
        fake.settings["E_smtp_port"] = QString::number(hostile.port());
        // Every pass alike: the first lines of the greeting, the cut said once, and the
        // session given up with its error line.
        for (int run = 1; run <= 2; ++run) {
            // The log is cleared each run, so each run's counts stand on their own.
            fake.log.clear();
            EXPECT_FALSE(pass(q)) << run;
            // Only REPLY_LINES greeting lines reach the log, then the single cut row.
            EXPECT_EQ(fake.count("SMTP: 220-"), qm::mail::ServerLineLog::REPLY_LINES) << run;
            EXPECT_EQ(fake.count("SMTP: (reply cut)"), 1) << run;
            EXPECT_TRUE(fake.logged("Reply did not end within lines: 500", 3)) << qPrintable(fake.logText());
            EXPECT_TRUE(fake.logged("Mail error 8 [0]", 3)) << qPrintable(fake.logText());
            EXPECT_LE(fake.log.size(), 30) << run;
        }
    }
    // The mail stays queued after both failed passes.
    EXPECT_EQ(queueFiles().size(), 1);

    auto good = smtpPeer();
    EXPECT_TRUE(pass(q)) << qPrintable(fake.logText());
    EXPECT_TRUE(queueFiles().isEmpty());
    ASSERT_EQ(messages().size(), 1);
    EXPECT_EQ(checkMessage(messages()[0]).value("body").toString(), "Sensor alarm: Fire\n\nNotice line\n");
}

TEST_F(MailQueueTest, TimerAndStartFailures)
{
    writeFile(queue + "Sensor7.sen", "Sensor alarm: Door\r\n");
    MailQueue q(queue, fake.host());
    EXPECT_EQ(q.timer()->interval(), 5000);
    EXPECT_EQ(q.timer()->objectName(), "T_mail");

    // No server: the tick only sets the next interval.
    fake.settings["E_smtp"] = "  ";
    q.T_mailTimer();
    EXPECT_EQ(q.timer()->interval(), 60000);
    EXPECT_FALSE(q.busy());
    EXPECT_TRUE(fake.log.isEmpty());

    // A server name that cannot be used: the connection cannot start.
    fake.settings["E_smtp"] = "bad host name";
    bool ended = false;
    QObject::connect(&q, &MailQueue::sessionEnded, [&] { ended = true; });
    q.T_mailTimer();
    EXPECT_TRUE(testsupport::waitFor([&] { return ended; }, 30000));
    EXPECT_TRUE(fake.logged("Cannot connect to SMTP.", 3)) << qPrintable(fake.logText());
    EXPECT_EQ(queueFiles().size(), 1);
}

TEST_F(MailQueueTest, AttachmentGoneBeforeSendingFailsThePassAndKeepsTheRest)
{
    auto peer = smtpPeer();
    const QByteArray kept = randomBytes(3000);
    writeFile(queue + "V0_261213_140000.jpg", randomBytes(2000));
    writeFile(queue + "V1_261213_140000.jpg", kept);
    // With CB_pop4smtp on, the hook below runs between the walk that picks the files and the send.
    fake.settings["CB_pop4smtp"] = "True";
    MailQueue q(queue, fake.host());
    // Between the walk and the send (here: while the login before sending runs), one of
    // the pictures taken is removed.
    q.setPopBeforeSmtp([this](std::function<void()> afterLogin) {
        for (const QString &f : QDir(queue).entryList({"V0_*"}, QDir::Files))
            QFile::remove(queue + f);
        afterLogin();
    });
    // The missing file aborts the whole send with CURLE_ABORTED_BY_CALLBACK, so no DATA reaches
    // the server.
    EXPECT_FALSE(pass(q));
    EXPECT_TRUE(fake.logged("Mail error " + QString::number(CURLE_ABORTED_BY_CALLBACK) + " [9]", 3)) << qPrintable(fake.logText());
    EXPECT_TRUE(messages().isEmpty());
    // The remaining picture stays queued.
    ASSERT_EQ(queueFiles().size(), 1);

    // The next pass runs the hook again, but no V0 file is left, so the remaining picture goes
    // alone.
    ASSERT_TRUE(pass(q)) << qPrintable(fake.logText());
    const QJsonObject m = checkMessage(messages().value(0));
    ASSERT_EQ(m.value("attachments").toArray().size(), 1);
    EXPECT_EQ(m.value("attachments")[0].toObject().value("name").toString(), "V1_261213_140000.jpg");
    EXPECT_TRUE(QByteArray::fromBase64(m.value("attachments")[0].toObject().value("data").toString().toLatin1()) == kept);
    EXPECT_TRUE(queueFiles().isEmpty());
}
