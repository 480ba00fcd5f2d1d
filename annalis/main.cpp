#include <QApplication>
#include <cstdio>

#include "platform/NamedMutex.h"
#include "platform/Prompt.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Only one viewer runs; a second one ends at once without a message. A lock that
    // cannot be made at all is an error, with its reason.
    const platform::LockResult lock = platform::acquireNamedMutex(QStringLiteral("Annalis"));
    if (lock.state == platform::LockResult::HeldByAnother)
        return 0;
    if (!lock) {
        platform::Prompt::message(QStringLiteral("Annalis cannot start: %1").arg(lock.reason), QString(),
                                  platform::Prompt::Error);
        return 1;
    }
    return 0;
}
