// The camera page's media view driven as a user does: row clicks on recordings and
// pictures, pause, step, drag, zoom, fit, restore, saving, copying and explore.
#include <QImageReader>
#include <QLocale>
#include <QProcess>

#include "AnnalisTestSupport.h"
#include "Replay.h"
#include "platform/Widgets.h"
#include "platform/capture/ClipPlayer.h"
#include "platform/sound/SoundPlayer.h"
#include "platform/capture/TVideoCapX.h"

#include <atomic>

using namespace annalistest;
using annalis::RecordingStart;
using platform::Prompt;
using platform::TVideoCapX;
using platform::capture::ClipPlayer;

namespace {

// Returns the first n bytes of the file, or an empty array when it cannot be opened, so a missing
// output fails the byte comparison instead of stopping the test.
QByteArray head(const QString &file, int n)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.read(n) : QByteArray();
}

// Renders ffmpeg's lavfi test source at 320x240, 15 frames a second, as MJPEG for the given
// seconds. The result is true only when ffmpeg ends within 60 s with exit code 0. The size and
// rate are what the replay tests count on: a 320x240 player and one step of about 1000/15 ms.
bool makeClip(const QString &file, double seconds)
{
    QProcess ff;
    ff.start("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=15", "-t", QString::number(seconds),
                        "-c:v", "mjpeg", "-q:v", "4", "-y", file});
    return ff.waitForFinished(60000) && ff.exitCode() == 0;
}

// Answers the save dialogs and takes the folders explore would open.
struct Dialogs {
    // Installs process-wide hooks in Prompt. Each file question is recorded as "title|proposed"
    // and answered with whatever `answer` holds at that moment, so a test can change it between
    // clicks. Each folder that explore would open is recorded and not opened. The lambdas capture
    // this, so the object must outlive every dialog it answers.
    Dialogs()
    {
        Prompt::setFileAnswerer([this](const QString &title, const QString &proposed) {
            asked << title + "|" + proposed;
            return answer;
        });
        Prompt::setFolderOpener([this](const QString &f) { opened << f; });
    }
    // Empty functions remove both hooks, so a later test never calls into a destroyed Dialogs.
    ~Dialogs()
    {
        Prompt::setFileAnswerer({});
        Prompt::setFolderOpener({});
    }
    QString answer;
    QStringList asked, opened;
};

} // namespace

TEST(ReplayTexts, StartTimeTimeCodeAndLength)
{
    // The stamp after "V0_" reads as yymmdd_hhmmss: "080622_134501" gives 22 June 2008, 13:45:01.
    const RecordingStart start = annalis::recordingStart("/store/Video/V0_080622_134501.avi");
    ASSERT_EQ(start.state, RecordingStart::Valid);
    EXPECT_EQ(start.when, QDateTime(QDate(2008, 6, 22), QTime(13, 45, 1)));
    // 61.5 s in: the start plus 61 whole seconds, in each locale's own form.
    EXPECT_EQ(annalis::timeCodeText(start, 61500, QLocale(QLocale::English, QLocale::UnitedStates)), "6/22/08 1:46:02 PM");
    // The same instant, 13:45:01 plus 61 whole seconds, is 13:46:02; the 500 ms beyond that is
    // dropped.
    EXPECT_EQ(annalis::timeCodeText(start, 61500, QLocale(QLocale::German, QLocale::Germany)), "22.06.08 13:46:02");

    // Refused is for names with no readable stamp. Invalid is for digits that form no real date,
    // such as month 13 or 29 February 2023.
    struct Case {
        const char *name;
        RecordingStart::State state;
    } names[] = {
        {"clip.avi", RecordingStart::Refused},               // shorter than the stamp
        {"V0_08062x_134501.avi", RecordingStart::Refused},   // not digits
        {"V0_081322_134501.avi", RecordingStart::Invalid},   // month 13
        {"V12_240229_235959.AVI", RecordingStart::Valid},    // a leap day, upper case
        {"V1_230229_000000.avi", RecordingStart::Invalid},   // no such leap day
        {"a.avi.V1_080622_134501.avi", RecordingStart::Refused}, // the first ".avi" counts
    };
    for (const Case &c : names)
        EXPECT_EQ(annalis::recordingStart(c.name).state, c.state) << c.name;
    // An Invalid start gives the fixed text "Timecode Error" in place of a time.
    EXPECT_EQ(annalis::timeCodeText(annalis::recordingStart("V0_081322_134501.avi"), 5000), "Timecode Error");

    // 3725000 ms is 1 h, 2 min and 5 s. 59999 ms shows 59 seconds, so each part is cut, not
    // rounded, and the unit words stay plural.
    EXPECT_EQ(annalis::lengthText(3725000), "1 hours : 2 minutes : 5 seconds");
    EXPECT_EQ(annalis::lengthText(59999), "0 hours : 0 minutes : 59 seconds");
}

