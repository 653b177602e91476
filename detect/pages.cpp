#include "detect/pages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "detect/search.h"

#include <opencv2/imgproc.hpp>

namespace {

constexpr double MinSideMm = 50.0, MaxSideMm = 2000.0;  // a scan's plausible long side
constexpr double GlassLongMm = 297.0;                   // an A4 glass's long side
constexpr double MarkThinMm = 4.0;    // a line along the border at most this deep is the scanner's
constexpr double StripMm = 16.0;      // a strip this deep is the scanner's when it runs along most of a side
constexpr double StripShare = 0.3;
// A band this deep along nearly all of a side (an album's edge with the dark
// beyond it, a page's printed border) is no print: prints are deeper.
constexpr double BandMm = 25.0;
constexpr double BandShare = 0.8;
constexpr double SheetMinMm = 50.0;   // a sheet is at least this on each side
constexpr double SheetMinAreaMm2 = 28000;  // and this large: an album page, not a 5 × 7 inch print
constexpr double PageAreaMm2 = 40000;      // larger than all but the largest prints (8 × 10 inch and up)
constexpr double RingMm = 4.0;        // the sheet's outer ring judged for its colour
constexpr int RingFrom = 2;           // blocks from the content's edge (its shadow, its ragged edge)
constexpr int ColourWithin = 24;      // a ring block this close to the ring's colour is even with it
constexpr double EvenShare = 0.55, EvenShareLarge = 0.3;
constexpr int HoleWithin = 14;        // blocks this close to the page colour are the glass showing through
constexpr double HoleMm = 12.0;       // a hole punched through a sheet is smaller than this
constexpr double PatternMm = 3.0;     // a sheet's printed pattern repeats within this
constexpr double ThinMm = 1.0;        // a line on a sheet this thin is no print
constexpr double WritingMm = 25.0;    // writing's short side is under the least print's (a passport photo is 35)
constexpr double StrokeShare = 0.02;  // of writing's marks: what a stroke's width may leave after opening
constexpr int GlareLift = 16;         // a sheet this close to white shows no glare above it
constexpr int GlareLeast = 150;       // glare is the lamp's light: no channel darker than this
constexpr int GlareSlack = 8;         // levels a channel of glare may lie below the sheet's (the scan's noise)
constexpr double GlareRunMm = 2.0;    // a streak of glare is narrower than this across
constexpr double GlareDarkShare = 0.02;  // of what differs: darker pixels glare may hold (JPEG ringing)
constexpr int GlareLinesLooked = 64;     // lines across a place of glare looked at, each way
constexpr double GlareStreakShare = 0.8;  // of those crossing it: streaks alone
constexpr double GlareOverMm = 10.0;      // streaks of glare over a print up to this wide are closed over as the print's
constexpr double TrimMm = 3.0;        // a box on a sheet is pulled in past its surface by this at most
constexpr double TrimShare = 0.85;    // of a line that is the sheet's own colours

struct Mean {
    int r = 0, g = 0, b = 0;
};

// The mean colour of a map block, from a few samples.
Mean BlockMean(const platform::PixelBuffer& scan, const ContentMap& map, int k) {
    const int c = k % map.columns, r = k / map.columns;
    const int x0 = c * map.block, y0 = r * map.block;
    const int step = std::max(1, map.block / 4);
    int64_t sr = 0, sg = 0, sb = 0, n = 0;
    for (int y = y0 + step / 2; y < std::min(scan.height, y0 + map.block); y += step)
        for (int x = x0 + step / 2; x < std::min(scan.width, x0 + map.block); x += step) {
            const uint32_t p = platform::ReadArgb(scan, x, y);
            sr += p >> 16 & 255, sg += p >> 8 & 255, sb += p & 255, ++n;
        }
    if (!n) return Mean{};
    return Mean{int(sr / n), int(sg / n), int(sb / n)};
}

int Distance(const Mean& m, const Background& c) {
    return std::max({std::abs(m.r - c.r), std::abs(m.g - c.g), std::abs(m.b - c.b)});
}

int RingBlocks(const ContentMap& map, int dpi) { return std::max(2, MmToPixels(RingMm, dpi) / std::max(1, map.block)); }

// The colours a sheet's surface is made of (its paper, the dots or cells
// printed on it, their edges), as cells of 16 levels a channel: those that
// together cover most of the ring's even blocks, each holding a share worth
// counting. A patterned sheet is several colours at the scale of pixels and
// one even colour at the scale of a print.
constexpr double PaletteCover = 0.97, PaletteLeast = 0.002;

int PaletteCell(uint32_t argb) { return int((argb >> 20 & 15) << 8 | (argb >> 12 & 15) << 4 | (argb >> 4 & 15)); }

std::vector<uint8_t> SheetPalette(const platform::PixelBuffer& scan, const ContentMap& map,
                                  const std::vector<int>& blocks, const std::vector<int>& depth, const Background& colour,
                                  int dpi) {
    std::vector<uint8_t> palette(16 * 16 * 16, 0);
    std::vector<int64_t> counts(palette.size(), 0);
    const int ringEnd = RingFrom + RingBlocks(map, dpi);
    int64_t total = 0;
    const int step = std::max(1, map.block / 8);
    for (const int k : blocks) {
        const int d = depth[size_t(k)];
        if (d < RingFrom || d >= ringEnd || Distance(BlockMean(scan, map, k), colour) > ColourWithin) continue;
        const int x0 = (k % map.columns) * map.block, y0 = (k / map.columns) * map.block;
        for (int y = y0; y < std::min(scan.height, y0 + map.block); y += step)
            for (int x = x0; x < std::min(scan.width, x0 + map.block); x += step)
                ++counts[size_t(PaletteCell(platform::ReadArgb(scan, x, y)))], ++total;
    }
    if (total < 1000) return {};
    std::vector<int> order(counts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return counts[size_t(a)] > counts[size_t(b)]; });
    int64_t covered = 0;
    for (const int cell : order) {
        if (double(covered) >= PaletteCover * double(total) || double(counts[size_t(cell)]) < PaletteLeast * double(total))
            break;
        palette[size_t(cell)] = 1;
        covered += counts[size_t(cell)];
    }
    return palette;
}

