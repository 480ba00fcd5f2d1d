#pragma once
// Quillmoor's application object. An exception that escapes an event handler (a timer,
// a socket, a click) is caught where Qt dispatches the event: it is reported and the
// program goes on. SIGTERM, SIGINT, SIGHUP and the end of the desktop session close the
// main window, which runs the program's close.
#include <QApplication>
#include <QPointer>
#include <QWidget>
#include <functional>

namespace platform {
class TerminationSignals;
}

class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int &argc, char **argv);
    ~TApplication() override;

    bool notify(QObject *receiver, QEvent *event) override;

    // Where a caught error is written (the event log) before it is shown; without one it
    // is only shown.
    using ErrorSink = std::function<void(const QString &message)>;
    void setErrorSink(ErrorSink sink) { sink_ = std::move(sink); }

    // Reports an error that escaped a handler: to the sink, then in a message box of the
    // prompt service (one box at a time: errors raised while it is open are only logged).
    void reportHandlerError(const QString &message);
    int caughtErrors() const { return caught_; }

    // From now on the termination signals and the session's end close this window.
    void closeOnTermination(QWidget *mainWindow);

private:
    ErrorSink sink_;
    int caught_ = 0;
    bool showing_ = false;
    QPointer<QWidget> mainWindow_;
    platform::TerminationSignals *signals_ = nullptr;
};
