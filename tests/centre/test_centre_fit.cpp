// The configuration centre and the main window on a common screen: every page of the
// centre opened on a screen of QM_TEST_SCREEN (W x H, 1366x768 when unset; the test
// command runs it at 1366x768 and at 1280x720), with every button of the page inside
// the screen, or inside a scroll box that lies inside the screen and scrolls to it; and
// a main window saved on a larger screen started on this one.
#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QComboBox>
#include <QScreen>
#include <QScrollBar>
#include <QSlider>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QWheelEvent>
#include <QTabWidget>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "centre/CentreTestSupport.h"
#include "common/CameraProfile.h"
#include "core/ScreenFit.h"
#include "core/SettingsFile.h"
#include "platform/Widgets.h"
#include "quillmoor/channels/CameraSetup.h"
#include "support/OneScreen.h"

using centretest::Station;
using qm::ui::TScrollBox;

namespace {

QSize screenSize() { return testsupport::testScreenSize(QSize(1366, 768)); }

QRect screenArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }

QRect globalRect(const QWidget *w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

TScrollBox *scrollBoxOf(QWidget *w)
{
    for (QWidget *p = w->parentWidget(); p; p = p->parentWidget())
        if (auto *box = qobject_cast<TScrollBox *>(p))
            return box;
    return nullptr;
}

// Every button the user sees on the centre's current page lies on the screen: directly,
// or, inside a scroll box, once the box has scrolled to it.
void expectButtonsOnScreen(Station &s, const QString &where)
{
    SCOPED_TRACE(qPrintable(where));
    QWidget *window = s.f().FormSetup;
    ASSERT_TRUE(window && window->isVisible());
    const QRect area = screenArea();
    EXPECT_TRUE(area.contains(window->frameGeometry()))
        << "window " << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
        << window->frameGeometry().width() << "x" << window->frameGeometry().height();
    QWidget *page = s.f().PGC->currentWidget();
    int seen = 0;
    for (QAbstractButton *b : page->findChildren<QAbstractButton *>()) {
        if (!b->isVisibleTo(window) || qobject_cast<QTabBar *>(b->parentWidget()))
            continue;
        ++seen;
        if (TScrollBox *box = scrollBoxOf(b)) {
            EXPECT_TRUE(area.contains(globalRect(box))) << qPrintable(box->objectName());
            box->ensureWidgetVisible(b, 0, 0);
            EXPECT_TRUE(globalRect(box->viewport()).contains(globalRect(b))) << qPrintable(b->objectName()) << " cannot be scrolled to";
        }
        EXPECT_TRUE(area.contains(globalRect(b))) << qPrintable(b->objectName()) << " lies outside the screen";
    }
    EXPECT_GT(seen, 0);
}

} // namespace

TEST(CentreOnScreen, EveryPageAndItsButtonsInsideTheScreen)
{
    ASSERT_EQ(QGuiApplication::primaryScreen()->geometry().size(), screenSize());
    Station s("centre-fit");
    EXPECT_EQ(s.f().geometry(), QRect(QPoint(0, 0), screenSize()));

    s.click("SB_Setup");
    ASSERT_TRUE(s.centreOpen());
    // Centred on the main form, at least the design size.
    const QRect opened = s.f().FormSetup->geometry();
    EXPECT_GE(opened.width(), TFormSetup::DESIGN_SIZE.width());
    EXPECT_GE(opened.height(), std::min(TFormSetup::DESIGN_SIZE.height(), screenArea().height()));
    EXPECT_LE(std::abs(opened.center().x() - s.f().geometry().center().x()), 1);
    expectButtonsOnScreen(s, "log page and menu");

    s.click("SB_sysset");
    const char *sheets[] = {"SB_sys_general", "SB_sys_storage", "SB_sys_remote", "SB_sys_alarm", "SB_sys_sensor", "SB_sys_record"};
    for (const char *sheet : sheets) {
        s.click(sheet);
        expectButtonsOnScreen(s, QStringLiteral("system page ") + sheet);
    }
    s.click("SB_cancel");

    s.click("SB_scheduler");
    expectButtonsOnScreen(s, "scheduler");
    s.click("SB_sch_close");

    // The camera list, then a camera loaded with each of its tabs.
    s.click("SB_camset");
    expectButtonsOnScreen(s, "camera list");
    centretest::loadFirstRunCamera(s);
    ASSERT_TRUE(s.w("SB_camset_save")->isVisible());
    for (const char *tabs : {"PGC_camtype", "PGC_camset"}) {
        auto *pages = s.w<QTabWidget>(tabs);
        for (int i = 0; i < pages->count(); ++i) {
            if (!pages->isTabVisible(i))
                continue;
            pages->setCurrentIndex(i);
            QCoreApplication::processEvents();
            expectButtonsOnScreen(s, QStringLiteral("camera page, tab ") + pages->widget(i)->objectName());
        }
    }
    s.click("SB_camset_close");

    s.click("SB_about");
    expectButtonsOnScreen(s, "about page");
    s.click("SB_about_close");
    s.click("SB_setup_close");
    EXPECT_FALSE(s.centreOpen());

    // Opened again, the camera closed: the size of the first opening, in the same place.
    s.click("SB_Setup");
    EXPECT_EQ(s.f().FormSetup->geometry(), opened);
    s.click("SB_setup_close");
}

TEST(CentreOnScreen, LoginPageInsideTheScreen)
{
    Station s("centre-fit-login", {{"CB_conf_pass", "True"}, {"E_username", "a"}, {"E_pass1", "b"}, {"E_pass2", "b"}});
    s.click("SB_Setup");
    EXPECT_EQ(s.page(), "Tab_login");
    expectButtonsOnScreen(s, "login page");
    s.click("SB_login_cancel");
}

