// The capture control's live-view server on a test device, with viewers on loopback: the
// answers to good and bad requests, the stream's framing and pictures, the viewer cap,
// switching off and moving the port, the end of the source, the login guard, and idle
// strangers.
#include <QImage>
#include <QTest>

#include "LiveViewClient.h"
#include "platform/capture/LiveViewServer.h"
#include "platform/capture/TVideoCapX.h"
#include "support/IdleCrowd.h"
#include "support/RawClient.h"
#include "support/TestSupport.h"

using liveview::request;
using liveview::Viewer;
using platform::TVideoCapX;

namespace {

const QByteArray Password = "Pass-42";

// A connected control on "Test Device 1" whose server listens on a free port; the events
// and the guard's calls are recorded.
struct Control {
    Control()
    {
        qputenv("QUILLMOOR_TEST_DEVICES", "2");
        for (int i = 0; i < v.GetVideoDeviceCount(); ++i)
            if (v.GetVideoDeviceName(i) == "Test Device 1")
                v.setVideoDeviceIndex(i);
        v.setConnected(true);
        EXPECT_TRUE(testsupport::waitFor([this] { return !v.GetFrameAsHBITMAP().isNull(); }, 10000));
        platform::capture::ViewerGuard guard;
        guard.refused = [this](const QString &a) { return refused.contains(a); };
        guard.failed = [this](const QString &a) { failed << a; };
        guard.passed = [this](const QString &a) { passed << a; };
        guard.strangers = [this](const QString &a) { strangers << a; };
        v.setServerGuard(guard);
        v.liveView().setFailureDelay(100);
        QObject::connect(&v, &TVideoCapX::OnConnectionRequest, [this](const QString &a, bool &cancel) {
            requests << a;
            cancel = cancelNext;
        });
        QObject::connect(&v, &TVideoCapX::OnConnectionClosed, [this](const QString &a) { closed << a; });
        port = liveview::freePort();
        v.setServerPort(port);
        v.setServerPassword(QString::fromLatin1(Password));
        v.setServerMode(true);
        EXPECT_TRUE(v.serverMode());
    }
    TVideoCapX v;
    quint16 port = 0;
    QStringList requests, closed, failed, passed, refused, strangers;
    bool cancelNext = false;
};

} // namespace

TEST(LiveViewControl, Answers)
{
    Control c;
    const QByteArray challenge = "WWW-Authenticate: Basic";
    struct Case {
        const char *what;
        QByteArray text;
        bool cancel;
        QByteArray status;
        int failures; // counted so far
    };
    const Case cases[] = {
        {"no password", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, "HTTP/1.0 401 Unauthorized", 0},
        {"wrong password", request("pass-42"), false, "HTTP/1.0 401 Unauthorized", 1},
        {"password with more", request(Password + "x"), false, "HTTP/1.0 401 Unauthorized", 2},
        {"unreadable credentials", "GET / HTTP/1.0\nAuthorization: Basic %%%\n\n", false, "HTTP/1.0 401 Unauthorized", 3},
        {"not a GET", request(Password, "POST"), false, "HTTP/1.0 405 Method Not Allowed", 3},
        {"no request line", "\r\n\r\n", false, "HTTP/1.0 400 Bad Request", 3},
        {"cancelled", request(Password), true, "HTTP/1.0 403 Forbidden", 3},
        {"let in", request(Password), false, "HTTP/1.0 200 OK", 3},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        c.cancelNext = k.cancel;
        Viewer viewer(c.port, k.text);
        const QByteArray head = viewer.head();
        EXPECT_TRUE(head.startsWith(k.status + "\r\n")) << head.constData();
        EXPECT_EQ(head.contains(challenge), k.status.contains("401"));
        EXPECT_EQ(c.failed.size(), k.failures);
        if (!k.status.contains("200")) {
            EXPECT_TRUE(viewer.closed());
        }
    }
    EXPECT_EQ(c.failed.value(0), "127.0.0.1");
    // Only the right password reached the event: the cancelled viewer and the one let in.
    EXPECT_EQ(c.requests, QStringList({"127.0.0.1", "127.0.0.1"}));
    EXPECT_EQ(c.passed.size(), 2);
    EXPECT_TRUE(c.closed.isEmpty()); // the cancelled viewer was never let in

    // A request head may come in pieces.
    const QByteArray text = request(Password);
    Viewer pieces(c.port, text.left(8));
    QTest::qWait(50);
    pieces.socket.write(text.mid(8));
    EXPECT_TRUE(pieces.status().startsWith("HTTP/1.0 200"));
}

