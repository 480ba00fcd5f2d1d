// Recording and snapshots on test devices: file names, Camera rows and lines, the record
// panel and the record-all button, failed switches, the bitrate warning, and the system
// timer's rotations, and the clean-ups beside a recording being written. ffprobe reads
// every recording.
#include <QDirIterator>
#include <QElapsedTimer>
#include <QImage>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include "RecordingTestSupport.h"
#include "common/PanelColors.h"
#include "platform/Registry.h"
#include "platform/capture/AviRepair.h"
#include "platform/capture/TVideoCapX.h"
#include "support/FileSizeLimit.h"
#include "core/EventLogQueue.h"
#include "support/MountedVolume.h"
#include "support/MediaProbe.h"

#include <sys/statvfs.h>

using platform::TVideoCapX;
using rectest::Station;

namespace {

using testsupport::decodedFrames;
using testsupport::decodeErrors;
using rectest::ensureEnvironment;

const QColor Red(QRgb(qm::panel::Red));
const QColor Grey(QRgb(qm::panel::Grey));

QString video(const Station &s, const QString &name) { return s.form->StoragePath + "Video/" + name; }

// The length of a file's video stream in seconds as ffprobe reads it (-1: none).
double videoSeconds(const QString &file)
{
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=duration", "-of", "csv=p=0", file});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return -1;
    bool ok = false;
    const double d = p.readAllStandardOutput().trimmed().toDouble(&ok);
    return ok ? d : -1;
}

int rowsOfType(Station &s, const QString &type)
{
    int n = 0;
    for (const QVariantList &row : s.cameraRows())
        n += row[1].toString() == type;
    return n;
}

} // namespace

TEST(Recording, StartStopAndNames)
{
    ensureEnvironment();
    Station s("recnames");
    TFormMain &f = s.f();
    TVideoCapX *v = startChannel(f, 3);
    auto *panel = f.channel(3).P_rec;
    EXPECT_EQ(v->capFilename(), f.StoragePath + "~V3.avi");
    EXPECT_TRUE(v->IsCapturing());
    EXPECT_EQ(panel->color(), Grey);

    // A start at 14:05:09 on 22 June 2008, with its row of that instant.
    f.P_rec0Click(panel);
    const QString first = video(s, "V3_080622_140509.avi");
    EXPECT_EQ(panel->color(), Red);
    EXPECT_EQ(v->capFilename(), first);
    auto rows = s.cameraRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0], (QVariantList{"3", "M", first, "20080622140509"}));
    runFor(700);

    // A stop goes back to the paused file; a start in the same second takes the next one.
    f.P_rec0Click(panel);
    EXPECT_EQ(panel->color(), Grey);
    EXPECT_EQ(v->capFilename(), f.StoragePath + "~V3.avi");
    EXPECT_TRUE(v->IsCapturing());
    f.P_rec0Click(panel);
    const QString second = video(s, "V3_080622_140510.avi");
    EXPECT_EQ(v->capFilename(), second);
    runFor(700);
    f.P_rec0Click(panel);
    rows = s.cameraRows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1][2].toString(), second);
    EXPECT_EQ(s.linesWith("log_rec_start"), 2);
    EXPECT_EQ(s.linesWith("log_rec_stop"), 2);
    EXPECT_TRUE(s.screenLines().filter(f.LangText("log_rec_start") + "3").size() == 2);
    for (const QString &file : {first, second})
        EXPECT_GT(decodedFrames(file), 0) << qPrintable(file);

    // The video folder replaced by a plain file: no recording, no row, still paused.
    QDir(f.StoragePath + "Video").removeRecursively();
    rectest::touch(f.StoragePath + "Video");
    f.logView()->clear();
    f.P_rec0Click(panel);
    EXPECT_EQ(panel->color(), Grey);
    EXPECT_EQ(s.linesWith("log_rec_start_fail"), 1);
    EXPECT_EQ(s.linesWith("log_rec_start"), 0);
    EXPECT_EQ(s.cameraRows().size(), 2);
    EXPECT_TRUE(v->IsCapturing());
    EXPECT_EQ(v->capFilename(), f.StoragePath + "~V3.avi");
}

TEST(Recording, RecordFromTheProfileAndTheClickOfAUser)
{
    ensureEnvironment();
    Station s("recprofile");
    TFormMain &f = s.f();
    // A red panel (the profile's RECORD) records into a named file from the first second.
    f.channel(2).P_rec->setColor(Red);
    TVideoCapX *v = startChannel(f, 2);
    EXPECT_EQ(v->capFilename(), video(s, "V2_080622_140509.avi"));
    EXPECT_EQ(s.cameraRows().size(), 1);
    EXPECT_EQ(f.channel(2).P_rec->color(), Red);

    // A user's click: the press empties the last reason, so the line has none.
    f.channel(2).Recording.Reason = " <SENSOR>";
    QTest::mouseClick(f.channel(2).P_rec, Qt::LeftButton);
    EXPECT_EQ(f.channel(2).P_rec->color(), Grey);
    EXPECT_TRUE(f.channel(2).Recording.Reason.isEmpty());
    const QString line = s.screenLines().filter(f.LangText("log_rec_stop")).last();
    EXPECT_TRUE(line.endsWith(f.LangText("log_rec_stop") + "2")) << qPrintable(line);

    // A stop by hand ends a motion recording's stop timer: its clip is not queued.
    f.P_rec0Click(f.channel(2).P_rec);
    f.channel(2).Recording.T_R->start();
    f.P_rec0Click(f.channel(2).P_rec);
    EXPECT_FALSE(f.channel(2).Recording.T_R->isActive());

    // A channel that is not connected: grey, no line.
    f.logView()->clear();
    f.channel(7).P_rec->setColor(Red);
    f.P_rec0Click(f.channel(7).P_rec);
    EXPECT_EQ(f.channel(7).P_rec->color(), Grey);
    EXPECT_TRUE(f.logView()->toPlainText().isEmpty());
}

TEST(Recording, RecordAllAlternates)
{
    ensureEnvironment();
    Station s("recall");
    TFormMain &f = s.f();
    startChannel(f, 0);
    startChannel(f, 1);
    f.P_rec0Click(f.channel(1).P_rec); // channel 1 already records
    auto *all = f.Find<platform::TShapeButton>("SB_record");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->tag(), -1);
    f.logView()->clear();

    all->click(); // starts the idle one
    EXPECT_EQ(f.channel(0).P_rec->color(), Red);
    EXPECT_EQ(f.channel(1).P_rec->color(), Red);
    EXPECT_EQ(s.screenLines().filter("<START ALL>").size(), 1);
    s.now = s.now.addSecs(2);
    all->click(); // stops every recording channel
    EXPECT_EQ(f.channel(0).P_rec->color(), Grey);
    EXPECT_EQ(f.channel(1).P_rec->color(), Grey);
    EXPECT_EQ(s.screenLines().filter("<STOP ALL>").size(), 2);
    // Whatever the panels show, the next press starts.
    f.P_rec0Click(f.channel(0).P_rec);
    s.now = s.now.addSecs(2);
    all->click();
    EXPECT_EQ(s.screenLines().filter("<START ALL>").size(), 2);
    EXPECT_EQ(f.channel(1).P_rec->color(), Red);
    // The unconnected channels stay grey.
    EXPECT_EQ(f.channel(5).P_rec->color(), Grey);
}

