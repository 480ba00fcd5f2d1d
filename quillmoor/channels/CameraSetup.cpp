/*
 * Drives the camera settings page. It builds the page from its form and wires each control to a
 * handler. When a camera is picked from the list, it loads that channel's profile into the
 * controls; on Save it writes them back to the profile file and to the live channel.
 * form_.CamsetControl names the loaded capture control, "V" plus the channel number, and is what
 * most handlers check first. loading_ is true while a profile fills the page, and a visible P_save
 * marks a loaded, unsaved camera. A preview timer scales the channel's current picture into
 * preview_, feeds it to the VLMotion detector, and shows the detector's peak value against the
 * sensitivity sliders. The page's motion grid and VLMotion's grid are set together, cell by cell,
 * by each path here that edits them.
 */
#include "CameraSetup.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QSlider>
#include <QTimer>

#include "Channel.h"
#include "MotionGridEditor.h"
#include "TImage.h"
#include "common/CameraProfile.h"
#include "common/Constants.h"
#include "common/PanelColors.h"
#include "common/ParseInt.h"
#include "core/EntryChecks.h"
#include "core/FormMain.h"
#include "platform/Prompt.h"
#include "platform/Registry.h"
#include "platform/capture/AviWriter.h"
#include "platform/capture/TVideoCapX.h"
#include "ui_CameraSetup.h"

using platform::Prompt;
using platform::TCheckBox;
using platform::TComboBox;
using platform::TEdit;
using platform::TPanel;
using platform::TSpeedButton;
using platform::TTrackBar;
using platform::TVideoCapX;

namespace {

// Size of the picture fed to the detector, whatever the camera's own size.
constexpr int PreviewWidth = 320;
constexpr int PreviewHeight = 240;
// ticks_ counts timer rounds, and the grid shows the picture only after more than 3 rounds.
// Wrapping to 3 instead of 0 keeps the counter bounded while hiding the picture for just the one
// round after the wrap.
constexpr int TickWrap = 10000;
constexpr int TicksBeforePicture = 3;

// A time box's text as the profile keeps it: a single digit is that hour or minute.
QString twoDigits(EntryChecks::ClockField field, const QString &text)
{
    return EntryChecks::clockText(field, text).value_or(text);
}

void setChecked(QAbstractButton *b, bool on) { b->setChecked(on); }

} // namespace

// The page widget is created inside sheet. The preview timer belongs to the caller; it is only
// started, stopped and connected here.
CameraSetup::CameraSetup(TFormMain &form, QWidget *sheet, QTimer *previewTimer)
    : QObject(&form), form_(form), ui_(std::make_unique<Ui::CameraSetupPage>()), T_PreviewMotion(previewTimer)
{
    setObjectName(QStringLiteral("CameraSetup"));
    auto *page = new QWidget(sheet);
    ui_->setupUi(page);
    if (sheet->layout())
        sheet->layout()->addWidget(page);

    // The preview detector: the engine's settings, in the caller's call.
    kinetra::applyProgramSettings(VLMotion);
    // The detector's peak value drives the motion bar and the marks on both sensitivity sliders.
    VLMotion.OnMotionDetect = [this](kinetra::TVLMotionDetect &, int maxValue, kinetra::CellPoint) {
        VLMotionMotionDetect(maxValue);
    };
    preview_ = QImage(PreviewWidth, PreviewHeight, QImage::Format_RGB32);
    preview_.fill(Qt::black);
    ui_->MStringGrid->setPicture(&preview_);
    // A grid cell is drawn as changed when the detector's item for it is above zero.
    ui_->MStringGrid->setChangedTest([this](int col, int row) { return VLMotion.GetItem(col, row) > 0; });
    ui_->ImgPreview->setStretch(true);

    // Each time box takes at most two characters and is checked as an hour or a minute. The
    // message text is fetched when needed, so it follows the language in use at that moment.
    for (QComboBox *box : {ui_->CBox_MstartH, ui_->CBox_MendH, ui_->CBox_MstartM, ui_->CBox_MendM}) {
        box->lineEdit()->setMaxLength(2);
        const bool hour = box == ui_->CBox_MstartH || box == ui_->CBox_MendH;
        const QString key = hour ? QStringLiteral("msg_clock_hour") : QStringLiteral("msg_clock_minute");
        EntryChecks::watchClockBox(box, hour ? EntryChecks::ClockField::Hour : EntryChecks::ClockField::Minute,
                                   [this, key] { return form_.LangText(key); });
    }
    // The second-sensitivity window starts at 23:00 to 23:00; resetToDesign sets the same values
    // before each load.
    ui_->CBox_MstartH->setEditText(QStringLiteral("23"));
    ui_->CBox_MendH->setEditText(QStringLiteral("23"));
    ui_->CBox_MstartM->setEditText(QStringLiteral("00"));
    ui_->CBox_MendM->setEditText(QStringLiteral("00"));
    // Save hides itself once the camera is saved; its place stays, so that Close and Help
    // never move under the pointer.
    {
        QSizePolicy policy = ui_->P_save->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        ui_->P_save->setSizePolicy(policy);
    }
    ui_->P_motionvalue->setColor(QColor(QRgb(qm::panel::Lime)));
    ui_->P_camset_gridsen->setColor(QColor(0xF0, 0xF0, 0xF0));
    // Starts with the camera list showing and the settings hidden, and with the second-sensitivity
    // controls enabled to match their box.
    ShowCamsets(false);
    CB_camset_sensitivity1Click();
    connectControls();
    // The network-camera tab joins the type pages once the whole form is built.
    QTimer::singleShot(0, this, [this] { connectNetworkCameraFields(); });
}

CameraSetup::~CameraSetup() = default;