// Where a buffer differs from a sheet's colour by more than the page
// tolerance (255), and the same with lines thinner than a millimetre opened
// away, in `opened`.
cv::Mat DiffersFromSheet(const platform::PixelBuffer& buffer, const Background& sheet, int dpi, cv::Mat* opened) {
    cv::Mat differs(buffer.height, buffer.width, CV_8U);
    for (int y = 0; y < buffer.height; ++y) {
        uint8_t* d = differs.ptr<uint8_t>(y);
        for (int x = 0; x < buffer.width; ++x) {
            const uint32_t p = platform::ReadArgb(buffer, x, y);
            const Mean m{int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)};
            d[x] = Distance(m, sheet) > platform::BackgroundTolerance ? 255 : 0;
        }
    }
    const int thin = std::max(3, MmToPixels(ThinMm, dpi)) | 1;
    cv::morphologyEx(differs, *opened, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(thin, thin)));
    return differs;
}

}  // namespace

int SensibleDpi(int width, int height, int dpi, std::string* note) {
    const int stated = dpi > 0 ? dpi : 300;
    const double longMm = std::max(width, height) * 25.4 / stated;
    if (longMm >= MinSideMm && longMm <= MaxSideMm) return stated;
    const int guess = std::max(1, int(std::lround(std::max(width, height) * 25.4 / GlassLongMm)));
    if (note) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "the stated %d dpi would make the scan %.0f mm long; measured as an A4 glass at %d dpi instead",
                      stated, longMm, guess);
        *note = text;
    }
    return guess;
}

