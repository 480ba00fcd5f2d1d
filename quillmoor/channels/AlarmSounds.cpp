// Alarm sounds: one file per camera, per sensor and for the master input's arming and
// disarming, in the program's Profile folder; the test buttons beside the sound options.
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>

#include "core/FormMain.h"
#include "platform/Prompt.h"
#include "platform/sound/SoundPlayer.h"

namespace {

// The file of an alarm kind, matched without regard to case in the Profile folder;
// empty for an unknown kind or a missing file.
QString soundFile(const QString &profileFolder, int index, const QString &kind)
{
    QString name;
    if (kind == QLatin1String("CAMERA"))
        name = "SND_Cam" + QString::number(index) + ".wav";
    else if (kind == QLatin1String("SENSOR"))
        name = "SND_Sen" + QString::number(index) + ".wav";
    else if (kind == QLatin1String("MASTER_ARM"))
        name = QStringLiteral("SND_MasterArm.wav");
    else if (kind == QLatin1String("MASTER_DISARM"))
        name = QStringLiteral("SND_MasterDisarm.wav");
    else
        return {};
    const QDir dir(profileFolder);
    if (QFileInfo(dir.filePath(name)).isFile())
        return dir.filePath(name);
    for (const QString &entry : dir.entryList(QDir::Files | QDir::Hidden))
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return dir.filePath(entry);
    return {};
}

} // namespace

int TFormMain::PlayAlarm(int index, const QString &kind)
{
    const QString file = soundFile(ProfilePath, index, kind);
    if (file.isEmpty())
        return -1;
    sounds_->play(file);
    return 0;
}

void TFormMain::B0Click(QObject *sender)
{
    auto *b = qobject_cast<platform::TSpeedButton *>(sender);
    if (b && PlayAlarm(b->tag(), QStringLiteral("CAMERA")) == -1)
        platform::Prompt::message(LangText("msg_snd_err1") + QString::number(b->tag()) + ".wav" + LangText("msg_snd_err2"));
}

void TFormMain::S0Click(QObject *sender)
{
    auto *b = qobject_cast<platform::TSpeedButton *>(sender);
    if (b && PlayAlarm(b->tag(), QStringLiteral("SENSOR")) == -1)
        platform::Prompt::message(LangText("msg_sensor_snd_err1") + QString::number(b->tag()) + ".wav" +
                                  LangText("msg_sensor_snd_err2"));
}

void TFormMain::buildSoundTestButtons()
{
    // A row of numbered buttons beside each sound option, in the option's grid row.
    auto addRow = [this](const QString &option, const QString &prefix, int count, void (TFormMain::*handler)(QObject *)) {
        auto *box = Find<QWidget>(option);
        auto *grid = box ? qobject_cast<QGridLayout *>(box->parentWidget()->layout()) : nullptr;
        if (!grid)
            return;
        const int at = grid->indexOf(box);
        int row = 0, column = 0, rowSpan = 1, columnSpan = 1;
        grid->getItemPosition(at, &row, &column, &rowSpan, &columnSpan);
        auto *strip = new QWidget(box->parentWidget());
        strip->setObjectName(option + "_tests");
        auto *layout = new QHBoxLayout(strip);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(1);
        // Tab reaches them after their option, in their row's order.
        QWidget *before = box;
        for (int i = 0; i < count; ++i) {
            auto *b = new platform::TSpeedButton(strip);
            b->setObjectName(prefix + QString::number(i));
            b->setTag(i);
            b->setText(QString::number(i));
            b->setFixedSize(20, 18);
            b->setFocusPolicy(Qt::TabFocus);
            QWidget::setTabOrder(before, b);
            before = b;
            connect(b, &QToolButton::clicked, this, [this, b, handler] { (this->*handler)(b); });
            layout->addWidget(b);
        }
        layout->addStretch(1);
        if (columnSpan > 1) {
            grid->removeWidget(box);
            grid->addWidget(box, row, column, rowSpan, 1);
            grid->addWidget(strip, row, column + 1, rowSpan, columnSpan - 1);
        } else {
            grid->addWidget(strip, row + rowSpan, column, 1, 1);
        }
    };
    addRow(QStringLiteral("CB_motion_snd"), QStringLiteral("B"), CHANNEL_COUNT, &TFormMain::B0Click);
    addRow(QStringLiteral("CB_sensor_snd"), QStringLiteral("S"), SENSOR_COUNT, &TFormMain::S0Click);
}
