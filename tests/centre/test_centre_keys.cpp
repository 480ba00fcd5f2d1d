// The configuration centre from the keyboard: Tab goes through the shown page's controls
// and ends at its buttons, with the focus shown; Enter presses the focused button; Esc
// presses the page's Close or Cancel, and on the log page closes the centre.
#include <QComboBox>
#include <QFile>
#include <QKeySequence>
#include <QTabWidget>

#include "CentreTestSupport.h"
#include "common/CameraProfile.h"
#include "core/ConfigCentre.h"
#include "core/EntryChecks.h"
#include "platform/Widgets.h"
#include "quillmoor/channels/CameraSetup.h"

using centretest::Station;

namespace {

QWidget *focused(Station &s) { return s.f().FormSetup ? s.f().FormSetup->focusWidget() : nullptr; }

QString nameOf(const QWidget *w)
{
    if (!w)
        return QStringLiteral("(nothing)");
    return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
}

QString focusedName(Station &s) { return nameOf(focused(s)); }

// One key of the user's keyboard, to the control that has the focus; what it starts
// (a focus moved back by a field's check) runs too.
void key(Station &s, Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget *w = focused(s);
    ASSERT_TRUE(w) << "nothing has the focus";
    QTest::keyClick(w, k, modifiers);
    QCoreApplication::processEvents();
}

// One key as the keyboard gives it: down at the control with the focus, up at the control
// that has the focus then (Tab has moved it on), with Shift held around it when asked.
void typeKey(Station &s, Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    ASSERT_TRUE(focused(s)) << "nothing has the focus";
    const bool shift = modifiers & Qt::ShiftModifier;
    if (shift)
        QTest::keyPress(focused(s), Qt::Key_Shift);
    QTest::keyPress(focused(s), k, modifiers);
    QTest::keyRelease(focused(s), k, modifiers);
    if (shift)
        QTest::keyRelease(focused(s), Qt::Key_Shift, Qt::ShiftModifier);
    QCoreApplication::processEvents();
}

// The controls that Tab reaches once round, from the focused one (first) on.
QStringList tabRound(Station &s)
{
    QStringList seen{focusedName(s)};
    QWidget *start = focused(s);
    for (int i = 0; i < 500; ++i) {
        key(s, Qt::Key_Tab);
        if (focused(s) == start || !focused(s))
            return seen;
        seen << focusedName(s);
    }
    ADD_FAILURE() << "Tab never came back to " << qPrintable(nameOf(start));
    return seen;
}

// Tab until the control has the focus.
void tabTo(Station &s, const QString &name)
{
    for (int i = 0; i < 500 && focusedName(s) != name; ++i)
        key(s, Qt::Key_Tab);
    ASSERT_EQ(focusedName(s), name) << "Tab does not reach it";
}

QStringList only(const QStringList &round, const QStringList &names)
{
    QStringList out;
    for (const QString &n : round)
        if (names.contains(n))
            out << n;
    return out;
}

struct Beeps {
    Beeps() { EntryChecks::setBeep([this] { ++count; }); }
    ~Beeps() { EntryChecks::setBeep(nullptr); }
    int count = 0;
};

} // namespace

