/*
 * Catches what an event handler throws and shows its text in an error prompt, so the event loop
 * goes on.
 */
#include "ViewerApplication.h"

#include <exception>

#include "platform/Prompt.h"

namespace annalis {

bool ViewerApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        platform::Prompt::message(QString::fromUtf8(e.what()), applicationDisplayName(), platform::Prompt::Error);
    } catch (...) {
        platform::Prompt::message(QStringLiteral("unexpected error"), applicationDisplayName(), platform::Prompt::Error);
    }
    // Reached only after a caught exception, and the event then counts as unhandled.
    return false;
}

} // namespace annalis
