// Speed of the viewer's log pages on a large event database: the first page of each grid
// newest first and sorted by each of its columns (both ways), a page deep down the list,
// a search that finds nothing, and the first-run indexes (time and how much the file
// grows). The file holds 3 million rows in System and Camera and a tenth of that in
// Sensor (QM_BENCH_ROWS=n for another count), with the indexes every program's open adds.
// The upkeep: compacting the file, and a clear of about a million rows, each with its
// total time and its longest single hold of the write lock (what Quillmoor waits for).
//
//   bench_annalis
//   bench_annalis --benchmark_filter=FirstPage
#include "LogModel.h"
#include "Upkeep.h"
#include "ViewerIndexes.h"
#include "common/EventDb.h"
#include "common/EventLogRules.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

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

// Rows one second apart over about a month, written out of order as several writers and
// a moved clock may leave them.
void fill(sqlite3 *db, const char *sql, long long n, const std::function<void(sqlite3_stmt *, long long, const QByteArray &,
                                                                                const QByteArray &)> &bind)
{
    sqlite3_stmt *st = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db);
    const QDateTime start(QDate(2024, 1, 1), QTime(0, 0));
    for (long long i = 0; i < n; ++i) {
        const QDateTime when = start.addSecs((i * 7919) % n);
        bind(st, i, qm::eventlog::storedTime(when).toUtf8(), qm::eventlog::timeCode(when).toUtf8());
        check(sqlite3_step(st), db);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}

