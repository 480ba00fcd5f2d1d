// The storage folder chosen at start, and the system timer's storage work: the watch of
// the free space, the move to another volume, and the clean-ups of the oldest recordings
// with their rows. Volumes are temporary folders with the free space each test chooses.
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <thread>

#include "RecordingTestSupport.h"
#include "common/PanelColors.h"

using rectest::Station;
using rectest::touch;

namespace {

void setRecording(TFormMain &f, int n, bool on)
{
    f.channel(n).P_rec->setColor(QColor(QRgb(on ? qm::panel::Red : qm::panel::Grey)));
}

// Storage on volume A in user or automatic mode; advanced recording mode, so the
// rotation leaves the channels (which capture nothing) alone.
void storeOnA(Station &s, bool user)
{
    s.f().System->setValue("RB_storage_user", user ? "True" : "False");
    s.f().System->setValue("RB_storage_auto", user ? "False" : "True");
    s.f().System->setValue("RB_rec_advanced", "True");
    s.f().StoragePath = s.volA + "QMLog/";
}

} // namespace

TEST(StorageRules, NamesSplitSizesDatesAndFormats)
{
    QTemporaryDir tmp;
    const QString video = tmp.path() + "/QMLog/Video/";
    const QString frame = tmp.path() + "/QMLog/frame/";
    touch(video + "V3_080622_140509.avi");
    touch(frame + "V12_080622_140509.JPG");
    touch(tmp.path() + "/QMLog/V3_080622_140509.avi"); // not in a media folder
    touch(video + "notes.txt");
    touch(video + "V3_0806_140509.avi");
    QFile::link(video + "V3_080622_140509.avi", video + "V4_080622_140509.avi");
    EXPECT_TRUE(qm::storage::isStoredMediaFile(video + "V3_080622_140509.avi"));
    EXPECT_TRUE(qm::storage::isStoredMediaFile(frame + "V12_080622_140509.JPG"));
    EXPECT_FALSE(qm::storage::isStoredMediaFile(tmp.path() + "/QMLog/V3_080622_140509.avi"));
    EXPECT_FALSE(qm::storage::isStoredMediaFile(video + "notes.txt"));
    EXPECT_FALSE(qm::storage::isStoredMediaFile(video + "V3_0806_140509.avi"));
    EXPECT_FALSE(qm::storage::isStoredMediaFile(video + "V4_080622_140509.avi")); // a link
    EXPECT_FALSE(qm::storage::isStoredMediaFile(video + "V5_080622_140509.avi")); // missing

    const struct {
        const char *text;
        double mb;
    } splits[] = {{"2", 2}, {"1", 1}, {"7.5", 7.5}, {"0", 2}, {"0.5", 2}, {"-3", 2}, {"abc", 2}, {"", 2}, {"nan", 2}};
    for (const auto &c : splits)
        EXPECT_EQ(qm::storage::splitSizeFrom(c.text), c.mb) << c.text;

    // Dates, not texts: a change of century still sends the report.
    const struct {
        const char *last;
        QDate today;
        bool due;
    } days[] = {{"080622", {2008, 6, 22}, false}, {"080621", {2008, 6, 22}, true}, {"991231", {2000, 1, 1}, true},
                {"000101", {2000, 1, 1}, false}, {"080623", {2008, 6, 22}, false}, {"", {2008, 6, 22}, true}};
    for (const auto &c : days)
        EXPECT_EQ(qm::storage::reportDue(c.last, c.today), c.due) << c.last;

    QLocale::setDefault(QLocale::c());
    EXPECT_EQ(qm::storage::formatGrouped(0), "");
    EXPECT_TRUE(qm::storage::formatGrouped(1234567).contains(QRegularExpression("^1.234.567$")));
    EXPECT_TRUE(qm::storage::formatWithCents(1234).contains(QRegularExpression("^1.234.00$")));
}

