#include "Engine.h"

#include "common/CameraProfile.h"
#include "common/Constants.h"
#include "common/FrameTaken.h"
#include "common/ParseInt.h"
#include "platform/BlockNames.h"

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

namespace kinetra {

TFormMain::TFormMain(QObject *parent)
    : QObject(parent), motionQueue_(qm::MAIN_WINDOW_TITLE, MotionQueueCapacity)
{
    setObjectName(QStringLiteral("FormMain"));
    windowTitle_ = QStringLiteral("FormMain");
    L_MotionVal = QStringLiteral("Kinetra Ready");

    T_Fread.setObjectName(QStringLiteral("T_Fread"));
    Timer1.setObjectName(QStringLiteral("Timer1"));
    T_Fread.setInterval(200);
    // Quillmoor's frame store writes at its 100 ms ticks, and Qt lays such ticks of every
    // process on the clock's whole tenths of a second. A frame tick there would read the
    // block while it is being rewritten, at nearly every tick; this one runs exactly,
    // halfway between them (see start()).
    T_Fread.setTimerType(Qt::PreciseTimer);
    Timer1.setInterval(5000);
    connect(&T_Fread, &QTimer::timeout, this, &TFormMain::T_FreadTimer);
    connect(&Timer1, &QTimer::timeout, this, &TFormMain::Timer1Timer);
    connect(&window_, &platform::WindowIdentity::closeRequested, this, [] { QCoreApplication::quit(); });
    applyProgramSettings(MD);
    MD.OnMotionDetect = [this](TVLMotionDetect &, int maxValue, CellPoint cell) { MDMotionDetect(maxValue, cell); };
}

TFormMain::~TFormMain()
{
    // When Quillmoor could not take every message at once, the count of each fate.
    if (motionQueue_.delayed() > 0) {
        const auto count = [](uint64_t v) { return static_cast<unsigned long long>(v); };
        std::fprintf(stderr, "kinetra %s: %llu motion messages: %llu sent late, %llu dropped, %llu undelivered\n",
                     qPrintable(CamNum), count(motionQueue_.posted()),
                     count(motionQueue_.delayed() - motionQueue_.dropped() - motionQueue_.pending()),
                     count(motionQueue_.dropped()), count(motionQueue_.pending()));
        std::fflush(stderr);
    }
    lookUpBlocks();
    releaseBlocks();
}

int TFormMain::start(const QStringList &arguments, const QString &appDir, QString *error)
{
    const QString arg = arguments.value(1);
    const auto n = qm::parseInt(arg);
    if (!n) {
        *error = arguments.size() < 2 ? QStringLiteral("no channel number given")
                                      : QStringLiteral("\"%1\" is not a channel number").arg(arg);
        return 2;
    }
    CamNum = arg;
    channel_ = *n;
    windowTitle_ = qm::engineWindowTitle(CamNum);

    QString why;
    if (!window_.claim(qm::engineWindowTitle(CamNum), &why)) {
        *error = QStringLiteral("cannot take the window \"%1\": %2").arg(qm::engineWindowTitle(CamNum), why);
        return 1;
    }

    AppPath = appDir.endsWith(QLatin1Char('/')) ? appDir : appDir + QLatin1Char('/');
    ProfilePath = AppPath + QStringLiteral("Profile/");
    lookUpBlocks();
    mapBlocks();

    FormCreate();
    // The first frame tick at the next half of a tenth of a second on the monotonic clock
    // (Qt's timers' clock), the next ones every 200 ms from there.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    const int toHalfTenth = int((150 - now % 100) % 100);
    QTimer::singleShot(toHalfTenth, Qt::PreciseTimer, this, [this] {
        T_Fread.start();
        T_FreadTimer();
    });
    Timer1.start();
    return 0;
}

void TFormMain::FormCreate()
{
    // The grid weights are read once, here: a profile saved later takes effect when the
    // engine is next started. A missing or unreadable profile leaves every weight at 7.
    qm::loadCameraProfile(qm::cameraProfilePath(ProfilePath, CamNum), &Profile);
    TVLMotionGrid &grid = MD.MotionGrid();
    const int cols = int(grid.Cols());
    const int rows = int(grid.Rows());
    for (int col = 0; col < cols; ++col)
        for (int row = 0; row < rows; ++row)
            grid.SetItem(col, row, qm::engineGridWeight(Profile, col, row));
}

bool TFormMain::lookUpBlocks()
{
    // Quillmoor makes the channel's blocks under names of its own for each run and lists
    // them in the private runtime folder; nothing here ever takes a name that another
    // account could have made first. No list, or none for this channel (an argument that
    // Quillmoor never passes, such as "05"), means no blocks.
    const QMap<QString, QString> published = platform::publishedBlockNames();
    const QString frame = published.value(qm::frameBlockName(CamNum));
    const QString size = published.value(qm::frameSizeBlockName(CamNum));
    const QString taken = published.value(qm::frameTakenBlockName(CamNum));
    const bool changed = frame != FrameMapName || size != FrameSizeMapName || taken != FrameTakenMapName;
    FrameMapName = frame;
    FrameSizeMapName = size;
    FrameTakenMapName = taken;
    return changed;
}

void TFormMain::mapBlocks()
{
    if (FrameMapName.isEmpty() || FrameSizeMapName.isEmpty()) {
        reportError(QStringLiteral("no frame blocks are listed for this channel; waiting for Quillmoor"));
        return;
    }
    mappedFrame_ = FrameMapName;
    mappedSize_ = FrameSizeMapName;
    mappedTaken_ = FrameTakenMapName;
    hFrameMap = platform::OpenSharedMemory(FrameMapName, qm::FRAME_BLOCK_SIZE, &FrameView);
    hFrameSizeMap = platform::OpenSharedMemory(FrameSizeMapName, qm::FRAME_SIZE_BLOCK_SIZE, &FrameSizeView);
    hFrameTakenMap = platform::OpenSharedMemory(FrameTakenMapName, qm::FRAME_TAKEN_BLOCK_SIZE, &FrameTakenView);
    if (!FrameView || !FrameSizeView)
        reportError(QStringLiteral("the frame blocks %1 and %2 cannot be mapped; no frame will be read")
                        .arg(FrameMapName, FrameSizeMapName));
    else if (!FrameTakenView)
        reportError(QStringLiteral("the block %1 cannot be mapped; Quillmoor will take this engine for hung")
                        .arg(FrameTakenMapName));
    else
        lastError_.clear();
}

void TFormMain::releaseBlocks()
{
    // The blocks are Quillmoor's to remove. Those that it no longer lists (as last looked
    // up) belong to a run that ended without removing them (a crash): they go when nobody
    // else maps them.
    using platform::ReleaseMode;
    const bool stillListed =
        mappedFrame_ == FrameMapName && mappedSize_ == FrameSizeMapName && mappedTaken_ == FrameTakenMapName;
    const ReleaseMode mode = stillListed ? ReleaseMode::KeepName : ReleaseMode::UnlinkIfUnused;
    if (hFrameTakenMap)
        platform::releaseSharedMemory(mappedTaken_, hFrameTakenMap, FrameTakenView, qm::FRAME_TAKEN_BLOCK_SIZE, mode);
    if (hFrameSizeMap)
        platform::releaseSharedMemory(mappedSize_, hFrameSizeMap, FrameSizeView, qm::FRAME_SIZE_BLOCK_SIZE, mode);
    if (hFrameMap)
        platform::releaseSharedMemory(mappedFrame_, hFrameMap, FrameView, qm::FRAME_BLOCK_SIZE, mode);
    FrameView = FrameSizeView = FrameTakenView = nullptr;
    hFrameMap = hFrameSizeMap = hFrameTakenMap = 0;
    mappedFrame_.clear();
    mappedSize_.clear();
    mappedTaken_.clear();
}

void TFormMain::forgetPicture()
{
    // Switching the detector off and on drops the frame it compares the next one with.
    MD.SetEnabled(false);
    MD.SetEnabled(true);
    havePicture_ = false;
}

void TFormMain::T_FreadTimer()
{
    // Motion messages that Quillmoor could not take before go first, in order.
    if (motionQueue_.flush())
        dropping_ = false;

    // Each run of Quillmoor makes new blocks and lists them; one that ended removed its
    // blocks and its list. Follow the list, and forget the previous picture when the
    // blocks change (it belongs to the old run). Blocks of the list that are not there
    // (yet) are looked for again at the next tick.
    const bool listChanged = lookUpBlocks();
    const bool gone = FrameView && FrameSizeView
                      && (!platform::sharedMemoryIsCurrent(mappedSize_, hFrameSizeMap)
                          || !platform::sharedMemoryIsCurrent(mappedFrame_, hFrameMap)
                          || (FrameTakenView && !platform::sharedMemoryIsCurrent(mappedTaken_, hFrameTakenMap)));
    if (listChanged || gone || ((!FrameView || !FrameSizeView) && !FrameMapName.isEmpty())) {
        releaseBlocks();
        mapBlocks();
        forgetPicture();
    }
    if (!FrameView || !FrameSizeView)
        return;
    // However the tick ends, once it has read the blocks (and run the detector) it counts
    // as done: an engine stuck anywhere in here, or not running at all, stops the count.
    struct TickDone {
        void *view;
        ~TickDone() { qm::noteFrameTaken(view); }
    } done{FrameTakenView};
    // The size text: decimal digits, at most the block's 7 characters, ending at a NUL
    // or at the end of the block. It is read before the picture: the writer stores the
    // picture first and its size last.
    char text[qm::FRAME_SIZE_BLOCK_SIZE];
    std::memcpy(text, FrameSizeView, sizeof text);
    std::size_t size = 0;
    std::size_t len = 0;
    bool number = true;
    for (; len < sizeof text && text[len] != '\0'; ++len) {
        if (text[len] < '0' || text[len] > '9') {
            number = false;
            break;
        }
        size = size * 10 + std::size_t(text[len] - '0');
    }
    if (!number || len == 0 || size == 0) {
        // No picture: nothing goes to the detector. When the block says "no picture" on
        // two ticks in a row (a writer that marks a picture being replaced does so for
        // moments only), the picture is really gone, as when Quillmoor starts again and
        // clears the blocks: the detector forgets the picture it held, so the next one
        // only primes it instead of being compared with one from before the gap.
        L_MotionVal = QStringLiteral("Loading picture ...0 byes.");
        havePicture_ = false;
        if (number && ++emptyTicks_ == 2)
            forgetPicture();
        return;
    }
    emptyTicks_ = 0;
    if (size > qm::FRAME_BLOCK_SIZE)
        return; // more than the block holds: this tick is skipped

    // A picture of 24 bits goes to the detector straight from the block: the detector's
    // first step makes grey rows of its own of it, a pass as short as a copy would be,
    // and Quillmoor writes the block halfway between these ticks (see the constructor).
    // Any other picture is read into the engine's own copy first. The header is checked
    // field by field either way, so a torn or garbage image is passed over: the previous
    // picture stays, and examining it again would show no change, so nothing is sent.
    const auto *block = static_cast<const uint8_t *>(FrameView);
    qm::BmpLayout bmp;
    if (!qm::layBmp(block, size, &bmp)) {
        if (havePicture_)
            L_MotionVal = QStringLiteral("Detecting motion ...");
        return;
    }
    if (bmp.bytesPerPixel != 3)
        qm::copyBmp(bmp, &picture_);
    havePicture_ = true;
    const ImageView frame = bmp.bytesPerPixel == 3
                                ? ImageView{bmp.width, bmp.height, PixelFormat::Bgr24, bmp.top, bmp.stride}
                                : ImageView{picture_.width, picture_.height, PixelFormat::Bgr24,
                                            picture_.pixels.data(), picture_.stride()};
    L_MotionVal = QStringLiteral("Detecting motion ...");
    try {
        MD.ReceiveFrame(frame);
    } catch (const std::exception &e) {
        reportError(QStringLiteral("motion detector: %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

void TFormMain::MDMotionDetect(int maxValue, CellPoint cell)
{
    const auto wParam = static_cast<int32_t>(static_cast<uint32_t>(channel_) + uint32_t(qm::MOTION_WPARAM_BASE));
    // A post that fails (Quillmoor stopped for a moment, its queue full) is kept and sent
    // again at the next tick; when the queue is full the oldest message is dropped.
    const uint64_t droppedBefore = motionQueue_.dropped();
    motionQueue_.post(qm::WM_CAM_MOTION, wParam, maxValue);
    if (motionQueue_.dropped() > droppedBefore && !dropping_) {
        dropping_ = true;
        std::fprintf(stderr, "kinetra %s: Quillmoor takes no motion messages; the oldest are being dropped\n",
                     qPrintable(CamNum));
        std::fflush(stderr);
    }
    L_MotionVal = QStringLiteral("Target motion: %1\nTarget X: %2\nTarget Y: %3").arg(maxValue).arg(cell.X).arg(cell.Y);
}

void TFormMain::Timer1Timer()
{
    if (!platform::WindowIdentity::find(qm::MAIN_WINDOW_TITLE))
        QCoreApplication::quit();
}

void TFormMain::reportError(const QString &text)
{
    // The same error on every tick is reported once.
    if (text == lastError_)
        return;
    lastError_ = text;
    std::fprintf(stderr, "kinetra %s: %s\n", qPrintable(CamNum), qPrintable(text));
    std::fflush(stderr);
}

} // namespace kinetra
