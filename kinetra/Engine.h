#pragma once
// The motion engine of one channel: reads the channel's newest picture from its frame
// blocks five times a second, runs the motion detector on it and posts the motion level
// to Quillmoor's main window. It ends on Quillmoor's close request, or by itself when
// Quillmoor's window is gone.
//
// Its status window is never shown, so it is kept as plain state: the last picture read
// and the line of state (what L_MotionVal would show). The engine needs no display and
// no widget or GUI library: its window, for Quillmoor, is its window identity.
#include "common/Bmp.h"
#include "common/ValueList.h"
#include "kinetra/MotionDetect.h"
#include "platform/PostQueue.h"
#include "platform/SharedMemory.h"
#include "platform/WindowIdentity.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <vector>

namespace kinetra {

class TFormMain : public QObject {
    Q_OBJECT
public:
    explicit TFormMain(QObject *parent = nullptr);
    ~TFormMain() override;

    // Starts the engine for the program's arguments (the channel number is the first
    // after the program name). Returns 0, or the exit code and the reason when the engine
    // must end at once: a missing or non-integer argument, or another engine that holds
    // the channel's window.
    int start(const QStringList &arguments, const QString &appDir, QString *error);

    // The frame tick (every 200 ms) and the watchdog (every 5 s). Every frame tick that
    // reads the blocks raises the count in "CamFrameTaken<n>" when it is done, so that
    // Quillmoor sees the engine work.
    void T_FreadTimer();
    void Timer1Timer();

    const TVLMotionDetect &detector() const { return MD; }
    // The status line (L_MotionVal's text) and the window's title.
    const QString &statusText() const { return L_MotionVal; }
    const QString &windowTitle() const { return windowTitle_; }
    const platform::PostQueue &motionQueue() const { return motionQueue_; }

    // Motion messages kept for a Quillmoor that cannot take them at the moment: five
    // seconds at the engine's highest rate of one message per frame.
    static constexpr std::size_t MotionQueueCapacity = 25;

private:
    void FormCreate();
    void MDMotionDetect(int maxValue, CellPoint cell);
    void reportError(const QString &text);
    // Reads this channel's block names from Quillmoor's list; true when they changed.
    bool lookUpBlocks();
    void mapBlocks();
    void releaseBlocks();
    // The next picture only primes the detector.
    void forgetPicture();

    QString CamNum;        // the argument as given
    int channel_ = 0;      // its integer value
    // The names Quillmoor lists for the channel's blocks (as last looked up), and those of
    // the blocks mapped now.
    QString FrameMapName;
    QString FrameSizeMapName;
    QString FrameTakenMapName;
    QString mappedFrame_, mappedSize_, mappedTaken_;
    void *FrameView = nullptr;
    void *FrameSizeView = nullptr;
    void *FrameTakenView = nullptr;    // the count of frame ticks done, for Quillmoor
    platform::SharedMemoryHandle hFrameMap = 0;
    platform::SharedMemoryHandle hFrameSizeMap = 0;
    platform::SharedMemoryHandle hFrameTakenMap = 0;
    QString AppPath;       // with a trailing "/"
    QString ProfilePath;   // AppPath + "Profile/"

    platform::WindowIdentity window_;
    platform::PostQueue motionQueue_;
    int emptyTicks_ = 0;     // ticks in a row that found no picture
    bool dropping_ = false; // reported once until the queue empties again
    QTimer T_Fread;
    QTimer Timer1;
    TVLMotionDetect MD;
    qm::ValueList Profile;
    bool havePicture_ = false;     // a picture was read (IMG is not empty)
    qm::BgrImage picture_;         // a picture of other than 24 bits, copied to be examined
    QString L_MotionVal;           // the status line
    QString windowTitle_;
    QString lastError_;
};

} // namespace kinetra
