#pragma once
// The event log's grades as the on-screen log shows them. The rules themselves (stored
// grade, prefix, colour, time forms) are shared with the viewer in common/.
#include <QColor>
#include <QString>

#include "common/EventLogRules.h"

namespace qm::eventlog {

// A grade's stored value, prefix and screen colour.
struct Grade {
    int stored;
    QString prefix;
    QColor colour;
};
inline Grade grade(int value)
{
    const GradeRule r = gradeRule(value);
    return {r.stored, r.prefix, QColor::fromRgb(QRgb(0xFF000000u | r.rgb))};
}

} // namespace qm::eventlog
