/*
 * Maps a log grade to its stored value, message prefix and colour, and formats times for the log
 * tables and the screen line. The screen form takes its separators from the locale's short date
 * and time formats through separatorAfter, but keeps month, day, year order in every locale.
 */
#include "EventLogRules.h"

namespace qm::eventlog {

GradeRule gradeRule(int grade)
{
    switch (grade) {
    case 0: return {0, QStringLiteral("-"), 0x808080};
    case 1: return {1, QStringLiteral("*"), 0xCCCC00};
    case 2: return {2, QStringLiteral("**"), 0xFFFF00};
    case 3: return {3, QStringLiteral("***"), 0xFD9800};
    case 4: return {4, QStringLiteral("****"), 0xFF8040};
    case 5: return {5, QStringLiteral("*****"), 0xFF0000};
    // Any grade outside 0..5, such as -1 for progress lines, falls here: it is stored as 0 with no
    // prefix.
    default: return {0, QString(), 0xFFFFFF};
    }
}

QString timeCode(const QDateTime &when) { return when.toString(QStringLiteral("yyyyMMddHHmmss")); }

QString storedTime(const QDateTime &when) { return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")); }

QDateTime fromStoredTime(const QString &text) { return QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd HH:mm:ss")); }

namespace {

// The character that follows the first field of the given letters in a format, when it
// is a separator (not a letter, digit, blank or quote); else the fallback.
QChar separatorAfter(const QString &format, const QString &letters, QChar fallback)
{
    // Skips to the first field letter, then past its whole run; for "dd.MM.yyyy" with "dMy" it
    // stops at index 2 and returns '.'.
    int i = 0;
    while (i < format.size() && !letters.contains(format[i]))
        ++i;
    while (i < format.size() && letters.contains(format[i]))
        ++i;
    if (i >= format.size())
        return fallback;
    const QChar c = format[i];
    // A quote starts literal text, so a quote, letter, digit or blank gives the fallback.
    if (c.isLetterOrNumber() || c.isSpace() || c == '\'')
        return fallback;
    return c;
}

} // namespace

QChar dateSeparator(const QLocale &locale)
{
    return separatorAfter(locale.dateFormat(QLocale::ShortFormat), QStringLiteral("dMy"), '/');
}

QString screenTime(const QDateTime &when, const QLocale &locale)
{
    const QChar date = dateSeparator(locale);
    const QChar time = separatorAfter(locale.timeFormat(QLocale::ShortFormat), QStringLiteral("hH"), ':');
    const QDate d = when.date();
    const QTime t = when.time();
    // v % 100 keeps two digits, so a four-digit year prints its last two, and 7 prints "07".
    auto two = [](int v) { return QStringLiteral("%1").arg(v % 100, 2, 10, QLatin1Char('0')); };
    return two(d.month()) + date + two(d.day()) + date + two(d.year()) + ' ' + two(t.hour()) + time + two(t.minute()) +
           time + two(t.second());
}

QString screenText(const QString &text)
{
    QString out = text;
    for (QChar &c : out)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = ' ';
    return out;
}

} // namespace qm::eventlog
