// The camera settings page: loading and saving a camera, the live device choice, the
// bitrate, the FTP question, the motion-grid editor and the motion preview, on a main
// form with test capture devices.
#include <QFile>
#include <QLineEdit>
#include <QPainter>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <gtest/gtest.h>

#include "channels/ChannelTestSupport.h"
#include "common/CameraProfile.h"
#include "core/EntryChecks.h"
#include "platform/Prompt.h"
#include "platform/Registry.h"
#include "platform/WindowIdentity.h"
#include "platform/capture/TVideoCapX.h"
#include "quillmoor/channels/CameraSetup.h"
#include "quillmoor/channels/MotionGridEditor.h"
#include "ui_CameraSetup.h"

using namespace channeltest;
using platform::Prompt;
using qm::camset::MotionGridEditor;

namespace {

// Every prompt of a test: its text; answers come from `answer` (default: the box's own).
struct Prompts {
    // The lambdas capture this, so setting answer after construction takes effect from the next
    // prompt on.
    Prompts()
    {
        Prompt::setObserver([this](const QString &text, QMessageBox::StandardButton) { texts << text; });
        Prompt::setAnswerer([this](const QString &text) { return answer ? answer(text) : QMessageBox::NoButton; });
    }
    // Both hooks point into this object, so they are cleared before it goes.
    ~Prompts()
    {
        Prompt::setObserver(nullptr);
        Prompt::setAnswerer(nullptr);
    }
    // Matches by substring, so a prompt that adds detail to a language text, such as the damaged
    // entry, still counts.
    bool any(const QString &part) const
    {
        for (const QString &t : texts)
            if (t.contains(part))
                return true;
        return false;
    }
    QStringList texts;
    std::function<QMessageBox::StandardButton(const QString &)> answer;
};

struct Page {
    // Binds the station, its form's camera settings page and that page's generated widgets. Every
    // test drives the page through these.
    explicit Page(Station &s) : s(s), setup(s.form->cameraSetup()), u(setup.ui())
    {
        s.form->Timer->stop(); // no start-up run of the channels from their profiles
    }
    // Chooses camera n on the list, as the user does.
    void choose(int n)
    {
        // The drop-down handler fills the camera list before the index is set. The change handler
        // is then called directly to load the chosen camera.
        setup.CB_camlistDropDown();
        u.CB_camlist->setCurrentIndex(n);
        setup.CB_camlistChange();
    }
    // Reads camera n's profile as it is on disk, apart from the page. The load's own result is not
    // checked; tests compare values instead.
    qm::ValueList saved(int n) const
    {
        qm::ValueList p;
        qm::loadCameraProfile(s.app + "/Profile/" + qm::cameraProfileFileName(n), &p);
        return p;
    }
    // Lists 16 columns by 12 rows, 192 texts, column by column with all rows of column 0 first. So
    // index 191 is cell (15, 11).
    QStringList cells() const
    {
        QStringList out;
        for (int c = 0; c < 16; ++c)
            for (int r = 0; r < 12; ++r)
                out << u.MStringGrid->cellText(c, r);
        return out;
    }
    QLineEdit *field(const char *name) const
    {
        // The network-camera fields are looked up by object name under the camera-type tabs. Tests
        // check for a null result before using one.
        return platform::findAs<QLineEdit>(u.PGC_camtype, QString::fromLatin1(name));
    }
    Station &s;
    CameraSetup &setup;
    Ui::CameraSetupPage &u;
};

QByteArray rows(const QList<std::pair<const char *, const char *>> &r)
{
    // Holds only the given entries, each as key=value ending in CR LF: {{"TITLE", "Gate"}} gives
    // "TITLE=Gate\r\n".
    QByteArray out;
    for (const auto &[k, v] : r)
        out += QByteArray(k) + "=" + v + "\r\n";
    return out;
}

// ---------------------------------------------------------------------------------------
// Loading and saving

TEST(CameraSetup, FirstRunProfileLoadsAndSavesEveryEntry)
{
    // The first-run profile is loaded with no prompt and shows its defaults. Its save writes every
    // entry of the settings writer, in order, to a file that group and others cannot read.
    Station s("camset-firstrun");
    Prompts prompts;
    Page page(s);
    QStringList codecs;
    for (int i = 0; i < page.u.LCB_acodec->count(); ++i)
        codecs << page.u.LCB_acodec->itemText(i);
    // The default audio codec is picked from the codecs the page lists, so the profile names one
    // the page can show.
    s.writeProfile(0, qm::firstRunProfile(0, qm::defaultAudioCodec(codecs)).text().toUtf8());
    // Clicking the tile's LED starts channel 0 from the profile just written, before the page
    // loads it.
    s.form->P_led0Click(s.ch(0).P_led);
    page.choose(0);

    EXPECT_TRUE(page.u.RB_ftp_overwrite->isChecked());
    EXPECT_FALSE(page.u.CB_camset_rec->isChecked());
    EXPECT_TRUE(page.u.CB_camset_enable->isChecked());
    EXPECT_EQ(page.u.E_CamDescp->text(), "Camera 0");
    // The first-run grid gives weight 9 to all 192 cells.
    EXPECT_EQ(page.cells(), QStringList(192, "9"));
    EXPECT_TRUE(prompts.texts.isEmpty()) << prompts.texts.join('|').toStdString();

    ASSERT_TRUE(page.setup.SB_camset_saveClick());
    const qm::ValueList p = page.saved(0);
    // Every entry the writer gives, in its order.
    const qm::ValueList reference = qm::settingsPageProfile(qm::CameraProfileSettings());
    QStringList expected, got;
    for (const auto &r : reference.rows())
        expected << r.key;
    for (const auto &r : p.rows())
        if (!r.key.startsWith("Filter"))
            got << r.key;
    EXPECT_EQ(got, expected);
    EXPECT_EQ(p.value("TITLE"), "Camera 0");
    EXPECT_EQ(p.value("V_DEV"), "0");
    EXPECT_EQ(p.value("ACTIVE"), "True");
    EXPECT_EQ(p.value("FTP_OVERWRITE"), "True");
    EXPECT_EQ(p.value("CAM_TYPE"), "0");
    EXPECT_EQ(p.value("MS_15_11"), "9");
    // The file carries entries such as IPCAM_PASS, so neither group nor others may read it.
    EXPECT_EQ(QFile(s.app + "/Profile/cam0.prf").permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    // After a save goes through, the save panel hides and the camera list shows again.
    EXPECT_TRUE(page.u.P_save->isHidden());
    EXPECT_FALSE(page.u.P_camlist->isHidden());
}

// The camera list names a channel without a title as its first profile would, never as a
// blank row; a camera saved with the description left empty takes that name.
TEST(CameraSetup, ListNamesChannelsWithoutATitle)
{
    Station s("camset-names");
    Prompts prompts;
    Page page(s);
    QStringList codecs;
    for (int i = 0; i < page.u.LCB_acodec->count(); ++i)
        codecs << page.u.LCB_acodec->itemText(i);
    // Channel 0's profile has an empty title and channel 1's has a real one; both channels are
    // started from them.
    const std::pair<int, const char *> titles[] = {{0, ""}, {1, "Front door"}};
    for (const auto &[n, title] : titles) {
        qm::ValueList p = qm::firstRunProfile(n, qm::defaultAudioCodec(codecs));
        p.setValue("TITLE", QString::fromLatin1(title));
        s.writeProfile(n, p.text().toUtf8());
        s.form->P_led0Click(s.ch(n).P_led);
    }
    // The started channel with an empty title has an empty tile label, so the list's name cannot
    // come from it.
    ASSERT_TRUE(s.ch(0).L_t->text().isEmpty());
    // Channel 3 has no profile and a tile title of blanks only, which counts as no title.
    s.ch(3).L_t->setText("   ");
    page.setup.CB_camlistDropDown();
    ASSERT_EQ(page.u.CB_camlist->count(), 16);
    EXPECT_EQ(page.u.CB_camlist->itemText(0), "Camera 0");
    EXPECT_EQ(page.u.CB_camlist->itemText(1), "Front door");
    // No profile: its tile's title, if the language file gives it one.
    const QString tile2 = s.ch(2).L_t->text();
    // Channel 2 has no profile and keeps its tile's title unless that is blank.
    EXPECT_EQ(page.u.CB_camlist->itemText(2), tile2.trimmed().isEmpty() ? QStringLiteral("Camera 2") : tile2);
    EXPECT_EQ(page.u.CB_camlist->itemText(3), "Camera 3");
    for (int n = 0; n < 16; ++n)
        EXPECT_FALSE(page.u.CB_camlist->itemText(n).trimmed().isEmpty()) << n;

    page.choose(0);
    // The page shows the empty title as loaded. The save fills in the list's name, and the tile
    // takes that name.
    EXPECT_TRUE(page.u.E_CamDescp->text().isEmpty());
    ASSERT_TRUE(page.setup.SB_camset_saveClick());
    EXPECT_EQ(page.saved(0).value("TITLE"), "Camera 0");
    EXPECT_EQ(s.ch(0).L_t->text(), "Camera 0");
    EXPECT_TRUE(prompts.texts.isEmpty()) << prompts.texts.join('|').toStdString();
}

// A camera shown before leaves nothing behind: not after a network camera, not after a
// profile that does not parse, not when there is no profile.
TEST(CameraSetup, LoadsCarryNothingOver)
{
    Station s("camset-carry");
    Prompts prompts;
    Page page(s);
    // The network profile gives the page's fields non-default values: grid cells, sensitivity 33,
    // armed, and address, user and password.
    QByteArray net = rows({{"TITLE", "Gate"}, {"CAM_TYPE", "1"}, {"IPCAM_IP", "http://10.0.0.9"},
                           {"IPCAM_USER", "admin"}, {"IPCAM_PASS", "s3cret"}, {"ACTIVE", "True"}, {"ARMED", "True"},
                           {"FTP", "False"}, {"TIME_STAMP", "False"},
                           {"M_SEN", "33"}, {"MS_0_0", "3"}, {"MS_4_4", "0"}});
    s.writeProfile(1, net);
    // M_SEN "much" is no number, so the load must report the profile error and name the entry.
    s.writeProfile(2, profileText({{"TITLE", "Damaged"}, {"M_SEN", "much"}}));

    struct Case {
        int channel;
        QString title;
        bool errorShown;
    };
    // Order matters. The network camera loads first, so later cases show defaults only if nothing
    // of it was left behind. Channel 3 has no profile file at all.
    const Case cases[] = {{1, "Gate", false}, {2, "Damaged", true}, {3, "", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.channel);
        prompts.texts.clear();
        page.choose(c.channel);
        EXPECT_EQ(prompts.any(s.text("msg_prof_ld_err")), c.errorShown);
        // The network camera is only checked on load, never saved.
        if (c.channel == 1) {
            EXPECT_EQ(page.u.MStringGrid->cellText(0, 0), "3");
            EXPECT_EQ(page.u.TB_MotionS->value(), 33);
            EXPECT_TRUE(page.u.CB_camset_armed->isChecked());
            ASSERT_TRUE(page.field("E_ipcam_pass"));
            EXPECT_EQ(page.field("E_ipcam_pass")->text(), "s3cret");
            // The password loads into a masked field.
            EXPECT_EQ(page.field("E_ipcam_pass")->echoMode(), QLineEdit::Password);
            EXPECT_EQ(page.field("E_ipcam_addr")->text(), "http://10.0.0.9");
            EXPECT_EQ(page.u.PGC_camtype->currentWidget()->objectName(), "Tab_camtype_ip");
            continue;
        }
        // The damaged entry is named.
        if (c.errorShown) {
            EXPECT_TRUE(prompts.any("M_SEN=much"));
        }
        // With no title, the description is the list's name for the channel.
        EXPECT_EQ(page.u.E_CamDescp->text(), c.title.isEmpty() ? page.u.CB_camlist->currentText() : c.title);
        EXPECT_EQ(page.cells(), QStringList(192, "9"));
        EXPECT_EQ(page.u.TB_MotionS->value(), 15);
        EXPECT_FALSE(page.u.CB_camset_armed->isChecked());
        for (const char *name : {"E_ipcam_addr", "E_ipcam_user", "E_ipcam_pass"}) {
            ASSERT_TRUE(page.field(name));
            EXPECT_TRUE(page.field(name)->text().isEmpty()) << name;
        }
        // Save writes only what the page shows.
        ASSERT_TRUE(page.setup.SB_camset_saveClick());
        // For channel 3, this save creates the file.
        const qm::ValueList p = page.saved(c.channel);
        EXPECT_EQ(p.value("CAM_TYPE"), "0");
        EXPECT_EQ(p.value("IPCAM_PASS"), "");
        EXPECT_EQ(p.value("MS_0_0"), "9");
        EXPECT_EQ(p.value("ARMED"), "False");
    }
}

TEST(CameraSetup, NetworkCameraBeforeItsFirstPictureOpensOnItsOwnTab)
{
    // A started network camera that has sent no picture yet (nothing listens at its
    // address): opening it connects no capture device and says nothing, and the page
    // shows the network-camera tab already while the boxes' handlers run.
    Station s("camset-net-first");
    Prompts prompts;
    Page page(s);
    // Port 1 on the loopback address gets no answer. The picture path is kept so the test can
    // check that the load fills it.
    s.writeProfile(2, rows({{"TITLE", "Door"}, {"CAM_TYPE", "1"}, {"IPCAM_IP", "http://127.0.0.1:1"},
                            {"IPCAM_pixURL", "/pic.jpg"}, {"ACTIVE", "True"}, {"ARMED", "False"},
                            {"RECORD", "True"}, {"FTP", "False"}, {"TIME_STAMP", "False"}, {"M_SEN", "20"}}));
    // Starts channel 2 as a network camera, which connects no capture device.
    s.form->P_led0Click(s.ch(2).P_led);
    ASSERT_FALSE(s.ch(2).V->connected());
    QList<QWidget *> shownWhileLoading;
    // The enable box's handler runs during the load, and each toggle records the tab shown at that
    // moment. The box is the connection's context, so the slot goes away with it.
    QObject::connect(page.u.CB_camset_enable, &QCheckBox::toggled, page.u.CB_camset_enable,
                     [&] { shownWhileLoading << page.u.PGC_camtype->currentWidget(); });
    page.choose(2);
    EXPECT_FALSE(prompts.any(s.text("msg_camset_connect_failed"))) << prompts.texts.join(" | ").toStdString();
    QWidget *ipTab = platform::findAs<QWidget>(page.u.PGC_camtype, QStringLiteral("Tab_camtype_ip"));
    ASSERT_TRUE(ipTab);
    EXPECT_EQ(page.u.PGC_camtype->currentWidget(), ipTab);
    // The box toggled at least once, so the recorded tabs say something about the order of the
    // load.
    ASSERT_FALSE(shownWhileLoading.isEmpty());
    for (QWidget *w : shownWhileLoading)
        EXPECT_EQ(w, ipTab);
    EXPECT_FALSE(s.ch(2).V->connected());
    EXPECT_EQ(page.field("E_ipcam_pixURL")->text(), "/pic.jpg");
}

TEST(CameraSetup, SaveCases)
{
    // The cases share one page and run in order. Each reloads its channel, edits, saves and
    // compares the file's entries. A refused save must leave the file byte for byte unchanged and
    // the save panel shown.
    Station s("camset-save");
    Prompts prompts;
    Page page(s);
    // Channel 0 gets the test's default profile; channel 1 gets a network camera that is not
    // active.
    s.writeProfile(0, profileText({}));
    s.writeProfile(1, rows({{"TITLE", "Net"}, {"CAM_TYPE", "1"}, {"IPCAM_IP", "http://127.0.0.1:1"}, {"ACTIVE", "False"},
                            {"ARMED", "False"}, {"FTP", "False"}, {"TIME_STAMP", "False"}, {"M_SEN", "20"}}));

    struct Case {
        const char *what;
        int channel;
        std::function<void()> edit;
        bool saved;
        QList<std::pair<const char *, const char *>> entries; // expected in the file
        const char *prompt;                                    // language key shown, or nullptr
    };
    // Showing the filter tab keeps the type the channel loaded with: 0 for the capture device, and
    // 1 with the address for the network camera.
    const Case cases[] = {
        {"filter tab on a capture device", 0, [&] { page.u.PGC_camtype->setCurrentWidget(page.u.Tab_camtype_filter); },
         true, {{"CAM_TYPE", "0"}}, nullptr},
        {"filter tab on a network camera", 1, [&] { page.u.PGC_camtype->setCurrentWidget(page.u.Tab_camtype_filter); },
         true, {{"CAM_TYPE", "1"}, {"IPCAM_IP", "http://127.0.0.1:1"}}, nullptr},
        {"time boxes 5 and 30", 0,
         [&] {
             page.u.CB_camset_sensitivity1->setChecked(true);
             page.u.CBox_MstartH->setEditText("5");
             page.u.CBox_MstartM->setEditText("30");
             page.u.CBox_MendH->setEditText("7");
             // Hours and minutes are written as two digits each: 5 and 30 give 0530, 7 and 0 give
             // 0700.
             page.u.CBox_MendM->setEditText("0");
         },
         true, {{"M_SEN1active", "True"}, {"M_SEN1start", "0530"}, {"M_SEN1end", "0700"}}, nullptr},
        {"time box x", 0,
         [&] {
             page.u.CB_camset_sensitivity1->setChecked(true);
             // "x" in the end minute refuses the save. M_SEN1start still reads 0530 because the
             // file is the one the case before saved.
             page.u.CBox_MendM->setEditText("x");
         },
         false, {{"M_SEN1start", "0530"}}, "msg_camset_bad_time"},
        {"blank title keeps the list's title", 0, [&] { page.u.E_CamDescp->clear(); }, true,
         {{"TITLE", "Cam title"}}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        prompts.texts.clear();
        page.choose(c.channel);
        c.edit();
        // Takes the file's bytes before the save, or an empty array when the file does not exist
        // yet, for the refused case to compare against.
        const QByteArray before = QFile(s.app + "/Profile/" + qm::cameraProfileFileName(c.channel)).exists()
                                      ? [&] {
                                            QFile f(s.app + "/Profile/" + qm::cameraProfileFileName(c.channel));
                                            f.open(QIODevice::ReadOnly);
                                            return f.readAll();
                                        }()
                                      : QByteArray();
        // The handler's result says whether the profile was written.
        EXPECT_EQ(page.setup.SB_camset_saveClick(), c.saved);
        const qm::ValueList p = page.saved(c.channel);
        for (const auto &[k, v] : c.entries)
            EXPECT_EQ(p.value(k), v) << k;
        if (c.prompt) {
            EXPECT_TRUE(prompts.any(s.text(c.prompt)));
        }
        if (!c.saved) {
            QFile f(s.app + "/Profile/" + qm::cameraProfileFileName(c.channel));
            f.open(QIODevice::ReadOnly);
            EXPECT_EQ(f.readAll(), before);
            EXPECT_FALSE(page.u.P_save->isHidden());
        }
    }
    // Saved as two digits, loaded back as such.
    page.choose(0);
    // Loaded back from the last save, the start hour shows as two digits.
    EXPECT_EQ(page.u.CBox_MstartH->currentText(), "05");
    EXPECT_EQ(page.u.CBox_MstartM->currentText(), "30");
    EXPECT_TRUE(page.u.CB_camset_sensitivity1->isChecked());
}

// The camera page shown with camera 0's sensitivity window ticked, its beeps counted, so
// its time boxes can be typed into as a user types.
struct TimeBoxPage {
    // Members are built in declaration order (prompts, page, beeps) before this body runs, so the
    // beep hook can count into beeps. The form is shown and activated because typed keys need a
    // focused widget in an active window.
    explicit TimeBoxPage(Station &s) : page(s)
    {
        EntryChecks::setBeep([this] { ++beeps; });
        s.writeProfile(0, profileText({}));
        s.form->show();
        s.form->PGC->setCurrentWidget(s.form->Find<QWidget>("Tab_camset"));
        s.form->PGC->resize(900, 700);
        s.form->PGC->show();
        page.choose(0);
        page.u.CB_camset_sensitivity1->setChecked(true);
        s.form->activateWindow();
    }
    // The hook points into this object, so it is cleared with it.
    ~TimeBoxPage() { EntryChecks::setBeep({}); }
    Prompts prompts;
    Page page;
    int beeps = 0;
};

// The window's time boxes, typed into as a user types: each key release checks the text.
TEST(CameraSetup, TimeBoxesAreCheckedAsTheUserTypes)
{
    // Each case clears a box, types keys and checks the text and the beeps. A text that is no
    // valid hour or minute is refused with one beep and the box shows 00: "5x" holds a letter, 99
    // is no hour and 60 no minute, while 23 and 55 stay.
    Station s("camset-timekeys");
    TimeBoxPage boxes(s);
    Page &page = boxes.page;
    const int &beeps = boxes.beeps;
    // The focus the cases wait for needs an active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(s.form.get()));

    const struct {
        QComboBox *box;
        const char *keys;
        const char *text;
        int beeps;
    } cases[] = {
        {page.u.CBox_MstartH, "5x", "00", 1}, {page.u.CBox_MendH, "99", "00", 1}, {page.u.CBox_MstartM, "7x", "00", 1},
        {page.u.CBox_MendM, "60", "00", 1},   {page.u.CBox_MstartH, "23", "23", 0}, {page.u.CBox_MendM, "55", "55", 0},
    };
    for (const auto &c : cases) {
        const std::string what = c.box->objectName().toStdString() + " " + c.keys;
        ASSERT_TRUE(c.box->isVisible() && c.box->isEnabled()) << what;
        c.box->setFocus();
        // Focus arrives through events, so the test waits for it instead of assuming it.
        ASSERT_TRUE(testsupport::waitFor([&] { return c.box->hasFocus(); })) << what;
        c.box->clearEditText();
        // Only beeps from this case's keys are counted.
        const int before = beeps;
        QTest::keyClicks(c.box, c.keys);
        EXPECT_EQ(c.box->currentText(), c.text) << what;
        EXPECT_EQ(beeps - before, c.beeps) << what;
    }
}

// Typed digits are the time they say: the boxes complete nothing from their lists, a
// single digit is that hour or minute once the box is left, and a refused text is said
// in words beside the box.
TEST(CameraSetup, TypedDigitsAreTheirOwnTimes)
{
    Station s("camset-digits");
    TimeBoxPage boxes(s);
    Page &page = boxes.page;
    const int &beeps = boxes.beeps;
    ASSERT_TRUE(QTest::qWaitForWindowActive(s.form.get()));

    // Typed, then left for the next box: as typed while in it, two digits once left.
    const struct {
        // Leaving a box pads a single digit, so 1 becomes 01 and 5 becomes 05. The end hour is
        // typed twice, 2 then 9, so 09 is what gets saved.
        QComboBox *box;
        const char *keys;
        const char *typed, *left;
    } typed[] = {
        {page.u.CBox_MstartH, "1", "1", "01"}, {page.u.CBox_MstartM, "5", "5", "05"},
        {page.u.CBox_MendH, "2", "2", "02"},   {page.u.CBox_MendM, "00", "00", "00"},
        {page.u.CBox_MendH, "9", "9", "09"},
    };
    for (const auto &t : typed) {
        const std::string what = t.box->objectName().toStdString() + " " + t.keys;
        t.box->setFocus();
        ASSERT_TRUE(testsupport::waitFor([&] { return t.box->hasFocus(); })) << what;
        t.box->clearEditText();
        QTest::keyClicks(t.box, t.keys);
        EXPECT_EQ(t.box->currentText(), t.typed) << what;
        // Focus moves to the description box, as a user leaves a field.
        page.u.E_CamDescp->setFocus();
        ASSERT_TRUE(testsupport::waitFor([&] { return !t.box->hasFocus(); })) << what;
        EXPECT_EQ(t.box->currentText(), t.left) << what;
    }
    // Valid digits never beep.
    EXPECT_EQ(beeps, 0);
    ASSERT_TRUE(page.setup.SB_camset_saveClick());
    EXPECT_EQ(page.saved(0).value("M_SEN1start"), "0105");
    EXPECT_EQ(page.saved(0).value("M_SEN1end"), "0900");
    // The channel's window is hour × 100 + minute: 01:05 gives 105 and 09:00 gives 900.
    EXPECT_EQ(s.ch(0).SensWindow.StartTime, 105);
    EXPECT_EQ(s.ch(0).SensWindow.EndTime, 900);

    // Refused as typed, with the beep and the reason in words beside the box.
    page.choose(0);
    // The refusal words are the reason's language text followed by the refused text in quotes, so
    // 25 in the start hour gives the hour text then "25".
    const struct {
        QComboBox *box;
        const char *keys;
        const char *key; // the language text of the reason
        const char *refused;
    } refused[] = {
        {page.u.CBox_MstartH, "25", "msg_clock_hour", "25"},
        {page.u.CBox_MendM, "61", "msg_clock_minute", "61"},
        {page.u.CBox_MstartM, "a", "msg_clock_minute", "a"},
    };
    for (const auto &r : refused) {
        const std::string what = r.box->objectName().toStdString() + " " + r.keys;
        r.box->setFocus();
        ASSERT_TRUE(testsupport::waitFor([&] { return r.box->hasFocus(); })) << what;
        r.box->clearEditText();
        const int before = beeps;
        QTest::keyClicks(r.box, r.keys);
        // Each refusal puts 00 back in the box.
        EXPECT_EQ(r.box->currentText(), "00") << what;
        EXPECT_EQ(beeps - before, 1) << what;
        const QString words = EntryChecks::lastRefusal(r.box);
        // The language file must have the reason, so an empty text cannot pass the comparison
        // below.
        EXPECT_FALSE(s.text(r.key).isEmpty());
        EXPECT_EQ(words, s.text(r.key) + "\"" + r.refused + "\"") << what;
        // The same words show as a tooltip beside the box.
        EXPECT_TRUE(QToolTip::isVisible()) << what;
        EXPECT_EQ(QToolTip::text(), words) << what;
    }
}

// CAM_TYPE follows the camera-type tab shown; the filter tab keeps the one before it.
TEST(CameraSetup, CameraTypeFollowsTheTab)
{
    // The cases run in order on channel 6, each reloading it. In "network, then filters" the
    // filter tab is shown, so nothing is typed; the address that "network" saved is reloaded,
    // which lets that save through.
    Station s("camset-type");
    Prompts prompts;
    Page page(s);
    QWidget *analog = page.u.Tab_camtype_analog;
    QWidget *ip = platform::findAs<QWidget>(page.u.PGC_camtype, "Tab_camtype_ip");
    QWidget *filter = page.u.Tab_camtype_filter;
    ASSERT_TRUE(ip);
    // The network tab is the second page of the camera-type tabs.
    EXPECT_EQ(page.u.PGC_camtype->indexOf(ip), 1);
    struct Case {
        const char *what;
        QList<QWidget *> tabs;
        const char *type;
    };
    const Case cases[] = {
        {"analog", {analog}, "0"},
        {"network", {ip}, "1"},
        {"network, then filters", {ip, filter}, "1"},
        {"network, analog, filters", {ip, analog, filter}, "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        page.choose(6);
        for (QWidget *tab : c.tabs)
            page.u.PGC_camtype->setCurrentWidget(tab);
        // Address and password are typed only when the network tab is the one shown.
        if (page.u.PGC_camtype->currentWidget() == ip) {
            page.field("E_ipcam_addr")->setText("http://127.0.0.1:9");
            page.field("E_ipcam_pass")->setText("pw");
        }
        ASSERT_TRUE(page.setup.SB_camset_saveClick());
        const qm::ValueList p = page.saved(6);
        EXPECT_EQ(p.value("CAM_TYPE"), c.type);
        if (QByteArray(c.what) == "network") {
            EXPECT_EQ(p.value("IPCAM_IP"), "http://127.0.0.1:9");
            EXPECT_EQ(p.value("IPCAM_PASS"), "pw");
        }
    }
}

// A network camera needs its address: showing the network tab of a working capture
// camera and saving with the address empty is refused with the reason, the page keeps
// the camera on the network tab, and the profile and the running capture stay as they
// were. With an address, or with the capture tab shown again, the save goes through.
TEST(CameraSetup, NetworkCameraWithoutAddressIsNotSaved)
{
    // Channels 0 and 1 both run on capture devices, channel 1 on device 1.
    Station s("camset-noaddr", "2");
    Prompts prompts;
    Page page(s);
    s.writeProfile(0, profileText({{"TITLE", "Hall"}}));
    s.writeProfile(1, profileText({{"TITLE", "Yard"}, {"V_DEV", "1"}}));
    for (int n : {0, 1}) {
        s.form->P_led0Click(s.ch(n).P_led);
        ASSERT_TRUE(s.ch(n).V->connected());
    }
    QWidget *ip = platform::findAs<QWidget>(page.u.PGC_camtype, "Tab_camtype_ip");
    ASSERT_TRUE(ip);
    struct Case {
        const char *what;
        int channel;
        QList<QWidget *> tabs;
        const char *address;
        const char *saved; // the CAM_TYPE written, or nullptr: refused
    };
    // The address is set after the tabs in every case. An empty or all-blank address is refused
    // once the network tab was chosen, even with the filter tab shown last. With the capture tab
    // shown last, type 0 is saved and no address is needed.
    const Case cases[] = {
        {"network tab, no address", 0, {ip}, "", nullptr},
        {"network tab, no address, second camera", 1, {ip}, "", nullptr},
        {"an address of blanks", 0, {ip}, "   ", nullptr},
        {"network tab, then the filters", 1, {ip, page.u.Tab_camtype_filter}, "", nullptr},
        {"network tab, then the capture tab", 0, {ip, page.u.Tab_camtype_analog}, "", "0"},
        {"network tab with an address", 1, {ip}, "http://127.0.0.1:9", "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        prompts.texts.clear();
        const QString file = s.app + "/Profile/" + qm::cameraProfileFileName(c.channel);
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // Keeps the profile's bytes before each case, to show that a refused save writes nothing.
        const QByteArray before = f.readAll();
        f.close();
        page.choose(c.channel);
        for (QWidget *tab : c.tabs)
            page.u.PGC_camtype->setCurrentWidget(tab);
        page.field("E_ipcam_addr")->setText(c.address);
        // The button is clicked rather than the handler called, so the refusal comes through the
        // button's own path.
        page.u.SB_camset_save->click();
        if (c.saved) {
            EXPECT_FALSE(prompts.any(s.text("msg_ipcam_no_addr")));
            EXPECT_TRUE(page.u.P_save->isHidden());
            EXPECT_EQ(page.saved(c.channel).value("CAM_TYPE"), c.saved);
            continue;
        }
        // The reason is the only prompt.
        ASSERT_EQ(prompts.texts.size(), 1);
        EXPECT_EQ(prompts.texts[0], s.text("msg_ipcam_no_addr"));
        EXPECT_FALSE(s.text("msg_ipcam_no_addr").isEmpty());
        EXPECT_FALSE(page.u.P_save->isHidden());
        // The page stays on the network tab so the address can be typed.
        EXPECT_EQ(page.u.PGC_camtype->currentWidget(), ip);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), before);
        f.close();
        // The channel did not become a network camera, and its capture still runs.
        EXPECT_FALSE(s.ch(c.channel).isNetworkCamera());
        EXPECT_TRUE(s.ch(c.channel).V->connected());
    }
}

TEST(CameraSetup, ProfileThatCannotBeWrittenAppliesNothing)
{
    Station s("camset-unwritable");
    Prompts prompts;
    Page page(s);
    // The page's edits (title, sensitivity 44, armed) must not reach the channel when the profile
    // cannot be written.
    page.choose(4);
    page.u.E_CamDescp->setText("Porch");
    page.u.TB_MotionS->setValue(44);
    page.u.CB_camset_armed->setChecked(true);
    // A folder in the profile's place: the file cannot be replaced.
    ASSERT_TRUE(QDir().mkpath(s.app + "/Profile/cam4.prf/keep"));
    const QString titleBefore = s.ch(4).L_t->text();
    EXPECT_FALSE(page.setup.SB_camset_saveClick());
    EXPECT_TRUE(prompts.any(s.text("msg_camset_save_failed")));
    EXPECT_FALSE(page.u.P_save->isHidden());
    // Title, threshold, arm panel and engine stay as they were before the save.
    EXPECT_EQ(s.ch(4).L_t->text(), titleBefore);
    EXPECT_EQ(s.ch(4).SensWindow.Threshold, 0);
    EXPECT_NE(s.ch(4).P_arm->color(), colour(qm::panel::Blue));
    EXPECT_FALSE(s.ch(4).engineRunning());
}

// ---------------------------------------------------------------------------------------
// Live changes

TEST(CameraSetup, DeviceUsedByAnotherChannelIsAskedAbout)
{
    Station s("camset-conflict", "2");
    Prompts prompts;
    Page page(s);
    // Channel 3 runs on device 1. Choosing device 1 for channel 0 must ask whether to continue and
    // name channel 3 in the question.
    s.writeProfile(3, profileText({{"V_DEV", "1"}}));
    s.form->P_led0Click(s.ch(3).P_led);
    ASSERT_TRUE(s.ch(3).V->connected());
    page.choose(0);
    // No comes first, then Yes, on the same page.
    for (auto answer : {QMessageBox::No, QMessageBox::Yes}) {
        SCOPED_TRACE(answer == QMessageBox::Yes ? "yes" : "no");
        prompts.texts.clear();
        // The answer is read at each prompt, so each turn sets its own.
        prompts.answer = [answer](const QString &) { return answer; };
        page.u.LCB_VideoDevice->setCurrentIndex(1);
        page.setup.LCB_VideoDeviceChange();
        ASSERT_EQ(prompts.texts.size(), 1);
        // The question is msg_cam_used, the other channel's number with ". ", then
        // msg_cam_continue.
        EXPECT_EQ(prompts.texts[0], s.text("msg_cam_used") + "3. " + s.text("msg_cam_continue"));
        if (answer == QMessageBox::No) {
            // No leaves no device chosen and channel 0 unconnected.
            EXPECT_EQ(page.u.LCB_VideoDevice->currentIndex(), -1);
            EXPECT_FALSE(s.ch(0).V->connected());
        } else {
            // Yes moves channel 0 onto device 1, ticks enable and lists the device's inputs.
            EXPECT_EQ(s.ch(0).V->videoDeviceIndex(), 1);
            EXPECT_TRUE(s.ch(0).V->connected());
            EXPECT_TRUE(page.u.CB_camset_enable->isChecked());
            EXPECT_GT(page.u.LCB_VideoInput->count(), 0);
        }
    }
}

TEST(CameraSetup, BitrateFromTheRegistry)
{
    Station s("camset-bitrate");
    Page page(s);
    page.choose(0);
    // With no registry value the slider starts at 96, and the label shows no estimate yet.
    EXPECT_EQ(page.u.TB_bitrate->value(), 96);
    EXPECT_EQ(page.u.L_bitrate->text(), "96 kbps");
    page.u.TB_bitrate->setValue(97);
    page.u.TB_bitrate->setValue(96);
    // Moved away and back, the label gains the estimate. 96 kbit/s for 3600 s is 43 200 kB, shown
    // as 43mb/hour.
    EXPECT_EQ(page.u.L_bitrate->text(), "96 kbps - Estimated 43mb/hour");

    // A registry value of 600 becomes both the slider's maximum and its value on the next load.
    platform::Registry::setValue("Software/GNU/XviD/bitrate", 600);
    page.choose(1);
    EXPECT_EQ(page.u.TB_bitrate->maximum(), 600);
    EXPECT_EQ(page.u.TB_bitrate->value(), 600);
    page.u.TB_bitrate->setValue(200);
    ASSERT_TRUE(page.setup.SB_camset_saveClick());
    // Saving writes the slider's value back to the same registry entry.
    EXPECT_EQ(platform::Registry::value("Software/GNU/XviD/bitrate").toInt(), 200);
}

TEST(CameraSetup, SaveAppliesArmRecordAndThresholds)
{
    Station s("camset-apply");
    Prompts prompts;
    Page page(s);
    s.writeProfile(0, profileText({}));
    // Channel 0 is started on a capture device before the page edits it. The save must then apply
    // everything to the running channel at once.
    s.form->P_led0Click(s.ch(0).P_led);
    ASSERT_TRUE(s.ch(0).V->connected());
    Channel &ch = s.ch(0);

    page.choose(0);
    page.u.CB_camset_armed->setChecked(true);
    page.u.CB_camset_rec->setChecked(true);
    // Main sensitivity 21, plus a second window from 22:15 to 06:05 with sensitivity 40.
    page.u.TB_MotionS->setValue(21);
    page.u.CB_camset_sensitivity1->setChecked(true);
    page.u.TB_MotionS1->setValue(40);
    page.u.CBox_MstartH->setEditText("22");
    page.u.CBox_MstartM->setEditText("15");
    page.u.CBox_MendH->setEditText("6");
    page.u.CBox_MendM->setEditText("05");
    ASSERT_TRUE(page.setup.SB_camset_saveClick());
    EXPECT_EQ(ch.P_arm->color(), colour(qm::panel::Blue));
    // The engine may start after the save returns, so the test waits up to 10 seconds for it.
    EXPECT_TRUE(testsupport::waitFor([&] { return ch.engineRunning(); }, 10000));
    EXPECT_EQ(ch.P_rec->color(), colour(qm::panel::Red));
    EXPECT_TRUE(ch.V->IsCapturing());
    // The capture's tag carries the main sensitivity.
    EXPECT_EQ(ch.V->tag(), 21);
    EXPECT_EQ(ch.SensWindow.Threshold, 21);
    EXPECT_EQ(ch.SensWindow.Threshold1, 40);
    // Times are hour × 100 + minute: 22:15 gives 2215 and 6:05 gives 605.
    EXPECT_EQ(ch.SensWindow.StartTime, 2215);
    EXPECT_EQ(ch.SensWindow.EndTime, 605);
    EXPECT_EQ(ch.P_led->color(), colour(qm::panel::Lime));

    // A recording channel cannot be loaded; its recording is stopped from the tile.
    prompts.texts.clear();
    // Loading a recording channel is refused with a message, and no camera is left chosen.
    page.choose(0);
    EXPECT_TRUE(prompts.any(s.text("msg_cam_recording")));
    EXPECT_EQ(page.u.CB_camlist->currentIndex(), -1);
    // Stopping the recording from the tile turns its panel grey, so the page can load the channel.
    s.form->P_rec0Click(ch.P_rec);
    ASSERT_EQ(ch.P_rec->color(), colour(qm::panel::Grey));

    page.choose(0);
    EXPECT_TRUE(page.u.CB_camset_armed->isChecked());
    // A recording that started while the page was open (a motion, the scheduler) ends
    // when "Record on program start" is saved unticked: logged, and the panel idle.
    ch.Recording.Reason.clear();
    s.form->P_rec0Click(ch.P_rec);
    ASSERT_EQ(ch.P_rec->color(), colour(qm::panel::Red));
    // Log lines are counted first, so only lines written after the save are searched.
    const int before = s.logCount();
    page.u.CB_camset_rec->setChecked(false);
    page.u.CB_camset_armed->setChecked(false);
    page.u.CB_camset_sensitivity1->setChecked(false);
    ASSERT_TRUE(page.setup.SB_camset_saveClick());
    EXPECT_EQ(ch.P_arm->color(), colour(qm::panel::Grey));
    EXPECT_EQ(ch.P_rec->color(), colour(qm::panel::Grey));
    // The stop is logged with the channel number appended.
    EXPECT_TRUE(s.logged(s.text("log_rec_stop") + "0", before));
    // Unticking the second window zeroes its threshold.
    EXPECT_EQ(ch.SensWindow.Threshold1, 0);
    // Once unarmed, the engine stops.
    EXPECT_TRUE(testsupport::waitFor([&] { return !ch.engineRunning(); }, 10000));
}

TEST(CameraSetup, FtpQuestionWhileLoadingSavesNothing)
{
    Station s("camset-ftpload");
    Prompts prompts;
    // Every prompt is answered Yes. Loading a profile with FTP on must ask the FTP question but
    // not the save question, and must leave the file alone.
    prompts.answer = [](const QString &) { return QMessageBox::Yes; };
    Page page(s);
    const QByteArray text = profileText({{"FTP", "True"}, {"TITLE", "Yard"}});
    s.writeProfile(0, text);
    s.form->P_led0Click(s.ch(0).P_led);
    page.choose(0);
    EXPECT_TRUE(prompts.any(s.text("msg_ftp_config")));
    EXPECT_FALSE(prompts.any(s.text("msg_save_camset")));
    QFile f(s.app + "/Profile/cam0.prf");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The load wrote nothing back; the bytes are exactly as written.
    EXPECT_EQ(f.readAll(), text);
    // The way to the FTP settings, through the opening of the system pages.
    EXPECT_EQ(s.form->PGC->currentWidget()->objectName(), "Tab_sys");
    EXPECT_EQ(s.form->PGC_sys->currentWidget()->objectName(), "Tab_Remote");
    // The load went on to its end.
    EXPECT_TRUE(page.u.CB_camset_ftp->isChecked());
    EXPECT_EQ(page.u.E_CamDescp->text(), "Yard");

    // Out of a load, both questions are asked, and Yes saves first.
    prompts.texts.clear();
    // FTP is unticked, the device changed, then FTP ticked again, this time outside a load.
    page.u.CB_camset_ftp->setChecked(false);
    page.u.LCB_VideoDevice->setCurrentIndex(0);
    page.u.CB_camset_ftp->setChecked(true);
    EXPECT_TRUE(prompts.any(s.text("msg_save_camset")));
    // The save wrote the ticked box.
    EXPECT_EQ(page.saved(0).value("FTP"), "True");
}

TEST(CameraSetup, FieldsWithoutCameraAskForOne)
{
    // With no camera chosen, typing a description or opening the device list asks for a camera.
    Station s("camset-nocam");
    Prompts prompts;
    Page page(s);
    // One typed key is enough to trigger the question.
    QTest::keyClicks(page.u.E_CamDescp, "x");
    EXPECT_TRUE(prompts.any(s.text("msg_sel_cam")));
    prompts.texts.clear();
    page.u.LCB_VideoDevice->showPopup();
    EXPECT_TRUE(prompts.any(s.text("msg_sel_cam")));
    // Save without a camera does nothing.
    EXPECT_FALSE(page.setup.SB_camset_saveClick());
}

TEST(CameraSetup, JpgAndBmpExcludeEachOther)
{
    Station s("camset-jpgbmp");
    auto *jpg = s.form->Find<QCheckBox>("CB_jpg");
    auto *bmp = s.form->Find<QCheckBox>("CB_bmp");
    ASSERT_TRUE(jpg && bmp);
    // Clicking either box, even the same one twice in a row, must leave exactly one of the two
    // ticked.
    for (QCheckBox *b : {bmp, jpg, jpg, bmp}) {
        b->click();
        EXPECT_NE(jpg->isChecked(), bmp->isChecked());
    }
}

// ---------------------------------------------------------------------------------------
// The grid editor

struct GridFixture {
    // Shows the camera settings tab at a fixed size so each cell has an on-screen rectangle to
    // click.
    explicit GridFixture(Station &s) : page(s), grid(page.u.MStringGrid)
    {
        s.form->PGC->setCurrentWidget(s.form->Find<QWidget>("Tab_camset"));
        s.form->PGC->resize(900, 700);
        s.form->PGC->show();
    }
    void press(int weight) { QTest::mouseClick(button(weight), Qt::LeftButton); }
    platform::TSpeedButton *button(int weight)
    {
        // Weight buttons are found by name: weight 7 is SB_msen7.
        return platform::findAs<platform::TSpeedButton>(page.u.P_camset_gridsen, "SB_msen" + QString::number(weight));
    }
    void click(int col, int row)
    {
        // click(col, row) takes the column first, while the model index takes the row first. The
        // click lands at the cell's centre.
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(row, col)).center());
    }
    // Reads the weight as the preview detector holds it, so a test sees whether a change reached
    // the detector and not only the cell's text.
    int weight(int col, int row) { return page.setup.previewDetector().MotionGrid().GetItem(col, row); }
    Page page;
    MotionGridEditor *grid;
};

TEST(GridEditor, Assignments)
{
    Station s("camset-grid");
    Prompts prompts;
    GridFixture g(s);
    // "Assign to all cells" before any weight was chosen gives 0.
    g.page.setup.SB_MsenAllClick();
    // Before any weight button is pressed, assign-to-all gives 0 to all 192 cells and to the
    // detector.
    EXPECT_EQ(g.page.cells(), QStringList(192, "0"));
    EXPECT_EQ(g.weight(15, 11), 0);

    s.writeProfile(0, profileText({{"MS_2_3", "4"}, {"MS_0_0", "1"}}));
    g.page.choose(0);
    EXPECT_EQ(g.grid->cellText(2, 3), "4");
    EXPECT_EQ(g.weight(2, 3), 4);
    const QStringList loaded = g.page.cells();
    // Showing and focusing the page assigns nothing.
    g.grid->setFocus();
    // Waits 50 ms for any events that focusing could set off.
    QTest::qWait(50);
    EXPECT_EQ(g.page.cells(), loaded);

    // Pressing 7 checks its button; the next click on (5, 6) writes 7 there.
    g.press(7);
    EXPECT_TRUE(g.button(7)->isChecked());
    g.click(5, 6);
    EXPECT_EQ(g.grid->cellText(5, 6), "7");
    EXPECT_EQ(g.weight(5, 6), 7);
    // The cell that is already current.
    g.press(2);
    // (5, 6) is already the current cell, and the click still assigns 2.
    g.click(5, 6);
    EXPECT_EQ(g.grid->cellText(5, 6), "2");
    EXPECT_EQ(g.weight(5, 6), 2);
    // A second click raises the button and keeps its weight.
    g.press(2);
    EXPECT_FALSE(g.button(2)->isChecked());
    // The raised button still assigns 2 to (6, 6), which becomes the current cell.
    g.click(6, 6);
    EXPECT_EQ(g.grid->cellText(6, 6), "2");
    // Arrow keys assign as they move.
    g.press(8);
    // From (6, 6), Right moves to (7, 6) and Down to (7, 7). Each cell reached takes 8.
    QTest::keyClick(g.grid, Qt::Key_Right);
    QTest::keyClick(g.grid, Qt::Key_Down);
    EXPECT_EQ(g.grid->cellText(7, 6), "8");
    EXPECT_EQ(g.grid->cellText(7, 7), "8");
    EXPECT_EQ(g.weight(7, 7), 8);
    // Typing: one digit, which reaches the detector; a letter is refused.
    auto type = [&](Qt::Key key) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the last editor
        QTest::keyClick(g.grid, Qt::Key_F2);
        // The previous editor was deleted above, so the editor found is the one F2 opened.
        auto *editor = g.grid->viewport()->findChild<QLineEdit *>();
        ASSERT_TRUE(editor);
        QTest::keyClick(editor, key);
        QTest::keyClick(editor, Qt::Key_Return);
        QCoreApplication::processEvents(); // the entry is committed queued
    };
    // A letter is refused and the cell keeps 8.
    type(Qt::Key_A);
    EXPECT_EQ(g.grid->cellText(7, 7), "8");
    type(Qt::Key_3);
    EXPECT_EQ(g.grid->cellText(7, 7), "3");
    EXPECT_EQ(g.weight(7, 7), 3);
    // Saved as shown.
    ASSERT_TRUE(g.page.setup.SB_camset_saveClick());
    const qm::ValueList p = g.page.saved(0);
    // The file holds each cell as last shown, including loaded cells that were never touched.
    EXPECT_EQ(p.value("MS_5_6"), "2");
    EXPECT_EQ(p.value("MS_7_7"), "3");
    EXPECT_EQ(p.value("MS_2_3"), "4");
    EXPECT_EQ(p.value("MS_0_0"), "1");
}

