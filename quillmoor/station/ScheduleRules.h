#pragma once
// The rules of the weekly schedule, apart from the page and the timer that drive them:
// the entry's key and display text, when an entry is due, what a due task does, and the
// motion-threshold windows. The station the tasks act on is a Host, so the rules can be
// run against the main form or against a record of the calls.
//
// An entry is one row of the schedule list: key "task;times;channels;days", value the
// display text.
//   task      4 characters, one "1": "1000" record, "0100" arm channels, "0010" arm the
//             system (master panel), "0001" quit
//   times     8 digits: start hh, start mm, stop hh, stop mm
//   channels  16 characters ("1" = channel k takes part) for "1000" and "0100", else empty
//   days      7 characters, Monday first ("1" = the entry runs that day)
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <array>
#include <optional>

#include "channels/Channel.h"
#include "common/Constants.h"

namespace qm::schedule {

inline constexpr int TASK_COUNT = 4;
inline constexpr int DAY_COUNT = 7;
// The reason appended to the record lines of scheduled recordings.
inline const QString RECORD_REASON = QStringLiteral(" <SCHEDULER>");
// The exit reason of the quit task.
inline const QString EXIT_REASON = QStringLiteral("SCHEDULER");

struct Fields {
    QString task, times, channels, days;
};
// The key split at its first three ";". A key with fewer parts leaves the missing fields
// empty, and such an entry is never due.
Fields splitKey(const QString &key);

// The page's state when an entry is added.
struct PageState {
    int task = -1;          // the checked task radio, 0..3
    QString taskCaption;    // its caption
    QString hh1, mm1, hh2, mm2;
    std::array<bool, CHANNEL_COUNT> channels{};
    std::array<bool, DAY_COUNT> days{};
    std::array<QString, DAY_COUNT> dayCaptions;
};
struct Entry {
    QString key, text;
};
// Why the page's entry was refused.
enum class Refusal { None, NoTask, StartHour, StartMinute, StopHour, StopMinute, NoChannel, NoDay };
// The entry the page describes, or nothing when it is refused (with the reason in `why`):
// a time box that does not hold one or two digits in range (a pasted "7x", say), no day
// ticked, or no channel ticked for a task that needs channels. A single digit is that
// hour or minute: "5" is kept as "05".
std::optional<Entry> compose(const PageState &page, Refusal *why = nullptr);

enum class Action { None, Start, Stop };
// Whether the entry is due at the minute of `now`: the start on a ticked day; otherwise
// the stop on a ticked day, or, for a window across midnight (stop before start), on the
// day after a ticked day. Start and stop in the same minute: the start.
Action dueAction(const Fields &entry, const QDateTime &now);

// The threshold a channel's window wants at the clock time hhmm (hours × 100 + minutes):
// Threshold1 inside the window, Threshold outside; nothing when the channel has no
// window (Threshold1 0) or its start equals its end.
std::optional<int> wantedThreshold(const TSensWindow &window, int hhmm);

// What the tasks act on.
class Host {
public:
    virtual ~Host() = default;
    // Panel colours (0xRRGGBB) of the record and arm panels.
    virtual unsigned recordPanel(int n) const = 0;
    virtual unsigned armPanel(int n) const = 0;
    // The record panel's click, with the scheduler's reason on its line.
    virtual void clickRecord(int n) = 0;
    // The arm panel's click.
    virtual void clickArm(int n) = 0;
    // At a recording's stop on a channel that is not recording: a restart still owed
    // after a recording that ended by itself (a full volume) is dropped with it.
    virtual void dropOwedRecording(int n) = 0;
    // The master panel's colour: blue armed, red disarmed.
    virtual void setMaster(unsigned rgb) = 0;
    // The quit: the exit reason is set and the main window closed without a question.
    virtual void quit() = 0;
    // The station is closing: nothing more is started.
    virtual bool closing() const = 0;
    // The motion thresholds: the window of channel n, its threshold in force (the capture
    // control's Tag) and the switch to another one.
    virtual TSensWindow window(int n) const = 0;
    virtual int threshold(int n) const = 0;
    virtual void setThreshold(int n, int threshold) = 0;
    virtual QString text(const QString &key) const = 0;
    virtual void log(const QString &text, int grade) = 0;
};

// Carries out one task ("1000", "0100", "0010", "0001") at its start or stop; each
// channel task looks at the panel first, so a task due at every tick of its minute acts
// once.
void cameraDo(Host &host, Action action, const QString &channels, const QString &task);

// One tick: every due entry of `keys` in order, then the threshold windows.
void tick(Host &host, const QStringList &keys, const QDateTime &now);

} // namespace qm::schedule
