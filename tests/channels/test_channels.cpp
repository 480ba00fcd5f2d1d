// Capture-device channels: starting a channel from its profile, the profile apply, zoom,
// a lost device, and arming with the real engine program.
#include <QBuffer>
#include <QDirIterator>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTime>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

#include "ChannelTestSupport.h"
#include "support/EngineTestSupport.h"
#include "platform/WindowIdentity.h"
#include "platform/capture/CaptureDevices.h"
#include "platform/capture/FrameImages.h"
#include "platform/capture/TVideoCapX.h"
#include "common/Constants.h"
#include "quillmoor/channels/EngineWatch.h"
#include "quillmoor/channels/JpegDecode.h"
#include "quillmoor/channels/TImage.h"

using namespace channeltest;
using platform::TPanel;

namespace {

// ---------------------------------------------------------------------------------------
// ApplyProfile, as the lamp click runs it

TEST(ApplyProfile, Table)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const QString silentCamera = "http://127.0.0.1:" + QString::number(silent.serverPort());
    struct Case {
        const char *what;
        Rows rows;
        bool applied;
        bool connected;
        unsigned lamp;
        const char *error; // language key of ProfileError; nullptr: unchanged (empty)
    };
    const Case cases[] = {
        {"inactive", {{"ACTIVE", "False"}}, false, false, qm::panel::DarkGreen, "msg_prof_ld_inactive"},
        {"active in lower case", {{"ACTIVE", "true"}}, false, false, qm::panel::DarkGreen, "msg_prof_ld_inactive"},
        {"V_DEV = device count", {{"V_DEV", "2"}}, false, false, qm::panel::DarkGreen, "msg_prof_ld_err"},
        {"V_DEV -1", {{"V_DEV", "-1"}}, false, false, qm::panel::DarkGreen, "msg_prof_ld_err"},
        {"V_DEV -2", {{"V_DEV", "-2"}}, false, false, qm::panel::DarkGreen, "msg_prof_ld_err"},
        {"V_DEV not a number", {{"V_DEV", "one"}}, false, false, qm::panel::DarkGreen, "msg_prof_ld_err"},
        {"V_PRT missing", {{"V_PRT", "<none>"}}, false, false, qm::panel::DarkGreen, "msg_prof_ld_err"},
        {"M_SEN x", {{"M_SEN", "x"}}, false, false, qm::panel::DarkGreen, "msg_prof_ld_err"},
        {"second threshold not a number", {{"M_SEN1active", "True"}, {"M_SEN1", "5"}, {"M_SEN1start", "7h"}, {"M_SEN1end", "1800"}},
         false, false, qm::panel::DarkGreen, "msg_prof_ld_err"},
        {"second threshold off: not read", {{"M_SEN1active", "False"}, {"M_SEN1", "x"}}, true, true, qm::panel::Lime, nullptr},
        {"audio off: A_DEV not read", {{"A_DEV", "x"}}, true, true, qm::panel::Lime, nullptr},
        {"A_DEV not a number", {{"CAP_AUDIO", "True"}, {"A_DEV", "x"}}, false, false, qm::panel::DarkGreen, "msg_prof_ld_err"},
        // Refusals after the device connected leave it closed and the lamp off.
        {"Video_Width not a number", {{"Video_Width", "wide"}, {"Video_Height", "240"}}, false, false, qm::panel::DarkGreen, "msg_prof_ld_err"},
        {"Filter0 not a number", {{"Filter0", "bright"}}, false, false, qm::panel::DarkGreen, "msg_prof_ld_err"},
        {"V_DEV 0", {}, true, true, qm::panel::Lime, nullptr},
        {"V_DEV 1 of 2", {{"V_DEV", "1"}}, true, true, qm::panel::Lime, nullptr},
        // A network camera starts; the capture stops, and the control waits for its first
        // picture (from a camera that takes the request and has not answered yet).
        {"network camera", {{"CAM_TYPE", "1"}, {"IPCAM_IP", silentCamera}}, true, false, qm::panel::Lime, nullptr},
        // The device does not open: the profile still counts as applied, the lamp is off.
        {"audio device 99", {{"CAP_AUDIO", "True"}, {"A_DEV", "99"}}, true, false, qm::panel::DarkGreen, nullptr},
    };
    Station s("apply-table");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int before = s.logCount();
        s.form->ProfileError.clear();
        s.writeProfile(0, profileText(c.rows));
        s.form->P_led0Click(s.ch(0).P_led);
        Channel &ch = s.ch(0);
        EXPECT_EQ(ch.V->connected(), c.connected);
        EXPECT_EQ(ch.P_led->color(), colour(c.lamp));
        EXPECT_EQ(ch.P_MapCam->color(), colour(c.lamp));
        EXPECT_EQ(s.form->ProfileError, c.error ? s.text(c.error) : QString());
        if (c.applied) {
            EXPECT_TRUE(s.logged(s.text("log_cam_ini") + "0", before));
            EXPECT_FALSE(s.logged(s.text("log_cam_ini_fail"), before));
        } else {
            EXPECT_TRUE(s.logged(s.text("log_cam_ini_fail") + "0 <" + s.text(c.error) + ">", before));
        }
        if (QByteArray(c.what) == "audio device 99") {
            // The grade-5 line comes before the started line.
            const auto rows = s.logRows(before);
            int failed = -1, started = -1;
            for (int i = 0; i < int(rows.size()); ++i) {
                if (rows[i].second.contains(s.text("msg_camset_connect_failed")) && rows[i].first == 5 && failed < 0)
                    failed = i;
                if (rows[i].second.contains(s.text("log_cam_ini") + "0"))
                    started = i;
            }
            EXPECT_GE(failed, 0);
            EXPECT_GT(started, failed);
        }
        if (c.applied && c.connected) {
            EXPECT_EQ(ch.L_t->text(), "Cam title");
        }
    }
}

