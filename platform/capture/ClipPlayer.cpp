/*
 * Plays one video file with a worker thread for each open file. ClipPlayer's public calls only set
 * fields of a Session under its mutex and wake the worker. The worker's loop (Session::run) then
 * takes jobs in a fixed order: quitting, length counts, the first picture, the newest seek, a
 * catch-up after halting, single steps and timed playback. Decoded pictures reach the sink on the
 * worker, and decoded sound goes to a SoundLane thread that writes it to the output and reports
 * the played position back, which resets the play clock. A generation counter is raised on every
 * start, stop and seek, so that late sound reports are ignored.
 */
#include "ClipPlayer.h"

#include "platform/sound/SoundPlayer.h"

#include <QFile>

#include <alsa/asoundlib.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform::capture {

namespace {

// ALSA prints a burst of lines when a device cannot be opened (none on a server or in a
// container); the player reports silence in its own way.
void quietAlsa(const char *, int, const char *, int, const char *, ...) {}

// How far the demuxer reads ahead while sound plays, so the device never runs dry.
constexpr double SOUND_LEAD_MS = 400.0;
// Caps how many decoded pictures the read-ahead for sound may keep in Session::ahead; past this
// the worker stops reading until pictures are shown.
constexpr size_t MAX_FRAMES_AHEAD = 30;
constexpr int64_t AVI_CHUNK_HEADER = 8;

// Lets a unique_ptr free a demuxer context; avformat_close_input takes a pointer's address, so it
// is the local copy c that gets closed and nulled.
struct FormatCloser {
    void operator()(AVFormatContext *c) const { avformat_close_input(&c); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// Opens and probes a file. On either failure it writes the reason into *error and returns null, so
// error must not be null; once the context is wrapped in FormatPtr, a failed probe closes it on
// return.
FormatPtr openFormat(const QString &file, QString *error)
{
    AVFormatContext *raw = nullptr;
    // encodeName gives the path in the local 8-bit encoding that the C library expects.
    int rc = avformat_open_input(&raw, QFile::encodeName(file).constData(), nullptr, nullptr);
    if (rc < 0) {
        *error = QStringLiteral("Cannot open %1: %2").arg(file, avErrorText(rc));
        return nullptr;
    }
    FormatPtr fmt(raw);
    if ((rc = avformat_find_stream_info(fmt.get(), nullptr)) < 0) {
        *error = QStringLiteral("Cannot read %1: %2").arg(file, avErrorText(rc));
        return nullptr;
    }
    return fmt;
}

// Returns an opened decoder for the stream, or null when no decoder exists, the parameters cannot
// be copied or opening fails; the CodecContextPtr frees the context on each failure path.
CodecContextPtr openDecoder(const AVStream *st)
{
    const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec)
        return nullptr;
    CodecContextPtr dec(avcodec_alloc_context3(codec));
    if (!dec || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0)
        return nullptr;
    // Slices only: frame threads would hold pictures back, and a step must show the next.
    dec->thread_count = 0;
    dec->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(dec.get(), codec, nullptr) < 0)
        return nullptr;
    return dec;
}

// Plays decoded sound on a thread of its own, so a full device never holds up the
// pictures. The samples queue with their positions; each write reports how far the device
// has played, which then drives the player's clock.
class SoundLane {
public:
    using Played = std::function<void(quint64 generation, double ms)>;

    // The thread starts in the body, after every member has been initialised, so run() sees a
    // complete object.
    SoundLane(ClipPlayer::SoundFactory factory, int rate, int channels, Played played)
        : factory_(std::move(factory)), rate_(rate), channels_(channels), played_(std::move(played))
    {
        thread_ = std::thread([this] { run(); });
    }
    // quit_ is set under the lock so the waiting thread cannot miss it, then the thread is joined;
    // run() closes any open output itself on the way out.
    ~SoundLane()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

