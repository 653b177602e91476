#include "output/straighten.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/threads.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRun = 3;                 // a print's edge: three non-page pixels in a row (dust is smaller)
constexpr double kCornerShare = 0.12;   // each end of a side left out: rounded or torn corners
constexpr size_t kMaxPoints = 800;      // per side
constexpr double kInlierDistance = 1.5; // pixels from the line
constexpr double kMinInliers = 0.7;     // share of a side's points for the side to count
constexpr double kMaxRms = 0.9;
constexpr double kEdgeInset = 1.5;      // pixels of the print's edge lost to the resampling

struct Page {
    int r, g, b;
};

struct Point {
    double s, t;  // position along the side, and the edge's position across it
};

// The first print pixel from one side along one line: `first` is where the
// line starts, `step` the bytes to the next pixel, n the pixels to look at.
template <int C>
int FirstPrint(const uint8_t* first, ptrdiff_t step, int n, const Page& bg) {
    int run = 0;
    for (int i = 0; i < n; ++i, first += step) {
        run = platform::FarFromPage<C>(first, bg.r, bg.g, bg.b) ? run + 1 : 0;  // the detection's own test
        if (run == kRun) return i - kRun + 1;
    }
    return -1;
}

struct Line {
    bool fits = false;
    double slope = 0, offset = 0;  // t = slope * s + offset
    size_t inliers = 0;
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    const size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + long(mid), v.end());
    return v[mid];
}

// A line through the points that dust, shadows and picture content matching
// the page cannot move: the median of slopes between points half the side
// apart, then least squares over the points near it.
Line FitLine(const std::vector<Point>& pts) {
    Line line;
    const size_t n = pts.size();
    if (n < 20) return line;
    std::vector<double> slopes;
    for (size_t i = 0; i + n / 2 < n; ++i) {
        const Point& a = pts[i];
        const Point& b = pts[i + n / 2];
        if (b.s != a.s) slopes.push_back((b.t - a.t) / (b.s - a.s));
    }
    line.slope = Median(slopes);
    std::vector<double> offsets;
    for (const Point& p : pts) offsets.push_back(p.t - line.slope * p.s);
    line.offset = Median(offsets);
    double rms = 0;
    for (int pass = 0; pass < 3; ++pass) {
        double ss = 0, st = 0, sss = 0, sst = 0;
        size_t k = 0;
        for (const Point& p : pts) {
            if (std::fabs(p.t - (line.slope * p.s + line.offset)) > kInlierDistance) continue;
            ss += p.s, st += p.t, sss += p.s * p.s, sst += p.s * p.t, ++k;
        }
        if (k < 10) return line;
        const double d = double(k) * sss - ss * ss;
        if (d <= 0) return line;
        line.slope = (double(k) * sst - ss * st) / d;
        line.offset = (st - line.slope * ss) / double(k);
        line.inliers = k;
    }
    size_t k = 0;
    for (const Point& p : pts) {
        const double r = p.t - (line.slope * p.s + line.offset);
        if (std::fabs(r) <= kInlierDistance) rms += r * r, ++k;
    }
    rms = k ? std::sqrt(rms / double(k)) : 1e9;
    line.inliers = k;
    line.fits = double(k) >= kMinInliers * double(n) && rms <= kMaxRms;
    return line;
}