TEST(Storage, ChoosingTheFolder)
{
    struct Case {
        const char *name;
        const char *mode;      // "user" or "auto"
        const char *userFolder; // relative to the temporary folder; "" none
        const char *lastLog;
        qint64 freeA, freeB;   // MB; -1 cannot be measured
        const char *expected;  // "A", "B", "app", or a folder relative to the temporary folder
        const char *key;       // the line that says so
        bool freeLine;         // the free-space line follows
    };
    const Case cases[] = {
        {"user folder present", "user", "volB/mine/QMLog/", "", 100000, 100000, "volB/mine/QMLog/", "log_use_user_folder", true},
        {"user folder missing", "user", "unplugged/QMLog/", "", 10, 60, "B", "log_drive_not_exist", false},
        {"no volume with 50 MB", "user", "unplugged/QMLog/", "", 49, 10, "app", "log_no_space", false},
        {"user volume unmeasured", "user", "volB/mine/QMLog/", "", 100000, -1, "A", "log_drive_not_exist", false},
        {"last folder", "auto", "", "volB/QMLog/", 100000, 100000, "volB/QMLog/", "log_use_last_log", true},
        {"last folder unplugged", "auto", "", "gone/QMLog/", 100000, 100000, "A", "log_folder_setup", true},
        {"search at 500 MB", "auto", "", "", 499, 500, "B", "log_folder_setup", true},
        {"nothing with room", "auto", "", "", 499, -1, "app", "log_no_space", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Station s("getlogfolder");
        QDir().mkpath(s.tmp.path() + "/volB/mine");
        TFormMain &f = s.f();
        f.System->setValue("RB_storage_user", QString(c.mode) == "user" ? "True" : "False");
        f.System->setValue("RB_storage_auto", QString(c.mode) == "auto" ? "True" : "False");
        const QString user = *c.userFolder ? s.tmp.path() + "/" + c.userFolder : QString();
        f.System->setValue("E_storage_user", user);
        f.System->setValue("SYS_last_log", *c.lastLog ? s.tmp.path() + "/" + c.lastLog : QString());
        s.volumes->setFreeMegabytes(s.volA, c.freeA);
        s.volumes->setFreeMegabytes(s.volB, c.freeB);
        f.logView()->clear();

        const QString folder = f.GetLogFolder();
        QString expected = s.tmp.path() + "/" + c.expected;
        if (QString(c.expected) == "A")
            expected = s.volA + "QMLog/";
        else if (QString(c.expected) == "B")
            expected = s.volB + "QMLog/";
        else if (QString(c.expected) == "app")
            expected = s.app + "/QMLog/";
        EXPECT_EQ(folder, expected);
        EXPECT_TRUE(QFileInfo(folder + "Video").isDir());
        EXPECT_TRUE(QFileInfo(folder + "Frame").isDir());
        EXPECT_EQ(s.linesWith(c.key), 1);
        EXPECT_EQ(s.linesWith("log_logdisk_free"), c.freeLine ? 1 : 0);
        // The user's choice stays, and an unplugged disk's path is never made.
        EXPECT_EQ(f.System->value("E_storage_user"), user);
        EXPECT_FALSE(QFileInfo::exists(s.tmp.path() + "/unplugged"));
        EXPECT_FALSE(QFileInfo::exists(s.tmp.path() + "/gone"));
    }
}

TEST(Storage, FolderThatCannotBeMadeIsPassedOver)
{
    Station s("passover");
    TFormMain &f = s.f();
    // A plain file where volume A's storage folder should be.
    QDir(s.volA + "QMLog").removeRecursively();
    touch(s.volA + "QMLog");
    f.System->setValue("SYS_last_log", "");
    EXPECT_EQ(f.GetLogFolder(), s.volB + "QMLog/");
    EXPECT_TRUE(QFileInfo(s.volA + "QMLog").isFile());
}

TEST(Storage, LimitsOfTheSystemVolumeAndOthers)
{
    // The system volume wants 2500 MB, another 1200 MB; the search of that tick wants more
    // than the storage volume's limit on the candidate.
    struct Case {
        const char *name;
        bool onSystem;
        qint64 storageFree, otherFree;
        bool low;
        bool moves;
    };
    const Case cases[] = {
        {"system 2501", true, 2501, 100000, false, false},
        {"system 2500", true, 2500, 2501, true, true},
        {"system 2500, other at 2500", true, 2500, 2500, true, false},
        {"other 1201", false, 1201, 100000, false, false},
        {"other 1200", false, 1200, 1201, true, true},
        {"other 1200, system at 1200", false, 1200, 1200, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Station s("limits");
        TFormMain &f = s.f();
        f.System->setValue("RB_storage_auto", "True");
        f.System->setValue("RB_rec_advanced", "True");
        const QString storageVol = c.onSystem ? s.volA : s.volB;
        const QString otherVol = c.onSystem ? s.volB : s.volA;
        f.StoragePath = storageVol + "QMLog/";
        EXPECT_EQ(f.storage().limitFor(f.StoragePath), c.onSystem ? 2500 : 1200);
        s.volumes->setFreeMegabytes(storageVol, c.storageFree);
        s.volumes->setFreeMegabytes(otherVol, c.otherFree);
        setRecording(f, 2, true);
        s.tick();
        EXPECT_EQ(s.linesWith("msg_log_full"), c.low ? 1 : 0);
        EXPECT_EQ(f.StoragePath, (c.moves ? otherVol : storageVol) + "QMLog/");
        EXPECT_EQ(s.linesWith("msg_log_found"), c.moves ? 1 : 0);
        // A tick that saw a recording runs every second from then on.
        EXPECT_EQ(f.Find<QTimer>("T_Sys")->interval(), 1000);
    }
}

TEST(Storage, TimerRunsFromStartAndWaitsForARecording)
{
    Station s("systimer");
    TFormMain &f = s.f();
    auto *timer = f.Find<QTimer>("T_Sys");
    EXPECT_TRUE(s.sysTimerStarted);
    EXPECT_EQ(timer->interval(), 30000);
    s.volumes->setFreeMegabytes(s.volA, 10);
    s.tick(); // nothing records: no watch
    EXPECT_EQ(s.linesWith("msg_log_full"), 0);
    EXPECT_EQ(timer->interval(), 30000);
}

TEST(Storage, AutomaticCleanUpTakesTheOldestUntilTheLimitAndMargin)
{
    Station s("cleanauto");
    TFormMain &f = s.f();
    storeOnA(s, false);
    s.volumes->setFreeMegabytes(s.volA, 2000); // limit 2500 + 500: three files of 400 MB
    s.volumes->setFreeMegabytes(s.volB, 2000); // no volume to move to
    const char *stamps[] = {"080601_100000", "080602_100000", "080603_100000", "080604_100000", "080605_100000"};
    auto fileFor = [&](int i) {
        const bool picture = i % 2;
        return s.volA + "QMLog/" + (picture ? "Frame/V1_" : "Video/V0_") + stamps[i] + (picture ? ".jpg" : ".avi");
    };
    // Stored out of order: the clean-up goes by time, not by row.
    for (int i : {3, 0, 4, 1, 2}) {
        touch(fileFor(i));
        s.volumes->worth.insert(fileFor(i), 400);
        s.addCameraRow(fileFor(i), QString("20") + QString(stamps[i]).remove('_'));
    }
    QStringList files;
    for (int i = 0; i < 5; ++i)
        files << fileFor(i);
    // A file outside the storage folders with a row, and a link in the video folder.
    const QString outside = touch(s.volA + "documents/V0_080531_100000.avi");
    s.addCameraRow(outside, "20080531090000");
    const QString target = touch(s.volA + "documents/keep.avi");
    QFile::link(target, s.volA + "QMLog/Video/V0_080531_120000.avi");
    s.addCameraRow(s.volA + "QMLog/Video/V0_080531_120000.avi", "20080531120000");

    setRecording(f, 0, true);
    s.tick();

    EXPECT_EQ(s.volumes->removed, files.mid(0, 3));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(QFileInfo::exists(files[i]), i >= 3) << qPrintable(files[i]);
    const auto rows = s.cameraRows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0][2].toString(), files[3]);
    EXPECT_EQ(rows[1][2].toString(), files[4]);
    // Files that are not recordings in storage stay, though their rows went.
    EXPECT_TRUE(QFileInfo(outside).isFile());
    EXPECT_TRUE(QFileInfo(target).isFile());
    EXPECT_TRUE(QFileInfo(s.volA + "QMLog/Video/V0_080531_120000.avi").isSymLink());
    EXPECT_EQ(s.linesWith("msg_log_del"), 5);
    EXPECT_EQ(s.linesWith("msg_log_cleancurrent"), 1);
    EXPECT_EQ(f.StoragePath, s.volA + "QMLog/");
}

