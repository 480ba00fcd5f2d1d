// The viewer's start: texts from the language file, the window-geometry file, the quick
// views and the day change on an injected date, the first-run indexes, the About box,
// and the installed program's single-copy guard and failures.
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QTimer>

#include "AnnalisTestSupport.h"
#include "ViewerIndexes.h"
#include "common/LanguageFile.h"
#include "platform/Namespace.h"

using namespace annalistest;

namespace {

// Before each test, SetUp calls isolateNamespace with its own key, and each test gets a fresh
// temporary folder in tmp. QTemporaryDir removes that folder when the fixture is destroyed.
struct AnnalisStart : ::testing::Test {
    void SetUp() override { testsupport::isolateNamespace(QStringLiteral("annalis-start")); }
    QTemporaryDir tmp;
};

// The installed language file with some lines changed: key=text replaces or adds a line,
// a bare key removes it.
void writeLanguage(const QString &app, const QStringList &changes)
{
    // The installed default.lan is the starting point, so only the listed changes differ from what
    // ships. A failed ASSERT here returns from this helper only; the calling test goes on and
    // fails at its later checks.
    qm::ValueList lang;
    ASSERT_TRUE(qm::language::readFile(QStringLiteral(QM_TEST_APPDIR) + "/Lang/default.lan", lang));
    for (const QString &c : changes) {
        // The line is split at the first '=' only. So "SB_c3=Drei" sets key SB_c3 to "Drei", and
        // any further '=' stays in the text. "MENU_File" has no '=', so eq is -1 and the row with
        // that key is removed.
        const int eq = c.indexOf('=');
        if (eq < 0)
            lang.removeRow(lang.indexOf(c));
        else
            lang.setValue(c.left(eq), c.mid(eq + 1));
    }
    // mkpath also succeeds when the folder already exists. The file is then written whole through
    // writeFileAtomically.
    QDir().mkpath(app + "Lang");
    ASSERT_TRUE(qm::writeFileAtomically(app + "Lang/default.lan", lang.text().toUtf8(), nullptr, false));
}

// Looks the menu up by object name among all children of the form. findChild gives nullptr when
// there is no such menu.
QMenu *menuNamed(annalis::TFormMain &form, const QString &name)
{
    return form.findChild<QMenu *>(name);
}

// Replaces the settings file with exactly these bytes. No line is added or checked.
void writeSettings(const QString &app, const QByteArray &text)
{
    ASSERT_TRUE(qm::writeFileAtomically(app + annalis::SETTINGS_FILE, text, nullptr, false));
}

// Lists the sqlite_master names of one object type ("index" or "table"), sorted by name. The
// result can then be compared with a sorted list directly.
QStringList objectNamesIn(qm::EventDb &db, const QString &type)
{
    QStringList out;
    for (const auto &r : db.query("SELECT name FROM sqlite_master WHERE type = ? ORDER BY name", {type}))
        out << r.value(0).toString();
    return out;
}

} // namespace