    // Sound from `fromMs` on goes to the device; the generation tags its reports.
    void play(double fromMs, quint64 generation)
    {
        std::lock_guard<std::mutex> lock(m_);
        active_ = true;
        from_ = fromMs;
        generation_ = generation;
        // Raising cut_ makes the thread close the open output and start a fresh one, so sound from
        // an earlier position never plays after the new one.
        ++cut_;
        cv_.notify_all();
    }
    // Drops what is queued and what the device still holds.
    void halt()
    {
        std::lock_guard<std::mutex> lock(m_);
        active_ = false;
        queue_.clear();
        // With queuedUntil_ back at 0, the worker's read-ahead check sees an empty lane and
        // decodes sound again from the new place.
        queuedUntil_ = 0;
        ++cut_;
        cv_.notify_all();
    }
    // Ignored once the lane is dead. queuedUntil_ becomes the end of this chunk: 1600 stereo
    // samples at 8000 Hz are 800 frames, so a chunk at 1000 ms ends at 1100 ms.
    void push(double ms, std::vector<int16_t> samples)
    {
        std::lock_guard<std::mutex> lock(m_);
        if (dead_)
            return;
        queuedUntil_ = ms + 1000.0 * double(samples.size() / size_t(channels_)) / rate_;
        queue_.push_back({ms, std::move(samples)});
        cv_.notify_all();
    }
    double queuedUntil() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return queuedUntil_;
    }
    // No device: the sound is left out for the rest of the file.
    bool dead() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return dead_;
    }
    // Read without the lock; audible_ is atomic and is written only on the lane's thread.
    bool audible() const { return audible_; }

private:
    // Interleaved 16-bit samples, with the position of the first one in milliseconds.
    struct Chunk {
        double ms;
        std::vector<int16_t> samples;
    };

    // Owns the output: it is created at the first chunk that reaches the playing position and
    // closed on every cut. startMs is the position of the first frame written to that output and
    // written counts the frames sent since, so the played position is startMs plus (written minus
    // the output's pending frames) over the rate.
    void run()
    {
        std::unique_ptr<SoundOutput> out;
        quint64 cut = 0, generation = 0;
        double startMs = 0;
        qint64 written = 0;
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            // Wakes for quit, for a new cut, or for a chunk to play; chunks pushed while inactive
            // wait until play() is called.
            cv_.wait(lock, [&] { return quit_ || cut != cut_ || (active_ && !queue_.empty()); });
            if (quit_)
                break;
            // The output is closed with the lock released, so callers of push(), play() and halt()
            // are not held up by it.
            if (cut != cut_) {
                cut = cut_;
                if (out) {
                    audible_ = false;
                    lock.unlock();
                    out->close(true);
                    out.reset();
                    lock.lock();
                }
                written = 0;
                continue;
            }
            Chunk chunk = std::move(queue_.front());
            queue_.pop_front();
            // from_ and generation_ are copied under the lock; the write below runs unlocked, so a
            // play() or halt() that arrives meanwhile takes effect on the next pass.
            const double from = from_;
            generation = generation_;
            lock.unlock();
            // Samples before the playing position are not heard.
            const double chunkEnd = chunk.ms + 1000.0 * double(chunk.samples.size() / size_t(channels_)) / rate_;
            if (chunkEnd > from) {
                size_t skip = 0;
                if (chunk.ms < from)
                    skip = size_t((from - chunk.ms) * rate_ / 1000.0) * size_t(channels_);
                // Keeps the pointer and the frame count below within the chunk.
                skip = std::min(skip, chunk.samples.size());
                if (!out) {
                    out = factory_ ? factory_() : nullptr;
                    QString error;
                    // A missing factory or an output that will not open marks the lane dead:
                    // queued sound is dropped, and push() ignores everything after that for the
                    // rest of the session.
                    if (!out || !out->open(rate_, channels_, &error)) {
                        out.reset();
                        lock.lock();
                        dead_ = true;
                        queue_.clear();
                        continue;
                    }
                    audible_ = true;
                    // The clock counts from the first frame actually written, after the skip.
                    startMs = chunk.ms + 1000.0 * double(skip / size_t(channels_)) / rate_;
                    written = 0;
                }
                const int frames = int((chunk.samples.size() - skip) / size_t(channels_));
                // A failed write also marks the lane dead; it is not retried.
                if (!out->write(chunk.samples.data() + skip, frames)) {
                    out.reset();
                    audible_ = false;
                    lock.lock();
                    dead_ = true;
                    queue_.clear();
                    continue;
                }
                written += frames;
                // For example, startMs 1000 with 8000 frames written at 8000 Hz and 2000 still
                // pending reports 1750 ms. played_ runs with m_ released: the session's worker
                // calls queuedUntil() while holding its own lock, and played_ takes that lock.
                const double played = startMs + 1000.0 * double(written - out->pendingFrames()) / rate_;
                played_(generation, played);
            }
            lock.lock();
        }
        lock.unlock();
        if (out)
            out->close(true);
    }

    ClipPlayer::SoundFactory factory_;
    const int rate_;
    const int channels_;
    Played played_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<Chunk> queue_;
    // The end of the last chunk pushed; 0 after halt().
    double queuedUntil_ = 0;
    // Chunks are written from this position on; earlier samples are skipped.
    double from_ = 0;
    quint64 generation_ = 0;
    // Raised by play() and halt(); the thread compares it with its own copy to know the output
    // must be restarted.
    quint64 cut_ = 0;
    bool active_ = false;
    // Set on the thread when no output opens or a write fails, and never cleared.
    bool dead_ = false;
    bool quit_ = false;
    // True while an output is open and taking writes.
    std::atomic<bool> audible_{false};
    std::thread thread_;
};

} // namespace

