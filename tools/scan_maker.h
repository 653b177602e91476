// Synthetic scans for the demo folder, the tests and the benchmarks: flat
// light background with slight noise, and photo-like pictures (gradients,
// shapes, texture) whose pixels all differ clearly from the background.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/pixels.h"

namespace scanmaker {

struct Photo {
    int left, top, width, height;  // scan pixels; the photo covers left..left+width-1
    uint32_t seed;                  // picks the picture's colours and shapes
};

struct Background {
    int r = 238, g = 236, b = 230;
    int noise = 4;  // ± per channel, well inside the 32 tolerance
};

platform::PixelBufferPtr MakeScan(int width, int height, platform::Layout layout,
                                  const std::vector<Photo>& photos, const Background& bg = {});

// The ARGB value MakeScan gives photo pixel (x, y) of a photo (x, y relative
// to its top-left corner), before any layout conversion.
uint32_t PhotoPixel(const Photo& photo, int x, int y);

// Four photos covering about half of an A4-like page of width × height.
std::vector<Photo> FourPhotos(int width, int height);

}  // namespace scanmaker
