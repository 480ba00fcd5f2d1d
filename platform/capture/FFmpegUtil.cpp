#include "FFmpegUtil.h"

#include <cstdarg>
#include <cstdio>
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

FramePtr allocYuvFrame(int width, int height)
{
    FramePtr f(av_frame_alloc());
    if (!f)
        return nullptr;
    f->format = AV_PIX_FMT_YUV420P;
    f->width = width;
    f->height = height;
    if (av_frame_get_buffer(f.get(), 0) < 0)
        return nullptr;
    return f;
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