// One open file: its demuxer, decoders and worker thread.
struct ClipPlayer::Session {
    QString file;
    FormatPtr fmt;
    FormatPtr measure; // a second reader that counts the packets of a file being written
    std::vector<int64_t> chunkCount, byteCount; // per stream, what the count has met
    int vIndex = -1;
    int aIndex = -1;
    // The video stream's time base; with vStart, msOf uses it to turn timestamps into milliseconds
    // from the start.
    AVRational vtb{1, 1};
    int64_t vStart = 0;
    // Kept at 15 frames a second when the stream gives no usable rate.
    double frameMs = 1000.0 / 15;
    CodecContextPtr vdec, adec;
    SwrContext *swr = nullptr;
    int soundRate = 0, soundChannels = 0;
    QSize size;
    // True when the stream reported both a duration and a frame count at open; lengthMs() then
    // never measures.
    bool indexed = false;
    Clock clock;
    FrameSink sink;
    std::unique_ptr<SoundLane> sound;

    // Shared with the worker, under m.
    mutable std::mutex m;
    std::condition_variable wake;          // commands for the worker
    mutable std::condition_variable done;  // the worker carried one out
    bool quit = false;
    // Stays set until the worker has tried to show the first picture, which it does before any job
    // but quitting and counting.
    bool loadFirst = true;
    bool playing = false;
    double basePos = 0;  // while playing: pos = basePos + clock() - baseClock
    qint64 baseClock = 0;
    // The position while halted, and where start() resumes when no seek waits.
    double haltPos = 0;
    std::optional<double> seekTarget; // the newest seek that waits
    std::optional<double> seeking;    // the seek the worker carries out
    // Pending single steps: each stepOneFrame() adds one, and the worker takes one per pass.
    int steps = 0;
    bool catchUp = false; // halted while the pictures lagged: show the one at the position
    // lengthMs() raises measureAsked and waits until the worker copies it into measureDone after a
    // count.
    quint64 measureAsked = 0, measureDone = 0;
    double length = 0;
    // Set while the worker decodes with the lock released for the first picture, a catch-up or a
    // step, so settledLocked() is false meanwhile.
    bool working = false;
    // Raised on every start, stop and seek; SoundLane reports that carry an older value are
    // dropped.
    quint64 soundGeneration = 0;

    // The worker's own.
    std::deque<FramePtr> ahead; // decoded, not yet shown
    bool drained = false;       // the decoder was given the end of the stream
    double shownEnd = 0;        // the end of the frame on screen
    double shownAt = 0;         // the tick on screen, which may repeat the picture before
    std::thread worker;

    // The lane's thread calls soundPlayed, which locks m, and m is declared after sound and so
    // destroyed before it; the lane is therefore stopped first. swr is a raw pointer and must be
    // freed by hand.
    ~Session()
    {
        sound.reset();
        swr_free(&swr);
    }

    // The caller holds m. A seek that waits or runs counts as already done, so pos() jumps at
    // once; while playing, the clock position is capped at length.
    double posLocked() const
    {
        if (seekTarget)
            return *seekTarget;
        if (seeking)
            return *seeking;
        if (playing)
            return std::min(length, basePos + double(clock() - baseClock));
        return haltPos;
    }

    // With time base 1/1000 and vStart 0, timestamp 2500 is 2500 ms.
    double msOf(int64_t ts) const { return double(ts - vStart) * av_q2d(vtb) * 1000.0; }

    // ---- on the worker ----

    // The tick at or after `ms`, and the one at or before it.
    double tickFrom(double ms) const { return std::max(0.0, std::ceil((ms - 0.5) / frameMs) * frameMs); }
    // The ±0.5 ms absorbs rounding. At 15 frames a second (66.67 ms a tick), tickFrom(66.9) is
    // 66.67, tickFrom(67.5) is 133.33 and tickUntil(133.0) is 133.33.
    double tickUntil(double ms) const { return std::max(0.0, std::floor((ms + 0.5) / frameMs) * frameMs); }

    // Records the frame's tick and its end before handing ownership to the sink, which runs on the
    // worker.
    void show(FramePtr f)
    {
        shownAt = msOf(f->best_effort_timestamp);
        shownEnd = shownAt + frameMs;
        sink(std::move(f));
    }

