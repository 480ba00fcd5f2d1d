// The viewer's application object: an error that escapes an event handler is shown and
// the program goes on.
#include <QTimer>
#include <gtest/gtest.h>
#include <stdexcept>

#include "ViewerApplication.h"
#include "platform/Prompt.h"
#include "support/TestSupport.h"

TEST(AnnalisDispatch, AnErrorEscapingAHandlerIsShownAndTheLoopGoesOn)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QUILLMOOR_UNATTENDED", "1");
    int argc = 1;
    char name[] = "annalis";
    char *argv[] = {name, nullptr};
    annalis::ViewerApplication app(argc, argv);
    QStringList shown;
    platform::Prompt::setObserver([&](const QString &text, QMessageBox::StandardButton) { shown << text; });
    bool later = false;
    QTimer::singleShot(0, [] { throw std::runtime_error("the table is locked"); });
    QTimer::singleShot(20, [&] { later = true; });
    EXPECT_TRUE(testsupport::waitFor([&] { return later; }));
    EXPECT_EQ(shown, QStringList({"the table is locked"}));
    platform::Prompt::setObserver({});
}
