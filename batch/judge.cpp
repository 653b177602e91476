#include "batch/judge.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "detect/pages.h"
#include "detect/paper.h"
#include "output/straighten.h"

namespace {

struct Rgb {
    int r, g, b;
};

template <platform::Layout L>
inline Rgb PixelAt(const uint8_t* row, int x) {
    if constexpr (L == platform::Layout::Grey) {
        return Rgb{row[x], row[x], row[x]};
    } else {
        const uint8_t* p = row + size_t(x) * size_t(platform::BytesPerPixel(L));
        return Rgb{p[0], p[1], p[2]};
    }
}

inline bool IsBackground(const Rgb& p, const Background& bg) {
    return (int(FarFromBackground(p.r, bg.r)) | int(FarFromBackground(p.g, bg.g)) | int(FarFromBackground(p.b, bg.b))) == 0;
}

// Pixel x of a scan row, with the detection's own test.
template <platform::Layout L>
inline bool NotPage(const uint8_t* row, int x, const Background& bg) {
    constexpr int C = static_cast<int>(L);
    return platform::FarFromPage<C>(row + size_t(x) * C, bg.r, bg.g, bg.b);
}

// Calls f(pixel) for a sample of the outer band: every pixel of it on small
// scans, a regular grid of about 200000 on large ones.
template <platform::Layout L, typename F>
void ForBand(const platform::PixelBuffer& scan, F&& f) {
    const int w = scan.width, h = scan.height;
    const int band = std::max(4, std::min(w, h) / 50);
    const double area = 2.0 * band * (w + h);
    const int step = std::max(1, int(area / 200000.0 + 0.5));
    for (int y = 0; y < h; y += step) {
        const uint8_t* row = scan.Row(y);
        const bool edgeRow = y < band || y >= h - band;
        if (edgeRow) {
            for (int x = 0; x < w; x += step) f(PixelAt<L>(row, x));
        } else {
            for (int x = 0; x < std::min(band, w); x += step) f(PixelAt<L>(row, x));
            for (int x = std::max(w - band, band); x < w; x += step) f(PixelAt<L>(row, x));
        }
    }
}

template <platform::Layout L>
BackgroundEstimate Estimate(const platform::PixelBuffer& scan) {
    // The most frequent colour, 16 levels a channel, then the mean of the
    // samples near it, twice, to settle between neighbouring levels.
    std::vector<uint32_t> bins(16 * 16 * 16, 0);
    ForBand<L>(scan, [&](const Rgb& p) { ++bins[size_t((p.r >> 4) << 8 | (p.g >> 4) << 4 | (p.b >> 4))]; });
    const size_t peak = size_t(std::max_element(bins.begin(), bins.end()) - bins.begin());
    Background centre{int(peak >> 8 & 15) * 16 + 8, int(peak >> 4 & 15) * 16 + 8, int(peak & 15) * 16 + 8};
    for (int pass = 0; pass < 2; ++pass) {
        double sr = 0, sg = 0, sb = 0;
        uint64_t n = 0;
        ForBand<L>(scan, [&](const Rgb& p) {
            if (std::abs(p.r - centre.r) > 16 || std::abs(p.g - centre.g) > 16 || std::abs(p.b - centre.b) > 16) return;
            sr += p.r, sg += p.g, sb += p.b, ++n;
        });
        if (n == 0) break;
        centre = Background{int(sr / n + 0.5), int(sg / n + 0.5), int(sb / n + 0.5)};
    }
    uint64_t near = 0, all = 0;
    ForBand<L>(scan, [&](const Rgb& p) {
        near += IsBackground(p, centre);
        ++all;
    });
    return BackgroundEstimate{centre, all ? double(near) / double(all) : 0.0};
}

// True when the lines flagged as gaps include one with print on both sides.
// The box itself may reach past its print (by up to the start square of the
// growth) with page colour, so gaps at its ends do not count.
bool GapBetweenContent(const std::vector<char>& gap) {
    size_t first = 0, last = gap.size();
    while (first < gap.size() && gap[first]) ++first;
    while (last > first && gap[last - 1]) --last;
    for (size_t k = first; k < last; ++k)
        if (gap[k]) return true;
    return false;
}

// A row or column across the box, with print on both sides of it, that is
// page colour for at least 90 % of its length: two prints laid close together
// and joined by a shadow, a strip of tape or a corner, grown into one box.
template <platform::Layout L>
bool HasGap(const platform::PixelBuffer& scan, const PhotoBox& box, const Background& bg) {
    const int l = std::max(box.left, 0), t = std::max(box.top, 0);
    const int r = std::min(box.right, scan.width - 1), b = std::min(box.bottom, scan.height - 1);
    if (r - l < 8 || b - t < 8) return false;
    // Non-background pixels a gap line may hold: dust, noise and whatever
    // joins the two prints.
    auto allowed = [](int length) { return std::max(2, length / 10); };
    // Every second line: a gap between two prints is wider than one pixel.
    constexpr int Step = 2;
    std::vector<char> gap(size_t((b - t) / Step + 1));
    for (int y = t; y <= b; y += Step) {
        const uint8_t* row = scan.Row(y);
        int far = 0;
        const int limit = allowed(r - l + 1);
        for (int x = l; x <= r && far <= limit; ++x) far += NotPage<L>(row, x, bg);
        gap[size_t((y - t) / Step)] = far <= limit;
    }
    if (GapBetweenContent(gap)) return true;
    // Columns row by row, so that the scan is read along its rows: a column
    // is settled as print once it has more than its allowance, which for a
    // print's columns happens within the first tenth of the rows.
    const int limit = allowed(b - t + 1);
    std::vector<int> far(size_t(r - l + 1), 0);
    std::vector<int> open;
    for (int x = l; x <= r; x += Step) open.push_back(x);
    for (int y = t; y <= b && !open.empty(); ++y) {
        const uint8_t* row = scan.Row(y);
        size_t kept = 0;
        for (const int x : open) {
            int& f = far[size_t(x - l)];
            f += NotPage<L>(row, x, bg);
            if (f <= limit) open[kept++] = x;
        }
        open.resize(kept);
    }
    gap.assign(size_t((r - l) / Step + 1), 0);
    for (int x = l; x <= r; x += Step) gap[size_t((x - l) / Step)] = far[size_t(x - l)] <= limit;
    return GapBetweenContent(gap);
}

// Prints that cover the scan's edges leave the glass showing only in the
// gaps between them: straight bands running from edge to edge, each line of
// them one even colour, across and down. Their colour, when there are such
// bands (at least a millimetre wide) both ways.
constexpr double GlassBandMm = 1.0;
constexpr double EvenLineShare = 0.97;  // of a line's samples near its median

template <platform::Layout L>
bool GlassIn(const platform::PixelBuffer& scan, int dpi, Background* glass) {
    const int w = scan.width, h = scan.height;
    const int least = std::max(2, MmToPixels(GlassBandMm, dpi));
    const int stride = std::max(1, least / 3);  // lines looked at: a band spans three at least
    // Calls f with `count` samples spread along line `at` (a row when `row`).
    auto walk = [&](bool row, int at, int count, auto&& f) {
        const int length = row ? w : h, step = std::max(1, length / count);
        for (int a = step / 2; a < length; a += step) f(PixelAt<L>(scan.Row(row ? at : a), row ? a : at));
    };
    // Whether line `at` is one even colour, and that colour (its samples'
    // median): a few dozen samples settle most lines (those across prints),
    // the others are looked at closer.
    std::vector<Rgb> samples;
    std::vector<int> channel;
    auto evenLine = [&](bool row, int at, Background* colour) {
        samples.clear();
        walk(row, at, 32, [&](const Rgb& p) { samples.push_back(p); });
        auto median = [&](int Rgb::*c) {
            channel.clear();
            for (const Rgb& p : samples) channel.push_back(p.*c);
            std::nth_element(channel.begin(), channel.begin() + long(channel.size() / 2), channel.end());
            return channel[channel.size() / 2];
        };
        *colour = Background{median(&Rgb::r), median(&Rgb::g), median(&Rgb::b)};
        auto even = [&](int n, int near) { return double(near) >= EvenLineShare * double(n); };
        int near = 0;
        for (const Rgb& p : samples) near += IsBackground(p, *colour);
        if (!even(int(samples.size()), near)) return false;
        int n = 0;
        near = 0;
        walk(row, at, 400, [&](const Rgb& p) { ++n, near += IsBackground(p, *colour); });
        return even(n, near);
    };
    // The bands each way; a colour that shows in bands both ways (the gaps
    // between prints laid in a grid cross) is the glass: the one whose
    // narrower band is widest.
    struct Band {
        int width;
        Background colour;
    };
    std::vector<Band> bands[2];
    for (const bool row : {true, false}) {
        const int lines = row ? h : w;
        std::vector<Background> run;  // the band's lines' colours so far
        for (int at = 0; at <= lines; at = at < lines ? std::min(lines, at + stride) : lines + 1) {
            Background c{0, 0, 0};
            const bool even = at < lines && evenLine(row, at, &c);
            if (even && !run.empty() && IsBackground(Rgb{c.r, c.g, c.b}, run.front())) {
                run.push_back(c);
                continue;
            }
            // A band from the scan's own edge is its border, not a gap; its
            // colour is its middle line's (its edges blur into the prints).
            const int width = int(run.size()) * stride;
            if (width >= least && at - width > 0 && at < lines) bands[row].push_back(Band{width, run[run.size() / 2]});
            run.clear();
            if (even) run.push_back(c);
        }
    }
    int best = 0;
    for (const Band& a : bands[0])
        for (const Band& b : bands[1])
            if (IsBackground(Rgb{a.colour.r, a.colour.g, a.colour.b}, b.colour) && std::min(a.width, b.width) > best)
                best = std::min(a.width, b.width), *glass = a.width >= b.width ? a.colour : b.colour;
    return best > 0;
}

bool Overlap(const PhotoBox& a, const PhotoBox& b) {
    return a.left <= b.right && b.left <= a.right && a.top <= b.bottom && b.top <= a.bottom;
}

using platform::ByLayout;

}  // namespace

BackgroundEstimate EstimateBackground(const platform::PixelBuffer& scan) {
    if (scan.width <= 0 || scan.height <= 0 || !scan.data) return BackgroundEstimate{};
    return ByLayout<BackgroundEstimate>(scan, [&](auto layout) { return Estimate<decltype(layout)::value>(scan); });
}

std::string ReviewReason(const platform::PixelBuffer& scan, Background background, bool estimated,
                         double uniformity, const std::vector<PhotoBox>& boxes) {
    if (estimated && uniformity < MinUniformity) {
        char text[160];
        std::snprintf(text, sizeof text, "the page's edge is not one even colour (only %.0f %% near %d,%d,%d)",
                      uniformity * 100, background.r, background.g, background.b);
        return text;
    }
    if (boxes.empty()) return "no photo found";
    const double page = double(scan.width) * double(scan.height);
    for (size_t i = 0; i < boxes.size(); ++i) {
        const PhotoBox& b = boxes[i];
        if (double(b.right - b.left) * double(b.bottom - b.top) >= MaxBoxShare * page)
            return "a box covers almost the whole page";
    }
    for (size_t i = 0; i < boxes.size(); ++i)
        for (size_t j = i + 1; j < boxes.size(); ++j)
            if (Overlap(boxes[i], boxes[j]))
                return "boxes " + std::to_string(i + 1) + " and " + std::to_string(j + 1) + " overlap";
    for (size_t i = 0; i < boxes.size(); ++i) {
        const bool gap = ByLayout<bool>(scan, [&](auto layout) { return HasGap<decltype(layout)::value>(scan, boxes[i], background); });
        if (gap) return "box " + std::to_string(i + 1) + " holds two prints (a band of page colour runs across it)";
    }
    return "";
}

// ---------------------------------------------------------------------------
// The full search's judgement
// ---------------------------------------------------------------------------

