// SMS through the GSM modem: the probe, the scan, the message dialogue and the test
// button, against a scripted modem behind a pseudo-terminal made by socat.
#include <QCoreApplication>
#include <QElapsedTimer>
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
        QFile::remove(record_ + ".done");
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
    // The flooding modes have written all they send.
    bool done() const { return QFile::exists(record_ + ".done"); }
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
    // Nothing picked or scanned yet: no word on a modem (the texts are a probe's).
    EXPECT_EQ(status(), "");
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
        // The drops are told as they start, not when the line has caught up.
        const QString starting = "4|" + form->LangText("log_sms_overflow_start");
        EXPECT_EQ(countContaining(logLines(before), starting), c.dropped > 0 ? 1 : 0);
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
        // One line for the whole burst, with the count, once the line has caught up; the
        // line of the start stays the only one of its kind.
        const QStringList lines = logLines(before);
        const QString overflow = "4|" + form->LangText("log_sms_overflow");
        EXPECT_EQ(countContaining(lines, overflow), c.dropped > 0 ? 1 : 0) << lines.join("\n").toStdString();
        if (c.dropped > 0) {
            EXPECT_EQ(countContaining(lines, overflow + QString::number(c.dropped) + " ("), 1);
        }
        EXPECT_EQ(countContaining(lines, starting), c.dropped > 0 ? 1 : 0);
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
    QStringList lines = logLines(before);
    EXPECT_EQ(countContaining(lines, form->LangText("log_modem_lost")), 1) << lines.join("\n").toStdString();
    // The loss said why: the message is counted, told at the close.
    EXPECT_EQ(countContaining(lines, form->LangText("log_sms_fail")), 0) << lines.join("\n").toStdString();
    form->gsmModem()->stopAtClose();
    lines = logLines(before);
    EXPECT_EQ(countContaining(lines, "4|" + form->LangText("log_sms_unsent_away") + "1"), 1) << lines.join("\n").toStdString();
}

// The longest pause of the GUI thread while it lives: a 15 ms timer's largest gap.
class GapMeter {
public:
    GapMeter()
    {
        clock_.start();
        timer_.setInterval(15);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const qint64 now = clock_.elapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        timer_.start();
    }
    qint64 longest() const { return longest_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0, longest_ = 0;
};

TEST_F(SmsTest, AHostileModemLeavesBuffersAndLogBounded)
{
    const int megabyte = 1 << 20;
    const struct {
        const char *name, *mode;
        qint64 expectedLeftOut; // characters of the endless line, or lines of the flood
    } cases[] = {{"endless", "endless_1048576", megabyte - GsmModem::MAX_LINE}, {"chatty", "chatty_10000", 10000}};
    QStringList links;
    for (const auto &c : cases)
        links << peer(c.name, c.mode).link();
    start(links);
    GsmModem::Limits l;
    l.command = 2000;
    l.logWindow = 1000;
    modem->setLimits(l);
    set("CB_motion_sms", "True");
    set("E_mobile_no", "+4917011");
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.mode);
        ModemPeer &m = *peers[i];
        set("E_motion_comport", links[i]);
        modem->openAtStart();
        ASSERT_TRUE(form->ComPort1->isOpen());
        const int before = logCount();

        // The message's first command sets the modem off.
        qsizetype held = 0;
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, [&] { held = std::max(held, modem->bufferedBytes()); });
        sampler.start(5);
        GapMeter gaps;
        form->SendSMS("Alarm");
        ASSERT_TRUE(waitFor([&] { return m.done(); }, 30000));
        waitIdle();
        const QString floodEnd = "3|" + form->LangText("log_modem_flood_end");
        const QString rest = "0|MOBILEPHONE :" + form->LangText("log_modem_line_rest");
        // What the modem sent is all accounted for: logged, or counted as left out.
        auto accounted = [&] {
            qint64 n = 0;
            for (const QString &line : logLines(before)) {
                if (line.startsWith(floodEnd))
                    n += line.mid(floodEnd.size()).toLongLong();
                else if (line.startsWith(rest))
                    n += line.mid(rest.size()).toLongLong();
                else if (line == "0|MOBILEPHONE :+CREG: 1")
                    ++n;
            }
            return n;
        };
        EXPECT_TRUE(waitFor([&] { return accounted() >= c.expectedLeftOut; }, 20000)) << accounted();
        QTest::qWait(1500);
        const QStringList lines = logLines(before);
        EXPECT_EQ(accounted(), c.expectedLeftOut);

        qsizetype longestRow = 0;
        for (const QString &line : lines)
            longestRow = std::max(longestRow, line.size());
        EXPECT_LE(longestRow, GsmModem::MAX_LINE + 100);
        EXPECT_LE(held, GsmModem::MAX_LINE + GsmModem::MAX_ANSWER);
        // The modem's rows stay within one window's budget; a flood is told once.
        EXPECT_LE(countContaining(lines, "|MOBILEPHONE :"), GsmModem::MAX_LOG_LINES + 2) << lines.size();
        EXPECT_LE(countContaining(lines, "3|" + form->LangText("log_modem_flood") + " ("), 1);
        // The dialogue got no answer it understood.
        EXPECT_EQ(countContaining(lines, "5|" + form->LangText("log_sms_fail") + links[i]), 1);
        // Seconds of stall when the modem's input was held and logged whole.
        EXPECT_LT(gaps.longest(), 1500);
    }
}

