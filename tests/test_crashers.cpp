// Replays every input in tests/crashers/ (each one a fixed crash or a
// regression input for the fuzz targets) through the same checks the fuzz
// targets make, without libFuzzer. Names start with the target: png_, jpeg_,
// tiff_, grow_.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "detect/detect.h"
#include "fuzz/fuzz_file.h"
#include "fuzz/fuzz_grow_input.h"
#include "platform/codecs.h"
#include "tests/support.h"

namespace {

TEST(Crashers, ReplayWithoutHarm) {
    const char* source = std::getenv("SCANCUT_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(source) + "/tests/crashers")) {
        const std::string name = entry.path().filename().string();
        const std::string bytes = testing_support::ReadWholeFile(entry.path().string());
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        SCOPED_TRACE(name);
        if (name.rfind("png_", 0) == 0 || name.rfind("jpeg_", 0) == 0) {
            std::string why;
            auto scan = name[0] == 'p' ? platform::ReadPng(entry.path().string(), &why)
                                       : platform::ReadJpeg(entry.path().string(), &why);
            if (scan) fuzzing::TouchAll(*scan);
            else EXPECT_FALSE(why.empty()) << "a refused file names its reason";
            ++replayed;
        } else if (name.rfind("tiff_", 0) == 0) {
            // With the fuzz target's limit on buffers: a strip its header
            // makes larger than that is refused before libtiff allocates it.
            platform::SetMaxPixelBufferBytes(size_t(64) << 20);
            std::string why;
            auto scan = platform::ReadTiff(entry.path().string(), &why);
            platform::SetMaxPixelBufferBytes(0);
            if (scan) {
                fuzzing::TouchAll(*scan);
            } else {
                EXPECT_FALSE(why.empty()) << "a refused file names its reason";
            }
            if (name == "tiff_huge_strip.tif") {
                EXPECT_NE(why.find("too large"), std::string::npos) << why;
            }
            ++replayed;
        } else if (name.rfind("grow_", 0) == 0) {
            fuzzing::GrowInput in;
            ASSERT_TRUE(fuzzing::DecodeGrowInput(data, bytes.size(), &in));
            const GrownBox box = GrowBox(*in.scan, in.x, in.y, in.r, in.g, in.b);
            EXPECT_GE(box.left, 0);
            EXPECT_GE(box.top, 0);
            EXPECT_LE(box.right, in.scan->width);
            EXPECT_LE(box.bottom, in.scan->height);
            ++replayed;
        }
    }
    EXPECT_GT(replayed, 0);
}

}  // namespace