TEST(LiveViewControl, StreamOfWholePictures)
{
    Control c;
    c.v.setServerQuality(90);
    Viewer viewer(c.port, request(Password));
    const QByteArray head = viewer.head();
    EXPECT_TRUE(head.contains("\r\nContent-Type: multipart/x-mixed-replace; boundary=quillmoorliveview\r\n"));
    EXPECT_TRUE(head.contains("\r\nCache-Control: no-cache\r\n"));
    EXPECT_FALSE(head.contains("Content-Length"));
    const QList<liveview::Part> parts = viewer.parts(5);
    ASSERT_EQ(parts.size(), 5) << qPrintable(viewer.error);
    for (const liveview::Part &p : parts) {
        EXPECT_EQ(p.type, "image/jpeg");
        EXPECT_EQ(p.length, p.body.size());
        const QImage picture = QImage::fromData(p.body, "JPEG");
        EXPECT_EQ(picture.size(), QSize(c.v.videoWidth(), c.v.videoHeight()));
    }
    // The pictures follow the frames: they are not one picture sent again.
    EXPECT_NE(parts.first().body, parts.last().body);
}

TEST(LiveViewControl, ViewerCapOffPortMoveAndEnd)
{
    Control c;
    std::vector<std::unique_ptr<Viewer>> viewers;
    for (int i = 0; i < platform::capture::LiveViewServer::MaxViewers; ++i) {
        viewers.push_back(std::make_unique<Viewer>(c.port, request(Password)));
        ASSERT_GE(viewers.back()->parts(1).size(), 1) << i;
    }
    Viewer extra(c.port, request(Password));
    EXPECT_TRUE(extra.status().startsWith("HTTP/1.0 503"));
    EXPECT_TRUE(extra.closed());
    EXPECT_EQ(c.requests.size(), platform::capture::LiveViewServer::MaxViewers); // 503 is no started view

    // One leaves: reported once, with its address.
    viewers.front()->socket.disconnectFromHost();
    ASSERT_TRUE(testsupport::waitFor([&] { return c.closed.size() == 1; }));
    EXPECT_EQ(c.closed.first(), "127.0.0.1");
    viewers.erase(viewers.begin());

    // Off: nobody new gets in, the connected viewers go on receiving.
    c.v.setServerMode(false);
    EXPECT_FALSE(c.v.serverMode());
    Viewer refused(c.port, request(Password));
    EXPECT_FALSE(refused.connected && refused.status().startsWith("HTTP"));
    for (auto &w : viewers)
        EXPECT_GE(w->parts(2).size(), 2);

    // On again on another port: the new port takes viewers, the old one does not.
    c.v.setServerMode(true);
    const quint16 moved = liveview::freePort();
    c.v.setServerPort(moved);
    EXPECT_TRUE(c.v.serverMode());
    Viewer atOld(c.port, request(Password));
    EXPECT_FALSE(atOld.connected && atOld.status().startsWith("HTTP"));
    viewers.push_back(std::make_unique<Viewer>(moved, request(Password)));
    EXPECT_GE(viewers.back()->parts(1).size(), 1);

    // The source stops: every stream ends and every viewer is reported gone.
    c.v.setConnected(false);
    for (auto &w : viewers)
        EXPECT_TRUE(w->closed());
    EXPECT_EQ(c.closed.size(), 1 + int(viewers.size()));
    // A viewer of a server whose source does not run is turned away.
    Viewer late(moved, request(Password));
    EXPECT_TRUE(late.status().startsWith("HTTP/1.0 503"));
}

TEST(LiveViewControl, HeadLimitsGuardAndNewPassword)
{
    Control c;
    c.v.liveView().setHeadTimeout(500);
    // A head over 8 KB, and one that never ends, are closed unanswered.
    Viewer big(c.port, "GET / HTTP/1.0\r\nX-Filler: " + QByteArray(9000, 'a') + "\r\n\r\n");
    EXPECT_TRUE(big.closed());
    EXPECT_TRUE(big.data.isEmpty());
    Viewer slow(c.port, "GET / HTTP/1.0\r\n");
    EXPECT_TRUE(slow.closed(5000));
    EXPECT_TRUE(slow.data.isEmpty());

    // An address the guard refuses is closed at once, even with the right password.
    c.refused << "127.0.0.1";
    Viewer locked(c.port, request(Password));
    EXPECT_TRUE(locked.closed());
    EXPECT_TRUE(locked.data.isEmpty());
    c.refused.clear();

    // A new password counts from the next request on.
    c.v.setServerPassword("Other-1");
    Viewer old(c.port, request(Password));
    EXPECT_TRUE(old.status().startsWith("HTTP/1.0 401"));
    Viewer fresh(c.port, request("Other-1"));
    EXPECT_TRUE(fresh.status().startsWith("HTTP/1.0 200"));
    EXPECT_TRUE(c.requests.size() == 1);
}

