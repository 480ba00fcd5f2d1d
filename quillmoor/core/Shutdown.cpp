// The close of the main window: the question, the shutdown line, the view and window
// state into system.dat, and every channel's capture and engine stopped. Every way of
// closing runs through here; one close runs at a time.
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QTimer>
#include <QVBoxLayout>

#include "EventLogQueue.h"
#include "FormMain.h"
#include "Forms.h"
#include "common/PanelColors.h"
#include "platform/Prompt.h"
#include "platform/capture/TVideoCapX.h"
#include "remote/GsmModem.h"

using platform::Prompt;
using platform::TShapeButton;

void TFormMain::SB_exitClick() { close(); }

void TFormMain::SB_minimizeClick() { showMinimized(); }

void TFormMain::FormCloseQuery(bool &CanClose) { CanClose = CloseSystem(); }

void TFormMain::FormClose()
{
    // The framework ends the program once the main window has closed; windows of our
    // own that are still open (the configuration centre, the floor map on the second
    // monitor) must not keep it running.
    if (FormMap)
        FormMap->hide();
    if (FormSetup)
        FormSetup->hide();
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}

void TFormMain::closeEvent(QCloseEvent *e)
{
    if (closeDone_) {
        e->accept();
        return;
    }
    // A close requested while one runs (from its message processing, or a signal during
    // the question) adds nothing.
    if (closeRunning_) {
        e->ignore();
        return;
    }
    bool canClose = false;
    FormCloseQuery(canClose);
    e->setAccepted(canClose);
    if (canClose)
        FormClose();
}

bool TFormMain::closeWithoutQuestion()
{
    if (closeDone_)
        return close(); // the shutdown has run: the window just closes
    closeUnasked_ = true;
    if (closeAsking_) {
        // The question's answer no longer counts: the close goes on when it returns.
        if (QWidget *box = QApplication::activeModalWidget())
            box->close();
        return true;
    }
    if (closeRunning_)
        return true;
    return close();
}

bool TFormMain::CloseSystem()
{
    closeRunning_ = true;
    struct Running {
        bool &flag;
        ~Running() { flag = false; }
    } running{closeRunning_};

    // The question, unless the scheduler or a signal closes.
    const bool scheduler = ExitReason == QLatin1String("SCHEDULER");
    if (!scheduler && !closeUnasked_) {
        closeAsking_ = true;
        const auto answer = Prompt::ask(LangText("log_exit_confirm"), QMessageBox::Yes | QMessageBox::No,
                                        QMessageBox::Yes, QString(), Prompt::Question);
        closeAsking_ = false;
        if (answer != QMessageBox::Yes && !closeUnasked_)
            return false;
    }
    const bool asked = !scheduler && !closeUnasked_;
    ShuttingDown = true;
    closeConfirmed_ = true;

    Log(LangText(scheduler ? "log_sys_schdown" : "log_sys_down"), -1);

    // The view, the window and the zoom positions; the storage folder.
    for (const char *name : {"SB_4", "SB_9", "SB_16"})
        if (auto *b = Find<TShapeButton>(QString::fromLatin1(name)); b && b->isPressed())
            System->setValue("SYS_last_view", QString::fromLatin1(name).mid(3));
    const QRect r = geometry();
    System->setValue("WINDOW_Left", QString::number(r.x()));
    System->setValue("WINDOW_Top", QString::number(r.y()));
    System->setValue("WINDOW_Width", QString::number(r.width()));
    System->setValue("WINDOW_Height", QString::number(r.height()));
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        System->setValue("CAM_zoom_" + QString::number(n), QString::number(channel(n).TB_zoom->value()));
    System->setValue("SYS_last_log", StoragePath);

    QString error;
    if (!writeSystemFile(&error)) {
        if (asked) {
            const auto answer = Prompt::ask(error + "\n" + LangText("msg_exit_unsaved"), QMessageBox::Yes | QMessageBox::No,
                                            QMessageBox::Yes, QString(), Prompt::Warning);
            if (answer != QMessageBox::Yes) {
                // The user stays: the station runs on as before.
                ShuttingDown = false;
                closeConfirmed_ = false;
                ExitReason.clear();
                return false;
            }
        }
        Log(error, 4);
    }

    if (auto *ftp = Find<QTimer>("T_ftp"))
        ftp->stop();
    // The SMS line ends: what it still held is counted, not dropped silently.
    if (modem_)
        modem_->stopAtClose();

    // Every channel: the lamp, the capture (a recording is finished), the device, a
    // network camera's client, the engine's one close request. The events run between
    // channels start nothing new: every start tests closing().
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        Channel &c = channel(n);
        StopIpCam(n);
        c.Recording.T_R->stop();
        c.setLamp(qm::panel::Green);
        c.Recording.EndRequested = true;
        c.V->StopCapture();
        c.Recording.dropPausedFile();
        c.V->setConnected(false);
        c.disarmEngine();
        QCoreApplication::processEvents();
    }
    closeDone_ = true;
    // The rows still waiting for the database, the shutdown line among them.
    if (LogQueue)
        LogQueue->finish();
    return true;
}

void TFormMain::buildExitButtons()
{
    auto *layout = qobject_cast<QVBoxLayout *>(P_Side->layout());
    auto *maximize = Find<TShapeButton>("SB_maximize");
    if (!layout || !maximize)
        return;
    int at = layout->indexOf(maximize);
    for (const char *name : {"SB_minimize", "SB_exit"}) {
        auto *b = new TShapeButton(P_Side);
        b->setObjectName(QString::fromLatin1(name));
        layout->insertWidget(++at, b);
    }
    connect(Find<TShapeButton>("SB_minimize"), &QPushButton::clicked, this, &TFormMain::SB_minimizeClick);
    connect(Find<TShapeButton>("SB_exit"), &QPushButton::clicked, this, &TFormMain::SB_exitClick);
}
