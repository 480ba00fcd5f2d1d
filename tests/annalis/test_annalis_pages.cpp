// The viewer's log pages driven as a user does: the calendar, the quick views, the page
// filters, the search and the column titles, on a database with real rows.
#include <QActionGroup>
#include <QKeySequence>
#include <QMenu>

#include "AnnalisTestSupport.h"
#include "platform/Widgets.h"

using namespace annalistest;
using annalis::LogModel;

namespace {

// Each test gets its own temporary program folder whose event database holds the fixture rows, and
// a started viewer on it whose today is the Viewer default of 30 April 2024.
struct AnnalisPages : ::testing::Test {
    void SetUp() override
    {
        testsupport::isolateNamespace(QStringLiteral("annalis-pages"));
        app = makeProgramFolder(tmp);
        // The rows are written before the viewer is made, so the pages its start step opens
        // already hold them, as StartShowsEveryTableNewestFirst expects.
        addFixtureRows(app + "Log.abs");
        viewer = std::make_unique<Viewer>(app);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // viewer whose start step did not finish within the Viewer's wait.
        ASSERT_TRUE(viewer->started);
    }
    // Members are destroyed in reverse order, so the viewer, which closes its form, goes before
    // tmp removes the folder that holds its database.
    QTemporaryDir tmp;
    QString app;
    std::unique_ptr<Viewer> viewer;
};

// D30 is also the viewer's today, so no calendar day after it can be picked.
const QDate D28(2024, 4, 28), D29(2024, 4, 29), D30(2024, 4, 30);

enum class Page { Camera, Sensor, System };

// One row of the table test: the actions run on a viewer reset to the full log, then the rows of
// the named page's model are compared, and the titles too unless the list is empty.
struct Sequence {
    const char *name;
    std::function<void(Viewer &)> actions;
    Page page;
    QStringList rows;   // time codes, in the order shown
    QStringList titles; // empty: not checked
};

// Any Page other than Camera and Sensor gives the system model.
LogModel *modelOf(Viewer &v, Page p)
{
    switch (p) {
    case Page::Camera: return v.form->cameraModel();
    case Page::Sensor: return v.form->sensorModel();
    default: return v.form->systemModel();
    }
}

// Every System row newest first, the grade 9 row included: what the system page shows with no
// level and no search.
const QStringList ALL_SYSTEM{"20240430090000", "20240430080000", "20240430070000", "20240429120000", "20240429110000",
                             "20240429100000", "20240428090000", "20240428080000", "20240301080000"};

} // namespace

// No filter at start: each page holds all its rows in descending time-code order, months before
// April included.
TEST_F(AnnalisPages, StartShowsEveryTableNewestFirst)
{
    Viewer &v = *viewer;
    EXPECT_EQ(shownCodes(v.form->cameraModel()),
              QStringList({"20240430090000", "20240430083000", "20240430000000", "20240429235959", "20240429120000",
                           "20240429000000", "20240428235959", "20240428100000", "20240401090000", "20240215090000"}));
    EXPECT_EQ(shownCodes(v.form->systemModel()), ALL_SYSTEM);
    EXPECT_EQ(shownCodes(v.form->sensorModel()),
              QStringList({"20240430010000", "20240430000000", "20240429235959", "20240429070000", "20240428070000"}));
    // After start the full log is marked in the menu and the quick view box sits at item 7.
    EXPECT_TRUE(v.form->action("AllLogs")->isChecked());
    EXPECT_EQ(v.find<QComboBox>("CB_QuickView")->currentIndex(), 7);
    // The designed titles with no sort mark; a sorted column's title gains "+" or "-".
    EXPECT_EQ(titles(v.form->cameraModel()), QStringList({"T", "Time", "Cam"}));
    EXPECT_EQ(titles(v.form->systemModel()), QStringList({"Alarm Level", "Time", "Message"}));
    EXPECT_EQ(titles(v.form->sensorModel()), QStringList({"Time", "Sensor ID", "Sensor Name", "Event Description"}));
    // What the grid shows of a row: the time in the user's form, the channel as text.
    const QModelIndex time = v.form->cameraModel()->index(0, 1);
    // Row 0 is 20240430090000 of camera "1", so the time cell holds 09:00:00 and the year in
    // whatever form the locale gives, and column 2 holds the camera as "1".
    EXPECT_TRUE(time.data().toString().contains(QStringLiteral("09:00:00"))) << time.data().toString().toStdString();
    EXPECT_TRUE(time.data().toString().contains(QStringLiteral("2024"))) << time.data().toString().toStdString();
    EXPECT_EQ(v.form->cameraModel()->index(0, 2).data().toString(), QStringLiteral("1"));
}