TEST(Recording, BitrateWarning)
{
    ensureEnvironment();
    Station s("bitrate");
    TFormMain &f = s.f();
    TVideoCapX *v = f.channel(0).V;
    const int xvid = codecIndex(v, qm::DEFAULT_VCODEC);
    const int other = codecIndex(v, "MPEG-4 Part 2");
    platform::Registry::remove("Software/GNU/XviD/bitrate");
    startChannel(f, 0, "MPEG-4 Part 2");
    EXPECT_EQ(platform::Registry::value("Software/GNU/XviD/bitrate").toInt(), 96);

    const struct {
        int bitrate;
        int codec;
        bool warns;
    } cases[] = {{599, xvid, false}, {600, xvid, true}, {600, other, false}, {599, other, false}};
    for (const auto &c : cases) {
        if (c.codec < 0)
            continue; // the codec is not built into this FFmpeg
        platform::Registry::setValue("Software/GNU/XviD/bitrate", c.bitrate);
        v->setVideoCodecIndex(c.codec);
        f.logView()->clear();
        f.PrepareCam(v);
        const QStringList lines = s.screenLines().filter(f.LangText("log_bitrate_high"));
        ASSERT_EQ(lines.size(), c.warns ? 1 : 0) << c.bitrate << " " << c.codec;
        if (c.warns) {
            EXPECT_TRUE(lines[0].endsWith(" (600Kbs)")) << qPrintable(lines[0]);
        }
    }
    platform::Registry::setValue("Software/GNU/XviD/bitrate", 96);
}

TEST(Recording, Snapshots)
{
    ensureEnvironment();
    Station s("snapshots");
    TFormMain &f = s.f();
    startChannel(f, 3);
    auto *snap = f.channel(3).Recording.P_snap;
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->caption(), "SNAP");

    // JPEG, then BMP by CB_bmp; the name carries the day.
    for (const bool bmp : {false, true}) {
        f.System->setValue("CB_bmp", bmp ? "True" : "False");
        QTest::mousePress(snap, Qt::LeftButton);
        EXPECT_EQ(snap->color(), Red);
        QTest::mouseRelease(snap, Qt::LeftButton);
        EXPECT_EQ(snap->color(), Grey);
        const QString file = f.StoragePath + "CAM3_SNAP_080622140509" + (bmp ? ".bmp" : ".jpg");
        const QImage picture(file);
        EXPECT_FALSE(picture.isNull()) << qPrintable(file);
        EXPECT_EQ(s.screenLines().filter("Cam3 " + f.LangText("log_snap_saved") + file).size(), 1);
    }
    EXPECT_TRUE(s.cameraRows().isEmpty());

    // Before the first frame: nothing saved, and no "saved" line.
    TVideoCapX *v = f.channel(4).V;
    v->setPictureSource([] { return QImage(); });
    v->setConnected(true);
    f.System->setValue("CB_bmp", "False");
    f.logView()->clear();
    f.P_snap0MouseDown(f.channel(4).Recording.P_snap);
    EXPECT_EQ(s.linesWith("log_snap_saved"), 0);
    EXPECT_EQ(s.linesWith("log_snap_fail"), 1);
    EXPECT_FALSE(QFileInfo::exists(f.StoragePath + "CAM4_SNAP_080622140509.jpg"));

    // A channel that is not connected: nothing at all.
    f.logView()->clear();
    f.P_snap0MouseDown(f.channel(9).Recording.P_snap);
    EXPECT_EQ(f.channel(9).Recording.P_snap->color(), Grey);
    EXPECT_TRUE(f.logView()->toPlainText().isEmpty());
}

TEST(Recording, DefaultModeRotatesAtMidnight)
{
    ensureEnvironment();
    Station s("midnight");
    TFormMain &f = s.f();
    f.System->setValue("RB_rec_default", "True");
    s.now = QDateTime(QDate(2008, 6, 22), QTime(23, 59, 58));
    TVideoCapX *cont = startChannel(f, 0);
    TVideoCapX *motion = startChannel(f, 1);
    f.P_rec0Click(f.channel(0).P_rec);
    // A motion recording: started directly, with its stop timer running.
    ASSERT_TRUE(f.StartRec(motion));
    f.channel(1).P_rec->setColor(Red);
    f.channel(1).Recording.T_R->start(600000);
    runFor(500);
    s.tick();
    EXPECT_EQ(cont->capFilename(), video(s, "V0_080622_235958.avi"));
    s.now = QDateTime(QDate(2008, 6, 23), QTime(0, 0, 1));
    s.tick();
    EXPECT_EQ(cont->capFilename(), video(s, "V0_080623_000001.avi"));
    EXPECT_EQ(motion->capFilename(), video(s, "V1_080622_235958.avi"));
    EXPECT_EQ(s.cameraRows().size(), 3);
    runFor(500);
    f.P_rec0Click(f.channel(0).P_rec);
    f.P_rec0Click(f.channel(1).P_rec);
    EXPECT_GT(decodedFrames(video(s, "V0_080622_235958.avi")), 0);
    EXPECT_GT(decodedFrames(video(s, "V0_080623_000001.avi")), 0);
}

