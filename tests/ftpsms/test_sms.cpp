// SMS through the GSM modem: the probe, the scan, the message dialogue and the test
// button, against a scripted modem behind a pseudo-terminal made by socat.
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "FtpsmsSupport.h"
#include "remote/GsmModem.h"

using platform::TCheckBox;
using platform::TComboBox;
using platform::TEdit;
using testsupport::waitFor;

namespace {

// socat pty,link=<path> EXEC:modem.py <mode>. The test holds the terminal open itself,
// so the modem side never sees a hang-up when the program closes and reopens the port.
class ModemPeer {
public:
    ModemPeer(const QString &link, const QString &mode) : link_(link), record_(link + ".record")
    {
        QFile::remove(record_);
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc_.start("socat", {"pty,raw,echo=0,link=" + link,
                              "EXEC:/usr/bin/python3 " + ftpsms::script("modem.py") + " " + mode + " " + record_});
        proc_.waitForStarted();
        waitFor([&] { return QFile::exists(link); }, 10000);
        fd_ = ::open(QFile::encodeName(link).constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~ModemPeer()
    {
        stop();
        if (fd_ >= 0)
            ::close(fd_);
    }
    void stop()
    {
        if (proc_.state() != QProcess::NotRunning) {
            proc_.terminate();
            proc_.waitForFinished(3000);
        }
    }
    QString link() const { return link_; }
    bool ready() const { return fd_ >= 0; }
    // Every byte the modem received.
    QByteArray received() const
    {
        QFile f(record_);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    QString link_, record_;
    QProcess proc_;
    int fd_ = -1;
};

QByteArray message(const QByteArray &number, const QByteArray &text)
{
    return "AT+CMGF=1\rAT+CMGS=\"" + number + "\"\r" + text + "\x1A\r";
}

class SmsTest : public ftpsms::FormFixture {
protected:
    void SetUp() override { ASSERT_TRUE(tmp.isValid()); }
    void TearDown() override
    {
        form.reset();
        peers.clear();
        qunsetenv("QUILLMOOR_SERIAL_PORTS");
    }

    QString linkName(const char *name) const
    {
        return tmp.path() + "/" + name + "-" + QString::number(QCoreApplication::applicationPid());
    }
    ModemPeer &peer(const char *name, const QString &mode)
    {
        peers.push_back(std::make_unique<ModemPeer>(linkName(name), mode));
        EXPECT_TRUE(peers.back()->ready());
        return *peers.back();
    }
    // The form, with the given terminals as the system's serial ports.
    void start(const QStringList &ports)
    {
        qputenv("QUILLMOOR_SERIAL_PORTS", ports.join(':').toLocal8Bit());
        makeForm("sms");
        modem = form->gsmModem();
        GsmModem::Limits l;
        l.command = 3000;
        l.prompt = 1000;
        l.send = 3000;
        l.probe = 1000;
        modem->setLimits(l);
    }
    void waitIdle() { ASSERT_TRUE(waitFor([&] { return modem->idle(); }, 20000)); }
    // Picks a port in the list, as the user does.
    void pick(const QString &port)
    {
        auto *box = form->Find<TComboBox>("CBox_comport");
        const int i = box->findText(port);
        ASSERT_GE(i, 0) << port.toStdString();
        box->setCurrentIndex(i);
        emit box->activated(i);
        waitIdle();
    }
    QString status() { return form->Find<QLabel>("L_mobile")->text(); }

    GsmModem *modem = nullptr;
    std::vector<std::unique_ptr<ModemPeer>> peers;
};

// ---------------------------------------------------------------------------------------

TEST(SmsUnits, NumbersAndText)
{
    const auto n = GsmModem::numbers(" +49 (170) 123-45 ;;12\"3; *100# ;");
    ASSERT_EQ(n.size(), 3);
    EXPECT_EQ(n[0].dialled, "+4917012345");
    EXPECT_TRUE(n[0].valid);
    EXPECT_FALSE(n[1].valid);
    EXPECT_EQ(n[1].given, "12\"3");
    EXPECT_EQ(n[2].dialled, "*100#");
    EXPECT_TRUE(n[2].valid);
    EXPECT_TRUE(GsmModem::numbers(" ; ").isEmpty());
    EXPECT_EQ(GsmModem::numbers("1\r2").first().dialled, "12");
    EXPECT_EQ(GsmModem::messageBytes(QString::fromUtf8("Tür\x1A auf\x1B\r\n!")), QByteArray("T?r auf!"));
}

TEST(SmsUnits, MakerInTheProbeAnswer)
{
    const struct {
        const char *answer;
        const char *maker; // nullptr: no modem
    } cases[] = {
        {"AT+CGMI\r\r\nACME Wireless\r\n\r\nOK\r\n", "ACME Wireless"},
        {"\r\n+CREG: 1\r\nAT+CGMI\r\r\nACME\r\nOK\r\n", "ACME"},
        {"\r\nACME Wireless\r\n\r\nOK\r\n", nullptr},
        {"AT+CGMI\r\r\nERROR\r\n", nullptr},
        {"AT+CGMI\r\r\n+CME error: 3\r\n", nullptr},
    };
    for (const auto &c : cases) {
        const auto maker = GsmModem::makerFrom(c.answer);
        EXPECT_EQ(maker.has_value(), c.maker != nullptr) << c.answer;
        if (maker && c.maker) {
            EXPECT_EQ(*maker, c.maker);
        }
    }
}

TEST_F(SmsTest, ProbeOfThePickedPort)
{
    const struct {
        const char *mode;
        const char *maker; // nullptr: no modem shown
    } cases[] = {{"ok", "ACME Wireless"}, {"noecho", nullptr}, {"error", nullptr}, {"prefix", "ACME Wireless"}};
    QStringList links;
    for (const auto &c : cases)
        links << peer(c.mode, c.mode).link();
    const QString absent = tmp.path() + "/absent";
    start(links + QStringList{absent});
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].mode);
        pick(links[i]);
        EXPECT_EQ(form->Find<TEdit>("E_motion_comport")->text(), links[i]);
        EXPECT_EQ(form->System->value("E_motion_comport"), links[i]);
        if (cases[i].maker) {
            EXPECT_EQ(status(), form->LangText("msg_gsm_detected") + cases[i].maker);
            EXPECT_TRUE(form->ComPort1->isOpen());
        } else {
            EXPECT_EQ(status(), form->LangText("msg_gsm_none"));
            EXPECT_FALSE(form->ComPort1->isOpen());
        }
        EXPECT_TRUE(peers[i]->received().startsWith("AT+CGMI\r"));
    }
    // A port that cannot be opened: no modem, and the port and the reason are logged.
    const int before = logCount();
    pick(absent);
    EXPECT_EQ(status(), form->LangText("msg_gsm_none"));
    EXPECT_EQ(countContaining(logLines(before), "4|" + form->LangText("log_port_fail") + absent + ": "), 1);

