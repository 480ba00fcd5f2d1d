// The installed Quillmoor with two test-device channels and the remote TCP control on,
// driven from outside as a user would: a socket client sends commands, curl, ffprobe and
// plain sockets watch the live view, a host crowds every door with idle connections,
// twenty hosts that reconnect at once crowd each door while the owner comes, and the
// event database is read for the lines.
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <iostream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LiveViewClient.h"
#include "common/EventDb.h"
#include "core/SettingsFile.h"
#include "support/IdleCrowd.h"
#include "support/TestSupport.h"
#include "support/TextClient.h"

using liveview::request;
using liveview::Viewer;

namespace {

const QByteArray Code = "S3cret-7";
const QByteArray Banner = "Quillmoor V2.0 R080623 Remote Control";

// The language texts of the installed program.
QString langText(const QString &app, const QString &key)
{
    QFile f(app + "/Lang/default.lan");
    if (!f.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key.toUtf8() + "="))
            return QString::fromUtf8(line.mid(key.size() + 1)).remove('\r');
    return {};
}

using TcpClient = testsupport::TextClient;

// The installed program folder, run with its own settings, devices and volumes.
struct InstalledStation {
    // `more`: further name=value lines of the system settings.
    explicit InstalledStation(const QString &tag, const QByteArray &more = {})
    {
        ns = testsupport::isolateNamespace(tag);
        app = tmp.path() + "/app";
        EXPECT_TRUE(testsupport::copyTree(QStringLiteral(QM_TEST_APPDIR), app));
        for (const QString &f : QDir(app + "/Profile").entryList({"*.prf"}, QDir::Files | QDir::Hidden))
            QFile::remove(app + "/Profile/" + f); // a first start: one profile per test device
        tcpPort = liveview::freePort();
        const QByteArray settings = "CB_remote_tcp=True\r\nE_remote_tcp_port=" + QByteArray::number(tcpPort) +
                                    "\r\nE_auth_code=" + Code + "\r\n" + more;
        QFile f(app + "/Profile/system.dat");
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(*SettingsFile::encipher(settings, SettingsFile::DEFAULT_KEY));
        f.close();
        QDir().mkpath(tmp.path() + "/volume");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUILLMOOR_NS", ns);
        env.insert("QUILLMOOR_TEST_DEVICES", "2");
        env.insert("QUILLMOOR_VOLUMES", tmp.path() + "/volume");
        env.insert("QUILLMOOR_REGISTRY", tmp.path() + "/registry.ini");
        env.insert("QUILLMOOR_REMOTE_LOCKOUT_MS", "3000");
        env.insert("XDG_CONFIG_HOME", tmp.path() + "/config");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QUILLMOOR_UNATTENDED", "1");
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(app);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(app + "/quillmoor", {});
        EXPECT_TRUE(program.waitForStarted(10000));
        // Ready when both channels have started.
        const QString started = langText(app, "log_cam_ini");
        EXPECT_TRUE(waitForRows([&] { return rowsWith(started).size() >= 2; }, 60000)) << qPrintable(logText());
    }
    ~InstalledStation()
    {
        program.terminate();
        if (!program.waitForFinished(20000)) {
            program.kill();
            program.waitForFinished();
        }
    }
    QStringList rows()
    {
        qm::EventDb db;
        try {
            db.open(app + "/Log.abs");
        } catch (...) {
            return {};
        }
        QStringList out;
        for (const auto &r : db.query("SELECT Msg FROM System ORDER BY rowid"))
            out << r.value(0).toString();
        return out;
    }
    QStringList rowsWith(const QString &text) { return rows().filter(text); }
    QString logText() { return rows().join('\n'); }
    bool waitForRows(const std::function<bool()> &done, int ms = 10000)
    {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms)
                return false;
            QTest::qWait(100);
        }
        return true;
    }
    QString text(const char *key) { return langText(app, QString::fromLatin1(key)); }
    QByteArray command(const QByteArray &commands)
    {
        TcpClient c(tcpPort);
        c.read();
        return c.send(Code + ";" + commands);
    }

    QTemporaryDir tmp;
    QString ns, app;
    quint16 tcpPort = 0;
    QProcess program;
};