    // Decodes one sound packet and queues every frame it yields, converted to interleaved 16-bit
    // samples at the source rate with at most two channels; nothing is done once the lane is dead.
    void decodeSound(const AVPacket *pkt)
    {
        if (!sound || sound->dead() || avcodec_send_packet(adec.get(), pkt) < 0)
            return;
        FramePtr frame(av_frame_alloc());
        const AVStream *st = fmt->streams[aIndex];
        while (avcodec_receive_frame(adec.get(), frame.get()) == 0) {
            // swr_get_out_samples bounds what the converter can give, including samples it kept
            // from earlier calls.
            std::vector<int16_t> samples(size_t(swr_get_out_samples(swr, frame->nb_samples)) * size_t(soundChannels));
            uint8_t *dst = reinterpret_cast<uint8_t *>(samples.data());
            const int got = swr_convert(swr, &dst, int(samples.size()) / soundChannels,
                                        const_cast<const uint8_t **>(frame->extended_data), frame->nb_samples);
            if (got > 0) {
                samples.resize(size_t(got) * size_t(soundChannels));
                const int64_t ts = frame->best_effort_timestamp;
                // A frame without a timestamp goes on from where the last queued chunk ended.
                const double ms = ts == AV_NOPTS_VALUE ? sound->queuedUntil()
                                                       : double(ts - (st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time)) *
                                                             av_q2d(st->time_base) * 1000.0;
                sound->push(ms, std::move(samples));
            }
            av_frame_unref(frame.get());
        }
    }

    // The next picture of the stream; null at its end.
    FramePtr decodeNext()
    {
        // Read-ahead pictures come first, so frames taken from the file while feeding sound are
        // never skipped.
        if (!ahead.empty()) {
            FramePtr f = std::move(ahead.front());
            ahead.pop_front();
            return f;
        }
        return decodeFromFile();
    }

    // Alternates receiving and reading: packets are read until the decoder gives a frame, and
    // sound packets go to the lane on the way. Returns null after draining, or on a decoder result
    // other than EAGAIN.
    FramePtr decodeFromFile()
    {
        FramePtr frame(av_frame_alloc());
        PacketPtr pkt(av_packet_alloc());
        for (;;) {
            const int rc = avcodec_receive_frame(vdec.get(), frame.get());
            if (rc == 0) {
                // A frame without a best-effort time takes its pts, or vStart, so msOf always gets
                // a number.
                if (frame->best_effort_timestamp == AV_NOPTS_VALUE)
                    frame->best_effort_timestamp = frame->pts != AV_NOPTS_VALUE ? frame->pts : vStart;
                return frame;
            }
            if (rc != AVERROR(EAGAIN) || drained)
                return nullptr;
            const int r = av_read_frame(fmt.get(), pkt.get());
            if (r < 0) {
                // The end of what is there: the decoder gives out what it holds.
                drained = true;
                avcodec_send_packet(vdec.get(), nullptr);
                continue;
            }
            // An empty chunk repeats the picture before; given to the decoder it would
            // end the stream.
            if (pkt->stream_index == vIndex && pkt->size > 0)
                avcodec_send_packet(vdec.get(), pkt.get());
            else if (pkt->stream_index == aIndex)
                decodeSound(pkt.get());
            // Unreferenced on each pass, so the next read reuses the same packet.
            av_packet_unref(pkt.get());
        }
    }

    // Called after each seek: it drops read-ahead pictures and decoder state, so nothing from
    // before the seek appears.
    void restartDemuxing()
    {
        ahead.clear();
        avcodec_flush_buffers(vdec.get());
        if (adec)
            avcodec_flush_buffers(adec.get());
        drained = false;
        // A file that grew since its end was met reads on.
        if (fmt->pb) {
            fmt->pb->eof_reached = 0;
            fmt->pb->error = 0;
        }
    }

