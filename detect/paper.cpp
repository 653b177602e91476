#include "detect/paper.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "detect/search.h"

#include <opencv2/imgproc.hpp>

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

// Where along a side an edge (or a shadow) showed: position a along the
// side, offset d from it.
struct Hit {
    int a, d;
};

// A straight line d = d0 + slope (a - a0) through hits along a side, and how
// many of them lie within its reach.
struct HitLine {
    int on = 0;
    int a0 = 0;
    double d0 = 0, slope = 0;
    double At(int a) const { return d0 + slope * (a - a0); }
};

// Counts the hits within `within` of the line through (a0, d0) at `slope`;
// keeps it in `best` when it holds more (of as many, the squarer).
void TryLine(const std::vector<Hit>& hits, int a0, double d0, double slope, double within, HitLine* best) {
    int on = 0;
    for (const Hit& h : hits) on += std::abs(double(h.d) - (d0 + slope * (h.a - a0))) <= within;
    if (on > best->on || (on == best->on && std::abs(slope) < std::abs(best->slope))) *best = HitLine{on, a0, d0, slope};
}

// The line through the most of `hits` (in order along the side) among those
// through a pair of them from the side's two ends, no steeper than
// `maxSlope` (a print lies a little tilted).
HitLine LineThroughEnds(const std::vector<Hit>& hits, double within, double maxSlope) {
    HitLine best;
    const size_t n = hits.size(), third = std::max<size_t>(1, n / 3);
    const size_t every = std::max<size_t>(1, third / 16);
    for (size_t i = 0; i < third; i += every)
        for (size_t j = n - third; j < n; j += every) {
            if (hits[j].a == hits[i].a) continue;
            const double slope = double(hits[j].d - hits[i].d) / double(hits[j].a - hits[i].a);
            if (std::abs(slope) <= maxSlope) TryLine(hits, hits[i].a, hits[i].d, slope, within, &best);
        }
    return best;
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
    // them.
    const int spread = std::max(Spread, k / 2);
    return double(LineThroughEnds(hits, spread, HUGE_VAL).on) / double(looked);
}

// Where the box's side `side` lies, its positions along the side, and
// the step from its page into the print at each: the first step met coming
// in from `outside` pixels beyond the side up to `depth` pixels inside it.
struct SideSteps {
    bool row = false;  // a top or bottom side
    int in = 1;        // from the side into the box: +1 or -1
    int line = 0;      // the side's row or column
    int k = 1;         // half the width a step is measured across
    int looked = 0;    // positions looked at
    std::vector<Hit> hits;  // d: offset into the box
};

template <platform::Layout L>
inline int StepAcross(const platform::PixelBuffer& scan, const SideSteps& s, int a, int e) {
    const int p = s.line + s.in * e;
    if (p - s.k < 0 || p + s.k >= (s.row ? scan.height : scan.width) || a < 0 || a >= (s.row ? scan.width : scan.height))
        return -1;
    return s.row ? StepAt<L>(scan, a, p - s.k, a, p + s.k) : StepAt<L>(scan, p - s.k, a, p + s.k, a);
}

// The first step from `from` to `to` offsets into the box at position a,
// at its strongest within the blur; INT32_MIN when there is none.
template <platform::Layout L>
int FirstStep(const platform::PixelBuffer& scan, const SideSteps& s, int a, int from, int to) {
    for (int e = from; e <= to; ++e) {
        int st = StepAcross<L>(scan, s, a, e);
        if (st < StepLevels) continue;
        int at = e;
        for (int f = e + 1; f <= e + 2 * s.k; ++f) {
            const int t = StepAcross<L>(scan, s, a, f);
            if (t > st) st = t, at = f;
        }
        return at;
    }
    return INT32_MIN;
}

template <platform::Layout L>
SideSteps StepsIn(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi,
                  int outside, int depth) {
    SideSteps s;
    s.row = side < 2;
    s.in = side == 0 || side == 2 ? 1 : -1;
    s.line = side == 0 ? top : side == 1 ? bottom - 1 : side == 2 ? left : right - 1;
    s.k = std::max(1, dpi / 150);  // scanners blur an edge over a few pixels
    const int from = s.row ? left : top, to = s.row ? right : bottom;
    const int inset = (to - from) / 10;
    const int a0 = std::max(0, from + inset), a1 = std::min(s.row ? scan.width : scan.height, to - inset);
    if (a1 - a0 < 8) return s;
    const int step = std::max(1, (a1 - a0) / 150);
    for (int a = a0; a < a1; a += step) {
        ++s.looked;
        const int at = FirstStep<L>(scan, s, a, -outside, depth);
        if (at != INT32_MIN) s.hits.push_back(Hit{a, at});
    }
    return s;
}

