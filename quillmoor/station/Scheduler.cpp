/*
 * Runs the schedule page and the periodic tick on the main form. The constructor builds the page,
 * moves the form's value list onto it, and wires the buttons and the timer; start() shows the
 * loaded entries and starts the timer. Add and update gather the page into a PageState and let
 * schedule::compose check it. They then store the resulting key and text in the list and rewrite
 * the whole file. Each tick copies the list's keys and passes them, with one clock reading, to
 * schedule::tick through a FormHost, which turns the rules' calls into clicks and field changes on
 * the form.
 */
#include "Scheduler.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QTimer>

#include "ScheduleRules.h"
#include "common/PanelColors.h"
#include "common/ValueList.h"
#include "core/EntryChecks.h"
#include "core/FormMain.h"
#include "platform/Prompt.h"
#include "platform/capture/TVideoCapX.h"
#include "ui_SchedulerPage.h"

using platform::TPanel;
namespace schedule = qm::schedule;

namespace {

// The time panel's widths: beside the channel panel, or over it.
constexpr int WHEN_NARROW = 217;
constexpr int WHEN_WIDE = 900;
// The width of the list's code column; the task text takes the rest.
constexpr int CODE_COLUMN_WIDTH = 90;

// The tasks act on the main form's panels and channels.
class FormHost final : public schedule::Host {
public:
    // Holds only a reference to the form; T_schTimer and CameraDo build one per call, so no state
    // carries over between ticks.
    explicit FormHost(TFormMain &form) : form_(form) {}

    unsigned recordPanel(int n) const override { return colour(form_.channel(n).P_rec); }
    unsigned armPanel(int n) const override { return colour(form_.channel(n).P_arm); }
    void clickRecord(int n) override
    {
        // The reason is stored before the click so that the record line the click writes carries
        // the scheduler's reason.
        form_.channel(n).Recording.Reason = schedule::RECORD_REASON;
        form_.P_rec0Click(form_.channel(n).P_rec);
    }
    void clickArm(int n) override { form_.P_arm0Click(form_.channel(n).P_arm); }
    void dropOwedRecording(int n) override
    {
        form_.channel(n).Recording.RestartWanted = false;
        form_.channel(n).Recording.RestartNoted = false;
    }
    void setMaster(unsigned rgb) override
    {
        if (auto *master = form_.Find<TPanel>(QStringLiteral("P_arm")))
            master->setColor(QColor(QRgb(rgb)));
    }
    void quit() override
    {
        form_.ExitReason = schedule::EXIT_REASON;
        form_.close();
    }
    bool closing() const override { return form_.closing(); }
    TSensWindow window(int n) const override { return form_.channel(n).SensWindow; }
    int threshold(int n) const override { return form_.channel(n).V->tag(); }
    void setThreshold(int n, int threshold) override { form_.channel(n).V->setTag(threshold); }
    QString text(const QString &key) const override { return form_.LangText(key); }
    void log(const QString &text, int grade) override { form_.Log(text, grade); }

private:
    // The mask drops the alpha byte, so an opaque red reads 0xFF0000 and compares with the rules'
    // 0xRRGGBB colours; a missing panel reads 0.
    static unsigned colour(const TPanel *p) { return p ? unsigned(p->color().rgb() & 0xFFFFFF) : 0; }
    TFormMain &form_;
};

} // namespace

