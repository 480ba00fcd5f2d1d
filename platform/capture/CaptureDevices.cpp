/*
 * Lists the capture sources and encoders on Linux: V4L2 video nodes and ALSA capture PCMs. Each
 * list is followed by the synthetic test devices that the environment variable describes, and both
 * lists are kept in one process-wide cache under a single mutex. The per-device queries (inputs,
 * frame sizes, picture controls) open the V4L2 node or ALSA mixer again on each call and close it
 * on return, through the small RAII wrappers here. Test devices never touch hardware: their
 * inputs, sizes and control values come from their parsed options and a separate mutex-guarded
 * map. Codec lists are filtered once, on first use, to the encoders the linked FFmpeg has.
 */
#include "CaptureDevices.h"

#include "FFmpegUtil.h"
#include "common/ParseInt.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace platform::capture {

namespace {

// An open V4L2 node, closed when it goes out of scope.
class V4l2Node {
public:
    // O_NONBLOCK keeps open from blocking on the node, and O_CLOEXEC keeps the descriptor out of
    // child processes. On failure fd_ is -1 and ok() is false.
    explicit V4l2Node(const QString &path) : fd_(::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
    ~V4l2Node()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Copying is deleted so that only one object ever closes the descriptor.
    V4l2Node(const V4l2Node &) = delete;
    V4l2Node &operator=(const V4l2Node &) = delete;
    bool ok() const { return fd_ >= 0; }
    // Retries a call interrupted by a signal (EINTR); any other failure returns -1 with errno set.
    // Callers check ok() before calling.
    int ioctl(unsigned long req, void *arg) const
    {
        int r;
        do {
            r = ::ioctl(fd_, req, arg);
        } while (r < 0 && errno == EINTR);
        return r;
    }

private:
    int fd_;
};

// V4L2 text fields are fixed-size byte arrays that need not end in a NUL, so strnlen bounds the
// length to the array size before the bytes are decoded as UTF-8.
QString cString(const unsigned char *s, size_t max)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(s), int(strnlen(reinterpret_cast<const char *>(s), max)));
}

// The synthetic devices $QUILLMOOR_TEST_DEVICES asks for, after the real ones.
template <typename Device>
void appendTestDevices(std::vector<Device> &out)
{
    // The environment is read again on every call. Test devices are numbered from 1 in entry
    // order, and a testNumber of 1 or more is what isTest() checks.
    const auto specs = testDeviceOptions();
    for (int i = 1; i <= int(specs.size()); ++i) {
        Device d;
        d.name = QStringLiteral("Test Device %1").arg(i);
        d.testNumber = i;
        // Only video devices carry the size, end time and controls; an audio test device gets just
        // a name and number, and its ALSA names stay empty.
        if constexpr (std::is_same_v<Device, VideoDevice>) {
            d.onlySize = specs[size_t(i - 1)].onlySize;
            d.endsAfterSeconds = specs[size_t(i - 1)].endsAfterSeconds;
            d.controls = specs[size_t(i - 1)].controls;
        }
        out.push_back(d);
    }
}

std::vector<VideoDevice> enumerateVideo()
{
    std::vector<VideoDevice> out;
    QDir dev("/dev");
    // QDir::System is needed because device nodes are character devices, not regular files.
    const QStringList entries = dev.entryList({"video*"}, QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    std::vector<std::pair<int, QString>> nodes;
    // Only names of the form videoN are kept, and N is taken so the sort orders nodes numerically.
    // For example, video2 comes before video10, which a plain name sort would reverse.
    static const QRegularExpression re("^video(\\d+)$");
    for (const QString &e : entries) {
        auto m = re.match(e);
        if (m.hasMatch())
            nodes.emplace_back(m.captured(1).toInt(), "/dev/" + e);
    }
    std::sort(nodes.begin(), nodes.end());
    for (const auto &[num, path] : nodes) {
        V4l2Node node(path);
        if (!node.ok())
            continue;
        v4l2_capability cap{};
        if (node.ioctl(VIDIOC_QUERYCAP, &cap) < 0)
            continue;
        // When the driver sets V4L2_CAP_DEVICE_CAPS, device_caps describes this node alone;
        // capabilities covers the whole device and could claim capture for a metadata node.
        const quint32 caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        // Only nodes that deliver pictures: metadata and output nodes are left out.
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE))
            continue;
        VideoDevice d;
        d.name = cString(cap.card, sizeof cap.card);
        // An empty card name falls back to the node path, so every entry has a visible name.
        if (d.name.isEmpty())
            d.name = path;
        d.node = path;
        out.push_back(d);
    }
    appendTestDevices(out);
    return out;
}