TEST(ApplyProfile, ThresholdsFtpRecordAndArmPanels)
{
    Station s("apply-panels");
    // The second threshold's window lies away from the clock, so the scheduler's threshold tick
    // leaves the first one in force whenever the test runs.
    const int hour = QTime::currentTime().hour();
    const bool night = hour >= 22 || hour < 7;
    const QString start = night ? "1200" : "2300", end = night ? "1400" : "0600";
    s.writeProfile(2, profileText({{"M_SEN", "33"}, {"M_SEN1active", "True"}, {"M_SEN1", "50"}, {"M_SEN1start", start},
                                   {"M_SEN1end", end}, {"FTP", "True"}, {"FTP_APPEND", "True"}, {"RECORD", "True"},
                                   {"V_DEV", "1"}}));
    s.form->P_led0Click(s.ch(2).P_led);
    Channel &ch = s.ch(2);
    EXPECT_EQ(ch.V->tag(), 33);
    EXPECT_EQ(ch.SensWindow.Threshold, 33);
    EXPECT_EQ(ch.SensWindow.Threshold1, 50);
    EXPECT_EQ(ch.SensWindow.StartTime, start.toInt());
    EXPECT_EQ(ch.SensWindow.EndTime, end.toInt());
    EXPECT_EQ(ch.P_ftp->tag(), 1);
    EXPECT_EQ(ch.P_ftp->color(), colour(qm::panel::Lime));
    EXPECT_TRUE(s.form->Find<QTimer>("T_ftp")->isActive());
    EXPECT_EQ(ch.P_rec->color(), colour(qm::panel::Red));
    // ARMED False on a channel: the disarm toggle runs and logs its line.
    EXPECT_EQ(ch.P_arm->color(), colour(qm::panel::Grey));
    EXPECT_TRUE(s.logged(s.text("log_arm_1") + "2" + s.text("log_arm_3")));
    EXPECT_EQ(ch.CamType, "0");
    EXPECT_EQ(ch.F->size(), QSize(1, 1));

    // Applied again without the second threshold: Threshold1 0, the times kept.
    s.writeProfile(2, profileText({{"M_SEN", "20"}, {"V_DEV", "1"}}));
    s.form->P_led0Click(s.ch(2).P_led);
    EXPECT_EQ(ch.SensWindow.Threshold1, 0);
    EXPECT_EQ(ch.SensWindow.StartTime, start.toInt());
    EXPECT_EQ(ch.P_ftp->color(), colour(qm::panel::Grey));
    EXPECT_EQ(ch.P_ftp->tag(), 0);
}

TEST(ApplyProfile, VideoSizeAndPlacement)
{
    Station s("apply-size");
    Channel &ch = s.ch(0);
    s.form->show();
    // A 321 x 240 format is refused; 320 x 240 is taken instead.
    s.form->System->setValue("CB_scale", "False");
    ch.P->setGeometry(0, 0, 360, 286);
    s.writeProfile(0, profileText({{"Video_Width", "321"}, {"Video_Height", "240"}}));
    s.form->P_led0Click(ch.P_led);
    ASSERT_TRUE(ch.V->connected());
    EXPECT_EQ(ch.V->videoWidth(), 320);
    EXPECT_EQ(ch.V->videoHeight(), 240);
    EXPECT_EQ(ch.V->geometry(), QRect(20, 15, 320, 240));
    EXPECT_FALSE(ch.V->previewScale());
    EXPECT_FALSE(ch.fillMode());

    // Fit to window: the video fills the tile above its bar, scaled.
    s.form->System->setValue("CB_scale", "True");
    s.form->P_led0Click(ch.P_led);
    EXPECT_EQ(ch.V->geometry(), QRect(0, 0, 360, 286 - 16));
    EXPECT_TRUE(ch.V->previewScale());
    ch.P->resize(400, 316);
    EXPECT_EQ(ch.V->geometry(), QRect(0, 0, 400, 300));
    EXPECT_EQ(ch.P_b->geometry(), QRect(0, 300, 400, 16));
}

TEST(ApplyProfile, SavedZoomFollowsTheVideoSize)
{
    Station s("apply-zoom", "2", "CAM_zoom_0=50\r\n");
    Channel &ch = s.ch(0);
    s.writeProfile(0, profileText({{"Video_Width", "640"}, {"Video_Height", "480"}}));
    s.form->P_led0Click(ch.P_led);
    EXPECT_EQ(ch.TB_zoom->value(), 50);
    EXPECT_EQ(ch.V->zoomRect(), QRect(106, 80, 426, 320));
    // The slider stands at 50 already; the zoom is applied for the new size all the same.
    s.writeProfile(0, profileText({{"Video_Width", "320"}, {"Video_Height", "240"}}));
    s.form->P_led0Click(ch.P_led);
    EXPECT_EQ(ch.V->zoomRect(), QRect(53, 40, 213, 160));
    // A saved zoom that is no number is ignored.
    s.form->System->setValue("CAM_zoom_0", "half");
    s.form->P_led0Click(ch.P_led);
    EXPECT_TRUE(ch.V->connected());
    EXPECT_EQ(ch.TB_zoom->value(), 50);
}

TEST(ApplyProfile, ADeviceThatRefuses320x240)
{
    // Device 1 offers only 640 x 480.
    Station s("apply-own-size", "1,size=640x480");
    Channel &ch = s.ch(0);
    s.writeProfile(0, profileText({{"V_DEV", "1"}, {"Video_Width", "321"}, {"Video_Height", "240"}}));
    s.form->P_led0Click(ch.P_led);
    EXPECT_FALSE(ch.V->connected());
    EXPECT_EQ(ch.P_led->color(), colour(qm::panel::DarkGreen));
    EXPECT_EQ(ch.P_MapCam->color(), colour(qm::panel::DarkGreen));
    EXPECT_EQ(s.form->ProfileError, s.text("msg_prof_ld_err"));
    // Its own size is taken.
    s.writeProfile(0, profileText({{"V_DEV", "1"}, {"Video_Width", "640"}, {"Video_Height", "480"}}));
    s.form->P_led0Click(ch.P_led);
    EXPECT_TRUE(ch.V->connected());
    EXPECT_EQ(ch.V->videoWidth(), 640);
}

TEST(ApplyProfile, TimeStampIsClearedByTheNextApply)
{
    Station s("apply-stamp");
    Channel &ch = s.ch(0);
    s.writeProfile(0, profileText({{"TIME_STAMP", "True"}}));
    s.form->P_led0Click(ch.P_led);
    EXPECT_TRUE(ch.V->textOverlayActive(0));
    s.writeProfile(0, profileText({{"TIME_STAMP", "False"}}));
    s.form->P_led0Click(ch.P_led);
    EXPECT_TRUE(ch.V->connected());
    EXPECT_FALSE(ch.V->textOverlayActive(0));
}