// Whether `port` is being listened on (IPv4 or IPv6, any address).
bool listening(int port)
{
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : f.readAll().split('\n')) {
            const QList<QByteArray> cols = line.simplified().split(' ');
            // local address ":PORT" in hexadecimal, state 0A = listening
            if (cols.size() > 3 && cols[3] == "0A" && cols[1].endsWith(":" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0')))
                return true;
        }
    }
    return false;
}

// A running `kinetra <n>` started by the process `parent`.
bool engineRuns(qint64 parent, int n)
{
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
        QFile cmd("/proc/" + pid + "/cmdline"), stat("/proc/" + pid + "/stat");
        if (!cmd.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> args = cmd.readAll().split('\0');
        const QByteArray st = stat.readAll();
        const QList<QByteArray> fields = st.mid(st.lastIndexOf(')') + 2).split(' ');
        if (args.size() >= 2 && args[0].endsWith("/kinetra") && args[1] == QByteArray::number(n) &&
            fields.value(1).toLongLong() == parent)
            return true;
    }
    return false;
}

struct ToolRun {
    int exitCode = -1;
    QByteArray out;
};

ToolRun run(const QString &program, const QStringList &args, int ms = 30000)
{
    QProcess p;
    p.start(program, args);
    ToolRun r;
    if (!p.waitForFinished(ms)) {
        p.kill();
        p.waitForFinished();
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput() + p.readAllStandardError();
    return r;
}

} // namespace

TEST(InstalledStation, TcpControl)
{
    InstalledStation s("stationtcp");
    const qint64 pid = s.program.processId();
    {
        TcpClient c(s.tcpPort);
        EXPECT_EQ(c.read(), Banner); // byte for byte, no line end
        // A command in two pieces gets one reply.
        c.socket.write(Code + ";CAM_AR");
        c.socket.flush();
        QTest::qWait(30);
        EXPECT_EQ(c.send("M[0];"), "COMMAND OK: CAM_ARM[0]\n");
        EXPECT_EQ(c.send(Code + ";REC_START[1];"), "COMMAND OK: REC_START[1]\n");
        EXPECT_EQ(c.send(Code + ";SYSTEM_STATUS;"),
                  "CAMERA[001][010]" + QByteArray("[000]").repeated(14) + "SENSOR" + QByteArray("[0]").repeated(8) + "\n");
        EXPECT_EQ(c.send(Code + ";REC_STOP[1];MAIL[0];"), "COMMAND OK: REC_STOP[1]\nCOMMAND OK: MAIL[0]\n");
        c.socket.disconnectFromHost();
    }
    EXPECT_TRUE(s.waitForRows([&] { return engineRuns(pid, 0); }, 15000));
    const QString mail = s.app + "/Cache/email/";
    EXPECT_TRUE(s.waitForRows([&] { return !QDir(mail).entryList({"CAM0_*.jpg"}).isEmpty(); }));
    const QStringList pictures = QDir(mail).entryList({"CAM0_*.jpg"});
    if (!pictures.isEmpty()) {
        EXPECT_FALSE(QImage(mail + pictures.first()).isNull());
    }
    EXPECT_EQ(QDir(s.app + "/QMLog/Video").entryList({"V1_*.avi"}).size() +
                  QDir(s.tmp.path() + "/volume/QMLog/Video").entryList({"V1_*.avi"}).size(),
              1);

    // A 2 KB text is refused: the connection closes without a reply.
    {
        TcpClient big(s.tcpPort);
        big.read();
        big.socket.write(QByteArray(2048, 'A') + Code + ";SYSTEM_STATUS;");
        EXPECT_TRUE(big.closed());
        EXPECT_FALSE(big.read(100, 500).contains("CAMERA"));
    }

    // Wrong codes: answered, the connection stays open until the third; then the
    // address is refused for the lockout.
    const QByteArray err = "ERR 1: " + s.text("msg_login_fail").toUtf8();
    {
        TcpClient c(s.tcpPort);
        c.read();
        for (int i = 1; i <= 3; ++i) {
            EXPECT_EQ(c.send("wrong;SYSTEM_STATUS;"), err) << i;
            if (i < 3) {
                EXPECT_EQ(c.socket.state(), QAbstractSocket::ConnectedState) << i;
            }
        }
        EXPECT_TRUE(c.closed());
    }
    TcpClient refused(s.tcpPort);
    EXPECT_TRUE(refused.closed());
    EXPECT_TRUE(refused.read(100, 500).isEmpty());
    QTest::qWait(3200);
    TcpClient again(s.tcpPort);
    EXPECT_EQ(again.read(), Banner);
    again.socket.disconnectFromHost();

    // The lines: connect and disconnect with the dotted address for the connection that
    // gave the code, one line for those that did not and one for the lockout, the
    // commands, never the code.
    EXPECT_TRUE(s.waitForRows([&] { return s.rowsWith(s.text("log_remote_disconnected") + "127.0.0.1").size() >= 1; }));
    EXPECT_EQ(s.rowsWith(s.text("log_remote_connected") + "127.0.0.1").size(), 1);
    EXPECT_EQ(s.rowsWith(s.text("log_remote_disconnected") + "127.0.0.1").size(), 1);
    EXPECT_EQ(s.rowsWith(s.text("log_remote_strangers") + "127.0.0.1").size(), 1);
    EXPECT_EQ(s.rowsWith(s.text("log_remote_lockout") + "127.0.0.1").size(), 1);
    EXPECT_EQ(s.rowsWith(s.text("log_ext_cmd") + "REC_START[1]").size(), 1);
    for (const QString &row : s.rows()) {
        EXPECT_FALSE(row.contains(QString::fromLatin1(Code))) << qPrintable(row);
        EXPECT_FALSE(row.contains("::ffff")) << qPrintable(row);
    }
}