TEST(CentreOnScreen, MainWindowSavedOnALargerScreenComesBackInside)
{
    const QSize screen = screenSize();
    // Saved on a 1280x1024 screen, further right and lower than this one reaches.
    Station s("centre-fit-window");
    s.f().System->setValue("WINDOW_Left", "200");
    s.f().System->setValue("WINDOW_Top", "100");
    s.f().System->setValue("WINDOW_Width", "1280");
    s.f().System->setValue("WINDOW_Height", "1024");
    s.f().SaveSystemFile();
    s.form.reset();
    s.form = std::make_unique<TFormMain>(s.app);
    s.f().show();
    const QRect r = s.f().geometry();
    EXPECT_EQ(r.size(), QSize(std::min(1280, screen.width()), std::min(1024, screen.height())));
    EXPECT_TRUE(QRect(QPoint(0, 0), screen).contains(r));
    // The side bar's window buttons can be reached.
    for (const char *name : {"SB_Setup", "SB_maximize", "SB_minimize", "SB_exit"}) {
        QWidget *b = s.w(name);
        EXPECT_TRUE(b->isVisible()) << name;
        EXPECT_TRUE(QRect(QPoint(0, 0), screen).contains(globalRect(b))) << name;
    }
}

namespace {

// Opens the camera page with camera 0 loaded from its first-run profile.
void openCamera(Station &s)
{
    s.click("SB_Setup");
    s.click("SB_camset");
    centretest::loadFirstRunCamera(s);
}

// One notch of the user's wheel (down) over the middle of w: the event the window system
// gives the widget under the pointer.
void wheelOver(QWidget *w)
{
    const QPoint middle(w->width() / 2, w->height() / 2);
    QWidget *under = w->childAt(middle);
    QWidget *target = under ? under : w;
    const QPointF at = target->mapFrom(w, middle);
    QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    QApplication::sendEvent(target, &wheel);
}

} // namespace

// On a page that scrolls, the wheel over a slider or a time box without the focus
// scrolls the page and leaves the value as it was; with the focus, the control takes it.
TEST(CentreOnScreen, WheelOverAControlWithoutFocusScrollsThePage)
{
    Station s("centre-fit-wheel");
    openCamera(s);
    s.click("CB_camset_sensitivity1");
    ASSERT_TRUE(s.w("CBox_MstartH")->isEnabled());
    auto *slider = s.w<QSlider>("TB_MotionS");
    TScrollBox *box = scrollBoxOf(slider);
    ASSERT_TRUE(box);
    if (box->verticalScrollBar()->maximum() == 0) {
        // This screen gives the page its whole height: a shorter window makes it scroll.
        s.f().FormSetup->resize(s.f().FormSetup->width(), s.f().FormSetup->height() - 200);
        QCoreApplication::processEvents();
    }
    QScrollBar *bar = box->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    s.w("E_CamDescp")->setFocus();

    auto *hour = s.w<QComboBox>("CBox_MstartH");
    for (QWidget *control : {static_cast<QWidget *>(slider), static_cast<QWidget *>(hour)}) {
        SCOPED_TRACE(qPrintable(control->objectName()));
        bar->setValue(0);
        box->ensureWidgetVisible(control, 0, 0);
        const int scrolled = bar->value();
        ASSERT_LT(scrolled, bar->maximum());
        const int value = slider->value();
        const QString text = hour->currentText();
        wheelOver(control);
        EXPECT_GT(bar->value(), scrolled);
        EXPECT_EQ(slider->value(), value);
        EXPECT_EQ(hour->currentText(), text);
        EXPECT_FALSE(control->hasFocus());
    }

    // Clicked into, the slider takes the wheel again.
    bar->setValue(0);
    box->ensureWidgetVisible(slider, 0, 0);
    slider->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(testsupport::waitFor([&] { return slider->hasFocus(); }));
    const int value = slider->value(), scrolled = bar->value();
    wheelOver(slider);
    EXPECT_NE(slider->value(), value);
    EXPECT_EQ(bar->value(), scrolled);
}

// Save hides itself; Close and Help stay where they were, so a click meant for Close
// does not land on Help.
TEST(CentreOnScreen, CameraButtonsKeepTheirPlacesWhenSaveHides)
{
    Station s("centre-fit-buttons");
    openCamera(s);
    QWidget *window = s.f().FormSetup;
    QWidget *save = s.w("SB_camset_save");
    QWidget *close = s.w("SB_camset_close");
    QWidget *help = s.w("SB_cam_help");
    ASSERT_TRUE(save->isVisible());
    const QRect closeAt(close->mapTo(window, QPoint(0, 0)), close->size());
    const QRect helpAt(help->mapTo(window, QPoint(0, 0)), help->size());
    s.click("SB_camset_save");
    QCoreApplication::processEvents();
    EXPECT_FALSE(save->isVisible());
    EXPECT_EQ(QRect(close->mapTo(window, QPoint(0, 0)), close->size()), closeAt);
    EXPECT_EQ(QRect(help->mapTo(window, QPoint(0, 0)), help->size()), helpAt);
    // The click on Close's place closes the page.
    QTest::mouseClick(window->childAt(closeAt.center()), Qt::LeftButton, {},
                      window->childAt(closeAt.center())->mapFrom(window, closeAt.center()));
    EXPECT_EQ(s.page(), "Tab_log");
    s.click("SB_setup_close");
}

int main(int argc, char **argv)
{
    QTemporaryDir volume;
    if (qgetenv("QUILLMOOR_VOLUMES").isEmpty())
        qputenv("QUILLMOOR_VOLUMES", volume.path().toLocal8Bit());
    return testsupport::runOnOneScreen(argc, argv, QSize(1366, 768));
}
