// The picture controls (brightness, contrast, ...) of the camera settings' "Video
// Filters" sheet. They act on the capture control that the settings page edits.
#include "core/FormMain.h"

#include <QComboBox>
#include <QEvent>

#include "platform/capture/TVideoCapX.h"
#include "common/ParseInt.h"
#include "CameraSetup.h"
#include "ui_CameraSetup.h"

using platform::TLabel;
using platform::TShapeButton;
using platform::TTrackBar;

namespace {

// The picture properties that have a slider.
constexpr int FILTERS[] = {0, 1, 2, 3, 4, 5, 7, 9};

// Works on a copy of the label's palette and sets it back, because changing the returned copy
// alone would leave the label unchanged.
void setLabelColour(TLabel *label, const QColor &c)
{
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, c);
    label->setPalette(pal);
}

} // namespace

// Each filter slider's valueChanged reaches TB_CamSet0Change with that slider as sender. A
// property whose slider is missing from the sheet gets no connection.
void TFormMain::buildCameraPages(QWidget *sheet)
{
    // The camera settings page: its design, its logic and the preview tick.
    cameraSetup_ = new CameraSetup(*this, sheet, makeTimer("T_PreviewMotion", 100));
    auto &ui = cameraSetup_->ui();
    LCB_VideoDevice = ui.LCB_VideoDevice;
    LCB_AudioDevice = ui.LCB_AudioDevice;
    LCB_vcodec = ui.LCB_vcodec;
    LCB_acodec = ui.LCB_acodec;
    for (int k : FILTERS)
        if (auto *slider = platform::findAs<TTrackBar>(ui.Tab_camtype_filter, "TB_CamSet" + QString::number(k)))
            connect(slider, &QSlider::valueChanged, this, [this, slider] { TB_CamSet0Change(slider); });
    connect(ui.SB_DefaultFilterValue, &QPushButton::clicked, this, &TFormMain::SB_DefaultFilterValueClick);
}

void TFormMain::SB_camsetClick() { cameraSetup_->SB_camsetClick(); }

void TFormMain::ShowCamsets(bool visible) { cameraSetup_->ShowCamsets(visible); }

// The defaults button starts disabled and is enabled only if at least one property reports a range
// from the control.
void TFormMain::Tab_camtype_filterShow(QObject *sender)
{
    auto *defaults = Find<TShapeButton>("SB_DefaultFilterValue");
    if (defaults)
        defaults->setEnabled(false);
    auto *control = Find<platform::TVideoCapX>(CamsetControl);
    // Choosing a device shows the device's defaults; showing the page or choosing a
    // camera shows the profile's values.
    const bool deviceChosen = qobject_cast<QComboBox *>(sender) != nullptr;
    for (int k : FILTERS) {
        const QString kk = QString::number(k);
        auto *slider = Find<TTrackBar>("TB_CamSet" + kk);
        auto *label = Find<TLabel>("L_filter" + kk);
        if (!slider || !label)
            continue;
        long min = 0, max = 0, step = 0, def = 0;
        // A slider is shown only for a connected control whose range query returns 0 or more. Its
        // tag keeps the device default that SB_DefaultFilterValueClick restores.
        if (control && control->connected() && control->GetVideoProcAmpValueRange(k, min, max, step, def) >= 0) {
            slider->show();
            setLabelColour(label, Qt::white);
            slider->setRange(int(min), int(max));
            slider->setTag(int(def));
            const QString stored = Profile->value("Filter" + kk);
            int position = int(def);
            // A stored profile value wins unless a device was just chosen. Text that does not
            // parse falls back to the default, so "abc" with a default of 50 gives 50.
            if (!stored.isEmpty() && !deviceChosen)
                position = qm::parseIntOr(stored, int(def));
            slider->setValue(position);
            slider->setToolTip(QString::number(slider->value()));
            if (defaults)
                defaults->setEnabled(true);
        } else {
            slider->hide();
            setLabelColour(label, QColor(128, 128, 128));
        }
    }
}

void TFormMain::TB_CamSet0Change(QObject *sender)
{
    auto *slider = qobject_cast<TTrackBar *>(sender);
    auto *control = Find<platform::TVideoCapX>(CamsetControl);
    // "TB_CamSet" is nine characters long, so the property digit sits at index 9: "TB_CamSet7"
    // gives k = 7.
    if (!slider || !control || slider->objectName().size() < 10)
        return;
    const int k = slider->objectName().at(9).digitValue();
    if (k < 0)
        return;
    // When the first call returns -1, a second call with k + 100 follows.
    if (control->SetVideoProcAmp(k, slider->value()) == -1)
        control->SetVideoProcAmp(k + 100, slider->value());
}

void TFormMain::SB_DefaultFilterValueClick()
{
    // Each changed value emits valueChanged, so the default is also sent to the control through
    // TB_CamSet0Change.
    for (int k : FILTERS)
        if (auto *slider = Find<TTrackBar>("TB_CamSet" + QString::number(k)))
            slider->setValue(slider->tag());
}