TEST(Storage, RowsOnAnotherVolume)
{
    // The oldest recordings lie on volume B. Automatic mode measures B, deletes there and
    // moves the storage to B; user mode keeps them and deletes on its own volume.
    for (const bool user : {false, true}) {
        SCOPED_TRACE(user ? "user mode" : "automatic mode");
        Station s("othervolume");
        TFormMain &f = s.f();
        storeOnA(s, user);
        f.storage().prepareFolder(s.volB + "QMLog/");
        s.volumes->setFreeMegabytes(s.volA, 2000);
        s.volumes->setFreeMegabytes(s.volB, 800); // limit 2500 + 500 on B: needs 2201 MB more
        QStringList onB, onA;
        for (int i = 0; i < 4; ++i) {
            onB << touch(s.volB + QString("QMLog/Video/V2_08060%1_100000.avi").arg(i + 1));
            s.volumes->worth.insert(onB.last(), 1000);
            s.addCameraRow(onB.last(), QString("2008060%1100000").arg(i + 1));
        }
        for (int i = 0; i < 2; ++i) {
            onA << touch(s.volA + QString("QMLog/Video/V2_08061%1_100000.avi").arg(i + 1));
            s.volumes->worth.insert(onA.last(), 1000);
            s.addCameraRow(onA.last(), QString("2008061%1100000").arg(i + 1));
        }
        setRecording(f, 2, true);
        s.tick();
        if (!user) {
            EXPECT_EQ(s.volumes->removed, onB.mid(0, 3)); // 800 + 3000 > 3000
            EXPECT_EQ(f.StoragePath, s.volB + "QMLog/");
            EXPECT_EQ(s.linesWith("log_folder_setup"), 1);
            EXPECT_EQ(s.cameraRows().size(), 3);
        } else {
            EXPECT_EQ(s.volumes->removed, onA.mid(0, 2)); // 2000 + 2000 > 3000 after both
            EXPECT_EQ(f.StoragePath, s.volA + "QMLog/");
            EXPECT_EQ(s.cameraRows().size(), 4);
            for (const QString &file : onB)
                EXPECT_TRUE(QFileInfo::exists(file));
        }
    }
}

