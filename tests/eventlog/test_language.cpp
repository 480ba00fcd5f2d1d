// Language texts: reading language files, translating controls by name, the installed
// English file, and choosing the language of the next start.
#include <QComboBox>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "EventLogTestSupport.h"
#include "core/Language.h"

namespace {

using namespace platform;

// The message keys the program looks up.
const QStringList kMessageKeys = {
    // log_
    "log_1st_time", "log_arm_1", "log_arm_2", "log_arm_3", "log_bitrate_high", "log_cache_clearfail", "log_cam_ini",
    "log_cam_ini_fail", "log_clear", "log_copy_fail", "log_create_profile", "log_drive_not_exist", "log_exit_confirm",
    "log_ext_cmd", "log_fail_frame", "log_folder_setup", "log_free_space", "log_ftp_err", "log_ftp_log",
    "log_ftp_oversize", "log_ftp_start", "log_ftp_stop", "log_ftp_upload", "log_logdisk_free", "log_lpt_err",
    "log_mail_log", "log_mail_log1", "log_mail_oversize", "log_mail_sent", "log_master_snd", "log_motion_detected",
    "log_msen_change", "log_no_space", "log_port_fail", "log_prepare_cam_fail", "log_rec_start", "log_rec_stop",
    "log_remote_connected", "log_remote_disconnected", "log_remote_email_on", "log_remote_tcp_on",
    "log_remoteview_off", "log_remoteview_on", "log_sensor_normal", "log_sensor_trigger", "log_sms_fail",
    "log_sms_porterr", "log_sms_sent", "log_smtp_err", "log_snap_saved", "log_sys_down", "log_sys_ready",
    "log_sys_schdown", "log_sys_up", "log_use_last_log", "log_use_user_folder", "log_web_fail", "log_web_on",
    // msg_
    "msg_cache_confirm", "msg_cam_continue", "msg_cam_recording", "msg_cam_used", "msg_camera_lost",
    "msg_camera_restored", "msg_camset_connect_failed", "msg_ftp_config", "msg_gsm_detected", "msg_gsm_detecting",
    "msg_gsm_none", "msg_invalid_portaddr", "msg_invalid_tcp_port", "msg_ipcam_fail", "msg_log_cleancurrent",
    "msg_log_del", "msg_log_del_fail", "msg_log_found", "msg_log_full", "msg_log_searching", "msg_login_fail",
    "msg_mail_config", "msg_monitor1", "msg_monitor1_usage", "msg_monitor2", "msg_monitor2_usage",
    "msg_one_monitor", "msg_pass_not_tally", "msg_pop_config", "msg_prof_ld_err", "msg_prof_ld_inactive",
    "msg_save_camset", "msg_sel_cam", "msg_sensor_01", "msg_sensor_10", "msg_sensor_snd_err1",
    "msg_sensor_snd_err2", "msg_set_password", "msg_sms_cam", "msg_sms_sen", "msg_sms_sennor", "msg_sms_test",
    "msg_snd_err1", "msg_snd_err2", "msg_sys_prof_err", "msg_web_port_inuse",
    // mail_
    "mail_body_motion", "mail_body_notice", "mail_body_scr", "mail_body_sensor", "mail_report_notice",
    "mail_subject_command", "mail_subject_motion", "mail_subject_report", "mail_subject_scr", "mail_subject_sensor",
    // report_
    "report_arm", "report_camera", "report_camera_stat1", "report_camera_stat2", "report_foot", "report_freespace",
    "report_ftp", "report_logfolder", "report_rec", "report_sensor", "report_system", "report_times_cam",
    "report_times_sen", "report_title", "report_total",
    // lang_
    "lang_mail_err"};

// Keys of the event log's own reports.
const QStringList kEventLogKeys = {"log_db_damaged",     "log_db_write_fail",      "log_db_repaired",
                                   "log_db_repair_kept", "log_db_repair_failed",   "log_db_rows_lost",
                                   "log_db_rows_kept",   "log_db_rows_unreadable", "log_db_created",
                                   "log_db_unavailable", "log_db_reopened",        "log_db_journal_kept",
                                   "log_engine_fail",    "log_engine_restart",     "log_engine_gave_up",
                                   "log_frame_block_fail", "log_arm_no_block",    "log_lpt_back"};

// Writes the bytes over any file at the path and returns the path so a call can be nested in
// another. A failed open records a test failure but still returns the path, and the write that
// follows then does nothing.
QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

// Goes through a real file because readFile takes a path. The temporary folder is deleted when
// this returns, which is after the read, so the returned list never depends on the file still
// being there.
qm::ValueList readBytes(const QByteArray &bytes)
{
    QTemporaryDir tmp;
    qm::ValueList out;
    EXPECT_TRUE(qm::language::readFile(writeFile(tmp.path() + "/x.lan", bytes), out));
    return out;
}

// Each line splits at its first "=": the key is the part before it and the text is all that
// follows, blanks and later "=" signs included.
TEST(LanguageFile, TextIsEverythingAfterTheFirstEquals)
{
    // Line ends are mixed on purpose: CR LF on the first three lines and LF alone on the last two.
    // Neither kind may be left in a key or a text.
    const auto lang = readBytes("msg_sel_cam\r\n"
                                "msg_sel_cam=Select a camera = first\r\n"
                                "MSG_SEL_CAM=second row\r\n"
                                "log_arm_2= armed.\n"
                                "empty=\n");
    EXPECT_EQ(lang.value("msg_sel_cam"), "Select a camera = first"); // the line without "=" matches nothing
    // Lookup ignores case, and the later row "MSG_SEL_CAM" does not replace the first one, so the
    // earliest row with a key wins.
    EXPECT_EQ(lang.value("Msg_Sel_Cam"), "Select a camera = first");
    // The blank after "=" is kept, because texts are not trimmed.
    EXPECT_EQ(lang.value("log_arm_2"), " armed.");
    EXPECT_EQ(lang.value("empty"), "");
    // A missing key and an empty text both give "", so value() alone cannot tell them apart.
    EXPECT_EQ(lang.value("missing"), "");
}

// The first case is plain UTF-8 and the second starts with a byte order mark, which must not end
// up in the key. The third holds bytes that are not valid UTF-8 and must read as the same text as
// the first.
TEST(LanguageFile, EncodingsAreRead)
{
    const struct {
        QByteArray bytes;
        QString text;
    } cases[] = {{"k=Caf\xc3\xa9 \xe2\x82\xac", QStringLiteral("Caf\u00e9 \u20ac")},
                 {"\xef\xbb\xbfk=UTF-8 with a mark", QStringLiteral("UTF-8 with a mark")},
                 {"k=Caf\xe9 \x80", QStringLiteral("Caf\u00e9 \u20ac")}}; // Windows-1252
    // On failure the input bytes are printed in hex to show which case went wrong.
    for (const auto &c : cases)
        EXPECT_EQ(readBytes(c.bytes).value("k"), c.text) << c.bytes.toHex().toStdString();
}

// A failed read reports false and fills the error text. It leaves the list it was given as it was,
// without clearing it.
TEST(LanguageFile, AMissingFileIsAnError)
{
    qm::ValueList lang;
    // This entry is set before the read so the last check can show that the failed read did not
    // clear the list.
    lang.setValue("kept", "yes");
    QString error;
    EXPECT_FALSE(qm::language::readFile("/nonexistent/default.lan", lang, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(lang.value("kept"), "yes");
}

// A subclass of TLabel. The L_derived row shows that translate goes by exact class, so a subclass
// keeps its design texts.
class DerivedLabel : public TLabel {
public:
    using TLabel::TLabel;
};

// Reads the visible text of each control kind the form uses. Any other kind gives "", which is why
// the track bar rows and the V7 row expect an empty caption.
QString captionOf(QObject *o)
{
    if (auto *w = qobject_cast<TPanel *>(o))
        return w->caption();
    if (auto *w = qobject_cast<TTabSheet *>(o))
        return w->caption();
    if (auto *w = qobject_cast<QLabel *>(o))
        return w->text();
    if (auto *w = qobject_cast<QAbstractButton *>(o))
        return w->text();
    return {};
}

// One control of each kind, each with a design caption and hint.
struct SmallForm {
    // Every control gets "design hint" as its tool tip and a "tag" property. A tag of -999 marks
    // the controls whose texts translate must leave alone.
    SmallForm()
    {
        auto *layout = new QVBoxLayout(&form);
        // Adding a widget to the layout gives it the form as parent, so the form owns it. The
        // widget is returned so the call can be passed straight into design.
        auto add = [&](QWidget *w, const char *name, int tag = 0) {
            w->setObjectName(name);
            w->setToolTip("design hint");
            w->setProperty("tag", tag);
            layout->addWidget(w);
            return w;
        };
        // Sets the design caption through the setter that fits the kind. TPanel is tried first, so
        // a panel gets its caption rather than a label or button text.
        auto design = [](QWidget *w, const QString &caption) {
            if (auto *p = qobject_cast<TPanel *>(w))
                p->setCaption(caption);
            else if (auto *l = qobject_cast<QLabel *>(w))
                l->setText(caption);
            else if (auto *b = qobject_cast<QAbstractButton *>(w))
                b->setText(caption);
        };
        design(add(new TLabel, "L_name"), "design");
        design(add(new TLabel, "L_missing"), "design");
        // With tag -999 neither the address nor the design hint may be replaced, even though the
        // file holds both keys.
        design(add(new TLabel, "L_URLhome", -999), "https://example.invalid");
        design(add(new TSpeedButton, "SB_camset"), "design");
        design(add(new TSpeedButton, "SB_msen3", -999), "3");
        design(add(new TShapeButton, "SB_4"), "design");
        design(add(new TShapeButton, "SB_skip", -999), "design");
        design(add(new TPanel, "P_arm3"), "design");
        design(add(new TCheckBox, "CB_motion_mail"), "design");
        design(add(new TRadioButton, "RB_storage_auto"), "design");
        // The track bars get no caption, and the test checks only their hints. V7 is a plain
        // widget whose hint is built from two keys.
        add(new TTrackBar, "TB_zoom12");
        add(new TTrackBar, "TB_MotionS1");
        add(new TTrackBar, "TB_bit");
        add(new QWidget, "V7");
        design(add(new DerivedLabel, "L_derived"), "design");
        design(add(new QLabel, "L_plain"), "design");
        design(add(new QPushButton, "B_plain"), "design");
        // The tab sheet's design caption is given as the addTab label. Its translated caption is
        // read back through TTabSheet::caption().
        auto *pages = new TPageControl;
        layout->addWidget(pages);
        auto *sheet = new TTabSheet;
        sheet->setObjectName("Tab_general");
        sheet->setToolTip("design hint");
        pages->addTab(sheet, "design");
    }
    QWidget form;
};

// Captions use the control's name as key and hints use the name plus "_H", with case ignored both
// ways. Check boxes and radio buttons get only a caption. Track bars use a family key: "TB_zoom12"
// is cut to its first 7 characters, giving "TB_zoom_H".
TEST(Translate, ControlsTakeTheirTextsByKind)
{
    // The "not used" texts belong to controls that must keep their design texts, or to keys that
    // translate must not read, such as the full-name key "TB_zoom12_H".
    const auto lang = readBytes("l_name=Name label\n"
                                "L_NAME_H=Name hint\n"
                                "L_URLhome=not used\n"
                                "L_URLhome_H=not used\n"
                                "SB_camset=Cameras\n"
                                "sb_camset_h=Camera settings\n"
                                "SB_msen3=not used\n"
                                "SB_4=Quad\n"
                                "sb_4_h=Four cameras\n"
                                "SB_skip=not used\n"
                                "P_arm3=ARM\n"
                                "P_arm3_H=Arm = disarm\n"
                                "CB_motion_mail=Send e-mail\n"
                                "CB_motion_mail_H=not used\n"
                                "RB_storage_auto=Automatic\n"
                                "Tab_general=General\n"
                                "TB_zoom_H=Zoom\n"
                                "TB_zoom12_H=not used\n"
                                "TB_Moti_H=Motion sensitivity\n"
                                "TB_bit_H=Short name\n"
                                "V_H1=First line\n"
                                "V_H2=Second line\n"
                                "L_derived=not used\n"
                                "L_plain=not used\n"
                                "B_plain=not used\n");
    SmallForm small;
    // Translates the whole form in one call by walking its child controls.
    qm::language::translate(&small.form, lang);

    // Two worked traces. "TB_MotionS1" is cut to "TB_Moti" and takes its hint from "TB_Moti_H".
    // "TB_bit" has only 6 characters, so its whole name is used and the key is "TB_bit_H". V7's
    // hint is V_H1, a line feed, then V_H2.
    const struct {
        const char *name;
        const char *caption;
        const char *hint;
    } cases[] = {
        {"L_name", "Name label", "Name hint"},                   // keys match without regard to case
        {"L_missing", "", ""},                                   // a missing key empties the text
        {"L_URLhome", "https://example.invalid", "design hint"}, // Tag -999 keeps the design
        {"SB_camset", "Cameras", "Camera settings"},
        {"SB_msen3", "3", "design hint"},
        {"SB_4", "Quad", "Four cameras"},
        {"SB_skip", "design", "design hint"},
        {"P_arm3", "ARM", "Arm = disarm"},                     // "=" inside a text
        {"CB_motion_mail", "Send e-mail", "design hint"},      // check boxes: caption only
        {"RB_storage_auto", "Automatic", "design hint"},
        {"Tab_general", "General", "design hint"},
        {"TB_zoom12", "", "Zoom"},                             // family key: 7 characters + "_H"
        {"TB_MotionS1", "", "Motion sensitivity"},
        {"TB_bit", "", "Short name"},                          // a shorter name: all of it
        {"V7", "", "First line\nSecond line"},                 // capture control
        {"L_derived", "design", "design hint"},                // only the exact kinds
        {"L_plain", "design", "design hint"},
        {"B_plain", "design", "design hint"},
    };
    for (const auto &c : cases) {
        // findChild searches the whole tree below the form by exact name. The tab sheet is found
        // inside the page control this way.
        auto *w = small.form.findChild<QWidget *>(c.name);
        ASSERT_NE(w, nullptr) << c.name;
        EXPECT_EQ(captionOf(w), QString::fromUtf8(c.caption)) << c.name;
        EXPECT_EQ(w->toolTip(), QString::fromUtf8(c.hint)) << c.name;
    }

    // Without the capture-control keys its hint is the line feed alone.
    qm::language::translate(&small.form, qm::ValueList());
    // Translate runs again over a form already translated, with an empty list. The capture control
    // then gets "" + "\n" + "".
    EXPECT_EQ(small.form.findChild<QWidget *>("V7")->toolTip(), "\n");
}

// choices lists the .lan files of the folder by name without the extension, in the order given by
// the expected lists. Case is ignored both for the extension and for the active file
// "default.lan". A file named "lan", a .txt file and a folder whose name ends in ".lan" are all
// left out.
TEST(LanguageChoice, TheListLeavesOutTheActiveFile)
{
    const struct {
        QStringList files;
        QStringList names;
    } cases[] = {
        {{"default.lan", "English.lan", "Deutsch.lan"}, {"Deutsch", "English"}},
        {{"DEFAULT.LAN", "English.lan", "Deutsch.lan"}, {"Deutsch", "English"}},
        {{"Default.Lan", "French.LAN", "notes.txt", "lan"}, {"French"}},
        {{"default.lan"}, {}},
    };
    for (const auto &c : cases) {
        // Each case gets a fresh folder so files from one case cannot appear in the next.
        QTemporaryDir tmp;
        for (const QString &f : c.files)
            writeFile(tmp.path() + "/" + f, "k=v\n");
        // A folder named like a language file must not be offered as a choice.
        QDir().mkpath(tmp.path() + "/folder.lan");
        QStringList names;
        for (const auto &choice : qm::language::choices(tmp.path()))
            names << choice.name;
        EXPECT_EQ(names, c.names) << c.files.join(' ').toStdString();
    }
}

// activate copies the chosen file's bytes unchanged over default.lan. The UTF-8 "ü" comes back
// byte for byte, and "Deutsch.LAN" is found although its extension is upper case.
TEST(LanguageChoice, ActivatingReplacesTheActiveFileWhole)
{
    QTemporaryDir tmp;
    const QString dir = tmp.path();
    writeFile(dir + "/default.lan", "k=old\n");
    writeFile(dir + "/English.lan", "k=English\n");
    writeFile(dir + "/Deutsch.LAN", "k=Deutsch \xc3\xbc\n");
    // Reads the active file as raw bytes. If the file is missing it gives an empty array, so any
    // comparison with expected contents would fail.
    auto active = [&] {
        QFile f(dir + "/default.lan");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };

    EXPECT_TRUE(qm::language::activate(dir, "Deutsch"));
    EXPECT_EQ(active(), "k=Deutsch \xc3\xbc\n");
    EXPECT_TRUE(qm::language::activate(dir, "English"));
    EXPECT_EQ(active(), "k=English\n");

    // Names that are not languages of the folder change nothing.
    for (const char *name : {"default", "DEFAULT", "French", "../English", "", "English.lan"}) {
        QString error;
        EXPECT_FALSE(qm::language::activate(dir, name, &error)) << name;
        EXPECT_FALSE(error.isEmpty());
        EXPECT_EQ(active(), "k=English\n") << name;
    }
    // No temporary file is left behind.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

// The Station fixture supplies a program folder with an installed Lang/default.lan and a main form
// built over it.
TEST(LanguageChoice, TheChooserOfTheMainForm)
{
    eventlogtest::Station s("language-chooser");
    TFormMain &form = *s.form;
    const QString langDir = s.app + "/Lang/";
    writeFile(langDir + "English.lan", "SB_4=Four\n");
    writeFile(langDir + "Deutsch.lan", "SB_4=Vier\n");
    // Puts a second active file in upper case beside the first. It must be left out of the list as
    // well, leaving only Deutsch and English.
    QFile::copy(langDir + "default.lan", langDir + "DEFAULT.LAN");

    // The chooser lives on the system settings pages; give the form one when it has none.
    auto *box = form.Find<QComboBox>("CB_lang");
    // When the form has no chooser, one is made on the system pages, or on the form if they are
    // absent. It is named before connectLanguageChooser is called.
    if (!box) {
        auto *own = new TComboBox(form.PGC_sys ? static_cast<QWidget *>(form.PGC_sys) : &form);
        own->setObjectName("CB_lang");
        form.connectLanguageChooser();
        box = own;
    }
    EXPECT_TRUE(box->isHidden());

    // Fills the list from the Lang folder. The shown items must match the choices rule, both
    // spellings of the active file left out.
    form.CB_langDropDown();
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    EXPECT_EQ(items, QStringList({"Deutsch", "English"}));

    // Reads the SB_4 text from the active file, which is what the next start will load.
    auto activeText = [&] {
        qm::ValueList lang;
        EXPECT_TRUE(qm::language::readFile(langDir + "default.lan", lang));
        return lang.value("SB_4");
    };
    const QString original = activeText();
    ASSERT_FALSE(original.isEmpty());

    // A language the list holds becomes the active file; the screen keeps its texts.
    const QString captionBefore = form.Find<TShapeButton>("SB_4")->caption();
    box->setCurrentIndex(box->findText("English"));
    // Emitting textActivated stands for a user choosing from the list. Only the file on disk
    // changes, and the caption on screen stays as it was.
    emit box->textActivated(box->currentText());
    EXPECT_EQ(activeText(), "Four");
    EXPECT_EQ(form.Find<TShapeButton>("SB_4")->caption(), captionBefore);

    // A file removed after the list was filled changes nothing.
    ASSERT_TRUE(QFile::remove(langDir + "Deutsch.lan"));
    box->setCurrentIndex(box->findText("Deutsch"));
    // The item still names Deutsch, but its file is gone. The change is refused and the active
    // file keeps the English text.
    form.CB_langChange();
    EXPECT_EQ(activeText(), "Four");

    // Only a listed name: a typed one is refused even when its file exists.
    writeFile(langDir + "Hidden.lan", "SB_4=Hidden\n");
    // An editable box lets a name be typed that the list does not hold. The check below shows that
    // such a name is refused even though Hidden.lan exists.
    box->setEditable(true);
    box->setEditText("Hidden");
    form.CB_langChange();
    EXPECT_EQ(activeText(), "Four");
}

TEST(InstalledLanguage, EveryMessageKeyHasAText)
{
    // Counting the list and then its distinct entries guards against a key being dropped or
    // entered twice.
    EXPECT_EQ(kMessageKeys.size(), 130);
    EXPECT_EQ(QSet<QString>(kMessageKeys.begin(), kMessageKeys.end()).size(), 130);
    qm::ValueList lang;
    ASSERT_TRUE(qm::language::readFile(QStringLiteral(QM_TEST_APPDIR) + "/Lang/default.lan", lang));
    // Both lists must have a text in the installed file, and a text of blanks alone counts as
    // missing.
    for (const QString &key : kMessageKeys + kEventLogKeys)
        EXPECT_FALSE(lang.value(key).trimmed().isEmpty()) << key.toStdString();

    // Texts that are joined with values keep their blanks.
    EXPECT_EQ(lang.value("log_sys_up") + "81,387" + lang.value("log_free_space"), "System up. Free space: 81,387 MB");
    EXPECT_EQ(lang.value("log_arm_1") + "3" + lang.value("log_arm_2"), "Cam 3 armed.");
    EXPECT_EQ(lang.value("log_db_rows_kept") + "8592" + lang.value("log_db_rows_unreadable") + "11419",
              "Rows kept from the damaged file: 8592, rows that could not be read: 11419");

    // One row per key, keys without blanks around them.
    QSet<QString> seen;
    // Because lookup ignores case and the first row wins, a second row whose key differs only in
    // case would be ignored. Such rows are therefore refused here, as are keys with blanks around
    // them.
    for (const auto &row : lang.rows()) {
        EXPECT_EQ(row.key, row.key.trimmed());
        EXPECT_FALSE(seen.contains(row.key.toLower())) << row.key.toStdString();
        seen.insert(row.key.toLower());
    }
}

TEST(InstalledLanguage, TheMainFormIsTranslated)
{
    eventlogtest::Station s("language-mainform");
    TFormMain &form = *s.form;
    for (const char *name : {"SB_0", "SB_4", "SB_9", "SB_16", "SB_maximize"}) {
        auto *b = form.Find<TShapeButton>(name);
        ASSERT_NE(b, nullptr) << name;
        EXPECT_FALSE(b->caption().isEmpty()) << name;
        EXPECT_FALSE(b->toolTip().isEmpty()) << name;
    }
    for (int n = 0; n < CHANNEL_COUNT; ++n) {
        const QString c = QString::number(n);
        EXPECT_EQ(form.Find<TPanel>("P_arm" + c)->caption(), "ARM");
        EXPECT_EQ(form.Find<TPanel>("P_rec" + c)->caption(), "REC");
        EXPECT_EQ(form.Find<TPanel>("P_ftp" + c)->caption(), "FTP");
        for (const char *panel : {"P_led", "P_arm", "P_rec", "P_ftp", "P_MapCam"})
            EXPECT_FALSE(form.Find<TPanel>(panel + c)->toolTip().isEmpty()) << panel << n;
        // The tile keeps an empty hint: it carries the reason of the next record line.
        EXPECT_TRUE(form.Find<TPanel>("P" + c)->toolTip().isEmpty());
        // Every channel's zoom bar takes the same family text, "TB_zoom_H".
        EXPECT_EQ(form.Find<TTrackBar>("TB_zoom" + c)->toolTip(), form.LangText("TB_zoom_H"));
        // The capture control's hint must have exactly two non-empty lines, one from each of its
        // two keys.
        const QStringList hint = form.Find<QWidget>("V" + c)->toolTip().split('\n');
        ASSERT_EQ(hint.size(), 2);
        EXPECT_FALSE(hint[0].isEmpty());
        EXPECT_FALSE(hint[1].isEmpty());
    }
    for (int d = 0; d < SENSOR_COUNT; ++d)
        EXPECT_FALSE(form.Find<TPanel>("P_sen" + QString::number(d))->toolTip().isEmpty());
    // A label whose key the file does not hold loses its design text (the channel sets
    // its title later).
    EXPECT_TRUE(form.Find<TLabel>("L_t0")->text().isEmpty());
    // The tab caption is checked against the form's own lookup, and the next line makes sure that
    // text is not empty.
    EXPECT_EQ(form.Find<TTabSheet>("Tab_log")->caption(), form.LangText("Tab_log"));
    EXPECT_FALSE(form.LangText("Tab_log").isEmpty());
}

TEST(InstalledLanguage, WithoutALanguageFileTheDesignTextsStay)
{
    testsupport::isolateNamespace("language-nofile");
    QTemporaryDir tmp;
    // Works on a copy of the program folder so that removing default.lan does not touch the
    // installed one.
    const QString app = eventlogtest::copyProgramFolder(tmp);
    ASSERT_TRUE(QFile::remove(app + "/Lang/default.lan"));
    TFormMain form(app);
    EXPECT_EQ(form.Find<TLabel>("L_t0")->text(), "Cam 0");
    EXPECT_EQ(form.Find<TShapeButton>("SB_16")->caption(), "16");
    EXPECT_TRUE(form.LangText("log_sys_up").isEmpty());
    // The start still logs, with only the values joined to the empty texts.
    const auto rows = form.database().query("SELECT Msg FROM System WHERE Grade = 0 ORDER BY rowid");
    ASSERT_FALSE(rows.isEmpty());
    // After a leading blank, the message may hold only digits, dots, commas and white space, so no
    // language text is left in it.
    EXPECT_TRUE(QRegularExpression("^ [0-9.,\\s]*$").match(rows.first().first().toString()).hasMatch())
        << rows.first().first().toString().toStdString();

}

} // namespace
