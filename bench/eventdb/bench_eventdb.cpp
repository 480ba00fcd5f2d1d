// Speed of the viewer's first page on a large event database: the newest 100 rows of a
// log table of 3 million rows ("ORDER BY TimeCode DESC LIMIT 100"), without and with the
// TimeCode index that the database's open adds, and the time the open takes to build
// the missing indexes.
//
//   bench_eventdb                       3,000,000 rows (QM_BENCH_ROWS=n for another count)
//   bench_eventdb --benchmark_filter=Indexed
#include "common/EventDb.h"
#include "common/EventLogRules.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {

long long rowCount()
{
    const char *env = std::getenv("QM_BENCH_ROWS");
    const long long n = env ? std::atoll(env) : 0;
    return n > 0 ? n : 3000000;
}

void check(int rc, sqlite3 *db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(sqlite3_errmsg(db));
}

// A file with the three tables and no index, its System table filled with rows one
// second apart (the time codes of a busy station's log over about a month).
class Fixture {
public:
    Fixture()
    {
        if (!dir_.isValid())
            throw std::runtime_error("no temporary folder");
        plain_ = dir_.filePath("plain.abs");
        sqlite3 *db = nullptr;
        check(sqlite3_open(QFile::encodeName(plain_).constData(), &db), db);
        check(sqlite3_exec(db, qm::EventDb::schemaSql(), nullptr, nullptr, nullptr), db);
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        sqlite3_stmt *st = nullptr;
        check(sqlite3_prepare_v2(db, "INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (?1, ?2, ?3, ?4)", -1, &st, nullptr), db);
        const QDateTime start(QDate(2024, 1, 1), QTime(0, 0));
        const long long n = rowCount();
        for (long long i = 0; i < n; ++i) {
            // Out of order, as rows of several writers and a moved clock may be.
            const QDateTime when = start.addSecs((i * 7919) % n);
            const QByteArray time = qm::eventlog::storedTime(when).toUtf8();
            const QByteArray code = qm::eventlog::timeCode(when).toUtf8();
            sqlite3_bind_int(st, 1, int(i % 6));
            sqlite3_bind_text(st, 2, time.constData(), int(time.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, "*** Cam 3 motion detected, recording started", -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 4, code.constData(), int(code.size()), SQLITE_TRANSIENT);
            check(sqlite3_step(st), db);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        sqlite3_close(db);
    }
    QString plain() const { return plain_; }
    // A copy of the file without indexes.
    QString copy(const QString &name) const
    {
        const QString to = dir_.filePath(name);
        QFile::remove(to);
        if (!QFile::copy(plain_, to))
            throw std::runtime_error("cannot copy the database");
        return to;
    }

private:
    QTemporaryDir dir_;
    QString plain_;
};

Fixture &fixture()
{
    static std::unique_ptr<Fixture> f;
    if (!f)
        f = std::make_unique<Fixture>();
    return *f;
}

void firstPage(benchmark::State &state, sqlite3 *db)
{
    sqlite3_stmt *st = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT * FROM System ORDER BY TimeCode DESC LIMIT 100", -1, &st, nullptr), db);
    for (auto _ : state) {
        int rows = 0;
        while (sqlite3_step(st) == SQLITE_ROW)
            ++rows;
        sqlite3_reset(st);
        if (rows != 100)
            state.SkipWithError("fewer than 100 rows");
        benchmark::DoNotOptimize(rows);
    }
    sqlite3_finalize(st);
    state.counters["rows"] = double(rowCount());
}

// The table read as it was before the indexes existed: every row is sorted.
void BM_FirstPage_NoIndex(benchmark::State &state)
{
    sqlite3 *db = nullptr;
    check(sqlite3_open_v2(QFile::encodeName(fixture().plain()).constData(), &db, SQLITE_OPEN_READONLY, nullptr), db);
    firstPage(state, db);
    sqlite3_close(db);
}
BENCHMARK(BM_FirstPage_NoIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

// The open of every program adds the indexes once; the first page then reads 100 rows.
void BM_FirstPage_Indexed(benchmark::State &state)
{
    static const QString path = fixture().copy("indexed.abs");
    static qm::EventDb db;
    if (!db.isOpen())
        db.open(path);
    firstPage(state, db.handle());
}
BENCHMARK(BM_FirstPage_Indexed)->Unit(benchmark::kMillisecond);

// What the first open of a large file without indexes costs.
void BM_OpenAddsIndexes(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        const QString path = fixture().copy("open.abs");
        state.ResumeTiming();
        qm::EventDb db;
        db.open(path);
    }
}
BENCHMARK(BM_OpenAddsIndexes)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