TEST(Recording, AdvancedModeSplitsBySize)
{
    ensureEnvironment();
    Station s("split");
    TFormMain &f = s.f();
    f.System->setValue("RB_rec_advanced", "True");
    f.System->setValue("E_split_size", "1");
    f.System->setValue("CB_rec_copy", "True");
    f.System->setValue("CB_rec_ftp", "True");
    // Motion JPEG at its best quality fills a megabyte within seconds.
    platform::Registry::setValue("Software/Quillmoor/Codecs/mjpeg/quality", 1);
    TVideoCapX *v = startChannel(f, 0, "Motion JPEG");
    auto *copies = f.Find<QPlainTextEdit>("M_copy");
    auto *uploads = f.Find<QPlainTextEdit>("M_ftp");
    ASSERT_TRUE(copies && uploads);
    f.P_rec0Click(f.channel(0).P_rec);
    const QString first = v->capFilename();

    // Under the split size: nothing happens.
    s.tick();
    EXPECT_EQ(v->capFilename(), first);
    // At 1 MB (under 1.5 MB): a new file, and the finished one is queued.
    ASSERT_TRUE(testsupport::waitFor([v] { return v->GetCapFileSize() >= 1048576; }, 60000));
    s.tick();
    const QString second = v->capFilename();
    EXPECT_NE(second, first);
    if (QFileInfo(first).size() < 1.5 * 1048576) {
        EXPECT_EQ(copies->toPlainText(), first);
        EXPECT_EQ(uploads->toPlainText(), first);
    }

    // At 1.5 MB or more: a new file, not queued.
    copies->clear();
    uploads->clear();
    s.now = s.now.addSecs(5);
    ASSERT_TRUE(testsupport::waitFor([v] { return v->GetCapFileSize() >= 1.5 * 1048576; }, 60000));
    s.tick();
    const QString third = v->capFilename();
    EXPECT_NE(third, second);
    EXPECT_TRUE(copies->toPlainText().isEmpty());

    // A switch that fails: the recording goes on in its file, nothing is queued.
    ASSERT_TRUE(QDir().rename(f.StoragePath + "Video", f.StoragePath + "Video.old"));
    rectest::touch(f.StoragePath + "Video");
    s.now = s.now.addSecs(5);
    ASSERT_TRUE(testsupport::waitFor([v] { return v->GetCapFileSize() >= 1048576; }, 60000));
    s.tick();
    EXPECT_EQ(v->capFilename(), third);
    EXPECT_EQ(f.channel(0).P_rec->color(), Red);
    EXPECT_TRUE(copies->toPlainText().isEmpty());
    EXPECT_EQ(s.linesWith("log_rec_start_fail"), 1);
    EXPECT_EQ(s.cameraRows().size(), 3);
    // It is tried again a minute later, not at every tick.
    s.now = s.now.addSecs(1);
    s.tick();
    EXPECT_EQ(s.linesWith("log_rec_start_fail"), 1);
    s.now = s.now.addSecs(60);
    s.tick();
    EXPECT_EQ(s.linesWith("log_rec_start_fail"), 2);
    f.P_rec0Click(f.channel(0).P_rec);
    for (QString file : {first, second, third})
        EXPECT_GT(decodedFrames(file.replace("/Video/", "/Video.old/")), 0) << qPrintable(file);
}

TEST(Recording, CaptureThatEndsByItselfIsLogged)
{
    ensureEnvironment();
    Station s("captureend");
    TFormMain &f = s.f();
    TVideoCapX *v = startChannel(f, 0);
    f.P_rec0Click(f.channel(0).P_rec);
    // The end arrives as the control reports it; a recording channel logs it.
    emit v->OnCaptureEnd();
    EXPECT_EQ(f.channel(0).P_rec->color(), Grey);
    EXPECT_EQ(s.linesWith("log_rec_ended"), 1);
    // An idle channel's end only greys its panel.
    emit v->OnCaptureEnd();
    EXPECT_EQ(s.linesWith("log_rec_ended"), 1);
}

TEST(Recording, ThePausedFileStaysWhileTheChannelRunsAndGoesWhenItCloses)
{
    // Every started channel captures into its paused file "~V<n>.avi" while it does not
    // record. That file holds no picture, or the one or two written around a switch from
    // a recording; once the channel's capture has ended it is not left behind, whatever
    // the channel did meanwhile. Recordings stay.
    ensureEnvironment();
    struct Case {
        const char *what;
        bool record;    // a recording was made before the close
        bool recording; // ... and still runs when the channel closes
        bool moved;     // the storage folder moved while the channel ran
        bool programEnds; // the program ends rather than the channel alone
    };
    const Case cases[] = {
        {"closed while paused", false, false, false, false},
        {"closed after a recording", true, false, false, false},
        {"closed while recording", true, true, false, false},
        {"the storage folder moved, then a recording", true, false, true, false},
        {"the program ends", true, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Station s(QStringLiteral("pausedfile%1").arg(int(&c - cases)));
        TFormMain &f = s.f();
        TVideoCapX *v = startChannel(f, 3);
        const QString first = f.StoragePath + "~V3.avi";
        runFor(300);
        EXPECT_TRUE(QFileInfo::exists(first));
        QString paused = first;
        if (c.moved) {
            f.StoragePath = s.volB + "QMLog/";
            QDir().mkpath(f.StoragePath);
            paused = f.StoragePath + "~V3.avi";
        }
        QString recording;
        if (c.record) {
            f.P_rec0Click(f.channel(3).P_rec);
            recording = v->capFilename();
            runFor(700);
            if (!c.recording) {
                f.P_rec0Click(f.channel(3).P_rec);
                EXPECT_EQ(v->capFilename(), paused);
                runFor(300);
                EXPECT_TRUE(QFileInfo::exists(paused)); // the channel runs
                // The one it left in the old folder is gone at once.
                EXPECT_EQ(QFileInfo::exists(first), !c.moved);
            }
        }
        if (c.programEnds)
            ASSERT_TRUE(f.closeWithoutQuestion());
        else
            v->setConnected(false); // the channel closes
        runFor(300);
        EXPECT_FALSE(QFileInfo::exists(paused));
        EXPECT_FALSE(QFileInfo::exists(first));
        if (c.record)
            EXPECT_GT(decodedFrames(recording), 0) << qPrintable(recording);
    }
}

TEST(Recording, ChannelStartedFromAProfileThatRecords)
{
    ensureEnvironment();
    Station s("recprofilefile");
    TFormMain &f = s.f();
    QFile prf(s.app + "/Profile/cam0.prf");
    ASSERT_TRUE(prf.open(QIODevice::WriteOnly | QIODevice::Truncate));
    prf.write("TITLE=Door\r\nV_DEV=0\r\nV_PRT=0\r\nA_DEV=0\r\nA_PRT=0\r\nACTIVE=True\r\nARMED=False\r\nRECORD=True\r\n"
              "FTP=False\r\nM_SEN=12\r\nCAM_TYPE=0\r\nTIME_STAMP=False\r\nVCODEC=MPEG-4 Part 2\r\n");
    prf.close();
    f.P_led0Click(f.channel(0).P_led);
    TVideoCapX *v = f.channel(0).V;
    ASSERT_TRUE(v->connected());
    EXPECT_EQ(f.channel(0).P_rec->color(), Red);
    EXPECT_EQ(v->capFilename(), video(s, "V0_080622_140509.avi"));
    const auto rows = s.cameraRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0][2].toString(), v->capFilename());
    runFor(1000);

    // Applying the profile again ends that capture on purpose: no "ended by itself" line,
    // and the new recording takes a second of its own.
    f.P_led0Click(f.channel(0).P_led);
    runFor(500);
    EXPECT_EQ(s.linesWith("log_rec_ended"), 0);
    EXPECT_EQ(f.channel(0).P_rec->color(), Red);
    const QString second = v->capFilename();
    EXPECT_TRUE(second.startsWith(video(s, "V0_080622_1405"))) << qPrintable(second);
    EXPECT_NE(second, video(s, "V0_080622_140509.avi"));
    runFor(500);
    f.P_rec0Click(f.channel(0).P_rec);
    EXPECT_GT(decodedFrames(video(s, "V0_080622_140509.avi")), 0);
    EXPECT_GT(decodedFrames(second), 0);
}

