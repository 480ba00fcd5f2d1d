// The form's entry points of the FTP upload and the SMS modem; the state lives in the
// objects FtpUpload and GsmModem.
#include "core/FormMain.h"
#include "FtpUpload.h"
#include "GsmModem.h"

void TFormMain::T_ftpTimer() { ftp_->T_ftpTimer(); }
void TFormMain::T_mirrorTimer() { ftp_->T_mirrorTimer(); }
void TFormMain::P_ftp0Click(QObject *sender) { ftp_->P_ftp0Click(sender); }
void TFormMain::SB_ftpClick() { ftp_->SB_ftpClick(); }
void TFormMain::CB_net_proxyClick() { ftp_->CB_net_proxyClick(); }
void TFormMain::GetProxy() { ftp_->GetProxy(); }

void TFormMain::SendSMS(const QString &text) { modem_->SendSMS(text); }
void TFormMain::SB_smsClick() { modem_->SB_smsClick(); }
void TFormMain::CBox_comportChange() { modem_->CBox_comportChange(); }
void TFormMain::DetectMobile() { modem_->DetectMobile(); }
void TFormMain::CB_motion_smsClick(QObject *sender) { modem_->CB_motion_smsClick(sender); }