// The form is the QObject parent, so the scheduler is deleted with it; the Ui object is owned
// through ui_.
Scheduler::Scheduler(TFormMain &form, QWidget *page, platform::TValueListEditor *list, QTimer *timer)
    : QObject(&form), form_(form), list_(list), timer_(timer), ui_(std::make_unique<Ui::SchedulerPage>())
{
    setObjectName(QStringLiteral("Scheduler"));
    ui_->setupUi(page);
    // Boxes are found by object name: channel n is CB_camn and day d is CB_d(d+1), so dayBoxes_[0]
    // holds CB_d1, the first (Monday) day of the key.
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        channelBoxes_[std::size_t(n)] = page->findChild<platform::TCheckBox *>(QStringLiteral("CB_cam") + QString::number(n));
    for (int d = 0; d < schedule::DAY_COUNT; ++d)
        dayBoxes_[std::size_t(d)] = page->findChild<platform::TCheckBox *>(QStringLiteral("CB_d") + QString::number(d + 1));

    // The list keeps its name and the form's pointer; it is shown on the page.
    list_->setParent(ui_->P_sch_list);
    ui_->lay_sch_list->addWidget(list_);
    // Tab reaches it where it is shown: after the days, before the page's buttons.
    QWidget::setTabOrder(ui_->CB_d7, list_);
    list_->setHorizontalHeaderLabels({QStringLiteral("Code"), QStringLiteral("Task")});
    list_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Interactive);
    list_->setColumnWidth(0, CODE_COLUMN_WIDTH);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Tab goes on to the page's buttons; the arrow keys move in the list.
    list_->setTabKeyNavigation(false);
    list_->show();
    connect(list_, &QTableWidget::cellClicked, this, [this] { VE_schClick(); });

    // The time boxes: at most two characters, checked at every key release.
    using EntryChecks::ClockField;
    const std::pair<platform::TComboBox *, ClockField> boxes[] = {{ui_->CBox_hh1, ClockField::Hour},
                                                                  {ui_->CBox_mm1, ClockField::Minute},
                                                                  {ui_->CBox_hh2, ClockField::Hour},
                                                                  {ui_->CBox_mm2, ClockField::Minute}};
    for (const auto &[box, field] : boxes) {
        box->lineEdit()->setMaxLength(2);
        // The warning text is chosen by field, and the lambda fetches it each time it runs rather
        // than once here.
        const char *key = field == ClockField::Hour ? "msg_clock_hour" : "msg_clock_minute";
        EntryChecks::watchClockBox(box, field, [this, key] { return form_.LangText(QString::fromLatin1(key)); });
    }
    // Both times start at 23:00, so an entry added unchanged has its start and stop in the same
    // minute, which the rules treat as a start.
    ui_->CBox_hh1->setEditText(QStringLiteral("23"));
    ui_->CBox_mm1->setEditText(QStringLiteral("00"));
    ui_->CBox_hh2->setEditText(QStringLiteral("23"));
    ui_->CBox_mm2->setEditText(QStringLiteral("00"));

    // Two radios share each handler: record and arm channels narrow the time panel so the channel
    // boxes show, while arm system and quit widen it over them.
    connect(ui_->RB_act0, &QRadioButton::clicked, this, &Scheduler::RB_act0Click);
    connect(ui_->RB_act1, &QRadioButton::clicked, this, &Scheduler::RB_act0Click);
    connect(ui_->RB_act2, &QRadioButton::clicked, this, &Scheduler::RB_act2Click);
    connect(ui_->RB_act3, &QRadioButton::clicked, this, &Scheduler::RB_act2Click);
    connect(ui_->SB_sch_add, &QPushButton::clicked, this, &Scheduler::SB_sch_addClick);
    connect(ui_->SB_sch_update, &QPushButton::clicked, this, &Scheduler::SB_sch_updateClick);
    connect(ui_->SB_sch_del, &QPushButton::clicked, this, &Scheduler::SB_sch_delClick);
    connect(ui_->SB_sch_close, &QPushButton::clicked, this, &Scheduler::SB_sch_closeClick);

    if (timer_)
        connect(timer_, &QTimer::timeout, this, &Scheduler::T_schTimer);
}

Scheduler::~Scheduler() = default;

void Scheduler::start()
{
    showEntries(-1);
    if (timer_)
        timer_->start();
}

QDateTime Scheduler::now() const { return clock_ ? clock_() : form_.Now(); }

QString Scheduler::scheduleFile() const { return form_.ProfilePath + QStringLiteral("schedule.dat"); }

// ---------------------------------------------------------------------------------------
// The page

int Scheduler::selectedRow() const
{
    // The current row can lie past the list's rows after a removal; such a row, like no selection,
    // gives -1.
    const int row = list_->currentRow();
    return row >= 0 && row < list_->list().count() ? row : -1;
}

void Scheduler::showEntries(int selectRow)
{
    list_->refresh();
    if (selectRow >= 0 && selectRow < list_->list().count())
        list_->setCurrentCell(selectRow, 0);
}