// Translation is checked two ways: with an edited language file, and with none at all.
TEST_F(AnnalisStart, TranslationTable)
{
    // A language file without MENU_File, with a text for SB_c3 and texts of its own.
    {
        const QString app = makeProgramFolder(tmp);
        writeLanguage(app, {"MENU_File", "SB_c3=Drei", "SB_c3_H=Kamera drei", "CB_QuickView_1=Heute", "CB_sys_level_3=Stufe 3",
                            "DBGrid_Camera_Camera=Kamera", "MENU_View_ByTime_TodaysLog=Heute", "SB_camVideo=Nur Videos",
                            "Tab_camLog=Kameras", "P_msg_H=Bitte warten"});
        Viewer v(app);
        annalis::TFormMain &f = *v.form;
        EXPECT_EQ(menuNamed(f, "File")->title(), QString());
        EXPECT_EQ(f.action("OpenLogFrom")->text(), QStringLiteral("&Open Log From ..."));
        EXPECT_EQ(f.action("Exit")->text(), QStringLiteral("E&xit"));
        EXPECT_EQ(menuNamed(f, "View")->title(), QStringLiteral("&View"));
        EXPECT_EQ(f.action("TodaysLog")->text(), QStringLiteral("Heute"));
        EXPECT_EQ(f.action("Camera7")->text(), QStringLiteral("Camera &7"));
        EXPECT_EQ(f.action("Sensor2")->text(), QStringLiteral("Sensor &2"));
        // The file gives SB_c3 a text and a hint, yet the button keeps "3" and no tooltip. The
        // window never asks for that key, as the next test also checks.
        EXPECT_EQ(v.find<QAbstractButton>("SB_c3")->text(), QStringLiteral("3"));
        EXPECT_EQ(v.find<QAbstractButton>("SB_c3")->toolTip(), QString());
        EXPECT_EQ(v.find<QAbstractButton>("SB_camVideo")->text(), QStringLiteral("Nur Videos"));
        EXPECT_EQ(v.find<QComboBox>("CB_QuickView")->itemText(1), QStringLiteral("Heute"));
        EXPECT_EQ(v.find<QComboBox>("CB_sys_level")->itemText(3), QStringLiteral("Stufe 3"));
        // Item 7 was not among the changes, so it shows the installed file's text.
        EXPECT_EQ(v.find<QComboBox>("CB_ClearLog")->itemText(7), QStringLiteral("older than 1 YEAR"));
        EXPECT_EQ(f.cameraModel()->title(2), QStringLiteral("Kamera"));
        EXPECT_EQ(v.find<platform::TTabSheet>("Tab_camLog")->caption(), QStringLiteral("Kameras"));
        EXPECT_EQ(f.busyPanel()->toolTip(), QStringLiteral("Bitte warten"));
        // The translation leaves the combo boxes on their first items and runs nothing.
        EXPECT_EQ(v.find<QComboBox>("CB_sys_level")->currentIndex(), 0);
        // Sorting by the Cam column appends the mark to the translated title: "Kamera" becomes
        // "Kamera+".
        v.clickTitle(f.cameraGrid(), 2);
        EXPECT_EQ(f.cameraModel()->title(2), QStringLiteral("Kamera+"));
    }
    // No language file: every design text stays, and sorting still marks the titles.
    {
        QTemporaryDir other;
        // Called with false, this folder gives the start that the block's comment describes, so
        // every design text is expected.
        const QString app = makeProgramFolder(other, false);
        Viewer v(app);
        annalis::TFormMain &f = *v.form;
        EXPECT_EQ(menuNamed(f, "File")->title(), QStringLiteral("&File"));
        EXPECT_EQ(f.action("Last3MonthsLog")->text(), QStringLiteral("Last 3 M&onth's Log"));
        EXPECT_EQ(v.find<QAbstractButton>("SB_camVideo")->text(), QStringLiteral("Show Video Only"));
        EXPECT_EQ(v.find<QComboBox>("CB_QuickView")->itemText(2), QStringLiteral("Last 3 Day's Log"));
        EXPECT_EQ(v.find<QComboBox>("CB_ClearLog")->itemText(3), QStringLiteral("older than 3 WEEKS"));
        EXPECT_EQ(v.find<QComboBox>("CB_sys_level")->itemText(5), QStringLiteral("5 or above"));
        EXPECT_EQ(f.cameraModel()->title(2), QStringLiteral("Cam"));
        EXPECT_EQ(v.find<QLabel>("L_view_by_camera")->text(), QStringLiteral("View by camera:"));
        // The first click on the title marks it "+", and a second click on the same column turns
        // the mark to "-".
        v.clickTitle(f.cameraGrid(), 2);
        EXPECT_EQ(f.cameraModel()->title(2), QStringLiteral("Cam+"));
        v.clickTitle(f.cameraGrid(), 2);
        EXPECT_EQ(f.cameraModel()->title(2), QStringLiteral("Cam-"));
    }
}

// Every key the window reads must exist in the installed language file, so no text goes blank
// after installation.
TEST_F(AnnalisStart, InstalledLanguageFileHasEveryKeyTheWindowReads)
{
    const QString app = makeProgramFolder(tmp);
    Viewer v(app);
    qm::ValueList installed;
    ASSERT_TRUE(qm::language::readFile(QStringLiteral(QM_TEST_APPDIR) + "/Lang/default.lan", installed));
    QStringList keys;
    // The lookup passed to translate records each key the walk asks for and answers from the
    // installed file. keys ends up as the exact set read at start.
    v.form->translate([&](const QString &key) {
        keys << key;
        return installed.value(key);
    });
    // These message keys are read only when a prompt or busy text appears, not during the
    // translation walk, so they are added by hand.
    for (const char *k : {"msg_retrieving_data", "msg_index_database", "msg_deleting_data", "msg_confirm_delete", "msg_close_dataapp",
                          "msg_compact_database", "msg_compact_failed", "msg_export_err", "msg_select_none",
                          "SavePictureDialog_Title", "Title_Saveto"})
        keys << QString::fromLatin1(k);
    // A few that the walk must have asked for.
    for (const char *k : {"MENU_View_ByTime_TodaysLog", "MENU_View_ByCamera_Camera15", "MENU_View_BySensor_Sensor7",
                          "CB_QuickView_7", "CB_ClearLog_7", "CB_sys_level_5", "DBGrid_Sensor_Remarks", "SB_camLog_H", "P_msg"})
        EXPECT_TRUE(keys.contains(QString::fromLatin1(k))) << k;
    EXPECT_FALSE(keys.contains(QStringLiteral("SB_c3")));
    // Every line names a key (a stray line of a merge would not).
    for (const auto &row : installed.rows())
        EXPECT_FALSE(row.key.trimmed().isEmpty()) << row.value.toStdString();
    // All absent keys are gathered first, so one failure names every one of them.
    QStringList missing;
    for (const QString &k : keys)
        if (!installed.contains(k))
            missing << k;
    EXPECT_TRUE(missing.isEmpty()) << missing.join(", ").toStdString();
}