bool IsBorderMark(const ContentPlace& p, int width, int height, int dpi, int extra) {
    const int thin = MmToPixels(MarkThinMm, dpi), strip = MmToPixels(StripMm, dpi), band = MmToPixels(BandMm, dpi);
    // The part's depth from each side it touches, and its length along it.
    const int slack = std::max(2, MmToPixels(1.0, dpi) + 1) + extra;  // the map's blocks overhang the scan
    struct Side {
        bool touches;
        int depth, length, of;
    };
    const Side sides[4] = {
        {p.top <= slack, p.bottom, p.right - p.left, width},
        {p.bottom >= height - slack, height - p.top, p.right - p.left, width},
        {p.left <= slack, p.right, p.bottom - p.top, height},
        {p.right >= width - slack, width - p.left, p.bottom - p.top, height},
    };
    for (const Side& s : sides) {
        if (!s.touches) continue;
        if (s.depth <= thin + slack) return true;
        if (s.depth <= strip + slack && s.length >= StripShare * s.of) return true;
        if (s.depth <= band + slack && s.length >= BandShare * s.of) return true;
    }
    return false;
}

std::vector<bool> BorderMarks(const std::vector<ContentPlace>& places, int width, int height, int dpi, int extra) {
    std::vector<bool> marks(places.size(), false);
    const int strip = MmToPixels(StripMm, dpi);
    const int slack = std::max(2, MmToPixels(1.0, dpi) + 1) + extra;
    // Per side: which pieces lie in its strip, and how much of it they span.
    std::vector<size_t> in[4];
    int64_t along[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < places.size(); ++i) {
        const ContentPlace& p = places[i];
        marks[i] = IsBorderMark(p, width, height, dpi, extra);
        const bool touches[4] = {p.top <= slack && p.bottom <= strip + slack, p.bottom >= height - slack && height - p.top <= strip + slack,
                                 p.left <= slack && p.right <= strip + slack, p.right >= width - slack && width - p.left <= strip + slack};
        for (int s = 0; s < 4; ++s)
            if (touches[s]) in[s].push_back(i), along[s] += s < 2 ? p.right - p.left : p.bottom - p.top;
    }
    for (int s = 0; s < 4; ++s)
        if (along[s] >= StripShare * (s < 2 ? width : height))
            for (const size_t i : in[s]) marks[i] = true;
    return marks;
}