TEST(Channel, DeviceLostTurnsTheLampYellow)
{
    // Device 0's pictures stop after a second, without an error.
    Station s("device-lost", "ends=1");
    Channel &ch = s.ch(0);
    s.writeProfile(0, profileText({{"TITLE", "Porch"}}));
    s.form->P_led0Click(ch.P_led);
    ASSERT_TRUE(ch.V->connected());
    const QString line = s.text("msg_camset_connect_failed") + " - Porch";
    ASSERT_TRUE(testsupport::waitFor([&] { return s.logged(line); }, 20000));
    for (const auto &r : s.logRows()) {
        if (r.second.contains(line)) {
            EXPECT_EQ(r.first, 5);
        }
    }
    EXPECT_FALSE(ch.V->connected());
    EXPECT_EQ(ch.P_led->color(), colour(qm::panel::Yellow));
    EXPECT_EQ(ch.P_MapCam->color(), colour(qm::panel::Yellow));
    // The frame store leaves it so.
    s.form->T_FrameStoreTimer();
    EXPECT_EQ(ch.P_led->color(), colour(qm::panel::Yellow));
}

TEST(PictureControls, ProfileDeviceAndDefaults)
{
    // Device 0 has brightness and contrast; device 1 has no picture controls.
    Station s("picture-controls", "controls=0+1,1");
    TFormMain &f = *s.form;
    Channel &ch = s.ch(0);
    s.writeProfile(0, profileText({{"Filter0", "50"}}));
    f.P_led0Click(ch.P_led);
    ASSERT_TRUE(ch.V->connected());
    EXPECT_EQ(platform::capture::testDeviceControlValue(1, 0), 50); // applied with the profile
    f.CamsetControl = "V0";
    auto *page = f.Find<QWidget>("Tab_camtype_filter");
    auto *defaults = f.Find<platform::TShapeButton>("SB_DefaultFilterValue");
    auto slider = [&](int k) { return f.Find<platform::TTrackBar>("TB_CamSet" + QString::number(k)); };
    auto label = [&](int k) { return f.Find<platform::TLabel>("L_filter" + QString::number(k)); };

    // Showing the page: the profile's values, the device's default where it has none.
    f.Tab_camtype_filterShow(page);
    EXPECT_FALSE(slider(0)->isHidden());
    EXPECT_EQ(slider(0)->value(), 50);
    EXPECT_EQ(slider(0)->toolTip(), "50");
    EXPECT_EQ(slider(0)->tag(), 100);
    EXPECT_EQ(slider(1)->value(), 101);
    for (int k : {2, 3, 4, 5, 7, 9}) {
        EXPECT_TRUE(slider(k)->isHidden()) << k;
        EXPECT_EQ(label(k)->palette().color(QPalette::WindowText), QColor(128, 128, 128)) << k;
    }
    EXPECT_EQ(label(0)->palette().color(QPalette::WindowText), QColor(Qt::white));
    EXPECT_TRUE(defaults->isEnabled());
    EXPECT_EQ(label(4)->text(), "Sharpness");

    // Choosing a device: the device's defaults.
    slider(0)->setValue(30);
    EXPECT_EQ(platform::capture::testDeviceControlValue(1, 0), 30);
    f.Tab_camtype_filterShow(f.LCB_VideoDevice);
    EXPECT_EQ(slider(0)->value(), 100);
    // DEFAULT sets the device.
    slider(1)->setValue(7);
    EXPECT_EQ(platform::capture::testDeviceControlValue(1, 1), 7);
    defaults->click();
    EXPECT_EQ(platform::capture::testDeviceControlValue(1, 1), 101);
    EXPECT_EQ(slider(1)->value(), 101);

    // No property supported: every slider hidden, DEFAULT disabled.
    s.writeProfile(1, profileText({{"V_DEV", "1"}}));
    f.P_led0Click(s.ch(1).P_led);
    ASSERT_TRUE(s.ch(1).V->connected());
    f.CamsetControl = "V1";
    f.Tab_camtype_filterShow(page);
    for (int k : {0, 1, 2, 3, 4, 5, 7, 9})
        EXPECT_TRUE(slider(k)->isHidden()) << k;
    EXPECT_FALSE(defaults->isEnabled());
}

// ---------------------------------------------------------------------------------------
// Zoom

TEST(Zoom, Table)
{
    Station s("zoom");
    Channel &ch = s.ch(0);
    s.writeProfile(0, profileText({{"Video_Width", "640"}, {"Video_Height", "480"}}));
    s.form->P_led0Click(ch.P_led);
    ASSERT_TRUE(ch.V->connected());
    EXPECT_EQ(ch.TB_zoom->maximum(), 100);
    ch.TB_zoom->setValue(50);
    EXPECT_EQ(ch.V->zoomRect(), QRect(106, 80, 426, 320));
    ch.TB_zoom->setValue(100);
    EXPECT_EQ(ch.V->zoomRect(), QRect(213, 160, 213, 160));
    ch.TB_zoom->setValue(0);
    EXPECT_EQ(ch.V->zoomRect(), QRect());

    // Not connected: the slider goes back to 0.
    Channel &off = s.ch(3);
    off.TB_zoom->setValue(40);
    EXPECT_EQ(off.TB_zoom->value(), 0);

    // A network picture of 640 x 480 at 30: 768 x 576, centred in the tile.
    Channel &net = s.ch(4);
    net.CamType = "1";
    net.P->setGeometry(0, 0, 400, 300);
    net.F->setPicture(QImage(640, 480, QImage::Format_RGB888));
    net.TB_zoom->setValue(30);
    EXPECT_EQ(net.F->geometry(), QRect((400 - 768) / 2, (300 - 576) / 2, 768, 576));
    net.TB_zoom->setValue(0);
    EXPECT_EQ(net.F->geometry(), QRect(0, 0, 640, 480));
    // No picture yet: back to 0.
    Channel &empty = s.ch(5);
    empty.CamType = "1";
    empty.TB_zoom->setValue(30);
    EXPECT_EQ(empty.TB_zoom->value(), 0);
}

// ---------------------------------------------------------------------------------------
// Arming and the engines

// Engines of this program folder running for a channel.
int enginesRunning(const QString &app, int channel) { return testsupport::engineProcesses(app, channel); }

bool engineWindow(int n) { return platform::WindowIdentity::find("Kinetra " + QString::number(n)); }

