// The configuration centre's window and the dialogs opened from it: each belongs to the
// window it was opened from (the window system keeps it transient for that window, above
// it), and that window has the focus again when the dialog closes. Offscreen this looks at
// the owners and the activation; run under a window manager on an X server (the script
// beside this file starts Xvfb and openbox), it also reads the window manager's stacking
// order while the main window covers the whole screen.
#include <QDialog>
#include <QFileDialog>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QWindow>

#include "CentreTestSupport.h"
#include "core/Forms.h"
#include "platform/Widgets.h"
#include "quillmoor/channels/CameraSetup.h"

using centretest::Station;
using testsupport::waitFor;

namespace {

bool underWindowManager() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// The window manager's stacking order of the client windows, bottom first.
QList<WId> stacking()
{
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
    if (!xprop.waitForFinished(20000))
        return {};
    QList<WId> out;
    const QString text = QString::fromLatin1(xprop.readAllStandardOutput());
    static const QRegularExpression id(QStringLiteral("0x[0-9a-fA-F]+"));
    for (auto it = id.globalMatch(text.mid(text.indexOf('#'))); it.hasNext();)
        out << WId(it.next().captured(0).toULongLong(nullptr, 16));
    return out;
}

// Whether the window manager stacks `upper` above `lower` (both shown), waiting for it to
// settle.
bool stackedAbove(QWidget *upper, QWidget *lower)
{
    return waitFor(
        [&] {
            const QList<WId> order = stacking();
            const qsizetype u = order.indexOf(upper->winId()), l = order.indexOf(lower->winId());
            return u >= 0 && l >= 0 && u > l;
        },
        20000);
}

QString stackingText(const QList<QWidget *> &windows)
{
    QStringList names;
    const QList<WId> order = stacking();
    for (WId w : order) {
        QString name = QStringLiteral("0x%1").arg(w, 0, 16);
        for (QWidget *k : windows)
            if (k->winId() == w)
                name = k->objectName().isEmpty() ? QString::fromLatin1(k->metaObject()->className()) : k->objectName();
        names << name;
    }
    return names.join(QStringLiteral(" < "));
}

// The window whose transient the window system is told `w` is.
QWindow *transientParentOf(QWidget *w) { return w->windowHandle() ? w->windowHandle()->transientParent() : nullptr; }

// Dialogs are shown while this lives (the tests run unattended otherwise).
struct Attended {
    Attended() : was(qgetenv("QUILLMOOR_UNATTENDED")) { qunsetenv("QUILLMOOR_UNATTENDED"); }
    ~Attended()
    {
        if (!was.isEmpty())
            qputenv("QUILLMOOR_UNATTENDED", was);
    }
    QByteArray was;
};

// Runs `check` on the first modal dialog that opens (from inside its own loop), then closes
// it with `close`.
template <typename Dialog>
void whenOpen(std::function<void(Dialog *)> check, std::function<void(Dialog *)> close, bool *seen)
{
    auto *poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, check, close, seen] {
        auto *d = qobject_cast<Dialog *>(QApplication::activeModalWidget());
        if (!d || !d->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        *seen = true;
        check(d);
        close(d);
    });
    poll->start();
}

// The main window over the whole screen, as the station is mostly used; the centre open.
void openCentreOverFullScreen(Station &s)
{
    TFormMain &f = s.f();
    if (QScreen *screen = f.screen())
        f.setGeometry(screen->geometry());
    f.raise();
    f.activateWindow();
    ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == &f; }, 20000));
    s.click("SB_Setup");
    ASSERT_TRUE(s.centreOpen());
}

} // namespace

