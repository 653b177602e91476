// Turns fuzz bytes into a small scan, a background colour and a seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/pixels.h"

namespace fuzzing {

struct GrowInput {
    platform::PixelBufferPtr scan;
    int x = 0, y = 0, r = 0, g = 0, b = 0;
};

// Layout of the bytes: width-1 (mod 96), height-1 (mod 96), layout, seed x
// and y (taken modulo W+1 and H+1; 255 in both means the point
// (-100, -100)), background R, G, B, then pixel bytes, repeated cyclically
// (a short input gives a patterned scan; no bytes give a plain one).
inline bool DecodeGrowInput(const uint8_t* data, size_t size, GrowInput* in) {
    if (size < 8) return false;
    const int w = 1 + data[0] % 96, h = 1 + data[1] % 96;
    static const platform::Layout kLayouts[3] = {platform::Layout::Grey, platform::Layout::Rgb,
                                                  platform::Layout::Rgba};
    in->scan = platform::CreatePixelBuffer(w, h, kLayouts[data[2] % 3]);
    if (!in->scan) return false;
    if (data[3] == 255 && data[4] == 255) {
        in->x = in->y = -100;
    } else {
        in->x = data[3] % (w + 1);
        in->y = data[4] % (h + 1);
    }
    in->r = data[5], in->g = data[6], in->b = data[7];
    const uint8_t* pixels = data + 8;
    const size_t n = size - 8;
    for (int row = 0; row < h; ++row) {
        uint8_t* out = in->scan->Row(row);
        for (size_t i = 0; i < in->scan->stride; ++i)
            out[i] = n ? pixels[(size_t(row) * in->scan->stride + i) % n] : 0;
    }
    return true;
}

}  // namespace fuzzing