TEST(Arming, Table)
{
    Station s("arming");
    TFormMain &f = *s.form;
    const QString armed = s.text("log_arm_2"), disarmed = s.text("log_arm_3"), arm1 = s.text("log_arm_1");

    // Arm channel 3: exactly one engine, with the argument "3".
    f.P_arm0Click(s.ch(3).P_arm);
    EXPECT_EQ(s.ch(3).P_arm->color(), colour(qm::panel::Blue));
    EXPECT_TRUE(s.logged(arm1 + "3" + armed));
    ASSERT_TRUE(testsupport::waitFor([] { return engineWindow(3); }, 15000));
    EXPECT_EQ(enginesRunning(s.app, 3), 1);

    // Arm channel 4 while a window "Kinetra 4" exists: nothing starts, the line is logged.
    {
        platform::WindowIdentity other;
        ASSERT_TRUE(other.claim("Kinetra 4"));
        f.P_arm0Click(s.ch(4).P_arm);
        EXPECT_EQ(s.ch(4).P_arm->color(), colour(qm::panel::Blue));
        EXPECT_TRUE(s.logged(arm1 + "4" + armed));
        testsupport::waitFor([] { return false; }, 500);
        EXPECT_EQ(enginesRunning(s.app, 4), 0);
        EXPECT_FALSE(s.ch(4).engineRunning());
    }

    // Disarm channel 12: only its engine ends.
    f.P_arm0Click(s.ch(12).P_arm);
    ASSERT_TRUE(testsupport::waitFor([] { return engineWindow(12); }, 15000));
    f.P_arm0Click(s.ch(12).P_arm);
    EXPECT_EQ(s.ch(12).P_arm->color(), colour(qm::panel::Grey));
    EXPECT_EQ(s.ch(12).P_led->color(), colour(qm::panel::Lime));
    EXPECT_EQ(s.ch(12).P_MapCam->color(), colour(qm::panel::Lime));
    EXPECT_TRUE(s.logged(arm1 + "12" + disarmed));
    EXPECT_TRUE(testsupport::waitFor([&] { return enginesRunning(s.app, 12) == 0; }, 5000));
    EXPECT_EQ(enginesRunning(s.app, 3), 1);

    // Disarm right after arming: no engine is left after a second.
    f.P_arm0Click(s.ch(5).P_arm);
    f.P_arm0Click(s.ch(5).P_arm);
    testsupport::waitFor([] { return false; }, 1000);
    EXPECT_EQ(enginesRunning(s.app, 5), 0);

    // Disarm, then arm at once: exactly one engine runs afterwards.
    f.P_arm0Click(s.ch(6).P_arm);
    ASSERT_TRUE(testsupport::waitFor([] { return engineWindow(6); }, 15000));
    f.P_arm0Click(s.ch(6).P_arm);
    f.P_arm0Click(s.ch(6).P_arm);
    ASSERT_TRUE(testsupport::waitFor([&] { return s.ch(6).engineRunning() && engineWindow(6) && enginesRunning(s.app, 6) == 1; }, 15000));
    testsupport::waitFor([] { return false; }, 1000);
    EXPECT_EQ(enginesRunning(s.app, 6), 1);
    EXPECT_EQ(s.ch(6).P_arm->color(), colour(qm::panel::Blue));

    // kill -9 of a running engine: a grade-4 line, and the channel, still armed, gets a
    // new engine (its restart said at grade 3).
    const qint64 pid = s.ch(3).enginePid();
    ASSERT_GT(pid, 0);
    const int before = s.logCount();
    ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return s.ch(3).enginePid() > 0 && s.ch(3).enginePid() != pid && engineWindow(3); }, 30000));
    EXPECT_EQ(s.ch(3).P_arm->color(), colour(qm::panel::Blue));
    EXPECT_EQ(enginesRunning(s.app, 3), 1);
    int failed = 0, restarted = 0;
    for (const auto &r : s.logRows(before)) {
        failed += r.first == 4 && r.second.contains(s.text("log_engine_fail") + "3") ? 1 : 0;
        restarted += r.first == 3 && r.second.contains(s.text("log_engine_restart") + "3") ? 1 : 0;
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(restarted, 1);
    // A disarm is no failure: the engine ends and none takes its place.
    const int beforeDisarm = s.logCount();
    f.P_arm0Click(s.ch(3).P_arm);
    EXPECT_TRUE(testsupport::waitFor([&] { return enginesRunning(s.app, 3) == 0 && !s.ch(3).engineRunning(); }, 10000));
    testsupport::waitFor([] { return false; }, 2500);
    EXPECT_EQ(enginesRunning(s.app, 3), 0);
    EXPECT_FALSE(s.ch(3).engineRestartDue());
    EXPECT_FALSE(s.logged(s.text("log_engine_fail") + "3", beforeDisarm));

    // A sender that is not a P_arm<n> panel: nothing happens.
    const int quiet = s.logCount();
    TPanel stranger;
    stranger.setObjectName("P_arm7");
    f.P_arm0Click(&stranger);
    f.P_arm0Click(s.ch(7).P_rec);
    f.P_arm0Click(s.ch(7).L_t);
    f.P_arm0Click(nullptr);
    EXPECT_EQ(s.logCount(), quiet);
    EXPECT_EQ(s.ch(7).P_arm->color(), colour(qm::panel::Grey));
    EXPECT_EQ(stranger.color(), QColor(0xF0, 0xF0, 0xF0));
}

TEST(Arming, MissingEngineProgram)
{
    // Each start fails: it is tried again a few times, each pause longer than the one
    // before, and then the channel gives up with a grade-5 line and a grey panel.
    Station s("arming-missing");
    ASSERT_TRUE(QFile::remove(s.app + "/kinetra"));
    const int before = s.logCount();
    s.form->P_arm0Click(s.ch(9).P_arm);
    ASSERT_TRUE(testsupport::waitFor([&] { return s.ch(9).P_arm->color() == colour(qm::panel::Grey); }, 90000));
    int failed = 0, restarted = 0, gaveUp = 0;
    for (const auto &r : s.logRows(before)) {
        failed += r.first == 4 && r.second.contains(s.text("log_engine_fail") + "9") ? 1 : 0;
        restarted += r.first == 3 && r.second.contains(s.text("log_engine_restart") + "9") ? 1 : 0;
        gaveUp += r.first == 5 && r.second.contains(s.text("log_engine_gave_up") + "9") ? 1 : 0;
    }
    EXPECT_EQ(failed, Channel::ENGINE_RESTARTS + 1);
    EXPECT_EQ(restarted, Channel::ENGINE_RESTARTS);
    EXPECT_EQ(gaveUp, 1);
    EXPECT_FALSE(s.ch(9).engineRestartDue());
    // Armed again by hand: the tries start afresh.
    s.form->P_arm0Click(s.ch(9).P_arm);
    EXPECT_EQ(s.ch(9).P_arm->color(), colour(qm::panel::Blue));
    EXPECT_TRUE(testsupport::waitFor([&] { return s.ch(9).engineRestartDue(); }, 10000));
    s.form->P_arm0Click(s.ch(9).P_arm);
    EXPECT_FALSE(s.ch(9).engineRestartDue());
}