TEST(Storage, UndeletableFileIsPassedOverInUserMode)
{
    Station s("undeletable");
    TFormMain &f = s.f();
    storeOnA(s, true);
    s.volumes->setFreeMegabytes(s.volA, 1); // below what the channel needs: all that can go goes
    QStringList files;
    for (int i = 0; i < 3; ++i) {
        files << touch(s.volA + QString("QMLog/Video/V0_08060%1_100000.avi").arg(i + 1));
        s.addCameraRow(files.last(), QString("2008060%1100000").arg(i + 1));
    }
    s.volumes->refused.insert(files[1]);
    setRecording(f, 0, true);
    s.tick();
    // The refused file's row stays, the clean-up passes over it and takes the next.
    EXPECT_EQ(s.volumes->removed, (QStringList{files[0], files[2]}));
    EXPECT_EQ(s.linesWith("msg_log_del_fail"), 1);
    EXPECT_EQ(s.linesWith("log_clean_nothing_left"), 0);
    ASSERT_EQ(s.cameraRows().size(), 1);
    EXPECT_EQ(s.cameraRows()[0][2].toString(), files[1]);
    // The next ticks try it quietly: no line until it can go, and nothing left is said once.
    for (int i = 0; i < 3; ++i) {
        s.now = s.now.addSecs(1);
        s.tick();
    }
    EXPECT_EQ(s.linesWith("msg_log_del_fail"), 1);
    EXPECT_EQ(s.linesWith("log_clear"), 3); // the refused file's try is said once
    EXPECT_EQ(s.linesWith("log_clean_nothing_left"), 1);
    s.volumes->refused.clear();
    s.tick();
    EXPECT_FALSE(QFileInfo::exists(files[1]));
    EXPECT_EQ(s.cameraRows().size(), 0);
    EXPECT_EQ(s.linesWith("log_clear"), 4);

    // In automatic mode the refused file's row goes anyway.
    f.System->setValue("RB_storage_user", "False");
    s.volumes->setFreeMegabytes(s.volB, 1);
    const QString refused = touch(s.volA + "QMLog/Video/V0_080610_100000.avi");
    s.addCameraRow(refused, "20080610100000");
    s.volumes->refused.insert(refused);
    s.now = s.now.addSecs(120);
    s.tick();
    EXPECT_EQ(s.cameraRows().size(), 0);
    EXPECT_TRUE(QFileInfo::exists(refused));
    EXPECT_EQ(s.linesWith("msg_log_del_fail"), 2);
}

