#include "Application.h"

#include <QSessionManager>
#include <exception>

#include "platform/Prompt.h"
#include "platform/TerminationSignals.h"

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv) {}

TApplication::~TApplication() = default;

bool TApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        reportHandlerError(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        reportHandlerError(QStringLiteral("an unknown error"));
    }
    return false;
}

void TApplication::reportHandlerError(const QString &message)
{
    ++caught_;
    if (sink_) {
        try {
            sink_(message);
        } catch (...) {
            // The log itself failed; the box below still shows the error.
        }
    }
    if (showing_)
        return;
    showing_ = true;
    try {
        platform::Prompt::message(message, QString(), platform::Prompt::Error);
    } catch (...) {
    }
    showing_ = false;
}

void TApplication::closeOnTermination(QWidget *mainWindow)
{
    mainWindow_ = mainWindow;
    if (!signals_) {
        signals_ = new platform::TerminationSignals(this);
        connect(signals_, &platform::TerminationSignals::terminationRequested, this, [this](int) {
            if (mainWindow_)
                mainWindow_->close();
        });
        // The session manager asks before the desktop session ends: the main window's
        // close runs now; when it is refused the session's end is cancelled.
        connect(this, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &manager) {
            if (mainWindow_ && !mainWindow_->close() && manager.allowsInteraction())
                manager.cancel();
        });
    }
}