TEST(EngineWatch, AnEngineHangsWhenItsCountStandsForTenSecondsOfPictures)
{
    // Looks at an engine's count: each step is the time since the look before, whether
    // the count moved meanwhile and whether the channel offered a picture.
    struct Step {
        qint64 after;
        bool moved;
        bool offered;
    };
    auto steps = [](int looks, qint64 every, bool moved, bool offered) {
        return std::vector<Step>(std::size_t(looks), Step{every, moved, offered});
    };
    auto join = [](std::initializer_list<std::vector<Step>> parts) {
        std::vector<Step> all;
        for (const auto &p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Case {
        const char *what;
        std::vector<Step> looks;
        int hungAt; // the look that finds it hung; -1: none
    };
    const Case cases[] = {
        {"standing still while pictures come", steps(14, 1000, false, true), 9},
        {"looks that come late under load still add up", steps(6, 2500, false, true), 3},
        {"a working engine", steps(30, 1000, true, true), -1},
        {"it took a picture in between", join({steps(6, 1000, false, true), steps(1, 1000, true, true),
                                                steps(12, 1000, false, true)}),
         16},
        {"no picture is offered", steps(30, 1000, false, false), -1},
        {"the picture was gone for a moment", join({steps(6, 1000, false, true), steps(1, 1000, false, false),
                                                    steps(12, 1000, false, true)}),
         16},
        // The station did not run (its thread busy, the machine suspended): the engine
        // may not have either, so the wait starts afresh.
        {"the station stalled", join({steps(8, 1000, false, true), steps(1, 30000, false, true),
                                      steps(12, 1000, false, true)}),
         18},
        {"the clock went back", join({steps(8, 1000, false, true), steps(1, -5000, false, true),
                                      steps(12, 1000, false, true)}),
         18},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EngineWatch w;
        uint64_t count = 41;
        qint64 now = 5000000;
        w.start(count, now);
        int hungAt = -1;
        for (std::size_t i = 0; i < c.looks.size(); ++i) {
            now += c.looks[i].after;
            count += c.looks[i].moved ? 1 : 0;
            if (w.look(count, c.looks[i].offered, now)) {
                hungAt = int(i);
                EXPECT_GE(w.idleMs(), EngineWatch::HUNG_MS);
                break;
            }
        }
        EXPECT_EQ(hungAt, c.hungAt);
    }
    // What counts as a picture offered: a size text that names one.
    const char *none[] = {"", "0", "\0\0\0"};
    for (const char *t : none)
        EXPECT_FALSE(EngineWatch::pictureOffered(t));
    EXPECT_FALSE(EngineWatch::pictureOffered(nullptr));
    EXPECT_TRUE(EngineWatch::pictureOffered("230454"));
}

// Pictures for channels' frame blocks every 100 ms, each with another cell made white,
// so that every picture shows motion.
struct MotionFeed {
    explicit MotionFeed(TFormMain &form, std::vector<int> channels) : f(form), chs(std::move(channels))
    {
        QObject::connect(&timer, &QTimer::timeout, [this] {
            qm::BgrImage next = base;
            const int col = k % 10, row = 2 + (k / 10) % 2;
            for (int y = row * 40; y < row * 40 + 40; ++y)
                std::memset(next.row(y) + 3 * col * 40, 255, 3 * 40);
            k = (k + 1) % 20;
            for (int n : chs)
                testsupport::FrameBlocks::store(f.FrameView[std::size_t(n)], f.FrameSizeView[std::size_t(n)], next);
        });
        timer.start(100);
    }
    TFormMain &f;
    std::vector<int> chs;
    const qm::BgrImage base = testsupport::noisyPicture(640, 480, 41);
    int k = 0;
    QTimer timer;
};

// Motion messages received, by channel.
struct MotionCount {
    explicit MotionCount(TFormMain &f)
    {
        QObject::connect(f.windowIdentity(), &platform::WindowIdentity::messageReceived, &ctx, [this](int msg, int w, int) {
            if (msg == qm::WM_CAM_MOTION)
                ++count[w - qm::MOTION_WPARAM_BASE];
        });
    }
    std::map<int, int> count;
    QObject ctx;
};

TEST(Arming, AnEngineThatStopsTakingPicturesIsReplacedAndOnlyIt)
{
    // Two armed channels with motion in every picture; the engine of one is stopped
    // (kill -STOP). It is ended for good and replaced like a killed engine: one failure
    // line, one restart line, and its alarms come again; the other engine goes on.
    Station s("arming-hung");
    TFormMain &f = *s.form;
    MotionCount motion(f);
    MotionFeed feed(f, {2, 5});
    for (int n : {2, 5})
        f.P_arm0Click(s.ch(n).P_arm);
    ASSERT_TRUE(testsupport::waitFor([&] { return motion.count[2] >= 2 && motion.count[5] >= 2; }, 30000));
    const qint64 stopped = s.ch(2).enginePid(), other = s.ch(5).enginePid();
    ASSERT_GT(stopped, 0);
    ASSERT_GT(other, 0);
    const int before = s.logCount();
    ::kill(pid_t(stopped), SIGSTOP);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return s.ch(2).enginePid() > 0 && s.ch(2).enginePid() != stopped && engineWindow(2); }, 60000));
    // The stopped process is gone, not left stopped.
    EXPECT_NE(::kill(pid_t(stopped), 0), 0);
    motion.count[2] = 0;
    EXPECT_TRUE(testsupport::waitFor([&] { return motion.count[2] >= 2; }, 30000));
    EXPECT_EQ(s.ch(5).enginePid(), other);
    EXPECT_EQ(s.ch(2).P_arm->color(), colour(qm::panel::Blue));
    int failed = 0, restarted = 0, others = 0;
    for (const auto &r : s.logRows(before)) {
        if (r.first == 4 && r.second.contains(s.text("log_engine_fail") + "2")) {
            ++failed;
            EXPECT_TRUE(r.second.contains("took no picture")) << r.second.toStdString();
        }
        restarted += r.first == 3 && r.second.contains(s.text("log_engine_restart") + "2 <try 1 of") ? 1 : 0;
        others += r.second.contains(s.text("log_engine_fail") + "5") || r.second.contains(s.text("log_engine_restart") + "5") ||
                          r.second.contains(s.text("log_engine_gave_up"))
                      ? 1
                      : 0;
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(restarted, 1);
    EXPECT_EQ(others, 0);
    for (int n : {2, 5})
        f.P_arm0Click(s.ch(n).P_arm);
    EXPECT_TRUE(testsupport::waitFor([&] { return !s.ch(2).engineRunning() && !s.ch(5).engineRunning(); }, 10000));
}

