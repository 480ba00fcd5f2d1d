/*
 * A fixed grid of one-digit cells (each starts at "9") drawn by its own delegate, which either
 * paints the digits on a dark ground or lets a picture show through each cell, with the digit
 * coloured by cellChanged. An edit takes one digit, writes it into the cell's item and reports it
 * through cellTyped. A left click on a cell, or an arrow key that moves the current cell, reports
 * that cell through cellChosen. cellText and setCellText take the column first and the row second,
 * the reverse of the table's own item(row, col).
 */
#include "MotionGridEditor.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QStyledItemDelegate>

namespace qm::camset {

namespace {

const QColor GridBackground(0x20, 0x20, 0x20);
const QColor GridDigits(0x80, 0x80, 0x80);

class CellDelegate : public QStyledItemDelegate {
public:
    explicit CellDelegate(MotionGridEditor *grid) : QStyledItemDelegate(grid), grid_(grid) {}

    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QRect r = option.rect;
        const QString text = index.data().toString();
        if (!grid_->pictureShown()) {
            p->fillRect(r, GridBackground);
            p->setPen(GridDigits);
            p->drawText(r, Qt::AlignCenter, text);
            return;
        }
        // The picture shows through the cell; the digit tells whether it changed.
        if (const QImage *picture = grid_->picture(); picture && !picture->isNull())
            p->drawImage(r.topLeft(), *picture, r);
        else
            p->fillRect(r, Qt::black);
        // Red marks a cell that cellChanged reports as changed; green marks any other cell.
        p->setPen(grid_->cellChanged(index.column(), index.row()) ? QColor(0xFF, 0, 0) : QColor(0, 0xFF, 0));
        p->drawText(QRect(r.left() + 7, r.top() + 3, r.width() - 7, r.height() - 3), Qt::AlignLeft | Qt::AlignTop,
                    text);
    }

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &, const QModelIndex &) const override
    {
        auto *edit = new QLineEdit(parent);
        edit->setMaxLength(1);
        // The length limit of one and the validator together let the editor hold at most a single
        // digit from 0 to 9.
        edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]")), edit));
        return edit;
    }

    void setEditorData(QWidget *editor, const QModelIndex &index) const override
    {
        auto *edit = static_cast<QLineEdit *>(editor);
        edit->setText(index.data().toString());
        edit->selectAll(); // a typed digit replaces the cell's
    }

    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override
    {
        const QString text = static_cast<QLineEdit *>(editor)->text();
        // The validator still lets the editor be left empty, so this check is the one that keeps a
        // cell from being cleared.
        if (text.size() != 1 || !text.at(0).isDigit())
            return; // an empty or refused entry keeps the cell
        model->setData(index, text);
        // The signal follows setData, so a listener that reads cellText at that point already sees
        // the new digit.
        emit grid_->cellTyped(index.column(), index.row(), text.toInt());
    }

private:
    MotionGridEditor *grid_;
};

} // namespace

MotionGridEditor::MotionGridEditor(QWidget *parent) : QTableWidget(Rows, Cols, parent)
{
    horizontalHeader()->hide();
    verticalHeader()->hide();
    // A minimum of 1 keeps the header from raising sections above CellPitch when CellPitch is
    // smaller than the style's minimum section size.
    horizontalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setMinimumSectionSize(1);
    horizontalHeader()->setDefaultSectionSize(CellPitch);
    verticalHeader()->setDefaultSectionSize(CellPitch);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setShowGrid(true);
    setSelectionMode(QAbstractItemView::ContiguousSelection);
    // Tab goes on to the next control of the page; the arrow keys move between the cells.
    setTabKeyNavigation(false);
    // With AnyKeyPressed, typing a digit opens the editor at once, and setEditorData's selectAll
    // makes that digit replace the cell's old one.
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::AnyKeyPressed |
                    QAbstractItemView::EditKeyPressed);
    setCursor(Qt::PointingHandCursor);
    viewport()->setCursor(Qt::PointingHandCursor);
    QFont f(QStringLiteral("Tahoma"));
    f.setPointSize(8);
    setFont(f);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, GridBackground);
    pal.setColor(QPalette::Text, GridDigits);
    setPalette(pal);
    setItemDelegate(new CellDelegate(this));
    for (int c = 0; c < Cols; ++c)
        for (int r = 0; r < Rows; ++r)
            setItem(r, c, new QTableWidgetItem(QStringLiteral("9")));
}

QString MotionGridEditor::cellText(int col, int row) const
{
    const QTableWidgetItem *it = item(row, col);
    return it ? it->text() : QString();
}

void MotionGridEditor::setCellText(int col, int row, const QString &text)
{
    // A cell outside the grid has no item, so the text is silently dropped.
    if (QTableWidgetItem *it = item(row, col))
        it->setText(text);
}

void MotionGridEditor::mousePressEvent(QMouseEvent *e)
{
    const QModelIndex index = indexAt(e->position().toPoint());
    // The base handler runs first, so the current index and the selection have already moved when
    // cellChosen is emitted.
    QTableWidget::mousePressEvent(e);
    if (e->button() == Qt::LeftButton && index.isValid())
        emit cellChosen(index.column(), index.row());
}

void MotionGridEditor::keyPressEvent(QKeyEvent *e)
{
    // This is read before the base handler moves the cursor. An arrow key pressed at the grid's
    // edge leaves the index unchanged and emits nothing.
    const QModelIndex before = currentIndex();
    QTableWidget::keyPressEvent(e);
    switch (e->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down: {
        const QModelIndex after = currentIndex();
        if (after.isValid() && after != before)
            emit cellChosen(after.column(), after.row());
        break;
    }
    default:
        break;
    }
}

} // namespace qm::camset