// The straight line (a print lying tilted up to 20 degrees) through most of
// the steps; on = 0 when too few lie on one.
HitLine StepLine(const SideSteps& s) {
    if (double(s.hits.size()) < PaperEdgeHolds * double(s.looked)) return HitLine{};
    return LineThroughEnds(s.hits, std::max(Spread, s.k / 2) + 0.5, std::tan(20.0 * 3.14159265358979323846 / 180.0));
}

template <platform::Layout L>
PaperSide SideIn(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi) {
    PaperSide found;
    const int depth = (side < 2 ? bottom - top : right - left) / 3;
    const SideSteps s = StepsIn<L>(scan, left, top, right, bottom, side, dpi, MmToPixels(ReachMm, dpi) + 2, depth);
    const HitLine edge = StepLine(s);
    if (edge.on == 0) return found;
    found.fits = double(edge.on) >= PaperEdgeHolds * double(s.looked);
    // Into the box along rows or columns: top and left lean one way as the
    // offset grows, bottom and right the other.
    const double slope = s.in > 0 ? edge.slope : -edge.slope;
    const double deg = std::atan(slope) * 180.0 / 3.14159265358979323846;
    found.angle = s.row ? deg : -deg;
    for (const Hit& h : s.hits) {
        if (std::abs(double(h.d) - edge.At(h.a)) > std::max(Spread, s.k / 2) + 0.5) continue;
        const double across = s.line + s.in * h.d;
        found.points.push_back(s.row ? std::array<double, 2>{double(h.a), across} : std::array<double, 2>{across, double(h.a)});
    }
    return found;
}

template <platform::Layout L>
double AlongIn(const platform::PixelBuffer& scan, double angle, bool vertical, double at, double s0, double s1, int dpi) {
    const double a = angle * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
    const int k = std::max(1, dpi / 150);  // scanners blur an edge over a few pixels
    auto pixel = [&](double along, double across, int* x, int* y) {
        const double u = vertical ? across : along, v = vertical ? along : across;
        *x = int(std::lround(u * c - v * s)), *y = int(std::lround(u * s + v * c));
        return *x >= 0 && *y >= 0 && *x < scan.width && *y < scan.height;
    };
    int n = 0, steps = 0;
    for (double t = std::min(s0, s1); t <= std::max(s0, s1); t += 2) {
        ++n;
        for (int o = -2; o <= 2; ++o) {
            int x0, y0, x1, y1;
            if (!pixel(t, at + o - k, &x0, &y0) || !pixel(t, at + o + k, &x1, &y1)) continue;
            if (StepAt<L>(scan, x0, y0, x1, y1) >= StepLevels) {
                ++steps;
                break;
            }
        }
    }
    return n ? double(steps) / n : 0.0;
}

