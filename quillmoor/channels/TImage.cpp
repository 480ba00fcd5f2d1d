#include "TImage.h"

#include <QImageReader>
#include <QPainter>

namespace qm::ui {

TImage::TImage(QWidget *parent) : QWidget(parent) {}

void TImage::setPicture(const QImage &picture)
{
    picture_ = picture;
    update();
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
    update();
}

void TImage::setCenter(bool on)
{
    center_ = on;
    update();
}

void TImage::setProportional(bool on)
{
    proportional_ = on;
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

void TImage::paintEvent(QPaintEvent *)
{
    if (picture_.isNull())
        return;
    QPainter p(this);
    const QRect r = pictureRect();
    if (r.size() == picture_.size())
        p.drawImage(r.topLeft(), picture_);
    else
        p.drawImage(r, picture_);
}

} // namespace qm::ui