TEST(Recording, TheCleanUpsLeaveTheRecordingsBeingWritten)
{
    // A channel records on a full volume and its open file is the oldest row. Both
    // clean-ups pass over it (more than a page of rows after it, so a clean-up that read
    // it again would never end), keep its row, delete everything else, and say once that
    // nothing more can be freed. The recording goes on and decodes without errors; once
    // the channel has moved on to its next file the finished one is kept while it is new,
    // and deleted like any other after that.
    ensureEnvironment();
    for (const bool user : {false, true}) {
        SCOPED_TRACE(user ? "user mode" : "automatic mode");
        Station s(user ? "liveuser" : "liveauto");
        TFormMain &f = s.f();
        f.System->setValue("RB_storage_user", user ? "True" : "False");
        f.System->setValue("RB_storage_auto", user ? "False" : "True");
        f.System->setValue("RB_rec_default", "True");
        // Less room than the channel needs to record: everything that can go goes.
        s.volumes->setFreeMegabytes(s.volA, 1);
        s.volumes->setFreeMegabytes(s.volB, 1); // no volume to move to
        TVideoCapX *v = startChannel(f, 0);
        f.P_rec0Click(f.channel(0).P_rec);
        const QString live = v->capFilename();
        QStringList finished;
        for (int i = 0; i < 70; ++i) {
            const QString stamp = QString("080622_15%1%2").arg(i / 60, 2, 10, QChar('0')).arg(i % 60, 2, 10, QChar('0'));
            finished << rectest::touch(f.StoragePath + "Video/V1_" + stamp + ".avi");
            s.addCameraRow(finished.last(), "20" + QString(stamp).remove('_'), "1");
        }
        const QString deleteKey = user ? "log_clear" : "msg_log_del";
        runFor(1000);

        s.tick();
        EXPECT_EQ(s.volumes->removed, finished);
        auto rows = s.cameraRows();
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0][2].toString(), live);
        EXPECT_TRUE(QFileInfo::exists(live));
        EXPECT_EQ(v->capFilename(), live);
        EXPECT_EQ(s.linesWith(deleteKey), 70);
        EXPECT_EQ(s.linesWith("log_clean_nothing_left"), 0); // this tick freed something

        // Nothing more to free: said once, with the storage folder, and not at every tick.
        for (int i = 0; i < 3; ++i) {
            s.now = s.now.addSecs(1);
            runFor(300);
            s.tick();
        }
        EXPECT_EQ(s.linesWith("log_clean_nothing_left"), 1);
        const QString note = s.screenLines().filter(f.LangText("log_clean_nothing_left")).value(0);
        EXPECT_TRUE(note.contains("***** " + f.LangText("log_clean_nothing_left"))) << qPrintable(note); // grade 5
        EXPECT_TRUE(note.endsWith(f.StoragePath.chopped(1))) << qPrintable(note);
        EXPECT_EQ(s.cameraRows().size(), 1);
        EXPECT_EQ(s.linesWith(deleteKey), 70);

        // The channel goes on in a new file, as a split does. The finished one is new: it
        // stays, and that only new files are left is said once; once it is older than ten
        // minutes it goes like any other, and the file being written stays.
        s.now = s.now.addSecs(1);
        ASSERT_TRUE(f.StartRec(v));
        const QString next = v->capFilename();
        ASSERT_NE(next, live);
        runFor(1000);
        for (int i = 0; i < 3; ++i) {
            s.now = s.now.addSecs(i == 2 ? 9 * 60 : 1);
            s.tick();
        }
        EXPECT_TRUE(QFileInfo::exists(live));
        EXPECT_EQ(s.cameraRows().size(), 2);
        EXPECT_EQ(s.linesWith("log_clean_only_new"), 1);
        EXPECT_EQ(s.linesWith("log_clean_nothing_left"), 1);
        s.now = s.now.addSecs(2 * 60);
        s.tick();
        EXPECT_FALSE(QFileInfo::exists(live));
        EXPECT_TRUE(QFileInfo::exists(next));
        rows = s.cameraRows();
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0][2].toString(), next);
        for (const QString &line : s.screenLines())
            if (line.contains(f.LangText(deleteKey)))
                EXPECT_FALSE(line.contains(next)) << qPrintable(line);

        // Room again, then low again: a new period is reported anew.
        s.volumes->setFreeMegabytes(s.volA, 100000);
        s.tick();
        s.volumes->setFreeMegabytes(s.volA, 1);
        s.now = s.now.addSecs(1);
        s.tick();
        EXPECT_EQ(s.linesWith("log_clean_nothing_left"), 2);

        runFor(500);
        f.P_rec0Click(f.channel(0).P_rec);
        EXPECT_TRUE(QFileInfo::exists(next));
        EXPECT_EQ(s.cameraRows().size(), 1);
        EXPECT_EQ(decodeErrors(next), "") << qPrintable(next);
        EXPECT_GT(decodedFrames(next), 0) << qPrintable(next);
    }
}

