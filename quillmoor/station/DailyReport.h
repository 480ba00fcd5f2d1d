#pragma once
// The daily report: a short text that sums up the alarms since the last report, the
// storage folder with its free space and the state of every channel. The main form's
// DailyReport gathers the state, builds the text with reportLines and drops it into the
// mail queue under a name of its own (Report-<time code>[-n].rep), so a report that waits
// there is never replaced.
#include <QDate>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>

#include "common/Constants.h"

namespace qm::report {

struct ReportState {
    QDate date;
    QChar dateSeparator = QLatin1Char('/');
    std::array<int, CHANNEL_COUNT> motionAlarms{};
    std::array<QString, CHANNEL_COUNT> titles;      // the captions of L_t<n>
    std::array<int, SENSOR_COUNT> sensorAlarms{};
    std::array<QString, SENSOR_COUNT> sensorNames;  // E_sen<d>
    QString storageFolder;
    qint64 freeMegabytes = 0;
    std::array<bool, CHANNEL_COUNT> armed{}, uploading{}, recording{};
};

// The 49 lines of the report; `text` gives the language texts ("report_..." keys).
QStringList reportLines(const ReportState &state, const std::function<QString(const QString &)> &text);

// The report as a file: each line followed by CR LF, in UTF-8.
QByteArray reportFile(const QStringList &lines);

// Writes a report into the queue folder under a new name built from the time code
// ("Report-yyyyMMddHHmmss.rep", then "-1", "-2", ... when that name is taken). Readers
// never see a half-written file. Returns the file's path, or an empty text and the
// reason.
QString queueReport(const QString &folder, const QString &timeCode, const QByteArray &bytes, QString *error);

} // namespace qm::report
