#pragma once
// The checks of the numeric fields of the system settings pages. A field's text that is
// no whole number, or a number outside the field's range, is replaced by a fixed value;
// most corrections beep and put the focus back into the field.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QComboBox;

namespace EntryChecks {

struct Outcome {
    QString text;           // the field's text after the check
    bool changed = false;   // the text was replaced
    bool beep = false;
    bool focusBack = false; // the input focus returns to the field
};

// The names of the checked fields.
const QStringList &fields();

// The check of one field (name matched without regard to case); nullopt for a field
// without a check.
std::optional<Outcome> check(const QString &field, const QString &text);

// The clock boxes (hour and minute of a time, as editable drop-down lists): their text is
// checked at every key release. A text that is not one or two decimal digits, or outside
// 0..23 (hours) or 0..59 (minutes), becomes "00" with a beep, all of it selected and the
// focus back.
enum class ClockField { Hour, Minute };
Outcome checkClock(ClockField field, const QString &text);
// Watches a clock box: what is typed is taken as typed (the box completes nothing from
// its list), checked at every key release, and a single digit reads as that hour or
// minute ("5" is 05) once the box is left. A refused text is said in words beside the
// box: `refusal` gives the sentence, and the refused text follows it.
void watchClockBox(QComboBox *box, ClockField field, std::function<QString()> refusal);
// The words last shown beside a box for a refused text ("" when none was).
QString lastRefusal(const QComboBox *box);
// A clock text that a stored time may hold: exactly two decimal digits, in range.
bool isClockText(ClockField field, const QString &text);
// The two-digit text of what a clock box holds: one or two decimal digits in range
// ("7" gives "07"); nothing for anything else.
std::optional<QString> clockText(ClockField field, const QString &text);

// The beep; tests and headless runs may replace it. The default is QApplication::beep.
void setBeep(std::function<void()> beep);
void beep();

} // namespace EntryChecks