TEST(Recording, RecordingsAndAlarmsComeBackAfterAFullDisk)
{
    // A recording runs until the disk is full (no file may grow past a limit, the volume
    // reports no room). The capture ends by itself and its file is cut back to a playable
    // length. A continuous recording waits for room, said once, and starts again at the
    // tick that finds room; a motion recording ends with its stop timer, so the next
    // motion is a new alarm with its line, picture and recording.
    ensureEnvironment();
    for (const bool user : {false, true}) {
        for (const bool motion : {false, true}) {
            SCOPED_TRACE(std::string(user ? "user mode" : "automatic mode") + (motion ? ", motion" : ", continuous"));
            Station s(motion ? "fullmotion" : "fullcont");
            TFormMain &f = s.f();
            f.System->setValue("RB_storage_user", user ? "True" : "False");
            f.System->setValue("RB_storage_auto", user ? "False" : "True");
            f.System->setValue("E_storage_user", s.volA + "QMLog/");
            f.System->setValue("CB_motion_rec", "True");
            f.System->setValue("CB_motion_capture", "True");
            f.System->setValue("E_motion_rec_length", "600");
            s.volumes->setFreeMegabytes(s.volB, 0); // nowhere to move to
            TVideoCapX *v = startChannel(f, 0);
            f.channel(0).V->setTag(10);
            const qint64 logSize = QFileInfo(f.AppPath + "Log.abs").size();
            testsupport::FileSizeLimit full(rlim_t(std::max<qint64>(logSize, 0) + 1200 * 1024));
            if (motion)
                f.CamMotion(qm::MOTION_WPARAM_BASE, 50);
            else
                f.P_rec0Click(f.channel(0).P_rec);
            ASSERT_EQ(f.channel(0).P_rec->color(), Red);
            EXPECT_EQ(f.stopTimer(0)->isActive(), motion);
            const QString cut = v->capFilename();
            s.volumes->setFreeMegabytes(s.volA, 0);
            ASSERT_TRUE(testsupport::waitFor([&] { return f.channel(0).P_rec->color() == Grey; }, 60000));
            EXPECT_EQ(s.linesWith("log_rec_ended"), 1);
            EXPECT_FALSE(f.stopTimer(0)->isActive());
            EXPECT_EQ(f.channel(0).Recording.RestartWanted, !motion);
            // Further motion while the disk is full: a new alarm each (no recording that
            // does not exist is extended).
            const int alarmsBefore = s.linesWith("log_motion_detected");

            // Full: the clean-up may not take the cut file (the test keeps it), and the
            // restart waits, said once.
            s.volumes->refused.insert(cut);
            s.tick();
            s.now = s.now.addSecs(1);
            s.tick();
            EXPECT_EQ(s.linesWith("log_rec_restart_wait"), motion ? 0 : 1);
            EXPECT_EQ(s.linesWith("log_rec_restarted"), 0);
            EXPECT_EQ(f.channel(0).P_rec->color(), Grey);

            // The space comes back.
            full.lift();
            s.volumes->setFreeMegabytes(s.volA, 500);
            s.now = s.now.addSecs(2);
            const int rows = s.cameraRows().size();
            s.tick();
            if (motion) {
                EXPECT_EQ(s.linesWith("log_rec_restarted"), 0);
                EXPECT_EQ(f.channel(0).P_rec->color(), Grey);
                f.CamMotion(qm::MOTION_WPARAM_BASE, 50);
                EXPECT_EQ(s.linesWith("log_motion_detected"), alarmsBefore + 1);
                EXPECT_EQ(rowsOfType(s, "P"), 2);
                EXPECT_TRUE(f.stopTimer(0)->isActive());
            } else {
                EXPECT_EQ(s.linesWith("log_rec_restarted"), 1);
            }
            ASSERT_EQ(f.channel(0).P_rec->color(), Red);
            const QString next = v->capFilename();
            EXPECT_NE(next, cut);
            EXPECT_TRUE(next.startsWith(s.volA + "QMLog/Video/V0_")) << qPrintable(next);
            const auto after = s.cameraRows();
            EXPECT_EQ(after.size(), rows + (motion ? 2 : 1));
            EXPECT_EQ(after.last()[2].toString(), next);
            runFor(1500);
            s.tick();
            f.P_rec0Click(f.channel(0).P_rec);
            EXPECT_EQ(decodeErrors(next), "") << qPrintable(next);
            EXPECT_GT(decodedFrames(next), 0) << qPrintable(next);

            // The cut file has a length, its index once there was room, and decodes.
            EXPECT_FALSE(platform::capture::aviNeedsCompleting(cut)) << qPrintable(cut);
            EXPECT_GT(videoSeconds(cut), 0.5) << qPrintable(cut);
            EXPECT_EQ(decodeErrors(cut), "") << qPrintable(cut);
            EXPECT_GT(decodedFrames(cut), 5) << qPrintable(cut);
        }
    }
}

TEST(Recording, TheNewestEvidenceStaysWhenOtherFilesFillTheVolume)
{
    // Other files hold the volume below what the channels need (it reports no room at all,
    // and deleting gives it none), so each clean-up deletes all it may. An alarm's picture
    // and recording made after the fill stay with their rows a minute later, also when the
    // wall clock jumped ahead meanwhile, while the old recordings go, oldest first; that
    // only new files are left is said once. Ten minutes on they are old and go like the rest.
    ensureEnvironment();
    for (const bool user : {false, true}) {
        SCOPED_TRACE(user ? "user mode" : "automatic mode");
        Station s(user ? "filluser" : "fillauto");
        TFormMain &f = s.f();
        f.System->setValue("RB_storage_user", user ? "True" : "False");
        f.System->setValue("RB_storage_auto", user ? "False" : "True");
        f.System->setValue("E_storage_user", s.volA + "QMLog/");
        f.System->setValue("CB_motion_rec", "True");
        f.System->setValue("CB_motion_capture", "True");
        f.System->setValue("E_motion_rec_length", "1");
        f.StoragePath = s.volA + "QMLog/";
        s.volumes->setFreeMegabytes(s.volB, 0); // nowhere to move to
        QStringList old;
        for (int i = 0; i < 3; ++i) {
            old << rectest::touch(f.StoragePath + QString("Video/V1_08061%1_100000.avi").arg(i));
            s.addCameraRow(old.last(), QString("2008061%1100000").arg(i), "1");
        }
        TVideoCapX *v = startChannel(f, 0);
        v->setTag(10);
        s.volumes->setFreeMegabytes(s.volA, 0); // the fill

        f.CamMotion(qm::MOTION_WPARAM_BASE, 50);
        ASSERT_EQ(f.channel(0).P_rec->color(), Red);
        const QString recording = v->capFilename();
        QString picture;
        for (const QVariantList &row : s.cameraRows())
            if (row[1].toString() == "P")
                picture = row[2].toString();
        ASSERT_TRUE(QFileInfo(picture).isFile()) << qPrintable(picture);
        runFor(300);
        s.tick(); // while it records
        ASSERT_TRUE(testsupport::waitFor([&] { return f.channel(0).P_rec->color() == Grey; }, 10000));
        // The wall clock jumps ahead (NTP, the user): the new files are new by the steady
        // clock all the same.
        s.jumpWallClock(user ? 86400 : 3600);
        for (int i = 0; i < 6; ++i) {
            s.now = s.now.addSecs(10);
            s.tick();
        }
        EXPECT_EQ(s.volumes->removed, old);
        EXPECT_TRUE(QFileInfo(picture).isFile());
        EXPECT_TRUE(QFileInfo(recording).isFile());
        QStringList files;
        for (const QVariantList &row : s.cameraRows())
            files << row[2].toString();
        EXPECT_EQ(files, (QStringList{picture, recording})) << qPrintable(files.join(", "));
        const QString deleteKey = user ? "log_clear" : "msg_log_del";
        EXPECT_EQ(s.linesWith(deleteKey), 3);
        EXPECT_EQ(s.linesWith("log_clean_only_new"), 1);
        EXPECT_EQ(s.linesWith("log_clean_nothing_left"), 0);
        const QString note = s.screenLines().filter(f.LangText("log_clean_only_new")).value(0);
        EXPECT_TRUE(note.endsWith(f.StoragePath.chopped(1))) << qPrintable(note);
        EXPECT_GT(decodedFrames(recording), 0) << qPrintable(recording);

        s.now = s.now.addSecs(10 * 60);
        s.tick();
        EXPECT_FALSE(QFileInfo::exists(recording));
        EXPECT_FALSE(QFileInfo::exists(picture));
        EXPECT_TRUE(s.cameraRows().isEmpty());
        EXPECT_EQ(s.volumes->removed.mid(3), (QStringList{picture, recording}));
    }
}