TEST(Storage, TooFullForTheLimitKeepsTheNewestEvidence)
{
    // A small volume, far below its limit: deleting every old recording and picture could
    // never reach it. The clean-up keeps the newest while the volume has room for what the
    // channels record in the next minutes, takes the oldest first when it has less, and
    // says once that the drive is too full for its limit.
    for (const bool user : {false, true}) {
        SCOPED_TRACE(user ? "user mode" : "automatic mode");
        Station s("toofull");
        TFormMain &f = s.f();
        storeOnA(s, user);
        s.volumes->setFreeMegabytes(s.volB, 10);
        QStringList files;
        for (int i = 0; i < 10; ++i) {
            const bool picture = i % 2;
            files << touch(s.volA + QString(picture ? "QMLog/Frame/V1_0806%1_100000.jpg" : "QMLog/Video/V0_0806%1_100000.avi")
                                        .arg(i + 10));
            s.volumes->worth.insert(files.last(), 20);
            s.addCameraRow(files.last(), QString("200806%1100000").arg(i + 10), picture ? "1" : "0", picture ? "P" : "M");
        }
        for (int n = 0; n < 3; ++n)
            setRecording(f, n, true);
        const qint64 reserve = f.storage().reserveMegabytes();
        // Three channels at the rate assumed before one is measured (1000 kbit/s or more),
        // for five minutes.
        EXPECT_GE(reserve, qint64(std::ceil(3 * 1000 * 1000 / 8.0 * 300 / 1048576.0)));
        s.volumes->setFreeMegabytes(s.volA, reserve + 40);
        s.tick();
        EXPECT_TRUE(s.volumes->removed.isEmpty());
        EXPECT_EQ(s.cameraRows().size(), 10);
        EXPECT_EQ(s.linesWith("log_clean_too_full"), 1);
        const QString note = s.screenLines().filter(f.LangText("log_clean_too_full")).value(0);
        EXPECT_TRUE(note.contains("***** ")) << qPrintable(note); // grade 5
        EXPECT_TRUE(note.contains(QString("[%1 MB free").arg(reserve + 40))) << qPrintable(note);

        // Less room than the channels need: the oldest go until there is enough.
        s.volumes->setFreeMegabytes(s.volA, reserve - 50);
        s.now = s.now.addSecs(1);
        s.tick();
        EXPECT_EQ(s.volumes->removed, files.mid(0, 3)); // reserve - 50 + 60 > reserve
        for (int i = 3; i < 10; ++i)
            EXPECT_TRUE(QFileInfo::exists(files[i])) << qPrintable(files[i]);
        EXPECT_EQ(s.cameraRows().size(), 7);
        s.now = s.now.addSecs(1);
        s.tick();
        EXPECT_EQ(s.volumes->removed.size(), 3);
        EXPECT_EQ(s.linesWith("log_clean_too_full"), 1);
        EXPECT_EQ(s.linesWith("log_clean_nothing_left"), 0); // there is more, kept on purpose

        // Where deleting can reach the limit, it goes on to the limit and its margin, oldest first.
        for (int i = 3; i < 10; ++i)
            s.volumes->worth.insert(files[i], 1000);
        s.now = s.now.addSecs(61);
        s.tick();
        EXPECT_EQ(s.volumes->removed.size(), 6); // (reserve + 10) + 3 x 1000 > 3000
        EXPECT_TRUE(QFileInfo::exists(files[6]));
    }
}

