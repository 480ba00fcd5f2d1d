#pragma once
// The sources and codecs that a capture control offers: V4L2 video capture nodes, ALSA
// capture devices, the synthetic test devices and the encoders for recordings.
#include <QByteArray>
#include <QSize>
#include <QString>
#include <QStringList>

#include <vector>

namespace platform::capture {

struct VideoDevice {
    QString name;
    QString node;       // "/dev/videoN"; empty for a test device
    int testNumber = 0; // 1.. for a test device, 0 for a real one
    // A test device's variant: the one size it offers (empty: the usual sizes), and the
    // seconds after which its pictures stop without an error (0: never).
    QSize onlySize;
    int endsAfterSeconds = 0;
    std::vector<int> controls; // a test device's picture controls (numbered as below)
    bool isTest() const { return testNumber > 0; }
};

struct AudioDevice {
    QString name;
    QByteArray alsaName; // what the ALSA input is opened with, e.g. "plughw:CARD=C270,DEV=0"
    QByteArray mixerName; // the card's control device, e.g. "hw:CARD=C270"
    int testNumber = 0;
    bool isTest() const { return testNumber > 0; }
};

// The synthetic devices that $QUILLMOOR_TEST_DEVICES asks for: entries separated by
// commas, each a number N (N ordinary devices) or one device described by blank-separated
// options: "size=WxH" (it offers only that size) and "ends=S" (its pictures stop after S
// seconds, without an error, as a camera that hangs) and "controls=K+K..." (it has those
// picture controls, numbered as below, range 0..255, default 100 + K; the others are
// unsupported). "2,size=640x480 ends=5" gives three.
// At most 16; entries that are neither are skipped.
struct TestDeviceOptions {
    QSize onlySize;
    int endsAfterSeconds = 0;
    std::vector<int> controls;
};
std::vector<TestDeviceOptions> testDeviceOptions();

// The device lists, real devices first (in node or card order), then the test devices.
// The lists are kept process-wide and enumerated again when older than `maxAgeMs`
// (negative: whenever they were never made).
std::vector<VideoDevice> videoDevices(int maxAgeMs = -1);
std::vector<AudioDevice> audioDevices(int maxAgeMs = -1);

QStringList videoInputs(const VideoDevice &dev);
QStringList audioInputs(const AudioDevice &dev);
// Makes input `index` the one the card records from; false when it cannot.
bool selectAudioInput(const AudioDevice &dev, int index);

// Frame sizes the device offers, smallest first.
std::vector<QSize> videoSizes(const VideoDevice &dev);
// A test device's picture size before any is chosen.
QSize defaultTestSize();
// A test device's frame rate.
constexpr int TEST_FRAME_RATE = 15;

// Picture controls, numbered 0 brightness, 1 contrast, 2 hue, 3 saturation,
// 4 sharpness, 5 gamma, 7 white balance, 8 backlight compensation, 9 gain.
struct ControlRange {
    long min = 0, max = 0, step = 0, def = 0;
};
bool procAmpRange(const VideoDevice &dev, int k, ControlRange &out);
bool setProcAmp(const VideoDevice &dev, int k, long value);
// The value last set on picture control k of test device `testNumber` (its default when
// never set; -1 when it has no such control).
long testDeviceControlValue(int testNumber, int k);

// The codec lists. Their names are stored in camera profiles, so they never change.
struct VideoCodec {
    QString name;
    QByteArray encoder;
};
struct AudioCodec {
    QString name;
    QByteArray encoder;
};
const std::vector<VideoCodec> &videoCodecs();
const std::vector<AudioCodec> &audioCodecs();

} // namespace platform::capture
