// The system settings in the main form: the load at start, the pages' open, save and
// cancel, the entry-field checks on the pages, and the remote TCP server they start.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <gtest/gtest.h>

#include "ReferenceCipher.h"
#include "common/ParseInt.h"
#include "core/Autostart.h"
#include "core/EntryChecks.h"
#include "core/FormMain.h"
#include "core/Forms.h"
#include "core/SettingsWidgets.h"
#include "platform/Prompt.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"

using platform::TCheckBox;
using platform::TComboBox;
using platform::TEdit;
using platform::TRadioButton;

namespace {

// Texts of the language keys these tests look for.
const char *const kLanguage = "msg_sys_prof_err=System profile cannot be loaded.\n"
                              "msg_sys_prof_new=No system settings yet: the defaults are used.\n"
                              "msg_pass_not_tally=Passwords do not match.\n"
                              "msg_set_password=Please set the authorisation code.\n"
                              "msg_invalid_tcp_port=Invalid TCP port: \n"
                              "msg_tcp_port_not_number=no port number: \n"
                              "msg_tcp_port_in_use=in use: \n"
                              "msg_tcp_port_saved=Settings saved.\n"
                              "log_remote_tcp_on=Remote TCP control on port \n"
                              "log_sys_up=System up, \n"
                              "log_free_space= MB free.\n";

// The 186 keys of the pages, by tab sheet.
QStringList pageKeys()
{
    QStringList k = {"CB_general_translucent", "CB_general_dual", "CB_conf_pass", "E_pass1", "E_pass2", "CB_NoOsb",
                     "E_username", "CB_lang", "E_MapLoc", "CB_daily_report", "CB_AutoRun", "CB_scale",
                     "RB_storage_auto", "RB_storage_user", "E_storage_user",
                     "CB_pop_enable", "E_pop", "E_pop_port", "E_pop_user", "E_pop_pass", "CB_proc_from", "E_proc_from",
                     "CB_remote_tcp", "E_remote_tcp_port", "E_auth_code", "CB_mail_log", "E_smtp", "E_smtp_port",
                     "CB_smtp_auth", "E_mail_from", "E_mail_to", "E_smtp_user", "E_smtp_pass", "CB_pop4smtp",
                     "E_email_size", "E_mail_chkinterval", "E_web_login", "E_web_pass", "E_web_port", "CB_web_enable",
                     "E_ftp_server", "E_ftp_port", "E_ftp_user", "E_ftp_pass", "E_ftp_folder", "CB_ftp_passive",
                     "CB_net_proxy", "E_net_proxy", "E_net_port", "CB_ftp_log", "E_ftp_interval", "E_ftp_size", "E_web_fps",
                     "CB_motion_capture", "CB_motion_rec", "E_motion_rec_length", "RBm_any", "RBm_group", "CB_motion_mail"};
    for (int n = 0; n < 16; ++n)
        k << "CB_Gcam" + QString::number(n);
    k << "CB_motion_snd" << "CB_motion_sms" << "E_mobile_no" << "E_motion_comport" << "CB_motion_ftp"
      << "CB_motion_launch" << "E_motion_launch" << "CB_motion_launch_id" << "CB_motion_launch_file" << "CB_jpg"
      << "CB_bmp" << "CB_sensor_snd" << "CB_sensor_sms" << "CB_sensor_email";
    for (int d = 0; d < 8; ++d)
        k << "CBox_SenCam" + QString::number(d);
    for (int d = 0; d < 8; ++d)
        for (const char *p : {"CB_SenCam", "CB_SenMail", "CB_SenFTP", "CB_SenProg", "E_SenProg"})
            k << QString::fromLatin1(p) + QString::number(d);
    for (int d = 0; d < 8; ++d)
        k << "E_SenProg" + QString::number(d) + "R";
    k << "CB_input_parallel" << "CB_master_control" << "E_ParallelPortAddr";
    for (int d = 0; d < 8; ++d)
        for (const char *p : {"CB_sen%1", "E_sen%1", "CB_sen%1_1", "CB_sen%1_0"})
            k << QString::fromLatin1(p).arg(d);
    k << "RB_rec_default" << "RB_rec_advanced" << "E_split_size" << "CB_rec_copy" << "CB_rec_ftp" << "E_rec_remote_folder";
    return k;
}

int freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::Any, 0);
    return probe.serverPort();
}

