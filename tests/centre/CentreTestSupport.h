#pragma once
// A station for the configuration centre's tests: a program folder copied from the
// installed one (with its help pages and language texts), the main window shown, and
// the prompts watched and answered.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QRadioButton>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

#include "core/FormMain.h"
#include "common/CameraProfile.h"
#include "core/Forms.h"
#include "quillmoor/channels/CameraSetup.h"
#include "platform/Prompt.h"
#include "support/TestSupport.h"

namespace centretest {

class Station {
public:
    explicit Station(const char *tag, const QList<std::pair<QString, QString>> &settings = {})
    {
        testsupport::isolateNamespace(QString::fromLatin1(tag));
        app = tmp.path() + "/app";
        const QString installed = QStringLiteral(QM_TEST_APPDIR);
        EXPECT_TRUE(testsupport::makeProgramFolder(installed, app));
        EXPECT_TRUE(testsupport::copyTree(installed + "/Help", app + "/Help"));
        qputenv("QUILLMOOR_REGISTRY", (tmp.path() + "/registry.ini").toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", (tmp.path() + "/config").toLocal8Bit());
        platform::Prompt::setObserver([this](const QString &text, QMessageBox::StandardButton) { prompts << text; });
        platform::Prompt::setAnswerer([this](const QString &text) {
            for (const auto &[start, answer] : answers)
                if (text.startsWith(start))
                    return answer;
            return QMessageBox::NoButton;
        });
        form = std::make_unique<TFormMain>(app);
        // No channel starts (there are no cameras here), and the queues are not sent:
        // the tests look at the files they put there.
        for (const char *timer : {"Timer", "T_ftp", "T_mail", "T_mailchk"})
            if (auto *t = form->Find<QTimer>(QString::fromLatin1(timer)))
                t->stop();
        for (const auto &[key, value] : settings)
            form->System->setValue(key, value);
        form->show();
        prompts.clear();
    }
    ~Station()
    {
        form.reset();
        platform::Prompt::setObserver(nullptr);
        platform::Prompt::setAnswerer(nullptr);
    }

    TFormMain &f() { return *form; }
    template <typename T = QWidget> T *w(const QString &name)
    {
        auto *widget = form->Find<T>(name);
        EXPECT_TRUE(widget) << qPrintable(name);
        return widget;
    }
    // A click of the user's mouse on a control.
    void click(const QString &name)
    {
        QWidget *target = w(name);
        ASSERT_TRUE(target);
        ASSERT_TRUE(target->isVisible()) << qPrintable(name) << " is not on the screen";
        ASSERT_TRUE(target->isEnabled()) << qPrintable(name) << " is disabled";
        // A check box or radio button is clicked on its box, as its text may not reach
        // the middle of the control.
        const bool box = qobject_cast<QCheckBox *>(target) || qobject_cast<QRadioButton *>(target);
        QTest::mouseClick(target, Qt::LeftButton, {}, box ? QPoint(6, target->height() / 2) : QPoint());
    }
    QString page() const { return form->PGC->currentWidget()->objectName(); }
    bool centreOpen() const { return form->FormSetup && form->FormSetup->isVisible(); }
    // The text of a language key, as the prompts show it.
    QString text(const char *key) const { return form->LangText(QString::fromLatin1(key)); }

    QTemporaryDir tmp;
    QString app;
    std::unique_ptr<TFormMain> form;
    QStringList prompts;
    // Answers to prompts, by the start of their text; others take their default.
    QList<std::pair<QString, QMessageBox::StandardButton>> answers;
};

// On the open camera page: camera 0 written from its first-run profile and loaded.
inline void loadFirstRunCamera(Station &s)
{
    QStringList codecs;
    auto *acodecs = s.w<QComboBox>("LCB_acodec");
    for (int i = 0; i < acodecs->count(); ++i)
        codecs << acodecs->itemText(i);
    {
        QFile f(s.app + "/Profile/" + qm::cameraProfileFileName(0));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(qm::firstRunProfile(0, qm::defaultAudioCodec(codecs)).text().toUtf8());
    }
    CameraSetup &setup = s.f().cameraSetup();
    setup.CB_camlistDropDown();
    s.w<QComboBox>("CB_camlist")->setCurrentIndex(0);
    setup.CB_camlistChange();
    QCoreApplication::processEvents();
}

} // namespace centretest