TEST(Storage, NewFilesAreKeptByAnySignOfTheirMaking)
{
    // The volume has no room at all and deleting gives it none, so each clean-up deletes
    // all it may, oldest row first. A recording or picture counts as new for ten minutes by
    // any sign of its making: its row's time, its last change, or a channel that wrote it
    // until a full disk cut it off. A time far ahead of the clock (set right since) keeps
    // nothing for ever.
    struct Case {
        const char *name;
        qint64 rowAgo;     // seconds before now of the row's time (negative: ahead)
        qint64 changedAgo; // of the file's last change
        bool cut;
        bool kept;
    };
    const Case cases[] = {
        {"old", 86400, 86400, false, false},
        {"alarm picture of a second ago", 1, 86400, false, true},
        {"split file just closed", 3600, 20, false, true},
        {"cut off by a full disk", 3500, 3500, true, true},
        {"changed nine minutes ago", 3400, 9 * 60, false, true},
        {"changed eleven minutes ago", 3300, 11 * 60, false, false},
        {"made with the clock a year ahead", -365 * 86400, -365 * 86400, false, false},
    };
    for (const bool user : {false, true}) {
        SCOPED_TRACE(user ? "user mode" : "automatic mode");
        Station s("newfiles");
        TFormMain &f = s.f();
        storeOnA(s, user);
        s.volumes->setFreeMegabytes(s.volA, 0);
        s.volumes->setFreeMegabytes(s.volB, 0);
        QStringList files;
        QVector<int> byAge; // oldest row first
        for (int i = 0; i < int(std::size(cases)); ++i) {
            const Case &c = cases[i];
            const QDateTime made = s.now.addSecs(-c.rowAgo);
            const QString stamp = made.toString("yyMMdd_HHmmss");
            files << touch(s.volA + (i % 2 ? "QMLog/Frame/V3_" + stamp + ".jpg" : "QMLog/Video/V3_" + stamp + ".avi"));
            QFile file(files.last());
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.setFileTime(s.now.addSecs(-c.changedAgo), QFileDevice::FileModificationTime));
            s.addCameraRow(files.last(), made.toString("yyyyMMddHHmmss"), "3", i % 2 ? "P" : "M");
            if (c.cut)
                f.storage().noteCutFile(files.last());
            byAge << i;
        }
        std::sort(byAge.begin(), byAge.end(), [&](int a, int b) { return cases[a].rowAgo > cases[b].rowAgo; });
        QStringList gone, kept;
        for (int i : byAge)
            (cases[i].kept ? kept : gone) << files[i];
        setRecording(f, 0, true);
        for (int tick = 0; tick < 3; ++tick) {
            s.now = s.now.addSecs(1);
            s.tick();
        }
        EXPECT_EQ(s.volumes->removed, gone);
        for (int i = 0; i < int(std::size(cases)); ++i)
            EXPECT_EQ(QFileInfo::exists(files[i]), cases[i].kept) << cases[i].name;
        QStringList rows;
        for (const QVariantList &row : s.cameraRows())
            rows << row[2].toString();
        EXPECT_EQ(rows, kept);
        EXPECT_EQ(s.linesWith("log_clean_only_new"), 1);
        EXPECT_EQ(s.linesWith("log_clean_nothing_left"), 0);
        const QString note = s.screenLines().filter(f.LangText("log_clean_only_new")).value(0);
        EXPECT_TRUE(note.contains("***** ")) << qPrintable(note); // grade 5

        // Eleven minutes on they are old, and go oldest first.
        s.now = s.now.addSecs(11 * 60);
        s.tick();
        EXPECT_EQ(s.volumes->removed, gone + kept);
        EXPECT_TRUE(s.cameraRows().isEmpty());
    }
}