TEST(Arming, AStoppedEngineThatIsDisarmedIsEndedAndArmingAgainGetsANewOne)
{
    // A stopped engine cannot act on the close request of a disarm. It is ended all the
    // same, and an arming that waits for its end gets its new engine; a disarm is no
    // failure, so nothing is said.
    Station s("arming-stopped-disarm");
    TFormMain &f = *s.form;
    f.P_arm0Click(s.ch(6).P_arm);
    ASSERT_TRUE(testsupport::waitFor([&] { return engineWindow(6) && s.ch(6).enginePid() > 0; }, 15000));
    const qint64 stopped = s.ch(6).enginePid();
    const int before = s.logCount();
    ::kill(pid_t(stopped), SIGSTOP);
    f.P_arm0Click(s.ch(6).P_arm);
    f.P_arm0Click(s.ch(6).P_arm);
    ASSERT_TRUE(testsupport::waitFor(
        [&] { return s.ch(6).enginePid() > 0 && s.ch(6).enginePid() != stopped && engineWindow(6); }, 60000));
    EXPECT_NE(::kill(pid_t(stopped), 0), 0);
    EXPECT_EQ(enginesRunning(s.app, 6), 1);
    EXPECT_FALSE(s.logged(s.text("log_engine_fail"), before));
    f.P_arm0Click(s.ch(6).P_arm);
    EXPECT_TRUE(testsupport::waitFor([&] { return !s.ch(6).engineRunning(); }, 10000));
}

TEST(Arming, AnEngineStoppedTogetherWithTheStationIsNotTakenForHung)
{
    // As when the machine is suspended: the engine and the station's thread both stand
    // still for longer than an engine may take no picture. When they go on, the engine
    // is the same and nothing is said.
    Station s("arming-suspended");
    TFormMain &f = *s.form;
    MotionCount motion(f);
    MotionFeed feed(f, {3});
    f.P_arm0Click(s.ch(3).P_arm);
    ASSERT_TRUE(testsupport::waitFor([&] { return motion.count[3] >= 2; }, 30000));
    const qint64 pid = s.ch(3).enginePid();
    ASSERT_GT(pid, 0);
    const int before = s.logCount();
    ::kill(pid_t(pid), SIGSTOP);
    QThread::msleep(EngineWatch::HUNG_MS + 2000);
    ::kill(pid_t(pid), SIGCONT);
    motion.count[3] = 0;
    EXPECT_TRUE(testsupport::waitFor([&] { return motion.count[3] >= 2; }, 30000));
    testsupport::waitFor([] { return false; }, 3000);
    EXPECT_EQ(s.ch(3).enginePid(), pid);
    EXPECT_FALSE(s.logged(s.text("log_engine_fail"), before));
    f.P_arm0Click(s.ch(3).P_arm);
    EXPECT_TRUE(testsupport::waitFor([&] { return !s.ch(3).engineRunning(); }, 10000));
}

TEST(Arming, AnEngineHoldsNoneOfTheStationsDescriptors)
{
    // The station holds sockets, pipes and files, some opened without close-on-exec (as
    // libraries open theirs). The engine it starts has its own descriptors only.
    Station s("arming-fds");
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    ASSERT_GE(socket, 0);
    auto links = [](qint64 pid) {
        QMap<int, QString> out;
        const QString dir = pid > 0 ? "/proc/" + QString::number(pid) + "/fd" : QStringLiteral("/proc/self/fd");
        for (const QString &fd : QDir(dir).entryList(QDir::System | QDir::NoDotAndDotDot))
            if (fd.toInt() > 2) {
                char buf[4096];
                const ssize_t n = ::readlink(QFile::encodeName(dir + "/" + fd).constData(), buf, sizeof buf);
                out.insert(fd.toInt(), n > 0 ? QString::fromLocal8Bit(buf, int(n)) : QString());
            }
        return out;
    };
    s.form->P_arm0Click(s.ch(4).P_arm);
    ASSERT_TRUE(testsupport::waitFor([&] { return engineWindow(4); }, 15000));
    const qint64 pid = s.ch(4).enginePid();
    ASSERT_GT(pid, 0);
    const QMap<int, QString> station = links(0), engine = links(pid);
    EXPECT_FALSE(engine.isEmpty());
    const QString socketLink = station.value(socket), pipeLink = station.value(pipe[0]);
    ASSERT_TRUE(socketLink.startsWith("socket:"));
    for (auto it = engine.begin(); it != engine.end(); ++it) {
        EXPECT_NE(it.value().toStdString(), socketLink.toStdString()) << it.key();
        EXPECT_NE(it.value().toStdString(), pipeLink.toStdString()) << it.key();
        // The blocks and the engine's anonymous objects have names that the station's
        // share; anything else of the station's is inherited.
        if (it.value().startsWith("/dev/") || it.value().startsWith("anon_inode:"))
            continue;
        EXPECT_FALSE(station.values().contains(it.value())) << it.key() << " -> " << it.value().toStdString();
    }
    ::close(socket);
    ::close(pipe[0]);
    ::close(pipe[1]);
    s.form->P_arm0Click(s.ch(4).P_arm);
    EXPECT_TRUE(testsupport::waitFor([&] { return !s.ch(4).engineRunning(); }, 10000));
}

TEST(Arming, ArmAllFollowsChannelZero)
{
    Station s("arm-all");
    // Channel 0 blue, channel 5 grey: every blue one disarms, channel 5 stays as it is.
    for (int n : {0, 3, 9})
        s.ch(n).P_arm->setColor(colour(qm::panel::Blue));
    const int before = s.logCount();
    s.form->SB_armClick();
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        EXPECT_EQ(s.ch(n).P_arm->color(), colour(qm::panel::Grey)) << n;
    int lines = 0;
    for (const auto &r : s.logRows(before))
        lines += r.second.contains(s.text("log_arm_3")) ? 1 : 0;
    EXPECT_EQ(lines, 3);
    EXPECT_FALSE(s.logged(s.text("log_arm_1") + "5", before));

    // Channel 0 grey: every grey one arms, each through its own engine.
    s.ch(5).P_arm->setColor(colour(qm::panel::Blue));
    s.form->SB_armClick();
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        EXPECT_EQ(s.ch(n).P_arm->color(), colour(qm::panel::Blue)) << n;
    EXPECT_TRUE(testsupport::waitFor([&] {
        for (int n = 0; n < CHANNEL_COUNT; ++n)
            if (n != 5 && !engineWindow(n))
                return false;
        return true;
    }, 30000));
    EXPECT_FALSE(s.ch(5).engineRunning());
}

} // namespace

