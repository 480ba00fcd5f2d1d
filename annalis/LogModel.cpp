/*
 * Serves one log table to a grid in pages of PAGE_ROWS rows. reopen builds a SELECT from the
 * search, the applied filter and the order column, then reads the first page. fetchMore and
 * fetchAll read on from the last row held, keyed on its order value and rowid. data turns each
 * stored value into text, a local time, an icon or a grade colour. The handlers set state() before
 * calling reopen. A read error while scrolling ends the list and emits readFailed until the next
 * reopen.
 */
#include "LogModel.h"

#include <QDateTime>
#include <QHash>
#include <QLocale>
#include <QPainter>
#include <QPixmap>

#include "common/EventLogRules.h"

namespace annalis {

namespace {
QString quoted(const QString &identifier) { return '"' + identifier + '"'; }
} // namespace

LogModel::LogModel(qm::EventDb &db, QString table, QStringList fields, QVector<LogColumn> columns, QObject *parent)
    : QAbstractTableModel(parent), db_(db), table_(std::move(table)), fields_(std::move(fields)), columns_(std::move(columns))
{
    for (const LogColumn &c : columns_) {
        // A grid column whose field is not in fields_ maps to -1, and data shows an empty cell for
        // it.
        columnField_ << int(fields_.indexOf(c.field));
        titles_ << c.designTitle;
    }
    // With ascending false by default, a new page lists the newest TimeCode first.
    state_.orderColumn = QStringLiteral("TimeCode");
}

// Each part sits in its own parentheses before the AND, so an OR inside the search cannot widen
// the filter. The parameters are appended in the same order as their placeholders: base, filter,
// key. The rowid tiebreak runs in the same direction as the order column, so every row has a
// unique place, and the key conditions below depend on that.
LogModel::Statement LogModel::statement(const QString &keyCondition, const QVariantList &keyParams) const
{
    QStringList where;
    QVariantList params;
    if (!state_.base.isEmpty()) {
        where << '(' + state_.base.sql + ')';
        params += state_.base.params;
    }
    // The filter stays in the state while filtered is off, so turning it back on needs no
    // rebuilding.
    if (state_.filtered && !state_.filter.isEmpty()) {
        where << '(' + state_.filter.sql + ')';
        params += state_.filter.params;
    }
    if (!keyCondition.isEmpty()) {
        where << '(' + keyCondition + ')';
        params += keyParams;
    }
    QStringList cols;
    for (const QString &f : fields_)
        cols << quoted(f);
    const QString dir = state_.ascending ? QStringLiteral("ASC") : QStringLiteral("DESC");
    const QString sql = QStringLiteral("SELECT rowid, %1 FROM %2%3 ORDER BY %4 %5, rowid %5")
                            .arg(cols.join(", "), quoted(table_), where.isEmpty() ? QString() : " WHERE " + where.join(" AND "),
                                 quoted(state_.orderColumn), dir);
    return {sql, params};
}

// Example, going down after a row with value V and rowid 42: first the rows with (value, rowid)
// below (V, 42), then every NULL row, since NULL sorts below all values. If the key row's value is
// NULL, the page is already inside the NULL rows, so only NULL rows with rowid below 42 are left.
// Going up, the NULLs come first, and a non-NULL key has already passed them all.
QVector<LogModel::Statement> LogModel::pageStatements(bool afterKey, const QVariant &keyValue, qint64 keyRowid) const
{
    if (!afterKey)
        return {statement({}, {})};
    const QString col = quoted(state_.orderColumn);
    const QString isNull = col + " IS NULL", notNull = col + " IS NOT NULL";
    if (!state_.ascending) {
        // Going down: the rows with a value after the key, then every row without one.
        if (keyValue.isNull())
            return {statement(isNull + " AND rowid < ?", {keyRowid})};
        return {statement(QStringLiteral("(%1, rowid) < (?, ?)").arg(col), {keyValue, keyRowid}),
                statement(isNull, {})};
    }
    // Going up: the rows without a value come first.
    if (keyValue.isNull())
        return {statement(isNull + " AND rowid > ?", {keyRowid}), statement(notNull, {})};
    return {statement(QStringLiteral("(%1, rowid) > (?, ?)").arg(col), {keyValue, keyRowid})};
}

QVector<LogModel::Row> LogModel::readPage(bool afterKey, const QVariant &keyValue, qint64 keyRowid) const
{
    QVector<Row> out;
    // Each statement gets a LIMIT of the rows still missing. If the first statement returns 120
    // rows, the second runs with LIMIT 180. A full page stops the loop before a LIMIT 0 statement
    // is run. Column 0 is the rowid; the rest follow fields_.
    for (const Statement &st : pageStatements(afterKey, keyValue, keyRowid)) {
        // Only as many rows as the page still lacks.
        for (const QVariantList &r : db_.query(st.sql + QStringLiteral(" LIMIT %1").arg(PAGE_ROWS - out.size()), st.params))
            out.append({r.value(0).toLongLong(), r.mid(1)});
        if (out.size() >= PAGE_ROWS)
            break;
    }
    return out;
}

void LogModel::clear()
{
    beginResetModel();
    rows_.clear();
    // With atEnd_ set, canFetchMore is false, so the view asks for nothing more.
    atEnd_ = true;
    endResetModel();
    emit reopened();
}

void LogModel::reopen()
{
    // An order column that is not one of the table's fields falls back to TimeCode before it is
    // quoted into the SQL.
    if (!canOrderBy(state_.orderColumn))
        state_.orderColumn = QStringLiteral("TimeCode");
    orderField_ = int(fields_.indexOf(state_.orderColumn));
    // The page is read before the reset begins, so a throwing read leaves the rows shown before
    // untouched.
    QVector<Row> first = readPage(false, {}, 0);
    beginResetModel();
    // A short first page means the table holds no more rows. Exactly 300 rows leaves atEnd_ false,
    // and one later fetch then returns nothing.
    atEnd_ = first.size() < PAGE_ROWS;
    rows_ = std::move(first);
    endResetModel();
    emit reopened();
}

bool LogModel::canFetchMore(const QModelIndex &parent) const { return !parent.isValid() && !atEnd_; }

void LogModel::fetchMore(const QModelIndex &parent)
{
    // An empty list has no last row to key on, so nothing more is read.
    if (parent.isValid() || atEnd_ || rows_.isEmpty())
        return;
    const Row &last = rows_.last();
    QVector<Row> more;
    try {
        more = readPage(true, last.values.value(orderField_), last.rowid);
    } catch (const qm::EventDbError &e) {
        // The view asks for more rows while it paints; a busy or failing file ends the
        // list here until the next reopen.
        atEnd_ = true;
        emit readFailed(QString::fromUtf8(e.what()));
        return;
    }
    atEnd_ = more.size() < PAGE_ROWS;
    if (more.isEmpty())
        return;
    // Example: with 300 rows held and 300 read, rows 300 to 599 are inserted.
    beginInsertRows({}, int(rows_.size()), int(rows_.size() + more.size() - 1));
    rows_ += more;
    endInsertRows();
}

// Pages are keyed one after another on each page's last row and gathered first, so the view sees a
// single insertion. Example: 1000 rows beyond the 300 held are read as 300, 300, 300 and 100, and
// the loop stops on the short page.
void LogModel::fetchAll()
{
    if (atEnd_ || rows_.isEmpty())
        return;
    QVector<Row> more;
    qint64 keyRowid = rows_.last().rowid;
    QVariant keyValue = rows_.last().values.value(orderField_);
    QString error;
    for (;;) {
        QVector<Row> page;
        try {
            page = readPage(true, keyValue, keyRowid);
        } catch (const qm::EventDbError &e) {
            // The rows read before the failure are kept; the list ends there.
            error = QString::fromUtf8(e.what());
            break;
        }
        const bool last = page.size() < PAGE_ROWS;
        if (!page.isEmpty()) {
            keyRowid = page.last().rowid;
            keyValue = page.last().values.value(orderField_);
            more += std::move(page);
        }
        if (last)
            break;
    }
    // atEnd_ is set even after an error, so the view does not retry a failing file while it
    // paints.
    atEnd_ = true;
    if (!more.isEmpty()) {
        beginInsertRows({}, int(rows_.size()), int(rows_.size() + more.size() - 1));
        rows_ += std::move(more);
        endInsertRows();
    }
    if (!error.isEmpty())
        emit readFailed(error);
}

void LogModel::setTitle(int column, const QString &text)
{
    if (column < 0 || column >= titles_.size())
        return;
    titles_[column] = text;
    emit headerDataChanged(Qt::Horizontal, column, column);
}

void LogModel::setBoldColumn(int column)
{
    boldColumn_ = column;
    // The whole header is refreshed because the previously bold title changes too; -1 makes no
    // title bold.
    if (!titles_.isEmpty())
        emit headerDataChanged(Qt::Horizontal, 0, int(titles_.size()) - 1);
}

QVariant LogModel::value(int row, const QString &field) const
{
    const int f = int(fields_.indexOf(field));
    if (row < 0 || row >= rows_.size() || f < 0)
        return {};
    return rows_[row].values.value(f);
}

int LogModel::rowOf(qint64 rowid) const
{
    // A linear scan over the rows read so far; a row not read yet gives -1.
    for (int i = 0; i < rows_.size(); ++i)
        if (rows_[i].rowid == rowid)
            return i;
    return -1;
}

QVector<int> LogModel::rowsOf(const QList<qint64> &rowids) const
{
    // The rowid-to-row map is built once, so a large selection costs one pass rather than one scan
    // per id. Ids not read yet are skipped.
    QHash<qint64, int> at;
    at.reserve(rows_.size());
    for (int i = 0; i < rows_.size(); ++i)
        at.insert(rows_[i].rowid, i);
    QVector<int> out;
    for (qint64 id : rowids) {
        const auto it = at.constFind(id);
        if (it != at.constEnd())
            out << *it;
    }
    return out;
}

int LogModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(rows_.size()); }
int LogModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(columns_.size()); }

