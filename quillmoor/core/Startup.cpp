// The end of the start: the first pages when the window is first shown, and on the
// start-up timer the profiles of a first run, the web server and the ready line (the
// channels start between them, from their profiles).
#include <QFileInfo>

#include "FormMain.h"
#include "common/CameraProfile.h"
#include "platform/capture/TVideoCapX.h"

void TFormMain::showFirstPages()
{
    activateWindow();
    setFocus();
    // The configuration centre's pages are switched by its buttons: no tabs.
    PGC->tabBar()->hide();
    if (auto *login = Find<QWidget>("Tab_login"))
        PGC->setCurrentWidget(login);
    // The other page controls show their first pages (those the program has).
    const std::pair<const char *, const char *> first[] = {{"PGC1", "Tab1_log"},
                                                           {"PGC_sys", "Tab_General"},
                                                           {"PGC_camtype", "Tab_camtype_analog"},
                                                           {"PGC_camset", "Tab_camset_quality"}};
    for (const auto &[control, page] : first) {
        auto *pages = Find<platform::TPageControl>(QString::fromLatin1(control));
        auto *sheet = Find<QWidget>(QString::fromLatin1(page));
        if (pages && sheet && pages->indexOf(sheet) >= 0)
            pages->setCurrentWidget(sheet);
    }
}

void TFormMain::writeFirstRunProfiles()
{
    if (qm::hasAnyCameraProfile(ProfilePath))
        return;
    Log(LangText("log_1st_time"), -1);
    QStringList codecs;
    for (int i = 0; i < LCB_acodec->count(); ++i)
        codecs << LCB_acodec->itemText(i);
    const QString audioCodec = qm::defaultAudioCodec(codecs);
    auto *v0 = captureControl(0);
    const int devices = v0 ? v0->GetVideoDeviceCount() : 0;
    for (int i = 0; i < devices; ++i) {
        Profile->list() = qm::firstRunProfile(i, audioCodec);
        const QString path = ProfilePath + qm::cameraProfileFileName(i);
        QString error;
        // A profile that cannot be written is reported; the start goes on.
        if (qm::saveCameraProfile(path, Profile->list(), &error))
            Log(LangText("log_create_profile") + QString::number(i) + ".", -1);
        else
            Log(LangText("log_profile_write_fail") + path + " <" + error + ">", 5);
    }
}

void TFormMain::finishStartup()
{
    // The web server is set up whether or not it is enabled, and started when it is.
    QString webFailure;
    if (WebServerApply(System->value("CB_web_enable") == "True", &webFailure) == WebServerState::Refused)
        Log(LangText("log_web_fail") + QString::number(webServerSetup().port) + " (" + webFailure + ")", 4);
    Log(LangText("log_sys_ready"), -1);
}