// Each case gives the prompts expected, the size expected before screen bounding, and whether the
// design place applies (then the position is not checked).
TEST_F(AnnalisStart, SettingsFileTable)
{
    const QString app = makeProgramFolder(tmp);
    struct Case {
        const char *name;
        QByteArray file;
        int errors;
        QSize size;
        bool designPlace;
    } cases[] = {
        {"only the width", "Window_Width=800\n", 1, {800, 720}, true},
        {"a width that is no number", "Window_Width=wide\nWindow_Height=500\nWindow_Left=10\nWindow_Top=10\n", 1, {985, 720}, true},
        {"a top that is no number", "Window_Width=700\nWindow_Height=500\nWindow_Left=11\nWindow_Top=x\n", 1, {700, 500}, false},
        {"everything", "Window_Width=640\nWindow_Height=480\nWindow_Left=20\nWindow_Top=30\n", 0, {640, 480}, false},
        {"off every screen", "Window_Width=640\nWindow_Height=480\nWindow_Left=-5000\nWindow_Top=-5000\n", 0, {985, 720}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeSettings(app, c.file);
        Prompts prompts;
        Viewer v(app);
        EXPECT_EQ(prompts.seen.size(), c.errors);
        if (c.errors) {
            EXPECT_TRUE(prompts.seen.value(0).contains("not a valid integer")) << prompts.seen.value(0).toStdString();
        }
        // As stored, made smaller only where this screen has no room for it with its frame.
        const QSize frame = v.form->frameGeometry().size() - v.form->size();
        // Suppose the frame adds 0x30 and the available area is 1280x720. The bound is then
        // 1280x690, so a stored 800x720 becomes 800x690.
        EXPECT_EQ(v.form->size(), c.size.boundedTo(QGuiApplication::primaryScreen()->availableGeometry().size() - frame));
        if (!c.designPlace) {
            // Only shows that a stored place was applied, not left at the origin.
            EXPECT_NE(v.form->pos(), QPoint(0, 0));
        }
        v.form.reset(); // closed without saving its geometry over the next case
        // Removed so that no case sees the file of the one before.
        QFile::remove(app + annalis::SETTINGS_FILE);
    }
}

TEST_F(AnnalisStart, CloseKeepsUnknownLinesAndRestartRestoresTheGeometry)
{
    const QString app = makeProgramFolder(tmp);
    // The file mixes an unknown key, a partial geometry and a line without '='. Closing must
    // rewrite the geometry and keep Colour.
    writeSettings(app, "Colour=blue\nWindow_Width=700\nnote without value\n");
    {
        Viewer v(app);
        v.form->resize(720, 530);
        v.form->move(40, 25);
        // Exit goes through the window's own close path, which writes the current geometry. The
        // reset only comes after that.
        v.menu("Exit");
        EXPECT_FALSE(v.form->isVisible());
        v.form.reset();
    }
    QFile f(app + annalis::SETTINGS_FILE);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(text.contains("Colour=blue")) << text.toStdString();
    // The width is rewritten from the resized window: 700 in the file became 720.
    EXPECT_TRUE(text.contains("Window_Width=720")) << text.toStdString();
    // A second start reads back the saved size and place exactly.
    Viewer again(app);
    EXPECT_EQ(again.form->size(), QSize(720, 530));
    EXPECT_EQ(again.form->pos(), QPoint(40, 25));
}

// The day is injected through v.day, and T_DayChangeTimer is called directly so the window takes
// the new day without waiting for its timer.
TEST_F(AnnalisStart, QuickViewsOnAnInjectedToday)
{
    const QString app = makeProgramFolder(tmp);
    Viewer v(app);
    const struct {
        QDate today;
        const char *view;
        QDate start;
        int item;
    } cases[] = {
        {QDate(2024, 4, 30), "Last3MonthsLog", QDate(2024, 2, 29), 5},
        {QDate(2024, 8, 31), "Last6MonthsLog", QDate(2024, 3, 31), 6},
        {QDate(2024, 5, 5), "ThisWeeksLog", QDate(2024, 4, 29), 3},
        {QDate(2024, 1, 1), "Last3DaysLog", QDate(2023, 12, 30), 2},
        {QDate(2024, 3, 13), "ThisMonthsLog", QDate(2024, 3, 1), 4},
        {QDate(2024, 3, 13), "TodaysLog", QDate(2024, 3, 13), 1},
        {QDate(2024, 4, 29), "ThisWeeksLog", QDate(2024, 4, 29), 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.view);
        *v.day = c.today;
        v.form->T_DayChangeTimer();
        // AllLogs first, so each quick view is a real change and the two checks below see the
        // switch between them.
        v.menu("AllLogs");
        v.menu(c.view);
        EXPECT_EQ(v.form->calendar()->date(), c.start);
        EXPECT_EQ(v.form->calendar()->endDate(), c.today);
        // The quick-view box follows the menu, and its item index matches the view: Today 1
        // through Last 6 Months 6.
        EXPECT_EQ(v.find<QComboBox>("CB_QuickView")->currentIndex(), c.item);
        EXPECT_TRUE(v.form->action(c.view)->isChecked());
        EXPECT_FALSE(v.form->action("AllLogs")->isChecked());
    }
    // The same from the quick-view box.
    *v.day = QDate(2024, 4, 30);
    // No timer call here, yet item 2 already counts from the injected 2024-04-30: 04-28..04-30.
    // The box reads the day when it is chosen.
    v.choose("CB_QuickView", 2);
    EXPECT_EQ(v.form->calendar()->date(), QDate(2024, 4, 28));
    EXPECT_TRUE(v.form->action("Last3DaysLog")->isChecked());
}

TEST_F(AnnalisStart, DayChangeAllowsTheNewDay)
{
    const QString app = makeProgramFolder(tmp);
    addFixtureRows(app + "Log.abs");
    // The viewer starts on 2024-04-30 over the fixture rows, and that day is the calendar's latest
    // selectable date.
    Viewer v(app, QDate(2024, 4, 30));
    auto *cal = v.form->calendar();
    EXPECT_EQ(cal->maxDate(), QDate(2024, 4, 30));
    // After midnight the new day cannot be picked until the timer has run.
    *v.day = QDate(2024, 5, 1);
    // The day has moved on, but maxDate is still 2024-04-30, so the click on 2024-05-01 is
    // refused.
    v.clickDay(QDate(2024, 5, 1));
    EXPECT_EQ(cal->date(), QDate(2024, 4, 30));
    // The real tick comes once a minute. It is restarted at 10 ms and polled until maxDate follows
    // the injected day.
    EXPECT_EQ(v.form->dayChangeTimer()->interval(), 60000);
    v.form->dayChangeTimer()->start(10);
    ASSERT_TRUE(testsupport::waitFor([&] { return cal->maxDate() == QDate(2024, 5, 1); }));
    v.clickDay(QDate(2024, 5, 1));
    EXPECT_EQ(cal->date(), QDate(2024, 5, 1));
    // Stopped so no further tick changes the calendar while the day is set by hand below.
    v.form->dayChangeTimer()->stop();
    // Today's log uses the new date even before the tick.
    *v.day = QDate(2024, 5, 2);
    v.menu("TodaysLog");
    EXPECT_EQ(cal->date(), QDate(2024, 5, 2));
    // The fixture has no rows on 2024-05-02. Three days back from there, 04-30..05-02, shows only
    // the three 04-30 rows, newest first.
    EXPECT_TRUE(shownCodes(v.form->cameraModel()).isEmpty());
    v.menu("Last3DaysLog");
    EXPECT_EQ(shownCodes(v.form->cameraModel()), QStringList({"20240430090000", "20240430083000", "20240430000000"}));
    *v.day = QDate(2024, 4, 30);
    v.menu("Last3DaysLog");
    // From 2024-04-30, the range 04-28..04-30 holds eight fixture camera rows.
    EXPECT_EQ(shownCodes(v.form->cameraModel()).size(), 8);
    // A range is at most 356 days.
    v.clickDay(QDate(2024, 4, 30));
    // 2023-01-01..2024-04-30 would be 486 days. The range keeps its end at 2024-04-30 and starts
    // 355 days earlier, on 2023-05-11: 356 days counted inclusively.
    v.clickDay(QDate(2023, 1, 1), Qt::ShiftModifier);
    EXPECT_EQ(cal->date().daysTo(cal->endDate()) + 1, 356);
    EXPECT_EQ(cal->endDate(), QDate(2024, 4, 30));
}

TEST_F(AnnalisStart, FirstRunMakesTheIndexesOnce)
{
    const QString app = makeProgramFolder(tmp);
    addFixtureRows(app + "Log.abs");
    // The expected set is the database's own index names plus the viewer's seven, sorted to match
    // the name order of objectNamesIn.
    QStringList expected = qm::EventDb::indexNames();
    for (const char *n : {"Camera_Type", "Camera_Camera", "System_Msg", "System_Grade", "Sensor_Sid", "Sensor_Sname", "Sensor_Remarks"})
        expected << QString::fromLatin1(n);
    expected.sort();
    {
        qm::EventDb db;
        db.open(app + "Log.abs");
        // The fixture starts without the viewer's indexes, so the first start must build them.
        ASSERT_TRUE(annalis::indexesMissing(db));
    }
    const QString indexText = QStringLiteral("Indexing the log database, please wait ...");
    {
        Viewer v(app);
        ASSERT_TRUE(v.started);
        // busyTexts records what the busy panel showed. The index message appears once, and the
        // panel is no longer busy when the constructor has returned.
        EXPECT_TRUE(v.form->busyTexts().contains(indexText));
        EXPECT_FALSE(v.form->busy());
        EXPECT_EQ(shownCodes(v.form->cameraModel()).size(), 10);
        qm::EventDb db;
        db.open(app + "Log.abs");
        QStringList have = objectNamesIn(db, "index");
        // Names starting with sqlite_ are SQLite's own automatic indexes, not the viewer's, so
        // they are left out of the comparison.
        have.removeIf([](const QString &n) { return n.startsWith("sqlite_"); });
        EXPECT_EQ(have, expected);
        // An empty IDX table marks that indexing has finished.
        EXPECT_TRUE(objectNamesIn(db, "table").contains("IDX"));
        EXPECT_TRUE(db.query("SELECT * FROM IDX").isEmpty());
    }
    {
        // With the marker and all indexes in place, the second start shows no index message.
        Viewer v(app);
        ASSERT_TRUE(v.started);
        EXPECT_FALSE(v.form->busyTexts().contains(indexText));
        EXPECT_EQ(shownCodes(v.form->cameraModel()).size(), 10);
    }
    // A run cut off after some indexes: the marker is missing, the next start completes it.
    {
        qm::EventDb db;
        db.open(app + "Log.abs");
        // Dropping the marker and two indexes leaves the state of a run stopped partway through.
        db.exec("DROP TABLE IDX");
        db.exec("DROP INDEX System_Msg");
        db.exec("DROP INDEX Sensor_Remarks");
    }
    {
        Viewer v(app);
        ASSERT_TRUE(v.started);
        // The missing marker alone triggers a new run, and it builds the two dropped indexes
        // again.
        EXPECT_TRUE(v.form->busyTexts().contains(indexText));
        qm::EventDb db;
        db.open(app + "Log.abs");
        QStringList have = objectNamesIn(db, "index");
        have.removeIf([](const QString &n) { return n.startsWith("sqlite_"); });
        EXPECT_EQ(have, expected);
        EXPECT_FALSE(annalis::indexesMissing(db));
    }
}

TEST_F(AnnalisStart, AboutBoxClosesOnAClickAnywhere)
{
    const QString app = makeProgramFolder(tmp);
    Viewer v(app);
    for (const char *target : {"FormAbout", "StaticText_Title", "StaticText_Notice"}) {
        SCOPED_TRACE(target);
        bool checked = false;
        QTimer::singleShot(50, [&] {
            annalis::TFormAbout *about = v.form->FormAbout;
            ASSERT_NE(about, nullptr);
            EXPECT_TRUE(about->isVisible());
            EXPECT_TRUE(about->windowFlags() & Qt::FramelessWindowHint);
            // 222/255 is about 0.871. The 0.01 tolerance allows for rounding of the window
            // opacity.
            EXPECT_NEAR(about->windowOpacity(), 222.0 / 255.0, 0.01);
            EXPECT_EQ(about->size(), QSize(343, 176));
            // The box is centered on the main window, within 2 pixels in total.
            EXPECT_LE((about->geometry().center() - v.form->geometry().center()).manhattanLength(), 2);
            QWidget *w = QString(target) == "FormAbout" ? about : about->findChild<QWidget *>(target);
            ASSERT_NE(w, nullptr);
            // The click lands 3 pixels inside each target. The box itself and both of its texts
            // accept the dialog.
            QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(3, 3));
            checked = true;
        });
        v.menu("About");
        EXPECT_TRUE(checked);
        EXPECT_EQ(v.form->FormAbout->result(), QDialog::Accepted);
        EXPECT_FALSE(v.form->FormAbout->isVisible());
    }
}