TEST(InstalledStation, LiveView)
{
    InstalledStation s("stationview");
    // Port 10000 is another program's (the test's, unless some program holds it already;
    // then the first free port above is the test's).
    QTcpServer held;
    int heldPort = 10000;
    while (!held.listen(QHostAddress::Any, quint16(heldPort)))
        ++heldPort;
    const quint16 port0 = quint16(heldPort + 1), port1 = quint16(heldPort + 2);
    const QByteArray expected = "REMOTE_VIEW_ON;" + QByteArray::number(port0) + ":Camera 0;" +
                                QByteArray::number(port1) + ":Camera 1;";
    ASSERT_EQ(s.command("REMOTE_VIEW_ON;"), expected);
    EXPECT_TRUE(listening(port0) && listening(port1));
    // Sent again: the same list, and no new port bound.
    EXPECT_EQ(s.command("REMOTE_VIEW_ON;"), expected);
    EXPECT_FALSE(listening(port1 + 1));

    // The channel's size, from a picture by mail.
    ASSERT_EQ(s.command("MAIL[0];"), "COMMAND OK: MAIL[0]\n");
    const QString mail = s.app + "/Cache/email/";
    ASSERT_TRUE(s.waitForRows([&] { return !QDir(mail).entryList({"CAM0_*.jpg"}).isEmpty(); }));
    const QSize size = QImage(mail + QDir(mail).entryList({"CAM0_*.jpg"}).first()).size();
    ASSERT_FALSE(size.isEmpty());

    const QString started = s.text("log_remoteview_on"), ended = s.text("log_remoteview_off");
    // curl with the code: whole JPEGs of the channel's size, each as long as it says.
    QTemporaryDir out;
    const ToolRun curl = run("curl", {"-s", "-u", "someone:" + QString::fromLatin1(Code), "--max-time", "3", "-D",
                                  out.path() + "/head", "-o", out.path() + "/body", "http://127.0.0.1:" + QString::number(port0) + "/"});
    EXPECT_EQ(curl.exitCode, 28) << curl.out.constData(); // ended by its time limit
    QFile head(out.path() + "/head"), body(out.path() + "/body");
    ASSERT_TRUE(head.open(QIODevice::ReadOnly) && body.open(QIODevice::ReadOnly));
    const QByteArray h = head.readAll();
    EXPECT_TRUE(h.startsWith("HTTP/1.0 200 OK\r\n")) << h.constData();
    EXPECT_TRUE(h.contains("multipart/x-mixed-replace; boundary=quillmoorliveview"));
    QByteArray stream = body.readAll();
    QString error;
    const QList<liveview::Part> parts = liveview::takeParts(stream, &error);
    EXPECT_TRUE(error.isEmpty()) << qPrintable(error);
    EXPECT_GE(parts.size(), 5);
    for (const liveview::Part &p : parts) {
        EXPECT_EQ(p.length, p.body.size());
        EXPECT_EQ(QImage::fromData(p.body, "JPEG").size(), size);
    }
    // ffprobe reads the stream as mpjpeg (it asks, is refused with 401, then logs in).
    const ToolRun probe = run("ffprobe", {"-v", "error", "-f", "mpjpeg", "-show_entries", "stream=codec_name,width,height",
                                      "-of", "default=nw=1",
                                      "http://someone:" + QString::fromLatin1(Code) + "@127.0.0.1:" + QString::number(port1) + "/"});
    EXPECT_EQ(probe.exitCode, 0) << probe.out.constData();
    EXPECT_TRUE(probe.out.contains("codec_name=mjpeg")) << probe.out.constData();
    EXPECT_TRUE(probe.out.contains("width=" + QByteArray::number(size.width()))) << probe.out.constData();
    ASSERT_TRUE(s.waitForRows([&] { return s.rowsWith(ended).size() == 2; }));
    EXPECT_EQ(s.rowsWith(started + " Cam0, 127.0.0.1").size(), 1);
    EXPECT_EQ(s.rowsWith(started + " Cam1, 127.0.0.1").size(), 1);

    // A wrong code: 401, and no started view (once the server listens again after the
    // pause that followed the viewers above).
    QTest::qWait(1000);
    const ToolRun wrong = run("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-u", "someone:wrong",
                                   "http://127.0.0.1:" + QString::number(port0) + "/"});
    EXPECT_EQ(wrong.out, "401");
    EXPECT_EQ(s.rowsWith(started).size(), 2);
    EXPECT_EQ(s.rowsWith(s.text("log_remoteview_strangers") + " Cam0, 127.0.0.1").size(), 1);

    // Two viewers; the first leaves: its line is logged, the second goes on, and after the
    // pause a third gets in.
    QTest::qWait(1000); // the servers listen again after the pauses above
    auto first = std::make_unique<Viewer>(port0, request(Code));
    Viewer second(port0, request(Code));
    ASSERT_GE(first->parts(1).size(), 1);
    ASSERT_GE(second.parts(1).size(), 1);
    first.reset();
    ASSERT_TRUE(s.waitForRows([&] { return s.rowsWith(ended + " Cam0").size() == 2; }));
    EXPECT_GE(second.parts(5).size(), 5);
    std::unique_ptr<Viewer> third;
    EXPECT_TRUE(s.waitForRows(
        [&] {
            third = std::make_unique<Viewer>(port0, request(Code));
            return third->connected && third->status().startsWith("HTTP/1.0 200");
        },
        5000));

    // A viewer that stops reading for 5 s: on reading again it gets at most what its own
    // receive buffer and less than two pictures held by the station hold, then the
    // current pictures.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port1);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    const QByteArray req = request(Code);
    ASSERT_EQ(::write(fd, req.constData(), size_t(req.size())), req.size());
    QTest::qWait(5000);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    QByteArray backlog;
    char buffer[65536];
    for (QElapsedTimer quiet; backlog.isEmpty() || !quiet.isValid() || quiet.elapsed() < 30;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            backlog.append(buffer, n);
            quiet.start();
        } else {
            QTest::qWait(2);
        }
    }
    QByteArray waiting = backlog.mid(backlog.indexOf("\r\n\r\n") + 4);
    const int held_parts = int(liveview::takeParts(waiting, &error).size());
    EXPECT_LE(held_parts, 4) << backlog.size() << " bytes were waiting";
    // Reading on: new pictures come at the capture rate.
    QByteArray later = waiting;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 2000) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            later.append(buffer, n);
        else
            QTest::qWait(5);
    }
    ::close(fd);
    EXPECT_GE(liveview::takeParts(later, &error).size(), 5);
    EXPECT_TRUE(error.isEmpty()) << qPrintable(error);

    // Both doors count the same tries: two wrong codes at the TCP server and one at the
    // live view lock the address out of both.
    for (int i = 0; i < 2; ++i) {
        TcpClient c(s.tcpPort);
        c.read();
        c.send("wrong;");
    }
    Viewer wrongView(port0, request("wrong"));
    EXPECT_TRUE(wrongView.status().startsWith("HTTP/1.0 401"));
    Viewer lockedView(port0, request(Code));
    EXPECT_TRUE(lockedView.closed());
    EXPECT_TRUE(lockedView.data.isEmpty());
    TcpClient lockedTcp(s.tcpPort);
    EXPECT_TRUE(lockedTcp.closed());

    for (const QString &row : s.rows()) {
        EXPECT_FALSE(row.contains(QString::fromLatin1(Code))) << qPrintable(row);
        EXPECT_FALSE(row.contains("::ffff")) << qPrintable(row);
    }
}