// The edge points of the four sides: left, right (s = y, t = x) and top,
// bottom (s = x, t = y).
template <int C>
void EdgePoints(const platform::PixelBuffer& scan, int l, int t, int r, int b, const Page& bg,
                std::vector<Point> sides[4]) {
    const int w = r - l + 1, h = b - t + 1;
    const ptrdiff_t px = C, row = ptrdiff_t(scan.stride);
    const int y0 = t + int(h * kCornerShare), y1 = b - int(h * kCornerShare);
    const int ystep = std::max(1, int((y1 - y0 + 1) / kMaxPoints));
    for (int y = y0; y <= y1; y += ystep) {
        const uint8_t* line = scan.Row(y);
        const int a = FirstPrint<C>(line + size_t(l) * C, px, w, bg);
        if (a >= 0) sides[0].push_back({double(y), double(l + a)});
        const int z = FirstPrint<C>(line + size_t(r) * C, -px, w, bg);
        if (z >= 0) sides[1].push_back({double(y), double(r - z)});
    }
    const int x0 = l + int(w * kCornerShare), x1 = r - int(w * kCornerShare);
    const int xstep = std::max(1, int((x1 - x0 + 1) / kMaxPoints));
    for (int x = x0; x <= x1; x += xstep) {
        const int a = FirstPrint<C>(scan.Row(t) + size_t(x) * C, row, h, bg);
        if (a >= 0) sides[2].push_back({double(x), double(t + a)});
        const int z = FirstPrint<C>(scan.Row(b) + size_t(x) * C, -row, h, bg);
        if (z >= 0) sides[3].push_back({double(x), double(b - z)});
    }
}

// One output row of the turn: source positions step by (dx, dy) per pixel,
// in 1/4096 pixel; bilinear with 8-bit weights.
template <int C>
void TurnRow(const platform::PixelBuffer& scan, uint8_t* out, int n, int64_t fx, int64_t fy, int64_t dx, int64_t dy) {
    const int w = scan.width, h = scan.height;
    for (int i = 0; i < n; ++i, fx += dx, fy += dy, out += 4) {
        int64_t ix = fx >> 12, iy = fy >> 12;
        int wx = int((fx >> 4) & 255), wy = int((fy >> 4) & 255);
        // Outside the scan the nearest edge pixel stands in (only ever within
        // a pixel of it, at the print's own edge).
        if (ix < 0) ix = 0, wx = 0;
        if (iy < 0) iy = 0, wy = 0;
        if (ix >= w - 1) ix = w - 1, wx = 0;
        if (iy >= h - 1) iy = h - 1, wy = 0;
        const uint8_t* p00 = scan.Row(int(iy)) + size_t(ix) * C;
        const uint8_t* p01 = p00 + (ix + 1 < w ? C : 0);
        const uint8_t* p10 = iy + 1 < h ? p00 + scan.stride : p00;
        const uint8_t* p11 = iy + 1 < h ? p01 + scan.stride : p01;
        const int a00 = (256 - wx) * (256 - wy), a01 = wx * (256 - wy), a10 = (256 - wx) * wy, a11 = wx * wy;
        for (int c = 0; c < 3; ++c) {
            const int k = C == 1 ? 0 : c;
            out[c] = uint8_t((p00[k] * a00 + p01[k] * a01 + p10[k] * a10 + p11[k] * a11 + 32768) >> 16);
        }
        out[3] = C == 4 ? uint8_t((p00[3] * a00 + p01[3] * a01 + p10[3] * a10 + p11[3] * a11 + 32768) >> 16) : 255;
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The same sum as TurnRow's, four channels of one pixel at a time: the two
// neighbours of each row side by side, interpolated across with one
// multiply-add, then down.
template <int C>
__attribute__((target("sse4.1"))) inline uint32_t TurnPixelSse(const uint8_t* top, const uint8_t* bottom, int wx,
                                                               int wy) {
    const __m128i order = C == 3 ? _mm_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1)
                                 : _mm_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
    const __m128i across = _mm_set1_epi32((wx << 16) | (256 - wx));
    const __m128i t = _mm_madd_epi16(_mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(top)), order), across);
    const __m128i b = _mm_madd_epi16(_mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bottom)), order), across);
    // Across gives at most 255 * 256; kept to 12 bits, the two rows fit a
    // 16-bit multiply-add down, with 1/16 of a level lost at most.
    const __m128i pair = _mm_unpacklo_epi16(_mm_packs_epi32(_mm_srli_epi32(t, 4), _mm_setzero_si128()),
                                            _mm_packs_epi32(_mm_srli_epi32(b, 4), _mm_setzero_si128()));
    __m128i v = _mm_madd_epi16(pair, _mm_set1_epi32((wy << 16) | (256 - wy)));
    v = _mm_srli_epi32(_mm_add_epi32(v, _mm_set1_epi32(2048)), 12);
    v = _mm_packus_epi16(_mm_packs_epi32(v, v), v);
    uint32_t out = uint32_t(_mm_cvtsi128_si32(v));
    if (C == 3) out |= 0xFF000000u;
    return out;
}

