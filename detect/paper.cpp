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
    const int step = std::max(1, (a1 - a0) / 150);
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
    // Fewer steps than the share asks for: no line through them can give it.
    if (double(hits.size()) < PaperEdgeHolds * double(looked)) return double(hits.size()) / double(looked);
    // The straight line (a print lies a little tilted) through the most of
    // them: tried through pairs of positions from the side's two ends.
    const size_t n = hits.size(), third = std::max<size_t>(1, n / 3);
    const size_t every = std::max<size_t>(1, third / 16);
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

// Sum of the three channels (or three times grey) at (x, y).
template <platform::Layout L>
inline int Sum(const platform::PixelBuffer& scan, int x, int y) {
    constexpr int C = static_cast<int>(L);
    const uint8_t* p = scan.Row(y) + size_t(x) * C;
    if constexpr (C == 1) return 3 * p[0];
    else return p[0] + p[1] + p[2];
}

constexpr int DipLevels = 36;         // of the three channels together: a shadow's darkening
constexpr double DipWidthMm = 0.8;    // a shadow is narrower than this
constexpr double BeyondEndsMm = 3.0;  // past the side's ends, where a print's shadow stops

template <platform::Layout L>
int ShadowIn(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi, double reachMm,
             const std::vector<std::array<int, 4>>& others) {
    const bool row = side < 2;
    const int out = side == 0 || side == 2 ? -1 : 1;
    const int line = side == 0 ? top : side == 1 ? bottom - 1 : side == 2 ? left : right - 1;
    const int from = row ? left : top, to = row ? right : bottom;
    const int length = row ? scan.width : scan.height, lines = row ? scan.height : scan.width;
    const int w = MmToPixels(DipWidthMm, dpi) + 1;
    const int reach = MmToPixels(reachMm, dpi);
    // The nearest offset beyond the side at which position a shows a dip
    // (darker than the page w on either side), or -1.
    auto dipAt = [&](int a, int d) {
        const int p = line + out * d;
        if (p - w < 0 || p + w >= lines) return false;
        auto v = [&](int q) { return row ? Sum<L>(scan, a, q) : Sum<L>(scan, q, a); };
        const int here = v(p);
        return v(p - w) - here >= DipLevels && v(p + w) - here >= DipLevels;
    };
    const int inset = (to - from) / 10;
    const int a0 = std::max(0, from + inset), a1 = std::min(length, to - inset);
    if (a1 - a0 < 8) return NoShadow;
    const int step = std::max(1, (a1 - a0) / 120);
    std::vector<int> first;
    int looked = 0;
    for (int a = a0; a < a1; a += step) {
        ++looked;
        for (int d = 1; d <= reach; ++d)
            if (dipAt(a, d)) {
                first.push_back(d);
                break;
            }
    }
    if (first.empty()) return NoShadow;
    // The offset most positions agree on (a print lies square to within a
    // pixel or two over its side at the search's scale).
    std::vector<int> count(size_t(reach + w + 3), 0);
    for (const int d : first) ++count[size_t(d + w + 1)];
    int best = 0, bestN = 0;
    for (int d = -w; d <= reach; ++d) {
        const int n = count[size_t(d + w)] + count[size_t(d + w + 1)] + count[size_t(d + w + 2)];
        if (n > bestN) best = d, bestN = n;
    }
    if (double(bestN) < PaperEdgeHolds * double(looked)) return NoShadow;
    // A line that goes on past the side's ends is the lid's or the glass's,
    // or another print's, not this print's shadow.
    // The box may hold only the picture: the line runs on along the white
    // border at its ends, up to the border's width.
    const int past = MmToPixels(BeyondEndsMm, dpi), skip = MmToPixels(1.0, dpi) + best + reach;
    int beyond = 0, checked = 0;
    for (const int a : {from - skip - past, to + skip}) {
        for (int e = a; e < a + past; e += std::max(1, past / 12)) {
            if (e < 0 || e >= length) continue;
            bool theirs = false;  // beside another print: its own shadow may run on there
            for (const auto& o : others) theirs |= row ? e >= o[0] - reach && e < o[2] + reach : e >= o[1] - reach && e < o[3] + reach;
            if (theirs) continue;
            ++checked;
            beyond += dipAt(e, best - 1) || dipAt(e, best) || dipAt(e, best + 1);
        }
    }
    if (checked > 0 && beyond * 3 >= checked) return NoShadow;
    return best;
}

}  // namespace

int ShadowBeyond(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi,
                 double reachMm, const std::vector<std::array<int, 4>>& others) {
    return platform::ByLayout<int>(scan, [&](auto l) {
        return ShadowIn<decltype(l)::value>(scan, left, top, right, bottom, side, dpi, reachMm, others);
    });
}

double PaperEdgeShare(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi) {
    return platform::ByLayout<double>(
        scan, [&](auto l) { return ShareIn<decltype(l)::value>(scan, left, top, right, bottom, side, dpi); });
}
