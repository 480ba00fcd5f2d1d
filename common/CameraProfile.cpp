/*
 * Names each channel's profile file, loads it into a ValueList and saves it back, reads typed
 * values with fallbacks, and builds the two lists that are written from scratch: the settings
 * page's save and the first-run profile. The readers go through parseInt and parseIntOr, so a
 * missing entry and a non-integer entry give the same default, and each caller chooses its own
 * default. Loading replaces the list's rows with the file's decoded text, and saving writes the
 * list's text with CR LF line ends.
 */
#include "CameraProfile.h"
#include "Constants.h"
#include "ParseInt.h"

#include <QDir>
#include <QFile>

namespace qm {

QString cameraProfileFileName(int channel) { return cameraProfileFileName(QString::number(channel)); }

QString cameraProfileFileName(const QString &channelText)
{
    return QStringLiteral("cam") + channelText + QStringLiteral(".prf");
}

QString cameraProfilePath(const QString &profileDir, int channel)
{
    return cameraProfilePath(profileDir, QString::number(channel));
}

QString cameraProfilePath(const QString &profileDir, const QString &channelText)
{
    return profileDir + QLatin1Char('/') + cameraProfileFileName(channelText);
}

bool hasAnyCameraProfile(const QString &profileDir)
{
    // Hidden and system files are listed too, so any "*.prf" file in the folder counts, whatever
    // its attributes.
    return !QDir(profileDir).entryList({QStringLiteral("*.prf")}, QDir::Files | QDir::Hidden | QDir::System).isEmpty();
}

QString gridWeightKey(int col, int row)
{
    return QStringLiteral("MS_") + QString::number(col) + QLatin1Char('_') + QString::number(row);
}

bool loadCameraProfile(const QString &path, ValueList *profile, QString *error)
{
    // The list is cleared before the open, so a file that cannot be opened leaves it empty rather
    // than holding an earlier profile.
    profile->clear();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = f.errorString();
        return false;
    }
    // The whole file is read in one call; its bytes go through ValueList::decode8Bit before
    // setText turns them into rows.
    profile->setText(ValueList::decode8Bit(f.readAll()));
    return true;
}

bool profileFlag(const ValueList &profile, const QString &key)
{
    return profile.value(key) == QLatin1String("True");
}

std::optional<bool> parseProfileBool(const QString &text)
{
    // The two words are tried before the integer parse, so "TRUE" gives true, "2" gives true, "0"
    // gives false, and "yes" or "" give no value.
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    if (const auto n = parseInt(text))
        return *n != 0;
    return std::nullopt;
}

uint8_t engineGridWeight(const ValueList &profile, int col, int row)
{
    // Masking keeps the low byte of whatever integer parses: 300 becomes 44, and -1 becomes 255.
    return static_cast<uint8_t>(parseIntOr(profile.value(gridWeightKey(col, row)), 7) & 0xFF);
}

int settingsPageGridWeight(const ValueList &profile, int col, int row)
{
    return parseIntOr(profile.value(gridWeightKey(col, row)), 9);
}

int applyFrameInterval(const ValueList &profile) { return parseIntOr(profile.value(QStringLiteral("IPCAM_FPI")), 200); }

int settingsPageFrameInterval(const ValueList &profile)
{
    return parseIntOr(profile.value(QStringLiteral("IPCAM_FPI")), 100);
}

std::pair<int, int> settingsPageVideoSize(const ValueList &profile)
{
    const auto w = parseInt(profile.value(QStringLiteral("Video_Width")));
    const auto h = parseInt(profile.value(QStringLiteral("Video_Height")));
    // Both entries must parse. A width of "640" with a missing height still gives 320 x 240, never
    // 640 x 240.
    if (!w || !h)
        return {320, 240};
    return {*w, *h};
}

void completeForSettingsPage(ValueList *profile)
{
    const QString over = QStringLiteral("FTP_OVERWRITE");
    const QString append = QStringLiteral("FTP_APPEND");
    // The pair is added only when both entries are absent. A profile that has just one of them
    // keeps the other missing.
    if (!profile->contains(over) && !profile->contains(append)) {
        profile->setValue(over, QStringLiteral("True"));
        profile->setValue(append, QStringLiteral("False"));
    }
    if (!profile->contains(QStringLiteral("RECORD")))
        profile->setValue(QStringLiteral("RECORD"), QStringLiteral("False"));
}

QString settingsPageVideoCodec(const ValueList &profile)
{
    const QString v = profile.value(QStringLiteral("VCODEC"));
    return v.isEmpty() ? QString::fromLatin1(DEFAULT_VCODEC) : v;
}

QString defaultAudioCodec(const QStringList &codecs)
{
    // The scan runs from the end, so the last match wins. For {"GSM 6.10 a", "GSM 6.10 b"} the
    // result is "GSM 6.10 b". The trailing blank in "GSM " means a name ending in "GSM" does not
    // match.
    for (qsizetype i = codecs.size() - 1; i >= 0; --i)
        if (codecs[i].contains(QLatin1String("GSM ")))
            return codecs[i];
    return QStringLiteral("PCM");
}

