#include "FFmpegUtil.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>

#include <pthread.h>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/log.h>
}

namespace platform::capture {

namespace {

std::mutex logMutex;

void logCallback(void *avcl, int level, const char *fmt, va_list vl)
{
    if (level > av_log_get_level())
        return;
    char line[1024];
    int printPrefix = 1;
    av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &printPrefix);
    std::lock_guard<std::mutex> lock(logMutex);
    std::fputs(line, stderr);
}

} // namespace

void initFFmpeg()
{
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(logCallback);
        avdevice_register_all();
    });
}

QString avErrorText(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return QString::fromLocal8Bit(buf);
}

SharedFrame shareFrame(AVFrame *frame)
{
    return SharedFrame(frame, [](const AVFrame *f) {
        AVFrame *p = const_cast<AVFrame *>(f);
        av_frame_free(&p);
    });
}

namespace {

constexpr std::size_t BUFFER_ALIGN = 64;

std::size_t alignUp(std::size_t v) { return (v + BUFFER_ALIGN - 1) / BUFFER_ALIGN * BUFFER_ALIGN; }

// One pool per buffer size; a station has a handful of picture sizes. The pools live as
// long as the process: a buffer still held at exit is simply not given back. A pool keeps
// what it once held, so their number is bounded: sizes past the bound (a source whose
// size keeps changing) get buffers of their own, freed when let go.
constexpr std::size_t MAX_POOLS = 32;
struct Pools {
    std::mutex mutex;
    std::map<std::size_t, AVBufferPool *> bySize;
};

Pools &pools()
{
    static Pools *p = new Pools;
    return *p;
}

} // namespace

AVBufferRef *pooledBuffer(std::size_t bytes)
{
    if (bytes == 0 || bytes > std::size_t(INT_MAX))
        return nullptr;
    bytes = alignUp(bytes);
    AVBufferPool *pool = nullptr;
    {
        Pools &p = pools();
        std::lock_guard<std::mutex> lock(p.mutex);
        auto it = p.bySize.find(bytes);
        if (it == p.bySize.end() && p.bySize.size() < MAX_POOLS)
            it = p.bySize.emplace(bytes, av_buffer_pool_init(bytes, av_buffer_alloc)).first; // aligned as av_malloc
        if (it != p.bySize.end())
            pool = it->second;
    }
    return pool ? av_buffer_pool_get(pool) : av_buffer_alloc(bytes);
}

FramePtr allocYuvFrame(int width, int height)
{
    if (width <= 0 || height <= 0 || width > 32768 || height > 32768)
        return nullptr;
    FramePtr f(av_frame_alloc());
    if (!f)
        return nullptr;
    f->format = AV_PIX_FMT_YUV420P;
    f->width = width;
    f->height = height;
    // Rows padded to whole vectors, and room past the last row for the readers that
    // fetch whole vectors (as av_frame_get_buffer leaves).
    const std::size_t cw = std::size_t(width + 1) / 2, ch = std::size_t(height + 1) / 2;
    const std::size_t ly = alignUp(std::size_t(width)), lc = alignUp(cw);
    const std::size_t ySize = ly * std::size_t(height), cSize = lc * ch;
    AVBufferRef *buf = pooledBuffer(ySize + 2 * cSize + AV_INPUT_BUFFER_PADDING_SIZE + BUFFER_ALIGN);
    if (!buf)
        return nullptr;
    f->buf[0] = buf;
    f->data[0] = buf->data;
    f->data[1] = buf->data + ySize;
    f->data[2] = buf->data + ySize + cSize;
    f->linesize[0] = int(ly);
    f->linesize[1] = f->linesize[2] = int(lc);
    f->extended_data = f->data;
    return f;
}

bool makeWritable(FramePtr &frame)
{
    if (!frame)
        return false;
    if (av_frame_is_writable(frame.get()))
        return true;
    if (frame->format != AV_PIX_FMT_YUV420P)
        return av_frame_make_writable(frame.get()) >= 0;
    FramePtr own = allocYuvFrame(frame->width, frame->height);
    if (!own || av_frame_copy(own.get(), frame.get()) < 0 || av_frame_copy_props(own.get(), frame.get()) < 0)
        return false;
    frame = std::move(own);
    return true;
}

QByteArray ffmpegVideoEncoder(const QByteArray &entry)
{
    return entry == XVID_ENTRY ? QByteArrayLiteral("mpeg4") : entry;
}

namespace {

// A reader-writer lock whose waiting writers keep new readers out.
pthread_rwlock_t *xvidLock()
{
    static pthread_rwlock_t *lock = [] {
        static pthread_rwlock_t l;
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&l, &attr);
        pthread_rwlockattr_destroy(&attr);
        return &l;
    }();
    return lock;
}

} // namespace

XvidGate::XvidGate(Mode mode, bool engaged) : engaged_(engaged)
{
    if (!engaged_)
        return;
    if (mode == Creating)
        pthread_rwlock_wrlock(xvidLock());
    else
        pthread_rwlock_rdlock(xvidLock());
}

XvidGate::~XvidGate()
{
    if (engaged_)
        pthread_rwlock_unlock(xvidLock());
}

} // namespace platform::capture