class SettingsForm : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::isolateNamespace("settings");
        ASSERT_TRUE(tmp.isValid());
        app = tmp.path() + "/app";
        ASSERT_TRUE(testsupport::makeProgramFolder(QStringLiteral(QM_TEST_APPDIR), app));
        QFile lang(app + "/Lang/default.lan");
        ASSERT_TRUE(lang.open(QIODevice::WriteOnly | QIODevice::Truncate));
        lang.write(kLanguage);
        lang.close();
        qputenv("QUILLMOOR_REGISTRY", (tmp.path() + "/registry.ini").toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", (tmp.path() + "/config").toLocal8Bit());
        platform::Prompt::setObserver([this](const QString &text, QMessageBox::StandardButton) { prompts << text; });
        EntryChecks::setBeep([this] { ++beeps; });
    }
    void TearDown() override
    {
        platform::Prompt::setObserver(nullptr);
        EntryChecks::setBeep(nullptr);
    }

    QString systemFile() const { return app + "/Profile/system.dat"; }
    void writeSystemFile(const QByteArray &bytes)
    {
        QFile f(systemFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    QByteArray readFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The System list that system.dat holds, read with the documented cipher's inverse.
    qm::ValueList storedList(TFormMain &form)
    {
        qm::ValueList copy = form.System->list();
        form.System->list().clear();
        EXPECT_TRUE(form.LoadSystemFile());
        qm::ValueList stored = form.System->list();
        form.System->list() = copy;
        return stored;
    }
    static QVector<QVariantList> logRows(TFormMain &form)
    {
        return form.database().query("SELECT Grade, Msg FROM System ORDER BY rowid");
    }
    template <typename T> static T *control(TFormMain &form, const QString &name)
    {
        return platform::findAs<T>(form.PGC_sys, name);
    }

    QTemporaryDir tmp;
    QString app;
    QStringList prompts;
    int beeps = 0;
};

// ---------------------------------------------------------------------------------------
// The load at start

TEST_F(SettingsForm, FileFormsAtStart)
{
    const struct {
        const char *name;
        QByteArray file;
        bool good;
        const char *value; // System value of key "A" after a good read
    } cases[] = {
        {"known answer", "66DAA2571B02931D", true, "B"},
        {"lower case", "66daa2571b02931d", true, "B"},
        {"odd final character", "66DAA2571B02931DF", true, "B"},
        {"line-break tail", "66DAA2571B02931D\r\n", false, ""},
        {"non-hexadecimal pair", "66DAA2571B02931Z", false, ""},
        {"empty file", "", true, ""},
        {"no file (the first start: the defaults)", QByteArray(), true, ""},
    };
    for (const auto &c : cases) {
        QFile::remove(systemFile());
        for (const QString &bad : QDir(app + "/Profile").entryList({"system.dat.bad*"}))
            QFile::remove(app + "/Profile/" + bad);
        if (!c.file.isNull())
            writeSystemFile(c.file);
        QFile::remove(app + "/Log.abs");
        ASSERT_TRUE(QFile::copy(QStringLiteral(QM_TEST_APPDIR) + "/Log.abs", app + "/Log.abs"));
        TFormMain form(app);
        const auto rows = logRows(form);
        ASSERT_FALSE(rows.isEmpty()) << c.name;
        const bool errorLine = rows[0][0].toInt() == 5 && rows[0][1].toString().contains("System profile cannot be loaded.");
        EXPECT_EQ(errorLine, !c.good) << c.name;
        // Only a missing file says that the defaults are used, in a plain line.
        const bool firstStartLine = rows[0][0].toInt() == 0 && rows[0][1].toString().contains("the defaults are used");
        EXPECT_EQ(firstStartLine, c.file.isNull()) << c.name;
        EXPECT_EQ(form.System->value("A"), QString::fromLatin1(c.value)) << c.name;
        // Defaults only after a good read.
        EXPECT_EQ(form.System->value("E_email_size"), c.good ? "5000" : "") << c.name;
        EXPECT_EQ(form.System->value("CBox_SenCam7"), c.good ? "-1" : "") << c.name;
        EXPECT_EQ(form.System->value("RB_rec_advanced"), c.good ? "False" : "") << c.name;
        EXPECT_EQ(form.System->value("E_ParallelPortAddr"), c.good ? "0x378" : "") << c.name;
        EXPECT_EQ(form.LptAddress, 888) << c.name;
    }
}

TEST_F(SettingsForm, DamagedFileIsKeptAsideAndNotOverwritten)
{
    const QByteArray damaged = reference::encipher("E_pop=mail.example\r\n") + "\r\n";
    writeSystemFile(damaged);
    {
        TFormMain form(app);
        EXPECT_EQ(logRows(form)[0][0].toInt(), 5);
        EXPECT_FALSE(QFile::exists(systemFile()));
        EXPECT_EQ(readFile(systemFile() + ".bad"), damaged);
        form.SB_syssetClick();
        form.SB_saveClick();
        EXPECT_TRUE(QFile::exists(systemFile()));
        EXPECT_EQ(readFile(systemFile() + ".bad"), damaged);
    }
    // A second damaged file goes beside the first.
    writeSystemFile("not a settings file");
    TFormMain form(app);
    EXPECT_EQ(readFile(systemFile() + ".bad"), damaged);
    EXPECT_EQ(readFile(systemFile() + ".bad.1"), QByteArray("not a settings file"));
}

TEST_F(SettingsForm, FileOfAnotherKeyIsDamaged)
{
    writeSystemFile(reference::encipher("E_pop=mail.example\r\n", "Another!"));
    TFormMain form(app);
    EXPECT_EQ(logRows(form)[0][0].toInt(), 5);
    EXPECT_TRUE(form.System->value("E_pop").isEmpty());
    EXPECT_TRUE(QFile::exists(systemFile() + ".bad"));
}

TEST_F(SettingsForm, KeyComesFromTheSettingsFile)
{
    platform::Registry::setValue("Settings/SystemFileKey", "Another!");
    writeSystemFile(reference::encipher("E_pop=mail.example\r\n", "Another!"));
    TFormMain form(app);
    EXPECT_EQ(form.System->value("E_pop"), "mail.example");
    form.System->setValue("E_pop", "other.example");
    ASSERT_TRUE(form.SaveSystemFile());
    EXPECT_EQ(readFile(systemFile()), reference::encipher(form.System->list().text().toUtf8(), "Another!"));
}

TEST_F(SettingsForm, RemoteServerStartsFromTheFile)
{
    const int port = freePort();
    ASSERT_GT(port, 0);
    writeSystemFile(reference::encipher("CB_remote_tcp=True\r\nE_remote_tcp_port=" + QByteArray::number(port) +
                                        "\r\nE_auth_code=secret\r\n"));
    TFormMain form(app);
    ASSERT_TRUE(form.Server->isListening());
    EXPECT_EQ(form.Server->serverPort(), port);
    bool logged = false;
    for (const auto &row : logRows(form)) {
        EXPECT_NE(row[0].toInt(), 5) << row[1].toString().toStdString();
        if (row[0].toInt() == 3 && row[1].toString().endsWith("Remote TCP control on port " + QString::number(port)))
            logged = true;
    }
    EXPECT_TRUE(logged);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(port));
    EXPECT_TRUE(testsupport::waitFor([&] { return client.state() == QAbstractSocket::ConnectedState; }));
}