// ---------------------------------------------------------------------------------------
// The preview

TEST(Preview, LevelDisplay)
{
    Station s("camset-level");
    Page page(s);
    // The level bar is scaled to this 321-pixel panel: level 50 gives 160 (half of 321, rounded
    // down) and level 100 gives the full 321.
    ASSERT_EQ(page.u.P_motion->width(), 321);
    struct Case {
        int threshold;
        int level;
        int width;
        unsigned colour;
    };
    // The bar is red once the level reaches the threshold, equal included, and lime below it:
    // threshold 51 with level 50 is lime.
    for (const Case &c : {Case{50, 50, 160, qm::panel::Red}, Case{49, 50, 160, qm::panel::Red},
                          Case{51, 50, 160, qm::panel::Lime}, Case{15, 100, 321, qm::panel::Red}}) {
        page.u.TB_MotionS->setValue(c.threshold);
        page.setup.VLMotionMotionDetect(c.level);
        EXPECT_EQ(page.u.P_motionvalue->width(), c.width);
        EXPECT_EQ(page.u.P_motionvalue->color(), colour(c.colour)) << c.threshold;
        // Both sensitivity sliders mark the level as their selection end.
        EXPECT_EQ(page.u.TB_MotionS->selEnd(), c.level);
        EXPECT_EQ(page.u.TB_MotionS1->selEnd(), c.level);
    }
    // Every tick clears it.
    page.setup.T_PreviewMotionTimer();
    // Each tick clears the bar's width and the selection end back to 0.
    EXPECT_EQ(page.u.P_motionvalue->width(), 0);
    EXPECT_EQ(page.u.TB_MotionS->selEnd(), 0);
}

