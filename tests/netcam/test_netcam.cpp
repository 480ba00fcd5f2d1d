// Network-camera channels against a scripted camera on loopback (camera.py): single
// pictures, streams, redirects, restarts, lost and restored lines. The request watchdog
// runs every 50 ms here, so that its 14 ticks are a moment.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <thread>

#include "NetcamTestSupport.h"
#include "channels/ChannelTestSupport.h"
#include "quillmoor/channels/HttpCamClient.h"
#include "quillmoor/channels/IpCamTab.h"
#include "quillmoor/channels/TImage.h"
#include "platform/Prompt.h"
#include "platform/capture/TVideoCapX.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QKeyEvent>
#include <QTabWidget>

#include "common/CameraProfile.h"
#include "quillmoor/channels/CameraSetup.h"

using channeltest::Rows;
using channeltest::Station;
using platform::TEdit;
using testsupport::waitFor;

namespace {

constexpr int TICK_MS = 50;

// The scripted camera: a python3 server on a loopback port.
struct Camera {
    Camera(const QString &dir, int port = 0) : dir_(dir)
    {
        QFile a(dir + "/a.jpg"), b(dir + "/b.jpg");
        if (!a.exists()) {
            a.open(QIODevice::WriteOnly);
            a.write(netcamtest::jpegOf(40));
            b.open(QIODevice::WriteOnly);
            b.write(netcamtest::jpegOf(210));
            a.close();
            b.close();
        }
        log = dir + "/requests" + QString::number(port) + ".log";
        start(port);
    }
    ~Camera() { stop(); }
    void start(int port)
    {
        proc = std::make_unique<QProcess>();
        proc->setProcessChannelMode(QProcess::SeparateChannels);
        proc->start("/usr/bin/python3", {QStringLiteral(QM_SOURCE_DIR) + "/tests/netcam/camera.py", dir_ + "/a.jpg",
                                         dir_ + "/b.jpg", log, QString::number(port)});
        EXPECT_TRUE(proc->waitForStarted(5000));
        EXPECT_TRUE(waitFor([&] { return proc->canReadLine(); }, 10000));
        this->port = proc->readLine().trimmed().toInt();
        EXPECT_GT(this->port, 0);
    }
    void stop()
    {
        if (proc && proc->state() != QProcess::NotRunning) {
            proc->kill();
            proc->waitForFinished(5000);
        }
    }
    void setMode(const QByteArray &mode)
    {
        // Written aside and renamed, so that the camera never reads half a mode.
        QFile f(log + ".mode.new");
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(mode);
        f.close();
        ::rename(QFile::encodeName(log + ".mode.new").constData(), QFile::encodeName(log + ".mode").constData());
    }
    QStringList requests() const
    {
        QFile f(log);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    QString base() const { return "http://127.0.0.1:" + QString::number(port); }

    QString dir_, log;
    int port = 0;
    std::unique_ptr<QProcess> proc;
};

// What the program logged and the camera's last requests, when a wait failed.
void dump(const Station &s, const Camera &cam)
{
    for (const auto &r : s.logRows())
        fprintf(stderr, "log %d %s\n", r.first, qPrintable(r.second));
    const QStringList requests = cam.requests();
    fprintf(stderr, "requests %s\n", qPrintable(requests.mid(std::max<qsizetype>(0, requests.size() - 5)).join(" ")));
}

Rows ipRows(const QString &addr, const QString &pix, const QString &vid = QString())
{
    return {{"CAM_TYPE", "1"},   {"V_DEV", "<none>"}, {"IPCAM_IP", addr},  {"IPCAM_pixURL", pix},
            {"IPCAM_vidURL", vid}, {"IPCAM_FPI", "40"}};
}

struct NetStation : Station {
    NetStation(const char *tag) : Station(tag)
    {
        form->TimeOut->setInterval(TICK_MS);
        // Start-up runs first: it would start every channel that has a profile again.
        form->Timer->stop();
        form->TimerTimer();
    }
    void startChannel(int n, const Rows &rows)
    {
        writeProfile(n, channeltest::profileText(rows));
        form->P_led0Click(ch(n).P_led);
    }
    int countLines(const QString &text) const
    {
        int k = 0;
        for (const auto &r : logRows())
            k += r.second.contains(text) ? 1 : 0;
        return k;
    }
    // Lost lines of this error code (and this reason, when one is given).
    int lostWith(const QString &code, const char *why = nullptr) const
    {
        const QString tail = "- Err " + code + ": " + (why ? text(why) : QString());
        int k = 0;
        for (const auto &r : logRows())
            k += r.second.contains(text("msg_camera_lost")) && r.first == 3 &&
                 (why ? r.second.endsWith(tail) : r.second.contains(tail));
        return k;
    }
    int restored() const { return countLines(text("msg_camera_restored")); }
    int lostAll() const { return countLines(text("msg_camera_lost")); }
    // Lets the program run for a while.
    static void run(int ms) { waitFor([] { return false; }, ms); }
};

} // namespace

TEST(NetCam, SinglePictures)
{
    NetStation s("netcam-single");
    Camera cam(s.tmp.path());
    struct Row {
        const char *name;
        QByteArray mode;
        std::function<void(NetStation &, Camera &)> check;
    };
    const std::vector<Row> rows = {
        {"normal", "pic",
         [](NetStation &s, Camera &cam) {
             const bool ok = waitFor([&] { return s.ch(0).PictureSerial >= 5; });
             if (!ok)
                 dump(s, cam);
             ASSERT_TRUE(ok);
             EXPECT_EQ(s.ch(0).currentPicture().size(), QSize(64, 48));
             EXPECT_FALSE(s.ch(0).PictureJpeg.isEmpty());
             ASSERT_TRUE(waitFor([&] { return s.ch(0).V->connected(); }));
             EXPECT_EQ(s.ch(0).F->pictureSize(), QSize(64, 48));
             EXPECT_EQ(s.lostAll(), 0);
         }},
        {"error statuses", "pic",
         [](NetStation &s, Camera &cam) {
             ASSERT_TRUE(waitFor([&] { return s.ch(0).PictureSerial >= 1; }));
             const std::pair<const char *, const char *> answers[] = {{"401", "log_camlost_login"},
                                                                      {"404", "log_camlost_notfound"},
                                                                      {"500", "log_camlost_http"},
                                                                      {"503", "log_camlost_http"}};
             for (const auto &[code, why] : answers) {
                 SCOPED_TRACE(code);
                 cam.setMode(QByteArray("err/") + code);
                 const bool ok = waitFor([&] { return s.lostWith(code, why) == 1; });
                 if (!ok)
                     dump(s, cam);
                 ASSERT_TRUE(ok);
                 const int before = cam.requests().size();
                 // About one retry per 14 ticks, and no second line.
                 NetStation::run(40 * TICK_MS);
                 const int retries = cam.requests().size() - before;
                 EXPECT_GE(retries, 1);
                 EXPECT_LE(retries, 4);
                 EXPECT_EQ(s.lostWith(code), 1);
                 EXPECT_EQ(s.ch(0).lamp(), qm::panel::Yellow);
                 // While the marker is set, the requests say so.
                 EXPECT_TRUE(cam.requests().last().endsWith("|ERR"));
                 const int restored = s.restored();
                 cam.setMode("pic");
                 ASSERT_TRUE(waitFor([&] { return s.restored() == restored + 1; }));
             }
         }},
        {"html answers", "html",
         [](NetStation &s, Camera &cam) {
             const int from = cam.requests().size();
             ASSERT_TRUE(waitFor([&] { return cam.requests().size() >= from + 40; }, 20000));
             EXPECT_EQ(s.lostWith("900002"), 1);
             // The reason, with the decoder's words for the last answer.
             EXPECT_EQ(s.countLines("- Err 900002: " + s.text("log_camlost_nopicture") + " ("), 1);
             EXPECT_EQ(s.lostAll(), 1);
             s.form->T_FrameStoreTimer();
             EXPECT_EQ(s.ch(0).lamp(), qm::panel::Yellow);
             // Good pictures again: the camera is restored, once, and its lamp is lime.
             cam.setMode("pic");
             ASSERT_TRUE(waitFor([&] { return s.restored() == 1; }, 10000));
             NetStation::run(300);
             s.form->T_FrameStoreTimer();
             EXPECT_EQ(s.ch(0).lamp(), qm::panel::Lime);
             EXPECT_EQ(s.restored(), 1);
             EXPECT_EQ(s.lostAll(), 1);
         }},
        // Given up after 14 ticks and asked again: one lost line for all the tries.
        {"never answers", "hang",
         [](NetStation &s, Camera &cam) {
             const int from = cam.requests().size();
             ASSERT_TRUE(waitFor([&] { return cam.requests().size() >= from + 3; }, 10000));
             EXPECT_EQ(s.lostWith("0"), 1);
             EXPECT_EQ(s.lostAll(), 1);
         }},
        {"body stalls", "stall",
         [](NetStation &s, Camera &cam) {
             const int from = cam.requests().size();
             ASSERT_TRUE(waitFor([&] { return cam.requests().size() >= from + 3; }, 10000));
             EXPECT_EQ(s.lostWith("0"), 1);
             EXPECT_EQ(s.lostAll(), 1);
             EXPECT_EQ(s.ch(0).PictureSerial, 0u);
         }},
        {"gone and back", "pic",
         [](NetStation &s, Camera &cam) {
             ASSERT_TRUE(waitFor([&] { return s.ch(0).PictureSerial >= 3; }));
             const int port = cam.port;
             cam.stop();
             ASSERT_TRUE(waitFor([&] { return s.lostWith("0") == 1; }));
             // The lamp stays yellow across frame stores.
             NetStation::run(300);
             for (int i = 0; i < 3; ++i)
                 s.form->T_FrameStoreTimer();
             EXPECT_EQ(s.ch(0).lamp(), qm::panel::Yellow);
             EXPECT_EQ(s.lostAll(), 1);
             // So the lost camera holds back no alarm of its group: channel 1's goes through.
             s.form->System->setValue("RBm_group", "True");
             s.form->System->setValue("CB_Gcam0", "2");
             s.form->System->setValue("CB_Gcam1", "2");
             s.form->CamMotion(1 + qm::MOTION_WPARAM_BASE, 100);
             EXPECT_EQ(s.ch(1).MotionAlarmCount, 1);
             s.form->System->setValue("RBm_group", "False");
             cam.start(port);
             ASSERT_TRUE(waitFor([&] { return s.restored() == 1; }, 10000));
             NetStation::run(300);
             EXPECT_EQ(s.ch(0).lamp(), qm::panel::Lime);
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        NetStation t((QByteArray("netcam-single-") + r.name).constData());
        cam.setMode(r.mode);
        t.startChannel(0, ipRows(cam.base(), "/switch"));
        r.check(t, cam);
        t.form->StopIpCam(0);
        if (cam.proc->state() == QProcess::NotRunning)
            cam.start(0);
    }
}

// A camera that has given no picture since its start is lost as one whose pictures
// stopped: within the loss time (14 watchdog ticks) one lost line, and its lamp stays
// yellow through the frame stores; its retries go on and say nothing more; its first
// picture logs the restored line and turns the lamp lime. A stream that breaks right
// after its status line is one loss too, however often it is asked again: its status
// line restores nothing.
TEST(NetCam, ACameraWithoutPicturesIsLostOnce)
{
    NetStation s("netcam-nopicture");
    Camera cam(s.tmp.path());
    // A camera that is down when its channel starts, and comes up later.
    QDir(s.tmp.path()).mkpath("later");
    Camera later(s.tmp.path() + "/later");
    const int laterPort = later.port;
    later.stop();
    struct Case {
        const char *name;
        bool stream;
        const char *mode;    // what the camera does (nullptr: the camera that is down)
        const char *address; // nullptr: the camera's own
        const char *code;    // the lost line's error code
        const char *why;     // and its reason
    };
    const Case cases[] = {
        {"down at start", false, nullptr, nullptr, "0", "log_camlost_refused"},
        {"empty address", true, "stream", "", "0", "log_camlost_address"},
        {"a host that does not exist", false, "pic", "http://no-such-camera.invalid", "0", "log_camlost_host"},
        {"never answers", false, "hang", nullptr, "0", "log_camlost_timeout"},
        {"accepts and says nothing", true, "hang", nullptr, "0", "log_camlost_timeout"},
        {"a picture that never ends", false, "stall", nullptr, "0", "log_camlost_stalled"},
        {"no boundary", true, "noparts/noboundary", nullptr, "90001", "log_camlost_stalled"},
        {"a changed boundary", true, "noparts/changed", nullptr, "90001", "log_camlost_stalled"},
        {"one endless part", true, "noparts/endless", nullptr, "90001", "log_camlost_stalled"},
        {"breaks after its status line", true, "close/0", nullptr, "90001", "log_camlost_ended"},
    };
    auto lost = [&](int n) {
        int k = 0;
        for (const auto &r : s.logRows())
            k += r.second.contains(s.text("msg_camera_lost") + QString::number(n) + " (");
        return k;
    };
    auto lostWith = [&](int n, const char *code, const char *why) {
        for (const auto &r : s.logRows())
            if (r.second.contains(s.text("msg_camera_lost") + QString::number(n) + " (") && r.first == 3)
                return r.second.endsWith(QString("- Err ") + code + ": " + s.text(why));
        return false;
    };
    auto restored = [&](int n) {
        int k = 0;
        for (const auto &r : s.logRows())
            k += r.second.endsWith(s.text("msg_camera_restored") + QString::number(n));
        return k;
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Channel &ch = s.ch(n);
        const bool own = c.mode && !c.address; // the scripted camera answers its requests
        if (c.mode)
            cam.setMode(c.mode);
        const QString address = c.address ? QString::fromLatin1(c.address)
                                          : c.mode ? cam.base() : "http://127.0.0.1:" + QString::number(laterPort);
        const int from = cam.requests().size();
        s.startChannel(n, c.stream ? ipRows(address, QString(), "/switch") : ipRows(address, "/switch"));
        bool ok = waitFor([&] { return lost(n) == 1; }, 15000);
        if (!ok)
            dump(s, cam);
        ASSERT_TRUE(ok);
        EXPECT_TRUE(lostWith(n, c.code, c.why));
        s.form->T_FrameStoreTimer();
        EXPECT_EQ(ch.lamp(), qm::panel::Yellow);

        // The retries go on and say nothing.
        if (own)
            ASSERT_TRUE(waitFor([&] { return cam.requests().size() >= from + 4; }, 20000));
        else
            NetStation::run(40 * TICK_MS);
        EXPECT_EQ(lost(n), 1);
        EXPECT_EQ(restored(n), 0);
        s.form->T_FrameStoreTimer();
        EXPECT_EQ(ch.lamp(), qm::panel::Yellow);
        EXPECT_EQ(ch.PictureSerial, 0u);

        // The first picture: restored, lime.
        if (own) {
            cam.setMode(c.stream ? "stream" : "pic");
        } else if (!c.mode) {
            later.setMode("pic");
            later.start(laterPort);
        }
        if (own || !c.mode) {
            ok = waitFor([&] { return restored(n) == 1; }, 20000);
            if (!ok)
                dump(s, own ? cam : later);
            ASSERT_TRUE(ok);
            EXPECT_GT(ch.PictureSerial, 0u);
            s.form->T_FrameStoreTimer();
            EXPECT_EQ(ch.lamp(), qm::panel::Lime);
            EXPECT_EQ(lost(n), 1);
        }
        s.form->StopIpCam(n);
        ++n;
    }
}

TEST(NetCam, Streams)
{
    NetStation s("netcam-stream");
    Camera cam(s.tmp.path());
    auto start = [&](const QByteArray &mode) {
        cam.setMode(mode);
        s.startChannel(0, ipRows(cam.base(), QString(), "/switch"));
    };
    {
        SCOPED_TRACE("normal");
        start("stream");
        ASSERT_TRUE(waitFor([&] { return s.ch(0).PictureSerial >= 10; }));
        ASSERT_TRUE(waitFor([&] { return s.ch(0).V->connected(); }));
        EXPECT_EQ(s.ch(0).lamp(), qm::panel::Lime);
        EXPECT_EQ(s.lostAll(), 0);
    }
    {
        SCOPED_TRACE("401, good streams that end, 401 again");
        start("err/401");
        ASSERT_TRUE(waitFor([&] { return s.lostWith("401") == 1; }));
        const int restored = s.restored();
        NetStation::run(40 * TICK_MS);
        EXPECT_EQ(s.lostWith("401"), 1);
        EXPECT_EQ(s.restored(), restored);
        // Each stream's pictures restore the camera, and its end loses it again.
        cam.setMode("close/5");
        ASSERT_TRUE(waitFor([&] { return s.restored() >= restored + 2; }));
        EXPECT_GE(s.lostWith("90001"), 1);
        // The 401 answers after the last stream's end are the same loss: no line.
        cam.setMode("err/401");
        const int from = cam.requests().size();
        ASSERT_TRUE(waitFor([&] { return cam.requests().size() >= from + 3; }, 10000));
        const int lost = s.lostAll(), back = s.restored();
        EXPECT_TRUE(s.ch(0).CameraLost);
        NetStation::run(40 * TICK_MS);
        EXPECT_EQ(s.lostAll(), lost);
        EXPECT_EQ(s.restored(), back);
        EXPECT_EQ(s.lostWith("401"), 1);
        EXPECT_EQ(s.ch(0).lamp(), qm::panel::Yellow);
    }
    {
        SCOPED_TRACE("the camera closes");
        const int lost = s.lostWith("90001");
        start("close/3");
        ASSERT_TRUE(waitFor([&] { return s.lostWith("90001") >= lost + 2; }));
        const int requests = cam.requests().size();
        ASSERT_TRUE(waitFor([&] { return cam.requests().size() > requests; }, 5 * TICK_MS + 2000));
    }
    {
        SCOPED_TRACE("a stall");
        const int lost = s.lostWith("90001");
        start("stallstream");
        ASSERT_TRUE(waitFor([&] { return s.lostWith("90001") == lost + 1; }));
    }
    {
        SCOPED_TRACE("stopped and started again");
        // The serial goes on from the cases before: count this stream's own pictures, so
        // the restored line of its first one is in before the counts are read.
        const quint64 before = s.ch(0).PictureSerial;
        start("stream");
        ASSERT_TRUE(waitFor([&] { return s.ch(0).PictureSerial >= before + 3; }));
        const int port = cam.port;
        const int lost = s.lostWith("90001"), restored = s.restored();
        // The camera comes back with a stream that brings no picture.
        cam.setMode("bad/1000000");
        cam.stop();
        ASSERT_TRUE(waitFor([&] { return s.lostWith("90001") == lost + 1; }));
        // Counted while nothing listens: the stream may be asked for as soon as it starts.
        const int requests = cam.requests().size();
        cam.start(port);
        ASSERT_TRUE(waitFor([&] { return cam.requests().size() > requests; }, 10000));
        NetStation::run(500);
        // Nothing that passes by turns the lamp lime while no picture came back: the
        // stream's start, the frame store, a quiet motion report, a disarm.
        s.form->T_FrameStoreTimer();
        s.form->CamMotion(0 + qm::MOTION_WPARAM_BASE, 0);
        s.ch(0).P_arm->setColor(QColor(qm::panel::Blue));
        s.form->P_arm0Click(s.ch(0).P_arm);
        EXPECT_EQ(s.ch(0).lamp(), qm::panel::Yellow);
        EXPECT_EQ(s.restored(), restored);
        // Pictures again: restored once, lime.
        cam.setMode("stream");
        cam.stop();
        cam.start(port);
        ASSERT_TRUE(waitFor([&] { return s.restored() == restored + 1; }, 10000));
        const quint64 serial = s.ch(0).PictureSerial;
        ASSERT_TRUE(waitFor([&] { return s.ch(0).PictureSerial > serial; }));
        s.form->T_FrameStoreTimer();
        EXPECT_EQ(s.ch(0).lamp(), qm::panel::Lime);
    }
    {
        SCOPED_TRACE("bad parts");
        quint64 serial = s.ch(0).PictureSerial;
        start("bad/24");
        ASSERT_TRUE(waitFor([&] { return s.ch(0).PictureSerial >= serial + 3; }));
        EXPECT_EQ(s.lostWith("900002"), 0);
        serial = s.ch(0).PictureSerial;
        start("bad/40");
        ASSERT_TRUE(waitFor([&] { return s.ch(0).PictureSerial >= serial + 3; }));
        EXPECT_EQ(s.lostWith("900002"), 1);
    }
}

TEST(NetCam, RedirectsAndLogins)
{
    NetStation s("netcam-redirect");
    Camera cam(s.tmp.path());
    Camera other(s.tmp.path() + "/..", 0);
    Rows rows = ipRows(cam.base(), "/redir/2");
    rows.emplace_back("IPCAM_USER", "bob");
    rows.emplace_back("IPCAM_PASS", "secretpw");
    s.startChannel(0, rows);
    ASSERT_TRUE(waitFor([&] { return s.ch(0).PictureSerial >= 1; }));
    s.form->StopIpCam(0);
    const QString basic = "Basic " + QByteArray("bob:secretpw").toBase64();
    for (const QString &line : cam.requests())
        EXPECT_TRUE(line.contains(basic)) << line.toStdString();

    // Another port of the same host gets no login.
    rows = ipRows(cam.base(), "/other/" + QString::number(other.port));
    rows.emplace_back("IPCAM_USER", "bob");
    rows.emplace_back("IPCAM_PASS", "secretpw");
    s.startChannel(1, rows);
    ASSERT_TRUE(waitFor([&] { return s.ch(1).PictureSerial >= 1; }));
    s.form->StopIpCam(1);
    ASSERT_FALSE(other.requests().isEmpty());
    for (const QString &line : other.requests())
        EXPECT_FALSE(line.contains("Basic")) << line.toStdString();

    // A sixth redirect is not followed.
    s.startChannel(2, ipRows(cam.base(), "/redir/5"));
    ASSERT_TRUE(waitFor([&] { return s.lostAll() >= 1; }));
    EXPECT_EQ(s.ch(2).PictureSerial, 0u);
}

TEST(NetCam, PasswordInTheAddressIsNeverShown)
{
    NetStation s("netcam-password");
    Camera cam(s.tmp.path());
    s.startChannel(0, ipRows("http://bob:secretpw@127.0.0.1:" + QString::number(cam.port), "/err/401"));
    const bool ok = waitFor([&] { return s.lostWith("401") == 1; });
    if (!ok)
        dump(s, cam);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(s.logged("(http://127.0.0.1:" + QString::number(cam.port) + "/err/401)"));
    for (const auto &r : s.logRows())
        EXPECT_FALSE(r.second.contains("secretpw")) << r.second.toStdString();
    EXPECT_FALSE(s.form->logView()->toPlainText().contains("secretpw"));
    // The camera did get the login.
    EXPECT_TRUE(cam.requests().first().contains("Basic " + QByteArray("bob:secretpw").toBase64()));
}

TEST(NetCam, RestartInactiveAndDeviceProfilesStopTheClient)
{
    NetStation s("netcam-restart");
    Camera cam(s.tmp.path());
    // A restart with a new address: the pictures of the new one come.
    s.startChannel(0, ipRows(cam.base(), QString(), "/stream"));
    ASSERT_TRUE(waitFor([&] { return s.ch(0).PictureSerial >= 3; }));
    s.startChannel(0, ipRows(cam.base(), QString(), "/streamb"));
    ASSERT_TRUE(waitFor([&] { return s.ch(0).PictureSerial >= 3 && netcamtest::levelOf(s.ch(0).currentPicture()) > 150; }));

    auto stops = [&](const char *what) {
        SCOPED_TRACE(what);
        NetStation::run(200);
        const quint64 serial = s.ch(0).PictureSerial;
        const int requests = cam.requests().size();
        NetStation::run(40 * TICK_MS);
        EXPECT_EQ(s.ch(0).PictureSerial, serial);
        EXPECT_EQ(cam.requests().size(), requests);
    };
    Rows inactive = ipRows(cam.base(), QString(), "/stream");
    inactive.emplace_back("ACTIVE", "False");
    s.startChannel(0, inactive);
    stops("inactive profile");

    s.startChannel(0, ipRows(cam.base(), "/pic"));
    ASSERT_TRUE(waitFor([&] { return s.ch(0).PictureSerial >= 3; }));
    s.startChannel(0, channeltest::profileText({}).isEmpty() ? Rows{} : Rows{{"CAM_TYPE", "0"}});
    stops("capture-device profile");
}

TEST(NetCamPage, ModelListPathsAndFrameInterval)
{
    NetStation s("netcam-models");
    TFormMain &f = *s.form;
    auto *models = f.CB_IPcamModel;
    ASSERT_TRUE(models);
    ASSERT_GE(models->count(), 3);
    EXPECT_EQ(models->itemText(0), "Other Camera");
    // The tab is a page of the camera settings' page control.
    auto *pages = f.Find<platform::TPageControl>("PGC_camtype");
    ASSERT_TRUE(pages);
    EXPECT_GE(pages->indexOf(f.Find<QWidget>("Tab_camtype_ip")), 0);
    EXPECT_EQ(f.Find<TEdit>("E_ipcam_pass")->echoMode(), QLineEdit::Password);

    auto *vid = f.Find<TEdit>("E_ipcam_vidURL");
    auto *pix = f.Find<TEdit>("E_ipcam_pixURL");
    models->setCurrentIndex(1);
    EXPECT_FALSE(vid->text().isEmpty() && pix->text().isEmpty());
    for (TEdit *e : {vid, pix}) {
        EXPECT_TRUE(e->isReadOnly());
        EXPECT_EQ(e->palette().color(QPalette::Base), QColor(128, 0, 255));
    }
    models->setCurrentIndex(0);
    for (TEdit *e : {vid, pix}) {
        EXPECT_FALSE(e->isReadOnly());
        EXPECT_EQ(e->palette().color(QPalette::Base), QColor(Qt::white));
    }
    // Typing in one path field empties the other (the keys in detail: the centre's keys).
    struct Key {
        TEdit *typedIn, *emptied;
    } keys[] = {{pix, vid}, {vid, pix}};
    for (const Key &k : keys) {
        k.emptied->setText("/something");
        QTest::keyClick(k.typedIn, Qt::Key_A);
        EXPECT_TRUE(k.emptied->text().isEmpty());
    }
    // The slider sets the frame interval of the camera shown on the page at once.
    f.CamsetControl = "V3";
    f.Find<platform::TTrackBar>("TB_ipcam_FPI")->setValue(325);
    EXPECT_EQ(s.ch(3).T_Frame->interval(), 325);
    // Its number shows beside it.
    EXPECT_EQ(f.Find<QLabel>("L_ipcam_fpi_value")->text(), "325");
}

TEST(NetCamPage, PreviewWaitsForAPictureOfItsOwnRequest)
{
    NetStation s("netcam-preview");
    Camera cam(s.tmp.path());
    TFormMain &f = *s.form;
    QStringList boxes;
    platform::Prompt::setObserver([&](const QString &text, QMessageBox::StandardButton) { boxes << text; });
    // The channel shows camera A.
    s.startChannel(0, ipRows(cam.base(), QString(), "/stream"));
    ASSERT_TRUE(waitFor([&] { return s.ch(0).PictureSerial >= 2; }));
    f.CamsetControl = "V0";
    auto *preview = f.ipCamPreview();
    preview->wait.setInterval(1500);
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const QString dead = "http://127.0.0.1:" + QString::number(probe.serverPort());
    probe.close();
    f.Find<TEdit>("E_ipcam_addr")->setText(dead);
    f.Find<TEdit>("E_ipcam_vidURL")->clear();
    f.Find<TEdit>("E_ipcam_pixURL")->setText("/pic");
    f.SB_IPcamPreviewClick();
    ASSERT_TRUE(waitFor([&] { return !boxes.isEmpty(); }));
    EXPECT_TRUE(boxes.first().startsWith(s.text("msg_ipcam_fail")));
    EXPECT_TRUE(boxes.first().contains(dead));

    // A good address: done with a picture of its own (B, where the channel showed A).
    f.Find<TEdit>("E_ipcam_addr")->setText(cam.base());
    f.Find<TEdit>("E_ipcam_pixURL")->setText("/picb");
    f.SB_IPcamPreviewClick();
    ASSERT_TRUE(waitFor([&] { return !preview->running(); }));
    EXPECT_EQ(boxes.size(), 1);
    EXPECT_GT(netcamtest::levelOf(s.ch(0).currentPicture()), 150);
    EXPECT_TRUE(s.ch(0).V->connected());
    EXPECT_TRUE(s.ch(0).V->preview());
    platform::Prompt::setObserver({});
}

TEST(NetCam, RecordingFromTheProfile)
{
    NetStation s("netcam-record");
    Camera cam(s.tmp.path());
    Rows rows = ipRows(cam.base(), QString(), "/stream10");
    rows.emplace_back("RECORD", "True");
    s.startChannel(0, rows);
    // The first picture starts a named recording with its row.
    QString file;
    ASSERT_TRUE(waitFor([&] {
        const auto r = s.form->database().query("SELECT Type, File FROM Camera ORDER BY rowid");
        for (const auto &row : r)
            if (row[0].toString() == "M")
                file = row[1].toString();
        return !file.isEmpty();
    }));
    EXPECT_TRUE(s.form->isRecording(0));
    NetStation::run(3000);
    s.form->StopRec(s.ch(0).V);
    ASSERT_TRUE(waitFor([&] { return QFileInfo(file).size() > 0; }));
    NetStation::run(500);
    QProcess probe;
    probe.start("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries", "stream=r_frame_rate:format=duration",
                            "-of", "default=nw=1", file});
    ASSERT_TRUE(probe.waitForFinished(30000));
    const QString out = QString::fromUtf8(probe.readAllStandardOutput());
    EXPECT_TRUE(out.contains("r_frame_rate=15/1")) << out.toStdString();
    const double seconds = out.section("duration=", 1).section('\n', 0, 0).toDouble();
    EXPECT_GT(seconds, 2.0) << out.toStdString();
    EXPECT_LT(seconds, 5.0) << out.toStdString();
    QProcess decode;
    decode.start("ffmpeg", {"-v", "error", "-i", file, "-f", "null", "-"});
    ASSERT_TRUE(decode.waitForFinished(30000));
    EXPECT_TRUE(decode.readAllStandardError().isEmpty());
}

TEST(NetCam, FfmpegMjpegServer)
{
    NetStation s("netcam-ffmpeg");
    // The watchdog at its own pace: a large picture from a busy encoder may take longer
    // than 14 short ticks.
    s.form->TimeOut->setInterval(1000);
    for (QSize size : {QSize(640, 480), QSize(1280, 720)}) {
        SCOPED_TRACE(size.width());
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        const QString url = "http://127.0.0.1:" + QString::number(probe.serverPort());
        probe.close();
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", {"-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                QString("testsrc=size=%1x%2:rate=10").arg(size.width()).arg(size.height()), "-c:v",
                                "mjpeg", "-q:v", "5", "-f", "mpjpeg", "-listen", "1", url + "/"});
        ASSERT_TRUE(ffmpeg.waitForStarted(5000));
        NetStation::run(500);
        const quint64 serial = s.ch(0).PictureSerial;
        s.startChannel(0, ipRows(url, QString(), "/"));
        const bool ok = waitFor([&] { return s.ch(0).PictureSerial >= serial + 10; }, 15000);
        if (!ok) {
            for (const auto &r : s.logRows())
                fprintf(stderr, "log %d %s\n", r.first, qPrintable(r.second));
            fprintf(stderr, "ffmpeg: %s serial %llu -> %llu\n", ffmpeg.readAllStandardError().constData(),
                    (unsigned long long)serial, (unsigned long long)s.ch(0).PictureSerial);
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(s.ch(0).currentPicture().size(), size);
        // A busy machine may ask before ffmpeg listens: the pictures answer that loss.
        EXPECT_FALSE(s.ch(0).CameraLost);
        EXPECT_EQ(s.lostAll(), s.restored());
        s.form->StopIpCam(0);
        ffmpeg.kill();
        ffmpeg.waitForFinished(5000);
    }
}

// Several clients' streams at once: their pictures reach the GUI thread in batches, yet
// every client gets each part, in order after its body's begin and before its end, and
// then its request's end; a client that goes away mid-stream hears nothing more.
TEST(NetCam, ClientsOfSeveralCamerasGetEveryPartInOrder)
{
    NetStation s("netcam-clients");
    Camera cam(s.tmp.path());
    constexpr int Clients = 5, Parts = 30;
    struct Heard {
        QStringList events;
        int parts = 0;
        bool done = false;
    };
    std::vector<Heard> heard(Clients);
    std::vector<std::unique_ptr<qm::netcam::HttpCamClient>> clients;
    for (int i = 0; i < Clients; ++i) {
        auto c = std::make_unique<qm::netcam::HttpCamClient>();
        c->setObjectName("HTTP" + QString::number(i));
        Heard &h = heard[std::size_t(i)];
        QObject::connect(c.get(), &qm::netcam::HttpCamClient::docBegin, [&h](quint64) { h.events << "begin"; });
        QObject::connect(c.get(), &qm::netcam::HttpCamClient::part, [&h](quint64, const qm::netcam::Picture &p) {
            if (h.events.isEmpty() || h.events.last() != "parts")
                h.events << "parts";
            h.parts += p.ok() ? 1 : 0;
        });
        QObject::connect(c.get(), &qm::netcam::HttpCamClient::docEnd, [&h](quint64) { h.events << "end"; });
        QObject::connect(c.get(), &qm::netcam::HttpCamClient::requestDone,
                         [&h](quint64, int status, const qm::netcam::Picture &) {
                             h.events << "done " + QString::number(status);
                             h.done = true;
                         });
        clients.push_back(std::move(c));
    }
    for (auto &c : clients)
        c->get({cam.base() + "/close/" + QString::number(Parts), {}, {}, true, {}});
    // The last one goes away while its pictures come.
    ASSERT_TRUE(waitFor([&] { return heard.back().parts >= 3; }));
    clients.back().reset();
    const int partsAtEnd = heard.back().parts;
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(heard.begin(), heard.end() - 1, [](const Heard &h) { return h.done; });
    }, 20000));
    for (int i = 0; i + 1 < Clients; ++i) {
        SCOPED_TRACE(i);
        // A part is whole at the next boundary: the one the camera closes after is not.
        EXPECT_EQ(heard[std::size_t(i)].parts, Parts - 1);
        EXPECT_EQ(heard[std::size_t(i)].events, QStringList({"begin", "parts", "end", "done 200"}));
    }
    NetStation::run(300);
    EXPECT_EQ(heard.back().parts, partsAtEnd);
    EXPECT_FALSE(heard.back().done);
}

