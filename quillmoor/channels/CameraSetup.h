#pragma once
// The camera settings page: one camera at a time is loaded from its profile into the
// page, driven live while the user changes device, input, format and codec, and saved
// back with its arm, FTP, record, threshold, lamp and zoom settings applied at once. The
// page holds the motion-grid editor with its in-process motion preview.
//
// The page's controls keep their names (TFormMain finds them by name); this object owns
// the page's state: the preview detector and its tick count, the camera type of the last
// camera-type tab shown, and whether a camera is being loaded.
#include <QImage>
#include <QObject>
#include <QPointer>
#include <memory>

#include "kinetra/MotionDetect.h"

class QTimer;
class TFormMain;
namespace Ui {
class CameraSetupPage;
}
namespace platform {
class TVideoCapX;
}

class CameraSetup : public QObject {
    Q_OBJECT
public:
    // Builds the page's design into `sheet` (the page Tab_camset of the centre).
    CameraSetup(TFormMain &form, QWidget *sheet, QTimer *previewTimer);
    ~CameraSetup() override;

    Ui::CameraSetupPage &ui() const { return *ui_; }

    // ---- The page ----
    void SB_camsetClick();
    void ShowCamsets(bool visible);
    void CB_camlistDropDown();
    // Loads the camera chosen on the list (its current index).
    void CB_camlistChange();
    // A field touched while no camera is chosen.
    void E_CamDescpChange();
    void LCB_VideoDeviceChange();
    void LCB_AudioDeviceChange();
    void LCB_VideoInputChange();
    void LCB_AudioInputChange();
    void SB_VideoFormatClick();
    void SB_AudioFormatClick();
    void SB_vcodecClick();
    void SB_acodecClick();
    void CB_camset_enableClick();
    void CB_camset_armedClick();
    void CB_camset_recClick();
    void CB_camset_ftpClick();
    void CB_camset_audioClick();
    void CB_camset_timeClick();
    void CB_camset_sensitivity1Click();
    void TB_bitrateChange();
    // True when the profile was written and applied.
    bool SB_camset_saveClick();
    void SB_camset_closeClick();
    // The alarm snapshot format pair of the system pages.
    void CB_jpgClick();
    void CB_bmpClick();

    // ---- The motion-grid editor and its preview ----
    void SB_msen0Click(QObject *sender);
    void MStringGridSelectCell(int col, int row);
    void SB_MsenAllClick();
    void T_PreviewMotionTimer();
    void VLMotionMotionDetect(int maxValue);
    kinetra::TVLMotionDetect &previewDetector() { return VLMotion; }
    // Preview ticks counted since the program started (wraps from 10000 to 3).
    int previewTicks() const { return ticks_; }
    void setPreviewTicks(int t) { ticks_ = t; }
    const QImage &previewPicture() const { return preview_; }
    // One preview frame: `picture` stretched into `preview` (320 x 240; a null picture
    // gives black) and handed to the detector, which may report before this returns.
    static void previewFrame(const QImage &picture, QImage &preview, kinetra::TVLMotionDetect &detector);

    // Whether a camera is loaded on the page (shown with its Save button).
    bool cameraLoaded() const;
    // The channel of the camera on the page; -1 when none.
    int channel() const;

private:
    platform::TVideoCapX *control() const; // C: the control named CamsetControl
    void connectControls();
    void connectNetworkCameraFields();
    void resetToDesign();
    void loadGrid();
    void askSelectCamera();
    void toFront();
    void applyVideoFormat(platform::TVideoCapX *c);
    bool connectDevice(platform::TVideoCapX *c);
    void closeLoadedCamera();
    QWidget *networkCameraTab() const;

    TFormMain &form_;
    std::unique_ptr<Ui::CameraSetupPage> ui_;
    QTimer *T_PreviewMotion;
    kinetra::TVLMotionDetect VLMotion;
    QImage preview_;       // ImgPreview's bitmap, 320 x 240
    int ticks_ = 0;
    bool loading_ = false;
    bool networkType_ = false; // the last camera-type tab shown was the network camera's
    bool lateFieldsConnected_ = false;
};
