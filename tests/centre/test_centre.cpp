// The configuration centre, driven by clicks: the Setup button and the menu, the login,
// help by topic, the about page and the launches of Annalis and the update program.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTabBar>
#include <QTextEdit>
#include <QUrl>

#include "CentreTestSupport.h"
#include "quillmoor/channels/TImage.h"
#include "BuildVersion.h"
#include "core/ConfigCentre.h"
#include "platform/Widgets.h"

using centretest::Station;
using platform::TEdit;

namespace {

// Settings for a centre guarded by a settings password: the protection flag on, the given user
// name, and the same password in both password fields. The login tests type credentials against
// these.
const QList<std::pair<QString, QString>> Protected(const QString &user, const QString &pass)
{
    return {{"CB_conf_pass", "True"}, {"E_username", user}, {"E_pass1", pass}, {"E_pass2", pass}};
}

} // namespace

// Walks the whole menu by clicks. Each page button must show its page, and each close or cancel
// button must return to the log page. The centre must be closed before the first click and after
// SB_setup_close. Prompts must stay empty, so any unexpected message fails the test.
TEST(Centre, SetupButtonAndMenuReachEachPage)
{
    Station s("centre-menu");
    EXPECT_FALSE(s.centreOpen());
    s.click("SB_Setup");
    ASSERT_TRUE(s.centreOpen());
    EXPECT_EQ(s.f().PGC->window(), s.f().FormSetup);
    // The pages sit in the setup window with the tab bar hidden, so only the menu's buttons change
    // the page.
    EXPECT_FALSE(s.f().PGC->tabBar()->isVisible());
    EXPECT_EQ(s.page(), "Tab_log");
    // The log shows on the log page, beside the menu.
    s.f().Log("a line of the log", 0);
    EXPECT_TRUE(s.w<QTextEdit>("RE_Log")->isVisible());
    EXPECT_TRUE(s.w<QTextEdit>("RE_Log")->toPlainText().contains("a line of the log"));
    // The all-camera buttons are on the menu.
    for (const char *name : {"SB_record", "SB_arm", "SB_ftp", "ImgLogo"})
        EXPECT_EQ(s.w(name)->parentWidget(), s.w("P_Logo")) << name;
    // The logo is drawn at the size it is shown, so its subtitle is not shrunk away.
    auto *logo = s.w<qm::ui::TImage>("ImgLogo");
    // Equal sizes mean the logo picture is neither scaled up nor down inside its widget.
    EXPECT_EQ(logo->pictureSize(), logo->size());

    s.click("SB_sysset");
    EXPECT_EQ(s.page(), "Tab_sys");
    // The six buttons map in order to indices 0 to 5 of PGC_sys; for example, a click on
    // SB_sys_alarm must leave currentIndex at 3.
    for (int page = 0; page < 6; ++page) {
        const char *buttons[] = {"SB_sys_general", "SB_sys_storage", "SB_sys_remote", "SB_sys_alarm", "SB_sys_sensor", "SB_sys_record"};
        s.click(buttons[page]);
        EXPECT_EQ(s.f().PGC_sys->currentIndex(), page);
    }
    s.click("SB_cancel");
    EXPECT_EQ(s.page(), "Tab_log");

    s.click("SB_scheduler");
    EXPECT_EQ(s.page(), "Tab_scheduler");
    s.click("SB_sch_close");
    EXPECT_EQ(s.page(), "Tab_log");

    s.click("SB_camset");
    EXPECT_EQ(s.page(), "Tab_camset");
    s.click("SB_camset_close");
    EXPECT_EQ(s.page(), "Tab_log");

    s.click("SB_about");
    EXPECT_EQ(s.page(), "Tab_about");
    EXPECT_EQ(s.w<QLabel>("SText_product")->text(), "Quillmoor");
    // The label must show the version text the build defines, and be visible rather than merely
    // set.
    EXPECT_EQ(s.w<QLabel>("SText_version")->text(), QM_VERSION_TEXT);
    EXPECT_TRUE(s.w<QLabel>("SText_version")->isVisible());
    // The address labels are empty; a click on one opens nothing.
    QList<QUrl> opened;
    // The opener is replaced by a lambda that records each URL and reports success, so a link
    // click is seen without starting a browser.
    s.f().centre().setUrlOpener([&](const QUrl &u) { opened << u; return true; });
    for (const char *name : {"L_URLhome", "L_URLsupport", "L_URLemail"})
        QTest::mouseClick(s.w(name), Qt::LeftButton);
    EXPECT_TRUE(opened.isEmpty());
    s.click("SB_about_close");
    EXPECT_EQ(s.page(), "Tab_log");

    s.click("SB_setup_close");
    EXPECT_FALSE(s.centreOpen());
    // Once closed, the page control is left on Tab_blank, so no settings page stays current.
    EXPECT_EQ(s.page(), "Tab_blank");
    EXPECT_TRUE(s.prompts.isEmpty()) << qPrintable(s.prompts.join('\n'));

    // Opened again, it shows the log page in the same window.
    s.click("SB_Setup");
    EXPECT_TRUE(s.centreOpen());
    // With no settings password stored, reopening goes straight to the log page, with no login.
    EXPECT_EQ(s.page(), "Tab_log");
}

