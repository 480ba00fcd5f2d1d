// Quillmoor's start: the program folder, the single-instance guard, the main form's
// construction and its start-up values.
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTextEdit>
#include <gtest/gtest.h>

#include "common/EventDb.h"
#include "core/FormMain.h"
#include "core/SettingsFile.h"
#include "platform/WindowIdentity.h"
#include "support/TestSupport.h"

namespace {

// Copies the shared test program folder to "<tmp>/app", so each test starts, and writes its
// settings, log and caches, in a folder of its own. The check is EXPECT rather than ASSERT because
// gtest's fatal assertions only work in functions returning void. A failed copy is recorded and
// the path is still returned.
QString freshAppDir(QTemporaryDir &tmp)
{
    const QString dir = tmp.path() + "/app";
    EXPECT_TRUE(testsupport::copyTree(QStringLiteral(QM_TEST_APPDIR), dir));
    return dir;
}

// Worked cases for the two settings parsers. The frame interval is 1000 divided by the rate with
// the fraction dropped: 25 gives 40 and 3 gives 333. Unreadable or empty text gives 200, zero and
// negative rates give 1000, and rates above 1000 give 1 instead of 0.
TEST(Startup, ValuesFromSettingsText)
{
    const struct {
        const char *fps;
        const char *interval;
    } web[] = {{"25", "40"}, {"3", "333"}, {"abc", "200"}, {"", "200"}, {"0", "1000"}, {"-4", "1000"}, {"1000", "1"}, {"2000", "1"}};
    for (const auto &c : web)
        EXPECT_EQ(TFormMain::webFrameIntervalFrom(c.fps), QString::fromLatin1(c.interval)) << c.fps;

    // The port address takes "0x", "$" or a bare "x" before hex digits: 0x278 is 632 and 3BC is
    // 956. Empty or unreadable text gives 888. Because 888 is 0x378, the case with leading blanks
    // gives the same number whether it was parsed or fell back.
    const struct {
        const char *text;
        int address;
    } lpt[] = {{"0x278", 632}, {"$3BC", 956}, {"888", 888}, {"", 888}, {"  0x378", 888}, {"lpt1", 888}, {"x3bc", 956}};
    for (const auto &c : lpt)
        EXPECT_EQ(TFormMain::lptAddressFrom(c.text), c.address) << c.text;
}

// The form is built on a folder without system.dat. The test checks the defaults, the folders and
// widgets made at start, and the first lines of the event log.
TEST(Startup, FirstStartOfAFreshFolder)
{
    testsupport::isolateNamespace("firststart");
    qputenv("QUILLMOOR_TEST_DEVICES", "2");
    QTemporaryDir tmp;
    const QString app = freshAppDir(tmp);
    // Construction runs the whole start-up. Settings, folders, widgets, device lists and the first
    // log lines all exist once this returns.
    TFormMain form(app);

    // No system.dat: the defaults, the parallel port at 0x378, the 16-tile view pressed.
    EXPECT_EQ(form.System->value("E_email_size"), "5000");
    EXPECT_EQ(form.System->value("E_ParallelPortAddr"), "0x378");
    // 888 is 0x378, so the numeric address agrees with the default text above.
    EXPECT_EQ(form.LptAddress, 888);
    EXPECT_EQ(form.System->value("SYS_last_view"), "16");
    EXPECT_TRUE(form.Find<platform::TShapeButton>("sb_16")->isPressed());
    EXPECT_EQ(form.WebFrameInterval, "200");
    // The window takes the first screen's size but sits at (0, 0), not at that screen's own
    // origin.
    const QRect monitor0 = QGuiApplication::screens().first()->geometry();
    EXPECT_EQ(form.geometry(), QRect(0, 0, monitor0.width(), monitor0.height()));

    // Folders, frame blocks and the window identity.
    EXPECT_TRUE(QFileInfo(app + "/Cache/email").isDir());
    EXPECT_TRUE(QFileInfo(app + "/Cache/ftp").isDir());
    // Each of the CHANNEL_COUNT channels must get its frame map handle, its size view and its four
    // named widgets.
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        EXPECT_NE(form.hFrameMap[n], 0);
        EXPECT_NE(form.FrameSizeView[n], nullptr);
        EXPECT_NE(form.Find<QWidget>("P" + QString::number(n)), nullptr);
        EXPECT_NE(form.Find<QWidget>("V" + QString::number(n)), nullptr);
        EXPECT_NE(form.Find<platform::TTrackBar>("TB_zoom" + QString::number(n)), nullptr);
        EXPECT_NE(form.Find<platform::TPanel>("P_MapCam" + QString::number(n)), nullptr);
    }
    // A second copy of the program looks for this window identity; see
    // SecondInstanceEndsAndTheFirstGoesOn.
    EXPECT_TRUE(platform::WindowIdentity::find("Quillmoor"));
    EXPECT_EQ(form.StoragePath.isEmpty(), false);