TEST(Recording, CleanUpsPassOverWhatTheyCannotTake)
{
    // The oldest row's file is in use, cannot be deleted, is missing, or lies on another
    // volume; three deletable recordings follow. The volume is nearly full, so everything
    // that can go goes, and each failure is said once however many ticks follow.
    ensureEnvironment();
    enum Kind { InUse, Undeletable, Missing, OtherVolume };
    for (const bool user : {false, true}) {
        for (const Kind kind : {InUse, Undeletable, Missing, OtherVolume}) {
            const char *names[] = {"in use", "undeletable", "missing", "on another volume"};
            SCOPED_TRACE(std::string(user ? "user mode, " : "automatic mode, ") + names[kind]);
            Station s("passover");
            TFormMain &f = s.f();
            f.System->setValue("RB_storage_user", user ? "True" : "False");
            f.System->setValue("RB_storage_auto", user ? "False" : "True");
            f.System->setValue("RB_rec_advanced", "True");
            s.volumes->setFreeMegabytes(s.volA, 1);
            s.volumes->setFreeMegabytes(s.volB, 1);
            f.storage().prepareFolder(s.volB + "QMLog/");
            QString first;
            if (kind == InUse) {
                TVideoCapX *v = startChannel(f, 0);
                f.P_rec0Click(f.channel(0).P_rec);
                first = v->capFilename();
            } else {
                first = (kind == OtherVolume ? s.volB : s.volA) + "QMLog/Video/V1_080601_100000.avi";
                if (kind != Missing)
                    rectest::touch(first);
                s.addCameraRow(first, "20080601100000", "1");
                if (kind == Undeletable)
                    s.volumes->refused.insert(first);
                f.channel(1).P_rec->setColor(Red); // something records
            }
            QStringList rest;
            for (int i = 0; i < 3; ++i) {
                rest << rectest::touch(s.volA + QString("QMLog/Video/V2_08070%1_100000.avi").arg(i + 1));
                s.addCameraRow(rest.last(), QString("2008070%1100000").arg(i + 1), "2");
            }
            s.tick();
            if (kind == OtherVolume && !user) {
                // Its volume is cleaned first and becomes the storage; the recordings on
                // A are the next tick's oldest.
                EXPECT_EQ(f.StoragePath, s.volB + "QMLog/");
                for (const QString &file : rest)
                    EXPECT_TRUE(QFileInfo::exists(file));
            }
            for (int tick = 0; tick < 3; ++tick) {
                s.now = s.now.addSecs(1);
                s.tick();
            }
            const bool firstStays = kind == InUse || kind == Undeletable || (kind == OtherVolume && user);
            EXPECT_EQ(QFileInfo::exists(first), firstStays);
            QStringList files;
            for (const QVariantList &row : s.cameraRows())
                files << row[2].toString();
            // Automatic mode deletes the row of a file it could not delete; user mode keeps it.
            const bool rowStays = kind == InUse || (kind == Undeletable && user) || (kind == OtherVolume && user);
            EXPECT_EQ(files.contains(first), rowStays) << qPrintable(files.join(", "));
            for (const QString &file : rest) {
                EXPECT_FALSE(QFileInfo::exists(file)) << qPrintable(file);
                EXPECT_FALSE(files.contains(file)) << qPrintable(file);
            }
            EXPECT_EQ(s.linesWith("msg_log_del_fail"), kind == Undeletable ? 1 : 0);
            const QString deleteKey = user ? "log_clear" : "msg_log_del";
            for (const QString &line : s.screenLines())
                if (line.contains(f.LangText(deleteKey)) && line.contains(first))
                    EXPECT_TRUE(kind == Undeletable || kind == Missing || (kind == OtherVolume && !user)) << qPrintable(line);
            EXPECT_LE(s.screenLines().filter(first).filter(f.LangText(deleteKey)).size(), 1);
            // Once nothing more can go, that is said once, and only then.
            EXPECT_EQ(s.linesWith("log_clean_nothing_left"), 1);
            if (kind == InUse)
                f.P_rec0Click(f.channel(0).P_rec);
        }
    }
}

TEST(Recording, AMotionAlarmThatCannotRecordHoldsForItsLength)
{
    // The motion recording cannot start (its folder cannot take a file): the alarm still
    // holds for the recording's length, so further motion raises no alarm at every message;
    // after it the next motion is a new alarm that records.
    ensureEnvironment();
    Station s("alarmhold");
    TFormMain &f = s.f();
    f.System->setValue("CB_motion_rec", "True");
    f.System->setValue("CB_motion_capture", "True");
    f.System->setValue("E_motion_rec_length", "1");
    startChannel(f, 0);
    f.channel(0).V->setTag(10);
    const QString folder = f.StoragePath + "Video";
    ASSERT_TRUE(QDir().rename(folder, folder + ".away"));
    rectest::touch(folder); // a file where the folder was
    f.CamMotion(qm::MOTION_WPARAM_BASE, 50);
    f.CamMotion(qm::MOTION_WPARAM_BASE, 50);
    EXPECT_EQ(s.linesWith("log_motion_detected"), 1);
    EXPECT_EQ(s.linesWith("log_rec_start_fail"), 1);
    EXPECT_EQ(f.channel(0).P_rec->color(), Grey);
    EXPECT_TRUE(f.stopTimer(0)->isActive());
    // Constant motion does not extend the hold: after its length the next motion is a new
    // alarm, which tries to record again (and holds again).
    int messages = 0;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            f.CamMotion(qm::MOTION_WPARAM_BASE, 50);
            ++messages;
            return s.linesWith("log_motion_detected") == 2;
        },
        10000));
    EXPECT_GT(messages, 3); // those within the hold raised nothing
    EXPECT_EQ(s.linesWith("log_rec_start_fail"), 2);
    ASSERT_TRUE(QFile::remove(folder));
    ASSERT_TRUE(QDir().rename(folder + ".away", folder));
    ASSERT_TRUE(testsupport::waitFor([&] { return !f.stopTimer(0)->isActive(); }, 10000));
    EXPECT_EQ(f.channel(0).P_rec->color(), Grey);
    f.CamMotion(qm::MOTION_WPARAM_BASE, 50);
    EXPECT_EQ(s.linesWith("log_motion_detected"), 3);
    EXPECT_EQ(f.channel(0).P_rec->color(), Red);
    EXPECT_EQ(rowsOfType(s, "M"), 1);
    f.P_rec0Click(f.channel(0).P_rec);
}