namespace {

constexpr int FlatSpread = 6;         // luminance standard deviation of a flat box
constexpr double MinPictureShare = 0.5;  // of a box's pixels not page colour
constexpr double FrameRingMm = 1.0;      // a print's border, looked at this deep from the box's sides
constexpr double FrameFarShare = 0.9;    // of it not page colour, all round
constexpr int FrameMedianApart = 24;  // or its median pixel this far from the page's in some channel
constexpr double FramedInsetMm = 8.0;    // inside this, the picture the border frames
constexpr double FramedContrast = 40.0;  // luminance levels between a border and its picture
constexpr int BandFromPx = 3;         // the band beyond a box's side starts this far out
constexpr double BandMm = 3.0;        // and is this deep
constexpr int PageMeanWithin = 5;     // a band whose mean is this close to the page is page
constexpr int SheetMeanWithin = 12;   // or to a sheet's colour (a median over its dots, ruling and sheen)
constexpr double MaxExtendMm = 60.0;  // how far a print cut short is followed
constexpr double NestedShare = 0.9;  // of a box inside another: a part of that print
constexpr double ShadowMm = 2.5;      // a print's soft shadow on the page is narrower than this
constexpr double ShadowLift = 3.0;    // and darker than the page by this much
constexpr double SurfaceReachMm = 10.0;  // beside a side's ends, looked at for the surface it lies on
constexpr double SurfaceWithin = 6.0;    // levels: the same surface
constexpr double SurfaceOutMm = 15.0;    // beyond a side, where a surface under the print still shows
constexpr double BorderMinMm = 1.5;   // a print's white border seen by its shadow is at least this
constexpr double BorderMaxMm = 22.0;  // and at most this (an instant print's wide end)
constexpr double InstantSideMaxMm = 8.0;  // wider than this, only an instant print's wide end
constexpr double TurnedMinDeg = 2.0;  // a white-bordered print turned this far is measured in its own frame
constexpr double CornerMm = 4.0;      // the corner patches of the single-print test
constexpr double CornerRunMm = 6.0;   // how far past a corner a print's side is looked for
constexpr double KeystoneSpread = 2.5;  // degrees the sides of one print may disagree by (scanned out of square)
constexpr double LyingFill = 0.95;   // of its rectangle a print lying far off square fills (a corner as pale as the page: less)
constexpr double SteepDeg = 20.0;    // a print lying further off square than the laid pages go
constexpr double LyingBorderedFill = 0.85;  // the same inside a border whose shadow is then looked for
constexpr double LyingLeast = 15.0;  // degrees: squarer prints are measured by their sides' lines
constexpr double BorderDoubt = 0.3;  // of a side along which a line beyond it may be a border's shadow
constexpr double BorderDoubtMm = 40.0;  // as far out as it is looked for (a print mounted on a white card)
constexpr double LinesDoubt = 0.5;  // of a side beyond which lines lie, in no one place
constexpr int SheetTolerance = 24;   // levels: an album sheet's surface is even to this (the page's own shading needs more)
constexpr double EdgeStepShare = 0.8;   // of the points along a stretch of a side near a corner stepping there
constexpr double MinPrintFill = 0.75;  // share of a measured print's rectangle that is not page
constexpr double MaxOutside = 0.02;    // share of a box's content outside its measured print
constexpr double SquareWithin = 0.5;   // degrees: a print this near square is measured by its box's sides
constexpr double MaxBoxOverlap = 0.1;  // of the smaller box two boxes may share (tilted neighbours)

const char* const SideNames[4] = {"top", "bottom", "left", "right"};

template <platform::Layout L>
inline void Channels(const platform::PixelBuffer& s, int x, int y, int* c) {
    const uint8_t* p = s.Row(y) + size_t(x) * size_t(platform::BytesPerPixel(L));
    if constexpr (L == platform::Layout::Grey) c[0] = c[1] = c[2] = p[0];
    else c[0] = p[0], c[1] = p[1], c[2] = p[2];
}

template <platform::Layout L>
Blank NoPicture(const platform::PixelBuffer& scan, const PhotoBox& box, const PageModel& page, const Tilt* within) {
    const double wa = within ? within->angle * 3.14159265358979323846 / 180.0 : 0, wc = std::cos(wa), ws = std::sin(wa);
    const int l = std::max(0, box.left), t = std::max(0, box.top);
    const int r = std::min(scan.width, box.right), b = std::min(scan.height, box.bottom);
    if (r - l < 4 || b - t < 4) return Blank::Flat;
    const int step = std::max(1, int(std::sqrt(double(r - l) * double(b - t) / 20000.0)));
    double sum = 0, sum2 = 0;
    int64_t n = 0, far = 0;
    for (int y = t; y < b; y += step)
        for (int x = l; x < r; x += step) {
            if (within) {
                const double u = x * wc + y * ws, v = -x * ws + y * wc;
                if (u < within->u0 || u > within->u1 || v < within->v0 || v > within->v1) continue;
            }
            int c[3];
            Channels<L>(scan, x, y, c);
            const Background bg = page.At(x, y);
            far += NotPage<L>(scan.Row(y), x, bg);
            const double lum = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
            sum += lum, sum2 += lum * lum, ++n;
        }
    if (n == 0) return Blank::Flat;
    const double mean = sum / double(n), spread = std::sqrt(std::max(0.0, sum2 / double(n) - mean * mean));
    return spread < FlatSpread ? Blank::Flat : double(far) < MinPictureShare * double(n) ? Blank::MostlyPage : Blank::No;
}

// The mean offset from the page of line `at` beyond side `side` over the
// box's span (inset a tenth at each end), and its share of pixels that are
// plainly not page. False when the line lies off the scan.
template <platform::Layout L>
bool LineBeyond(const platform::PixelBuffer& scan, const PhotoBox& box, const PageModel& page, int side, int at,
                const std::vector<PhotoBox>& others, double* offset, double* farShare, double* lift = nullptr) {
    const bool row = side < 2;
    if (at < 0 || (row ? at >= scan.height : at >= scan.width)) return false;
    const int from = row ? box.left : box.top, to = row ? box.right : box.bottom;
    const int inset = (to - from) / 10;
    const int a = std::max(0, from + inset), z = std::min(row ? scan.width : scan.height, to - inset);
    if (z - a < 4) return false;
    // The line in a few segments, each judged on its own: the border of a
    // tilted print lies beyond one end of a side and not the other.
    constexpr int Segments = 5;
    double sum[Segments][3] = {};
    int count[Segments] = {};
    int n = 0, far = 0;
    for (int i = a; i < z; i += 2) {
        const int x = row ? i : at, y = row ? at : i;
        bool other = false;  // another print's box: not this print's surroundings
        for (const PhotoBox& o : others) other |= x >= o.left && x < o.right && y >= o.top && y < o.bottom;
        if (other) continue;
        int c[3];
        Channels<L>(scan, x, y, c);
        const Background bg = page.At(x, y);
        const int seg = std::min(Segments - 1, (i - a) * Segments / (z - a));
        far += NotPage<L>(scan.Row(y), x, bg);
        sum[seg][0] += c[0] - bg.r, sum[seg][1] += c[1] - bg.g, sum[seg][2] += c[2] - bg.b;
        ++count[seg], ++n;
    }
    if (n < 4) return false;
    double most = 0;
    for (int seg = 0; seg < Segments; ++seg)
        if (count[seg] >= 8)
            for (int k = 0; k < 3; ++k) most = std::max(most, std::fabs(sum[seg][k] / count[seg]));
    *offset = most;
    *farShare = double(far) / n;
    if (lift) {
        double all = 0;
        for (int seg = 0; seg < Segments; ++seg) all += sum[seg][0] + sum[seg][1] + sum[seg][2];
        *lift = all / (3.0 * n);
    }
    return true;
}

// The mean colour of the band of lines d0..d1 (rows when `row`) over a0..a1
// along them; false when that lies off the scan.
template <platform::Layout L>
bool BandMean(const platform::PixelBuffer& scan, bool row, int d0, int d1, int a0, int a1, double* mean) {
    const int lines = row ? scan.height : scan.width, along = row ? scan.width : scan.height;
    d0 = std::max(0, d0), d1 = std::min(lines, d1), a0 = std::max(0, a0), a1 = std::min(along, a1);
    if (d1 <= d0 || a1 - a0 < 4) return false;
    double sum[3] = {0, 0, 0};
    int64_t n = 0;
    const int step = std::max(1, (a1 - a0) / 200);
    for (int d = d0; d < d1; ++d)
        for (int a = a0; a < a1; a += step) {
            int c[3];
            Channels<L>(scan, row ? a : d, row ? d : a, c);
            sum[0] += c[0], sum[1] += c[1], sum[2] += c[2], ++n;
        }
    for (int k = 0; k < 3; ++k) mean[k] = sum[k] / double(n);
    return true;
}

// The distance beyond side `side` of the box to the nearest other box that
// faces it along most of its length, when that is at most `reach`; else 0.
int FacingBox(const PhotoBox& box, int side, const std::vector<PhotoBox>& others, int reach) {
    const bool row = side < 2;
    const int from = row ? box.left : box.top, to = row ? box.right : box.bottom;
    int nearest = 0;
    for (const PhotoBox& o : others) {
        const int oFrom = row ? o.left : o.top, oTo = row ? o.right : o.bottom;
        if (10 * (std::min(to, oTo) - std::max(from, oFrom)) < 8 * (to - from)) continue;
        const int d = side == 0 ? box.top - o.bottom : side == 1 ? o.top - box.bottom : side == 2 ? box.left - o.right
                                                                                               : o.left - box.right;
        if (d > 0 && d <= reach && (nearest == 0 || d < nearest)) nearest = d;
    }
    return nearest;
}

// The line `at` along side `side` of the box (over the box's span) crosses
// only a sleeve's glare.
bool GlareLine(const platform::PixelBuffer& scan, const PhotoBox& box, const PageModel& page, int side, int at, int dpi) {
    const ContentPlace line = side < 2 ? ContentPlace{box.left, at, box.right, at + 1} : ContentPlace{at, box.top, at + 1, box.bottom};
    return IsGlareLine(scan, line, page.base, dpi);
}

// The line `at` along side `side` of the box crosses only a shaded sheet
// and the glare lighting it, whichever way the glare's streaks run: what
// differs from the sheet there is lighter than it and no more colourful.
template <platform::Layout L>
bool LitLine(const platform::PixelBuffer& scan, const PhotoBox& box, const PageModel& page, int side, int at) {
    const bool row = side < 2;
    if (at < 0 || (row ? at >= scan.height : at >= scan.width)) return false;
    const int from = std::max(0, row ? box.left : box.top), to = std::min(row ? scan.width : scan.height, row ? box.right : box.bottom);
    const int tint = std::max({page.base.r, page.base.g, page.base.b}) - std::min({page.base.r, page.base.g, page.base.b});
    int differs = 0, darker = 0;
    for (int a = from; a < to; ++a) {
        const int x = row ? a : at, y = row ? at : a;
        const Background bg = page.At(x, y);
        if (!NotPage<L>(scan.Row(y), x, bg)) continue;
        int c[3];
        Channels<L>(scan, x, y, c);
        ++differs;
        darker += c[0] < bg.r - 8 || c[1] < bg.g - 8 || c[2] < bg.b - 8 ||
                  std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}) > tint + 8;
    }
    return differs > 0 && darker * 50 <= differs;
}

// A box's sides moved in past lines that hold only a sleeve's glare (the
// streaks over a print run on past it onto the page).
void TrimGlare(const platform::PixelBuffer& scan, const PageModel& page, int dpi, PhotoBox* b) {
    const int least = MmToPixels(10.0, dpi);
    while (b->bottom - b->top > least && GlareLine(scan, *b, page, 0, b->top, dpi)) ++b->top;
    while (b->bottom - b->top > least && GlareLine(scan, *b, page, 1, b->bottom - 1, dpi)) --b->bottom;
    while (b->right - b->left > least && GlareLine(scan, *b, page, 2, b->left, dpi)) ++b->left;
    while (b->right - b->left > least && GlareLine(scan, *b, page, 3, b->right - 1, dpi)) --b->right;
}