TEST(InstalledStation, StrangersAtTheDoors)
{
    const quint16 webPort = liveview::freePort();
    const QByteArray login = "Authorization: Basic " + QByteArray("watch:w3b-Pass").toBase64() + "\r\n";
    InstalledStation s("stationdoors", "CB_web_enable=True\r\nE_web_port=" + QByteArray::number(webPort) +
                                           "\r\nE_web_login=watch\r\nE_web_pass=w3b-Pass\r\n");
    ASSERT_TRUE(s.waitForRows([&] { return listening(webPort); }, 30000));
    const QByteArray views = s.command("REMOTE_VIEW_ON;");
    ASSERT_TRUE(views.startsWith("REMOTE_VIEW_ON;")) << views.constData();
    const quint16 viewPort = quint16(views.mid(15).split(':').value(0).toInt());
    ASSERT_GT(viewPort, 0);

    // What the owner does at each door, from an address; true when it worked.
    auto tcp = [&](const QHostAddress &from) {
        TcpClient c(s.tcpPort, from);
        return c.read(400, 2000) == Banner && c.send(Code + ";SYSTEM_STATUS;").startsWith("CAMERA");
    };
    auto web = [&](const QHostAddress &from, const QByteArray &credentials) {
        TcpClient c(webPort, from);
        return c.send("GET /SystemStatusLED HTTP/1.0\r\n" + credentials + "\r\n").startsWith("HTTP/1.0 200");
    };
    auto view = [&](const QHostAddress &from) {
        Viewer v(viewPort, request(Code), from);
        return v.connected && v.status().startsWith("HTTP/1.0 200");
    };

    // A host that knows no code holds a hundred idle connections at every door.
    const QHostAddress stranger("127.0.0.2"), owner("127.0.0.1");
    testsupport::IdleCrowd tcpCrowd(100, s.tcpPort, stranger), webCrowd(100, webPort, stranger),
        viewCrowd(100, viewPort, stranger);
    // The owner from another address gets in at once.
    EXPECT_TRUE(tcp(owner));
    EXPECT_TRUE(web(owner, login));
    EXPECT_TRUE(view(owner));
    // From the stranger's address too, within seconds.
    EXPECT_TRUE(s.waitForRows([&] { return tcp(stranger); }, 30000));
    EXPECT_TRUE(s.waitForRows([&] { return web(stranger, login); }, 30000));
    EXPECT_TRUE(s.waitForRows([&] { return view(stranger); }, 30000));
    EXPECT_EQ(tcpCrowd.open() + webCrowd.open() + viewCrowd.open(), 0);

    // Wrong web logins lock the web door for that address, and no other door.
    const QHostAddress guesser("127.0.0.3");
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(web(guesser, "Authorization: Basic " + QByteArray("watch:guess").toBase64() + "\r\n"));
    EXPECT_FALSE(web(guesser, login));
    EXPECT_TRUE(tcp(guesser));
    EXPECT_TRUE(s.waitForRows([&] { return view(guesser); }, 5000)); // (the server pauses after each viewer)

    // One line per door for the crowd, one for the lockout.
    EXPECT_TRUE(s.waitForRows([&] { return s.rowsWith(s.text("log_web_lockout") + "127.0.0.3").size() == 1; }));
    EXPECT_EQ(s.rowsWith(s.text("log_remote_strangers") + "127.0.0.2").size(), 1);
    EXPECT_EQ(s.rowsWith(s.text("log_web_strangers") + "127.0.0.2").size(), 1);
    EXPECT_EQ(s.rowsWith(s.text("log_remoteview_strangers") + " Cam0, 127.0.0.2").size(), 1);
    EXPECT_EQ(s.rowsWith(s.text("log_web_lockout")).size(), 1);
}

