// FTP upload of the queue, the periodic snapshots, the recording mirror (and the storage
// clean-up beside it) and the FTP switches, against a real FTP server on loopback.
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FtpsmsSupport.h"
#include "common/PanelColors.h"
#include "platform/capture/TVideoCapX.h"
#include "remote/FtpUpload.h"
#include "station/Storage.h"
#include "support/GuiGap.h"

using platform::TCheckBox;
using platform::TEdit;
using platform::TPanel;
using platform::TShapeButton;
using platform::TVideoCapX;
using testsupport::waitFor;

namespace {

// tls adds --tls to the server's arguments; throttle is passed as --throttle only when it is
// nonzero.
struct ServerOptions {
    bool tls = false;
    int throttle = 0; // bytes a second the server reads, 0 = no limit
};

// pyftpdlib on 127.0.0.1: user "cam", password "s3cret", home a folder of its own.
class FtpPeer {
public:
    // Starts ftp_server.py under python3 with a home folder, a command record and two switch
    // files. It then waits up to 20 s for the server to write its port into "<dir>/port". If the
    // file never appears, port_ stays 0, which the snapshot test catches with ASSERT_GT.
    FtpPeer(const QString &dir, ServerOptions o = {}) : dir_(dir)
    {
        QDir().mkpath(home());
        QStringList args = {ftpsms::script("ftp_server.py"), "--home", home(), "--port-file", dir + "/port",
                            "--record", record(), "--refuse-file", refuseFile(), "--flood-file", floodFile()};
        if (o.tls)
            args << "--tls";
        if (o.throttle)
            args << "--throttle" << QString::number(o.throttle);
        // The server's standard error goes straight into the test's output.
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc_.start("/usr/bin/python3", args);
        proc_.waitForStarted();
        waitFor([&] { return QFile::exists(dir + "/port"); }, 20000);
        QFile f(dir + "/port");
        if (f.open(QIODevice::ReadOnly))
            port_ = f.readAll().trimmed().toInt();
    }
    // Resumes the server with SIGCONT in case a test left it stopped with SIGSTOP, then kills it
    // and waits for it to end.
    ~FtpPeer()
    {
        ::kill(pid_t(proc_.processId()), SIGCONT);
        proc_.kill();
        proc_.waitForFinished();
    }
    int port() const { return port_; }
    QString home() const { return dir_ + "/home"; }
    QString record() const { return dir_ + "/record"; }
    QString refuseFile() const { return dir_ + "/refuse"; }
    QString floodFile() const { return dir_ + "/flood"; }
    // While on, every STOR is refused.
    void refuse(bool on) { mark(refuseFile(), on); }
    // While on, every connection is greeted without end.
    void flood(bool on) { mark(floodFile(), on); }
    void signal(int sig) { ::kill(pid_t(proc_.processId()), sig); }
    // Returns one entry per nonempty line of the record, and an empty list while the record does
    // not exist yet. The tests filter these lines by their "- " or "T " start.
    QStringList commands() const
    {
        QFile f(record());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    // A missing file reads as empty, so isEmpty() checks cannot tell a missing file from an empty
    // one.
    QByteArray file(const QString &name) const
    {
        QFile f(home() + "/" + name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    // The switch is whether the file exists. Opening it WriteOnly creates it empty, and it is
    // closed when f leaves its block.
    static void mark(const QString &file, bool on)
    {
        if (on) {
            QFile f(file);
            f.open(QIODevice::WriteOnly);
        } else {
            QFile::remove(file);
        }
    }

    QString dir_;
    QProcess proc_;
    int port_ = 0;
};

// The pixels depend only on the seed, so the same picture can be made again, and a new seed
// changes what a channel shows. Alpha is forced to 0xFF.
QImage noise(int seed, QSize size = QSize(320, 240))
{
    QImage img(size, QImage::Format_RGB32);
    QRandomGenerator gen{quint32(seed)};
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            img.setPixel(x, y, gen.generate() | 0xFF000000u);
    return img;
}

// Each byte is the low 8 bits of one generated value; the seed makes the bytes repeatable, so
// expected and uploaded content can be compared.
QByteArray randomBytes(int size, int seed)
{
    QByteArray b(size, Qt::Uninitialized);
    QRandomGenerator gen{quint32(seed)};
    for (char &c : b)
        c = char(gen.generate() & 0xFF);
    return b;
}

// Each test starts with a fresh form whose FTP and mirror timers are stopped. ftp is the form's
// uploader, and queue is its upload folder, "<CachePath>ftp/".
class FtpTest : public ftpsms::FormFixture {
protected:
    void SetUp() override
    {
        makeForm("ftp");
        ftp = form->ftpUpload();
        queue = form->CachePath + "ftp/";
    }

    // Points the FTP settings at the loopback server and its login, turns logging of server
    // replies on, and sets a 10-second interval.
    void useServer(const FtpPeer &peer, const QString &folder = "/", bool passive = true)
    {
        set("E_ftp_server", "127.0.0.1");
        set("E_ftp_port", QString::number(peer.port()));
        set("E_ftp_user", "cam");
        set("E_ftp_pass", "s3cret");
        set("E_ftp_folder", folder);
        set("CB_ftp_passive", passive ? "True" : "False");
        set("CB_ftp_log", "True");
        set("E_ftp_interval", "10");
    }

    // Binds channel n's capture control to pictures that `picture` gives.
    void connectChannel(int n, std::function<QImage()> picture)
    {
        // Waits up to 5 s for the first frame, so any snapshot taken after this has a picture.
        auto *v = form->Find<TVideoCapX>("V" + QString::number(n));
        v->setPictureSource(std::move(picture));
        v->setCaptureAudio(false);
        v->setConnected(true);
        ASSERT_TRUE(waitFor([&] { return !v->GetFrameAsHBITMAP().isNull(); }, 5000));
    }
    TPanel *ftpPanel(int n) { return form->Find<TPanel>("P_ftp" + QString::number(n)); }

    // One snapshot tick, waited for until its upload walk has ended.
    void tick(int ms = 30000)
    {
        // Because T_ftp is stopped, the test calls the slot directly and then waits for the upload
        // walk it starts.
        form->T_ftpTimer();
        ASSERT_TRUE(waitFor([&] { return !ftp->walking(); }, ms));
    }
    void drop(const QString &name, const QByteArray &bytes)
    {
        QFile f(queue + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // Sorted by name. Without QDir::Hidden, dot-named files such as ".~part-Ab12Cd" are not
    // listed.
    QStringList queueFiles() { return QDir(queue).entryList(QDir::Files, QDir::Name); }

    FtpUpload *ftp = nullptr;
    QString queue;
};

// ---------------------------------------------------------------------------------------

TEST_F(FtpTest, SnapshotModesFoldersAndDataConnections)
{
    // Each case runs two ticks against a fresh server and checks the stored file, the recorded FTP
    // commands and the log lines.
    const struct {
        const char *name;
        const char *folder; // on the server, below its root
        bool passive;
        bool append;
    } cases[] = {
        {"overwrite, passive", "/", true, false},
        {"overwrite, active", "/", false, false},
        {"append, passive", "/", true, true},
        {"append, active", "/", false, true},
        {"folder with a blank", "/two words/", true, false},
    };
    connectChannel(2, [] { return noise(1); });
    int run = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a server of its own, so the command record holds only this case's
        // commands.
        FtpPeer peer(tmp.path() + "/srv" + QString::number(run++));
        ASSERT_GT(peer.port(), 0);
        QDir().mkpath(peer.home() + c.folder);
        useServer(peer, c.folder, c.passive);
        TPanel *panel = ftpPanel(2);
        // Grey means off, and the tag picks append (1) or overwrite (0); the click must turn the
        // panel green.
        panel->setColor(QColor(0x808080));
        panel->setTag(c.append ? 1 : 0);
        form->P_ftp0Click(panel);
        ASSERT_EQ(panel->color(), QColor(0, 255, 0));
        const int before = logCount();

        tick();
        if (c.append)
            QTest::qWait(1100); // the second rename gets a later time stamp
        tick();

        const QString name = c.append ? "camera2_TIMECODE.jpg" : "camera2.jpg";
        const QString remote = QString(c.folder) + name;
        // mid(1) drops the folder's leading '/', because file() works relative to the server's
        // home.
        EXPECT_EQ(peer.file(QString(c.folder).mid(1) + name).size(), QFileInfo(peer.home() + remote).size());
        EXPECT_FALSE(peer.file(QString(c.folder).mid(1) + name).isEmpty());
        EXPECT_TRUE(queueFiles().isEmpty()) << queueFiles().join(",").toStdString();

        const QStringList cmds = peer.commands();
        // No CWD is sent: the folder goes into the STOR path itself.
        EXPECT_EQ(cmds.filter(QRegularExpression("^- CWD")).size(), 0);
        // At least one STOR per tick.
        EXPECT_GE(cmds.filter("- STOR " + remote).size(), 2) << cmds.join("\n").toStdString();
        EXPECT_EQ(cmds.filter("- TYPE I").size() >= 1, true);
        // Passive mode must use only EPSV or PASV, and active mode only EPRT or PORT.
        EXPECT_EQ(cmds.filter(QRegularExpression("^- (EPSV|PASV)")).isEmpty(), !c.passive);
        EXPECT_EQ(cmds.filter(QRegularExpression("^- (EPRT|PORT)")).isEmpty(), c.passive);
        // No recorded line holds the password after PASS.
        EXPECT_EQ(cmds.filter("PASS s3cret").size(), 0);
        EXPECT_EQ(cmds.filter("- USER cam").size(), 1) << "one session for both ticks";

        const QStringList lines = logLines(before);
        // Each tick logs its upload line exactly once.
        EXPECT_EQ(countContaining(lines, "FTP upload: " + remote + " ..."), 2);
        // With reply logging on, the server's 226 reply appears at grade 0.
        EXPECT_GT(countContaining(lines, "0|FTP: 226"), 0);
        if (c.append) {
            EXPECT_EQ(cmds.filter("- RNFR " + remote).size(), 2);
            // The first rename finds no earlier picture: only logged.
            EXPECT_EQ(countContaining(lines, "3|FTP error, code 550"), 1) << lines.join("\n").toStdString();
            const QStringList stamped =
                QDir(peer.home() + c.folder).entryList({"camera2_??????_??????.jpg"}, QDir::Files);
            EXPECT_EQ(stamped.size(), 1);
        } else {
            EXPECT_EQ(countContaining(lines, "FTP error"), 0) << lines.join("\n").toStdString();
        }
        // Switches channel 2 off before the next case.
        form->P_ftp0Click(panel); // off again
    }
}

TEST_F(FtpTest, RefusedStoreKeepsTheFileForTheNextTick)
{
    FtpPeer peer(tmp.path() + "/srv");
    useServer(peer);
    const QByteArray clip = randomBytes(50000, 3);
    drop("V1_240102_101010.avi", clip);
    drop("V1_240102_101010.jpg", "picture");
    drop(".~part-Ab12Cd", "a copy a crash cut short"); // a producer's temporary name
    peer.refuse(true);
    const int before = logCount();
    tick();
    // One 553 refusal for each of the two real files; the dot-named file is not sent.
    EXPECT_EQ(countContaining(logLines(before), "3|FTP error, code 553"), 2);
    EXPECT_EQ(queueFiles().size(), 2) << "both files stay, under their in-flight names";
    EXPECT_TRUE(peer.file("V1_240102_101010.avi").isEmpty());

    peer.refuse(false);
    tick();
    EXPECT_EQ(peer.file("V1_240102_101010.avi"), clip);
    EXPECT_EQ(peer.file("V1_240102_101010.jpg"), QByteArray("picture"));
    EXPECT_TRUE(queueFiles().isEmpty());
    // The producer's temporary file is neither sent nor removed.
    EXPECT_TRUE(QFile::exists(queue + ".~part-Ab12Cd"));
    // Pictures go before clips.
    const QStringList stores = peer.commands().filter("STOR");
    ASSERT_EQ(stores.size(), 4);
    EXPECT_TRUE(stores[2].endsWith(".jpg"));
    EXPECT_TRUE(stores[3].endsWith(".avi"));
}

TEST_F(FtpTest, GreetingWithoutEndIsCutInTheLogAndTheUploadGoesOnceTheServerRecovers)
{
    FtpPeer peer(tmp.path() + "/srv");
    useServer(peer); // "Log server response" on
    drop("V3_240102_101010.jpg", "picture");
    peer.flood(true);
    // Every line written under reply logging starts with this text.
    const QString prefix = form->LangText("log_ftp_log");
    // The texts must not be empty, or the counts below could match lines they were not meant to.
    for (const char *key : {"log_reply_cut", "log_session_cut", "log_reply_endless", "log_mail_rest"})
        EXPECT_FALSE(form->LangText(key).trimmed().isEmpty()) << key; // the installed texts
    // Every tick alike: the first lines of the greeting, the cut said once, the session
    // given up, the file kept; and the window's thread never stopped for long (the
    // fault gave seconds).
    for (int run = 1; run <= 2; ++run) {
        const int before = logCount();
        // Measures the longest time the GUI thread went without running during the tick.
        testsupport::GuiGapMeter gaps;
        tick();
        EXPECT_LT(gaps.longestMs(), 1000) << run;
        const QStringList rows = logLines(before);
        // Exactly 20 greeting lines are logged before the cut notice.
        EXPECT_EQ(countContaining(rows, "0|" + prefix + "220-"), 20) << run << rows.join("\n").toStdString();
        EXPECT_EQ(rows.count("0|" + prefix + form->LangText("log_reply_cut")), 1) << run;
        EXPECT_EQ(rows.count("3|" + form->LangText("log_reply_endless") + "500"), 1) << run;
        EXPECT_EQ(rows.count("3|" + form->LangText("log_ftp_err") + "8"), 1) << run;
        // The whole tick adds at most 30 log rows, however long the server keeps greeting.
        EXPECT_LE(rows.size(), 30) << run;
        EXPECT_EQ(queueFiles().size(), 1) << run;
    }
    // One flooded greeting per tick, and no file was sent during the flood.
    EXPECT_EQ(peer.commands().filter("(flooded greeting)").size(), 2);
    EXPECT_TRUE(peer.commands().filter("STOR").isEmpty());

    peer.flood(false);
    // Two ticks with one STOR between them: once sent, the file leaves the queue and is not sent
    // again.
    tick();
    tick();
    EXPECT_EQ(peer.file("V3_240102_101010.jpg"), QByteArray("picture"));
    EXPECT_EQ(peer.commands().filter("STOR").size(), 1);
    EXPECT_TRUE(queueFiles().isEmpty());
}

TEST_F(FtpTest, StalledServerFailsAfterTheLimitAndTheFileStays)
{
    // The server reads 200000 bytes a second, so the 3000000-byte clip would take about 15 s; the
    // stall limit is set to 2 s.
    FtpPeer peer(tmp.path() + "/srv", {false, 200000});
    useServer(peer);
    ftp->setStallSeconds(2);
    const QByteArray clip = randomBytes(3000000, 4);
    drop("V0_240102_101010.avi", clip);
    const int before = logCount();
    // Started without waiting, so the server can be frozen in the middle of the transfer.
    form->T_ftpTimer();
    ASSERT_TRUE(waitFor([&] { return !peer.commands().filter("STOR").isEmpty(); }, 10000));
    QTest::qWait(300);
    // After some data has flowed, SIGSTOP freezes the server; nothing moves, so the 2-second stall
    // limit ends the walk.
    peer.signal(SIGSTOP);
    ASSERT_TRUE(waitFor([&] { return !ftp->walking(); }, 30000));
    // Resumed so that the next tick can finish.
    peer.signal(SIGCONT);
    EXPECT_EQ(countContaining(logLines(before), "3|FTP error, code"), 1) << logLines(before).join("\n").toStdString();
    ASSERT_EQ(queueFiles().size(), 1);
    // The file is kept at full size. Its name may be the in-flight one, so it is looked up through
    // queueFiles().
    EXPECT_EQ(QFileInfo(queue + queueFiles()[0]).size(), clip.size());

    ftp->setStallSeconds(30);
    // With a 30-second limit, the roughly 15-second transfer completes; the wait allows 60 s.
    tick(60000);
    EXPECT_TRUE(queueFiles().isEmpty());
    EXPECT_EQ(peer.file("V0_240102_101010.avi"), clip);
}

TEST_F(FtpTest, SnapshotReplacedDuringItsUploadGoesAtTheNextTick)
{
    // Large pictures, read slowly by the server: each store takes seconds.
    FtpPeer peer(tmp.path() + "/srv", {false, 200000});
    useServer(peer);
    QImage shown = noise(10, QSize(1280, 960));
    // The lambda captures shown by reference, so assigning a new picture changes what the channel
    // delivers.
    connectChannel(0, [&] { return shown; });
    auto *v = form->Find<TVideoCapX>("V0");
    form->P_ftp0Click(ftpPanel(0));

    form->T_ftpTimer();
    // The tick only starts the walk, which is still running when T_ftpTimer returns.
    ASSERT_TRUE(ftp->walking());
    ASSERT_TRUE(waitFor([&] { return !peer.commands().filter("STOR").isEmpty(); }, 10000));
    // During its upload the snapshot sits in the queue under FtpUpload::inFlightName. Its bytes
    // are kept so they can be compared with the server's copy.
    const QByteArray first = [&] {
        QFile f(queue + FtpUpload::inFlightName("camera0.jpg"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    ASSERT_FALSE(first.isEmpty()) << queueFiles().join(",").toStdString() << logLines().join("\n").toStdString();

    // Waits until the channel delivers the new picture, judged by one pixel.
    const QRgb before = v->GetFrameAsHBITMAP().pixel(5, 5);
    shown = noise(11, QSize(1280, 960));
    ASSERT_TRUE(waitFor([&] { return v->GetFrameAsHBITMAP().pixel(5, 5) != before; }, 5000));
    form->T_ftpTimer(); // busy: the new snapshot is written and waits
    ASSERT_TRUE(waitFor([&] { return !ftp->walking(); }, 60000));
    // The upload in progress finishes with the first picture. The newer snapshot waits under the
    // plain name and goes at the next tick.
    EXPECT_EQ(peer.file("camera0.jpg"), first);
    ASSERT_EQ(queueFiles(), QStringList{"camera0.jpg"});
    QFile second(queue + "camera0.jpg");
    ASSERT_TRUE(second.open(QIODevice::ReadOnly));
    const QByteArray secondBytes = second.readAll();
    EXPECT_NE(secondBytes, first);
    tick(60000);
    EXPECT_EQ(peer.file("camera0.jpg"), secondBytes);

    // The panel switched off: the waiting snapshot is removed at the next tick.
    form->P_ftp0Click(ftpPanel(0));
    // No wait is needed: the queue is empty as soon as the tick returns.
    form->T_ftpTimer();
    EXPECT_TRUE(queueFiles().isEmpty());
}

TEST_F(FtpTest, MasterDisarmedStopsSnapshotsButNotTheQueue)
{
    FtpPeer peer(tmp.path() + "/srv");
    useServer(peer);
    // If the form has no P_arm panel, the test makes one with that name, so it can set the master
    // state through the colour: red here, blue for armed.
    auto *master = form->Find<TPanel>("P_arm");
    if (!master) {
        master = new TPanel(form.get());
        master->setObjectName("P_arm");
    }
    master->setColor(QColor(255, 0, 0));
    connectChannel(0, [] { return noise(5); });
    form->P_ftp0Click(ftpPanel(0));
    drop("V0_240102_101010.jpg", "alarm picture");
    tick();
    // While disarmed, the alarm picture goes and the channel's snapshot does not.
    EXPECT_EQ(peer.file("V0_240102_101010.jpg"), QByteArray("alarm picture"));
    EXPECT_TRUE(peer.file("camera0.jpg").isEmpty());
    EXPECT_TRUE(queueFiles().isEmpty());

    master->setColor(QColor(0, 0, 255)); // armed
    tick();
    EXPECT_FALSE(peer.file("camera0.jpg").isEmpty());

    // A connected channel without a picture yet: its snapshot fails and is logged.
    auto *v5 = form->Find<TVideoCapX>("V5");
    // The source gives a null image, so the channel is connected yet has no frame.
    v5->setPictureSource([] { return QImage(); });
    v5->setConnected(true);
    form->P_ftp0Click(ftpPanel(5));
    ASSERT_EQ(ftpPanel(5)->color(), QColor(0, 255, 0));
    const int before = logCount();
    tick();
    // The failed frame gives exactly one grade-1 line.
    EXPECT_EQ(countContaining(logLines(before), "1|" + form->LangText("log_fail_frame")), 1);
    EXPECT_TRUE(ftpPanel(5)->color() == QColor(0, 255, 0)) << "the channel stays on";
}

TEST_F(FtpTest, WithoutServerNothingGoesAndNothingIsDeleted)
{
    FtpPeer peer(tmp.path() + "/srv");
    useServer(peer);
    set("E_ftp_server", "");
    connectChannel(0, [] { return noise(6); });
    form->P_ftp0Click(ftpPanel(0));
    drop("V0_240102_101010.jpg", "alarm picture");
    drop("camera3.jpg", "old snapshot of a channel now off");
    tick();
    // With no server set, the tick sends nothing and deletes nothing, not even the old snapshot of
    // a channel that is now off.
    EXPECT_EQ(queueFiles(), (QStringList{"V0_240102_101010.jpg", "camera3.jpg"}));
    EXPECT_TRUE(peer.commands().isEmpty());

    // A server that cannot be reached: the files stay, one error for the walk.
    set("E_ftp_server", "127.0.0.1");
    set("E_ftp_port", "1");
    // A tick against port 1 must log exactly one code-7 error and keep every file.
    int before = logCount();
    tick();
    EXPECT_EQ(countContaining(logLines(before), "3|FTP error, code 7"), 1) << logLines(before).join("\n").toStdString();
    // Three files: the two dropped ones plus camera0.jpg, the snapshot of the channel switched on
    // above.
    EXPECT_EQ(queueFiles().size(), 3); // the channel's snapshot joined them

    // A refused login: one error for the walk, the files stay.
    set("E_ftp_port", QString::number(peer.port()));
    set("E_ftp_pass", "wrong");
    before = logCount();
    tick();
    // A refused login gives one code-530 error. The snapshot whose upload had started stays under
    // its in-flight name, and this tick's new snapshot waits beside it.
    EXPECT_EQ(countContaining(logLines(before), "3|FTP error, code 530"), 1) << logLines(before).join("\n").toStdString();
    // The snapshot in flight stays, and the channel's newer one waits beside it.
    EXPECT_EQ(queueFiles(), (QStringList{"V0_240102_101010.jpg", "camera0.jpg", FtpUpload::inFlightName("camera0.jpg"), "camera3.jpg"}));

    set("E_ftp_pass", "s3cret");
    tick();
    // With the right password, the queue empties.
    EXPECT_TRUE(queueFiles().isEmpty());
    EXPECT_EQ(peer.file("V0_240102_101010.jpg"), QByteArray("alarm picture"));
}

// Converts seconds to milliseconds. Blanks around the number are ignored, and unreadable, zero or
// negative text gives 10000.
TEST_F(FtpTest, IntervalOfTheSnapshotTimer)
{
    const struct {
        const char *text;
        int ms;
    } cases[] = {{"5", 5000}, {"10", 10000}, {" 15 ", 15000}, {"abc", 10000}, {"0", 10000}, {"-4", 10000}};
    for (const auto &c : cases)
        EXPECT_EQ(FtpUpload::intervalMs(c.text), c.ms) << c.text;

    set("E_ftp_server", "127.0.0.1");
    set("E_ftp_interval", "  ");
    // A blank interval is written back as "5" and the timer runs every 5000 ms, while unreadable
    // text such as "x" gives 10000 ms.
    form->T_ftpTimer();
    EXPECT_EQ(form->System->value("E_ftp_interval"), "5");
    EXPECT_EQ(form->Find<QTimer>("T_ftp")->interval(), 5000);
    set("E_ftp_interval", "x");
    form->T_ftpTimer();
    EXPECT_EQ(form->Find<QTimer>("T_ftp")->interval(), 10000);
}

// M_copy lists recordings to copy into E_rec_remote_folder, and M_ftp lists recordings to upload;
// both act only while RB_rec_advanced is set.
TEST_F(FtpTest, MirrorCopiesAndUploadsOnlyInAdvancedMode)
{
    FtpPeer peer(tmp.path() + "/srv");
    useServer(peer);
    const QString recordings = tmp.path() + "/rec";
    const QString remote = tmp.path() + "/share/";
    QDir().mkpath(recordings);
    QDir().mkpath(remote);
    const QByteArray clip = randomBytes(200000, 7);
    const QString file = recordings + "/V0_240102_101010.avi";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(clip);
    f.close();
    // An older copy at the target is replaced.
    QFile old(remote + "V0_240102_101010.avi");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();

    auto *copies = form->Find<QPlainTextEdit>("M_copy");
    auto *uploads = form->Find<QPlainTextEdit>("M_ftp");
    ASSERT_TRUE(copies && uploads);
    // Two lines: the real recording and a path that does not exist.
    copies->setPlainText(file + "\n" + recordings + "/missing.avi");
    uploads->setPlainText(file);
    set("E_rec_remote_folder", remote);
    set("CB_rec_copy", "True");
    set("CB_rec_ftp", "True");

    set("RB_rec_advanced", "False");
    // Not in advanced mode: after a short wait, both lists are unchanged and the server has seen
    // nothing.
    form->T_mirrorTimer();
    QTest::qWait(300);
    EXPECT_EQ(copies->toPlainText().split('\n').size(), 2);
    EXPECT_EQ(uploads->toPlainText(), file);
    EXPECT_TRUE(peer.commands().isEmpty());

    set("RB_rec_advanced", "True");
    peer.refuse(true);
    int before = logCount();
    form->T_mirrorTimer();
    // The copy and the upload both run in the background; the test waits until both have ended.
    ASSERT_TRUE(waitFor([&] { return !ftp->copying() && !ftp->mirroring(); }, 20000));
    QFile copied(remote + "V0_240102_101010.avi");
    ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
    EXPECT_EQ(copied.readAll(), clip);
    // The copy list empties even though one entry failed; the failure is logged at grade 4 with
    // its target path.
    EXPECT_TRUE(copies->toPlainText().trimmed().isEmpty());
    QStringList lines = logLines(before);
    EXPECT_EQ(countContaining(lines, "4|" + form->LangText("log_copy_fail") + ": " + remote + "missing.avi"), 1)
        << lines.join("\n").toStdString();
    EXPECT_EQ(countContaining(lines, "3|FTP error, code 553"), 1);
    // The failed store waits for the next mirror tick.
    EXPECT_EQ(uploads->toPlainText().trimmed(), file);

    peer.refuse(false);
    // Now that STOR is accepted, the upload goes at the next mirror tick and leaves the list.
    form->T_mirrorTimer();
    ASSERT_TRUE(waitFor([&] { return !ftp->mirroring(); }, 20000));
    EXPECT_EQ(peer.file("V0_240102_101010.avi"), clip);
    EXPECT_TRUE(uploads->toPlainText().trimmed().isEmpty());
    EXPECT_TRUE(QFile::exists(file)) << "the recording stays on the local disk";

    // Options off: the lists are cleared.
    copies->setPlainText(file);
    uploads->setPlainText(file);
    set("CB_rec_copy", "False");
    set("CB_rec_ftp", "False");
    // With both options off, a tick clears the lists at once, without any wait.
    form->T_mirrorTimer();
    EXPECT_TRUE(copies->toPlainText().isEmpty());
    EXPECT_TRUE(uploads->toPlainText().isEmpty());
}

// The writing end of a named pipe: a reader waiting in its open goes on once finish()
// writes and closes, at the latest when this ends (so no copy thread is left waiting).
class PipeWriter {
public:
    explicit PipeWriter(const QString &path) : path_(path) {}
    ~PipeWriter() { finish({}); }
    PipeWriter(const PipeWriter &) = delete;
    PipeWriter &operator=(const PipeWriter &) = delete;
    // False when no reader opened the pipe within 20 s.
    bool finish(const QByteArray &bytes)
    {
        // Runs only once; later calls, including the destructor's, return true.
        if (done_)
            return true;
        done_ = true;
        int fd = -1;
        QElapsedTimer t;
        t.start();
        // On a FIFO, a nonblocking open for writing fails until some process has it open for
        // reading, so the open is retried every 20 ms for up to 20 s.
        while ((fd = ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_NONBLOCK)) < 0 && t.elapsed() < 20000)
            QThread::msleep(20);
        if (fd < 0)
            return false;
        // The whole buffer must go in one write; closing the write end then gives the reader end
        // of file.
        const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
        ::close(fd);
        return ok;
    }

private:
    QString path_;
    bool done_ = false;
};

// A station whose only volume is a folder with the free space the test sets.
class MirrorOnFullVolume : public FtpTest {
protected:
    void SetUp() override
    {
        // The volume folder. FolderVolumes reports it as the only volume, with a free space that
        // setFreeMegabytes can change.
        volume = tmp.path() + "/vol/";
        QDir().mkpath(volume);
        volumes = std::make_shared<qm::storage::FolderVolumes>(QStringList{volume});
        makeForm("ftpfull", volumes);
        ftp = form->ftpUpload();
        queue = form->CachePath + "ftp/";
        form->Find<QTimer>("T_Sys")->stop(); // the test runs the system timer's ticks
    }
    QString volume;
    std::shared_ptr<qm::storage::FolderVolumes> volumes;
};

TEST_F(MirrorOnFullVolume, RecordingsTheMirrorReadsStayWithTheirRows)
{
    // The storage volume is full while the mirror uploads one recording and copies
    // another into its folder: the automatic clean-up passes over both and keeps their
    // rows, and takes them once the mirror is done with them.
    FtpPeer peer(tmp.path() + "/srv");
    useServer(peer);
    const QString share = tmp.path() + "/share/";
    QDir().mkpath(share);
    // The storage folder is "QMLog/" on that single volume.
    ASSERT_EQ(form->StoragePath, volume + "QMLog/");
    const QString uploaded = form->StoragePath + "Video/V0_080601_100000.avi";
    const QString copied = form->StoragePath + "Video/V0_080601_110000.avi";
    const QByteArray clip = randomBytes(300000, 11);
    {
        QFile f(uploaded);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(clip);
        // An old recording: the clean-up keeps files written in the last minutes.
        ASSERT_TRUE(f.setFileTime(QDateTime(QDate(2008, 6, 1), QTime(10, 0)), QFileDevice::FileModificationTime));
    }
    // The copy reads from a pipe, so it lasts until the test ends it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(copied).constData(), 0600), 0);
    // If the test stops early, PipeWriter's destructor still releases the reader.
    PipeWriter pipe(copied);
    // Camera rows for both recordings, so the clean-up has entries it could delete.
    form->database().exec("INSERT INTO Camera (Time, TimeCode, Camera, Type, File) VALUES "
                          "('', '20080601100000', '0', 'M', ?1), ('', '20080601110000', '0', 'M', ?2)",
                          {uploaded, copied});
    set("RB_rec_advanced", "True");
    set("CB_rec_copy", "True");
    set("CB_rec_ftp", "True");
    set("E_rec_remote_folder", share);
    form->Find<QPlainTextEdit>("M_ftp")->setPlainText(uploaded);
    form->Find<QPlainTextEdit>("M_copy")->setPlainText(copied);
    form->T_mirrorTimer();
    // Both jobs start from this tick and are still running, because the copy waits on the pipe.
    ASSERT_TRUE(ftp->copying());
    ASSERT_TRUE(ftp->mirroring());
    // Sorted, because the order in which filesInUse lists the files is not part of the check.
    QStringList inUse = ftp->filesInUse();
    inUse.sort();
    EXPECT_EQ(inUse, (QStringList{uploaded, copied}));

    volumes->setFreeMegabytes(volume, 1); // less than the channel needs: all that can go goes
    form->channel(3).P_rec->setColor(QColor(QRgb(qm::panel::Red))); // something records
    int before = logCount();
    // One system tick, which starts the clean-up this test then waits for.
    form->T_SysTimer();
    ASSERT_TRUE(waitFor([&] { return !form->storage().cleaning(); }, 60000));
    // Both rows and the uploaded file survive. No deletion line is logged, and one grade-5 line
    // says nothing was left to delete.
    EXPECT_EQ(form->database().query("SELECT File FROM Camera").size(), 2);
    EXPECT_TRUE(QFileInfo::exists(uploaded));
    QStringList lines = logLines(before);
    EXPECT_EQ(countContaining(lines, form->LangText("msg_log_del")), 0) << lines.join("\n").toStdString();
    EXPECT_EQ(countContaining(lines, "5|" + form->LangText("log_clean_nothing_left")), 1) << lines.join("\n").toStdString();

    // Writes the copy's content and closes the pipe, so the copy finishes.
    ASSERT_TRUE(pipe.finish("from the pipe"));
    ASSERT_TRUE(waitFor([&] { return !ftp->copying() && !ftp->mirroring(); }, 20000));
    EXPECT_EQ(peer.file("V0_080601_100000.avi"), clip);
    QFile copy(share + "V0_080601_110000.avi");
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), "from the pipe");
    EXPECT_TRUE(ftp->filesInUse().isEmpty());

    // Once the mirror is done with the files, the next clean-up takes both rows and logs two
    // deletions.
    before = logCount();
    form->T_SysTimer();
    ASSERT_TRUE(waitFor([&] { return !form->storage().cleaning(); }, 60000));
    EXPECT_TRUE(form->database().query("SELECT File FROM Camera").isEmpty());
    EXPECT_FALSE(QFileInfo::exists(uploaded));
    lines = logLines(before);
    EXPECT_EQ(countContaining(lines, form->LangText("msg_log_del")), 2) << lines.join("\n").toStdString();
}

TEST_F(FtpTest, AllChannelsButtonSwitchesTheConnectedOnes)
{
    connectChannel(0, [] { return noise(8); });
    connectChannel(1, [] { return noise(9); });
    auto *button = form->Find<TShapeButton>("SB_ftp");
    ASSERT_TRUE(button);
    // A tag of -1 means all off, and 1 means all on.
    EXPECT_EQ(button->tag(), -1);
    form->Find<QTimer>("T_ftp")->stop();
    const int before = logCount();

    QTest::mouseClick(button, Qt::LeftButton);
    // Only connected channels are switched: 0 and 1 turn green, while 3 does not.
    EXPECT_EQ(button->tag(), 1);
    EXPECT_EQ(ftpPanel(0)->color(), QColor(0, 255, 0));
    EXPECT_EQ(ftpPanel(1)->color(), QColor(0, 255, 0));
    EXPECT_NE(ftpPanel(3)->color(), QColor(0, 255, 0));
    EXPECT_TRUE(form->Find<QTimer>("T_ftp")->isActive());
    QStringList lines = logLines(before);
    // One start line per channel switched, one of them naming channel 1.
    EXPECT_EQ(countContaining(lines, form->LangText("log_ftp_start")), 2);
    EXPECT_EQ(countContaining(lines, form->LangText("log_ftp_start") + "1"), 1);

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(button->tag(), -1);
    // Switching off covers every channel, including 3.
    for (int n : {0, 1, 3})
        EXPECT_EQ(ftpPanel(n)->color(), QColor(0x808080)) << n;
    lines = logLines(before);
    EXPECT_EQ(countContaining(lines, form->LangText("log_ftp_stop")), 2);

    // A click on a channel's panel switches that channel.
    QTest::mouseClick(ftpPanel(1), Qt::LeftButton);
    EXPECT_EQ(ftpPanel(1)->color(), QColor(0, 255, 0));
    // Channel 3 has no connection, so it stays off when clicked.
    QTest::mouseClick(ftpPanel(3), Qt::LeftButton);
    EXPECT_EQ(ftpPanel(3)->color(), QColor(0x808080));
}

TEST_F(FtpTest, ProxyFromTheDesktopSettings)
{
    // Expected fields after the box is checked: the scheme and trailing slash are stripped, and
    // all_proxy is used when ftp_proxy is unset. Where no port or no variable is given, the fields
    // keep their text.
    const struct {
        const char *ftpProxy;
        const char *allProxy;
        const char *host;
        const char *port;
    } cases[] = {
        {"host:3128", nullptr, "host", "3128"},
        {"http://host:3128/", nullptr, "host", "3128"},
        {nullptr, "http://other:8000", "other", "8000"},
        {"proxyhost", nullptr, "proxyhost", "81"}, // no port: the port field stays
        {nullptr, nullptr, "kept", "81"},          // unset: both fields stay
    };
    auto *box = form->Find<TCheckBox>("CB_net_proxy");
    auto *host = form->Find<TEdit>("E_net_proxy");
    auto *port = form->Find<TEdit>("E_net_port");
    ASSERT_TRUE(box && host && port);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        // Each case sets or clears both variables, so nothing carries over from the previous case.
        c.ftpProxy ? qputenv("ftp_proxy", c.ftpProxy) : qunsetenv("ftp_proxy");
        c.allProxy ? qputenv("all_proxy", c.allProxy) : qunsetenv("all_proxy");
        host->setText("kept");
        port->setText("81");
        box->setChecked(false);
        QTest::mouseClick(box, Qt::LeftButton);
        ASSERT_TRUE(box->isChecked());
        EXPECT_EQ(host->text(), c.host);
        EXPECT_EQ(port->text(), c.port);
        EXPECT_TRUE(host->isEnabled());
        // Unchecking the box disables both fields.
        QTest::mouseClick(box, Qt::LeftButton);
        EXPECT_FALSE(host->isEnabled());
        EXPECT_FALSE(port->isEnabled());
    }
    // Cleared so that later tests see no proxy.
    qunsetenv("ftp_proxy");
    qunsetenv("all_proxy");
}

TEST_F(FtpTest, ThroughAnHttpProxyWithPassiveDataConnections)
{
    FtpPeer peer(tmp.path() + "/srv");
    useServer(peer, "/", false); // active is asked for; through a proxy it cannot work
    const QString proxyDir = tmp.path() + "/proxy";
    QDir().mkpath(proxyDir);
    QProcess proxy;
    proxy.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // connect_proxy.py writes its port to a file and records one line for each CONNECT request.
    proxy.start("/usr/bin/python3", {ftpsms::script("connect_proxy.py"), proxyDir + "/port", proxyDir + "/record"});
    ASSERT_TRUE(waitFor([&] { return QFile::exists(proxyDir + "/port"); }, 20000));
    QFile portFile(proxyDir + "/port");
    ASSERT_TRUE(portFile.open(QIODevice::ReadOnly));
    set("CB_net_proxy", "True");
    set("E_net_proxy", "127.0.0.1");
    set("E_net_port", QString::fromLatin1(portFile.readAll().trimmed()));
    drop("V0_240102_101010.jpg", "alarm picture");
    tick();
    EXPECT_EQ(peer.file("V0_240102_101010.jpg"), QByteArray("alarm picture"));
    QFile record(proxyDir + "/record");
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    const QStringList tunnels = QString::fromLatin1(record.readAll()).split('\n', Qt::SkipEmptyParts);
    // One tunnel for the control connection, one for the data connection.
    EXPECT_EQ(tunnels.size(), 2) << tunnels.join("\n").toStdString();
    // The first tunnel goes to the server's control port.
    EXPECT_EQ(tunnels.value(0), "CONNECT 127.0.0.1:" + QString::number(peer.port()) + " HTTP/1.1");
    // No active-mode command reached the server.
    EXPECT_EQ(peer.commands().filter(QRegularExpression("^- (EPRT|PORT)")).size(), 0);
    proxy.kill();
    proxy.waitForFinished();
}

TEST_F(FtpTest, LoginGoesInsideTlsWhenTheServerOffersIt)
{
    FtpPeer peer(tmp.path() + "/srv", {true, 0});
    useServer(peer);
    drop("V0_240102_101010.jpg", "alarm picture");
    const int before = logCount();
    tick();
    const QStringList cmds = peer.commands();
    EXPECT_EQ(peer.file("V0_240102_101010.jpg"), QByteArray("alarm picture"))
        << logLines(before).join("\n").toStdString() << cmds.join("\n").toStdString();
    // One AUTH TLS is sent, and the login is recorded only on "T " lines, never on "- " lines.
    EXPECT_EQ(cmds.filter("- AUTH TLS").size(), 1) << cmds.join("\n").toStdString();
    EXPECT_EQ(cmds.filter("T USER cam").size(), 1) << cmds.join("\n").toStdString();
    EXPECT_EQ(cmds.filter("T PASS").size(), 1);
    EXPECT_EQ(cmds.filter("- USER").size(), 0);
}

} // namespace