bool Scheduler::saveSchedule()
{
    QString error;
    if (qm::writeFileAtomically(scheduleFile(), list_->list().text().toUtf8(), &error, true))
        return true;
    platform::Prompt::message(QStringLiteral("Cannot write ") + scheduleFile() + QStringLiteral(": ") + error, QString(),
                              platform::Prompt::Error);
    return false;
}

// A time refusal gives the clock message followed by the typed text in quotes, so a start hour of
// 7x shows the hour message, then "7x". NoTask and None fall through to the no-task message.
QString Scheduler::refusalText(schedule::Refusal why, const schedule::PageState &page) const
{
    using schedule::Refusal;
    const auto time = [this](const char *key, const QString &typed) {
        return form_.LangText(QString::fromLatin1(key)) + QLatin1Char('"') + typed + QLatin1Char('"');
    };
    switch (why) {
    case Refusal::StartHour: return time("msg_clock_hour", page.hh1);
    case Refusal::StartMinute: return time("msg_clock_minute", page.mm1);
    case Refusal::StopHour: return time("msg_clock_hour", page.hh2);
    case Refusal::StopMinute: return time("msg_clock_minute", page.mm2);
    case Refusal::NoChannel: return form_.LangText(QStringLiteral("msg_sch_no_camera"));
    case Refusal::NoDay: return form_.LangText(QStringLiteral("msg_sch_no_day"));
    case Refusal::NoTask:
    case Refusal::None: break;
    }
    return form_.LangText(QStringLiteral("msg_sch_no_task"));
}

// Reads every control into a PageState; with no task radio checked, the task stays -1. Returns
// false after a beep and a message box when compose refuses.
bool Scheduler::addEntry()
{
    schedule::PageState page;
    const platform::TRadioButton *tasks[] = {ui_->RB_act0, ui_->RB_act1, ui_->RB_act2, ui_->RB_act3};
    for (int k = 0; k < schedule::TASK_COUNT; ++k)
        if (tasks[k]->isChecked()) {
            page.task = k;
            page.taskCaption = tasks[k]->text();
        }
    page.hh1 = ui_->CBox_hh1->currentText();
    page.mm1 = ui_->CBox_mm1->currentText();
    page.hh2 = ui_->CBox_hh2->currentText();
    page.mm2 = ui_->CBox_mm2->currentText();
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        page.channels[std::size_t(n)] = channelBoxes_[std::size_t(n)]->isChecked();
    for (int d = 0; d < schedule::DAY_COUNT; ++d) {
        page.days[std::size_t(d)] = dayBoxes_[std::size_t(d)]->isChecked();
        page.dayCaptions[std::size_t(d)] = dayBoxes_[std::size_t(d)]->text();
    }
    schedule::Refusal why = schedule::Refusal::None;
    const auto entry = schedule::compose(page, &why);
    if (!entry) {
        // Refused: the beep, and the reason in words for a PC that makes no sound.
        EntryChecks::beep();
        platform::Prompt::message(refusalText(why, page), QString(), platform::Prompt::Warning);
        return false;
    }
    // setValue replaces the text of a row whose key already exists and otherwise appends a row;
    // SB_sch_updateClick tells the two cases apart by the row count.
    list_->setValue(entry->key, entry->text);
    return true;
}

void Scheduler::SB_sch_addClick()
{
    if (!addEntry())
        return;
    showEntries(selectedRow());
    saveSchedule();
}

void Scheduler::SB_sch_updateClick()
{
    // Update needs a selected row; with none it only beeps, and nothing is saved.
    const int row = selectedRow();
    if (row < 0) {
        EntryChecks::beep();
        return;
    }
    // The count is taken before the add so that growth shows the page's key was new.
    const int count = list_->list().count();
    if (!addEntry())
        return;
    // A new key was appended at the end, so the old row goes and the entry becomes the last row:
    // with 5 rows and row 2 selected, the list grows to 6, loses row 2, and row 4 is selected. A
    // key matching a different row replaces that row's text and keeps the selection.
    if (list_->list().count() > count) {
        list_->list().removeRow(row);
        showEntries(list_->list().count() - 1);
        VE_schClick();
    } else {
        showEntries(row); // the same key: its text was replaced
    }
    saveSchedule();
}

