// The capture control's own settings dialogs: picture size, sound format and the
// encoders' settings.
#include "TVideoCapX.h"

#include "AudioSource.h"
#include "AviWriter.h"
#include "CaptureDevices.h"
#include "platform/Prompt.h"
#include "platform/Registry.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QSpinBox>
#include <QVBoxLayout>

namespace platform {

using namespace capture;

namespace {

// A dialog with a form and OK/Cancel (or only OK), above its owner's window. It is wide
// enough for its whole title in the window system's title bar (the title, the program's
// name that the toolkit adds, and the bar's buttons).
struct FormDialog {
    // Guarded pointers: if the owner is deleted while the dialog runs, the dialog goes with it as
    // its child, and both pointers become null rather than dangling.
    QPointer<QWidget> owner;
    QPointer<QDialog> dialog;
    // Owned by the dialog's layout, so it is valid only as long as the dialog is.
    QFormLayout *form;
    // With cancel set to false, only OK is shown.
    FormDialog(QWidget *near, const QString &title, bool cancel = true)
        : owner(Prompt::dialogOwner(near)), dialog(new QDialog(owner))
    {
        dialog->setWindowTitle(title);
        dialog->setModal(true);
        auto *layout = new QVBoxLayout(dialog);
        form = new QFormLayout;
        layout->addLayout(form);
        auto *buttons = new QDialogButtonBox(cancel ? QDialogButtonBox::Ok | QDialogButtonBox::Cancel : QDialogButtonBox::Ok,
                                             dialog);
        QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
        layout->addWidget(buttons);
        // The measured text is the title as the title bar shows it, with the application display
        // name after an em dash when one is set.
        const QString shown = QGuiApplication::applicationDisplayName().isEmpty()
            ? title
            : title + QStringLiteral(" \u2014 ") + QGuiApplication::applicationDisplayName();
        QFont bold = dialog->font();
        bold.setBold(true);
        // Measured in a bold copy of the dialog font, plus TITLE_BAR_BUTTONS pixels.
        dialog->setMinimumWidth(QFontMetrics(bold).horizontalAdvance(shown) + TITLE_BAR_BUTTONS);
    }
    ~FormDialog()
    {
        // Deleting through the guarded pointer does nothing when the owner has already taken the
        // dialog down.
        delete dialog.data();
        Prompt::backToFront(owner);
    }
    // Accepted; false when cancelled or when the dialog went with its owner meanwhile.
    bool exec() { return dialog->exec() == QDialog::Accepted && dialog; }
    // Room for the title bar's icon and buttons beside the title.
    static constexpr int TITLE_BAR_BUTTONS = 140;
};

} // namespace

void TVideoCapX::ShowVideoFormatDlg(QWidget *owner)
{
    // Nothing is shown when prompts are unattended. In picture mode, or with a device index
    // outside the current list, a warning appears instead of the dialog.
    if (Prompt::unattended())
        return;
    const auto devices = videoDevices();
    if (pictureMode_ || videoDevice_ < 0 || videoDevice_ >= int(devices.size())) {
        Prompt::message(QStringLiteral("No video device is chosen."), QStringLiteral("Video Format"), Prompt::Warning);
        return;
    }
    const auto sizes = videoSizes(devices[size_t(videoDevice_)]);
    int w = 0, h = 0;
    // The current size preselects its entry; when the device does not offer that size, the combo
    // keeps its first entry.
    GetVideoFormat(w, h);
    FormDialog d(owner, QStringLiteral("Video Format"));
    auto *combo = new QComboBox(d.dialog.data());
    for (QSize s : sizes) {
        combo->addItem(QStringLiteral("%1 x %2").arg(s.width()).arg(s.height()), s);
        if (s == QSize(w, h))
            combo->setCurrentIndex(combo->count() - 1);
    }
    d.form->addRow(QStringLiteral("Output size:"), combo);
    // currentIndex is -1 only when the device offered no sizes.
    if (!d.exec() || combo->currentIndex() < 0)
        return;
    const QSize s = combo->currentData().toSize();
    try {
        // A size the device refuses comes back as a CaptureError, which is shown rather than
        // passed on.
        SetVideoFormat(s.width(), s.height());
    } catch (const CaptureError &e) {
        Prompt::message(QString::fromStdString(e.what()), QStringLiteral("Video Format"), Prompt::Error);
    }
}

void TVideoCapX::ShowAudioFormatDlg(QWidget *owner)
{
    if (Prompt::unattended())
        return;
    FormDialog d(owner, QStringLiteral("Audio Format"));
    auto *rate = new QComboBox(d.dialog.data());
    // A rate not in this list leaves 8000 Hz selected, and any channel count other than 2 shows as
    // Mono.
    for (int r : {8000, 11025, 22050, 44100, 48000}) {
        rate->addItem(QStringLiteral("%1 Hz").arg(r), r);
        if (r == audioRate_)
            rate->setCurrentIndex(rate->count() - 1);
    }
    auto *channels = new QComboBox(d.dialog.data());
    channels->addItem(QStringLiteral("Mono"), 1);
    channels->addItem(QStringLiteral("Stereo"), 2);
    channels->setCurrentIndex(audioChannels_ == 2 ? 1 : 0);
    d.form->addRow(QStringLiteral("Sample rate:"), rate);
    d.form->addRow(QStringLiteral("Channels:"), channels);
    d.form->addRow(QStringLiteral("Sample size:"), new QLabel(QStringLiteral("16 bits"), d.dialog.data()));
    if (!d.exec())
        return;
    // Saved so that the old format can be restored when the new one fails to open.
    const AudioFormat old = audioFormat();
    audioRate_ = rate->currentData().toInt();
    audioChannels_ = channels->currentData().toInt();
    // A running sound source takes the new format at once unless a capture uses it; a
    // capture keeps its format until it ends.
    if (!audio_ || recorder_ || audioFormat() == old)
        return;
    const auto devices = audioDevices();
    if (audioDevice_ < 0 || audioDevice_ >= int(devices.size()))
        return;
    // Advances audioGen_, stops and drops the running source, then opens a new one on the same
    // device with format f and starts it. devices is captured by reference and lives longer than
    // the lambda.
    auto restart = [&](AudioFormat f) {
        ++audioGen_;
        audio_->stop();
        audio_.reset();
        audio_ = AudioSource::open(AudioSource::Options{devices[size_t(audioDevice_)], f});
        startAudio();
    };
    // If the new format fails, the fields go back, the error is shown and the old format is
    // reopened; if that fails too, the device is treated as lost.
    try {
        restart(audioFormat());
    } catch (const CaptureError &e) {
        audioRate_ = old.sampleRate;
        audioChannels_ = old.channels;
        Prompt::message(QString::fromStdString(e.what()), QStringLiteral("Audio Format"), Prompt::Error);
        try {
            restart(old);
        } catch (const CaptureError &) {
            handleDeviceLost();
        }
    }
}

void TVideoCapX::ShowVideoCodecDlg(QWidget *owner)
{
    if (Prompt::unattended())
        return;
    const auto &codecs = videoCodecs();
    if (codecs.empty())
        return;
    // An index outside the filtered list falls back to its first entry, and the chosen entry's
    // name titles the dialog.
    const VideoCodec &c = codecs[size_t(videoCodec_ >= 0 && videoCodec_ < int(codecs.size()) ? videoCodec_ : 0)];
    FormDialog d(owner, c.name);
    auto *spin = new QSpinBox(d.dialog.data());
    // The Xvid entry is set by a target bitrate in kbit/s; every other encoder by a quantiser from
    // 1 to 31.
    if (c.encoder == XVID_ENTRY) {
        spin->setRange(16, 20000);
        spin->setSuffix(QStringLiteral(" kbit/s"));
        spin->setValue(xvidBitrateKbps());
        d.form->addRow(QStringLiteral("Target bitrate:"), spin);
    } else {
        spin->setRange(1, 31);
        spin->setValue(encoderQuality(c.encoder));
        d.form->addRow(QStringLiteral("Quantiser (1 = best):"), spin);
    }
    if (!d.exec())
        return;
    // Stored only on OK; quantisers go under a key for each encoder.
    if (c.encoder == XVID_ENTRY)
        Registry::setValue(xvidBitrateKey(), spin->value());
    else
        Registry::setValue(encoderQualityKey(c.encoder), spin->value());
}

void TVideoCapX::ShowAudioCodecDlg(QWidget *owner)
{
    if (Prompt::unattended())
        return;
    const auto &codecs = audioCodecs();
    if (codecs.empty())
        return;
    const AudioCodec &c = codecs[size_t(audioCodec_ >= 0 && audioCodec_ < int(codecs.size()) ? audioCodec_ : 0)];
    // For information only, so the dialog has just OK and changes nothing.
    FormDialog d(owner, c.name, false);
    // GSM entries show a fixed format; the others show the current rate and channel count.
    const QString text = c.encoder.startsWith("libgsm")
        ? QStringLiteral("8,000 Hz, mono, 13 kbit/s")
        : QStringLiteral("%1 Hz, %2, 16 bits").arg(audioRate_).arg(audioChannels_ == 2 ? "stereo" : "mono");
    d.form->addRow(QStringLiteral("Format:"), new QLabel(text, d.dialog.data()));
    d.exec();
}

} // namespace platform
