// The main form's mail operations: the mail queue (sent by SMTP) and command mail (by
// POP3) are objects of their own; the form makes them, starts their timers and handles
// the mail options of the Remote settings page.
#include "core/FormMain.h"

#include <QTimer>

#include "CommandMail.h"
#include "MailQueue.h"
#include "platform/Prompt.h"

using platform::TCheckBox;
using platform::TEdit;

void TFormMain::setupMail()
{
    qm::mail::Host host;
    host.setting = [this](const QString &key) { return System->value(key); };
    host.text = [this](const QString &key) { return LangText(key); };
    host.log = [this](const QString &text, int grade) { Log(text, grade); };

    mailQueue_ = new MailQueue(CachePath + "email/", host, this);
    commandMail_ = new CommandMail(CachePath + "email/", host, this);
    // The login before sending goes through the command-mail client.
    mailQueue_->setPopBeforeSmtp([this](std::function<void()> afterLogin) { commandMail_->Checkmail(std::move(afterLogin)); });
    // The remote command processor hands itself to command mail (setupRemote).

    if (auto *box = Find<TCheckBox>("CB_smtp_auth"))
        connect(box, &QCheckBox::toggled, this, &TFormMain::CB_smtp_authClick);
    if (auto *box = Find<TCheckBox>("CB_pop4smtp"))
        connect(box, &QCheckBox::clicked, this, &TFormMain::CB_pop4smtpClick);
    if (auto *box = Find<TCheckBox>("CB_proc_from"))
        connect(box, &QCheckBox::toggled, this, &TFormMain::CB_proc_fromClick);
    CB_smtp_authClick();
    CB_proc_fromClick();

    mailQueue_->timer()->start();
    commandMail_->timer()->start();
}

void TFormMain::T_mailTimer() { mailQueue_->T_mailTimer(); }

void TFormMain::Sendmail() { mailQueue_->Sendmail(); }

void TFormMain::T_mailchkTimer() { commandMail_->T_mailchkTimer(); }

void TFormMain::Checkmail() { commandMail_->Checkmail(); }

void TFormMain::CB_smtp_authClick()
{
    const auto *auth = Find<TCheckBox>("CB_smtp_auth");
    const bool on = auth && auth->isChecked();
    for (const char *name : {"CB_pop4smtp", "E_smtp_user", "E_smtp_pass"})
        if (auto *w = Find<QWidget>(QString::fromLatin1(name)))
            w->setEnabled(on);
}

void TFormMain::CB_pop4smtpClick()
{
    auto *box = Find<TCheckBox>("CB_pop4smtp");
    if (!box || !box->isChecked())
        return;
    // A field is missing when both its edit and its stored value are empty.
    for (const char *name : {"E_pop", "E_pop_user", "E_pop_pass"}) {
        const auto *edit = Find<TEdit>(QString::fromLatin1(name));
        if ((!edit || edit->text().isEmpty()) && System->value(QString::fromLatin1(name)).isEmpty()) {
            platform::Prompt::message(LangText("msg_pop_config"));
            box->setChecked(false);
            return;
        }
    }
}

void TFormMain::CB_proc_fromClick()
{
    const auto *box = Find<TCheckBox>("CB_proc_from");
    auto *edit = Find<TEdit>("E_proc_from");
    if (!edit)
        return;
    const bool on = box && box->isChecked();
    edit->setEnabled(on);
    QPalette p = edit->palette();
    p.setColor(QPalette::Base, on ? QColor(Qt::white) : QColor(0xC0, 0xC0, 0xC0));
    edit->setPalette(p);
}
