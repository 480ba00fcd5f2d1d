#include "EntryChecks.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QToolTip>

#include <algorithm>

#include "common/ParseInt.h"

namespace EntryChecks {

namespace {

// Fields that take any whole number, with the text that replaces anything else.
struct AnyInteger {
    const char *field;
    const char *replacement;
};
constexpr AnyInteger anyInteger[] = {
    {"E_motion_rec_length", "15"}, {"E_email_size", "1000"}, {"E_ftp_size", "5000"}, {"E_net_port", "8080"},
    {"E_ftp_port", "21"},          {"E_remote_tcp_port", "9999"}, {"E_split_size", "2"}, {"E_pop_port", "110"},
    {"E_smtp_port", "25"},         {"E_web_port", "80"},
};

std::function<void()> &beepHook()
{
    static std::function<void()> hook = [] { QApplication::beep(); };
    return hook;
}

Outcome replaced(const QString &text, bool beep, bool focusBack)
{
    return Outcome{text, true, beep, focusBack};
}

} // namespace

const QStringList &fields()
{
    static const QStringList list = [] {
        QStringList l;
        for (const auto &f : anyInteger)
            l << QString::fromLatin1(f.field);
        l << QStringLiteral("E_mail_chkinterval") << QStringLiteral("E_ftp_interval") << QStringLiteral("E_web_fps");
        return l;
    }();
    return list;
}

std::optional<Outcome> check(const QString &field, const QString &text)
{
    const auto value = qm::parseInt(text);
    const Outcome unchanged{text, false, false, false};
    for (const auto &f : anyInteger)
        if (field.compare(QLatin1String(f.field), Qt::CaseInsensitive) == 0)
            return value ? unchanged : replaced(QString::fromLatin1(f.replacement), true, true);

    if (field.compare(QLatin1String("E_mail_chkinterval"), Qt::CaseInsensitive) == 0)
        return value && *value >= 5 ? unchanged : replaced(QStringLiteral("60"), true, true);

    if (field.compare(QLatin1String("E_ftp_interval"), Qt::CaseInsensitive) == 0) {
        if (!value)
            return replaced(QStringLiteral("10"), false, true);
        return *value >= 10 ? unchanged : replaced(QStringLiteral("10"), false, false);
    }

    if (field.compare(QLatin1String("E_web_fps"), Qt::CaseInsensitive) == 0) {
        if (!value)
            return replaced(QStringLiteral("5"), true, true);
        if (*value > 25)
            return replaced(QStringLiteral("25"), false, false);
        if (*value < 1)
            return replaced(QStringLiteral("1"), false, false);
        return unchanged;
    }
    return std::nullopt;
}

namespace {

int clockLimit(ClockField field) { return field == ClockField::Hour ? 23 : 59; }

// Watches the key releases of one clock box. A user's keys arrive at the combo box,
// which has the focus and hands them to its line edit by a direct call that passes no
// event filter; so the watch sits on the box itself.
class ClockBoxWatch : public QObject {
public:
    ClockBoxWatch(QComboBox *box, ClockField field, std::function<QString()> refusal)
        : QObject(box), box_(box), field_(field), refusal_(std::move(refusal))
    {
        setObjectName(QStringLiteral("ClockBoxWatch"));
    }
    QString lastRefusal;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyRelease) {
            const QString typed = box_->currentText();
            const Outcome o = checkClock(field_, typed);
            if (o.changed) {
                if (o.beep)
                    beep();
                box_->setEditText(o.text);
                if (QLineEdit *edit = box_->lineEdit())
                    edit->selectAll();
                if (o.focusBack)
                    box_->setFocus(Qt::OtherFocusReason);
                tell(typed);
            }
        } else if (event->type() == QEvent::FocusOut) {
            // A single digit is that hour or minute: the box shows it as it is kept.
            const QString typed = box_->currentText();
            if (const auto text = clockText(field_, typed); text && *text != typed)
                box_->setEditText(*text);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // Why the text was refused, in words beside the box: a silent PC does not beep.
    void tell(const QString &typed)
    {
        lastRefusal = (refusal_ ? refusal_() : QString()) + QStringLiteral("\"") + typed + QStringLiteral("\"");
        QToolTip::showText(box_->mapToGlobal(QPoint(0, box_->height())), lastRefusal, box_, QRect(), 6000);
    }

    QComboBox *box_;
    ClockField field_;
    std::function<QString()> refusal_;
};

} // namespace

Outcome checkClock(ClockField field, const QString &text)
{
    // Digits only: a sign, a blank or a hexadecimal "$A" is no clock time either.
    if (clockText(field, text))
        return Outcome{text, false, false, false};
    return replaced(QStringLiteral("00"), true, true);
}

void watchClockBox(QComboBox *box, ClockField field, std::function<QString()> refusal)
{
    if (!box)
        return;
    // The list offers choices; what is typed is not completed from it ("1" stays 1, not
    // the list's "10"), nor added to it.
    box->setCompleter(nullptr);
    box->setInsertPolicy(QComboBox::NoInsert);
    box->installEventFilter(new ClockBoxWatch(box, field, std::move(refusal)));
}

QString lastRefusal(const QComboBox *box)
{
    const auto *watch = box ? box->findChild<ClockBoxWatch *>(QStringLiteral("ClockBoxWatch"), Qt::FindDirectChildrenOnly)
                            : nullptr;
    return watch ? watch->lastRefusal : QString();
}

std::optional<QString> clockText(ClockField field, const QString &text)
{
    auto digit = [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); };
    if (text.isEmpty() || text.size() > 2 || !std::all_of(text.begin(), text.end(), digit))
        return std::nullopt;
    const int value = text.toInt();
    if (value > clockLimit(field))
        return std::nullopt;
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

bool isClockText(ClockField field, const QString &text)
{
    auto digit = [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); };
    if (text.size() != 2 || !digit(text[0]) || !digit(text[1]))
        return false;
    return text.toInt() <= clockLimit(field);
}

void setBeep(std::function<void()> beep) { beepHook() = std::move(beep); }

void beep()
{
    if (beepHook())
        beepHook()();
}

} // namespace EntryChecks
