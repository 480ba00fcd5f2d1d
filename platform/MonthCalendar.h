#pragma once
// A month calendar that selects a range of days: a click starts the range on one day, a
// shift-click or a drag extends it from there. The range is bounded by the latest
// selectable day and by a largest number of days.
#include <QDate>
#include <QWidget>

namespace platform {

class TMonthCalendar : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int tag READ tag WRITE setTag)
public:
    explicit TMonthCalendar(QWidget *parent = nullptr);

    int tag() const { return tag_; }
    void setTag(int t) { tag_ = t; }

    // The latest day that can be selected; a selection beyond it is cut back to it.
    QDate maxDate() const { return maxDate_; }
    void setMaxDate(const QDate &d);
    // At most this many days in a range (counting both ends).
    int maxSelectRange() const { return maxRange_; }
    void setMaxSelectRange(int days) { maxRange_ = qMax(1, days); }

    QDate date() const { return start_; }  // the first day of the selection
    QDate endDate() const { return end_; } // the last day of the selection
    // Selects start..end (in either order), kept within the limits, and shows its month.
    void setRange(const QDate &start, const QDate &end);
    void setDate(const QDate &d) { setRange(d, d); }

    // The month shown (its first day).
    QDate shownMonth() const { return month_; }
    void showMonth(const QDate &anyDayOfMonth);

    // Where a day is drawn when it is part of the shown page, else an empty rectangle.
    QRect dayRect(const QDate &d) const;
    QRect previousButtonRect() const;
    QRect nextButtonRect() const;

signals:
    // The user finished a selection with the mouse (released the button).
    void clicked();

protected:
    void paintEvent(QPaintEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    QSize sizeHint() const override;

private:
    QDate firstShownDay() const;
    QDate dayAt(const QPoint &p) const;
    QRect gridRect() const;
    void extendTo(const QDate &d);

    int tag_ = 0;
    QDate month_;
    QDate start_, end_, anchor_;
    QDate maxDate_;
    int maxRange_ = 356;
    bool dragging_ = false;
};

} // namespace platform
