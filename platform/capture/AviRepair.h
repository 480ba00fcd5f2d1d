#pragma once
// Completes an AVI file whose writing stopped half-way (a full disk): the file is cut back
// to the end of its last whole chunk, and the sizes and counts its header left open (the
// RIFF and 'movi' sizes, the total frame count, each stream's length) are filled in
// place, which needs no new space. The index ('idx1') is appended when it fits; when it
// does not, the file is left without one (players then read it in order) and the same
// call later, with room again, adds it. A complete file is left as it is.
#include <QString>

namespace platform::capture {

enum class AviRepair {
    Complete,      // nothing to do: the file was complete
    Completed,     // cut back, header filled in, index written
    WithoutIndex,  // cut back and header filled in; no room for the index
    Unreadable,    // not an AVI file whose header and stream list can be read
    Failed,        // the file could not be opened or changed
};

AviRepair completeCutAvi(const QString &file, QString *error = nullptr);

// Whether the header shows a file that was not completed, or has no index (reads only the
// header; false for a file that is no AVI).
bool aviNeedsCompleting(const QString &file);

// Whether the file holds at least one whole video chunk with data (a picture), read in
// order as a cut file is; false for a file that is no readable AVI.
bool aviHoldsPicture(const QString &file);

} // namespace platform::capture