TEST(ReplayZoom, StepsAreCutAndBoundBothWays)
{
    // Each step multiplies and cuts to whole pixels: 320 × 1.1 = 352 and 240 × 1.1 = 264, then 352
    // × 1.1 = 387.2 → 387 and 264 × 1.1 = 290.4 → 290.
    QSize s = annalis::zoomVideoSize(QSize(320, 240), 1.1f);
    EXPECT_EQ(s, QSize(352, 264));
    s = annalis::zoomVideoSize(s, 1.1f);
    EXPECT_EQ(s, QSize(387, 290));
    // Two hundred steps of 0.9 stop at MIN_VIEW_WIDTH. One step of 1.1 from there must still grow,
    // so the lower bound cannot trap the view.
    for (int i = 0; i < 200; ++i)
        s = annalis::zoomVideoSize(s, 0.9f);
    EXPECT_EQ(s.width(), annalis::MIN_VIEW_WIDTH);
    EXPECT_GT(annalis::zoomVideoSize(s, 1.1f).width(), s.width());
    for (int i = 0; i < 200; ++i)
        s = annalis::zoomVideoSize(s, 1.1f);
    EXPECT_EQ(s.width(), annalis::MAX_VIEW_WIDTH);

    // A 4:1 picture is shrunk the same way, and its width must never fall below MIN_VIEW_WIDTH; it
    // must also be able to grow again.
    QSize p(400, 100);
    for (int i = 0; i < 200; ++i)
        p = annalis::zoomPictureSize(p, 0.9f);
    EXPECT_GE(p.width(), annalis::MIN_VIEW_WIDTH);
    EXPECT_GT(annalis::zoomPictureSize(p, 1.1f).width(), p.width());
}

TEST(ReplayExport, ReplacesSkipsItselfAndNamesFailures)
{
    QTemporaryDir tmp;
    const QString src = tmp.path() + "/src", dst = tmp.path() + "/dst";
    QDir().mkpath(src);
    QDir().mkpath(dst);
    // ASSERT_TRUE inside this lambda returns only from the lambda, not from the test.
    auto write = [](const QString &file, const QByteArray &data) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
    };
    write(src + "/V1_240101_000000.avi", "new clip");
    write(src + "/F1_240101_000000.jpg", "picture");
    // The existing target is longer than the new content. Reading 100 bytes and getting just "new
    // clip" shows the file was replaced whole, not overwritten at its start.
    write(dst + "/V1_240101_000000.avi", "an older copy that is longer");
    const QStringList failed = annalis::exportFiles(
        {src + "/V1_240101_000000.avi", src + "/missing.avi", src + "/F1_240101_000000.jpg"}, dst);
    // Failures are reported by file name only, not by full path, and files that copied are not
    // listed.
    EXPECT_EQ(failed, QStringList({"missing.avi"}));
    EXPECT_EQ(head(dst + "/V1_240101_000000.avi", 100), "new clip");
    EXPECT_EQ(head(dst + "/F1_240101_000000.jpg", 100), "picture");
    // Onto itself: passed over, the source keeps its bytes.
    EXPECT_TRUE(annalis::exportFiles({src + "/F1_240101_000000.jpg"}, src).isEmpty());
    EXPECT_EQ(head(src + "/F1_240101_000000.jpg", 100), "picture");
    // Nothing but the copies is left in the folder.
    EXPECT_EQ(QDir(dst).entryList(QDir::Files).size(), 2);
}