TEST_F(AnnalisPages, SequencesOfFiltersSearchesAndSorts)
{
    // Expected rows are traced from the fixture. For the searches: "%" and "_" act as patterns and
    // match every row, "95%" matches only the storage row, and "can't" finds the one grade 2 row.
    const std::vector<Sequence> table = {
        {"date range", [](Viewer &v) { v.range(D28, D29); }, Page::Camera,
         {"20240429235959", "20240429120000", "20240429000000", "20240428235959", "20240428100000"}, {"T", "Time", "Cam"}},
        {"date range then camera 3: every date of camera 3",
         [](Viewer &v) {
             v.range(D28, D29);
             // The camera filter replaces the range: all four camera 3 rows come back, 15 February
             // and 30 April included.
             v.click("SB_c3");
         },
         Page::Camera, {"20240430083000", "20240429120000", "20240429000000", "20240215090000"}, {}},
        {"camera 3 then the range again: every camera of the range",
         [](Viewer &v) {
             v.range(D28, D29);
             v.click("SB_c3");
             // Picking the range again replaces the camera filter, so cameras 1 and 10 of 28 and
             // 29 April return.
             v.range(D28, D29);
         },
         Page::Camera, {"20240429235959", "20240429120000", "20240429000000", "20240428235959", "20240428100000"}, {}},
        {"camera 1 is not camera 10", [](Viewer &v) { v.menu("Camera1"); }, Page::Camera,
         {"20240430090000", "20240429235959", "20240428100000"}, {}},
        {"camera 10 from its button", [](Viewer &v) { v.click("SB_c10"); }, Page::Camera, {"20240430000000", "20240428235959"}, {}},
        {"a type replaces the camera", [](Viewer &v) {
             v.click("SB_c3");
             // Video gives only type "M" rows of any camera; the "R" row of 29 April 23:59:59 is
             // left out, leaving five.
             v.click("SB_camVideo");
         },
         Page::Camera, {"20240430000000", "20240429000000", "20240428100000", "20240401090000", "20240215090000"}, {}},
        {"pictures, then sorted by camera as text",
         [](Viewer &v) {
             v.click("SB_camPicture");
             // The four "P" rows sorted by camera as text: "1" < "10" < "3", so camera 1, then 10,
             // then the two camera 3 rows.
             v.clickTitle(v.form->cameraGrid(), 2);
         },
         // equal cameras in the order they were written
         Page::Camera, {"20240430090000", "20240428235959", "20240429120000", "20240430083000"}, {"T", "Time", "Cam+"}},
        {"show all after a type", [](Viewer &v) {
             v.click("SB_camVideo");
             // Show all clears the type filter and all ten rows return.
             v.click("SB_CamShowAll");
         },
         Page::Camera, {"20240430090000", "20240430083000", "20240430000000", "20240429235959", "20240429120000",
                        "20240429000000", "20240428235959", "20240428100000", "20240401090000", "20240215090000"}, {}},
        {"level 3: grades 3 and above", [](Viewer &v) { v.choose("CB_sys_level", 3); }, Page::System,
         {"20240430080000", "20240430070000", "20240429120000", "20240429110000", "20240301080000"}, {}},
        {"level 5", [](Viewer &v) { v.choose("CB_sys_level", 5); }, Page::System, {"20240430080000", "20240429120000"}, {}},
        {"level 0: every grade",
         [](Viewer &v) {
             v.choose("CB_sys_level", 4);
             // Going to item 4 first makes the return to 0 a real change of the box. With level 3,
             // grades 3, 4, 5 and the odd 9 pass; with level 5, grades 5 and 9.
             v.choose("CB_sys_level", 0);
         },
         Page::System, ALL_SYSTEM, {}},
        {"a search keeps the level filter",
         [](Viewer &v) {
             v.choose("CB_sys_level", 3);
             // The only row with "can't" has grade 2, below level 3, so nothing is shown: search
             // and level apply together.
             v.search("can't");
         },
         Page::System, {}, {}},
        {"the full log after a search and a level", [](Viewer &v) {
             v.choose("CB_sys_level", 3);
             v.search("can't");
             // The full log clears both the search and the level, bringing back every system row.
             v.menu("AllLogs");
         },
         Page::System, ALL_SYSTEM, {}},
        {"search for an apostrophe", [](Viewer &v) { v.search("can't"); }, Page::System, {"20240429100000"}, {}},
        {"search for %: every row", [](Viewer &v) { v.search("%"); }, Page::System, ALL_SYSTEM, {}},
        {"search for _: every row", [](Viewer &v) { v.search("_"); }, Page::System, ALL_SYSTEM, {}},
        {"empty search: every row", [](Viewer &v) { v.search(""); }, Page::System, ALL_SYSTEM, {}},
        {"95% keeps its pattern meaning", [](Viewer &v) { v.search("95%"); }, Page::System, {"20240429110000"}, {}},
        {"file_name: _ is any one character", [](Viewer &v) { v.search("e_n"); }, Page::System, {"20240430070000"}, {}},
        {"a sort after a search sorts only the rows found",
         [](Viewer &v) {
             v.search("camera");
             // "camera" finds two messages; sorted as text "** can't..." comes before "*****..."
             // because a space sorts below "*", and no other row returns.
             v.clickTitle(v.form->systemGrid(), 2);
         },
         Page::System, {"20240429100000", "20240430080000"}, {"Alarm Level", "Time", "Message+"}},
        {"a range filters the system page too", [](Viewer &v) { v.range(D30, D30); }, Page::System,
         {"20240430090000", "20240430080000", "20240430070000"}, {}},
        {"sensor 0", [](Viewer &v) { v.click("SB_s0"); }, Page::Sensor, {"20240430010000", "20240429235959", "20240428070000"}, {}},
        {"a sensor replaces the range",
         [](Viewer &v) {
             v.range(D29, D29);
             // The sensor filter replaces the single-day range, so the Gate row of 30 April shows
             // though it is outside 29 April.
             v.menu("Sensor7");
         },
         Page::Sensor, {"20240430000000"}, {}},
        {"sensors shown all again",
         [](Viewer &v) {
             v.click("SB_s1");
             // Show all clears the sensor 1 filter and all five sensor rows return.
             v.click("SB_SenShowAll");
         },
         Page::Sensor, {"20240430010000", "20240430000000", "20240429235959", "20240429070000", "20240428070000"}, {}},
        {"sensor grid sorted by name, then turned round",
         [](Viewer &v) {
             v.clickTitle(v.form->sensorGrid(), 2);
             // The second click turns the name sort descending: Window, Gate, then the three Door
             // rows newest first.
             v.clickTitle(v.form->sensorGrid(), 2);
         },
         Page::Sensor, {"20240429070000", "20240430000000", "20240430010000", "20240429235959", "20240428070000"},
         {"Time", "Sensor ID", "Sensor Name-", "Event Description"}},
    };
    // All sequences share one viewer, so each begins by undoing what the one before it left.
    for (const Sequence &s : table) {
        SCOPED_TRACE(s.name);
        // Each sequence starts from the full log.
        viewer->menu("AllLogs");
        viewer->choose("CB_sys_level", 0);
        viewer->menu("AllLogs");
        // Titles go back to their designed texts on every grid, removing sort marks an earlier
        // sequence left, so title checks start from the designed state.
        for (annalis::TDBGrid *g : {viewer->form->cameraGrid(), viewer->form->sensorGrid(), viewer->form->systemGrid()})
            for (int c = 0; c < g->logModel()->columnCount(); ++c)
                g->logModel()->setTitle(c, g->logModel()->columns()[c].designTitle);
        s.actions(*viewer);
        EXPECT_EQ(shownCodes(modelOf(*viewer, s.page)), s.rows);
        if (!s.titles.isEmpty()) {
            EXPECT_EQ(titles(modelOf(*viewer, s.page)), s.titles);
        }
        // No sequence may leave the window busy.
        EXPECT_FALSE(viewer->form->busy());
    }
}