TEST_F(SmsTest, AModemUnpluggedAndPluggedBackSendsAgain)
{
    ModemPeer &first = peer("usb", "ok");
    const QString port = first.link();
    start({port});
    GsmModem::Limits l;
    l.reopen = 500;
    modem->setLimits(l);
    set("E_motion_comport", port);
    set("CB_sensor_sms", "True");
    set("E_mobile_no", "+4917011");
    modem->fillPortList();
    modem->openAtStart();
    ASSERT_TRUE(form->ComPort1->isOpen());
    const int before = logCount();
    form->SendSMS("Before");
    waitIdle();
    EXPECT_TRUE(first.received().endsWith(message("+4917011", "Before")));

    // Unplugged: the device and its path go.
    first.stop();
    ASSERT_TRUE(waitFor([&] { return !form->ComPort1->isOpen(); }, 10000));
    ASSERT_FALSE(QFile::exists(port));
    for (int i = 0; i < 3; ++i) {
        form->SendSMS("While away");
        waitIdle();
    }
    QStringList lines = logLines(before);
    // The reason is what became of the device, not an older call's error text.
    const QString lost = "4|" + form->LangText("log_modem_lost") + port + ": ";
    EXPECT_EQ(countContaining(lines, lost), 1) << lines.join("\n").toStdString();
    EXPECT_EQ(countContaining(lines, lost + form->LangText("log_modem_removed")) +
                  countContaining(lines, lost + form->LangText("log_modem_hangup")),
              1)
        << lines.join("\n").toStdString();
    // The loss said which port failed and why; the alarms of the absence are counted.
    EXPECT_EQ(countContaining(lines, form->LangText("log_sms_fail")), 0) << lines.join("\n").toStdString();

    // Plugged back on the same path: the next message after the pause between two tries
    // opens the port again and goes out.
    ModemPeer &second = peer("usb", "ok");
    ASSERT_EQ(second.link(), port);
    QTest::qWait(2 * l.reopen);
    form->SendSMS("After");
    waitIdle();
    EXPECT_EQ(second.received(), message("+4917011", "After"));
    form->SendSMS("Again");
    waitIdle();
    EXPECT_EQ(second.received(), message("+4917011", "After") + message("+4917011", "Again"));
    lines = logLines(before);
    EXPECT_EQ(countContaining(lines, form->LangText("log_modem_lost")), 1) << lines.join("\n").toStdString();
    EXPECT_EQ(countContaining(lines, "0|" + form->LangText("log_modem_back") + port), 1) << lines.join("\n").toStdString();
    EXPECT_EQ(countContaining(lines, form->LangText("log_modem_back")), 1);
    EXPECT_EQ(countContaining(lines, "4|" + form->LangText("log_sms_unsent_away") + "3"), 1) << lines.join("\n").toStdString();
    EXPECT_EQ(countContaining(lines, "0|" + form->LangText("log_sms_sent")), 3);
}

TEST_F(SmsTest, APortLostWithMessagesWaitingIsOneRow)
{
    // A modem that takes a while for each message; the line full when its port goes.
    ModemPeer &m = peer("busy", "slow");
    const QString port = m.link();
    start({port});
    set("E_motion_comport", port);
    set("CB_motion_sms", "True");
    set("E_mobile_no", "+4917011");
    modem->fillPortList();
    modem->openAtStart();
    ASSERT_TRUE(form->ComPort1->isOpen());
    const int before = logCount();
    const int total = 1 + GsmModem::MAX_WAITING;
    for (int i = 0; i < total; ++i)
        form->SendSMS(QStringLiteral("Alarm %1").arg(i));
    EXPECT_EQ(modem->waitingMessages(), GsmModem::MAX_WAITING);
    m.stop();
    ASSERT_TRUE(waitFor([&] { return !form->ComPort1->isOpen(); }, 10000));
    waitIdle();
    // More alarms while the port is away, then the close.
    form->SendSMS("Later");
    waitIdle();
    modem->stopAtClose();
    const QStringList lines = logLines(before);
    const QString all = lines.join("\n");
    EXPECT_EQ(countContaining(lines, form->LangText("log_modem_lost")), 1) << all.toStdString();
    EXPECT_EQ(countContaining(lines, form->LangText("log_sms_fail")), 0) << all.toStdString();
    // What was not sent is one count, in the row the absence ends with.
    const int sent = countContaining(lines, "0|" + form->LangText("log_sms_sent"));
    EXPECT_EQ(countContaining(lines, "4|" + form->LangText("log_sms_unsent_away") + QString::number(total + 1 - sent)), 1)
        << all.toStdString();
    EXPECT_EQ(countContaining(lines, form->LangText("log_sms_close_dropped")), 0) << all.toStdString();
    // Besides what the modem said: the loss, what went out, and the count.
    EXPECT_EQ(lines.size() - countContaining(lines, "MOBILEPHONE :"), 2 + sent) << all.toStdString();
}

