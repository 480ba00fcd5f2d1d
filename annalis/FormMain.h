#pragma once
// Annalis's main window: the three log pages over the shared event database, their
// filters and sorting, the window's texts and its geometry file.
#include <QDate>
#include <QDateTime>
#include <QDialog>
#include <QMainWindow>
#include <QPointer>
#include <functional>

#include "LogGrid.h"
#include "LogModel.h"
#include "Upkeep.h"
#include "common/EventDb.h"
#include "common/ValueList.h"
#include "platform/MonthCalendar.h"
#include "platform/Widgets.h"

class QAction;
namespace annalis {
class Replay;
}
class QActionGroup;
class QTimer;
namespace Ui {
class FormMain;
class FormAbout;
} // namespace Ui

namespace annalis {

// The window title, the name of the single-copy guard and the application title.
inline const QString VIEWER_TITLE = QStringLiteral("Quillmoor - Tallyvue");
inline const QString SETTINGS_FILE = QStringLiteral("Annalis.ini");

// The About box: borderless, slightly translucent; a click anywhere on it closes it.
class TFormAbout : public QDialog {
    Q_OBJECT
public:
    explicit TFormAbout(QWidget *owner = nullptr);
    ~TFormAbout() override;
    void StaticText_TitleClick();

protected:
    bool eventFilter(QObject *o, QEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;

private:
    Ui::FormAbout *ui;
};

class TFormMain : public QMainWindow {
    Q_OBJECT
public:
    // Today's date for the calendar, the quick views and the day change.
    using Clock = std::function<QDate()>;

    // appPath: the program folder, with a trailing "/"; clock: today's date (the
    // system's when none is given).
    explicit TFormMain(const QString &appPath, Clock clock = {}, QWidget *parent = nullptr);
    ~TFormMain() override;

    void setClock(Clock clock) { clock_ = std::move(clock); }
    QDate today() const { return clock_ ? clock_() : QDate::currentDate(); }

    QPointer<TFormAbout> FormAbout;

    // Handlers.
    void FormCreate();
    bool FormShow(); // false when the database cannot be opened (the error was shown)
    void T_startTimer();
    void T_DayChangeTimer();
    void FormResize();
    void FormClose();
    void AboutClick();
    void ExitClick();
    void CameraLogClick();
    void SensorLogClick();
    void SystemLogClick();
    void AllLogsClick();
    void mCalendarClick();
    void TodaysLogClick();
    void Last3DaysLogClick();
    void ThisWeeksLogClick();
    void ThisMonthsLogClick();
    void Last3MonthsLogClick();
    void Last6MonthsLogClick();
    void CB_QuickViewChange(int item);
    void Camera0Click(QObject *sender);
    void VideoClick();
    void PictureClick();
    void SB_CamShowAllClick();
    void Sensor0Click(QObject *sender);
    void SB_SenShowAllClick();
    void CB_sys_levelChange(int item);
    void E_sys_findKeyUp(int key);
    void DBGrid_CameraTitleClick(int column);
    void DBGrid_SensorTitleClick(int column);
    void DBGrid_SysTitleClick(int column);
    // Clip replay, picture view and export (the work is Replay's).
    void DBGrid_CameraCellClick();
    void TTimer();
    void SB_log_pauseClick();
    void SB_log_1ffClick();
    void SB_log_zoominClick();
    void SB_log_zoomoutClick();
    void SB_log_restoreClick();
    void SB_log_fitClick();
    void SB_log_saveClick();
    void SB_camSaveClick();
    void SB_camExploreClick();
    Replay *replay() const { return replay_; }
    QTimer *playTimer() const { return T; }

    // Deleting entries and database upkeep (Upkeep.cpp). now() is the clock of the
    // clear by age (the system's when none is set).
    using Now = std::function<QDateTime()>;
    void setNow(Now now) { now_ = std::move(now); }
    QDateTime now() const { return now_ ? now_() : QDateTime::currentDateTime(); }
    void CB_ClearLogChange(int item);
    void SB_deleteClick();
    void CompactLogDatabaseClick();
    void DBBeforeCompact();
    void DBCompactProgress(int percent);
    void DBRepairProgress(int percent);
    void DBAfterCompact();
    const ClearResult &lastClear() const { return lastClear_; }
    const CompactResult &lastCompact() const { return lastCompact_; }