TEST_F(AnnalisPages, DayBoundsIncludeTheWholeEndDay)
{
    viewer->range(D29, D29);
    // 00:00:00 and 23:59:59 of the day are in; the next day's 00:00:00 is out.
    EXPECT_EQ(shownCodes(viewer->form->cameraModel()), QStringList({"20240429235959", "20240429120000", "20240429000000"}));
    // The sensor page takes the same day range: its 07:00 and 23:59:59 rows of 29 April, not the
    // 30 April 00:00:00 row.
    EXPECT_EQ(shownCodes(viewer->form->sensorModel()), QStringList({"20240429235959", "20240429070000"}));
    // A drag over the days selects the range as well.
    auto *cal = viewer->form->calendar();
    QTest::mousePress(cal, Qt::LeftButton, {}, cal->dayRect(D28).center());
    // The move carries the left button in its buttons, so the calendar sees a drag from 28 to 29
    // April rather than a hover.
    QMouseEvent move(QEvent::MouseMove, cal->dayRect(D29).center(), cal->mapToGlobal(cal->dayRect(D29).center()), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(cal, &move);
    QTest::mouseRelease(cal, Qt::LeftButton, {}, cal->dayRect(D29).center());
    EXPECT_EQ(cal->date(), D28);
    EXPECT_EQ(cal->endDate(), D29);
    // The five camera rows of 28 and 29 April, as in the "date range" sequence.
    EXPECT_EQ(shownCodes(viewer->form->cameraModel()).size(), 5);
    // Days after today cannot be picked.
    viewer->clickDay(D30.addDays(1));
    // The click on 1 May is refused, so the selection still starts on 28 April.
    EXPECT_EQ(cal->date(), D28);
}

TEST_F(AnnalisPages, TitleCycleAndFullLogAfterSorting)
{
    Viewer &v = *viewer;
    LogModel *m = v.form->cameraModel();
    // The start order is newest first; the time codes are all distinct, so its reverse is the
    // exact ascending order.
    const QStringList newestFirst = shownCodes(m);
    QStringList oldestFirst = newestFirst;
    std::reverse(oldestFirst.begin(), oldestFirst.end());
    const struct {
        QString title;
        QStringList rows;
    } steps[] = {{"Time+", oldestFirst}, {"Time-", newestFirst}, {"Time+", oldestFirst}};
    for (const auto &step : steps) {
        v.clickTitle(v.form->cameraGrid(), 1);
        EXPECT_EQ(titles(m), QStringList({"T", step.title, "Cam"}));
        EXPECT_TRUE(m->titleBold(1));
        EXPECT_FALSE(m->titleBold(0));
        EXPECT_FALSE(m->titleBold(2));
        EXPECT_EQ(shownCodes(m), step.rows);
    }
    // Another column: the first one loses its mark and bold type.
    v.clickTitle(v.form->cameraGrid(), 0);
    // A new column starts ascending and takes the mark; Time returns to its plain title.
    EXPECT_EQ(titles(m), QStringList({"T+", "Time", "Cam"}));
    EXPECT_TRUE(m->titleBold(0));
    EXPECT_FALSE(m->titleBold(1));
    // The full log shows the newest rows first; the mark stays.
    v.clickTitle(v.form->cameraGrid(), 1);
    // Time starts again at ascending after losing its mark; the full log then reorders the rows
    // newest first but leaves "Time+" on the title.
    v.menu("AllLogs");
    EXPECT_EQ(shownCodes(m), newestFirst);
    EXPECT_EQ(titles(m), QStringList({"T", "Time+", "Cam"}));
}

TEST_F(AnnalisPages, PageSwitchSetsMenusAndButtons)
{
    Viewer &v = *viewer;
    // Each log button must select matching pages in both page controls, check its Log menu item,
    // stay down and enable only its page's filter menus; the Video action follows ByType.
    struct Case {
        const char *button;
        const char *logPage, *filterPage, *menuItem;
        bool byCamera, byType, bySensor;
    } cases[] = {
        {"SB_sysLog", "Tab_sysLog", "Tab_system", "SystemLog", false, false, false},
        {"SB_senLog", "Tab_senLog", "Tab_sensor", "SensorLog", false, false, true},
        {"SB_camLog", "Tab_camLog", "Tab_camera", "CameraLog", true, true, false},
    };
    auto *pgc = v.find<platform::TPageControl>("PGC");
    auto *pgcb = v.find<platform::TPageControl>("PGCb");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button);
        v.click(c.button);
        EXPECT_EQ(pgc->currentWidget()->objectName(), c.logPage);
        EXPECT_EQ(pgcb->currentWidget()->objectName(), c.filterPage);
        EXPECT_TRUE(v.form->action(c.menuItem)->isChecked());
        EXPECT_TRUE(v.find<platform::TSpeedButton>(c.button)->isDown());
        EXPECT_EQ(v.find<QMenu>("ByCamera")->menuAction()->isEnabled(), c.byCamera);
        EXPECT_EQ(v.find<QMenu>("ByType")->menuAction()->isEnabled(), c.byType);
        EXPECT_EQ(v.form->action("Video")->isEnabled(), c.byType);
        EXPECT_EQ(v.find<QMenu>("BySensor")->menuAction()->isEnabled(), c.bySensor);
    }
    // The Log menu switches the page too.
    v.menu("SystemLog");
    EXPECT_EQ(pgc->currentWidget()->objectName(), "Tab_sysLog");
    EXPECT_TRUE(v.find<platform::TSpeedButton>("SB_sysLog")->isDown());
    EXPECT_FALSE(v.find<platform::TSpeedButton>("SB_camLog")->isDown());
    // The log page control's tabs stay hidden: pages change only through the buttons and the Log
    // menu.
    EXPECT_FALSE(pgc->tabBar()->isVisible());
}

