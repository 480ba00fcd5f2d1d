// Usage: identity_peer <title>. Claims the window title and prints "msg wParam lParam"
// for every message received; "ready" once the title is claimed.
#include "platform/WindowIdentity.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    platform::WindowIdentity window;
    QObject::connect(&window, &platform::WindowIdentity::messageReceived, [](int m, int w, int l) {
        std::printf("%d %d %d\n", m, w, l);
        std::fflush(stdout);
    });
    QObject::connect(&window, &platform::WindowIdentity::closeRequested, &app, &QCoreApplication::quit);
    QString error;
    if (!window.claim(QString::fromLocal8Bit(argv[1]), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