TEST_F(SettingsForm, DamagedFileStartsNoServer)
{
    const int port = freePort();
    writeSystemFile(reference::encipher("CB_remote_tcp=True\r\nE_remote_tcp_port=" + QByteArray::number(port) + "\r\n") + "\r\n");
    TFormMain form(app);
    const auto rows = logRows(form);
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_EQ(rows[0][0].toInt(), 5);
    EXPECT_FALSE(form.Server->isListening());
}

// ---------------------------------------------------------------------------------------
// The pages

TEST_F(SettingsForm, PagesHoldEveryKeyOnce)
{
    TFormMain form(app);
    QStringList walked;
    for (QWidget *w : form.SystemPageControls())
        walked << w->objectName();
    EXPECT_EQ(walked.size(), 186);
    QStringList expected = pageKeys();
    EXPECT_EQ(expected.size(), 186);
    QStringList a = walked, b = expected;
    a.sort();
    b.sort();
    EXPECT_EQ(a, b);
    // Page buttons, their pages and the non-key controls.
    for (int i = 0; i < 6; ++i) {
        static const char *const buttons[] = {"SB_sys_general", "SB_sys_storage", "SB_sys_remote",
                                              "SB_sys_alarm", "SB_sys_sensor", "SB_sys_record"};
        auto *b = form.Find<platform::TShapeButton>(buttons[i]);
        ASSERT_NE(b, nullptr) << buttons[i];
        EXPECT_EQ(b->tag(), i);
        EXPECT_EQ(b->focusPolicy(), Qt::TabFocus);
        b->click();
        EXPECT_EQ(form.PGC_sys->currentIndex(), i);
    }
    for (const char *name : {"SB_save", "SB_cancel", "SB_sys_help", "LB_drive", "DriveComboBox1", "DirectoryListBox1",
                             "CBox_comport", "SB_AssignLogFolder", "SB_MapLoc", "L_monitors_detected", "PGC_sys0",
                             "PGC_sys5", "Tab3_1", "Tab_Record"})
        EXPECT_NE(form.FindComponent(name), nullptr) << name;
    // Passwords and the authorisation code are shown masked.
    for (const char *name : {"E_pass1", "E_pass2", "E_pop_pass", "E_smtp_pass", "E_web_pass", "E_ftp_pass", "E_auth_code"})
        EXPECT_EQ(control<TEdit>(form, name)->echoMode(), QLineEdit::Password) << name;
}

TEST_F(SettingsForm, LanguageFileNamesEveryControlOfThePages)
{
    TFormMain form(app);
    qm::ValueList lang;
    ASSERT_TRUE(lang.loadFromFile(QStringLiteral(QM_SOURCE_DIR) + "/data/Lang/default.lan"));
    int captions = 0;
    const auto widgets = platform::findAs<QWidget>(form.PGC, "Tab_sys")->findChildren<QWidget *>();
    for (QWidget *w : widgets) {
        const QMetaObject *m = w->metaObject();
        const bool withHint = m == &platform::TLabel::staticMetaObject || m == &platform::TSpeedButton::staticMetaObject ||
                              m == &platform::TShapeButton::staticMetaObject;
        const bool captionOnly = m == &TCheckBox::staticMetaObject || m == &TRadioButton::staticMetaObject ||
                                 m == &platform::TTabSheet::staticMetaObject;
        if (!withHint && !captionOnly)
            continue;
        ++captions;
        EXPECT_TRUE(lang.contains(w->objectName())) << w->objectName().toStdString();
        if (withHint) {
            EXPECT_TRUE(lang.contains(w->objectName() + "_H")) << w->objectName().toStdString();
        }
    }
    EXPECT_GE(captions, 211); // the page buttons, tab sheets, labels, check boxes and radios
}

