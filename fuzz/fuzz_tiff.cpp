// Arbitrary bytes as a TIFF file: the readers (the scan's, and the one that
// reads a 16-bit scan again for its photos) must give a picture or nothing,
// never crash, hang or touch memory they do not own.
#include <cstddef>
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
    platform::PixelBufferPtr scan = platform::ReadTiff(path, &why);
    if (scan) fuzzing::TouchAll(*scan);
    platform::DeepImage deep;
    if (platform::ReadDeepTiff(path, {}, &deep, &why)) {
        uint32_t sum = 0;
        for (const uint16_t v : deep.samples) sum += v;
        volatile uint32_t kept = sum;  // every sample read
        (void)kept;
    }
    return 0;
}
