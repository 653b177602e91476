// Arbitrary bytes as a TIFF file: the readers (the scan's, and the one that
// reads a 16-bit scan again for its photos), for each page the file claims,
// must give a picture or nothing, never crash, hang or touch memory they do
// not own.
#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "fuzz/fuzz_file.h"
#include "platform/codecs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::SetMaxPixelBufferBytes(size_t(64) << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzing::WriteInput(data, size, "tif");
    std::string why;
    platform::ImageMetadata meta;
    platform::PixelBufferPtr scan = platform::ReadTiff(path, &why, nullptr, &meta);
    if (scan) fuzzing::TouchAll(*scan);
    // A few pages past the first, and one past the last.
    const int pages = scan ? std::min(meta.pages, 3) + 1 : 1;
    for (int page = 1; page <= pages; ++page) {
        if (page > 1) {
            platform::PixelBufferPtr more = platform::ReadTiff(path, &why, nullptr, nullptr, page);
            if (more) fuzzing::TouchAll(*more);
        }
        platform::DeepImage deep;
        if (platform::ReadDeepTiff(path, {}, &deep, &why, page)) {
            uint32_t sum = 0;
            for (const uint16_t v : deep.samples) sum += v;
            volatile uint32_t kept = sum;  // every sample read
            (void)kept;
        }
    }
    return 0;
}