template <platform::Layout L>
int EdgeBeyondIn(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi, int reach,
                 const std::vector<std::array<int, 4>>& others) {
    const bool row = side < 2;
    const int out = side == 0 || side == 2 ? -1 : 1;
    const int line = side == 0 ? top : side == 1 ? bottom - 1 : side == 2 ? left : right - 1;
    const int from = row ? left : top, to = row ? right : bottom;
    const int lines = row ? scan.height : scan.width;
    const int k = std::max(1, dpi / 150);
    // The edge at the side itself was looked for this far out.
    const int least = MmToPixels(ReachMm, dpi) + 3;
    int most = std::min(reach, out < 0 ? line - k - 1 : lines - 1 - k - line);
    // The box may not grow into another print's.
    for (const auto& o : others) {
        const int o0 = row ? o[0] : o[1], o1 = row ? o[2] : o[3];
        if (o1 <= from || o0 >= to) continue;
        const int near = side == 0 ? top - o[3] : side == 1 ? o[1] - bottom : side == 2 ? left - o[2] : o[0] - right;
        if (near >= 0) most = std::min(most, near);
    }
    if (most < least) return 0;
    const int inset = (to - from) / 10;
    const int a0 = std::max(0, from + inset), a1 = std::min(row ? scan.width : scan.height, to - inset);
    if (a1 - a0 < 8) return 0;
    const int step = std::max(1, (a1 - a0) / 100);
    // For each offset, how many positions along the side step there (within
    // a pixel or two: the print may lie a little off square). The step is
    // measured across 2k pixels, so offsets k apart miss none; the line
    // found is then measured to the pixel.
    const int stride = std::max(1, k);
    const int slack = std::max(2, k);
    std::vector<int> count(size_t(most + 2 + slack), 0);
    int looked = 0;
    std::vector<int> hit(size_t(most + 2 + slack));
    for (int a = a0; a < a1; a += step) {
        ++looked;
        std::fill(hit.begin(), hit.end(), 0);
        for (int d = std::max(1, least - slack); d <= most; d += stride) {
            const int p = line + out * d;
            const int s = row ? StepAt<L>(scan, a, p - k, a, p + k) : StepAt<L>(scan, p - k, a, p + k, a);
            if (s < StepLevels) continue;
            for (int e = std::max(0, d - slack); e <= d + slack && e < int(hit.size()); ++e) hit[size_t(e)] = 1;
        }
        for (size_t e = 0; e < hit.size(); ++e) count[e] += hit[e];
    }
    for (int d = least; d <= most; ++d) {
        if (double(count[size_t(d)]) < PaperEdgeHolds * double(looked)) continue;
        int l = left, t = top, r = right, b = bottom;
        (side == 0 ? t : side == 1 ? b : side == 2 ? l : r) += out * d;
        if (ShareIn<L>(scan, l, t, r, b, side, dpi) < PaperEdgeHolds) continue;
        // The strip the box gains, and the box's other two sides across it.
        int sl = l, st = t, sr = r, sb = b;
        if (side == 0) sb = top;
        else if (side == 1) st = bottom;
        else if (side == 2) sr = left;
        else sl = right;
        bool sides = true;
        for (const int across : row ? std::array<int, 2>{2, 3} : std::array<int, 2>{0, 1})
            sides = sides && ShareIn<L>(scan, sl, st, sr, sb, across, dpi) >= PaperEdgeHolds;
        if (sides) return d;
    }
    return 0;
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
constexpr double RunGapMm = 1.0;      // a shadow followed past a box is broken no longer than this
constexpr double BeyondEndsMm = 3.0;  // past the side's ends, where a print's shadow stops
constexpr double MaxShadowSlope = 0.36;  // a print tilted up to 20 degrees
constexpr double HiddenShadowLeast = 0.4;  // of a side: a shadow shows nearest along this much where a hair hides the rest
constexpr int ShadowSlantSteps = 8;          // a turned border's shadow may slant against the picture's side
constexpr double ShadowSlantStep = 0.0022;   // by up to a degree, in these steps of slope
constexpr int FarSum = 3 * 24;           // of the three channels together: plainly not the page

// Whether the pixel at position a along the rows (`row`) or columns, on line
// p across them, is a shadow: darker than the pixels w either side of it
// across the line by DipLevels.
template <platform::Layout L>
bool DipAt(const platform::PixelBuffer& scan, bool row, int a, int p, int w) {
    const int length = row ? scan.width : scan.height, lines = row ? scan.height : scan.width;
    if (a < 0 || a >= length || p - w < 0 || p + w >= lines) return false;
    auto v = [&](int q) { return row ? Sum<L>(scan, a, q) : Sum<L>(scan, q, a); };
    const int here = v(p);
    return v(p - w) - here >= DipLevels && v(p + w) - here >= DipLevels;
}

template <platform::Layout L>
int ShadowIn(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi, double reachMm,
             const std::vector<std::array<int, 4>>& others, int* nearest, int darkerThan) {
    const bool row = side < 2;
    const int out = side == 0 || side == 2 ? -1 : 1;
    const int line = side == 0 ? top : side == 1 ? bottom - 1 : side == 2 ? left : right - 1;
    const int from = row ? left : top, to = row ? right : bottom;
    const int length = row ? scan.width : scan.height;
    const int w = MmToPixels(DipWidthMm, dpi) + 1;
    const int reach = MmToPixels(reachMm, dpi);
    // Whether position a shows a dip d beyond the side: darker than the page
    // w on either side of it, and on an even surface darker than the surface
    // itself too (the sheet between two streaks of a sleeve's glare is only
    // darker than they are).
    auto dipAt = [&](int a, int d) {
        const int p = line + out * d;
        if (!DipAt<L>(scan, row, a, p, w)) return false;
        return darkerThan < 0 || (row ? Sum<L>(scan, a, p) : Sum<L>(scan, p, a)) <= darkerThan - DipLevels / 2;
    };
    const int inset = (to - from) / 10;
    const int a0 = std::max(0, from + inset), a1 = std::min(length, to - inset);
    if (a1 - a0 < 8) return NoShadow;
    const int step = std::max(1, (a1 - a0) / 120);
    std::vector<Hit> hits;
    int looked = 0;
    for (int a = a0; a < a1; a += step) {
        ++looked;
        for (int d = 1; d <= reach; ++d)
            if (dipAt(a, d)) {
                hits.push_back(Hit{a, d});
                break;
            }
    }
    if (double(hits.size()) < PaperEdgeHolds * double(looked)) return NoShadow;
    // The straight line through most of them: a print lies a little tilted,
    // so its shadow's offset from the box's side changes along it. Of lines
    // holding as many, the squarest; square ones are tried through each.
    constexpr double Within = 1.5;
    HitLine shadow = LineThroughEnds(hits, Within, MaxShadowSlope);
    for (const Hit& h : hits) TryLine(hits, h.a, h.d, 0, Within, &shadow);
    // Where a hair or a fibre lies across the border, the first dip beyond
    // the side is that, not the shadow behind it: when a line holds some of
    // them, it is looked for again among every dip at each place, and
    // counted wherever it shows, whatever lies nearer.
    if (double(shadow.on) < PaperEdgeHolds * double(looked)) {
        if (double(shadow.on) < HiddenShadowLeast * double(looked)) return NoShadow;
        std::vector<Hit> every;
        for (int a = a0; a < a1; a += step)
            for (int d = 1; d <= reach; ++d)
                if (dipAt(a, d)) {
                    every.push_back(Hit{a, d});
                    while (d < reach && dipAt(a, d + 1)) ++d;  // one dip, however wide
                }
        shadow = LineThroughEnds(every, Within, MaxShadowSlope);
        for (const Hit& h : every) TryLine(every, h.a, h.d, 0, Within, &shadow);
        int on = 0;
        for (int a = a0; a < a1; a += step) {
            const int at = int(std::lround(shadow.At(a)));
            on += (at > 1 && dipAt(a, at - 1)) || (at > 0 && dipAt(a, at)) || dipAt(a, at + 1);
        }
        if (double(on) < PaperEdgeHolds * double(looked)) return NoShadow;
    }
    // The border's width: the shadow's offset at the picture's corner that
    // touches the side (the line's farther end; towards the other corner
    // the picture's edge, and its shadow with it, draws back into the box).
    const int best = int(std::lround(std::max(shadow.At(from), shadow.At(to))));
    const int near = int(std::lround(std::min(shadow.At(from), shadow.At(to))));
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
            const int there = int(std::lround(shadow.At(e)));
            beyond += dipAt(e, there - 1) || dipAt(e, there) || dipAt(e, there + 1);
        }
    }
    if (checked > 0 && beyond * 3 >= checked) return NoShadow;
    if (nearest) *nearest = near;
    return best;
}