TEST_F(AnnalisStart, DatabaseThatCannotBeOpenedIsReported)
{
    // The viewer only reads: a file it cannot read is reported and left as it is, for
    // Quillmoor's repair.
    enum Damage { Missing, HeaderZeroed, NotADatabase };
    const struct {
        const char *what;
        Damage damage;
    } cases[] = {{"no file", Missing}, {"the first 100 bytes zeroed", HeaderZeroed}, {"a file that is no database", NotADatabase}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString app = makeProgramFolder(dir);
        QByteArray bytes;
        if (c.damage == Missing) {
            QFile::remove(app + "Log.abs");
        } else {
            QFile f(app + "Log.abs");
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            if (c.damage == HeaderZeroed) {
                // The file is freshly opened, so these 100 zero bytes overwrite its start, the
                // SQLite header.
                ASSERT_EQ(f.write(QByteArray(100, '\0')), 100);
            } else {
                // Truncated first, so the file holds only 8192 'x' bytes and no part of a
                // database.
                ASSERT_TRUE(f.resize(0));
                f.write(QByteArray(8192, 'x'));
            }
            f.close();
            // The damaged bytes are read back to check later that the viewer left them unchanged.
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            bytes = f.readAll();
        }
        Prompts prompts;
        // Built directly rather than through Viewer, so a start that fails to open the database
        // can still be checked.
        annalis::TFormMain form(app);
        form.show();
        EXPECT_FALSE(form.databaseOpen());
        ASSERT_EQ(prompts.seen.size(), 1);
        EXPECT_TRUE(prompts.seen[0].contains("Log.abs")) << prompts.seen[0].toStdString();
        if (c.damage == Missing) {
            // The viewer never creates the file.
            EXPECT_FALSE(QFile::exists(app + "Log.abs"));
        } else {
            EXPECT_TRUE(prompts.seen[0].contains("is not an event database")) << prompts.seen[0].toStdString();
            QFile f(app + "Log.abs");
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), bytes);
            // entryList looks for Log.abs.* names and filter keeps those containing ".bad". None
            // must exist, so the viewer made no side copy of the file.
            EXPECT_TRUE(QDir(app).entryList({"Log.abs.*"}).filter(".bad").isEmpty());
        }
    }
}

