/*
 * Turns the schedule page's boxes into stored keys of the form "task;times;channels;days" with a
 * readable description, and acts on those keys once per tick through a Host. compose checks the
 * input and builds the key, and splitKey parses a key back into its fields. dueAction decides
 * whether the current minute starts or stops an entry, and cameraDo carries that out: it clicks
 * only panels whose colour shows the opposite state, sets the master colour, or quits. tick runs
 * every key and then moves each channel's motion threshold to what its sensitivity window wants,
 * stopping as soon as host.closing() turns true.
 */
#include "ScheduleRules.h"

#include <algorithm>

#include "common/PanelColors.h"
#include "core/EntryChecks.h"

namespace qm::schedule {

namespace {

using EntryChecks::ClockField;

// Each task index has a one-hot code; cameraDo reads "1000" as record, "0100" as arm, "0010" as
// master and "0001" as quit.
constexpr const char *TASK_BITS[TASK_COUNT] = {"1000", "0100", "0010", "0001"};

// Whether the day bits tick the given weekday (1 = Monday .. 7 = Sunday).
bool ticks(const QString &days, int weekday)
{
    // A weekday outside the text's length counts as not ticked. For example, "0000011" ticks only
    // 6 and 7.
    return weekday >= 1 && weekday <= days.size() && days[weekday - 1] == QLatin1Char('1');
}

// Codes starting "00" (master and quit) take no channels, so their channel field stays empty.
bool needsChannels(const QString &task) { return task.left(2) != QLatin1String("00"); }

} // namespace

// Missing separators leave the later fields empty, and the days field takes everything after the
// third ';'.
Fields splitKey(const QString &key)
{
    Fields f;
    const qsizetype a = key.indexOf(QLatin1Char(';'));
    if (a < 0)
        return f;
    f.task = key.left(a);
    const qsizetype b = key.indexOf(QLatin1Char(';'), a + 1);
    if (b < 0)
        return f;
    f.times = key.mid(a + 1, b - a - 1);
    const qsizetype c = key.indexOf(QLatin1Char(';'), b + 1);
    if (c < 0)
        return f;
    f.channels = key.mid(b + 1, c - b - 1);
    f.days = key.mid(c + 1);
    return f;
}

std::optional<Entry> compose(const PageState &page, Refusal *why)
{
    auto refuse = [why](Refusal r) -> std::optional<Entry> {
        if (why)
            *why = r;
        return std::nullopt;
    };
    if (why)
        *why = Refusal::None;
    // Checks run in a fixed order (task, start hour, start minute, stop hour, stop minute,
    // channels, days), and only the first failure is reported.
    if (page.task < 0 || page.task >= TASK_COUNT)
        return refuse(Refusal::NoTask);
    // A pasted text passes no key-release check: the boxes are checked again here.
    const auto hh1 = EntryChecks::clockText(ClockField::Hour, page.hh1);
    const auto mm1 = EntryChecks::clockText(ClockField::Minute, page.mm1);
    const auto hh2 = EntryChecks::clockText(ClockField::Hour, page.hh2);
    const auto mm2 = EntryChecks::clockText(ClockField::Minute, page.mm2);
    if (!hh1)
        return refuse(Refusal::StartHour);
    if (!mm1)
        return refuse(Refusal::StartMinute);
    if (!hh2)
        return refuse(Refusal::StopHour);
    if (!mm2)
        return refuse(Refusal::StopMinute);
    const QString task = QString::fromLatin1(TASK_BITS[page.task]);
    // The four boxes join into one 8-character time; for example, 08, 00, 17, 30 gives "08001730".
    const QString times = *hh1 + *mm1 + *hh2 + *mm2;

    QString channels, channelList;
    if (needsChannels(task)) {
        channelList = QStringLiteral("(Camera ");
        for (int n = 0; n < CHANNEL_COUNT; ++n) {
            channels += page.channels[std::size_t(n)] ? QLatin1Char('1') : QLatin1Char('0');
            if (page.channels[std::size_t(n)])
                channelList += QString::number(n) + QLatin1Char(',');
        }
        channelList += QLatin1Char(')');
    }
    QString days, text = page.taskCaption + QStringLiteral(" from ") + *hh1 + QLatin1Char(':') + *mm1 +
                         QStringLiteral(" to ") + *hh2 + QLatin1Char(':') + *mm2 + QStringLiteral(" every ");
    for (int d = 0; d < DAY_COUNT; ++d) {
        days += page.days[std::size_t(d)] ? QLatin1Char('1') : QLatin1Char('0');
        if (page.days[std::size_t(d)])
            text += page.dayCaptions[std::size_t(d)] + QStringLiteral(", ");
    }
    text += channelList;

    // An empty channel field, as for a task that takes no channels, passes this check.
    if (!channels.isEmpty() && !channels.contains(QLatin1Char('1')))
        return refuse(Refusal::NoChannel);
    if (!days.contains(QLatin1Char('1')))
        return refuse(Refusal::NoDay);
    return Entry{task + QLatin1Char(';') + times + QLatin1Char(';') + channels + QLatin1Char(';') + days, text};
}

Action dueAction(const Fields &entry, const QDateTime &now)
{
    // A damaged time (not 8 digits) is never due, not even by its half that looks right.
    if (entry.times.size() != 8 ||
        !std::all_of(entry.times.begin(), entry.times.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }))
        return Action::None;
    // The 24-hour "HHmm" text is compared with the stored 4-digit halves as strings.
    const QString minute = now.toString(QStringLiteral("HHmm"));
    const QString start = entry.times.left(4), stop = entry.times.mid(4, 4);
    const int weekday = now.date().dayOfWeek();
    // The start test comes first, so an entry whose start equals its stop only ever starts.
    if (ticks(entry.days, weekday) && minute == start)
        return Action::Start;
    if (minute != stop)
        return Action::None;
    if (ticks(entry.days, weekday))
        return Action::Stop;
    // A window across midnight ends on the day after its start day.
    const int yesterday = weekday == 1 ? DAY_COUNT : weekday - 1;
    if (stop < start && ticks(entry.days, yesterday))
        return Action::Stop;
    return Action::None;
}

