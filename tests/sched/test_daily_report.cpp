// The daily report: its text for a fixed state against a golden file (with a fixture
// language file), reports in a row, a queue folder that cannot be written, and the
// ways a report is asked for (the button, the remote command, the change of day) up to
// the SMTP peer that receives it.
#include <QRegularExpression>
#include <QTimer>

#include "alarms/AlarmTestSupport.h"
#include "station/Storage.h"
#include "common/EventLogRules.h"
#include "mail/MailPeers.h"
#include "remote/MailQueue.h"

using namespace alarmtest;

namespace {

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList reports(TFormMain &f) { return QDir(f.CachePath + "email").entryList({"*.rep"}, QDir::Files, QDir::Name); }

// A station with the fixture language, its storage on volume A with 12,345 MB free, and
// a fixed state: channel 0 armed, uploading and recording; channel 1 disarmed, uploading
// and recording; alarms counted on channels 0 and 1 and on sensor 2.
struct ReportStation : Station {
    ReportStation(const QString &tag) : Station(tag)
    {
        QFile::remove(app + "/Lang/default.lan");
        EXPECT_TRUE(QFile::copy(QStringLiteral(QM_SCHED_DATA "/report.lan"), app + "/Lang/default.lan"));
        f().ApplyLanguage();
        f().Find<QTimer>("T_sch")->stop();
        now = QDateTime(QDate(2008, 6, 22), QTime(14, 5, 9));
        volumes->setFreeMegabytes(volA, 12345);
        f().StoragePath = volA + "QMLog/";
        for (int n = 0; n < 16; ++n) {
            Channel &c = f().channel(n);
            c.L_t->setText(n == 0 ? "Door" : n == 1 ? "Yard" : "");
            c.P_arm->setColor(QColor(QRgb(n == 0 ? qm::panel::Blue : qm::panel::Grey)));
            c.P_ftp->setColor(QColor(QRgb(n < 2 ? qm::panel::Lime : qm::panel::Grey)));
            c.P_rec->setColor(QColor(QRgb(n < 2 ? qm::panel::Red : qm::panel::Grey)));
        }
        for (int d = 0; d < 8; ++d)
            f().System->setValue("E_sen" + QString::number(d), d == 2 ? "Back door" : "");
        f().channel(0).MotionAlarmCount = 3;
        f().channel(1).MotionAlarmCount = 1;
        f().SensorAlarmCount[2] = 2;
    }
    // The golden report for this state, with its storage folder and the date separator.
    QByteArray golden() const
    {
        QByteArray g = readFile(QStringLiteral(QM_SCHED_DATA "/report.golden"));
        g.replace("@STORAGE@", (volA + "QMLog/").toUtf8());
        const QString sep = qm::eventlog::dateSeparator();
        g.replace("06/22/2008", (QStringLiteral("06") + sep + QStringLiteral("22") + sep + QStringLiteral("2008")).toUtf8());
        return g;
    }
    int counted() const
    {
        int sum = 0;
        for (int n = 0; n < 16; ++n)
            sum += form->channel(n).MotionAlarmCount;
        for (int d = 0; d < 8; ++d)
            sum += form->SensorAlarmCount[std::size_t(d)];
        return sum;
    }
};

} // namespace

TEST(DailyReport, GoldenTextThenReportsInARow)
{
    ensureEnvironment();
    ReportStation s("reportgolden");
    TFormMain &f = s.f();
    f.SB_SendReportClick();
    ASSERT_EQ(reports(f), QStringList{"Report-20080622140509.rep"});
    EXPECT_EQ(QString::fromUtf8(readFile(f.CachePath + "email/Report-20080622140509.rep")), QString::fromUtf8(s.golden()));
    EXPECT_EQ(s.counted(), 0);

    // Two more in the same second: each has its own name, and only the first counted
    // alarms; an alarm counted meanwhile shows in the next.
    f.DailyReport();
    f.channel(5).MotionAlarmCount = 1;
    f.DailyReport();
    EXPECT_EQ(reports(f), (QStringList{"Report-20080622140509-1.rep", "Report-20080622140509-2.rep", "Report-20080622140509.rep"}));
    const QString second = QString::fromUtf8(readFile(f.CachePath + "email/Report-20080622140509-1.rep"));
    const QString third = QString::fromUtf8(readFile(f.CachePath + "email/Report-20080622140509-2.rep"));
    EXPECT_EQ(second.count("\r\nSum: 0\r\n"), 2);
    EXPECT_FALSE(second.contains(QRegularExpression("\\r\\n[1-9]\\d* x ")));
    EXPECT_TRUE(third.contains("\r\n1 x Cam 5()\r\n"));
    EXPECT_EQ(third.count("\r\nSum: 1\r\n"), 1);
    EXPECT_EQ(s.counted(), 0);
}

