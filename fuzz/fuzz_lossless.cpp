// Arbitrary bytes through the lossless cut and the metadata copy: the first
// eight bytes choose a box and its turn, the rest is the scan's file; the
// file's bytes also serve as a scan's EXIF and XMP blocks. Nothing may
// crash, hang or touch memory it does not own; a cut either comes out or
// says why.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_file.h"
#include "platform/codecs.h"
#include "platform/lossless.h"
#include "platform/tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    auto word = [&](int k) { return int(data[2 * k]) | int(data[2 * k + 1] & 0x0F) << 8; };
    platform::LosslessCut cut{word(0), word(1), word(0) + word(2) + 1, word(1) + word(3) + 1, data[7] >> 6};
    const std::string path = fuzzing::WriteInput(data + 8, size - 8, "jpg");
    platform::LosslessSource source;
    std::string why;
    platform::ImageMetadata meta;
    meta.exif.assign(data + 8, data + size);
    meta.xmp.assign(reinterpret_cast<const char*>(data) + 8, size - 8);
    std::vector<std::string> notes;
    platform::FitTagsToPhoto(&meta, cut.right - cut.left, cut.bottom - cut.top, "1987-06", true, &notes);
    if (!platform::OpenLosslessSource(path, {}, &source, &why)) return 0;
    if (source.width > 4096 || source.height > 4096) return 0;  // keep each run short
    for (platform::LosslessPhoto& p : platform::CutLosslessly(source, {cut}, false)) {
        if (!p.ok) continue;
        platform::InsertSegments(&p.jpeg, meta);
        volatile uint8_t sum = 0;
        for (uint8_t b : p.jpeg) sum = uint8_t(sum + b);
    }
    return 0;
}
