// The gate the network doors keep strangers in, and the log of refusals, on their own:
// the share per address and what frees it (leaving, a deleted connection, the deadline),
// who gives way to a newcomer at a full door (and that the owner does not, amid a crowd
// that reconnects at once), the line a newcomer waits in while every place holds a text
// being judged, a run of refusals giving one line until the address has been quiet, and
// a crowd of addresses giving a summary row a minute.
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

TEST(DoorGate, ACrowdOfAddressesIsOneSummaryRowAMinute)
{
    using Summary = RefusalLog::Summary;
    const int minute = 2000;
    RefusalLog log(60000, minute);
    QList<Summary> summaries;
    log.summary = [&](const Summary &s) { summaries << s; };
    QElapsedTimer clock;
    clock.start();
    // A few addresses have rows of their own; past RowsPerMinute the minute is held back,
    // lockouts as well.
    int rows = 0;
    for (int i = 0; i < 100; ++i) {
        rows += log.report(QStringLiteral("10.3.0.%1").arg(i)) ? 1 : 0;
        rows += log.report(QStringLiteral("10.3.0.%1").arg(i)) ? 1 : 0; // the same episode
    }
    rows += log.lockout("10.3.0.1") ? 1 : 0;
    rows += log.lockout("fd00:0:0:7::/64") ? 1 : 0;
    const bool inOneMinute = clock.elapsed() < minute; // (not when the machine was too slow)
    if (inOneMinute) {
        EXPECT_EQ(rows, RefusalLog::RowsPerMinute);
    }
    EXPECT_TRUE(summaries.isEmpty()); // told when the minute ends
    ASSERT_TRUE(testsupport::waitFor([&] { return !summaries.isEmpty(); }, 4 * minute));
    if (inOneMinute) {
        EXPECT_EQ(summaries[0].addresses, 101);
        EXPECT_EQ(summaries[0].connections, 200);
        EXPECT_EQ(summaries[0].lockouts, 2);
    }
    // While the crowd goes on, its minutes have no rows of their own, one summary each.
    clock.restart();
    rows = 0;
    for (int i = 0; i < 50; ++i)
        rows += log.report(QStringLiteral("10.4.0.%1").arg(i)) ? 1 : 0;
    if (clock.elapsed() < minute) {
        EXPECT_EQ(rows, 0);
        ASSERT_TRUE(testsupport::waitFor([&] { return summaries.size() == 2; }, 4 * minute));
        EXPECT_EQ(summaries[1].addresses, 50);
        EXPECT_EQ(summaries[1].lockouts, 0);
    }
    // A minute without strangers ends it: the next have rows of their own again, and a
    // minute that has room for them all needs no summary.
    QTest::qWait(minute + 500);
    const qsizetype told = summaries.size();
    EXPECT_TRUE(log.report("10.5.0.1"));
    QTest::qWait(minute + 500);
    EXPECT_EQ(summaries.size(), told);
}

namespace {

// Connections of one address, made as the test needs them.
struct Peer {
    explicit Peer(const QString &key) : key(key) {}
    QTcpSocket *next()
    {
        sockets.push_back(std::make_unique<QTcpSocket>());
        return sockets.back().get();
    }
    QTcpSocket *at(int i) { return sockets.at(i).get(); }
    QString key;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
};

} // namespace