TEST(CentreKeys, MenuAndSystemPagesByTabEnterAndEsc)
{
    Station s("centre-keys-menu");
    Beeps beeps;
    s.click("SB_Setup");
    ASSERT_TRUE(s.centreOpen());
    QWidget *window = s.f().FormSetup;
    EXPECT_EQ(focusedName(s), "SB_camset");

    // Tab reaches every menu entry, in the menu's order, and the focus is shown.
    const QStringList menu = {"SB_camset", "SB_sysset", "SB_scheduler", "SB_log",    "SB_about", "SB_help",
                              "SB_setup_close", "SB_update", "SB_record", "SB_arm", "SB_ftp"};
    EXPECT_EQ(only(tabRound(s), menu), menu);
    EXPECT_TRUE(window->testAttribute(Qt::WA_KeyboardFocusChange));
    // Shift+Tab goes back the same way.
    key(s, Qt::Key_Tab);
    EXPECT_EQ(focusedName(s), "SB_sysset");
    key(s, Qt::Key_Backtab);
    EXPECT_EQ(focusedName(s), "SB_camset");

    // Enter on System Settings: its menu comes first, Save, Cancel and Help end the round.
    tabTo(s, "SB_sysset");
    key(s, Qt::Key_Return);
    ASSERT_EQ(s.page(), "Tab_sys");
    EXPECT_EQ(focusedName(s), "SB_sys_general");
    const QStringList sheets = {"SB_sys_general", "SB_sys_storage", "SB_sys_remote",
                                "SB_sys_alarm",   "SB_sys_sensor",  "SB_sys_record"};
    QStringList round = tabRound(s);
    ASSERT_GE(round.size(), 12);
    EXPECT_EQ(round.mid(0, 6), sheets);
    EXPECT_EQ(round.mid(round.size() - 3), (QStringList{"SB_save", "SB_cancel", "SB_sys_help"}));
    EXPECT_TRUE(round.contains("E_username")) << qPrintable(round.join(' '));

    // The sheet buttons by keys: the pressed one moves within the group and stays pressed.
    tabTo(s, "SB_sys_remote");
    key(s, Qt::Key_Return);
    EXPECT_EQ(s.f().PGC_sys->currentIndex(), 2);
    key(s, Qt::Key_Space);
    for (const QString &sheet : sheets)
        EXPECT_EQ(s.w<platform::TShapeButton>(sheet)->isPressed(), sheet == "SB_sys_remote") << qPrintable(sheet);

    // A value typed last and Tab on to Save: the field's check runs first, so the
    // corrected value is the one saved.
    // (Empty fields passed on the way get their replacements too.)
    tabTo(s, "E_web_port");
    s.w<platform::TEdit>("E_web_port")->clear();
    QTest::keyClicks(focused(s), "abc");
    const int before = beeps.count;
    key(s, Qt::Key_Tab);
    ASSERT_TRUE(testsupport::waitFor([&] { return focusedName(s) == "E_web_port"; }));
    EXPECT_EQ(s.w<platform::TEdit>("E_web_port")->text(), "80");
    EXPECT_EQ(beeps.count, before + 1);
    tabTo(s, "SB_save");
    key(s, Qt::Key_Return);
    EXPECT_EQ(s.page(), "Tab_log");
    EXPECT_EQ(s.f().System->value("E_web_port"), "80");

    // Esc is Cancel on the pages, and the menu entry that was left has the focus again.
    EXPECT_EQ(focusedName(s), "SB_sysset");
    key(s, Qt::Key_Return);
    ASSERT_EQ(s.page(), "Tab_sys");
    key(s, Qt::Key_Escape);
    EXPECT_EQ(s.page(), "Tab_log");
    EXPECT_TRUE(s.centreOpen());
    EXPECT_EQ(focusedName(s), "SB_sysset");
    // On the log page Esc closes the centre, as its Close does.
    key(s, Qt::Key_Escape);
    EXPECT_FALSE(s.centreOpen());
    EXPECT_EQ(s.page(), "Tab_blank");
    EXPECT_TRUE(s.prompts.isEmpty()) << qPrintable(s.prompts.join('\n'));
}