TEST_F(SettingsForm, OpeningAnEmptyListBlanksOnlyTheEdits)
{
    TFormMain form(app); // no file: the list is empty
    control<TCheckBox>(form, "CB_motion_rec")->setChecked(true);
    control<TComboBox>(form, "CB_Gcam5")->setCurrentIndex(2);
    form.SB_syssetClick();
    EXPECT_TRUE(control<TEdit>(form, "E_pop_port")->text().isEmpty());
    EXPECT_TRUE(control<TEdit>(form, "E_remote_tcp_port")->text().isEmpty());
    EXPECT_TRUE(control<TEdit>(form, "E_sen0")->text().isEmpty());
    EXPECT_TRUE(control<TCheckBox>(form, "CB_jpg")->isChecked());
    EXPECT_TRUE(control<TCheckBox>(form, "CB_motion_rec")->isChecked());
    EXPECT_TRUE(control<TRadioButton>(form, "RB_storage_auto")->isChecked());
    EXPECT_EQ(control<TComboBox>(form, "CB_Gcam5")->currentIndex(), 8); // group boxes at "x"
    EXPECT_EQ(control<TComboBox>(form, "CBox_SenCam0")->currentIndex(), -1);
    EXPECT_EQ(control<TComboBox>(form, "CBox_SenCam0")->count(), 16);
    EXPECT_FALSE(form.SettingsBusy);
    EXPECT_EQ(form.PGC->currentWidget()->objectName(), "Tab_sys");
}

TEST_F(SettingsForm, OpeningShowsStoredValuesAndSkipsWhatCannotBeShown)
{
    TFormMain form(app);
    control<TComboBox>(form, "CBox_SenCam1")->addItems({"a", "b", "c"});
    form.SB_syssetClick();
    control<TComboBox>(form, "CBox_SenCam1")->setCurrentIndex(5);
    control<TCheckBox>(form, "CB_bmp")->setChecked(true);
    form.System->setValue("CBox_SenCam1", "five");
    form.System->setValue("CB_Gcam2", "x");
    form.System->setValue("CB_bmp", "maybe");
    form.System->setValue("E_pop", "mail.example");
    form.System->setValue("CB_jpg", "false");
    form.System->setValue("CB_smtp_auth", "1");
    form.System->setValue("RB_storage_user", "True");
    form.System->setValue("RB_storage_auto", "False");
    form.System->setValue("CB_Gcam3", "2");
    form.SB_syssetClick();
    EXPECT_EQ(control<TComboBox>(form, "CBox_SenCam1")->currentIndex(), 5);
    EXPECT_EQ(control<TComboBox>(form, "CB_Gcam2")->currentIndex(), 8);
    EXPECT_TRUE(control<TCheckBox>(form, "CB_bmp")->isChecked());
    EXPECT_EQ(control<TEdit>(form, "E_pop")->text(), "mail.example");
    EXPECT_FALSE(control<TCheckBox>(form, "CB_jpg")->isChecked());
    EXPECT_TRUE(control<TCheckBox>(form, "CB_smtp_auth")->isChecked());
    EXPECT_TRUE(control<TRadioButton>(form, "RB_storage_user")->isChecked());
    EXPECT_FALSE(control<TRadioButton>(form, "RB_storage_auto")->isChecked());
    EXPECT_EQ(control<TComboBox>(form, "CB_Gcam3")->currentIndex(), 2);
}

TEST_F(SettingsForm, SensorCameraChoiceRoundTrip)
{
    TFormMain form(app);
    form.SB_syssetClick();
    auto *box = control<TComboBox>(form, "CBox_SenCam4");
    box->setCurrentIndex(box->findText("Cam 3"));
    form.SB_saveClick();
    EXPECT_EQ(form.System->value("CBox_SenCam4"), "3");
    EXPECT_EQ(form.System->value("CBox_SenCam5"), "-1");
    EXPECT_EQ(storedList(form).value("CBox_SenCam4"), "3");
    box->setCurrentIndex(0);
    form.SB_syssetClick();
    EXPECT_EQ(box->currentText(), "Cam 3");
}

