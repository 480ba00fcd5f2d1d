// The storage folder of recordings and snapshots.
#include "core/FormMain.h"

#include <QDir>

#include "common/MediaNames.h"

QString TFormMain::GetLogFolder()
{
    const QString folder = AppPath + qm::media::STORAGE_FOLDER + '/';
    QDir().mkpath(qm::media::videoFolder(folder));
    QDir().mkpath(qm::media::frameFolder(folder));
    return folder;
}