class Fixture {
public:
    Fixture()
    {
        if (!dir_.isValid())
            throw std::runtime_error("no temporary folder");
        path_ = dir_.filePath("Log.abs");
        // The rows first, then the indexes of the open: far quicker than filling indexes.
        sqlite3 *db = nullptr;
        check(sqlite3_open(QFile::encodeName(path_).constData(), &db), db);
        check(sqlite3_exec(db, qm::EventDb::schemaSql(), nullptr, nullptr, nullptr), db);
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        const long long n = rowCount();
        static const char *const messages[] = {"*** Cam %1 motion detected, recording started", "- Cam %1 connected",
                                               "** Cam %1 connection lost", "***** Sensor %1 alarm", "* FTP upload of cam %1 done"};
        fill(db, "INSERT INTO System (Grade, Time, Msg, TimeCode) VALUES (?1, ?2, ?3, ?4)", n,
             [](sqlite3_stmt *st, long long i, const QByteArray &time, const QByteArray &code) {
                 const QByteArray msg = QString::fromLatin1(messages[i % 5]).arg(i % 16).toUtf8();
                 sqlite3_bind_int(st, 1, int(i % 6));
                 sqlite3_bind_text(st, 2, time.constData(), int(time.size()), SQLITE_TRANSIENT);
                 sqlite3_bind_text(st, 3, msg.constData(), int(msg.size()), SQLITE_TRANSIENT);
                 sqlite3_bind_text(st, 4, code.constData(), int(code.size()), SQLITE_TRANSIENT);
             });
        fill(db, "INSERT INTO Camera (Time, TimeCode, Camera, Type, File) VALUES (?1, ?2, ?3, ?4, ?5)", n,
             [](sqlite3_stmt *st, long long i, const QByteArray &time, const QByteArray &code) {
                 const QByteArray cam = QByteArray::number(i % 16);
                 const QByteArray file = "/home/user/store/video/V" + cam + "_" + code.mid(2, 6) + "_" + code.mid(8) + ".avi";
                 sqlite3_bind_text(st, 1, time.constData(), int(time.size()), SQLITE_TRANSIENT);
                 sqlite3_bind_text(st, 2, code.constData(), int(code.size()), SQLITE_TRANSIENT);
                 sqlite3_bind_text(st, 3, cam.constData(), int(cam.size()), SQLITE_TRANSIENT);
                 sqlite3_bind_text(st, 4, i % 4 ? "M" : "P", 1, SQLITE_STATIC);
                 sqlite3_bind_text(st, 5, file.constData(), int(file.size()), SQLITE_TRANSIENT);
             });
        fill(db, "INSERT INTO Sensor (Time, TimeCode, Sid, Sname, Remarks) VALUES (?1, ?2, ?3, ?4, ?5)", n / 10,
             [](sqlite3_stmt *st, long long i, const QByteArray &time, const QByteArray &code) {
                 const QByteArray sid = QByteArray::number(i % 8);
                 const QByteArray name = "Sensor " + sid;
                 sqlite3_bind_text(st, 1, time.constData(), int(time.size()), SQLITE_TRANSIENT);
                 sqlite3_bind_text(st, 2, code.constData(), int(code.size()), SQLITE_TRANSIENT);
                 sqlite3_bind_text(st, 3, sid.constData(), int(sid.size()), SQLITE_TRANSIENT);
                 sqlite3_bind_text(st, 4, name.constData(), int(name.size()), SQLITE_TRANSIENT);
                 sqlite3_bind_text(st, 5, i % 2 ? "opened" : "closed", -1, SQLITE_STATIC);
             });
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
        sqlite3_close(db);
        qm::EventDb withIndexes;
        withIndexes.open(path_);
        withIndexes.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    QString path() const { return path_; }
    QString copy(const QString &name) const
    {
        const QString to = dir_.filePath(name);
        QFile::remove(to);
        if (!QFile::copy(path_, to))
            throw std::runtime_error("cannot copy the database");
        return to;
    }

private:
    QTemporaryDir dir_;
    QString path_;
};

Fixture &fixture()
{
    static std::unique_ptr<Fixture> f;
    if (!f)
        f = std::make_unique<Fixture>();
    return *f;
}

// The viewer's database with its first-run indexes made, shared by the page benchmarks.
qm::EventDb &indexedDb()
{
    static qm::EventDb db;
    if (!db.isOpen()) {
        db.open(fixture().copy("indexed.abs"));
        if (annalis::indexesMissing(db))
            annalis::createIndexes(db);
    }
    return db;
}

struct Grid {
    const char *table;
    QStringList fields;
    QStringList columns;
};
const Grid GRIDS[] = {
    {"Camera", {"Time", "TimeCode", "Camera", "Type", "File"}, {"TimeCode", "Type", "Time", "Camera"}},
    {"System", {"Grade", "Time", "Msg", "TimeCode"}, {"TimeCode", "Grade", "Time", "Msg"}},
    {"Sensor", {"Time", "TimeCode", "Sid", "Sname", "Remarks"}, {"TimeCode", "Time", "Sid", "Sname", "Remarks"}},
};

std::unique_ptr<annalis::LogModel> model(const Grid &g)
{
    QVector<annalis::LogColumn> cols;
    for (const QString &f : g.fields)
        cols.append({f, f, annalis::CellKind::Text});
    return std::make_unique<annalis::LogModel>(indexedDb(), QString::fromLatin1(g.table), g.fields, cols);
}

// The first page in one order: what a title click or the full log waits for.
void BM_FirstPage(benchmark::State &state, int grid, const QString &column, bool ascending)
{
    auto m = model(GRIDS[grid]);
    m->state().orderColumn = column;
    m->state().ascending = ascending;
    for (auto _ : state) {
        m->reopen();
        if (m->rowCount() != annalis::LogModel::PAGE_ROWS)
            state.SkipWithError("short page");
    }
}

// The tenth page: pages are keyed, so a page deep down costs what the first does.
void BM_TenthPage(benchmark::State &state, int grid, const QString &column, bool ascending)
{
    auto m = model(GRIDS[grid]);
    m->state().orderColumn = column;
    m->state().ascending = ascending;
    for (auto _ : state) {
        state.PauseTiming();
        m->reopen();
        for (int i = 0; i < 8; ++i)
            m->fetchMore({});
        state.ResumeTiming();
        m->fetchMore({});
        if (m->rowCount() != 10 * annalis::LogModel::PAGE_ROWS)
            state.SkipWithError("short page");
    }
}

// A search that finds nothing reads every message once.
void BM_SearchFindsNothing(benchmark::State &state)
{
    auto m = model(GRIDS[1]);
    m->state().base = {QStringLiteral("Msg LIKE ?"), {QStringLiteral("%no such text%")}};
    m->state().orderColumn = QStringLiteral("Time");
    for (auto _ : state) {
        m->reopen();
        if (m->rowCount() != 0)
            state.SkipWithError("found rows");
    }
}
BENCHMARK(BM_SearchFindsNothing)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first-run indexes on a file that has only the indexes of the open.
void BM_FirstRunIndexes(benchmark::State &state)
{
    qint64 before = 0, after = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString path = fixture().copy("firstrun.abs");
        qm::EventDb db;
        db.open(path);
        before = QFileInfo(path).size();
        state.ResumeTiming();
        const QString failure = annalis::createIndexes(db);
        state.PauseTiming();
        if (!failure.isEmpty())
            state.SkipWithError(failure.toUtf8().constData());
        db.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        after = QFileInfo(path).size();
        state.ResumeTiming();
    }
    state.counters["grown_MB"] = double(after - before) / (1024.0 * 1024.0);
}
BENCHMARK(BM_FirstRunIndexes)->Unit(benchmark::kMillisecond)->Iterations(1);