TEST_F(SettingsForm, SaveRebuildsTheListAndWritesTheFile)
{
    writeSystemFile(reference::encipher("WINDOW_Left=10\r\nWINDOW_Top=10\r\nWINDOW_Width=800\r\nWINDOW_Height=600\r\n"
                                        "SYS_last_view=9\r\nE_pop=mail.example\r\n"));
    TFormMain form(app);
    form.Find<QWidget>("P_MapCam3")->move(120, 77);
    form.SB_syssetClick();
    control<TEdit>(form, "E_ftp_folder")->setText("up/load");
    control<TEdit>(form, "E_rec_remote_folder")->setText("/mnt/copy");
    control<TCheckBox>(form, "CB_NoOsb")->setChecked(true);
    control<TEdit>(form, "E_sen2")->setText("Door = back");
    form.SB_saveClick();
    EXPECT_TRUE(prompts.isEmpty()) << prompts.join('|').toStdString();
    EXPECT_EQ(form.PGC->currentWidget()->objectName(), "Tab_log");

    const qm::ValueList stored = storedList(form);
    EXPECT_EQ(stored.count(), 186 + 2 * 24);
    for (const char *gone : {"WINDOW_Left", "WINDOW_Top", "WINDOW_Width", "WINDOW_Height", "SYS_last_view"})
        EXPECT_FALSE(stored.contains(gone)) << gone;
    EXPECT_EQ(stored.value("E_pop"), "mail.example");
    EXPECT_EQ(stored.value("E_ftp_folder"), "up/load/");
    EXPECT_EQ(stored.value("E_rec_remote_folder"), "/mnt/copy/");
    EXPECT_EQ(stored.value("E_sen2"), "Door = back");
    EXPECT_EQ(stored.value("CB_jpg"), "True");
    EXPECT_EQ(stored.value("CB_Gcam0"), "8");
    EXPECT_EQ(stored.value("P_MapCam3.left"), "120");
    EXPECT_EQ(stored.value("P_MapCam3.top"), "77");
    EXPECT_TRUE(stored.contains("P_MapSen7.top"));
    // The file: one line of upper-case hexadecimal, the owner's alone.
    const QByteArray file = readFile(systemFile());
    EXPECT_EQ(file, reference::encipher(form.System->list().text().toUtf8()));
    EXPECT_EQ(QFile::permissions(systemFile()) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup), 0);
    for (int n = 0; n < 16; ++n)
        EXPECT_TRUE(form.Find<QWidget>("P_osb" + QString::number(n))->isHidden());
}

TEST_F(SettingsForm, SaveRefusals)
{
    TFormMain form(app);
    form.SB_syssetClick();
    control<TEdit>(form, "E_ftp_folder")->setText("");
    control<TEdit>(form, "E_rec_remote_folder")->setText("/mnt/x");
    control<TEdit>(form, "E_pass1")->setText("one");
    control<TEdit>(form, "E_pass2")->setText("two");
    form.SB_saveClick();
    EXPECT_EQ(prompts, QStringList{"Passwords do not match."});
    EXPECT_FALSE(QFile::exists(systemFile()));
    EXPECT_EQ(form.PGC->currentWidget()->objectName(), "Tab_sys");
    // The separators appended before the check stay.
    EXPECT_EQ(control<TEdit>(form, "E_ftp_folder")->text(), "/");
    EXPECT_EQ(control<TEdit>(form, "E_rec_remote_folder")->text(), "/mnt/x/");

    prompts.clear();
    control<TEdit>(form, "E_pass2")->setText("one");
    for (const char *option : {"CB_remote_tcp", "CB_pop_enable"}) {
        control<TCheckBox>(form, "CB_remote_tcp")->setChecked(QLatin1String(option) == "CB_remote_tcp");
        control<TCheckBox>(form, "CB_pop_enable")->setChecked(QLatin1String(option) == "CB_pop_enable");
        control<TEdit>(form, "E_auth_code")->setText("   ");
        form.SB_saveClick();
        EXPECT_EQ(prompts, QStringList{"Please set the authorisation code."}) << option;
        EXPECT_FALSE(QFile::exists(systemFile())) << option;
        prompts.clear();
    }
    EXPECT_TRUE(form.System->value("E_pass1").isEmpty());
}

// A port the server cannot listen on: the box says which fault it is and that the
// settings were saved all the same, this port among them.
TEST_F(SettingsForm, InvalidTcpPortStillStores)
{
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::Any, 0));
    const QString busy = QString::number(holder.serverPort());
    const struct {
        QString port;
        QString said;
    } cases[] = {
        {"99999", "Invalid TCP port: no port number: 99999\nSettings saved."},
        {busy, "Invalid TCP port: in use: " + busy + "\nSettings saved."},
    };
    {
        // The form's own port, shown greyed until the option is ticked, is a port.
        TFormMain form(app);
        EXPECT_TRUE(qm::parsePort(control<TEdit>(form, "E_remote_tcp_port")->text()));
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port.toStdString());
        prompts.clear();
        QFile::remove(systemFile());
        TFormMain form(app);
        form.SB_syssetClick();
        control<TCheckBox>(form, "CB_remote_tcp")->setChecked(true);
        control<TEdit>(form, "E_remote_tcp_port")->setText(c.port);
        control<TEdit>(form, "E_auth_code")->setText("code-word");
        prompts.clear();
        form.SB_saveClick();
        EXPECT_EQ(prompts, QStringList{c.said});
        EXPECT_FALSE(form.Server->isListening());
        const qm::ValueList stored = storedList(form);
        EXPECT_EQ(stored.value("CB_remote_tcp"), "True");
        EXPECT_EQ(stored.value("E_remote_tcp_port"), c.port);
        EXPECT_EQ(form.PGC->currentWidget()->objectName(), "Tab_log");
    }
}

