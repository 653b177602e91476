// The boxes the grid search finds on a scan, in slot order, for the tests and
// benchmarks that need a print's box as the program would have it.
#pragma once

#include <cstdint>
#include <vector>

#include "detect/detect.h"
#include "output/output.h"
#include "platform/status.h"

namespace scanmaker {

inline std::vector<PhotoBox> GridBoxes(const platform::PixelBuffer& scan, const Background& bg) {
    RegionTable regions;
    platform::QuietStatus quiet;
    GridSearch(scan, bg, regions, quiet);
    std::vector<PhotoBox> boxes;
    for (const Box& b : regions.UsedBoxes()) boxes.push_back(PhotoBox{b.left, b.top, b.right, b.bottom, b.orientation});
    return boxes;
}

// The share of a picture's pixels that the detection would take for page
// (a straightened photo's wedges).
inline double PageShare(const platform::PixelBuffer& picture, const Background& bg) {
    int64_t page = 0;
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
            // The photo's R, G, B bytes, in the order the test reads them.
            const uint32_t p = platform::ReadArgb(picture, x, y);
            const uint8_t rgb[3] = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
            page += !platform::FarFromPage<3>(rgb, bg.r, bg.g, bg.b);
        }
    return double(page) / (double(picture.width) * double(picture.height));
}

}  // namespace scanmaker
