#include "MonthCalendar.h"

#include <QLocale>
#include <QMouseEvent>
#include <QPainter>

namespace platform {

namespace {
constexpr int HEADER_H = 22;   // month name and the two arrows
constexpr int WEEKDAYS_H = 16; // the row of day names
constexpr int ROWS = 6;
constexpr int COLS = 7;
} // namespace

TMonthCalendar::TMonthCalendar(QWidget *parent) : QWidget(parent)
{
    maxDate_ = QDate::currentDate();
    start_ = end_ = anchor_ = maxDate_;
    month_ = QDate(maxDate_.year(), maxDate_.month(), 1);
    setMouseTracking(false);
    setFocusPolicy(Qt::StrongFocus);
}

QSize TMonthCalendar::sizeHint() const { return {COLS * 30 + 2, HEADER_H + WEEKDAYS_H + ROWS * 18 + 2}; }

void TMonthCalendar::setMaxDate(const QDate &d)
{
    if (!d.isValid())
        return;
    maxDate_ = d;
    if (end_ > maxDate_ || start_ > maxDate_)
        setRange(qMin(start_, maxDate_), qMin(end_, maxDate_));
    update();
}

void TMonthCalendar::setRange(const QDate &a, const QDate &b)
{
    if (!a.isValid() || !b.isValid())
        return;
    QDate s = qMin(a, b), e = qMax(a, b);
    if (maxDate_.isValid()) {
        s = qMin(s, maxDate_);
        e = qMin(e, maxDate_);
    }
    if (s.daysTo(e) + 1 > maxRange_)
        s = e.addDays(-(maxRange_ - 1));
    start_ = anchor_ = s;
    end_ = e;
    showMonth(e);
}

void TMonthCalendar::showMonth(const QDate &d)
{
    if (!d.isValid())
        return;
    month_ = QDate(d.year(), d.month(), 1);
    update();
}

QRect TMonthCalendar::gridRect() const
{
    return QRect(1, HEADER_H + WEEKDAYS_H, width() - 2, height() - HEADER_H - WEEKDAYS_H - 1);
}

QDate TMonthCalendar::firstShownDay() const
{
    const int first = QLocale().firstDayOfWeek();
    int back = (month_.dayOfWeek() - first + 7) % 7;
    if (back == 0)
        back = 7; // always show a few days of the month before
    return month_.addDays(-back);
}

QRect TMonthCalendar::dayRect(const QDate &d) const
{
    const int i = int(firstShownDay().daysTo(d));
    if (i < 0 || i >= ROWS * COLS)
        return {};
    const QRect g = gridRect();
    const int row = i / COLS, col = i % COLS;
    const int x0 = g.left() + g.width() * col / COLS, x1 = g.left() + g.width() * (col + 1) / COLS;
    const int y0 = g.top() + g.height() * row / ROWS, y1 = g.top() + g.height() * (row + 1) / ROWS;
    return QRect(x0, y0, x1 - x0, y1 - y0);
}

QDate TMonthCalendar::dayAt(const QPoint &p) const
{
    const QRect g = gridRect();
    if (!g.contains(p) || g.width() <= 0 || g.height() <= 0)
        return {};
    const int col = qBound(0, (p.x() - g.left()) * COLS / g.width(), COLS - 1);
    const int row = qBound(0, (p.y() - g.top()) * ROWS / g.height(), ROWS - 1);
    return firstShownDay().addDays(row * COLS + col);
}

QRect TMonthCalendar::previousButtonRect() const { return QRect(2, 2, HEADER_H - 4, HEADER_H - 4); }
QRect TMonthCalendar::nextButtonRect() const { return QRect(width() - HEADER_H + 2, 2, HEADER_H - 4, HEADER_H - 4); }

void TMonthCalendar::extendTo(const QDate &d)
{
    QDate to = maxDate_.isValid() ? qMin(d, maxDate_) : d;
    const qint64 span = anchor_.daysTo(to);
    if (qAbs(span) + 1 > maxRange_)
        to = anchor_.addDays(span > 0 ? maxRange_ - 1 : -(maxRange_ - 1));
    start_ = qMin(anchor_, to);
    end_ = qMax(anchor_, to);
    update();
}

void TMonthCalendar::mousePressEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(e);
    const QPoint p = e->position().toPoint();
    if (previousButtonRect().contains(p)) {
        showMonth(month_.addMonths(-1));
        return;
    }
    if (nextButtonRect().contains(p)) {
        showMonth(month_.addMonths(1));
        return;
    }
    const QDate d = dayAt(p);
    if (!d.isValid() || (maxDate_.isValid() && d > maxDate_))
        return;
    if (e->modifiers() & Qt::ShiftModifier) {
        extendTo(d);
    } else {
        anchor_ = start_ = end_ = d;
        update();
    }
    dragging_ = true;
}