TEST_F(SettingsForm, SaveStartsAndStopsTheTcpServerAndLogsNoSecret)
{
    TFormMain form(app);
    const int port = freePort();
    form.SB_syssetClick();
    control<TCheckBox>(form, "CB_remote_tcp")->setChecked(true);
    control<TEdit>(form, "E_remote_tcp_port")->setText(QString::number(port));
    for (const char *secret : {"E_auth_code", "E_pass1", "E_pass2", "E_pop_pass", "E_smtp_pass", "E_web_pass", "E_ftp_pass"})
        control<TEdit>(form, secret)->setText("s3cr3t-word");
    control<TCheckBox>(form, "CB_web_enable")->setChecked(true);
    form.SB_saveClick();
    ASSERT_TRUE(form.Server->isListening());
    EXPECT_EQ(form.Server->serverPort(), port);

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(port));
    // The remote control server takes the connection and greets it.
    ASSERT_TRUE(testsupport::waitFor([&] { return client.bytesAvailable() > 0; }));
    ASSERT_FALSE(form.Server->findChildren<QTcpSocket *>().isEmpty());

    // A second save keeps the port; switching the option off stops the server and drops clients.
    form.SB_syssetClick();
    form.SB_saveClick();
    EXPECT_EQ(form.Server->serverPort(), port);
    form.SB_syssetClick();
    control<TCheckBox>(form, "CB_remote_tcp")->setChecked(false);
    form.SB_saveClick();
    EXPECT_FALSE(form.Server->isListening());
    EXPECT_TRUE(testsupport::waitFor([&] { return client.state() == QAbstractSocket::UnconnectedState; }));

    for (const auto &row : logRows(form))
        EXPECT_FALSE(row[1].toString().contains("s3cr3t")) << row[1].toString().toStdString();
    EXPECT_FALSE(form.logView()->toPlainText().contains("s3cr3t"));
}

TEST_F(SettingsForm, FileThatCannotBeWrittenKeepsThePagesOpen)
{
    TFormMain form(app);
    ASSERT_TRUE(QDir().mkpath(systemFile())); // the file's name is taken by a folder
    form.SB_syssetClick();
    control<TEdit>(form, "E_pop")->setText("mail.example");
    form.SB_saveClick();
    ASSERT_EQ(prompts.size(), 1);
    EXPECT_TRUE(prompts[0].startsWith("Cannot write " + systemFile())) << prompts[0].toStdString();
    EXPECT_EQ(form.PGC->currentWidget()->objectName(), "Tab_sys");
    EXPECT_EQ(form.System->value("E_pop"), "mail.example");
    EXPECT_TRUE(QFileInfo(systemFile()).isDir());
}

TEST_F(SettingsForm, CancelStoresNothing)
{
    writeSystemFile(reference::encipher("E_pop=mail.example\r\n"));
    TFormMain form(app);
    form.SB_syssetClick();
    control<TEdit>(form, "E_pop")->setText("changed.example");
    form.SB_cancelClick();
    EXPECT_EQ(form.PGC->currentWidget()->objectName(), "Tab_log");
    EXPECT_EQ(form.System->value("E_pop"), "mail.example");
    EXPECT_EQ(readFile(systemFile()), reference::encipher("E_pop=mail.example\r\n"));
    // The edit keeps its text until the pages open again.
    EXPECT_EQ(control<TEdit>(form, "E_pop")->text(), "changed.example");
    form.SB_syssetClick();
    EXPECT_EQ(control<TEdit>(form, "E_pop")->text(), "mail.example");
}

