// The scheduler on the main form: its page (append, update, remove, show, the time
// boxes' checks), the file schedule.dat across a restart, and the tick acting on a real
// channel (a test device) and on the program itself.
#include <QHeaderView>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include "alarms/AlarmTestSupport.h"
#include "station/Scheduler.h"
#include "core/EntryChecks.h"

using namespace alarmtest;
using platform::TCheckBox;
using platform::TComboBox;
using platform::TRadioButton;
using platform::TShapeButton;

namespace {

// 14 December 2026 is a Monday.
const QDateTime MONDAY_0800(QDate(2026, 12, 14), QTime(8, 0, 0));

struct Page {
    explicit Page(TFormMain &form) : f(form)
    {
        f.show();
        f.PGC->show();
        f.PGC->resize(821, 500);
        f.SB_schedulerClick();
        list = f.VE_sch;
    }
    void setTask(int k) { f.Find<TRadioButton>("RB_act" + QString::number(k))->click(); }
    void setTimes(const QString &hh1, const QString &mm1, const QString &hh2, const QString &mm2)
    {
        f.Find<TComboBox>("CBox_hh1")->setEditText(hh1);
        f.Find<TComboBox>("CBox_mm1")->setEditText(mm1);
        f.Find<TComboBox>("CBox_hh2")->setEditText(hh2);
        f.Find<TComboBox>("CBox_mm2")->setEditText(mm2);
    }
    void tick(const QString &prefix, const QList<int> &which, int count, int first = 0)
    {
        for (int i = first; i < first + count; ++i)
            f.Find<TCheckBox>(prefix + QString::number(i))->setChecked(which.contains(i));
    }
    void setChannels(const QList<int> &which) { tick("CB_cam", which, 16); }
    void setDays(const QList<int> &which) { tick("CB_d", which, 7, 1); } // 1 = Monday
    void press(const char *button) { f.Find<TShapeButton>(button)->click(); }
    void clickRow(int row)
    {
        const QRect r = list->visualRect(list->model()->index(row, 1));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
    }
    QStringList keys() const
    {
        QStringList out;
        for (const auto &row : f.VE_sch->list().rows())
            out << row.key;
        return out;
    }
    QByteArray file() const
    {
        QFile file(f.ProfilePath + "schedule.dat");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    TFormMain &f;
    platform::TValueListEditor *list;
};

struct Beeps {
    Beeps() { EntryChecks::setBeep([this] { ++count; }); }
    ~Beeps() { EntryChecks::setBeep({}); }
    int count = 0;
};

} // namespace

TEST(SchedulerPage, EntriesAreShownEditedAndKeptAcrossARestart)
{
    ensureEnvironment();
    Station s("schedpage");
    TFormMain &f = s.f();
    auto *tick = f.Find<QTimer>("T_sch");
    EXPECT_TRUE(tick->isActive());
    EXPECT_EQ(tick->interval(), 1000);
    tick->stop(); // the test runs the ticks itself

    Page page(f);
    EXPECT_EQ(f.PGC->currentWidget()->objectName(), "Tab_scheduler");
    EXPECT_FALSE(f.SettingsBusy);
    EXPECT_TRUE(f.Find<QWidget>("Tab_scheduler")->isAncestorOf(f.VE_sch));
    EXPECT_EQ(f.VE_sch->horizontalHeaderItem(0)->text(), "Code");
    EXPECT_EQ(f.VE_sch->horizontalHeaderItem(1)->text(), "Task");
    EXPECT_LT(f.VE_sch->columnWidth(0), f.VE_sch->columnWidth(1));
    EXPECT_EQ(f.Find<TShapeButton>("SB_sch_help")->helpKeyword(), "Scheduler");
    // The shipped state of the page.
    EXPECT_TRUE(f.Find<TRadioButton>("RB_act0")->isChecked());
    EXPECT_EQ(f.Find<TComboBox>("CBox_hh1")->currentText(), "23");
    EXPECT_EQ(f.Find<TComboBox>("CBox_mm2")->currentText(), "00");
    EXPECT_EQ(f.Find<TComboBox>("CBox_hh2")->count(), 24);
    EXPECT_EQ(f.Find<TComboBox>("CBox_mm1")->count(), 12);

    // The example entry, with the captions of the language file.
    page.setChannels({0, 1});
    page.setDays({1, 2, 3, 4, 5});
    page.setTimes("08", "00", "17", "30");
    page.press("SB_sch_add");
    const QString example = "1000;08001730;1100000000000000;1111100";
    const QString exampleText = "Record video from 08:00 to 17:30 every Monday, Tuesday, Wednesday, Thursday, Friday, (Camera 0,1,)";
    ASSERT_EQ(page.keys(), QStringList{example});
    EXPECT_EQ(f.VE_sch->rowCount(), 1);
    EXPECT_EQ(f.VE_sch->item(0, 1)->text(), exampleText);
    // Written at once, without the Close button.
    EXPECT_EQ(page.file(), (example + "=" + exampleText + "\r\n").toUtf8());

    // A quit entry and an arm-system entry: the time panel covers the channel panel.
    page.setTask(3);
    EXPECT_EQ(f.Find<QWidget>("P_sch_when")->width(), 900);
    page.setDays({7});
    page.setTimes("23", "30", "23", "45");
    page.press("SB_sch_add");
    page.setTask(2);
    page.setTimes("06", "00", "22", "00");
    page.press("SB_sch_add");
    page.setTask(1);
    EXPECT_EQ(f.Find<QWidget>("P_sch_when")->width(), 217);
    const QStringList three{example, "0001;23302345;;0000001", "0010;06002200;;0000001"};
    EXPECT_EQ(page.keys(), three);

    // A click on a row shows its entry.
    page.clickRow(1);
    EXPECT_TRUE(f.Find<TRadioButton>("RB_act3")->isChecked());
    EXPECT_EQ(f.Find<QWidget>("P_sch_when")->width(), 900);
    EXPECT_EQ(f.Find<TComboBox>("CBox_mm1")->currentText(), "30");
    EXPECT_TRUE(f.Find<TCheckBox>("CB_d7")->isChecked());
    EXPECT_FALSE(f.Find<TCheckBox>("CB_d1")->isChecked());
    EXPECT_TRUE(f.Find<TCheckBox>("CB_cam1")->isChecked()); // no channel field: the boxes stay
    page.clickRow(0);
    EXPECT_TRUE(f.Find<TRadioButton>("RB_act0")->isChecked());
    EXPECT_EQ(f.Find<QWidget>("P_sch_when")->width(), 217);
    EXPECT_EQ(f.Find<TComboBox>("CBox_hh2")->currentText(), "17");

    // Update: the selected row goes, the new entry is last and shown.
    page.setDays({6});
    page.press("SB_sch_update");
    const QString saturday = "1000;08001730;1100000000000000;0000010";
    EXPECT_EQ(page.keys(), (QStringList{three[1], three[2], saturday}));
    EXPECT_EQ(f.VE_sch->currentRow(), 2);
    // Update to an entry that exists only replaces its text.
    page.clickRow(0);
    page.press("SB_sch_update");
    EXPECT_EQ(page.keys(), (QStringList{three[1], three[2], saturday}));

    // Remove the last row: the selection moves to the new last row, which is shown.
    page.clickRow(2);
    page.press("SB_sch_del");
    EXPECT_EQ(page.keys(), (QStringList{three[1], three[2]}));
    EXPECT_EQ(f.VE_sch->currentRow(), 1);
    EXPECT_TRUE(f.Find<TRadioButton>("RB_act2")->isChecked());
    EXPECT_EQ(f.VE_sch->rowCount(), 2);
    const QByteArray written = page.file();
    EXPECT_EQ(written, f.VE_sch->list().text().toUtf8());

    // Close writes the file too and shows the log page.
    page.press("SB_sch_close");
    EXPECT_EQ(f.PGC->currentWidget()->objectName(), "Tab_log");

    // A restart, without the Close button having been needed.
    s.form.reset();
    TFormMain again(s.app, s.volumes);
    QStringList keys;
    for (const auto &row : again.VE_sch->list().rows())
        keys << row.key;
    EXPECT_EQ(keys, (QStringList{three[1], three[2]}));
    EXPECT_EQ(again.VE_sch->rowCount(), 2);
    EXPECT_EQ(again.VE_sch->item(0, 1)->text(), "Quit Quillmoor from 23:30 to 23:45 every Sunday, ");
}

TEST(SchedulerPage, TimeChecksAndRefusedEntries)
{
    ensureEnvironment();
    Station s("schedchecks");
    TFormMain &f = s.f();
    f.Find<QTimer>("T_sch")->stop();
    Page page(f);
    Beeps beeps;

    // Typed into the focused box, as a user types: corrected at the key release, all of
    // the correction selected, so the next key replaces it. (The box completes a typed
    // start from its list, as "2" to "20" with the "0" selected for the next key.)
    struct Typed {
        const char *box;
        const char *keys;
        const char *text;
        int beeps;
    };
    f.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    for (const Typed &t : {Typed{"CBox_hh1", "7x", "00", 1}, Typed{"CBox_hh2", "24", "00", 1}, Typed{"CBox_mm1", "59", "59", 0},
                           Typed{"CBox_mm2", "61", "00", 1}, Typed{"CBox_hh1", "07", "07", 0}, Typed{"CBox_hh2", "99", "00", 1},
                           Typed{"CBox_mm1", "7x", "00", 1}, Typed{"CBox_hh1", "5x", "00", 1}, Typed{"CBox_hh2", "x5", "5", 1},
                           Typed{"CBox_hh2", "123", "12", 0}}) {
        auto *box = f.Find<TComboBox>(t.box);
        box->setFocus();
        ASSERT_TRUE(testsupport::waitFor([&] { return box->hasFocus(); })) << t.box;
        box->clearEditText();
        const int before = beeps.count;
        QTest::keyClicks(box, t.keys);
        EXPECT_EQ(box->currentText(), t.text) << t.box << " " << t.keys;
        EXPECT_EQ(beeps.count - before, t.beeps) << t.box << " " << t.keys;
        if (QString(t.text) == "00")
            EXPECT_EQ(box->lineEdit()->selectedText(), "00") << t.box << " " << t.keys;
    }
    EXPECT_EQ(f.Find<TComboBox>("CBox_hh1")->lineEdit()->maxLength(), 2);

    // Refused with a beep and nothing else; a pasted time passes no key check.
    struct Refused {
        const char *what;
        int task;
        QList<int> channels, days;
        QStringList times;
    };
    const Refused refused[] = {
        {"no day", 0, {0}, {}, {"08", "00", "09", "00"}},
        {"no channel to record", 0, {}, {1}, {"08", "00", "09", "00"}},
        {"no channel to arm", 1, {}, {1}, {"08", "00", "09", "00"}},
        {"a pasted 7x", 0, {0}, {1}, {"7x", "00", "09", "00"}},
        {"a pasted minute 75", 2, {}, {1}, {"08", "75", "09", "00"}},
    };
    for (const Refused &r : refused) {
        page.setTask(r.task);
        page.setChannels(r.channels);
        page.setDays(r.days);
        page.setTimes(r.times[0], r.times[1], r.times[2], r.times[3]);
        const int before = beeps.count;
        page.press("SB_sch_add");
        EXPECT_EQ(beeps.count - before, 1) << r.what;
        EXPECT_TRUE(page.keys().isEmpty()) << r.what;
    }
    EXPECT_FALSE(QFileInfo::exists(f.ProfilePath + "schedule.dat"));

    // A file that cannot be written says why; the entry runs all the same.
    QStringList prompts;
    platform::Prompt::setObserver([&](const QString &text, QMessageBox::StandardButton) { prompts << text; });
    ASSERT_TRUE(QDir().mkpath(f.ProfilePath + "schedule.dat"));
    page.setTask(2);
    page.setDays({1});
    page.setTimes("08", "00", "09", "00");
    page.press("SB_sch_add");
    platform::Prompt::setObserver(nullptr);
    ASSERT_EQ(prompts.size(), 1);
    EXPECT_TRUE(prompts[0].contains("Cannot write " + f.ProfilePath + "schedule.dat")) << qPrintable(prompts[0]);
    EXPECT_EQ(page.keys(), QStringList{"0010;08000900;;1000000"});
    s.now = MONDAY_0800;
    f.scheduler().T_schTimer();
    EXPECT_EQ(f.Find<platform::TPanel>("P_arm")->color(), QColor(QRgb(qm::panel::Blue)));
}

// Real keys into the time boxes: what is typed is the time ("1" is 01, not the list's
// 10; "5" in a minute box is 05; "9" is 09 and accepted), and what is refused is said in
// words: beside the box as it is typed, in a message box when Append refuses.
TEST(SchedulerPage, TypedDigitsAreTheirOwnTimesAndRefusalsAreSaid)
{
    ensureEnvironment();
    Station s("schedigits");
    TFormMain &f = s.f();
    f.Find<QTimer>("T_sch")->stop();
    Page page(f);
    Beeps beeps;
    QStringList prompts;
    platform::Prompt::setObserver([&](const QString &text, QMessageBox::StandardButton) { prompts << text; });
    f.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    auto type = [&](const char *name, const char *keys) {
        auto *box = f.Find<TComboBox>(name);
        box->setFocus();
        EXPECT_TRUE(testsupport::waitFor([&] { return box->hasFocus(); })) << name;
        box->clearEditText();
        QTest::keyClicks(box, keys);
        return box;
    };

    // The entry: "1" and "5" from, "2" and "00" to.
    page.setTask(2);
    page.setDays({1});
    EXPECT_EQ(type("CBox_hh1", "1")->currentText(), "1");
    EXPECT_EQ(type("CBox_mm1", "5")->currentText(), "5");
    EXPECT_EQ(f.Find<TComboBox>("CBox_hh1")->currentText(), "01"); // left for the next box
    type("CBox_hh2", "2");
    type("CBox_mm2", "00");
    EXPECT_EQ(f.Find<TComboBox>("CBox_mm1")->currentText(), "05");
    EXPECT_EQ(f.Find<TComboBox>("CBox_hh2")->currentText(), "02");
    page.press("SB_sch_add");
    EXPECT_EQ(page.keys(), QStringList{"0010;01050200;;1000000"});
    EXPECT_TRUE(f.VE_sch->list().rows().first().value.contains(" from 01:05 to 02:00 "));

    // "9" in the hour, Append at once (the box still has the focus): accepted as 09.
    type("CBox_hh1", "9");
    EXPECT_EQ(f.Find<TComboBox>("CBox_hh1")->currentText(), "9");
    page.press("SB_sch_add");
    EXPECT_TRUE(page.keys().contains("0010;09050200;;1000000")) << qPrintable(page.keys().join(' '));
    EXPECT_EQ(beeps.count, 0);
    EXPECT_TRUE(prompts.isEmpty()) << qPrintable(prompts.join('|'));

    // 25, 61 and letters: refused as typed, with the beep and the words beside the box.
    const struct {
        const char *box, *keys, *reason;
    } refused[] = {{"CBox_hh1", "25", "msg_clock_hour"}, {"CBox_mm2", "61", "msg_clock_minute"},
                   {"CBox_hh2", "x", "msg_clock_hour"}};
    for (const auto &r : refused) {
        const int before = beeps.count;
        auto *box = type(r.box, r.keys);
        EXPECT_EQ(box->currentText(), "00") << r.box;
        EXPECT_EQ(beeps.count - before, 1) << r.box;
        EXPECT_EQ(EntryChecks::lastRefusal(box), f.LangText(r.reason) + "\"" + r.keys + "\"") << r.box;
        EXPECT_TRUE(QToolTip::isVisible()) << r.box;
        EXPECT_EQ(QToolTip::text(), EntryChecks::lastRefusal(box)) << r.box;
    }

    // Append refused: the beep and a message that says why.
    const struct {
        const char *what;
        int task;
        QList<int> channels, days;
        QStringList times;
        QString words;
    } appends[] = {
        {"no day", 0, {0}, {}, {"08", "00", "09", "00"}, f.LangText("msg_sch_no_day")},
        {"no camera", 1, {}, {1}, {"08", "00", "09", "00"}, f.LangText("msg_sch_no_camera")},
        {"a pasted hour", 0, {0}, {1}, {"08", "00", "2x", "00"}, f.LangText("msg_clock_hour") + "\"2x\""},
    };
    for (const auto &a : appends) {
        page.setTask(a.task);
        page.setChannels(a.channels);
        page.setDays(a.days);
        page.setTimes(a.times[0], a.times[1], a.times[2], a.times[3]);
        prompts.clear();
        const int before = beeps.count;
        const QStringList keys = page.keys();
        page.press("SB_sch_add");
        EXPECT_EQ(beeps.count - before, 1) << a.what;
        EXPECT_EQ(prompts, QStringList{a.words}) << a.what;
        EXPECT_FALSE(a.words.isEmpty()) << a.what;
        EXPECT_EQ(page.keys(), keys) << a.what;
    }
    platform::Prompt::setObserver(nullptr);
}

TEST(SchedulerTick, RecordsAChannelFromOneMinuteToTheNext)
{
    ensureEnvironment();
    Station s("schedrec");
    TFormMain &f = s.f();
    f.Find<QTimer>("T_sch")->stop();
    s.volumes->setFreeMegabytes(s.volA, 100000);
    f.StoragePath = s.volA + "QMLog/";
    s.f().storage().prepareFolder(f.StoragePath);
    startChannel(f, 0);
    startChannel(f, 1);
    Page page(f);
    page.setChannels({0});
    page.setDays({1});
    page.setTimes("08", "00", "08", "01");
    page.press("SB_sch_add");

    s.now = MONDAY_0800;
    f.scheduler().T_schTimer();
    EXPECT_TRUE(f.isRecording(0));
    EXPECT_FALSE(f.isRecording(1));
    runFor(1500);
    s.now = MONDAY_0800.addSecs(1);
    f.scheduler().T_schTimer(); // the same minute: nothing more
    runFor(1500);
    s.now = MONDAY_0800.addSecs(60);
    f.scheduler().T_schTimer();
    EXPECT_FALSE(f.isRecording(0));

    EXPECT_EQ(linesContaining(f, f.LangText("log_rec_start") + "0 <SCHEDULER>"), 1);
    EXPECT_EQ(linesContaining(f, f.LangText("log_rec_stop") + "0 <SCHEDULER>"), 1);
    const auto rows = s.cameraRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0][0].toString(), "0");
    EXPECT_EQ(rows[0][1].toString(), "M");
    const QString file = rows[0][2].toString();
    ASSERT_TRUE(testsupport::waitFor([&] { return probedSeconds(file) > 0.5; }, 20000)) << qPrintable(file);
}

TEST(SchedulerTick, QuitClosesWithTheSchedulersLineAndNoQuestion)
{
    ensureEnvironment();
    Station s("schedquit");
    TFormMain &f = s.f();
    f.Find<QTimer>("T_sch")->stop();
    f.VE_sch->setValue("0001;08000900;;1000000", "Quit Quillmoor from 08:00 to 09:00 every Monday, ");
    QStringList asked;
    platform::Prompt::setAnswerer([&](const QString &text) {
        asked << text;
        return QMessageBox::No;
    });
    s.now = MONDAY_0800.addSecs(-1);
    f.scheduler().T_schTimer();
    EXPECT_FALSE(f.closing());
    s.now = MONDAY_0800;
    f.scheduler().T_schTimer();
    EXPECT_TRUE(f.closing());
    EXPECT_EQ(f.ExitReason, "SCHEDULER");
    f.scheduler().T_schTimer(); // a tick after the close starts nothing
    platform::Prompt::setAnswerer({});
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_EQ(s.linesWith("log_sys_schdown"), 1);
    EXPECT_EQ(s.linesWith("log_sys_down"), 0);
}
