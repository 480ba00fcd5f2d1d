// The daily report: built from the alarm counters, the storage volume and the panels,
// and queued for the mail. The system timer calls DailyReport once a day when the report
// option is on; the General page's "Send Now" button and the remote command REPORT call
// it at once.
#include "DailyReport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "Storage.h"
#include "common/AtomicWrite.h"
#include "common/EventLogRules.h"
#include "common/PanelColors.h"
#include "core/FormMain.h"
#include "core/MiscUtils.h"

namespace qm::report {

QStringList reportLines(const ReportState &s, const std::function<QString(const QString &)> &text)
{
    auto t = [&text](const char *key) { return text(QString::fromLatin1(key)); };
    const QChar sep = s.dateSeparator;
    const QString date = QStringLiteral("%1").arg(s.date.month(), 2, 10, QLatin1Char('0')) + sep +
                         QStringLiteral("%1").arg(s.date.day(), 2, 10, QLatin1Char('0')) + sep +
                         QStringLiteral("%1").arg(s.date.year(), 4, 10, QLatin1Char('0'));
    QStringList lines;
    lines << QStringLiteral("# ") + t("report_title") + QStringLiteral(" - ") + date + QStringLiteral(" #\n");

    // A section of counts: its heading, one line per channel or sensor, the total.
    auto section = [&](const char *heading, const char *times, const int *counts, const QString *names, int size) {
        lines << QLatin1Char('\n') + t(heading);
        qint64 total = 0;
        for (int i = 0; i < size; ++i) {
            total += counts[i];
            lines << QString::number(counts[i]) + t(times) + QString::number(i) + QLatin1Char('(') + names[i] + QLatin1Char(')');
        }
        lines << t("report_total") + QString::number(total);
    };
    section("report_camera", "report_times_cam", s.motionAlarms.data(), s.titles.data(), CHANNEL_COUNT);
    section("report_sensor", "report_times_sen", s.sensorAlarms.data(), s.sensorNames.data(), SENSOR_COUNT);

    lines << QLatin1Char('\n') + t("report_system");
    lines << t("report_logfolder") + s.storageFolder;
    lines << t("report_freespace") + QString::number(s.freeMegabytes) + QStringLiteral(" Mb");
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        const auto i = std::size_t(n);
        lines << t("report_camera_stat1") + QString::number(n) + t("report_camera_stat2") + t("report_arm") +
                     (s.armed[i] ? QStringLiteral("ON], ") : QStringLiteral("OFF], ")) + t("report_ftp") +
                     (s.uploading[i] ? QStringLiteral("ON], ") : QStringLiteral("OFF], ")) + t("report_rec") +
                     (s.recording[i] ? QStringLiteral("YES], ") : QStringLiteral("NO], "));
    }
    lines << QStringLiteral("\n# ") + t("report_foot") + QStringLiteral(" #");
    return lines;
}

QByteArray reportFile(const QStringList &lines)
{
    QByteArray out;
    for (const QString &line : lines)
        out += line.toUtf8() + "\r\n";
    return out;
}

QString queueReport(const QString &folder, const QString &timeCode, const QByteArray &bytes, QString *error)
{
    const QString dir = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    const QString base = QStringLiteral("Report-") + timeCode;
    // The whole text goes to a hidden name first; the final name is then claimed without
    // replacing anything.
    const QString partial = dir + QLatin1String(MiscUtils::PARTIAL_PREFIX) + base + QStringLiteral(".rep");
    if (!qm::writeFileAtomically(partial, bytes, error, true))
        return {};
    QString target;
    for (int n = 0; n < 1000; ++n) {
        const QString name = dir + base + (n == 0 ? QString() : QLatin1Char('-') + QString::number(n)) + QStringLiteral(".rep");
        if (QFileInfo::exists(name))
            continue;
        if (MiscUtils::CopyFileNoOverwrite(partial, name)) {
            target = name;
            break;
        }
        if (!QFileInfo::exists(name))
            break; // not a name taken meanwhile: the folder refuses the file
    }
    QFile::remove(partial);
    if (target.isEmpty() && error)
        *error = QStringLiteral("cannot create a report file in ") + dir;
    return target;
}

} // namespace qm::report

void TFormMain::DailyReport()
{
    using qm::report::ReportState;
    ReportState s;
    const QDateTime now = Now();
    s.date = now.date();
    s.dateSeparator = qm::eventlog::dateSeparator(QLocale::system());
    auto is = [](const platform::TPanel *p, unsigned rgb) { return p && (p->color().rgb() & 0xFFFFFF) == rgb; };
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        const Channel &ch = channel(n);
        const auto i = std::size_t(n);
        s.motionAlarms[i] = ch.MotionAlarmCount;
        s.titles[i] = ch.L_t ? ch.L_t->text() : QString();
        s.armed[i] = is(ch.P_arm, qm::panel::Blue);
        s.uploading[i] = is(ch.P_ftp, qm::panel::Lime);
        s.recording[i] = is(ch.P_rec, qm::panel::Red);
    }
    for (int d = 0; d < SENSOR_COUNT; ++d) {
        s.sensorAlarms[std::size_t(d)] = SensorAlarmCount[std::size_t(d)];
        s.sensorNames[std::size_t(d)] = System->value(QStringLiteral("E_sen") + QString::number(d));
    }
    s.storageFolder = StoragePath;
    s.freeMegabytes = std::max<qint64>(0, storage().freeMegabytes(StoragePath));

    const QByteArray bytes = qm::report::reportFile(qm::report::reportLines(s, [this](const QString &k) { return LangText(k); }));
    QString error;
    if (qm::report::queueReport(CachePath + QStringLiteral("email/"), qm::eventlog::timeCode(now), bytes, &error).isEmpty()) {
        // The counts stay for the next report.
        Log(LangText(QStringLiteral("log_report_fail")) + error, 5);
        return;
    }
    // The alarms reported are taken off the counters; any counted since stay.
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        channel(n).MotionAlarmCount -= s.motionAlarms[std::size_t(n)];
    for (int d = 0; d < SENSOR_COUNT; ++d)
        SensorAlarmCount[std::size_t(d)] -= s.sensorAlarms[std::size_t(d)];
}

void TFormMain::SB_SendReportClick() { DailyReport(); }
