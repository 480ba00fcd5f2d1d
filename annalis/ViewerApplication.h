#pragma once
#include <QApplication>

namespace annalis {

// The viewer's application object: an exception that escapes an event handler is shown
// through the prompt service, and the program goes on.
class ViewerApplication : public QApplication {
    Q_OBJECT
public:
    ViewerApplication(int &argc, char **argv) : QApplication(argc, argv) {}
    bool notify(QObject *receiver, QEvent *event) override;
};

} // namespace annalis
