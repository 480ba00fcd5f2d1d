// The main window's clip replay, picture view and export handlers: the components are the
// form's, the work and its state are Replay's.
#include "FormMain.h"
#include "Replay.h"

#include <QTimer>

#include "ui_FormMain.h"

namespace annalis {

// Hands the form's player, image, panels, time labels, pause button and play timer T to one
// Replay, with the language file as its text lookup. Every replay handler below only forwards to
// replay_, so this must run after T is created and before any of those signals can fire.
void TFormMain::connectReplay()
{
    Replay::Widgets w;
    w.player = ui->VCX1;
    w.image = ui->Image1;
    w.area = ui->P_vcx;
    w.strip = ui->Panel_video;
    w.bar = ui->TB;
    w.timeCode = ui->L_TimeCode;
    w.length = ui->L_VideoLength;
    w.pause = ui->SB_log_pause;
    w.tick = T;
    replay_ = new Replay(w, [this](const QString &key) { return LangText(key); }, this);

    // The row click is not guarded by the busy panel.
    connect(cam_.grid, &QAbstractItemView::clicked, this, &TFormMain::DBGrid_CameraCellClick);
    connect(T, &QTimer::timeout, this, &TFormMain::TTimer);
    connect(ui->SB_log_pause, &QAbstractButton::clicked, this, &TFormMain::SB_log_pauseClick);
    connect(ui->SB_log_1ff, &QAbstractButton::clicked, this, &TFormMain::SB_log_1ffClick);
    connect(ui->SB_log_zoomin, &QAbstractButton::clicked, this, &TFormMain::SB_log_zoominClick);
    connect(ui->SB_log_zoomout, &QAbstractButton::clicked, this, &TFormMain::SB_log_zoomoutClick);
    connect(ui->SB_log_restore, &QAbstractButton::clicked, this, &TFormMain::SB_log_restoreClick);
    connect(ui->SB_log_fit, &QAbstractButton::clicked, this, &TFormMain::SB_log_fitClick);
    connect(ui->SB_log_save, &QAbstractButton::clicked, this, &TFormMain::SB_log_saveClick);
    connect(ui->SB_camSave, &QAbstractButton::clicked, this, &TFormMain::SB_camSaveClick);
    connect(ui->SB_camExplore, &QAbstractButton::clicked, this, &TFormMain::SB_camExploreClick);
}

void TFormMain::DBGrid_CameraCellClick()
{
    // Reads the grid's current index rather than the index the click signal carries; with no
    // current row nothing happens.
    const QModelIndex current = cam_.grid->currentIndex();
    if (!current.isValid())
        return;
    // run shows a database error from the replay and ends the work there.
    run([&] {
        replay_->showRow(cam_.model->value(current.row(), QStringLiteral("Type")).toString(),
                         cam_.model->value(current.row(), QStringLiteral("File")).toString());
    });
}

void TFormMain::TTimer() { replay_->tick(); }
void TFormMain::SB_log_pauseClick() { replay_->pauseClick(); }
void TFormMain::SB_log_1ffClick() { replay_->stepClick(); }
// The zoom steps are relative: one zoom in then one zoom out gives 1.1 × 0.9 = 0.99, not the first
// size; restore is the way back.
void TFormMain::SB_log_zoominClick() { replay_->zoom(1.1f); }
void TFormMain::SB_log_zoomoutClick() { replay_->zoom(0.9f); }
void TFormMain::SB_log_restoreClick() { replay_->restore(); }
void TFormMain::SB_log_fitClick() { replay_->fit(); }
void TFormMain::SB_log_saveClick() { replay_->save(); }

void TFormMain::SB_camSaveClick()
{
    QStringList files;
    // The selection model gives rows in the order they were picked. Sorting the row numbers makes
    // the files reach copyToFolder in grid order. No selection gives an empty list.
    const QModelIndexList rows = cam_.grid->selectionModel()->selectedRows();
    QList<int> numbers;
    for (const QModelIndex &i : rows)
        numbers << i.row();
    std::sort(numbers.begin(), numbers.end());
    for (int r : numbers)
        files << cam_.model->value(r, QStringLiteral("File")).toString();
    replay_->copyToFolder(files);
}

void TFormMain::SB_camExploreClick()
{
    const QModelIndex current = cam_.grid->currentIndex();
    // Nothing is explored when the grid has no current row.
    if (current.isValid())
        replay_->explore(cam_.model->value(current.row(), QStringLiteral("File")).toString());
}

} // namespace annalis