// How far the paper's edge along the side (its step from the page, or from
// its shadow) runs on straight past each end of the box as a shadow alone:
// where the picture is as pale as the page, the paper's thin shadow is all
// that marks its edge, a dark line with page-bright on both sides of it.
// (A sheet's printed pattern or a neighbour's edge steps without one.)
template <platform::Layout L>
void EdgeRunIn(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi,
               int limit, const std::vector<std::array<int, 4>>& others, int* before, int* after) {
    *before = *after = 0;
    const int reach = MmToPixels(ReachMm, dpi) + 2;
    const SideSteps s = StepsIn<L>(scan, left, top, right, bottom, side, dpi, reach, reach);
    const HitLine edge = StepLine(s);
    if (double(edge.on) < PaperEdgeHolds * double(s.looked)) return;
    const int from = s.row ? left : top, to = s.row ? right : bottom;
    // Walked on from each end along the line while a shadow lies on it
    // (darker than what lies either side of it), until it has been missing
    // for a millimetre (grain and dust break it for less).
    const int gap = MmToPixels(1.0, dpi) + 1;
    const int w = MmToPixels(DipWidthMm, dpi) + 1;
    auto run = [&](int start, int dir) {
        int last = start, missing = 0;
        for (int a = start + dir; std::abs(a - start) <= limit + gap && missing <= gap; a += dir) {
            const int there = int(std::lround(edge.At(a)));
            bool dip = false;
            for (int e = there - 1; e <= there + w && !dip; ++e) dip = DipAt<L>(scan, s.row, a, s.line + s.in * e, w);
            if (dip) last = a, missing = 0;
            else ++missing;
        }
        const int ran = std::abs(last - start);
        if (missing <= gap || ran > limit) return 0;  // runs on: not this print's alone
        // Into another print's span beside the line: its edge, or theirs
        // together.
        const int lo = std::min(start, last), hi = std::max(start, last);
        const int across0 = std::min(s.line - s.in * reach, s.line + s.in * reach) - gap;
        const int across1 = std::max(s.line - s.in * reach, s.line + s.in * reach) + gap;
        for (const auto& o : others) {
            const int o0 = s.row ? o[0] : o[1], o1 = s.row ? o[2] : o[3];
            const int c0 = s.row ? o[1] : o[0], c1 = s.row ? o[3] : o[2];
            if (o0 < hi + gap && o1 > lo - gap && c0 <= across1 && c1 > across0) return 0;
        }
        return ran;
    };
    *before = run(from, -1);
    *after = run(to - 1, 1);
}

