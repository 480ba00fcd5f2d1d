// Applying a network-camera profile: the network cameras' operation. Until they are part
// of the program, such a profile is refused and the channel stays off.
#include "core/FormMain.h"

#include <QFileInfo>

#include "common/PanelColors.h"
#include "platform/capture/TVideoCapX.h"

bool TFormMain::ApplyProfileIP(platform::TVideoCapX *control, platform::TLabel *title, const QString &file,
                               platform::TPanel *marker, platform::TPanel *lamp)
{
    Q_UNUSED(title);
    if (!QFileInfo::exists(file)) {
        ProfileError.clear();
        return false;
    }
    // The channel is off: whatever it ran before stops.
    if (control)
        control->setConnected(false);
    const QColor off = QColor(QRgb(ledOffColour()));
    if (lamp)
        lamp->setColor(off);
    if (marker)
        marker->setColor(off);
    ProfileError = LangText("msg_prof_ld_err");
    return false;
}
