#pragma once
// The main form in a program folder of its own, for the FTP and SMS tests.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

#include "station/VolumeSource.h"
#include "core/FormMain.h"
#include "support/TestSupport.h"

namespace ftpsms {

inline QString script(const char *name) { return QStringLiteral(QM_SOURCE_DIR "/tests/ftpsms/") + name; }

class FormFixture : public ::testing::Test {
protected:
    // `volumes`: the volumes the storage sees (none: the mounted ones).
    void makeForm(const char *tag, std::shared_ptr<qm::storage::VolumeSource> volumes = nullptr)
    {
        testsupport::isolateNamespace(tag);
        ASSERT_TRUE(tmp.isValid());
        app = tmp.path() + "/app";
        ASSERT_TRUE(testsupport::makeProgramFolder(QStringLiteral(QM_TEST_APPDIR), app));
        qputenv("QUILLMOOR_REGISTRY", (tmp.path() + "/registry.ini").toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", (tmp.path() + "/config").toLocal8Bit());
        form = volumes ? std::make_unique<TFormMain>(app, std::move(volumes)) : std::make_unique<TFormMain>(app);
        // The tests drive the ticks themselves.
        for (const char *t : {"T_ftp", "T_mirror"})
            form->Find<QTimer>(t)->stop();
    }
    void TearDown() override { form.reset(); }

    // The lines of the event log from row `from` on, as grade + "|" + text (without the
    // grade's prefix).
    QStringList logLines(int from = 0)
    {
        static const QRegularExpression prefix(QStringLiteral("^(\\*+|-)? "));
        QStringList out;
        const auto rows = form->database().query("SELECT Grade, Msg FROM System ORDER BY rowid");
        for (int i = from; i < rows.size(); ++i)
            out << rows[i][0].toString() + "|" + rows[i][1].toString().remove(prefix);
        return out;
    }
    int logCount() { return int(logLines().size()); }
    static int countContaining(const QStringList &lines, const QString &text)
    {
        int n = 0;
        for (const QString &l : lines)
            n += l.contains(text) ? 1 : 0;
        return n;
    }
    void set(const char *key, const QString &value) { form->System->setValue(QString::fromLatin1(key), value); }

    QTemporaryDir tmp;
    QString app;
    std::unique_ptr<TFormMain> form;
};

} // namespace ftpsms
