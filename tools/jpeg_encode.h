// libjpeg used directly, for the codec floors of the benchmarks and for test
// files written with settings the program itself never uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/pixels.h"

namespace scanmaker {

// Compresses `height` rows of `width` pixels, `components` bytes each (1 grey,
// 3 RGB), `stride` bytes apart, with libjpeg's defaults at `quality`,
// baseline; `fullChroma` keeps colour at full resolution instead of 4:2:0.
// The file goes into out->bytes, whose size is the room libjpeg starts with
// (so a large buffer, reused, costs no allocation); out->size is its length.
struct JpegOut {
    std::vector<unsigned char> bytes;
    size_t size = 0;
};
void CompressJpeg(const uint8_t* pixels, int width, int height, int components, size_t stride, int quality,
                  bool fullChroma, JpegOut* out);

// Decodes a JPEG file's bytes with libjpeg's defaults, one scan line at a
// time as the program reads its scans, into *out (grown when too small, so
// that a reused buffer costs no allocation); gives the bytes decoded.
size_t DecodeJpeg(const void* jpeg, size_t size, std::vector<uint8_t>* out);

// A grey or RGB pixel buffer as a JPEG file's bytes.
std::vector<unsigned char> EncodeJpeg(const platform::PixelBuffer& pixels, int quality, bool fullChroma = false);

}  // namespace scanmaker
