#pragma once
// One log page's rows: the query state of the page (search, order, filter) and the rows
// read so far. Rows are read in pages, each page one complete statement that is
// finalized before it returns, so the viewer never holds a statement open while the
// user scrolls (an open statement stops the writer's WAL checkpoints). Pages are keyed
// on the order column and the rowid, so rows that Quillmoor adds or removes between two
// pages cause no duplicates or gaps.
#include <QAbstractTableModel>
#include <QFont>
#include <QIcon>
#include <QSet>
#include <QStringList>
#include <QVariantList>
#include <QVector>

#include "common/EventDb.h"

namespace annalis {

// A condition with its bound values; every value is bound, never written into the text.
struct Condition {
    QString sql; // empty: no condition
    QVariantList params;
    bool isEmpty() const { return sql.isEmpty(); }
    bool operator==(const Condition &) const = default;
};

// How a grid cell shows its value.
enum class CellKind { Text, Time, TypeIcon, GradeColour };

struct LogColumn {
    QString field;
    QString designTitle;
    CellKind kind = CellKind::Text;
};

// The state of a page's query, as the handlers set it.
struct QueryState {
    Condition base;            // the search (Msg LIKE ?), or none: the whole table
    QString orderColumn;       // one of the table's fields
    bool ascending = false;
    Condition filter;          // the page filter (date range, camera, type, sensor, level)
    bool filtered = false;     // whether the filter is applied
};

class LogModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int PAGE_ROWS = 300;
    static constexpr int RawRole = Qt::UserRole + 1;

    // table: one of the log tables; fields: all its columns (the order columns allowed);
    // columns: the grid's columns.
    LogModel(qm::EventDb &db, QString table, QStringList fields, QVector<LogColumn> columns, QObject *parent = nullptr);

    const QString &table() const { return table_; }
    const QStringList &fields() const { return fields_; }
    const QVector<LogColumn> &columns() const { return columns_; }

    QueryState &state() { return state_; }
    const QueryState &state() const { return state_; }
    // Whether field may be an order column (a fixed list: the table's own fields).
    bool canOrderBy(const QString &field) const { return fields_.contains(field); }

    // Runs the query again from its first page. Throws qm::EventDbError; the rows shown
    // before stay then.
    void reopen();
    // Shows no rows (a page that cannot be read from a damaged file).
    void clear();
    // The statements (without their LIMIT) of one page after the given key (none: the
    // first page), run in turn until the page is full: rows with a value, then those without (NULL sorts
    // below every value), or the other way round going up. Each keeps the order
    // column's index usable.
    struct Statement {
        QString sql;
        QVariantList params;
    };
    QVector<Statement> pageStatements(bool afterKey, const QVariant &keyValue, qint64 keyRowid) const;

    // Column titles: the text and whether it is bold.
    QString title(int column) const { return titles_.value(column); }
    void setTitle(int column, const QString &text);
    bool titleBold(int column) const { return column == boldColumn_; }
    void setBoldColumn(int column);

    qint64 rowId(int row) const { return rows_.value(row).rowid; }
    QVariant value(int row, const QString &field) const;
    // The rows read so far hold the rowid.
    int rowOf(qint64 rowid) const;
    // The rows (of those read so far) that hold these rowids.
    QVector<int> rowsOf(const QList<qint64> &rowids) const;
    int rowsRead() const { return int(rows_.size()); }
    bool atEnd() const { return atEnd_; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;
    // Reads every row not read yet, in one insertion.
    void fetchAll();

    // How the Time column's stored text is shown.
    static QString showTime(const QVariant &stored);
    static QColor gradeColour(const QVariant &grade);
    static QIcon typeIcon(const QString &type);

signals:
    void reopened();
    // Reading more rows failed; the list ends there until the next reopen.
    void readFailed(const QString &error);

private:
    struct Row {
        qint64 rowid;
        QVariantList values; // in fields_ order
    };
    QVector<Row> readPage(bool afterKey, const QVariant &keyValue, qint64 keyRowid) const;
    Statement statement(const QString &keyCondition, const QVariantList &keyParams) const;

    qm::EventDb &db_;
    QString table_;
    QStringList fields_;
    QVector<LogColumn> columns_;
    QVector<int> columnField_; // grid column -> index into fields_
    QStringList titles_;
    int boldColumn_ = -1;
    QueryState state_;
    QVector<Row> rows_;
    bool atEnd_ = true;
    int orderField_ = 0;
};

} // namespace annalis
