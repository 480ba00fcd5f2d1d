// Language texts: the active language file, the translation of the form's controls and
// the choice of the language for the next start.
#include "Language.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <stdexcept>
#include <typeinfo>

#include "FormMain.h"

namespace qm::language {

namespace {

// Matches only the exact class, not subclasses, so a subclass of TLabel skips that branch and
// falls through to later tests. The pointer must not be null, since typeid of a dereferenced null
// pointer throws.
template <typename T> bool isExactly(const QObject *o) { return typeid(*o) == typeid(T); }

// Capture controls are named "V" + channel number.
bool isCaptureControl(const QObject *o)
{
    // Compiled once and case-insensitive, so "v3" counts as well as "V12"; a name like "V" or
    // "V1a" does not.
    static const QRegularExpression name(QStringLiteral("^V[0-9]+$"), QRegularExpression::CaseInsensitiveOption);
    if (!o->isWidgetType())
        return false;
    // Non-widgets are rejected first; after that, either a class name ending in TVideoCapX or a
    // matching object name is enough.
    return QByteArray(o->metaObject()->className()).endsWith("TVideoCapX") || name.match(o->objectName()).hasMatch();
}

constexpr int SKIP_TAG = -999;

// Caption and hint of a kind whose Tag -999 keeps its design texts.
template <typename W> void setTexts(W *w, const QString &caption, const QString &hint)
{
    if (w->tag() == SKIP_TAG)
        return;
    w->setText(caption);
    w->setToolTip(hint);
}

} // namespace

// Visits every descendant of the form that has an object name. Each one is looked up under its own
// name for the caption and under name + "_H" for the hint. Because the test is exact, the order of
// the branches only matters for the last one, which accepts any widget.
void translate(QObject *form, const ValueList &lang)
{
    using namespace platform;
    const auto components = form->findChildren<QObject *>();
    for (QObject *o : components) {
        const QString name = o->objectName();
        if (name.isEmpty())
            continue;
        const QString caption = lang.value(name);
        const QString hint = lang.value(name + "_H");
        if (isExactly<TLabel>(o)) {
            setTexts(static_cast<TLabel *>(o), caption, hint);
        } else if (isExactly<TSpeedButton>(o)) {
            setTexts(static_cast<TSpeedButton *>(o), caption, hint);
        } else if (isExactly<TShapeButton>(o)) {
            setTexts(static_cast<TShapeButton *>(o), caption, hint);
        } else if (isExactly<TPanel>(o)) {
            auto *w = static_cast<TPanel *>(o);
            w->setCaption(caption);
            w->setToolTip(hint);
        } else if (isExactly<TCheckBox>(o)) {
            static_cast<TCheckBox *>(o)->setText(caption);
        } else if (isExactly<TRadioButton>(o)) {
            static_cast<TRadioButton *>(o)->setText(caption);
        } else if (isExactly<TTabSheet>(o)) {
            static_cast<TTabSheet *>(o)->setCaption(caption);
        } else if (isExactly<TTrackBar>(o)) {
            // A track bar's hint key uses only the first 7 characters of its name. For example,
            // "TB_zoom1" becomes "TB_zoom_H", so numbered bars share one hint; a shorter name is
            // used whole.
            static_cast<TTrackBar *>(o)->setToolTip(lang.value(name.left(7) + "_H"));
        } else if (isCaptureControl(o)) {
            // Capture controls share one two-line hint keyed by the first letter of the name. For
            // example, "V12" reads "V_H1" and "V_H2", while "v3" reads "v_H1" and "v_H2".
            const QString first = name.left(1);
            static_cast<QWidget *>(o)->setToolTip(lang.value(first + "_H1") + '\n' + lang.value(first + "_H2"));
        }
    }
}

// Lists files, hidden and system ones included, sorted by name regardless of case. Only ".lan"
// files other than the active file are kept, each named without its 4-character extension (e.g.
// "English.lan" → "English").
QVector<Choice> choices(const QString &langDir)
{
    QVector<Choice> out;
    const QDir dir(langDir);
    const QStringList files = dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name | QDir::IgnoreCase);
    for (const QString &file : files) {
        if (!file.endsWith(QLatin1String(".lan"), Qt::CaseInsensitive))
            continue;
        if (file.compare(ACTIVE_FILE, Qt::CaseInsensitive) == 0)
            continue;
        out.append({file.left(file.size() - 4), file});
    }
    return out;
}

