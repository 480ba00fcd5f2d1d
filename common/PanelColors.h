#pragma once
// The colours of the status panels. Channel, recording, FTP and arm states are read back
// from these colours (web pages, reports, remote commands, arm-all), so every writer and
// every reader uses these exact values: 0xRRGGBB numbers, as QColor(QRgb) takes them.
#include <QString>

#include "common/ParseInt.h"

namespace qm::panel {

constexpr unsigned Grey = 0x808080;      // disarmed, idle, FTP off; the design colour of the buttons
constexpr unsigned Lime = 0x00FF00;      // lamp: quiet, running; FTP on; sensor at rest
constexpr unsigned Green = 0x008000;     // lamp after shutdown; sensor input off
constexpr unsigned DarkGreen = 0x004200; // lamp of a channel that is not running (its design colour)
constexpr unsigned Red = 0xFF0000;       // lamp: motion; recording; sensor triggered
constexpr unsigned Yellow = 0xFFFF00;    // lamp: camera lost
constexpr unsigned Fuchsia = 0xFF00FF;   // lamp: not guarded, its pictures cannot reach a motion engine
constexpr unsigned Blue = 0x0000FF;      // armed
constexpr unsigned Navy = 0x000080;      // master arm blinking
constexpr unsigned Black = 0x000000;
constexpr unsigned White = 0xFFFFFF;

// A colour kept as the text of a 0x00BBGGRR number (blue in the high byte, as the
// settings write colours, e.g. "0x00004200" for dark green), as 0xRRGGBB; `fallback`
// when the text is no number.
inline unsigned fromColorRefText(const QString &text, unsigned fallback)
{
    const auto v = parseInt(text);
    if (!v)
        return fallback;
    const unsigned u = unsigned(*v);
    return ((u & 0xFF) << 16) | (u & 0xFF00) | ((u >> 16) & 0xFF);
}

} // namespace qm::panel