void CameraSetup::connectControls()
{
    auto &u = *ui_;
    // Opening the list rebuilds it from the channel titles.
    connect(u.CB_camlist, &TComboBox::droppedDown, this, &CameraSetup::CB_camlistDropDown);
    connect(u.CB_camlist, &QComboBox::activated, this, [this] { CB_camlistChange(); });
    connect(u.E_CamDescp, &QLineEdit::textEdited, this, &CameraSetup::E_CamDescpChange);
    // Opening a device or input list while no camera is loaded closes the list and asks for a
    // camera first.
    for (TComboBox *box : {u.LCB_VideoDevice, u.LCB_VideoInput, u.LCB_AudioDevice, u.LCB_AudioInput})
        connect(box, &TComboBox::droppedDown, this, &CameraSetup::E_CamDescpChange);
    connect(u.LCB_VideoDevice, &QComboBox::activated, this, &CameraSetup::LCB_VideoDeviceChange);
    connect(u.LCB_AudioDevice, &QComboBox::activated, this, &CameraSetup::LCB_AudioDeviceChange);
    connect(u.LCB_VideoInput, &QComboBox::activated, this, &CameraSetup::LCB_VideoInputChange);
    connect(u.LCB_AudioInput, &QComboBox::activated, this, &CameraSetup::LCB_AudioInputChange);
    connect(u.SB_VideoFormat, &QPushButton::clicked, this, &CameraSetup::SB_VideoFormatClick);
    connect(u.SB_AudioFormat, &QPushButton::clicked, this, &CameraSetup::SB_AudioFormatClick);
    connect(u.SB_vcodec, &QPushButton::clicked, this, &CameraSetup::SB_vcodecClick);
    connect(u.SB_acodec, &QPushButton::clicked, this, &CameraSetup::SB_acodecClick);
    // Check boxes run their handlers on every change of state, also one made by code.
    connect(u.CB_camset_enable, &QCheckBox::toggled, this, &CameraSetup::CB_camset_enableClick);
    connect(u.CB_camset_armed, &QCheckBox::toggled, this, &CameraSetup::CB_camset_armedClick);
    connect(u.CB_camset_rec, &QCheckBox::toggled, this, &CameraSetup::CB_camset_recClick);
    connect(u.CB_camset_ftp, &QCheckBox::toggled, this, &CameraSetup::CB_camset_ftpClick);
    connect(u.CB_camset_audio, &QCheckBox::toggled, this, &CameraSetup::CB_camset_audioClick);
    connect(u.CB_camset_time, &QCheckBox::toggled, this, &CameraSetup::CB_camset_timeClick);
    connect(u.CB_camset_sensitivity1, &QCheckBox::toggled, this, &CameraSetup::CB_camset_sensitivity1Click);
    connect(u.TB_bitrate, &QSlider::valueChanged, this, &CameraSetup::TB_bitrateChange);
    connect(u.SB_camset_save, &QPushButton::clicked, this, [this] { SB_camset_saveClick(); });
    connect(u.SB_camset_close, &QPushButton::clicked, this, &CameraSetup::SB_camset_closeClick);
    // networkType_ follows only the analog and network tabs; showing any other type tab leaves it
    // unchanged.
    connect(u.PGC_camtype, &QTabWidget::currentChanged, this, [this] {
        QWidget *shown = ui_->PGC_camtype->currentWidget();
        if (shown == ui_->Tab_camtype_analog)
            networkType_ = false;
        else if (shown && shown == networkCameraTab())
            networkType_ = true;
    });
    // The weight buttons and the grid.
    for (int v = 0; v <= 9; ++v)
        if (auto *b = platform::findAs<TSpeedButton>(u.P_camset_gridsen, "SB_msen" + QString::number(v)))
            connect(b, &QToolButton::clicked, this, [this, b] { SB_msen0Click(b); });
    connect(u.SB_MsenAll, &QPushButton::clicked, this, &CameraSetup::SB_MsenAllClick);
    connect(u.MStringGrid, &qm::camset::MotionGridEditor::cellChosen, this, &CameraSetup::MStringGridSelectCell);
    connect(u.MStringGrid, &qm::camset::MotionGridEditor::cellTyped, this,
            [this](int col, int row, int weight) { VLMotion.MotionGrid().SetItem(col, row, weight); });
    connect(T_PreviewMotion, &QTimer::timeout, this, &CameraSetup::T_PreviewMotionTimer);
    // The showing of the filter sheet reads the device (the form's picture controls).
    u.Tab_camtype_filter->installEventFilter(&form_);
}

QWidget *CameraSetup::networkCameraTab() const
{
    // Looked up by name on each call, since the tab may join the type pages after this page is
    // built.
    return platform::findAs<QWidget>(ui_->PGC_camtype, QStringLiteral("Tab_camtype_ip"));
}

void CameraSetup::connectNetworkCameraFields()
{
    // Called from the constructor's zero-delay timer, from opening the page, and from choosing a
    // camera, in case the tab was missing earlier. lateFieldsConnected_ keeps the fields from
    // being connected twice.
    if (lateFieldsConnected_ || !networkCameraTab())
        return;
    lateFieldsConnected_ = true;
    for (const char *name : {"E_ipcam_addr", "E_ipcam_pixURL", "E_ipcam_vidURL", "E_ipcam_user", "E_ipcam_pass"})
        if (auto *edit = platform::findAs<QLineEdit>(ui_->PGC_camtype, QString::fromLatin1(name))) {
            connect(edit, &QLineEdit::textEdited, this, &CameraSetup::E_CamDescpChange);
            if (QLatin1String(name) == QLatin1String("E_ipcam_pass"))
                edit->setEchoMode(QLineEdit::Password);
        }
}

TVideoCapX *CameraSetup::control() const
{
    // Null while no camera is loaded.
    return form_.CamsetControl.isEmpty() ? nullptr : form_.Find<TVideoCapX>(form_.CamsetControl);
}

int CameraSetup::channel() const
{
    // Takes the number after the V: "V3" gives 3. A name without a leading V, or a number outside
    // 0 to CHANNEL_COUNT − 1, gives −1.
    if (!form_.CamsetControl.startsWith('V'))
        return -1;
    const auto n = qm::parseInt(form_.CamsetControl.mid(1));
    return n && *n >= 0 && *n < CHANNEL_COUNT ? *n : -1;
}

// P_save is shown on load and hidden by Save and by closeLoadedCamera, so this is true only for a
// chosen camera that is not yet saved or closed.
bool CameraSetup::cameraLoaded() const { return !form_.CamsetControl.isEmpty() && !ui_->P_save->isHidden(); }

// ---------------------------------------------------------------------------------------
// Opening, the camera list, showing the controls

void CameraSetup::SB_camsetClick()
{
    form_.SettingsBusy = true;
    connectNetworkCameraFields();
    form_.PGC->setCurrentWidget(form_.Find<QWidget>(QStringLiteral("Tab_camset")));
    form_.SettingsBusy = false;
}

void CameraSetup::ShowCamsets(bool visible)
{
    // A camera left loaded when the page is put away (the centre opens again) is closed
    // as the Close button does, so its panels show its profile again.
    if (!visible && cameraLoaded())
        closeLoadedCamera();
    auto &u = *ui_;
    for (QWidget *w : std::initializer_list<QWidget *>{
             u.L_camset_1, u.L_camset_s0, u.L_camset_s1, u.L_camset_type, u.L_camset_rec, u.L_camset_ini,
             u.L_camset_motion, u.P_preview, u.CB_camset_armed, u.CB_camset_enable, u.CB_camset_ftp, u.CB_camset_time,
             u.CB_camset_rec, u.E_CamDescp, u.TB_MotionS, u.RB_ftp_overwrite, u.RB_ftp_append, u.PGC_camtype,
             u.PGC_camset, u.CB_camset_sensitivity1, u.L_camset_mFrom, u.L_camset_mTo, u.CBox_MstartH, u.CBox_MstartM,
             u.CBox_MendH, u.CBox_MendM, u.TB_MotionS1, u.P_motion, u.P_camset_gridsen})
        w->setVisible(visible);
    // The camera list shows exactly when the settings are hidden.
    u.P_camlist->setVisible(!visible);
}