// Copies the chosen file's bytes over the active file. The name must equal a listed choice
// exactly, including case. On any failure, false is returned and the message goes into error when
// it is given.
bool activate(const QString &langDir, const QString &name, QString *error)
{
    const auto available = choices(langDir);
    const auto it = std::find_if(available.begin(), available.end(), [&](const Choice &c) { return c.name == name; });
    if (it == available.end()) {
        if (error)
            *error = QStringLiteral("no language file named %1").arg(name);
        return false;
    }
    QFile source(QDir(langDir).filePath(it->fileName));
    if (!source.open(QIODevice::ReadOnly)) {
        if (error)
            *error = source.errorString();
        return false;
    }
    const QByteArray bytes = source.readAll();
    // readAll gives no failure of its own, so the device's error is checked after it.
    if (source.error() != QFileDevice::NoError) {
        if (error)
            *error = source.errorString();
        return false;
    }
    return writeFileAtomically(QDir(langDir).filePath(ACTIVE_FILE), bytes, error, false);
}

} // namespace qm::language

// A failure to read the active file throws instead of leaving the old texts. The list is replaced
// and refreshed before translate reads it.
void TFormMain::ApplyLanguage()
{
    qm::ValueList rows;
    QString error;
    if (!qm::language::readFile(qm::language::activeFilePath(AppPath), rows, &error))
        throw std::runtime_error(error.toStdString());
    Lang->list() = rows;
    Lang->refresh();
    qm::language::translate(this, Lang->list());
}

QString TFormMain::LangText(const QString &key) const { return Lang->value(key); }

void TFormMain::CB_langDropDown()
{
    auto *box = Find<QComboBox>("CB_lang");
    if (!box)
        return;
    box->clear();
    // Rebuilt at each drop-down, so language files added since the last one appear.
    for (const auto &c : qm::language::choices(AppPath + qm::language::FOLDER))
        box->addItem(c.name);
}

void TFormMain::CB_langChange()
{
    auto *box = Find<QComboBox>("CB_lang");
    if (!box)
        return;
    // Only a language the drop-down listed; the new texts are used from the next start.
    const QString name = box->currentText();
    // Exact, case-sensitive match against the listed items, so typed text that is not in the list
    // is ignored.
    if (box->findText(name, Qt::MatchFixedString | Qt::MatchCaseSensitive) < 0)
        return;
    QString error;
    if (!qm::language::activate(AppPath + qm::language::FOLDER, name, &error))
        qWarning("the language %s was not made active: %s", qPrintable(name), qPrintable(error));
}

void TFormMain::connectLanguageChooser()
{
    auto *box = Find<QComboBox>("CB_lang");
    if (!box)
        return;
    // The drop-down signal exists only on the platform combo box. UniqueConnection keeps repeated
    // calls from connecting a slot twice.
    if (auto *t = qobject_cast<platform::TComboBox *>(box))
        connect(t, &platform::TComboBox::droppedDown, this, &TFormMain::CB_langDropDown, Qt::UniqueConnection);
    connect(box, &QComboBox::textActivated, this, &TFormMain::CB_langChange, Qt::UniqueConnection);
    // The chooser stays hidden: nothing in the program shows it.
    for (const char *name : {"L_lang", "L_lang_descp", "CB_lang"})
        if (auto *w = Find<QWidget>(QString::fromLatin1(name)))
            w->hide();
}
