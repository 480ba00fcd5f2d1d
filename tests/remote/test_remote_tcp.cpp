// The TCP control server of a main form, driven by socket clients on loopback: the
// banner, the code as a text's first token, its delay and lockout (reaching connections
// opened earlier, forgotten after the lockout time), texts in pieces or a byte at a
// time, the size and connection caps, idle and restless strangers from many addresses,
// a door full of texts being judged and a crowd rotating through many addresses (the
// owner waits in line, the log sums the crowd up), a command sent just before a close or
// half-close, and the lines with dotted addresses.
#include <QElapsedTimer>
#include <QRegularExpression>
#include <iostream>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include "common/PanelColors.h"
#include "quillmoor/remote/RemoteServer.h"
#include "recording/RecordingTestSupport.h"
#include "platform/Widgets.h"
#include "support/IdleCrowd.h"
#include "support/RawClient.h"
#include "support/TextClient.h"

using rectest::Station;

namespace {

const QString Code = QStringLiteral("S3cret-7");
const QByteArray Banner = "Quillmoor V2.0 R080623 Remote Control";

using Client = testsupport::TextClient;

struct TcpStation : Station {
    TcpStation(const char *tag) : Station(tag)
    {
        f().System->setValue("E_auth_code", Code);
        EXPECT_TRUE(f().Server->listen(QHostAddress::Any, 0));
        port = f().Server->serverPort();
        f().remoteServer()->setFailureDelay(200);
    }
    quint16 port = 0;
};

// The owner's single knock: one connection from 127.0.0.1 that sends the text at once and
// reads until the status comes, the door closes it, or 15 s pass. What came back.
QByteArray knockOnce(quint16 port, const QByteArray &text)
{
    QElapsedTimer t;
    t.start();
    Client owner(port, QHostAddress("127.0.0.1"));
    owner.socket.write(text);
    owner.socket.flush();
    QByteArray got;
    while (!got.contains("CAMERA") && t.elapsed() < 15000 && owner.socket.state() == QAbstractSocket::ConnectedState)
        got += owner.read(100, 1000);
    return got;
}

} // namespace

TEST(RemoteTcp, BannerCommandsAndLines)
{
    TcpStation s("remotetcp");
    TFormMain &f = s.f();
    {
        Client c(s.port);
        EXPECT_EQ(c.read(), Banner); // no line end
        c.socket.write((Code + ";CAM_AR").toUtf8());
        QTest::qWait(30);
        c.socket.write("M[0];");
        EXPECT_EQ(c.read(), "COMMAND OK: CAM_ARM[0]\n"); // one reply for both pieces
        EXPECT_EQ(s.linesWith("log_arm_2"), 1); // armed through the arm panel
        c.socket.write((Code + ";SYSTEM_STATUS;").toUtf8());
        EXPECT_TRUE(c.read().startsWith("CAMERA["));
        c.socket.disconnectFromHost();
        ASSERT_TRUE(testsupport::waitFor([&] { return s.linesWith("log_remote_disconnected") == 1; }));
    }
    const QStringList lines = s.screenLines();
    const QStringList connected = lines.filter(f.LangText("log_remote_connected").trimmed());
    ASSERT_EQ(connected.size(), 1) << qPrintable(lines.join('\n'));
    EXPECT_TRUE(connected[0].endsWith(" 127.0.0.1"));
    EXPECT_EQ(lines.filter("127.0.0.1").size(), 2);
    EXPECT_TRUE(lines.filter("::ffff").isEmpty());
    for (const QString &l : lines)
        EXPECT_FALSE(l.contains(Code)) << qPrintable(l);

    // A text over the cap closes the connection.
    Client big(s.port);
    big.read();
    big.socket.write(QByteArray(2048, 'A') + Code.toUtf8() + ";SYSTEM_STATUS;");
    EXPECT_TRUE(big.closed());
    EXPECT_FALSE(big.read(100, 500).contains("CAMERA"));
}

