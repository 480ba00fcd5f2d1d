#pragma once
// The motion-grid editor of the camera settings page: 16 columns by 12 rows of weight
// digits 0..9 over the preview picture, one 19 x 19 cell and a 1-pixel line per 20 x 20
// pixels. A cell is assigned when the user clicks it (also the one already current) or
// moves onto it with the arrow keys; Qt's own changes of the current cell (focus, first
// show, a model reset) assign nothing. A typed cell takes one digit only.
#include <QImage>
#include <QTableWidget>
#include <functional>

namespace qm::camset {

class MotionGridEditor : public QTableWidget {
    Q_OBJECT
    Q_PROPERTY(int tag READ tag WRITE setTag)
public:
    static constexpr int Cols = 16;
    static constexpr int Rows = 12;
    static constexpr int CellPitch = 20; // cell and its line

    explicit MotionGridEditor(QWidget *parent = nullptr);

    // The weight chosen with the weight buttons.
    int tag() const { return tag_; }
    void setTag(int t) { tag_ = t; }

    QString cellText(int col, int row) const;
    // Sets a cell's text from code (no user-edit report).
    void setCellText(int col, int row, const QString &text);

    // The picture drawn under the cells once it is on, and whether a cell changed in the
    // last comparison (red digits; lime otherwise). Off: plain dark cells, grey digits.
    void setPictureShown(bool on) { pictureShown_ = on; }
    bool pictureShown() const { return pictureShown_; }
    void setPicture(const QImage *picture) { picture_ = picture; }
    const QImage *picture() const { return picture_; }
    void setChangedTest(std::function<bool(int col, int row)> test) { changed_ = std::move(test); }
    bool cellChanged(int col, int row) const { return changed_ && changed_(col, row); }

signals:
    // The user chose the cell with a click or an arrow key.
    void cellChosen(int col, int row);
    // The user typed a digit into the cell.
    void cellTyped(int col, int row, int weight);

protected:
    void mousePressEvent(QMouseEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;

private:
    int tag_ = 0;
    bool pictureShown_ = false;
    const QImage *picture_ = nullptr;
    std::function<bool(int, int)> changed_;
};

} // namespace qm::camset
