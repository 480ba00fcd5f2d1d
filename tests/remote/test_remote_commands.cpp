// The remote command processor on a main form: selectors, set-not-toggle, the order of
// the command words, pictures by mail, recordings with their reason, the status line,
// replies with no command, and the code kept out of the log.
#include <QDir>
#include <QImage>
#include <QTextBlock>

#include "common/PanelColors.h"
#include "platform/capture/TVideoCapX.h"
#include "quillmoor/remote/CommandProcessor.h"
#include "recording/RecordingTestSupport.h"

using platform::TVideoCapX;
using rectest::Station;

namespace {

const QColor Grey(QRgb(qm::panel::Grey)), Blue(QRgb(qm::panel::Blue)), Red(QRgb(qm::panel::Red)),
    Lime(QRgb(qm::panel::Lime));
const QString Code = QStringLiteral("S3cret-7");

void ensureDevices() { qputenv("QUILLMOOR_TEST_DEVICES", "4"); }

platform::TPanel *panel(TFormMain &f, const QString &name) { return f.Find<platform::TPanel>(name); }

QStringList logRows(TFormMain &f)
{
    QStringList out;
    for (const auto &r : f.database().query("SELECT Msg FROM System ORDER BY rowid"))
        out << r.value(0).toString();
    return out;
}

} // namespace

