#pragma once
// The entry of a GUI test that runs on one offscreen screen of QM_TEST_SCREEN (W x H; the
// test command runs such tests once per common screen size). The offscreen platform takes
// its screens from a configuration file, which is written before the application starts.
#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSize>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace testsupport {

inline QSize testScreenSize(QSize fallback)
{
    const QByteArray text = qgetenv("QM_TEST_SCREEN");
    const QList<QByteArray> parts = text.split('x');
    return parts.size() == 2 ? QSize(parts[0].toInt(), parts[1].toInt()) : fallback;
}

// Runs the tests with one screen of testScreenSize(fallback), message boxes unattended.
inline int runOnOneScreen(int argc, char **argv, QSize fallback)
{
    QTemporaryDir dir;
    const QSize size = testScreenSize(fallback);
    QJsonObject screen{{"name", "test"}, {"x", 0}, {"y", 0}, {"width", size.width()}, {"height", size.height()},
                       {"logicalDpi", 96}, {"logicalBaseDpi", 96}, {"dpr", 1}};
    const QString config = dir.path() + "/screens.json";
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly))
        return 2;
    f.write(QJsonDocument(QJsonObject{{"screens", QJsonArray{screen}}}).toJson());
    f.close();
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toLocal8Bit());
    qputenv("QUILLMOOR_UNATTENDED", "1");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

} // namespace testsupport
