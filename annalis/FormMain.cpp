#include "FormMain.h"

#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <typeinfo>

#include "Replay.h"
#include "ViewerIndexes.h"
#include "common/Constants.h"
#include "common/EventLogRules.h"
#include "common/LanguageFile.h"
#include "common/ParseInt.h"
#include "platform/Prompt.h"
#include "platform/ScreenFit.h"
#include "ui_FormAbout.h"
#include "ui_FormMain.h"

namespace annalis {

using namespace platform;

namespace {

constexpr int SKIP_TAG = -99;
constexpr int DESIGN_WIDTH = 985;
constexpr int DESIGN_HEIGHT = 720;
// A calendar range is at most this many days.
constexpr int MAX_RANGE_DAYS = 356;
const char *const GEOMETRY_KEYS[] = {"Window_Width", "Window_Height", "Window_Left", "Window_Top"};

template <typename T> bool isExactly(const QObject *o) { return typeid(*o) == typeid(T); }

QString dayCode(const QDate &d) { return d.toString(QStringLiteral("yyyyMMdd")); }

// The width of a time cell: the widest time of a year in the user's date form (a
// two-digit day, each month's name or number) with the cell's text margins.
int timeColumnWidth(const QTableView *grid)
{
    const QFontMetrics fm(grid->font());
    int widest = 0;
    for (int month = 1; month <= 12; ++month) {
        const QDateTime t(QDate(2026, month, 28), QTime(23, 59, 58));
        widest = std::max(widest, fm.horizontalAdvance(LogModel::showTime(qm::eventlog::storedTime(t))));
    }
    const int margin = grid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, grid) + 1;
    return widest + 2 * margin + 6;
}

} // namespace

// ---------------------------------------------------------------------------------------
// About box

TFormAbout::TFormAbout(QWidget *owner) : QDialog(owner, Qt::Dialog | Qt::FramelessWindowHint), ui(new Ui::FormAbout)
{
    ui->setupUi(this);
    setFixedSize(343, 176);
    setWindowOpacity(222.0 / 255.0);
    setModal(true);
    for (QWidget *w : findChildren<QWidget *>())
        w->installEventFilter(this);
}

TFormAbout::~TFormAbout() { delete ui; }

void TFormAbout::StaticText_TitleClick() { done(QDialog::Accepted); }

bool TFormAbout::eventFilter(QObject *o, QEvent *e)
{
    if (e->type() == QEvent::MouseButtonPress) {
        StaticText_TitleClick();
        return true;
    }
    return QDialog::eventFilter(o, e);
}

void TFormAbout::mousePressEvent(QMouseEvent *) { StaticText_TitleClick(); }

// ---------------------------------------------------------------------------------------
// Construction

