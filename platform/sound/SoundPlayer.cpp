/*
 * Decodes a sound file with FFmpeg into interleaved 16-bit samples and plays it through ALSA on
 * one worker thread. play() and stop() only store the wanted file under mutex_, raise serial_ and
 * wake the worker. run() then takes the newest request, and playOne() decodes it, opens an output
 * made by the factory and writes it in short chunks. Between chunks it checks whether serial_ has
 * moved on, so a newer request cuts the sound that plays. All shared members are read and written
 * under mutex_, and wake_ serves both the worker and waitIdle(). The destructor sets quit_, raises
 * serial_ and joins the worker, so it waits for a decode in progress but not for playback to end.
 */
#include "SoundPlayer.h"

#include <alsa/asoundlib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <QFile>
#include <chrono>
#include <cstdio>

namespace platform {

namespace {

// Cap on the decoded length: at 44100 Hz stereo it allows 44100 × 2 × 600 = 52,920,000 samples,
// about 106 MB of int16_t.
constexpr int MAX_SECONDS = 600;
// Length of each write to the output, which is also how often playOne checks for a newer request.
// At 48000 Hz a chunk is 48000 × 20 / 1000 = 960 frames; half of it, 10 ms, is the poll interval
// while the device empties.
constexpr int CHUNK_MS = 20;

// Turns an FFmpeg error code into its message text for the error strings below.
QString avError(int code)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return QString::fromUtf8(buf);
}

// A SoundOutput on an ALSA PCM playback handle. pcm_ is null whenever the device is closed, and
// close(), write() and pendingFrames() check it, so they do nothing harmful after a failed open.
class AlsaOutput : public SoundOutput {
public:
    explicit AlsaOutput(QString device) : device_(std::move(device)) {}
    // Destruction drops whatever is still queued rather than waiting for it to play.
    ~AlsaOutput() override { close(true); }

    bool open(int rate, int channels, QString *error) override
    {
        // Mode 0 opens the device blocking, so snd_pcm_writei waits while the device buffer is
        // full; this is what paces playOne's chunk loop.
        int rc = snd_pcm_open(&pcm_, device_.toLocal8Bit().constData(), SND_PCM_STREAM_PLAYBACK, 0);
        if (rc < 0) {
            // Clearing the handle keeps close() and write() from using it after the failed open.
            pcm_ = nullptr;
            *error = QStringLiteral("cannot open the sound device %1: %2").arg(device_, QString::fromUtf8(snd_strerror(rc)));
            return false;
        }
        // Interleaved signed 16-bit in native byte order at the decoded rate and channel count.
        // The 1 lets ALSA resample, and 200000 µs asks for 0.2 s of total latency.
        rc = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, unsigned(channels),
                                unsigned(rate), 1, 200000);
        if (rc < 0) {
            *error = QStringLiteral("the sound device %1 refuses the format: %2").arg(device_, QString::fromUtf8(snd_strerror(rc)));
            // Releases the handle that opened above, leaving pcm_ null.
            close(true);
            return false;
        }
        channels_ = channels;
        return true;
    }

    // Loops because snd_pcm_writei may accept fewer frames than asked. After each partial write
    // the pointer moves by n frames times channels_ samples: for 960 stereo frames with 600
    // accepted, it moves 1200 samples and 360 frames remain.
    bool write(const int16_t *samples, int frames) override
    {
        while (frames > 0 && pcm_) {
            snd_pcm_sframes_t n = snd_pcm_writei(pcm_, samples, snd_pcm_uframes_t(frames));
            // An underrun or suspend is recovered without messages and the loop retries. A
            // recovered call gives 0, so nothing advances in that round; an error recovery cannot
            // handle ends the write with false.
            if (n < 0)
                n = snd_pcm_recover(pcm_, int(n), 1);
            if (n < 0)
                return false;
            samples += n * channels_;
            frames -= int(n);
        }
        // A closed device reports failure even when frames is 0.
        return pcm_ != nullptr;
    }