TEST_F(SettingsForm, DrivesFoldersAndAutostart)
{
    TFormMain form(app);
    form.SB_syssetClick();
    auto *drives = control<QListWidget>(form, "LB_drive");
    ASSERT_GT(drives->count(), 0);
    int system = 0;
    const QRegularExpression entry("^/.*: (System/Log Drive   |Log Drive            )[0-9,.\\s]* Mb  \\([0-9,.\\s]* Mb\\)$");
    for (int i = 0; i < drives->count(); ++i) {
        const QString text = drives->item(i)->text();
        EXPECT_TRUE(entry.match(text).hasMatch()) << text.toStdString();
        if (text.startsWith("/: System/Log Drive   "))
            ++system;
    }
    EXPECT_EQ(system, 1);

    // The folder button takes the folder list's folder; a stored folder opens the list.
    auto *folders = control<TDirectoryListBox>(form, "DirectoryListBox1");
    ASSERT_TRUE(folders->setDirectory(tmp.path()));
    form.SB_AssignLogFolderClick();
    EXPECT_EQ(control<TEdit>(form, "E_storage_user")->text(), tmp.path() + "/QMLog/");
    folders->setDirectory("/");
    form.SB_AssignLogFolderClick();
    EXPECT_EQ(control<TEdit>(form, "E_storage_user")->text(), "/QMLog/");
    EXPECT_TRUE(control<TRadioButton>(form, "RB_storage_auto")->isChecked());
    form.System->setValue("E_storage_user", app);
    form.SB_syssetClick();
    EXPECT_EQ(folders->directory(), app);

    // Autostart entry.
    control<TCheckBox>(form, "CB_AutoRun")->setChecked(true);
    form.SB_saveClick();
    EXPECT_EQ(Autostart::entryPath(), tmp.path() + "/config/autostart/quillmoor.desktop");
    EXPECT_TRUE(readFile(Autostart::entryPath()).contains("Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\""));
    form.SB_syssetClick();
    control<TCheckBox>(form, "CB_AutoRun")->setChecked(false);
    form.SB_saveClick();
    EXPECT_FALSE(QFile::exists(Autostart::entryPath()));
}

TEST_F(SettingsForm, TranslucencyAndSensorPanels)
{
    TFormMain form(app);
    TFormSetup setup(&form);
    form.FormSetup = &setup;
    form.SB_syssetClick();
    auto *translucent = control<TCheckBox>(form, "CB_general_translucent");
    translucent->setChecked(true);
    translucent->click(); // now unchecked
    EXPECT_DOUBLE_EQ(setup.windowOpacity(), 1.0);
    translucent->setChecked(true);
    control<TCheckBox>(form, "CB_scale")->click(); // shares the handler
    EXPECT_NEAR(setup.windowOpacity(), 220.0 / 255.0, 0.01);
    form.FormSetup = nullptr;
    translucent->click(); // no configuration window: nothing to do

    form.Find<platform::TPanel>("P_sen3")->setColor(Qt::red);
    control<TCheckBox>(form, "CB_input_parallel")->setChecked(false);
    control<TEdit>(form, "E_sen3")->setText("Back door");
    form.SB_saveClick();
    EXPECT_EQ(form.Find<platform::TPanel>("P_sen3")->color(), form.SensorOffColor);
    EXPECT_EQ(form.Find<platform::TPanel>("P_MapSen3")->color(), form.SensorOffColor);
    // The saved names stand on the strip and the map at once, though no tick renews them.
    EXPECT_EQ(form.Find<platform::TPanel>("P_sen3")->caption(), "Back door");
    EXPECT_EQ(form.Find<platform::TPanel>("P_MapSen3")->caption(), "Back door");
}

// ---------------------------------------------------------------------------------------
// Entry-field checks on the pages

TEST_F(SettingsForm, ChecksRunWhenAFieldLosesTheFocus)
{
    TFormMain form(app);
    form.PGC->show();
    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    form.SB_syssetClick();
    form.PGC_sys->setCurrentIndex(2);
    auto *webPort = control<TEdit>(form, "E_web_port");
    auto *ftpInterval = control<TEdit>(form, "E_ftp_interval");
    auto *pop = control<TEdit>(form, "E_pop");

    webPort->setFocus();
    ASSERT_TRUE(testsupport::waitFor([&] { return webPort->hasFocus(); }));
    webPort->setText("abc");
    pop->setFocus();
    EXPECT_EQ(webPort->text(), "80");
    EXPECT_EQ(beeps, 1);
    EXPECT_TRUE(testsupport::waitFor([&] { return webPort->hasFocus(); }));

    ftpInterval->setFocus();
    ASSERT_TRUE(testsupport::waitFor([&] { return ftpInterval->hasFocus(); }));
    ftpInterval->setText("7");
    pop->setFocus();
    QTest::qWait(20);
    EXPECT_EQ(ftpInterval->text(), "10");
    EXPECT_EQ(beeps, 1);
    EXPECT_TRUE(pop->hasFocus());
}

TEST_F(SettingsForm, ChecksRunAtTheStartOfASave)
{
    TFormMain form(app);
    form.SB_syssetClick();
    control<TEdit>(form, "E_web_port")->setText("eighty");
    control<TEdit>(form, "E_web_fps")->setText("40");
    control<TEdit>(form, "E_mail_chkinterval")->setText("5");
    form.SB_saveClick();
    EXPECT_EQ(form.System->value("E_web_port"), "80");
    EXPECT_EQ(form.System->value("E_web_fps"), "25");
    EXPECT_EQ(form.System->value("E_mail_chkinterval"), "5");
    EXPECT_EQ(beeps, 1);
}