// Follows a side cut short outward to where the page begins again; gives
// the new side, or INT_MIN when the side is fine, or INT_MAX when the print
// cannot be followed to an end. `lit`: the page is a shaded sheet under a
// sleeve, whose glare is the sheet too.
template <platform::Layout L>
int FollowShortSide(const platform::PixelBuffer& scan, const PhotoBox& box, const PageModel& page, int within, int dpi, int side,
                    const std::vector<PhotoBox>& others, bool lit = false) {
    const int out = side == 0 || side == 2 ? -1 : 1;
    const int edge = side == 0 ? box.top - 1 : side == 1 ? box.bottom : side == 2 ? box.left - 1 : box.right;
    const int band = std::max(2, MmToPixels(BandMm, dpi));
    double offset = 0, farShare = 0;
    // The band just beyond the side: page, or something plainly not page
    // (another print, the scan's edge), and the side is fine.
    int pageLike = 0, lines = 0;
    for (int d = BandFromPx; d < BandFromPx + band; ++d) {
        if (!LineBeyond<L>(scan, box, page, side, edge + out * d, others, &offset, &farShare)) break;
        ++lines;
        // (On a shaded sheet, its glare is the sheet too, however its
        // streaks run.)
        if (offset <= within || farShare > 0.2 || (lit && LitLine<L>(scan, box, page, side, edge + out * d)))
            ++pageLike;
    }
    if (lines == 0 || pageLike * 2 >= lines) return INT32_MIN;
    // An even surface that goes on past both ends of the side (a sheet the
    // print lies on, paler than the page) is not the print's own: a print's
    // pale sky or border ends where the print does.
    {
        const bool row = side < 2;
        const int near = edge + out * BandFromPx, far = edge + out * (BandFromPx + band);
        const int d0 = std::min(near, far), d1 = std::max(near, far);
        const int from = row ? box.left : box.top, to = row ? box.right : box.bottom;
        const int reach = MmToPixels(SurfaceReachMm, dpi), skip = MmToPixels(2.0, dpi);
        const int length = row ? scan.width : scan.height;
        double inside[3], before[3], after[3];
        const int inset = (to - from) / 10;
        const bool haveIn = BandMean<L>(scan, row, d0, d1, from + inset, to - inset, inside);
        const bool haveBefore = from - skip - reach >= 0 &&
                                BandMean<L>(scan, row, d0, d1, from - skip - reach, from - skip, before);
        const bool haveAfter = to + skip + reach <= length &&
                               BandMean<L>(scan, row, d0, d1, to + skip, to + skip + reach, after);
        auto same = [&](const double* a) {
            return std::fabs(a[0] - inside[0]) <= SurfaceWithin && std::fabs(a[1] - inside[1]) <= SurfaceWithin &&
                   std::fabs(a[2] - inside[2]) <= SurfaceWithin;
        };
        // Or it is the gap between two prints: even all across, up to the
        // facing side of another print's box (prints laid in a grid on a
        // tinted or shaded surface).
        const int gapEnd = FacingBox(box, side, others, MmToPixels(SurfaceOutMm, dpi));
        bool even = true;
        if (gapEnd > 0)
            for (int d = BandFromPx; d + band <= gapEnd - BandFromPx && even; d += band) {
                const int a0 = edge + out * d, a1 = edge + out * (d + band);
                double across[3];
                even = BandMean<L>(scan, row, std::min(a0, a1), std::max(a0, a1), from + inset, to - inset, across) &&
                       same(across);
            }
        // A sheet also goes on outward, well past where a print's backdrop
        // (an ID photo's pale wall) would end.
        double outward[3];
        const int o0 = edge + out * MmToPixels(SurfaceOutMm, dpi), o1 = edge + out * MmToPixels(SurfaceOutMm + BandMm, dpi);
        const bool haveOut = gapEnd <= 0 &&
                             BandMean<L>(scan, row, std::min(o0, o1), std::max(o0, o1), from + inset, to - inset, outward);
        if (haveIn && even && (haveBefore || haveAfter) && (!haveBefore || same(before)) && (!haveAfter || same(after)) &&
            (!haveOut || same(outward)))
            return INT32_MIN;
    }
    // Not page and not plainly anything else: the print goes on in a colour
    // close to the page's. Follow it to the first line that is page again.
    // A narrow band darker than the page that ends in page is the print's
    // own shadow or its soft edge: the side is fine.
    const int limit = MmToPixels(MaxExtendMm, dpi), shadow = MmToPixels(ShadowMm, dpi);
    double lifts = 0;
    for (int d = 1; d <= limit; ++d) {
        const int at = edge + out * d;
        double lift = 0;
        if (!LineBeyond<L>(scan, box, page, side, at, others, &offset, &farShare, &lift)) return INT32_MAX;
        const bool glare = lit && lift > 0 && LitLine<L>(scan, box, page, side, at);
        if (farShare > 0.2 && !glare) return INT32_MAX;  // runs into something else
        if (offset <= within || glare || (lift > 0 && GlareLine(scan, box, page, side, at, dpi))) {
            if (d <= shadow && lifts < -ShadowLift * (d - 1)) return INT32_MIN;
            return side == 0 || side == 2 ? at + 1 : at;
        }
        lifts += lift;
    }
    return INT32_MAX;
}

// Whether the sides meeting side `side` of the box end at it: along their
// lines carried on past it, no paper edge shows.
bool Cornered(const platform::PixelBuffer& scan, const PhotoBox& b, int side, int dpi) {
    const int ext = MmToPixels(CornerRunMm, dpi);
    PhotoBox past = b;  // the strip beyond the side, as wide as the box
    if (side == 0) past.bottom = b.top, past.top = b.top - ext;
    else if (side == 1) past.top = b.bottom, past.bottom = b.bottom + ext;
    else if (side == 2) past.right = b.left, past.left = b.left - ext;
    else past.left = b.right, past.right = b.right + ext;
    past.left = std::max(0, past.left), past.top = std::max(0, past.top);
    past.right = std::min(scan.width, past.right), past.bottom = std::min(scan.height, past.bottom);
    if (past.right - past.left < 8 || past.bottom - past.top < 8) return true;
    // The box's sides across that strip: left and right past the top or
    // bottom, top and bottom past the left or right.
    for (const int across : side < 2 ? std::array<int, 2>{2, 3} : std::array<int, 2>{0, 1}) {
        PhotoBox line = past;
        if (side < 2) (across == 2 ? line.left : line.right) = across == 2 ? b.left : b.right;
        else (across == 0 ? line.top : line.bottom) = across == 0 ? b.top : b.bottom;
        if (PaperEdgeShare(scan, line.left, line.top, line.right, line.bottom, across, dpi) >= PaperEdgeHolds) return false;
    }
    return true;
}

std::vector<std::array<int, 4>> Corners(const std::vector<PhotoBox>& boxes) {
    std::vector<std::array<int, 4>> out;
    for (const PhotoBox& b : boxes) out.push_back({b.left, b.top, b.right, b.bottom});
    return out;
}

// A white border on a page as white shows nothing but the print's shadow on
// the sides away from the lamp: the box of its picture is widened to the
// shadow there, and on the lit sides (`lit`), which show none, by the
// narrowest border seen (a border is as wide all round, an instant print's
// wider at one end) when what lies there is page.
bool BorderByShadow(const platform::PixelBuffer& scan, const PageModel& page, int dpi, const bool lit[4],
                    const std::array<int, 4>& shadows, const std::array<int, 4>& shadowsNear,
                    const std::vector<PhotoBox>& others, PhotoBox* b) {
    int seen[4], narrowest = INT32_MAX;
    const int least = MmToPixels(BorderMinMm, dpi);
    // The band between the side and offset d beyond it is page.
    auto pageUpTo = [&](int side, int d) {
        const int out = side == 0 || side == 2 ? -1 : 1;
        const int edge = side == 0 ? b->top - 1 : side == 1 ? b->bottom : side == 2 ? b->left - 1 : b->right;
        for (int k = 1; k <= 3; ++k) {
            double offset = 0, farShare = 0;
            const bool on = ByLayout<bool>(scan, [&](auto l) {
                return LineBeyond<decltype(l)::value>(scan, *b, page, side, edge + out * (d * k / 4), others, &offset, &farShare);
            });
            if (!on || farShare > 0.02) return false;
        }
        return true;
    };
    // And beyond the shadow line, page again: a line with a print beyond it
    // is that print's edge.
    const int shadowWidth = MmToPixels(1.0, dpi) + 1, beyondLines = MmToPixels(BandMm, dpi);
    auto pageBeyond = [&](int side, int d) {
        const int out = side == 0 || side == 2 ? -1 : 1;
        const int edge = side == 0 ? b->top - 1 : side == 1 ? b->bottom : side == 2 ? b->left - 1 : b->right;
        const bool row = side < 2;
        const int from = row ? b->left : b->top, to = row ? b->right : b->bottom;
        for (int k = 0; k < 3; ++k) {
            double offset = 0, farShare = 0;
            const int at = edge + out * (d + shadowWidth + k * beyondLines / 3);
            // Another print's box there (the line reads past its pixels):
            // the shadow is that print's edge.
            for (const PhotoBox& o : others) {
                const int o0 = row ? o.left : o.top, o1 = row ? o.right : o.bottom;
                const int n0 = row ? o.top : o.left, n1 = row ? o.bottom : o.right;
                if (o0 < to && from < o1 && at >= n0 && at < n1) return false;
            }
            const bool on = ByLayout<bool>(scan, [&](auto l) {
                return LineBeyond<decltype(l)::value>(scan, *b, page, side, at, others, &offset, &farShare);
            });
            if (!on || farShare > 0.02) return false;
        }
        return true;
    };
    // A border's shadow runs past the side's ends by the border beside them
    // at most, and stops at the paper's corners.
    const int runLimit = MmToPixels(BorderMaxMm, dpi) + least;
    for (int side = 0; side < 4; ++side) {
        seen[side] = lit[side] ? NoShadow : shadows[size_t(side)];
        if (seen[side] == NoShadow) continue;
        if (seen[side] < least) seen[side] = 0;  // the print's own edge casts it: no border
        else if (pageUpTo(side, shadowsNear[size_t(side)]) && pageBeyond(side, seen[side]) &&
                 !ShadowRunsPast(scan, b->left, b->top, b->right, b->bottom, side, seen[side], dpi, runLimit))
            narrowest = std::min(narrowest, seen[side]);
        else seen[side] = NoShadow;
    }
    if (narrowest == INT32_MAX) return false;
    // A border wider than any print's sides is an instant print's wide end,
    // its other sides about a third of it.
    const int guess = narrowest > MmToPixels(InstantSideMaxMm, dpi) ? narrowest / 3 : narrowest;
    PhotoBox wide = *b;
    for (int side = 0; side < 4; ++side) {
        int by = seen[side];
        // A lit side shows no shadow; a side that should show one and does
        // not may hold it already.
        if (by == NoShadow) by = lit[side] && pageUpTo(side, guess) ? guess : 0;
        if (side == 0) wide.top = std::max(0, b->top - by);
        else if (side == 1) wide.bottom = std::min(scan.height, b->bottom + by - (by > 0));
        else if (side == 2) wide.left = std::max(0, b->left - by);
        else wide.right = std::min(scan.width, b->right + by - (by > 0));
    }
    *b = wide;
    return true;
}

// The content share of a square patch of the print's own upright frame.
template <platform::Layout L>
double PatchShare(const platform::PixelBuffer& scan, const Tilt& tilt, double u, double v, double half, const PageModel& page) {
    const double a = tilt.angle * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
    int n = 0, far = 0;
    for (double dv = -half; dv <= half; dv += 2)
        for (double du = -half; du <= half; du += 2) {
            const double uu = u + du, vv = v + dv;
            const int x = int(std::lround(uu * c - vv * s)), y = int(std::lround(uu * s + vv * c));
            if (x < 0 || y < 0 || x >= scan.width || y >= scan.height) continue;
            far += NotPage<L>(scan.Row(y), x, page.At(x, y));
            ++n;
        }
    return n ? double(far) / n : 0.0;
}