// A file that opens but fails its check (a table page overwritten): the viewer shows
// what it can, says that the file is damaged, and writes nothing into it: not the journal
// mode, not its indexes. Quillmoor, the writer, repairs it.
TEST_F(AnnalisStart, ADamagedDatabaseIsCheckedFirstAndLeftAsItIs)
{
    const QString app = makeProgramFolder(tmp);
    const QString path = app + "Log.abs";
    addFixtureRows(path);
    int page = 0, pageSize = 0;
    {
        qm::EventDb db;
        db.open(path);
        db.exec("BEGIN");
        // 400 extra System rows spread the table over several leaf pages, so one can be damaged
        // while the rest stay readable.
        for (int i = 0; i < 400; ++i)
            addSystem(db, "20240301090000", 1, QStringLiteral("* a line to fill pages, number %1").arg(i));
        db.exec("COMMIT");
        // The checkpoint moves everything from the WAL into the main file, so the byte edits below
        // hit the live data.
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        // A rollback journal: an open that sets WAL would change the header.
        db.exec("PRAGMA journal_mode=DELETE");
        // dbstat lists the pages of each table. OFFSET 2 picks the third leaf page of System, well
        // away from the header and schema page.
        page = db.query("SELECT pageno FROM dbstat WHERE name = 'System' AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET 2")
                   .value(0)
                   .value(0)
                   .toInt();
        pageSize = db.query("PRAGMA page_size").first().first().toInt();
        // The indexes are still missing, so a viewer that went on to index would have to write
        // into the file. The byte comparison below shows it did not.
        ASSERT_TRUE(annalis::indexesMissing(db));
    }
    ASSERT_GT(page, 1);
    QByteArray before;
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Page numbers start at 1, so page n begins at (n - 1) * pageSize. For example, page 5 of
        // 4096-byte pages starts at byte 16384.
        ASSERT_TRUE(f.seek(qint64(page - 1) * pageSize));
        // Every byte of that page becomes 0x7f, which breaks its page header while the file still
        // opens.
        ASSERT_EQ(f.write(QByteArray(pageSize, char(0x7f))), pageSize);
        f.close();
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        before = f.readAll();
    }
    Prompts prompts;
    {
        Viewer v(app);
        ASSERT_TRUE(v.started);
        EXPECT_TRUE(v.form->databaseOpen());
        EXPECT_FALSE(v.form->databaseDamage().isEmpty());
        ASSERT_FALSE(prompts.seen.isEmpty());
        EXPECT_TRUE(prompts.seen[0].startsWith(v.form->LangText("msg_db_damaged_view"))) << prompts.seen[0].toStdString();
        // On a damaged file the first-run indexing is not started, even though the indexes are
        // missing.
        EXPECT_FALSE(v.form->busyTexts().contains(v.form->LangText("msg_index_database")));
        // Its camera rows lie on pages that are whole.
        EXPECT_EQ(shownCodes(v.form->cameraModel()).size(), 10);
    }
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The file must be byte-for-byte the same, and no WAL with content may remain beside it.
    EXPECT_TRUE(f.readAll() == before) << "the viewer wrote into the damaged file";
    EXPECT_FALSE(QFileInfo::exists(path + "-wal") && QFileInfo(path + "-wal").size() > 0);
}