    // What the window holds.
    const QString &appPath() const { return AppPath; }
    qm::EventDb &database() { return DB; }
    bool databaseOpen() const { return DB.isOpen(); }
    // What the start's check found in the database file (empty: sound). A damaged file
    // is read only: the viewer writes nothing into it.
    const QString &databaseDamage() const { return dbDamage_; }
    LogModel *cameraModel() const { return cam_.model; }
    LogModel *sensorModel() const { return sen_.model; }
    LogModel *systemModel() const { return sys_.model; }
    TDBGrid *cameraGrid() const { return cam_.grid; }
    TDBGrid *sensorGrid() const { return sen_.grid; }
    TDBGrid *systemGrid() const { return sys_.grid; }
    platform::TMonthCalendar *calendar() const;
    platform::TPanel *busyPanel() const;
    QTimer *startTimer() const { return T_start; }
    QTimer *dayChangeTimer() const { return T_DayChange; }
    QString LangText(const QString &key) const { return Lang->value(key); }
    template <typename W> W *Find(const QString &name) const { return platform::findAs<W>(const_cast<TFormMain *>(this), name); }
    QAction *action(const QString &name) const;
    // The busy panel shows while a handler works; guarded handlers do nothing meanwhile.
    bool busy() const;
    // The busy panel's texts while it was shown, for a look at what the user saw.
    const QStringList &busyTexts() const { return busyTexts_; }

    // Sets every text of the window from the language file; a file that cannot be read
    // leaves the texts as they are. text gives a key's text.
    void translate(const std::function<QString(const QString &)> &text);

signals:
    void startFinished();

protected:
    void showEvent(QShowEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void moveEvent(QMoveEvent *e) override;
    bool eventFilter(QObject *o, QEvent *e) override;

private:
    struct Page {
        LogModel *model = nullptr;
        TDBGrid *grid = nullptr;
        QString prefix; // language-key prefix of the grid's titles
    };
    friend class BusyScope;

    void buildChannelButtons();
    void buildMenus();
    void connectHandlers();
    void connectReplay(); // FormReplay.cpp
    void applySettingsFile();
    // The window on the screen: the design size where the screen has room for it, and a
    // stored placement brought inside the screen's available area, frame included.
    void placeByDesign();
    void keepOnScreen();
    void keepOnScreenOnceFramed();
    void loadLanguage();
    void showPage(QWidget *logPage, QWidget *filterPage, const QString &menuItem, const QString &button);
    void quickView(const QDate &start, const QString &menuItem, int comboItem);
    void filterPage(Page &page, const Condition &filter, bool on);
    // The camera or sensor filter of a button "SB_c12" or a menu item "Camera12".
    void channelFilter(Page &page, QObject *sender, const QString &menuPrefix, const QString &buttonPrefix, const QString &column);
    void titleClick(Page &page, int column);
    QString titleText(const Page &page, int column) const;
    // Runs a handler's work; a database error is shown and the work ends there.
    bool run(const std::function<void()> &work);

    Ui::FormMain *ui;
    QString AppPath;
    qm::EventDb DB;
    platform::TValueListEditor *Lang = nullptr;
    platform::TValueListEditor *Conf = nullptr;
    Page cam_, sen_, sys_;
    QTimer *T = nullptr;
    QTimer *T_DayChange = nullptr;
    QTimer *T_start = nullptr;
    QActionGroup *cameraItems_ = nullptr, *sensorItems_ = nullptr, *typeItems_ = nullptr, *timeItems_ = nullptr,
                 *logItems_ = nullptr;
    // Upkeep: the page shown (none while no log page is shown), the clock and outcomes.
    Page *shownPage();
    Now now_;
    ClearResult lastClear_;
    CompactResult lastCompact_;

    Clock clock_;
    bool shownOnce_ = false;
    bool framed_ = false; // the window frame was known once and the window fitted to it
    bool dbFailed_ = false;
    QString dbDamage_;
    // Opens the database, checked first: a damaged file is opened read-only and said.
    void openDatabase(const QString &path);
    QStringList busyTexts_;
    Replay *replay_ = nullptr;
};

// Shows the busy panel with a text while a handler works, and hides it on every way out.
// The panel is drawn by repainting it, not by running the event loop, so no other
// handler runs inside this one.
class BusyScope {
public:
    BusyScope(TFormMain &form, const QString &text) : panel_(form.busyPanel())
    {
        form.busyTexts_ << text;
        panel_->setCaption(text);
        panel_->show();
        panel_->raise();
        panel_->repaint();
    }
    ~BusyScope() { panel_->hide(); }
    BusyScope(const BusyScope &) = delete;
    BusyScope &operator=(const BusyScope &) = delete;

private:
    platform::TPanel *panel_;
};

} // namespace annalis