// ---------------------------------------------------------------------------------------
// The tile: a network camera's 24-bit picture shown at its own size inside a smaller
// panel is drawn in strips, converted only where it shows; every shown pixel is the
// picture's, whatever the tile's place, and a 32-bit picture shows alike.

TEST(Tile, ShowsEveryPixelOfItsPictureWhereverItLies)
{
    auto pixel = [](int x, int y) { return qRgb((x * 7 + y) & 255, (y * 5) & 255, (x ^ y) & 255); };
    QImage bgr(640, 480, QImage::Format_BGR888);
    for (int y = 0; y < bgr.height(); ++y)
        for (int x = 0; x < bgr.width(); ++x)
            bgr.setPixel(x, y, pixel(x, y));
    struct Case {
        const char *name;
        QImage picture;
        QPoint at; // the tile's place inside a 300 x 200 panel
    };
    const Case cases[] = {
        {"24-bit at the corner", bgr, QPoint(0, 0)},
        {"24-bit moved up and left", bgr, QPoint(-170, -213)},
        {"24-bit moved down and right", bgr, QPoint(33, 70)},
        {"32-bit moved", bgr.convertToFormat(QImage::Format_RGB32), QPoint(-91, -5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget panel;
        panel.resize(300, 200);
        auto *tile = new qm::ui::TImage(&panel);
        tile->setGeometry(QRect(c.at, QSize(640, 480)));
        tile->setPicture(c.picture);
        EXPECT_TRUE(tile->testAttribute(Qt::WA_OpaquePaintEvent)); // it covers itself
        panel.show();
        QImage shot(panel.size(), QImage::Format_RGB32);
        shot.fill(Qt::black);
        panel.render(&shot);
        int wrong = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QPoint p = QPoint(x, y) - c.at;
                const bool inside = QRect(0, 0, 640, 480).contains(p);
                if (inside && shot.pixel(x, y) != pixel(p.x(), p.y()))
                    ++wrong;
            }
        EXPECT_EQ(wrong, 0);
    }

    // Scaled into a smaller or larger tile, each drawn pixel is the picture's pixel under
    // its centre (or, at an edge between two, one beside it).
    for (const QSize size : {QSize(325, 175), QSize(203, 240), QSize(1000, 700)}) {
        SCOPED_TRACE(QString("%1 x %2").arg(size.width()).arg(size.height()).toStdString());
        qm::ui::TImage tile;
        tile.setStretch(true);
        tile.resize(size);
        tile.setPicture(bgr);
        QImage shot(size, QImage::Format_RGB32);
        shot.fill(Qt::black);
        tile.render(&shot);
        int wrong = 0;
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x) {
                const int cx = int((x + 0.5) * 640 / size.width()), cy = int((y + 0.5) * 480 / size.height());
                bool near = false;
                for (int dy = -1; dy <= 1 && !near; ++dy)
                    for (int dx = -1; dx <= 1 && !near; ++dx)
                        near = QRect(0, 0, 640, 480).contains(cx + dx, cy + dy) &&
                               shot.pixel(x, y) == pixel(cx + dx, cy + dy);
                wrong += !near;
            }
        EXPECT_EQ(wrong, 0);
    }

    // A picture smaller than its control leaves the rest to what lies beneath.
    qm::ui::TImage small;
    small.resize(640, 480);
    small.setPicture(bgr.copy(0, 0, 320, 240));
    EXPECT_FALSE(small.testAttribute(Qt::WA_OpaquePaintEvent));
}

// A network camera's tile shows its YUV 4:2:0 frame without an image of it: at its own
// size inside a smaller panel, and stretched, every shown pixel is the picture's colour
// (within the conversion's rounding), under the drawn pixel's centre.
TEST(Tile, ShowsAFrameAsItsPicture)
{
    // Flat 8 x 8 blocks: the frame's shared chroma is exact inside each.
    auto pixel = [](int x, int y) {
        const int bx = x / 8, by = y / 8;
        return qRgb((bx * 37 + by * 11) & 255, (by * 53 + 40) & 255, (bx * 19 ^ by * 7) & 255);
    };
    QImage picture(640, 480, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, pixel(x, y));
    const std::shared_ptr<const AVFrame> frame = platform::capture::shareFrame(platform::capture::toYuv420(picture).release());
    ASSERT_TRUE(frame);
    auto close = [](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) <= 4 && std::abs(qGreen(a) - qGreen(b)) <= 4 &&
               std::abs(qBlue(a) - qBlue(b)) <= 4;
    };
    struct Case {
        const char *name;
        QPoint at;   // the tile's place inside a 300 x 200 panel
        QSize size;  // the tile's size (stretched when not the picture's)
    };
    const Case cases[] = {
        {"own size, moved up and left (odd column first)", QPoint(-171, -213), QSize(640, 480)},
        {"own size, moved down and right", QPoint(33, 70), QSize(640, 480)},
        {"stretched smaller", QPoint(0, 0), QSize(203, 150)},
        {"stretched larger", QPoint(-400, -300), QSize(1000, 700)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QWidget panel;
        panel.resize(300, 200);
        auto *tile = new qm::ui::TImage(&panel);
        tile->setStretch(true);
        tile->setGeometry(QRect(c.at, c.size));
        tile->setFrame(frame);
        EXPECT_TRUE(tile->picture().isNull());
        EXPECT_EQ(tile->pictureSize(), QSize(640, 480));
        EXPECT_TRUE(tile->testAttribute(Qt::WA_OpaquePaintEvent));
        panel.show();
        QImage shot(panel.size(), QImage::Format_RGB32);
        shot.fill(Qt::black);
        panel.render(&shot);
        int wrong = 0, inside = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QPoint p = QPoint(x, y) - c.at;
                if (!QRect(QPoint(0, 0), c.size).contains(p))
                    continue;
                ++inside;
                const int cx = int((p.x() + 0.5) * 640 / c.size.width()), cy = int((p.y() + 0.5) * 480 / c.size.height());
                bool near = false;
                for (int dy = -1; dy <= 1 && !near; ++dy)
                    for (int dx = -1; dx <= 1 && !near; ++dx)
                        near = QRect(0, 0, 640, 480).contains(cx + dx, cy + dy) &&
                               close(shot.pixel(x, y), pixel(cx + dx, cy + dy));
                wrong += !near;
            }
        EXPECT_GT(inside, 0);
        EXPECT_EQ(wrong, 0);
    }

    // An image given afterwards takes the frame's place.
    qm::ui::TImage tile;
    tile.setFrame(frame);
    tile.setPicture(picture.copy(0, 0, 64, 48));
    EXPECT_EQ(tile.pictureSize(), QSize(64, 48));
    tile.setFrame(nullptr);
    EXPECT_TRUE(tile.pictureSize().isEmpty());
}

