/*
 * Reads a recording's start time from its file name, formats time codes and lengths, computes zoom
 * sizes and copies files into a folder, and the Replay class uses these helpers to drive a set of
 * widgets it is given. showRow switches between the picture label and the player. A picture is
 * decoded by a decoder chosen from its suffix. A recording is opened only when the player's tool
 * tip names another file or the player is closed, and then playback and the timer start. After
 * that, tick keeps the time code and position bar in step with the player, or moves the player to
 * the bar while the slider is held. Zoom, fit and restore act on whichever view is visible, and
 * closeAll stops the timer before closing the player.
 */
#include "Replay.h"

#include "FormMain.h" // VIEWER_TITLE
#include "common/ValueList.h"
#include "platform/Prompt.h"
#include "platform/Widgets.h"
#include "platform/capture/FrameImages.h"
#include "platform/capture/TVideoCapX.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QTimer>

#include <algorithm>
#include <cmath>

using platform::Prompt;

namespace annalis {

RecordingStart recordingStart(const QString &path)
{
    RecordingStart out;
    // Lower-casing lets ".AVI" match too; only the first ".avi" in the name counts.
    const QString name = QFileInfo(path).fileName().toLower();
    const qsizetype p = name.indexOf(QStringLiteral(".avi"));
    // For "cam_YYMMDD_HHMMSS.avi", p is 17, so the stamp starts at 4 and is exactly 13 characters.
    if (p < 13)
        return out; // too short to hold the stamp: never read before its start
    const QString stamp = name.mid(p - 13, 13);
    int n[6];
    // Offsets of year, month, day, hour, minute and second; offset 6 is the separator and is not
    // checked.
    const int at[6] = {0, 2, 4, 7, 9, 11};
    for (int i = 0; i < 6; ++i) {
        const QString two = stamp.mid(at[i], 2);
        // Any non-digit returns with the default state, Refused.
        if (!two[0].isDigit() || !two[1].isDigit())
            return out;
        n[i] = two.toInt();
    }
    // A month of 13 or an hour of 25 gives an invalid QDate or QTime, so the state becomes Invalid
    // rather than Refused.
    const QDate date(2000 + n[0], n[1], n[2]);
    const QTime time(n[3], n[4], n[5]);
    out.state = date.isValid() && time.isValid() ? RecordingStart::Valid : RecordingStart::Invalid;
    if (out.state == RecordingStart::Valid)
        out.when = QDateTime(date, time);
    return out;
}

QString timeCodeText(const RecordingStart &start, qint64 posMs, const QLocale &locale)
{
    if (start.state != RecordingStart::Valid)
        return QStringLiteral("Timecode Error");
    // Integer division drops the milliseconds: 61500 ms adds 61 seconds.
    const QDateTime t = start.when.addSecs(posMs / 1000);
    const QString date = locale.toString(t.date(), QLocale::ShortFormat);
    if (t.time() == QTime(0, 0))
        return date;
    // The long time without its time zone.
    QString format = locale.timeFormat(QLocale::LongFormat);
    // In Qt formats the zone is the letter t; trimmed then drops the blank it leaves at either
    // end.
    format.remove(QLatin1Char('t'));
    return date + QLatin1Char(' ') + locale.toString(t.time(), format.trimmed());
}

QString lengthText(qint64 ms)
{
    // Worked example: 3725000 ms gives h = 1, m = (3725 - 3600) / 60 = 2, s = 3725 - 3600 - 120 =
    // 5.
    const qint64 h = ms / 3600000;
    const qint64 m = (ms / 1000 - h * 3600) / 60;
    const qint64 s = ms / 1000 - h * 3600 - m * 60;
    return QStringLiteral("%1 hours : %2 minutes : %3 seconds").arg(h).arg(m).arg(s);
}

QSize zoomVideoSize(QSize size, float factor)
{
    // The old height is ignored. 640 × 1.1 gives 704 × 528, and a factor of 0.05 on 640 gives 32,
    // which is raised to 64 × 48.
    const int width = std::clamp(int(float(size.width()) * factor), MIN_VIEW_WIDTH, MAX_VIEW_WIDTH);
    return QSize(width, int(float(width) * 0.75f));
}

QSize zoomPictureSize(QSize size, float factor)
{
    const QSize next(int(factor * float(size.width())), int(factor * float(size.height())));
    // Only a shrink below the minimum is refused: a 60-pixel-wide picture stays at 60 for a factor
    // of 0.9 (54), but grows to 66 for 1.1.
    if (next.width() < MIN_VIEW_WIDTH && next.width() < size.width())
        return size;
    // Likewise, only a step that grows past the maximum is refused.
    if (next.width() > MAX_VIEW_WIDTH && next.width() > size.width())
        return size;
    return next;
}

namespace {

bool sameFile(const QString &a, const QString &b)
{
    const QFileInfo x(a), y(b);
    // A missing file has an empty canonical path, so the exists checks keep two missing paths from
    // counting as the same file.
    return x.exists() && y.exists() && x.canonicalFilePath() == y.canonicalFilePath();
}

} // namespace

QStringList exportFiles(const QStringList &files, const QString &folder)
{
    QStringList failed;
    for (const QString &file : files) {
        const QString name = QFileInfo(file).fileName();
        // Files sharing a name all go to one target, so the later one replaces the earlier copy.
        const QString target = QDir(folder).filePath(name);
        if (sameFile(file, target))
            continue; // opening it for writing would empty the source
        // A temporary file in the target's folder, renamed over the target.
        if (name.isEmpty() || !QFileInfo(file).isFile() || !qm::copyFileReplacing(file, target))
            failed << name;
    }
    // Empty when every file was copied or skipped as its own target.
    return failed;
}

// ---------------------------------------------------------------------------------------

Replay::Replay(const Widgets &w, Text lang, QObject *parent) : QObject(parent), w_(w), lang_(std::move(lang))
{
    // The pause button's down state is the paused flag that tick, pauseClick and stepClick read
    // and set.
    w_.pause->setCheckable(true);
    w_.bar->setMinimum(0);
    // A zero maximum leaves the bar with no range until showRow sets it to the clip length.
    w_.bar->setMaximum(0);
}

// The strip is shown only for a recording, so save uses it to choose a frame over a picture.
bool Replay::videoShown() const { return !w_.strip->isHidden(); }

void Replay::centerVideo()
{
    QWidget *v = w_.player;
    // A view larger than the area gets a negative offset and overflows evenly on both sides.
    v->move((w_.area->width() - v->width()) / 2, (w_.area->height() - v->height()) / 2);
}

void Replay::centerPicture()
{
    QWidget *v = w_.image;
    v->move((w_.area->width() - v->width()) / 2, (w_.area->height() - v->height()) / 2);
}

void Replay::restoreVideoSize()
{
    int width = 0, height = 0;
    w_.player->PlayerGetVideoSize(width, height);
    // With no video size known, the player keeps its current size and is only centred.
    if (width > 0 && height > 0)
        w_.player->resize(width, height);
    centerVideo();
}

void Replay::showRow(const QString &type, const QString &file)
{
    if (type == QLatin1String("P")) {
        w_.strip->hide();
        // A file that is gone (deleted, or on a volume not mounted) is named as such,
        // not as a picture that could not be decoded.
        QFile source(file);
        if (!source.open(QIODevice::ReadOnly)) {
            Prompt::message(QStringLiteral("Cannot open file \"%1\". %2").arg(file, source.errorString()), VIEWER_TITLE,
                            Prompt::Error);
            return;
        }
        source.close();
        QImageReader reader(file);
        const QString suffix = QFileInfo(file).suffix().toLower();
        // Only a "bmp" suffix is read as BMP; anything else is forced to JPEG with detection off,
        // so content that does not match the suffix is reported through errorString.
        reader.setFormat(suffix == QLatin1String("bmp") ? "bmp" : "jpeg");
        reader.setAutoDetectImageFormat(false);
        const QImage picture = reader.read();
        if (picture.isNull()) {
            Prompt::message(QStringLiteral("%1: %2").arg(file, reader.errorString()), VIEWER_TITLE, Prompt::Error);
            return;
        }
        w_.image->setPixmap(QPixmap::fromImage(picture));
        // Once zoom, fit or restore has run, a new picture is stretched to the label's current
        // size instead of its own size.
        if (imageStretched_) {
            w_.image->setScaledContents(true);
        } else {
            w_.image->setScaledContents(false);
            w_.image->resize(picture.size());
        }
        centerPicture();
        w_.image->show();
        // The timer stops too, so tick no longer reads a position or updates the time code.
        w_.player->PlayerStop();
        w_.tick->stop();
        w_.player->hide();
        return;
    }
    // Other row types leave both views as they are.
    if (type != QLatin1String("M") && type != QLatin1String("R"))
        return;
    w_.strip->show();
    w_.player->show();
    w_.image->hide();
    // The tool tip holds the name of the open file, so a click on the same clip skips reopening
    // and only rewinds it.
    if (w_.player->toolTip() != file || !w_.player->playerOpen()) {
        w_.tick->stop();
        w_.player->PlayerClose();
        // Cleared before the open so that, if it throws, the check above sees no open file.
        w_.player->setToolTip(QString());
        try {
            w_.player->PlayerOpen(file);
        } catch (const std::exception &e) {
            // Not remembered: a second click tries again.
            Prompt::message(QString::fromUtf8(e.what()), VIEWER_TITLE, Prompt::Error);
            return;
        }
        w_.player->setToolTip(file);
        w_.player->setPreviewScale(true);
        restoreVideoSize();
    }
    const qint64 length = w_.player->PlayerGetLenMS();
    w_.bar->setMinimum(0);
    // The bar holds an int, so lengths beyond INT_MAX milliseconds (about 24.8 days) are capped.
    w_.bar->setMaximum(int(std::min<qint64>(length, INT_MAX)));
    w_.bar->setValue(0);
    start_ = recordingStart(file);
    w_.length->setText(lengthText(length));
    // The bar and length are already set when this returns, but the player is not started and the
    // timer is not restarted.
    if (start_.state == RecordingStart::Refused) {
        Prompt::message(lang_(QStringLiteral("msg_clip_name_err")) + QStringLiteral(": ") + QFileInfo(file).fileName(),
                        VIEWER_TITLE, Prompt::Error);
        return;
    }
    // Each new clip starts unpaused from position 0.
    w_.pause->setDown(false);
    w_.player->PlayerSetPos(0);
    w_.player->PlayerStart();
    w_.tick->start();
}

void Replay::tick()
{
    const double pos = w_.player->PlayerGetPos();
    w_.timeCode->setText(timeCodeText(start_, qint64(pos), QLocale()));
    // While the slider is held, the player follows the bar, and playback resumes only if pause is
    // up.
    if (w_.bar->isSliderDown()) {
        if (!w_.pause->isDown())
            w_.player->PlayerStart();
        w_.player->PlayerSetPos(w_.bar->value());
    } else {
        // Otherwise the bar follows the player, with the position truncated to whole milliseconds.
        w_.bar->setValue(int(pos));
    }
}

void Replay::pauseClick()
{
    if (w_.pause->isDown())
        w_.player->PlayerStop();
    else
        w_.player->PlayerStart();
}

void Replay::stepClick()
{
    // Marking pause down keeps a drag in tick from restarting playback after the step.
    w_.pause->setDown(true);
    w_.player->PlayerStop();
    w_.player->PlayerStepOneFrame();
}

void Replay::zoom(float factor)
{
    // The player takes precedence when it is visible; with neither view visible, nothing changes.
    if (!w_.player->isHidden()) {
        w_.player->setPreviewScale(true);
        w_.player->resize(zoomVideoSize(w_.player->size(), factor));
        centerVideo();
    } else if (!w_.image->isHidden()) {
        imageStretched_ = true;
        w_.image->setScaledContents(true);
        w_.image->resize(zoomPictureSize(w_.image->size(), factor));
        centerPicture();
    }
}

void Replay::fit()
{
    if (!w_.player->isHidden()) {
        w_.player->setPreviewScale(true);
        const int width = w_.area->width();
        // Fit is not clamped to the zoom limits: the player takes the area's full width at a 4:3
        // height.
        w_.player->resize(width, int(float(width) * 0.75f));
        centerVideo();
    } else if (!w_.image->isHidden()) {
        imageStretched_ = true;
        w_.image->setScaledContents(true);
        // The picture fills the area exactly, so its aspect ratio is not kept.
        w_.image->resize(w_.area->size());
        centerPicture();
    }
}

void Replay::restore()
{
    if (!w_.player->isHidden()) {
        restoreVideoSize();
    } else if (!w_.image->isHidden()) {
        // Restore returns to the pixmap's own size but keeps scaled contents on.
        imageStretched_ = true;
        w_.image->setScaledContents(true);
        const QPixmap picture = w_.image->pixmap();
        if (!picture.isNull())
            w_.image->resize(picture.size());
        centerPicture();
    }
}

void Replay::save()
{
    const QString name = Prompt::saveFileName(lang_(QStringLiteral("SavePictureDialog_Title")), QStringLiteral("Frame"),
                                              QStringLiteral("JPEG Image File (*.jpg);;JPEG Image File (*.jpeg)"));
    // An empty name means the dialog was cancelled.
    if (name.isEmpty())
        return;
    bool saved = false;
    if (videoShown()) {
        // Any non-zero result counts as saved; quality is 100.
        saved = w_.player->SaveFrameJPG(name, 100) != 0;
    } else if (!w_.image->isHidden() && !w_.image->pixmap().isNull()) {
        const QImage picture = w_.image->pixmap().toImage();
        // A picture saved under a BMP name stays BMP; every other name gets JPEG.
        saved = QFileInfo(name).suffix().compare(QLatin1String("bmp"), Qt::CaseInsensitive) == 0
                    ? platform::capture::writeBmp24(picture, name)
                    : platform::capture::writeJpeg(picture, name, 100);
    }
    // With neither view showing content, saved stays false and the error is shown.
    if (!saved)
        Prompt::message(lang_(QStringLiteral("msg_save_picture_err")) + QStringLiteral(": ") + name, VIEWER_TITLE,
                        Prompt::Error);
}

void Replay::copyToFolder(const QStringList &files)
{
    if (files.isEmpty()) {
        Prompt::message(lang_(QStringLiteral("msg_select_none")), VIEWER_TITLE, Prompt::Information);
        return;
    }
    // The dialog still holds the name chosen last time; the new list is added to it.
    QString proposed = saveToName_;
    for (const QString &f : files)
        proposed += QFileInfo(f).fileName() + QLatin1Char(';');
    // Stored before the dialog, so even a cancelled dialog keeps the longer proposal.
    saveToName_ = proposed;
    const QString chosen = Prompt::saveFileName(lang_(QStringLiteral("Title_Saveto")), proposed, QString());
    if (chosen.isEmpty())
        return;
    saveToName_ = chosen;
    // Only the folder of the chosen name is used; its file part is ignored.
    const QStringList failed = exportFiles(files, QFileInfo(chosen).absolutePath());
    if (failed.isEmpty())
        return;
    QString list;
    for (const QString &name : failed)
        list += name + QStringLiteral(", ");
    Prompt::message(lang_(QStringLiteral("msg_export_err")) + QStringLiteral(":\n") + list, VIEWER_TITLE, Prompt::Error);
}

void Replay::explore(const QString &file)
{
    if (file.isEmpty())
        return;
    const QString folder = QFileInfo(file).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        Prompt::message(lang_(QStringLiteral("msg_folder_missing")) + folder, VIEWER_TITLE, Prompt::Warning);
        return;
    }
    // A desktop without a file manager opens nothing: that is said, not passed over.
    Prompt::openFolder(folder, [this, folder] {
        // Called by openFolder when nothing could open the folder.
        Prompt::message(lang_(QStringLiteral("msg_folder_open_fail")) + folder, VIEWER_TITLE, Prompt::Warning);
    }, this);
}

void Replay::closeAll()
{
    // The timer stops first so that no tick reads a position from a closed player.
    w_.tick->stop();
    w_.player->PlayerClose();
    w_.player->setToolTip(QString());
}

} // namespace annalis