TEST_F(AnnalisPages, MenuMarksAndQuickViewItemFollowTheFilters)
{
    Viewer &v = *viewer;
    // Camera 12 has no rows in the fixture, yet its button still marks Camera12, unmarks AllLogs
    // and moves the quick view box to item 0.
    v.click("SB_c12");
    EXPECT_TRUE(v.form->action("Camera12")->isChecked());
    EXPECT_FALSE(v.form->action("Camera1")->isChecked());
    EXPECT_FALSE(v.form->action("AllLogs")->isChecked());
    EXPECT_EQ(v.find<QComboBox>("CB_QuickView")->currentIndex(), 0);
    // The camera buttons do not stay pressed.
    EXPECT_FALSE(v.find<QAbstractButton>("SB_c12")->isChecked());
    v.menu("Camera5");
    EXPECT_TRUE(v.form->action("Camera5")->isChecked());
    EXPECT_FALSE(v.form->action("Camera12")->isChecked());
    v.click("SB_camVideo");
    EXPECT_TRUE(v.form->action("Video")->isChecked());
    v.click("SB_camPicture");
    EXPECT_TRUE(v.form->action("Picture")->isChecked());
    EXPECT_FALSE(v.form->action("Video")->isChecked());
    v.click("SB_CamShowAll");
    EXPECT_FALSE(v.form->action("Picture")->isChecked());
    v.click("SB_s6");
    EXPECT_TRUE(v.form->action("Sensor6")->isChecked());
    v.click("SB_SenShowAll");
    // Show all leaves none of Sensor0 to Sensor7 marked.
    for (int n = 0; n < 8; ++n)
        EXPECT_FALSE(v.form->action(QStringLiteral("Sensor%1").arg(n))->isChecked());
    // A quick view sets its item without running the box's handler a second time.
    int reopened = 0;
    QObject::connect(v.form->cameraModel(), &LogModel::reopened, [&] { ++reopened; });
    v.menu("TodaysLog");
    // One reopen of the camera model for TodaysLog: setting the box's item from the menu must not
    // run the box's handler and reopen a second time.
    EXPECT_EQ(reopened, 1);
    EXPECT_EQ(v.find<QComboBox>("CB_QuickView")->currentIndex(), 1);
    EXPECT_TRUE(v.form->action("TodaysLog")->isChecked());
    EXPECT_FALSE(v.form->action("AllLogs")->isChecked());
    // Item 0 of the quick views does nothing.
    reopened = 0;
    v.choose("CB_QuickView", 0);
    EXPECT_EQ(reopened, 0);
}