// One side of a rectangle lying at `angle` degrees, in the rectangle's own
// frame (u = x cos a + y sin a, v = -x sin a + y cos a; side 0 v0, 1 v1,
// 2 u0, 3 u1): positions t along it, offsets d out from it.
struct TiltedSide {
    double c, s;
    bool row;         // the side lies along u
    double at, out;   // where it lies across, and which way is out
    double from, to;  // its extent along
    TiltedSide(double angle, const double u[2], const double v[2], int side) {
        const double a = angle * 3.14159265358979323846 / 180.0;
        c = std::cos(a), s = std::sin(a);
        row = side < 2;
        at = side == 0 ? v[0] : side == 1 ? v[1] : side == 2 ? u[0] : u[1];
        out = side == 0 || side == 2 ? -1 : 1;
        from = row ? u[0] : v[0], to = row ? u[1] : v[1];
    }
    // The scan point at position t along the side, offset d beyond it.
    void Point(double t, double d, double* x, double* y) const {
        const double across = at + out * d;
        const double uu = row ? t : across, vv = row ? across : t;
        *x = uu * c - vv * s, *y = uu * s + vv * c;
    }
    // Sum of the channels there; false off the scan.
    template <platform::Layout L>
    bool SumAt(const platform::PixelBuffer& scan, double t, double d, int* value) const {
        double fx, fy;
        Point(t, d, &fx, &fy);
        const int x = int(std::lround(fx)), y = int(std::lround(fy));
        if (x < 0 || y < 0 || x >= scan.width || y >= scan.height) return false;
        *value = Sum<L>(scan, x, y);
        return true;
    }
    // Whether the line at offset d is darker than both sides of it, w out.
    template <platform::Layout L>
    bool DipAt(const platform::PixelBuffer& scan, double t, int d, int w) const {
        int here = 0, in = 0, beyond = 0;
        if (!SumAt<L>(scan, t, d, &here) || !SumAt<L>(scan, t, d - w, &in) || !SumAt<L>(scan, t, d + w, &beyond))
            return false;
        return in - here >= DipLevels && beyond - here >= DipLevels;
    }
};

// At positions along the side of `frame` (its tenth at each end left out),
// the first dark line met from `first` to `reach` pixels beyond it: position
// along the side and offset. `looked` gets the number of positions.
template <platform::Layout L>
std::vector<std::array<double, 2>> FirstDips(const platform::PixelBuffer& scan, const TiltedSide& frame, int first, int reach,
                                             int w, int* looked) {
    const double inset = (frame.to - frame.from) / 10;
    const double step = std::max(1.0, (frame.to - frame.from - 2 * inset) / 120);
    std::vector<std::array<double, 2>> dips;
    *looked = 0;
    for (double t = frame.from + inset; t <= frame.to - inset; t += step) {
        ++*looked;
        for (int d = first; d <= reach; ++d)
            if (frame.DipAt<L>(scan, t, d, w)) {
                dips.push_back({t, double(d)});
                break;
            }
    }
    return dips;
}