// A tile that knows the colour beneath it paints the margins of a proportional picture
// itself, so nothing beneath is painted for each new picture; one that does not leaves
// them to what lies beneath.
TEST(Tile, PaintsTheMarginsInItsBackdrop)
{
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(qRgb(200, 200, 200));
    const std::shared_ptr<const AVFrame> frame = platform::capture::shareFrame(platform::capture::toYuv420(picture).release());
    ASSERT_TRUE(frame);
    for (const bool backdrop : {false, true}) {
        SCOPED_TRACE(backdrop ? "with a backdrop" : "without");
        QWidget panel;
        panel.resize(300, 200);
        panel.setAutoFillBackground(true);
        QPalette palette = panel.palette();
        palette.setColor(QPalette::Window, Qt::red);
        panel.setPalette(palette);
        auto *tile = new qm::ui::TImage(&panel);
        tile->setStretch(true);
        tile->setProportional(true);
        tile->setCenter(true);
        tile->setGeometry(panel.rect());
        if (backdrop)
            tile->setBackdrop(Qt::green);
        tile->setFrame(frame);
        EXPECT_EQ(tile->testAttribute(Qt::WA_OpaquePaintEvent), backdrop);
        ASSERT_EQ(tile->pictureRect(), QRect(17, 0, 266, 200));
        QImage shot(panel.size(), QImage::Format_RGB32);
        panel.render(&shot);
        const QRgb margin = backdrop ? qRgb(0, 255, 0) : qRgb(255, 0, 0);
        EXPECT_EQ(shot.pixel(0, 100), margin);
        EXPECT_EQ(shot.pixel(299, 100), margin);
        EXPECT_LE(std::abs(qRed(shot.pixel(150, 100)) - 200), 4);
    }
}

// The client's worker draws a picture for the tile while decoding it, when the tile shows
// it at half its size or less: that picture is pixel for pixel what the tile's own paint makes of the
// frame, it is made for no other size, and the tile copies it only while it still has
// that size.
TEST(Tile, DrawsAPictureDecodedAtItsSizeAsItsOwnPaintWould)
{
    QImage busy(640, 480, QImage::Format_RGB32);
    for (int y = 0; y < busy.height(); ++y)
        for (int x = 0; x < busy.width(); ++x)
            busy.setPixel(x, y, qRgb((x * 7 + y) & 255, (y * 5) & 255, ((x ^ y) * 3) & 255));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(busy.save(&buffer, "JPG", 85));

    using qm::ui::DrawArea;
    struct Case {
        const char *name;
        DrawArea area;
        QSize drawn; // empty: no picture is drawn while decoding
    };
    const Case cases[] = {
        {"one of 16 tiles, proportional", {QSize(182, 150), true, true}, QSize(182, 136)},
        {"stretched out of proportion", {QSize(203, 150), true, false}, QSize(203, 150)},
        {"exactly half", {QSize(320, 240), true, false}, QSize(320, 240)},
        {"narrow, proportional", {QSize(100, 400), true, true}, QSize(100, 75)},
        {"shrunk to fit, not stretched", {QSize(300, 200), false, true}, QSize(266, 200)},
        {"one of 4 tiles (more than half)", {QSize(512, 384), true, true}, QSize()},
        {"halved in one direction only", {QSize(320, 480), true, false}, QSize()},
        {"at its own size", {QSize(640, 480), true, false}, QSize()},
        {"larger", {QSize(800, 600), true, true}, QSize()},
        {"a small control that does not shrink it", {QSize(300, 200), false, false}, QSize()},
        {"no control", {QSize(), true, true}, QSize()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = qm::netcam::decodeJpegWithFrame(jpeg.constData(), std::size_t(jpeg.size()), &c.area);
        ASSERT_TRUE(p.frame) << p.error.toStdString();
        EXPECT_EQ(p.drawn.isNull(), c.drawn.isEmpty());
        if (c.drawn.isEmpty())
            continue;
        EXPECT_EQ(p.drawn.size(), c.drawn);
        EXPECT_EQ(p.drawn.format(), QImage::Format_RGB32);
        // The tile's own paint of the frame alone, in a control of that area.
        qm::ui::TImage tile;
        tile.setStretch(c.area.stretch);
        tile.setProportional(c.area.proportional);
        tile.resize(c.area.size);
        tile.setFrame(p.frame);
        ASSERT_EQ(tile.pictureRect().size(), c.drawn);
        QImage shot(c.area.size, QImage::Format_RGB32);
        shot.fill(Qt::black);
        tile.render(&shot);
        EXPECT_EQ(shot.copy(tile.pictureRect()), p.drawn);
    }

    // A tile copies the drawn picture while its size matches, and draws from the frame
    // once it does not (told apart here by a drawn picture of one flat colour).
    const DrawArea area{QSize(182, 136), true, true};
    const auto p = qm::netcam::decodeJpegWithFrame(jpeg.constData(), std::size_t(jpeg.size()), &area);
    ASSERT_EQ(p.drawn.size(), QSize(181, 136));
    QImage flat(p.drawn.size(), QImage::Format_RGB32);
    flat.fill(qRgb(1, 2, 3));
    qm::ui::TImage tile;
    tile.setStretch(true);
    tile.setProportional(true);
    tile.resize(area.size);
    tile.setFrame(p.frame, flat);
    QImage shot(area.size, QImage::Format_RGB32);
    tile.render(&shot);
    EXPECT_EQ(shot.copy(tile.pictureRect()), flat);
    tile.resize(240, 180);
    shot = QImage(tile.size(), QImage::Format_RGB32);
    tile.render(&shot);
    EXPECT_NE(shot.pixel(tile.pictureRect().center()), qRgb(1, 2, 3));
    // An image in the frame's place lets the drawn picture go with the frame.
    tile.resize(area.size);
    tile.setPicture(busy.copy(0, 0, 64, 48));
    tile.setFrame(p.frame);
    shot = QImage(area.size, QImage::Format_RGB32);
    tile.render(&shot);
    EXPECT_EQ(shot.copy(tile.pictureRect()), p.drawn);
}
