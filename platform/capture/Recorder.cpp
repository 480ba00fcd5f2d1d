#include "Recorder.h"

#include <algorithm>
#include <cmath>

namespace platform::capture {

using Clock = std::chrono::steady_clock;

namespace {
// Without pictures, the repeats and the sound are brought up to date this often.
constexpr Clock::duration IdleWait = std::chrono::milliseconds(500);
// A picture kept for the next one is written by the recorder's thread when no other came
// within this time.
constexpr Clock::duration HoldFor = std::chrono::milliseconds(250);
// Ticks missed while the process did not run (stopped, starved) are made up as repeats,
// so the file keeps its wall-time length; beyond this the clock jumps, which bounds what a
// file and its index grow by at once.
constexpr std::chrono::seconds MaxCatchUp{3600};
} // namespace

Recorder::Recorder(FrameProvider frames, EndedFn ended) : frames_(std::move(frames)), ended_(std::move(ended)) {}

Recorder::~Recorder() { stop(); }

bool Recorder::start(const QString &file, const RecordSettings &settings, QString *error)
{
    settings_ = settings;
    auto w = std::make_unique<AviWriter>();
    if (!w->open(file, settings_, error))
        return false;
    const bool audio = w->hasAudio();
    {
        std::lock_guard<std::mutex> lock(writerMutex_);
        writer_ = std::move(w);
        size_ = writer_->size();
    }
    {
        std::lock_guard<std::mutex> lock(audioMutex_);
        audioFifo_.clear();
        acceptAudio_ = audio;
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        fresh_ = true; // the newest picture, if there is one, begins the file at once
        period_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / settings_.frameRate));
        maxCatchUp_ = std::max<int64_t>(1, int64_t(std::ceil(settings_.frameRate * double(MaxCatchUp.count()))));
        next_ = Clock::now();
        running_ = true;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void Recorder::pause()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        paused_ = true;
    }
    {
        std::lock_guard<std::mutex> lock(audioMutex_);
        acceptAudio_ = false;
        audioFifo_.clear();
    }
    cv_.notify_all();
}

void Recorder::resume()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!paused_)
            return;
        paused_ = false;
        next_ = Clock::now(); // the ticks go on from here, with the next timestamp
    }
    {
        std::lock_guard<std::mutex> lock(audioMutex_);
        acceptAudio_ = !settings_.audioEncoder.isEmpty() && !failed_;
    }
    cv_.notify_all();
}

bool Recorder::paused() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return paused_;
}

bool Recorder::alive() const { return !failed_ && thread_.joinable(); }

bool Recorder::switchFile(const QString &file, QString *error)
{
    if (failed_) {
        if (error)
            *error = QStringLiteral("The capture has ended");
        return false;
    }
    // A new file takes the size of the newest picture (the source may have changed it,
    // or the capture began before the first picture came).
    RecordSettings settings = settings_;
    if (const SharedFrame frame = frames_().first)
        settings.size = QSize(frame->width, frame->height);
    // The new file is opened before the old one is closed, so a refused name loses
    // nothing.
    auto next = std::make_unique<AviWriter>();
    if (!next->open(file, settings, error))
        return false;
    std::lock_guard<std::mutex> lock(writerMutex_);
    if (failed_ || !writer_) {
        if (error)
            *error = QStringLiteral("The capture has ended");
        return false; // `next` is completed as an empty file by its destructor
    }
    writeDue(); // the kept or waiting picture belongs to the old file's ticks
    feedAudio(true);
    finishFile(*writer_);
    writer_ = std::move(next);
    audioWritten_ = 0;
    size_ = writer_->size();
    markFresh(); // the new file begins with the newest picture at once
    return true;
}

void Recorder::stop()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        stopping_ = true;
    }
    {
        std::lock_guard<std::mutex> lock(audioMutex_);
        acceptAudio_ = false;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> lock(writerMutex_);
    if (writer_ && !failed_) {
        writeDue();
        feedAudio(true);
        finishFile(*writer_);
    }
    held_.reset();
    writer_.reset();
    size_ = 0;
}