// Each case starts a fresh Station with the stored translucency flag. An empty stored value
// becomes "True" on opening. The window's opacity follows the flag: 220/255, about 0.863, when
// translucent, otherwise 1.0, compared within 0.01.
TEST(Centre, TranslucencyAtOpening)
{
    const struct {
        const char *stored;
        const char *after;
        bool translucent;
    } cases[] = {
        {"", "True", true},
        {"False", "False", false},
        {"True", "True", true},
    };
    for (const auto &c : cases) {
        Station s("centre-alpha", {{"CB_general_translucent", c.stored}});
        s.click("SB_Setup");
        // The value is read back from System after the click, so this checks what opening stored,
        // not what the Station was given.
        EXPECT_EQ(s.f().System->value("CB_general_translucent"), c.after) << c.stored;
        EXPECT_NEAR(s.f().FormSetup->windowOpacity(), c.translucent ? 220.0 / 255.0 : 1.0, 0.01) << c.stored;
    }
}

// The comparison is exact: a different letter case in either field refuses the login, and empty
// stored credentials accept only empty fields. A success keeps the centre open on the log page
// with no prompt. A failure closes it after exactly one prompt, the login-fail message.
TEST(Centre, LoginCredentials)
{
    const struct {
        const char *name, *storedUser, *storedPass, *user, *pass;
        bool in;
    } cases[] = {
        {"exact", "guard", "N1ght-Shift", "guard", "N1ght-Shift", true},
        {"user name in another letter case", "guard", "N1ght-Shift", "Guard", "N1ght-Shift", false},
        {"password in another letter case", "guard", "N1ght-Shift", "guard", "n1ght-shift", false},
        {"empty password against a set one", "guard", "N1ght-Shift", "guard", "", false},
        {"empty stored credentials, empty fields", "", "", "", "", true},
        {"empty stored credentials, a typed password", "", "", "", "x", false},
    };
    for (const auto &c : cases) {
        Station s("centre-login", Protected(c.storedUser, c.storedPass));
        s.click("SB_Setup");
        ASSERT_TRUE(s.centreOpen()) << c.name;
        EXPECT_EQ(s.page(), "Tab_login") << c.name;
        QTest::keyClicks(s.w("E_login_user"), c.user);
        QTest::keyClicks(s.w("E_login_pass"), c.pass);
        s.click("SB_login");
        EXPECT_EQ(s.centreOpen(), c.in) << c.name;
        if (c.in) {
            EXPECT_EQ(s.page(), "Tab_log") << c.name;
            EXPECT_TRUE(s.prompts.isEmpty()) << c.name;
        } else {
            // The settings password is named, not the remote doors' authorisation code.
            EXPECT_EQ(s.prompts, QStringList{s.text("msg_conf_login_fail")}) << c.name;
            // The wording is checked too: the message must mention the settings password and must
            // not mention authorisation.
            EXPECT_TRUE(s.text("msg_conf_login_fail").contains("settings password")) << c.name;
            EXPECT_FALSE(s.text("msg_conf_login_fail").contains("authorisation")) << c.name;
            EXPECT_NE(s.page(), "Tab_log") << c.name;
        }
        // Both fields are emptied after every attempt, whether it succeeded or not, so a typed
        // password does not linger for the next opening.
        EXPECT_TRUE(s.w<TEdit>("E_login_user")->text().isEmpty()) << c.name;
        EXPECT_TRUE(s.w<TEdit>("E_login_pass")->text().isEmpty()) << c.name;
    }
}

