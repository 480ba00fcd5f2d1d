// The page reader of the event-database repair, on any bytes: a database file, followed
// by its -wal where one begins (the log's magic number at a multiple of 512 bytes, as a
// seed made with "cat Log.abs Log.abs-wal" has it). It reads without fault, reports no
// negative count, gives every row the columns of its table with values inside the
// buffers; the column-list reader takes the same bytes as a statement.
#include "common/DbPageScan.h"
#include "common/EventDb.h"

#include <QStringList>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool walMagic(const uint8_t *p)
{
    return p[0] == 0x37 && p[1] == 0x7f && p[2] == 0x06 && (p[3] == 0x82 || p[3] == 0x83);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t split = size;
    for (size_t at = 512; at + 4 <= size; at += 512)
        if (walMagic(data + at)) {
            split = at;
            break;
        }
    const auto &columns = qm::pagescan::tableColumns();
    qint64 rows = 0;
    const auto rep = qm::pagescan::scanEventBytes(
        data, qint64(split), split < size ? data + split : nullptr, qint64(size - split),
        [&](int table, qint64, const QVector<qm::pagescan::Value> &values) {
            check(table >= 0 && table < columns.size() && values.size() == columns[table].size());
            for (const auto &v : values) {
                check(v.size >= 0);
                if (v.kind == qm::pagescan::Value::Text || v.kind == qm::pagescan::Value::Blob) {
                    // Every byte is read: the sanitizer sees one outside its buffer.
                    volatile unsigned sum = 0;
                    for (int i = 0; i < v.size; ++i)
                        sum = sum + uchar(v.data[i]);
                }
            }
            ++rows;
            return true;
        });
    check(rep.opened && rep.unreadable >= 0);
    check(rep.pageSize == 0 || (rep.pageSize >= 512 && rep.pageSize <= 65536));
    check(rep.pageSize != 0 || rows == 0);

    QStringList names;
    int rowid = -2;
    const QByteArray sql(reinterpret_cast<const char *>(data), qsizetype(qMin<size_t>(size, 1 << 16)));
    if (qm::pagescan::columnsOfCreateTable(sql, &names, &rowid))
        check(!names.isEmpty() && names.size() <= 2000 && rowid >= -1 && rowid < names.size());
    else
        check(names.isEmpty() && rowid == -1);
    return 0;
}