QString settingsPageAudioCodec(const ValueList &profile, const QStringList &codecs)
{
    const QString v = profile.value(QStringLiteral("ACODEC"));
    return v.isEmpty() ? defaultAudioCodec(codecs) : v;
}

namespace {
QString boolText(bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); }
} // namespace

ValueList settingsPageProfile(const CameraProfileSettings &s)
{
    ValueList p;
    // Inserting at count() appends, so the rows keep exactly the order of the add calls below.
    auto add = [&p](const char *key, const QString &value) { p.insertRow(p.count(), QString::fromLatin1(key), value); };
    auto num = [](int v) { return QString::number(v); };
    add("Video_Width", num(s.videoWidth));
    add("Video_Height", num(s.videoHeight));
    // Each shown slider becomes "Filter" + k. For filters {3: 10, 1: 5} the rows are Filter1=5,
    // then Filter3=10.
    for (const auto &[k, position] : s.filters) // std::map: rising k
        p.insertRow(p.count(), QStringLiteral("Filter") + QString::number(k), num(position));
    // Only the test trims. A non-blank description is written as given, surrounding blanks
    // included.
    add("TITLE", s.description.trimmed().isEmpty() ? s.listTitle : s.description);
    add("V_DEV", num(s.vDev));
    add("V_PRT", num(s.vPrt));
    add("A_DEV", num(s.aDev));
    add("A_PRT", num(s.aPrt));
    add("CAP_AUDIO", boolText(s.capAudio));
    add("ACTIVE", boolText(s.active));
    add("RECORD", boolText(s.record));
    add("ARMED", boolText(s.armed));
    add("FTP", boolText(s.ftp));
    add("M_SEN", num(s.mSen));
    add("TIME_STAMP", boolText(s.timeStamp));
    add("FTP_OVERWRITE", boolText(s.ftpOverwrite));
    add("FTP_APPEND", boolText(s.ftpAppend));
    add("VCODEC", s.vcodec);
    add("ACODEC", s.acodec);
    add("IPCAM_USER", s.ipcamUser);
    add("IPCAM_PASS", s.ipcamPass);
    add("IPCAM_FPI", num(s.ipcamFpi));
    add("M_SEN1active", boolText(s.mSen1active));
    add("M_SEN1", num(s.mSen1));
    add("M_SEN1start", s.mSen1start);
    add("M_SEN1end", s.mSen1end);
    add("CAM_TYPE", s.networkCamera ? QStringLiteral("1") : QStringLiteral("0"));
    add("IPCAM_Model", s.ipcamModel);
    add("IPCAM_IP", s.ipcamIp);
    add("IPCAM_pixURL", s.ipcamPixUrl);
    add("IPCAM_vidURL", s.ipcamVidUrl);
    // Columns are the outer loop, so the rows run MS_0_0 through MS_0_11, then MS_1_0, and so on,
    // 16 x 12 = 192 rows in all. Each cell text goes in unparsed.
    for (int col = 0; col < PROFILE_GRID_COLS; ++col)
        for (int row = 0; row < PROFILE_GRID_ROWS; ++row)
            p.insertRow(p.count(), gridWeightKey(col, row), s.gridWeights[col][row]);
    return p;
}

QString defaultCameraTitle(int channel) { return QStringLiteral("Camera ") + QString::number(channel); }

ValueList firstRunProfile(int device, const QString &audioCodec)
{
    ValueList p;
    auto add = [&p](const char *key, const QString &value) { p.insertRow(p.count(), QString::fromLatin1(key), value); };
    // The device number is used both in the title ("Camera " + device) and as V_DEV. Every other
    // entry is a fixed text apart from ACODEC.
    add("TITLE", defaultCameraTitle(device));
    add("V_DEV", QString::number(device));
    add("A_DEV", QStringLiteral("0"));
    add("V_PRT", QStringLiteral("0"));
    add("A_PRT", QStringLiteral("0"));
    add("AUDIO", QStringLiteral("True"));
    add("ACTIVE", QStringLiteral("True"));
    add("RECORD", QStringLiteral("False"));
    add("ARMED", QStringLiteral("False"));
    add("FTP", QStringLiteral("False"));
    add("TIME_STAMP", QStringLiteral("False"));
    add("M_SEN", QStringLiteral("12"));
    add("VCODEC", QString::fromLatin1(DEFAULT_VCODEC));
    add("CAM_TYPE", QStringLiteral("0"));
    add("ACODEC", audioCodec);
    return p;
}

bool saveCameraProfile(const QString &path, const ValueList &profile, QString *error)
{
    // The list's text is joined with CR LF and encoded as UTF-8 before writeFileAtomically, which
    // gets the error pointer and a final argument of true.
    return writeFileAtomically(path, profile.text(QStringLiteral("\r\n")).toUtf8(), error, true);
}

} // namespace qm