// TurnRow where every tap lies well inside the scan; the rest of the row as
// TurnRow does it.
template <int C>
__attribute__((target("sse4.1"))) void TurnRowSse(const platform::PixelBuffer& scan, uint8_t* out, int n, int64_t fx,
                                                  int64_t fy, int64_t dx, int64_t dy) {
    // An 8-byte load from a pixel must stay inside its row: two pixels short
    // of the right edge, one short of the bottom.
    const int64_t xMax = int64_t(scan.width - 3), yMax = int64_t(scan.height - 2);
    for (int i = 0; i < n; ++i, fx += dx, fy += dy, out += 4) {
        const int64_t ix = fx >> 12, iy = fy >> 12;
        if (ix < 0 || iy < 0 || ix > xMax || iy > yMax) {
            TurnRow<C>(scan, out, 1, fx, fy, dx, dy);
            continue;
        }
        const uint8_t* top = scan.Row(int(iy)) + size_t(ix) * C;
        const uint32_t px = TurnPixelSse<C>(top, top + scan.stride, int((fx >> 4) & 255), int((fy >> 4) & 255));
        std::memcpy(out, &px, 4);
    }
}

bool HaveSse41() {
    static const bool have = __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
    return have;
}
#endif

template <int C>
void TurnRows(const platform::PixelBuffer& scan, uint8_t* out, int n, int64_t fx, int64_t fy, int64_t dx, int64_t dy) {
#if defined(__x86_64__) || defined(__i386__)
    if (C != 1 && HaveSse41()) {
        TurnRowSse<C>(scan, out, n, fx, fy, dx, dy);
        return;
    }
#endif
    TurnRow<C>(scan, out, n, fx, fy, dx, dy);
}

template <int C>
void Turn(const platform::PixelBuffer& scan, platform::PixelBuffer& photo, const Tilt& tilt,
          platform::RowProgress* ready) {
    const double a = tilt.angle * kPi / 180.0, c = std::cos(a), s = std::sin(a);
    const double u0 = tilt.u0 + kEdgeInset, v0 = tilt.v0 + kEdgeInset;
    // In tiles of 32 rows by 256 pixels: the scan lines a tile reads (its
    // rows drift across them with the angle) stay in the cache while it is
    // made.
    constexpr int kBand = 32, kSpan = 256;
    auto rows = [&](int yBegin, int yEnd) {
        for (int j0 = yBegin; j0 < yEnd; j0 += kBand)
            for (int i0 = 0; i0 < photo.width; i0 += kSpan)
                for (int j = j0; j < std::min(j0 + kBand, yEnd); ++j) {
                    const double u = u0 + i0, v = v0 + j;
                    // (u, v) back onto the scan: x = u cos - v sin, y = u sin + v cos.
                    const double x = u * c - v * s, y = u * s + v * c;
                    TurnRows<C>(scan, photo.Row(j) + size_t(i0) * 4, std::min(kSpan, photo.width - i0),
                                int64_t(std::llround(x * 4096)), int64_t(std::llround(y * 4096)),
                                int64_t(std::llround(c * 4096)), int64_t(std::llround(s * 4096)));
                }
    };
    if (ready) {
        // For a writer that takes the rows in order, as they are finished.
        for (int j0 = 0; j0 < photo.height; j0 += kBand) {
            rows(j0, std::min(j0 + kBand, photo.height));
            ready->Publish(std::min(j0 + kBand, photo.height));
        }
        return;
    }
    // The lower half beside the upper half.
    const int half = photo.height / 2;
    platform::BackgroundTask lower([&] { rows(half, photo.height); });
    rows(0, half);
}

}  // namespace