TEST(CentreKeys, EachPageEndsAtItsButtonsAndEscClosesIt)
{
    const struct {
        const char *entry;
        const char *page;
        QStringList buttons; // the end of the page's round
    } cases[] = {
        {"SB_scheduler", "Tab_scheduler", {"SB_sch_add", "SB_sch_update", "SB_sch_del", "SB_sch_close", "SB_sch_help"}},
        {"SB_camset", "Tab_camset", {"SB_camset_close", "SB_cam_help"}},
        {"SB_about", "Tab_about", {"SB_about_close"}},
    };
    Station s("centre-keys-pages");
    s.click("SB_Setup");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
        tabTo(s, c.entry);
        key(s, Qt::Key_Return);
        ASSERT_EQ(s.page(), c.page);
        const QStringList round = tabRound(s);
        ASSERT_GE(round.size(), c.buttons.size());
        EXPECT_EQ(round.mid(round.size() - c.buttons.size()), c.buttons) << qPrintable(round.join(' '));
        key(s, Qt::Key_Escape);
        EXPECT_EQ(s.page(), "Tab_log");
        EXPECT_EQ(focusedName(s), c.entry);
    }
    // The about page's Ok by Enter.
    tabTo(s, "SB_about");
    key(s, Qt::Key_Return);
    EXPECT_EQ(focusedName(s), "SB_about_close");
    key(s, Qt::Key_Return);
    EXPECT_EQ(s.page(), "Tab_log");
    EXPECT_TRUE(s.centreOpen());
    EXPECT_TRUE(s.prompts.isEmpty()) << qPrintable(s.prompts.join('\n'));
}

TEST(CentreKeys, LoadedCameraPage)
{
    Station s("centre-keys-camera");
    s.click("SB_Setup");
    tabTo(s, "SB_camset");
    key(s, Qt::Key_Return);
    ASSERT_EQ(s.page(), "Tab_camset");
    EXPECT_EQ(focusedName(s), "CB_camlist");
    // Camera 0 from its first-run profile.
    centretest::loadFirstRunCamera(s);
    ASSERT_TRUE(s.w("SB_camset_save")->isVisible());

    s.w("E_CamDescp")->setFocus(Qt::TabFocusReason);
    const QStringList round = tabRound(s);
    EXPECT_EQ(round.mid(round.size() - 3), (QStringList{"SB_camset_save", "SB_camset_close", "SB_cam_help"}))
        << qPrintable(round.join(' '));
    // A tab bar comes before the page it shows.
    EXPECT_LT(round.indexOf("qt_tabwidget_tabbar"), round.indexOf("LCB_VideoDevice")) << qPrintable(round.join(' '));
    // The motion grid is one stop of the round (its cells are chosen with the arrows).
    EXPECT_EQ(round.count("MStringGrid"), 1) << qPrintable(round.join(' '));
    EXPECT_TRUE(round.contains("SB_MsenAll")) << qPrintable(round.join(' '));

    // Esc is the page's Close: the camera is put away and the log page shown.
    key(s, Qt::Key_Escape);
    EXPECT_EQ(s.page(), "Tab_log");
    EXPECT_TRUE(s.f().CamsetControl.isEmpty() || !s.w("SB_camset_save")->isVisible());
    EXPECT_TRUE(s.centreOpen());
}

TEST(CentreKeys, EscOnTheLoginPageIsCancel)
{
    Station s("centre-keys-login", {{"CB_conf_pass", "True"}, {"E_username", "guard"}, {"E_pass1", "pw"}, {"E_pass2", "pw"}});
    s.click("SB_Setup");
    ASSERT_EQ(s.page(), "Tab_login");
    EXPECT_EQ(focusedName(s), "E_login_user");
    QTest::keyClicks(focused(s), "guard");
    // Tab reaches the login page's buttons too.
    EXPECT_EQ(tabRound(s), (QStringList{"E_login_user", "E_login_pass", "SB_login", "SB_login_cancel"}));
    key(s, Qt::Key_Escape);
    EXPECT_FALSE(s.centreOpen());
    EXPECT_TRUE(s.w<platform::TEdit>("E_login_user")->text().isEmpty());
    EXPECT_TRUE(s.prompts.isEmpty());
    EXPECT_EQ(ConfigCentre::escapeButton("Tab_login"), "SB_login_cancel");

    // Logged in by keys, the menu's first entry has the focus.
    s.click("SB_Setup");
    QTest::keyClicks(focused(s), "guard");
    key(s, Qt::Key_Tab);
    QTest::keyClicks(focused(s), "pw");
    key(s, Qt::Key_Return);
    ASSERT_EQ(s.page(), "Tab_log");
    EXPECT_EQ(focusedName(s), "SB_camset");
}

