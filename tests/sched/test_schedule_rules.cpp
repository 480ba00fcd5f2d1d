// The rules of the weekly schedule against a station that records what the tasks do:
// when entries are due, what each task does with the panels it finds, the entries the
// page may add, and the threshold windows.
#include <QDateTime>
#include <QStringList>
#include <gtest/gtest.h>

#include "station/ScheduleRules.h"
#include "common/PanelColors.h"
#include "core/EntryChecks.h"

using namespace qm::schedule;
namespace panel = qm::panel;

// Lets GoogleTest print a QString in quotes in failure messages, so a failed EXPECT_EQ on calls or
// keys shows the readable text.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// 14 December 2026 is a Monday.
QDateTime at(int day, const char *hhmmss)
{
    // The day is an offset from the Monday, so at(TUE, "06:00:00") is 15 December 2026 at
    // 06:00:00.
    return QDateTime(QDate(2026, 12, 14).addDays(day), QTime::fromString(QString::fromLatin1(hhmmss), "HH:mm:ss"));
}
// Day offsets for at(); SAT and SUN land on 19 and 20 December, the weekend after the Monday.
constexpr int MON = 0, TUE = 1, SAT = 5, SUN = 6;

// A station whose panels toggle as the real ones do; a channel listed in `unconnected`
// keeps its grey record panel, as a channel without a connected capture does.
struct Station : Host {
    // Each channel's panel colour as an RGB value, compared with the panel constants; the
    // constructor fills both with grey.
    std::array<unsigned, 16> rec, arm;
    // Value-initialized, so a channel without a set window has zero thresholds and times.
    std::array<TSensWindow, 16> windows{};
    std::array<int, 16> tags{};
    QList<int> unconnected;
    // Every action the tasks take, in order; each test compares it with the expected list.
    QStringList calls;
    QList<int> dropped; // channels whose owed recording a stop dropped
    // The text and grade of each log call; only threshold switches are expected to log.
    QList<QPair<QString, int>> lines;
    // Set by quit() and read back by closing(), so a tick can tell that the program is already
    // closing.
    bool closed = false;

    Station()
    {
        // Every channel starts idle and disarmed; a test then changes only the panels it needs.
        rec.fill(panel::Grey);
        arm.fill(panel::Grey);
    }
    unsigned recordPanel(int n) const override { return rec[std::size_t(n)]; }
    unsigned armPanel(int n) const override { return arm[std::size_t(n)]; }
    // The click is recorded first, so a click on an unconnected channel still shows in calls even
    // though its panel stays grey.
    void clickRecord(int n) override
    {
        calls << "rec " + QString::number(n);
        auto &p = rec[std::size_t(n)];
        // Parsed as (p == Red || unconnected) ? Grey : Red: red goes grey, grey goes red unless
        // the channel is unconnected.
        p = p == panel::Red || unconnected.contains(n) ? panel::Grey : panel::Red;
    }
    void clickArm(int n) override
    {
        calls << "arm " + QString::number(n);
        auto &p = arm[std::size_t(n)];
        p = p == panel::Blue ? panel::Grey : panel::Blue;
    }
    void dropOwedRecording(int n) override { dropped << n; }
    // Any colour other than Blue is recorded as "master red".
    void setMaster(unsigned rgb) override { calls << (rgb == panel::Blue ? "master blue" : "master red"); }
    void quit() override
    {
        calls << "quit";
        closed = true;
    }
    bool closing() const override { return closed; }
    TSensWindow window(int n) const override { return windows[std::size_t(n)]; }
    int threshold(int n) const override { return tags[std::size_t(n)]; }
    void setThreshold(int n, int t) override { tags[std::size_t(n)] = t; }
    // Wraps the key in angle brackets, so an expected log line shows which text key was used, such
    // as "<log_msen_change>".
    QString text(const QString &key) const override { return "<" + key + ">"; }
    void log(const QString &text, int grade) override { lines << qMakePair(text, grade); }
};

} // namespace