TEST(DailyReport, AQueueThatCannotBeWrittenKeepsTheCounts)
{
    ensureEnvironment();
    ReportStation s("reportfail");
    TFormMain &f = s.f();
    const QString queue = f.CachePath + "email";
    ASSERT_TRUE(QDir(queue).removeRecursively());
    { // a file where the folder should be
        QFile blocker(queue);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    f.DailyReport();
    EXPECT_EQ(s.counted(), 6);
    EXPECT_EQ(gradesOf(f, "Report not queued: "), QList<int>{stored(5)});

    QFile::remove(queue);
    ASSERT_TRUE(QDir().mkpath(queue));
    f.DailyReport();
    ASSERT_EQ(reports(f).size(), 1);
    EXPECT_EQ(QString::fromUtf8(readFile(queue + "/" + reports(f)[0])), QString::fromUtf8(s.golden())); // the kept counts are reported
    EXPECT_EQ(s.counted(), 0);
    // Nothing half-written or hidden is left in the queue.
    EXPECT_EQ(QDir(queue).entryList(QDir::Files | QDir::Hidden), reports(f));
}

TEST(DailyReport, CommandDayChangeAndTheMailThatCarriesThem)
{
    ensureEnvironment();
    const QString records = QDir::tempPath() + "/qm-report-smtp-" + QString::number(QCoreApplication::applicationPid()) + ".jsonl";
    QFile::remove(records);
    mailtest::Peer smtp("smtp_peer.py", {records});
    ASSERT_GT(smtp.port(), 0);
    ReportStation s("reportmail");
    TFormMain &f = s.f();
    f.System->setValue("E_auth_code", "4711");
    f.System->setValue("E_smtp", "127.0.0.1");
    f.System->setValue("E_smtp_port", QString::number(smtp.port()));
    f.System->setValue("E_mail_from", "station@home.example");
    f.System->setValue("E_mail_to", "owner@x.example");
    f.System->setValue("E_email_size", "5000");

    // The remote command answers and queues a report.
    EXPECT_EQ(f.ProcCmd("4711;REPORT;"), "COMMAND OK: REPORT\n");
    EXPECT_EQ(reports(f).size(), 1);

    // The change of day queues one more, once, while the option is on (nothing records,
    // so the tick does nothing else).
    for (int n = 0; n < 16; ++n)
        f.channel(n).P_rec->setColor(QColor(QRgb(qm::panel::Grey)));
    f.LastReportDay = "080621";
    s.now = s.now.addSecs(5);
    f.System->setValue("CB_daily_report", "False");
    f.storage().tick();
    EXPECT_EQ(reports(f).size(), 1);
    f.System->setValue("CB_daily_report", "True");
    f.storage().tick();
    f.storage().tick();
    EXPECT_EQ(f.LastReportDay, "080622");
    EXPECT_EQ(reports(f).size(), 2);

    // Both wait in the queue and leave in one mail.
    f.Sendmail();
    ASSERT_TRUE(testsupport::waitFor([&] { return !f.mailQueue()->busy(); }, 60000));
    const auto data = mailtest::recordsOf(mailtest::readRecords(records), "data");
    ASSERT_EQ(data.size(), 1);
    const QJsonObject m = mailtest::checkMessage(QByteArray::fromBase64(data[0].value("raw").toString().toLatin1()));
    EXPECT_TRUE(m.value("defects").toArray().isEmpty());
    const QString body = m.value("body").toString();
    EXPECT_EQ(body.count(QString::fromUtf8("# Station report \u2713 (fixture) - ")), 2) << qPrintable(body);
    EXPECT_EQ(body.count("3 x Cam 0(Door)"), 1) << qPrintable(body);
    EXPECT_TRUE(reports(f).isEmpty());
    QFile::remove(records);
}