// Every page of the centre, Tab from its first control once round: the controls in the
// order the page reads (top to bottom, column by column where it stands in columns), the
// sound test buttons among them, then the page's buttons. Controls that wait for their
// option are enabled first: the order is what is looked at. A group of radio buttons is
// one stop, its checked button (the arrows choose within it). The numeric fields hold
// numbers, so that no check takes the focus back on the way.
TEST(CentreKeys, EachPageTabsInReadingOrder)
{
    const QStringList sheets = {"SB_sys_general", "SB_sys_storage", "SB_sys_remote",
                                "SB_sys_alarm",   "SB_sys_sensor",  "SB_sys_record"};
    const QStringList sysButtons = {"SB_save", "SB_cancel", "SB_sys_help"};
    auto numbered = [](const QString &prefix, int count, const QString &suffix = QString()) {
        QStringList out;
        for (int i = 0; i < count; ++i)
            out << prefix + QString::number(i) + suffix;
        return out;
    };
    QStringList sensorRules;
    for (int d = 0; d < 8; ++d) {
        const QString n = QString::number(d);
        sensorRules << "CB_SenCam" + n << "CBox_SenCam" + n << "CB_SenMail" + n << "CB_SenFTP" + n << "CB_SenProg" + n
                    << "E_SenProg" + n << "E_SenProg" + n + "R";
    }
    QStringList sensorRows, sensorLevels;
    for (int d = 0; d < 8; ++d) {
        const QString n = QString::number(d);
        sensorRows << "CB_sen" + n << "E_sen" + n;
        sensorLevels << "CB_sen" + n + "_1" << "CB_sen" + n + "_0";
    }
    const struct {
        const char *name;
        const char *entry; // the menu entry
        const char *sheet; // the system page's button, or the alarm page's tab index
        int tab;
        QStringList controls;
        const char *choose = nullptr; // a radio button chosen first
    } cases[] = {
        {"General", "SB_sysset", "SB_sys_general", -1,
         {"CB_general_translucent", "CB_general_dual", "CB_conf_pass", "E_username", "E_pass1", "E_pass2", "CB_NoOsb",
          "E_MapLoc", "SB_MapLoc", "CB_daily_report", "SB_SendReport", "CB_AutoRun", "CB_scale"}},
        {"Storage", "SB_sysset", "SB_sys_storage", -1,
         {"RB_storage_auto", "E_storage_user", "DriveComboBox1", "DirectoryListBox1",
          "SB_AssignLogFolder", "LB_drive"}},
        {"Remote", "SB_sysset", "SB_sys_remote", -1,
         {"CB_pop_enable", "E_pop", "E_pop_port", "E_pop_user", "E_pop_pass", "CB_proc_from", "E_proc_from",
          "E_mail_chkinterval", "CB_mail_log", "CB_remote_tcp", "E_remote_tcp_port", "E_auth_code",
          "E_smtp", "E_smtp_port", "CB_smtp_auth", "E_smtp_user", "E_smtp_pass", "CB_pop4smtp", "E_mail_from",
          "E_mail_to", "E_email_size", "CB_web_enable", "E_web_port", "E_web_login", "E_web_pass", "E_web_fps",
          "E_ftp_server", "E_ftp_port", "E_ftp_user", "E_ftp_pass", "E_ftp_folder", "CB_ftp_passive", "CB_ftp_log",
          "E_ftp_interval", "E_ftp_size", "CB_net_proxy", "E_net_proxy", "E_net_port"}},
        {"Alarm, motion", "SB_sysset", "SB_sys_alarm", 0,
         QStringList{"qt_tabwidget_tabbar", "CB_motion_capture", "CB_jpg", "CB_bmp", "CB_motion_rec",
                     "E_motion_rec_length", "CB_motion_snd"} +
             numbered("B", 16) +
             QStringList{"CB_motion_mail", "SB_mail_cache", "CB_motion_ftp", "SB_ftp_cache", "CB_motion_sms",
                         "E_mobile_no", "CBox_comport", "SB_sms", "CB_motion_launch", "E_motion_launch",
                         "CB_motion_launch_id", "CB_motion_launch_file", "RBm_any"} +
             numbered("CB_Gcam", 16)},
        {"Alarm, sensors", "SB_sysset", "SB_sys_alarm", 1,
         QStringList{"qt_tabwidget_tabbar", "CB_sensor_snd"} + numbered("S", 8) +
             QStringList{"CB_sensor_sms", "CB_sensor_email"} + sensorRules},
        {"Sensor", "SB_sysset", "SB_sys_sensor", -1,
         QStringList{"CB_input_parallel", "E_ParallelPortAddr", "CB_master_control"} + sensorRows + sensorLevels},
        {"Record", "SB_sysset", "SB_sys_record", -1,
         {"RB_rec_default", "E_split_size", "CB_rec_copy", "E_rec_remote_folder", "CB_rec_ftp"}},
        {"Scheduler", "SB_scheduler", nullptr, -1,
         QStringList{"RB_act0", "CBox_hh1", "CBox_mm1", "CBox_hh2", "CBox_mm2"} +
             numbered("CB_cam", 16) +
             QStringList{"CB_d1", "CB_d2", "CB_d3", "CB_d4", "CB_d5", "CB_d6", "CB_d7"} +
             QStringList{"VE_sch", "SB_sch_add", "SB_sch_update", "SB_sch_del", "SB_sch_close", "SB_sch_help"}},
        // A task without channels: the time panel covers the channel boxes, and Tab passes
        // them by.
        {"Scheduler, quit", "SB_scheduler", nullptr, -1,
         QStringList{"RB_act3", "CBox_hh1", "CBox_mm1", "CBox_hh2", "CBox_mm2", "CB_d1", "CB_d2", "CB_d3", "CB_d4",
                     "CB_d5", "CB_d6", "CB_d7", "VE_sch", "SB_sch_add", "SB_sch_update", "SB_sch_del", "SB_sch_close",
                     "SB_sch_help"},
         "RB_act3"},
    };
    QList<std::pair<QString, QString>> numbers;
    for (const char *field : {"E_pop_port", "E_mail_chkinterval", "E_remote_tcp_port", "E_smtp_port", "E_email_size",
                              "E_web_port", "E_web_fps", "E_ftp_port", "E_ftp_interval", "E_ftp_size", "E_net_port",
                              "E_motion_rec_length", "E_split_size"})
        numbers << std::pair{QString::fromLatin1(field), QStringLiteral("20")};
    Station s("centre-keys-order", numbers);
    s.click("SB_Setup");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tabTo(s, c.entry);
        key(s, Qt::Key_Return);
        if (c.sheet) {
            tabTo(s, c.sheet);
            key(s, Qt::Key_Return);
        }
        if (c.tab >= 0)
            s.w<QTabWidget>("PGC_sys3")->setCurrentIndex(c.tab);
        if (c.choose)
            s.click(c.choose);
        QWidget *page = s.f().PGC->currentWidget();
        for (QWidget *w : page->findChildren<QWidget *>())
            w->setEnabled(true);
        QCoreApplication::processEvents();
        // From the page's first control.
        const QList<QWidget *> order = s.f().centre().tabOrder();
        ASSERT_FALSE(order.isEmpty());
        order.first()->setFocus(Qt::TabFocusReason);
        const QStringList expected = c.sheet ? sheets + c.controls + sysButtons : c.controls;
        EXPECT_EQ(tabRound(s).join(' ').toStdString(), expected.join(' ').toStdString());
        key(s, Qt::Key_Escape);
        ASSERT_EQ(s.page(), "Tab_log");
    }
}

