#pragma once
#include <QObject>

class QSocketNotifier;

namespace platform {

// Turns SIGTERM, SIGINT and SIGHUP (a logout, a shutdown, Ctrl+C, the end of the
// terminal session) into a signal on the Qt event loop, through a self-pipe, so that the
// program can close in order instead of being killed. One instance per process.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    bool isInstalled() const { return notifier_ != nullptr; }

signals:
    void terminationRequested(int signalNumber);

private:
    void readPending();
    QSocketNotifier *notifier_ = nullptr;
};

} // namespace platform