// The main window's ticks take the camera pictures: a picture waits for the next tick
// (deliverPosted) instead of waking the GUI thread, unless it has waited a quarter of a
// second; without the window the pictures wake it themselves again.
TEST(NetCam, PicturesWaitForTheTickThatTakesThem)
{
    using qm::netcam::HttpCamClient;
    QTemporaryDir camDir; // the camera outlives the window
    Camera cam(camDir.path());
    auto s = std::make_unique<NetStation>("netcam-paced");
    // No tick runs: only the pulls below and the quarter-second rule hand pictures on.
    s->form->Find<QTimer>(QStringLiteral("T_FrameStore"))->stop();
    auto client = std::make_unique<HttpCamClient>();
    int parts = 0;
    QObject::connect(client.get(), &HttpCamClient::part, [&](quint64, const qm::netcam::Picture &p) { parts += p.ok(); });
    client->get({cam.base() + "/stream", {}, {}, true, {}});
    ASSERT_TRUE(waitFor([&] { return parts >= 1; }, 10000));

    // How many times pictures came in the next ms milliseconds of events.
    auto batchesIn = [&](int ms) {
        QElapsedTimer t;
        t.start();
        int batches = 0, seen = parts;
        while (t.elapsed() < ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (parts != seen) {
                seen = parts;
                ++batches;
            }
        }
        return batches;
    };

    // Right after a pull, a tenth of a second of events hands nothing on, though the
    // camera sends 20 pictures a second; the next pull takes them at once.
    int checked = 0;
    for (int round = 0; round < 5 && checked < 2; ++round) {
        // A hand-on already on its way goes first.
        QCoreApplication::processEvents();
        HttpCamClient::deliverPosted();
        QElapsedTimer t;
        t.start();
        const int before = parts;
        const int during = batchesIn(100);
        if (t.elapsed() >= 200)
            continue; // too slow a machine to tell
        EXPECT_EQ(during, 0);
        // Without events only a pull hands pictures on.
        for (int i = 0; i < 40 && parts == before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            HttpCamClient::deliverPosted();
        }
        EXPECT_GT(parts, before);
        ++checked;
    }
    EXPECT_EQ(checked, 2);

    // With no pull at all the pictures still come, in batches at most a quarter of a
    // second apart (plus the time to the next picture).
    const int paced = batchesIn(1500);
    EXPECT_GE(paced, 3);
    EXPECT_LE(paced, 8);

    // Without the window, a picture wakes the GUI thread within its 40 ms period again.
    client.reset();
    s.reset();
    client = std::make_unique<HttpCamClient>();
    parts = 0;
    QObject::connect(client.get(), &HttpCamClient::part, [&](quint64, const qm::netcam::Picture &p) { parts += p.ok(); });
    client->get({cam.base() + "/stream", {}, {}, true, {}});
    ASSERT_TRUE(waitFor([&] { return parts >= 1; }, 10000));
    EXPECT_GE(batchesIn(1000), 10);
}

