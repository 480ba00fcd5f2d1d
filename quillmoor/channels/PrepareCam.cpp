// Preparing a started channel's capture: the recording subsystem's operation. Until it
// is part of the program, a channel counts as prepared when its control runs.
#include "core/FormMain.h"

#include "platform/capture/TVideoCapX.h"

bool TFormMain::PrepareCam(platform::TVideoCapX *control) { return control && control->connected(); }