Sheet FindSheet(const platform::PixelBuffer& scan, const ContentMap& map, const ContentPlace& place,
                const std::vector<int>& blocks, const std::vector<int>& depth, int dpi, bool coversMost) {
    Sheet sheet;
    // A sheet is larger than the prints it holds: smaller parts are prints,
    // however even their picture's backdrop.
    const double mm = 25.4 / (dpi > 0 ? dpi : 300);
    const double side = MmToPixels(SheetMinMm, dpi);
    const double w = place.right - place.left, h = place.bottom - place.top;
    if (w < side || h < side || w * h * mm * mm < SheetMinAreaMm2) return sheet;
    sheet.large = w * h * mm * mm >= PageAreaMm2;
    const int ringEnd = RingFrom + RingBlocks(map, dpi);
    // Each ring block's colour is its mean with the part's blocks around it
    // (three millimetres), so that a sheet's coarse pattern (dots, ruling)
    // counts as the even surface it is at the scale of a print.
    std::vector<int> at(map.on.size(), -1);
    std::vector<Mean> means;
    means.reserve(blocks.size());
    for (const int k : blocks) at[size_t(k)] = int(means.size()), means.push_back(BlockMean(scan, map, k));
    auto smoothed = [&](int k) {
        const int c = k % map.columns, r = k / map.columns;
        int sr = 0, sg = 0, sb = 0, n = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int nc = c + dx, nr = r + dy;
                if (nc < 0 || nr < 0 || nc >= map.columns || nr >= map.rows) continue;
                const int i = at[size_t(nr * map.columns + nc)];
                if (i < 0) continue;
                sr += means[size_t(i)].r, sg += means[size_t(i)].g, sb += means[size_t(i)].b, ++n;
            }
        return Mean{sr / n, sg / n, sb / n};
    };
    // A sheet filling most of the scan (a spread) has its own marks in its
    // ring (the album's edge, patterned bands, the dark strip beyond it): its
    // colour is the one most of its surface shows. Any other sheet is known
    // by its ring.
    std::vector<Mean> ring;
    for (const int k : blocks) {
        const int d = depth[size_t(k)];
        if (d >= RingFrom && (coversMost || d < ringEnd)) ring.push_back(smoothed(k));
    }
    if (ring.size() < 20) return sheet;
    Background colour{0, 0, 0};
    if (coversMost) {
        std::vector<int> bins(16 * 16 * 16, 0);
        for (const Mean& m : ring) ++bins[size_t((m.r >> 4) << 8 | (m.g >> 4) << 4 | (m.b >> 4))];
        const size_t peak = size_t(std::max_element(bins.begin(), bins.end()) - bins.begin());
        colour = Background{int(peak >> 8 & 15) * 16 + 8, int(peak >> 4 & 15) * 16 + 8, int(peak & 15) * 16 + 8};
        for (int pass = 0; pass < 2; ++pass) {
            int64_t sr = 0, sg = 0, sb = 0, n = 0;
            for (const Mean& m : ring)
                if (Distance(m, colour) <= 16) sr += m.r, sg += m.g, sb += m.b, ++n;
            if (n) colour = Background{int(sr / n), int(sg / n), int(sb / n)};
        }
    } else {
        auto median = [&](int Mean::*channel) {
            std::vector<int> v;
            v.reserve(ring.size());
            for (const Mean& m : ring) v.push_back(m.*channel);
            std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
            return v[v.size() / 2];
        };
        colour = Background{median(&Mean::r), median(&Mean::g), median(&Mean::b)};
    }
    size_t even = 0;
    for (const Mean& m : ring) even += Distance(m, colour) <= ColourWithin;
    if (double(even) < (coversMost ? EvenShareLarge : EvenShare) * double(ring.size())) return sheet;
    // Something lies on it: its inside is not all of the ring's colour.
    size_t inside = 0, other = 0;
    for (const int k : blocks)
        if (depth[size_t(k)] >= ringEnd) {
            ++inside;
            other += Distance(smoothed(k), colour) > platform::BackgroundTolerance;
        }
    sheet.colour = colour;
    if (inside == 0 || other * 50 < inside) {
        sheet.found = sheet.bare = true;
        return sheet;
    }
    sheet.found = true;
    sheet.palette = SheetPalette(scan, map, blocks, depth, colour, dpi);
    return sheet;
}

