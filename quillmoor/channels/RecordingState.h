#pragma once
// A channel's recording state besides its record panel's colour (red = recording).
#include <QString>

class QTimer;

namespace platform {
class TPanel;
}

struct RecordingState {
    // The reason appended to the channel's next record line (" <SENSOR>", " <SCHEDULER>",
    // " <REMOTE>", " <START ALL>", " <STOP ALL>"); a press on the record panel empties it.
    QString Reason;
    // The motion-recording stop timer T_R<n>: single-shot, running while a motion
    // recording runs (isActive() is its "enabled").
    QTimer *T_R = nullptr;
    // The snapshot button on the button bar ("SNAP").
    platform::TPanel *P_snap = nullptr;
    // This program ended the capture itself, so its end is no failure.
    bool EndRequested = false;
    // A continuous recording ended by itself (a full volume, a lost device): the system
    // tick starts it again when there is room and the capture control is connected. A
    // click on the record panel, stop-all and a new start of the channel drop it.
    bool RestartWanted = false;
    // The wait for room, or a failed restart, was said (once per restart owed).
    bool RestartNoted = false;
    // T_R runs for a motion alarm whose recording could not start: it only holds the
    // alarm (further motion extends it); when it fires there is nothing to stop or queue.
    bool AlarmWithoutRecording = false;

    // The paused capture file ("~V<n>.avi") that the channel's capture went into last. It
    // stays while the channel runs. It holds no picture, or only the few taken around a
    // switch between files, which nothing lists or uses, so once the capture has ended
    // it is removed rather than left behind.
    QString PausedFile;
    // The capture goes into the paused file `file` now: one used before in another folder
    // (the storage folder moved) is removed.
    void usePausedFile(const QString &file);
    // The capture has ended: its paused file is removed.
    void dropPausedFile();
};