TFormMain::TFormMain(const QString &appPath, Clock clock, QWidget *parent)
    : QMainWindow(parent), ui(new Ui::FormMain), AppPath(appPath), clock_(std::move(clock))
{
    ui->setupUi(this);
    setWindowTitle(VIEWER_TITLE);
    // 1. The help file of the program folder; this window's help context.
    qApp->setProperty("helpFile", AppPath + "Quillmoor.hlp");
    setProperty("helpContext", 1213);
    Lang = ui->Lang;
    Conf = ui->Conf;

    cam_ = {new LogModel(DB, QStringLiteral("Camera"), {"Time", "TimeCode", "Camera", "Type", "File"},
                         {{"Type", "T", CellKind::TypeIcon}, {"Time", "Time", CellKind::Time}, {"Camera", "Cam", CellKind::Text}}, this),
            ui->DBGrid_Camera, QStringLiteral("DBGrid_Camera_")};
    sen_ = {new LogModel(DB, QStringLiteral("Sensor"), {"Time", "TimeCode", "Sid", "Sname", "Remarks"},
                         {{"Time", "Time", CellKind::Time},
                          {"Sid", "Sensor ID", CellKind::Text},
                          {"Sname", "Sensor Name", CellKind::Text},
                          {"Remarks", "Event Description", CellKind::Text}},
                         this),
            ui->DBGrid_Sensor, QStringLiteral("DBGrid_Sensor_")};
    sys_ = {new LogModel(DB, QStringLiteral("System"), {"Grade", "Time", "Msg", "TimeCode"},
                         {{"Grade", "Alarm Level", CellKind::GradeColour}, {"Time", "Time", CellKind::Time}, {"Msg", "Message", CellKind::Text}},
                         this),
            ui->DBGrid_Sys, QStringLiteral("DBGrid_Sys_")};
    for (Page *p : {&cam_, &sen_, &sys_}) {
        p->grid->setLogModel(p->model);
        // A page that cannot be read while the user scrolls is reported once the view
        // has finished drawing.
        connect(p->model, &LogModel::readFailed, this,
                [](const QString &error) { Prompt::message(error, VIEWER_TITLE, Prompt::Error); }, Qt::QueuedConnection);
    }
    for (Page *p : {&cam_, &sen_, &sys_}) {
        // Ctrl+End reads the rest of the table behind the busy panel.
        LogModel *model = p->model;
        p->grid->setReadAll([this, model] {
            BusyScope busy(*this, LangText(QStringLiteral("msg_retrieving_data")));
            model->fetchAll();
        });
    }
    // The time columns are as wide as the widest time the user's date form gives.
    const int timeWidth = std::max(140, timeColumnWidth(cam_.grid));
    cam_.grid->setColumnWidth(0, 24);
    cam_.grid->setColumnWidth(1, timeWidth);
    sys_.grid->setColumnWidth(0, 80);
    sys_.grid->setColumnWidth(1, timeWidth);
    sen_.grid->setColumnWidth(0, timeWidth);
    sen_.grid->setColumnWidth(1, 80);
    sen_.grid->setColumnWidth(2, 150);

    buildChannelButtons();
    buildMenus();

    T = new QTimer(this);
    T->setObjectName(QStringLiteral("T"));
    T->setInterval(10);
    T_DayChange = new QTimer(this);
    T_DayChange->setObjectName(QStringLiteral("T_DayChange"));
    T_DayChange->setInterval(60000);
    T_start = new QTimer(this);
    T_start->setObjectName(QStringLiteral("T_start"));
    T_start->setInterval(1000);
    T_start->setSingleShot(true);

    connectReplay();
    connectHandlers();

    // 2. The texts of the language file.
    loadLanguage();

    // 3. Hidden tabs; the camera log and its filters first.
    for (TPageControl *pc : {ui->PGC, ui->PGCb}) {
        pc->tabBar()->hide();
        pc->setCurrentIndex(0);
    }
    ui->SB_camLog->setDown(true);

    // 4. The calendar: today selected, and nothing after it.
    ui->mCalendar->setMaxSelectRange(MAX_RANGE_DAYS);
    ui->mCalendar->setMaxDate(today());
    ui->mCalendar->setDate(today());

    // 5. The combo boxes' first items.
    ui->CB_QuickView->setCurrentIndex(0);
    ui->CB_ClearLog->setCurrentIndex(0);

    FormCreate();
    T_DayChange->start();
    T_start->start();
}

TFormMain::~TFormMain() { delete ui; }

TMonthCalendar *TFormMain::calendar() const { return ui->mCalendar; }
TPanel *TFormMain::busyPanel() const { return ui->P_msg; }
bool TFormMain::busy() const { return !ui->P_msg->isHidden(); }

QAction *TFormMain::action(const QString &name) const
{
    for (QAction *a : findChildren<QAction *>())
        if (a->objectName().compare(name, Qt::CaseInsensitive) == 0)
            return a;
    return nullptr;
}

void TFormMain::buildChannelButtons()
{
    // Camera buttons 0..15 in two rows, sensor buttons 0..7 in one; they keep their
    // numbers as captions (Tag -99) and do not stay pressed.
    for (int n = 0; n < 16; ++n) {
        auto *b = new TSpeedButton(ui->Tab_camera);
        b->setObjectName(QStringLiteral("SB_c%1").arg(n));
        b->setTag(SKIP_TAG);
        b->setText(QString::number(n));
        b->setGeometry(2 + (n % 8) * 38, 18 + (n / 8) * 23, 36, 22);
        connect(b, &QAbstractButton::clicked, this, [this, b] { Camera0Click(b); });
    }
    for (int n = 0; n < 8; ++n) {
        auto *b = new TSpeedButton(ui->Tab_sensor);
        b->setObjectName(QStringLiteral("SB_s%1").arg(n));
        b->setTag(SKIP_TAG);
        b->setText(QString::number(n));
        b->setGeometry(2 + n * 38, 18, 36, 22);
        connect(b, &QAbstractButton::clicked, this, [this, b] { Sensor0Click(b); });
    }
}

