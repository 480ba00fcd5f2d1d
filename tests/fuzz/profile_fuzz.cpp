// Camera profile files, as Quillmoor and the engine read them: any file loads, every
// setting that is read from it has a value, and a loaded profile saved and loaded again
// gives the same rows.
#include "common/CameraProfile.h"

#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// A folder of this process's own for the files.
QString folder()
{
    // Kept in a plain array: it is still needed when the program ends and statics go.
    static char path[4096];
    static const QString dir = [] {
        // In memory where there is such a folder: every save is synced to disk.
        const QString base = QDir("/dev/shm").exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
        QByteArray pattern = QFile::encodeName(base + "/qm-fuzz-profile-XXXXXX");
        if (pattern.size() >= qsizetype(sizeof path) || !mkdtemp(pattern.data()))
            std::abort();
        std::strcpy(path, pattern.constData());
        std::atexit([] {
            for (const char *name : {"/cam0.prf", "/cam1.prf"})
                std::remove((std::string(path) + name).c_str());
            rmdir(path);
        });
        return QFile::decodeName(pattern);
    }();
    return dir;
}

bool sameRows(const qm::ValueList &a, const qm::ValueList &b)
{
    if (a.count() != b.count())
        return false;
    for (int i = 0; i < a.count(); ++i)
        if (a.row(i).key != b.row(i).key || a.row(i).value != b.row(i).value)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString file = folder() + "/cam0.prf";
    {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || f.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            std::abort();
    }
    qm::ValueList profile;
    QString error;
    if (!qm::loadCameraProfile(file, &profile, &error))
        std::abort();
    for (int col = 0; col < qm::PROFILE_GRID_COLS; ++col)
        for (int row = 0; row < qm::PROFILE_GRID_ROWS; ++row) {
            qm::engineGridWeight(profile, col, row);
            qm::settingsPageGridWeight(profile, col, row);
        }
    qm::applyFrameInterval(profile);
    qm::settingsPageFrameInterval(profile);
    qm::settingsPageVideoSize(profile);
    qm::settingsPageVideoCodec(profile);
    qm::settingsPageAudioCodec(profile, {QStringLiteral("GSM 6.10"), QStringLiteral("PCM")});
    for (const auto &row : profile.rows())
        qm::parseProfileBool(row.value);
    qm::profileFlag(profile, QStringLiteral("ARMED"));

    const QString copy = folder() + "/cam1.prf";
    if (!qm::saveCameraProfile(copy, profile, &error))
        std::abort();
    qm::ValueList again;
    if (!qm::loadCameraProfile(copy, &again, &error) || !sameRows(profile, again))
        std::abort();

    qm::completeForSettingsPage(&profile);
    if (!profile.contains(QStringLiteral("RECORD")))
        std::abort();
    return 0;
}