TEST(Preview, MovingPictureOnATestDevice)
{
    Station s("camset-preview");
    Page page(s);
    s.writeProfile(0, profileText({}));
    // Channel 0 runs on a test device with a moving picture. The page's preview takes pictures on
    // its tick and runs its detector on them.
    s.form->P_led0Click(s.ch(0).P_led);
    ASSERT_TRUE(s.ch(0).V->connected());
    // Waits for the first picture before the page loads the camera.
    ASSERT_TRUE(testsupport::waitFor([&] { return !s.ch(0).currentPicture().isNull(); }, 10000));
    page.choose(0);
    QTimer *tick = s.form->Find<QTimer>("T_PreviewMotion");
    EXPECT_EQ(tick->interval(), 100);
    EXPECT_TRUE(tick->isActive());

    // Weight 9 everywhere: the moving test picture raises the level and turns cells red.
    int maxLevel = 0;
    bool red = false;
    // On each tick, keeps the highest level marked on the slider and notes whether any detector
    // cell was ever above 0.
    QObject::connect(tick, &QTimer::timeout, [&] {
        maxLevel = std::max(maxLevel, page.u.TB_MotionS->selEnd());
        for (int c = 0; c < 16; ++c)
            for (int r = 0; r < 12; ++r)
                red = red || page.setup.previewDetector().GetItem(c, r) > 0;
    });
    // Waits up to 15 seconds for a level, a cell above 0 and more than three ticks.
    ASSERT_TRUE(testsupport::waitFor([&] { return maxLevel > 0 && red && page.setup.previewTicks() > 3; }, 15000));
    EXPECT_TRUE(page.u.MStringGrid->pictureShown());
    EXPECT_FALSE(page.setup.previewPicture().isNull());
    EXPECT_EQ(page.setup.previewPicture().size(), QSize(320, 240));

    // Weight 0 everywhere: no level.
    page.u.MStringGrid->setTag(0);
    page.setup.SB_MsenAllClick();
    // An always-false wait is a 500 ms pause that keeps events running, so ticks already under way
    // finish before the maximum is reset.
    testsupport::waitFor([&] { return false; }, 500);
    maxLevel = 0;
    // Ten more ticks from here, all with weight 0.
    const int from = page.setup.previewTicks();
    testsupport::waitFor([&] { return page.setup.previewTicks() >= from + 10; }, 15000);
    EXPECT_EQ(maxLevel, 0);

    // The count wraps to 3, and the plain grid shows on that tick.
    page.setup.setPreviewTicks(9999);
    // From 9999, the next tick wraps the count to 3 and shows the plain grid instead of the
    // picture.
    page.setup.T_PreviewMotionTimer();
    EXPECT_EQ(page.setup.previewTicks(), 3);
    EXPECT_FALSE(page.u.MStringGrid->pictureShown());

    // Save and Close stop the tick.
    ASSERT_TRUE(page.setup.SB_camset_saveClick());
    EXPECT_FALSE(tick->isActive());
}

