// The daily report is built and queued by the report subsystem; the system timer calls
// this once a day when the report option is on.
#include "core/FormMain.h"

void TFormMain::DailyReport() {}