namespace {

QByteArray bytesOf(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void putBytes(const QString &file, const QByteArray &b)
{
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(b), b.size());
}

// What a kill leaves of a complete recording: the sizes its writer leaves open until the
// end, no frame counts, no index, and the last chunk torn half-way.
QByteArray killedWhileWriting(QByteArray b)
{
    auto put = [&b](qsizetype at, quint32 v) { qToLittleEndian<quint32>(v, b.data() + at); };
    const qsizetype movi = b.indexOf("movi") - 8;
    const qsizetype idx = b.lastIndexOf("idx1");
    EXPECT_GT(movi, 0);
    EXPECT_GT(idx, movi);
    b.truncate(idx);
    const qsizetype last = b.lastIndexOf("00dc");
    EXPECT_GT(last, movi);
    b.truncate(last + 8 + (b.size() - last - 8) / 2);
    put(4, 0xFFFFFFFFu);
    put(movi + 4, 0xFFFFFFFFu);
    put(48, 0);
    for (qsizetype at = b.indexOf("strh"); at >= 0 && at < movi; at = b.indexOf("strh", at + 4))
        put(at + 8 + 32, 0);
    return b;
}

} // namespace

TEST(Recording, AContinuousRecordingComesBackAfterAFullDiskWhicheverStartsFirst)
{
    // An armed channel records continuously, with motion recording on, until the disk is
    // full. When the room comes back, either a motion alarm's recording starts before the
    // system tick, or the tick comes first. Either way the continuous recording goes on
    // (said with its line): after the alarm's recording, in a file of its own, its clip
    // kept whole; or at once, the motion then changing nothing.
    ensureEnvironment();
    for (const bool alarmFirst : {true, false}) {
        SCOPED_TRACE(alarmFirst ? "alarm first" : "tick first");
        Station s(alarmFirst ? "owedalarm" : "owedtick");
        TFormMain &f = s.f();
        f.System->setValue("CB_motion_rec", "True");
        f.System->setValue("CB_motion_capture", "True");
        f.System->setValue("E_motion_rec_length", "1");
        s.volumes->setFreeMegabytes(s.volB, 0); // nowhere to move to
        TVideoCapX *v = startChannel(f, 0);
        v->setTag(10);
        const qint64 logSize = QFileInfo(f.AppPath + "Log.abs").size();
        testsupport::FileSizeLimit full(rlim_t(std::max<qint64>(logSize, 0) + 1200 * 1024));
        f.P_rec0Click(f.channel(0).P_rec);
        const QString cut = v->capFilename();
        s.volumes->setFreeMegabytes(s.volA, 0);
        ASSERT_TRUE(testsupport::waitFor([&] { return f.channel(0).P_rec->color() == Grey; }, 60000));
        ASSERT_TRUE(f.channel(0).Recording.RestartWanted);
        s.volumes->refused.insert(cut);
        s.tick();

        // The room comes back.
        full.lift();
        s.volumes->setFreeMegabytes(s.volA, 500);
        s.now = s.now.addSecs(2);
        QString clip;
        if (alarmFirst) {
            f.CamMotion(qm::MOTION_WPARAM_BASE, 50);
            ASSERT_EQ(f.channel(0).P_rec->color(), Red);
            ASSERT_TRUE(f.stopTimer(0)->isActive());
            clip = v->capFilename();
            // The tick while the alarm records leaves the restart owed.
            s.tick();
            EXPECT_EQ(s.linesWith("log_rec_restarted"), 0);
            EXPECT_TRUE(f.channel(0).Recording.RestartWanted);
            // The alarm's recording ends with its stop timer; the continuous one goes on.
            ASSERT_TRUE(testsupport::waitFor([&] { return !f.stopTimer(0)->isActive(); }, 10000));
        } else {
            s.tick();
            EXPECT_EQ(f.channel(0).P_rec->color(), Red);
            EXPECT_FALSE(f.stopTimer(0)->isActive());
            f.CamMotion(qm::MOTION_WPARAM_BASE, 50);
            EXPECT_EQ(s.linesWith("log_motion_detected"), 0);
        }
        EXPECT_EQ(s.linesWith("log_rec_restarted"), 1);
        EXPECT_FALSE(f.channel(0).Recording.RestartWanted);
        EXPECT_EQ(f.channel(0).P_rec->color(), Red);
        const QString continuous = v->capFilename();
        EXPECT_NE(continuous, clip);
        EXPECT_NE(continuous, cut);
        EXPECT_EQ(s.cameraRows().last()[2].toString(), continuous);

        // It stays: further ticks and motion leave it running.
        runFor(1500);
        s.now = s.now.addSecs(2);
        s.tick();
        f.CamMotion(qm::MOTION_WPARAM_BASE, 50);
        EXPECT_EQ(f.channel(0).P_rec->color(), Red);
        EXPECT_FALSE(f.stopTimer(0)->isActive());
        EXPECT_EQ(v->capFilename(), continuous);
        EXPECT_EQ(s.linesWith("log_motion_detected"), alarmFirst ? 1 : 0);
        f.P_rec0Click(f.channel(0).P_rec);
        EXPECT_GT(decodedFrames(continuous), 0) << qPrintable(continuous);
        if (alarmFirst) {
            EXPECT_EQ(decodeErrors(clip), "") << qPrintable(clip);
            EXPECT_GT(decodedFrames(clip), 5) << qPrintable(clip);
        }
    }
}

namespace {

// The files under a folder and its subfolders (hidden ones too), relative to it.
QStringList filesUnder(const QString &folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(folder).relativeFilePath(it.next());
    out.sort();
    return out;
}

// Fills the volume of `folder` with a file of its own until `leave` bytes are free.
QString fillVolume(const QString &folder, qint64 leave)
{
    const QString filler = folder + "filler";
    QFile f(filler);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    const QByteArray block(64 * 1024, '\0');
    for (;;) {
        struct statvfs st {};
        EXPECT_EQ(statvfs(QFile::encodeName(folder).constData(), &st), 0);
        const qint64 free = qint64(st.f_bavail) * qint64(st.f_frsize);
        if (free <= leave)
            break;
        if (f.write(block.constData(), std::min<qint64>(block.size(), free - leave)) <= 0 || !f.flush())
            break;
    }
    return filler;
}

} // namespace