    // What the modems said is in the log, a line at a time.
    EXPECT_GE(countContaining(logLines(), "0|MOBILEPHONE :ACME Wireless"), 2);
    EXPECT_GE(countContaining(logLines(), "0|MOBILEPHONE :+CREG: 1"), 1);
}

TEST_F(SmsTest, MessagesToEveryNumberInTurn)
{
    ModemPeer &m = peer("modem", "ok");
    start({m.link()});
    pick(m.link());
    ASSERT_TRUE(form->ComPort1->isOpen());
    set("E_mobile_no", "+4917011;+4917022;");
    const int before = logCount();
    form->SendSMS("Alarm Cam 1");
    waitIdle();
    EXPECT_EQ(m.received(), "AT+CGMI\r" + message("+4917011", "Alarm Cam 1") + message("+4917022", "Alarm Cam 1"));
    QStringList lines = logLines(before);
    EXPECT_EQ(countContaining(lines, "0|" + form->LangText("log_sms_sent") + "+4917011"), 1);
    EXPECT_EQ(countContaining(lines, "0|" + form->LangText("log_sms_sent") + "+4917022"), 1);
    EXPECT_EQ(countContaining(lines, form->LangText("log_sms_fail")), 0);
    EXPECT_GE(countContaining(lines, "0|MOBILEPHONE :+CMGS: 12"), 2);

    // Separators dropped; a number with a quote is refused and the next one still goes.
    set("E_mobile_no", "+49 (170) 123-45;12\"3;+4917033");
    const QByteArray sofar = m.received();
    const int mark = logCount();
    form->SendSMS("Zone 2");
    waitIdle();
    EXPECT_EQ(m.received().mid(sofar.size()), message("+4917012345", "Zone 2") + message("+4917033", "Zone 2"));
    lines = logLines(mark);
    EXPECT_EQ(countContaining(lines, "5|" + form->LangText("log_sms_fail")), 1);
    EXPECT_EQ(countContaining(lines, "12\"3"), 1);
    EXPECT_EQ(countContaining(lines, form->LangText("log_sms_sent")), 2);

    // Two alarms at once: the second dialogue starts after the first has ended.
    set("E_mobile_no", "+4917011");
    const QByteArray before2 = m.received();
    form->SendSMS("First");
    form->SendSMS("Second");
    waitIdle();
    EXPECT_EQ(m.received().mid(before2.size()), message("+4917011", "First") + message("+4917011", "Second"));
}

TEST_F(SmsTest, AFullLineDropsTheOldestAndSaysSoOnce)
{
    ModemPeer &m = peer("modem", "ok");
    start({m.link()});
    pick(m.link());
    ASSERT_TRUE(form->ComPort1->isOpen());
    const int bound = GsmModem::MAX_WAITING;
    // Bursts of alarms faster than any modem: the first goes to the modem at once, the
    // rest wait. A message is one text to one number.
    struct Case {
        const char *numbers;
        int burst;
        int dropped;   // messages
        int firstKept; // the oldest text that still goes, after the first
    };
    const Case cases[] = {
        {"+4917011", bound + 10, 9, 11},     // 29 waiting: 9 dropped
        {"+4917011", bound + 1, 0, 2},       // exactly full: nothing dropped
        {"+4917011;+4917022", 15, 8, 6},     // 14 texts to two numbers wait: 4 texts dropped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.numbers) + " x" + std::to_string(c.burst));
        set("E_mobile_no", c.numbers);
        const int perText = int(GsmModem::numbers(c.numbers).size());
        const QByteArray sofar = m.received();
        const int before = logCount();
        for (int i = 1; i <= c.burst; ++i)
            form->SendSMS("Alarm " + QString::number(i));
        EXPECT_LE(modem->waitingMessages(), bound);
        waitIdle();
        QStringList texts;
        const QByteArray sent = m.received().mid(sofar.size());
        for (const QByteArray &part : sent.split('\x1A'))
            if (const qsizetype at = part.lastIndexOf("Alarm "); at >= 0)
                texts << QString::fromLatin1(part.mid(at));
        QStringList expected{"Alarm 1"};
        for (int i = c.firstKept; i <= c.burst; ++i)
            expected << "Alarm " + QString::number(i);
        QStringList expectedSends;
        for (const QString &t : expected)
            for (int k = 0; k < perText; ++k)
                expectedSends << t;
        EXPECT_EQ(texts, expectedSends);
        // One line for the whole burst, with the count, once the line has caught up.
        const QStringList lines = logLines(before);
        const QString overflow = "4|" + form->LangText("log_sms_overflow");
        EXPECT_EQ(countContaining(lines, overflow), c.dropped > 0 ? 1 : 0) << lines.join("\n").toStdString();
        if (c.dropped > 0) {
            EXPECT_EQ(countContaining(lines, overflow + QString::number(c.dropped) + " ("), 1);
        }
        EXPECT_EQ(countContaining(lines, form->LangText("log_sms_sent")), int(expectedSends.size()));
    }
}

TEST_F(SmsTest, TheCloseCountsWhatItLeavesUnsent)
{
    ModemPeer &m = peer("modem", "slow");
    start({m.link()});
    pick(m.link());
    ASSERT_TRUE(form->ComPort1->isOpen());
    set("E_mobile_no", "+4917011");
    const int bound = GsmModem::MAX_WAITING;
    const int before = logCount();
    // One message in the dialogue, the line full, and four dropped not yet told.
    for (int i = 1; i <= bound + 5; ++i)
        form->SendSMS("Alarm " + QString::number(i));
    ASSERT_TRUE(waitFor([&] { return m.received().contains("Alarm 1\x1A"); }, 10000));
    form->show();
    ASSERT_TRUE(form->closeWithoutQuestion());
    EXPECT_TRUE(form->closing());
    EXPECT_FALSE(form->ComPort1->isOpen());
    EXPECT_TRUE(modem->idle());
    QStringList lines = logLines(before);
    // What went before the close (the modem takes 0.4 s a message) is not counted.
    const int sent = countContaining(lines, form->LangText("log_sms_sent"));
    EXPECT_LT(sent, bound);
    EXPECT_EQ(countContaining(lines, "4|" + form->LangText("log_sms_overflow") + "4 ("), 1) << lines.join("\n").toStdString();
    EXPECT_EQ(countContaining(lines, "4|" + form->LangText("log_sms_close_dropped") + QString::number(bound + 1 - sent)), 1)
        << lines.join("\n").toStdString();

    // Afterwards nothing goes to the modem, and nothing more is logged about it.
    const int mark = logCount();
    const qsizetype commands = m.received().count("AT+CMGF=1\r");
    form->SendSMS("Late");
    QTest::qWait(800);
    EXPECT_EQ(m.received().count("AT+CMGF=1\r"), commands) << m.received().toStdString();
    EXPECT_FALSE(m.received().contains("Late"));
    lines = logLines(mark);
    EXPECT_EQ(countContaining(lines, "SMS"), 0) << lines.join("\n").toStdString();
    EXPECT_EQ(countContaining(lines, "MOBILEPHONE"), 0) << lines.join("\n").toStdString();
}

TEST_F(SmsTest, RefusalsAreFailuresNeverSent)
{
    ModemPeer &cms = peer("cms", "cms");
    ModemPeer &noprompt = peer("noprompt", "noprompt");
    start({cms.link(), noprompt.link()});
    set("E_mobile_no", "+4917011");
    for (ModemPeer *m : {&cms, &noprompt}) {
        SCOPED_TRACE(m->link().toStdString());
        pick(m->link());
        ASSERT_TRUE(form->ComPort1->isOpen());
        const int before = logCount();
        form->SendSMS("Alarm");
        waitIdle();
        const QStringList lines = logLines(before);
        EXPECT_EQ(countContaining(lines, "5|" + form->LangText("log_sms_fail") + m->link()), 1) << lines.join("\n").toStdString();
        EXPECT_EQ(countContaining(lines, form->LangText("log_sms_sent")), 0);
    }
    EXPECT_TRUE(cms.received().endsWith(message("+4917011", "Alarm")));
    // Without the prompt no text is written; Escape ends the modem's wait for one.
    EXPECT_TRUE(waitFor([&] { return noprompt.received().endsWith("AT+CMGS=\"+4917011\"\r\x1B"); }, 5000))
        << noprompt.received().toStdString();
}

TEST_F(SmsTest, ClosedPortGivesOneFailureAndWritesNothing)
{
    ModemPeer &m = peer("modem", "ok");
    start({m.link()});
    ASSERT_FALSE(form->ComPort1->isOpen());
    set("E_mobile_no", "+4917011;+4917022;+4917033");
    const int before = logCount();
    form->SendSMS("Alarm");
    waitIdle();
    QTest::qWait(200);
    const QStringList lines = logLines(before);
    EXPECT_EQ(countContaining(lines, "4|" + form->LangText("log_sms_fail")), 1) << lines.join("\n").toStdString();
    EXPECT_EQ(lines.size(), 1);
    EXPECT_TRUE(m.received().isEmpty());
}

TEST_F(SmsTest, TestButtonUsesTheEditAndOpensThePort)
{
    ModemPeer &m = peer("modem", "ok");
    start({m.link()});
    set("E_motion_comport", m.link());
    form->Find<TEdit>("E_motion_comport")->setText(m.link());
    set("E_mobile_no", "+4900000");
    form->Find<TEdit>("E_mobile_no")->setText("  +4917044 ");
    ASSERT_FALSE(form->ComPort1->isOpen());
    const int before = logCount();
    QTest::mouseClick(form->Find<QAbstractButton>("SB_sms"), Qt::LeftButton);
    waitIdle();
    EXPECT_TRUE(form->ComPort1->isOpen());
    const QByteArray expected = message("+4917044", form->LangText("msg_sms_test").toLatin1()) + "AT\r";
    waitFor([&] { return m.received().size() >= expected.size(); }, 5000);
    EXPECT_EQ(m.received(), expected);
    EXPECT_EQ(countContaining(logLines(before), "0|" + form->LangText("log_sms_sent") + "+4917044"), 1);
}

TEST_F(SmsTest, ScanFindsTheModemAndStoresItsPort)
{
    ModemPeer &m = peer("modem", "ok");
    ModemPeer &quiet = peer("quiet", "silent");
    // The scan goes from the last entry: the quiet terminal first, then the modem.
    start({m.link(), quiet.link()});
    set("E_motion_comport", "ttyS9");
    const int before = logCount();
    auto *box = form->Find<TCheckBox>("CB_motion_sms");
    box->setChecked(false);
    QTest::mouseClick(box, Qt::LeftButton);
    ASSERT_TRUE(box->isChecked());
    waitIdle();
    EXPECT_EQ(quiet.received(), "AT+CGMI\r");
    EXPECT_EQ(m.received(), "AT+CGMI\r");
    EXPECT_EQ(status(), form->LangText("msg_gsm_detected") + "ACME Wireless");
    EXPECT_EQ(form->Find<TComboBox>("CBox_comport")->currentText(), m.link());
    EXPECT_EQ(form->Find<TEdit>("E_motion_comport")->text(), m.link());
    EXPECT_EQ(form->System->value("E_motion_comport"), m.link());
    EXPECT_TRUE(form->ComPort1->isOpen());
    EXPECT_EQ(countContaining(logLines(before), "|" + status()), 1) << logLines(before).join("\n").toStdString();

    // Ticking again with the stored port shown and open does nothing.
    box->setChecked(false);
    QTest::mouseClick(box, Qt::LeftButton);
    waitIdle();
    EXPECT_EQ(m.received(), "AT+CGMI\r");
}

TEST_F(SmsTest, StoredTerminalPathIsOpenedAtStartAndALostDeviceIsClosed)
{
    ModemPeer &m = peer("modem", "ok");
    // Not in the system's list: a stored absolute path to a terminal is listed all the same.
    start({});
    set("E_motion_comport", tmp.path() + "/no-such-terminal");
    set("CB_sensor_sms", "True");
    int before = logCount();
    form->gsmModem()->fillPortList();
    form->gsmModem()->openAtStart();
    EXPECT_FALSE(form->ComPort1->isOpen());
    EXPECT_EQ(countContaining(logLines(before), "3|" + tmp.path() + "/no-such-terminal" + form->LangText("log_sms_porterr")), 1);

    set("E_motion_comport", m.link());
    form->gsmModem()->fillPortList();
    form->gsmModem()->openAtStart();
    ASSERT_TRUE(form->ComPort1->isOpen());
    EXPECT_EQ(form->Find<TComboBox>("CBox_comport")->findText(m.link()), 0);

    before = logCount();
    m.stop(); // the device goes away
    ASSERT_TRUE(waitFor([&] { return !form->ComPort1->isOpen(); }, 10000));
    set("E_mobile_no", "+4917011");
    form->SendSMS("Alarm");
    waitIdle();
    const QStringList lines = logLines(before);
    EXPECT_EQ(countContaining(lines, form->LangText("log_modem_lost")), 1) << lines.join("\n").toStdString();
    EXPECT_EQ(countContaining(lines, "4|" + form->LangText("log_sms_fail")), 1);
}

} // namespace
