#pragma once
// Plays one AVI recording: demuxing and decoding run on a worker thread of the open file,
// which hands each picture to the sink when its time comes; the caller (the GUI thread)
// only asks for the position and gives commands, and never waits for a picture.
//
// Positions are milliseconds from the start of the recording. A seek lands exactly: the
// demuxer goes to the key frame at or before the target, the decoder is flushed, and the
// frames before the target are decoded and dropped. Seeks are coalesced: while one runs
// only the newest target waits. A halted player shows the frame at its position, a step
// shows the next frame, and playing stops on the last frame. A recording's frames are
// ticks of a constant rate; a tick without a picture of its own (an empty chunk) shows the
// picture before it, so a step always moves one tick.
//
// A finished file's length comes from its index. A file still being written has none:
// its packets are counted (not decoded) on the worker, going on from where the previous
// count stopped, and the key frames found go into the seek index.
//
// The clock is a monotonic one, or the sound's played position while sound plays. Sound
// (GSM 6.10, PCM, anything FFmpeg decodes) goes to ALSA's "default" device, as the alarm
// sounds do; where there is no device the clip plays silently.
#include "FFmpegUtil.h"

#include <QSize>
#include <QString>

#include <functional>
#include <memory>

namespace platform {
class SoundOutput;
}

namespace platform::capture {

class ClipPlayer {
public:
    // Milliseconds of a monotonic clock.
    using Clock = std::function<qint64()>;
    // Gets each picture as it is due, on the worker thread.
    using FrameSink = std::function<void(FramePtr)>;
    // Makes the sound output; null or an output that does not open: silent playback.
    using SoundFactory = std::function<std::unique_ptr<SoundOutput>()>;

    struct Options {
        Clock clock;        // default: the system's monotonic clock
        SoundFactory sound; // default: ALSA's "default" device
        bool withSound = true;
    };

    explicit ClipPlayer(FrameSink sink);
    ClipPlayer(FrameSink sink, Options options);
    ~ClipPlayer();
    ClipPlayer(const ClipPlayer &) = delete;
    ClipPlayer &operator=(const ClipPlayer &) = delete;

    // Opens a recording, halted at 0 with its first picture handed to the sink. A file
    // with no frames yet opens with length 0 and shows nothing. False with the reason
    // when the file cannot be read (missing, cut inside its header, no video).
    bool open(const QString &file, QString *error);
    // Ends the worker and releases the file; nothing more reaches the sink.
    void close();
    bool isOpen() const;
    QString file() const;

    void start();
    void stop();
    bool isPlaying() const;
    // 0 when the seek was taken, -1 when nothing is open or the file has no frames.
    int setPos(double ms);
    double pos() const;
    // One frame forward; the player halts first. 0 when taken, -1 as setPos.
    int stepOneFrame();
    // The length in milliseconds; a file still being written is measured further first.
    qint64 lengthMs();
    QSize videoSize() const;
    // Whether sound goes to a device now (false when silent for want of one).
    bool soundAudible() const;
    // Waits until the worker has carried out every command given (tests, benchmarks).
    bool waitSettled(int ms) const;

    static qint64 monotonicMs();

private:
    struct Session;
    FrameSink sink_;
    Options options_;
    std::unique_ptr<Session> session_;
};

} // namespace platform::capture
