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

// Blue, green, red to the same in 32 bits (QImage::Format_RGB32): a plain loop.
void expandBgrRow(uint32_t *__restrict dst, const uint8_t *__restrict src, int n)
{
    for (int x = 0; x < n; ++x)
        dst[x] = 0xFF000000u | uint32_t(src[3 * x]) | uint32_t(src[3 * x + 1]) << 8 | uint32_t(src[3 * x + 2]) << 16;
}

} // namespace

void TImage::paintEvent(QPaintEvent *e)
{
    if (picture_.isNull())
        return;
    QPainter p(this);
    const QRect r = pictureRect();
    if (r.size() != picture_.size()) {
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
    const QRect source = part.translated(-r.topLeft());
    const bool bgr = picture_.format() == QImage::Format_BGR888;
    const QSize strip(source.width(), std::min(StripLines, source.height()));
    if (bgr && (shown_.width() < strip.width() || shown_.height() < strip.height()))
        shown_ = QImage(strip.expandedTo(shown_.size()), QImage::Format_RGB32);
    if (bgr && shown_.isNull())
        return;
    // In strips of StripLines lines: Qt hands a copy of 96 lines or more to its pool
    // threads in parts, and waking and waiting for them costs more than copying a
    // picture's strip here.
    for (int top = 0; top < source.height(); top += StripLines) {
        const int lines = std::min(StripLines, source.height() - top);
        if (!bgr) {
            p.drawImage(part.topLeft() + QPoint(0, top), picture_, QRect(source.left(), source.top() + top,
                                                                        source.width(), lines));
            continue;
        }
        for (int y = 0; y < lines; ++y)
            expandBgrRow(reinterpret_cast<uint32_t *>(shown_.scanLine(y)),
                         picture_.constScanLine(source.top() + top + y) + 3 * source.left(), source.width());
        p.drawImage(part.topLeft() + QPoint(0, top), shown_, QRect(0, 0, source.width(), lines));
    }
}

} // namespace qm::ui