    // The device and codec lists come from the first channel's capture control.
    EXPECT_GE(form.LCB_VideoDevice->count(), 2);
    EXPECT_GE(form.LCB_AudioDevice->count(), 2);
    EXPECT_GE(form.LCB_vcodec->findText(qm::DEFAULT_VCODEC), 0);
    EXPECT_GE(form.LCB_acodec->findText("GSM 6.10"), 0);

    // The first line says, plainly, that the defaults are used (a missing file is no
    // damage: no grade-5 line); only failure lines come between it and the free-space
    // line, the next plain one.
    const auto rows = form.database().query("SELECT Grade, Msg FROM System ORDER BY rowid");
    // At least the defaults line and the free-space line.
    ASSERT_GE(rows.size(), 2);
    EXPECT_EQ(rows[0][0].toInt(), 0);
    // A grade-0 row carries a single leading space and no grade mark before its text.
    EXPECT_EQ(rows[0][1].toString(), " " + form.LangText("msg_sys_prof_new"));
    // The free-space line is the first grade-0 row after row 0; freeSpace stays -1 when there is
    // none.
    int freeSpace = -1;
    for (int i = 1; i < rows.size(); ++i)
        if (rows[i][0].toInt() == 0) {
            freeSpace = i;
            break;
        }
    // ASSERT, because the lines below index rows with freeSpace.
    ASSERT_GE(freeSpace, 1);
    EXPECT_TRUE(rows[freeSpace][1].toString().startsWith(" " + form.LangText("log_sys_up")));
    // Rows between the two plain lines may only be grade 3 or grade 4 failures.
    for (int i = 1; i < freeSpace; ++i)
        EXPECT_TRUE(rows[i][0].toInt() == 4 || rows[i][0].toInt() == 3);
    for (const auto &row : rows)
        EXPECT_NE(row[0].toInt(), 5) << qPrintable(row[1].toString());
}

// Starts a form on a program folder whose system.dat holds the given rows.
void writeSettings(const QString &app, const QByteArray &rows)
{
    // Enciphers the rows with the default key into the text stored on disk; an empty optional
    // means enciphering failed, and the test stops. The function only writes the file, so callers
    // construct the form afterwards.
    const auto hex = SettingsFile::encipher(rows, SettingsFile::DEFAULT_KEY);
    ASSERT_TRUE(hex.has_value());
    // WriteOnly truncates, so the file holds exactly these rows.
    QFile f(app + "/Profile/system.dat");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(*hex);
}

// Each case writes a system.dat with window bounds and a last view, starts a form, and checks
// where the window lands and which view button is pressed.
TEST(Startup, WindowAndViewFromTheSettings)
{
    testsupport::isolateNamespace("window");
    QTemporaryDir reg;
    // QUILLMOOR_REGISTRY is pointed at a registry.ini inside a temporary folder of this test.
    qputenv("QUILLMOOR_REGISTRY", (reg.path() + "/registry.ini").toLocal8Bit());
    const QRect monitor0 = QGuiApplication::screens().first()->geometry();
    const QRect whole(0, 0, monitor0.width(), monitor0.height());
    const int w = monitor0.width(), h = monitor0.height();
    // Bounds saved on a larger screen, or reaching past this one's edge, come back inside.
    const QByteArray larger = QStringLiteral("WINDOW_Left=100\r\nWINDOW_Top=50\r\nWINDOW_Width=%1\r\nWINDOW_Height=%2\r\n"
                                             "SYS_last_view=4\r\n").arg(w + 200).arg(h + 100).toLatin1();
    // Worked example on a 1920x1080 screen: left 1620 and top 880 put a 640x400 window past both
    // edges. The expected bounds shift it back to (1280, 680) and keep its size.
    const QByteArray pastEdge = QStringLiteral("WINDOW_Left=%1\r\nWINDOW_Top=%2\r\nWINDOW_Width=640\r\nWINDOW_Height=400\r\n"
                                               "SYS_last_view=4\r\n").arg(w - 300).arg(h - 200).toLatin1();
    // Bounds that are too large, an empty or unreadable field, or a far-off position fall back to
    // the whole screen at (0, 0). Views 25 and "four" become 16, while 0 and 9 stay. View 7 stays
    // as written, yet no button is pressed (pressed is null).
    const struct {
        const char *rows;
        QRect window;
        const char *view;
        const char *pressed;
    } cases[] = {
        {larger.constData(), whole, "4", "SB_4"},
        {pastEdge.constData(), QRect(w - 640, h - 400, 640, 400), "4", "SB_4"},
        {"WINDOW_Left=10\r\nWINDOW_Top=20\r\nWINDOW_Width=640\r\nWINDOW_Height=400\r\nSYS_last_view=9\r\n",
         QRect(10, 20, 640, 400), "9", "SB_9"},
        {"WINDOW_Left=10\r\nWINDOW_Top=\r\nWINDOW_Width=640\r\nWINDOW_Height=400\r\nSYS_last_view=25\r\n", whole, "16", "SB_16"},
        {"WINDOW_Left=ten\r\nWINDOW_Top=20\r\nWINDOW_Width=640\r\nWINDOW_Height=400\r\nSYS_last_view=four\r\n", whole, "16", "SB_16"},
        {"WINDOW_Left=-9000\r\nWINDOW_Top=-9000\r\nWINDOW_Width=640\r\nWINDOW_Height=400\r\nSYS_last_view=0\r\n", whole, "0", "SB_0"},
        {"SYS_last_view=7\r\n", whole, "7", nullptr},
    };
    // Every case gets a fresh program folder, so one case's settings never carry into the next.
    for (const auto &c : cases) {
        QTemporaryDir tmp;
        const QString app = freshAppDir(tmp);
        writeSettings(app, c.rows);
        TFormMain form(app);
        SCOPED_TRACE(c.rows);
        EXPECT_EQ(form.geometry(), c.window);
        EXPECT_EQ(form.System->value("SYS_last_view"), c.view);
        // Exactly the named button is pressed; when pressed is null, none of the four is.
        for (const char *name : {"SB_0", "SB_4", "SB_9", "SB_16"})
            EXPECT_EQ(form.Find<platform::TShapeButton>(name)->isPressed(), c.pressed && QByteArray(name) == c.pressed) << name;
        // A good read completes the defaults.
        EXPECT_EQ(form.System->value("E_ParallelPortAddr"), "0x378");
        EXPECT_EQ(form.LptAddress, 888);
    }
}

