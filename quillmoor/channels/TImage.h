#pragma once
// A picture control: shows a QImage at its own size, stretched to the control (keeping
// its proportions when Proportional is on), and centred or at the top left. A picture
// larger than the control is shrunk, keeping its proportions, when Proportional is on.
// A network camera's tile shows its YUV 4:2:0 frame instead: no image of it is made, the
// pixels that show are converted at each paint, or copied from the frame as drawn ahead
// at the tile's size when it came so.
#include "DrawArea.h"

#include <QColor>
#include <QImage>
#include <QWidget>

#include <memory>
#include <vector>

struct AVFrame;

namespace qm::ui {

class TImage : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool stretch READ stretch WRITE setStretch)
    Q_PROPERTY(bool center READ center WRITE setCenter)
    Q_PROPERTY(bool proportional READ proportional WRITE setProportional)
public:
    explicit TImage(QWidget *parent = nullptr);
    // The picture as an image (null while a frame is shown).
    const QImage &picture() const { return picture_; }
    void setPicture(const QImage &picture);
    // Shows a YUV 4:2:0 frame of limited range (BT.601) as the picture, in place of any
    // image. `drawn` may hold the frame already drawn at the size the control shows it
    // (32-bit, as the paint would make it: see qm::netcam::decodeJpegWithFrame); it is
    // copied instead while that is still the size, otherwise the frame is converted.
    void setFrame(std::shared_ptr<const AVFrame> frame, const QImage &drawn = QImage());
    // The size of the picture or frame shown; empty when there is none.
    QSize pictureSize() const;
    // Loads a picture file; false (and the old picture kept) when it cannot be read.
    bool loadFromFile(const QString &file, QString *error = nullptr);
    bool stretch() const { return stretch_; }
    void setStretch(bool on);
    bool center() const { return center_; }
    void setCenter(bool on);
    bool proportional() const { return proportional_; }
    void setProportional(bool on);
    // Where the picture is drawn inside the control.
    QRect pictureRect() const;
    // The colour of whatever lies beneath the control (invalid: unknown, the default).
    // With it, the control paints the margins around its picture itself, so nothing
    // beneath is painted again for each new picture.
    void setBackdrop(const QColor &color);
    DrawArea drawArea() const { return {size(), stretch_, proportional_}; }

protected:
    void paintEvent(QPaintEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;

private:
    QImage picture_;
    std::shared_ptr<const AVFrame> frame_;
    QImage drawn_; // frame_ as drawn at some size (see setFrame)
    QColor backdrop_;
    void updateOpaque();
    // A 24-bit picture, at its own size or scaled, is drawn a strip at a time and only
    // where it shows, through this kept 32-bit buffer (a network camera's tile: the
    // conversion Qt makes itself is of the whole picture, into new memory, at every
    // paint). A frame is drawn the same way.
    QImage shown_;
    std::vector<int> columns_; // the picture's column under each drawn one, when scaled
    std::vector<uint8_t> rowY_, rowU_, rowV_; // a frame's samples under a drawn row
    std::vector<uint32_t> spanRgb_;           // a frame's row under a drawn one, converted
    bool stretch_ = false;
    bool center_ = false;
    bool proportional_ = false;
};

} // namespace qm::ui