void Scheduler::SB_sch_delClick()
{
    // After the removal, the same index stays selected, or else the new last row: deleting row 2
    // of 3 selects row 1, and deleting the only row selects nothing.
    const int row = selectedRow();
    if (list_->list().isEmpty() || row < 0)
        return;
    list_->list().removeRow(row);
    showEntries(std::min(row, list_->list().count() - 1));
    // The page shows whichever row is now selected; with none, it keeps its old contents.
    VE_schClick();
    saveSchedule();
}

void Scheduler::VE_schClick()
{
    const int row = selectedRow();
    if (row < 0)
        return;
    // A key with missing or short fields leaves the matching task and day boxes unchecked and puts
    // shorter or empty text in the time boxes.
    const schedule::Fields f = schedule::splitKey(list_->list().row(row).key);
    platform::TRadioButton *tasks[] = {ui_->RB_act0, ui_->RB_act1, ui_->RB_act2, ui_->RB_act3};
    for (int k = 0; k < schedule::TASK_COUNT; ++k)
        tasks[k]->setChecked(k < f.task.size() && f.task[k] == QLatin1Char('1'));
    showWhen(ui_->RB_act2->isChecked() || ui_->RB_act3->isChecked());
    ui_->CBox_hh1->setEditText(f.times.mid(0, 2));
    ui_->CBox_mm1->setEditText(f.times.mid(2, 2));
    ui_->CBox_hh2->setEditText(f.times.mid(4, 2));
    ui_->CBox_mm2->setEditText(f.times.mid(6, 2));
    // Only as many channel boxes are set as the channels field has characters, so an entry without
    // channels leaves the boxes showing what they showed before.
    for (int n = 0; n < std::min<int>(int(f.channels.size()), CHANNEL_COUNT); ++n)
        channelBoxes_[std::size_t(n)]->setChecked(f.channels[n] == QLatin1Char('1'));
    for (int d = 0; d < schedule::DAY_COUNT; ++d)
        dayBoxes_[std::size_t(d)]->setChecked(d < f.days.size() && f.days[d] == QLatin1Char('1'));
}

void Scheduler::SB_sch_closeClick()
{
    if (!saveSchedule())
        return; // the page stays, so nothing is lost unseen
    if (auto *page = form_.Find<QWidget>(QStringLiteral("Tab_log")); page && form_.PGC)
        form_.PGC->setCurrentWidget(page);
}

void Scheduler::RB_act0Click() { showWhen(false); }

void Scheduler::RB_act2Click() { showWhen(true); }

void Scheduler::showWhen(bool wide)
{
    ui_->P_sch_when->resize(wide ? WHEN_WIDE : WHEN_NARROW, ui_->P_sch_when->height());
    ui_->P_sch_when->raise();
    // Covered, the channel boxes are out of sight: Tab passes them by too.
    ui_->P_sch_cam->setVisible(!wide);
}

// ---------------------------------------------------------------------------------------
// The tick

void Scheduler::T_schTimer()
{
    // A tick that runs inside the actions of another (a recording or a close lets
    // messages run) adds nothing.
    if (ticking_ || form_.closing())
        return;
    ticking_ = true;
    // The keys are copied before the tick, so changes the actions make to the list do not alter
    // this pass.
    QStringList keys;
    for (const auto &row : list_->list().rows())
        keys << row.key;
    FormHost host(form_);
    // The clock is read once, so every entry and every threshold window is judged at the same
    // minute.
    schedule::tick(host, keys, now());
    ticking_ = false;
}

void Scheduler::CameraDo(const QString &action, const QString &channels, const QString &task)
{
    FormHost host(form_);
    const auto a = action == QLatin1String("START") ? schedule::Action::Start
                   : action == QLatin1String("STOP") ? schedule::Action::Stop
                                                      : schedule::Action::None;
    schedule::cameraDo(host, a, channels, task);
}

// ---------------------------------------------------------------------------------------
// The page's menu button

void TFormMain::SB_schedulerClick()
{
    // SettingsBusy is set while the page switches; Sensors::CB_input_parallelClick defers its port
    // test while it is set.
    SettingsBusy = true;
    if (auto *page = Find<QWidget>(QStringLiteral("Tab_scheduler")); page && PGC)
        PGC->setCurrentWidget(page);
    SettingsBusy = false;
}