// ShadowBeyond for a rectangle lying at `angle` degrees, in its own frame.
template <platform::Layout L>
int TiltedShadowIn(const platform::PixelBuffer& scan, double angle, const double u[2], const double v[2], int side, int dpi,
                   double reachMm, int pageSum, int* inside, double holds, double fromMm) {
    const TiltedSide frame(angle, u, v, side);
    const double from = frame.from, to = frame.to;
    const int w = MmToPixels(DipWidthMm, dpi) + 1;
    const int reach = MmToPixels(reachMm, dpi);
    // Sum of the channels at offset d beyond the side, position t along it.
    auto sum = [&](double t, double d, int* value) { return frame.SumAt<L>(scan, t, d, value); };
    const double inset = (to - from) / 10;
    const double step = std::max(1.0, (to - from - 2 * inset) / 120);
    // From just inside the side: the rectangle measured may end at the
    // shadow itself, which is as far from the page as a picture.
    const int first = fromMm < 0 ? -w : MmToPixels(fromMm, dpi);
    int looked = 0;
    const std::vector<std::array<double, 2>> dips = FirstDips<L>(scan, frame, first, reach, w, &looked);
    if (looked == 0) return NoShadow;
    // The offset most positions agree on, within a pixel either way, along
    // a line that may slant a little against the side: a picture measured
    // from its pale parts lies a fraction of a degree off its paper.
    const double mid = (from + to) / 2;
    int best = NoShadow, held = 0;
    std::vector<int> count(size_t(reach - first + 2));
    for (int k = -ShadowSlantSteps; k <= ShadowSlantSteps; ++k) {
        const double slope = k * ShadowSlantStep;
        std::fill(count.begin(), count.end(), 0);
        for (const std::array<double, 2>& p : dips) {
            const int d = int(std::lround(p[1] - slope * (p[0] - mid)));
            if (d >= first && d <= reach) ++count[size_t(d - first)];
        }
        for (int d = first + 1; d < reach; ++d) {
            const size_t i = size_t(d - first);
            const int near = count[i - 1] + count[i] + count[i + 1];
            if (near > held) held = near, best = d;
        }
    }
    if (double(held) < holds * double(looked)) return NoShadow;
    if (best > 1 || !inside) return best;
    // The side is the shadow: the border lies inside it, up to where the
    // picture begins (the first place far from the page past the shadow).
    std::vector<int> widths;
    for (double t = from + inset; t <= to - inset; t += step) {
        bool dark = true;
        for (int d = best; d >= -reach; --d) {
            int here = 0;
            if (!sum(t, d, &here)) break;
            const bool far = std::abs(here - pageSum) > FarSum;
            if (dark) {
                dark = far;
                continue;
            }
            if (far) {
                widths.push_back(best - d);
                break;
            }
        }
    }
    if (double(widths.size()) < PaperEdgeHolds * double(looked)) return NoShadow;
    std::nth_element(widths.begin(), widths.begin() + long(widths.size() / 2), widths.end());
    const int width = widths[widths.size() / 2];
    int near = 0;
    for (const int v : widths) near += std::abs(v - width) <= 2;
    if (double(near) < PaperEdgeHolds * double(looked)) return NoShadow;
    *inside = width;
    return best;
}

// The share of positions along side `side` of the rectangle (in its own
// frame) at which a dark line lies between `from` and `reach` pixels beyond
// it, whether or not the lines agree on one place.
template <platform::Layout L>
double LinesBeyondIn(const platform::PixelBuffer& scan, double angle, const double u[2], const double v[2], int side, int dpi,
                     int from, int reach) {
    const TiltedSide frame(angle, u, v, side);
    int looked = 0;
    const size_t lined = FirstDips<L>(scan, frame, from, reach, MmToPixels(DipWidthMm, dpi) + 1, &looked).size();
    return looked ? double(lined) / looked : 0.0;
}

template <platform::Layout L>
void TiltedRunIn(const platform::PixelBuffer& scan, double angle, const double u[2], const double v[2], int side, int offset,
                 int dpi, int limit, int* before, int* after, bool* runsOn = nullptr) {
    const TiltedSide frame(angle, u, v, side);
    const int w = MmToPixels(DipWidthMm, dpi) + 1;
    const int gap = MmToPixels(RunGapMm, dpi) + 1;  // noise and dust break a shadow this long at most
    // The shadow at its offset, give or take a pixel.
    auto dip = [&](double t) {
        for (int d = offset - 1; d <= offset + 1; ++d)
            if (frame.DipAt<L>(scan, t, d, w)) return true;
        return false;
    };
    auto run = [&](double start, double dir) {
        int last = 0, missed = 0;
        for (int k = 1; k <= limit + gap; ++k) {
            const double t = start + dir * k;
            double x, y;
            frame.Point(t, offset, &x, &y);
            if (x < 0 || y < 0 || x >= scan.width || y >= scan.height) return 0;  // off the scan: no corner seen
            if (dip(t)) last = k, missed = 0;
            else if (++missed > gap) return last;
        }
        if (runsOn) *runsOn = true;
        return 0;  // runs on: the lid's or the glass's edge
    };
    *before = run(frame.from, -1);
    *after = run(frame.to, 1);
}

}  // namespace