Qt::ItemFlags LogModel::flags(const QModelIndex &index) const
{
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

QString LogModel::showTime(const QVariant &stored)
{
    // Tries the event log's stored format, then ISO; text that is neither is shown as stored.
    const QString text = stored.toString();
    QDateTime t = qm::eventlog::fromStoredTime(text);
    if (!t.isValid())
        t = QDateTime::fromString(text, Qt::ISODate);
    if (!t.isValid())
        return text;
    // The user's short date with a four-digit year, and the time with seconds.
    QString dateFormat = QLocale().dateFormat(QLocale::ShortFormat);
    // A short format "dd/MM/yy" becomes "dd/MM/yyyy"; a format that already has "yyyy" is left
    // alone, so it never grows to eight y's.
    if (!dateFormat.contains(QLatin1String("yyyy")))
        dateFormat.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    return QLocale().toString(t.date(), dateFormat) + ' ' + t.time().toString(QStringLiteral("HH:mm:ss"));
}

QColor LogModel::gradeColour(const QVariant &grade)
{
    bool ok = false;
    // The text is trimmed, so " 3" is grade 3. Values outside 0 to 5, and non-numbers, give an
    // invalid colour and no cell background.
    const int g = grade.toString().trimmed().toInt(&ok);
    if (!ok || g < 0 || g > 5)
        return {};
    return QColor::fromRgb(qm::eventlog::gradeRule(g).rgb);
}

QIcon LogModel::typeIcon(const QString &type)
{
    // A film strip for recordings, a framed landscape for pictures.
    static const QIcon recording = [] {
        QPixmap pm(16, 16);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.fillRect(1, 3, 14, 10, QColor(40, 40, 40));
        p.setPen(Qt::white);
        for (int x = 2; x < 15; x += 3) {
            p.drawPoint(x, 4);
            p.drawPoint(x, 11);
        }
        p.fillRect(4, 6, 8, 4, QColor(120, 170, 255));
        return QIcon(pm);
    }();
    static const QIcon picture = [] {
        QPixmap pm(16, 16);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setPen(QColor(60, 60, 60));
        p.setBrush(QColor(170, 220, 255));
        p.drawRect(1, 2, 13, 11);
        p.setBrush(QColor(60, 150, 60));
        p.setPen(Qt::NoPen);
        p.drawPolygon(QPolygon({QPoint(2, 12), QPoint(6, 6), QPoint(10, 12)}));
        p.setBrush(QColor(255, 200, 0));
        p.drawEllipse(QPoint(11, 5), 2, 2);
        return QIcon(pm);
    }();
    // M and R get the recording icon and P the picture icon; any other type gets no icon.
    if (type == QLatin1String("M") || type == QLatin1String("R"))
        return recording;
    if (type == QLatin1String("P"))
        return picture;
    return {};
}

QVariant LogModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rows_.size() || index.column() >= columns_.size())
        return {};
    const int f = columnField_[index.column()];
    const QVariant v = f >= 0 ? rows_[index.row()].values.value(f) : QVariant();
    const CellKind kind = columns_[index.column()].kind;
    switch (role) {
    // RawRole returns the stored value with no formatting applied.
    case RawRole: return v;
    case Qt::DisplayRole:
        // Icon and grade columns show no text; their value appears only as the decoration or the
        // background.
        if (kind == CellKind::TypeIcon || kind == CellKind::GradeColour)
            return {};
        if (kind == CellKind::Time)
            return showTime(v);
        return v.toString();
    case Qt::DecorationRole:
        if (kind == CellKind::TypeIcon) {
            const QIcon icon = typeIcon(v.toString());
            if (!icon.isNull())
                return icon;
        }
        return {};
    case Qt::BackgroundRole:
        if (kind == CellKind::GradeColour) {
            const QColor c = gradeColour(v);
            if (c.isValid())
                return c;
        }
        return {};
    default: return {};
    }
}

QVariant LogModel::headerData(int section, Qt::Orientation o, int role) const
{
    // Vertical headers and sections outside the titles go to the base class. Only the horizontal
    // titles are held here.
    if (o != Qt::Horizontal || section < 0 || section >= titles_.size())
        return QAbstractTableModel::headerData(section, o, role);
    if (role == Qt::DisplayRole)
        return titles_[section];
    if (role == Qt::FontRole) {
        QFont f;
        f.setBold(section == boldColumn_);
        return f;
    }
    return {};
}

} // namespace annalis