// A file SQLite cannot read the schema of (cut short, a schema row garbled): the viewer
// still opens it, read-only, says that it is damaged, and writes nothing into it; its
// Compact repairs it, after which the rows that were left are shown.
TEST_F(AnnalisStart, AFileCutShortOrWithAGarbledSchemaRowOpensReadOnlyAndCompactRepairsIt)
{
    enum Damage { CutAt30Percent, GarbledSchemaRow };
    const struct {
        const char *what;
        Damage damage;
        bool cameraRowsShown; // before the repair
    } cases[] = {{"cut at 30 %", CutAt30Percent, false}, {"the Sensor schema row garbled", GarbledSchemaRow, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString app = makeProgramFolder(dir);
        const QString path = app + "Log.abs";
        addFixtureRows(path);
        {
            qm::EventDb db;
            db.open(path);
            db.exec("BEGIN");
            // 2000 rows make the file large enough that a 30 % cut removes table pages, not just
            // free space.
            for (int i = 0; i < 2000; ++i)
                addSystem(db, "20240301090000", 1, QStringLiteral("* a line to fill pages, number %1").arg(i));
            db.exec("COMMIT");
            db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        QByteArray before;
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            if (c.damage == CutAt30Percent) {
                // Keeps the first 30 % of the bytes. For example, a 1,000,000-byte file becomes
                // 300,000 bytes.
                ASSERT_TRUE(f.resize(f.size() * 30 / 100));
            } else {
                // The schema row's statement, as bytes on the first page, overwritten.
                const QByteArray page = f.read(4096);
                const qsizetype at = page.indexOf("CREATE TABLE Sensor");
                ASSERT_GE(at, 0);
                // "CREATE TABLE " is 13 bytes, so the 12 '#' overwrite "Sensor" and the 6 bytes
                // after it.
                ASSERT_TRUE(f.seek(at + 13));
                ASSERT_EQ(f.write(QByteArray(12, '#')), 12);
            }
            f.close();
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            before = f.readAll();
        }
        Prompts prompts;
        {
            Viewer v(app);
            ASSERT_TRUE(v.started);
            EXPECT_TRUE(v.form->databaseOpen());
            EXPECT_FALSE(v.form->databaseDamage().isEmpty());
            ASSERT_FALSE(prompts.seen.isEmpty());
            EXPECT_TRUE(prompts.seen[0].startsWith(v.form->LangText("msg_db_damaged_view"))) << prompts.seen[0].toStdString();
            EXPECT_TRUE(prompts.seen[0].contains("malformed")) << prompts.seen[0].toStdString();
            // The pages it cannot read stay empty without a box of their own.
            EXPECT_EQ(prompts.seen.size(), 1) << prompts.seen.join(" | ").toStdString();
            if (c.cameraRowsShown)
                EXPECT_EQ(shownCodes(v.form->cameraModel()).size(), 10);
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_TRUE(f.readAll() == before) << "the viewer wrote into the damaged file";

            // Every prompt during Compact is answered Ok, then the answerer is cleared so later
            // prompts are not answered.
            platform::Prompt::setAnswerer([](const QString &) { return QMessageBox::Ok; });
            v.menu("CompactLogDatabase");
            platform::Prompt::setAnswerer({});
            const annalis::CompactResult &r = v.form->lastCompact();
            EXPECT_TRUE(r.repairTried);
            EXPECT_EQ(r.repair.outcome, qm::RepairResult::Salvaged) << r.repair.reason.toStdString();
            // The damaged original is kept beside the repaired file as Log.abs.bad.
            EXPECT_TRUE(QFile::exists(path + ".bad"));
            EXPECT_TRUE(v.form->databaseOpen());
            EXPECT_TRUE(v.form->databaseDamage().isEmpty()) << v.form->databaseDamage().toStdString();
            EXPECT_EQ(v.form->database().query("PRAGMA integrity_check").value(0).value(0).toString(), "ok");
            // What the pages still held is shown.
            const int shown = int(shownCodes(v.form->systemModel()).size());
            EXPECT_GT(shown, 0);
            if (c.damage == GarbledSchemaRow) {
                // The salvaged System table holds 2009 rows, the 2000 added here among them. The
                // camera and sensor rows survive too.
                EXPECT_EQ(shown, 2009);
                EXPECT_EQ(shownCodes(v.form->cameraModel()).size(), 10);
                EXPECT_EQ(shownCodes(v.form->sensorModel()).size(), 5);
            }
        }
    }
}

namespace {

// A program folder with the installed viewer itself.
QString installedCopy(const QTemporaryDir &tmp)
{
    // EXPECT is used, not ASSERT, because googletest's fatal assertions need a function returning
    // void.
    const QString app = makeProgramFolder(tmp);
    EXPECT_TRUE(QFile::copy(QStringLiteral(QM_TEST_APPDIR) + "/annalis", app + "annalis"));
    return app;
}

QProcessEnvironment viewerEnvironment(const QString &ns)
{
    // The child inherits this process's environment. The offscreen platform lets it run without a
    // display, and the namespace variable is set to ns.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QUILLMOOR_UNATTENDED", "1");
    env.insert("QUILLMOOR_NS", ns);
    return env;
}

} // namespace

TEST_F(AnnalisStart, InstalledProgramRunsOnceAndReportsWhatStopsIt)
{
    const QString app = installedCopy(tmp);
    // The namespace this test process runs in, passed to each child so they all share one lock.
    const QString ns = QString::fromLocal8Bit(qgetenv("QUILLMOOR_NS"));
    QProcess first;
    first.setProcessEnvironment(viewerEnvironment(ns));
    first.start(app + "annalis", {});
    ASSERT_TRUE(first.waitForStarted());
    // The first copy holds the guard once its lock file is there and it still runs.
    const QString lock = platform::runtimeDir() + "/" + annalis::VIEWER_TITLE + ".lock";
    // The lock file can appear before start-up finishes. The extra 300 ms lets a copy that fails
    // right after creating it exit before the state check.
    ASSERT_TRUE(testsupport::waitFor([&] { return QFile::exists(lock); }, 15000));
    QTest::qWait(300);
    ASSERT_EQ(first.state(), QProcess::Running) << first.readAllStandardError().toStdString();

    QProcess second;
    second.setProcessEnvironment(viewerEnvironment(ns));
    second.start(app + "annalis", {});
    // The second copy sees the guard and ends by itself, with code 0 and no output of its own.
    ASSERT_TRUE(second.waitForFinished(15000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    // Nothing of its own (Qt may note a missing runtime variable).
    for (const QByteArray &line : second.readAllStandardError().split('\n'))
        EXPECT_TRUE(line.trimmed().isEmpty() || line.startsWith("QStandardPaths:")) << line.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
    // The end of the session closes the window in order: its geometry is saved.
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(15000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    QFile ini(app + annalis::SETTINGS_FILE);
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    // (The design width, or the screen's where that is narrower.)
    const QString saved = QString::fromUtf8(ini.readAll());
    const QRegularExpressionMatch width = QRegularExpression(QStringLiteral("Window_Width=(\\d+)")).match(saved);
    ASSERT_TRUE(width.hasMatch()) << saved.toStdString();
    EXPECT_GT(width.captured(1).toInt(), 0);
    EXPECT_LE(width.captured(1).toInt(), 985);

    // A runtime folder that cannot be used: its reason and a non-zero code.
    QFile blocker(tmp.path() + "/not-a-folder");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QProcess third;
    // A separate namespace ("-x") so the first copy's lock plays no part. XDG_RUNTIME_DIR points
    // at a plain file, which cannot serve as a folder.
    QProcessEnvironment env = viewerEnvironment(ns + "-x");
    env.insert("XDG_RUNTIME_DIR", blocker.fileName());
    third.setProcessEnvironment(env);
    third.start(app + "annalis", {});
    ASSERT_TRUE(third.waitForFinished(15000));
    EXPECT_NE(third.exitCode(), 0);
    EXPECT_TRUE(third.readAllStandardError().contains("not-a-folder"));

    // A database that cannot be opened: the error and a non-zero code.
    QFile::remove(app + "Log.abs");
    QProcess fourth;
    fourth.setProcessEnvironment(viewerEnvironment(ns));
    fourth.start(app + "annalis", {});
    ASSERT_TRUE(fourth.waitForFinished(15000));
    EXPECT_NE(fourth.exitCode(), 0);
    EXPECT_TRUE(fourth.readAllStandardError().contains("Log.abs"));
    EXPECT_FALSE(QFile::exists(app + "Log.abs"));
}
