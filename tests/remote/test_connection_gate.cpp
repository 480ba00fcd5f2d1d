// The gate the network doors keep strangers in, and the log of refusals, on their own:
// the share per address and what frees it (leaving, a deleted connection, the deadline),
// and a run of refusals giving one line until the address has been quiet.
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

#include "platform/net/ConnectionGate.h"
#include "support/TestSupport.h"

using Gate = platform::net::ConnectionGate;
using platform::net::RefusalLog;

TEST(DoorGate, SharePerAddressAndWhatFreesIt)
{
    Gate gate(2, 60000);
    auto a1 = std::make_unique<QTcpSocket>(), a2 = std::make_unique<QTcpSocket>(), a3 = std::make_unique<QTcpSocket>();
    QTcpSocket b1;
    EXPECT_TRUE(gate.enter(a1.get(), "10.0.0.1"));
    EXPECT_TRUE(gate.enter(a2.get(), "10.0.0.1"));
    EXPECT_FALSE(gate.enter(a3.get(), "10.0.0.1")); // its share is waiting
    EXPECT_TRUE(gate.enter(&b1, "10.0.0.2"));      // another address is not held up
    EXPECT_TRUE(gate.enter(a1.get(), "10.0.0.1")); // entering twice counts once
    EXPECT_EQ(gate.waitingFrom("10.0.0.1"), 2);
    // Leaving frees a place; leaving again, or without having entered, changes nothing.
    gate.leave(a1.get());
    gate.leave(a1.get());
    gate.leave(a3.get());
    EXPECT_EQ(gate.waitingFrom("10.0.0.1"), 1);
    EXPECT_TRUE(gate.enter(a3.get(), "10.0.0.1"));
    // A connection deleted while it waits is forgotten.
    a2.reset();
    EXPECT_EQ(gate.waitingFrom("10.0.0.1"), 1);
    EXPECT_TRUE(gate.enter(a1.get(), "10.0.0.1"));
    EXPECT_EQ(gate.waitingCount(), 3);
}

TEST(DoorGate, DeadlineHandsTheConnectionBack)
{
    Gate gate(4, 300);
    QList<QTcpSocket *> expired;
    gate.expired = [&](QTcpSocket *s) {
        EXPECT_FALSE(gate.isWaiting(s)); // it has left before the door hears of it
        expired << s;
    };
    QTcpSocket late, proven, gone;
    gate.enter(&late, "10.0.0.1");
    gate.enter(&proven, "10.0.0.1");
    {
        auto deleted = std::make_unique<QTcpSocket>();
        gate.enter(deleted.get(), "10.0.0.1");
    }
    gate.leave(&proven);
    ASSERT_TRUE(testsupport::waitFor([&] { return !expired.isEmpty(); }));
    QTest::qWait(400);
    EXPECT_EQ(expired, QList<QTcpSocket *>{&late}); // not the one that left, nor the deleted one
    EXPECT_EQ(gate.waitingFrom("10.0.0.1"), 0);
}

TEST(DoorGate, OneLinePerRunOfRefusals)
{
    const int quiet = 1000;
    RefusalLog log(quiet);
    QElapsedTimer sinceLast;
    sinceLast.start();
    EXPECT_TRUE(log.report("10.0.0.1"));
    EXPECT_TRUE(log.report("10.0.0.2"));
    // Refusals closer together than the quiet while are one run, however long it lasts.
    QElapsedTimer run;
    run.start();
    while (run.elapsed() < 2 * quiet) {
        const qint64 gap = sinceLast.restart();
        const bool reported = log.report("10.0.0.1");
        if (gap < quiet) // (a machine too busy to ask in time ends the run)
            EXPECT_FALSE(reported) << gap;
        QTest::qWait(100);
    }
    QTest::qWait(quiet + 100);
    EXPECT_TRUE(log.report("10.0.0.1")); // quiet for long enough: a new run
}