// A lost camera's lamp is yellow for as long as no pictures come, whether the camera was
// set up on the camera page (Preview, then Save, no restart) or started from its profile,
// armed with motion reported from its last pictures or not armed; when its pictures come
// back, the restored line is logged and the lamp turns lime.
TEST(NetCam, ALostCameraStaysYellowUntilItsPicturesReturn)
{
    NetStation s("netcam-lostlamp");
    Camera cam(s.tmp.path());
    TFormMain &f = *s.form;
    struct Case {
        const char *name;
        bool page;   // set up on the camera page, else from its profile
        bool armed;  // armed, and motion reported from its last pictures
        bool stream; // an MJPEG stream, else single pictures
    };
    const Case cases[] = {
        {"page, armed, stream", true, true, true},
        {"page, unarmed, pictures", true, false, false},
        {"profile, armed, pictures", false, true, false},
        {"profile, unarmed, stream", false, false, true},
    };
    const int motion = 0 + qm::MOTION_WPARAM_BASE;
    int channel = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int n = channel++;
        Channel &ch = s.ch(n);
        cam.setMode(c.stream ? "stream" : "pic");
        if (c.page) {
            // As a user sets it up: the camera page, a blank channel (its first-run
            // profile), the network tab, its address and path, Preview, then Save.
            f.SB_camsetClick();
            CameraSetup &page = f.cameraSetup();
            auto *list = f.Find<QComboBox>("CB_camlist");
            page.CB_camlistDropDown();
            list->setCurrentIndex(n);
            page.CB_camlistChange();
            auto *types = f.Find<QTabWidget>("PGC_camtype");
            types->setCurrentWidget(f.Find<QWidget>("Tab_camtype_ip"));
            f.Find<TEdit>("E_ipcam_addr")->setText(cam.base());
            f.Find<TEdit>(c.stream ? "E_ipcam_vidURL" : "E_ipcam_pixURL")->setText("/switch");
            f.Find<TEdit>(c.stream ? "E_ipcam_pixURL" : "E_ipcam_vidURL")->clear();
            f.Find<QAbstractButton>("SB_IPcamPreview")->click();
            ASSERT_TRUE(waitFor([&] { return !f.ipCamPreview()->running() && ch.V->connected(); }));
            f.Find<QCheckBox>("CB_camset_armed")->setChecked(c.armed);
            f.Find<QAbstractButton>("SB_camset_save")->click();
            ASSERT_TRUE(f.Find<QWidget>("P_save")->isHidden());
        } else {
            Rows rows = c.stream ? ipRows(cam.base(), QString(), "/switch") : ipRows(cam.base(), "/switch");
            rows.emplace_back("ARMED", c.armed ? "True" : "False");
            s.startChannel(n, rows);
        }
        EXPECT_TRUE(ch.isNetworkCamera());
        const quint64 serial = ch.PictureSerial;
        ASSERT_TRUE(waitFor([&] { return ch.PictureSerial >= serial + 3; }));
        s.form->T_FrameStoreTimer();
        EXPECT_EQ(ch.lamp(), qm::panel::Lime);
        if (c.armed) {
            // Motion in its pictures: red, as for any channel.
            f.CamMotion(motion + n, 100);
            EXPECT_EQ(ch.lamp(), qm::panel::Red);
        }

        // The server stops: the lost line, and the lamp is yellow at once.
        const int lost = s.lostAll(), restored = s.restored();
        const int port = cam.port;
        cam.stop();
        ASSERT_TRUE(waitFor([&] { return s.lostAll() == lost + 1; }));
        EXPECT_EQ(ch.lamp(), qm::panel::Yellow);
        // It stays yellow while frame stores run, motion from its last pictures arrives
        // (armed) and the camera's retries find nobody.
        for (int i = 0; i < 15; ++i) {
            NetStation::run(4 * TICK_MS);
            if (c.armed)
                f.CamMotion(motion + n, 100);
            s.form->T_FrameStoreTimer();
            ASSERT_EQ(ch.lamp(), qm::panel::Yellow) << "sample " << i;
        }
        EXPECT_EQ(s.restored(), restored);

        // The server returns: first the restored line, then lime.
        cam.start(port);
        ASSERT_TRUE(waitFor([&] { return ch.lamp() != qm::panel::Yellow || s.restored() > restored; }, 15000));
        EXPECT_EQ(s.restored(), restored + 1);
        const quint64 back = ch.PictureSerial;
        ASSERT_TRUE(waitFor([&] { return ch.PictureSerial > back; }));
        s.form->T_FrameStoreTimer();
        EXPECT_EQ(ch.lamp(), qm::panel::Lime);
        f.StopIpCam(n);
        if (c.armed) {
            ch.P_arm->setColor(QColor(qm::panel::Blue));
            f.P_arm0Click(ch.P_arm);
        }
    }
}