platform::PixelBufferPtr SheetInside(const platform::PixelBuffer& scan, const ContentMap& map,
                                     const ContentPlace& place, const std::vector<int>& blocks,
                                     const std::vector<int>& depth, const Sheet& sheet, const Background& page, int dpi,
                                     int* atX, int* atY) {
    std::vector<uint8_t> mine(map.on.size(), 0);
    for (const int k : blocks) mine[size_t(k)] = depth[size_t(k)] > RingFrom;
    // Holes punched through the sheet show the glass: small patches of the
    // page's colour with the sheet all around them. A dark part of a picture
    // on a dark lid has its picture around it and stays.
    std::vector<uint8_t> glass(map.on.size(), 0), paintBlock(map.on.size(), 0);
    for (size_t k = 0; k < mine.size(); ++k)
        if (mine[k]) {
            const Mean m = BlockMean(scan, map, int(k));
            glass[size_t(k)] = Distance(m, page) <= HoleWithin && Distance(m, sheet.colour) > HoleWithin;
        }
    const int largest = std::max(1, MmToPixels(HoleMm, dpi) / std::max(1, map.block));
    std::vector<uint8_t> seen(map.on.size(), 0);
    for (int start = 0; start < int(mine.size()); ++start) {
        if (!glass[size_t(start)] || seen[size_t(start)]) continue;
        std::vector<int> hole{start}, rim;
        seen[size_t(start)] = 1;
        int c0 = start % map.columns, c1 = c0, r0 = start / map.columns, r1 = r0;
        bool enclosed = true;
        for (size_t q = 0; q < hole.size(); ++q) {
            const int k = hole[q], c = k % map.columns, r = k / map.columns;
            c0 = std::min(c0, c), c1 = std::max(c1, c), r0 = std::min(r0, r), r1 = std::max(r1, r);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nc = c + dx, nr = r + dy;
                    if (nc < 0 || nr < 0 || nc >= map.columns || nr >= map.rows) continue;
                    const int n = nr * map.columns + nc;
                    if (glass[size_t(n)]) {
                        if (!seen[size_t(n)]) seen[size_t(n)] = 1, hole.push_back(n);
                    } else if (mine[size_t(n)]) {
                        rim.push_back(n);
                        enclosed &= Distance(BlockMean(scan, map, n), sheet.colour) <= ColourWithin;
                    }
                }
        }
        if (!enclosed || c1 - c0 >= largest || r1 - r0 >= largest) continue;
        for (const int k : hole) paintBlock[size_t(k)] = 1;
        for (const int k : rim) paintBlock[size_t(k)] = 1;
    }
    const int x0 = place.left, y0 = place.top;
    const int x1 = std::min(scan.width, place.right), y1 = std::min(scan.height, place.bottom);
    platform::PixelBufferPtr out = platform::CreatePixelBuffer(x1 - x0, y1 - y0, scan.layout);
    if (!out) return nullptr;
    const int bpp = platform::BytesPerPixel(scan.layout);
    const uint8_t fill[4] = {uint8_t(sheet.colour.r), uint8_t(sheet.colour.g), uint8_t(sheet.colour.b), 255};
    const uint8_t grey = uint8_t((sheet.colour.r + sheet.colour.g + sheet.colour.b) / 3);
    for (int y = y0; y < y1; ++y) {
        const uint8_t* src = scan.Row(y) + size_t(x0) * size_t(bpp);
        std::copy(src, src + size_t(x1 - x0) * size_t(bpp), out->Row(y - y0));
    }
    // Pixels of the sheet's own colours, where the sheet's colour is what
    // their surroundings average to, are its surface, whatever pattern they
    // make (printed cells, dots, ruling); a pale sky in a print has the
    // print around it and stays.
    const std::vector<uint8_t>& palette = sheet.palette;
    cv::Mat around;
    if (!palette.empty()) {
        const int k = std::max(3, MmToPixels(PatternMm, dpi)) | 1;
        cv::blur(cv::Mat(out->height, out->width, CV_8UC(bpp), out->data, out->stride), around, cv::Size(k, k),
                 cv::Point(-1, -1), cv::BORDER_REPLICATE);
    }
    for (int y = y0; y < y1; ++y) {
        uint8_t* dst = out->Row(y - y0);
        const uint8_t* mean = around.empty() ? nullptr : around.ptr<uint8_t>(y - y0);
        const size_t rowBase = size_t(y / map.block) * size_t(map.columns);
        for (int x = x0; x < x1; ++x) {
            uint8_t* p = dst + size_t(x - x0) * size_t(bpp);
            const size_t k = rowBase + size_t(x / map.block);
            if (mine[k] && !paintBlock[k]) {
                if (!mean || !palette[size_t(PaletteCell(platform::ReadArgb(scan, x, y)))]) continue;
                const uint8_t* m = mean + size_t(x - x0) * size_t(bpp);
                const Mean local = bpp == 1 ? Mean{m[0], m[0], m[0]} : Mean{m[0], m[1], m[2]};
                if (Distance(local, sheet.colour) > ColourWithin) continue;
            }
            if (bpp == 1) p[0] = grey;
            else std::copy(fill, fill + bpp, p);
        }
    }
    // Where the sheet's colours could not be told, its texture (the dots of
    // an adhesive page, its paper's grain) is taken to be finer than a
    // millimetre: averaged over one it is the sheet's even colour, while a
    // print's edge moves by half a millimetre at most. Painted, it needs no
    // averaging, which would close the narrow gaps between prints.
    const int k = std::max(1, MmToPixels(1.0, dpi)) | 1;
    if (k > 1 && palette.empty()) {
        cv::Mat m(out->height, out->width, CV_8UC(bpp), out->data, out->stride);
        cv::blur(m, m, cv::Size(k, k), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    }
    // Lines thinner than a millimetre that differ from the sheet (a bright
    // rim where two prints meet, a fibre, a crease in the sleeve) are no
    // print: opened away, they no longer join the prints they touch.
    if (!palette.empty()) {
        cv::Mat opened;
        const cv::Mat differs = DiffersFromSheet(*out, sheet.colour, dpi, &opened);
        for (int y = 0; y < out->height; ++y) {
            const uint8_t* d = differs.ptr<uint8_t>(y);
            const uint8_t* o = opened.ptr<uint8_t>(y);
            uint8_t* p = out->Row(y);
            for (int x = 0; x < out->width; ++x)
                if (d[x] && !o[x]) {
                    if (bpp == 1) p[size_t(x)] = grey;
                    else std::copy(fill, fill + bpp, p + size_t(x) * size_t(bpp));
                }
        }
    }
    *atX = x0, *atY = y0;
    return out;
}