std::optional<int> wantedThreshold(const TSensWindow &window, int hhmm)
{
    if (window.Threshold1 == 0 || window.StartTime == window.EndTime)
        return std::nullopt;
    // The window is half-open: with 2200–0600, 2300 and 0559 are inside, while 0600 is outside and
    // gets Threshold.
    const bool inside = window.StartTime < window.EndTime ? window.StartTime <= hhmm && hhmm < window.EndTime
                                                          : hhmm >= window.StartTime || hhmm < window.EndTime;
    return inside ? window.Threshold1 : window.Threshold;
}

void cameraDo(Host &host, Action action, const QString &channels, const QString &task)
{
    if (action == Action::None)
        return;
    const bool start = action == Action::Start;
    // Only channels present in both the key and CHANNEL_COUNT are visited.
    const int count = std::min<int>(int(channels.size()), CHANNEL_COUNT);
    const bool recordTask = task == QLatin1String("1000");
    if (recordTask || task == QLatin1String("0100")) {
        // The panel colour that the action changes: grey at the start, red (recording) or
        // blue (armed) at the stop; any other colour is left alone.
        const unsigned from = start ? qm::panel::Grey : recordTask ? qm::panel::Red : qm::panel::Blue;
        for (int n = 0; n < count && !host.closing(); ++n) {
            if (channels[n] != QLatin1Char('1'))
                continue;
            // A panel not in the "from" colour is left alone; on a record stop, any recording
            // still owed for it is dropped instead.
            if ((recordTask ? host.recordPanel(n) : host.armPanel(n)) != from) {
                if (recordTask && !start)
                    host.dropOwedRecording(n);
                continue;
            }
            if (recordTask)
                host.clickRecord(n);
            else
                host.clickArm(n);
        }
    } else if (task == QLatin1String("0010")) {
        host.setMaster(start ? qm::panel::Blue : qm::panel::Red);
    } else if (task == QLatin1String("0001")) {
        host.quit();
    }
}

void tick(Host &host, const QStringList &keys, const QDateTime &now)
{
    for (const QString &key : keys) {
        if (host.closing())
            return;
        const Fields f = splitKey(key);
        cameraDo(host, dueAction(f, now), f.channels, f.task);
    }
    if (host.closing())
        return;
    // 14:05 becomes 1405, the HHMM form the windows' StartTime and EndTime are compared in.
    const int hhmm = now.time().hour() * 100 + now.time().minute();
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        const auto wanted = wantedThreshold(host.window(n), hhmm);
        // The threshold is set, and logged, only when it differs from the wanted value, so each
        // change is logged once.
        if (!wanted || host.threshold(n) == *wanted)
            continue;
        host.setThreshold(n, *wanted);
        host.log(QStringLiteral("V") + QString::number(n) + QLatin1Char(' ') + host.text(QStringLiteral("log_msen_change")), 2);
    }
}

} // namespace qm::schedule
