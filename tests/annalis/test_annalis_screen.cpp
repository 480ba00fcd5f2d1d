// Annalis on a screen of QM_TEST_SCREEN (W x H, 1280x720 when unset; the test command
// runs it at 1366x768 and at 1280x720): started fresh, and with window settings saved on
// a larger screen, the whole window and the bottom row of its camera page (Show All,
// Save to..., Explore) lie on the screen.
#include <QApplication>
#include <QFile>
#include <QScreen>
#include <gtest/gtest.h>

#include "AnnalisTestSupport.h"
#include "support/OneScreen.h"

using namespace annalistest;

namespace {

QSize screenSize() { return testsupport::testScreenSize(QSize(1280, 720)); }

QRect globalRect(const QWidget *w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

} // namespace

TEST(AnnalisOnScreen, FreshAndSavedOnALargerScreen)
{
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry().size(), screenSize());
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QSize design(985, 720);
    const struct {
        const char *name;
        QByteArray file; // Annalis.ini; none when empty
        QRect expected;  // the window's inside (left and top of its frame)
    } cases[] = {
        {"fresh", "", QRect()},
        {"saved at 1920x1080, most of the screen",
         "Window_Width=1900\nWindow_Height=1040\nWindow_Left=10\nWindow_Top=20\n", QRect()},
        {"saved at 1920x1080, in the lower right corner",
         "Window_Width=985\nWindow_Height=720\nWindow_Left=930\nWindow_Top=350\n", QRect()},
        {"inside this screen", "Window_Width=640\nWindow_Height=480\nWindow_Left=20\nWindow_Top=30\n",
         QRect(20, 30, 640, 480)},
        {"on a monitor since removed", "Window_Width=640\nWindow_Height=480\nWindow_Left=3000\nWindow_Top=0\n", QRect()},
    };
    QTemporaryDir tmp;
    const QString app = makeProgramFolder(tmp);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(app + annalis::SETTINGS_FILE);
        if (!c.file.isEmpty()) {
            QFile f(app + annalis::SETTINGS_FILE);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.file);
        }
        Prompts prompts;
        Viewer v(app);
        ASSERT_TRUE(v.started);
        EXPECT_TRUE(prompts.seen.isEmpty());
        annalis::TFormMain &w = *v.form;
        const QRect frame = w.frameGeometry();
        EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        if (c.expected.isValid()) {
            EXPECT_EQ(QRect(w.pos(), w.size()), c.expected);
        } else if (c.file.isEmpty() || QByteArray(c.name).contains("removed")) {
            // The design size where it fits, in the middle of the screen.
            EXPECT_EQ(frame.size(), (design + (frame.size() - w.size())).boundedTo(area.size()));
            EXPECT_LE(std::abs(frame.center().x() - area.center().x()), 4);
        }
        for (const char *name : {"SB_CamShowAll", "SB_camSave", "SB_camExplore", "SB_delete"}) {
            QWidget *b = v.find<QWidget>(name);
            EXPECT_TRUE(b->isVisible()) << name;
            EXPECT_TRUE(area.contains(globalRect(b))) << name << " lies outside the screen";
        }
        v.form.reset(); // closed without writing its placement over the next case
    }
}

int main(int argc, char **argv) { return testsupport::runOnOneScreen(argc, argv, QSize(1280, 720)); }
