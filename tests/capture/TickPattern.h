#pragma once
// A recording written tick by tick through the AVI writer, for tests of files whose ticks
// without a new picture are repeats (empty chunks).
#include "platform/capture/AviWriter.h"

#include <gtest/gtest.h>

#include <cstring>

namespace capturetest {

// The grey level of the picture a digit of a pattern stands for.
inline int patternGrey(int digit) { return 20 + 20 * digit; }

// A 160 x 120 recording at 15 frames/s: each digit '0'..'9' of `pattern` encodes a grey
// picture (patternGrey) at the next tick, each '.' lets a tick repeat the picture before.
// Use inside ASSERT_NO_FATAL_FAILURE.
inline void writeTickPattern(const QString &file, const char *pattern, const QByteArray &encoder = platform::capture::XVID_ENTRY)
{
    using namespace platform::capture;
    RecordSettings s;
    s.videoEncoder = encoder;
    s.size = QSize(160, 120);
    AviWriter w;
    QString error;
    ASSERT_TRUE(w.open(file, s, &error)) << error.toStdString();
    int ticks = 0;
    for (const char *c = pattern; *c; ++c) {
        if (*c == '.') {
            w.repeatVideo(1);
            ticks += ticks > 0; // nothing to repeat before the first picture
            continue;
        }
        FramePtr f = allocYuvFrame(160, 120);
        ASSERT_TRUE(f);
        for (int plane = 0; plane < 3; ++plane)
            for (int y = 0; y < (plane ? 60 : 120); ++y)
                memset(f->data[plane] + y * f->linesize[plane], plane ? 128 : patternGrey(*c - '0'), plane ? 80 : 160);
        ASSERT_TRUE(w.writeVideo(f.get())) << w.lastError().toStdString();
        ++ticks;
    }
    EXPECT_EQ(w.videoTicks(), ticks);
    ASSERT_TRUE(w.close(&error)) << error.toStdString();
}

} // namespace capturetest
