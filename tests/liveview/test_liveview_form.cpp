// The live view on a main form: REMOTE_VIEW_ON's ports and their log lines, the pause
// after a viewer left and a port lost meanwhile, a new code saved on the settings page,
// and wrong passwords counted with the TCP control server's tries.
#include <QTcpServer>
#include <QTest>

#include "LiveViewClient.h"
#include "platform/Widgets.h"
#include "quillmoor/remote/LiveView.h"
#include "quillmoor/remote/RemoteServer.h"
#include "recording/RecordingTestSupport.h"

using liveview::request;
using liveview::Viewer;

namespace {

const QString Code = QStringLiteral("S3cret-7");

struct ViewStation : rectest::Station {
    ViewStation(const char *tag) : Station(tag)
    {
        f().System->setValue("E_auth_code", Code);
        startChannel(f(), 0);
        startChannel(f(), 2);
    }
    // The entries of REMOTE_VIEW_ON's reply: port per channel title.
    QString viewOn() { return f().ProcCmd(Code + ";REMOTE_VIEW_ON;"); }
};

QString title(TFormMain &f, int n) { return f.Find<platform::TLabel>("L_t" + QString::number(n))->text(); }

} // namespace

TEST(LiveViewForm, PortsPauseAndLostPort)
{
    qputenv("QUILLMOOR_TEST_DEVICES", "4");
    ViewStation s("viewform");
    TFormMain &f = s.f();
    // Two ports from the first free one at or above 10000, channels 0 and 2 only.
    int first = qm::remote::RemoteLiveView::FirstPort;
    QTcpServer held;
    while (!held.listen(QHostAddress::Any, quint16(first)))
        ++first; // taken by another program: the station skips it too
    const QString reply = s.viewOn();
    const QStringList entries = reply.split(';', Qt::SkipEmptyParts);
    ASSERT_EQ(entries.size(), 3) << qPrintable(reply);
    EXPECT_EQ(entries[0], "REMOTE_VIEW_ON");
    const int p0 = entries[1].section(':', 0, 0).toInt(), p2 = entries[2].section(':', 0, 0).toInt();
    EXPECT_GT(p0, first);
    EXPECT_GT(p2, p0);
    EXPECT_EQ(entries[1].section(':', 1), title(f, 0));
    EXPECT_EQ(entries[2].section(':', 1), title(f, 2));
    EXPECT_EQ(f.captureControl(0)->serverQuality(), 75);
    EXPECT_EQ(s.viewOn(), reply); // sent again: the same list

    // A viewer comes and goes: both lines name the channel and the dotted address.
    {
        Viewer viewer(quint16(p2), request(Code.toUtf8()));
        ASSERT_GE(viewer.parts(1).size(), 1);
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return s.linesWith("log_remoteview_off") == 1; }));
    const QStringList lines = s.screenLines();
    EXPECT_EQ(lines.filter(f.LangText("log_remoteview_on") + " Cam2, 127.0.0.1").size(), 1);
    EXPECT_EQ(lines.filter(f.LangText("log_remoteview_off") + " Cam2, 127.0.0.1").size(), 1);
    // The pause: the server listens again by itself.
    EXPECT_FALSE(f.captureControl(2)->serverMode());
    EXPECT_TRUE(testsupport::waitFor([&] { return f.captureControl(2)->serverMode(); }, 5000));

    // A port taken during the pause: the failed restart is logged, and the next
    // REMOTE_VIEW_ON gives the channel another port.
    {
        Viewer viewer(quint16(p0), request(Code.toUtf8()));
        ASSERT_GE(viewer.parts(1).size(), 1);
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return !f.captureControl(0)->serverMode(); }));
    QTcpServer thief;
    ASSERT_TRUE(thief.listen(QHostAddress::Any, quint16(p0)));
    ASSERT_TRUE(testsupport::waitFor([&] { return s.linesWith("log_remoteview_restart_fail") == 1; }, 5000));
    EXPECT_FALSE(f.captureControl(0)->serverMode());
    const QStringList again = s.viewOn().split(';', Qt::SkipEmptyParts);
    ASSERT_EQ(again.size(), 3);
    EXPECT_NE(again[1].section(':', 0, 0).toInt(), p0);
    EXPECT_EQ(again[2], entries[2]);
    for (const QString &l : s.screenLines())
        EXPECT_FALSE(l.contains(Code)) << qPrintable(l);
}

TEST(LiveViewForm, SavedCodeAndSharedTries)
{
    qputenv("QUILLMOOR_TEST_DEVICES", "4");
    ViewStation s("viewcode");
    TFormMain &f = s.f();
    f.loginGuard().setLockout(60000);
    const QStringList entries = s.viewOn().split(';', Qt::SkipEmptyParts);
    ASSERT_EQ(entries.size(), 3);
    const quint16 port = quint16(entries[1].section(':', 0, 0).toInt());

    // The code saved on the settings page opens the servers at once; the old one no more.
    f.Find<platform::TEdit>("E_auth_code")->setText("N3w-code");
    f.SB_saveClick();
    ASSERT_EQ(f.System->value("E_auth_code"), "N3w-code");
    Viewer old(port, request(Code.toUtf8()));
    EXPECT_TRUE(old.status().startsWith("HTTP/1.0 401"));
    Viewer fresh(port, request("N3w-code"));
    EXPECT_TRUE(fresh.status().startsWith("HTTP/1.0 200"));
    EXPECT_EQ(s.linesWith("log_remoteview_strangers"), 1); // the refused one, summed
    EXPECT_EQ(s.linesWith("log_remoteview_lockout"), 0);
    EXPECT_EQ(s.linesWith("log_remoteview_on"), 1); // the wrong code started no view

    // Tries count per address across both doors: two at the TCP server and one more at
    // the live view lock the address out of both.
    ASSERT_TRUE(f.Server->listen(QHostAddress::Any, 0));
    f.remoteServer()->setFailureDelay(50);
    for (int i = 0; i < 2; ++i) {
        QTcpSocket tcp;
        tcp.connectToHost(QHostAddress::LocalHost, f.Server->serverPort());
        ASSERT_TRUE(tcp.waitForConnected(3000));
        tcp.write("wrong;SYSTEM_STATUS;");
        ASSERT_TRUE(testsupport::waitFor([&] {
            tcp.waitForReadyRead(10);
            return tcp.peek(1 << 16).contains("ERR 1: ");
        }));
    }
    Viewer third(port, request("wrong"));
    EXPECT_TRUE(third.status().startsWith("HTTP/1.0 401"));
    Viewer locked(port, request("N3w-code"));
    EXPECT_TRUE(locked.closed());
    EXPECT_TRUE(locked.data.isEmpty());
    QTcpSocket tcp;
    tcp.connectToHost(QHostAddress::LocalHost, f.Server->serverPort());
    EXPECT_TRUE(testsupport::waitFor([&] { return tcp.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(tcp.readAll().isEmpty()); // no banner
    EXPECT_EQ(s.linesWith("log_remoteview_lockout"), 1);
    EXPECT_EQ(s.linesWith("log_remote_lockout"), 0); // said once, by the door where it happened
    // The viewer let in before keeps its stream.
    EXPECT_GE(fresh.parts(2).size(), 2);
}
