#pragma once
// Plays sound files once, asynchronously: play() returns at once, the file is decoded
// (any format FFmpeg reads) and played on one worker thread, and a new sound cuts the one
// that plays. The output is ALSA's "default" device unless another is given; it is opened
// on the worker thread, and when it cannot be opened the sound is silent (the first such
// failure is written to standard error).
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

// Where decoded sound goes: interleaved signed 16-bit samples.
class SoundOutput {
public:
    virtual ~SoundOutput() = default;
    virtual bool open(int rate, int channels, QString *error) = 0;
    // Plays frames; blocks while the device is full. False on a device error.
    virtual bool write(const int16_t *samples, int frames) = 0;
    // Frames written that are still to be heard.
    virtual int pendingFrames() = 0;
    // Ends the sound: at once (cut) or after what was written (the caller has waited
    // for pendingFrames to reach 0).
    virtual void close(bool cut) = 0;
};

// An ALSA playback device by name ("default", "null", "hw:0", ...).
std::unique_ptr<SoundOutput> makeAlsaOutput(const QString &device);

// A decoded sound.
struct DecodedSound {
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples; // interleaved
    int frames() const { return channels > 0 ? int(samples.size() / size_t(channels)) : 0; }
};

// Decodes the first sound stream of a file into 16-bit samples (at most two channels,
// at most ten minutes). False with the reason when it cannot.
bool decodeSoundFile(const QString &file, DecodedSound *out, QString *error);

class SoundPlayer {
public:
    using OutputFactory = std::function<std::unique_ptr<SoundOutput>()>;

    explicit SoundPlayer(const QString &device = QStringLiteral("default"));
    // Plays into outputs the factory makes (tests use outputs that record).
    explicit SoundPlayer(OutputFactory factory);
    ~SoundPlayer();
    SoundPlayer(const SoundPlayer &) = delete;
    SoundPlayer &operator=(const SoundPlayer &) = delete;

    // Starts playing the file once; a sound that plays is cut. Returns at once.
    void play(const QString &file);
    // Cuts the sound that plays.
    void stop();
    void setOutputFactory(OutputFactory factory);

    // What happened so far (for tests and diagnostics).
    struct Counts {
        int started = 0;   // sounds that began to play
        int completed = 0; // sounds played to their end
        int cut = 0;       // sounds cut by a newer one or by stop()
        int failed = 0;    // files that could not be decoded or played
    };
    Counts counts() const;
    // Waits until the worker has nothing to do (up to ms); true when idle.
    bool waitIdle(int ms) const;

private:
    void run();
    void playOne(const QString &file, quint64 serial);
    bool superseded(quint64 serial) const;
    void reportFailure(const QString &what);

    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    OutputFactory factory_;
    QString pending_;
    quint64 serial_ = 0;     // raised by every play() and stop()
    quint64 taken_ = 0;      // the serial the worker took last
    bool busy_ = false;
    bool quit_ = false;
    bool reported_ = false;
    Counts counts_;
    std::thread worker_;
};

} // namespace platform
