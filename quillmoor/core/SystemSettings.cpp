// The settings store: the ciphered system settings file and the system settings pages.
//
// Most System keys are the names of the settings controls on the pages: opening the
// pages copies the list into the controls, saving copies the controls into the list.
#include "FormMain.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <optional>

#include "Autostart.h"
#include "EntryChecks.h"
#include "Forms.h"
#include "SettingsFile.h"
#include "SettingsWidgets.h"
#include "Volumes.h"
#include "common/MediaNames.h"
#include "common/ParseInt.h"
#include "platform/Prompt.h"
#include "remote/HttpServer.h"
#include "ui_SystemPages.h"

using platform::TCheckBox;
using platform::TComboBox;
using platform::TEdit;
using platform::TPageControl;
using platform::TPanel;
using platform::TRadioButton;
using platform::TShapeButton;

namespace {

// The kinds of settings control; a control counts only as its exact kind, so the
// serial-port list (a kind of combo box of its own) gives no key.
enum class Kind { None, Edit, Check, Radio, Combo };

Kind kindOf(const QObject *o)
{
    const QMetaObject *m = o->metaObject();
    if (m == &TEdit::staticMetaObject)
        return Kind::Edit;
    if (m == &TCheckBox::staticMetaObject)
        return Kind::Check;
    if (m == &TRadioButton::staticMetaObject)
        return Kind::Radio;
    if (m == &TComboBox::staticMetaObject)
        return Kind::Combo;
    return Kind::None;
}

// The stored form of a control's value.
QString valueForm(const QWidget *w)
{
    switch (kindOf(w)) {
    case Kind::Edit: return static_cast<const TEdit *>(w)->text();
    case Kind::Check: return static_cast<const TCheckBox *>(w)->isChecked() ? "True" : "False";
    case Kind::Radio: return static_cast<const TRadioButton *>(w)->isChecked() ? "True" : "False";
    case Kind::Combo: return QString::number(static_cast<const TComboBox *>(w)->currentIndex());
    case Kind::None: break;
    }
    return {};
}

// Shows a stored value in its control. A value the control cannot take (a check box
// value that is no boolean, a combo box value that is no number) leaves it as it was.
void applyValue(QWidget *w, const QString &value)
{
    switch (kindOf(w)) {
    case Kind::Edit:
        static_cast<TEdit *>(w)->setText(value);
        break;
    case Kind::Check:
        if (const auto b = value.isEmpty() ? std::nullopt : SettingsFile::readBool(value))
            static_cast<TCheckBox *>(w)->setChecked(*b);
        break;
    case Kind::Radio:
        if (const auto b = value.isEmpty() ? std::nullopt : SettingsFile::readBool(value)) {
            auto *rb = static_cast<TRadioButton *>(w);
            if (*b) {
                rb->setChecked(true);
            } else {
                // An exclusive radio button cannot be unchecked by itself.
                const bool exclusive = rb->autoExclusive();
                rb->setAutoExclusive(false);
                rb->setChecked(false);
                rb->setAutoExclusive(exclusive);
            }
        }
        break;
    case Kind::Combo: {
        auto *box = static_cast<TComboBox *>(w);
        if (value.isEmpty() && box->objectName().contains(QLatin1String("CB_Gcam"), Qt::CaseInsensitive)) {
            box->setCurrentIndex(8); // "x": no motion group
            break;
        }
        if (const auto index = qm::parseInt(value))
            box->setCurrentIndex(*index >= 0 && *index < box->count() ? *index : -1);
        break;
    }
    case Kind::None:
        break;
    }
}

// A folder and a name below it, with one separator between them.
QString joinFolder(const QString &folder, const QString &name)
{
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

} // namespace

// ---------------------------------------------------------------------------------------
// The file Profile/system.dat

bool TFormMain::LoadSystemFile()
{
    const QString path = ProfilePath + "system.dat";
    QFile file(path);
    const bool present = file.exists();
    QString error;
    std::optional<QByteArray> plain;
    std::optional<QByteArray> salvaged; // the complete rows of a cut file
    if (!present) {
        // The first start: no settings were saved yet. That is no damage: the defaults
        // are used, and a plain line says so.
        Log(LangText("msg_sys_prof_new"), -1);
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
    } else {
        const QByteArray text = file.readAll();
        file.close();
        plain = SettingsFile::decipher(text, SettingsFile::cipherKey(), &error);
        if (plain && !SettingsFile::isSettingsText(*plain)) {
            salvaged = SettingsFile::completeRows(*plain);
            error = salvaged ? QStringLiteral("the file is cut short; its complete rows are used")
                             : QStringLiteral("the deciphered text is no settings text (another key?)");
            plain.reset();
        }
    }
    if (!plain) {
        // A damaged file is moved out of the way so that no later save replaces it.
        if (present) {
            const QString kept = SettingsFile::keepAside(path);
            qWarning("system settings file %s: %s; %s", qPrintable(path), qPrintable(error),
                     kept.isEmpty() ? "it could not be moved aside" : qPrintable("kept as " + kept));
        }
        Log(LangText("msg_sys_prof_err"), 5);
        if (!salvaged)
            return false;
        // A cut file loses only its last, incomplete row.
        plain = salvaged;
    }
    System->list().setText(qm::ValueList::decode8Bit(*plain));
    return true;
}

bool TFormMain::writeSystemFile(QString *error)
{
    const QString path = ProfilePath + "system.dat";
    QString reason;
    const auto hex = SettingsFile::encipher(System->list().text(QStringLiteral("\r\n")).toUtf8(),
                                            SettingsFile::cipherKey(), &reason);
    if (hex && qm::writeFileAtomically(path, *hex, &reason, true))
        return true;
    if (error)
        *error = QStringLiteral("Cannot write %1: %2").arg(path, reason);
    return false;
}

bool TFormMain::SaveSystemFile()
{
    QString error;
    if (writeSystemFile(&error))
        return true;
    platform::Prompt::message(error, QString(), platform::Prompt::Error);
    return false;
}

// ---------------------------------------------------------------------------------------
// The pages

void TFormMain::buildSystemPages(QWidget *sheet)
{
    Ui::SystemPages ui;
    ui.setupUi(sheet);
    PGC_sys = ui.PGC_sys;
    PGC_sys->tabBar()->hide(); // the page buttons choose the pages

    for (TShapeButton *b : {ui.SB_sys_general, ui.SB_sys_storage, ui.SB_sys_remote, ui.SB_sys_alarm,
                            ui.SB_sys_sensor, ui.SB_sys_record})
        connect(b, &QPushButton::clicked, this, [this, b] { SB_sys_generalClick(b); });
    connect(ui.SB_save, &QPushButton::clicked, this, &TFormMain::SB_saveClick);
    connect(ui.SB_cancel, &QPushButton::clicked, this, &TFormMain::SB_cancelClick);
    connect(ui.SB_AssignLogFolder, &QToolButton::clicked, this, &TFormMain::SB_AssignLogFolderClick);
    connect(ui.CB_general_translucent, &QCheckBox::clicked, this, &TFormMain::CB_general_translucentClick);
    connect(ui.CB_scale, &QCheckBox::clicked, this, &TFormMain::CB_general_translucentClick);

    for (const QString &name : EntryChecks::fields())
        if (auto *field = platform::findAs<TEdit>(PGC_sys, name))
            connect(field, &TEdit::exited, this, [this, field] { EntryFieldExit(field); });

    // The drive list: owner-drawn entries of 16 pixels, white on purple.
    ui.LB_drive->setItemDelegate(new DriveItemDelegate(ui.LB_drive));
    ui.LB_drive->setUniformItemSizes(true);
    QPalette pal = ui.LB_drive->palette();
    pal.setColor(QPalette::Base, QColor(75, 0, 151));
    pal.setColor(QPalette::Text, Qt::white);
    ui.LB_drive->setPalette(pal);

    // The drive box and the folder list follow each other.
    TDriveComboBox *drives = ui.DriveComboBox1;
    TDirectoryListBox *folders = ui.DirectoryListBox1;
    connect(drives, &TDriveComboBox::driveChanged, folders, [folders](const QString &root) { folders->setDirectory(root); });
    connect(folders, &TDirectoryListBox::directoryChanged, drives,
            [drives](const QString &path) { drives->setDrive(Volumes::volumeRoot(path)); });
    drives->setDrive(Volumes::volumeRoot(folders->directory()));

    // The motion-group boxes show their entries as pictures.
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        if (auto *box = platform::findAs<TComboBox>(PGC_sys, "CB_Gcam" + QString::number(n))) {
            box->setItemDelegate(new GroupItemDelegate(box));
            for (int i = 0; i < box->count(); ++i)
                box->setItemIcon(i, GroupItemDelegate::groupPicture(i));
        }
}

QList<QWidget *> TFormMain::SystemPageControls() const
{
    QList<QWidget *> out;
    if (!PGC_sys)
        return out;
    for (int i = 0; i < PGC_sys->count(); ++i)
        for (QObject *child : PGC_sys->widget(i)->children()) {
            auto *inner = qobject_cast<TPageControl *>(child);
            if (!inner)
                continue;
            for (int j = 0; j < inner->count(); ++j)
                for (QObject *o : inner->widget(j)->children())
                    if (o->isWidgetType() && kindOf(o) != Kind::None)
                        out << static_cast<QWidget *>(o);
        }
    return out;
}

void TFormMain::SB_syssetClick()
{
    SettingsBusy = true;
    if (auto *page = platform::findAs<QWidget>(PGC, "Tab_sys"))
        PGC->setCurrentWidget(page);

    // The sensor-camera lists hold "Cam 0" to "Cam 15" before the stored choices are shown.
    for (int d = 0; d < SENSOR_COUNT; ++d) {
        auto *box = platform::findAs<TComboBox>(PGC_sys, "CBox_SenCam" + QString::number(d));
        if (!box || box->count() == CHANNEL_COUNT)
            continue;
        const QSignalBlocker block(box);
        const int keep = box->currentIndex();
        box->clear();
        for (int n = 0; n < CHANNEL_COUNT; ++n)
            box->addItem("Cam " + QString::number(n));
        box->setCurrentIndex(keep < CHANNEL_COUNT ? keep : -1);
    }

    for (QWidget *w : SystemPageControls())
        applyValue(w, System->value(w->objectName()));
    // The option boxes' enabled states follow the values shown (no question is asked).
    AlertOptionStates();

    if (auto *ports = platform::findAs<TComboBox>(PGC_sys, "CBox_comport")) {
        const auto *stored = platform::findAs<TEdit>(PGC_sys, "E_motion_comport");
        ports->setCurrentIndex(stored ? ports->findText(stored->text(), Qt::MatchFixedString | Qt::MatchCaseSensitive) : -1);
    }

    QCoreApplication::processEvents();

    FillDriveList();

    const auto *user = platform::findAs<TEdit>(PGC_sys, "E_storage_user");
    auto *folders = platform::findAs<TDirectoryListBox>(PGC_sys, "DirectoryListBox1");
    if (user && folders && QFileInfo(user->text()).isDir() && folders->setDirectory(user->text()))
        if (auto *drives = platform::findAs<TDriveComboBox>(PGC_sys, "DriveComboBox1"))
            drives->setDrive(Volumes::volumeRoot(folders->directory()));

    SettingsBusy = false;
}

void TFormMain::FillDriveList()
{
    auto *list = platform::findAs<QListWidget>(PGC_sys, "LB_drive");
    if (!list)
        return;
    list->clear();
    list->setProperty("storageVolume", Volumes::volumeRoot(StoragePath));
    const QString systemRoot = Volumes::volumeRoot(WinDir);
    for (const Volumes::Volume &v : Volumes::mountedVolumes()) {
        const QString text = v.root + (v.root == systemRoot ? ": System/Log Drive   " : ": Log Drive            ") +
                             FormatThousands(Volumes::megabytes(v.freeBytes)) + " Mb" + "  (" +
                             FormatThousands(Volumes::megabytes(v.totalBytes)) + " Mb" + ")";
        auto *item = new QListWidgetItem(text, list);
        item->setData(Qt::UserRole, v.root);
    }
}

void TFormMain::SB_saveClick()
{
    auto edit = [this](const char *name) { return platform::findAs<TEdit>(PGC_sys, QString::fromLatin1(name)); };
    auto checked = [this](const char *name) {
        const auto *box = platform::findAs<QAbstractButton>(PGC_sys, QString::fromLatin1(name));
        return box && box->isChecked();
    };

    // The checks of the numeric fields, for a value typed last: the save button takes no
    // focus, so that field has not lost it yet.
    bool beep = false;
    for (const QString &name : EntryChecks::fields())
        if (auto *field = platform::findAs<TEdit>(PGC_sys, name)) {
            const auto outcome = EntryChecks::check(name, field->text());
            if (outcome && outcome->changed) {
                field->setText(outcome->text);
                beep = beep || outcome->beep;
            }
        }
    if (beep)
        EntryChecks::beep();

    // 1. Folder texts end with their separator (kept even when the save stops below).
    if (TEdit *ftp = edit("E_ftp_folder"); ftp && !ftp->text().endsWith('/'))
        ftp->setText(ftp->text() + '/');
    if (TEdit *copy = edit("E_rec_remote_folder"); copy && !copy->text().endsWith('/'))
        copy->setText(copy->text() + '/');

    // 2. The password and its confirmation.
    if (edit("E_pass1")->text() != edit("E_pass2")->text()) {
        platform::Prompt::message(LangText("msg_pass_not_tally"), QString(), platform::Prompt::Error);
        return;
    }
    // Protection of the configuration centre needs a password: an empty one would let
    // anyone in with empty fields.
    if (checked("CB_conf_pass") && edit("E_pass1")->text().isEmpty()) {
        platform::Prompt::message(LangText("msg_conf_pass_empty"), QString(), platform::Prompt::Error);
        return;
    }
    // 3. Remote commands need an authorisation code.
    if ((checked("CB_pop_enable") || checked("CB_remote_tcp")) && edit("E_auth_code")->text().trimmed().isEmpty()) {
        platform::Prompt::message(LangText("msg_set_password"), QString(), platform::Prompt::Error);
        return;
    }

    // 4. The list is built again from the pages.
    System->list().clear();
    for (const QWidget *w : SystemPageControls())
        System->setValue(w->objectName(), valueForm(w));

    // 5. The floor-map markers.
    for (TPanel *p : P_map->findChildren<TPanel *>(QString(), Qt::FindDirectChildrenOnly))
        if (p->metaObject() == &TPanel::staticMetaObject) {
            System->setValue(p->objectName() + ".left", QString::number(p->x()));
            System->setValue(p->objectName() + ".top", QString::number(p->y()));
        }

    // 6. The web server starts again with the new settings.
    QString webFailure;
    switch (WebServerApply(System->value("CB_web_enable") == "True", &webFailure)) {
    case WebServerState::Listening:
        Log(LangText("log_web_on") + System->value("E_web_port"), 3);
        break;
    case WebServerState::Refused:
        platform::Prompt::message(LangText("msg_web_port_inuse") + System->value("E_web_port") + " (" + webFailure + ")");
        break;
    case WebServerState::Stopped:
        break;
    }

    // 7. The remote TCP server; one that listens already keeps its port. The live-view
    // servers take the authorisation code at once.
    LiveViewCodeChanged();
    QString tcpRefused; // told once the settings are written
    if (System->value("CB_remote_tcp") == "True") {
        if (!Server->isListening() && listenRemoteTcp(&tcpRefused))
            Log(LangText("log_remote_tcp_on") + System->value("E_remote_tcp_port"), 3);
    } else {
        Server->close();
        // Connections taken from the server are its children; they are dropped too.
        for (QTcpSocket *client : Server->findChildren<QTcpSocket *>())
            client->abort();
    }

    // 8. The channels' button bars.
    const bool bars = !checked("CB_NoOsb");
    for (int n = 0; n < CHANNEL_COUNT; ++n)
        if (auto *bar = Find<QWidget>("P_osb" + QString::number(n)))
            bar->setVisible(bars);

    // 9. Starting with the user's session (failures are ignored).
    if (System->value("CB_AutoRun") == "True")
        Autostart::enable(QCoreApplication::applicationFilePath());
    else
        Autostart::disable();

    // 10. Sensor panels while parallel-port input is off.
    if (System->value("CB_input_parallel") == "False")
        for (int d = 0; d < SENSOR_COUNT; ++d) {
            if (auto *p = Find<TPanel>("P_MapSen" + QString::number(d)))
                p->setColor(SensorOffColor);
            if (auto *p = Find<TPanel>("P_sen" + QString::number(d)))
                p->setColor(SensorOffColor);
        }
    // The sensors' names as saved, on the strip and the map (the sensor tick renews them
    // only while parallel input is on).
    showSensorNames();

    // 11. The file; when it cannot be written the pages stay open.
    const bool saved = SaveSystemFile();
    M->clear();
    // A TCP port that could not be listened on: which fault, and what became of the
    // settings (saved, this port among them, unless the file could not be written).
    if (!tcpRefused.isEmpty() && saved)
        platform::Prompt::message(LangText("msg_invalid_tcp_port") + tcpRefused + "\n" + LangText("msg_tcp_port_saved"));
    else if (!tcpRefused.isEmpty())
        platform::Prompt::message(LangText("msg_invalid_tcp_port") + tcpRefused);
    if (!saved)
        return;

    // 12. Back to the log page.
    if (auto *page = platform::findAs<QWidget>(PGC, "Tab_log"))
        PGC->setCurrentWidget(page);
    RefreshLayout();
}

void TFormMain::SB_cancelClick()
{
    if (auto *page = platform::findAs<QWidget>(PGC, "Tab_log"))
        PGC->setCurrentWidget(page);
    QCoreApplication::processEvents();
}

void TFormMain::SB_sys_generalClick(QObject *sender)
{
    if (const auto *button = qobject_cast<TShapeButton *>(sender))
        PGC_sys->setCurrentIndex(button->tag());
}

void TFormMain::SB_AssignLogFolderClick()
{
    const auto *folders = platform::findAs<TDirectoryListBox>(PGC_sys, "DirectoryListBox1");
    auto *user = platform::findAs<TEdit>(PGC_sys, "E_storage_user");
    if (folders && user)
        user->setText(joinFolder(folders->directory(), qm::media::STORAGE_FOLDER + '/'));
}

void TFormMain::CB_general_translucentClick()
{
    const auto *box = platform::findAs<TCheckBox>(PGC_sys, "CB_general_translucent");
    if (FormSetup && box)
        FormSetup->setAlphaBlend(box->isChecked());
}

void TFormMain::EntryFieldExit(QObject *sender)
{
    auto *field = qobject_cast<TEdit *>(sender);
    // Only a move of the focus inside the window counts, not the window losing it.
    if (!field || field->window()->focusWidget() == field)
        return;
    const auto outcome = EntryChecks::check(field->objectName(), field->text());
    if (!outcome || !outcome->changed)
        return;
    if (outcome->beep)
        EntryChecks::beep();
    // The text first, so a check running again on the way back finds it sound.
    field->setText(outcome->text);
    if (outcome->focusBack)
        QTimer::singleShot(0, field, [field] { field->setFocus(Qt::OtherFocusReason); });
}

// ---------------------------------------------------------------------------------------
// Operations of other parts of the program that the save uses

TFormMain::WebServerSetup TFormMain::webServerSetup() const
{
    WebServerSetup s;
    s.docDir = s.templateDir = WebPath;
    s.port = qm::parseIntOr(System->value("E_web_port"), 80);
    s.maxClients = 0;
    s.basicAuth = !System->value("E_web_login").isEmpty();
    return s;
}

TFormMain::WebServerState TFormMain::WebServerApply(bool start, QString *reason)
{
    HttpServer->stop();
    if (!start)
        return WebServerState::Stopped;
    const WebServerSetup s = webServerSetup();
    qm::web::HttpServer::Failure why = qm::web::HttpServer::Failure::None;
    QString detail;
    if (HttpServer->start(s.docDir, s.port, &why, &detail))
        return WebServerState::Listening;
    if (reason) {
        switch (why) {
        case qm::web::HttpServer::Failure::Busy: *reason = LangText("web_fail_busy"); break;
        case qm::web::HttpServer::Failure::NoPermission: *reason = LangText("web_fail_denied"); break;
        case qm::web::HttpServer::Failure::BadPort: *reason = LangText("web_fail_port"); break;
        default: *reason = detail; break;
        }
    }
    return WebServerState::Refused;
}