std::vector<AudioDevice> enumerateAudio()
{
    std::vector<AudioDevice> out;
    int card = -1;
    // Starting from -1, snd_card_next yields the first card index and sets card to -1 after the
    // last one, which ends the loop; an error ends it too.
    while (snd_card_next(&card) == 0 && card >= 0) {
        const QByteArray hw = "hw:" + QByteArray::number(card);
        snd_ctl_t *ctl = nullptr;
        // A card whose control device cannot be opened is skipped without ending the scan.
        if (snd_ctl_open(&ctl, hw.constData(), 0) < 0)
            continue;
        snd_ctl_card_info_t *info;
        snd_ctl_card_info_alloca(&info);
        if (snd_ctl_card_info(ctl, info) < 0) {
            snd_ctl_close(ctl);
            continue;
        }
        const QByteArray id = snd_ctl_card_info_get_id(info);
        const QString cardName = QString::fromUtf8(snd_ctl_card_info_get_name(info));
        int device = -1;
        // Walks every PCM device number on the card and asks each about its capture side only, at
        // subdevice 0.
        while (snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0) {
            snd_pcm_info_t *pcm;
            snd_pcm_info_alloca(&pcm);
            snd_pcm_info_set_device(pcm, unsigned(device));
            snd_pcm_info_set_subdevice(pcm, 0);
            snd_pcm_info_set_stream(pcm, SND_PCM_STREAM_CAPTURE);
            if (snd_ctl_pcm_info(ctl, pcm) < 0)
                continue; // no capture on this device
            AudioDevice d;
            const QString pcmName = QString::fromUtf8(snd_pcm_info_get_name(pcm));
            // Example: card "USB Camera" with PCM "USB Audio" gives "USB Camera: USB Audio"; a PCM
            // that has no name, or has its card's name, gives just the card name.
            d.name = pcmName.isEmpty() || pcmName == cardName ? cardName : cardName + ": " + pcmName;
            // The card is named by its id rather than its index; plughw lets ALSA convert rate and
            // sample format.
            d.alsaName = "plughw:CARD=" + id + ",DEV=" + QByteArray::number(device);
            // The mixer belongs to the card, so every PCM of a card shares this name.
            d.mixerName = "hw:CARD=" + id;
            out.push_back(d);
        }
        snd_ctl_close(ctl);
    }
    appendTestDevices(out);
    return out;
}

// A device list, enumerated again when it was never read or is older than the caller
// accepts (a negative age accepts any).
template <typename Device>
struct CachedList {
    // False until the first enumeration, so even a negative maxAgeMs reads the devices once.
    bool known = false;
    std::chrono::steady_clock::time_point at;
    std::vector<Device> list;

    // Example: with maxAgeMs 0 the elapsed time is always at least 0, so every call enumerates
    // afresh; with 5000, a list read 3 s ago is returned as it is. The caller holds the cache
    // mutex, and the list goes out as a copy that outlives the lock.
    std::vector<Device> get(int maxAgeMs, std::vector<Device> (*enumerate)())
    {
        if (!known
            || (maxAgeMs >= 0 && std::chrono::steady_clock::now() - at >= std::chrono::milliseconds(maxAgeMs))) {
            list = enumerate();
            known = true;
            at = std::chrono::steady_clock::now();
        }
        return list;
    }
};

