// Annalis's entry: the single-copy guard, the main window and the About box, the loop.
#include <exception>

#include "FormMain.h"
#include "SingleCopy.h"
#include "ViewerApplication.h"
#include "platform/Prompt.h"
#include "platform/TerminationSignals.h"

int main(int argc, char **argv)
{
    annalis::ViewerApplication app(argc, argv);
    QApplication::setApplicationName(annalis::VIEWER_TITLE);
    QApplication::setApplicationDisplayName(annalis::VIEWER_TITLE);

    // Only one viewer runs: a second one ends at once, without a message.
    QString reason;
    switch (annalis::takeSingleCopyGuard(annalis::VIEWER_TITLE, &reason)) {
    case annalis::CopyGuard::Taken: break;
    case annalis::CopyGuard::Held: return 0;
    case annalis::CopyGuard::Unusable:
        platform::Prompt::message(QStringLiteral("The viewer cannot start: %1").arg(reason), annalis::VIEWER_TITLE,
                                  platform::Prompt::Error);
        return 1;
    }

    try {
        annalis::TFormMain form(QApplication::applicationDirPath() + "/");
        annalis::TFormAbout about(&form);
        form.FormAbout = &about;
        // The end of the session (SIGTERM, SIGHUP) or Ctrl+C closes the window in order,
        // so its geometry is saved as at any close.
        platform::TerminationSignals endOfSession;
        QObject::connect(&endOfSession, &platform::TerminationSignals::terminationRequested, &form, [&form](int) { form.close(); });
        form.show();
        if (!form.databaseOpen())
            return 1; // the error was shown
        return app.exec();
    } catch (const std::exception &e) {
        platform::Prompt::message(QString::fromUtf8(e.what()), annalis::VIEWER_TITLE, platform::Prompt::Error);
        return 1;
    }
}