// A file with three settings: hidden channel bars, 25 frames a second (1000 / 25 = 40 ms), and the
// port written as $3BC (956).
TEST(Startup, ChannelBarsHiddenByTheSetting)
{
    testsupport::isolateNamespace("noosb");
    QTemporaryDir reg;
    qputenv("QUILLMOOR_REGISTRY", (reg.path() + "/registry.ini").toLocal8Bit());
    QTemporaryDir tmp;
    const QString app = freshAppDir(tmp);
    writeSettings(app, "CB_NoOsb=True\r\nE_web_fps=25\r\nE_ParallelPortAddr=$3BC\r\n");
    TFormMain form(app);
    // show() is needed because Qt's isVisible() is false for every widget of a window that was
    // never shown. Without it, the checks below would pass whatever the setting.
    form.show();
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        EXPECT_FALSE(form.Find<QWidget>("P_osb" + QString::number(n))->isVisible()) << n;
    EXPECT_EQ(form.WebFrameInterval, "40");
    EXPECT_EQ(form.LptAddress, 956);
}

TEST(Startup, MissingEventDatabaseIsMadeAnew)
{
    // The station does not stay down for its log: the file is made with its three
    // tables and indexes, and the start goes on.
    testsupport::isolateNamespace("nodb");
    QTemporaryDir tmp;
    const QString app = freshAppDir(tmp);
    // Removing Log.abs leaves the program folder without its event database before the form
    // starts.
    ASSERT_TRUE(QFile::remove(app + "/Log.abs"));
    TFormMain form(app);
    ASSERT_TRUE(form.database().isOpen());
    QStringList names;
    // Names starting with "sqlite_" belong to SQLite itself and are left out.
    for (const auto &r : form.database().query("SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND name NOT LIKE 'sqlite_%' ORDER BY name"))
        names << r.value(0).toString();
    // Both lists end up sorted by name, so the order of the EventDb lists does not matter.
    QStringList expected = qm::EventDb::tableNames() + qm::EventDb::indexNames();
    expected.sort();
    EXPECT_EQ(names, expected);
}

// Runs the real program twice in the same folder on Qt's offscreen platform. The second start must
// end by itself with exit code 0 and a message on standard error, and the first copy must keep
// running.
TEST(Startup, SecondInstanceEndsAndTheFirstGoesOn)
{
    QTemporaryDir tmp;
    const QString app = freshAppDir(tmp);
    const QString ns = testsupport::isolateNamespace("instance");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QUILLMOOR_UNATTENDED", "1");

    QProcess first;
    first.setProcessEnvironment(env);
    first.setWorkingDirectory(app);
    first.start(app + "/quillmoor", {});
    ASSERT_TRUE(first.waitForStarted());
    // Waits up to 20 s for the first copy to register its window; if it never does, its standard
    // error is printed.
    ASSERT_TRUE(testsupport::waitFor([] { return platform::WindowIdentity::find("Quillmoor"); }, 20000))
        << first.readAllStandardError().toStdString();

    QProcess second;
    second.setProcessEnvironment(env);
    second.setWorkingDirectory(app);
    second.start(app + "/quillmoor", {});
    // Unlike the first copy, the second is expected to finish by itself within 20 s.
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardError().contains("Another instance of program is running!"));

    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_TRUE(platform::WindowIdentity::find("Quillmoor"));

    // The running copy closes on a close request to its window.
    EXPECT_TRUE(platform::WindowIdentity::post("Quillmoor", platform::WM_SYSCOMMAND, platform::SC_CLOSE, 0));
    // A copy still running after 20 s is killed, so no process outlives the test, and the test
    // then fails.
    if (!first.waitForFinished(20000)) {
        first.kill();
        first.waitForFinished();
        FAIL() << "the first copy did not close";
    }
}

} // namespace
