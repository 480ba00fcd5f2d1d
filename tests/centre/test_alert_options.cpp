// The settings pages' alert options, driven by clicks: the offers to set the mail or FTP
// server first, the motion action boxes, and the emptying of the outgoing queues.
#include <QDir>
#include <QFileInfo>
#include <QTabBar>

#include "CentreTestSupport.h"
#include "platform/Widgets.h"

using centretest::Station;
using platform::TEdit;

namespace {

void writeFile(const QString &path, const QByteArray &bytes = "queued")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The System rows of grade 2 logged since the station was made.
QStringList grade2Lines(TFormMain &form)
{
    QStringList out;
    for (const auto &row : form.database().query("SELECT Msg FROM System WHERE Grade = 2 ORDER BY rowid"))
        out << row[0].toString();
    return out;
}

// The centre open on the system settings pages, as the user reaches them.
void openSystemPages(Station &s)
{
    s.click("SB_Setup");
    s.click("SB_sysset");
}

bool ticked(Station &s, const char *name) { return s.w<QAbstractButton>(name)->isChecked(); }

} // namespace

TEST(AlertOptions, ServerPrompts)
{
    const struct {
        const char *name;
        const char *page; // the settings page button of the box
        const char *box;
        const char *storedSmtp, *typedSmtp, *storedFtp, *typedFtp;
        const char *asked; // language key of the question, or nullptr
    } cases[] = {
        {"motion mail without a server", "SB_sys_alarm", "CB_motion_mail", "", "", "", "", "msg_mail_config"},
        {"motion mail, blanks only", "SB_sys_alarm", "CB_motion_mail", "", "   ", "", "", "msg_mail_config"},
        {"motion mail, server typed", "SB_sys_alarm", "CB_motion_mail", "", "smtp.example", "", "", nullptr},
        {"motion FTP without a server", "SB_sys_alarm", "CB_motion_ftp", "", "", "", "", "msg_ftp_config"},
        {"motion FTP, server typed not saved", "SB_sys_alarm", "CB_motion_ftp", "", "", "", "ftp.example", nullptr},
        {"sensor mail, server set", "SB_sys_alarm", "CB_sensor_email", "smtp.example", "smtp.example", "", "", "msg_mail_config"},
        {"daily report, no server", "SB_sys_general", "CB_daily_report", "", "", "", "", "msg_mail_config"},
        {"daily report, server stored", "SB_sys_general", "CB_daily_report", "smtp.example", "", "", "", nullptr},
        {"daily report, server typed", "SB_sys_general", "CB_daily_report", "", "smtp.example", "", "", nullptr},
        {"upload of split files, server typed not saved", "SB_sys_record", "CB_rec_ftp", "", "", "", "ftp.example", "msg_ftp_config"},
        {"upload of split files, server stored", "SB_sys_record", "CB_rec_ftp", "", "", "ftp.example", "", nullptr},
    };
    for (QMessageBox::StandardButton answer : {QMessageBox::Yes, QMessageBox::No})
        for (const auto &c : cases) {
            const QString what = QString::fromLatin1(c.name) + (answer == QMessageBox::Yes ? " (yes)" : " (no)");
            Station s("alert-prompts", {{"E_smtp", c.storedSmtp}, {"E_ftp_server", c.storedFtp}, {"CB_motion_rec", "True"}});
            openSystemPages(s);
            s.w<TEdit>("E_smtp")->setText(c.typedSmtp);
            s.w<TEdit>("E_ftp_server")->setText(c.typedFtp);
            // The box's page, as the user shows it (the sensor alarms are the alarm
            // page's second sheet).
            const auto showBox = [&] {
                s.click(c.page);
                if (QString::fromLatin1(c.box).startsWith("CB_sensor")) {
                    QTabBar *bar = s.f().Find<platform::TPageControl>("PGC_sys3")->tabBar();
                    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(1).center());
                }
            };
            showBox();
            const int shownPage = s.f().PGC_sys->currentIndex();
            if (c.asked)
                s.answers << std::pair{s.text(c.asked), answer};

            s.click(c.box);
            EXPECT_TRUE(ticked(s, c.box)) << qPrintable(what);
            EXPECT_EQ(s.prompts, c.asked ? QStringList{s.text(c.asked)} : QStringList()) << qPrintable(what);
            const bool remote = c.asked && answer == QMessageBox::Yes;
            EXPECT_EQ(s.page(), "Tab_sys") << qPrintable(what);
            EXPECT_EQ(s.f().PGC_sys->currentWidget()->objectName(), remote ? "Tab_Remote" : s.f().PGC_sys->widget(shownPage)->objectName())
                << qPrintable(what);
            if (remote) {
                EXPECT_EQ(s.f().Find<platform::TPageControl>("PGC_sys2")->currentWidget()->objectName(), "Tab2_0");
            }

            // Unticking never asks about the server (the motion boxes offer to empty
            // their queue instead, below).
            if (!QString::fromLatin1(c.box).startsWith("CB_motion")) {
                s.prompts.clear();
                showBox();
                s.click(c.box);
                EXPECT_FALSE(ticked(s, c.box)) << qPrintable(what);
                EXPECT_TRUE(s.prompts.isEmpty()) << qPrintable(what);
            }
        }
}