    // Gives 0 unless the device is running, so after draining or an error playOne's wait loop ends
    // instead of polling a stale delay.
    int pendingFrames() override
    {
        snd_pcm_sframes_t delay = 0;
        if (!pcm_ || snd_pcm_delay(pcm_, &delay) < 0 || snd_pcm_state(pcm_) != SND_PCM_STATE_RUNNING)
            return 0;
        // A negative delay is reported as 0.
        return int(std::max<snd_pcm_sframes_t>(0, delay));
    }

    // cut drops the queued frames at once; otherwise snd_pcm_drain blocks until every written
    // frame has played.
    void close(bool cut) override
    {
        if (!pcm_)
            return;
        if (cut)
            snd_pcm_drop(pcm_);
        else
            snd_pcm_drain(pcm_);
        snd_pcm_close(pcm_);
        pcm_ = nullptr;
    }

private:
    QString device_;
    snd_pcm_t *pcm_ = nullptr;
    // Samples per frame, used to step through the interleaved data in write().
    int channels_ = 1;
};

} // namespace

std::unique_ptr<SoundOutput> makeAlsaOutput(const QString &device) { return std::make_unique<AlsaOutput>(device); }

// The steps run in order: open the file, read its stream info, pick the best audio stream, open
// its decoder, set up a resampler, then read all packets. The do/while(false) lets each failure
// break to the single cleanup, which hands every free call the address of a pointer that may still
// be null. On failure out may already hold the rate and channels and part of the samples.
bool decodeSoundFile(const QString &file, DecodedSound *out, QString *error)
{
    AVFormatContext *fmt = nullptr;
    AVCodecContext *dec = nullptr;
    SwrContext *swr = nullptr;
    AVPacket *pkt = nullptr;
    AVFrame *frame = nullptr;
    bool ok = false;
    // Runs once after the loop for success and failure alike, freeing in the reverse order of
    // creation.
    auto cleanup = [&] {
        av_frame_free(&frame);
        av_packet_free(&pkt);
        swr_free(&swr);
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
    };
    do {
        int rc = avformat_open_input(&fmt, QFile::encodeName(file).constData(), nullptr, nullptr);
        if (rc < 0) {
            *error = QStringLiteral("cannot open %1: %2").arg(file, avError(rc));
            break;
        }
        if ((rc = avformat_find_stream_info(fmt, nullptr)) < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(file, avError(rc));
            break;
        }
        const AVCodec *codec = nullptr;
        // Picks the audio stream FFmpeg rates best and also returns its decoder; a stream without
        // a decoder counts as no sound.
        const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (stream < 0 || !codec) {
            *error = QStringLiteral("%1 holds no sound").arg(file);
            break;
        }
        dec = avcodec_alloc_context3(codec);
        if (!dec || avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar) < 0 ||
            avcodec_open2(dec, codec, nullptr) < 0) {
            *error = QStringLiteral("cannot decode the sound of %1").arg(file);
            break;
        }
        // Some files give no channel order or count. The decoder's layout is then replaced by the
        // default layout for the known count, or for mono when the count is missing, so the
        // resampler gets a valid input layout.
        if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || dec->ch_layout.nb_channels <= 0) {
            const int n = dec->ch_layout.nb_channels > 0 ? dec->ch_layout.nb_channels : 1;
            av_channel_layout_uninit(&dec->ch_layout);
            av_channel_layout_default(&dec->ch_layout, n);
        }
        // Mono stays mono and anything wider is folded to stereo: a 5.1 source gives 2 channels.
        const int channels = std::min(2, dec->ch_layout.nb_channels);
        AVChannelLayout outLayout;
        av_channel_layout_default(&outLayout, channels);
        // With an unknown rate 44100 Hz is assumed. Input and output rates are equal, so the
        // resampler converts only the sample format and the layout.
        const int rate = dec->sample_rate > 0 ? dec->sample_rate : 44100;
        if (swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, rate, &dec->ch_layout, dec->sample_fmt, rate, 0,
                                nullptr) < 0 ||
            swr_init(swr) < 0) {
            *error = QStringLiteral("cannot convert the sound of %1").arg(file);
            break;
        }
        out->rate = rate;
        out->channels = channels;
        out->samples.clear();
        const size_t maxSamples = size_t(rate) * size_t(channels) * MAX_SECONDS;
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
        // Pulls every frame the decoder has ready, converts it and appends it. It is called after
        // each packet and once after end of stream, so frames held inside the decoder are not
        // lost.
        auto drain = [&](bool flush) {
            while (avcodec_receive_frame(dec, frame) >= 0) {
                // An upper bound of output frames for this input, including samples the resampler
                // still holds; the buffer is sized in samples, that is frames × channels.
                const int room = swr_get_out_samples(swr, frame->nb_samples);
                std::vector<int16_t> buf(size_t(std::max(room, 0)) * size_t(channels));
                uint8_t *dst = reinterpret_cast<uint8_t *>(buf.data());
                const int got = swr_convert(swr, &dst, room, const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples);
                // A whole converted frame is appended while the stored count is still below the
                // cap, so the result can pass maxSamples by at most one frame.
                if (got > 0 && out->samples.size() < maxSamples)
                    out->samples.insert(out->samples.end(), buf.begin(), buf.begin() + got * channels);
                av_frame_unref(frame);
            }
            (void)flush;
        };
        // Reading stops at end of file, on a read error, or once the cap is reached. Packets of
        // other streams are skipped, and a packet the decoder refuses is dropped.
        while (av_read_frame(fmt, pkt) >= 0 && out->samples.size() < maxSamples) {
            if (pkt->stream_index == stream && avcodec_send_packet(dec, pkt) >= 0)
                drain(false);
            av_packet_unref(pkt);
        }
        // A null packet puts the decoder in draining mode, so the final drain receives its
        // remaining frames.
        avcodec_send_packet(dec, nullptr);
        drain(true);
        // Reaching here is success even if nothing was decoded; frames() is then 0, and playOne
        // writes nothing and counts the sound as completed.
        ok = true;
    } while (false);
    cleanup();
    return ok;
}