int ShadowBeyond(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi,
                 double reachMm, const std::vector<std::array<int, 4>>& others, int* nearest, int darkerThan) {
    return platform::ByLayout<int>(scan, [&](auto l) {
        return ShadowIn<decltype(l)::value>(scan, left, top, right, bottom, side, dpi, reachMm, others, nearest, darkerThan);
    });
}

void PaperEdgeRunsOn(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi,
                     int limit, const std::vector<std::array<int, 4>>& others, int* before, int* after) {
    platform::ByLayout<int>(scan, [&](auto l) {
        EdgeRunIn<decltype(l)::value>(scan, left, top, right, bottom, side, dpi, limit, others, before, after);
        return 0;
    });
}

void TiltedShadowRunsOn(const platform::PixelBuffer& scan, double angle, double u0, double u1, double v0, double v1,
                        int side, int offset, int dpi, int limit, int* before, int* after) {
    const double u[2] = {u0, u1}, v[2] = {v0, v1};
    platform::ByLayout<int>(scan, [&](auto l) {
        TiltedRunIn<decltype(l)::value>(scan, angle, u, v, side, offset, dpi, limit, before, after);
        return 0;
    });
}

bool ShadowRunsPast(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int offset,
                    int dpi, int limit) {
    const double u[2] = {double(left), double(right - 1)}, v[2] = {double(top), double(bottom - 1)};
    bool runsOn = false;
    int before = 0, after = 0;
    platform::ByLayout<int>(scan, [&](auto l) {
        TiltedRunIn<decltype(l)::value>(scan, 0.0, u, v, side, offset, dpi, limit, &before, &after, &runsOn);
        return 0;
    });
    return runsOn;
}

int TiltedShadowBeyond(const platform::PixelBuffer& scan, double angle, double u0, double u1, double v0, double v1, int side,
                       int dpi, double reachMm, int pageSum, int* inside, double holds, double fromMm) {
    const double u[2] = {u0, u1}, v[2] = {v0, v1};
    return platform::ByLayout<int>(scan, [&](auto l) {
        return TiltedShadowIn<decltype(l)::value>(scan, angle, u, v, side, dpi, reachMm, pageSum, inside, holds, fromMm);
    });
}

double LinesBeyond(const platform::PixelBuffer& scan, double angle, double u0, double u1, double v0, double v1, int side,
                   int dpi, double fromMm, double reachMm) {
    const double u[2] = {u0, u1}, v[2] = {v0, v1};
    return platform::ByLayout<double>(scan, [&](auto l) {
        return LinesBeyondIn<decltype(l)::value>(scan, angle, u, v, side, dpi, MmToPixels(fromMm, dpi), MmToPixels(reachMm, dpi));
    });
}

int PaperEdgeBeyond(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi,
                    int reach, const std::vector<std::array<int, 4>>& others) {
    return platform::ByLayout<int>(scan, [&](auto l) {
        return EdgeBeyondIn<decltype(l)::value>(scan, left, top, right, bottom, side, dpi, reach, others);
    });
}

double PaperEdgeShare(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi) {
    return platform::ByLayout<double>(
        scan, [&](auto l) { return ShareIn<decltype(l)::value>(scan, left, top, right, bottom, side, dpi); });
}

std::array<PaperSide, 4> PaperSides(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int dpi) {
    std::array<PaperSide, 4> sides;
    for (int side = 0; side < 4; ++side)
        sides[size_t(side)] = platform::ByLayout<PaperSide>(
            scan, [&](auto l) { return SideIn<decltype(l)::value>(scan, left, top, right, bottom, side, dpi); });
    return sides;
}

double PaperEdgeAlong(const platform::PixelBuffer& scan, double angle, bool vertical, double at, double s0, double s1,
                      int dpi) {
    return platform::ByLayout<double>(
        scan, [&](auto l) { return AlongIn<decltype(l)::value>(scan, angle, vertical, at, s0, s1, dpi); });
}