TEST(RemoteTcp, WrongCodeDelayAndLockout)
{
    TcpStation s("remotelock");
    TFormMain &f = s.f();
    f.loginGuard().setLockout(1500);
    const QByteArray err = "ERR 1: " + f.LangText("msg_login_fail").toUtf8();
    Client c(s.port);
    c.read();
    for (int i = 1; i <= 3; ++i) {
        QElapsedTimer t;
        t.start();
        c.socket.write("wrong;SYSTEM_STATUS;");
        EXPECT_EQ(c.read(), err) << i;
        EXPECT_GE(t.elapsed(), 150); // answered after the delay
        if (i < 3)
            EXPECT_EQ(c.socket.state(), QAbstractSocket::ConnectedState) << i;
    }
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(s.linesWith("log_remote_lockout"), 1); // once for the episode, not per try

    // Locked out: refused at once, without a banner.
    Client refused(s.port);
    EXPECT_TRUE(refused.closed());
    EXPECT_TRUE(refused.read(100, 500).isEmpty());

    // After the lockout the address may try again; the right code works.
    QTest::qWait(1600);
    Client again(s.port);
    EXPECT_EQ(again.read(), Banner);
    again.socket.write((Code + ";SYSTEM_STATUS;").toUtf8());
    EXPECT_TRUE(again.read().startsWith("CAMERA"));
}

TEST(RemoteTcp, ConnectionCap)
{
    TcpStation s("remotecap");
    // Connections that gave the code fill the door, from one address too.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < qm::remote::RemoteServer::MaxConnections; ++i) {
        clients.push_back(std::make_unique<Client>(s.port));
        EXPECT_EQ(clients.back()->read(), Banner) << i;
        EXPECT_TRUE(clients.back()->send((Code + ";SYSTEM_STATUS;").toUtf8()).startsWith("CAMERA")) << i;
    }
    // None of them is pushed out for a newcomer: the door is full.
    Client extra(s.port);
    EXPECT_TRUE(extra.closed());
    Client another(s.port, QHostAddress("127.0.0.2"));
    EXPECT_TRUE(another.closed());
    Client again(s.port, QHostAddress("127.0.0.2"));
    EXPECT_TRUE(again.closed());
    EXPECT_EQ(s.linesWith("log_remote_strangers"), 2); // one line per address for its run
    // One leaves: the next one is taken.
    clients.front()->socket.disconnectFromHost();
    clients.front()->closed();
    QTest::qWait(200);
    Client next(s.port);
    EXPECT_EQ(next.read(), Banner);
    // Those that gave the code stay open as long as their clients like.
    for (auto &c : clients)
        if (c != clients.front())
            EXPECT_EQ(c->socket.state(), QAbstractSocket::ConnectedState);
}

TEST(RemoteTcp, IdleStrangersKeepNobodyOut)
{
    TcpStation s("remoteidle");
    TFormMain &f = s.f();
    const QHostAddress stranger("127.0.0.2");
    const QByteArray status = (Code + ";SYSTEM_STATUS;").toUtf8();
    for (int crowdSize : {16, 100}) {
        SCOPED_TRACE(crowdSize);
        // A host that knows no code opens many connections and sends nothing.
        QElapsedTimer since;
        since.start();
        testsupport::IdleCrowd crowd(crowdSize, s.port, stranger);
        ASSERT_TRUE(testsupport::waitFor([&] { return crowd.open() == qm::remote::RemoteServer::MaxStrangersPerAddress; }));
        EXPECT_EQ(s.linesWith("log_remote_strangers"), 1); // one line for the run, not one per socket

        // The owner from another address gets in at once, and gives the code.
        Client owner(s.port, QHostAddress("127.0.0.1"));
        EXPECT_EQ(owner.read(), Banner);
        EXPECT_TRUE(owner.send(status).startsWith("CAMERA"));
        // From the stranger's address nothing more is taken while its share waits ...
        {
            Client more(s.port, stranger);
            const bool refused = more.closed();
            if (since.elapsed() < 8000) // (not when the machine was too slow to ask in time)
                EXPECT_TRUE(refused);
        }
        // ... and once the idle ones are closed, a client from that address gets in too.
        std::unique_ptr<Client> same;
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                same = std::make_unique<Client>(s.port, stranger);
                return same->read(400, 1000) == Banner;
            },
            30000));
        EXPECT_TRUE(same->send(status).startsWith("CAMERA"));
        EXPECT_EQ(crowd.open(), 0);
        // The owner, who gave the code, is still connected and served.
        EXPECT_EQ(owner.socket.state(), QAbstractSocket::ConnectedState);
        EXPECT_TRUE(owner.send(status).startsWith("CAMERA"));
    }
    const QStringList lines = s.screenLines();
    EXPECT_EQ(lines.filter(f.LangText("log_remote_strangers") + "127.0.0.2").size(), 1) << qPrintable(lines.join('\n'));
    // The idle connections were closed without a line each; only those that gave the
    // code have their connected and disconnected lines.
    EXPECT_EQ(lines.filter(f.LangText("log_remote_connected") + "127.0.0.2").size(), 2) << qPrintable(lines.join('\n'));
}

