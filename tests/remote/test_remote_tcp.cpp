// The TCP control server of a main form, driven by socket clients on loopback: the
// banner, the code check with its delay and lockout, texts in pieces, the size and
// connection caps, idle strangers, and the connect and disconnect lines with dotted
// addresses.
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "common/PanelColors.h"
#include "quillmoor/remote/RemoteServer.h"
#include "recording/RecordingTestSupport.h"
#include "support/IdleCrowd.h"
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
    EXPECT_EQ(s.linesWith("log_remote_login_fail"), 3);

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
    Client extra(s.port);
    EXPECT_TRUE(extra.closed());
    Client another(s.port, QHostAddress("127.0.0.2"));
    EXPECT_TRUE(another.closed());
    EXPECT_EQ(s.linesWith("log_remote_crowded"), 1); // one line for the run of refusals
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
        EXPECT_EQ(s.linesWith("log_remote_crowded"), 1); // one line for the run, not one per socket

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
    EXPECT_EQ(lines.filter(f.LangText("log_remote_crowded") + "127.0.0.2").size(), 1) << qPrintable(lines.join('\n'));
    // Each stranger's connection was closed, and said so.
    EXPECT_GE(lines.filter(f.LangText("log_remote_disconnected") + "127.0.0.2").size(), 8);
}

TEST(RemoteTcp, ContainsCode)
{
    using qm::remote::containsCode;
    EXPECT_TRUE(containsCode("abc;SECRET;X;", "SECRET"));
    EXPECT_TRUE(containsCode("SECRET", "SECRET"));
    EXPECT_FALSE(containsCode("SECRE", "SECRET"));
    EXPECT_FALSE(containsCode("secret;", "SECRET")); // case-sensitive
    EXPECT_FALSE(containsCode("anything", ""));      // an empty code never matches
    EXPECT_FALSE(containsCode("", ""));
    EXPECT_EQ(qm::remote::dottedAddress(QHostAddress("::ffff:127.0.0.1")), "127.0.0.1");
    EXPECT_EQ(qm::remote::dottedAddress(QHostAddress("::1")), "::1");
}