// Return, and keypad Enter (which arrives with KeypadModifier), log in only from the password
// field. Pressed in the user field, they neither log in nor raise a prompt, and the centre stays
// open on the login page.
TEST(Centre, EnterLogsInFromThePasswordFieldOnly)
{
    const struct {
        const char *field;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool in;
    } cases[] = {
        {"E_login_pass", Qt::Key_Return, Qt::NoModifier, true},
        {"E_login_pass", Qt::Key_Enter, Qt::KeypadModifier, true},
        {"E_login_user", Qt::Key_Return, Qt::NoModifier, false},
        {"E_login_user", Qt::Key_Enter, Qt::KeypadModifier, false},
    };
    for (const auto &c : cases) {
        Station s("centre-enter", Protected("guard", "pw"));
        s.click("SB_Setup");
        QTest::keyClicks(s.w("E_login_user"), "guard");
        QTest::keyClicks(s.w("E_login_pass"), "pw");
        QTest::keyClick(s.w(c.field), c.key, c.modifiers);
        EXPECT_EQ(s.page(), c.in ? "Tab_log" : "Tab_login") << c.field << " " << c.key;
        EXPECT_TRUE(s.centreOpen());
        EXPECT_TRUE(s.prompts.isEmpty());
    }
}

TEST(Centre, NoPagePastARefusedLogin)
{
    Station s("centre-refused", Protected("guard", "pw"));
    s.click("SB_Setup");
    // The page control's own keys leaf through no page.
    for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab, Qt::Key_PageDown, Qt::Key_PageUp}) {
        // Ctrl with Tab, Backtab, PageDown and PageUp are the keys a QTabWidget uses to change
        // tabs; each is sent from both fields and must leave the login page current.
        QTest::keyClick(s.w("E_login_user"), key, Qt::ControlModifier);
        QTest::keyClick(s.w("E_login_pass"), key, Qt::ControlModifier);
        EXPECT_EQ(s.page(), "Tab_login") << key;
    }
    // Nothing shows another page while the login is asked for.
    s.f().PGC->setCurrentWidget(s.w("Tab_sys"));
    EXPECT_EQ(s.page(), "Tab_login");

    // A wrong password closes the centre; the next opening asks again.
    QTest::keyClicks(s.w("E_login_user"), "guard");
    QTest::keyClicks(s.w("E_login_pass"), "wrong");
    s.click("SB_login");
    EXPECT_FALSE(s.centreOpen());
    s.click("SB_Setup");
    EXPECT_EQ(s.page(), "Tab_login");
    // Cancel closes it too, and clears what was typed.
    QTest::keyClicks(s.w("E_login_user"), "guard");
    s.click("SB_login_cancel");
    EXPECT_FALSE(s.centreOpen());
    EXPECT_TRUE(s.w<TEdit>("E_login_user")->text().isEmpty());

    // A good login is not remembered.
    s.click("SB_Setup");
    QTest::keyClicks(s.w("E_login_user"), "guard");
    QTest::keyClicks(s.w("E_login_pass"), "pw");
    s.click("SB_login");
    EXPECT_EQ(s.page(), "Tab_log");
    s.click("SB_sysset");
    EXPECT_EQ(s.page(), "Tab_sys");
    s.click("SB_cancel");
    s.click("SB_setup_close");
    s.click("SB_Setup");
    // After a good login, closing and reopening asks again, so access lasts only for one opening
    // of the centre.
    EXPECT_EQ(s.page(), "Tab_login");
}

