// Until the GSM modem's sending is part of the program, an SMS alert sends nothing; the
// log says so once per run.
#include "FormMain.h"

void TFormMain::SendSMS(const QString &text)
{
    Q_UNUSED(text);
    if (smsNoted_)
        return;
    smsNoted_ = true;
    Log(LangText("log_sms_unavailable"), 3);
}
