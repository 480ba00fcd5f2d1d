#pragma once
// Writes one AVI file: video through the chosen encoder at a constant frame rate, and
// optionally sound. A tick without a new picture costs no encoding: the file repeats the
// picture before it there (an empty chunk), so the rate stays constant and the length is
// the number of ticks. Not thread-safe: its owner serialises the calls.
#include "AudioSource.h"
#include "FFmpegUtil.h"

#include <QByteArray>
#include <QSize>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>

struct SwsContext;
struct SwrContext;
struct AVAudioFifo;

namespace platform::capture {

struct RecordSettings {
    QByteArray videoEncoder = XVID_ENTRY; // a codec list entry's encoder (CaptureDevices.h)
    double frameRate = 15.0;
    QSize size;            // of the recorded picture; pictures of another size are scaled
    int bitrateKbps = 96;  // the Xvid entry (and libxvid)
    int quality = 4;       // quantiser of the other video encoders, 1 (best) .. 31
    QByteArray audioEncoder; // empty: no sound
    AudioFormat audioIn;   // the samples handed to writeAudio
};

// The Xvid bitrate in kbit/s as the codec settings keep it, 96 when unset or unusable.
int xvidBitrateKbps();
// The quantiser kept for another video encoder, 4 when unset.
int encoderQuality(const QByteArray &encoder);
QString encoderQualityKey(const QByteArray &encoder);
QString xvidBitrateKey();

// A file's own descriptor, kept to sync what was written to it onto the disk from a
// thread other than the writer's, without holding the writer (the descriptor stays
// usable after the writer has closed the file). The first sync also syncs the folder,
// so the file's name survives a power cut with its data.
class FileSync {
public:
    explicit FileSync(const QString &file);
    ~FileSync();
    FileSync(const FileSync &) = delete;
    FileSync &operator=(const FileSync &) = delete;
    bool valid() const { return fd_ >= 0; }
    // fdatasync; false when the data could not be put on the disk.
    bool sync();

private:
    int fd_ = -1;
    QByteArray folder_;
    std::atomic<bool> named_{false};
};

class AviWriter {
public:
    AviWriter() = default;
    ~AviWriter();
    AviWriter(const AviWriter &) = delete;
    AviWriter &operator=(const AviWriter &) = delete;

    bool open(const QString &file, const RecordSettings &settings, QString *error);
    // Encodes the picture of the stream's next tick (any size, YUV 4:2:0).
    bool writeVideo(const AVFrame *picture);
    // Lets `ticks` ticks pass that repeat the last picture. Before the first picture
    // there is nothing to repeat and nothing passes.
    void repeatVideo(int64_t ticks);
    // Signed 16-bit interleaved samples in the settings' input format.
    bool writeAudio(const int16_t *samples, int frames);
    bool writeSilence(int frames);
    // Flushes the encoders and completes the file; when its last ticks were repeats, the
    // last picture is encoded once more at the final tick, so the file keeps its length.
    // The writer is unusable afterwards.
    bool close(QString *error = nullptr);

    // Hands what the encoders gave so far to the file (not yet to the disk): for a sync
    // through fileSync(). False when the file did not take it.
    bool flushToFile();
    // The file's descriptor for syncing; null before open.
    std::shared_ptr<FileSync> fileSync() const { return sync_; }
    // After close: the file got no picture and was removed (there is nothing to keep).
    bool removedEmpty() const { return removedEmpty_; }

    bool hasAudio() const { return aenc_ != nullptr; }
    // The ticks of the video so far, encoded or repeated: its length in frames.
    int64_t videoTicks() const { return videoPts_; }
    qint64 size() const { return size_.load(); }
    // The ticks written when size() was taken.
    int64_t sizeTicks() const { return sizeTicks_.load(); }
    QString fileName() const { return file_; }
    QString lastError() const { return error_; }

private:
    bool fail(const QString &what, int err = 0);
    bool drain(AVCodecContext *enc, AVStream *st);
    bool encodeVideo(AVFrame *frame, int64_t pts);
    bool encodeAudioFrames(bool flush);
    void updateSize();
    void release();

    QString file_;
    QString error_;
    AVFormatContext *oc_ = nullptr;
    CodecContextPtr venc_, aenc_;
    AVStream *vst_ = nullptr, *ast_ = nullptr;
    SwsContext *sws_ = nullptr;
    SwrContext *swr_ = nullptr;
    AVAudioFifo *fifo_ = nullptr;
    PacketPtr pkt_;
    int64_t videoPts_ = 0;   // the next tick
    int64_t lastCoded_ = -1; // the tick of the last encoded picture
    FramePtr lastPicture_;   // as encoded (its planes are shared, not copied)
    int64_t audioPts_ = 0;
    int audioFrameSize_ = 0;
    int inChannels_ = 1;
    std::vector<int16_t> silence_;
    std::atomic<qint64> size_{0}; // the bytes written through to the file
    std::atomic<int64_t> sizeTicks_{0};
    static constexpr std::chrono::seconds FlushPeriod{1};
    std::chrono::steady_clock::time_point lastFlush_;
    bool xvid_ = false; // the video encoder is libxvid (see XvidGate)
    bool headerWritten_ = false;
    bool closed_ = false;
    bool removedEmpty_ = false;
    std::shared_ptr<FileSync> sync_;
};

} // namespace platform::capture