TEST(AlertOptions, MotionActionBoxes)
{
    Station s("alert-motion", {{"E_smtp", "smtp.example"}, {"E_ftp_server", "ftp.example"}, {"CB_motion_rec", "True"},
                               {"CB_motion_mail", "True"}, {"CB_motion_ftp", "True"}, {"CB_motion_launch", "True"}});
    writeFile(s.app + "/Cache/email/alarm.jpg");
    writeFile(s.app + "/Cache/ftp/alarm.jpg");
    openSystemPages(s);
    s.click("SB_sys_alarm");
    s.w<TEdit>("E_motion_rec_length")->setText("  ");

    // The file name is appended to the program's line only while pictures are captured.
    s.click("CB_motion_launch_file");
    ASSERT_TRUE(ticked(s, "CB_motion_capture"));
    s.click("CB_motion_capture");
    EXPECT_FALSE(ticked(s, "CB_motion_launch_file"));
    EXPECT_EQ(s.w<TEdit>("E_motion_rec_length")->text(), "15");
    EXPECT_TRUE(ticked(s, "CB_motion_mail"));
    EXPECT_TRUE(s.w("CB_motion_mail")->isEnabled());

    // Without a picture or a recording there is nothing to send: both sending boxes go
    // off and out of reach, nothing is asked and no queue is touched.
    s.click("CB_motion_rec");
    for (const char *box : {"CB_motion_mail", "CB_motion_ftp"}) {
        EXPECT_FALSE(ticked(s, box)) << box;
        EXPECT_FALSE(s.w(box)->isEnabled()) << box;
    }
    EXPECT_TRUE(s.prompts.isEmpty()) << qPrintable(s.prompts.join('\n'));
    EXPECT_EQ(entries(s.app + "/Cache/email"), QStringList{"alarm.jpg"});
    EXPECT_EQ(entries(s.app + "/Cache/ftp"), QStringList{"alarm.jpg"});

    // A source brings them back.
    s.click("CB_motion_capture");
    EXPECT_TRUE(s.w("CB_motion_mail")->isEnabled());
    EXPECT_TRUE(s.w("CB_motion_ftp")->isEnabled());
    s.click("CB_motion_mail");
    s.click("CB_motion_ftp");
    EXPECT_TRUE(s.prompts.isEmpty()) << "the servers are set";

    // Unticking a sending box offers to empty its queue.
    s.answers << std::pair{s.text("msg_cache_confirm"), QMessageBox::Yes};
    s.click("CB_motion_mail");
    EXPECT_EQ(s.prompts, QStringList{s.text("msg_cache_confirm") + s.app + "/Cache/email/"});
    EXPECT_TRUE(entries(s.app + "/Cache/email").isEmpty());
    EXPECT_EQ(entries(s.app + "/Cache/ftp"), QStringList{"alarm.jpg"});
    s.prompts.clear();
    s.click("CB_motion_ftp");
    EXPECT_EQ(s.prompts, QStringList{s.text("msg_cache_confirm") + s.app + "/Cache/ftp/"});
    EXPECT_TRUE(entries(s.app + "/Cache/ftp").isEmpty());
}

TEST(AlertOptions, OpeningThePagesSetsEnabledStatesWithoutAsking)
{
    Station s("alert-opening", {{"CB_daily_report", "False"}, {"CB_motion_mail", "True"}, {"CB_motion_ftp", "True"}});
    writeFile(s.app + "/Cache/email/alarm.jpg");
    openSystemPages(s);
    EXPECT_FALSE(s.w("SB_SendReport")->isEnabled());
    // Stored sending options without a source: out of reach, as the boxes' clicks leave them.
    EXPECT_FALSE(s.w("CB_motion_mail")->isEnabled());
    EXPECT_FALSE(ticked(s, "CB_motion_mail"));
    EXPECT_TRUE(s.prompts.isEmpty());
    EXPECT_EQ(entries(s.app + "/Cache/email"), QStringList{"alarm.jpg"});

    // "Send Now" follows the daily-report box ...
    s.answers << std::pair{s.text("msg_mail_config"), QMessageBox::No};
    s.click("CB_daily_report");
    EXPECT_TRUE(s.w("SB_SendReport")->isEnabled());
    s.click("CB_daily_report");
    EXPECT_FALSE(s.w("SB_SendReport")->isEnabled());
    // ... and the stored value when the pages are opened again.
    s.click("CB_daily_report");
    s.click("SB_cancel");
    s.click("SB_sysset");
    EXPECT_FALSE(ticked(s, "CB_daily_report"));
    EXPECT_FALSE(s.w("SB_SendReport")->isEnabled());
    s.click("CB_daily_report");
    s.w<TEdit>("E_motion_rec_length")->setText("15");
    s.click("SB_save");
    EXPECT_EQ(s.f().System->value("CB_daily_report"), "True");
    s.click("SB_sysset");
    EXPECT_TRUE(s.w("SB_SendReport")->isEnabled());
    s.prompts.clear();
}