TEST(ScheduleTick, EntriesTimesAndPanels)
{
    // Channel masks with one character per channel, channel 0 first: ch01 selects channels 0 and
    // 1, ch0 only channel 0.
    const QString ch01 = "1100000000000000", ch0 = "1000000000000000";
    struct Case {
        const char *what;
        QStringList keys;
        QList<QDateTime> ticks;
        QStringList calls;
        QList<int> unconnected = {};
        // Applied to both channels 0 and 1 before the first tick; Red means they already record.
        unsigned recBefore = panel::Grey; // channels 0 and 1
    };
    // Each key reads task flags (1000 record, 0100 arm, 0010 master, 0001 quit); start and stop as
    // HHMMHHMM; the channel mask; the days Monday to Sunday. Every listed key is ticked at each
    // time in turn.
    const Case cases[] = {
        {"record starts once in its minute", {"1000;08001730;" + ch01 + ";1111100"},
         {at(MON, "08:00:00"), at(MON, "08:00:01"), at(MON, "08:00:59"), at(MON, "08:01:00")}, {"rec 0", "rec 1"}},
        {"record stops once in its minute", {"1000;08001730;" + ch01 + ";1111100"},
         {at(MON, "17:30:00"), at(MON, "17:30:01")}, {"rec 0", "rec 1"}, {}, panel::Red},
        {"a channel already recording is left alone at the start", {"1000;08001730;" + ch01 + ";1111100"},
         {at(MON, "08:00:00")}, {}, {}, panel::Red},
        {"a day not ticked", {"1000;08001730;" + ch01 + ";1111100"}, {at(SAT, "08:00:00"), at(SUN, "17:30:00")}, {}},
        {"start and stop in the same minute: only the start", {"1000;08000800;" + ch0 + ";1111111"},
         {at(MON, "08:00:00"), at(MON, "08:00:01"), at(MON, "08:00:02")}, {"rec 0"}},
        {"a window across midnight stops on the next day", {"1000;22000600;" + ch0 + ";1000000"},
         {at(MON, "22:00:00"), at(MON, "23:59:59"), at(TUE, "06:00:00"), at(TUE, "06:00:01")}, {"rec 0", "rec 0"}},
        {"across midnight: no stop after a day not ticked", {"1000;22000600;" + ch0 + ";1000000"},
         {at(SUN, "06:00:00")}, {}, {}, panel::Red},
        {"a Sunday night window stops on Monday", {"1000;22000600;" + ch0 + ";0000001"},
         {at(MON, "06:00:00")}, {"rec 0"}, {}, panel::Red},
        {"a channel that is not connected is tried in the same minute only", {"1000;08001730;" + ch0 + ";1111111"},
         {at(MON, "08:00:00"), at(MON, "08:00:01"), at(MON, "08:01:00")}, {"rec 0", "rec 0"}, {0}},
        {"arm and disarm channels", {"0100;08001730;" + ch01 + ";1111111"},
         {at(MON, "08:00:00"), at(MON, "08:00:01"), at(MON, "17:30:00"), at(MON, "17:30:01")},
         {"arm 0", "arm 1", "arm 0", "arm 1"}},
        {"the master panel at every tick of its minutes", {"0010;09001000;;1111111"},
         {at(MON, "09:00:00"), at(MON, "09:00:01"), at(MON, "10:00:00")}, {"master blue", "master blue", "master red"}},
        {"quit at the start closes once; nothing after it runs",
         {"0001;12001300;;1111111", "1000;12001300;" + ch0 + ";1111111"}, {at(MON, "12:00:00"), at(MON, "12:00:01")},
         {"quit"}},
        {"quit at the stop minute too", {"0001;12001300;;1111111"}, {at(MON, "13:00:00")}, {"quit"}},
        {"damaged rows are never due",
         {"1000", "1000;0800;" + ch0 + ";1111111", "1000;08001730", "1000;0800x730;" + ch0 + ";1111111",
          "0110;08001730;" + ch0 + ";1111111"},
         {at(MON, "08:00:00"), at(MON, "17:30:00")}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh station for each case, so panels and calls from one case never reach the next.
        Station s;
        s.unconnected = c.unconnected;
        s.rec[0] = s.rec[1] = c.recBefore;
        for (const QDateTime &t : c.ticks)
            tick(s, c.keys, t);
        EXPECT_EQ(s.calls, c.calls);
        // None of these keys touch thresholds, so no case may log anything.
        EXPECT_TRUE(s.lines.isEmpty());
    }
}

// A recording that ended by itself (a full volume) leaves its panel grey and is owed a
// restart; the schedule's stop ends that wish, so the channel does not start recording
// outside its window once room returns. A start leaves it alone.
TEST(ScheduleTick, AStopDropsARecordingStillOwed)
{
    const QString ch01 = "1100000000000000";
    Station s;
    s.rec[0] = panel::Red; // channel 0 records; channel 1's recording ended by itself
    // At the start channel 0 is already red and left alone, while channel 1 is grey and gets
    // clicked; a start never drops anything.
    tick(s, {"1000;08001730;" + ch01 + ";1111111"}, at(MON, "08:00:00"));
    EXPECT_EQ(s.calls, QStringList{"rec 1"});
    EXPECT_TRUE(s.dropped.isEmpty());
    s.calls.clear();
    // Channel 1's recording ends by itself again, so at the stop only channel 0 is clicked and
    // channel 1's owed restart is dropped.
    s.rec[1] = panel::Grey;
    tick(s, {"1000;08001730;" + ch01 + ";1111111"}, at(MON, "17:30:00"));
    EXPECT_EQ(s.calls, QStringList{"rec 0"});
    EXPECT_EQ(s.dropped, QList<int>{1});
}

TEST(ScheduleTick, ThresholdWindows)
{
    struct Case {
        const char *what;
        // Start and end times are HHMM as integers, so 2200 is 22:00.
        TSensWindow window; // Threshold, Threshold1, StartTime, EndTime
        QList<QPair<const char *, int>> ticks; // time, the threshold in force after it
        // The number of threshold changes, each of which must log exactly one line.
        int switches;
    };
    const Case cases[] = {
        {"inside the day", {20, 50, 800, 1700},
         {{"07:59:59", 20}, {"08:00:00", 50}, {"08:00:01", 50}, {"16:59:00", 50}, {"17:00:00", 20}, {"23:00:00", 20}}, 2},
        {"across midnight", {20, 50, 2200, 600},
         {{"21:59:00", 20}, {"22:00:00", 50}, {"23:59:00", 50}, {"00:00:00", 50}, {"05:59:00", 50}, {"06:00:00", 20}}, 2},
        {"start equal to end changes nothing", {20, 50, 800, 800}, {{"08:00:00", 7}, {"12:00:00", 7}}, 0},
        {"no second threshold", {20, 0, 800, 1700}, {{"09:00:00", 7}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Station s;
        s.windows[3] = c.window;
        // Cases that must not switch start at 7, a value neither threshold holds, so any write
        // shows; the others start at the first threshold.
        s.tags[3] = c.window.Threshold1 == 0 || c.window.StartTime == c.window.EndTime ? 7 : 20;
        for (const auto &[time, wanted] : c.ticks) {
            // No schedule keys, so only the threshold windows act; every tick is on Monday, and
            // 00:00:00 comes before 22:00 in clock terms yet still reads as inside the window.
            tick(s, {}, at(MON, time));
            EXPECT_EQ(s.tags[3], wanted) << time;
        }
        ASSERT_EQ(s.lines.size(), c.switches);
        // Each switch logs the channel as "V3" followed by the key text, at grade 2.
        for (const auto &line : s.lines)
            EXPECT_EQ(line, qMakePair(QString("V3 <log_msen_change>"), 2));
    }
}

TEST(ScheduleEntry, KeysTextsAndRefusals)
{
    // Builds a page for a task index with 08:00 to 17:30, Monday to Friday, and channels 0 and 1
    // ticked; the caption is picked by that index.
    auto page = [](int task) {
        PageState p;
        p.task = task;
        p.taskCaption = QStringList{"Record video", "Arm camera(s)", "Arm system", "Quit Quillmoor"}[task];
        p.hh1 = "08", p.mm1 = "00", p.hh2 = "17", p.mm2 = "30";
        p.dayCaptions = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
        for (int d = 0; d < 5; ++d)
            p.days[std::size_t(d)] = true;
        p.channels[0] = p.channels[1] = true;
        return p;
    };
    // The example of the shipped captions: recording channels 0 and 1 on working days.
    const auto example = compose(page(0));
    ASSERT_TRUE(example);
    EXPECT_EQ(example->key, "1000;08001730;1100000000000000;1111100");
    // Each ticked day is followed by ", ", and each channel inside the parentheses by a comma,
    // trailing ones included.
    EXPECT_EQ(example->text, "Record video from 08:00 to 17:30 every Monday, Tuesday, Wednesday, Thursday, Friday, (Camera 0,1,)");

    // The tasks without channels keep none, ticked or not.
    PageState quit = page(3);
    // Only the seventh day, Sunday, which is the last character of the day field.
    quit.days = {false, false, false, false, false, false, true};
    const auto q = compose(quit);
    ASSERT_TRUE(q);
    // The channel field is empty although channels 0 and 1 are ticked on the page.
    EXPECT_EQ(q->key, "0001;08001730;;0000001");
    EXPECT_EQ(q->text, "Quit Quillmoor from 08:00 to 17:30 every Sunday, ");
    PageState master = page(2);
    // With no channel ticked the arm-system entry still composes, as that task needs none.
    master.channels = {};
    ASSERT_TRUE(compose(master));
    EXPECT_EQ(compose(master)->key, "0010;08001730;;1111100");

    // A single digit is that hour or minute.
    PageState digits = page(0);
    // Each single digit is padded to two, so 1, 5, 9 and 0 give the time field 01050900.
    digits.hh1 = "1", digits.mm1 = "5", digits.hh2 = "9", digits.mm2 = "0";
    ASSERT_TRUE(compose(digits));
    EXPECT_EQ(compose(digits)->key, "1000;01050900;1100000000000000;1111100");
    EXPECT_TRUE(compose(digits)->text.startsWith("Record video from 01:05 to 09:00 every "));

    struct Refused {
        const char *what;
        std::function<void(PageState &)> change;
        Refusal why;
    };
    // Each change is made to a fresh page(0); arming (task 1) needs channels just as recording
    // does.
    const Refused refused[] = {
        {"no day", [](PageState &p) { p.days = {}; }, Refusal::NoDay},
        {"no channel to record", [](PageState &p) { p.channels = {}; }, Refusal::NoChannel},
        {"no channel to arm", [](PageState &p) { p.task = 1; p.channels = {}; }, Refusal::NoChannel},
        {"a pasted hour", [](PageState &p) { p.hh1 = "7x"; }, Refusal::StartHour},
        {"an empty minute", [](PageState &p) { p.mm2 = ""; }, Refusal::StopMinute},
        {"three digits", [](PageState &p) { p.mm2 = "005"; }, Refusal::StopMinute},
        {"hour 24", [](PageState &p) { p.hh2 = "24"; }, Refusal::StopHour},
        {"minute 60", [](PageState &p) { p.mm1 = "60"; }, Refusal::StartMinute},
        {"a hexadecimal minute", [](PageState &p) { p.mm1 = "$1"; }, Refusal::StartMinute},
        {"no task", [](PageState &p) { p.task = -1; }, Refusal::NoTask},
    };
    for (const Refused &r : refused) {
        PageState p = page(0);
        r.change(p);
        // Starts at None, so a compose that fails without naming a reason fails the check.
        Refusal why = Refusal::None;
        EXPECT_FALSE(compose(p, &why)) << r.what;
        EXPECT_EQ(why, r.why) << r.what;
    }
}

TEST(ScheduleEntry, ClockChecks)
{
    using EntryChecks::ClockField;
    struct Case {
        ClockField field;
        const char *text;
        bool kept;
    };
    // Hours 0 to 23 and minutes 0 to 59 are kept as one or two plain digits; signs, spaces,
    // letters, '$' and values out of range are refused.
    const Case cases[] = {
        {ClockField::Hour, "23", true},  {ClockField::Hour, "0", true},     {ClockField::Hour, "24", false},
        {ClockField::Hour, "-1", false}, {ClockField::Hour, "7x", false},   {ClockField::Hour, "", false},
        {ClockField::Minute, "59", true}, {ClockField::Minute, "60", false}, {ClockField::Minute, "ab", false},
        {ClockField::Hour, "9", true},   {ClockField::Hour, "25", false},   {ClockField::Minute, "$A", false},
        {ClockField::Minute, "+5", false}, {ClockField::Minute, " 5", false},
    };
    // The two digits a kept text becomes.
    EXPECT_EQ(EntryChecks::clockText(ClockField::Hour, "9"), QString("09"));
    EXPECT_EQ(EntryChecks::clockText(ClockField::Minute, "05"), QString("05"));
    // A minute out of range gives no text at all, not "00".
    EXPECT_EQ(EntryChecks::clockText(ClockField::Minute, "60"), std::nullopt);
    for (const Case &c : cases) {
        const EntryChecks::Outcome o = EntryChecks::checkClock(c.field, c.text);
        // Kept means the check changed nothing.
        EXPECT_EQ(!o.changed, c.kept) << c.text;
        if (!c.kept) {
            // A refused text is replaced by "00", with a beep and the focus put back on the box.
            EXPECT_EQ(o.text, "00") << c.text;
            EXPECT_TRUE(o.beep && o.focusBack) << c.text;
        }
    }
}
