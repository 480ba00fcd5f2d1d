// View layouts, enlarged tiles, the window's maximise, the floor-map markers and the
// map window on a second monitor.
#include <QGuiApplication>
#include <cmath>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include "ChannelTestSupport.h"
#include "platform/capture/TVideoCapX.h"
#include "quillmoor/channels/TImage.h"

using namespace channeltest;
using platform::TShapeButton;

namespace {

// A window whose video area is 1207 x 836.
void videoArea1207(TFormMain &f)
{
    f.show();
    f.setGeometry(0, 0, 1272, 836);
    QCoreApplication::processEvents();
    ASSERT_EQ(f.P_Video->size(), QSize(1207, 836));
}

TEST(Layouts, GridGeometry)
{
    Station s("layout-grid");
    TFormMain &f = *s.form;
    videoArea1207(f);
    const struct {
        const char *button;
        int side;
    } grids[] = {{"SB_9", 3}, {"SB_4", 2}, {"SB_16", 4}};
    for (const auto &g : grids) {
        SCOPED_TRACE(g.button);
        QTest::mouseClick(f.Find<TShapeButton>(g.button), Qt::LeftButton);
        EXPECT_EQ(f.LayoutCount, g.side * g.side);
        const int w = 1207 / g.side - 1, h = 836 / g.side - 1;
        for (int k = 0; k < CHANNEL_COUNT; ++k) {
            Channel &c = s.ch(k);
            if (k < g.side * g.side) {
                EXPECT_TRUE(c.P->isVisible()) << k;
                EXPECT_EQ(c.P->geometry(), QRect((k % g.side) * (w + 1) + 1, (k / g.side) * (h + 1) + 1, w, h)) << k;
                EXPECT_EQ(c.V->geometry(), QRect(0, 0, w, h - 16)) << k;
                EXPECT_EQ(c.P_b->geometry(), QRect(0, h - 16, w, 16)) << k;
            } else {
                EXPECT_FALSE(c.P->isVisible()) << k;
            }
        }
    }
    // The example: 401 x 277 at x 1/403/805 and y 1/279/557.
    QTest::mouseClick(f.Find<TShapeButton>("SB_9"), Qt::LeftButton);
    EXPECT_EQ(s.ch(4).P->geometry(), QRect(403, 279, 401, 277));
    EXPECT_EQ(s.ch(8).P->geometry(), QRect(805, 557, 401, 277));
}

TEST(Layouts, NativeModeAndTheMapView)
{
    Station s("layout-native");
    TFormMain &f = *s.form;
    videoArea1207(f);
    QTest::mouseClick(f.Find<TShapeButton>("SB_9"), Qt::LeftButton);
    Channel &c = s.ch(0);
    s.writeProfile(0, profileText({{"Video_Width", "640"}, {"Video_Height", "480"}}));
    f.System->setValue("CB_scale", "False");
    f.P_led0Click(c.P_led);
    ASSERT_TRUE(c.V->connected());
    // Native 640 x 480 in a 401 x 277 tile: centred, truncated toward zero.
    EXPECT_EQ(c.V->geometry(), QRect(-119, -109, 640, 480));
    QTest::mouseClick(f.Find<TShapeButton>("SB_16"), Qt::LeftButton);
    QTest::mouseClick(f.Find<TShapeButton>("SB_9"), Qt::LeftButton);
    EXPECT_EQ(c.V->geometry(), QRect(-119, -109, 640, 480));
    // A right click: fill; another: native again.
    QTest::mouseClick(c.V, Qt::RightButton);
    EXPECT_TRUE(c.fillMode());
    EXPECT_EQ(c.V->geometry(), QRect(0, 0, 401, 261));
    QTest::mouseClick(c.V, Qt::RightButton);
    EXPECT_EQ(c.V->geometry(), QRect(-119, -109, 640, 480));

    // A video of unknown size: 320 x 240, after a right click too.
    Channel &idle = s.ch(1);
    QTest::mouseClick(idle.V, Qt::RightButton);
    EXPECT_EQ(idle.V->geometry(), QRect(40, 10, 320, 240));
    QTest::mouseClick(f.Find<TShapeButton>("SB_9"), Qt::LeftButton);
    EXPECT_EQ(idle.V->geometry(), QRect(40, 10, 320, 240));

    // A network picture: fill centres it unstretched; native gives its own size, stretched.
    Channel &net = s.ch(2);
    net.CamType = "1";
    net.F->setPicture(QImage(200, 100, QImage::Format_RGB888));
    net.F->show();
    net.setFillMode(true);
    QTest::mouseClick(f.Find<TShapeButton>("SB_9"), Qt::LeftButton);
    EXPECT_EQ(net.F->geometry(), QRect(0, 0, 401, 261));
    EXPECT_TRUE(net.F->center());
    EXPECT_FALSE(net.F->stretch());
    QTest::mouseClick(net.F, Qt::RightButton);
    EXPECT_EQ(net.F->geometry(), QRect((401 - 200) / 2, (277 - 16 - 100) / 2, 200, 100));
    EXPECT_TRUE(net.F->stretch());
    EXPECT_FALSE(net.F->center());

    // The floor map over the tiles; RefreshLayout gives the 16-tile grid, SB_0 stays pressed.
    QTest::mouseClick(f.Find<TShapeButton>("SB_0"), Qt::LeftButton);
    EXPECT_TRUE(f.P_map->isVisible());
    EXPECT_EQ(f.P_map->geometry(), QRect(0, 0, 1207, 836));
    f.RefreshLayout();
    EXPECT_FALSE(f.P_map->isVisible());
    EXPECT_TRUE(f.Find<TShapeButton>("SB_0")->isPressed());
    EXPECT_EQ(f.LayoutCount, 16);
    EXPECT_EQ(s.ch(15).P->geometry(), QRect(3 * 301 + 1, 3 * 209 + 1, 300, 208));
}

TEST(Layouts, EnlargeStaysThroughGridAndResize)
{
    Station s("layout-enlarge");
    TFormMain &f = *s.form;
    videoArea1207(f);
    QTest::mouseClick(f.Find<TShapeButton>("SB_9"), Qt::LeftButton);
    Channel &c = s.ch(5);
    QTest::mouseClick(c.V, Qt::LeftButton, Qt::ControlModifier);
    EXPECT_TRUE(c.enlarged());
    EXPECT_EQ(c.P->geometry(), QRect(0, 0, 1207, 836));
    QTest::mouseClick(f.Find<TShapeButton>("SB_4"), Qt::LeftButton);
    QTest::mouseClick(f.Find<TShapeButton>("SB_9"), Qt::LeftButton);
    EXPECT_EQ(c.P->geometry(), QRect(0, 0, 1207, 836));
    f.resize(1000, 700);
    testsupport::waitFor([&] { return s.ch(0).P->geometry() == QRect(1, 1, 310, 232); }, 2000);
    EXPECT_EQ(c.P->geometry(), QRect(0, 0, 935, 700));
    EXPECT_EQ(s.ch(0).P->geometry(), QRect(1, 1, 310, 232));
    // The second Ctrl+click puts it back in its place.
    QTest::mouseClick(c.V, Qt::LeftButton, Qt::ControlModifier);
    EXPECT_FALSE(c.enlarged());
    EXPECT_EQ(c.P->geometry(), QRect(2 * 311 + 1, 1 * 233 + 1, 310, 232));
    // A plain left click does nothing.
    QTest::mouseClick(c.V, Qt::LeftButton);
    EXPECT_FALSE(c.enlarged());
}

TEST(Layouts, Maximise)
{
    Station s("layout-max");
    TFormMain &f = *s.form;
    f.show();
    const QRect m = QGuiApplication::primaryScreen()->geometry();
    auto *button = f.Find<TShapeButton>("SB_maximize");
    // A smaller window: saved, then the whole monitor.
    f.setGeometry(m.left() + 10, m.top() + 20, 400, 300);
    button->click();
    EXPECT_EQ(f.geometry(), m);
    EXPECT_EQ(button->tag(), 1);
    // Again: the saved bounds come back.
    button->click();
    EXPECT_EQ(f.geometry(), QRect(m.left() + 10, m.top() + 20, 400, 300));
    EXPECT_EQ(button->tag(), 0);
    // A window as large as the monitor, not maximised by the button: three quarters, centred.
    f.setGeometry(m);
    button->click();
    const int w = m.width() * 3 / 4, h = m.height() * 3 / 4;
    EXPECT_EQ(f.geometry(), QRect(m.left() + (m.width() - w) / 2, m.top() + (m.height() - h) / 2, w, h));
    EXPECT_EQ(button->tag(), 0);
    // Restored bounds beyond the right and bottom edges are moved onto the monitor.
    f.setGeometry(m.left() + m.width() - 100, m.top() + m.height() - 50, 400, 300);
    button->click();
    button->click();
    EXPECT_EQ(f.geometry(), QRect(m.right() + 1 - 400, m.bottom() + 1 - 300, 400, 300));
}

// The tile's bottom bar on narrow tiles gives way rather than overlap: the zoom slider
// goes first, then the title shrinks, then the buttons go from the right; the lamp stays.
// As the tile widens again, they come back.
TEST(Layouts, TileBarGivesWayOnNarrowTiles)
{
    Station s("layout-bar");
    TFormMain &f = *s.form;
    f.show();
    const struct {
        const char *name;
        int videoWidth;
        const char *grid;
        int buttons; // of ARM, REC, SNAP, FTP, from the left
        bool slider;
    } cases[] = {
        {"four tiles", 1207, "SB_4", 4, true},
        {"sixteen tiles on a wide window", 1207, "SB_16", 4, true},
        {"three quarters of a 1366 wide screen", 1366 * 3 / 4 - 65, "SB_16", 4, false},
        {"three quarters of a 1280 wide screen", 1280 * 3 / 4 - 65, "SB_16", 4, false},
        {"a window dragged narrow", 300, "SB_16", 1, false},
        {"wide again", 1207, "SB_9", 4, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        f.setGeometry(0, 0, c.videoWidth + 65, 836);
        QTest::mouseClick(f.Find<TShapeButton>(c.grid), Qt::LeftButton);
        QCoreApplication::processEvents();
        ASSERT_EQ(f.P_Video->width(), c.videoWidth);
        Channel &ch = s.ch(0);
        QWidget *const items[] = {ch.P_arm, ch.P_rec, ch.Recording.P_snap, ch.P_ftp, ch.TB_zoom};
        int shown = 0;
        while (shown < 5 && items[shown]->isVisible())
            ++shown;
        // What shows is a row from the left: nothing hides while something right of it shows.
        for (int i = shown; i < 5; ++i)
            EXPECT_FALSE(items[i]->isVisible()) << i;
        EXPECT_EQ(std::min(shown, 4), c.buttons);
        EXPECT_EQ(ch.TB_zoom->isVisible(), c.slider);
        EXPECT_TRUE(ch.P_led->isVisible());
        // Everything shown lies whole inside the bar, at its full size, and apart.
        QList<QRect> rects{QRect(ch.P_led->mapTo(ch.P_b, QPoint(0, 0)), ch.P_led->size())};
        for (int i = 0; i < shown; ++i) {
            EXPECT_EQ(items[i]->width(), items[i]->minimumWidth()) << i;
            rects << QRect(items[i]->mapTo(ch.P_b, QPoint(0, 0)), items[i]->size());
        }
        for (int i = 0; i < rects.size(); ++i) {
            EXPECT_TRUE(ch.P_b->rect().contains(rects[i])) << i;
            for (int j = i + 1; j < rects.size(); ++j)
                EXPECT_FALSE(rects[i].intersects(rects[j])) << i << " and " << j << " overlap";
        }
        const QRect title(ch.L_t->mapTo(ch.P_b, QPoint(0, 0)), ch.L_t->size());
        if (ch.L_t->isVisible() && title.width() > 0) {
            EXPECT_FALSE(title.intersects(rects[0])) << "the title runs under the lamp";
        }
    }
}

// A mouse event at `at` inside w (screen position `screen` when given).
void mouse(QWidget *w, QEvent::Type type, QPoint at, QPoint screen = QPoint(-1, -1))
{
    const QPointF global = screen == QPoint(-1, -1) ? w->mapToGlobal(QPointF(at)) : QPointF(screen);
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, QPointF(at), global, button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

TEST(Layouts, WindowMovesAndResizesByMouse)
{
    Station s("layout-move");
    TFormMain &f = *s.form;
    f.show();
    f.setGeometry(100, 80, 900, 700);
    QCoreApplication::processEvents();
    // Dragging the side bar, a tile or a capture control moves the window.
    for (QWidget *w : {static_cast<QWidget *>(f.P_Side), static_cast<QWidget *>(s.ch(0).P), static_cast<QWidget *>(s.ch(0).V)}) {
        const QPoint before = f.pos();
        mouse(w, QEvent::MouseButtonPress, QPoint(10, 10));
        mouse(w, QEvent::MouseMove, QPoint(25, 17));
        mouse(w, QEvent::MouseButtonRelease, QPoint(25, 17));
        EXPECT_EQ(f.pos(), before + QPoint(15, 7)) << w->objectName().toStdString();
    }
    // The corner: the window's right bottom corner follows the cursor; the grid follows.
    auto *corner = f.Find<QWidget>("Image_Resize");
    const QPoint topLeft = f.pos();
    mouse(corner, QEvent::MouseButtonPress, QPoint(5, 5));
    mouse(corner, QEvent::MouseMove, QPoint(5, 5), topLeft + QPoint(1065, 800));
    mouse(corner, QEvent::MouseButtonRelease, QPoint(5, 5));
    EXPECT_EQ(f.size(), QSize(1065, 800));
    EXPECT_EQ(f.P_Video->size(), QSize(1000, 800));
    EXPECT_EQ(s.ch(15).P->geometry(), QRect(3 * 250 + 1, 3 * 200 + 1, 249, 199));
    // Never smaller than its minimum.
    mouse(corner, QEvent::MouseButtonPress, QPoint(5, 5));
    mouse(corner, QEvent::MouseMove, QPoint(5, 5), topLeft + QPoint(10, 10));
    mouse(corner, QEvent::MouseButtonRelease, QPoint(5, 5));
    EXPECT_GE(f.width(), f.minimumWidth());
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        EXPECT_GE(s.ch(n).P->width(), 0);
}

TEST(Layouts, MarkersAreWrittenOnReleaseAndStayOnTheMap)
{
    Station s("layout-markers");
    TFormMain &f = *s.form;
    f.show();
    f.setGeometry(0, 0, 800, 600);
    f.SB_0Click();
    QCoreApplication::processEvents();
    auto *marker = s.ch(3).P_MapCam;
    const QString file = s.app + "/Profile/system.dat";
    QFile::remove(file);
    // A release without any movement writes all 24 positions.
    QTest::mousePress(marker, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseRelease(marker, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_TRUE(QFile::exists(file));
    int positions = 0;
    for (const auto &row : f.System->list().rows())
        positions += row.key.endsWith(".left") || row.key.endsWith(".top") ? 1 : 0;
    EXPECT_EQ(positions, 48);
    // A drag moves the marker by the distance the mouse moved.
    const QPoint start = marker->pos();
    QTest::mousePress(marker, Qt::LeftButton, {}, QPoint(5, 5));
    QMouseEvent move(QEvent::MouseMove, QPointF(35, 25), marker->mapToGlobal(QPointF(35, 25)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(marker, &move);
    QTest::mouseRelease(marker, Qt::LeftButton, {}, QPoint(35, 25));
    EXPECT_EQ(marker->pos(), start + QPoint(30, 20));
    EXPECT_EQ(f.System->value("P_MapCam3.left"), QString::number(start.x() + 30));
    // Dropped outside the map: kept on it.
    QMouseEvent away(QEvent::MouseMove, QPointF(5000, 5000), marker->mapToGlobal(QPointF(5000, 5000)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QTest::mousePress(marker, Qt::LeftButton, {}, QPoint(5, 5));
    QCoreApplication::sendEvent(marker, &away);
    QTest::mouseRelease(marker, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(f.P_map->rect().contains(marker->geometry())) << marker->geometry().x() << "," << marker->geometry().y();
    EXPECT_EQ(f.System->value("P_MapCam3.left"), QString::number(marker->x()));
}

// The floor-map markers: a sensor's marker has its strip panel's colour from the start
// (input off: green), and every marker's caption stands out from its colour, whatever
// state the colour tells (inactive dark green as lime, red or blue).
TEST(Layouts, MarkersTakeTheirPanelsColoursAndReadOnEach)
{
    Station s("layout-marker-colours");
    TFormMain &f = *s.form;
    f.show();
    f.SB_0Click();
    QCoreApplication::processEvents();
    for (int d = 0; d < SENSOR_COUNT; ++d) {
        const QString n = QString::number(d);
        EXPECT_EQ(f.Find<platform::TPanel>("P_MapSen" + n)->color(), f.Find<platform::TPanel>("P_sen" + n)->color()) << d;
        EXPECT_EQ(f.Find<platform::TPanel>("P_MapSen" + n)->color(), f.SensorOffColor) << d;
    }
    // The caption's best contrast against the fill, inside the marker's frame.
    auto captionContrast = [](platform::TPanel *marker) {
        const QImage shot = marker->grab().toImage();
        const auto luminance = [](QColor c) {
            const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
        };
        const double fill = luminance(marker->color());
        double best = 1;
        for (int y = 3; y < shot.height() - 3; ++y)
            for (int x = 3; x < shot.width() - 3; ++x) {
                const double l = luminance(shot.pixelColor(x, y));
                best = std::max(best, (std::max(l, fill) + 0.05) / (std::min(l, fill) + 0.05));
            }
        return best;
    };
    auto *sensor = f.Find<platform::TPanel>("P_MapSen2");
    sensor->setCaption("Smoke");
    for (unsigned rgb : {qm::panel::DarkGreen, qm::panel::Green, qm::panel::Lime, qm::panel::Yellow, qm::panel::Red,
                         qm::panel::Blue}) {
        SCOPED_TRACE(QString::number(rgb, 16).toStdString());
        s.ch(0).setLamp(rgb);
        sensor->setColor(QColor(QRgb(rgb)));
        EXPECT_GE(captionContrast(s.ch(0).P_MapCam), 4.5);
        EXPECT_GE(captionContrast(sensor), 4.5);
    }
}

TEST(Layouts, FloorMapPicture)
{
    Station s("layout-floor");
    TFormMain &f = *s.form;
    QImage picture(64, 48, QImage::Format_RGB888);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(s.app + "/plan.png"));
    QFile bad(s.app + "/bad.jpg");
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not a picture");
    bad.close();
    auto *edit = f.Find<platform::TEdit>("E_MapLoc");
    f.SB_MapLocClick(s.app + "/plan.png");
    EXPECT_EQ(f.Image_floor->picture().size(), QSize(64, 48));
    EXPECT_EQ(edit->text(), s.app + "/plan.png");
    // Unreadable: refused, the old picture and path stay.
    f.SB_MapLocClick(s.app + "/bad.jpg");
    EXPECT_EQ(f.Image_floor->picture().size(), QSize(64, 48));
    EXPECT_EQ(edit->text(), s.app + "/plan.png");
    // Unattended, the chooser returns at once with nothing chosen.
    f.SB_MapLocClick();
    EXPECT_EQ(edit->text(), s.app + "/plan.png");
}

TEST(Layouts, FirstShowingPlacesTheMapAndTheLastView)
{
    QTemporaryDir pic;
    Station s("layout-show", "2",
              "SYS_last_view=9\r\nP_MapCam2.left=100\r\nP_MapCam2.top=60\r\nP_MapSen1.left=-500\r\nP_MapSen1.top=9999\r\n");
    TFormMain &f = *s.form;
    f.setGeometry(0, 0, 1272, 836);
    f.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(f.LayoutCount, 9);
    EXPECT_EQ(s.ch(4).P->geometry(), QRect(403, 279, 401, 277));
    EXPECT_FALSE(s.ch(9).P->isVisible());
    EXPECT_EQ(s.ch(2).P_MapCam->pos(), QPoint(100, 60));
    auto *sensor = f.Find<QWidget>("P_MapSen1");
    EXPECT_EQ(sensor->x(), 0);
    EXPECT_EQ(sensor->y(), f.P_map->height() - sensor->height());
}

TEST(Layouts, SecondMonitor)
{
    auto box = [](TFormMain &f) { return f.Find<platform::TCheckBox>("CB_general_dual"); };
    Station s("layout-dual");
    TFormMain &f = *s.form;
    f.show();
    auto *label = f.Find<platform::TLabel>("L_monitors_detected");
    // The second run of this test has two offscreen screens (see CMakeLists.txt).
    if (!qEnvironmentVariableIsEmpty("QM_TWO_SCREENS")) {
        ASSERT_EQ(QGuiApplication::screens().size(), 2);
    }
    if (QGuiApplication::screens().size() < 2) {
        box(f)->setChecked(true);
        f.CB_general_dualClick();
        EXPECT_FALSE(box(f)->isChecked());
        EXPECT_EQ(label->text(), f.LangText("msg_one_monitor"));
        EXPECT_EQ(f.P_map->parentWidget(), f.P_Video);
        return;
    }
    const QRect second = QGuiApplication::screens().at(1)->geometry();
    for (int twice = 0; twice < 2; ++twice) {
        box(f)->setChecked(true);
        f.CB_general_dualClick();
        ASSERT_NE(f.mapWindow(), nullptr);
        EXPECT_EQ(f.mapWindow()->objectName(), "FormMap");
        EXPECT_EQ(f.mapWindow()->geometry(), second);
        EXPECT_TRUE(f.mapWindow()->isVisible());
        EXPECT_EQ(f.P_map->parentWidget(), f.mapWindow());
        EXPECT_TRUE(f.P_map->isVisible());
        EXPECT_EQ(f.P_map->size(), second.size());
        EXPECT_TRUE(label->text().contains('\n'));
    }
    box(f)->setChecked(false);
    f.CB_general_dualClick();
    EXPECT_EQ(f.P_map->parentWidget(), f.P_Video);
    EXPECT_FALSE(f.P_map->isVisible());
    EXPECT_FALSE(f.mapWindow()->isVisible());
}

} // namespace