    // Shows the frame of the first tick at or after `ms` (the last one when none is). A
    // tick without a picture of its own (an empty chunk) shows the picture before it.
    void seekTo(double ms)
    {
        // Sound stops first; the seek branch of run() restarts it at the target once no newer seek
        // waits.
        if (sound)
            sound->halt();
        // The target in stream units, floored, with 1e-6 absorbing a quotient such as 2.9999: at
        // time base 1/15, 200 ms is 3 units and stays 3.
        const int64_t ts = vStart + int64_t(std::floor(ms / 1000.0 / av_q2d(vtb) + 1e-6));
        // Asks for the key frame at or before ts; the fallback is a backward av_seek_frame and,
        // for targets at the start, a byte seek to 0.
        int rc = avformat_seek_file(fmt.get(), vIndex, INT64_MIN, ts, ts, 0);
        if (rc < 0)
            rc = av_seek_frame(fmt.get(), vIndex, ts, AVSEEK_FLAG_BACKWARD);
        if (rc < 0 && ts <= vStart)
            rc = avformat_seek_file(fmt.get(), -1, INT64_MIN, 0, 0, AVSEEK_FLAG_BYTE);
        restartDemuxing();
        const double tick = tickFrom(ms);
        FramePtr last;
        // Decodes forward, keeping the latest frame at or before the tick; the first frame past it
        // goes back to the front of ahead.
        while (FramePtr f = decodeFromFile()) {
            if (msOf(f->best_effort_timestamp) <= tick + 0.5) {
                last = std::move(f);
                continue;
            }
            // No frame at or before the tick, because the seek landed later: the first frame
            // decoded is shown instead.
            if (!last) {
                show(std::move(f));
                return;
            }
            ahead.push_front(std::move(f));
            break;
        }
        // Nothing was decoded at all, so the screen keeps what it had.
        if (!last)
            return;
        show(std::move(last));
        // At 15 frames a second, seeking to 133.33 when that tick has no picture shows the frame
        // at 66.67 and sets shownAt to 133.33, so a step goes on to 200.
        if (!ahead.empty())
            shownAt = tick; // a repeat: the next picture comes later
    }

    // Shows the last frame at or before `ms`; the next one waits in front.
    void catchUpTo(double ms)
    {
        // Starts from ahead and then the file, so frames already read while playing are used in
        // order.
        FramePtr last;
        while (FramePtr f = decodeNext()) {
            if (msOf(f->best_effort_timestamp) <= ms + 0.5) {
                last = std::move(f);
                continue;
            }
            ahead.push_front(std::move(f));
            break;
        }
        if (last)
            show(std::move(last));
        // When the next picture lies beyond, shownAt moves up to the tick at the halt position, so
        // a following step goes one tick past that position.
        if (!ahead.empty())
            shownAt = std::max(shownAt, tickUntil(ms));
    }

    // Counts the packets of a file being written from where the last count stopped.
    void measureMore()
    {
        // Only files opened without a usable index have a second reader.
        if (!measure)
            return;
        PacketPtr pkt(av_packet_alloc());
        AVStream *target = fmt->streams[vIndex];
        const AVStream *st = measure->streams[vIndex];
        double end = 0;
        // Reads to the current end of the file; the largest packet end on the video stream becomes
        // the length.
        while (av_read_frame(measure.get(), pkt.get()) >= 0) {
            if (pkt->stream_index == vIndex) {
                const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
                if (ts != AV_NOPTS_VALUE) {
                    // A packet without a duration counts as one unit of the time base.
                    const int64_t dur = pkt->duration > 0 ? pkt->duration : 1;
                    const int64_t start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
                    end = std::max(end, double(ts + dur - start) * av_q2d(st->time_base) * 1000.0);
                    // The index holds where a chunk starts: its 8-byte header precedes the data.
                    if ((pkt->flags & AV_PKT_FLAG_KEY) && pkt->pos >= AVI_CHUNK_HEADER)
                        av_add_index_entry(target, pkt->pos - AVI_CHUNK_HEADER, ts, pkt->size, 0, AVINDEX_KEYFRAME);
                }
            } else if (pkt->stream_index >= 0 && unsigned(pkt->stream_index) < fmt->nb_streams && pkt->pos >= AVI_CHUNK_HEADER) {
                // The demuxer's seek places every stream, the sound too. Its index counts
                // a stream of fixed-size samples in bytes, any other in chunks.
                const size_t i = size_t(pkt->stream_index);
                if (i >= chunkCount.size()) {
                    chunkCount.resize(i + 1, 0);
                    byteCount.resize(i + 1, 0);
                }
                // The entry's time is the dts when it equals the number of chunks counted so far
                // (the third chunk has dts 2), and otherwise the running byte total.
                const int64_t ts = pkt->dts == chunkCount[i] ? pkt->dts : byteCount[i];
                av_add_index_entry(fmt->streams[i], pkt->pos - AVI_CHUNK_HEADER, ts, pkt->size, 0, AVINDEX_KEYFRAME);
                ++chunkCount[i];
                byteCount[i] += pkt->size;
            }
            av_packet_unref(pkt.get());
        }
        // The end of what is written so far: the next count goes on from here.
        if (measure->pb) {
            measure->pb->eof_reached = 0;
            measure->pb->error = 0;
        }
        std::lock_guard<std::mutex> lock(m);
        // Taken under the lock because readers hold m; length is never lowered here.
        length = std::max(length, end);
    }