TEST_F(AnnalisPages, TypeIconsAndGradeCells)
{
    Viewer &v = *viewer;
    LogModel *cam = v.form->cameraModel();
    // Called only to fetch every row; the codes are not needed.
    shownCodes(cam);
    const auto iconKey = [](const QVariant &icon) { return icon.value<QIcon>().pixmap(16, 16).toImage(); };
    // Icons are compared as 16x16 images. Every type but "P", "M" and "R" alike, gets the
    // recording icon; an unknown type like "X" gives a null icon.
    const QImage recording = LogModel::typeIcon("M").pixmap(16, 16).toImage();
    const QImage picture = LogModel::typeIcon("P").pixmap(16, 16).toImage();
    ASSERT_NE(recording, picture);
    for (int r = 0; r < cam->rowCount(); ++r) {
        const QString type = cam->value(r, "Type").toString();
        const QModelIndex cell = cam->index(r, 0);
        EXPECT_TRUE(cell.data(Qt::DisplayRole).toString().isEmpty());
        EXPECT_EQ(iconKey(cell.data(Qt::DecorationRole)), type == "P" ? picture : recording) << type.toStdString();
    }
    EXPECT_TRUE(LogModel::typeIcon("X").isNull());

    LogModel *sys = v.form->systemModel();
    shownCodes(sys);
    // Background colours indexed by grade 0 to 5; the grade 9 row gets no background role at all.
    const QColor expected[] = {QColor(128, 128, 128), QColor(204, 204, 0), QColor(255, 255, 0),
                               QColor(253, 152, 0),   QColor(255, 128, 64), QColor(255, 0, 0)};
    for (int r = 0; r < sys->rowCount(); ++r) {
        const int grade = sys->value(r, "Grade").toInt();
        const QModelIndex cell = sys->index(r, 0);
        EXPECT_TRUE(cell.data(Qt::DisplayRole).toString().isEmpty());
        if (grade >= 0 && grade <= 5) {
            EXPECT_EQ(cell.data(Qt::BackgroundRole).value<QColor>(), expected[grade]) << grade;
        } else {
            EXPECT_FALSE(cell.data(Qt::BackgroundRole).isValid()) << grade; // the grid's own brush
        }
    }
}