// The recording length shows, from the first opening of the pages, the length that a
// motion recording uses; a stored length stays as it is.
TEST(AlertOptions, TheRecordingLengthIsShownFromTheFirstOpening)
{
    const struct {
        const char *stored; // nullptr: no value stored
        const char *shown;
    } cases[] = {{nullptr, "15"}, {"", "15"}, {"   ", "15"}, {"30", "30"}, {"$1F", "$1F"}};
    for (const auto &c : cases) {
        const QString what = c.stored ? QString("stored \"%1\"").arg(c.stored) : QString("nothing stored");
        QList<std::pair<QString, QString>> settings;
        if (c.stored)
            settings.append(std::pair<QString, QString>("E_motion_rec_length", c.stored));
        Station s("alert-reclength", settings);
        ASSERT_EQ(s.f().System->value("E_motion_rec_length"), c.stored ? c.stored : "") << qPrintable(what);
        openSystemPages(s);
        s.click("SB_sys_alarm");
        EXPECT_EQ(s.w<TEdit>("E_motion_rec_length")->text(), c.shown) << qPrintable(what);
        EXPECT_TRUE(s.prompts.isEmpty()) << qPrintable(what);
        // Saved as shown.
        s.click("SB_save");
        EXPECT_EQ(s.f().System->value("E_motion_rec_length"), c.shown) << qPrintable(what);
    }
}

TEST(AlertOptions, EmptyCache)
{
    const QString outside = QDir::tempPath() + "/qm-centre-outside-" + QString::number(QCoreApplication::applicationPid());
    struct Case {
        const char *name;
        const char *button, *queue;
        std::function<void(const QString &queue)> fill;
        QList<QMessageBox::StandardButton> answers; // in the order asked
        QStringList questions;                       // folders asked about, below the queue
        QStringList left;                            // what stays in the queue
        QStringList failures;                        // names in the grade-2 lines
    };
    const QList<Case> cases = {
        {"an empty queue still asks", "SB_mail_cache", "email", [](const QString &) {}, {QMessageBox::Yes}, {""}, {}, {}},
        {"three files, yes", "SB_mail_cache", "email",
         [](const QString &q) {
             for (const char *n : {"a.jpg", "b.avi", "Sensor1.sen"})
                 writeFile(q + n);
         },
         {QMessageBox::Yes}, {""}, {}, {}},
        {"three files, no", "SB_ftp_cache", "ftp",
         [](const QString &q) {
             for (const char *n : {"a.jpg", "b.avi", "c.jpg"})
                 writeFile(q + n);
         },
         {QMessageBox::No}, {""}, {"a.jpg", "b.avi", "c.jpg"}, {}},
        {"a subfolder with two files", "SB_ftp_cache", "ftp",
         [](const QString &q) {
             writeFile(q + "a.jpg");
             writeFile(q + "old/x.jpg");
             writeFile(q + "old/.~part-1");
         },
         {QMessageBox::Yes, QMessageBox::Yes}, {"", "old/"}, {"old"}, {"old"}},
        {"links are removed, never followed", "SB_mail_cache", "email",
         [outside](const QString &q) {
             writeFile(outside + "/keep.jpg");
             writeFile(outside + "/sub/keep2.jpg");
             QFile::link(outside, q + "elsewhere");
             QFile::link(outside + "/keep.jpg", q + "file-link.jpg");
             QFile::link(q + "gone", q + "dangling");
         },
         {QMessageBox::Yes}, {""}, {}, {}},
    };
    for (const Case &c : cases) {
        Station s("alert-cache");
        const QString queue = s.app + "/Cache/" + c.queue + "/";
        c.fill(queue);
        QList<QMessageBox::StandardButton> answers = c.answers;
        QStringList asked;
        platform::Prompt::setAnswerer([&](const QString &text) {
            asked << text;
            return answers.isEmpty() ? QMessageBox::No : answers.takeFirst();
        });
        openSystemPages(s);
        s.click("SB_sys_alarm");
        s.click(c.button);

        QStringList expected;
        for (const QString &sub : c.questions)
            expected << s.text("msg_cache_confirm") + queue + sub;
        EXPECT_EQ(asked, expected) << c.name;
        EXPECT_EQ(entries(queue), c.left) << c.name;
        const QStringList lines = grade2Lines(s.f());
        EXPECT_EQ(lines.size(), c.failures.size()) << c.name;
        for (int i = 0; i < std::min(lines.size(), c.failures.size()); ++i)
            EXPECT_TRUE(lines[i].endsWith(s.text("log_cache_clearfail") + c.failures[i])) << c.name << ": " << qPrintable(lines[i]);
        EXPECT_TRUE(QFileInfo(queue).isDir()) << c.name << ": the queue folder stays";
        platform::Prompt::setAnswerer(nullptr);
    }
    // The files a link pointed to are all still there.
    EXPECT_TRUE(QFile::exists(outside + "/keep.jpg"));
    EXPECT_TRUE(QFile::exists(outside + "/sub/keep2.jpg"));
    QDir(outside).removeRecursively();
}
