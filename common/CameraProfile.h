#pragma once
// The camera profile: one name=value file per channel, "cam<n>.prf" in the Profile
// folder of the program folder. Quillmoor writes it (the camera settings page's save and
// the first-run step) and reads it; Kinetra reads only the motion-grid weights.
#include "ValueList.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <optional>

namespace qm {

constexpr int PROFILE_GRID_COLS = 16;
constexpr int PROFILE_GRID_ROWS = 12;

// "cam" + channel + ".prf". The text form keeps the channel as it was given ("05").
QString cameraProfileFileName(int channel);
QString cameraProfileFileName(const QString &channelText);
// profileDir + "/" + the file name.
QString cameraProfilePath(const QString &profileDir, int channel);
QString cameraProfilePath(const QString &profileDir, const QString &channelText);
// Whether the folder holds any "*.prf" file (the first-run profiles are written only
// when it holds none).
bool hasAnyCameraProfile(const QString &profileDir);

// "MS_" + col + "_" + row, both decimal without leading zeros.
QString gridWeightKey(int col, int row);

// Loads a profile file into *profile, replacing its rows. Lines end in CR LF, LF or CR;
// a line without "=" defines nothing. A missing or unreadable file gives false, the
// reason in *error, and an empty list.
bool loadCameraProfile(const QString &path, ValueList *profile, QString *error = nullptr);

// Exact test: only the text "True" is true; anything else, a missing entry too, is false.
bool profileFlag(const ValueList &profile, const QString &key);
// Boolean parse: "True" or "False" in any letter case, or an integer (non-zero is
// true). Anything else, the empty text too, is no boolean.
std::optional<bool> parseProfileBool(const QString &text);

// The engine's weight of a grid cell: the integer value of its entry, or 7 when the entry
// is missing or not an integer; the low 8 bits are kept.
uint8_t engineGridWeight(const ValueList &profile, int col, int row);
// The camera settings page's weight of a grid cell: the integer value, or 9 when the
// entry is missing or not an integer.
int settingsPageGridWeight(const ValueList &profile, int col, int row);

// The network camera's frame interval in ms: IPCAM_FPI, or 200 for the apply operation
// and 100 for the settings page when it is missing or not an integer.
int applyFrameInterval(const ValueList &profile);
int settingsPageFrameInterval(const ValueList &profile);
// The capture frame size that the settings page offers: Video_Width and Video_Height,
// or 320 x 240 when either is not an integer.
std::pair<int, int> settingsPageVideoSize(const ValueList &profile);
// What the settings page adds to a loaded profile before it parses the booleans (in the
// list only): FTP_OVERWRITE "True" and FTP_APPEND "False" when both are missing,
// RECORD "False" when it is missing.
void completeForSettingsPage(ValueList *profile);
// The video compressor the settings page selects: VCODEC, or DEFAULT_VCODEC when empty.
QString settingsPageVideoCodec(const ValueList &profile);
// The audio compressor a profile gets by default: the last name in the list that contains
// "GSM ", else "PCM".
QString defaultAudioCodec(const QStringList &codecs);
// The settings page's audio compressor: ACODEC, or the default when empty.
QString settingsPageAudioCodec(const ValueList &profile, const QStringList &codecs);

// What the camera settings page's save writes, as the page's controls give it.
struct CameraProfileSettings {
    int videoWidth = 320;   // the connected control's frame size, else 320 x 240
    int videoHeight = 240;
    std::map<int, int> filters; // picture property k -> slider position, for the shown sliders
    QString description;    // E_CamDescp
    QString listTitle;      // the camera list's text: the title when the description is blank
    int vDev = -1;
    int vPrt = -1;
    int aDev = -1;
    int aPrt = -1;
    bool capAudio = false;
    bool active = false;
    bool record = false;
    bool armed = false;
    bool ftp = false;
    int mSen = 0;
    bool timeStamp = false;
    bool ftpOverwrite = false;
    bool ftpAppend = false;
    QString vcodec;
    QString acodec;
    QString ipcamUser;
    QString ipcamPass;
    int ipcamFpi = 0;
    bool mSen1active = false;
    int mSen1 = 0;
    QString mSen1start; // hour text followed by minute text
    QString mSen1end;
    bool networkCamera = false; // CAM_TYPE "1", else "0"
    QString ipcamModel;
    QString ipcamIp;
    QString ipcamPixUrl;
    QString ipcamVidUrl;
    // The grid editor's cell texts, unchanged: gridWeights[col][row].
    QString gridWeights[PROFILE_GRID_COLS][PROFILE_GRID_ROWS];
};

// The entries of the settings page's save, in the order it writes them.
ValueList settingsPageProfile(const CameraProfileSettings &s);
// The minimal profile of first-run capture device i.
ValueList firstRunProfile(int device, const QString &audioCodec);
// The title a first-run profile gives channel n ("Camera " + n); lists show it for a
// channel without a title.
QString defaultCameraTitle(int channel);

// Writes the profile atomically with mode 0600 as CR LF lines. A CR or LF inside a value
// becomes a blank, so a value cannot add entries of its own.
bool saveCameraProfile(const QString &path, const ValueList &profile, QString *error = nullptr);

} // namespace qm
