#pragma once
// The weekly scheduler: its page of the configuration centre (Tab_scheduler), the list
// of entries (the form's value list VE_sch, shown on the page), the file
// Profile/schedule.dat and the one-second tick T_sch that runs the due tasks and
// switches the channels' motion thresholds by their time windows. The rules themselves
// are ScheduleRules.h's. Everything runs on the GUI thread.
#include <QDateTime>
#include <QObject>
#include <QString>
#include <array>
#include <functional>
#include <memory>

#include "common/Constants.h"

class QTimer;
class TFormMain;

namespace platform {
class TCheckBox;
class TValueListEditor;
}
namespace Ui {
class SchedulerPage;
}
namespace qm::schedule {
enum class Refusal;
struct PageState;
}

class Scheduler : public QObject {
    Q_OBJECT
public:
    // Builds the page on `page` and moves the list onto it; the tick is connected to
    // `timer` but runs only from start().
    Scheduler(TFormMain &form, QWidget *page, platform::TValueListEditor *list, QTimer *timer);
    ~Scheduler() override;

    // Shows the entries loaded at start and starts the tick.
    void start();

    // The scheduler's clock (the form's clock unless a test sets another).
    void setClock(std::function<QDateTime()> clock) { clock_ = std::move(clock); }
    QDateTime now() const;

    // ---- The page ----
    void SB_sch_addClick();    // adds an entry from the page (refused with a beep)
    void SB_sch_updateClick(); // replaces the selected entry
    void SB_sch_delClick();    // removes the selected entry
    void VE_schClick();        // shows the selected entry on the page
    void SB_sch_closeClick();  // writes the file, then shows the log page
    void RB_act0Click();       // record or arm channels: the channel panel shows
    void RB_act2Click();       // arm system or quit: the time panel covers it
    // The time panel narrow beside the channel boxes, or wide over them (tasks that take
    // no channel).
    void showWhen(bool wide);

    // ---- The tick ----
    void T_schTimer();
    // Carries out one task ("START" or "STOP") on the main form.
    void CameraDo(const QString &action, const QString &channels, const QString &task);

    // Writes Profile/schedule.dat atomically; on failure a box shows why (false).
    bool saveSchedule();
    QString scheduleFile() const;

private:
    bool addEntry();
    // The words that say why the page's entry was refused.
    QString refusalText(qm::schedule::Refusal why, const qm::schedule::PageState &page) const; // the add; true when a new row was appended or a row replaced
    void showEntries(int selectRow);
    int selectedRow() const;

    TFormMain &form_;
    platform::TValueListEditor *list_;
    QTimer *timer_;
    std::unique_ptr<Ui::SchedulerPage> ui_;
    std::array<platform::TCheckBox *, qm::CHANNEL_COUNT> channelBoxes_{}; // CB_cam0..15
    std::array<platform::TCheckBox *, 7> dayBoxes_{};                      // CB_d1..7
    std::function<QDateTime()> clock_;
    bool ticking_ = false;
};