bool IsWriting(const platform::PixelBuffer& scan, const ContentPlace& place, const PageModel& page, int dpi) {
    const int l = std::max(0, place.left), t = std::max(0, place.top);
    const int r = std::min(scan.width, place.right), b = std::min(scan.height, place.bottom);
    if (r <= l || b <= t || std::min(r - l, b - t) >= MmToPixels(WritingMm, dpi)) return false;
    cv::Mat marks(b - t, r - l, CV_8U);
    int marked = 0;
    for (int y = t; y < b; ++y) {
        uint8_t* m = marks.ptr<uint8_t>(y - t);
        for (int x = l; x < r; ++x) {
            const uint32_t p = platform::ReadArgb(scan, x, y);
            const uint8_t rgb[3] = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
            const Background bg = page.At(x, y);
            m[x - l] = platform::FarFromPage<3>(rgb, bg.r, bg.g, bg.b) ? 255 : 0;
            marked += m[x - l] != 0;
        }
    }
    if (marked == 0) return false;
    const int thin = std::max(3, MmToPixels(ThinMm, dpi)) | 1;
    cv::Mat opened;
    cv::morphologyEx(marks, opened, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(thin, thin)));
    return cv::countNonZero(opened) <= StrokeShare * marked;
}

bool IsGlare(const platform::PixelBuffer& scan, const ContentPlace& place, const Background& sheet) {
    const int l = std::max(0, place.left), t = std::max(0, place.top);
    const int r = std::min(scan.width, place.right), b = std::min(scan.height, place.bottom);
    // A white sheet shows no glare: nothing is lighter than it.
    if (r <= l || b <= t || std::min({sheet.r, sheet.g, sheet.b}) > 255 - GlareLift) return false;
    // An area is sampled (a few tens of thousands of pixels tell), a line
    // read whole: its streaks are thin.
    const int step = b - t > 1 && r - l > 1 ? std::max(1, int(std::sqrt(double(r - l) * double(b - t) / 40000.0))) : 1;
    int64_t differs = 0, darker = 0;
    // Glare holds no more darker pixels than this share of all looked at:
    // once past it, the place is settled.
    const double most = GlareDarkShare * double((r - l + step - 1) / step) * double((b - t + step - 1) / step);
    for (int y = t; y < b && double(darker) <= most; y += step)
        for (int x = l; x < r; x += step) {
            const uint32_t p = platform::ReadArgb(scan, x, y);
            const Mean m{int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)};
            if (Distance(m, sheet) <= 2 * GlareSlack) continue;
            ++differs;
            darker += m.r < sheet.r - GlareSlack || m.g < sheet.g - GlareSlack || m.b < sheet.b - GlareSlack ||
                      std::min({m.r, m.g, m.b}) < GlareLeast;
        }
    return differs > 0 && double(darker) <= GlareDarkShare * double(differs);
}