// The test turns protection on with a user name but empty password fields. Save must then prompt
// msg_conf_pass_empty once, stay on the system page, leave the flag unset and write no
// Profile/system.dat. Once both fields hold the same password, the same save returns to the log
// page, stores the flag and creates the file.
TEST(Centre, SaveRefusesProtectionWithoutPassword)
{
    Station s("centre-emptypass");
    s.click("SB_Setup");
    s.click("SB_sysset");
    s.w<QAbstractButton>("CB_conf_pass")->setChecked(true);
    s.w<TEdit>("E_username")->setText("guard");
    s.click("SB_save");
    EXPECT_EQ(s.prompts, QStringList{s.text("msg_conf_pass_empty")});
    // A non-empty message keeps the prompt comparison from passing on an empty text.
    EXPECT_FALSE(s.text("msg_conf_pass_empty").isEmpty());
    EXPECT_EQ(s.page(), "Tab_sys");
    EXPECT_NE(s.f().System->value("CB_conf_pass"), "True");
    EXPECT_FALSE(QFile::exists(s.app + "/Profile/system.dat"));

    s.w<TEdit>("E_pass1")->setText("pw");
    s.w<TEdit>("E_pass2")->setText("pw");
    s.click("SB_save");
    EXPECT_EQ(s.page(), "Tab_log");
    EXPECT_EQ(s.f().System->value("CB_conf_pass"), "True");
    EXPECT_TRUE(QFile::exists(s.app + "/Profile/system.dat"));
}

TEST(Centre, HelpByTopic)
{
    Station s("centre-help");
    QList<QUrl> opened;
    s.f().centre().setUrlOpener([&](const QUrl &u) { opened << u; return true; });
    s.click("SB_Setup");
    // Checks that exactly one URL was opened since the last check, that it is the topic's file
    // under Help in the app folder, and that the file exists. It then clears the list, so each
    // click is judged on its own.
    const auto expect = [&](const QString &topic, const char *where) {
        ASSERT_EQ(opened.size(), 1) << where;
        EXPECT_EQ(opened[0], QUrl::fromLocalFile(s.app + "/Help/" + topic + ".html")) << where;
        EXPECT_TRUE(QFileInfo(opened[0].toLocalFile()).isFile()) << where;
        opened.clear();
    };

    s.click("SB_help");
    expect("ConfigurationCenter", "menu");

    s.click("SB_sysset");
    // The system page's help button follows the current sub-page: each button maps to its own
    // topic file.
    const std::pair<const char *, const char *> pages[] = {
        {"SB_sys_general", "General"}, {"SB_sys_storage", "Storage"}, {"SB_sys_remote", "Remote"},
        {"SB_sys_alarm", "Alarm"},     {"SB_sys_sensor", "Sensor"},   {"SB_sys_record", "Record"}};
    for (const auto &[button, topic] : pages) {
        s.click(button);
        s.click("SB_sys_help");
        expect(topic, button);
    }

    s.click("SB_cancel");
    s.click("SB_camset");
    s.click("SB_cam_help");
    expect("CameraSetup", "camera settings");
    s.click("SB_camset_close");
    s.click("SB_scheduler");
    s.click("SB_sch_help");
    expect("Scheduler", "scheduler");
    EXPECT_TRUE(s.prompts.isEmpty());

    // A page that is not installed, or that nothing can open, gives a clear message.
    ASSERT_TRUE(QFile::remove(s.app + "/Help/Storage.html"));
    s.click("SB_sch_close");
    s.click("SB_sysset");
    s.click("SB_sys_storage");
    s.click("SB_sys_help");
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(s.prompts, QStringList{s.text("msg_help_missing") + s.app + "/Help/Storage.html"});
    s.prompts.clear();
    s.f().centre().setUrlOpener([](const QUrl &) { return false; });
    s.click("SB_sys_sensor");
    s.click("SB_sys_help");
    EXPECT_EQ(s.prompts, QStringList{s.text("msg_help_open_fail") + s.app + "/Help/Sensor.html"});
}