bool Recorder::finishFile(AviWriter &w)
{
    const bool ok = w.close();
    doneBytes_ += w.size();
    doneTicks_ += w.videoTicks();
    sizeTicks_ = 0;
    return ok;
}

double Recorder::bytesPerSecond() const
{
    const int64_t ticks = doneTicks_.load() + sizeTicks_.load();
    const double seconds = double(ticks) / settings_.frameRate;
    if (seconds < 4.0)
        return 0.0; // too short to tell
    return double(doneBytes_.load() + size_.load()) / seconds;
}

void Recorder::pushAudio(const int16_t *samples, int frames)
{
    std::lock_guard<std::mutex> lock(audioMutex_);
    if (!acceptAudio_ || frames <= 0)
        return;
    const int channels = std::max(1, settings_.audioIn.channels);
    audioFifo_.insert(audioFifo_.end(), samples, samples + size_t(frames) * size_t(channels));
    // Never more than two seconds: a stalled writer does not grow the memory.
    const size_t cap = size_t(settings_.audioIn.sampleRate) * 2 * size_t(channels);
    if (audioFifo_.size() > cap)
        audioFifo_.erase(audioFifo_.begin(), audioFifo_.begin() + std::ptrdiff_t(audioFifo_.size() - cap));
}

// Brings the file's sound up to the length of its video. Sound that is late by more than
// a quarter of a second is made up with silence; sound further ahead than that is
// dropped. `final` pads the sound to the exact length, for a file being completed.
bool Recorder::feedAudio(bool final)
{
    AviWriter &w = *writer_;
    if (!w.hasAudio())
        return true;
    const int rate = settings_.audioIn.sampleRate;
    const int channels = std::max(1, settings_.audioIn.channels);
    const auto target = int64_t(std::llround(double(w.videoTicks()) * rate / settings_.frameRate));
    const int64_t want = target - audioWritten_;
    std::vector<int16_t> take;
    {
        std::lock_guard<std::mutex> lock(audioMutex_);
        const int64_t have = int64_t(audioFifo_.size()) / channels;
        const int64_t n = std::clamp<int64_t>(want, 0, have);
        take.assign(audioFifo_.begin(), audioFifo_.begin() + std::ptrdiff_t(n * channels));
        audioFifo_.erase(audioFifo_.begin(), audioFifo_.begin() + std::ptrdiff_t(n * channels));
        const int64_t surplus = int64_t(audioFifo_.size()) / channels;
        const int64_t maxAhead = rate / 4;
        if (surplus > maxAhead)
            audioFifo_.erase(audioFifo_.begin(), audioFifo_.begin() + std::ptrdiff_t((surplus - maxAhead / 2) * channels));
    }
    const int n = int(take.size()) / channels;
    if (n > 0) {
        if (!w.writeAudio(take.data(), n))
            return false;
        audioWritten_ += n;
    }
    const int64_t lag = target - audioWritten_;
    const int64_t maxLag = final ? 0 : rate / 4;
    if (lag > maxLag) {
        const int64_t fill = final ? lag : lag - maxLag / 2;
        if (!w.writeSilence(int(fill)))
            return false;
        audioWritten_ += fill;
    }
    return true;
}

// `ticks` ticks are due: with a new picture, it is encoded at the last of them and the
// others repeat the picture before it; without one, they all repeat. A file always begins
// with a picture of its own, also when it goes on with the picture of the file before.
bool Recorder::tick(int ticks, bool takePicture)
{
    const auto [frame, serial] = frames_();
    return writeTicks(ticks, frame, serial, takePicture);
}

bool Recorder::writeHeld()
{
    if (!held_)
        return true;
    const Held h = std::move(*held_);
    held_.reset();
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        holding_ = false;
    }
    return writeTicks(h.ticks, h.frame, h.serial, true);
}

