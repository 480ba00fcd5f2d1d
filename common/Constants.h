#pragma once
#include <QString>
#include <cstddef>
#include <cstdint>

namespace qm {

constexpr int CHANNEL_COUNT = 16;
constexpr int SENSOR_COUNT = 8;

// Frame blocks: one BMP file image of a channel's newest picture, and its byte count
// as decimal text ending in NUL.
constexpr std::size_t FRAME_BLOCK_SIZE = 2500000;
constexpr std::size_t FRAME_SIZE_BLOCK_SIZE = 7;
inline QString frameBlockName(int channel) { return QStringLiteral("CamFrame") + QString::number(channel); }
inline QString frameSizeBlockName(int channel) { return QStringLiteral("CamFrameSize") + QString::number(channel); }
// The same names from the channel as text, kept as given (the engine uses its argument).
inline QString frameBlockName(const QString &channelText) { return QStringLiteral("CamFrame") + channelText; }
inline QString frameSizeBlockName(const QString &channelText) { return QStringLiteral("CamFrameSize") + channelText; }
// The engine's answer: how many frame ticks it has done on the two blocks (FrameTaken.h).
// Quillmoor reads it to tell a hung engine from a working one.
constexpr std::size_t FRAME_TAKEN_BLOCK_SIZE = 8;
inline QString frameTakenBlockName(int channel) { return QStringLiteral("CamFrameTaken") + QString::number(channel); }
inline QString frameTakenBlockName(const QString &channelText) { return QStringLiteral("CamFrameTaken") + channelText; }

constexpr const char *DEFAULT_VCODEC = "Xvid MPEG-4 Codec";

// The motion message that an engine posts to the main window.
constexpr int32_t WM_CAM_MOTION = 1034; // WM_USER + 10
constexpr int32_t MOTION_WPARAM_BASE = 999; // wParam = channel + 999

inline const QString MAIN_WINDOW_TITLE = QStringLiteral("Quillmoor");
inline QString engineWindowTitle(const QString &channelText) { return QStringLiteral("Kinetra ") + channelText; }

// The event database file in the program folder. Annalis historically spells it in
// lower case; Linux names are case-sensitive, so every program uses this one name.
inline const QString EVENT_DB_FILE = QStringLiteral("Log.abs");

} // namespace qm
