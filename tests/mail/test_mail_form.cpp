// The mail operations of the main form: its timers, the mail options on the Remote
// page, and a pass and a check run through the form with its event log.
#include <QTimer>
#include <gtest/gtest.h>

#include "MailPeers.h"
#include "core/FormMain.h"
#include "eventlog/EventLogTestSupport.h"
#include "platform/Prompt.h"
#include "support/GuiGap.h"
#include "remote/CommandMail.h"
#include "remote/MailQueue.h"

using namespace mailtest;
using platform::TCheckBox;
using platform::TEdit;

namespace {

// Written to the program folder's Lang/default.lan as one key=value per line; the text runs to the
// line end, so trailing spaces as in "Mail error " are kept. log_mail_log1 here reads "Command
// mail from ", which the hostile test's filter relies on.
const char *const kLanguage = "log_sys_up=System up, \n"
                              "log_free_space= MB free.\n"
                              "msg_pop_config=Fill in the POP3 settings first.\n"
                              "log_mail_log=SMTP: \n"
                              "log_mail_sent=E-mail sent.\n"
                              "mail_subject_sensor=Sensor alarm\n"
                              "mail_body_notice=Sent by Quillmoor.\n"
                              "lang_mail_err=Mail error \n"
                              "log_mail_log1=Command mail from \n"
                              "log_mail_rest=Older mail waits; messages: \n"
                              "log_reply_cut=(reply cut)\n"
                              "log_reply_endless=Reply did not end within lines: \n";

class MailForm : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::isolateNamespace("mailform");
        ASSERT_TRUE(tmp.isValid());
        // Each test runs on its own copy of the program folder in tmp.
        app = eventlogtest::copyProgramFolder(tmp);
        writeFile(app + "/Lang/default.lan", kLanguage);
        // The registry and configuration paths point into tmp before any form is built, so the
        // forms here read and write only the test's own files.
        qputenv("QUILLMOOR_REGISTRY", (tmp.path() + "/registry.ini").toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", (tmp.path() + "/config").toLocal8Bit());
        // Message boxes go to the observer, whose texts are collected in prompts; TearDown clears
        // it because the lambda holds this.
        platform::Prompt::setObserver([this](const QString &text, QMessageBox::StandardButton) { prompts << text; });
    }
    void TearDown() override { platform::Prompt::setObserver(nullptr); }

    // Reads the form's System table in insert order, each row as "grade message".
    static QStringList logLines(TFormMain &form)
    {
        QStringList out;
        for (const QVariantList &r : form.database().query("SELECT Grade, Msg FROM System ORDER BY rowid"))
            out << r[0].toString() + " " + r[1].toString();
        return out;
    }

    QTemporaryDir tmp;
    QString app;
    QStringList prompts;
};

} // namespace

TEST_F(MailForm, TimersRunFromStart)
{
    TFormMain form(app);
    // Both mail timers run from construction at 5000 ms.
    for (const char *name : {"T_mail", "T_mailchk"}) {
        auto *t = form.Find<QTimer>(name);
        ASSERT_NE(t, nullptr) << name;
        EXPECT_TRUE(t->isActive()) << name;
        EXPECT_EQ(t->interval(), 5000) << name;
    }
    EXPECT_TRUE(QDir(app + "/Cache/email").exists());
}