void CameraSetup::CB_camlistDropDown()
{
    auto *list = ui_->CB_camlist;
    // Signals are blocked so that clearing and refilling fire no change handler; the earlier index
    // is kept when it still exists.
    const QSignalBlocker block(list);
    const int index = list->currentIndex();
    list->clear();
    // A channel without a title is listed by the name its first profile gives it, never
    // as a blank row.
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        const QString title = form_.channel(n).L_t->text();
        list->addItem(title.trimmed().isEmpty() ? qm::defaultCameraTitle(n) : title);
    }
    list->setCurrentIndex(index < list->count() ? index : -1);
}

void CameraSetup::askSelectCamera()
{
    Prompt::message(form_.LangText("msg_sel_cam"), QString(), Prompt::Information);
    ui_->CB_camlist->setFocus();
}

void CameraSetup::E_CamDescpChange()
{
    // Acts only while no camera is loaded: the open list is closed and the user is asked to pick a
    // camera.
    if (!form_.CamsetControl.isEmpty())
        return;
    if (auto *box = qobject_cast<QComboBox *>(sender()))
        box->hidePopup();
    askSelectCamera();
}

// The page's design values, set without running handlers: a load starts from them, so
// nothing of the camera shown before is carried into another one.
void CameraSetup::resetToDesign()
{
    auto &u = *ui_;
    // The blockers live in a vector, so every listed control stays silent until blocks.clear().
    std::vector<std::unique_ptr<QSignalBlocker>> blocks;
    auto quiet = [&blocks](QObject *o) { blocks.push_back(std::make_unique<QSignalBlocker>(o)); };
    for (QObject *o : std::initializer_list<QObject *>{
             u.E_CamDescp, u.CB_camset_enable, u.CB_camset_armed, u.CB_camset_rec, u.CB_camset_ftp, u.CB_camset_time,
             u.CB_camset_audio, u.CB_camset_sensitivity1, u.RB_ftp_overwrite, u.RB_ftp_append, u.TB_MotionS,
             u.TB_MotionS1, u.CBox_MstartH, u.CBox_MstartM, u.CBox_MendH, u.CBox_MendM, u.LCB_VideoDevice,
             u.LCB_VideoInput, u.LCB_AudioDevice, u.LCB_AudioInput, u.PGC_camtype})
        quiet(o);
    u.E_CamDescp->clear();
    for (QCheckBox *b : {static_cast<QCheckBox *>(u.CB_camset_enable), static_cast<QCheckBox *>(u.CB_camset_armed),
                         static_cast<QCheckBox *>(u.CB_camset_rec), static_cast<QCheckBox *>(u.CB_camset_ftp),
                         static_cast<QCheckBox *>(u.CB_camset_time), static_cast<QCheckBox *>(u.CB_camset_audio),
                         static_cast<QCheckBox *>(u.CB_camset_sensitivity1)})
        b->setChecked(false);
    u.RB_ftp_overwrite->setChecked(true);
    u.TB_MotionS->setValue(15);
    u.TB_MotionS1->setValue(15);
    u.CBox_MstartH->setEditText(QStringLiteral("23"));
    u.CBox_MendH->setEditText(QStringLiteral("23"));
    u.CBox_MstartM->setEditText(QStringLiteral("00"));
    u.CBox_MendM->setEditText(QStringLiteral("00"));
    u.LCB_VideoDevice->setCurrentIndex(-1);
    u.LCB_VideoInput->clear();
    u.LCB_AudioDevice->setCurrentIndex(-1);
    u.LCB_AudioInput->clear();
    u.PGC_camtype->setCurrentWidget(u.Tab_camtype_analog);
    networkType_ = false;
    for (const char *name : {"E_ipcam_addr", "E_ipcam_pixURL", "E_ipcam_vidURL", "E_ipcam_user", "E_ipcam_pass"})
        if (auto *edit = platform::findAs<QLineEdit>(u.PGC_camtype, QString::fromLatin1(name))) {
            const QSignalBlocker b(edit);
            edit->clear();
        }
    // Every cell starts at weight 9, in both the page's grid and the detector's grid.
    for (int col = 0; col < qm::PROFILE_GRID_COLS; ++col)
        for (int row = 0; row < qm::PROFILE_GRID_ROWS; ++row) {
            u.MStringGrid->setCellText(col, row, QStringLiteral("9"));
            VLMotion.MotionGrid().SetItem(col, row, 9);
        }
    // Signals are restored before the handlers below run; these handlers only set enabled states
    // and palettes.
    blocks.clear();
    // The enabled states that follow the boxes.
    u.RB_ftp_overwrite->setEnabled(false);
    u.RB_ftp_append->setEnabled(false);
    CB_camset_audioClick();
    CB_camset_sensitivity1Click();
}

