#pragma once
// The data grid of a log page: read-only, whole rows selected, several rows at once,
// with clickable column titles.
#include <QTableView>
#include <functional>

namespace annalis {

class LogModel;

class TDBGrid : public QTableView {
    Q_OBJECT
public:
    explicit TDBGrid(QWidget *parent = nullptr);
    void setLogModel(LogModel *model);
    LogModel *logModel() const { return model_; }

    // The rowids of the selected rows, in row order.
    QList<qint64> selectedRowIds() const;
    // Selects the rows read so far that hold these rowids.
    void selectRowIds(const QList<qint64> &rowids);
    // Where column's title is drawn, for a click.
    QRect titleRect(int column) const;
    // How the rows not read yet are read before Ctrl+End goes to the last row (the form
    // shows its busy panel meanwhile); unset: they are read without it.
    void setReadAll(std::function<void()> readAll) { readAll_ = std::move(readAll); }

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void keyPressEvent(QKeyEvent *event) override;

signals:
    void titleClicked(int column);

private:
    LogModel *model_ = nullptr;
    std::function<void()> readAll_;
};

} // namespace annalis
