// Camera profile files, as Quillmoor and the engine read them: any file loads, every
// setting that is read from it has a value, and a loaded profile saved and loaded again
// gives the same rows.
#include "common/CameraProfile.h"

#include "FuzzSupport.h"

#include <cstdlib>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString file = fuzzsupport::write("a", data, size);
    qm::ValueList profile;
    QString error;
    if (!qm::loadCameraProfile(file, &profile, &error))
        std::abort();
    // A few cells: every lookup walks the whole list, and the cells differ only by name.
    for (const auto &[col, row] : {std::pair{0, 0}, std::pair{7, 5}, std::pair{15, 11}}) {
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

    const QString copy = fuzzsupport::path("b");
    if (!qm::saveCameraProfile(copy, profile, &error))
        std::abort();
    qm::ValueList again;
    if (!qm::loadCameraProfile(copy, &again, &error) || !fuzzsupport::sameRows(profile, again))
        std::abort();

    qm::completeForSettingsPage(&profile);
    if (!profile.contains(QStringLiteral("RECORD")))
        std::abort();
    return 0;
}
