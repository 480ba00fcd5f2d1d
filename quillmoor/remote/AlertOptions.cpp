// The settings pages' alert options: ticking an option that needs the mail or FTP server
// offers to open the Remote page where the server is set; the motion action boxes keep
// each other consistent; the "Empty Cache" buttons (and unticking a sending option)
// empty the outgoing queues after a confirmation.
//
// The handlers run on the user's clicks only: a box set by code (the opening of the
// pages) runs none of them, and AlertOptionStates gives the boxes the enabled states the
// handlers would give, and the recording length the text they would fill in, without
// asking anything.
#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/FormMain.h"
#include "platform/Prompt.h"

using platform::Prompt;
using platform::TCheckBox;
using platform::TEdit;

namespace {

bool ticked(const TFormMain &form, const char *name)
{
    const auto *box = form.Find<QAbstractButton>(QString::fromLatin1(name));
    return box && box->isChecked();
}

QString editText(const TFormMain &form, const char *name)
{
    const auto *edit = form.Find<TEdit>(QString::fromLatin1(name));
    return edit ? edit->text() : QString();
}

// The boxes that send a motion alarm's picture and clip need one of its sources.
bool sendingHasSource(const TFormMain &form)
{
    return ticked(form, "CB_motion_rec") || ticked(form, "CB_motion_capture");
}

void setSendingBoxes(TFormMain &form, bool enabled)
{
    for (const char *name : {"CB_motion_mail", "CB_motion_ftp"})
        if (auto *box = form.Find<TCheckBox>(QString::fromLatin1(name))) {
            if (!enabled)
                box->setChecked(false);
            box->setEnabled(enabled);
        }
}

// An empty recording length shows the 15 seconds the motion recording uses for it.
void fillRecordLength(TFormMain &form)
{
    if (auto *length = form.Find<TEdit>(QStringLiteral("E_motion_rec_length")); length && length->text().trimmed().isEmpty())
        length->setText(QStringLiteral("15"));
}

} // namespace

void TFormMain::connectAlertOptions()
{
    for (const char *name : {"CB_motion_capture", "CB_motion_rec", "CB_motion_mail", "CB_motion_ftp"})
        if (auto *box = Find<TCheckBox>(QString::fromLatin1(name)))
            connect(box, &QCheckBox::clicked, this, [this, box] { CB_motion_mailClick(box); });
    const std::pair<const char *, void (TFormMain::*)()> handlers[] = {
        {"CB_sensor_email", &TFormMain::CB_sensor_emailClick},
        {"CB_daily_report", &TFormMain::CB_daily_reportClick},
        {"CB_rec_ftp", &TFormMain::CB_rec_ftpClick},
        {"SB_mail_cache", &TFormMain::SB_mail_cacheClick},
        {"SB_ftp_cache", &TFormMain::SB_ftp_cacheClick},
    };
    for (const auto &[name, handler] : handlers)
        if (auto *b = Find<QAbstractButton>(QString::fromLatin1(name)))
            connect(b, &QAbstractButton::clicked, this, handler);
}

// Offers to open the Remote page, where the server is set.
static void offerServerSettings(TFormMain &form, const char *textKey)
{
    const auto answer = Prompt::ask(form.LangText(QString::fromLatin1(textKey)), QMessageBox::Yes | QMessageBox::No,
                                    QMessageBox::Yes);
    if (answer == QMessageBox::Yes)
        form.OpenRemotePage();
}

void TFormMain::OpenRemotePage()
{
    const std::pair<const char *, const char *> path[] = {{"PGC", "Tab_sys"}, {"PGC_sys", "Tab_Remote"}, {"PGC_sys2", "Tab2_0"}};
    for (const auto &[control, page] : path) {
        auto *pages = Find<platform::TPageControl>(QString::fromLatin1(control));
        auto *sheet = Find<QWidget>(QString::fromLatin1(page));
        if (pages && sheet && pages->indexOf(sheet) >= 0)
            pages->setCurrentWidget(sheet);
    }
    // The page buttons show the page that is shown.
    if (auto *button = Find<platform::TShapeButton>(QStringLiteral("SB_sys_remote")))
        button->setPressed(true);
}

