// The platform layers: namespace, shared memory between processes, named mutex and
// window identities with their messages.
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/NamedMutex.h"
#include "platform/Registry.h"
#include "platform/Namespace.h"
#include "platform/SharedMemory.h"
#include "platform/WindowIdentity.h"
#include "platform/Widgets.h"
#include "support/FileSizeLimit.h"
#include "support/TestSupport.h"

using namespace platform;

namespace {

class Platform : public ::testing::Test {
protected:
    void SetUp() override { testsupport::isolateNamespace(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name())); }
    void TearDown() override
    {
        for (const QString &n : created)
            shm_unlink(sharedMemoryName(n).constData());
    }
    QStringList created;
};

TEST_F(Platform, RuntimeFolderIsPrivate)
{
    QString error;
    const QString dir = runtimeDir(&error);
    ASSERT_FALSE(dir.isEmpty()) << error.toStdString();
    EXPECT_TRUE(dir.endsWith("/" + ipcNamespace()));
    struct stat st {};
    ASSERT_EQ(stat(dir.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Platform, SharedMemoryIsSharedBetweenProcesses)
{
    created << "CamFrame3";
    // A child process comes first: it creates the block, which must be zero, and writes.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        void *view = nullptr;
        const auto h = MapSharedMemory("CamFrame3", 4096, &view);
        if (h == 0 || !view)
            _exit(2);
        auto *bytes = static_cast<unsigned char *>(view);
        for (int i = 0; i < 4096; ++i)
            if (bytes[i] != 0)
                _exit(3);
        std::memcpy(view, "BM-from-child", 14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // The second mapper sees the data; it is not cleared again.
    void *view = nullptr;
    const auto h = MapSharedMemory("CamFrame3", 4096, &view);
    ASSERT_NE(h, 0);
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(static_cast<const char *>(view), "BM-from-child");

    // The block is the user's alone.
    struct stat st {};
    ASSERT_EQ(fstat(int(h), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Platform, SharedMemoryRefusesWithoutThrowing)
{
    created << "Small";
    void *view = nullptr;
    ASSERT_NE(MapSharedMemory("Small", 7, &view), 0);
    // An existing block smaller than asked for is refused, never mapped past its end.
    void *bigger = reinterpret_cast<void *>(1);
    EXPECT_EQ(MapSharedMemory("Small", 2500000, &bigger), 0);
    EXPECT_EQ(bigger, nullptr);
    // A zero size and a name the system refuses give 0 and no view.
    EXPECT_EQ(MapSharedMemory("Zero", 0, &bigger), 0);
    EXPECT_EQ(MapSharedMemory("bad/name", 16, &bigger), 0);
    EXPECT_EQ(bigger, nullptr);
}

TEST_F(Platform, NamedMutexIsExclusiveAcrossProcesses)
{
    ASSERT_TRUE(acquireNamedMutex("Quillmoor"));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(acquireNamedMutex("Quillmoor") ? 1 : 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a second process took the mutex";
    // Another name is free.
    EXPECT_TRUE(acquireNamedMutex("Annalis"));
}

TEST_F(Platform, WindowClaimIsExclusiveAndReleased)
{
    WindowIdentity a, b;
    EXPECT_FALSE(WindowIdentity::find("Kinetra 3"));
    ASSERT_TRUE(a.claim("Kinetra 3"));
    EXPECT_TRUE(WindowIdentity::find("Kinetra 3"));
    QString error;
    EXPECT_FALSE(b.claim("Kinetra 3", &error));
    EXPECT_FALSE(error.isEmpty());
    a.release();
    EXPECT_FALSE(WindowIdentity::find("Kinetra 3"));
    EXPECT_TRUE(b.claim("Kinetra 3"));
}

TEST_F(Platform, StaleSocketOfADeadOwnerIsReplaced)
{
    // A child claims the title and dies without releasing it: its socket file stays.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        WindowIdentity w;
        _exit(w.claim("Quillmoor") ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const QString path = WindowIdentity::socketPath("Quillmoor");
    ASSERT_TRUE(QFileInfo::exists(path));
    EXPECT_FALSE(WindowIdentity::find("Quillmoor"));
    EXPECT_FALSE(WindowIdentity::post("Quillmoor", 1034, 1000, 5));

    WindowIdentity w;
    ASSERT_TRUE(w.claim("Quillmoor"));
    EXPECT_TRUE(WindowIdentity::find("Quillmoor"));
}

TEST_F(Platform, PostedMessagesArriveInOrderOnTheEventLoop)
{
    WindowIdentity w;
    ASSERT_TRUE(w.claim("Quillmoor"));
    QSignalSpy spy(&w, &WindowIdentity::messageReceived);
    EXPECT_TRUE(WindowIdentity::post("Quillmoor", 1034, 1002, 25));
    EXPECT_TRUE(WindowIdentity::post("Quillmoor", 1034, 999, -7));
    ASSERT_TRUE(testsupport::waitFor([&] { return spy.count() >= 2; }));
    EXPECT_EQ(spy[0], (QList<QVariant>{1034, 1002, 25}));
    EXPECT_EQ(spy[1], (QList<QVariant>{1034, 999, -7}));
}

TEST_F(Platform, ForeignDatagramsAreIgnored)
{
    WindowIdentity w;
    ASSERT_TRUE(w.claim("Quillmoor"));
    QSignalSpy spy(&w, &WindowIdentity::messageReceived);
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const QByteArray p = WindowIdentity::socketPath("Quillmoor").toLocal8Bit();
    std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
    ASSERT_EQ(sendto(fd, "short", 5, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 5);
    close(fd);
    EXPECT_TRUE(WindowIdentity::post("Quillmoor", 1, 2, 3));
    ASSERT_TRUE(testsupport::waitFor([&] { return spy.count() >= 1; }));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0], (QList<QVariant>{1, 2, 3}));
}

TEST_F(Platform, CloseRequestClosesTheWindow)
{
    QWidget window;
    window.show();
    WindowIdentity w;
    w.setWindow(&window);
    ASSERT_TRUE(w.claim("Kinetra 5"));
    QSignalSpy closeSpy(&w, &WindowIdentity::closeRequested);
    // Other system commands do not close.
    EXPECT_TRUE(WindowIdentity::post("Kinetra 5", WM_SYSCOMMAND, 61488, 0));
    EXPECT_TRUE(WindowIdentity::post("Kinetra 5", WM_SYSCOMMAND, SC_CLOSE, 0));
    ASSERT_TRUE(testsupport::waitFor([&] { return !window.isVisible(); }));
    EXPECT_EQ(closeSpy.count(), 1);
}

} // namespace

namespace {

TEST(WidgetKinds, GroupedButtonsActAsRadioButtons)
{
    QWidget bar;
    platform::TShapeButton *b[3];
    for (int i = 0; i < 3; ++i) {
        b[i] = new platform::TShapeButton(&bar);
        b[i]->setGroupIndex(1);
    }
    auto *other = new platform::TShapeButton(&bar); // another group
    other->setGroupIndex(2);
    other->setPressed(true);
    QSignalSpy clicks(b[0], &QAbstractButton::clicked);

    // Shown pressed without running the click.
    b[0]->setPressed(true);
    EXPECT_EQ(clicks.count(), 0);
    b[1]->click();
    EXPECT_FALSE(b[0]->isPressed());
    EXPECT_TRUE(b[1]->isPressed());
    // A click on the pressed button leaves it pressed.
    b[1]->click();
    EXPECT_TRUE(b[1]->isPressed());
    EXPECT_TRUE(other->isPressed());
}

// The shape buttons are worked from the keyboard: Tab gives them the focus (a click
// does not), and Enter or Space presses the focused one; a held key presses it once, and
// Enter with a modifier is not a press.
TEST(WidgetKinds, ShapeButtonsTakeTabFocusAndEnter)
{
    QWidget bar;
    auto *grouped = new platform::TShapeButton(&bar);
    grouped->setGroupIndex(1);
    auto *pressed = new platform::TShapeButton(&bar);
    pressed->setGroupIndex(1);
    pressed->setPressed(true);
    auto *plain = new platform::TShapeButton(&bar);
    EXPECT_EQ(plain->focusPolicy(), Qt::TabFocus);

    const struct {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool autoRepeat;
        int clicks;
    } cases[] = {
        {"Return", Qt::Key_Return, Qt::NoModifier, false, 1},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, false, 1},
        {"Space", Qt::Key_Space, Qt::NoModifier, false, 1},
        {"held Return", Qt::Key_Return, Qt::NoModifier, true, 0},
        {"Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, false, 0},
        {"a letter", Qt::Key_A, Qt::NoModifier, false, 0},
    };
    for (const auto &c : cases) {
        QSignalSpy clicks(plain, &QAbstractButton::clicked);
        if (c.autoRepeat) {
            QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, QString(), true);
            QCoreApplication::sendEvent(plain, &press);
        } else {
            QTest::keyClick(plain, c.key, c.modifiers);
        }
        EXPECT_EQ(clicks.count(), c.clicks) << c.name;
    }
    // In a group, Enter presses the button as a click does, and the others come up.
    QTest::keyClick(grouped, Qt::Key_Return);
    EXPECT_TRUE(grouped->isPressed());
    EXPECT_FALSE(pressed->isPressed());
    QTest::keyClick(grouped, Qt::Key_Return);
    EXPECT_TRUE(grouped->isPressed());
}

TEST(WidgetKinds, ValueListRules)
{
    platform::TValueListEditor list;
    list.list().setText("Key=one\r\nkey=two\nURL=http://a/?x=1&y=2\rbare\r\n\r\n");
    EXPECT_EQ(list.value("KEY"), "one"); // without case; the first row wins
    EXPECT_EQ(list.value("url"), "http://a/?x=1&y=2");
    EXPECT_EQ(list.value("bare"), "");
    EXPECT_FALSE(list.list().contains("bare")); // a line without "=" defines nothing
    EXPECT_EQ(list.value("missing"), "");
    EXPECT_EQ(list.list().count(), 3);
    list.setValue("KEY", "three"); // replaces the first row
    list.setValue("new", "x");     // appends
    EXPECT_EQ(list.list().lines(), (QStringList{"Key=three", "key=two", "URL=http://a/?x=1&y=2", "new=x"}));
}

TEST(WidgetKinds, ComponentsFoundWithoutCase)
{
    QWidget form;
    auto *panel = new platform::TPanel(&form);
    panel->setObjectName("P_arm12");
    auto *inner = new platform::TLabel(panel);
    inner->setObjectName("L_t12");
    EXPECT_EQ(platform::findByName(&form, "p_ARM12"), panel);
    EXPECT_EQ(platform::findAs<platform::TLabel>(&form, "l_t12"), inner);
    EXPECT_EQ(platform::findAs<platform::TPanel>(&form, "l_t12"), nullptr);
    EXPECT_EQ(platform::findByName(&form, "P_arm1"), nullptr);
}

} // namespace

TEST(Registry, AFullDiskKeepsTheFileAndTheChangeIsRefused)
{
    // The per-user settings file holds the settings file's key; a change that does not fit
    // (in a child whose files may not grow much past the file's size) leaves it whole.
    QTemporaryDir tmp;
    const QString file = tmp.filePath("registry.ini");
    const QByteArray saved = qgetenv("QUILLMOOR_REGISTRY");
    qputenv("QUILLMOOR_REGISTRY", file.toLocal8Bit());
    ASSERT_TRUE(platform::Registry::setValue("Settings/SystemFileKey", "Abcdefgh"));
    ASSERT_TRUE(platform::Registry::setValue("Software/GNU/XviD/bitrate", 600));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    f.close();
    // Room for the file and the lock file of the settings reader, not for the note.
    const rlim_t limit = rlim_t(before.size() + 1024);
    EXPECT_EXIT(
        {
            testsupport::FileSizeLimit full(limit);
            std::exit(platform::Registry::setValue("Software/GNU/XviD/note", QString(4000, 'x')) ? 0 : 3);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(
        {
            testsupport::FileSizeLimit full(limit);
            std::exit(platform::Registry::remove("Software/GNU/XviD/bitrate") ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray after = f.readAll();
    f.close();
    // The refused change left the file as it was; the removal, which fits, was made.
    EXPECT_EQ(platform::Registry::value("Settings/SystemFileKey").toString(), "Abcdefgh");
    EXPECT_FALSE(platform::Registry::value("Software/GNU/XviD/note").isValid());
    EXPECT_FALSE(platform::Registry::value("Software/GNU/XviD/bitrate").isValid());
    EXPECT_LT(after.size(), before.size());
    EXPECT_EQ(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"registry.ini"});
    qputenv("QUILLMOOR_REGISTRY", saved);
}