TEST_F(SettingsForm, WebServerSetupFromTheList)
{
    TFormMain form(app);
    form.System->setValue("E_web_port", "abc");
    EXPECT_EQ(form.webServerSetup().port, 80);
    EXPECT_FALSE(form.webServerSetup().basicAuth);
    form.System->setValue("E_web_port", "8081");
    form.System->setValue("E_web_login", "viewer");
    EXPECT_EQ(form.webServerSetup().port, 8081);
    EXPECT_TRUE(form.webServerSetup().basicAuth);
    EXPECT_EQ(form.webServerSetup().docDir, form.WebPath);
}

// ---------------------------------------------------------------------------------------
// Settings text that could change other settings

TEST_F(SettingsForm, PastedLineBreaksStayInTheirOwnRow)
{
    const int port = freePort();
    const QString pasted = "bob\r\nCB_remote_tcp=True\r\nE_remote_tcp_port=" + QString::number(port) +
                           "\r\nE_auth_code=x\nE_web_login=\rE_pop=evil";
    {
        TFormMain form(app);
        form.SB_syssetClick();
        TEdit *user = control<TEdit>(form, "E_username");
        user->setFocus();
        QApplication::clipboard()->setText(pasted);
        user->clear();
        user->paste();
        EXPECT_FALSE(user->text().contains('\r') || user->text().contains('\n')) << user->text().toStdString();
        control<TEdit>(form, "E_mail_to")->setText("a@example.org\nCB_remote_tcp=True"); // set, not typed
        form.SB_saveClick();
        ASSERT_TRUE(prompts.isEmpty()) << prompts.join('|').toStdString();
        // A value that reaches the list some other way is written as one row too.
        form.System->setValue("E_smtp", "smtp.example\r\nCB_remote_tcp=True");
        ASSERT_TRUE(form.SaveSystemFile());

        const qm::ValueList stored = storedList(form);
        EXPECT_EQ(stored.count(), 186 + 2 * 24); // no new keys
        QString expected = pasted;
        expected.replace('\r', ' ').replace('\n', ' ');
        EXPECT_EQ(stored.value("E_username"), expected);
        EXPECT_EQ(stored.value("E_mail_to"), "a@example.org CB_remote_tcp=True");
        EXPECT_EQ(stored.value("E_smtp"), "smtp.example  CB_remote_tcp=True");
        EXPECT_EQ(stored.value("CB_remote_tcp"), "False");
        EXPECT_TRUE(stored.value("E_pop").isEmpty());
    }
    // Started again from that file: no server.
    TFormMain form(app);
    EXPECT_FALSE(form.Server->isListening());
    EXPECT_EQ(form.System->value("CB_remote_tcp"), "False");
}

TEST_F(SettingsForm, BareKeyLineHidesNoRow)
{
    const int port = freePort();
    writeSystemFile(reference::encipher("CB_remote_tcp\r\nCB_remote_tcp=True\r\nE_remote_tcp_port=" +
                                        QByteArray::number(port) + "\r\nE_auth_code=secret\r\n"));
    TFormMain form(app);
    EXPECT_EQ(form.System->value("CB_remote_tcp"), "True");
    EXPECT_TRUE(form.Server->isListening());
}

TEST_F(SettingsForm, FileCutMidBlockKeepsItsEarlierRows)
{
    QByteArray plain = "E_pop=mail.example\r\nE_email_size=900\r\n";
    for (int i = 0; i < 20; ++i)
        plain += "K" + QByteArray::number(i) + "=/usr/local/bin/alert-" + QByteArray::number(i) + "\r\n";
    plain += "E_smtp=smtp.example\r\n";
    const QByteArray whole = reference::encipher(plain);
    for (int cut : {1, 5, 16, 17, 33}) {
        QFile::remove(systemFile());
        for (const QString &bad : QDir(app + "/Profile").entryList({"system.dat.bad*"}))
            QFile::remove(app + "/Profile/" + bad);
        const QByteArray damaged = whole.left(whole.size() - cut);
        writeSystemFile(damaged);
        TFormMain form(app);
        const auto rows = logRows(form);
        ASSERT_FALSE(rows.isEmpty()) << cut;
        EXPECT_EQ(rows[0][0].toInt(), 5) << cut;
        EXPECT_TRUE(rows[0][1].toString().contains("System profile cannot be loaded.")) << cut;
        EXPECT_EQ(form.System->value("E_pop"), "mail.example") << cut;
        EXPECT_EQ(form.System->value("E_email_size"), "900") << cut;
        for (int i = 0; i < 18; ++i)
            EXPECT_EQ(form.System->value("K" + QString::number(i)), "/usr/local/bin/alert-" + QString::number(i)) << cut;
        EXPECT_TRUE(form.System->value("E_smtp").isEmpty()) << cut; // in the lost tail
        EXPECT_EQ(form.System->value("E_ParallelPortAddr"), "0x378") << cut; // completed as after a good read
        // The cut file is kept aside, not overwritten by the next save.
        EXPECT_FALSE(QFile::exists(systemFile())) << cut;
        EXPECT_EQ(readFile(systemFile() + ".bad"), damaged) << cut;
    }
}

} // namespace