// Right and bottom one past the print: the area two boxes share, as a share
// of the smaller one. Boxes that only touch share nothing; the boxes of two
// tilted prints laid close share a corner.
double OverlapShare(const PhotoBox& a, const PhotoBox& b) {
    const double w = std::max(0, std::min(a.right, b.right) - std::max(a.left, b.left));
    const double h = std::max(0, std::min(a.bottom, b.bottom) - std::max(a.top, b.top));
    const double small = std::min(double(a.right - a.left) * (a.bottom - a.top), double(b.right - b.left) * (b.bottom - b.top));
    return small > 0 ? w * h / small : 0.0;
}

Tilt TiltByPaper(const std::array<PaperSide, 4>& sides, const PhotoBox& box, double spread);
PhotoBox RectangleBounds(const Tilt& t, int orientation, int w, int h);

// The sheet the search found a box on (its record in `outcome`), or nullptr
// for a box on the page.
const SearchOutcome::OnSheet* SheetOf(const SearchOutcome& outcome, const PhotoBox& b) {
    const SearchOutcome::OnSheet* found = nullptr;
    for (const SearchOutcome::OnSheet& o : outcome.onSheets)
        if (o.box.left == b.left && o.box.top == b.top && o.box.right == b.right && o.box.bottom == b.bottom) found = &o;
    return found;
}

// The angle of the paper round a box whose picture gave none, from the
// steps met coming in from a border's width beyond each side: at least one
// side straight, and at least two sides with steps lying on one angle;
// never into a neighbouring box (false when one reaches into this one).
bool PaperAngleAround(const platform::PixelBuffer& scan, int dpi, const PhotoBox& b, const std::vector<PhotoBox>& others,
                      double* angle) {
    const int grow = MmToPixels(BorderMaxMm, dpi);
    PhotoBox around{std::max(0, b.left - grow), std::max(0, b.top - grow), std::min(scan.width, b.right + grow),
                    std::min(scan.height, b.bottom + grow), b.orientation};
    // Not into a neighbour: the side it lies beyond stops short of it.
    for (const PhotoBox& o : others) {
        if (OverlapShare(around, o) == 0) continue;
        const int gaps[4] = {b.top - o.bottom, o.top - b.bottom, b.left - o.right, o.left - b.right};
        const int side = int(std::max_element(gaps, gaps + 4) - gaps);
        if (gaps[side] < 0) return false;
        if (side == 0) around.top = std::max(around.top, o.bottom);
        else if (side == 1) around.bottom = std::min(around.bottom, o.top);
        else if (side == 2) around.left = std::max(around.left, o.right);
        else around.right = std::min(around.right, o.left);
    }
    const std::array<PaperSide, 4> sides = PaperSides(scan, around.left, around.top, around.right, around.bottom, dpi);
    double straight = 0, weight = 0;
    for (const PaperSide& side : sides)
        if (side.fits) straight += side.angle * double(side.points.size()), weight += double(side.points.size());
    if (weight == 0) return false;
    straight /= weight;
    // A side with steps on a line counts when it holds a fifth of the points
    // the straightest side holds: less is a picture's stray line.
    size_t most = 0;
    for (const PaperSide& side : sides) most = std::max(most, side.points.size());
    double sum = 0, n = 0;
    int agreeing = 0;
    for (const PaperSide& side : sides) {
        if (side.points.size() * 5 < most || std::fabs(side.angle - straight) > KeystoneSpread / 2) continue;
        sum += side.angle * double(side.points.size()), n += double(side.points.size());
        ++agreeing;
    }
    if (agreeing < 2) return false;
    *angle = sum / n;
    return std::fabs(*angle) >= TurnedMinDeg;
}

// What in the box is not page, as a rectangle in the frame of a print lying
// at `angle` degrees: its first and last places along each axis, less the
// odd speck of dust.
Tilt ContentAt(const platform::PixelBuffer& scan, const PageModel& page, const PhotoBox& b, double angle) {
    Tilt t;
    t.angle = angle;
    const double a = angle * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
    const int step = std::max(1, int(std::sqrt(double(b.right - b.left) * double(b.bottom - b.top) / 40000.0)));
    std::vector<double> us, vs;
    for (int y = std::max(0, b.top); y < std::min(scan.height, b.bottom); y += step)
        for (int x = std::max(0, b.left); x < std::min(scan.width, b.right); x += step) {
            const uint32_t argb = platform::ReadArgb(scan, x, y);
            if (IsBackground(Rgb{int(argb >> 16 & 255), int(argb >> 8 & 255), int(argb & 255)}, page.At(x, y))) continue;
            us.push_back(x * c + y * s), vs.push_back(-x * s + y * c);
        }
    if (us.size() < 100) {
        t.why = "too few straight edges to measure";
        return t;
    }
    auto at = [](std::vector<double>& v, double share) {
        const size_t k = std::min(v.size() - 1, size_t(share * double(v.size())));
        std::nth_element(v.begin(), v.begin() + long(k), v.end());
        return v[k];
    };
    const double odd = 0.002;
    t.u0 = at(us, odd), t.u1 = at(us, 1 - odd), t.v0 = at(vs, odd), t.v1 = at(vs, 1 - odd);
    t.measured = true;
    return t;
}

// A print lying further off square than the lines of its sides are followed
// (tossed on the glass, mounted on its corner), as the rectangle its outline
// fills; not measured when the outline fills less of it (two prints, a
// corner as pale as the page) or the print lies near square (its sides'
// lines measure it).
Tilt LyingTilt(const platform::PixelBuffer& scan, const PageModel& page, const PhotoBox& b, int dpi,
               int tolerance = platform::BackgroundTolerance, int reach = 0,
               const std::vector<std::array<int, 4>>& others = {}, double fill = LyingFill) {
    Tilt t;
    t.why = "too few straight edges to measure";
    // A picture pale along its edge (a lavender sky on white glass) gives
    // its rectangle against a tighter tolerance: the page round it is even
    // to that, and noise or shading makes no rectangle.
    LyingRectangle outline;
    for (const int levels : {tolerance, 24, 16}) {
        if (levels > tolerance || (levels == tolerance && outline.fill > 0)) continue;
        outline = RectangleLying(scan, page, b.left, b.top, b.right, b.bottom, dpi, levels, reach, others);
        if (outline.found && outline.fill >= fill) break;
    }
    if (!outline.found || outline.fill < fill || std::fabs(outline.angle) < LyingLeast) return t;
    t.measured = true, t.why.clear();
    t.angle = outline.angle, t.u0 = outline.u0, t.u1 = outline.u1, t.v0 = outline.v0, t.v1 = outline.v1;
    return t;
}

// Whether a line runs beyond a side of the rectangle `t` along some of it:
// the shadow of a white border round it, too faint to be followed, that may
// be the paper's real edge.
bool BorderMayLieRound(const platform::PixelBuffer& scan, const PageModel& page, const Tilt& t, int dpi, bool onSheet) {
    const int pageSum = page.base.r + page.base.g + page.base.b;
    for (int side = 0; side < 4; ++side) {
        // (Looked for from a border's least width out: nearer, the line is
        // the print's own edge and shadow.)
        const int d = TiltedShadowBeyond(scan, t.angle, t.u0, t.u1, t.v0, t.v1, side, dpi, BorderDoubtMm, pageSum, nullptr,
                                         BorderDoubt, BorderMinMm);
        if (d != NoShadow) return true;
        // Nor where some line lies beyond most of a side, not along one
        // place: a border's shadow slanting against a picture measured a
        // little off its paper. (Not on a sheet, whose printed or embossed
        // surface shows lines everywhere.)
        if (!onSheet && LinesBeyond(scan, t.angle, t.u0, t.u1, t.v0, t.v1, side, dpi, BorderMinMm, BorderDoubtMm) >= LinesDoubt) return true;
    }
    return false;
}