namespace {

// The streaks a line one pixel thin crosses: runs unlike the sheet, or -1
// when one of them is wider than a streak of glare is.
int StreaksAcross(const platform::PixelBuffer& scan, const ContentPlace& line, const Background& sheet, int dpi) {
    const bool row = line.bottom - line.top == 1;
    const int from = std::max(0, row ? line.left : line.top), to = std::min(row ? scan.width : scan.height, row ? line.right : line.bottom);
    const int longest = MmToPixels(GlareRunMm, dpi);
    int runs = 0, run = 0;
    for (int a = from; a <= to; ++a) {
        bool lit = false;
        if (a < to) {
            const uint32_t p = platform::ReadArgb(scan, row ? a : line.left, row ? line.top : a);
            lit = Distance(Mean{int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)}, sheet) > platform::BackgroundTolerance;
        }
        if (lit) {
            if (++run > longest) return -1;
        } else if (run > 0) {
            ++runs, run = 0;
        }
    }
    return runs;
}

}  // namespace

bool IsGlareLine(const platform::PixelBuffer& scan, const ContentPlace& line, const Background& sheet, int dpi) {
    return IsGlare(scan, line, sheet) && StreaksAcross(scan, line, sheet, dpi) >= 2;
}

bool IsGlareStreaks(const platform::PixelBuffer& scan, const ContentPlace& place, const Background& sheet, int dpi,
                    int least) {
    if (!IsGlare(scan, place, sheet)) return false;
    const int l = std::max(0, place.left), t = std::max(0, place.top);
    const int r = std::min(scan.width, place.right), b = std::min(scan.height, place.bottom);
    for (const bool rows : {true, false}) {
        const int from = rows ? t : l, to = rows ? b : r;
        const int step = std::max(1, (to - from) / GlareLinesLooked);
        int crossing = 0, streaked = 0;
        for (int a = from; a < to; a += step) {
            const ContentPlace line = rows ? ContentPlace{l, a, r, a + 1} : ContentPlace{a, t, a + 1, b};
            const int streaks = StreaksAcross(scan, line, sheet, dpi);
            if (streaks == 0) continue;  // the sheet alone
            ++crossing;
            streaked += streaks >= least && IsGlare(scan, line, sheet);
        }
        if (crossing > 0 && double(streaked) >= GlareStreakShare * double(crossing)) return true;
    }
    return false;
}

bool PaintGlareOver(platform::PixelBuffer* inside, const PageModel& sheet, int dpi) {
    if (!inside || !inside->data || std::min({sheet.base.r, sheet.base.g, sheet.base.b}) > 255 - GlareLift) return false;
    const int w = inside->width, h = inside->height;
    const int colour = std::max({sheet.base.r, sheet.base.g, sheet.base.b}) - std::min({sheet.base.r, sheet.base.g, sheet.base.b});
    // Glare: the lamp's light lifting the sheet, lighter than it in every
    // channel and no more colourful. What differs otherwise is a print's.
    cv::Mat glare(h, w, CV_8U, cv::Scalar(0)), print(h, w, CV_8U, cv::Scalar(0));
    int64_t lit = 0;
    for (int y = 0; y < h; ++y) {
        uint8_t* g = glare.ptr<uint8_t>(y);
        uint8_t* q = print.ptr<uint8_t>(y);
        for (int x = 0; x < w; ++x) {
            const uint32_t p = platform::ReadArgb(*inside, x, y);
            const Mean m{int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)};
            const Background at = sheet.At(x, y);
            if (Distance(m, at) <= platform::BackgroundTolerance) continue;
            const bool lighter = m.r >= at.r - GlareSlack && m.g >= at.g - GlareSlack && m.b >= at.b - GlareSlack &&
                                 std::max({m.r, m.g, m.b}) - std::min({m.r, m.g, m.b}) <= colour;
            if (lighter) g[x] = 255, ++lit;
            else q[x] = 255;
        }
    }
    if (lit == 0) return false;
    // Glare over a print (its picture lightened in streaks) is the print's:
    // what the print's pixels close over, streaks and all, is left as it
    // is, unlike the sheet; the rest of the glare is painted as the sheet.
    // Streaks run one way (the sleeve's folds): closed across them only, so
    // that prints beside one another along them stay apart.
    cv::Mat gx, gy;
    cv::Sobel(glare, gx, CV_32F, 1, 0);
    cv::Sobel(glare, gy, CV_32F, 0, 1);
    const bool upright = cv::norm(gx, cv::NORM_L1) >= cv::norm(gy, cv::NORM_L1);  // edges across x: streaks run down
    cv::Mat closed;
    const int k = MmToPixels(GlareOverMm, dpi) | 1;
    cv::morphologyEx(print, closed, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_RECT, upright ? cv::Size(k, 1) : cv::Size(1, k)));
    bool painted = false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* g = glare.ptr<uint8_t>(y);
        const uint8_t* c = closed.ptr<uint8_t>(y);
        for (int x = 0; x < w; ++x) {
            if (!g[x] || c[x]) continue;
            const Background at = sheet.At(x, y);
            platform::WriteArgb(*inside, x, y, OpaqueArgb(at));
            painted = true;
        }
    }
    return painted;
}

