// Kinetra, the motion engine: one process per armed channel, started by Quillmoor with
// the channel number as its only argument. Its status window is never shown, so it needs
// no display: without one it runs on Qt's off-screen platform.
#include "Engine.h"
#include "platform/TerminationSignals.h"

#include <QApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    // The desktop's platform when there is one that answers, else the off-screen one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        QByteArray platforms;
        if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            platforms += "wayland;";
        if (!qEnvironmentVariableIsEmpty("DISPLAY"))
            platforms += "xcb;";
        qputenv("QT_QPA_PLATFORM", platforms + "offscreen");
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    // A logout or shutdown ends the engine in order, so that blocks it made are removed.
    platform::TerminationSignals termination;
    QObject::connect(&termination, &platform::TerminationSignals::terminationRequested, &app,
                     &QCoreApplication::quit);
    int rc = 0;
    {
        kinetra::TFormMain engine;
        QString error;
        rc = engine.start(app.arguments(), QCoreApplication::applicationDirPath(), &error);
        if (rc != 0)
            std::fprintf(stderr, "kinetra: %s\n", qPrintable(error));
        else
            rc = app.exec();
    }
    return rc;
}