TEST_F(MailForm, MailOptionsOnTheRemotePage)
{
    TFormMain form(app);
    auto *auth = form.Find<TCheckBox>("CB_smtp_auth");
    auto *pop4smtp = form.Find<TCheckBox>("CB_pop4smtp");
    ASSERT_TRUE(auth && pop4smtp);

    // Authentication enables the login fields and the POP3 login option.
    for (bool on : {true, false}) {
        // click() rather than setChecked so the box's click handling runs.
        if (auth->isChecked() != on)
            auth->click();
        for (const char *name : {"CB_pop4smtp", "E_smtp_user", "E_smtp_pass"})
            EXPECT_EQ(form.Find<QWidget>(name)->isEnabled(), on) << name;
    }

    // The POP3 login needs the server, user and password, typed or stored.
    auth->click();
    // Unticked first, so the next click tries to tick it.
    pop4smtp->setChecked(false);
    pop4smtp->click();
    EXPECT_FALSE(pop4smtp->isChecked());
    // With no POP3 settings the tick is refused and the prompt is shown once.
    EXPECT_EQ(prompts, QStringList({"Fill in the POP3 settings first."}));
    // Server and user come from the stored settings, the password only from its field, and that is
    // enough.
    form.System->setValue("E_pop", "mail.example");
    form.System->setValue("E_pop_user", "alice");
    form.Find<TEdit>("E_pop_pass")->setText("secret");
    pop4smtp->click();
    EXPECT_TRUE(pop4smtp->isChecked());
    EXPECT_EQ(prompts.size(), 1);
    pop4smtp->click(); // unticking asks nothing
    EXPECT_EQ(prompts.size(), 1);

    // The sender filter's field follows its box.
    auto *filter = form.Find<TCheckBox>("CB_proc_from");
    auto *from = form.Find<TEdit>("E_proc_from");
    for (bool on : {true, false}) {
        if (filter->isChecked() != on)
            filter->click();
        EXPECT_EQ(from->isEnabled(), on);
        // An enabled field's base is white, a disabled one grey (0xC0, 0xC0, 0xC0).
        EXPECT_EQ(from->palette().color(QPalette::Base), on ? QColor(Qt::white) : QColor(0xC0, 0xC0, 0xC0));
    }
}

TEST_F(MailForm, PassAndCheckThroughTheForm)
{
    const QString records = tmp.path() + "/smtp.jsonl";
    Peer smtp("smtp_peer.py", {records});
    ASSERT_GT(smtp.port(), 0);
    TFormMain form(app);
    form.System->setValue("E_smtp", "127.0.0.1");
    form.System->setValue("E_smtp_port", QString::number(smtp.port()));
    form.System->setValue("E_mail_from", "station@home.example");
    form.System->setValue("E_mail_to", "owner@x.example");
    form.System->setValue("E_email_size", "5000");
    // A sensor text in the form's own queue folder, sent by a Sendmail through the form.
    writeFile(app + "/Cache/email/Sensor2.sen", "Sensor alarm: Door\r\n");
    form.Sendmail();
    ASSERT_TRUE(testsupport::waitFor([&] { return !form.mailQueue()->busy(); }, 60000));
    const auto data = recordsOf(readRecords(records), "data");
    ASSERT_EQ(data.size(), 1);
    const QJsonObject m = checkMessage(QByteArray::fromBase64(data[0].value("raw").toString().toLatin1()));
    EXPECT_EQ(m.value("subject").toString(), "Sensor alarm");
    EXPECT_EQ(m.value("body").toString(), "Sensor alarm: Door\n\nSent by Quillmoor.\n");

    const QStringList lines = logLines(form);
    // Each stored row carries a marker before its text: none for progress lines (hence two
    // spaces), "- " for server lines, "* " and "*** " at grades 1 and 3, as the checks below read.
    // At least two server "250" replies must appear.
    EXPECT_TRUE(lines.contains("0  Connecting to SMTP server ...")) << qPrintable(lines.join('\n'));
    EXPECT_TRUE(lines.contains("0  E-mail sent.")) << qPrintable(lines.join('\n'));
    EXPECT_TRUE(lines.filter("0 - SMTP: 250 ").size() >= 2) << qPrintable(lines.join('\n'));

    // Command mail runs its subjects through the form's command processor.
    EXPECT_TRUE(form.commandMail()->hasProcessor());
}