// One mutex covers both lists, so an audio enumeration waits for a running video enumeration, and
// the reverse.
struct DeviceCache {
    std::mutex mutex;
    CachedList<VideoDevice> video;
    CachedList<AudioDevice> audio;
};

DeviceCache &cache()
{
    // A function-local static, built on first use; C++ makes that construction thread-safe.
    static DeviceCache c;
    return c;
}

// The mixer of a card, open for the time of one call.
class Mixer {
public:
    // Any failing step closes the handle and leaves m_ null, so inputs() then returns an empty
    // list rather than failing.
    explicit Mixer(const QByteArray &name)
    {
        if (snd_mixer_open(&m_, 0) < 0) {
            m_ = nullptr;
            return;
        }
        // Registering the simple-element interface and loading are both needed before inputs() can
        // walk the elements.
        if (snd_mixer_attach(m_, name.constData()) < 0 || snd_mixer_selem_register(m_, nullptr, nullptr) < 0
            || snd_mixer_load(m_) < 0) {
            snd_mixer_close(m_);
            m_ = nullptr;
        }
    }
    ~Mixer()
    {
        if (m_)
            snd_mixer_close(m_);
    }
    Mixer(const Mixer &) = delete;
    Mixer &operator=(const Mixer &) = delete;
    // The elements that record: the card's inputs, in mixer order.
    std::vector<snd_mixer_elem_t *> inputs() const
    {
        std::vector<snd_mixer_elem_t *> out;
        if (!m_)
            return out;
        // Inactive elements are skipped. An element counts as an input if it has a capture switch
        // or capture volume, so its position here is the index that selectAudioInput receives.
        for (snd_mixer_elem_t *e = snd_mixer_first_elem(m_); e; e = snd_mixer_elem_next(e)) {
            if (!snd_mixer_selem_is_active(e))
                continue;
            if (snd_mixer_selem_has_capture_switch(e) || snd_mixer_selem_has_capture_volume(e))
                out.push_back(e);
        }
        return out;
    }

private:
    snd_mixer_t *m_ = nullptr;
};

// V4L2 control of each picture-control number; 0 where there is none.
quint32 controlId(int k)
{
    // Number 6 has no entry, so controlId(6) is 0 and both procAmpRange and setProcAmp report it
    // as unsupported.
    switch (k) {
    case 0: return V4L2_CID_BRIGHTNESS;
    case 1: return V4L2_CID_CONTRAST;
    case 2: return V4L2_CID_HUE;
    case 3: return V4L2_CID_SATURATION;
    case 4: return V4L2_CID_SHARPNESS;
    case 5: return V4L2_CID_GAMMA;
    case 7: return V4L2_CID_WHITE_BALANCE_TEMPERATURE;
    case 8: return V4L2_CID_BACKLIGHT_COMPENSATION;
    case 9: return V4L2_CID_GAIN;
    default: return 0;
    }
}

// The automatic mode that must be off before a manual value is taken.
quint32 autoControlId(int k)
{
    // Only white balance (7) and gain (9) have an automatic mode to turn off; every other number
    // gives 0.
    switch (k) {
    case 7: return V4L2_CID_AUTO_WHITE_BALANCE;
    case 9: return V4L2_CID_AUTOGAIN;
    default: return 0;
    }
}

} // namespace