void CameraSetup::CB_camlistChange()
{
    auto &u = *ui_;
    const int n = u.CB_camlist->currentIndex();
    // 1.
    if (n < 0 || n >= CHANNEL_COUNT) {
        form_.CamsetControl.clear();
        return;
    }
    connectNetworkCameraFields();
    // A camera loaded before and not saved gets its panels back first.
    if (cameraLoaded() && channel() != n)
        closeLoadedCamera();
    Channel &ch = form_.channel(n);
    // 2.
    form_.CamsetControl = QStringLiteral("V") + QString::number(n);
    u.ImgPreview->setPicture(QImage());
    T_PreviewMotion->start();
    // 3.
    if (ch.P_rec->color() == QColor(QRgb(qm::panel::Red))) {
        Prompt::message(form_.LangText("msg_cam_recording"), QString(), Prompt::Warning);
        u.CB_camlist->setCurrentIndex(-1);
        return;
    }
    // Each return path below clears loading_ again.
    loading_ = true;
    resetToDesign();
    // 4.
    ShowCamsets(true);
    TVideoCapX *c = ch.V;
    c->SetZoom(0, 0, 0, 0);
    // New-frame events stay on while the camera is on this page; closeLoadedCamera turns them off.
    c->setEnableNewFrameEvent(true);
    u.E_CamDescp->setText(u.CB_camlist->currentText());
    u.P_save->show();
    // The channel's panels show it as being set up: lamp off, arm and FTP grey. Save or
    // closeLoadedCamera set them again.
    ch.setLamp(form_.ledOffColour());
    ch.P_arm->setColor(QColor(QRgb(qm::panel::Grey)));
    ch.P_ftp->setColor(QColor(QRgb(qm::panel::Grey)));
    // 5.
    {
        bool ok = false;
        // A stored bitrate above the slider's range raises the maximum rather than being clamped;
        // with no stored number the slider shows 96 kbps.
        const int stored = platform::Registry::value(platform::capture::xvidBitrateKey()).toInt(&ok);
        const QSignalBlocker block(u.TB_bitrate);
        if (ok) {
            if (stored > u.TB_bitrate->maximum())
                u.TB_bitrate->setMaximum(stored);
            u.TB_bitrate->setValue(stored);
        } else {
            u.TB_bitrate->setValue(96);
        }
        u.L_bitrate->setText(QString::number(u.TB_bitrate->value()) + " kbps");
    }
    // 6.
    const QString file = form_.ProfilePath + qm::cameraProfileFileName(n);
    // The profile is emptied first, so a missing file leaves it empty and the page at its design
    // values, with enable and armed off.
    form_.Profile->list() = qm::ValueList();
    if (!QFileInfo::exists(file)) {
        setChecked(u.CB_camset_enable, false);
        setChecked(u.CB_camset_armed, false);
        loading_ = false;
        return;
    }
    // 7.
    QString error;
    if (!qm::loadCameraProfile(file, &form_.Profile->list(), &error)) {
        Prompt::message(form_.LangText("msg_prof_ld_err") + " (" + error + ")", QString(), Prompt::Error);
        loading_ = false;
        return;
    }
    qm::ValueList &p = form_.Profile->list();
    QString entry; // the entry being read, named when it does not parse
    // boolOf and intOf record the entry they read and throw when it does not parse. The catch
    // below then names that entry and its value, for example "M_SEN=abc".
    auto boolOf = [&](const char *key) {
        entry = QString::fromLatin1(key);
        const auto b = qm::parseProfileBool(p.value(entry));
        if (!b)
            throw std::runtime_error("no boolean");
        return *b;
    };
    auto intOf = [&](const char *key) {
        entry = QString::fromLatin1(key);
        const auto v = qm::parseInt(p.value(entry));
        if (!v)
            throw std::runtime_error("no number");
        return *v;
    };
    try {
        // 7.1
        u.E_CamDescp->setText(p.value("TITLE"));
        // 7.2
        {
            // A codec the lists do not hold falls back to the default; an empty ACODEC goes
            // straight to the default audio codec.
            int vi = u.LCB_vcodec->findText(qm::settingsPageVideoCodec(p));
            if (vi < 0)
                vi = u.LCB_vcodec->findText(qm::DEFAULT_VCODEC);
            u.LCB_vcodec->setCurrentIndex(vi);
            QStringList codecs;
            for (int i = 0; i < u.LCB_acodec->count(); ++i)
                codecs << u.LCB_acodec->itemText(i);
            const QString acodec = p.value("ACODEC");
            int ai = acodec.isEmpty() ? -1 : u.LCB_acodec->findText(acodec);
            if (ai < 0)
                ai = u.LCB_acodec->findText(qm::defaultAudioCodec(codecs));
            u.LCB_acodec->setCurrentIndex(ai);
        }
        // 7.3
        qm::completeForSettingsPage(&p);
        // The camera's kind before the boxes: their handlers connect a capture device only
        // for a capture-device camera (a network camera before its first picture is no
        // device to connect), and the page shows the camera's own tab from the start.
        if (p.value("CAM_TYPE") == QLatin1String("1")) {
            if (QWidget *tab = networkCameraTab())
                u.PGC_camtype->setCurrentWidget(tab);
            networkType_ = true;
        }
        // 7.4: the handlers run as each box changes.
        setChecked(u.CB_camset_enable, boolOf("ACTIVE"));
        // Each setChecked fires its box's toggled handler, so order matters. ACTIVE is set first:
        // when it is off, armed and FTP are cleared, yet a later RECORD, ARMED or FTP that is on
        // checks enable again.
        setChecked(u.CB_camset_rec, boolOf("RECORD"));
        setChecked(u.CB_camset_armed, boolOf("ARMED"));
        setChecked(u.CB_camset_ftp, boolOf("FTP"));
        u.RB_ftp_overwrite->setChecked(boolOf("FTP_OVERWRITE"));
        u.RB_ftp_append->setChecked(boolOf("FTP_APPEND"));
        setChecked(u.CB_camset_time, boolOf("TIME_STAMP"));
        // 7.5
        u.TB_MotionS->setValue(intOf("M_SEN"));
        // M_SEN1active is compared with the text True rather than parsed, so any other value is
        // off. An empty M_SEN1 keeps the slider's design value.
        setChecked(u.CB_camset_sensitivity1, p.value("M_SEN1active") == QLatin1String("True"));
        if (!p.value("M_SEN1").isEmpty())
            u.TB_MotionS1->setValue(intOf("M_SEN1"));
        if (const QString s = p.value("M_SEN1start"); !s.isEmpty()) {
            // Times are stored as HHMM: 0730 gives 07 for the hour box and 30 for the minute box.
            u.CBox_MstartH->setEditText(s.mid(0, 2));
            u.CBox_MstartM->setEditText(s.mid(2, 2));
        }
        if (const QString s = p.value("M_SEN1end"); !s.isEmpty()) {
            u.CBox_MendH->setEditText(s.mid(0, 2));
            u.CBox_MendM->setEditText(s.mid(2, 2));
        }
        // 7.6
        entry.clear();
        // setChecked fires toggled only on a change, so a box that kept its design state had no
        // handler run. These three are therefore run once more; entry is cleared so their errors
        // are reported without an entry name.
        CB_camset_sensitivity1Click();
        CB_camset_enableClick();
        CB_camset_timeClick();
        // 7.7
        if (p.value("CAM_TYPE") == QLatin1String("1")) {
            if (QWidget *tab = networkCameraTab())
                u.PGC_camtype->setCurrentWidget(tab);
            networkType_ = true;
            // A model the list does not hold leaves the box with no selection.
            if (auto *model = platform::findAs<QComboBox>(u.PGC_camtype, QStringLiteral("CB_IPcamModel"))) {
                model->setCurrentIndex(model->findText(p.value("IPCAM_Model")));
            }
            // Each network field is filled from its profile key with its signals blocked.
            const std::pair<const char *, const char *> fields[] = {{"E_ipcam_addr", "IPCAM_IP"},
                                                                    {"E_ipcam_pixURL", "IPCAM_pixURL"},
                                                                    {"E_ipcam_vidURL", "IPCAM_vidURL"},
                                                                    {"E_ipcam_user", "IPCAM_USER"},
                                                                    {"E_ipcam_pass", "IPCAM_PASS"}};
            for (const auto &[name, key] : fields)
                if (auto *edit = platform::findAs<QLineEdit>(u.PGC_camtype, QString::fromLatin1(name))) {
                    const QSignalBlocker b(edit);
                    edit->setText(p.value(QString::fromLatin1(key)));
                }
            if (auto *fpi = platform::findAs<QSlider>(u.PGC_camtype, QStringLiteral("TB_ipcam_FPI")))
                fpi->setValue(qm::settingsPageFrameInterval(p));
        } else {
            {
                const QSignalBlocker b(u.LCB_VideoDevice);
                // The device index is set with signals blocked, so LCB_VideoDeviceChange does not
                // reconnect the camera during a load.
                u.LCB_VideoDevice->setCurrentIndex(intOf("V_DEV"));
            }
            u.PGC_camtype->setCurrentWidget(u.Tab_camtype_analog);
            networkType_ = false;
            const bool audio = p.value("CAP_AUDIO") == QLatin1String("True");
            if (audio) {
                setChecked(u.CB_camset_audio, true);
                u.LCB_AudioDevice->setCurrentIndex(intOf("A_DEV"));
            }
            // The inputs of the device as the control offers them.
            {
                const QSignalBlocker b(u.LCB_VideoInput);
                u.LCB_VideoInput->clear();
                if (c->connected())
                    for (int i = 0, count = c->GetVideoInputCount(); i < count; ++i)
                        u.LCB_VideoInput->addItem(c->GetVideoInputName(i));
                // V_PRT is used only when the control lists that many inputs. A disconnected
                // control lists none, so the selection is then −1.
                u.LCB_VideoInput->setCurrentIndex(intOf("V_PRT") < u.LCB_VideoInput->count() ? intOf("V_PRT") : -1);
            }
            if (audio) {
                const QSignalBlocker b(u.LCB_AudioInput);
                u.LCB_AudioInput->clear();
                if (c->connected())
                    for (int i = 0, count = c->GetAudioInputCount(); i < count; ++i)
                        u.LCB_AudioInput->addItem(c->GetAudioInputName(i));
                const int ap = intOf("A_PRT");
                u.LCB_AudioInput->setCurrentIndex(ap < u.LCB_AudioInput->count() ? ap : -1);
            }
        }
        // 8.
        entry.clear();
        // The grid is read with entry cleared, so a failure there gives the message without an
        // entry name.
        loadGrid();
        // 9.
        form_.Tab_camtype_filterShow(u.Tab_camtype_filter);
    } catch (const std::exception &) {
        // Any exception from the steps above ends the load here; controls set before the failure
        // keep their loaded values.
        QString text = form_.LangText("msg_prof_ld_err");
        if (!entry.isEmpty())
            text += " (" + entry + "=" + p.value(entry) + ")";
        Prompt::message(text, QString(), Prompt::Error);
    }
    loading_ = false;
}