    // Runs on the lane's thread. Reports from before the latest start, stop or seek, or that
    // arrive while a seek waits or runs, are dropped; the others move the clock base to the
    // sound's played position, so pictures follow the sound.
    void soundPlayed(quint64 generation, double ms)
    {
        std::lock_guard<std::mutex> lock(m);
        if (!playing || seekTarget || seeking || generation != soundGeneration)
            return;
        basePos = std::min(length, ms);
        baseClock = clock();
    }

    // Holds m except around decoding and the sink. Each pass does one job and loops, so a quit or
    // a new seek is seen between any two pictures.
    void run()
    {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            if (quit)
                break;
            // Counts come first because lengthMs() blocks its caller until the count is done.
            if (measureAsked != measureDone) {
                const quint64 asked = measureAsked;
                lock.unlock();
                measureMore();
                lock.lock();
                measureDone = asked;
                done.notify_all();
                continue;
            }
            if (loadFirst) {
                loadFirst = false;
                working = true;
                lock.unlock();
                if (FramePtr f = decodeNext())
                    show(std::move(f));
                lock.lock();
                working = false;
                done.notify_all();
                continue;
            }
            // Only the newest target is taken. A target set while this seek runs is handled on the
            // next pass, and the clock and sound are set only when none was.
            if (seekTarget) {
                const double t = *seekTarget;
                seeking = t;
                seekTarget.reset();
                // A seek makes any pending catch-up pointless.
                catchUp = false;
                ++soundGeneration;
                lock.unlock();
                seekTo(t);
                lock.lock();
                seeking.reset();
                if (!seekTarget) {
                    haltPos = t;
                    basePos = t;
                    baseClock = clock();
                    if (playing && sound)
                        sound->play(t, soundGeneration);
                }
                done.notify_all();
                continue;
            }
            // Runs only after stop(), to bring the picture to the halt position.
            if (catchUp && !playing) {
                catchUp = false;
                working = true;
                const double at = haltPos;
                lock.unlock();
                catchUpTo(at);
                lock.lock();
                working = false;
                done.notify_all();
                continue;
            }
            if (steps > 0) {
                --steps;
                working = true;
                lock.unlock();
                if (sound)
                    sound->halt();
                // One tick on: its own picture, or the one on screen again when the
                // tick has none.
                FramePtr f = decodeNext();
                double at = -1;
                // A frame more than one tick past shownAt means the tick has no picture, so the
                // frame goes back and only the tick advances. At 15 frames a second, with shownAt
                // at 66.67 and the next frame at 200, shownAt becomes 133.33.
                if (f && msOf(f->best_effort_timestamp) > shownAt + frameMs + 0.5) {
                    ahead.push_front(std::move(f));
                    shownAt += frameMs;
                    at = shownAt;
                } else if (f) {
                    at = msOf(f->best_effort_timestamp);
                    show(std::move(f));
                }
                lock.lock();
                if (at >= 0)
                    haltPos = std::max(0.0, at);
                working = false;
                done.notify_all();
                continue;
            }
            if (playing) {
                // Read ahead while sound plays, so the device does not run dry.
                if (sound && !sound->dead() && !drained && ahead.size() < MAX_FRAMES_AHEAD &&
                    sound->queuedUntil() < posLocked() + SOUND_LEAD_MS) {
                    // Decodes unlocked; the picture waits in ahead until due, while its sound
                    // packets have already gone to the lane.
                    lock.unlock();
                    FramePtr f = decodeFromFile();
                    lock.lock();
                    if (f)
                        ahead.push_back(std::move(f));
                    continue;
                }
                // With nothing decoded ahead, one picture is read; getting none means the end of
                // the file.
                if (ahead.empty()) {
                    lock.unlock();
                    FramePtr f = decodeFromFile();
                    lock.lock();
                    if (f) {
                        ahead.push_back(std::move(f));
                        continue;
                    }
                    // The last frame was shown: the player halts at the end.
                    playing = false;
                    // The end is the later of the known length and the end of the last picture
                    // shown.
                    length = std::max(length, shownEnd);
                    haltPos = length;
                    if (sound)
                        sound->halt();
                    done.notify_all();
                    continue;
                }
                const double due = msOf(ahead.front()->best_effort_timestamp);
                const double now = basePos + double(clock() - baseClock);
                // A picture may show up to 1 ms early; late pictures are shown at once, not
                // dropped.
                if (due <= now + 1.0) {
                    FramePtr f = std::move(ahead.front());
                    ahead.pop_front();
                    lock.unlock();
                    show(std::move(f));
                    lock.lock();
                    continue;
                }
                // Sleeps between 1 and 10 ms, so a sound report that moves the clock is seen soon.
                wake.wait_for(lock, std::chrono::milliseconds(std::clamp(int(due - now), 1, 10)));
                continue;
            }
            // Idle: tells waiters that everything is done, then sleeps until a command arrives.
            done.notify_all();
            wake.wait(lock);
        }
    }

    // True when no command waits or runs; waitSettled() waits on done for this.
    bool settledLocked() const
    {
        return !loadFirst && !seekTarget && !seeking && !catchUp && steps == 0 && measureAsked == measureDone && !working;
    }
};