TEST(Storage, WallClockJumpsDoNotAgeWhatThisRunMade)
{
    // The wall clock is set right or wrong (NTP after a flat battery, the user) while the
    // volume has no room. What this run made, or saw a channel write, stays new for ten
    // minutes of the steady clock, whatever the wall clock did; the files of earlier runs
    // keep being judged by their wall-clock times.
    struct Case {
        const char *name;
        qint64 jump; // seconds the wall clock moves, a minute after the files were made
    };
    const QDateTime start(QDate(2008, 6, 22), QTime(14, 5, 9));
    const Case cases[] = {
        {"an hour ahead", 3600},
        {"a day ahead", 86400},
        {"an hour back", -3600},
        // Then on over midnight while the files age.
        {"to 23:59:30", start.addSecs(60).secsTo(QDateTime(start.date(), QTime(23, 59, 30)))},
    };
    for (const Case &c : cases)
        for (const bool user : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (user ? ", user mode" : ", automatic mode"));
            Station s("clockjump");
            TFormMain &f = s.f();
            storeOnA(s, user);
            s.volumes->setFreeMegabytes(s.volA, 0);
            s.volumes->setFreeMegabytes(s.volB, 0);
            auto make = [&](const QString &name, const QDateTime &made, const QString &type) {
                const QString file = touch(s.volA + "QMLog/" + (type == "P" ? "Frame/" : "Video/") + name);
                QFile h(file);
                EXPECT_TRUE(h.open(QIODevice::ReadWrite));
                EXPECT_TRUE(h.setFileTime(made, QFileDevice::FileModificationTime));
                s.addCameraRow(file, made.toString("yyyyMMddHHmmss"), "2", type);
                return file;
            };
            const QString old = make("V2_080621_140509.avi", s.now.addDays(-1), "M");
            // Made by this run, by the station's own paths: a recording it wrote and
            // closed, and an alarm picture.
            const QString recording = make("V2_" + s.now.toString("yyMMdd_HHmmss") + ".avi", s.now, "M");
            const QString picture = make("V2_" + s.now.toString("yyMMdd_HHmmss") + ".jpg", s.now, "P");
            f.storage().noteWritten(recording);
            f.storage().noteWritten(picture);
            setRecording(f, 0, true);

            s.now = s.now.addSecs(60);
            s.jumpWallClock(c.jump);
            // A file of an earlier run whose time is close to the new wall clock is new by it.
            const QString nearNewClock = make("V3_" + s.now.toString("yyMMdd_HHmmss") + ".avi", s.now, "M");
            s.tick();
            s.now = s.now.addSecs(8 * 60 + 50); // 9:50 after the making
            s.tick();
            EXPECT_EQ(s.volumes->removed, QStringList{old});
            for (const QString &file : {recording, picture, nearNewClock})
                EXPECT_TRUE(QFileInfo::exists(file)) << qPrintable(file);

            // Ten minutes after the making by the steady clock they are old and go.
            s.now = s.now.addSecs(20);
            s.tick();
            EXPECT_EQ(s.volumes->removed, (QStringList{old, recording, picture}));
            EXPECT_TRUE(QFileInfo::exists(nearNewClock)); // 9:10 old by the wall clock
            s.now = s.now.addSecs(60);
            s.tick();
            EXPECT_EQ(s.volumes->removed, (QStringList{old, recording, picture, nearNewClock}));
            EXPECT_TRUE(s.cameraRows().isEmpty());
        }
}

TEST(Storage, ThousandsOfOldPicturesGoWhileTheStationIsServed)
{
    // A full volume whose clean-up must delete thousands of old pictures. It deletes them
    // all, oldest first, with their lines in that order, in short slices: the window thread
    // never stops for long (the longest gap of a 10 ms timer on it; deleting them at once
    // takes many seconds), and the remote control answers status requests from another
    // thread throughout.
    constexpr int Pictures = 2000;
    Station s("thousands");
    TFormMain &f = s.f();
    storeOnA(s, false);
    s.volumes->setFreeMegabytes(s.volA, 0);
    s.volumes->setFreeMegabytes(s.volB, 0);
    QStringList files;
    qm::EventDb &db = f.database();
    db.exec("BEGIN");
    for (int i = 0; i < Pictures; ++i) {
        const QDateTime made = s.now.addDays(-30).addSecs(i * 7);
        files << touch(s.volA + "QMLog/Frame/V" + QString::number(i % 16) + "_" + made.toString("yyMMdd_HHmmss") + ".jpg");
        s.addCameraRow(files.last(), made.toString("yyyyMMddHHmmss"), QString::number(i % 16), "P");
    }
    db.exec("COMMIT");
    setRecording(f, 0, true);

    const QByteArray code = "S3cret-7";
    f.System->setValue("E_auth_code", QString::fromLatin1(code));
    ASSERT_TRUE(f.Server->listen(QHostAddress::LocalHost, 0));
    const quint16 port = f.Server->serverPort();
    std::atomic<bool> cleaning{false}, over{false}, finished{false};
    std::atomic<int> answered{0}, answeredWhileCleaning{0}, unanswered{0};
    std::thread client([&] {
        const auto end = qScopeGuard([&] { finished = true; });
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(60000) || !socket.waitForReadyRead(60000)) {
            ++unanswered;
            return;
        }
        socket.readAll(); // the banner
        while (!over) {
            socket.write(code + ";SYSTEM_STATUS;");
            QByteArray reply;
            while (!reply.contains('\n') && socket.waitForReadyRead(60000))
                reply += socket.readAll();
            if (!reply.startsWith("CAMERA[")) {
                ++unanswered;
                return;
            }
            ++answered;
            if (cleaning)
                ++answeredWhileCleaning;
            QThread::msleep(50);
        }
    });

    QElapsedTimer sinceLast;
    qint64 longest = 0;
    QTimer meter;
    meter.setInterval(10);
    QObject::connect(&meter, &QTimer::timeout, [&] { longest = std::max(longest, sinceLast.restart()); });
    ASSERT_TRUE(testsupport::waitFor([&] { return answered > 0; }, 30000));
    cleaning = true;
    sinceLast.start();
    meter.start();
    f.T_SysTimer();
    EXPECT_TRUE(testsupport::waitFor([&] { return !f.storage().cleaning(); }, 600000));
    cleaning = false;
    meter.stop();
    // The client's last request is answered while it ends.
    over = true;
    EXPECT_TRUE(testsupport::waitFor([&] { return finished.load(); }, 120000));
    client.join();

    EXPECT_LT(longest, 1500) << "the window thread stopped for " << longest << " ms";
    EXPECT_EQ(unanswered, 0);
    EXPECT_GE(answeredWhileCleaning, 3);
    EXPECT_EQ(s.volumes->removed, files);
    EXPECT_TRUE(s.cameraRows().isEmpty());
    // The lines of the deleted files, in the event database, in order.
    const QString key = f.LangText("msg_log_del");
    QStringList logged;
    for (const QVariantList &row : db.query("SELECT Msg FROM System ORDER BY rowid"))
        if (const QString msg = row[0].toString(); msg.contains(key))
            logged << msg.mid(msg.indexOf(key) + key.size());
    EXPECT_EQ(logged, files);
}