void TMonthCalendar::mouseMoveEvent(QMouseEvent *e)
{
    if (!dragging_ || !(e->buttons() & Qt::LeftButton))
        return QWidget::mouseMoveEvent(e);
    const QDate d = dayAt(e->position().toPoint());
    if (d.isValid())
        extendTo(d);
}

void TMonthCalendar::mouseReleaseEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton || !dragging_)
        return QWidget::mouseReleaseEvent(e);
    dragging_ = false;
    // A day of a neighbouring month brings that month into view.
    if (end_.month() != month_.month() || end_.year() != month_.year())
        if (start_ == end_)
            showMonth(end_);
    emit clicked();
}

void TMonthCalendar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QPalette pal = palette();
    p.fillRect(rect(), pal.color(QPalette::Base));
    p.setPen(pal.color(QPalette::Mid));
    p.drawRect(rect().adjusted(0, 0, -1, -1));

    // Header: arrows and the month's name.
    p.fillRect(QRect(1, 1, width() - 2, HEADER_H - 1), pal.color(QPalette::Button));
    p.setPen(pal.color(QPalette::ButtonText));
    p.drawText(previousButtonRect(), Qt::AlignCenter, QStringLiteral("<"));
    p.drawText(nextButtonRect(), Qt::AlignCenter, QStringLiteral(">"));
    const QLocale loc;
    p.drawText(QRect(0, 0, width(), HEADER_H), Qt::AlignCenter,
               loc.standaloneMonthName(month_.month()) + ' ' + QString::number(month_.year()));

    // Day names.
    const int first = loc.firstDayOfWeek();
    const QRect g = gridRect();
    for (int c = 0; c < COLS; ++c) {
        const int dow = (first - 1 + c) % 7 + 1;
        const int x0 = g.left() + g.width() * c / COLS, x1 = g.left() + g.width() * (c + 1) / COLS;
        p.drawText(QRect(x0, HEADER_H, x1 - x0, WEEKDAYS_H), Qt::AlignCenter, loc.dayName(dow, QLocale::ShortFormat).left(2));
    }

    // Days: the selection highlighted, days of other months and days after the latest
    // selectable one greyed.
    const QDate firstDay = firstShownDay();
    for (int i = 0; i < ROWS * COLS; ++i) {
        const QDate d = firstDay.addDays(i);
        const QRect r = dayRect(d);
        const bool selected = d >= start_ && d <= end_;
        if (selected)
            p.fillRect(r.adjusted(1, 1, -1, -1), pal.color(QPalette::Highlight));
        QColor text = selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text);
        if (d.month() != month_.month() || (maxDate_.isValid() && d > maxDate_))
            text = pal.color(QPalette::Disabled, QPalette::Text);
        p.setPen(text);
        p.drawText(r, Qt::AlignCenter, QString::number(d.day()));
        if (d == maxDate_) {
            p.setPen(QColor(200, 0, 0));
            p.drawRect(r.adjusted(1, 1, -2, -2));
        }
    }
}

} // namespace platform