void TFormMain::buildMenus()
{
    // Radio items: the cameras, the sensors, the media types, the time views and the pages.
    // "Camera0".."Camera15" and "Sensor0".."Sensor7", each running its page's filter.
    const auto numbered = [this](QMenu *menu, const QString &prefix, int count, void (TFormMain::*handler)(QObject *)) {
        auto *group = new QActionGroup(this);
        group->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
        for (int n = 0; n < count; ++n) {
            auto *a = new QAction(prefix + ' ' + QString::number(n), this);
            a->setObjectName(prefix + QString::number(n));
            a->setCheckable(true);
            group->addAction(a);
            menu->addAction(a);
            connect(a, &QAction::triggered, this, [this, a, handler] { (this->*handler)(a); });
        }
        return group;
    };
    cameraItems_ = numbered(ui->ByCamera, QStringLiteral("Camera"), 16, &TFormMain::Camera0Click);
    sensorItems_ = numbered(ui->BySensor, QStringLiteral("Sensor"), 8, &TFormMain::Sensor0Click);
    typeItems_ = new QActionGroup(this);
    typeItems_->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    typeItems_->addAction(ui->Video);
    typeItems_->addAction(ui->Picture);
    timeItems_ = new QActionGroup(this);
    timeItems_->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    for (QAction *a : ui->ByTime->actions())
        timeItems_->addAction(a);
    logItems_ = new QActionGroup(this);
    for (QAction *a : {ui->CameraLog, ui->SensorLog, ui->SystemLog})
        logItems_->addAction(a);
}

void TFormMain::connectHandlers()
{
    connect(T_start, &QTimer::timeout, this, &TFormMain::T_startTimer);
    connect(T_DayChange, &QTimer::timeout, this, &TFormMain::T_DayChangeTimer);

    connect(ui->About, &QAction::triggered, this, &TFormMain::AboutClick);
    connect(ui->Exit, &QAction::triggered, this, &TFormMain::ExitClick);
    connect(ui->AllLogs, &QAction::triggered, this, &TFormMain::AllLogsClick);
    connect(ui->TodaysLog, &QAction::triggered, this, &TFormMain::TodaysLogClick);
    connect(ui->Last3DaysLog, &QAction::triggered, this, &TFormMain::Last3DaysLogClick);
    connect(ui->ThisWeeksLog, &QAction::triggered, this, &TFormMain::ThisWeeksLogClick);
    connect(ui->ThisMonthsLog, &QAction::triggered, this, &TFormMain::ThisMonthsLogClick);
    connect(ui->Last3MonthsLog, &QAction::triggered, this, &TFormMain::Last3MonthsLogClick);
    connect(ui->Last6MonthsLog, &QAction::triggered, this, &TFormMain::Last6MonthsLogClick);
    connect(ui->Video, &QAction::triggered, this, &TFormMain::VideoClick);
    connect(ui->Picture, &QAction::triggered, this, &TFormMain::PictureClick);
    connect(ui->CameraLog, &QAction::triggered, this, &TFormMain::CameraLogClick);
    connect(ui->SensorLog, &QAction::triggered, this, &TFormMain::SensorLogClick);
    connect(ui->SystemLog, &QAction::triggered, this, &TFormMain::SystemLogClick);

    connect(ui->SB_camLog, &QAbstractButton::clicked, this, &TFormMain::CameraLogClick);
    connect(ui->SB_senLog, &QAbstractButton::clicked, this, &TFormMain::SensorLogClick);
    connect(ui->SB_sysLog, &QAbstractButton::clicked, this, &TFormMain::SystemLogClick);
    connect(ui->SB_camVideo, &QAbstractButton::clicked, this, &TFormMain::VideoClick);
    connect(ui->SB_camPicture, &QAbstractButton::clicked, this, &TFormMain::PictureClick);
    connect(ui->SB_CamShowAll, &QAbstractButton::clicked, this, &TFormMain::SB_CamShowAllClick);
    connect(ui->SB_SenShowAll, &QAbstractButton::clicked, this, &TFormMain::SB_SenShowAllClick);

    // Combo boxes act on the user's choice only: setting their item in code (the
    // translation, the quick views) runs nothing.
    connect(ui->CB_QuickView, &QComboBox::activated, this, &TFormMain::CB_QuickViewChange);
    connect(ui->CB_sys_level, &QComboBox::activated, this, &TFormMain::CB_sys_levelChange);

    connect(ui->mCalendar, &TMonthCalendar::clicked, this, &TFormMain::mCalendarClick);
    ui->E_sys_find->installEventFilter(this);

    // Deleting entries and upkeep (Upkeep.cpp).
    connect(ui->CB_ClearLog, &QComboBox::activated, this, &TFormMain::CB_ClearLogChange);
    connect(ui->SB_delete, &QAbstractButton::clicked, this, &TFormMain::SB_deleteClick);
    connect(ui->CompactLogDatabase, &QAction::triggered, this, &TFormMain::CompactLogDatabaseClick);

    connect(cam_.grid, &TDBGrid::titleClicked, this, &TFormMain::DBGrid_CameraTitleClick);
    connect(sen_.grid, &TDBGrid::titleClicked, this, &TFormMain::DBGrid_SensorTitleClick);
    connect(sys_.grid, &TDBGrid::titleClicked, this, &TFormMain::DBGrid_SysTitleClick);
}