TEST(Preview, ChannelWithoutPictureIsBlack)
{
    Station s("camset-black");
    Page page(s);
    // Channel 5 has no picture, so after two ticks the preview is a black 320 × 240 image with no
    // level marked.
    page.choose(5);
    page.setup.T_PreviewMotionTimer();
    page.setup.T_PreviewMotionTimer();
    const QImage &img = page.setup.previewPicture();
    EXPECT_EQ(img.size(), QSize(320, 240));
    EXPECT_EQ(img.pixel(160, 120), qRgb(0, 0, 0));
    EXPECT_EQ(page.u.TB_MotionS->selEnd(), 0);
}

// Close puts the channel's panels back as its profile says; the centre opening again
// does the same for a camera left loaded.
TEST(CameraSetup, CloseRestoresPanels)
{
    Station s("camset-close");
    Page page(s);
    // FTP on, not armed.
    s.writeProfile(0, profileText({{"FTP", "True"}, {"ARMED", "False"}}));
    s.form->P_led0Click(s.ch(0).P_led);
    Channel &ch = s.ch(0);
    // Way 0 closes with the page's button, which shows the log tab. Way 1 closes the camera pages
    // from the form.
    for (int way = 0; way < 2; ++way) {
        SCOPED_TRACE(way);
        page.choose(0);
        // While the page holds the camera, its FTP panel is grey and its LED off.
        EXPECT_EQ(ch.P_ftp->color(), colour(qm::panel::Grey));
        EXPECT_EQ(ch.P_led->color(), colour(s.form->ledOffColour()));
        if (way == 0) {
            page.setup.SB_camset_closeClick();
            EXPECT_EQ(s.form->PGC->currentWidget()->objectName(), "Tab_log");
        } else {
            s.form->ShowCamsets(false);
        }
        // Afterwards the panels follow the profile again.
        EXPECT_EQ(ch.P_ftp->color(), colour(qm::panel::Lime));
        EXPECT_EQ(ch.P_led->color(), colour(qm::panel::Lime));
        EXPECT_EQ(ch.P_arm->color(), colour(qm::panel::Grey));
        EXPECT_TRUE(page.u.P_save->isHidden());
        EXPECT_FALSE(s.form->Find<QTimer>("T_PreviewMotion")->isActive());
    }
}