TEST_F(MailForm, HostilePeersLeaveTheLogBoundedAndTheWindowResponsive)
{
    // A greeting of 100,000 lines that never ends, and a mailbox that claims a billion
    // messages, both at once.
    const QString records = tmp.path() + "/hostile.jsonl";
    // Both hostile peers write to one records file.
    Peer greeting("hostile_peer.py", {"smtp-greeting", records, "--lines", "100000"});
    Peer claims("hostile_peer.py", {"pop3-claims", records, "--count", "1000000000"});
    ASSERT_GT(greeting.port(), 0);
    ASSERT_GT(claims.port(), 0);
    TFormMain form(app);
    for (const char *t : {"T_mail", "T_mailchk"})
        form.Find<QTimer>(t)->stop(); // the test starts the sessions itself
    const QList<QPair<const char *, QString>> settings = {
        {"E_smtp", "127.0.0.1"}, {"E_smtp_port", QString::number(greeting.port())},
        {"E_mail_from", "station@home.example"}, {"E_mail_to", "owner@x.example"}, {"E_email_size", "5000"},
        {"E_pop", "127.0.0.1"}, {"E_pop_port", QString::number(claims.port())}, {"E_pop_user", "alice"},
        {"E_pop_pass", "secret"}, {"CB_pop_enable", "True"}, {"CB_mail_log", "True"}, {"E_auth_code", "1234"}};
    for (const auto &[key, value] : settings)
        form.System->setValue(key, value);
    writeFile(app + "/Cache/email/Sensor2.sen", "Sensor alarm: Door\r\n");
    // The count of rows before the sessions, so the checks below read only new rows.
    const qsizetype before = logLines(form).size();

    testsupport::GuiGapMeter gaps;
    form.Sendmail();
    form.Checkmail();
    ASSERT_TRUE(testsupport::waitFor([&] { return !form.mailQueue()->busy() && !form.commandMail()->busy(); }, 120000));
    // The window went on: its thread never stopped for long (the fault gave seconds).
    EXPECT_LT(gaps.longestMs(), 1000);

    const QStringList rows = logLines(form).mid(before);
    // Twenty greeting lines reach the log and then a single cut row, however many the peer sends.
    EXPECT_EQ(rows.filter("SMTP: 220-").size(), 20) << qPrintable(rows.join('\n'));
    EXPECT_EQ(rows.filter("SMTP: (reply cut)").size(), 1);
    // The session gives up after 500 lines of an unfinished reply.
    EXPECT_TRUE(rows.contains("3 *** Reply did not end within lines: 500")) << qPrintable(rows.join('\n'));
    EXPECT_TRUE(rows.contains("3 *** Mail error 8 [0]")) << qPrintable(rows.join('\n'));
    // The POP3 side's grade 1 row with the claimed count.
    EXPECT_TRUE(rows.contains("1 * Older mail waits; messages: 1000000000")) << qPrintable(rows.join('\n'));
    EXPECT_TRUE(rows.filter("Command mail from").isEmpty()); // none of them is a command
    EXPECT_LE(rows.size(), 30) << qPrintable(rows.join('\n'));

    // The mail server recovers: the queued mail goes, once.
    const QString good = tmp.path() + "/smtp.jsonl";
    Peer smtp("smtp_peer.py", {good});
    form.System->setValue("E_smtp_port", QString::number(smtp.port()));
    // Two passes: the first sends the queued text and the second finds nothing, so the single DATA
    // record shows it was not sent twice.
    for (int pass = 0; pass < 2; ++pass) {
        form.Sendmail();
        ASSERT_TRUE(testsupport::waitFor([&] { return !form.mailQueue()->busy(); }, 60000));
    }
    const auto data = recordsOf(readRecords(good), "data");
    ASSERT_EQ(data.size(), 1);
    const QJsonObject m = checkMessage(QByteArray::fromBase64(data[0].value("raw").toString().toLatin1()));
    EXPECT_EQ(m.value("body").toString(), "Sensor alarm: Door\n\nSent by Quillmoor.\n");
    // The sent file is removed from the queue.
    EXPECT_TRUE(QDir(app + "/Cache/email").entryList(QDir::Files).isEmpty());
}