// A network camera entered on the camera page and saved asks its camera for pictures at
// once and shows them in its tile, with or without a Preview first; a Save after the
// Preview of the same camera keeps the request running, one with another address starts
// a request for the saved one.
TEST(NetCamPage, ASavedCameraStartsWithoutARestart)
{
    NetStation s("netcam-saved");
    Camera cam(s.tmp.path());
    TFormMain &f = *s.form;
    struct Case {
        const char *name;
        bool stream;
        const char *previewed; // the path shown by Preview first (nullptr: no Preview)
        const char *saved;     // the path saved
        int level;             // the grey level of the saved camera's pictures
    };
    const Case cases[] = {
        {"pictures, no Preview", false, nullptr, "/pic", 40},
        {"stream, no Preview", true, nullptr, "/stream", 40},
        {"Preview of A, B saved", false, "/pic", "/picb", 210},
        {"Preview of a stream, saved as it is", true, "/stream10", "/stream10", 40},
    };
    auto requestsFor = [&](const QString &path) {
        int k = 0;
        for (const QString &line : cam.requests())
            k += line.startsWith(path + "|");
        return k;
    };
    int n = 4;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Channel &ch = s.ch(n);
        // A blank channel on the page, the network tab filled in.
        f.SB_camsetClick();
        CameraSetup &page = f.cameraSetup();
        auto *list = f.Find<QComboBox>("CB_camlist");
        page.CB_camlistDropDown();
        list->setCurrentIndex(n);
        page.CB_camlistChange();
        f.Find<QTabWidget>("PGC_camtype")->setCurrentWidget(f.Find<QWidget>("Tab_camtype_ip"));
        f.Find<TEdit>("E_ipcam_addr")->setText(cam.base());
        // A channel without a profile loads with "enabled" cleared: the user ticks it.
        f.Find<QCheckBox>("CB_camset_enable")->setChecked(true);
        TEdit *path = f.Find<TEdit>(c.stream ? "E_ipcam_vidURL" : "E_ipcam_pixURL");
        f.Find<TEdit>(c.stream ? "E_ipcam_pixURL" : "E_ipcam_vidURL")->clear();
        if (c.previewed) {
            path->setText(c.previewed);
            f.Find<QAbstractButton>("SB_IPcamPreview")->click();
            ASSERT_TRUE(waitFor([&] { return !f.ipCamPreview()->running() && ch.V->connected(); }));
        }
        path->setText(c.saved);
        const int before = requestsFor(c.saved);
        f.Find<QAbstractButton>("SB_camset_save")->click();
        ASSERT_TRUE(f.Find<QWidget>("P_save")->isHidden());
        EXPECT_TRUE(ch.isNetworkCamera());

        // The saved camera's pictures come and show in the tile.
        const quint64 serial = ch.PictureSerial;
        bool ok = waitFor([&] {
            return ch.PictureSerial >= serial + 3 && std::abs(netcamtest::levelOf(ch.currentPicture()) - c.level) < 30;
        }, 10000);
        if (!ok)
            dump(s, cam);
        ASSERT_TRUE(ok);
        if (!c.previewed || QByteArray(c.previewed) != c.saved) {
            EXPECT_GT(requestsFor(c.saved), before);
        }
        ASSERT_TRUE(waitFor([&] { return ch.V->connected() && !ch.V->preview(); }));
        EXPECT_TRUE(ch.F->isVisibleTo(ch.P));
        EXPECT_TRUE(ch.fillMode());
        s.form->T_FrameStoreTimer();
        EXPECT_EQ(ch.lamp(), qm::panel::Lime);
        if (c.previewed && QByteArray(c.previewed) == c.saved) {
            // The previewed stream went on: no second request.
            EXPECT_EQ(requestsFor(c.saved), before);
        }
        f.StopIpCam(n);
        ++n;
    }
}