TEST(RemoteTcp, OnlyTheFirstTokenIsTheCode)
{
    using qm::remote::firstTokenIsCode;
    const QByteArray code = "4711";
    // A run of digits that holds every four-digit code, the code among them.
    QByteArray run;
    for (int n = 4000; n < 4800; ++n)
        run += QByteArray::number(n);
    ASSERT_TRUE(run.contains(code));
    struct Case {
        QByteArray text;
        bool in;
    } cases[] = {
        {"4711;SYSTEM_STATUS;", true},
        {"4711", true},                      // no command, but the code
        {" \t4711 \r\n;SYSTEM_STATUS;", true}, // blanks and line ends around it
        {run.left(1000) + ";", false},
        {run.left(1000), false},
        {"x4711;", false},
        {"47114711;", false},
        {"471;", false},
        {"4711x;", false},
        {"SYSTEM_STATUS;4711;", false},      // the code after a command
        {"wrong;4711;CAM_ARM[0];", false},
        {";4711;", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(firstTokenIsCode(c.text, code), c.in) << c.text.left(40).constData();
    EXPECT_FALSE(firstTokenIsCode("anything;", ""));  // an empty code never matches
    EXPECT_FALSE(firstTokenIsCode(";", ""));
    EXPECT_FALSE(firstTokenIsCode("S3CRET;", "S3cret")); // case-sensitive
    EXPECT_EQ(qm::remote::dottedAddress(QHostAddress("::ffff:127.0.0.1")), "127.0.0.1");
    EXPECT_EQ(qm::remote::dottedAddress(QHostAddress("::1")), "::1");
}

TEST(RemoteTcp, TextsHoldingManyCodesAreOneTry)
{
    TcpStation s("remotemany");
    TFormMain &f = s.f();
    const QByteArray code = "4711";
    f.System->setValue("E_auth_code", QString::fromLatin1(code));
    const QByteArray err = "ERR 1: " + f.LangText("msg_login_fail").toUtf8();
    QByteArray run;
    for (int n = 4000; n < 4800; ++n)
        run += QByteArray::number(n);
    const QByteArray texts[] = {
        run.left(900) + ";SYSTEM_STATUS;",
        "SYSTEM_STATUS;" + run.left(900) + ";",
        "x" + code + ";SYSTEM_STATUS;",
        "SYSTEM_STATUS;" + code + ";CAM_ARM[0];",
        "wrong;" + code + ";SYSTEM_STATUS;",
    };
    int from = 10;
    for (const QByteArray &text : texts) {
        // Each from an address of its own, so that no lockout hides the answer.
        Client c(s.port, QHostAddress(QStringLiteral("127.0.0.%1").arg(from++)));
        EXPECT_EQ(c.read(), Banner);
        EXPECT_EQ(c.send(text), err) << text.left(40).constData();
    }
    EXPECT_EQ(f.Find<platform::TPanel>("P_arm0")->color().rgb() & 0xFFFFFF, qm::panel::Grey);
    // The code as the first token still works, and a code that holds a command word runs it.
    Client owner(s.port);
    owner.read();
    EXPECT_TRUE(owner.send(code + ";SYSTEM_STATUS;").startsWith("CAMERA"));
    f.System->setValue("E_auth_code", "REPORT");
    EXPECT_EQ(owner.send("REPORT;"), "COMMAND OK: REPORT\n");
    for (const QString &l : s.screenLines())
        EXPECT_FALSE(l.contains(QString::fromLatin1(code))) << qPrintable(l);
}

TEST(RemoteTcp, AStrangersTextSentSlowlyIsStillJudged)
{
    TcpStation s("remoteslow");
    TFormMain &f = s.f();
    const QByteArray err = "ERR 1: " + f.LangText("msg_login_fail").toUtf8();
    // Sends `text` a byte every 20 ms, never quiet long enough to end a text, until
    // `until` arrives or all is sent; what arrived, and the longest gap between bytes.
    auto dribble = [&](Client &c, const QByteArray &text, const QByteArray &until, qint64 *longestGap) {
        QByteArray got;
        QElapsedTimer gap;
        gap.start();
        *longestGap = 0;
        for (qsizetype i = 0; i < text.size() && !got.contains(until); ++i) {
            if (c.socket.state() != QAbstractSocket::ConnectedState)
                break;
            c.socket.write(text.mid(i, 1));
            c.socket.flush();
            *longestGap = std::max(*longestGap, gap.restart());
            QTest::qWait(20);
            got += c.socket.readAll();
        }
        return got;
    };
    qint64 longest = 0;
    {
        // A stranger's text is judged all the same, before the deadline would close the
        // connection (12 s of bytes), and counts as a try.
        Client stranger(s.port, QHostAddress("127.0.0.7"));
        EXPECT_EQ(stranger.read(), Banner);
        QByteArray got = dribble(stranger, QByteArray(600, 'x'), "ERR 1: ", &longest);
        got += stranger.read();
        EXPECT_TRUE(got.startsWith(err)) << got.constData();
        EXPECT_EQ(stranger.socket.state(), QAbstractSocket::ConnectedState);
    }
    // Once the code is given, a text may come as slowly as the client likes: one reply.
    Client owner(s.port, QHostAddress("127.0.0.8"));
    EXPECT_EQ(owner.read(), Banner);
    EXPECT_TRUE(owner.send((Code + ";SYSTEM_STATUS;").toUtf8()).startsWith("CAMERA"));
    const QByteArray slow = (Code + ";" + QString(60, ' ') + "SYSTEM_STATUS;").toUtf8();
    QByteArray reply = dribble(owner, slow, "\n", &longest);
    reply += owner.read();
    if (longest < 80) { // (a machine too busy to send in time ends the text itself)
        EXPECT_TRUE(reply.startsWith("CAMERA")) << reply.constData();
        EXPECT_FALSE(reply.contains("ERR")) << reply.constData();
    }
}

TEST(RemoteTcp, LockoutReachesConnectionsOpenedEarlier)
{
    TcpStation s("remoteearlier");
    TFormMain &f = s.f();
    f.loginGuard().setLockout(60000);
    const QHostAddress guesser("127.0.0.3");
    // The guesser opens its share first, then guesses on one of them.
    std::vector<std::unique_ptr<Client>> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(std::make_unique<Client>(s.port, guesser));
        ASSERT_EQ(open.back()->read(), Banner);
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(open[0]->send("wrong;SYSTEM_STATUS;").startsWith("ERR 1: ")) << i;
    EXPECT_TRUE(open[0]->closed());
    // The others are closed as well, and what they send is not judged, the code neither.
    for (int i = 1; i < 4; ++i) {
        open[size_t(i)]->socket.write((Code + ";SYSTEM_STATUS;").toUtf8());
        EXPECT_TRUE(open[size_t(i)]->closed()) << i;
        EXPECT_FALSE(open[size_t(i)]->read(100, 300).contains("CAMERA")) << i;
    }
    EXPECT_TRUE(f.loginGuard().lockedOut("127.0.0.3"));
    EXPECT_EQ(s.linesWith("log_remote_lockout"), 1);
    // Another address is not touched.
    Client owner(s.port);
    owner.read();
    EXPECT_TRUE(owner.send((Code + ";SYSTEM_STATUS;").toUtf8()).startsWith("CAMERA"));
}

TEST(RemoteTcp, WrongTriesFarApartNeverLockOut)
{
    TcpStation s("remotespread");
    TFormMain &f = s.f();
    const int lockout = 1500;
    f.loginGuard().setLockout(lockout);
    for (int i = 0; i < 4; ++i) {
        Client c(s.port);
        EXPECT_EQ(c.read(), Banner) << i; // not refused
        EXPECT_TRUE(c.send("wrong;").startsWith("ERR 1: ")) << i;
        QTest::qWait(lockout + 300);
    }
    Client c(s.port);
    c.read();
    EXPECT_TRUE(c.send((Code + ";SYSTEM_STATUS;").toUtf8()).startsWith("CAMERA"));
    EXPECT_EQ(s.linesWith("log_remote_lockout"), 0);
}

TEST(RemoteTcp, OwnerGetsInWhileManyAddressesFillTheDoor)
{
    TcpStation s("remoterestless");
    TFormMain &f = s.f();
    // Strangers' connections are closed quickly, and reopened at once.
    f.remoteServer()->setCodeDeadline(1000);
    QList<QHostAddress> strangers;
    for (int i = 20; i < 26; ++i)
        strangers << QHostAddress(QStringLiteral("127.0.0.%1").arg(i));
    testsupport::RestlessCrowd crowd(qm::remote::RemoteServer::MaxStrangersPerAddress, s.port, strangers);
    ASSERT_TRUE(testsupport::waitFor([&] { return crowd.open() == qm::remote::RemoteServer::MaxConnections; }, 20000));
    QElapsedTimer run;
    run.start();
    int tries = 0;
    qint64 slowest = 0;
    while (run.elapsed() < 6000 || tries < 8) {
        ++tries;
        QElapsedTimer t;
        t.start();
        Client owner(s.port, QHostAddress("127.0.0.1"));
        ASSERT_EQ(owner.read(200, 5000), Banner) << "try " << tries;
        ASSERT_TRUE(owner.send((Code + ";SYSTEM_STATUS;").toUtf8()).startsWith("CAMERA")) << "try " << tries;
        slowest = std::max(slowest, t.elapsed());
        QTest::qWait(300);
    }
    // The crowd kept the door full all along, and kept reconnecting.
    EXPECT_GT(crowd.reconnects, 2 * qm::remote::RemoteServer::MaxConnections);
    std::cout << "owner got in " << tries << " times; the slowest took " << slowest << " ms\n";
    // One line for each stranger's address, not one per connection.
    const QStringList lines = s.screenLines();
    for (const QHostAddress &a : strangers)
        EXPECT_LE(lines.filter(f.LangText("log_remote_strangers") + a.toString()).size(), 1) << qPrintable(a.toString());
    EXPECT_TRUE(lines.filter(f.LangText("log_remote_connected") + "127.0.0.2").isEmpty());
    EXPECT_EQ(lines.filter(f.LangText("log_remote_connected")).size(), tries);
}

TEST(RemoteTcp, ANewcomerIsAnsweredWhileEveryPlaceHoldsATextBeingJudged)
{
    // Every place of the door holds a stranger's text being judged, each from an address
    // of its own, that keeps sending: a byte every 400 ms (each judged 100 ms after it
    // came, and the next arriving while the wrong one is answered), or every 20 ms (judged
    // at the latest a second after its first byte). The owner, who sends the code at
    // once, waits in line for the first place that is judged, rather than being refused.
    TcpStation s("remotejudged");
    TFormMain &f = s.f();
    f.remoteServer()->setFailureDelay(1000);
    const QByteArray status = (Code + ";SYSTEM_STATUS;").toUtf8();
    const int every[] = {400, 20};
    int block = 0;
    for (int ms : every) {
        SCOPED_TRACE(ms);
        std::vector<std::unique_ptr<Client>> crowd;
        for (int i = 0; i < qm::remote::RemoteServer::MaxConnections; ++i) {
            crowd.push_back(std::make_unique<Client>(s.port, QHostAddress(QStringLiteral("127.0.%1.%2").arg(10 + block).arg(i + 1))));
            crowd.back()->socket.write("x");
        }
        ++block;
        // The door is full of them.
        for (auto &c : crowd)
            ASSERT_TRUE(c->read(50, 5000).startsWith(Banner));
        QTimer drip;
        QObject::connect(&drip, &QTimer::timeout, [&] {
            for (auto &c : crowd) {
                c->socket.readAll();
                if (c->socket.state() == QAbstractSocket::ConnectedState)
                    c->socket.write("x");
            }
        });
        drip.start(ms);
        QTest::qWait(ms + 100);
        QElapsedTimer t;
        t.start();
        const QByteArray got = knockOnce(s.port, status);
        EXPECT_TRUE(got.contains("CAMERA")) << got.constData();
        std::cout << "a byte every " << ms << " ms: the owner was answered after " << t.elapsed() << " ms\n";
        drip.stop();
        for (auto &c : crowd)
            c->socket.abort();
    }
}

TEST(RemoteTcp, TheOwnersKnockGetsThroughACrowdRotatingThroughManyAddresses)
{
    // 24 connections at once, each from the next of 300 addresses, each sending a byte at
    // once and every 400 ms: every place of the door holds a text being judged, and a
    // connection closed is opened again at once from the next address. The owner knocks
    // once each time (the code at once, one connection) and is answered, not refused; the
    // log takes rows of its own for a few addresses and then one summary row a minute.
    TcpStation s("remoterotating");
    TFormMain &f = s.f();
    f.remoteServer()->setFailureDelay(1000);
    const int minute = 3000;
    f.remoteServer()->setLogMinute(minute);
    QList<QByteArray> from;
    for (int i = 0; i < 300; ++i)
        from << QStringLiteral("127.1.%1.%2").arg(i / 250).arg(i % 250 + 1).toLatin1();
    QElapsedTimer run;
    run.start();
    const qsizetype before = s.screenLines().size();
    {
        testsupport::RotatingCrowd crowd(s.port, 24, from);
        ASSERT_TRUE(testsupport::waitFor([&] { return crowd.connects() > 100; }, 20000));
        QTest::qWait(1000);
        const QByteArray status = (Code + ";SYSTEM_STATUS;").toUtf8();
        int answered = 0;
        qint64 slowest = 0;
        const int knocks = 10;
        for (int i = 0; i < knocks; ++i) {
            QElapsedTimer t;
            t.start();
            const QByteArray got = knockOnce(s.port, status);
            if (got.contains("CAMERA")) {
                ++answered;
                slowest = std::max(slowest, t.elapsed());
            }
            EXPECT_TRUE(got.contains("CAMERA")) << "knock " << i << " after " << t.elapsed() << " ms: " << got.constData();
            QTest::qWait(300);
        }
        std::cout << "the owner was answered " << answered << " of " << knocks << " times, the slowest after "
                  << slowest << " ms, amid " << crowd.connects() << " connections of the crowd\n";
    }
    // The crowd's minutes end in a summary row each; rows of their own stay a few.
    ASSERT_TRUE(testsupport::waitFor([&] { return s.linesWith("log_remote_crowd") >= 1; }, 4 * minute));
    const qint64 minutes = run.elapsed() / minute + 1;
    const QStringList lines = s.screenLines().mid(before);
    const int own = int(lines.filter(f.LangText("log_remote_strangers")).size() + lines.filter(f.LangText("log_remote_lockout")).size());
    const int summaries = int(lines.filter(f.LangText("log_remote_crowd")).size());
    std::cout << own << " rows of their own and " << summaries << " summary rows in " << run.elapsed() << " ms\n";
    EXPECT_LE(own + summaries, (platform::net::RefusalLog::RowsPerMinute + 1) * minutes);
    EXPECT_LE(summaries, minutes);
    const QString summary = lines.filter(f.LangText("log_remote_crowd")).value(0);
    EXPECT_TRUE(summary.contains(f.LangText("log_crowd_connections"))) << qPrintable(summary);
    EXPECT_TRUE(summary.contains(f.LangText("log_crowd_lockouts"))) << qPrintable(summary);
    // Every address is in the count, none named in a row of its own past the first few.
    EXPECT_LE(lines.filter(QRegularExpression("127\\.1\\.")).size(), platform::net::RefusalLog::RowsPerMinute * minutes);
}

TEST(RemoteTcp, CommandThenCloseIsCarriedOut)
{
    TcpStation s("remoteclose");
    TFormMain &f = s.f();
    // Armed through the arm panel (the test has no motion engine to keep it armed).
    auto armed = [&](int n) {
        return s.screenLines().filter(f.LangText("log_arm_1") + QString::number(n) + f.LangText("log_arm_2")).size() == 1;
    };
    {
        // Sent, then closed at once without waiting for anything.
        testsupport::RawClient c(s.port);
        ASSERT_TRUE(c.connected);
        ASSERT_TRUE(c.send((Code + ";CAM_ARM[1];").toUtf8()));
        c.closeAll();
    }
    EXPECT_TRUE(testsupport::waitFor([&] { return armed(1); }, 10000));
    {
        // Sent, then half-closed: the command runs and its reply arrives.
        testsupport::RawClient c(s.port);
        ASSERT_TRUE(c.send((Code + ";CAM_ARM[2];").toUtf8()));
        c.halfClose();
        const QByteArray got = c.readToEnd();
        EXPECT_EQ(got, Banner + "COMMAND OK: CAM_ARM[2]\n");
        EXPECT_TRUE(c.eof); // and then the station closes
    }
    EXPECT_TRUE(armed(2));
    {
        // A wrong code before a half-close is answered too, after its delay.
        testsupport::RawClient c(s.port, "127.0.0.4");
        ASSERT_TRUE(c.send("wrong;CAM_ARM[3];"));
        c.halfClose();
        const QByteArray got = c.readToEnd();
        EXPECT_EQ(got, Banner + "ERR 1: " + f.LangText("msg_login_fail").toUtf8()) << got.constData();
    }
    EXPECT_FALSE(armed(3));
    EXPECT_TRUE(testsupport::waitFor([&] { return s.linesWith("log_remote_disconnected") == 2; }));
    EXPECT_EQ(s.linesWith("log_remote_connected"), 2);
}