std::vector<TestDeviceOptions> testDeviceOptions()
{
    // The limit counts across all entries. A count entry stops adding once 16 exist, and any later
    // described device is dropped.
    constexpr size_t MAX_TEST_DEVICES = 16;
    std::vector<TestDeviceOptions> out;
    // Example: "2,size=640x480 ends=5" splits into "2" and "size=640x480 ends=5"; empty pieces
    // between commas are dropped.
    const QStringList entries = qEnvironmentVariable("QUILLMOOR_TEST_DEVICES").split(',', Qt::SkipEmptyParts);
    for (const QString &entry : entries) {
        // An entry that qm::parseInt reads as a number adds that many plain devices; 0 or a
        // negative number adds none.
        if (const auto n = qm::parseInt(entry.trimmed())) {
            for (int i = 0; i < *n && out.size() < MAX_TEST_DEVICES; ++i)
                out.push_back({});
            continue;
        }
        TestDeviceOptions device;
        bool ok = true;
        for (const QString &option : entry.split(' ', Qt::SkipEmptyParts)) {
            // section splits at the first '=' only: key is what comes before it and value is
            // everything after. An option without '=' has an empty value.
            const QString key = option.section('=', 0, 0), value = option.section('=', 1);
            if (key == QLatin1String("size")) {
                const QStringList wh = value.split('x');
                const auto w = qm::parseInt(wh.value(0)), h = qm::parseInt(wh.value(1));
                // ok is sticky: once any option fails, no later option is stored and the whole
                // device is dropped. A size needs exactly two parts, each 16..8192, so "640x480x3"
                // fails on the part count.
                ok = ok && wh.size() == 2 && w && h && *w >= 16 && *h >= 16 && *w <= 8192 && *h <= 8192;
                if (ok)
                    device.onlySize = QSize(*w, *h);
            } else if (key == QLatin1String("controls")) {
                for (const QString &k : value.split('+', Qt::SkipEmptyParts)) {
                    const auto number = qm::parseInt(k);
                    // Each '+'-separated number must be 0..9; 6 passes here even though controlId
                    // maps it to nothing.
                    ok = ok && number && *number >= 0 && *number <= 9;
                    if (ok)
                        device.controls.push_back(*number);
                }
            } else if (key == QLatin1String("ends")) {
                const auto seconds = qm::parseInt(value);
                // ends must be a positive whole number of seconds.
                ok = ok && seconds && *seconds > 0;
                if (ok)
                    device.endsAfterSeconds = *seconds;
            } else {
                // An unknown key, such as "fps=30", rejects the whole entry.
                ok = false;
            }
        }
        if (ok && out.size() < MAX_TEST_DEVICES)
            out.push_back(device);
    }
    return out;
}


// maxAgeMs defaults to -1 in the header, so a bare call reuses the cached list after the first
// enumeration.
std::vector<VideoDevice> videoDevices(int maxAgeMs)
{
    DeviceCache &c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.video.get(maxAgeMs, &enumerateVideo);
}

std::vector<AudioDevice> audioDevices(int maxAgeMs)
{
    DeviceCache &c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.audio.get(maxAgeMs, &enumerateAudio);
}

// A real node is asked for inputs by index from 0 until the driver refuses one; a node that does
// not open gives an empty list.
QStringList videoInputs(const VideoDevice &dev)
{
    if (dev.isTest())
        return {QStringLiteral("Test Pattern")};
    QStringList out;
    V4l2Node node(dev.node);
    if (!node.ok())
        return out;
    for (quint32 i = 0;; ++i) {
        v4l2_input in{};
        in.index = i;
        if (node.ioctl(VIDIOC_ENUMINPUT, &in) < 0)
            break;
        out << cString(in.name, sizeof in.name);
    }
    return out;
}

// The inputs are the mixer's capture elements in mixer order; a mixer that does not open gives an
// empty list.
QStringList audioInputs(const AudioDevice &dev)
{
    if (dev.isTest())
        return {QStringLiteral("Test Tone")};
    QStringList out;
    Mixer mixer(dev.mixerName);
    for (snd_mixer_elem_t *e : mixer.inputs())
        out << QString::fromUtf8(snd_mixer_selem_get_name(e));
    return out;
}

// The index counts into the same Mixer::inputs() list that audioInputs shows, read again here. A
// test device has only input 0.
bool selectAudioInput(const AudioDevice &dev, int index)
{
    if (dev.isTest())
        return index == 0;
    Mixer mixer(dev.mixerName);
    const auto inputs = mixer.inputs();
    if (index < 0 || index >= int(inputs.size()))
        return false;
    snd_mixer_elem_t *e = inputs[size_t(index)];
    // An element with only a capture volume has no switch to turn on, so it counts as selected.
    if (!snd_mixer_selem_has_capture_switch(e))
        return true; // always records
    // Turns capture on for every channel of the chosen element and leaves the other elements as
    // they are.
    return snd_mixer_selem_set_capture_switch_all(e, 1) == 0;
}