bool Recorder::writeDue()
{
    int64_t due = 0;
    bool ahead = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (fresh_ && !paused_) {
            due = takeDueTicks(Clock::now(), true);
            // Its tick may still be ahead (the tick before was taken early): the file then
            // ends with that tick rather than without the picture.
            ahead = due == 0;
            fresh_ = false;
        }
    }
    if (!writeHeld())
        return false;
    if (due > 0)
        return tick(int(due), true);
    if (!ahead)
        return true;
    const auto [frame, serial] = frames_();
    if (!frame || serial == encodedSerial_)
        return true;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        next_ += period_;
    }
    return writeTicks(1, frame, serial, true);
}

int64_t Recorder::takeDueTicks(Clock::time_point now, bool picture)
{
    if (now < (picture ? next_ - period_ : next_ + IdleWait))
        return 0;
    fresh_ = false;
    // With a picture, the ticks up to the first one at or after now; without, those up to
    // now.
    const auto late = now - next_;
    int64_t due = late <= Clock::duration::zero() ? 1 : late / period_ + 1;
    if (picture && late > Clock::duration::zero() && late % period_ != Clock::duration::zero())
        ++due;
    if (due > maxCatchUp_) {
        due = 1;
        next_ = now;
    }
    next_ += period_ * due;
    return due;
}

bool Recorder::writeTicks(int ticks, const SharedFrame &frame, quint64 serial, bool takePicture)
{
    if (!frame)
        return true; // nothing seen yet: the file starts with the first picture
    AviWriter &w = *writer_;
    if (w.videoTicks() == 0) {
        if (!w.writeVideo(frame.get()))
            return false;
        encodedSerial_ = serial;
        w.repeatVideo(ticks - 1);
    } else if (takePicture && serial != encodedSerial_) {
        w.repeatVideo(ticks - 1);
        if (!w.writeVideo(frame.get()))
            return false;
        encodedSerial_ = serial;
    } else {
        w.repeatVideo(ticks);
    }
    return feedAudio(false);
}

void Recorder::markFresh()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        fresh_ = true;
    }
    cv_.notify_all();
}

void Recorder::pictureArrived()
{
    std::unique_lock<std::mutex> state(stateMutex_);
    fresh_ = true;
    // Its tick is free: kept or written here (see step), unless the writer is busy (a
    // file being completed, or the thread writing): the source's thread does not wait for
    // that.
    if (running_ && !paused_ && !stopping_ && !failed_ && Clock::now() >= next_ - period_ && step(state, false))
        return;
    state.unlock();
    cv_.notify_all();
}

