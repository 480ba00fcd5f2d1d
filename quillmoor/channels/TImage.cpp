#include "TImage.h"

#include <QImageReader>
#include <QPaintEvent>
#include <QResizeEvent>
#include <QPainter>

#include "platform/capture/YuvConvert.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace qm::ui {

using platform::capture::pixelUnder;
using platform::capture::yuvToRgb32;

TImage::TImage(QWidget *parent) : QWidget(parent) {}

void TImage::setPicture(const QImage &picture)
{
    picture_ = picture;
    frame_.reset();
    drawn_ = QImage();
    updateOpaque();
    update();
}

void TImage::setFrame(std::shared_ptr<const AVFrame> frame, const QImage &drawn)
{
    if (frame && (frame->format != AV_PIX_FMT_YUV420P || frame->width < 2 || frame->height < 2 || !frame->data[0] || !frame->data[1] || !frame->data[2]))
        frame.reset();
    const bool hadFrame = frame_ != nullptr;
    const QRect before = pictureRect();
    frame_ = std::move(frame);
    drawn_ = frame_ && drawn.format() == QImage::Format_RGB32 ? drawn : QImage();
    picture_ = QImage();
    updateOpaque();
    // A camera's next picture in the same place: its margins stay as they are.
    if (hadFrame && frame_ && pictureRect() == before && testAttribute(Qt::WA_OpaquePaintEvent))
        update(before);
    else
        update();
}

void TImage::setBackdrop(const QColor &color)
{
    backdrop_ = color;
    updateOpaque();
    update();
}

QSize TImage::pictureSize() const
{
    if (frame_)
        return QSize(frame_->width, frame_->height);
    return picture_.size();
}

void TImage::updateOpaque()
{
    // A picture without transparency that covers the whole control, or leaves margins
    // that the control paints in its backdrop colour, paints every pixel of it: nothing
    // beneath needs painting first.
    const bool covers = (frame_ || (!picture_.isNull() && !picture_.hasAlphaChannel())) &&
                        (backdrop_.isValid() || pictureRect().contains(rect()));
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
    const QSize s = drawnSize(pictureSize(), drawArea());
    if (s.isEmpty())
        return {};
    const QSize area = size();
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

// A frame's row from column `left`, n pixels at its own size: each chroma sample twice
// (an odd first column takes the second half of its pair alone) into bu and bv, then
// converted in one go.
void yuvRowToRgb32(uint32_t *dst, const uint8_t *yr, const uint8_t *ur, const uint8_t *vr, int left, int n,
                   uint8_t *__restrict bu, uint8_t *__restrict bv)
{
    int x = 0;
    if (left & 1) {
        bu[0] = ur[left >> 1];
        bv[0] = vr[left >> 1];
        x = 1;
    }
    const uint8_t *cu = ur + ((left + x) >> 1), *cv = vr + ((left + x) >> 1);
    uint8_t *du = bu + x, *dv = bv + x;
    const int pairs = (n - x) / 2;
    for (int i = 0; i < pairs; ++i) {
        du[2 * i] = du[2 * i + 1] = cu[i];
        dv[2 * i] = dv[2 * i + 1] = cv[i];
    }
    if ((n - x) & 1) {
        du[2 * pairs] = cu[pairs];
        dv[2 * pairs] = cv[pairs];
    }
    yuvToRgb32(dst, yr + left, bu, bv, n);
}

} // namespace