TEST_F(AnnalisPages, BusyPanelGuardsAndErrorsHideIt)
{
    Viewer &v = *viewer;
    // While the panel shows, the guarded handlers do nothing.
    v.form->busyPanel()->show();
    v.click("SB_c3");
    v.clickTitle(v.form->cameraGrid(), 1);
    EXPECT_EQ(shownCodes(v.form->cameraModel()).size(), 10);
    EXPECT_EQ(v.form->cameraModel()->title(1), QStringLiteral("Time"));
    v.form->busyPanel()->hide();

    // The panel showed the retrieving text while a filter ran.
    v.click("SB_c3");
    // The text shown while the camera 3 filter ran; the panel is gone again once it finishes.
    EXPECT_EQ(v.form->busyTexts().last(), QStringLiteral("Retrieving data ..."));
    EXPECT_FALSE(v.form->busy());

    // A database error is shown, the panel is hidden again and the handlers still work.
    qm::EventDb other;
    other.open(app + "Log.abs");
    // A second connection renames the Sensor table, so the viewer's next sensor query fails.
    other.exec("ALTER TABLE Sensor RENAME TO SensorAway");
    Prompts prompts;
    v.click("SB_s0");
    // The failure gives exactly one prompt naming the table and clears the busy state; after the
    // rename back, sensor 0 shows its three rows with no new prompt.
    ASSERT_EQ(prompts.seen.size(), 1);
    EXPECT_TRUE(prompts.seen[0].contains("Sensor")) << prompts.seen[0].toStdString();
    EXPECT_FALSE(v.form->busy());
    other.exec("ALTER TABLE SensorAway RENAME TO Sensor");
    v.click("SB_s0");
    EXPECT_EQ(shownCodes(v.form->sensorModel()).size(), 3);
    EXPECT_EQ(prompts.seen.size(), 1);
}

