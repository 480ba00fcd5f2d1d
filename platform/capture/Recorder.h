#pragma once
// One capture in progress: a thread that writes each new picture at its tick of the
// capture rate, with the sound that came in meanwhile, into the current AVI file. Only a
// picture that is new since the last tick is encoded; a tick without one, and a tick
// missed while the thread was late, repeats the last picture at no cost (see AviWriter),
// so the file's rate is constant and its length is wall time. Pictures that come faster
// than the rate are skipped. The source tells of every new picture (pictureArrived). A
// picture whose tick is free has its ticks reckoned there and then, on the source's
// thread, and is kept; the next picture's thread encodes both, one after the other, which
// costs far less than two encodes each with the encoder's state gone cold, and the
// recorder's thread is not woken for them. It wakes for a kept picture that no other
// followed within a quarter of a second, for a picture that must wait for its tick or for
// a busy writer (the source never waits for a file being completed), and twice a second
// without pictures, to bring the repeats and the sound up to date. A kept picture is
// written before anything else; a switch or a stop also writes a picture still waiting
// for the busy writer, into the file of its tick, before completing the file. Pausing
// stops the ticks without closing the file; resuming goes on with the next timestamp.
// The file can be switched without a gap. What is written reaches the disk at most about
// SYNC_PERIOD behind the pictures: the recorder's thread syncs the file that often while
// it is written (never the caller's thread, and without holding the writer, so pictures
// keep coming meanwhile); a completed file is synced before its switch or stop returns.
// A file that got no picture is removed when it is completed.
#include "AviWriter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace platform::capture {

class Recorder {
public:
    // How far what is on the disk may lag behind the pictures written.
    static constexpr std::chrono::milliseconds SYNC_PERIOD{2000};

    // The newest picture and its number, which changes with every new picture.
    using FrameProvider = std::function<std::pair<SharedFrame, quint64>()>;
    // The capture ended by itself (a write or encoding error); called on the recorder's
    // thread once the file has been closed.
    using EndedFn = std::function<void(const QString &reason)>;

    Recorder(FrameProvider frames, EndedFn ended);
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Opens the file and starts the ticks.
    bool start(const QString &file, const RecordSettings &settings, QString *error);
    void pause();
    void resume();
    bool paused() const;
    // Completes the current file and goes on in the new one, at the newest picture's
    // size. On failure to open the new file the old one goes on and false is returned.
    bool switchFile(const QString &file, QString *error);
    // Ends the ticks and completes the file.
    void stop();
    // Whether the capture still writes (false once it ended by itself).
    bool alive() const;

    // A new picture is there (from the source's thread, which then may keep or write it:
    // see above). Never called with the writer held.
    void pictureArrived();
    // Sound from the source's thread; kept only while the capture runs.
    void pushAudio(const int16_t *samples, int frames);
    qint64 fileSize() const { return size_.load(); }
    // The bytes a second this capture has written so far, over all its files (0 until it
    // has a few seconds).
    double bytesPerSecond() const;

private:
    void run();
    // Writes the ticks that are due, if any; `state` is held on entry and on return.
    // Without `wait`, gives up (false) when the writer is busy.
    bool step(std::unique_lock<std::mutex> &state, bool wait);
    // A new file begins with the newest picture; the thread writes it (the writer is held).
    void markFresh();
    bool tick(int ticks, bool takePicture);
    bool writeTicks(int ticks, const SharedFrame &frame, quint64 serial, bool takePicture);
    // Writes the kept picture, if there is one (the writer is held, the state is not).
    bool writeHeld();
    // Before a file is completed: the kept picture, then a picture left to the thread (the
    // writer was busy, or its tick not yet free), at its tick, even when that tick is
    // still ahead (the writer is held, the state is not).
    bool writeDue();
    // The ticks due at `now` (0: none yet), with or without a new picture; moves the next
    // tick past them (the state is held).
    int64_t takeDueTicks(std::chrono::steady_clock::time_point now, bool picture);
    bool feedAudio(bool final);
    bool finishFile(AviWriter &w);
    // Hands the current file's data to it and syncs it to the disk (the recorder's thread;
    // neither lock is held on entry).
    void syncFile();
    // The writer failed: the file is completed as far as it got and the capture ends (the
    // writer is held); the caller reports the end once it has let go of the writer.
    void endWriter();

    FrameProvider frames_;
    EndedFn ended_;
    RecordSettings settings_;

    // The ticks' state; never held while encoding, so pausing does not wait for the
    // encoder.
    mutable std::mutex stateMutex_;
    std::condition_variable cv_;
    bool paused_ = false;
    bool stopping_ = false;
    bool fresh_ = false; // a picture came since the last tick was written
    bool running_ = false; // the ticks have begun (the thread is there)
    std::chrono::steady_clock::time_point next_; // the time of the next tick to write
    std::chrono::steady_clock::duration period_{};
    int64_t maxCatchUp_ = 1;
    bool holding_ = false; // a picture is kept to be written with the next one (held_)
    std::chrono::steady_clock::time_point heldSince_;
    // Ticks were written since the last sync, which is due at syncAt_ (the state).
    bool unsynced_ = false;
    std::chrono::steady_clock::time_point syncAt_;

    // The writer; held while a tick encodes and while a file is completed.
    mutable std::mutex writerMutex_;
    std::unique_ptr<AviWriter> writer_;
    std::atomic<bool> failed_{false};
    std::atomic<qint64> size_{0};
    std::atomic<int64_t> sizeTicks_{0}; // the current file's ticks when size_ was taken
    std::atomic<qint64> doneBytes_{0};  // the files completed so far
    std::atomic<int64_t> doneTicks_{0};
    int64_t audioWritten_ = 0; // input samples given to the current file
    quint64 encodedSerial_ = 0; // the number of the picture encoded last
    // A picture whose ticks were reckoned when it came, kept to be encoded together with
    // the next one (see pictureArrived).
    struct Held {
        SharedFrame frame;
        quint64 serial = 0;
        int ticks = 0;
    };
    std::optional<Held> held_;
    std::thread thread_;

    std::mutex audioMutex_;
    std::vector<int16_t> audioFifo_; // interleaved input samples not yet written
    bool acceptAudio_ = false;
};

} // namespace platform::capture