std::vector<QSize> videoSizes(const VideoDevice &dev)
{
    // Used for test devices without a fixed size, and to fill in stepwise or continuous ranges.
    static const std::vector<QSize> standard = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480},
                                                {720, 576}, {800, 600}, {1024, 768}, {1280, 720}, {1280, 960},
                                                {1920, 1080}};
    if (dev.isTest())
        return dev.onlySize.isEmpty() ? standard : std::vector<QSize>{dev.onlySize};
    std::vector<QSize> out;
    V4l2Node node(dev.node);
    if (!node.ok())
        return out;
    // Drops duplicates, since several pixel formats can list the same sizes.
    auto add = [&](QSize s) {
        if (std::find(out.begin(), out.end(), s) == out.end())
            out.push_back(s);
    };
    // Walks every capture pixel format and, within each one, every frame-size index until the
    // driver refuses.
    for (quint32 fi = 0;; ++fi) {
        v4l2_fmtdesc fmt{};
        fmt.index = fi;
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (node.ioctl(VIDIOC_ENUM_FMT, &fmt) < 0)
            break;
        for (quint32 si = 0;; ++si) {
            v4l2_frmsizeenum fs{};
            fs.index = si;
            fs.pixel_format = fmt.pixelformat;
            if (node.ioctl(VIDIOC_ENUM_FRAMESIZES, &fs) < 0)
                break;
            if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                add(QSize(int(fs.discrete.width), int(fs.discrete.height)));
            } else {
                // A range: offer the usual sizes that lie inside it.
                for (QSize s : standard)
                    if (quint32(s.width()) >= fs.stepwise.min_width && quint32(s.width()) <= fs.stepwise.max_width
                        && quint32(s.height()) >= fs.stepwise.min_height && quint32(s.height()) <= fs.stepwise.max_height)
                        add(s);
                // V4L2 reports a stepwise or continuous range only at index 0, so the inner loop
                // stops after it.
                break;
            }
        }
    }
    // Ordered by pixel count in 64 bits; for example, 1280x720 (921,600) comes before 1280x960
    // (1,228,800).
    std::sort(out.begin(), out.end(), [](QSize a, QSize b) {
        return qint64(a.width()) * a.height() < qint64(b.width()) * b.height();
    });
    return out;
}

QSize defaultTestSize() { return QSize(640, 480); }

namespace {

// The camera's node, open, for the control `id`; none for a test device, a setting the
// camera API has no control for (id 0) or a node that does not open.
std::unique_ptr<V4l2Node> controlNode(const VideoDevice &dev, quint32 id)
{
    // Callers pass controlId(k), so an unmapped control number never opens the node.
    if (dev.isTest() || id == 0)
        return nullptr;
    auto node = std::make_unique<V4l2Node>(dev.node);
    if (!node->ok())
        return nullptr;
    return node;
}

} // namespace

namespace {

// The values set on the test devices' picture controls: (device, control) -> value.
std::mutex &testControlsMutex()
{
    static std::mutex m;
    return m;
}
std::map<std::pair<int, int>, long> &testControlValues()
{
    // Keyed by (testNumber, control number) and shared by every thread that sets or reads test
    // controls, which is why testControlsMutex guards it.
    static std::map<std::pair<int, int>, long> values;
    return values;
}

bool testDeviceHas(const VideoDevice &dev, int k)
{
    return std::find(dev.controls.begin(), dev.controls.end(), k) != dev.controls.end();
}

} // namespace

// Finds the device in the cached video list; a number not in it, or a control the device lacks,
// gives -1. Example: control 3, never set, gives 103. The cache lock is released before the
// test-controls lock is taken.
long testDeviceControlValue(int testNumber, int k)
{
    for (const VideoDevice &dev : videoDevices())
        if (dev.testNumber == testNumber) {
            if (!testDeviceHas(dev, k))
                return -1;
            std::lock_guard<std::mutex> lock(testControlsMutex());
            const auto it = testControlValues().find({testNumber, k});
            return it != testControlValues().end() ? it->second : 100 + k;
        }
    return -1;
}