void TFormMain::CB_motion_mailClick(QObject *sender)
{
    fillRecordLength(*this);
    if (!ticked(*this, "CB_motion_capture"))
        if (auto *launchFile = Find<TCheckBox>(QStringLiteral("CB_motion_launch_file")))
            launchFile->setChecked(false);
    if (!sendingHasSource(*this)) {
        setSendingBoxes(*this, false);
        return;
    }
    setSendingBoxes(*this, true);

    const auto *box = qobject_cast<QAbstractButton *>(sender);
    if (!box)
        return;
    const bool mail = box->objectName().compare(QLatin1String("CB_motion_mail"), Qt::CaseInsensitive) == 0;
    const bool ftp = box->objectName().compare(QLatin1String("CB_motion_ftp"), Qt::CaseInsensitive) == 0;
    if (box->isChecked()) {
        if (ftp && editText(*this, "E_ftp_server").trimmed().isEmpty())
            offerServerSettings(*this, "msg_ftp_config");
        else if (mail && editText(*this, "E_smtp").trimmed().isEmpty())
            offerServerSettings(*this, "msg_mail_config");
    } else if (mail) {
        ClearCache(CachePath + QStringLiteral("email/"));
    } else if (ftp) {
        ClearCache(CachePath + QStringLiteral("ftp/"));
    }
}

void TFormMain::CB_sensor_emailClick()
{
    if (ticked(*this, "CB_sensor_email"))
        offerServerSettings(*this, "msg_mail_config");
}

void TFormMain::CB_daily_reportClick()
{
    const bool on = ticked(*this, "CB_daily_report");
    if (auto *send = Find<QWidget>(QStringLiteral("SB_SendReport")))
        send->setEnabled(on);
    if (on && editText(*this, "E_smtp").isEmpty() && System->value(QStringLiteral("E_smtp")).isEmpty())
        offerServerSettings(*this, "msg_mail_config");
}

void TFormMain::CB_rec_ftpClick()
{
    // The stored server counts here, not one typed but not saved yet.
    if (ticked(*this, "CB_rec_ftp") && System->value(QStringLiteral("E_ftp_server")).isEmpty())
        offerServerSettings(*this, "msg_ftp_config");
}

void TFormMain::AlertOptionStates()
{
    fillRecordLength(*this);
    if (auto *send = Find<QWidget>(QStringLiteral("SB_SendReport")))
        send->setEnabled(ticked(*this, "CB_daily_report"));
    setSendingBoxes(*this, sendingHasSource(*this));
}

void TFormMain::SB_mail_cacheClick() { ClearCache(CachePath + QStringLiteral("email/")); }

void TFormMain::SB_ftp_cacheClick() { ClearCache(CachePath + QStringLiteral("ftp/")); }

void TFormMain::ClearCache(const QString &folder)
{
    const QFileInfo self(folder);
    if (!self.isDir())
        return;
    // Asked even when the folder is empty.
    const auto answer = Prompt::ask(LangText(QStringLiteral("msg_cache_confirm")) + folder,
                                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    const QDir dir(folder);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        // Only a real folder is emptied in turn; a symbolic link is removed as the entry
        // it is, so a link in a queue never empties a folder elsewhere.
        if (entry.isDir() && !entry.isSymLink())
            ClearCache(entry.absoluteFilePath() + QLatin1Char('/'));
        // A folder is never removed: it stays, with its line.
        const bool removed = !(entry.isDir() && !entry.isSymLink()) && QFile::remove(entry.absoluteFilePath());
        if (!removed)
            Log(LangText(QStringLiteral("log_cache_clearfail")) + entry.fileName(), 2);
    }
}