ClipPlayer::ClipPlayer(FrameSink sink) : ClipPlayer(std::move(sink), Options{}) {}

// Fills in missing options: the monotonic clock, and an ALSA "default" output factory that
// installs the quiet error handler once for the whole process.
ClipPlayer::ClipPlayer(FrameSink sink, Options options) : sink_(std::move(sink)), options_(std::move(options))
{
    initFFmpeg();
    if (!options_.clock)
        options_.clock = &ClipPlayer::monotonicMs;
    if (!options_.sound)
        options_.sound = [] {
            static std::once_flag quiet;
            std::call_once(quiet, [] { snd_lib_error_set_handler(&quietAlsa); });
            return makeAlsaOutput(QStringLiteral("default"));
        };
}

ClipPlayer::~ClipPlayer() { close(); }

qint64 ClipPlayer::monotonicMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The whole session is built before the worker starts. The previous file is closed first, so any
// failure returns false with *error set and nothing open.
bool ClipPlayer::open(const QString &file, QString *error)
{
    close();
    QString why;
    auto s = std::make_unique<Session>();
    s->file = file;
    s->clock = options_.clock;
    s->sink = sink_;
    s->fmt = openFormat(file, &why);
    if (!s->fmt) {
        *error = why;
        return false;
    }
    s->vIndex = av_find_best_stream(s->fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (s->vIndex < 0) {
        *error = QStringLiteral("%1 holds no video").arg(file);
        return false;
    }
    AVStream *vst = s->fmt->streams[s->vIndex];
    s->vdec = openDecoder(vst);
    if (!s->vdec) {
        *error = QStringLiteral("The video of %1 cannot be decoded").arg(file);
        return false;
    }
    s->vtb = vst->time_base;
    s->vStart = vst->start_time == AV_NOPTS_VALUE ? 0 : vst->start_time;
    s->size = QSize(vst->codecpar->width, vst->codecpar->height);
    // The average frame rate is preferred, then the base rate; 25/1 gives 40 ms ticks.
    const AVRational rate = vst->avg_frame_rate.num > 0 ? vst->avg_frame_rate : vst->r_frame_rate;
    if (rate.num > 0 && rate.den > 0)
        s->frameMs = 1000.0 / av_q2d(rate);
    // A finished file has its length in its index; a file being written has none.
    if (vst->duration > 0 && vst->nb_frames > 0) {
        s->indexed = true;
        // The length is the end of the stream measured from its start.
        s->length = s->msOf(vst->start_time == AV_NOPTS_VALUE ? vst->duration : vst->start_time + vst->duration);
    } else {
        s->measure = openFormat(file, &why);
        if (!s->measure) {
            *error = why;
            return false;
        }
        // The first count runs here on the caller's thread, before the worker exists.
        s->measureMore();
    }
    if (options_.withSound) {
        const int a = av_find_best_stream(s->fmt.get(), AVMEDIA_TYPE_AUDIO, -1, s->vIndex, nullptr, 0);
        if (a >= 0 && (s->adec = openDecoder(s->fmt->streams[a]))) {
            AVCodecContext *dec = s->adec.get();
            // An unknown layout gets the default layout for its channel count (1 when none is
            // given), so the converter has a layout to read.
            if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || dec->ch_layout.nb_channels <= 0) {
                const int n = dec->ch_layout.nb_channels > 0 ? dec->ch_layout.nb_channels : 1;
                av_channel_layout_uninit(&dec->ch_layout);
                av_channel_layout_default(&dec->ch_layout, n);
            }
            // At most two channels: 6-channel sound is mixed down to 2 at the same rate.
            s->soundChannels = std::min(2, dec->ch_layout.nb_channels);
            s->soundRate = dec->sample_rate;
            AVChannelLayout outLayout;
            av_channel_layout_default(&outLayout, s->soundChannels);
            // On any converter failure the sound decoder is dropped and the clip plays silent;
            // aIndex stays -1, so sound packets are ignored.
            if (s->soundRate > 0 &&
                swr_alloc_set_opts2(&s->swr, &outLayout, AV_SAMPLE_FMT_S16, s->soundRate, &dec->ch_layout, dec->sample_fmt,
                                    s->soundRate, 0, nullptr) >= 0 &&
                swr_init(s->swr) >= 0) {
                s->aIndex = a;
                // The lane reports through a raw pointer; ~Session stops the lane before the
                // session's members go.
                Session *raw = s.get();
                s->sound = std::make_unique<SoundLane>(options_.sound, s->soundRate, s->soundChannels,
                                                       [raw](quint64 g, double ms) { raw->soundPlayed(g, ms); });
            } else {
                s->adec.reset();
            }
            av_channel_layout_uninit(&outLayout);
        }
    }
    Session *raw = s.get();
    // The worker starts last, once every field it reads has been set.
    s->worker = std::thread([raw] { raw->run(); });
    session_ = std::move(s);
    return true;
}