bool procAmpRange(const VideoDevice &dev, int k, ControlRange &out)
{
    if (dev.isTest()) {
        if (!testDeviceHas(dev, k))
            return false;
        // Same default as testDeviceControlValue, 100 + k; for example, 102 for hue.
        out = ControlRange{0, 255, 1, 100 + k};
        return true;
    }
    const quint32 id = controlId(k);
    const auto node = controlNode(dev, id);
    if (!node)
        return false;
    v4l2_queryctrl q{};
    q.id = id;
    // A control the driver lacks, or reports as disabled, is unsupported.
    if (node->ioctl(VIDIOC_QUERYCTRL, &q) < 0 || (q.flags & V4L2_CTRL_FLAG_DISABLED))
        return false;
    out.min = q.minimum;
    out.max = q.maximum;
    out.step = q.step;
    out.def = q.default_value;
    return true;
}

bool setProcAmp(const VideoDevice &dev, int k, long value)
{
    if (dev.isTest()) {
        // Values outside 0..255 are refused, matching the range procAmpRange reports for test
        // devices.
        if (!testDeviceHas(dev, k) || value < 0 || value > 255)
            return false;
        std::lock_guard<std::mutex> lock(testControlsMutex());
        testControlValues()[{dev.testNumber, k}] = value;
        return true;
    }
    const quint32 id = controlId(k);
    const auto node = controlNode(dev, id);
    if (!node)
        return false;
    v4l2_control c{};
    c.id = id;
    c.value = qint32(value);
    // The value is first tried as it is; only on failure is the automatic mode switched off and
    // the value set again.
    if (node->ioctl(VIDIOC_S_CTRL, &c) == 0)
        return true;
    // A manual value is taken only while the automatic mode is off.
    if (const quint32 autoId = autoControlId(k)) {
        v4l2_control a{};
        a.id = autoId;
        a.value = 0;
        if (node->ioctl(VIDIOC_S_CTRL, &a) == 0) {
            c.value = qint32(value);
            return node->ioctl(VIDIOC_S_CTRL, &c) == 0;
        }
    }
    return false;
}

namespace {

// Video entries are looked up under the name that ffmpegVideoEncoder gives; audio entries under
// their own encoder name.
QByteArray encoderOf(const VideoCodec &c) { return ffmpegVideoEncoder(c.encoder); }
QByteArray encoderOf(const AudioCodec &c) { return c.encoder; }

// The entries of a codec table whose encoder this FFmpeg build has.
template <typename Codec>
std::vector<Codec> availableCodecs(std::initializer_list<Codec> all)
{
    // Keeps the table's order and leaves out any entry whose encoder is missing, so an index into
    // the result counts only the present encoders.
    std::vector<Codec> out;
    for (const auto &c : all)
        if (avcodec_find_encoder_by_name(encoderOf(c).constData()))
            out.push_back(c);
    return out;
}

} // namespace

const std::vector<VideoCodec> &videoCodecs()
{
    // Built once on the first call, since function-local static initialisation is thread-safe;
    // later calls return the same list.
    static const std::vector<VideoCodec> list = availableCodecs<VideoCodec>({
        {QStringLiteral("Xvid MPEG-4 Codec"), XVID_ENTRY},
        {QStringLiteral("MPEG-4 Part 2"), "mpeg4"},
        {QStringLiteral("Motion JPEG"), "mjpeg"},
    });
    return list;
}

const std::vector<AudioCodec> &audioCodecs()
{
    static const std::vector<AudioCodec> list = availableCodecs<AudioCodec>({
        {QStringLiteral("GSM 6.10"), "libgsm_ms"},
        {QStringLiteral("PCM"), "pcm_s16le"},
    });
    return list;
}

} // namespace platform::capture
