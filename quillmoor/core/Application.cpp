#include "Application.h"

#include <QSessionManager>
#include <exception>

#include "platform/Prompt.h"
#include "platform/TerminationSignals.h"
#include "platform/VectorState.h"

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv) {}

TApplication::~TApplication() = default;

bool TApplication::notify(QObject *receiver, QEvent *event)
{
    // Each handler starts with the vector registers' upper halves unused: something in the
    // libraries leaves them in use between events, and the drawing code (SSE) of Qt, of
    // swscale and ours then runs much slower on many processors.
    platform::clearUpperVectorState();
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
        // Nobody may be there to answer a question: a window that can close without
        // asking (closeWithoutQuestion) does so.
        auto closeMain = [this] {
            bool closed = false;
            if (!QMetaObject::invokeMethod(mainWindow_, "closeWithoutQuestion", Qt::DirectConnection,
                                           Q_RETURN_ARG(bool, closed)))
                closed = mainWindow_->close();
            return closed;
        };
        connect(signals_, &platform::TerminationSignals::terminationRequested, this, [this, closeMain](int) {
            if (mainWindow_)
                closeMain();
        });
        // The session manager asks before the desktop session ends: the main window's
        // close runs now; when it is refused the session's end is cancelled.
        connect(this, &QGuiApplication::commitDataRequest, this, [this, closeMain](QSessionManager &manager) {
            if (mainWindow_ && !closeMain() && manager.allowsInteraction())
                manager.cancel();
        });
    }
}
