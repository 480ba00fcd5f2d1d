#pragma once
// Writes one AVI file: video through the chosen encoder at a constant frame rate, and
// optionally sound. Not thread-safe: its owner serialises the calls.
#include "AudioSource.h"
#include "FFmpegUtil.h"

#include <QByteArray>
#include <QSize>
#include <QString>

#include <atomic>

struct SwsContext;
struct SwrContext;
struct AVAudioFifo;

namespace platform::capture {

struct RecordSettings {
    QByteArray videoEncoder = "libxvid";
    double frameRate = 15.0;
    QSize size;            // of the recorded picture; pictures of another size are scaled
    int bitrateKbps = 96;  // Xvid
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

class AviWriter {
public:
    AviWriter() = default;
    ~AviWriter();
    AviWriter(const AviWriter &) = delete;
    AviWriter &operator=(const AviWriter &) = delete;

    bool open(const QString &file, const RecordSettings &settings, QString *error);
    // Encodes the next picture of the constant-rate stream (any size, YUV 4:2:0).
    bool writeVideo(const AVFrame *picture);
    // Signed 16-bit interleaved samples in the settings' input format.
    bool writeAudio(const int16_t *samples, int frames);
    bool writeSilence(int frames);
    // Flushes the encoders and completes the file. The writer is unusable afterwards.
    bool close(QString *error = nullptr);

    bool hasAudio() const { return aenc_ != nullptr; }
    int64_t videoFrames() const { return videoPts_; }
    qint64 size() const { return size_.load(); }
    QString fileName() const { return file_; }
    QString lastError() const { return error_; }

private:
    bool fail(const QString &what, int err = 0);
    bool drain(AVCodecContext *enc, AVStream *st);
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
    int64_t videoPts_ = 0;
    int64_t audioPts_ = 0;
    int audioFrameSize_ = 0;
    int inChannels_ = 1;
    std::vector<int16_t> silence_;
    std::atomic<qint64> size_{0};
    bool xvid_ = false; // the video encoder is libxvid (see XvidGate)
    bool headerWritten_ = false;
    bool closed_ = false;
};

} // namespace platform::capture
