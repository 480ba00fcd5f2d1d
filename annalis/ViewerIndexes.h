#pragma once
// The viewer's indexes on the event database: one per column it filters or sorts by
// (beyond the TimeCode and File indexes that every program's open makes), and the
// marker table IDX, made last, whose presence says the indexes are complete.
#include <QStringList>

#include "common/EventDb.h"

namespace annalis {

// The statements, in their order: one index each, then the marker table.
QStringList indexStatements();
// Whether the marker table is missing (the indexes are still to be made).
bool indexesMissing(qm::EventDb &db);
// Makes the indexes, each as its own statement so a writer waits for at most one of
// them, then the marker table. Stops at the first failure, leaving the marker out so the
// next start completes the work. Returns the failure's text, or an empty text.
QString createIndexes(qm::EventDb &db);

} // namespace annalis