TEST_F(AnnalisPages, SelectionIsKeptByRowOverAReopen)
{
    Viewer &v = *viewer;
    annalis::TDBGrid *grid = v.form->cameraGrid();
    LogModel *m = v.form->cameraModel();
    // The user selects two rows of camera 3 with control-clicks.
    v.click("SB_c3");
    auto rowCentre = [&](int row) { return grid->visualRect(m->index(row, 1)).center(); };
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, rowCentre(0));
    // Camera 3 rows are 30 April 08:30, 29 April 12:00, 29 April 00:00 and 15 February, so rows 0
    // and 2 are 20240430083000 and 20240429000000.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::ControlModifier, rowCentre(2));
    const QList<qint64> chosen = grid->selectedRowIds();
    ASSERT_EQ(chosen.size(), 2);
    // Showing all cameras puts other rows before them; the same rows stay selected.
    v.click("SB_CamShowAll");
    // Show all moves those rows down the list; the selection follows their row ids, not their
    // positions.
    EXPECT_EQ(grid->selectedRowIds(), chosen);
    QStringList codes;
    for (const QModelIndex &i : grid->selectionModel()->selectedRows())
        codes << m->value(i.row(), "TimeCode").toString();
    // Sorted because the order of selectedRows is not fixed.
    codes.sort();
    EXPECT_EQ(codes, QStringList({"20240429000000", "20240430083000"}));
}

TEST_F(AnnalisPages, KeysLeaveTheGridsAndOpenTheMenus)
{
    Viewer &v = *viewer;
    annalis::TFormMain &f = *v.form;
    f.activateWindow();
    // Key clicks go to the focus widget, so the window must be active first.
    ASSERT_TRUE(testsupport::waitFor([&] { return QApplication::activeWindow() == &f; }));
    // Sends the key to whatever holds the focus now, then processes events so focus changes land
    // before the checks.
    auto key = [](Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
        QWidget *w = QApplication::focusWidget();
        ASSERT_TRUE(w) << "nothing has the focus";
        QTest::keyClick(w, k, m);
        QCoreApplication::processEvents();
    };
    auto inGrid = [](annalis::TDBGrid *grid) {
        QWidget *w = QApplication::focusWidget();
        return w && (w == grid || grid->isAncestorOf(w));
    };
    // Each page's grid: the arrows move within it; Tab, Shift+Tab and Ctrl+Tab go on to
    // the window's other controls.
    const struct {
        const char *page;
        annalis::TDBGrid *grid;
    } pages[] = {{"SB_camLog", f.cameraGrid()}, {"SB_senLog", f.sensorGrid()}, {"SB_sysLog", f.systemGrid()}};
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } leaving[] = {{Qt::Key_Tab, Qt::NoModifier},
                   {Qt::Key_Backtab, Qt::ShiftModifier},
                   {Qt::Key_Tab, Qt::ControlModifier},
                   {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier}};
    for (const auto &p : pages) {
        v.click(p.page);
        for (const auto &l : leaving) {
            // Trace names the page and key combination, e.g. "SB_senLog Ctrl+Tab".
            SCOPED_TRACE(qPrintable(QString::fromLatin1(p.page) + " " + QKeySequence(l.key | l.modifiers).toString()));
            p.grid->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(inGrid(p.grid));
            const int row = p.grid->currentIndex().row();
            key(Qt::Key_Down);
            EXPECT_TRUE(inGrid(p.grid));
            // Down moves the current row by one and keeps the focus inside the grid.
            EXPECT_EQ(p.grid->currentIndex().row(), row + 1);
            key(l.key, l.modifiers);
            // Each leaving key must take the focus out of the grid, into the window's other
            // controls.
            EXPECT_FALSE(inGrid(p.grid));
        }
    }
    // Alt and a menu's letter opens that menu.
    v.click("SB_camLog");
    // Alt with a menu's letter must open that menu even while a grid holds the focus; each menu is
    // closed before the next letter.
    for (const auto &[letter, menu] : {std::pair{Qt::Key_F, "File"}, {Qt::Key_V, "View"}, {Qt::Key_L, "Log"}}) {
        SCOPED_TRACE(menu);
        f.cameraGrid()->setFocus(Qt::TabFocusReason);
        key(letter, Qt::AltModifier);
        auto *shown = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        ASSERT_TRUE(shown) << "no menu opened";
        EXPECT_EQ(shown->objectName(), menu);
        shown->close();
        QCoreApplication::processEvents();
    }
}
