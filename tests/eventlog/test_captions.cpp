// The shipped language files against the designed captions: every control of the main
// form, the configuration centre's pages and the other windows that was designed with a
// caption still has one after the language pass of each shipped language file.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "EventLogTestSupport.h"
#include "core/Forms.h"
#include "support/Captions.h"

namespace {

// The texts of every window Quillmoor builds, from a copy of the installed folder whose
// active language file is languageFile (none when empty).
captions::Texts stationTexts(const QString &languageFile, const QString &tag)
{
    testsupport::isolateNamespace(tag);
    QTemporaryDir tmp;
    const QString app = eventlogtest::copyProgramFolder(tmp);
    const QString active = app + "/Lang/default.lan";
    EXPECT_TRUE(QFile::remove(active));
    if (!languageFile.isEmpty())
        EXPECT_TRUE(QFile::copy(languageFile, active));
    TFormMain form(app);
    // The centre's window, as the program builds it beside the main form.
    form.FormSetup = new TFormSetup(&form);
    TFormSplash splash;
    return captions::collect({&form, &splash});
}

// Captions the program writes from data after the language pass: a channel's title from
// its profile when the channel starts, the bitrate's reading when a camera is loaded onto
// the settings page (the page shows neither before).
bool setFromData(const QString &place)
{
    static const QRegularExpression title(QStringLiteral("^L_t[0-9]+$"));
    return title.match(place).hasMatch() || place == QLatin1String("L_bitrate");
}

TEST(ShippedLanguages, NoDesignedCaptionIsLeftEmpty)
{
    captions::Texts designed = stationTexts(QString(), "captions-design");
    for (auto it = designed.begin(); it != designed.end();)
        it = setFromData(it.key()) ? designed.erase(it) : std::next(it);
    // The pages the user meets first are there to be checked.
    for (const char *place : {"L_ipcam_addr", "L_ipcam_vidURL", "L_ipcam_pass", "SB_IPcamPreview", "SB_sch_add",
                              "L_camset_mFrom", "SB_Setup", "Tab_camtype_ip", "SB_login"})
        EXPECT_TRUE(designed.contains(place)) << place;

    const QDir lang(QStringLiteral(QM_TEST_APPDIR) + "/Lang");
    const QStringList files = lang.entryList({"*.lan", "*.LAN"}, QDir::Files, QDir::Name);
    ASSERT_TRUE(files.contains("default.lan"));
    for (const QString &file : files) {
        const QStringList lost = captions::lost(designed, stationTexts(lang.filePath(file), "captions-" + file.section('.', 0, 0)));
        EXPECT_TRUE(lost.isEmpty()) << file.toStdString() << " leaves " << lost.size()
                                    << " controls without their caption:\n  " << lost.join("\n  ").toStdString();
    }
}

} // namespace