void TImage::paintEvent(QPaintEvent *e)
{
    const bool yuv = frame_ != nullptr;
    if (!yuv && picture_.isNull())
        return;
    QPainter p(this);
    const QRect r = pictureRect();
    if (backdrop_.isValid())
        for (const QRect &margin : QRegion(e->rect()).subtracted(r))
            p.fillRect(margin, backdrop_);
    const QSize size = pictureSize();
    const bool bgr = picture_.format() == QImage::Format_BGR888;
    const bool scaled = r.size() != size;
    if (!yuv && scaled && !bgr) {
        p.drawImage(r, picture_);
        return;
    }
    // A frame that came already drawn at this size (made while it was decoded) is copied.
    const bool drawn = yuv && drawn_.size() == r.size();
    // Only what shows: a widget being shown on screen is cut to its part inside its
    // parents (a widget rendered elsewhere has no such part and is drawn whole).
    QRect part = e->rect().intersected(r);
    if (const QRegion visible = visibleRegion(); !visible.isEmpty())
        part &= visible.boundingRect();
    if (part.isEmpty())
        return;
    const QRect target = part.translated(-r.topLeft()); // in the drawn picture
    const QSize strip(target.width(), std::min(StripLines, target.height()));
    const bool converted = (bgr || yuv) && !drawn; // drawn through shown_
    const QImage &direct = drawn ? drawn_ : picture_; // drawn as it is otherwise
    if (converted && (shown_.width() < strip.width() || shown_.height() < strip.height()))
        shown_ = QImage(strip.expandedTo(shown_.size()), QImage::Format_RGB32);
    if (converted && shown_.isNull())
        return;
    // A drawn pixel shows the picture's pixel under its centre (as Qt's own drawing
    // without smoothing does).
    const int pw = size.width(), ph = size.height(), rw = r.width(), rh = r.height();
    if (converted && scaled) {
        columns_.resize(std::size_t(target.width()));
        for (int x = 0; x < target.width(); ++x)
            columns_[std::size_t(x)] = pixelUnder(target.left() + x, pw, rw);
    }
    // A frame's row: the picture's columns under it, when they are no more than twice the
    // drawn ones, are converted whole (spanRgb); a row that shows the same picture row as
    // the one above is copied.
    int spanLeft = 0, spanWidth = target.width(), lastSy = -1;
    uint32_t *spanRgb = nullptr;
    const uint32_t *lastRow = nullptr;
    if (converted && yuv) {
        if (scaled) {
            spanLeft = columns_.front();
            const int width = columns_.back() - spanLeft + 1;
            if (width <= 2 * target.width()) {
                spanWidth = width;
                spanRgb_.resize(std::size_t(width));
                spanRgb = spanRgb_.data();
            }
        }
        const std::size_t samples = std::size_t(std::max(spanWidth, target.width()));
        rowY_.resize(samples);
        rowU_.resize(samples);
        rowV_.resize(samples);
    }
    // In strips of StripLines lines: Qt hands a copy of 96 lines or more to its pool
    // threads in parts, and waking and waiting for them costs more than copying a
    // picture's strip here.
    for (int top = 0; top < target.height(); top += StripLines) {
        const int lines = std::min(StripLines, target.height() - top);
        if (!converted) {
            p.drawImage(part.topLeft() + QPoint(0, top), direct,
                        QRect(target.left(), target.top() + top, target.width(), lines));
            continue;
        }
        for (int y = 0; y < lines; ++y) {
            auto *dst = reinterpret_cast<uint32_t *>(shown_.scanLine(y));
            const int ty = target.top() + top + y;
            const int sy = scaled ? pixelUnder(ty, ph, rh) : ty;
            if (yuv) {
                const AVFrame *f = frame_.get();
                const uint8_t *yr = f->data[0] + std::ptrdiff_t(sy) * f->linesize[0];
                const uint8_t *ur = f->data[1] + std::ptrdiff_t(sy >> 1) * f->linesize[1];
                const uint8_t *vr = f->data[2] + std::ptrdiff_t(sy >> 1) * f->linesize[2];
                const int n = target.width();
                uint8_t *bu = rowU_.data(), *bv = rowV_.data();
                if (!scaled) {
                    yuvRowToRgb32(dst, yr, ur, vr, target.left(), n, bu, bv);
                } else if (sy == lastSy) {
                    // Enlarged: the drawn row above showed the same picture row.
                    std::memcpy(dst, lastRow, std::size_t(n) * sizeof(uint32_t));
                } else if (spanRgb) {
                    // Enlarged or little reduced: the picture's columns under the row are
                    // converted at their own size, then picked.
                    yuvRowToRgb32(spanRgb, yr, ur, vr, spanLeft, spanWidth, bu, bv);
                    const int *cols = columns_.data();
                    for (int x = 0; x < n; ++x)
                        dst[x] = spanRgb[cols[x] - spanLeft];
                } else {
                    // Much reduced: the samples under the drawn pixels.
                    platform::capture::sampledYuvRowToRgb32(dst, yr, ur, vr, columns_.data(), n, rowY_.data(), bu,
                                                            bv);
                }
                lastSy = sy;
                lastRow = dst;
                continue;
            }
            if (!scaled) {
                expandBgrRow(dst, picture_.constScanLine(ty) + 3 * target.left(), target.width());
                continue;
            }
            const uint8_t *src = picture_.constScanLine(sy);
            for (int x = 0; x < target.width(); ++x)
                dst[x] = bgrPixel(src + 3 * columns_[std::size_t(x)]);
        }
        p.drawImage(part.topLeft() + QPoint(0, top), shown_, QRect(0, 0, target.width(), lines));
    }
}

} // namespace qm::ui