TEST(Storage, UnmeasurableVolumeIsNotCleaned)
{
    for (const bool user : {false, true}) {
        SCOPED_TRACE(user ? "user mode" : "automatic mode");
        Station s("unmeasured");
        TFormMain &f = s.f();
        storeOnA(s, user);
        s.volumes->setFreeBytes(s.volA, -1);
        s.volumes->setFreeBytes(s.volB, -1);
        const QString file = touch(s.volA + "QMLog/Video/V0_080601_100000.avi");
        s.addCameraRow(file, "20080601100000");
        setRecording(f, 0, true);
        s.tick();
        EXPECT_EQ(s.linesWith("msg_log_full"), 1); // counts as 0 MB
        EXPECT_EQ(s.linesWith("log_clean_unmeasured"), 1);
        EXPECT_TRUE(QFileInfo::exists(file));
        EXPECT_EQ(s.cameraRows().size(), 1);
    }
}

TEST(Storage, LowSpaceLinesAtMostOnceAMinute)
{
    Station s("lownotes");
    TFormMain &f = s.f();
    storeOnA(s, true);
    s.volumes->setFreeMegabytes(s.volA, 100);
    setRecording(f, 0, true);
    s.tick();
    s.now = s.now.addSecs(1);
    s.tick();
    s.now = s.now.addSecs(30);
    s.tick();
    EXPECT_EQ(s.linesWith("msg_log_full"), 1);
    s.now = s.now.addSecs(30);
    s.tick();
    EXPECT_EQ(s.linesWith("msg_log_full"), 2);
    // Room again, then low again: a new low period is reported at once.
    s.volumes->setFreeMegabytes(s.volA, 100000);
    s.tick();
    s.volumes->setFreeMegabytes(s.volA, 100);
    s.now = s.now.addSecs(1);
    s.tick();
    EXPECT_EQ(s.linesWith("msg_log_full"), 3);
    const QString full = s.screenLines().filter(f.LangText("msg_log_full")).last();
    EXPECT_TRUE(full.endsWith(" [100]")) << qPrintable(full);
}

TEST(Storage, DailyReportDateTest)
{
    Station s("report");
    TFormMain &f = s.f();
    f.LastReportDay = "080621";
    s.tick();
    EXPECT_EQ(f.LastReportDay, "080621"); // the option is off: the day stays old
    f.System->setValue("CB_daily_report", "True");
    s.tick();
    EXPECT_EQ(f.LastReportDay, "080622");
    f.LastReportDay = "991231";
    s.now = QDateTime(QDate(2000, 1, 1), QTime(0, 0, 1));
    s.tick();
    EXPECT_EQ(f.LastReportDay, "000101");
}
