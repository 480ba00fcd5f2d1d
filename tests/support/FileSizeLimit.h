#pragma once
// A full disk for this process's writes: no file may grow past the limit, and a write past
// it fails with EFBIG (instead of SIGXFSZ ending the process). Child processes inherit
// the limit, so it is lifted before ffprobe or ffmpeg read a file.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace testsupport {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit r = saved_;
        r.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &r), 0);
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;
    // Room again.
    void lift()
    {
        if (!lifted_)
            setrlimit(RLIMIT_FSIZE, &saved_);
        lifted_ = true;
    }

private:
    rlimit saved_{};
    bool lifted_ = false;
};

} // namespace testsupport