void CameraSetup::loadGrid()
{
    const qm::ValueList &p = form_.Profile->list();
    const auto &grid = VLMotion.MotionGrid();
    for (int col = 0; col < int(grid.Cols()); ++col)
        for (int row = 0; row < int(grid.Rows()); ++row) {
            const int weight = qm::settingsPageGridWeight(p, col, row);
            ui_->MStringGrid->setCellText(col, row, QString::number(weight));
            VLMotion.MotionGrid().SetItem(col, row, weight);
        }
}

// ---------------------------------------------------------------------------------------
// Devices and inputs

void CameraSetup::applyVideoFormat(TVideoCapX *c)
{
    // Tries the profile's size and then 320×240; if both throw, the control keeps whatever format
    // it had.
    const auto [w, h] = qm::settingsPageVideoSize(form_.Profile->list());
    try {
        c->SetVideoFormat(w, h);
    } catch (const std::exception &) {
        try {
            c->SetVideoFormat(320, 240);
        } catch (const std::exception &) {
        }
    }
}

// Connects the control; a device that cannot be opened gives the message and stays
// disconnected.
bool CameraSetup::connectDevice(TVideoCapX *c)
{
    try {
        c->setConnected(true);
        return true;
    } catch (const std::exception &) {
        Prompt::message(form_.LangText("msg_camset_connect_failed"), QString(), Prompt::Error);
        c->setConnected(false);
        return false;
    }
}