namespace {

// Builds a store with Video and Frame folders, four clips made by ffmpeg, a BMP picture and a file
// that is not a JPEG. It adds seven camera rows pointing at them and starts a Viewer whose player
// runs on the test's clock.
struct AnnalisReplay : ::testing::Test {
    void SetUp() override
    {
        testsupport::isolateNamespace(QStringLiteral("annalis-replay"));
        app = makeProgramFolder(tmp);
        store = tmp.path() + "/store/";
        QDir().mkpath(store + "Video");
        QDir().mkpath(store + "Frame");
        // The 4-second clip gives the bar a maximum of 4000 and the length text of 4 seconds
        // checked later.
        ASSERT_TRUE(makeClip(clip(), 4));
        ASSERT_TRUE(makeClip(store + "Video/V0_081322_134501.avi", 1));
        ASSERT_TRUE(makeClip(store + "Video/clip.avi", 1));
        {
            // Text bytes under a .jpg name make a file that exists but cannot be decoded.
            QFile broken(store + "Frame/F2_080622_134503.jpg");
            ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
            broken.write("not a JPEG picture");
        }
        QImage picture(200, 100, QImage::Format_RGB888);
        picture.fill(Qt::darkCyan);
        ASSERT_TRUE(picture.save(store + "Frame/F2_080622_134501.bmp", "BMP"));
        {
            qm::EventDb db;
            db.open(app + "Log.abs");
            // Rows are inserted in this order, and the tests later select rows 1 and 5 by id: the
            // valid clip and the missing recording.
            auto add = [&](const QString &code, const QString &type, const QString &file) {
                db.exec(QStringLiteral("INSERT INTO Camera (Time, TimeCode, Camera, Type, File) VALUES (?, ?, ?, ?, ?)"),
                        {storedTimeOf(code), code, "0", type, file});
            };
            add("20240430090000", "M", clip());
            add("20240430080000", "R", store + "Video/V0_081322_134501.avi");
            add("20240430070000", "M", store + "Video/clip.avi");
            add("20240430060000", "P", store + "Frame/F2_080622_134501.bmp");
            add("20240430050000", "M", store + "Video/V0_240101_000000.avi"); // missing
            add("20240430040000", "P", store + "Frame/F2_080622_134502.jpg"); // missing
            add("20240430030000", "P", store + "Frame/F2_080622_134503.jpg"); // not a picture
        }
        viewer = std::make_unique<Viewer>(app);
        ASSERT_TRUE(viewer->started);
        player = viewer->find<TVideoCapX>("VCX1");
        // The clips play on a clock of the test's, without sound.
        player->setPlayerOptions([this](ClipPlayer::FrameSink sink) {
            // Every ClipPlayer the view creates reads its time from `now` and gets no sound
            // output. Playback position therefore moves only when a test adds to `now`, in
            // milliseconds, as the bar values show.
            ClipPlayer::Options o;
            o.clock = [this] { return now.load(); };
            o.sound = [] { return std::unique_ptr<platform::SoundOutput>(); };
            return std::make_unique<ClipPlayer>(std::move(sink), o);
        });
    }
    QString clip() const { return store + "Video/V0_080622_134501.avi"; }

    // Clicks the camera row that names `file`.
    void clickRow(const QString &file)
    {
        // Finds the first model row whose File equals the path. It clicks the centre of that row's
        // column-1 cell in the viewport, as a user would, and fails the test when no row read so
        // far names the file.
        annalis::TDBGrid *grid = viewer->form->cameraGrid();
        annalis::LogModel *m = viewer->form->cameraModel();
        for (int r = 0; r < m->rowCount(); ++r) {
            if (m->value(r, "File").toString() != file)
                continue;
            const QRect cell = grid->visualRect(m->index(r, 1));
            QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
            return;
        }
        ADD_FAILURE() << "no row " << file.toStdString();
    }
    QString label(const QString &name) { return viewer->find<QLabel>(name)->text(); }
    // Waits up to 20 s for the player to finish opening or seeking, then runs the form's timer
    // handler once. The bar and labels then show the settled position.
    void tickUntilSettled()
    {
        ASSERT_TRUE(player->player()->waitSettled(20000));
        viewer->form->TTimer();
    }