// Whether the box `o` reaches into the rectangle `t` by more than `m`
// pixels (the two convex shapes overlap along every axis of either).
bool ReachesInto(const PhotoBox& o, const Tilt& t, double m) {
    const double a = t.angle * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
    const double u0 = t.u0 + m, u1 = t.u1 - m, v0 = t.v0 + m, v1 = t.v1 - m;
    if (u1 <= u0 || v1 <= v0) return false;
    double x0 = HUGE_VAL, x1 = -HUGE_VAL, y0 = HUGE_VAL, y1 = -HUGE_VAL;
    for (const double u : {u0, u1})
        for (const double v : {v0, v1}) {
            const double x = u * c - v * s, y = u * s + v * c;
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
    if (x1 <= o.left || o.right <= x0 || y1 <= o.top || o.bottom <= y0) return false;
    double ou0 = HUGE_VAL, ou1 = -HUGE_VAL, ov0 = HUGE_VAL, ov1 = -HUGE_VAL;
    for (const double x : {double(o.left), double(o.right)})
        for (const double y : {double(o.top), double(o.bottom)}) {
            const double u = x * c + y * s, v = -x * s + y * c;
            ou0 = std::min(ou0, u), ou1 = std::max(ou1, u), ov0 = std::min(ov0, v), ov1 = std::max(ov1, v);
        }
    return ou0 < u1 && u0 < ou1 && ov0 < v1 && v0 < ov1;
}

// Whether all four corners of the box are page (a print lying far off
// square touches its box only along the middles of its sides): a patch of
// `side` pixels at each, mostly of the page's colour.
bool CornersArePage(const platform::PixelBuffer& scan, const PageModel& page, const PhotoBox& b, int side) {
    const int step = std::max(1, side / 8);
    for (const int cx : {b.left, b.right - side})
        for (const int cy : {b.top, b.bottom - side}) {
            int n = 0, far = 0;
            for (int y = std::max(0, cy); y < std::min(scan.height, cy + side); y += step)
                for (int x = std::max(0, cx); x < std::min(scan.width, cx + side); x += step) {
                    const uint32_t argb = platform::ReadArgb(scan, x, y);
                    far += !IsBackground(Rgb{int(argb >> 16 & 255), int(argb >> 8 & 255), int(argb & 255)}, page.At(x, y));
                    ++n;
                }
            if (n == 0 || far * 2 > n) return false;
        }
    return true;
}

// Whether the band `from` to `to` pixels inside side `side` of the
// rectangle `t` (in its own frame) is mostly of the page's colour.
bool BorderPageLike(const platform::PixelBuffer& scan, const PageModel& page, const Tilt& t, int side, int from, int to) {
    if (to <= from) return true;
    const double a = t.angle * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
    const bool across = side < 2;  // the band runs along u
    const double a0 = across ? t.u0 : t.v0, a1 = across ? t.u1 : t.v1;
    const double edge = side == 0 ? t.v0 : side == 1 ? t.v1 : side == 2 ? t.u0 : t.u1, in = side == 0 || side == 2 ? 1 : -1;
    const double step = std::max(1.0, (a1 - a0) / 200);
    int64_t n = 0, pageLike = 0;
    for (double along = a0 + (a1 - a0) / 10; along <= a1 - (a1 - a0) / 10; along += step)
        for (int d = from; d <= to; d += std::max(1, (to - from) / 4)) {
            const double u = across ? along : edge + in * d, v = across ? edge + in * d : along;
            const int x = int(std::lround(u * c - v * s)), y = int(std::lround(u * s + v * c));
            if (x < 0 || y < 0 || x >= scan.width || y >= scan.height) continue;
            const uint32_t argb = platform::ReadArgb(scan, x, y);
            pageLike += IsBackground(Rgb{int(argb >> 16 & 255), int(argb >> 8 & 255), int(argb & 255)}, page.At(x, y));
            ++n;
        }
    return n == 0 || pageLike * 2 >= n;
}

// A white-bordered print turned further than BorderByShadow can follow (its
// shadow slants across the box's sides and past their ends): the picture
// measured as the rectangle it is, and the border's shadow looked for
// parallel to its sides. The box is widened to the paper: to the shadow on
// the sides that show one, by the narrowest border seen on the others (a
// border is as wide all round). Not when the paper would reach into
// another box.
bool TurnedBorder(const platform::PixelBuffer& scan, const PageModel& page, int dpi, const std::vector<PhotoBox>& others,
                  PhotoBox* b, Tilt* picture, Tilt* paper, bool* doubt) {
    Tilt t = MeasureTilt(scan, b->left, b->top, b->right - 1, b->bottom - 1, page.base.r, page.base.g, page.base.b,
                         KeystoneSpread);
    // A picture pale along an edge (a sky as light as the page) is measured
    // by where it steps from the page instead, as the judgement does.
    if (!t.measured && t.why == "too few straight edges to measure")
        t = TiltByPaper(PaperSides(scan, b->left, b->top, b->right, b->bottom, dpi), *b, KeystoneSpread);
    // A picture broken along its edges by colours as pale as the page (a
    // backdrop, a sky, a white dress) gives no rectangle of its own: its
    // paper's angle is read from the edges around it, and the picture is
    // taken as its content in that frame; the border's shadow does the rest.
    if (!t.measured && t.why == "too few straight edges to measure") {
        double angle = 0;
        if (PaperAngleAround(scan, dpi, *b, others, &angle)) t = ContentAt(scan, page, *b, angle);
    }
    // A picture lying further off square than its sides' lines are
    // followed: the rectangle its outline fills (its own edge, not its
    // paper's, so the border's shadow is looked for beyond it).
    // (Its border's shadow, found all along a side, confirms it: a picture
    // with a corner as pale as the page still gives its rectangle.)
    const bool byOutline = !t.measured;
    if (byOutline) t = LyingTilt(scan, page, *b, dpi, platform::BackgroundTolerance, 0, {}, LyingBorderedFill);
    if (!t.measured) return false;
    *picture = t;  // measured, whether or not a border is found
    if (std::fabs(t.angle) < TurnedMinDeg) return false;
    int seen[4], narrowest = INT32_MAX;
    bool borderMeasured = false;
    const int least = MmToPixels(BorderMinMm, dpi);
    const int pageSum = page.base.r + page.base.g + page.base.b;
    // The shadow looked for from just inside each side (the rectangle
    // measured may end at it); where that finds none on any side, from a
    // border's least width out (the first line met nearer was the picture's
    // own edge): a border may lie round it, not measured. A picture
    // measured by its outline is its own edge.
    // (Past the first line only for prints lying further off square than
    // the measured sets reach: nearer square, a line found there was as
    // often another print's edge or the picture's own.)
    const bool steep = std::fabs(t.angle) >= SteepDeg;
    for (const bool beyond : {byOutline, steep}) {
        for (int side = 0; side < 4; ++side) {
            int inside = NoShadow;
            seen[side] = beyond ? TiltedShadowBeyond(scan, t.angle, t.u0, t.u1, t.v0, t.v1, side, dpi, BorderMaxMm, pageSum,
                                                     nullptr, PaperEdgeHolds, BorderMinMm)
                                : TiltedShadowBeyond(scan, t.angle, t.u0, t.u1, t.v0, t.v1, side, dpi, BorderMaxMm, pageSum, &inside);
            if (seen[side] != NoShadow && seen[side] >= least) narrowest = std::min(narrowest, seen[side]);
            else if (seen[side] != NoShadow && inside != NoShadow && inside >= least) {
                // Measured to the shadow: the paper's edge already, its border inside.
                narrowest = std::min(narrowest, inside);
                seen[side] = 0;
                // A border unlike the page (white on a cream sheet) was measured
                // as the print it is: the rectangle is the paper's on every side.
                borderMeasured = borderMeasured || !BorderPageLike(scan, page, t, side, MmToPixels(1.0, dpi), inside - MmToPixels(0.5, dpi));
            } else seen[side] = NoShadow;
        }
        if (narrowest != INT32_MAX && beyond && !byOutline) {
            // Found only past the first line: a border may lie round the
            // picture, its width not measured; a person looks.
            if (doubt) *doubt = true;
            return false;
        }
        if (narrowest != INT32_MAX || beyond || !steep) break;
    }
    // A picture measured by its outline is widened only by shadows on two
    // sides at least: an instant print's wide end alone says nothing of
    // the narrower sides.
    if (byOutline && narrowest != INT32_MAX &&
        int(std::count_if(std::begin(seen), std::end(seen), [](int d) { return d != NoShadow; })) < 2) {
        if (doubt) *doubt = true;
        return false;
    }
    if (narrowest == INT32_MAX) return false;
    auto by = [&](int side) { return double(seen[side] == NoShadow ? (borderMeasured ? 0 : narrowest) : seen[side]); };
    double u0 = t.u0 - by(2), u1 = t.u1 + by(3), v0 = t.v0 - by(0), v1 = t.v1 + by(1);
    // A shadow runs along its side to the paper's corners: where the picture
    // is as pale as the page at one end (a white sky inside a white border),
    // its rectangle stopped short there, and the shadow runs on past it.
    const int limit = MmToPixels(MaxExtendMm, dpi);
    for (int side = 0; side < 4; ++side) {
        if (seen[side] == NoShadow) continue;
        int before = 0, after = 0;
        TiltedShadowRunsOn(scan, t.angle, t.u0, t.u1, t.v0, t.v1, side, seen[side], dpi, limit, &before, &after);
        if (side < 2) u0 = std::min(u0, t.u0 - before), u1 = std::max(u1, t.u1 + after);
        else v0 = std::min(v0, t.v0 - before), v1 = std::max(v1, t.v1 + after);
    }
    Tilt widened = t;
    widened.u0 = u0, widened.u1 = u1, widened.v0 = v0, widened.v1 = v1;
    const PhotoBox wide = RectangleBounds(widened, b->orientation, scan.width, scan.height);
    for (const PhotoBox& o : others)
        if (OverlapShare(wide, o) > 0) return false;
    *b = wide;
    *paper = widened;
    return true;
}

std::string Place(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }

// The print in the box measured by its paper's edges alone (`sides`, as
// PaperSides finds them), for a box the page-colour measure found too few
// straight sides in: a picture as dark as a black page, or as pale as a
// white one, along its edges. At least two sides, on one angle within
// `spread`; each side where the median of its steps lies.
Tilt TiltByPaper(const std::array<PaperSide, 4>& sides, const PhotoBox& box, double spread) {
    Tilt tilt;
    tilt.why = "too few straight edges to measure";
    double sum = 0, weight = 0, lo = HUGE_VAL, hi = -HUGE_VAL;
    int fitting = 0;
    for (const PaperSide& side : sides) {
        if (!side.fits) continue;
        sum += side.angle * double(side.points.size()), weight += double(side.points.size());
        lo = std::min(lo, side.angle), hi = std::max(hi, side.angle);
        ++fitting;
    }
    if (fitting < 2) return tilt;
    if (hi - lo > spread) {
        tilt.why = "its sides disagree (not a rectangle)";
        return tilt;
    }
    tilt.angle = sum / weight;
    tilt.measured = true;
    tilt.why.clear();
    const double a = tilt.angle * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
    // Tilt's order is left, right, top, bottom; a side without steps is
    // where the box's side is, at its middle.
    const double midX = (box.left + box.right - 1) / 2.0, midY = (box.top + box.bottom - 1) / 2.0;
    const std::array<std::array<double, 2>, 4> boxSide = {
        {{double(box.left), midY}, {double(box.right - 1), midY}, {midX, double(box.top)}, {midX, double(box.bottom - 1)}}};
    double at[4];
    for (int k = 0; k < 4; ++k) {
        const PaperSide& side = sides[size_t(k < 2 ? k + 2 : k - 2)];
        const bool vertical = k < 2;
        auto across = [&](const std::array<double, 2>& p) { return vertical ? p[0] * c + p[1] * s : -p[0] * s + p[1] * c; };
        std::vector<double> v;
        for (const std::array<double, 2>& p : side.points) v.push_back(across(p));
        if (v.empty()) v.push_back(across(boxSide[size_t(k)]));
        std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
        at[k] = v[v.size() / 2];
    }
    tilt.u0 = at[0], tilt.u1 = at[1], tilt.v0 = at[2], tilt.v1 = at[3];
    return tilt;
}

// Whether `sides` (as PaperSides finds them) close a rectangle of paper:
// all four straight, on one angle.
bool PaperAllRound(const std::array<PaperSide, 4>& sides) {
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (const PaperSide& side : sides) {
        if (!side.fits) return false;
        lo = std::min(lo, side.angle), hi = std::max(hi, side.angle);
    }
    return hi - lo <= KeystoneSpread;
}

// Whether at least three of `sides` are straight and lie on `angle`.
bool PaperMostlyRound(const std::array<PaperSide, 4>& sides, double angle) {
    int on = 0;
    for (const PaperSide& side : sides) on += side.fits && std::fabs(side.angle - angle) <= KeystoneSpread / 2;
    return on >= 3;
}

// Whether three of `sides` are straight on one angle and the fourth holds
// steps on that angle along half as much of its length as the others.
bool PaperNearlyRound(const std::array<PaperSide, 4>& sides) {
    double sum = 0;
    size_t fewest = SIZE_MAX;
    int straight = 0;
    for (const PaperSide& side : sides)
        if (side.fits) sum += side.angle, fewest = std::min(fewest, side.points.size()), ++straight;
    if (straight != 3) return false;
    const double angle = sum / 3;
    if (!PaperMostlyRound(sides, angle)) return false;
    for (const PaperSide& side : sides)
        if (!side.fits) return side.points.size() * 2 >= fewest && std::fabs(side.angle - angle) <= KeystoneSpread / 2;
    return false;
}

// The upright box round a measured rectangle (its four corners), within
// the scan.
PhotoBox RectangleBounds(const Tilt& t, int orientation, int w, int h) {
    const double a = t.angle * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
    double x0 = HUGE_VAL, y0 = HUGE_VAL, x1 = -HUGE_VAL, y1 = -HUGE_VAL;
    for (const double u : {t.u0, t.u1})
        for (const double v : {t.v0, t.v1}) {
            const double x = u * c - v * s, y = u * s + v * c;
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    return PhotoBox{std::max(0, int(std::floor(x0))), std::max(0, int(std::floor(y0))), std::min(w, int(std::ceil(x1)) + 1),
                    std::min(h, int(std::ceil(y1)) + 1), orientation};
}

}  // namespace

std::string ScanVerdict::Reason() const {
    std::string all;
    for (const Concern& c : concerns) all += (all.empty() ? "" : "; ") + c.reason;
    return all;
}

// A print's border all round the box, unlike what it frames: whatever lies
// inside is the print's picture, however close to the page its colours are
// (a night picture with a white border on a black page). A blank card is
// one colour to its middle.
template <platform::Layout L>
bool Framed(const platform::PixelBuffer& scan, const PhotoBox& box, const PageModel& page, int dpi) {
    const int l = std::max(0, box.left), t = std::max(0, box.top);
    const int r = std::min(scan.width, box.right), b = std::min(scan.height, box.bottom);
    const int ring = std::max(2, MmToPixels(FrameRingMm, dpi)), inset = MmToPixels(FramedInsetMm, dpi);
    if (r - l < 2 * inset + 8 || b - t < 2 * inset + 8) return false;
    auto lum = [&](int x, int y) {
        int c[3];
        Channels<L>(scan, x, y, c);
        return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
    };
    double frame = 0;
    int64_t frameN = 0;
    for (int side = 0; side < 4; ++side) {
        const bool row = side < 2;
        const int from = row ? l + ring : t + ring, to = row ? r - ring : b - ring;
        const int step = std::max(1, (to - from) / 100);
        int64_t n = 0, far = 0;
        std::vector<int> apart[3];  // the ring's pixels less the page's
        for (int d = 1; d <= ring; ++d)
            for (int a = from; a < to; a += step) {
                const int x = row ? a : side == 2 ? l + d - 1 : r - d, y = row ? (side == 0 ? t + d - 1 : b - d) : a;
                const Background bg = page.At(x, y);
                far += NotPage<L>(scan.Row(y), x, bg);
                int c[3];
                Channels<L>(scan, x, y, c);
                apart[0].push_back(c[0] - bg.r), apart[1].push_back(c[1] - bg.g), apart[2].push_back(c[2] - bg.b);
                frame += lum(x, y), ++n;
            }
        if (n == 0) return false;
        // A border near the page's tolerance (an off-white paper on a cream
        // sheet) is told by its median pixel, which the grain of sheet and
        // scanner scatters on both sides of the tolerance (a picture
        // touching the side here and there moves no median).
        int most = 0;
        for (std::vector<int>& channel : apart) {
            std::nth_element(channel.begin(), channel.begin() + long(channel.size() / 2), channel.end());
            most = std::max(most, std::abs(channel[channel.size() / 2]));
        }
        if (double(far) < FrameFarShare * double(n) && most < FrameMedianApart) return false;
        frameN += n;
    }
    double inside = 0;
    int64_t insideN = 0;
    const int step = std::max(1, int(std::sqrt(double(r - l) * double(b - t) / 20000.0)));
    for (int y = t + inset; y < b - inset; y += step)
        for (int x = l + inset; x < r - inset; x += step) inside += lum(x, y), ++insideN;
    return insideN > 0 && std::fabs(inside / double(insideN) - frame / double(frameN)) >= FramedContrast;
}

bool FramedPrint(const platform::PixelBuffer& scan, const PhotoBox& box, const PageModel& page, int dpi) {
    return ByLayout<bool>(scan, [&](auto l) { return Framed<decltype(l)::value>(scan, box, page, dpi); });
}

Blank HoldsNoPicture(const platform::PixelBuffer& scan, const PhotoBox& box, const PageModel& page) {
    return ByLayout<Blank>(scan, [&](auto l) { return NoPicture<decltype(l)::value>(scan, box, page, nullptr); });
}

// The same of what lies within the rectangle `within` only.
static Blank HoldsNoPictureWithin(const platform::PixelBuffer& scan, const PhotoBox& box, const PageModel& page,
                                  const Tilt& within) {
    return ByLayout<Blank>(scan, [&](auto l) { return NoPicture<decltype(l)::value>(scan, box, page, &within); });
}

// `even`: the page is taken as one even colour, whatever its shading
// measures; `shaded` (when given) says whether a shading was measured and
// used.
static ScanVerdict JudgeOn(const platform::PixelBuffer& scan, const VerdictInput& stated, bool even, bool* shaded) {
    ScanVerdict v;
    VerdictInput in = stated;
    {
        std::string note;
        in.dpi = SensibleDpi(scan.width, scan.height, stated.dpi, &note);
        if (!note.empty()) v.notes.push_back(note);
    }
    v.background = in.background;
    const int w = scan.width, h = scan.height;
    auto concern = [&](const std::string& reason, int l, int t, int r, int b) {
        Concern c;
        c.reason = reason;
        c.place[0] = l, c.place[1] = t, c.place[2] = r, c.place[3] = b;
        v.concerns.push_back(c);
    };
    if (in.damagedFromRow >= 0)
        concern("the file is damaged: rows " + std::to_string(in.damagedFromRow) + ".. are missing", 0,
                in.damagedFromRow, w, h);
    RegionTable regions;
    platform::QuietStatus quiet;
    if (in.search == SearchMode::Grid) {
        GridSearch(scan, in.background, regions, quiet);
        for (const Box& b : regions.UsedBoxes()) v.boxes.push_back(PhotoBox{b.left, b.top, b.right, b.bottom, b.orientation});
        const std::string why = ReviewReason(scan, in.background, in.estimated, in.uniformity, v.boxes);
        if (!why.empty()) concern(why, 0, 0, 0, 0);
        // A print that cannot be measured is not written unstraightened.
        for (size_t i = 0; in.straighten && i < v.boxes.size(); ++i) {
            const PhotoBox& b = v.boxes[i];
            const Tilt tilt = MeasureTilt(scan, b.left, b.top, b.right - 1, b.bottom - 1, in.background.r,
                                          in.background.g, in.background.b);
            if (!tilt.measured)
                concern("box " + std::to_string(i + 1) + " cannot be measured for straightening: " + tilt.why, b.left,
                        b.top, b.right, b.bottom);
        }
    } else {
        // Prints covering the scan's edges: the glass is what shows between
        // them, in bands unlike the border they make.
        Background glass{0, 0, 0};
        const bool between = in.estimated &&
                             ByLayout<bool>(scan, [&](auto l) { return GlassIn<decltype(l)::value>(scan, in.dpi, &glass); }) &&
                             !IsBackground(Rgb{glass.r, glass.g, glass.b}, in.background);
        if (between) v.background = glass;
        // (Its shading cannot be told from a border the prints cover.)
        const PageModel page = between ? EvenPage(glass) : even ? EvenPage(v.background) : EstimatePage(scan, v.background);
        if (shaded) *shaded = page.Shaded();
        if (in.estimated && in.uniformity < MinUniformity && !page.Shaded() && !between) {
            char text[160];
            std::snprintf(text, sizeof text, "the page's edge is not one even colour (only %.0f %% near %d,%d,%d)",
                          in.uniformity * 100, in.background.r, in.background.g, in.background.b);
            concern(text, 0, 0, 0, 0);
        }
        const SearchOutcome outcome = FullSearch(scan, page, in.dpi, regions, quiet);
        for (const ContentPlace& p : outcome.unsearched)
            concern("a sheet at " + Place(p.left, p.top) + " could not be searched for prints", p.left, p.top, p.right,
                    p.bottom);
        for (const Box& b : regions.UsedBoxes()) v.boxes.push_back(PhotoBox{b.left, b.top, b.right, b.bottom, b.orientation});
        // Two boxes of one print: a dark or pale part of its picture split
        // it, and their boxes overlap. Where the paper's edges round both
        // close one rectangle on one angle, holding both, they are the one
        // print they came from. (Two prints, one over the other's corner,
        // give their union no such rectangle.) Not on a sheet, whose printed
        // pattern makes edges of its own.
        for (bool merged = true; merged;) {
            merged = false;
            for (size_t i = 0; i < v.boxes.size() && !merged; ++i)
                for (size_t j = i + 1; j < v.boxes.size() && !merged; ++j) {
                    const PhotoBox &a = v.boxes[i], &o = v.boxes[j];
                    if (OverlapShare(a, o) <= MaxBoxOverlap || SheetOf(outcome, a) || SheetOf(outcome, o)) continue;
                    const PhotoBox both{std::min(a.left, o.left), std::min(a.top, o.top), std::max(a.right, o.right),
                                        std::max(a.bottom, o.bottom), a.orientation};
                    const std::array<PaperSide, 4> sides = PaperSides(scan, both.left, both.top, both.right, both.bottom, in.dpi);
                    if (!PaperAllRound(sides)) continue;
                    const Tilt paper = TiltByPaper(sides, both, KeystoneSpread);
                    if (!paper.measured) continue;
                    const PhotoBox bounds = RectangleBounds(paper, a.orientation, w, h);
                    const int slack = MmToPixels(1.0, in.dpi) + 1;
                    if (both.left < bounds.left - slack || both.top < bounds.top - slack || both.right > bounds.right + slack ||
                        both.bottom > bounds.bottom + slack)
                        continue;
                    v.boxes[i] = PhotoBox{std::min(both.left, bounds.left), std::min(both.top, bounds.top),
                                          std::max(both.right, bounds.right), std::max(both.bottom, bounds.bottom), a.orientation};
                    v.boxes.erase(v.boxes.begin() + long(j));
                    merged = true;
                }
        }
        if (v.boxes.empty() && v.concerns.empty()) concern("no photo found", 0, 0, 0, 0);
        // The lamp lights every print from one side, so all shadows fall on
        // the same sides: a side facing the other way that shows a shadow
        // line shows a neighbour's.
        bool lit[4] = {false, false, false, false};
        std::vector<std::array<int, 4>> shadows(v.boxes.size()), shadowsNear(v.boxes.size());
        {
            int votes[4] = {0, 0, 0, 0};
            for (size_t i = 0; i < v.boxes.size(); ++i) {
                std::vector<PhotoBox> others = v.boxes;
                others.erase(others.begin() + long(i));
                const PhotoBox& b = v.boxes[i];
                const SearchOutcome::OnSheet* sheet = SheetOf(outcome, b);
                const int surface = sheet ? sheet->surface.r + sheet->surface.g + sheet->surface.b : -1;
                for (int side = 0; side < 4; ++side) {
                    shadows[i][size_t(side)] =
                        ShadowBeyond(scan, b.left, b.top, b.right, b.bottom, side, in.dpi, BorderMaxMm, Corners(others),
                                     &shadowsNear[i][size_t(side)], surface);
                }
            }
            // One line is one print's shadow: a line beyond the sides of two
            // boxes that face each other (a neighbour's border edge between
            // them) is the one's on the side the lamp casts more shadows on,
            // or else the nearer one's.
            int cast[4] = {0, 0, 0, 0};
            for (size_t i = 0; i < v.boxes.size(); ++i)
                for (int side = 0; side < 4; ++side) cast[side] += shadows[i][size_t(side)] != NoShadow;
            auto lineAt = [&](size_t i, int side) {
                const PhotoBox& b = v.boxes[i];
                const int d = shadows[i][size_t(side)];
                return side == 0 ? b.top - d : side == 1 ? b.bottom + d : side == 2 ? b.left - d : b.right + d;
            };
            for (size_t i = 0; i < v.boxes.size(); ++i)
                for (size_t j = 0; j < v.boxes.size(); ++j)
                    for (int side = 0; side < 4 && j != i; ++side) {
                        const int facing = side ^ 1;
                        int& mine = shadows[i][size_t(side)];
                        const int theirs = shadows[j][size_t(facing)];
                        if (mine == NoShadow || theirs == NoShadow) continue;
                        if (cast[side] > cast[facing] || (cast[side] == cast[facing] && theirs >= mine)) continue;
                        const PhotoBox &a = v.boxes[i], &o = v.boxes[j];
                        const bool row = side < 2;
                        const bool spans = row ? a.left < o.right && o.left < a.right : a.top < o.bottom && o.top < a.bottom;
                        if (spans && std::abs(lineAt(i, side) - lineAt(j, facing)) <= 2) mine = NoShadow;
                    }
            for (size_t i = 0; i < v.boxes.size(); ++i)
                for (int side = 0; side < 4; ++side) votes[side] += shadows[i][size_t(side)] != NoShadow;
            for (int side = 0; side < 4; ++side) lit[side] = votes[side] < votes[side ^ 1];
        }
        for (size_t i = 0; i < v.boxes.size(); ++i) {
            PhotoBox& b = v.boxes[i];
            // A print found on a sheet lies on the sheet: around it is the
            // sheet's colour, not the page's.
            const SearchOutcome::OnSheet* sheet = SheetOf(outcome, b);
            const bool onSheet = sheet != nullptr;
            const PageModel surface = !onSheet ? page : sheet->shading.Shaded() ? sheet->shading : EvenPage(sheet->surface);
            const std::string name = "box " + std::to_string(i + 1);
            // A side that stopped inside the print where its picture meets the
            // page in a close colour: followed out to the print's real edge.
            std::vector<PhotoBox> others;
            for (size_t j = 0; j < v.boxes.size(); ++j)
                if (j != i) others.push_back(v.boxes[j]);
            // Whether the paper's edge shows all along a side of the box: the
            // print ends there, whatever its picture does near it.
            // Asked again and again as the tests below go; measured once per
            // side of the box as it stands.
            std::array<int, 4> paperSeen{-1, -1, -1, -1};
            PhotoBox paperOf = b;
            auto paper = [&](int side) {
                if (b.left != paperOf.left || b.top != paperOf.top || b.right != paperOf.right || b.bottom != paperOf.bottom)
                    paperSeen.fill(-1), paperOf = b;
                int& seen = paperSeen[size_t(side)];
                if (seen < 0) seen = PaperEdgeShare(scan, b.left, b.top, b.right, b.bottom, side, in.dpi) >= PaperEdgeHolds;
                return seen == 1;
            };
            TrimGlare(scan, surface, in.dpi, &b);
            PhotoBox picture = b;  // before a white border is added to it
            // The picture and paper of a print found turned by its border's shadow.
            Tilt turnedPicture, turnedPaper;
            bool borderDoubt = false;
            const bool turned = TurnedBorder(scan, surface, in.dpi, others, &b, &turnedPicture, &turnedPaper, &borderDoubt);
            if (borderDoubt) {
                concern(name + " may not be one print: a border may lie round it", b.left, b.top, b.right, b.bottom);
                continue;
            }
            const bool bordered = turned ||
                                  BorderByShadow(scan, surface, in.dpi, lit, shadows[i], shadowsNear[i], others, &b);
            // A print lying far off square (tossed on the glass, mounted on
            // its corner) is the rectangle its outline fills, followed out
            // past a box that stopped short of a corner as pale as a sheet
            // is not: the box's sides, square to the scan, touch it only at
            // its corners, and are not measured as sides.
            std::optional<Tilt> lyingEarly;
            if (!bordered && !in.straighten && CornersArePage(scan, surface, b, MmToPixels(2.0, in.dpi))) {
                const int tolerance = onSheet ? SheetTolerance : platform::BackgroundTolerance;
                const Tilt t = LyingTilt(scan, surface, b, in.dpi, tolerance, MmToPixels(MaxExtendMm, in.dpi), Corners(others));
                if (t.measured && !BorderMayLieRound(scan, surface, t, in.dpi, onSheet)) {
                    const PhotoBox around = RectangleBounds(t, b.orientation, w, h);
                    bool clear = true;
                    for (const PhotoBox& o : others) clear = clear && !ReachesInto(o, t, MmToPixels(1.0, in.dpi));
                    if (clear) lyingEarly = t, b = around, picture = around;
                }
            }
            // The paper's edge along a side running on past the box's end
            // as its shadow, and stopping: the print goes on to that corner,
            // its picture as pale as the page beyond the box (a white sky on
            // white glass). Not on a sheet, whose printed dots and rules
            // make such lines of their own (and under whose sleeve prints
            // cast no shadow).
            if (!onSheet && !lyingEarly) {
                int grow[4] = {0, 0, 0, 0};  // top, bottom, left, right
                const int least = MmToPixels(2.0, in.dpi);
                for (int side = 0; side < 4; ++side) {
                    int before = 0, after = 0;
                    PaperEdgeRunsOn(scan, b.left, b.top, b.right, b.bottom, side, in.dpi, MmToPixels(MaxExtendMm, in.dpi),
                                    Corners(others), &before, &after);
                    const int start = side < 2 ? 2 : 0;  // the ends of a row are left and right
                    if (before >= least) grow[start] = std::max(grow[start], before);
                    if (after >= least) grow[start + 1] = std::max(grow[start + 1], after);
                }
                b.top -= grow[0], b.bottom += grow[1], b.left -= grow[2], b.right += grow[3];
                b.top = std::max(0, b.top), b.left = std::max(0, b.left);
                b.bottom = std::min(h, b.bottom), b.right = std::min(w, b.right);
            }
            for (int side = 0; side < 4 && !lyingEarly; ++side) {
                const int to = ByLayout<int>(scan, [&](auto l) {
                    return FollowShortSide<decltype(l)::value>(scan, b, surface, onSheet ? SheetMeanWithin : PageMeanWithin,
                                                               in.dpi, side, others, onSheet && surface.Shaded());
                });
                // The picture meets the page in a close colour at this side
                // (or goes on in one unlike it), yet the paper's edge shows
                // further out, with the box's other sides running on to it:
                // the print ends there.
                if ((to == INT32_MIN || to == INT32_MAX) && !paper(side)) {
                    const int d = PaperEdgeBeyond(scan, b.left, b.top, b.right, b.bottom, side, in.dpi,
                                                  MmToPixels(MaxExtendMm, in.dpi), Corners(others));
                    if (d > 0) {
                        (side == 0 ? b.top : side == 1 ? b.bottom : side == 2 ? b.left : b.right) += side == 0 || side == 2 ? -d : d;
                        continue;
                    }
                }
                if (to == INT32_MIN) continue;
                if (to == INT32_MAX) {
                    // What lies beyond is not page, yet the paper's edge shows
                    // all along the side and the print's other edges end at
                    // its corners: the print ends there (it lies on a
                    // patterned sheet, or against something else). A picture's
                    // horizon with pale sky beyond is straight too, but there
                    // the print's sides run on past it.
                    if (paper(side) && Cornered(scan, b, side, in.dpi)) continue;
                    concern("a print may be cut short at its " + std::string(SideNames[side]) + " edge (" + name + ")",
                            b.left, b.top, b.right, b.bottom);
                    continue;
                }
                // Followed out through a colour close to the page's, to where
                // it is page-like again: where no paper edge shows there (a
                // pale sky fading towards the page's colour), the paper's
                // edge further out is the print's.
                PhotoBox moved = b;
                (side == 0 ? moved.top : side == 1 ? moved.bottom : side == 2 ? moved.left : moved.right) = to;
                if (PaperEdgeShare(scan, moved.left, moved.top, moved.right, moved.bottom, side, in.dpi) < PaperEdgeHolds) {
                    const int d = PaperEdgeBeyond(scan, b.left, b.top, b.right, b.bottom, side, in.dpi,
                                                  MmToPixels(MaxExtendMm, in.dpi), Corners(others));
                    if (d > 0) {
                        (side == 0 ? b.top : side == 1 ? b.bottom : side == 2 ? b.left : b.right) += side == 0 || side == 2 ? -d : d;
                        continue;
                    }
                }
                (side == 0 ? b.top : side == 1 ? b.bottom : side == 2 ? b.left : b.right) = to;
            }
            // The paper's sides of a box (the picture, or the print as it is
            // boxed), measured once for the box last asked about.
            std::optional<std::pair<PhotoBox, std::array<PaperSide, 4>>> paperSides;
            auto sidesOf = [&](const PhotoBox& of) -> const std::array<PaperSide, 4>& {
                const PhotoBox* had = paperSides ? &paperSides->first : nullptr;
                if (!had || had->left != of.left || had->top != of.top || had->right != of.right || had->bottom != of.bottom)
                    paperSides.emplace(of, PaperSides(scan, of.left, of.top, of.right, of.bottom, in.dpi));
                return paperSides->second;
            };
            // A box framed all round by a print's border holds the picture
            // the border frames, however close to the page it is; measured
            // once, when one of the tests below asks.
            int framedMemo = -1;
            auto framed = [&] {
                if (framedMemo < 0) framedMemo = FramedPrint(scan, picture, surface, in.dpi);
                return framedMemo == 1;
            };
            // A box mostly of the page's colour holds no picture, unless the
            // paper's edges close a rectangle round it (a dim picture on a
            // black page).
            Blank blank = HoldsNoPicture(scan, picture, surface);
            // A print lying far off square leaves the corners of its box
            // page: its picture is what lies within the rectangle it fills.
            if (blank == Blank::MostlyPage && !in.straighten) {
                // (Or the picture of a border followed by its shadow, lying so.)
                const Tilt lyingPicture = lyingEarly ? *lyingEarly
                                          : turned && std::fabs(turnedPicture.angle) >= LyingLeast
                                              ? turnedPicture
                                              : LyingTilt(scan, surface, picture, in.dpi);
                if (lyingPicture.measured) blank = HoldsNoPictureWithin(scan, picture, surface, lyingPicture);
            }
            if (blank != Blank::No && !framed() && (blank == Blank::Flat || !PaperAllRound(sidesOf(picture)))) {
                concern("a box holds no picture (" + name + ")", b.left, b.top, b.right, b.bottom);
                continue;
            }
            // A rectangle of paper lying square: its picture's pale parts and
            // worn corners are no doubt about it.
            if (!in.straighten && paper(0) && paper(1) && paper(2) && paper(3)) continue;
            // A border all round the box at its sides, framing a picture
            // unlike it: one print lying square, however dark its picture.
            if (!in.straighten && framed()) continue;
            // A white border added by its shadow is page-coloured by nature:
            // the picture inside it is the rectangle to measure.
            const PhotoBox& shape = bordered ? picture : b;
            Tilt tilt = MeasureTilt(scan, shape.left, shape.top, shape.right - 1, shape.bottom - 1, surface.base.r,
                                    surface.base.g, surface.base.b, in.straighten ? SquareSpread : KeystoneSpread);
            // A picture as dark as a black page, or as pale as a white one,
            // along its edges: measured by where its paper steps instead.
            if (!tilt.measured && !in.straighten && tilt.why == "too few straight edges to measure")
                tilt = TiltByPaper(sidesOf(shape), shape, KeystoneSpread);
            // (A turned print is measured as its border's shadow found it.)
            if (!tilt.measured && !in.straighten && turned) tilt = turnedPicture;
            // A picture printed askew on its paper (or cut from a larger
            // one) has sides that disagree with each other; the paper's
            // own edges closing a rectangle round it are the print.
            else if (!tilt.measured && !in.straighten && tilt.why == "its sides disagree (not a rectangle)" &&
                     PaperAllRound(sidesOf(b)))
                tilt = TiltByPaper(sidesOf(b), b, KeystoneSpread);
            // A print lying square whose paper edge shows along a side of
            // its box reaches that side, wherever its pale sky let the
            // measure stop short of it. (Its corners are judged where the
            // picture was measured: a pale sky's corner is no page.)
            const Tilt pictured = tilt;
            if (tilt.measured && std::fabs(tilt.angle) < SquareWithin && !bordered) {
                if (paper(0)) tilt.v0 = std::min(tilt.v0, double(shape.top));
                if (paper(1)) tilt.v1 = std::max(tilt.v1, double(shape.bottom - 1));
                if (paper(2)) tilt.u0 = std::min(tilt.u0, double(shape.left));
                if (paper(3)) tilt.u1 = std::max(tilt.u1, double(shape.right - 1));
            }
            // A print lying further off square than its sides' lines are
            // followed (tossed on the glass, mounted on its corner): the
            // rectangle its outline fills.
            bool lying = false;  // measured by its outline
            if (lyingEarly) {
                tilt = *lyingEarly, lying = true;
            } else if (!tilt.measured && !in.straighten) {
                tilt = LyingTilt(scan, surface, shape, in.dpi);
                // Only where no border may lie round it: a line beyond a side
                // along some of it (the shadow of a white border, short of
                // being followed) may be the paper's real edge.
                if (tilt.measured && BorderMayLieRound(scan, surface, tilt, in.dpi, onSheet)) tilt = Tilt{}, tilt.why = "a border may lie round it";
                lying = tilt.measured;
            }
            if (!tilt.measured) {
                // Not one straight-edged rectangle: two prints overlapping, or
                // one a person should look at.
                if (in.straighten)
                    concern(name + " cannot be measured for straightening: " + tilt.why, b.left, b.top, b.right, b.bottom);
                else
                    concern(name + " may not be one print: " + tilt.why, b.left, b.top, b.right, b.bottom);
                continue;
            }
            // One print is one rectangle: the measured print is nearly all
            // print, and so is each of its corners. Page inside it means two
            // prints, or one cut short.
            {
                // The picture's rectangle is to be nearly all print; what lies
                // beyond it within the paper's edges (a pale sky) is neither
                // print nor page to this test.
                const double rect = (pictured.u1 - pictured.u0 + 1) * (pictured.v1 - pictured.v0 + 1);
                const int step = std::max(1, int(std::sqrt(double(shape.right - shape.left) * double(shape.bottom - shape.top) / 20000.0)));
                std::vector<PhotoBox> neighbours;  // the boxes that reach into this one
                for (size_t j = 0; j < v.boxes.size(); ++j)
                    if (j != i && OverlapShare(shape, v.boxes[j]) > 0) neighbours.push_back(v.boxes[j]);
                const double m = MmToPixels(1.0, in.dpi) + 2;
                // The box's content outside the print measured as `whole`, and
                // inside its picture measured as `inner`.
                auto count = [&](const Tilt& whole, const Tilt& inner, int64_t* far, int64_t* outside) {
                    const double a = whole.angle * 3.14159265358979323846 / 180.0, ca = std::cos(a), sa = std::sin(a);
                    for (int y = shape.top; y < shape.bottom; y += step)
                        for (int x = shape.left; x < shape.right; x += step) {
                            const uint32_t argb = platform::ReadArgb(scan, x, y);
                            const Background bg = surface.At(x, y);
                            if (IsBackground(Rgb{int(argb >> 16 & 255), int(argb >> 8 & 255), int(argb & 255)}, bg)) continue;
                            // A neighbour's corner inside this box is the neighbour's.
                            bool other = false;
                            for (const PhotoBox& o : neighbours)
                                other |= x >= o.left && x < o.right && y >= o.top && y < o.bottom;
                            if (other) continue;
                            const double pu = x * ca + y * sa, pv = -x * sa + y * ca;
                            if (pu < whole.u0 - m || pu > whole.u1 + m || pv < whole.v0 - m || pv > whole.v1 + m) ++*outside;
                            else if (pu >= inner.u0 - m && pu <= inner.u1 + m && pv >= inner.v0 - m && pv <= inner.v1 + m) ++*far;
                        }
                };
                // (A turned print's picture is measured inside the paper its
                // border's shadow gave: what lies between them is its own.)
                int64_t far = 0, outside = 0;
                count(turned ? turnedPaper : tilt, pictured, &far, &outside);
                bool one = double(outside) <= MaxOutside * double(far + outside) && double(far) * step * step >= MinPrintFill * rect;
                // A rectangle of paper edges all round holds one print however
                // much of its picture is page-coloured (a night scene on a
                // black page, a white wall on white glass); it is measured
                // there (four straight sides on one angle always measure),
                // for what lies beyond it.
                // So does the paper of a turned print its border's shadow
                // gave, where most of its sides show on its angle (a portrait
                // on a pale backdrop).
                if (!one) {
                    std::optional<Tilt> edged;
                    // (As does a rectangle its outline fills: a print lying
                    // far off square.)
                    if (lying) edged = tilt;
                    else if (PaperAllRound(sidesOf(shape)) || PaperNearlyRound(sidesOf(shape)))
                        edged = TiltByPaper(sidesOf(shape), shape, KeystoneSpread);
                    else if (turned && PaperMostlyRound(sidesOf(b), turnedPaper.angle)) edged = turnedPaper;
                    if (edged) {
                        far = outside = 0;
                        count(*edged, *edged, &far, &outside);
                        one = double(outside) <= MaxOutside * double(far + outside);
                    }
                }
                if (!one) {
                    concern(name + " may not be one print (page inside its rectangle)", b.left, b.top, b.right, b.bottom);
                    continue;
                }
            }
            const double half =
                std::min({double(MmToPixels(CornerMm, in.dpi)), (pictured.u1 - pictured.u0) / 8, (pictured.v1 - pictured.v0) / 8});
            const double inset = half + 3;
            for (const double u : {pictured.u0 + inset, pictured.u1 - inset})
                for (const double vv : {pictured.v0 + inset, pictured.v1 - inset}) {
                    const double share = ByLayout<double>(
                        scan, [&](auto l) { return PatchShare<decltype(l)::value>(scan, pictured, u, vv, half, surface); });
                    if (share >= 0.5) continue;
                    // A picture pale at its corner (a white floor on a white
                    // sheet) is still bounded there by its paper's edge: the
                    // two sides meeting at the corner step all along their
                    // last stretch before it (short of a rounded corner).
                    // Two prints, or one cut short, leave page there.
                    const bool lowU = u < (pictured.u0 + pictured.u1) / 2, lowV = vv < (pictured.v0 + pictured.v1) / 2;
                    const double cu = lowU ? pictured.u0 : pictured.u1, cv = lowV ? pictured.v0 : pictured.v1;
                    const double su = lowU ? 1 : -1, sv = lowV ? 1 : -1;
                    const double alongU = PaperEdgeAlong(scan, pictured.angle, true, cu, cv + sv * half, cv + sv * 4 * half, in.dpi);
                    const double alongV = PaperEdgeAlong(scan, pictured.angle, false, cv, cu + su * half, cu + su * 4 * half, in.dpi);
                    if (alongU >= EdgeStepShare && alongV >= EdgeStepShare) continue;
                    // So is a corner of a rectangle of paper edges all round.
                    if (lying || PaperAllRound(sidesOf(shape))) continue;
                    // And a picture inside a border whose shadow gave the box
                    // its paper: the corner lies within one sheet of paper,
                    // pale as its border (a white wall meeting a white border).
                    if (bordered) continue;
                    concern(name + " may not be one print (a corner of it is page)", b.left, b.top, b.right, b.bottom);
                    goto next;
                }
        next:;
        }
        // A box lying inside another that was measured as one print (no
        // doubt about it) is part of that print's picture (a white wall or
        // sky within it seeded a box of its own): it goes, with the doubts
        // it raised. A print laid on top of another has its own paper edges
        // all round and no doubt about it, and stays (the overlap keeps the
        // scan). Only where the inner boxes' doubts are all the doubts so
        // far, so that every reason still names its box by its number.
        {
            std::vector<bool> inner(v.boxes.size(), false);
            auto named = [](const std::string& reason, size_t k) {
                const std::string name = "box " + std::to_string(k + 1);
                return reason.rfind(name + " ", 0) == 0 || reason.find("(" + name + ")") != std::string::npos;
            };
            auto doubted = [&](size_t k) {
                for (const Concern& c : v.concerns)
                    if (named(c.reason, k)) return true;
                return false;
            };
            for (size_t i = 0; i < v.boxes.size(); ++i)
                for (size_t j = 0; j < v.boxes.size() && !inner[i]; ++j) {
                    const PhotoBox &a = v.boxes[i], &o = v.boxes[j];
                    if (j == i || inner[j] || doubted(j)) continue;
                    const int64_t l = std::max(a.left, o.left), t = std::max(a.top, o.top);
                    const int64_t r = std::min(a.right, o.right), bt = std::min(a.bottom, o.bottom);
                    const int64_t common = r > l && bt > t ? (r - l) * (bt - t) : 0;
                    const int64_t area = int64_t(a.right - a.left) * (a.bottom - a.top);
                    inner[i] = area > 0 && double(common) >= NestedShare * double(area) &&
                               int64_t(o.right - o.left) * (o.bottom - o.top) > area && doubted(i) &&
                               !PaperAllRound(PaperSides(scan, a.left, a.top, a.right, a.bottom, in.dpi));
                }
            bool onlyTheirs = std::count(inner.begin(), inner.end(), true) > 0;
            for (const Concern& c : v.concerns) {
                bool theirs = false;
                for (size_t k = 0; k < inner.size(); ++k) theirs = theirs || (inner[k] && named(c.reason, k));
                onlyTheirs = onlyTheirs && theirs;
            }
            if (onlyTheirs) {
                v.concerns.clear();
                std::vector<PhotoBox> kept;
                for (size_t k = 0; k < v.boxes.size(); ++k)
                    if (!inner[k]) kept.push_back(v.boxes[k]);
                v.boxes = kept;
            }
        }
        // Content outside the search's boxes, unless a box now holds it (a
        // white border's shadow, once the border is the print's).
        const int slack = MmToPixels(2.0, in.dpi) + 1;  // the content map's blocks
        for (const ContentPlace& p : outcome.leftOver) {
            bool held = false;
            for (const PhotoBox& b : v.boxes)
                held |= p.left >= b.left - slack && p.top >= b.top - slack && p.right <= b.right + slack && p.bottom <= b.bottom + slack;
            // A print's border unlike the page (white on cream) framing the
            // picture its box stopped at: the paper goes on to the
            // border's outer edge, where its sides close a rectangle.
            for (size_t i = 0; !held && i < v.boxes.size(); ++i) {
                PhotoBox& b = v.boxes[i];
                const int most = MmToPixels(BorderMaxMm, in.dpi) + slack;
                const int margin[4] = {b.top - p.top, p.bottom - b.bottom, b.left - p.left, p.right - b.right};
                bool frames = true;
                for (const int m : margin) frames = frames && m >= -slack && m <= most;
                if (!frames) continue;
                const int reach = MmToPixels(2.0, in.dpi);
                const PhotoBox around{std::max(0, p.left - reach), std::max(0, p.top - reach), std::min(w, p.right + reach),
                                      std::min(h, p.bottom + reach), b.orientation};
                const std::array<PaperSide, 4> sides = PaperSides(scan, around.left, around.top, around.right, around.bottom, in.dpi);
                // (Or three sides straight on one angle and the fourth's steps
                // on it too, broken where the border meets a paler sheet.)
                if (!PaperAllRound(sides) && !PaperNearlyRound(sides)) continue;
                const Tilt paper = TiltByPaper(sides, around, KeystoneSpread);
                if (!paper.measured) continue;
                const PhotoBox grown = RectangleBounds(paper, b.orientation, w, h);
                bool alone = true;
                for (size_t j = 0; j < v.boxes.size(); ++j) alone = alone && (j == i || OverlapShare(grown, v.boxes[j]) == 0);
                // (Looked at inside the scanner's blur of the paper's edge.)
                const int blur = MmToPixels(0.5, in.dpi) + 1;
                const PhotoBox paperInside{grown.left + blur, grown.top + blur, grown.right - blur, grown.bottom - blur, 1};
                if (!alone || !FramedPrint(scan, paperInside, page, in.dpi)) continue;
                b = grown;
                held = true;
            }
            if (held) continue;
            // Writing on the page is no print that could be lost.
            if (IsWriting(scan, p, page, in.dpi)) {
                v.notes.push_back("writing left on the page at " + Place(p.left, p.top));
                continue;
            }
            concern("content outside the boxes at " + Place(p.left, p.top), p.left, p.top, p.right, p.bottom);
        }
        for (size_t i = 0; i < v.boxes.size(); ++i)
            for (size_t j = i + 1; j < v.boxes.size(); ++j)
                if (OverlapShare(v.boxes[i], v.boxes[j]) > MaxBoxOverlap)
                    concern("boxes " + std::to_string(i + 1) + " and " + std::to_string(j + 1) + " overlap", v.boxes[i].left,
                            v.boxes[i].top, v.boxes[i].right, v.boxes[i].bottom);
    }
    return v;
}

ScanVerdict JudgeScan(const platform::PixelBuffer& scan, const VerdictInput& in) {
    bool shaded = false;
    ScanVerdict v = JudgeOn(scan, in, false, &shaded);
    // The shading is measured in bands along the scan's edges; a print
    // pushed into the glass's corner fills two of them, and its pale wall or
    // sky passes for a darker page there. Where the page taken as even
    // explains the whole scan (every print measured, nothing left over), it
    // is the better account: a page that really shades would leave its dark
    // parts over as content.
    if (!shaded || v.concerns.empty() || in.damagedFromRow >= 0) return v;
    ScanVerdict flat = JudgeOn(scan, in, true, nullptr);
    if (!flat.concerns.empty() || flat.boxes.empty()) return v;
    flat.notes.push_back("the page's shading was not used: the page is taken as even");
    return flat;
}