TEST(DoorGate, AFullDoorPushesOutTheAddressWithTheMostWaiting)
{
    Gate gate(4, 60000);
    QList<QTcpSocket *> evicted;
    gate.evicted = [&](QTcpSocket *s) {
        EXPECT_FALSE(gate.isWaiting(s));
        evicted << s;
    };
    std::vector<std::unique_ptr<QTcpSocket>> a, b, c;
    for (int i = 0; i < 3; ++i) {
        a.push_back(std::make_unique<QTcpSocket>());
        ASSERT_TRUE(gate.enter(a.back().get(), "10.0.0.1"));
    }
    for (int i = 0; i < 2; ++i) {
        b.push_back(std::make_unique<QTcpSocket>());
        ASSERT_TRUE(gate.enter(b.back().get(), "10.0.0.2"));
    }
    c.push_back(std::make_unique<QTcpSocket>());
    ASSERT_TRUE(gate.enter(c.back().get(), "10.0.0.3"));
    // The address with the most waiting gives up its oldest; among addresses with as
    // many, the oldest connection goes.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(gate.makeRoom());
    EXPECT_EQ(evicted, (QList<QTcpSocket *>{a[0].get(), a[1].get(), b[0].get()}));
    EXPECT_EQ(gate.waitingCount(), 3);
    // A connection that left (it has shown the code) is never pushed out.
    gate.leave(c[0].get());
    while (gate.makeRoom()) {
    }
    EXPECT_EQ(evicted, (QList<QTcpSocket *>{a[0].get(), a[1].get(), b[0].get(), a[2].get(), b[1].get()}));
    EXPECT_EQ(gate.waitingCount(), 0);
    EXPECT_FALSE(gate.makeRoom()); // nothing waits: the door must refuse
}

TEST(DoorGate, PeersAreCountedByAddressOrIPv6Network)
{
    using platform::net::peerKey;
    EXPECT_EQ(peerKey(QHostAddress("127.0.0.5")), "127.0.0.5");
    EXPECT_EQ(peerKey(QHostAddress("::ffff:127.0.0.5")), "127.0.0.5");
    // Every address of one /64 is one peer; the next /64 is another.
    EXPECT_EQ(peerKey(QHostAddress("fd00::2")), "fd00::/64");
    EXPECT_EQ(peerKey(QHostAddress("fd00::ffff:1:2:3")), "fd00::/64");
    EXPECT_EQ(peerKey(QHostAddress("fd00:0:0:1::2")), "fd00:0:0:1::/64");
    EXPECT_EQ(peerKey(QHostAddress("::1")), "::/64");
}

TEST(DoorGate, WrongTriesLockOutAndAreForgotten)
{
    platform::net::LoginGuard guard;
    const int lockout = 600;
    guard.setLockout(lockout);
    QStringList locked;
    QObject::connect(&guard, &platform::net::LoginGuard::keyLockedOut, [&](const QString &k) { locked << k; });

    // Three tries close together: locked out once, and said so once.
    EXPECT_FALSE(guard.fail("10.0.0.1"));
    EXPECT_FALSE(guard.fail("10.0.0.1"));
    EXPECT_FALSE(guard.lockedOut("10.0.0.1"));
    EXPECT_TRUE(guard.fail("10.0.0.1"));
    EXPECT_TRUE(guard.lockedOut("10.0.0.1"));
    EXPECT_FALSE(guard.fail("10.0.0.1")); // no further episode while refused
    EXPECT_EQ(locked, QStringList{"10.0.0.1"});
    EXPECT_FALSE(guard.lockedOut("10.0.0.2"));
    // The lockout ends once its time has passed since the last wrong try.
    EXPECT_TRUE(testsupport::waitFor([&] { return !guard.lockedOut("10.0.0.1"); }, 10000));

    // Tries spread wider than the lockout time never add up.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(guard.fail("10.0.0.3")) << i;
        EXPECT_FALSE(guard.lockedOut("10.0.0.3")) << i;
        QTest::qWait(lockout + 100);
    }
    // A right one forgets the wrong ones at once.
    guard.fail("10.0.0.4");
    guard.fail("10.0.0.4");
    guard.succeed("10.0.0.4");
    EXPECT_FALSE(guard.fail("10.0.0.4"));
    EXPECT_FALSE(guard.fail("10.0.0.4"));
    EXPECT_EQ(locked, QStringList{"10.0.0.1"});
}
