// The frame hand-off: the capture control's BMP writer, the frame store into the real
// blocks, and the real engine reading them.
#include <QSignalSpy>
#include <cstring>
#include <gtest/gtest.h>

#include "ChannelTestSupport.h"
#include "common/Bmp.h"
#include "platform/WindowIdentity.h"
#include "platform/capture/FrameImages.h"
#include "platform/capture/TVideoCapX.h"

using namespace channeltest;

namespace {

QImage picture(int w, int h, QColor c = QColor(128, 128, 128))
{
    QImage img(w, h, QImage::Format_RGB888);
    img.fill(c);
    return img;
}

// Binds the control to a picture and waits for it to arrive.
void feed(platform::TVideoCapX *v, const QImage &img)
{
    // The serial before the picture goes in: it may arrive at once.
    const quint64 before = v->frameSerial();
    v->setPictureSource([img] { return img; });
    if (!v->connected())
        v->setConnected(true);
    ASSERT_TRUE(testsupport::waitFor([&] {
        if (v->frameSerial() == 0 || v->frameSerial() == before)
            return false;
        return v->videoWidth() == img.width() && v->videoHeight() == img.height();
    }, 10000)) << img.width() << "x" << img.height();
}

// Runs the start-up now rather than 2 s after the form was made, in the middle of a
// test: with the test devices it starts channel 0 on device 0 from a first-run profile
// (and disarms it). The tests then bind that running channel to their pictures.
void startUp(TFormMain &f)
{
    f.Timer->stop();
    f.TimerTimer();
    ASSERT_TRUE(f.channel(0).V->connected());
    ASSERT_NE(f.channel(0).V->videoDeviceIndex(), platform::TVideoCapX::PictureSourceIndex);
}

QByteArray sizeText(const void *view)
{
    const char *p = static_cast<const char *>(view);
    return QByteArray(p, int(strnlen(p, qm::FRAME_SIZE_BLOCK_SIZE)));
}

TEST(FrameStore, BmpWriterAndBlocks)
{
    Station s("store-bmp");
    TFormMain &f = *s.form;
    ASSERT_NO_FATAL_FAILURE(startUp(f));
    Channel &ch = s.ch(0);
    struct Case {
        int w, h;
        const char *size;
        int storedW, storedH;
    } cases[] = {
        {320, 240, "230454", 320, 240},
        {321, 241, "232378", 321, 241},
        {800, 600, "1440054", 800, 600},
        {1280, 720, "691254", 640, 360},
        {320, 240, "230454", 320, 240}, // after 800 x 600: not "2304544"
    };
    std::vector<uint8_t> buffer(qm::FRAME_BLOCK_SIZE + 64);
    for (const Case &c : cases) {
        SCOPED_TRACE(QString("%1x%2").arg(c.w).arg(c.h).toStdString());
        feed(ch.V, picture(c.w, c.h));
        // Into a buffer with a canary after its end.
        std::memset(buffer.data(), 0xA5, buffer.size());
        quint64 serial = 0;
        int halvings = 0;
        const std::size_t bytes = ch.V->WriteFrameBmp(buffer.data(), qm::FRAME_BLOCK_SIZE, &serial, &halvings);
        EXPECT_EQ(QByteArray::number(qulonglong(bytes)), c.size);
        EXPECT_NE(serial, 0u);
        EXPECT_EQ(halvings > 0, c.storedW != c.w);
        for (std::size_t i = qm::FRAME_BLOCK_SIZE; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xA5);
        qm::BgrImage img;
        ASSERT_TRUE(qm::readBmp(buffer.data(), bytes, &img));
        EXPECT_EQ(img.width, c.storedW);
        EXPECT_EQ(img.height, c.storedH);
        // Grey stays grey, byte for byte.
        EXPECT_NEAR(img.row(img.height / 2)[0], 128, 2);

        // Through the real blocks.
        f.T_FrameStoreTimer();
        EXPECT_EQ(sizeText(f.FrameSizeView[0]), c.size);
        EXPECT_EQ(std::memcmp(f.FrameView[0], "BM", 2), 0);
        EXPECT_EQ(std::memcmp(f.FrameView[0], buffer.data(), bytes), 0);
        EXPECT_EQ(ch.P_led->color(), colour(qm::panel::Lime));
    }
    // The halving is logged once however many ticks pass.
    feed(ch.V, picture(1280, 720, Qt::white));
    for (int i = 0; i < 5; ++i)
        f.T_FrameStoreTimer();
    int halved = 0;
    for (const auto &r : s.logRows())
        halved += r.second.contains(s.text("log_frame_halved") + "0") ? 1 : 0;
    EXPECT_EQ(halved, 1);
}

TEST(FrameStore, ChannelsSkippedOrKept)
{
    Station s("store-skip");
    TFormMain &f = *s.form;
    // A disconnected capture channel, and one whose profile was never applied: untouched.
    std::memcpy(f.FrameView[1], "old picture", 11);
    std::memcpy(f.FrameSizeView[1], "11", 3);
    s.ch(1).P_led->setColor(colour(qm::panel::Red));
    s.ch(1).CamType = "0";
    f.T_FrameStoreTimer();
    EXPECT_EQ(std::memcmp(f.FrameView[1], "old picture", 11), 0);
    EXPECT_EQ(sizeText(f.FrameSizeView[1]), "11");
    EXPECT_EQ(s.ch(1).P_led->color(), colour(qm::panel::Red));
    EXPECT_EQ(s.ch(2).P_led->color(), colour(qm::panel::DarkGreen));

    // A network camera without a picture: "0", and the lamp turns lime.
    Channel &net = s.ch(3);
    net.CamType = "1";
    std::memcpy(f.FrameSizeView[3], "123456", 7);
    f.T_FrameStoreTimer();
    EXPECT_EQ(sizeText(f.FrameSizeView[3]), "0");
    EXPECT_EQ(net.P_led->color(), colour(qm::panel::Lime));
    // With a picture: stored whatever the connection's state.
    net.Picture = picture(320, 240, Qt::blue);
    f.T_FrameStoreTimer();
    EXPECT_EQ(sizeText(f.FrameSizeView[3]), "230454");
    qm::BgrImage img;
    ASSERT_TRUE(qm::readBmp(static_cast<const uint8_t *>(f.FrameView[3]), 230454, &img));
    EXPECT_EQ(img.row(0)[0], 255); // blue, stored as BGR
    EXPECT_EQ(img.row(0)[2], 0);
    // A camera's usual picture, its frame alone: converted straight into the block, once.
    net.Picture = QImage();
    net.PictureFrame = platform::capture::shareFrame(platform::capture::toYuv420(picture(320, 240, Qt::red)).release());
    ++net.PictureSerial;
    f.T_FrameStoreTimer();
    EXPECT_EQ(sizeText(f.FrameSizeView[3]), "230454");
    ASSERT_TRUE(qm::readBmp(static_cast<const uint8_t *>(f.FrameView[3]), 230454, &img));
    EXPECT_LT(img.row(0)[0], 8); // red
    EXPECT_GT(img.row(0)[2], 247);
    EXPECT_LT(img.row(239)[0], 8);
    std::memcpy(f.FrameSizeView[3], "kept", 5);
    f.T_FrameStoreTimer(); // the same picture: not written again
    EXPECT_EQ(sizeText(f.FrameSizeView[3]), "kept");
    std::memcpy(f.FrameSizeView[3], "230454", 7);
    EXPECT_EQ(net.currentPicture().pixel(5, 5) | 0x070707, qRgb(255, 7, 7));
    EXPECT_EQ(net.currentPictureSize(), QSize(320, 240));
    // A lost camera keeps its yellow lamp while its last picture goes on being stored.
    net.CameraLost = true;
    net.setLamp(qm::panel::Yellow);
    f.T_FrameStoreTimer();
    EXPECT_EQ(net.P_led->color(), colour(qm::panel::Yellow));
    EXPECT_EQ(sizeText(f.FrameSizeView[3]), "230454");
    // A channel without its blocks is not guarded: its lamp says so at every store, as it
    // would say quiet (the start and the arming say it in the log).
    void *keep = f.FrameView[4];
    f.FrameView[4] = nullptr;
    s.ch(4).CamType = "1";
    const int before = s.logCount();
    for (int i = 0; i < 3; ++i) {
        s.ch(4).setLamp(qm::panel::Lime);
        f.T_FrameStoreTimer();
        EXPECT_EQ(s.ch(4).P_led->color(), colour(qm::panel::Fuchsia));
        EXPECT_EQ(s.ch(4).P_MapCam->color(), colour(qm::panel::Fuchsia));
    }
    f.FrameView[4] = keep;
    f.T_FrameStoreTimer();
    EXPECT_EQ(s.ch(4).P_led->color(), colour(qm::panel::Lime));
    EXPECT_EQ(s.logCount(), before);
}

TEST(FrameStore, TheRealEngineSeesMotion)
{
    Station s("store-engine");
    TFormMain &f = *s.form;
    ASSERT_NO_FATAL_FAILURE(startUp(f));
    QList<std::tuple<int, int, int>> messages;
    QObject::connect(f.windowIdentity(), &platform::WindowIdentity::messageReceived, &f,
                     [&](int m, int w, int l) { messages.append({m, w, l}); });
    QTimer::singleShot(0, &f, [] {});
    Channel &ch = s.ch(0);
    feed(ch.V, picture(320, 240, Qt::black));
    QTimer *store = f.Find<QTimer>("T_FrameStore");
    ASSERT_TRUE(store->isActive());
    f.P_arm0Click(ch.P_arm);
    ASSERT_TRUE(testsupport::waitFor([] { return platform::WindowIdentity::find("Kinetra 0"); }, 15000));
    // The engine primes on the black picture, then sees the white one.
    testsupport::waitFor([] { return false; }, 1500);
    EXPECT_TRUE(messages.isEmpty());
    // On a busy machine the engine may take its first look only after the white picture
    // is in; it then primes on white, so black and white take turns until it reports.
    bool white = false;
    for (int turn = 0; turn < 20 && messages.isEmpty(); ++turn) {
        white = !white;
        feed(ch.V, picture(320, 240, white ? Qt::white : Qt::black));
        testsupport::waitFor([&] { return !messages.isEmpty(); }, 1500);
    }
    ASSERT_FALSE(messages.isEmpty());
    const auto [msg, wParam, lParam] = messages.first();
    EXPECT_EQ(msg, 1034);
    EXPECT_EQ(wParam, 999);
    EXPECT_GT(lParam, 0);
}

} // namespace
