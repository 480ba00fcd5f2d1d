// A GoogleTest entry with a QApplication, for tests that need widgets or an event loop.
#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    qputenv("QUILLMOOR_UNATTENDED", "1");
    // Recordings go to a temporary folder that stands for the only volume, never to the
    // real volumes (tests run as root in CI, where "/QMLog" could be made).
    QTemporaryDir volume;
    if (qgetenv("QUILLMOOR_VOLUMES").isEmpty())
        qputenv("QUILLMOOR_VOLUMES", volume.path().toLocal8Bit());
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