// Delegates to the factory constructor with a factory that makes an ALSA output on the named
// device for each sound.
SoundPlayer::SoundPlayer(const QString &device) : SoundPlayer(OutputFactory([device] { return makeAlsaOutput(device); })) {}

SoundPlayer::SoundPlayer(OutputFactory factory) : factory_(std::move(factory))
{
    // worker_ is declared last, so every other member is initialized before the thread starts
    // running.
    worker_ = std::thread([this] { run(); });
}

SoundPlayer::~SoundPlayer()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        // Raising serial_ makes a sound that plays see itself superseded at its next check, so
        // join() does not wait for it to play out.
        ++serial_;
    }
    wake_.notify_all();
    worker_.join();
}

// Takes effect for the next sound: playOne copies the factory under the lock before calling it.
void SoundPlayer::setOutputFactory(OutputFactory factory)
{
    std::lock_guard lock(mutex_);
    factory_ = std::move(factory);
}

// Only the newest file is kept: a second play() before the worker wakes replaces pending_, and the
// raised serial cuts a sound that is already playing.
void SoundPlayer::play(const QString &file)
{
    {
        std::lock_guard lock(mutex_);
        pending_ = file;
        ++serial_;
    }
    wake_.notify_all();
}

// An empty pending_ with a new serial wakes the worker, which takes the serial, finds no file and
// goes idle; the raise also cuts the sound in progress.
void SoundPlayer::stop()
{
    {
        std::lock_guard lock(mutex_);
        pending_.clear();
        ++serial_;
    }
    wake_.notify_all();
}

SoundPlayer::Counts SoundPlayer::counts() const
{
    std::lock_guard lock(mutex_);
    return counts_;
}