    QTemporaryDir tmp;
    QString app, store;
    std::unique_ptr<Viewer> viewer;
    TVideoCapX *player = nullptr;
    // The test clock starts at a fixed non-zero value; tests only move it forward.
    std::atomic<qint64> now{5000000};
};

} // namespace

TEST_F(AnnalisReplay, RowClickPlaysWithTimeCodePauseStepAndDrag)
{
    Prompts prompts;
    clickRow(clip());
    ASSERT_TRUE(player->playerOpen());
    ASSERT_TRUE(player->player()->waitSettled(20000));
    EXPECT_EQ(player->toolTip(), clip());
    EXPECT_FALSE(viewer->find<QWidget>("Panel_video")->isHidden());
    EXPECT_TRUE(viewer->find<QWidget>("Image1")->isHidden());
    EXPECT_EQ(player->size(), QSize(320, 240));
    auto *bar = viewer->find<platform::TTrackBar>("TB");
    EXPECT_EQ(bar->maximum(), 4000);
    EXPECT_EQ(label("L_VideoLength"), "0 hours : 0 minutes : 4 seconds");
    EXPECT_TRUE(viewer->form->playTimer()->isActive());

    // With 2.5 s more on the clock, one tick puts the bar at 2500 ms. The time code is the name's
    // start, 13:45:01, plus 2 whole seconds: 13:45:03.
    now += 2500;
    viewer->form->TTimer();
    EXPECT_EQ(bar->value(), 2500);
    EXPECT_TRUE(label("L_TimeCode").contains(":45:03")) << label("L_TimeCode").toStdString();

    // Pause, then step: one frame on, halted.
    viewer->click("SB_log_pause");
    // After the pause, moving the clock a second on must leave the position where it was.
    const double halted = player->PlayerGetPos();
    now += 1000;
    EXPECT_EQ(player->PlayerGetPos(), halted);
    // A step moves on by at most one frame: 1000/15 ≈ 66.7 ms, plus 1 ms for rounding. The pause
    // button stays down.
    viewer->click("SB_log_1ff");
    ASSERT_TRUE(player->player()->waitSettled(20000));
    EXPECT_GT(player->PlayerGetPos(), halted);
    EXPECT_LE(player->PlayerGetPos(), halted + 1000.0 / 15 + 1);
    EXPECT_TRUE(viewer->find<platform::TSpeedButton>("SB_log_pause")->isDown());

    // The tick moves the bar, and a value set in code seeks nothing.
    bar->setValue(500);
    // A value set from code is not a drag, so the tick puts the player's position back on the bar
    // instead of seeking to 500.
    tickUntilSettled();
    EXPECT_NEAR(bar->value(), player->PlayerGetPos(), 1);
    // A drag: the held bar seeks to its value at each tick, halted as the pause says.
    bar->setSliderDown(true);
    // With the slider held, the tick seeks to 3000. The player stays halted because the pause
    // button is still down.
    bar->setValue(3000);
    viewer->form->TTimer();
    ASSERT_TRUE(player->player()->waitSettled(20000));
    EXPECT_NEAR(player->PlayerGetPos(), 3000, 0.5);
    EXPECT_FALSE(player->player()->isPlaying());
    bar->setSliderDown(false);
    viewer->click("SB_log_pause"); // up: plays on
    EXPECT_TRUE(player->player()->isPlaying());

    // The open recording's row again: from 0, without reopening.
    ClipPlayer *same = player->player();
    // Clicking the row of the recording already open seeks to 0 and keeps the same ClipPlayer
    // object.
    clickRow(clip());
    EXPECT_EQ(player->player(), same);
    EXPECT_EQ(player->PlayerGetPos(), 0.0);
    EXPECT_TRUE(prompts.seen.isEmpty()) << prompts.seen.join("|").toStdString();
}

