#pragma once
// The checks of the numeric fields of the system settings pages. A field's text that is
// no whole number, or a number outside the field's range, is replaced by a fixed value;
// most corrections beep and put the focus back into the field.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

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

// A clock box's text as an hour (0..23) or a minute (0..59); nothing when it is no whole
// number in that range.
std::optional<int> hourValue(const QString &text);
std::optional<int> minuteValue(const QString &text);

// The beep; tests and headless runs may replace it. The default is QApplication::beep.
void setBeep(std::function<void()> beep);
void beep();

} // namespace EntryChecks