TEST(DoorGate, AFullDoorTakesANewcomerOnlyWhereOneGivesWay)
{
    Gate gate(2, 60000);
    QList<QTcpSocket *> evicted;
    gate.evicted = [&](QTcpSocket *s) {
        EXPECT_FALSE(gate.isWaiting(s)); // it has left before the door hears of it
        evicted << s;
    };
    Peer a("10.0.0.1"), b("10.0.0.2"), c("10.0.0.3"), d("10.0.0.4");
    for (Peer *p : {&a, &a, &b, &b, &c})
        ASSERT_TRUE(gate.enter(p->next(), p->key));
    // From here on the door is full.
    // A newcomer whose address has its share waiting is refused before anyone goes.
    EXPECT_FALSE(gate.enter(a.next(), a.key, true));
    EXPECT_TRUE(evicted.isEmpty());
    // One from an address with fewer takes the place of the oldest connection of an
    // address with the most (of those, the one that opened more lately).
    EXPECT_TRUE(gate.enter(c.next(), c.key, true));
    EXPECT_EQ(evicted, QList<QTcpSocket *>{a.at(0)});
    // Addresses that hold alike trade no places: nobody gains by it.
    EXPECT_FALSE(gate.enter(c.next(), c.key, true));
    EXPECT_EQ(evicted.size(), 1);
    EXPECT_EQ(gate.waitingCount(), 5);
    // Of the addresses with as many waiting, the restless one gives way first.
    for (int i = 0; i < 12; ++i)
        EXPECT_FALSE(gate.enter(b.next(), b.key, true)); // its share waits: refused
    EXPECT_GT(gate.restlessness(b.key), gate.restlessness(c.key));
    EXPECT_TRUE(gate.enter(d.next(), d.key, true));
    EXPECT_EQ(evicted.last(), b.at(0));

    // A connection whose text is being judged is not pushed out, however many come;
    // once judged, it may be again.
    QTcpSocket *judged = b.at(1);
    gate.setJudging(judged, true);
    EXPECT_TRUE(gate.isJudging(judged));
    std::vector<std::unique_ptr<Peer>> newcomers;
    for (int i = 0; i < 20; ++i) {
        newcomers.push_back(std::make_unique<Peer>(QStringLiteral("10.0.1.%1").arg(i)));
        EXPECT_TRUE(gate.enter(newcomers.back()->next(), newcomers.back()->key, true)) << i;
    }
    EXPECT_FALSE(evicted.contains(judged));
    EXPECT_TRUE(gate.isWaiting(judged));
    gate.setJudging(judged, false);
    for (int i = 0; i < 20 && !evicted.contains(judged); ++i) {
        newcomers.push_back(std::make_unique<Peer>(QStringLiteral("10.0.2.%1").arg(i)));
        EXPECT_TRUE(gate.enter(newcomers.back()->next(), newcomers.back()->key, true)) << i;
    }
    EXPECT_TRUE(evicted.contains(judged));

    // Nobody gives way in a door of connections being judged, or in an empty one: the
    // newcomer is refused.
    for (auto &p : newcomers)
        gate.setJudging(p->at(0), true);
    for (Peer *p : {&a, &b, &c, &d})
        for (auto &s : p->sockets)
            gate.setJudging(s.get(), true);
    const int before = int(evicted.size());
    Peer f("10.0.0.6");
    EXPECT_FALSE(gate.enter(f.next(), f.key, true));
    EXPECT_EQ(evicted.size(), before);
    Gate empty(2, 60000);
    EXPECT_FALSE(empty.enter(f.next(), f.key, true));
}

TEST(DoorGate, OwnerStaysThroughACrowdThatReconnectsAtOnce)
{
    // Doors of T places with a share of S per address (those of the TCP control, the live
    // view and the web server), crowded by K addresses that each keep their share of
    // silent connections and open a new one the moment one is closed or refused. The
    // owner comes once the door is full; he stays, silent as well as once he has sent
    // his text, while the crowd pushes out T of its own (or makes 20T tries, where it
    // holds its fair part already and has nobody to push out).
    struct Case {
        int total, share, crowd;
        bool spoke;
    };
    std::vector<Case> cases;
    for (auto [t, s] : {std::pair{16, 4}, {8, 2}, {64, 8}})
        for (int k : {t / 2, t, 3 * t})
            for (bool spoke : {false, true})
                cases.push_back({t, s, k, spoke});
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("T %1, S %2, K %3, %4")
                         .arg(c.total)
                         .arg(c.share)
                         .arg(c.crowd)
                         .arg(c.spoke ? "spoke" : "silent")
                         .toStdString());
        Gate gate(c.share, 60000);
        std::vector<std::unique_ptr<Peer>> crowd;
        for (int k = 0; k < c.crowd; ++k)
            crowd.push_back(std::make_unique<Peer>(QStringLiteral("10.1.%1.%2").arg(k / 200).arg(k % 200)));
        QHash<const QTcpSocket *, Peer *> ownerOf;
        QHash<Peer *, int> open; // as each peer sees it
        int pushedOut = 0;
        gate.evicted = [&](QTcpSocket *s) {
            ++pushedOut;
            --open[ownerOf.value(s)];
        };
        // Each step, the next address that has less than its share open opens one.
        int turn = 0;
        auto newcomer = [&] {
            for (int tries = 0; tries < c.crowd; ++tries) {
                Peer *p = crowd[size_t(turn++ % c.crowd)].get();
                if (open[p] >= c.share)
                    continue;
                QTcpSocket *s = p->next();
                ownerOf.insert(s, p);
                if (gate.enter(s, p->key, gate.waitingCount() >= c.total))
                    ++open[p];
                return;
            }
        };
        // The crowd has been at it for a while: each address has opened a few.
        for (int i = 0; i < 4 * std::max(c.total, c.crowd); ++i)
            newcomer();
        ASSERT_EQ(gate.waitingCount(), c.total);

        Peer owner("10.0.0.1");
        QTcpSocket *mine = owner.next();
        ASSERT_TRUE(gate.enter(mine, owner.key, true));
        if (c.spoke)
            gate.setJudging(mine, true);
        const int pushedBefore = pushedOut;
        for (int i = 0; i < 20 * c.total && pushedOut - pushedBefore < c.total; ++i)
            newcomer();
        EXPECT_TRUE(gate.isWaiting(mine));
        EXPECT_EQ(gate.waitingCount(), c.total);
        if (c.crowd > c.total) {
            EXPECT_GE(pushedOut - pushedBefore, c.total);
        }
    }
}