TEST(InstalledStation, OwnerGetsInPastCrowdsThatReconnectAtOnce)
{
    const quint16 webPort = liveview::freePort();
    const QByteArray login = "Authorization: Basic " + QByteArray("watch:w3b-Pass").toBase64() + "\r\n";
    InstalledStation s("stationcrowds", "CB_web_enable=True\r\nE_web_port=" + QByteArray::number(webPort) +
                                            "\r\nE_web_login=watch\r\nE_web_pass=w3b-Pass\r\n");
    ASSERT_TRUE(s.waitForRows([&] { return listening(webPort); }, 30000));
    const QByteArray views = s.command("REMOTE_VIEW_ON;");
    ASSERT_TRUE(views.startsWith("REMOTE_VIEW_ON;")) << views.constData();
    const quint16 viewPort = quint16(views.mid(15).split(':').value(0).toInt());
    ASSERT_GT(viewPort, 0);

    // The owner at each door sends at once what he has to say and waits a while for
    // what he asked for: the status line, a first picture, the status page.
    const QHostAddress owner("127.0.0.1");
    const int patienceMs = 3000;
    auto tcp = [&] {
        TcpClient c(s.tcpPort, owner);
        c.socket.write(Code + ";SYSTEM_STATUS;");
        c.socket.flush();
        return c.read(300, patienceMs).contains("CAMERA[");
    };
    auto view = [&] {
        Viewer v(viewPort, request(Code), owner);
        return v.parts(1, patienceMs).size() == 1;
    };
    auto web = [&] {
        TcpClient c(webPort, owner);
        c.socket.write("GET /SystemStatusLED HTTP/1.0\r\n" + login + "\r\n");
        c.socket.flush();
        return c.read(300, patienceMs).startsWith("HTTP/1.0 200");
    };
    struct Door {
        const char *name;
        quint16 port;
        int share;
        std::function<bool()> ownerGetsIn;
    };
    const Door doors[] = {{"TCP control", s.tcpPort, 4, tcp}, {"live view", viewPort, 2, view}, {"web", webPort, 8, web}};
    // Twenty addresses, each holding its share of silent connections at the door and
    // opening a new one the moment one is closed.
    QList<QByteArray> crowd;
    for (int i = 20; i < 40; ++i)
        crowd << "127.0.0." + QByteArray::number(i);
    for (const Door &door : doors) {
        SCOPED_TRACE(door.name);
        testsupport::RushingCrowd strangers(door.port, door.share, crowd);
        ASSERT_TRUE(s.waitForRows([&] { return strangers.connects() > 1000; }, 30000)) << strangers.connects();
        const int tries = 5;
        int in = 0;
        qint64 slowest = 0;
        QElapsedTimer crowding;
        crowding.start();
        const quint64 before = strangers.connects();
        for (int i = 0; i < tries; ++i) {
            // (A live view pauses after each viewer; the owner comes once it is back.)
            ASSERT_TRUE(s.waitForRows([&] { return listening(door.port); }, 10000));
            QElapsedTimer t;
            t.start();
            in += door.ownerGetsIn() ? 1 : 0;
            slowest = std::max(slowest, t.elapsed());
            QTest::qWait(300);
        }
        const double rate = double(strangers.connects() - before) * 1000.0 / double(crowding.elapsed());
        std::cout << door.name << ": the owner got in " << in << " of " << tries << " times, the slowest try took "
                  << slowest << " ms; the crowd made " << int(rate) << " connections a second" << std::endl;
        EXPECT_GE(in, tries - 1);
    }
    // The crowd was never let in, and none of it was logged as connected.
    for (const QString &row : s.rowsWith(s.text("log_remote_connected")))
        EXPECT_TRUE(row.endsWith("127.0.0.1")) << qPrintable(row);
    for (const QString &row : s.rowsWith(s.text("log_remoteview_on")))
        EXPECT_TRUE(row.endsWith("127.0.0.1")) << qPrintable(row);
}