void CameraSetup::LCB_VideoDeviceChange()
{
    auto &u = *ui_;
    TVideoCapX *c = control();
    if (!c) {
        askSelectCamera();
        return;
    }
    const int chosen = u.LCB_VideoDevice->currentIndex();
    // 1.
    for (int m = 0; m < CHANNEL_COUNT; ++m) {
        TVideoCapX *other = form_.channel(m).V;
        // A device already used by another connected channel asks once. No clears the choice and
        // leaves the current connection as it was; Yes stops at the first such channel.
        if (other->connected() && other->videoDeviceIndex() == chosen && other->objectName() != form_.CamsetControl) {
            const auto answer = Prompt::ask(form_.LangText("msg_cam_used") + QString::number(m) + ". " +
                                                form_.LangText("msg_cam_continue"),
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
            if (answer != QMessageBox::Yes) {
                const QSignalBlocker b(u.LCB_VideoDevice);
                u.LCB_VideoDevice->setCurrentIndex(-1);
                return;
            }
            break;
        }
    }
    // 2. A network camera's requests and retries end too.
    c->StopCapture();
    // The control is disconnected before its device index changes, and the input list is rebuilt
    // from the newly connected device.
    c->setConnected(false);
    form_.StopIpCam(channel());
    u.LCB_VideoInput->clear();
    // 3.
    if (chosen >= 0) {
        c->setVideoDeviceIndex(chosen);
        applyVideoFormat(c);
        if (connectDevice(c)) {
            c->setPreviewScale(true);
            c->setPreview(true);
            // Pending events are handled before the inputs are read from the newly connected
            // device.
            QCoreApplication::processEvents();
            for (int i = 0, count = c->GetVideoInputCount(); i < count; ++i)
                u.LCB_VideoInput->addItem(c->GetVideoInputName(i));
            u.LCB_VideoInput->setCurrentIndex(u.LCB_VideoInput->count() > 0 ? 0 : -1);
            c->setVideoInputIndex(0);
        }
    }
    // 4.
    u.CB_camset_enable->setChecked(true);
    // The camera is enabled after any device choice, including none or a failed connection; the
    // filter sheet is then shown for the device.
    form_.Tab_camtype_filterShow(u.LCB_VideoDevice);
}

void CameraSetup::LCB_AudioDeviceChange()
{
    auto &u = *ui_;
    TVideoCapX *c = control();
    if (!c) {
        askSelectCamera();
        return;
    }
    const int chosen = u.LCB_AudioDevice->currentIndex();
    c->StopCapture();
    c->setConnected(false);
    form_.StopIpCam(channel());
    u.LCB_AudioInput->clear();
    if (chosen >= 0) {
        c->setAudioDeviceIndex(chosen);
        c->setCaptureAudio(true);
        applyVideoFormat(c);
        if (connectDevice(c)) {
            c->setPreviewScale(true);
            c->setPreview(true);
            // The captured sound is not played back during the preview.
            c->setPreviewAudio(false);
            QCoreApplication::processEvents();
            for (int i = 0, count = c->GetAudioInputCount(); i < count; ++i)
                u.LCB_AudioInput->addItem(c->GetAudioInputName(i));
            u.LCB_AudioInput->setCurrentIndex(u.LCB_AudioInput->count() > 0 ? 0 : -1);
            c->setAudioInputIndex(0);
        }
    }
    u.CB_camset_enable->setChecked(true);
}

void CameraSetup::LCB_VideoInputChange()
{
    if (TVideoCapX *c = control())
        c->setVideoInputIndex(ui_->LCB_VideoInput->currentIndex());
}

void CameraSetup::LCB_AudioInputChange()
{
    if (TVideoCapX *c = control())
        c->setAudioInputIndex(ui_->LCB_AudioInput->currentIndex());
}

void CameraSetup::toFront()
{
    if (QWidget *w = form_.PGC->window()) {
        w->raise();
        w->activateWindow();
    }
}

void CameraSetup::SB_VideoFormatClick()
{
    if (TVideoCapX *c = control()) {
        // Capture is stopped before the format dialog opens; after the audio and codec dialogs the
        // page window is raised again.
        c->StopCapture();
        c->ShowVideoFormatDlg(form_.PGC->window());
    }
    toFront();
    // Only a change of video format calls for the form's layout to be refreshed.
    form_.RefreshLayout();
}

void CameraSetup::SB_AudioFormatClick()
{
    if (TVideoCapX *c = control()) {
        c->StopCapture();
        c->ShowAudioFormatDlg(form_.PGC->window());
    }
    toFront();
}

void CameraSetup::SB_vcodecClick()
{
    if (TVideoCapX *c = control()) {
        c->setVideoCodecIndex(ui_->LCB_vcodec->currentIndex());
        c->ShowVideoCodecDlg(form_.PGC->window());
    }
    toFront();
}

void CameraSetup::SB_acodecClick()
{
    if (TVideoCapX *c = control()) {
        c->setAudioCodecIndex(ui_->LCB_acodec->currentIndex());
        c->ShowAudioCodecDlg(form_.PGC->window());
    }
    toFront();
}

// ---------------------------------------------------------------------------------------
// Option boxes

void CameraSetup::CB_camset_enableClick()
{
    auto &u = *ui_;
    if (u.CB_camset_enable->isChecked()) {
        TVideoCapX *c = control();
        // Enabling connects only a disconnected capture-device camera that has no picture source;
        // a network camera is never connected here.
        if (c && !c->connected() && !(networkType_ || c->hasPictureSource()))
            connectDevice(c);
    } else {
        // Disabling also clears armed and FTP; their handlers act only when checked, so they do
        // not turn enable back on.
        u.CB_camset_armed->setChecked(false);
        u.CB_camset_ftp->setChecked(false);
    }
}

void CameraSetup::CB_camset_armedClick()
{
    // Armed, recording and FTP each need the camera enabled, so checking one of them also checks
    // enable.
    if (ui_->CB_camset_armed->isChecked())
        ui_->CB_camset_enable->setChecked(true);
}

void CameraSetup::CB_camset_recClick()
{
    if (ui_->CB_camset_rec->isChecked())
        ui_->CB_camset_enable->setChecked(true);
}

void CameraSetup::CB_camset_ftpClick()
{
    auto &u = *ui_;
    const bool on = u.CB_camset_ftp->isChecked();
    u.RB_ftp_overwrite->setEnabled(on);
    u.RB_ftp_append->setEnabled(on);
    if (!on)
        return;
    u.CB_camset_enable->setChecked(true);
    // With an FTP server already set, nothing more happens. Otherwise the user may go to the
    // remote settings, after an optional save of this camera.
    if (!form_.System->value("E_ftp_server").isEmpty())
        return;
    if (Prompt::ask(form_.LangText("msg_ftp_config"), QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
        QMessageBox::Yes)
        return;
    // A save in the middle of a load would write a half-loaded page: no offer then.
    if (!loading_ && u.LCB_VideoDevice->currentIndex() >= 0 &&
        Prompt::ask(form_.LangText("msg_save_camset"), QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
            QMessageBox::Yes)
        SB_camset_saveClick();
    // The system pages are filled before they show, so their save stores real values.
    form_.SB_syssetClick();
    form_.PGC->setCurrentWidget(form_.Find<QWidget>(QStringLiteral("Tab_sys")));
    if (form_.PGC_sys)
        form_.PGC_sys->setCurrentWidget(form_.Find<QWidget>(QStringLiteral("Tab_Remote")));
    if (auto *sys2 = form_.Find<QTabWidget>(QStringLiteral("PGC_sys2")))
        sys2->setCurrentWidget(form_.Find<QWidget>(QStringLiteral("Tab2_0")));
}

void CameraSetup::CB_camset_audioClick()
{
    auto &u = *ui_;
    const bool on = u.CB_camset_audio->isChecked();
    for (QWidget *w : std::initializer_list<QWidget *>{u.LCB_AudioDevice, u.LCB_AudioInput, u.LCB_acodec,
                                                        u.SB_AudioFormat, u.SB_acodec})
        w->setEnabled(on);
}

void CameraSetup::CB_camset_timeClick()
{
    if (TVideoCapX *c = control())
        c->SetTextOverlay(0, ui_->CB_camset_time->isChecked() ? QStringLiteral("TIME") : QString(), 0, 0,
                          QStringLiteral("Arial"), 9, 0xFFFFFF, 0xFF0000);
}

void CameraSetup::CB_camset_sensitivity1Click()
{
    auto &u = *ui_;
    const bool on = u.CB_camset_sensitivity1->isChecked();
    for (QWidget *w : std::initializer_list<QWidget *>{u.TB_MotionS1, u.L_camset_mFrom, u.L_camset_mTo})
        w->setEnabled(on);
    for (QComboBox *box : {u.CBox_MstartH, u.CBox_MstartM, u.CBox_MendH, u.CBox_MendM}) {
        box->setEnabled(on);
        QPalette pal = box->palette();
        // A disabled time box gets a grey base colour as well.
        pal.setColor(QPalette::Base, on ? QApplication::palette().color(QPalette::Base) : QColor(0xC0, 0xC0, 0xC0));
        box->setPalette(pal);
    }
}

void CameraSetup::TB_bitrateChange()
{
    const int p = ui_->TB_bitrate->value();
    // kbps × 3600 / 8 gives kilobytes per hour, and / 1000 gives megabytes: 96 kbps gives 96 ×
    // 3600 / 8 = 43200, shown as 43 by integer division.
    ui_->L_bitrate->setText(QString::number(p) + " kbps - Estimated " + QString::number((p * 3600 / 8) / 1000) +
                            "mb/hour");
}

// The JPEG and BMP boxes are kept opposite: checking one unchecks the other.
void CameraSetup::CB_jpgClick()
{
    auto *jpg = form_.Find<QCheckBox>(QStringLiteral("CB_jpg"));
    auto *bmp = form_.Find<QCheckBox>(QStringLiteral("CB_bmp"));
    if (jpg && bmp)
        bmp->setChecked(!jpg->isChecked());
}

void CameraSetup::CB_bmpClick()
{
    auto *jpg = form_.Find<QCheckBox>(QStringLiteral("CB_jpg"));
    auto *bmp = form_.Find<QCheckBox>(QStringLiteral("CB_bmp"));
    if (jpg && bmp)
        jpg->setChecked(!bmp->isChecked());
}

// ---------------------------------------------------------------------------------------
// Save and close

bool CameraSetup::SB_camset_saveClick()
{
    auto &u = *ui_;
    // 1.
    T_PreviewMotion->stop();
    // The profile is emptied at the start and filled again only after a successful write, so an
    // early return leaves it empty.
    form_.Profile->list() = qm::ValueList();
    // 2.
    const int n = channel();
    // Without a loaded channel and a list selection, the save only beeps.
    if (n < 0 || u.CB_camlist->currentIndex() < 0) {
        QApplication::beep();
        return false;
    }
    Channel &ch = form_.channel(n);
    TVideoCapX *c = ch.V;
    // The time boxes are checked before anything is written.
    const bool second = u.CB_camset_sensitivity1->isChecked();
    if (second) {
        for (QComboBox *box : {u.CBox_MstartH, u.CBox_MendH, u.CBox_MstartM, u.CBox_MendM}) {
            const auto field = box == u.CBox_MstartH || box == u.CBox_MendH ? EntryChecks::ClockField::Hour
                                                                            : EntryChecks::ClockField::Minute;
            // A time that the checker would change counts as invalid. Each early return restarts
            // the preview timer that was stopped above.
            if (EntryChecks::checkClock(field, box->currentText()).changed) {
                Prompt::message(form_.LangText("msg_camset_bad_time") + box->currentText(), QString(), Prompt::Error);
                box->setFocus();
                T_PreviewMotion->start();
                return false;
            }
        }
    }
    // A network camera without an address is no camera: the page keeps it and says why.
    if (networkType_) {
        auto *addr = platform::findAs<QLineEdit>(u.PGC_camtype, QStringLiteral("E_ipcam_addr"));
        if (!addr || addr->text().trimmed().isEmpty()) {
            Prompt::message(form_.LangText("msg_ipcam_no_addr"), QString(), Prompt::Error);
            if (addr) {
                u.PGC_camtype->setCurrentWidget(networkCameraTab());
                addr->setFocus();
            }
            T_PreviewMotion->start();
            return false;
        }
    }
    // 4.
    qm::CameraProfileSettings s;
    // Size and filters are read only from a connected control. Filters 6 and 8, and any hidden
    // slider, are left as CameraProfileSettings has them.
    if (c->connected()) {
        c->GetVideoFormat(s.videoWidth, s.videoHeight);
        for (int k : {0, 1, 2, 3, 4, 5, 7, 9})
            if (auto *slider = form_.Find<TTrackBar>("TB_CamSet" + QString::number(k)); slider && !slider->isHidden())
                s.filters[k] = slider->value();
    }
    // 6.
    s.description = u.E_CamDescp->text();
    s.listTitle = u.CB_camlist->currentText();
    s.vDev = u.LCB_VideoDevice->currentIndex();
    s.vPrt = u.LCB_VideoInput->currentIndex();
    s.aDev = u.LCB_AudioDevice->currentIndex();
    s.aPrt = u.LCB_AudioInput->currentIndex();
    s.capAudio = u.CB_camset_audio->isChecked();
    s.active = u.CB_camset_enable->isChecked();
    s.record = u.CB_camset_rec->isChecked();
    s.armed = u.CB_camset_armed->isChecked();
    s.ftp = u.CB_camset_ftp->isChecked();
    s.mSen = u.TB_MotionS->value();
    s.timeStamp = u.CB_camset_time->isChecked();
    s.ftpOverwrite = u.RB_ftp_overwrite->isChecked();
    s.ftpAppend = u.RB_ftp_append->isChecked();
    s.vcodec = u.LCB_vcodec->currentText();
    s.acodec = u.LCB_acodec->currentText();
    auto fieldText = [&u](const char *name) {
        auto *edit = platform::findAs<QLineEdit>(u.PGC_camtype, QString::fromLatin1(name));
        return edit ? edit->text() : QString();
    };
    s.ipcamUser = fieldText("E_ipcam_user");
    s.ipcamPass = fieldText("E_ipcam_pass");
    s.ipcamIp = fieldText("E_ipcam_addr");
    s.ipcamPixUrl = fieldText("E_ipcam_pixURL");
    s.ipcamVidUrl = fieldText("E_ipcam_vidURL");
    if (auto *fpi = platform::findAs<QSlider>(u.PGC_camtype, QStringLiteral("TB_ipcam_FPI")))
        s.ipcamFpi = fpi->value();
    if (auto *model = platform::findAs<QComboBox>(u.PGC_camtype, QStringLiteral("CB_IPcamModel")))
        s.ipcamModel = model->currentText();
    s.mSen1active = second;
    s.mSen1 = u.TB_MotionS1->value();
    using EntryChecks::ClockField;
    // Stored as HHMM: hour 7 and minute 30 give "0730", which is parsed below as 730.
    s.mSen1start = twoDigits(ClockField::Hour, u.CBox_MstartH->currentText()) +
                   twoDigits(ClockField::Minute, u.CBox_MstartM->currentText());
    s.mSen1end = twoDigits(ClockField::Hour, u.CBox_MendH->currentText()) +
                 twoDigits(ClockField::Minute, u.CBox_MendM->currentText());
    s.networkCamera = networkType_;
    for (int col = 0; col < qm::PROFILE_GRID_COLS; ++col)
        for (int row = 0; row < qm::PROFILE_GRID_ROWS; ++row)
            s.gridWeights[col][row] = u.MStringGrid->cellText(col, row);
    // The file is written before anything live changes, so a failed write leaves the channel as it
    // was.
    const qm::ValueList profile = qm::settingsPageProfile(s);
    QString error;
    if (!qm::saveCameraProfile(form_.ProfilePath + qm::cameraProfileFileName(n), profile, &error)) {
        // Nothing is applied; the page keeps the camera and its Save button.
        Prompt::message(form_.LangText("msg_camset_save_failed") + error, QString(), Prompt::Error);
        T_PreviewMotion->start();
        return false;
    }
    form_.Profile->list() = profile;
    // 3.
    u.P_save->hide();
    // 5.
    platform::Registry::setValue(platform::capture::xvidBitrateKey(), u.TB_bitrate->value());
    // 7. The channel's kind follows the saved profile at once, as a start from the
    // profile sets it: the lamp, the frame store and the alarm pictures go by it.
    ch.L_t->setText(profile.value("TITLE"));
    ch.CamType = profile.value("CAM_TYPE");
    // 8.
    c->setTag(u.TB_MotionS->value());
    // The thresholds follow the sliders, and the window times are kept as HHMM numbers: 2300 and
    // 0600 give 2300 and 600. With the second sensitivity off, Threshold1 is 0 and the old times
    // stay.
    ch.SensWindow.Threshold = u.TB_MotionS->value();
    if (second) {
        ch.SensWindow.Threshold1 = u.TB_MotionS1->value();
        ch.SensWindow.StartTime = qm::parseIntOr(s.mSen1start, 0);
        ch.SensWindow.EndTime = qm::parseIntOr(s.mSen1end, 0);
    } else {
        ch.SensWindow.Threshold1 = 0;
    }
    // 9.
    if (s.active)
        ch.setLampWorking();
    else
        c->setConnected(false);
    // A network camera asks the saved camera at once, however it was entered.
    if (s.active && ch.isNetworkCamera())
        form_.startSavedIpCam(n);
    // 10.
    ch.P_ftp->setTag(profile.value("FTP_APPEND") == QLatin1String("True") ? 1 : 0);
    if (s.ftp) {
        ch.P_ftp->setColor(QColor(QRgb(qm::panel::Lime)));
        if (auto *t = form_.Find<QTimer>(QStringLiteral("T_ftp")); t && !t->isActive())
            t->start();
    } else {
        ch.P_ftp->setColor(QColor(QRgb(qm::panel::Grey)));
    }
    // 11.
    const QColor red(QRgb(qm::panel::Red)), grey(QRgb(qm::panel::Grey));
    // A channel that is capturing starts or stops its recording to match the box. One that is
    // active but not capturing only gets its record lamp set and is prepared.
    if (c->IsCapturing()) {
        if (s.record) {
            if (ch.P_rec->color() != red) {
                ch.P_rec->setColor(red);
                ch.Recording.RestartWanted = false; // it records from here on
                form_.StartRec(c);
            }
        } else if (ch.P_rec->color() == red) {
            // A running recording is stopped, logged and queued as a user's stop is.
            ch.Recording.Reason.clear();
            form_.P_rec0Click(ch.P_rec);
        } else {
            ch.P_rec->setColor(grey);
        }
    } else if (s.active) {
        ch.P_rec->setColor(s.record ? red : grey);
        form_.PrepareCam(c);
    }
    // 12.
    ch.P_arm->setColor(QColor(QRgb(s.armed ? qm::panel::Grey : qm::panel::Blue)));
    // The arm lamp's colour is set from the saved flag before P_arm0Click runs on it;
    // closeLoadedCamera does the same from the profile file.
    form_.P_arm0Click(ch.P_arm);
    // 13.
    if (ch.TB_zoom->value() != 0)
        form_.TB_zoom0Change(ch.TB_zoom);
    // 14.
    ShowCamsets(false);
    return true;
}

// Puts the page away and, for a connected or network camera, restores the channel's panels from
// its profile file, so unsaved page values are dropped.
void CameraSetup::closeLoadedCamera()
{
    auto &u = *ui_;
    T_PreviewMotion->stop();
    u.P_save->hide();
    const int n = channel();
    if (n < 0)
        return;
    Channel &ch = form_.channel(n);
    TVideoCapX *c = ch.V;
    c->setEnableNewFrameEvent(false);
    // P_save is hidden before this call, so cameraLoaded() is false and ShowCamsets does not call
    // back into this method.
    ShowCamsets(false);
    if (c->connected() || ch.isNetworkCamera()) {
        // The panels follow the channel's profile file.
        qm::ValueList p;
        qm::loadCameraProfile(form_.ProfilePath + qm::cameraProfileFileName(n), &p);
        form_.Profile->list() = p;
        if (qm::profileFlag(p, "ACTIVE"))
            ch.setLampWorking();
        else
            ch.setLamp(qm::panel::Green);
        const bool armed = qm::profileFlag(p, "ARMED");
        ch.P_arm->setColor(QColor(QRgb(armed ? qm::panel::Grey : qm::panel::Blue)));
        form_.P_arm0Click(ch.P_arm);
        ch.P_ftp->setColor(QColor(QRgb(qm::profileFlag(p, "FTP") ? qm::panel::Lime : qm::panel::Grey)));
        if (ch.TB_zoom->value() != 0)
            form_.TB_zoom0Change(ch.TB_zoom);
    }
    QCoreApplication::processEvents();
}

void CameraSetup::SB_camset_closeClick()
{
    if (cameraLoaded())
        closeLoadedCamera();
    form_.PGC->setCurrentWidget(form_.Find<QWidget>(QStringLiteral("Tab_log")));
}

// ---------------------------------------------------------------------------------------
// The motion-grid editor and the preview

void CameraSetup::SB_msen0Click(QObject *sender)
{
    // The button's text is the weight, 0 to 9; it is kept in the grid's tag for later clicks on
    // cells.
    if (auto *b = qobject_cast<TSpeedButton *>(sender))
        ui_->MStringGrid->setTag(qm::parseIntOr(b->text(), 0));
}

void CameraSetup::MStringGridSelectCell(int col, int row)
{
    const int tag = ui_->MStringGrid->tag();
    ui_->MStringGrid->setCellText(col, row, QString::number(tag));
    VLMotion.MotionGrid().SetItem(col, row, tag);
}

void CameraSetup::SB_MsenAllClick()
{
    const int tag = ui_->MStringGrid->tag();
    for (int col = 0; col < qm::PROFILE_GRID_COLS; ++col)
        for (int row = 0; row < qm::PROFILE_GRID_ROWS; ++row) {
            ui_->MStringGrid->setCellText(col, row, QString::number(tag));
            VLMotion.MotionGrid().SetItem(col, row, tag);
        }
}

void CameraSetup::T_PreviewMotionTimer()
{
    auto &u = *ui_;
    // 1.
    u.P_motionvalue->resize(0, u.P_motionvalue->height());
    u.TB_MotionS->setSelEnd(0);
    u.TB_MotionS1->setSelEnd(0);
    // 2.
    const int n = u.CB_camlist->currentIndex();
    if (n < 0 || n >= CHANNEL_COUNT)
        return;
    // 3. and 4.
    previewFrame(form_.channel(n).currentPicture(), preview_, VLMotion);
    u.ImgPreview->setPicture(preview_);
    // 5.
    if (++ticks_ >= TickWrap)
        ticks_ = TicksBeforePicture;
    // 6.
    u.MStringGrid->setPictureShown(ticks_ > TicksBeforePicture);
    u.MStringGrid->viewport()->update();
}

void CameraSetup::previewFrame(const QImage &picture, QImage &preview, kinetra::TVLMotionDetect &detector)
{
    // preview_ is recreated only when its size or format no longer matches; a null picture gives a
    // black frame.
    if (preview.size() != QSize(PreviewWidth, PreviewHeight) || preview.format() != QImage::Format_RGB32)
        preview = QImage(PreviewWidth, PreviewHeight, QImage::Format_RGB32);
    {
        QPainter p(&preview);
        if (picture.isNull())
            p.fillRect(preview.rect(), Qt::black);
        else
            p.drawImage(QRect(0, 0, PreviewWidth, PreviewHeight), picture);
    }
    // The detector takes 24-bit BGR rows along with their stride.
    const QImage bgr = preview.convertToFormat(QImage::Format_BGR888);
    detector.ReceiveFrame(kinetra::ImageView{PreviewWidth, PreviewHeight, kinetra::PixelFormat::Bgr24, bgr.constBits(),
                                             bgr.bytesPerLine()});
}

void CameraSetup::VLMotionMotionDetect(int maxValue)
{
    auto &u = *ui_;
    u.TB_MotionS->setSelEnd(maxValue);
    u.TB_MotionS1->setSelEnd(maxValue);
    // The bar is lime while the peak stays below the first threshold and red at or above it. Its
    // width is the peak as a percentage of P_motion: a peak of 40 on a 200-pixel panel gives 80
    // pixels.
    const bool below = u.TB_MotionS->selEnd() < u.TB_MotionS->value();
    u.P_motionvalue->setColor(QColor(QRgb(below ? qm::panel::Lime : qm::panel::Red)));
    u.P_motionvalue->resize(maxValue * u.P_motion->width() / 100, u.P_motionvalue->height());
}