// ---------------------------------------------------------------------------------------
// Channel 0 configured entirely from the page, with the installed engine

QImage picture(const QRect &white)
{
    // Draws a black 320 × 240 image with a white rectangle; an empty rectangle leaves it all
    // black. The temporary painter ends with the statement, before the image is returned.
    QImage img(320, 240, QImage::Format_RGB888);
    img.fill(Qt::black);
    QPainter(&img).fillRect(white, Qt::white);
    return img;
}

TEST(CameraSetup, ChannelConfiguredFromThePageDrivesTheEngine)
{
    Station s("camset-e2e", "2");
    // Channel 0 is set up only through the page and saved by a mouse click. Pictures of the test's
    // own then show that the engine uses the new grid.
    Prompts prompts; // the FTP question: No (no server yet)
    Page page(s);
    TFormMain &f = *s.form;
    Channel &ch = s.ch(0);
    QList<std::pair<int, int>> motion; // channel message, level
    // Collects each message 1034 the form's window receives, as its two values.
    QObject::connect(f.windowIdentity(), &platform::WindowIdentity::messageReceived, &f,
                     [&](int m, int w, int l) {
                         if (m == 1034)
                             motion.append({w, l});
                     });
    f.PGC->setCurrentWidget(f.Find<QWidget>("Tab_camset"));
    f.PGC->resize(900, 700);
    f.PGC->show();

    page.choose(0);
    // Device 2 of the list, the second codec, bitrate 256.
    page.u.LCB_VideoDevice->setCurrentIndex(1);
    // Emitting activated runs the same handler that a user's choice would.
    emit page.u.LCB_VideoDevice->activated(1);
    ASSERT_TRUE(ch.V->connected());
    ASSERT_GT(page.u.LCB_vcodec->count(), 1);
    page.u.LCB_vcodec->setCurrentIndex(1);
    page.u.TB_bitrate->setValue(256);
    // Column 3 switched off.
    GridFixture g(s);
    // Weight 0 is chosen, then every cell of column 3 is clicked.
    g.press(0);
    for (int row = 0; row < 12; ++row)
        g.click(3, row);
    page.u.TB_MotionS->setValue(10);
    QTest::mouseClick(page.u.CB_camset_armed, Qt::LeftButton);
    QTest::mouseClick(page.u.CB_camset_ftp, Qt::LeftButton);
    QTest::mouseClick(page.u.SB_camset_save, Qt::LeftButton);

    const qm::ValueList p = page.saved(0);
    EXPECT_EQ(p.value("V_DEV"), "1");
    EXPECT_EQ(p.value("VCODEC"), page.u.LCB_vcodec->itemText(1));
    EXPECT_EQ(p.value("M_SEN"), "10");
    EXPECT_EQ(p.value("ARMED"), "True");
    EXPECT_EQ(p.value("FTP"), "True");
    EXPECT_EQ(p.value("ACTIVE"), "True");
    // Column 3 is 0, while the next column keeps 9.
    for (int row = 0; row < 12; ++row) {
        EXPECT_EQ(p.value(qm::gridWeightKey(3, row)), "0");
        EXPECT_EQ(p.value(qm::gridWeightKey(4, row)), "9");
    }
    // The bitrate is kept in the registry, not in the profile.
    EXPECT_EQ(platform::Registry::value("Software/GNU/XviD/bitrate").toInt(), 256);
    // The tile shows the chosen device; the panels and thresholds follow at once.
    EXPECT_EQ(ch.V->videoDeviceIndex(), 1);
    EXPECT_TRUE(ch.V->connected());
    EXPECT_EQ(ch.P_led->color(), colour(qm::panel::Lime));
    EXPECT_EQ(ch.P_arm->color(), colour(qm::panel::Blue));
    EXPECT_EQ(ch.P_ftp->color(), colour(qm::panel::Lime));
    EXPECT_EQ(ch.V->tag(), 10);
    EXPECT_EQ(ch.SensWindow.Threshold, 10);

    // The engine started by the save reads the new grid: a change inside column 3 is
    // not motion, one in column 8 is.
    ASSERT_TRUE(testsupport::waitFor([] { return platform::WindowIdentity::find("Kinetra 0"); }, 15000));
    // The device's moving test picture gives way to pictures of the test's own: the
    // channel's control is bound to them, as a network camera's is.
    ch.V->setConnected(false);
    // Swaps in a picture source and reconnects if needed. It waits up to 5 s for the frame counter
    // to move, so the new picture was taken, then 400 ms more for the engine to handle it.
    auto feed = [&](const QImage &img) {
        ch.V->setPictureSource([img] { return img; });
        if (!ch.V->connected())
            ch.V->setConnected(true);
        const quint64 before = ch.V->frameSerial();
        testsupport::waitFor([&] { return ch.V->frameSerial() != before; }, 5000);
        testsupport::waitFor([] { return false; }, 400);
    };
    // Cells are 320 / 16 = 20 pixels wide. So x 62 to 77 lies in column 3 (60 to 79) and x 162 to
    // 177 in column 8 (160 to 179); both span y 42 to 197.
    const QRect inside(62, 42, 16, 156), outside(162, 42, 16, 156);
    // The engine settles on the black picture (the device's last pictures may still count).
    feed(picture({}));
    // A 2.5 s pause on black; any motion collected so far is then dropped.
    testsupport::waitFor([] { return false; }, 2500);
    motion.clear();
    // Odd turns show the rectangle and even turns black, so every turn is a change. Eight changes
    // inside column 3 must give no report.
    for (int turn = 0; turn < 8; ++turn)
        feed(picture(turn % 2 ? inside : QRect()));
    EXPECT_TRUE(motion.isEmpty()) << motion.size();
    // Up to 20 turns, stopping at the first report.
    for (int turn = 0; turn < 20 && motion.isEmpty(); ++turn)
        feed(picture(turn % 2 ? outside : QRect()));
    ASSERT_FALSE(motion.isEmpty());
    EXPECT_EQ(motion.first().first, 999);
    EXPECT_GT(motion.first().second, 0);
}

} // namespace

namespace {
// The preview detector's weights act on their own cells: a column switched off hides a
// change inside it, and only there.
TEST(Preview, ASwitchedOffColumn)
{
    kinetra::TVLMotionDetect md;
    // A detector set up with the program's settings gets column 3 set to 0. Each rectangle is
    // shown on the odd turns of four, passed through the page's own preview step.
    kinetra::applyProgramSettings(md);
    for (int row = 0; row < 12; ++row)
        md.MotionGrid().SetItem(3, row, 0);
    int level = 0;
    md.OnMotionDetect = [&level](kinetra::TVLMotionDetect &, int v, kinetra::CellPoint) { level = std::max(level, v); };
    QImage preview;
    for (const QRect &rect : {QRect(62, 42, 16, 156), QRect(162, 42, 16, 156)}) {
        level = 0;
        for (int turn = 0; turn < 4; ++turn)
            CameraSetup::previewFrame(picture(turn % 2 ? rect : QRect()), preview, md);
        // Only the rectangle at x 162, in column 8, raises a level.
        EXPECT_EQ(level > 0, rect.x() > 100) << rect.x();
    }
}
} // namespace
