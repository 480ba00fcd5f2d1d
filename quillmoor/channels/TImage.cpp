#include "TImage.h"

#include <QImageReader>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QPainter>

#include <algorithm>
#include <cstdint>

namespace qm::ui {

TImage::TImage(QWidget *parent) : QWidget(parent) {}

void TImage::setPicture(const QImage &picture)
{
    picture_ = picture;
    updateOpaque();
    update();
}

void TImage::updateOpaque()
{
    // A picture without transparency that covers the whole control paints every pixel of
    // it: nothing beneath needs painting first.
    const bool covers = !picture_.isNull() && !picture_.hasAlphaChannel() && pictureRect().contains(rect());
    if (testAttribute(Qt::WA_OpaquePaintEvent) != covers)
        setAttribute(Qt::WA_OpaquePaintEvent, covers);
}

void TImage::resizeEvent(QResizeEvent *e)
{
    QWidget::resizeEvent(e);
    updateOpaque();
}

bool TImage::loadFromFile(const QString &file, QString *error)
{
    QImageReader reader(file);
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull()) {
        if (error)
            *error = reader.errorString();
        return false;
    }
    setPicture(image);
    return true;
}

void TImage::setStretch(bool on)
{
    stretch_ = on;
    updateOpaque();
    update();
}

void TImage::setCenter(bool on)
{
    center_ = on;
    updateOpaque();
    update();
}

void TImage::setProportional(bool on)
{
    proportional_ = on;
    updateOpaque();
    update();
}

QRect TImage::pictureRect() const
{
    if (picture_.isNull())
        return {};
    QSize s = picture_.size();
    const QSize area = size();
    if (stretch_) {
        s = proportional_ ? s.scaled(area, Qt::KeepAspectRatio) : area;
    } else if (proportional_ && (s.width() > area.width() || s.height() > area.height())) {
        s = s.scaled(area, Qt::KeepAspectRatio);
    }
    QPoint at(0, 0);
    if (center_)
        at = QPoint((area.width() - s.width()) / 2, (area.height() - s.height()) / 2);
    return QRect(at, s);
}

namespace {

constexpr int StripLines = 64;

// One pixel of blue, green, red as the same in 32 bits (QImage::Format_RGB32).
inline uint32_t bgrPixel(const uint8_t *px)
{
    return 0xFF000000u | uint32_t(px[0]) | uint32_t(px[1]) << 8 | uint32_t(px[2]) << 16;
}

// A row of them: a plain loop.
void expandBgrRow(uint32_t *__restrict dst, const uint8_t *__restrict src, int n)
{
    for (int x = 0; x < n; ++x)
        dst[x] = bgrPixel(src + 3 * x);
}

} // namespace

void TImage::paintEvent(QPaintEvent *e)
{
    if (picture_.isNull())
        return;
    QPainter p(this);
    const QRect r = pictureRect();
    const bool bgr = picture_.format() == QImage::Format_BGR888;
    const bool scaled = r.size() != picture_.size();
    if (scaled && !bgr) {
        p.drawImage(r, picture_);
        return;
    }
    // Only what shows: a widget being shown on screen is cut to its part inside its
    // parents (a widget rendered elsewhere has no such part and is drawn whole).
    QRect part = e->rect().intersected(r);
    if (const QRegion visible = visibleRegion(); !visible.isEmpty())
        part &= visible.boundingRect();
    if (part.isEmpty())
        return;
    const QRect target = part.translated(-r.topLeft()); // in the drawn picture
    const QSize strip(target.width(), std::min(StripLines, target.height()));
    if (bgr && (shown_.width() < strip.width() || shown_.height() < strip.height()))
        shown_ = QImage(strip.expandedTo(shown_.size()), QImage::Format_RGB32);
    if (bgr && shown_.isNull())
        return;
    // A drawn pixel shows the picture's pixel under its centre (as Qt's own drawing
    // without smoothing does).
    const int pw = picture_.width(), ph = picture_.height(), rw = r.width(), rh = r.height();
    if (bgr && scaled) {
        columns_.resize(std::size_t(target.width()));
        for (int x = 0; x < target.width(); ++x)
            columns_[std::size_t(x)] = int((2 * qint64(target.left() + x) + 1) * pw / (2 * qint64(rw)));
    }
    // In strips of StripLines lines: Qt hands a copy of 96 lines or more to its pool
    // threads in parts, and waking and waiting for them costs more than copying a
    // picture's strip here.
    for (int top = 0; top < target.height(); top += StripLines) {
        const int lines = std::min(StripLines, target.height() - top);
        if (!bgr) {
            p.drawImage(part.topLeft() + QPoint(0, top), picture_,
                        QRect(target.left(), target.top() + top, target.width(), lines));
            continue;
        }
        for (int y = 0; y < lines; ++y) {
            auto *dst = reinterpret_cast<uint32_t *>(shown_.scanLine(y));
            const int ty = target.top() + top + y;
            if (!scaled) {
                expandBgrRow(dst, picture_.constScanLine(ty) + 3 * target.left(), target.width());
                continue;
            }
            const uint8_t *src = picture_.constScanLine(int((2 * qint64(ty) + 1) * ph / (2 * qint64(rh))));
            for (int x = 0; x < target.width(); ++x)
                dst[x] = bgrPixel(src + 3 * columns_[std::size_t(x)]);
        }
        p.drawImage(part.topLeft() + QPoint(0, top), shown_, QRect(0, 0, target.width(), lines));
    }
}

} // namespace qm::ui