TEST(RemoteCommands, Selectors)
{
    using qm::remote::selectedChannels;
    const struct {
        const char *token;
        QList<int> channels;
    } cases[] = {
        {"CAM_ARM[1]", {1}},        {"CAM_ARM[10]", {10}},      {"[1][10]CAM_ARM", {1, 10}}, {"CAM_ARM[0][2]", {0, 2}},
        {"CAM_ARM[16]", {}},        {"CAM_ARM[01]", {}},        {"CAM_ARM[-1]", {}},         {"CAM_ARM[ 1]", {}},
        {"[15]MAIL[15]", {15}},     {"CAM_ARM", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(selectedChannels(QString::fromLatin1(c.token)), c.channels) << c.token;
    EXPECT_EQ(qm::remote::trimToken(QStringLiteral("\t\x01 mail[3] \r\n")), QStringLiteral("mail[3]"));
}

TEST(RemoteCommands, CommandTable)
{
    ensureDevices();
    Station s("remotecmd");
    TFormMain &f = s.f();
    f.System->setValue("E_auth_code", Code);

    struct Case {
        QString text, reply;
    };
    const Case cases[] = {
        // [1] against [10]: channels 0 and 2 armed, 1 and 10 left.
        {Code + ";CAM_ARM[0][2];", "COMMAND OK: CAM_ARM[0][2]\n"},
        {Code + ";CAM_ARM[10];", "COMMAND OK: CAM_ARM[10]\n"},
        {Code + ";cam_disarm[1][0];", "COMMAND OK: CAM_DISARM[1][0]\n"},
        // Set, not toggle: channel 1 uploads already.
        {Code + ";FTP_ON[1];", "COMMAND OK: FTP_ON[1]\n"},
        // The first word in the order of the words decides, wherever it stands.
        {Code + "; REC_STOP CAM_ARM FTP_OFF[5] ;", "COMMAND OK: REC_STOP CAM_ARM FTP_OFF[5]\n"},
        {Code + ";SYSTEM_STATUS MAIL;", "COMMAND OK: SYSTEM_STATUS MAIL\n"},
        // No command: a missing final ";", only SYSTEM_ARM, only REMOTE_VIEW_OFF, no word.
        {Code + ";CAM_ARM[2]", "INVALID COMMAND!"},
        {Code + ";SYSTEM_ARM;SYSTEM_DISARM;", "INVALID COMMAND!"},
        {Code + ";REMOTE_VIEW_OFF;", "INVALID COMMAND!"},
        {Code + ";HELLO[3];", "INVALID COMMAND!"},
        {"", "INVALID COMMAND!"},
    };
    panel(f, "P_ftp1")->setColor(Lime);
    panel(f, "P_ftp5")->setColor(Lime);
    for (const auto &c : cases)
        EXPECT_EQ(f.ProcCmd(c.text), c.reply) << qPrintable(c.text);

    EXPECT_EQ(panel(f, "P_arm0")->color(), Grey); // armed, then disarmed
    EXPECT_EQ(panel(f, "P_arm1")->color(), Grey);
    EXPECT_EQ(panel(f, "P_arm2")->color(), Blue);
    EXPECT_EQ(panel(f, "P_arm10")->color(), Blue);
    EXPECT_EQ(panel(f, "P_ftp1")->color(), Lime);
    EXPECT_EQ(panel(f, "P_ftp5")->color(), Grey); // FTP_OFF comes before REC_STOP and CAM_ARM
    EXPECT_EQ(panel(f, "P_arm5")->color(), Grey);

    // A code that holds a command word runs it, and its token is never logged.
    f.System->setValue("E_auth_code", "myREPORTkey");
    EXPECT_EQ(f.ProcCmd("myREPORTkey;"), "COMMAND OK: MYREPORTKEY\n");

    // Each token without the code is logged as received; the code nowhere.
    const QString ext = f.LangText("log_ext_cmd");
    QStringList lines = s.screenLines() + logRows(f);
    for (const char *token : {" cam_disarm[1][0]", " REC_STOP CAM_ARM FTP_OFF[5] "}) {
        const QStringList hits = lines.filter(QString::fromLatin1(token));
        ASSERT_FALSE(hits.isEmpty()) << token << qPrintable(lines.join('\n'));
        EXPECT_TRUE(hits.first().contains(ext.trimmed()));
    }
    for (const QString &l : lines) {
        EXPECT_FALSE(l.contains(Code)) << qPrintable(l);
        EXPECT_FALSE(l.contains("myREPORTkey")) << qPrintable(l);
    }
}

TEST(RemoteCommands, StatusAndReport)
{
    Station s("remotestatus");
    TFormMain &f = s.f();
    f.System->setValue("E_auth_code", Code);
    panel(f, "P_rec1")->setColor(Red);
    panel(f, "P_arm1")->setColor(Blue);
    panel(f, "P_sen5")->setColor(Red);
    const QString status =
        "CAMERA[000][011][000][000][000][000][000][000][000][000][000][000][000][000][000][000]"
        "SENSOR[0][0][0][0][0][1][0][0]\n";
    EXPECT_EQ(f.ProcCmd(Code + ";SYSTEM_STATUS;"), status);
    EXPECT_EQ(f.ProcCmd(Code + ";REPORT;SYSTEM_STATUS;"), "COMMAND OK: REPORT\n" + status);
    panel(f, "P_ftp15")->setColor(Lime);
    EXPECT_TRUE(f.ProcCmd(Code + ";SYSTEM_STATUS;").contains("[000][100]SENSOR"));
}

TEST(RemoteCommands, MailPictureAndRemoteRecording)
{
    ensureDevices();
    Station s("remotemail");
    TFormMain &f = s.f();
    f.System->setValue("E_auth_code", Code);
    TVideoCapX *v = startChannel(f, 3, qm::DEFAULT_VCODEC);

    EXPECT_EQ(f.ProcCmd(Code + "; mail[3] ;"), "COMMAND OK: MAIL[3]\n");
    const QString file = f.CachePath + "email/CAM3_080622_140509.jpg";
    QImage picture(file, "JPEG");
    ASSERT_FALSE(picture.isNull()) << qPrintable(file);
    EXPECT_EQ(picture.size(), QSize(v->videoWidth(), v->videoHeight()));
    // A channel without a picture writes nothing; the line is there all the same.
    EXPECT_EQ(f.ProcCmd(Code + ";MAIL[4];"), "COMMAND OK: MAIL[4]\n");
    EXPECT_EQ(QDir(f.CachePath + "email").entryList({"CAM4_*"}, QDir::Files).size(), 0);

    EXPECT_EQ(f.ProcCmd(Code + ";REC_START[3];"), "COMMAND OK: REC_START[3]\n");
    EXPECT_EQ(panel(f, "P_rec3")->color(), Red);
    EXPECT_EQ(f.ProcCmd(Code + ";REC_START[3];"), "COMMAND OK: REC_START[3]\n"); // no toggle
    EXPECT_EQ(panel(f, "P_rec3")->color(), Red);
    EXPECT_EQ(f.ProcCmd(Code + ";REC_STOP[3];"), "COMMAND OK: REC_STOP[3]\n");
    EXPECT_EQ(panel(f, "P_rec3")->color(), Grey);
    const QStringList lines = s.screenLines();
    EXPECT_EQ(lines.filter(f.LangText("log_rec_start") + "3 <REMOTE>").size(), 1) << qPrintable(lines.join('\n'));
    EXPECT_EQ(lines.filter(f.LangText("log_rec_stop") + "3 <REMOTE>").size(), 1);
}