Tilt MeasureTilt(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int r, int g, int b,
                 double spread) {
    Tilt tilt;
    const int l = std::max(left, 0), t = std::max(top, 0);
    const int rr = std::min(right, scan.width - 1), bb = std::min(bottom, scan.height - 1);
    if (!scan.data || rr - l < 40 || bb - t < 40) {
        tilt.why = "too small to measure";
        return tilt;
    }
    const Page bg{r, g, b};
    std::vector<Point> sides[4];
    switch (scan.layout) {
        case platform::Layout::Grey: EdgePoints<1>(scan, l, t, rr, bb, bg, sides); break;
        case platform::Layout::Rgb: EdgePoints<3>(scan, l, t, rr, bb, bg, sides); break;
        case platform::Layout::Rgba: EdgePoints<4>(scan, l, t, rr, bb, bg, sides); break;
    }
    double angles[4];
    double weights[4];
    int fitting = 0;
    for (int k = 0; k < 4; ++k) {
        const Line line = FitLine(sides[k]);
        if (!line.fits) continue;
        // Left and right: x = slope * y + offset leans by -atan(slope); top
        // and bottom: y = slope * x + offset by atan(slope).
        const double deg = std::atan(line.slope) * 180.0 / kPi;
        angles[fitting] = k < 2 ? -deg : deg;
        weights[fitting] = double(line.inliers);
        ++fitting;
    }
    if (fitting < 2) {
        tilt.why = "too few straight edges to measure";
        return tilt;
    }
    const double lo = *std::min_element(angles, angles + fitting), hi = *std::max_element(angles, angles + fitting);
    if (hi - lo > spread) {
        tilt.why = "its sides disagree (not a rectangle)";
        return tilt;
    }
    double sum = 0, weight = 0;
    for (int k = 0; k < fitting; ++k) sum += angles[k] * weights[k], weight += weights[k];
    tilt.angle = sum / weight;
    tilt.measured = true;
    // Each side's position in the print's upright frame: the median of its
    // points there.
    const double a = tilt.angle * kPi / 180.0, c = std::cos(a), s = std::sin(a);
    double at[4];
    for (int k = 0; k < 4; ++k) {
        std::vector<double> v;
        for (const Point& p : sides[k]) {
            const double x = k < 2 ? p.t : p.s, y = k < 2 ? p.s : p.t;
            v.push_back(k < 2 ? x * c + y * s : -x * s + y * c);
        }
        at[k] = Median(v);
        if (v.empty()) {
            tilt.measured = false;
            tilt.why = "a side of it was not found";
            return tilt;
        }
    }
    tilt.u0 = at[0], tilt.u1 = at[1], tilt.v0 = at[2], tilt.v1 = at[3];
    return tilt;
}

platform::PixelBufferPtr NewStraightPhoto(const Tilt& tilt) {
    const double w = tilt.u1 - tilt.u0 + 1 - 2 * kEdgeInset, h = tilt.v1 - tilt.v0 + 1 - 2 * kEdgeInset;
    if (!tilt.measured || w < 1 || h < 1 || w > 1e6 || h > 1e6) return nullptr;
    return platform::CreatePixelBuffer(int(w), int(h), platform::Layout::Rgba);
}

void TurnStraight(const platform::PixelBuffer& scan, platform::PixelBuffer& photo, const Tilt& tilt,
                  platform::RowProgress* ready) {
    switch (scan.layout) {
        case platform::Layout::Grey: Turn<1>(scan, photo, tilt, ready); break;
        case platform::Layout::Rgb: Turn<3>(scan, photo, tilt, ready); break;
        case platform::Layout::Rgba: Turn<4>(scan, photo, tilt, ready); break;
    }
}

platform::PixelBufferPtr StraightenPrint(const platform::PixelBuffer& scan, const Tilt& tilt) {
    platform::PixelBufferPtr photo = NewStraightPhoto(tilt);
    if (photo) TurnStraight(scan, *photo, tilt, nullptr);
    return photo;
}
