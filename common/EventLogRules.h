#pragma once
// The event log's rules that every program shares: what a grade stores, its message
// prefix and its colour, and the time forms of the log tables and the screen line.
#include <QDateTime>
#include <QLocale>
#include <QString>
#include <cstdint>

namespace qm::eventlog {

// The on-screen log keeps this many lines; older ones are dropped from the top.
constexpr int LOG_MAX_LINES = 1000;

// What a grade means: the value stored in System.Grade, the prefix of the message and
// the colour of its line or grid cell (0xRRGGBB). Grades 0..5 are the severities; any
// other grade (callers use -1 for plain progress lines) is an unmarked white line
// stored as 0.
struct GradeRule {
    int stored;
    QString prefix;
    std::uint32_t rgb;
};
GradeRule gradeRule(int grade);

// "yyyyMMddHHmmss": the sortable time code of every table.
QString timeCode(const QDateTime &when);
// "yyyy-MM-dd HH:mm:ss": the Time column.
QString storedTime(const QDateTime &when);
// The Time column read back (an invalid date-time when the text is not in that form).
QDateTime fromStoredTime(const QString &text);
// The locale's date separator: the character after the first field of its short date
// format, "/" when that format has none.
QChar dateSeparator(const QLocale &locale = QLocale::system());
// "MM/dd/yy HH:mm:ss" with the locale's date and time separators ("/" and ":" when the
// locale's short formats have none).
QString screenTime(const QDateTime &when, const QLocale &locale = QLocale::system());
// The text as one screen line: control characters and line or paragraph separators
// become blanks.
QString screenText(const QString &text);

} // namespace qm::eventlog
