// The TCP control server of a main form, driven by socket clients on loopback: the
// banner, the code check with its delay and lockout, texts in pieces, the size and
// connection caps, and the connect and disconnect lines with dotted addresses.
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "common/PanelColors.h"
#include "quillmoor/remote/RemoteServer.h"
#include "recording/RecordingTestSupport.h"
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
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < qm::remote::RemoteServer::MaxConnections; ++i) {
        clients.push_back(std::make_unique<Client>(s.port));
        EXPECT_EQ(clients.back()->read(), Banner) << i;
    }
    Client extra(s.port);
    EXPECT_TRUE(extra.closed());
    // One leaves: the next one is taken.
    clients.front()->socket.disconnectFromHost();
    clients.front()->closed();
    QTest::qWait(200);
    Client next(s.port);
    EXPECT_EQ(next.read(), Banner);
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