// Without an opener set, help goes to the desktop's opener (xdg-open, found on PATH),
// which is watched: when it cannot open the page, the message names the page.
TEST(Centre, HelpWithoutABrowserSaysWhichPage)
{
    Station s("centre-help-opener");
    const QString page = s.app + "/Help/ConfigurationCenter.html";
    // bin receives the xdg-open script written by opener. empty is a folder with no programs, used
    // as the whole PATH when no opener should be found.
    const QString bin = s.tmp.path() + "/bin";
    const QString empty = s.tmp.path() + "/empty";
    QDir().mkpath(bin);
    QDir().mkpath(empty);
    const QString opened = s.tmp.path() + "/opened";
    // RestorePath's destructor puts the saved PATH back when the test leaves, including an early
    // return from a failed ASSERT.
    const QByteArray path = qgetenv("PATH");
    struct RestorePath {
        QByteArray path;
        ~RestorePath() { qputenv("PATH", path); }
    } restore{path};
    // A stand-in for the desktop's opener that writes down its arguments and ends with
    // the given code (3: no program to open the page with).
    const auto opener = [&](int code) {
        QFile f(bin + "/xdg-open");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The script writes each argument on its own line to a .tmp file and then renames it, so
        // the test never reads a half-written file. It then exits with the given code.
        f.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1.tmp'\nmv '%1.tmp' '%1'\nexit %2\n")
                    .arg(opened)
                    .arg(code)
                    .toUtf8());
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    // True once no QProcess child of the centre is running. In the case with no prompt expected,
    // this waits out the opener's exit before prompts are checked.
    const auto openerDone = [&] {
        for (const QProcess *p : s.f().centre().findChildren<QProcess *>())
            if (p->state() != QProcess::NotRunning)
                return false;
        return true;
    };
    s.click("SB_Setup");

    const struct {
        const char *what;
        int code;          // the opener's exit code; -1: no opener on PATH
        bool reported;
    } cases[] = {{"a browser takes the page", 0, false}, {"no browser", 3, true}, {"no opener at all", -1, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(opened);
        s.prompts.clear();
        if (c.code >= 0) {
            opener(c.code);
            // bin is put before the saved PATH so this xdg-open is found first.
            qputenv("PATH", bin.toLocal8Bit() + ":" + path);
        } else {
            qputenv("PATH", empty.toLocal8Bit());
        }
        s.click("SB_help");
        if (c.code >= 0) {
            ASSERT_TRUE(testsupport::waitFor([&] { return QFile::exists(opened); }, 15000));
            QFile f(opened);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), (page + "\n").toUtf8()); // one argument: the page's file
        }
        if (c.reported) {
            // The opener runs asynchronously, so the prompt naming the page is waited for, up to
            // 15 seconds.
            EXPECT_TRUE(testsupport::waitFor([&] { return !s.prompts.isEmpty(); }, 15000));
            EXPECT_EQ(s.prompts, QStringList{s.text("msg_help_open_fail") + page});
        } else {
            EXPECT_TRUE(testsupport::waitFor(openerDone, 15000));
            EXPECT_TRUE(s.prompts.isEmpty()) << qPrintable(s.prompts.join('\n'));
        }
    }
}

// SB_log starts annalis with no arguments, and SB_update starts updater with the single argument
// /checknow. Both are taken from the app folder, and that folder is their working directory.
TEST(Centre, LaunchesStartTheProgramsOfTheFolder)
{
    Station s("centre-launch");
    // Stand-ins for Annalis and the update program that write down their arguments.
    const auto stub = [&](const QString &name) {
        QFile f(s.app + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        const QString out = s.app + "/" + name + ".args";
        // The script records the argument count, each argument in brackets, and then the working
        // directory from pwd, writing to a .tmp file and renaming it when done.
        f.write(QStringLiteral("#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; pwd; } > '%1.tmp'\n"
                               "mv '%1.tmp' '%1'\n")
                    .arg(out)
                    .toUtf8());
        f.close();
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    };
    const auto argsOf = [&](const QString &name) {
        QFile f(s.app + "/" + name + ".args");
        // If the file never appears within 10 seconds, the open fails and the empty list makes the
        // comparison fail.
        testsupport::waitFor([&] { return f.exists(); }, 10000);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts) : QStringList();
    };
    // The folder is compared in canonical form, with symbolic links resolved, against the script's
    // pwd line.
    const QString folder = QFileInfo(s.app).canonicalFilePath();
    stub("annalis");
    stub("updater");
    s.click("SB_Setup");

    s.click("SB_log");
    // "0" is the argument count; the only other line is the working directory.
    EXPECT_EQ(argsOf("annalis"), (QStringList{"0", folder}));
    s.click("SB_update");
    EXPECT_EQ(argsOf("updater"), (QStringList{"1", "[/checknow]", folder}));

    // Without an update program nothing happens.
    QFile::remove(s.app + "/updater");
    QFile::remove(s.app + "/updater.args");
    s.click("SB_update");
    // The 300 ms wait gives any launch time to write its file before absence is checked. The
    // centre must stay open and show no prompt.
    QTest::qWait(300);
    EXPECT_FALSE(QFile::exists(s.app + "/updater.args"));
    EXPECT_TRUE(s.prompts.isEmpty());
    EXPECT_TRUE(s.centreOpen());
}
