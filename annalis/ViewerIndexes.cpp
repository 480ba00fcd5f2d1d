/*
 * Builds and runs the viewer's index statements in order, with the IDX marker table last, so the
 * marker exists only when every index before it was made.
 */
#include "ViewerIndexes.h"

namespace annalis {

QStringList indexStatements()
{
    QStringList out;
    const struct {
        const char *table;
        const char *column;
    } columns[] = {{"Camera", "Type"}, {"Camera", "Camera"}, {"System", "Msg"}, {"System", "Grade"},
                   {"Sensor", "Sid"},  {"Sensor", "Sname"},  {"Sensor", "Remarks"}};
    // Each pair gives an index named Table_Column, e.g. Camera_Type on Camera (Type), and IF NOT
    // EXISTS lets a rerun after a failure pass over the ones already made.
    for (const auto &c : columns)
        out << QStringLiteral("CREATE INDEX IF NOT EXISTS \"%1_%2\" ON \"%1\" (\"%2\")").arg(QLatin1String(c.table), QLatin1String(c.column));
    out << QStringLiteral("CREATE TABLE IF NOT EXISTS IDX (ID INTEGER PRIMARY KEY AUTOINCREMENT, DayInstall DATE, DayLast DATE)");
    return out;
}

bool indexesMissing(qm::EventDb &db)
{
    return db.query(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'IDX'")).isEmpty();
}

QString createIndexes(qm::EventDb &db)
{
    for (const QString &sql : indexStatements()) {
        try {
            db.exec(sql);
        } catch (const qm::EventDbError &e) {
            return QString::fromUtf8(e.what());
        }
    }
    return {};
}

} // namespace annalis