std::vector<ContentPlace> PrintsApart(const platform::PixelBuffer& inside, const Background& sheet, int dpi, int least) {
    std::vector<ContentPlace> prints;
    if (!inside.data || inside.width <= 0 || inside.height <= 0) return prints;
    cv::Mat opened;
    DiffersFromSheet(inside, sheet, dpi, &opened);
    cv::Mat labels, stats, centres;
    const int n = cv::connectedComponentsWithStats(opened, labels, stats, centres, 8, CV_32S);
    for (int i = 1; i < n; ++i) {
        const int x = stats.at<int>(i, cv::CC_STAT_LEFT), y = stats.at<int>(i, cv::CC_STAT_TOP);
        const int w = stats.at<int>(i, cv::CC_STAT_WIDTH), h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
        if (w >= least && h >= least) prints.push_back(ContentPlace{x, y, x + w, y + h});
    }
    std::sort(prints.begin(), prints.end(), [](const ContentPlace& a, const ContentPlace& b) {
        return int64_t(a.right - a.left) * (a.bottom - a.top) > int64_t(b.right - b.left) * (b.bottom - b.top);
    });
    return prints;
}

void TrimToPrints(const platform::PixelBuffer& scan, const Sheet& sheet, int dpi, std::vector<ContentPlace>* boxes) {
    const std::vector<uint8_t>& palette = sheet.palette;
    if (palette.empty()) return;
    const int most = MmToPixels(TrimMm, dpi);
    for (ContentPlace& b : *boxes) {
        auto sheetLine = [&](int side, int at) {
            const bool row = side < 2;
            const int from = row ? b.left : b.top, to = row ? b.right : b.bottom;
            int n = 0, of = 0;
            for (int i = from; i < to; ++i, ++n) {
                const int x = row ? i : at, y = row ? at : i;
                if (x < 0 || y < 0 || x >= scan.width || y >= scan.height) return false;
                of += palette[size_t(PaletteCell(platform::ReadArgb(scan, x, y)))];
            }
            return n > 0 && double(of) >= TrimShare * double(n);
        };
        for (int side = 0; side < 4; ++side)
            for (int k = 0; k < most && b.right - b.left > 2 * most && b.bottom - b.top > 2 * most; ++k) {
                const int at = side == 0 ? b.top : side == 1 ? b.bottom - 1 : side == 2 ? b.left : b.right - 1;
                if (!sheetLine(side, at)) break;
                (side == 0 ? b.top : side == 1 ? b.bottom : side == 2 ? b.left : b.right) += side % 2 == 0 ? 1 : -1;
            }
    }
}
