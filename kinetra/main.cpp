// Kinetra, the motion engine: one process per armed channel, started by Quillmoor with
// the channel number as its only argument. Its status window is never shown, so it needs
// no display and runs on Qt Core alone.
#include "Engine.h"
#include "platform/TerminationSignals.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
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
