// What the station makes is its user's alone, whatever the umask: the event database with
// its journal and lock file, the storage and queue folders it makes, recordings, pictures
// and their queued copies. A second account (uid nobody) opens none of them; a folder the
// user chose keeps its own mode.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

#include "RecordingTestSupport.h"
#include "common/Constants.h"
#include "common/PanelColors.h"

using platform::TVideoCapX;

namespace {

using rectest::ensureEnvironment;

unsigned modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0xFFFFu;
}

void setMode(const QString &path, unsigned mode) { ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << qPrintable(path); }

// Whether the account nobody can open the file for reading, as told by a small program
// run under that account: "yes", "no", or why it could not be told.
QString strangerOpens(const QString &file)
{
    QProcess p;
    p.start(QStringLiteral("setpriv"),
            {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-c",
             "import sys\n"
             "try:\n"
             "    open(sys.argv[1], 'rb').close()\n"
             "except PermissionError:\n"
             "    sys.exit(3)\n"
             "except OSError as e:\n"
             "    print(e); sys.exit(4)\n",
             file});
    if (!p.waitForFinished(60000))
        return QStringLiteral("setpriv did not end");
    if (p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
        return QStringLiteral("yes");
    if (p.exitStatus() == QProcess::NormalExit && p.exitCode() == 3)
        return QStringLiteral("no");
    return QStringLiteral("cannot tell: ") + QString::fromLocal8Bit(p.readAllStandardError() + p.readAllStandardOutput());
}

} // namespace

TEST(FileModes, WhatTheStationMakesIsItsUsersAlone)
{
    ensureEnvironment();
    const mode_t umaskBefore = ::umask(022);
    const auto restore = qScopeGuard([umaskBefore] { ::umask(umaskBefore); });
    testsupport::isolateNamespace("filemodes");

    // An installed folder another account can look into, as usual.
    QTemporaryDir tmp;
    setMode(tmp.path(), 0755);
    const QString app = eventlogtest::copyProgramFolder(tmp);
    setMode(app, 0755);
    // The database files of an earlier run, open to all.
    const QString db = app + "/Log.abs";
    const QStringList sides{"", "-wal", "-shm", ".lock"};
    for (const QString &s : sides) {
        QFile f(db + s);
        ASSERT_TRUE(f.open(QIODevice::Append)); // an empty -wal and -shm are taken as they are
        f.close();
        setMode(db + s, 0644);
    }
    // A file open to all, to show that the stranger's look works.
    const QString open = rectest::touch(app + "/open.txt");
    setMode(open, 0644);

    const QString volA = tmp.path() + "/volA/", volB = tmp.path() + "/volB/";
    QDir().mkpath(volA);
    QDir().mkpath(volB);
    auto volumes = std::make_shared<rectest::TestVolumes>(QStringList{volA, volB});
    volumes->setFreeMegabytes(volA, 100000);
    volumes->setFreeMegabytes(volB, 100000);
    // A folder the user chose, with a mode of its own.
    const QString chosen = volB + "Mine/";
    QDir().mkpath(chosen);
    setMode(chosen, 0755);

    auto form = std::make_unique<TFormMain>(app, volumes);
    TFormMain &f = *form;
    f.Timer->stop();
    f.Find<QTimer>("T_Sys")->stop();
    // Started in the automatic mode: the storage folder is made on the first volume.
    ASSERT_EQ(f.StoragePath, volA + "QMLog/");

    // A recording, the channel's paused file, and an alarm picture with its queued copies.
    f.System->setValue("CB_motion_capture", "True");
    f.System->setValue("CB_motion_mail", "True");
    f.System->setValue("CB_motion_ftp", "True");
    TVideoCapX *v = startChannel(f, 0);
    v->setTag(10);
    f.P_rec0Click(f.channel(0).P_rec);
    ASSERT_EQ(f.channel(0).P_rec->color(), QColor(QRgb(qm::panel::Red)));
    const QString recording = v->capFilename();
    runFor(500);
    f.P_rec0Click(f.channel(0).P_rec);
    f.CamMotion(qm::MOTION_WPARAM_BASE, 50);
    QString picture;
    ASSERT_TRUE(testsupport::waitFor([&] {
        for (const QVariantList &row : f.database().query("SELECT Type, File FROM Camera"))
            if (row[0].toString() == "P")
                picture = row[1].toString();
        return !picture.isEmpty();
    }));
    const QString name = QFileInfo(picture).fileName();

    // The user's storage folder: it keeps its mode, and what is made in it is the user's.
    f.System->setValue("RB_storage_user", "True");
    f.System->setValue("E_storage_user", chosen);
    ASSERT_EQ(f.GetLogFolder(), chosen);

    struct Expect {
        QString path;
        unsigned mode;
    };
    const Expect expected[] = {
        {db, 0600},
        {db + "-wal", 0600},
        {db + "-shm", 0600},
        {db + ".lock", 0600},
        {app + "/Cache", 0700},
        {app + "/Cache/email", 0700},
        {app + "/Cache/ftp", 0700},
        {volA + "QMLog", 0700},
        {volA + "QMLog/Video", 0700},
        {volA + "QMLog/Frame", 0700},
        {recording, 0600},
        {volA + "QMLog/~V0.avi", 0600},
        {picture, 0600},
        {app + "/Cache/email/" + name, 0600},
        {app + "/Cache/ftp/" + name, 0600},
        {chosen, 0755},
        {chosen + "Video", 0700},
        {chosen + "Frame", 0700},
    };
    for (const Expect &e : expected)
        EXPECT_EQ(modeOf(e.path), e.mode) << qPrintable(e.path) << " is " << std::oct << modeOf(e.path);

    // Another account on the PC: it opens none of it, while it opens a file open to all.
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        GTEST_SKIP() << "setpriv is missing: no second account to try the files with";
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can run a program as the account nobody";
    EXPECT_EQ(strangerOpens(open), "yes");
    for (const QString &file : {db, db + "-wal", db + "-shm", db + ".lock", recording, picture, app + "/Cache/email/" + name})
        EXPECT_EQ(strangerOpens(file), "no") << qPrintable(file);
}
