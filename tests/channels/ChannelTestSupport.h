#pragma once
// A main form on a copy of the installed program folder, with test capture devices, and
// ways to write camera profiles and read the event log.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

#include "common/PanelColors.h"
#include "core/FormMain.h"
#include "core/SettingsFile.h"
#include "quillmoor/channels/Channel.h"
#include "support/TestSupport.h"

namespace channeltest {

using Rows = std::vector<std::pair<QString, QString>>;

// A capture-device profile on test device 0, active, not armed; `changes` replace or
// add rows (an empty value removes the row).
inline QByteArray profileText(const Rows &changes)
{
    Rows rows = {{"TITLE", "Cam title"}, {"V_DEV", "0"},    {"V_PRT", "0"},  {"A_DEV", "0"},
                 {"A_PRT", "0"},         {"ACTIVE", "True"}, {"ARMED", "False"}, {"RECORD", "False"},
                 {"FTP", "False"},       {"M_SEN", "12"},   {"CAM_TYPE", "0"}, {"TIME_STAMP", "False"}};
    for (const auto &[k, v] : changes) {
        auto it = std::find_if(rows.begin(), rows.end(), [&](const auto &r) { return r.first == k; });
        if (it != rows.end())
            it->second = v;
        else
            rows.emplace_back(k, v);
    }
    QByteArray out;
    for (const auto &[k, v] : rows)
        if (v != "<none>")
            out += (k + "=" + v).toUtf8() + "\r\n";
    return out;
}

struct Station {
    // devices: the test capture devices, as QUILLMOOR_TEST_DEVICES describes them.
    explicit Station(const QString &tag, const QByteArray &devices = "2", const QByteArray &settings = QByteArray())
    {
        testsupport::isolateNamespace(tag);
        qputenv("QUILLMOOR_TEST_DEVICES", devices);
        qputenv("QUILLMOOR_REGISTRY", (tmp.path() + "/registry.ini").toLocal8Bit());
        app = tmp.path() + "/app";
        EXPECT_TRUE(testsupport::copyTree(QStringLiteral(QM_TEST_APPDIR), app));
        if (!settings.isEmpty()) {
            const auto hex = SettingsFile::encipher(settings, SettingsFile::DEFAULT_KEY);
            QFile f(app + "/Profile/system.dat");
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(*hex);
        }
        form = std::make_unique<TFormMain>(app);
    }
    ~Station()
    {
        form.reset();
    }
    void writeProfile(int n, const QByteArray &text)
    {
        QFile f(app + "/Profile/cam" + QString::number(n) + ".prf");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    // The event log's rows from `from` on: grade and text.
    std::vector<std::pair<int, QString>> logRows(int from = 0) const
    {
        std::vector<std::pair<int, QString>> out;
        const auto rows = form->database().query("SELECT Grade, Msg FROM System ORDER BY rowid");
        for (int i = from; i < rows.size(); ++i)
            out.emplace_back(rows[i][0].toInt(), rows[i][1].toString());
        return out;
    }
    int logCount() const { return int(logRows().size()); }
    bool logged(const QString &text, int from = 0) const
    {
        for (const auto &r : logRows(from))
            if (r.second.contains(text))
                return true;
        return false;
    }
    Channel &ch(int n) const { return form->channel(n); }
    QString text(const char *key) const { return form->LangText(QString::fromLatin1(key)); }

    QTemporaryDir tmp;
    QString app;
    std::unique_ptr<TFormMain> form;
};

inline QColor colour(unsigned rgb) { return QColor(QRgb(rgb)); }

} // namespace channeltest