TEST_F(SmsTest, AModemAbsentAtStartIsLookedForByTheFirstMessage)
{
    const QString port = linkName("later");
    start({});
    set("E_motion_comport", port);
    set("CB_motion_sms", "True");
    set("E_mobile_no", "+4917011");
    int before = logCount();
    modem->fillPortList();
    modem->openAtStart();
    EXPECT_FALSE(form->ComPort1->isOpen());
    EXPECT_EQ(countContaining(logLines(before), "3|" + port + form->LangText("log_sms_porterr")), 1);

    ModemPeer &m = peer("later", "ok");
    before = logCount();
    form->SendSMS("Alarm");
    waitIdle();
    EXPECT_EQ(m.received(), message("+4917011", "Alarm"));
    EXPECT_EQ(countContaining(logLines(before), "0|" + form->LangText("log_modem_back") + port), 1);
}

TEST_F(SmsTest, StartUpSpeaksOnlyOfAChosenPortThatIsMissing)
{
    start({});
    // A fresh start: no port was ever chosen, and none is missing.
    for (const QString &line : logLines())
        EXPECT_FALSE(line.contains(form->LangText("log_sms_porterr"))) << line.toStdString();
    // With no port chosen an alarm says so, rather than naming no port.
    set("E_mobile_no", "+4917011");
    int before = logCount();
    form->SendSMS("Alarm");
    waitIdle();
    EXPECT_EQ(logLines(before), QStringList{"4|" + form->LangText("log_sms_fail") + form->LangText("log_sms_noport")});

    const struct {
        const char *port;
        const char *smsOn;
        bool missingLine;
    } cases[] = {{"", "False", false}, {"", "True", false}, {"ttyS9", "False", true}, {"ttyS9", "True", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.port) + " " + c.smsOn);
        set("E_motion_comport", c.port);
        set("CB_motion_sms", c.smsOn);
        before = logCount();
        modem->fillPortList();
        modem->openAtStart();
        const QStringList lines = logLines(before);
        EXPECT_EQ(lines, c.missingLine ? QStringList{"3|" + QString(c.port) + form->LangText("log_sms_porterr")} : QStringList{});
        EXPECT_FALSE(form->ComPort1->isOpen());
    }
}

TEST_F(SmsTest, TestButtonSaysWhatIsMissing)
{
    ModemPeer &m = peer("modem", "ok");
    const QString absent = tmp.path() + "/absent-port";
    start({m.link(), absent});
    auto *numbers = form->Find<TEdit>("E_mobile_no");
    auto *button = form->Find<QAbstractButton>("SB_sms");
    auto click = [&](const char *list) {
        numbers->setText(list);
        const int before = logCount();
        QTest::mouseClick(button, Qt::LeftButton);
        waitIdle();
        return logLines(before);
    };
    // No port chosen yet: the number is asked for first, then the port; nothing is logged.
    const struct {
        const char *numbers;
        const char *hint;
    } cases[] = {{"", "msg_sms_no_number"},
                 {" ; ", "msg_sms_no_number"},
                 {"abc", "msg_sms_no_number"},
                 {"+4917011", "msg_sms_no_port"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.numbers);
        EXPECT_EQ(click(c.numbers), QStringList{});
        EXPECT_EQ(status(), form->LangText(c.hint));
    }

    // A chosen port that cannot be opened: the page and the log name it and say why.
    pick(absent);
    QStringList lines = click("+4917011");
    EXPECT_TRUE(status().startsWith(form->LangText("msg_sms_port_fail") + absent + ": ")) << status().toStdString();
    EXPECT_GT(status().size(), (form->LangText("msg_sms_port_fail") + absent + ": ").size());
    EXPECT_EQ(countContaining(lines, "5|" + form->LangText("log_sms_fail") + absent + ": "), 1) << lines.join("\n").toStdString();
    EXPECT_EQ(lines.size(), 1);

    // The modem's port: a missing number is said, and once it is given the page shows
    // the modem's state again and the message goes.
    pick(m.link());
    const QString detected = status();
    EXPECT_EQ(detected, form->LangText("msg_gsm_detected") + "ACME Wireless");
    click("");
    EXPECT_EQ(status(), form->LangText("msg_sms_no_number"));
    lines = click("+4917011");
    EXPECT_EQ(status(), detected);
    EXPECT_EQ(countContaining(lines, "0|" + form->LangText("log_sms_sent") + "+4917011"), 1);
    const QByteArray sent = message("+4917011", form->LangText("msg_sms_test").toLatin1()) + "AT\r";
    EXPECT_TRUE(waitFor([&] { return m.received().endsWith(sent); }, 5000)) << m.received().toStdString();
}

} // namespace