// Idle means nothing plays and the worker has taken the newest serial, so a play() just made
// counts as work until the worker picks it up. Returns false if that is not reached within ms
// milliseconds.
bool SoundPlayer::waitIdle(int ms) const
{
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !busy_ && taken_ == serial_; });
}

bool SoundPlayer::superseded(quint64 serial) const
{
    std::lock_guard lock(mutex_);
    return serial_ != serial;
}

// Every failure is counted, but only the first in the player's life is printed, so a missing
// device does not print once per sound.
void SoundPlayer::reportFailure(const QString &what)
{
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        ++counts_.failed;
        first = !reported_;
        reported_ = true;
    }
    if (first)
        std::fprintf(stderr, "sound: %s\n", what.toLocal8Bit().constData());
}

// Holds mutex_ except while a sound plays. Each round takes the newest serial and file, so several
// play() calls made during one sound collapse into the last one.
void SoundPlayer::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quit_ || taken_ != serial_; });
        if (quit_)
            return;
        taken_ = serial_;
        const QString file = pending_;
        pending_.clear();
        // An empty file comes from stop() or an empty name: nothing plays, but waitIdle() waiters
        // are woken since taken_ now equals serial_.
        if (file.isEmpty()) {
            wake_.notify_all();
            continue;
        }
        busy_ = true;
        const quint64 serial = taken_;
        // The lock is released while playing so that play(), stop() and counts() are not blocked;
        // playOne takes it for each shared access.
        lock.unlock();
        playOne(file, serial);
        lock.lock();
        busy_ = false;
        wake_.notify_all();
    }
}

// The serial is checked after decoding, before opening the device, before each chunk and while the
// device empties; a change at any of these points ends the sound as cut.
void SoundPlayer::playOne(const QString &file, quint64 serial)
{
    DecodedSound sound;
    QString error;
    if (!decodeSoundFile(file, &sound, &error)) {
        reportFailure(error);
        return;
    }
    // A request that arrives during decoding counts this sound as cut without opening the device.
    if (superseded(serial)) {
        std::lock_guard lock(mutex_);
        ++counts_.cut;
        return;
    }
    OutputFactory factory;
    {
        std::lock_guard lock(mutex_);
        factory = factory_;
    }
    // An empty factory, or one that makes no output, is reported as no sound output.
    std::unique_ptr<SoundOutput> out = factory ? factory() : nullptr;
    if (!out || !out->open(sound.rate, sound.channels, &error)) {
        reportFailure(out ? error : QStringLiteral("no sound output"));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        ++counts_.started;
    }
    // The max(1, …) keeps the step above zero for rates below 50 Hz, where rate × 20 / 1000 would
    // be 0.
    const int chunk = std::max(1, sound.rate * CHUNK_MS / 1000);
    const int total = sound.frames();
    bool cut = false;
    for (int at = 0; at < total; at += chunk) {
        if (superseded(serial)) {
            cut = true;
            break;
        }
        // The pointer steps by at × channels samples, and the last chunk is shortened: 100000
        // frames in 960-frame chunks end with 100000 − 104 × 960 = 160 frames.
        if (!out->write(sound.samples.data() + size_t(at) * size_t(sound.channels), std::min(chunk, total - at))) {
            out->close(true);
            reportFailure(QStringLiteral("the sound device failed while playing %1").arg(file));
            return;
        }
    }
    // After the last write the device still holds up to its buffer of frames; polling keeps a
    // newer request able to cut them.
    while (!cut && out->pendingFrames() > 0) {
        if (superseded(serial)) {
            cut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(CHUNK_MS / 2));
    }
    // On a cut the remaining frames are dropped; otherwise the device has already emptied, so
    // draining returns promptly.
    out->close(cut);
    std::lock_guard lock(mutex_);
    ++(cut ? counts_.cut : counts_.completed);
}

} // namespace platform