TEST(Recording, RecordingsACrashLeftUnfinishedAreCompletedAtTheNextStart)
{
    ensureEnvironment();
    Station s("crashcut");
    const QString storage = s.f().StoragePath;
    QString recorded;
    {
        TFormMain &f = s.f();
        TVideoCapX *v = startChannel(f, 0);
        f.P_rec0Click(f.channel(0).P_rec);
        recorded = v->capFilename();
        runFor(1500);
        f.P_rec0Click(f.channel(0).P_rec);
    }
    s.form.reset(); // the station ends
    const QByteArray whole = bytesOf(recorded);
    ASSERT_GT(videoSeconds(recorded), 0);

    // Two recordings a kill cut off; beside them what is not such a recording of ours:
    // a file of another name, the paused capture file, and a complete recording.
    const QByteArray cut = killedWhileWriting(whole);
    const QString videoFolder = storage + "Video/";
    const QStringList crashCut = {videoFolder + "V2_080622_130000.avi", videoFolder + "V5_080622_130500.avi"};
    const QStringList others = {videoFolder + "clip.avi", storage + "~V3.avi"};
    for (const QString &file : crashCut + others)
        ASSERT_NO_FATAL_FAILURE(putBytes(file, cut));
    for (const QString &file : crashCut)
        ASSERT_TRUE(platform::capture::aviNeedsCompleting(file));

    // The next start: the window is up at once, and the search ends by itself.
    s.form = std::make_unique<TFormMain>(s.app, s.volumes);
    TFormMain &f = s.f();
    f.Timer->stop();
    f.Find<QTimer>("T_Sys")->stop();
    ASSERT_EQ(f.StoragePath, storage);
    ASSERT_TRUE(testsupport::waitFor([&] { return !f.storage().completingUnfinished(); }, 120000));
    runFor(200);
    const QStringList lines = s.screenLines().filter(f.LangText("log_rec_completed"));
    ASSERT_EQ(lines.size(), 1) << s.screenLines().join("\n").toStdString();
    EXPECT_TRUE(lines[0].endsWith(f.LangText("log_rec_completed") + "2")) << lines[0].toStdString();
    for (const QString &file : crashCut) {
        SCOPED_TRACE(file.toStdString());
        EXPECT_FALSE(platform::capture::aviNeedsCompleting(file));
        EXPECT_GT(videoSeconds(file), 0);
        EXPECT_GT(decodedFrames(file), 0);
        EXPECT_EQ(decodeErrors(file), "");
    }
    for (const QString &file : others)
        EXPECT_TRUE(bytesOf(file) == cut) << file.toStdString();
    EXPECT_TRUE(bytesOf(recorded) == whole);

    // A start with nothing left to complete says nothing.
    s.form.reset();
    s.form = std::make_unique<TFormMain>(s.app, s.volumes);
    s.f().Timer->stop();
    ASSERT_TRUE(testsupport::waitFor([&] { return !s.f().storage().completingUnfinished(); }, 120000));
    runFor(200);
    EXPECT_EQ(s.linesWith("log_rec_completed"), 0);
}

TEST(Recording, AFullDiskLeavesNoEmptyRecordingPictureRowOrCopy)
{
    // The storage is a small volume with a few kilobytes left. Motion alarms that save a
    // picture, record and queue copies for mail and FTP: the picture does not fit, and the
    // recording gets its header but no picture. Nothing of theirs is left (no file, no
    // row, no queued copy), and each loss is said once however many alarms follow. With
    // room again an alarm leaves its picture, recording and copies as ever.
    ensureEnvironment();
    const QString why = testsupport::MountedVolume::unavailable(false);
    if (!why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    Station s("fullevidence");
    TFormMain &f = s.f();
    testsupport::MountedVolume small;
    QString error;
    ASSERT_TRUE(small.mountTmpfs(s.volA, 8 * 1024 * 1024, &error)) << error.toStdString();
    f.StoragePath = s.volA + "QMLog/";
    ASSERT_TRUE(f.storage().prepareFolder(f.StoragePath));
    for (const char *key : {"CB_motion_rec", "CB_motion_capture", "CB_motion_mail", "CB_motion_ftp"})
        f.System->setValue(key, "True");
    f.System->setValue("E_motion_rec_length", "1");
    TVideoCapX *v = startChannel(f, 0);
    v->setTag(10);
    const QString email = f.CachePath + "email/", ftp = f.CachePath + "ftp/";
    const QStringList emailBefore = filesUnder(email), ftpBefore = filesUnder(ftp);
    const QString filler = fillVolume(s.volA, 8 * 1024);

    for (int alarm = 0; alarm < 2; ++alarm) {
        SCOPED_TRACE("alarm " + std::to_string(alarm + 1));
        ASSERT_TRUE(testsupport::waitFor([&] { return !f.stopTimer(0)->isActive(); }, 10000));
        f.CamMotion(qm::MOTION_WPARAM_BASE, 50);
        EXPECT_EQ(s.linesWith("log_motion_detected"), alarm + 1);
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return !f.stopTimer(0)->isActive() && f.channel(0).P_rec->color() == Grey; }, 20000));
        runFor(300);
        const QStringList left = filesUnder(f.StoragePath + "Video") + filesUnder(f.StoragePath + "Frame");
        EXPECT_TRUE(left.isEmpty()) << qPrintable(left.join(", "));
        f.logQueue()->flush();
        EXPECT_TRUE(s.cameraRows().isEmpty());
        EXPECT_EQ(filesUnder(email), emailBefore);
        EXPECT_EQ(filesUnder(ftp), ftpBefore);
        EXPECT_EQ(s.linesWith("log_alarm_picture_fail"), 1);
        EXPECT_EQ(s.linesWith("log_rec_no_picture"), 1);
        EXPECT_LE(s.linesWith("log_rec_start_fail"), 1);
    }

    // Room again.
    ASSERT_TRUE(QFile::remove(filler));
    ASSERT_TRUE(testsupport::waitFor([&] { return !f.stopTimer(0)->isActive(); }, 10000));
    s.now = s.now.addSecs(5);
    f.CamMotion(qm::MOTION_WPARAM_BASE, 50);
    ASSERT_EQ(f.channel(0).P_rec->color(), Red);
    const QString clip = v->capFilename();
    ASSERT_TRUE(testsupport::waitFor([&] { return f.channel(0).P_rec->color() == Grey; }, 20000));
    f.logQueue()->flush();
    EXPECT_EQ(rowsOfType(s, "P"), 1);
    EXPECT_EQ(rowsOfType(s, "M"), 1);
    EXPECT_GT(decodedFrames(clip), 0) << qPrintable(clip);
    EXPECT_EQ(filesUnder(email).size(), emailBefore.size() + 2);
    EXPECT_EQ(filesUnder(ftp).size(), ftpBefore.size() + 2);
    EXPECT_EQ(s.linesWith("log_alarm_picture_fail"), 1);
    EXPECT_EQ(s.linesWith("log_rec_no_picture"), 1);
    f.channel(0).V->setConnected(false);
}