// The join comes before the reset, since the worker uses the session until it leaves run().
void ClipPlayer::close()
{
    if (!session_)
        return;
    {
        std::lock_guard<std::mutex> lock(session_->m);
        session_->quit = true;
    }
    session_->wake.notify_all();
    session_->worker.join();
    session_.reset();
}

bool ClipPlayer::isOpen() const { return session_ != nullptr; }

QString ClipPlayer::file() const { return session_ ? session_->file : QString(); }

// Does nothing while playing or when there are no frames yet. Play resumes from a waiting seek
// target if there is one; sound starts here only when no seek waits or runs, and otherwise the
// seek branch starts it.
void ClipPlayer::start()
{
    if (!session_)
        return;
    Session &s = *session_;
    std::lock_guard<std::mutex> lock(s.m);
    if (s.playing || s.length <= 0)
        return;
    s.playing = true;
    s.basePos = s.seekTarget ? *s.seekTarget : s.haltPos;
    s.baseClock = s.clock();
    ++s.soundGeneration;
    if (s.sound && !s.seekTarget && !s.seeking)
        s.sound->play(s.basePos, s.soundGeneration);
    s.wake.notify_all();
}

// Freezes the position from the clock and asks the worker to catch up, so the picture matches
// where playback halted.
void ClipPlayer::stop()
{
    if (!session_)
        return;
    Session &s = *session_;
    std::lock_guard<std::mutex> lock(s.m);
    if (!s.playing)
        return;
    s.haltPos = s.posLocked();
    s.playing = false;
    s.catchUp = true;
    ++s.soundGeneration;
    if (s.sound)
        s.sound->halt();
    s.wake.notify_all();
}

bool ClipPlayer::isPlaying() const
{
    if (!session_)
        return false;
    std::lock_guard<std::mutex> lock(session_->m);
    return session_->playing;
}

// Non-finite targets are refused; others are clamped to between 0 and length and replace any seek
// still waiting.
int ClipPlayer::setPos(double ms)
{
    if (!session_ || !std::isfinite(ms))
        return -1;
    Session &s = *session_;
    std::lock_guard<std::mutex> lock(s.m);
    if (s.length <= 0)
        return -1;
    s.seekTarget = std::clamp(ms, 0.0, s.length);
    s.wake.notify_all();
    return 0;
}

double ClipPlayer::pos() const
{
    if (!session_)
        return 0;
    std::lock_guard<std::mutex> lock(session_->m);
    return session_->posLocked();
}

// stop() takes and releases the lock itself; the catch-up it requests runs before this step,
// because the worker handles catch-up first.
int ClipPlayer::stepOneFrame()
{
    if (!session_)
        return -1;
    stop();
    Session &s = *session_;
    std::lock_guard<std::mutex> lock(s.m);
    if (s.length <= 0)
        return -1;
    ++s.steps;
    s.wake.notify_all();
    return 0;
}

// Blocks until the worker finishes a count requested by this call, or until the session quits.
qint64 ClipPlayer::lengthMs()
{
    if (!session_)
        return 0;
    Session &s = *session_;
    std::unique_lock<std::mutex> lock(s.m);
    if (!s.indexed) {
        const quint64 asked = ++s.measureAsked;
        s.wake.notify_all();
        s.done.wait(lock, [&] { return s.measureDone >= asked || s.quit; });
    }
    return qint64(s.length);
}

QSize ClipPlayer::videoSize() const { return session_ ? session_->size : QSize(); }

bool ClipPlayer::soundAudible() const { return session_ && session_->sound && session_->sound->audible(); }

// True at once with no session; otherwise false if the time runs out first.
bool ClipPlayer::waitSettled(int ms) const
{
    if (!session_)
        return true;
    Session &s = *session_;
    std::unique_lock<std::mutex> lock(s.m);
    return s.done.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s.settledLocked(); });
}

} // namespace platform::capture