LyingRectangle RectangleLying(const platform::PixelBuffer& scan, const PageModel& page, int left, int top, int right,
                              int bottom, int dpi, int tolerance, int reach,
                              const std::vector<std::array<int, 4>>& others) {
    LyingRectangle out;
    // A little of the page around the box, so that the part's outline is
    // whole where the box's side runs along it; more, up to `reach`, where
    // the part runs on past that.
    for (int pad = MmToPixels(3.0, dpi) + 2;; pad *= 2) {
        const int l = std::max(0, left - pad), t = std::max(0, top - pad);
        const int r = std::min(scan.width, right + pad), b = std::min(scan.height, bottom + pad);
        if (!scan.data || r - l < 16 || b - t < 16) return out;
        // Every k-th pixel: a few hundred thousand tell the outline to a
        // pixel or two of the scan's.
        const int k = std::max(1, int(std::sqrt(double(r - l) * double(b - t) / 250000.0)));
        const int w = (r - l + k - 1) / k, h = (b - t + k - 1) / k;
        cv::Mat mask(h, w, CV_8U);
        for (int j = 0; j < h; ++j) {
            const int y = t + j * k;
            uint8_t* m = mask.ptr<uint8_t>(j);
            for (int i = 0; i < w; ++i) {
                const int x = l + i * k;
                const uint32_t p = platform::ReadArgb(scan, x, y);
                const Background bg = page.At(x, y);
                const bool far = std::abs(int(p >> 16 & 255) - bg.r) > tolerance ||
                                 std::abs(int(p >> 8 & 255) - bg.g) > tolerance || std::abs(int(p & 255) - bg.b) > tolerance;
                m[i] = far ? 255 : 0;
            }
        }
        for (const std::array<int, 4>& o : others) {
            const cv::Rect there((o[0] - l) / k, (o[1] - t) / k, (o[2] - o[0] + k - 1) / k + 1, (o[3] - o[1] + k - 1) / k + 1);
            mask(there & cv::Rect(0, 0, w, h)).setTo(0);
        }
        // Dust and the picture's own specks of page colour go; the print's
        // part is the largest, its holes (a white cup, a pale sky inside)
        // its own.
        const int speck = std::max(3, MmToPixels(1.0, dpi) / k) | 1;
        const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(speck, speck));
        cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, square);
        cv::morphologyEx(mask, mask, cv::MORPH_OPEN, square);
        std::vector<std::vector<cv::Point>> outlines;
        cv::findContours(mask, outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
        size_t largest = outlines.size();
        double most = 0;
        for (size_t i = 0; i < outlines.size(); ++i) {
            const double a = cv::contourArea(outlines[i]);
            if (a > most) most = a, largest = i;
        }
        if (largest == outlines.size() || outlines[largest].size() < 20) return out;
        // The print lies wholly in the window, with page around it: a part
        // that runs on past it is followed further, as far as `reach`.
        const cv::Rect bounds = cv::boundingRect(outlines[largest]);
        const bool onward = (bounds.x <= 0 && l > 0) || (bounds.y <= 0 && t > 0) ||
                            (bounds.x + bounds.width >= w && r < scan.width) || (bounds.y + bounds.height >= h && b < scan.height);
        if (onward) {
            if (pad * 2 > std::max(reach, MmToPixels(3.0, dpi) + 2)) return out;
            continue;
        }
        // (A print against the scan's edge is cut off there: no rectangle.)
        if (bounds.x <= 0 || bounds.y <= 0 || bounds.x + bounds.width >= w || bounds.y + bounds.height >= h) return out;
        const cv::RotatedRect rect = cv::minAreaRect(outlines[largest]);
        const double rectArea = double(rect.size.width) * double(rect.size.height);
        if (rectArea <= 0) return out;
        out.fill = most / rectArea;
        // The rectangle's angle from a side: clockwise as the scan shows it
        // (y runs down), within -45..45 (a rectangle turned a quarter is
        // the same rectangle).
        cv::Point2f c[4];
        rect.points(c);
        double angle = std::atan2(double(c[1].y - c[0].y), double(c[1].x - c[0].x)) * 180.0 / 3.14159265358979323846;
        while (angle > 45) angle -= 90;
        while (angle <= -45) angle += 90;
        out.angle = angle;
        const double ra = angle * 3.14159265358979323846 / 180.0, ca = std::cos(ra), sa = std::sin(ra);
        double u0 = HUGE_VAL, u1 = -HUGE_VAL, v0 = HUGE_VAL, v1 = -HUGE_VAL;
        for (const cv::Point2f& corner : c) {
            // Back on the scan: the mask's pixel i, j is the scan's l + i k, t + j k.
            const double x = l + corner.x * k, y = t + corner.y * k;
            const double u = x * ca + y * sa, v = -x * sa + y * ca;
            u0 = std::min(u0, u), u1 = std::max(u1, u), v0 = std::min(v0, v), v1 = std::max(v1, v);
        }
        out.u0 = u0, out.u1 = u1, out.v0 = v0, out.v1 = v1;
        out.found = true;
        return out;
    }
}
