// Quillmoor's entry: splash, single instance, main form, message loop.
#include <QPointer>
#include <exception>
#include <malloc.h>

#include "Application.h"
#include "FormMain.h"
#include "Forms.h"
#include "platform/NamedMutex.h"
#include "platform/Prompt.h"

namespace {

const QString kAnotherInstance = QStringLiteral("Another instance of program is running!");

// A lock that cannot be taken: another copy runs (the running copy is not touched and
// this one ends quietly with 0), or the lock cannot be made at all (the reason is shown
// and the start fails).
int refusedStart(const platform::LockResult &lock)
{
    if (lock.state == platform::LockResult::HeldByAnother) {
        platform::Prompt::message(kAnotherInstance);
        return 0;
    }
    platform::Prompt::message(QStringLiteral("Quillmoor cannot start: %1").arg(lock.reason), QString(),
                              platform::Prompt::Error);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Pictures are made and freed on many threads (each network camera's client, each
    // capture's feed and recorder): with a malloc arena per thread, every arena keeps
    // megabytes of freed pictures for itself. Two arenas serve them all.
    mallopt(M_ARENA_MAX, 2);
    // The window places itself (its position, the map window on the second monitor),
    // which a Wayland session does not allow its own clients: there it runs through
    // XWayland when that is there. Elsewhere the window system moves and resizes it.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    TApplication app(argc, argv);
    QPointer<TFormSplash> splash;
    int rc = 0;
    try {
        splash = new TFormSplash;
        splash->show();
        app.processEvents();

        QApplication::setApplicationName(QStringLiteral("Quillmoor"));
        QApplication::setApplicationDisplayName(QStringLiteral("Quillmoor"));
        // One copy per user, and one per program folder (two copies of one folder may
        // run with different runtime folders, and must not share its files).
        platform::LockResult lock = platform::acquireNamedMutex(QStringLiteral("Quillmoor"));
        if (lock)
            lock = platform::lockProgramFolder(QCoreApplication::applicationDirPath());
        if (!lock) {
            delete splash;
            return refusedStart(lock);
        }

        TFormMain formMain;
        // The centre's window is the main form's: it ends with it, with the pages it shows.
        formMain.FormSetup = new TFormSetup(&formMain);
        QObject::connect(&formMain, &TFormMain::startupTimerFired, &formMain, [&splash] {
            delete splash;
        });
        app.setErrorSink([&formMain](const QString &message) {
            formMain.Log(formMain.LangText(QStringLiteral("log_handler_error")) + message, 5);
        });
        app.closeOnTermination(&formMain);
        formMain.show();
        rc = app.exec();
        app.setErrorSink(nullptr);
    } catch (const std::exception &e) {
        app.setErrorSink(nullptr);
        platform::Prompt::message(QString::fromLocal8Bit(e.what()), QString(), platform::Prompt::Error);
        rc = 1;
    } catch (...) {
        app.setErrorSink(nullptr);
        platform::Prompt::message(QString(), QString(), platform::Prompt::Error);
        rc = 1;
    }
    delete splash;
    return rc;
}
