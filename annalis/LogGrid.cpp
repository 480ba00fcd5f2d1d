#include "LogGrid.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>

#include "LogModel.h"

namespace annalis {

TDBGrid::TDBGrid(QWidget *parent) : QTableView(parent)
{
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    setIconSize(QSize(16, 16));
    verticalHeader()->setDefaultSectionSize(18);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setSortingEnabled(false);
    // Tab and Shift+Tab go on to the window's next and previous controls; the arrows,
    // Home, End and the page keys move within the grid.
    setTabKeyNavigation(false);
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &TDBGrid::titleClicked);
}

void TDBGrid::setLogModel(LogModel *model)
{
    model_ = model;
    setModel(model);
    // Keep the selected rows, by rowid, over a reopen.
    auto kept = std::make_shared<QList<qint64>>();
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, [this, kept] { *kept = selectedRowIds(); });
    connect(model, &QAbstractItemModel::modelReset, this, [this, kept] {
        // A query run again starts at its first row.
        scrollToTop();
        selectRowIds(*kept);
        kept->clear();
    });
}

QList<qint64> TDBGrid::selectedRowIds() const
{
    QList<qint64> out;
    if (!model_ || !selectionModel())
        return out;
    QModelIndexList rows = selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    for (const QModelIndex &i : rows)
        out << model_->rowId(i.row());
    return out;
}

void TDBGrid::selectRowIds(const QList<qint64> &rowids)
{
    if (!model_ || !selectionModel() || rowids.isEmpty())
        return;
    QItemSelection sel;
    for (int r : model_->rowsOf(rowids))
        sel.select(model_->index(r, 0), model_->index(r, model_->columnCount() - 1));
    selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
}

QModelIndex TDBGrid::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    // Ctrl+End goes to the last row of the table, not of the rows read so far.
    if (action == MoveEnd && (modifiers & Qt::ControlModifier) && model_ && !model_->atEnd()) {
        if (readAll_)
            readAll_();
        else
            model_->fetchAll();
    }
    return QTableView::moveCursor(action, modifiers);
}

void TDBGrid::keyPressEvent(QKeyEvent *event)
{
    // Ctrl+Tab and Ctrl+Shift+Tab leave the grid as Tab and Shift+Tab do.
    const bool tab = event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab;
    if (tab && (event->modifiers() & Qt::ControlModifier)) {
        const bool forward = event->key() == Qt::Key_Tab && !(event->modifiers() & Qt::ShiftModifier);
        if (focusNextPrevChild(forward)) {
            event->accept();
            return;
        }
    }
    QTableView::keyPressEvent(event);
}

QRect TDBGrid::titleRect(int column) const
{
    const QHeaderView *h = horizontalHeader();
    return QRect(h->sectionViewportPosition(column), 0, h->sectionSize(column), h->height());
}

} // namespace annalis