TEST(CentreKeys, OnlyTypingInAPathFieldEmptiesTheOtherPath)
{
    Station s("centre-keys-paths");
    s.click("SB_Setup");
    tabTo(s, "SB_camset");
    key(s, Qt::Key_Return);
    ASSERT_EQ(s.page(), "Tab_camset");
    // Camera 0, a network camera of the first model (its paths editable) with both paths.
    {
        QFile f(s.app + "/Profile/" + qm::cameraProfileFileName(0));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("TITLE=Gate\r\nCAM_TYPE=1\r\nIPCAM_Model=Other Camera\r\nIPCAM_IP=http://127.0.0.1:1\r\n"
                "IPCAM_vidURL=/video.mjpg\r\nIPCAM_pixURL=/image.jpg\r\nACTIVE=True\r\nARMED=False\r\n"
                "RECORD=False\r\nFTP=False\r\nTIME_STAMP=False\r\nM_SEN=15\r\n");
    }
    CameraSetup &setup = s.f().cameraSetup();
    setup.CB_camlistDropDown();
    s.w<QComboBox>("CB_camlist")->setCurrentIndex(0);
    setup.CB_camlistChange();
    QCoreApplication::processEvents();
    auto *vid = s.w<platform::TEdit>("E_ipcam_vidURL");
    auto *pix = s.w<platform::TEdit>("E_ipcam_pixURL");
    ASSERT_TRUE(vid->isVisible());
    EXPECT_EQ(vid->text(), "/video.mjpg");
    EXPECT_EQ(pix->text(), "/image.jpg");

    // Tab and Shift+Tab leave one path field for the other (the key comes up there), the
    // arrows move in it: none of them types, so both paths stay. A letter types.
    const struct {
        platform::TEdit *field;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool types;
    } cases[] = {
        {vid, Qt::Key_Tab, Qt::NoModifier, false},      {vid, Qt::Key_Backtab, Qt::ShiftModifier, false},
        {vid, Qt::Key_Left, Qt::NoModifier, false},     {vid, Qt::Key_X, Qt::NoModifier, true},
        {pix, Qt::Key_Tab, Qt::NoModifier, false},      {pix, Qt::Key_Backtab, Qt::ShiftModifier, false},
        {pix, Qt::Key_Right, Qt::NoModifier, false},    {pix, Qt::Key_X, Qt::NoModifier, true},
    };
    for (const auto &c : cases) {
        platform::TEdit *other = c.field == vid ? pix : vid;
        SCOPED_TRACE(qPrintable(c.field->objectName() + " " + QKeySequence(c.key | c.modifiers).toString()));
        vid->setText("/video.mjpg");
        pix->setText("/image.jpg");
        c.field->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(focused(s), c.field);
        const QString before = c.field->text(), otherBefore = other->text();
        typeKey(s, c.key, c.modifiers);
        EXPECT_EQ(other->text(), c.types ? QString() : otherBefore);
        EXPECT_EQ(c.field->text(), c.types ? before + "x" : before);
    }

    // A model chosen by keys fills the paths; Tab through them keeps both as it gave them,
    // and Save by keys stores the stream path.
    vid->clear();
    pix->setText("/image.jpg");
    s.w("CB_IPcamModel")->setFocus(Qt::TabFocusReason);
    typeKey(s, Qt::Key_Down);
    ASSERT_EQ(s.w<QComboBox>("CB_IPcamModel")->currentIndex(), 1);
    const QString modelVid = vid->text(), modelPix = pix->text();
    EXPECT_FALSE(modelVid.isEmpty());
    for (int i = 0; i < 4; ++i)
        typeKey(s, Qt::Key_Tab);
    EXPECT_EQ(focusedName(s), "E_ipcam_user");
    typeKey(s, Qt::Key_Backtab, Qt::ShiftModifier);
    typeKey(s, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(focusedName(s), "E_ipcam_vidURL");
    EXPECT_EQ(vid->text(), modelVid);
    EXPECT_EQ(pix->text(), modelPix);
    tabTo(s, "SB_camset_save");
    key(s, Qt::Key_Return);
    qm::ValueList saved;
    ASSERT_TRUE(qm::loadCameraProfile(s.app + "/Profile/" + qm::cameraProfileFileName(0), &saved));
    EXPECT_EQ(saved.value("IPCAM_vidURL"), modelVid);
    EXPECT_EQ(saved.value("IPCAM_pixURL"), modelPix);
    EXPECT_EQ(saved.value("CAM_TYPE"), "1");
}
