// Large pixel buffers keep their mappings for the next buffers of a similar
// size; what stays mapped must never hold memory twice over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/pixels.h"

namespace {

using platform::Layout;
using platform::PixelBufferPtr;

constexpr long kMiB = 1024 * 1024;

long ResidentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// A grey buffer of `mib` MiB with every byte written.
PixelBufferPtr Touched(int mib) {
    PixelBufferPtr b = platform::CreatePixelBuffer(1024, mib * 1024, Layout::Grey);
    if (b) std::memset(b->data, 0x5A, b->bytes);
    return b;
}

}  // namespace

TEST(PixelBuffers, FreedMappingsAreReusedButNeverHeldTwice) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow of each written byte counts as resident";
#endif
    ASSERT_GT(ResidentBytes(), 0);
    Touched(32).reset();
    const long withSpare = ResidentBytes();

    // A buffer of the same size takes the kept mapping: nothing new resident.
    PixelBufferPtr same = Touched(32);
    ASSERT_NE(same, nullptr);
    EXPECT_LT(ResidentBytes(), withSpare + 8 * kMiB);
    same.reset();

    // A much larger one cannot use it; the smaller spare is let go first
    // instead of staying resident beside it (32 + 96 would be held).
    PixelBufferPtr larger = Touched(96);
    ASSERT_NE(larger, nullptr);
    EXPECT_LT(ResidentBytes(), withSpare + 80 * kMiB);
    for (size_t i = 0; i < larger->bytes; i += 4096) ASSERT_EQ(larger->data[i], 0x5A);
    larger.reset();

    // A much smaller one does not take the large spare: it maps its own,
    // and the large spare stays for the next large buffer.
    PixelBufferPtr small = Touched(8);
    const long withSmall = ResidentBytes();
    PixelBufferPtr again = Touched(96);
    ASSERT_TRUE(small && again);
    EXPECT_LT(ResidentBytes(), withSmall + 8 * kMiB);
}
