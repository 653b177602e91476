// Arbitrary bytes as a TIFF file: the reader must give a scan or nothing,
// never crash, hang or touch memory it does not own.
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
    return 0;
}