// Compacting the whole file after a tenth of its rows went: VACUUM holds the write lock
// from start to end.
void BM_Compact(benchmark::State &state)
{
    annalis::CompactResult r;
    for (auto _ : state) {
        state.PauseTiming();
        const QString path = fixture().copy("compact.abs");
        {
            qm::EventDb db;
            db.open(path);
            db.exec(QStringLiteral("DELETE FROM System WHERE rowid % 10 = 0"));
            db.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        }
        state.ResumeTiming();
        r = annalis::compactFile(path, {}, {});
        if (!r.compacted)
            state.SkipWithError(r.error.toUtf8().constData());
    }
    state.counters["longest_hold_ms"] = double(r.holdMs);
    state.counters["before_MB"] = double(r.sizeBefore) / (1024.0 * 1024.0);
    state.counters["after_MB"] = double(r.sizeAfter) / (1024.0 * 1024.0);
}
BENCHMARK(BM_Compact)->Unit(benchmark::kMillisecond)->Iterations(1);

// Clearing the oldest rows of all three tables: about a million rows at the full count.
void BM_ClearMillion(benchmark::State &state)
{
    annalis::ClearResult r;
    // System and camera rows are a second apart from 1 January, sensor rows (a tenth as
    // many) too: a cut-off 7/60 of the count in takes about a million of 3 million rows.
    const qint64 seconds = rowCount() * 7 / 60;
    const QString cut = annalis::timeCodeOf(QDateTime(QDate(2024, 1, 1), QTime(0, 0)).addSecs(seconds));
    for (auto _ : state) {
        state.PauseTiming();
        const QString path = fixture().copy("clear.abs");
        qm::EventDb db;
        db.open(path);
        state.ResumeTiming();
        r = annalis::clearOlderThan(db, cut);
    }
    state.counters["rows"] = double(r.sensorRows + r.systemRows + r.cameraRows);
    state.counters["longest_hold_ms"] = double(r.longestHoldMs);
}
BENCHMARK(BM_ClearMillion)->Unit(benchmark::kMillisecond)->Iterations(1);

void registerPages()
{
    for (int g = 0; g < 3; ++g)
        for (const QString &col : GRIDS[g].columns)
            for (bool asc : {false, true}) {
                const std::string name = std::string(GRIDS[g].table) + "/" + col.toStdString() + (asc ? "/up" : "/down");
                benchmark::RegisterBenchmark(("BM_FirstPage/" + name).c_str(), BM_FirstPage, g, col, asc)
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(3);
                if (col == "TimeCode" || col == "Msg")
                    benchmark::RegisterBenchmark(("BM_TenthPage/" + name).c_str(), BM_TenthPage, g, col, asc)
                        ->Unit(benchmark::kMillisecond)
                        ->Iterations(3);
            }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    registerPages();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