TEST_F(AnnalisReplay, BadNamesAndMissingFiles)
{
    struct Case {
        // `opens` is whether the file opens, `plays` whether playback starts, and `timeCode` is
        // the label expected after one tick; it is checked only for the playing case.
        QString file;
        bool opens, plays;
        QString timeCode;
    } cases[] = {
        {store + "Video/V0_081322_134501.avi", true, true, "Timecode Error"},
        {store + "Video/clip.avi", true, false, ""},
        {store + "Video/V0_240101_000000.avi", false, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        Prompts prompts;
        clickRow(c.file);
        EXPECT_EQ(player->playerOpen(), c.opens);
        // player() may be null when nothing opened, so it is tested before isPlaying.
        EXPECT_EQ(player->player() && player->player()->isPlaying(), c.plays);
        // Each case that does not play shows exactly one prompt; the playing case shows none.
        EXPECT_EQ(prompts.seen.size(), c.plays ? 0 : 1);
        if (!c.opens) {
            // An empty tooltip means the failed path is not held as the open file, so clicking it
            // again tries to open it again.
            EXPECT_TRUE(player->toolTip().isEmpty()); // not remembered: a second click tries again
        }
        if (c.plays) {
            viewer->form->TTimer();
            EXPECT_EQ(label("L_TimeCode"), c.timeCode);
        }
    }
}

TEST_F(AnnalisReplay, PicturesThatCannotBeShownSayWhy)
{
    // A picture shown first; the view keeps it when the next one cannot be shown.
    clickRow(store + "Frame/F2_080622_134501.bmp");
    auto *image = viewer->find<QLabel>("Image1");
    ASSERT_TRUE(image->isVisible());
    // The missing picture's prompt carries the system's "No such file" text. The undecodable one
    // must give some other reason, and both name the file.
    const struct {
        QString file;
        QString says;
    } cases[] = {
        {store + "Frame/F2_080622_134502.jpg", "No such file or directory"},
        {store + "Frame/F2_080622_134503.jpg", ""}, // the decoder's reason
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        Prompts prompts;
        clickRow(c.file);
        ASSERT_EQ(prompts.seen.size(), 1);
        const QString &text = prompts.seen.first();
        EXPECT_TRUE(text.contains(c.file));
        if (c.says.isEmpty())
            EXPECT_FALSE(text.contains("No such file")) << text.toStdString();
        else
            EXPECT_TRUE(text.contains(c.says)) << text.toStdString();
        EXPECT_TRUE(image->isVisible());
        // The view still holds the 200x100 BMP shown before the failure.
        EXPECT_EQ(image->pixmap().size(), QSize(200, 100));
    }
}

TEST_F(AnnalisReplay, AtTheDesignSizeTheReplayTextsAndTimesAreWhole)
{
    // The window manager may refuse the size, so the next assert checks that it took.
    viewer->form->resize(985, 720); // the design size
    QCoreApplication::processEvents();
    ASSERT_EQ(viewer->form->size(), QSize(985, 720));
    clickRow(clip());
    tickUntilSettled();
    // The length and the time code are drawn whole, inside the replay area.
    QWidget *area = viewer->find<QWidget>("P_video");
    for (const char *name : {"L_VideoLength", "L_TimeCode"}) {
        auto *label = viewer->find<QLabel>(name);
        SCOPED_TRACE(name);
        ASSERT_TRUE(label->isVisible());
        EXPECT_FALSE(label->text().isEmpty());
        // A label at least as wide as its text's advance shows the text uncut. The mapped
        // rectangle must also lie inside P_video.
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
        const QRect inArea(label->mapTo(area, QPoint(0, 0)), label->size());
        EXPECT_TRUE(area->rect().contains(inArea));
    }
    EXPECT_TRUE(label("L_VideoLength").endsWith(" seconds"));

    // Every time cell of every page fits its column: two-digit days, every month.
    {
        qm::EventDb db;
        db.open(app + "Log.abs");
        for (int month = 1; month <= 12; ++month) {
            // TimeCode is yyyymmddhhmmss: each month of 2026 gets its 30th, or the 28th in
            // February, at 23:11:05. Each date goes into the system, sensor and camera tables.
            const QString code = QStringLiteral("2026%1%2231105").arg(month, 2, 10, QLatin1Char('0')).arg(month == 2 ? 28 : 30);
            addSystem(db, code, 1, "a line");
            addSensor(db, code, "0", "Door", "opened");
            db.exec(QStringLiteral("INSERT INTO Camera (Time, TimeCode, Camera, Type, File) VALUES (?, ?, ?, ?, ?)"),
                    {storedTimeOf(code), code, "0", "P", store + "Frame/gone.jpg"});
        }
    }
    // Reloads every grid so the twelve new rows are among those read.
    viewer->form->AllLogsClick();
    for (annalis::TDBGrid *grid : {viewer->form->cameraGrid(), viewer->form->sensorGrid(),
                                   viewer->form->findChild<annalis::TDBGrid *>("DBGrid_Sys")}) {
        SCOPED_TRACE(grid->objectName().toStdString());
        annalis::LogModel *m = grid->logModel();
        // The Time column's index is its position in columns().
        const int column = int(std::find_if(m->columns().begin(), m->columns().end(),
                                            [](const annalis::LogColumn &c) { return c.field == "Time"; }) -
                               m->columns().begin());
        ASSERT_GE(m->rowCount(), 12);
        for (int r = 0; r < m->rowCount(); ++r) {
            const QString shown = m->index(r, column).data().toString();
            // Each shown time must fit its column with a 4-pixel margin beyond the text.
            EXPECT_GE(grid->columnWidth(column), grid->fontMetrics().horizontalAdvance(shown) + 4) << shown.toStdString();
        }
    }
}

TEST_F(AnnalisReplay, PictureZoomFitRestoreAndSave)
{
    Dialogs dialogs;
    Prompts prompts;
    clickRow(clip());
    ASSERT_TRUE(player->player()->waitSettled(20000));
    // The frame on screen, saved as JPEG at its own size.
    dialogs.answer = tmp.path() + "/frame.jpg";
    // Saves the frame on screen to the answered path at the clip's own 320x240 size.
    viewer->click("SB_log_save");
    EXPECT_EQ(head(dialogs.answer, 3), QByteArray("\xFF\xD8\xFF"));
    EXPECT_EQ(QImageReader(dialogs.answer).size(), QSize(320, 240));
    // Zoom on the player: 320 -> 352 -> 387 wide.
    viewer->click("SB_log_zoomin");
    // Two zoom steps repeat the ReplayZoom numbers, 320x240 → 352x264 → 387x290. Restore returns
    // to the clip's own size.
    viewer->click("SB_log_zoomin");
    EXPECT_EQ(player->size(), QSize(387, 290));
    viewer->click("SB_log_restore");
    EXPECT_EQ(player->size(), QSize(320, 240));

    auto *image = viewer->find<QLabel>("Image1");
    auto *area = viewer->find<QWidget>("P_vcx");
    // A picture row hides the player and the video panel and stops playback. It shows Image1 at
    // the picture's own 200x100, centred in P_vcx by integer halves of the spare room.
    clickRow(store + "Frame/F2_080622_134501.bmp");
    EXPECT_FALSE(image->isHidden());
    EXPECT_TRUE(player->isHidden());
    EXPECT_TRUE(viewer->find<QWidget>("Panel_video")->isHidden());
    for (const char *button : {"SB_log_zoomin", "SB_log_zoomout", "SB_log_fit", "SB_log_restore", "SB_log_save"})
        EXPECT_TRUE(viewer->find<QWidget>(button)->isVisible()) << button; // the picture has them too
    EXPECT_EQ(image->size(), QSize(200, 100));
    EXPECT_EQ(image->pos(), QPoint((area->width() - 200) / 2, (area->height() - 100) / 2));
    EXPECT_FALSE(player->player()->isPlaying());

    viewer->click("SB_log_fit");
    // Fit gives the image exactly the area's size.
    EXPECT_EQ(image->size(), area->size());
    viewer->click("SB_log_restore");
    EXPECT_EQ(image->size(), QSize(200, 100));
    viewer->click("SB_log_zoomin");
    // One zoom step on the picture: 200 × 1.1 = 220 and 100 × 1.1 = 110.
    EXPECT_EQ(image->size(), QSize(220, 110));
    // Forty steps of 0.9 would shrink far below MIN_VIEW_WIDTH, so the width stops at the bound,
    // and one step in grows it again.
    for (int i = 0; i < 40; ++i)
        viewer->click("SB_log_zoomout");
    EXPECT_GE(image->width(), annalis::MIN_VIEW_WIDTH);
    const int least = image->width();
    viewer->click("SB_log_zoomin");
    EXPECT_GT(image->width(), least);

    // The BMP picture saved under a .jpg name is JPEG, at the picture's own size.
    dialogs.answer = tmp.path() + "/picture.jpg";
    // The output format follows the .jpg name, not the BMP source, and keeps the picture's
    // 200x100.
    viewer->click("SB_log_save");
    EXPECT_EQ(head(dialogs.answer, 3), QByteArray("\xFF\xD8\xFF"));
    EXPECT_EQ(QImageReader(dialogs.answer).size(), QSize(200, 100));
    EXPECT_TRUE(prompts.seen.isEmpty());
    // A folder that cannot be written: the failure is shown.
    dialogs.answer = tmp.path() + "/no/such/folder/picture.jpg";
    // A path whose folders do not exist makes the save fail, and that failure is shown in one
    // prompt.
    viewer->click("SB_log_save");
    EXPECT_EQ(prompts.seen.size(), 1);
    // The first question, saving the frame, used the SavePictureDialog_Title title and proposed a
    // name starting with "Frame".
    EXPECT_TRUE(dialogs.asked.first().startsWith(viewer->form->LangText("SavePictureDialog_Title") + "|Frame"));
}

TEST_F(AnnalisReplay, SaveToCopiesTheSelectedFilesAndExploreOpensTheFolder)
{
    Dialogs dialogs;
    Prompts prompts;
    // Nothing selected: the box says so and no dialog shows.
    viewer->form->cameraGrid()->clearSelection();
    // With no rows selected, one msg_select_none prompt shows and no file dialog is asked.
    viewer->click("SB_camSave");
    ASSERT_EQ(prompts.seen.size(), 1);
    EXPECT_EQ(prompts.seen.first(), viewer->form->LangText("msg_select_none"));
    EXPECT_TRUE(dialogs.asked.isEmpty());

    const QString target = tmp.path() + "/export";
    QDir().mkpath(target);
    {
        // A short older copy in the target that the export must replace.
        QFile old(target + "/V0_080622_134501.avi");
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old");
    }
    annalis::TDBGrid *grid = viewer->form->cameraGrid();
    grid->selectRowIds({1, 5}); // the clip and the missing recording
    dialogs.answer = target + "/Selected Items";
    viewer->click("SB_camSave");
    // The first proposal is "Selected Items" followed by each selected file's name and a ";". The
    // copy of the clip then has the source's full size.
    EXPECT_EQ(dialogs.asked.last(), viewer->form->LangText("Title_Saveto") +
                                        "|Selected ItemsV0_080622_134501.avi;V0_240101_000000.avi;");
    EXPECT_EQ(QFileInfo(target + "/V0_080622_134501.avi").size(), QFileInfo(clip()).size());
    ASSERT_EQ(prompts.seen.size(), 2);
    // The failure prompt lists each file that could not be copied, each followed by ", ".
    EXPECT_EQ(prompts.seen.last(), viewer->form->LangText("msg_export_err") + ":\nV0_240101_000000.avi, ");
    // The second use starts from the name chosen last.
    dialogs.answer.clear();
    grid->selectRowIds({1});
    viewer->click("SB_camSave");
    EXPECT_EQ(dialogs.asked.last(),
              viewer->form->LangText("Title_Saveto") + "|" + target + "/Selected ItemsV0_080622_134501.avi;");

    // Explore: the folder of the current row's file, only when it exists.
    clickRow(store + "Frame/F2_080622_134501.bmp");
    // Explore asks to open the cleaned folder path of the current row's file.
    viewer->click("SB_camExplore");
    EXPECT_EQ(dialogs.opened, QStringList({QDir::cleanPath(store + "Frame")}));
    // Once the Video folder is gone, explore on the missing recording opens nothing and shows
    // msg_folder_missing followed by that folder.
    QDir(store + "Video").removeRecursively();
    clickRow(store + "Video/V0_240101_000000.avi");
    dialogs.opened.clear();
    const int seen = int(prompts.seen.size());
    viewer->click("SB_camExplore");
    EXPECT_TRUE(dialogs.opened.isEmpty());
    ASSERT_EQ(prompts.seen.size(), seen + 1);
    EXPECT_EQ(prompts.seen.last(), viewer->form->LangText("msg_folder_missing") + QDir::cleanPath(store + "Video"));
}

// Explore hands the folder to the desktop's opener (xdg-open) and says so when no file
// manager opens it (the opener ends with a failure); one that opens it says nothing.
TEST_F(AnnalisReplay, ExploreSaysSoWhenNoFileManagerOpensTheFolder)
{
    Prompts prompts;
    // A desktop as the user has it: no test opener, prompts answered by the test.
    const QByteArray unattended = qgetenv("QUILLMOOR_UNATTENDED"), path = qgetenv("PATH");
    // Unsetting QUILLMOOR_UNATTENDED and installing no Dialogs leaves explore to run a real
    // opener, while the answerer keeps prompts from waiting for a user.
    qunsetenv("QUILLMOOR_UNATTENDED");
    Prompt::setAnswerer([](const QString &) { return QMessageBox::Ok; });
    const QString bin = tmp.path() + "/bin", called = tmp.path() + "/xdg-open.called";
    QDir().mkpath(bin);
    // Writes a shell script named xdg-open that puts its first argument in `called` and exits with
    // the given code. Removing `called` first means the wait below sees only this click's run.
    auto opener = [&](int exitCode) {
        QFile f(bin + "/xdg-open");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QStringLiteral("#!/bin/sh\necho \"$1\" > '%1'\nexit %2\n").arg(called).arg(exitCode).toUtf8());
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::remove(called);
    };
    // Putting `bin` first on PATH makes the fake xdg-open the one found.
    qputenv("PATH", (bin + ":" + QString::fromLocal8Bit(path)).toLocal8Bit());
    const QString folder = QDir::cleanPath(store + "Frame");
    clickRow(store + "Frame/F2_080622_134501.bmp");
    for (int exitCode : {3, 0}) {
        SCOPED_TRACE(exitCode);
        opener(exitCode);
        prompts.seen.clear();
        viewer->click("SB_camExplore");
        ASSERT_TRUE(testsupport::waitFor([&] { return QFileInfo(called).size() > 0; }));
        // The opener got the folder; its end is reported once it has ended.
        testsupport::waitFor([&] { return !prompts.seen.isEmpty(); }, exitCode == 0 ? 1000 : 10000);
        QFile got(called);
        ASSERT_TRUE(got.open(QIODevice::ReadOnly));
        EXPECT_EQ(got.readAll().trimmed(), folder.toLocal8Bit());
        if (exitCode == 0)
            EXPECT_TRUE(prompts.seen.isEmpty()) << qPrintable(prompts.seen.join('|'));
        else
            EXPECT_EQ(prompts.seen, QStringList{viewer->form->LangText("msg_folder_open_fail") + folder});
    }
    // Puts back PATH, QUILLMOOR_UNATTENDED and the answerer, so later tests run as before.
    qputenv("PATH", path);
    qputenv("QUILLMOOR_UNATTENDED", unattended);
    Prompt::setAnswerer({});
}