bool TFormMain::eventFilter(QObject *o, QEvent *e)
{
    if (o == ui->E_sys_find && e->type() == QEvent::KeyRelease)
        E_sys_findKeyUp(static_cast<QKeyEvent *>(e)->key());
    return QMainWindow::eventFilter(o, e);
}

bool TFormMain::run(const std::function<void()> &work)
{
    try {
        work();
        return true;
    } catch (const std::exception &e) {
        Prompt::message(QString::fromUtf8(e.what()), VIEWER_TITLE, Prompt::Error);
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Texts

void TFormMain::loadLanguage()
{
    qm::ValueList rows;
    QString error;
    // A file that cannot be read leaves the design texts.
    if (!qm::language::readFile(qm::language::activeFilePath(AppPath), rows, &error)) {
        qWarning("annalis: the language file was not read: %s", qPrintable(error));
        return;
    }
    Lang->list() = rows;
    Lang->refresh();
    translate([this](const QString &key) { return Lang->value(key); });
}

void TFormMain::translate(const std::function<QString(const QString &)> &text)
{
    // Each control by its exact kind.
    for (QObject *o : findChildren<QObject *>()) {
        const QString name = o->objectName();
        if (name.isEmpty())
            continue;
        if (isExactly<TLabel>(o) || isExactly<TSpeedButton>(o)) {
            const bool skip = isExactly<TLabel>(o) ? static_cast<TLabel *>(o)->tag() == SKIP_TAG
                                                   : static_cast<TSpeedButton *>(o)->tag() == SKIP_TAG;
            if (skip)
                continue;
            auto *w = static_cast<QWidget *>(o);
            if (auto *l = qobject_cast<QLabel *>(w))
                l->setText(text(name));
            else
                static_cast<QAbstractButton *>(w)->setText(text(name));
            w->setToolTip(text(name + "_H"));
        } else if (isExactly<TPanel>(o)) {
            static_cast<TPanel *>(o)->setCaption(text(name));
            static_cast<TPanel *>(o)->setToolTip(text(name + "_H"));
        } else if (isExactly<TCheckBox>(o)) {
            static_cast<TCheckBox *>(o)->setText(text(name));
        } else if (isExactly<TRadioButton>(o)) {
            static_cast<TRadioButton *>(o)->setText(text(name));
        } else if (isExactly<TTabSheet>(o)) {
            static_cast<TTabSheet *>(o)->setCaption(text(name));
        } else if (isExactly<TComboBox>(o)) {
            auto *box = static_cast<TComboBox *>(o);
            for (int i = 0; i < box->count(); ++i)
                box->setItemText(i, text(name + "_" + QString::number(i)));
        }
    }
    // The main menu: "MENU_" + item, + "_" + sub-item, + "_" + sub-sub-item.
    const std::function<void(QMenu *, const QString &)> walk = [&](QMenu *menu, const QString &key) {
        for (QAction *a : menu->actions()) {
            if (a->isSeparator())
                continue;
            QMenu *sub = a->menu();
            const QString itemKey = key + "_" + (sub ? sub->objectName() : a->objectName());
            if (sub) {
                sub->setTitle(text(itemKey));
                walk(sub, itemKey);
            } else {
                a->setText(text(itemKey));
            }
        }
    };
    for (QAction *a : ui->MainMenu1->actions())
        if (QMenu *m = a->menu()) {
            const QString key = "MENU_" + m->objectName();
            m->setTitle(text(key));
            walk(m, key);
        }
    // Then the grids' column titles.
    for (Page *p : {&cam_, &sen_, &sys_})
        for (int c = 0; c < p->model->columns().size(); ++c)
            p->model->setTitle(c, text(p->prefix + p->model->columns()[c].field));
}

// ---------------------------------------------------------------------------------------
// Window settings

namespace {

// The window frame's margins around the inside, once the window system has framed the
// window (none before).
QMargins frameMarginsOf(const QWidget *w)
{
    const QRect outer = w->frameGeometry(), inner = w->geometry();
    return QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                    outer.bottom() - inner.bottom());
}

} // namespace

void TFormMain::placeByDesign()
{
    // The design size where the screen has room for it, else the screen's available area
    // (frame included), centred on the screen.
    QScreen *s = QGuiApplication::primaryScreen();
    if (!s) {
        resize(DESIGN_WIDTH, DESIGN_HEIGHT);
        return;
    }
    const QMargins frame = frameMarginsOf(this);
    const QRect area = s->availableGeometry();
    const QRect outer = qm::ui::centredInside(QSize(DESIGN_WIDTH, DESIGN_HEIGHT).grownBy(frame), area, area);
    resize(outer.size().shrunkBy(frame));
    move(outer.topLeft());
}

void TFormMain::keepOnScreen()
{
    // Left and top are the frame's corner, width and height the inside's (as stored).
    const QMargins frame = frameMarginsOf(this);
    const QRect outer(pos(), size().grownBy(frame));
    const QRect inside = qm::ui::restoreOnScreens(outer, qm::ui::availableAreas());
    // A rectangle that meets no screen (a monitor since removed) is not used.
    if (inside.isNull()) {
        if (!QGuiApplication::screens().isEmpty())
            placeByDesign();
        return;
    }
    if (inside == outer)
        return;
    resize(inside.size().shrunkBy(frame));
    move(inside.topLeft());
}

void TFormMain::keepOnScreenOnceFramed()
{
    // The window system frames the window after it is shown; the first time its frame is
    // known, the whole frame is brought inside the screen (a title bar added above a
    // window as tall as the screen would push its bottom row off it).
    if (framed_ || !isVisible() || frameMarginsOf(this).isNull())
        return;
    framed_ = true;
    keepOnScreen();
}

void TFormMain::FormCreate()
{
    ui->PGC->setTabVisible(ui->PGC->indexOf(ui->Tab_res), false);
    placeByDesign();
    applySettingsFile();
}

void TFormMain::applySettingsFile()
{
    const QString path = AppPath + SETTINGS_FILE;
    if (!QFileInfo::exists(path))
        return;
    QString error;
    if (!Conf->list().loadFromFile(path, &error)) {
        Prompt::message(QStringLiteral("%1: %2").arg(path, error), VIEWER_TITLE, Prompt::Error);
        return;
    }
    Conf->refresh();
    // Width, height, left and top, in that order; a value that is no integer is reported
    // and the values after it are not applied.
    for (int i = 0; i < 4; ++i) {
        const QString text = Conf->value(QLatin1String(GEOMETRY_KEYS[i]));
        const auto v = qm::parseInt(text);
        if (!v) {
            Prompt::message(QStringLiteral("'%1' is not a valid integer value").arg(text), VIEWER_TITLE, Prompt::Error);
            break;
        }
        switch (i) {
        case 0: resize(qMax(1, *v), height()); break;
        case 1: resize(width(), qMax(1, *v)); break;
        case 2: move(*v, y()); break;
        case 3: move(x(), *v); break;
        }
    }
    // Saved on a larger screen, or on a monitor since moved: brought inside the screen it
    // overlaps most, so the whole window and its bottom row of buttons can be reached.
    keepOnScreen();
}

void TFormMain::FormClose()
{
    T->stop();
    replay_->closeAll();
    Conf->setValue(QStringLiteral("Window_Width"), QString::number(width()));
    Conf->setValue(QStringLiteral("Window_Height"), QString::number(height()));
    Conf->setValue(QStringLiteral("Window_Left"), QString::number(x()));
    Conf->setValue(QStringLiteral("Window_Top"), QString::number(y()));
    Conf->refresh();
    QString error;
    if (!qm::writeFileAtomically(AppPath + SETTINGS_FILE, Conf->list().text().toUtf8(), &error, true))
        Prompt::message(QStringLiteral("%1: %2").arg(AppPath + SETTINGS_FILE, error), VIEWER_TITLE, Prompt::Error);
}

void TFormMain::closeEvent(QCloseEvent *e)
{
    FormClose();
    QMainWindow::closeEvent(e);
}

void TFormMain::ExitClick() { close(); }

void TFormMain::AboutClick()
{
    if (!FormAbout)
        FormAbout = new TFormAbout(this);
    FormAbout->move(geometry().center() - QPoint(FormAbout->width() / 2, FormAbout->height() / 2));
    FormAbout->exec();
}

// ---------------------------------------------------------------------------------------
// Start

void TFormMain::showEvent(QShowEvent *e)
{
    QMainWindow::showEvent(e);
    keepOnScreenOnceFramed();
    if (!shownOnce_) {
        shownOnce_ = true;
        FormShow();
    }
}

void TFormMain::openDatabase(const QString &path)
{
    // The file is checked before anything is written into it (its journal mode, the
    // indexes): a damaged one is left exactly as it is, for Quillmoor's repair.
    dbDamage_ = DB.openChecked(path);
    if (!dbDamage_.isEmpty())
        Prompt::message(LangText(QStringLiteral("msg_db_damaged_view")) + dbDamage_, VIEWER_TITLE, Prompt::Warning);
}

bool TFormMain::FormShow()
{
    try {
        openDatabase(AppPath + qm::EVENT_DB_FILE);
        return true;
    } catch (const std::exception &e) {
        dbFailed_ = true;
        T_start->stop();
        // The entry sees the database closed and ends the program.
        Prompt::message(QString::fromUtf8(e.what()), VIEWER_TITLE, Prompt::Error);
        return false;
    }
}

void TFormMain::T_startTimer()
{
    FormResize();
    T_start->stop();
    if (!DB.isOpen())
        return;
    bool missing = false;
    try {
        // A damaged file gets no indexes: nothing is written into it.
        missing = dbDamage_.isEmpty() && indexesMissing(DB);
    } catch (const std::exception &e) {
        qWarning("annalis: %s", e.what());
    }
    if (missing) {
        BusyScope busy(*this, LangText(QStringLiteral("msg_index_database")));
        // Errors are not shown; an unfinished run is completed at the next start.
        const QString failure = createIndexes(DB);
        if (!failure.isEmpty())
            qWarning("annalis: indexes not complete: %s", qPrintable(failure));
    }
    AllLogsClick();
    emit startFinished();
}

void TFormMain::T_DayChangeTimer() { ui->mCalendar->setMaxDate(today()); }

void TFormMain::resizeEvent(QResizeEvent *e)
{
    QMainWindow::resizeEvent(e);
    FormResize();
    keepOnScreenOnceFramed();
}

void TFormMain::moveEvent(QMoveEvent *e)
{
    QMainWindow::moveEvent(e);
    keepOnScreenOnceFramed();
}

void TFormMain::FormResize()
{
    if (!cam_.grid)
        return; // not built yet
    // The player and the picture in the middle of their area.
    for (QWidget *w : {static_cast<QWidget *>(ui->VCX1), static_cast<QWidget *>(ui->Image1)})
        w->move((ui->P_vcx->width() - w->width()) / 2, (ui->P_vcx->height() - w->height()) / 2);
    // The last column fills each grid.
    auto fill = [](TDBGrid *g, int last) {
        int rest = g->width() - 24;
        for (int c = 0; c < last; ++c)
            rest -= g->columnWidth(c);
        g->setColumnWidth(last, qMax(20, rest));
    };
    fill(cam_.grid, 2);
    fill(sys_.grid, 2);
    fill(sen_.grid, 3);
    // The busy panel in the middle of the window.
    TPanel *p = ui->P_msg;
    const QPoint at((width() - p->width()) / 2, (height() - p->height() - 50) / 2);
    p->move(p->parentWidget()->mapFrom(this, at));
}

// ---------------------------------------------------------------------------------------
// Pages

void TFormMain::showPage(QWidget *logPage, QWidget *filterPage, const QString &menuItem, const QString &button)
{
    ui->PGC->setCurrentWidget(logPage);
    ui->PGCb->setCurrentWidget(filterPage);
    FormResize();
    if (QAction *a = action(menuItem))
        a->setChecked(true);
    if (auto *b = Find<TSpeedButton>(button))
        b->setDown(true);
    const bool camera = logPage == ui->Tab_camLog, sensor = logPage == ui->Tab_senLog;
    ui->ByCamera->setEnabled(camera);
    ui->ByCamera->menuAction()->setEnabled(camera);
    ui->ByType->setEnabled(camera);
    ui->ByType->menuAction()->setEnabled(camera);
    ui->Video->setEnabled(camera);
    ui->Picture->setEnabled(camera);
    ui->BySensor->setEnabled(sensor);
    ui->BySensor->menuAction()->setEnabled(sensor);
}

void TFormMain::CameraLogClick() { showPage(ui->Tab_camLog, ui->Tab_camera, "CameraLog", "SB_camLog"); }
void TFormMain::SensorLogClick() { showPage(ui->Tab_senLog, ui->Tab_sensor, "SensorLog", "SB_senLog"); }
void TFormMain::SystemLogClick() { showPage(ui->Tab_sysLog, ui->Tab_system, "SystemLog", "SB_sysLog"); }

void TFormMain::AllLogsClick()
{
    run([this] {
        // Each page's whole table, newest first, unfiltered (the filter stays set).
        for (Page *p : {&cam_, &sen_, &sys_}) {
            QueryState &s = p->model->state();
            s.base = {};
            s.orderColumn = QStringLiteral("TimeCode");
            s.ascending = false;
            s.filtered = false;
            if (dbDamage_.isEmpty()) {
                p->model->reopen();
                continue;
            }
            // A damaged file, said when it was opened: each page shows what can be
            // read, and one that cannot be read stays empty.
            try {
                p->model->reopen();
            } catch (const qm::EventDbError &e) {
                qWarning("annalis: the %s page cannot be read from the damaged file: %s", qPrintable(p->model->table()),
                         e.what());
                p->model->clear();
            }
        }
    });
    ui->AllLogs->setChecked(true);
    ui->CB_QuickView->setCurrentIndex(7);
}

void TFormMain::mCalendarClick()
{
    BusyScope busy(*this, LangText(QStringLiteral("msg_retrieving_data")));
    const Condition range{QStringLiteral("TimeCode >= ? AND TimeCode <= ?"),
                          {dayCode(ui->mCalendar->date()) + "000000", dayCode(ui->mCalendar->endDate()) + "235959"}};
    run([&] {
        for (Page *p : {&cam_, &sen_, &sys_}) {
            p->model->state().filter = range;
            p->model->state().filtered = true;
            p->model->reopen();
        }
    });
}

void TFormMain::quickView(const QDate &start, const QString &menuItem, int comboItem)
{
    // Past midnight the view takes the new day even before the day-change tick.
    if (today() > ui->mCalendar->maxDate())
        ui->mCalendar->setMaxDate(today());
    ui->mCalendar->setRange(start, today());
    mCalendarClick();
    if (QAction *a = action(menuItem))
        a->setChecked(true);
    ui->CB_QuickView->setCurrentIndex(comboItem);
    ui->AllLogs->setChecked(false);
}

namespace {
// The same day n months earlier, or that month's last day when it is shorter.
QDate monthsBack(const QDate &d, int n) { return d.addMonths(-n); }
} // namespace

void TFormMain::TodaysLogClick() { quickView(today(), "TodaysLog", 1); }
void TFormMain::Last3DaysLogClick() { quickView(today().addDays(-2), "Last3DaysLog", 2); }
void TFormMain::ThisWeeksLogClick() { quickView(today().addDays(1 - today().dayOfWeek()), "ThisWeeksLog", 3); }
void TFormMain::ThisMonthsLogClick() { quickView(QDate(today().year(), today().month(), 1), "ThisMonthsLog", 4); }
void TFormMain::Last3MonthsLogClick() { quickView(monthsBack(today(), 2), "Last3MonthsLog", 5); }
void TFormMain::Last6MonthsLogClick() { quickView(monthsBack(today(), 5), "Last6MonthsLog", 6); }

void TFormMain::CB_QuickViewChange(int item)
{
    switch (item) {
    case 1: TodaysLogClick(); break;
    case 2: Last3DaysLogClick(); break;
    case 3: ThisWeeksLogClick(); break;
    case 4: ThisMonthsLogClick(); break;
    case 5: Last3MonthsLogClick(); break;
    case 6: Last6MonthsLogClick(); break;
    case 7: AllLogsClick(); break;
    default: break;
    }
}

// ---------------------------------------------------------------------------------------
// Page filters

// The page filters compare a column with "+", which keeps SQLite from reading them
// through that column's index: the camera, type, sensor and grade columns hold a few
// values each, so walking the order column's index and skipping the other rows finds a
// page far sooner than sorting every row of one camera.
void TFormMain::filterPage(Page &page, const Condition &filter, bool on)
{
    ui->CB_QuickView->setCurrentIndex(0);
    {
        BusyScope busy(*this, LangText(QStringLiteral("msg_retrieving_data")));
        run([&] {
            page.model->state().filter = filter;
            page.model->state().filtered = on;
            page.model->reopen();
        });
    }
    ui->AllLogs->setChecked(false);
}

namespace {
// The channel number at the end of a sender's name: "Camera12", "SB_c12".
QString numberAfter(const QObject *sender, const QString &menuPrefix, const QString &buttonPrefix)
{
    const QString name = sender ? sender->objectName() : QString();
    if (name.startsWith(menuPrefix, Qt::CaseInsensitive))
        return name.mid(menuPrefix.size(), 2);
    if (name.startsWith(buttonPrefix, Qt::CaseInsensitive))
        return name.mid(buttonPrefix.size(), 2);
    return {};
}
} // namespace

void TFormMain::channelFilter(Page &page, QObject *sender, const QString &menuPrefix, const QString &buttonPrefix,
                              const QString &column)
{
    if (busy())
        return;
    const QString n = numberAfter(sender, menuPrefix, buttonPrefix);
    if (n.isEmpty())
        return;
    // The menu item of the number gets the check mark, whichever control was clicked.
    if (QAction *a = action(menuPrefix + n))
        a->setChecked(true);
    filterPage(page, {"+" + column + " = ?", {n}}, true);
}

void TFormMain::Camera0Click(QObject *sender)
{
    channelFilter(cam_, sender, QStringLiteral("Camera"), QStringLiteral("SB_c"), QStringLiteral("Camera"));
}

void TFormMain::VideoClick()
{
    if (busy())
        return;
    ui->Video->setChecked(true);
    filterPage(cam_, {QStringLiteral("+Type = ?"), {QStringLiteral("M")}}, true);
}

void TFormMain::PictureClick()
{
    if (busy())
        return;
    ui->Picture->setChecked(true);
    filterPage(cam_, {QStringLiteral("+Type = ?"), {QStringLiteral("P")}}, true);
}

void TFormMain::SB_CamShowAllClick()
{
    if (busy())
        return;
    ui->Video->setChecked(false);
    ui->Picture->setChecked(false);
    filterPage(cam_, {}, false);
}

void TFormMain::Sensor0Click(QObject *sender)
{
    channelFilter(sen_, sender, QStringLiteral("Sensor"), QStringLiteral("SB_s"), QStringLiteral("Sid"));
}

void TFormMain::SB_SenShowAllClick()
{
    if (busy())
        return;
    for (QAction *a : sensorItems_->actions())
        a->setChecked(false);
    filterPage(sen_, {}, false);
}

void TFormMain::CB_sys_levelChange(int item)
{
    if (busy())
        return;
    ui->CB_QuickView->setCurrentIndex(0);
    BusyScope busy(*this, LangText(QStringLiteral("msg_retrieving_data")));
    run([&] {
        sys_.model->state().filter = {QStringLiteral("+Grade >= ?"), {qMax(0, item)}};
        sys_.model->state().filtered = true;
        sys_.model->reopen();
    });
}

void TFormMain::E_sys_findKeyUp(int key)
{
    if (busy())
        return;
    if (key != Qt::Key_Return && key != Qt::Key_Enter)
        return;
    ui->CB_QuickView->setCurrentIndex(0);
    BusyScope busy(*this, LangText(QStringLiteral("msg_retrieving_data")));
    // The text is bound; "%" and "_" in it keep their pattern meaning.
    run([&] {
        QueryState &s = sys_.model->state();
        s.base = {QStringLiteral("Msg LIKE ?"), {"%" + ui->E_sys_find->text() + "%"}};
        s.orderColumn = QStringLiteral("Time");
        s.ascending = false;
        sys_.model->reopen();
    });
}

// ---------------------------------------------------------------------------------------
// Sorting

QString TFormMain::titleText(const Page &page, int column) const
{
    // The column's language text; without a language file, its design title.
    const QString key = page.prefix + page.model->columns()[column].field;
    return Lang->list().contains(key) ? Lang->value(key) : page.model->columns()[column].designTitle;
}

void TFormMain::titleClick(Page &page, int column)
{
    if (busy() || column < 0 || column >= page.model->columnCount())
        return;
    BusyScope busy(*this, LangText(QStringLiteral("msg_retrieving_data")));
    page.model->setBoldColumn(column);
    const QString t = titleText(page, column);
    const QString shown = page.model->title(column);
    // Ascending first, then each click turns the order round.
    const bool ascending = shown != t + "+";
    page.model->setTitle(column, t + (ascending ? "+" : "-"));
    run([&] {
        QueryState &s = page.model->state();
        s.orderColumn = page.model->columns()[column].field;
        s.ascending = ascending;
        page.model->reopen();
    });
    for (int c = 0; c < page.model->columnCount(); ++c)
        if (c != column)
            page.model->setTitle(c, titleText(page, c));
}

void TFormMain::DBGrid_CameraTitleClick(int column) { titleClick(cam_, column); }
void TFormMain::DBGrid_SensorTitleClick(int column) { titleClick(sen_, column); }
void TFormMain::DBGrid_SysTitleClick(int column) { titleClick(sys_, column); }

} // namespace annalis