TEST(DoorGate, ANewcomerWaitsInLineForThePlaceOfATextBeingJudged)
{
    // Doors of T places, every place held by a text being judged from a key of its own
    // (addresses or IPv6 /64s), as a crowd that rotates through many addresses keeps
    // them. A newcomer is not refused: it waits in line, and takes the first place that
    // is judged. Without a line the door refuses it, as before.
    struct Case {
        int total, share, line;
        bool v6;
    };
    const Case cases[] = {{16, 4, 64, false}, {16, 4, 64, true}, {8, 2, 3, false}, {16, 4, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("T %1, S %2, line %3, %4").arg(c.total).arg(c.share).arg(c.line).arg(c.v6 ? "IPv6" : "IPv4").toStdString());
        Gate gate(c.share, 60000);
        gate.setLine(c.line);
        int shown = 0; // places held by connections that showed they may stay
        gate.full = [&] { return gate.waitingCount() + shown >= c.total; };
        QList<QTcpSocket *> admitted, evicted;
        gate.admitted = [&](QTcpSocket *s) {
            EXPECT_TRUE(gate.isWaiting(s));
            EXPECT_FALSE(gate.isInLine(s));
            admitted << s;
            gate.setJudging(s, true); // it sent its text at once
        };
        gate.evicted = [&](QTcpSocket *s) { evicted << s; };
        auto key = [&](int i) {
            return c.v6 ? QStringLiteral("fd00:0:0:%1::/64").arg(i, 0, 16) : QStringLiteral("10.2.%1.%2").arg(i / 200).arg(i % 200);
        };
        std::vector<std::unique_ptr<Peer>> crowd;
        for (int i = 0; i < c.total; ++i) {
            crowd.push_back(std::make_unique<Peer>(key(i)));
            ASSERT_TRUE(gate.enter(crowd.back()->next(), crowd.back()->key, false));
            gate.setJudging(crowd.back()->at(0), true);
        }
        // The crowd's next addresses come first; the owner after them.
        std::vector<std::unique_ptr<Peer>> next;
        int lined = 0;
        for (int i = 0; i < 3; ++i) {
            next.push_back(std::make_unique<Peer>(key(c.total + i)));
            const auto entry = gate.arrive(next.back()->next(), next.back()->key, true);
            lined += entry == Gate::Entry::InLine ? 1 : 0;
        }
        Peer owner(c.v6 ? "fd00:0:0:ffff::/64" : "10.0.0.1");
        QTcpSocket *mine = owner.next();
        const auto entry = gate.arrive(mine, owner.key, true);
        if (c.line == 0) {
            EXPECT_EQ(entry, Gate::Entry::Refused);
            EXPECT_EQ(lined, 0);
            EXPECT_TRUE(evicted.isEmpty());
            continue;
        }
        const int room = std::min(c.line, 3);
        EXPECT_EQ(lined, room);
        if (c.line <= 3) {
            // The line is full: refused, and nobody pushed out.
            EXPECT_EQ(entry, Gate::Entry::Refused);
            EXPECT_EQ(gate.inLineCount(), c.line);
            EXPECT_TRUE(evicted.isEmpty());
            continue;
        }
        ASSERT_EQ(entry, Gate::Entry::InLine);
        EXPECT_TRUE(evicted.isEmpty());
        EXPECT_EQ(gate.waitingCount(), c.total);
        EXPECT_EQ(gate.inLineCount(), 4);
        // Nothing is served while every place is still being judged.
        QTest::qWait(50);
        EXPECT_TRUE(admitted.isEmpty());
        // A text is judged: its place goes to the first in line (of newcomers alike, the
        // oldest), and the judged connection gives way.
        gate.setJudging(crowd[5]->at(0), false);
        ASSERT_TRUE(testsupport::waitFor([&] { return !admitted.isEmpty(); }));
        EXPECT_EQ(evicted, QList<QTcpSocket *>{crowd[5]->at(0)});
        EXPECT_EQ(admitted.size(), 1);
        EXPECT_EQ(gate.inLineCount(), 3);
        // One that showed it may stay leaves the gate but keeps its place: nobody is served.
        gate.leave(crowd[6]->at(0));
        ++shown;
        QTest::qWait(50);
        EXPECT_EQ(admitted.size(), 1);
        // Each text judged serves the next in line, until the owner has his place.
        for (int i = 7; i < c.total && !admitted.contains(mine); ++i) {
            gate.setJudging(crowd[size_t(i)]->at(0), false);
            ASSERT_TRUE(testsupport::waitFor([&] { return admitted.size() == i - 5; })) << i;
        }
        EXPECT_TRUE(admitted.contains(mine));
        EXPECT_EQ(gate.waitingCount() + shown, c.total);
        // A place that comes free (one that showed it may stay has gone) serves the line too.
        Peer late(key(c.total + 10));
        ASSERT_EQ(gate.arrive(late.next(), late.key, true), Gate::Entry::InLine);
        const qsizetype out = evicted.size();
        --shown;
        gate.placeFreed();
        ASSERT_TRUE(testsupport::waitFor([&] { return admitted.contains(late.at(0)); }));
        EXPECT_EQ(evicted.size(), out); // nobody had to give way for it
        EXPECT_EQ(gate.inLineCount(), 0);
    }
}