TEST(CentreWindows, CentreStaysAboveTheMainWindowThroughTheFloorMapChooser)
{
    Station s("centre-windows-map");
    TFormMain &f = s.f();
    openCentreOverFullScreen(s);
    QWidget *centre = f.FormSetup;
    // The centre is a dialog of the main window.
    EXPECT_EQ(centre->windowType(), Qt::Dialog);
    EXPECT_EQ(centre->parentWidget(), &f);
    EXPECT_EQ(transientParentOf(centre), f.windowHandle());
    EXPECT_TRUE(waitFor([&] { return QApplication::activeWindow() == centre; }, 20000));
    if (underWindowManager())
        EXPECT_TRUE(stackedAbove(centre, &f)) << qPrintable(stackingText({centre, &f}));

    // General settings; "…" beside the floor-map picture.
    s.click("SB_sysset");
    ASSERT_EQ(s.page(), "Tab_sys");
    const QString picture = s.tmp.path() + "/plan.png";
    {
        QImage plan(64, 48, QImage::Format_RGB32);
        plan.fill(Qt::darkCyan);
        ASSERT_TRUE(plan.save(picture));
    }
    bool seen = false;
    whenOpen<QFileDialog>(
        [&](QFileDialog *chooser) {
            EXPECT_EQ(chooser->parentWidget(), centre);
            EXPECT_EQ(transientParentOf(chooser), centre->windowHandle());
            if (underWindowManager()) {
                EXPECT_TRUE(stackedAbove(chooser, centre)) << qPrintable(stackingText({chooser, centre, &f}));
                EXPECT_TRUE(stackedAbove(centre, &f)) << qPrintable(stackingText({chooser, centre, &f}));
            }
        },
        [&](QFileDialog *chooser) {
            chooser->selectFile(picture);
            static_cast<QDialog *>(chooser)->accept();
        },
        &seen);
    {
        Attended attended;
        s.click("SB_MapLoc");
    }
    ASSERT_TRUE(seen) << "no chooser opened";
    EXPECT_EQ(s.w<platform::TEdit>("E_MapLoc")->text(), picture);
    // Back: the centre is in front, with the focus, and still open on its page.
    EXPECT_TRUE(s.centreOpen());
    EXPECT_EQ(s.page(), "Tab_sys");
    EXPECT_TRUE(waitFor([&] { return QApplication::activeWindow() == centre; }, 20000));
    if (underWindowManager())
        EXPECT_TRUE(stackedAbove(centre, &f)) << qPrintable(stackingText({centre, &f}));
}

TEST(CentreWindows, CodecOptionsAndMessagesBelongToTheCentre)
{
    Station s("centre-windows-codec");
    TFormMain &f = s.f();
    openCentreOverFullScreen(s);
    QWidget *centre = f.FormSetup;
    s.click("SB_camset");
    ASSERT_EQ(s.page(), "Tab_camset");
    centretest::loadFirstRunCamera(s);
    ASSERT_TRUE(s.w("SB_camset_save")->isVisible());

    // OPTIONS of the video codec: above the centre, which stays above the main window, and
    // wide enough for its title with the program's name after it.
    auto *codecs = s.w<QComboBox>("LCB_vcodec");
    ASSERT_GT(codecs->count(), 0);
    bool seen = false;
    whenOpen<QDialog>(
        [&](QDialog *options) {
            EXPECT_EQ(options->parentWidget(), centre);
            EXPECT_EQ(transientParentOf(options), centre->windowHandle());
            const QString title = options->windowTitle() + QStringLiteral(" \u2014 ") + QGuiApplication::applicationDisplayName();
            EXPECT_GT(options->width(), options->fontMetrics().horizontalAdvance(title)) << qPrintable(title);
            if (underWindowManager()) {
                EXPECT_TRUE(stackedAbove(options, centre)) << qPrintable(stackingText({options, centre, &f}));
                EXPECT_TRUE(stackedAbove(centre, &f)) << qPrintable(stackingText({options, centre, &f}));
            }
        },
        [](QDialog *options) { options->reject(); }, &seen);
    {
        Attended attended;
        s.click("SB_vcodec");
    }
    ASSERT_TRUE(seen) << "no options dialog opened";
    EXPECT_TRUE(waitFor([&] { return QApplication::activeWindow() == centre; }, 20000));
    if (underWindowManager())
        EXPECT_TRUE(stackedAbove(centre, &f)) << qPrintable(stackingText({centre, &f}));

    // A message box while the centre has the focus belongs to the centre as well, which has
    // the focus again after it.
    seen = false;
    whenOpen<QMessageBox>(
        [&](QMessageBox *box) {
            EXPECT_EQ(box->parentWidget(), centre);
            EXPECT_EQ(transientParentOf(box), centre->windowHandle());
        },
        [](QMessageBox *box) { box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->reject(); },
        &seen);
    {
        Attended attended;
        s.answers.clear();
        platform::Prompt::setAnswerer(nullptr);
        platform::Prompt::message(QStringLiteral("a message of the page"));
    }
    ASSERT_TRUE(seen) << "no message box opened";
    EXPECT_TRUE(waitFor([&] { return QApplication::activeWindow() == centre; }, 20000));
}