// A GUI thread that does not run for two seconds (a stall of the process, as far as the
// camera's pictures go) finds at most a dozen of one camera's pictures waiting, the newest;
// the burst is not kept decoded all at once.
TEST(NetCam, AtMostADozenPicturesOfACameraWait)
{
    using qm::netcam::HttpCamClient;
    QTemporaryDir camDir;
    Camera cam(camDir.path());
    auto s = std::make_unique<NetStation>("netcam-burst");
    s->form->Find<QTimer>(QStringLiteral("T_FrameStore"))->stop();
    auto client = std::make_unique<HttpCamClient>();
    int parts = 0;
    QObject::connect(client.get(), &HttpCamClient::part, [&](quint64, const qm::netcam::Picture &p) { parts += p.ok(); });
    client->get({cam.base() + "/stream", {}, {}, true, {}});
    ASSERT_TRUE(waitFor([&] { return parts >= 1; }, 10000));
    QCoreApplication::processEvents();
    HttpCamClient::deliverPosted();
    const quint64 before = client->bytesReceived();
    const int partsBefore = parts;
    std::this_thread::sleep_for(std::chrono::seconds(2)); // 20 pictures a second keep coming
    HttpCamClient::deliverPosted();
    const int handed = parts - partsBefore;
    EXPECT_LE(handed, 12);
    EXPECT_GE(handed, 1);
    // Far more than that came meanwhile.
    EXPECT_GT(client->bytesReceived() - before, quint64(0));
    client.reset();
}