TEST(LiveViewControl, IdleStrangersKeepNobodyOut)
{
    Control c;
    const QHostAddress stranger("127.0.0.2");
    for (int crowdSize : {16, 100}) {
        SCOPED_TRACE(crowdSize);
        // A host opens many connections and sends nothing.
        QElapsedTimer since;
        since.start();
        testsupport::IdleCrowd crowd(crowdSize, c.port, stranger);
        ASSERT_TRUE(testsupport::waitFor(
            [&] { return crowd.open() == platform::capture::LiveViewServer::MaxWaitingPerAddress; }));
        EXPECT_EQ(c.strangers, QStringList{"127.0.0.2"}); // told once for the run, not once per socket

        // A viewer with the right password from another address gets in at once.
        {
            Viewer owner(c.port, request(Password), QHostAddress("127.0.0.1"));
            EXPECT_TRUE(owner.status().startsWith("HTTP/1.0 200"));
        }
        // From the stranger's address nothing more is taken while its share waits ...
        {
            Viewer more(c.port, {}, stranger);
            const bool refused = more.closed(3000) && more.data.isEmpty();
            if (since.elapsed() < 8000) // (not when the machine was too slow to ask in time)
                EXPECT_TRUE(refused);
        }
        // ... and once the idle ones are closed, a viewer from there gets in too.
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                Viewer same(c.port, request(Password), stranger);
                return same.connected && same.status().startsWith("HTTP/1.0 200");
            },
            30000));
        EXPECT_EQ(crowd.open(), 0);
    }
}

TEST(LiveViewControl, OwnerGetsInWhileManyAddressesFillTheDoor)
{
    Control c;
    c.v.liveView().setHeadTimeout(1000);
    QList<QHostAddress> strangers;
    for (int i = 20; i < 24; ++i)
        strangers << QHostAddress(QStringLiteral("127.0.0.%1").arg(i));
    testsupport::RestlessCrowd crowd(platform::capture::LiveViewServer::MaxWaitingPerAddress, c.port, strangers);
    ASSERT_TRUE(testsupport::waitFor([&] { return crowd.open() == platform::capture::LiveViewServer::MaxPending; }, 20000));
    QElapsedTimer run;
    run.start();
    int tries = 0;
    while (run.elapsed() < 6000 || tries < 8) {
        ++tries;
        Viewer owner(c.port, request(Password), QHostAddress("127.0.0.1"));
        ASSERT_TRUE(owner.status().startsWith("HTTP/1.0 200")) << "try " << tries;
        ASSERT_GE(owner.parts(1).size(), 1) << "try " << tries;
        QTest::qWait(300);
    }
    EXPECT_GT(crowd.reconnects, 2 * platform::capture::LiveViewServer::MaxPending);
    // Each stranger's address told once for its run.
    for (const QHostAddress &a : strangers)
        EXPECT_LE(c.strangers.count(a.toString()), 1) << qPrintable(a.toString());
}

TEST(LiveViewControl, AnsweredAfterTheClientsHalfClose)
{
    Control c;
    {
        // The stream goes on after the viewer closed its sending side.
        testsupport::RawClient viewer(c.port);
        ASSERT_TRUE(viewer.send(request(Password)));
        viewer.halfClose();
        QByteArray got = viewer.readToEnd(2000);
        EXPECT_FALSE(viewer.eof);
        EXPECT_TRUE(got.startsWith("HTTP/1.0 200 OK\r\n")) << got.left(40).constData();
        QByteArray body = got.mid(got.indexOf("\r\n\r\n") + 4);
        QString error;
        EXPECT_GE(liveview::takeParts(body, &error).size(), 3);
        EXPECT_TRUE(error.isEmpty()) << qPrintable(error);
    }
    EXPECT_TRUE(testsupport::waitFor([&] { return c.closed.size() == 1; }));
    // A wrong password is answered after its delay.
    testsupport::RawClient wrong(c.port, "127.0.0.5");
    ASSERT_TRUE(wrong.send(request("wrong")));
    wrong.halfClose();
    EXPECT_TRUE(wrong.readToEnd().startsWith("HTTP/1.0 401"));
    EXPECT_TRUE(wrong.eof);
    EXPECT_EQ(c.failed, QStringList{"127.0.0.5"});
}

TEST(LiveViewControl, LockedOutAddressLosesItsWaitingConnections)
{
    Control c;
    const QHostAddress from("127.0.0.6");
    Viewer watching(c.port, request(Password), from);
    ASSERT_TRUE(watching.status().startsWith("HTTP/1.0 200"));
    Viewer idle(c.port, {}, from), other(c.port, {}, QHostAddress("127.0.0.7"));
    ASSERT_TRUE(testsupport::waitFor([&] { return c.v.liveView().viewerCount() == 1; }));
    QTest::qWait(100);
    c.v.liveView().closeUnansweredFrom("127.0.0.6");
    EXPECT_TRUE(idle.closed(3000));
    EXPECT_TRUE(idle.data.isEmpty());
    // Another address waits on, and the viewer let in keeps its stream.
    EXPECT_FALSE(other.closed(500));
    EXPECT_GE(watching.parts(2).size(), 2);
}

TEST(LiveViewControl, PasswordComparison)
{
    using platform::capture::passwordMatches;
    EXPECT_TRUE(passwordMatches("abc", "abc"));
    EXPECT_FALSE(passwordMatches("abcd", "abc"));
    EXPECT_FALSE(passwordMatches("ab", "abc"));
    EXPECT_FALSE(passwordMatches("ABC", "abc"));
    EXPECT_FALSE(passwordMatches("", ""));   // an empty password opens nothing
    EXPECT_FALSE(passwordMatches("x", ""));
}