TEST(DoorGate, TheLineKeepsTheShareTheOrderAndTheDeadline)
{
    Gate gate(3, 400);
    gate.setLine(8);
    gate.full = [&] { return true; };
    QList<QTcpSocket *> admitted, expired;
    gate.admitted = [&](QTcpSocket *s) { admitted << s; };
    gate.expired = [&](QTcpSocket *s) {
        EXPECT_FALSE(gate.isWaiting(s));
        expired << s;
    };
    Peer a("10.0.0.1"), b("10.0.0.2"), c("10.0.0.3"), d("10.0.0.4");
    // A door of texts being judged, two from a and two from b.
    for (Peer *p : {&a, &a, &b, &b}) {
        ASSERT_TRUE(gate.enter(p->next(), p->key, false));
        gate.setJudging(p->sockets.back().get(), true);
    }
    // c waits in line, and what it has in line counts as its own: once it holds as many
    // as a and b, nobody would give way to it, and it is refused.
    EXPECT_EQ(gate.arrive(c.next(), c.key, true), Gate::Entry::InLine);
    EXPECT_EQ(gate.arrive(c.next(), c.key, true), Gate::Entry::InLine);
    EXPECT_EQ(gate.arrive(c.next(), c.key, true), Gate::Entry::Refused);
    EXPECT_EQ(gate.waitingFrom(c.key), 2);
    // Its share counts the line too.
    gate.setShare(2);
    EXPECT_EQ(gate.arrive(c.next(), c.key, true), Gate::Entry::Refused);
    EXPECT_EQ(gate.arrive(d.next(), d.key, true), Gate::Entry::InLine);
    EXPECT_EQ(gate.line(), (QList<QTcpSocket *>{c.at(0), c.at(1), d.at(0)}));
    EXPECT_EQ(gate.waitingCount(), 4);
    // Left unserved, those in line are handed back at the deadline like any other.
    ASSERT_TRUE(testsupport::waitFor([&] { return gate.inLineCount() == 0; }));
    EXPECT_TRUE(expired.contains(c.at(0)) && expired.contains(c.at(1)) && expired.contains(d.at(0)));
    EXPECT_TRUE(admitted.isEmpty());
    EXPECT_EQ(gate.waitingFrom(c.key), 0);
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
