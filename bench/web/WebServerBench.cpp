// The web server inside a main form under wrk: channel 0 on test device 1 at 640 x 480,
// /frame0 asked for by wrk (8 connections, kept alive) while the GUI thread also runs
// the frame store. Reports requests per second, encodes per second against new
// pictures per second (aim: no more encodes than new pictures), and the longest gap
// between two frame-store ticks (aim: no tick more than 50 ms late, a gap under 150 ms).
//
//   web_server_bench <installed program folder> [seconds]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "bench/support/BenchApp.h"
#include "core/FormMain.h"
#include "platform/capture/TVideoCapX.h"
#include "remote/HttpServer.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: web_server_bench <installed program folder> [seconds]\n");
        return 2;
    }
    const QString installed = QString::fromLocal8Bit(argv[1]);
    // With no second argument the run lasts 15 s. The number is read with atoi, so text that is
    // not a number gives 0.
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 15;
    // These variables are set before the application and the form exist, so both see them from the
    // start. The namespace carries this process's id, so two runs at once get different ones.
    qputenv("QUILLMOOR_TEST_DEVICES", "1");
    qputenv("QUILLMOOR_NS", QByteArray("qmwebbench-") + QByteArray::number(qint64(getpid())));
    QTemporaryDir tmp;
    qputenv("QUILLMOOR_VOLUMES", tmp.path().toLocal8Bit());
    bench::application("web_server_bench");
    const QString app = tmp.path() + "/app";
    QDir().mkpath(app);
    // Only plain files of each folder are copied, and those with the suffix prf are left out, so
    // the copied program has none of them.
    for (const QString &part : {QStringLiteral("Lang"), QStringLiteral("Profile"), QStringLiteral("WWW")}) {
        QDir(app).mkpath(part);
        for (const QFileInfo &fi : QDir(installed + "/" + part).entryInfoList(QDir::Files))
            if (fi.suffix() != "prf")
                QFile::copy(fi.filePath(), app + "/" + part + "/" + fi.fileName());
    }
    QFile::copy(installed + "/Log.abs", app + "/Log.abs");
    // The owner gets read and write on the copied log, whatever permissions it carried over from
    // the installed one.
    QFile::setPermissions(app + "/Log.abs", QFile::ReadOwner | QFile::WriteOwner);

    TFormMain form(app);
    form.Timer->stop(); // no first-run profiles: the bench connects channel 0 itself
    platform::TVideoCapX *v = form.channel(0).V;
    // If no device is named Test Device 1, the channel keeps the device index it had.
    for (int i = 0; i < v->GetVideoDeviceCount(); ++i)
        if (v->GetVideoDeviceName(i) == QLatin1String("Test Device 1"))
            v->setVideoDeviceIndex(i);
    v->setConnected(true);

    QTcpServer probe;
    // Listening on port 0 lets the system pick a free port. The probe is closed again so the web
    // server can take that number.
    probe.listen(QHostAddress::AnyIPv4, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    // The login and password set here are the bench:bench pair that wrk's Basic header carries.
    form.System->setValue("E_web_login", "bench");
    form.System->setValue("E_web_pass", "bench");
    form.System->setValue("E_web_port", QString::number(port));
    if (form.WebServerApply(true) != TFormMain::WebServerState::Listening) {
        std::fprintf(stderr, "the web server did not start\n");
        return 1;
    }
    QElapsedTimer wait;
    wait.start();
    // Waits up to 10 s for the channel's first picture, running events in 20 ms slices. The run
    // goes on even if no picture came.
    while (form.channel(0).pictureSerial() == 0 && wait.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    // The frame store's ticks.
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    int ticks = 0;
    // The first tick only starts the clock. Each later tick measures, in ms, the time since the
    // one before.
    QObject::connect(form.Find<QTimer>("T_FrameStore"), &QTimer::timeout, [&] {
        if (sinceTick.isValid())
            longestGap = std::max(longestGap, sinceTick.elapsed());
        sinceTick.start();
        ++ticks;
    });

    QProcess wrk;
    // wrk runs two threads and eight connections held open for the given duration, and prints a
    // latency table whose 50% and 99% lines are read below.
    wrk.start("wrk", {"-t2", "-c8", QString("-d%1s").arg(seconds), "--latency", "-H",
                      "Authorization: Basic " + QByteArray("bench:bench").toBase64(),
                      QString("http://127.0.0.1:%1/frame0").arg(port)});
    if (!wrk.waitForStarted()) {
        std::fprintf(stderr, "wrk is missing (apt-get install wrk, for the benchmark only)\n");
        return 1;
    }
    // Both counters are read after wrk has started. The rates below are the increases over the run
    // divided by its length in seconds.
    const quint64 encodesBefore = form.HttpServer->encodeCount();
    const quint64 serialBefore = form.channel(0).pictureSerial();
    QElapsedTimer run;
    run.start();
    // The GUI thread keeps running events in 5 ms slices, so the web server and the frame store's
    // timer are served while wrk works.
    while (wrk.state() != QProcess::NotRunning)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double elapsed = run.elapsed() / 1000.0;
    const QString out = QString::fromLocal8Bit(wrk.readAllStandardOutput());
    // A line missing from wrk's output leaves its figure as an empty string in the report.
    const auto rps = QRegularExpression("Requests/sec:\\s+([\\d.]+)").match(out).captured(1);
    const auto p50 = QRegularExpression("\\s50%\\s+(\\S+)").match(out).captured(1);
    const auto p99 = QRegularExpression("\\s99%\\s+(\\S+)").match(out).captured(1);
    const double encodes = double(form.HttpServer->encodeCount() - encodesBefore) / elapsed;
    const double pictures = double(form.channel(0).pictureSerial() - serialBefore) / elapsed;
    std::printf("in-process web server, /frame0 at 640x480 under wrk -t2 -c8 for %d s:\n", seconds);
    std::printf("  %s requests/s, p50 %s, p99 %s\n", qPrintable(rps), qPrintable(p50), qPrintable(p99));
    std::printf("  %.1f encodes/s for %.1f new pictures/s (aim: no more encodes than pictures)\n", encodes, pictures);
    std::printf("  frame store: %d ticks, longest gap %lld ms (aim: under 150 ms, no tick 50 ms late)\n", ticks,
                static_cast<long long>(longestGap));
    form.WebServerApply(false);
    return 0;
}
