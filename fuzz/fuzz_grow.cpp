// Region growing on arbitrary small pixel buffers: whatever the pixels, the
// seed (on the scan or the "beyond the preview" point) and the background,
// growth reads only inside the scan and ends with a box inside it.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "detect/detect.h"
#include "fuzz/fuzz_grow_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::GrowInput in;
    if (!fuzzing::DecodeGrowInput(data, size, &in)) return 0;
    const GrownBox box = GrowBox(*in.scan, in.x, in.y, in.r, in.g, in.b);
    if (in.x == -100) {
        if (box.left != 0 || box.top != 0 || box.right != -67 || box.bottom != -67) std::abort();
        return 0;
    }
    const int w = in.scan->width, h = in.scan->height;
    if (box.left < 0 || box.top < 0 || box.right > w || box.bottom > h) std::abort();
    // Sides only move outward: the box holds the square 33 pixels around the
    // seed as far as the borders allow.
    if (box.left > std::max(in.x - 33, 0) || box.top > std::max(in.y - 33, 0) ||
        box.right < std::min(in.x + 33, w) || box.bottom < std::min(in.y + 33, h))
        std::abort();
    return 0;
}
