#include "detect/paper.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "detect/search.h"

namespace {

constexpr double ReachMm = 1.5;  // how far on either side of the box's side the edge is looked for
constexpr int StepLevels = 10;   // a step of this much in some channel over two pixels is an edge
constexpr int Spread = 1;        // pixels the edge may wander from its place along the side

template <platform::Layout L>
inline int StepAt(const platform::PixelBuffer& scan, int x0, int y0, int x1, int y1) {
    constexpr int C = static_cast<int>(L);
    const uint8_t* a = scan.Row(y0) + size_t(x0) * C;
    const uint8_t* b = scan.Row(y1) + size_t(x1) * C;
    if constexpr (C == 1) return std::abs(a[0] - b[0]);
    else return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

template <platform::Layout L>
double ShareIn(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi) {
    const bool row = side < 2;
    const int out = side == 0 || side == 2 ? -1 : 1;
    const int line = side == 0 ? top : side == 1 ? bottom - 1 : side == 2 ? left : right - 1;
    const int from = row ? left : top, to = row ? right : bottom;
    const int inset = (to - from) / 10;
    const int a0 = std::max(0, from + inset), a1 = std::min(row ? scan.width : scan.height, to - inset);
    const int reach = MmToPixels(ReachMm, dpi) + 2;
    const int lines = row ? scan.height : scan.width;
    if (a1 - a0 < 8) return 0;
    const int step = std::max(1, (a1 - a0) / 300);
    // Scanners blur an edge over a few pixels at high resolutions: the step
    // is measured across a quarter of a millimetre or so.
    const int k = std::max(1, dpi / 150);
    // Where along the side the strongest step lies at each position, by
    // offset from the side.
    struct Hit {
        int a, d;
    };
    std::vector<Hit> hits;
    hits.reserve(size_t((a1 - a0) / step + 1));
    int looked = 0;
    for (int a = a0; a < a1; a += step) {
        ++looked;
        int best = 0, bestD = 0;
        for (int d = -reach; d <= reach; ++d) {
            const int p = line + out * d;
            if (p - k < 0 || p + k >= lines) continue;
            const int s = row ? StepAt<L>(scan, a, p - k, a, p + k) : StepAt<L>(scan, p - k, a, p + k, a);
            if (s > best) best = s, bestD = d;
        }
        if (best >= StepLevels) hits.push_back(Hit{a, bestD});
    }
    if (looked == 0 || hits.size() < 2) return 0;
    // The straight line (a print lies a little tilted) through the most of
    // them: tried through pairs of positions from the side's two ends.
    const size_t n = hits.size(), third = std::max<size_t>(1, n / 3);
    const size_t every = std::max<size_t>(1, third / 24);
    const int spread = std::max(Spread, k / 2);
    int most = 0;
    for (size_t i = 0; i < third; i += every)
        for (size_t j = n - third; j < n; j += every) {
            if (hits[j].a == hits[i].a) continue;
            const double slope = double(hits[j].d - hits[i].d) / double(hits[j].a - hits[i].a);
            int on = 0;
            for (const Hit& h : hits) on += std::abs(double(h.d) - (hits[i].d + slope * (h.a - hits[i].a))) <= spread;
            most = std::max(most, on);
        }
    return double(most) / double(looked);
}

}  // namespace

double PaperEdgeShare(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi) {
    return platform::ByLayout<double>(
        scan, [&](auto l) { return ShareIn<decltype(l)::value>(scan, left, top, right, bottom, side, dpi); });
}
