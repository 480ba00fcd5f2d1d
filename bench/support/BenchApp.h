#pragma once
// The application object of a benchmark that drives capture controls: unattended, with a
// registry file of its own and the offscreen platform unless another one is set.
#include <QApplication>
#include <QByteArray>
#include <QTemporaryDir>

namespace bench {

inline QApplication *application(const char *programName)
{
    static QApplication *a = [programName] {
        qputenv("QUILLMOOR_UNATTENDED", "1");
        static QTemporaryDir registryDir;
        qputenv("QUILLMOOR_REGISTRY", (registryDir.path() + "/registry.ini").toUtf8());
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static QByteArray name(programName);
        static char *argv[] = {name.data(), nullptr};
        return new QApplication(argc, argv);
    }();
    return a;
}

} // namespace bench