// A picture belongs to the first tick at or after its arrival; it is taken at once when
// that tick is still free (kept by the source's thread, see below), or at the start of
// the next tick's interval when a picture of the same interval went first (a source
// faster than the rate: the newest one is taken then, the others are skipped). The ticks
// in between repeat the picture before. Without pictures, the ticks and the sound are
// brought up to date every half second.
bool Recorder::step(std::unique_lock<std::mutex> &state, bool wait)
{
    // The writer first, then the state: the order every holder of both keeps. The ticks
    // are looked at again once both are held, since another thread may have written them
    // meanwhile; holding the writer keeps the ticks in the order of their reckoning.
    state.unlock();
    std::unique_lock<std::mutex> writing(writerMutex_, std::defer_lock);
    if (wait)
        writing.lock();
    else if (!writing.try_lock()) {
        state.lock();
        return false;
    }
    state.lock();
    if (stopping_ || paused_ || failed_)
        return true;
    const auto now = Clock::now();
    const bool picture = fresh_;
    // A kept picture that waited long enough for another is written by itself.
    const bool overdue = holding_ && now >= heldSince_ + HoldFor;
    const int64_t due = takeDueTicks(now, picture);
    if (due == 0 && !overdue)
        return true;
    state.unlock();
    QString reason;
    bool ended = false;
    bool ok = true;
    if (writer_) {
        // The source's picture of a free tick, with none kept: its ticks are reckoned now
        // and it is kept, to be encoded together with the next picture. Encoding two
        // pictures in a row costs far less than two alone, each with the encoder's state
        // gone cold meanwhile. A file's first picture is written at once.
        if (!wait && picture && due > 0 && !held_ && writer_->videoTicks() > 0) {
            auto [frame, serial] = frames_();
            if (frame && serial != encodedSerial_)
                held_ = Held{std::move(frame), serial, int(due)};
            else
                ok = writeTicks(int(due), frame, serial, true);
        } else {
            ok = writeHeld() && (due == 0 || tick(int(due), picture));
        }
    }
    if (!ok) {
        failed_ = true;
        ended = true;
        held_.reset();
        reason = writer_->lastError();
        finishFile(*writer_); // cut back to its last whole picture, with its header filled in
        size_ = 0;
    } else if (writer_) {
        size_ = writer_->size();
        sizeTicks_ = writer_->sizeTicks();
    }
    state.lock();
    if (held_ && !holding_)
        heldSince_ = now;
    holding_ = held_.has_value();
    if (ok && !unsynced_) {
        // The first write since the last sync: the next is due a period from now.
        unsynced_ = true;
        syncAt_ = now + SYNC_PERIOD;
    }
    state.unlock();
    writing.unlock();
    if (ended) {
        {
            std::lock_guard<std::mutex> lock(audioMutex_);
            acceptAudio_ = false;
            audioFifo_.clear();
        }
        cv_.notify_all(); // the thread ends
        if (ended_)
            ended_(reason);
    }
    state.lock();
    return true;
}

void Recorder::syncFile()
{
    std::shared_ptr<FileSync> sync;
    QString reason;
    {
        std::lock_guard<std::mutex> lock(writerMutex_);
        if (!writer_ || failed_)
            return;
        if (!writer_->flushToFile()) {
            reason = writer_->lastError();
            endWriter();
        } else {
            size_ = writer_->size();
            sizeTicks_ = writer_->sizeTicks();
            sync = writer_->fileSync();
        }
    }
    if (!sync) {
        if (failed_ && ended_)
            ended_(reason);
        return;
    }
    // Outside the writer: the pictures go on into the file while the disk catches up. A
    // file switched meanwhile is synced when it is completed anyway.
    if (sync->sync())
        return;
    std::unique_lock<std::mutex> lock(writerMutex_);
    if (!writer_ || failed_ || writer_->fileSync() != sync)
        return;
    endWriter();
    reason = QStringLiteral("Cannot write %1 to the disk").arg(writer_->fileName());
    lock.unlock();
    if (ended_)
        ended_(reason);
}

void Recorder::endWriter()
{
    failed_ = true;
    held_.reset();
    finishFile(*writer_);
    size_ = 0;
    {
        std::lock_guard<std::mutex> lock(audioMutex_);
        acceptAudio_ = false;
        audioFifo_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        holding_ = false;
    }
    cv_.notify_all();
}

// The thread sleeps until a picture's tick comes (one that could not be taken when it
// came), until a kept picture has waited long enough for another, or for half a second
// without pictures; a picture whose tick is free is kept or written by pictureArrived.
void Recorder::run()
{
    std::unique_lock<std::mutex> state(stateMutex_);
    while (!stopping_ && !failed_) {
        if (paused_) {
            cv_.wait(state, [this] { return stopping_ || !paused_; });
            continue;
        }
        if (unsynced_ && Clock::now() >= syncAt_) {
            unsynced_ = false;
            state.unlock();
            syncFile();
            state.lock();
            continue;
        }
        auto wakeAt = fresh_ ? next_ - period_ : next_ + IdleWait;
        if (holding_)
            wakeAt = std::min(wakeAt, heldSince_ + HoldFor);
        if (unsynced_)
            wakeAt = std::min(wakeAt, syncAt_);
        if (Clock::now() < wakeAt) {
            cv_.wait_until(state, wakeAt);
            continue; // woken or due: look again
        }
        step(state, true);
    }
}

} // namespace platform::capture
