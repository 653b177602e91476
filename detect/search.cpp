#include "detect/search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "detect/pages.h"
#include "platform/text.h"

namespace {

const char* const SearchText = "Full Search";
constexpr float SearchTextX = 100, SearchTextY = 32;

constexpr double BlockMm = 1.0;      // the content map's blocks
constexpr int BlockSamples = 4;      // samples a block side
constexpr int BlockOnPercent = 30;   // of its samples not page: the block holds content
constexpr double MinPartMm = 25.0;   // a part of a split box is at least this on each side
constexpr int MinSmallPrintPixels = 24;  // below this a print is not worth a photo
constexpr double MergeMm = 5.0;      // left-over pieces this close are reported as one place
constexpr double MinPrintMm = 15.0;  // a part of the map this large on each side may be a print
constexpr int TintLevels = 10;          // a block mean this far from the page in some channel is tinted
constexpr int TintAgree = 24;           // sum over the channels: a block of the sheet (with its pattern)
constexpr int TintRange = 32, TintBin = 8, TintBins = 2 * TintRange / TintBin;  // tints within the page tolerance
constexpr double TintedSheetMm2 = 28000; // a tinted expanse this large is a sheet (an album page, not a 5 × 7 inch print)
constexpr int CoreDepth = 2;         // blocks taken off the content's edge to find its cores
constexpr int MaxSplitDepth = 3;
constexpr int MaxSheetDepth = 2;     // a sheet on a sheet on the page, no deeper
constexpr double SheetMarginMm = 10.0;  // a frame narrower than this around one picture is the print's border
constexpr double FrameMm = 1.5;         // a print's border is at least this wide
constexpr double SheetAroundMm = 3.0;   // of a sheet shows around each print on it
constexpr double SheetPrintMm = 25.0;   // the least side of a print on a sheet (a passport photo is 35)
constexpr double MaxStrayShare = 0.05;  // of a sheet: what lies on it besides prints
constexpr double SolidShare = 0.8;     // of a framed picture's box that differs from its frame
constexpr double SheetEdgeMm = 3.0;    // of a sheet's edge painted over when its inside is searched
constexpr int MaxSeedsPerPart = 6;
constexpr double GlareNearMm = 2.0;     // a piece of a sheet lies this close to it
constexpr double EdgeBandShare = 0.8;   // of a page's side: a printed band along it runs along this much
constexpr double SpreadFrameMm = 3.0;   // of the glass showing round a spread that fills it, at most
// A seam: the picture changes by this much (sum over the channels, across
// three pixels, so that a slightly blurred seam counts) ...
constexpr int SeamStep = 60;
// ... along this share of the box's length.
constexpr double SeamShare = 0.8;
constexpr int SeamApart = 3;          // pixels: the seam's own blur
constexpr double SeamAlone = 0.3;     // of the lines: what nine in ten other lines may show at most
// A gap line holds at most this share of non-page pixels.
constexpr int GapPercent = 10;
constexpr int PartOfPrint = 4;  // a box this many times smaller, lying inside a later one, is part of its print

template <platform::Layout L>
struct Px {
    static constexpr int C = static_cast<int>(L);
    static const uint8_t* At(const platform::PixelBuffer& s, int x, int y) { return s.Row(y) + size_t(x) * C; }
    static bool Far(const uint8_t* p, const Background& bg) { return platform::FarFromPage<C>(p, bg.r, bg.g, bg.b); }
    static int Channel(const uint8_t* p, int k) { return C == 1 ? p[0] : p[k]; }
    static int Diff(const uint8_t* a, const uint8_t* b) {
        if constexpr (C == 1) return 3 * std::abs(int(a[0]) - int(b[0]));
        else return std::abs(int(a[0]) - int(b[0])) + std::abs(int(a[1]) - int(b[1])) + std::abs(int(a[2]) - int(b[2]));
    }
};

using platform::ByLayout;

// ---------------------------------------------------------------------------
// The page's shading
// ---------------------------------------------------------------------------

constexpr int OffsetLow = -112, OffsetHigh = 48, OffsetBin = 2;
constexpr int OffsetBins = (OffsetHigh - OffsetLow) / OffsetBin + 1;
constexpr int EvenWithin = 5;  // offsets this small everywhere: an even page

// The grey offset of a pixel from the page colour, when its three channels
// agree on one (shading darkens or lightens the page, it does not tint it).
template <platform::Layout L>
bool GreyOffset(const uint8_t* p, const Background& base, int* offset) {
    const int dr = Px<L>::Channel(p, 0) - base.r, dg = Px<L>::Channel(p, 1) - base.g, db = Px<L>::Channel(p, 2) - base.b;
    const int mean = (dr + dg + db) / 3;
    const int tint = 4 + std::abs(mean) / 8;
    if (std::abs(dr - mean) > tint || std::abs(dg - mean) > tint || std::abs(db - mean) > tint) return false;
    if (mean < OffsetLow || mean > OffsetHigh) return false;
    *offset = mean;
    return true;
}

// The most common offset among a line's samples, or INT_MIN when no offset
// holds `percent` of them, enough to stand for the page.
int ModeOffset(const int* hist, int samples, int percent = 15) {
    int best = -1, bestCount = 0;
    for (int k = 0; k < OffsetBins; ++k) {
        const int c = hist[k] + (k > 0 ? hist[k - 1] : 0) + (k + 1 < OffsetBins ? hist[k + 1] : 0);
        if (c > bestCount) best = k, bestCount = c;
    }
    if (best < 0 || bestCount * 100 < samples * percent) return INT32_MIN;
    return OffsetLow + best * OffsetBin + OffsetBin / 2;
}

// Fills the unknown entries (INT32_MIN) along the straight line between
// their known neighbours (the nearest one beyond the ends), then takes a
// running median to drop single outliers.
std::vector<int16_t> Settle(std::vector<int> v, int span) {
    const int n = int(v.size());
    int prev = -1;
    for (int i = 0; i <= n; ++i) {
        if (i < n && v[size_t(i)] == INT32_MIN) continue;
        // Unknown run prev+1 .. i-1.
        for (int k = prev + 1; k < i; ++k) {
            if (prev < 0 && i == n) v[size_t(k)] = 0;
            else if (prev < 0) v[size_t(k)] = v[size_t(i)];
            else if (i == n) v[size_t(k)] = v[size_t(prev)];
            else v[size_t(k)] = v[size_t(prev)] + (v[size_t(i)] - v[size_t(prev)]) * (k - prev) / (i - prev);
        }
        prev = i;
    }
    std::vector<int16_t> out(v.size());
    std::vector<int> window;
    for (int i = 0; i < n; ++i) {
        window.clear();
        for (int k = std::max(0, i - span); k <= std::min(n - 1, i + span); ++k) window.push_back(v[size_t(k)]);
        std::nth_element(window.begin(), window.begin() + long(window.size() / 2), window.end());
        out[size_t(i)] = int16_t(window[window.size() / 2]);
    }
    return out;
}

// Profiles at every `step`-th column and row, spread to every pixel.
std::vector<int16_t> Spread(const std::vector<int16_t>& sampled, int step, int n) {
    std::vector<int16_t> full(size_t(n), 0);
    for (int i = 0; i < n; ++i) {
        const double at = double(i) / step;
        const int k = std::min(int(at), int(sampled.size()) - 1), k1 = std::min(k + 1, int(sampled.size()) - 1);
        const double f = at - k;
        full[size_t(i)] = int16_t(std::lround(sampled[size_t(k)] * (1 - f) + sampled[size_t(k1)] * f));
    }
    return full;
}

// The page model of a w × h scan whose lines' offsets `profile` measures:
// columns `cs` pixels apart and rows `rs` apart, each against the other's
// latest offsets, in two passes; an even page where no line strays beyond
// EvenWithin. `profile(columns, n, step, other, otherStep)` gives n lines'
// offsets.
template <typename Profile>
PageModel ModelFromProfiles(Profile profile, Background base, int w, int h, int cs, int rs) {
    const int nc = (w + cs - 1) / cs, nr = (h + rs - 1) / rs;
    std::vector<int> colOff(size_t(nc), 0), rowOff(size_t(nr), 0);
    for (int pass = 0; pass < 2; ++pass) {
        colOff = profile(true, nc, cs, rowOff, rs);
        rowOff = profile(false, nr, rs, colOff, cs);
    }
    int most = 0;
    for (int v : colOff) most = std::max(most, std::abs(v));
    for (int v : rowOff) most = std::max(most, std::abs(v));
    PageModel m = EvenPage(base);
    if (most <= EvenWithin) return m;
    m.column = Spread(std::vector<int16_t>(colOff.begin(), colOff.end()), cs, w);
    m.row = Spread(std::vector<int16_t>(rowOff.begin(), rowOff.end()), rs, h);
    return m;
}

template <platform::Layout L>
PageModel EstimateIn(const platform::PixelBuffer& scan, Background base) {
    const int w = scan.width, h = scan.height;
    // Shading is measured where the page shows most surely: the column
    // offsets in the bands along the top and bottom edges, the row offsets in
    // the bands along the left and right edges. Inside the page a print's
    // pale border or sky would pass for a lighter page.
    const int band = std::max(4, std::min(w, h) / 20);
    const int cs = std::max(1, w / 600), rs = std::max(1, h / 600);
    const int across = std::max(1, band / 20);
    const int nc = (w + cs - 1) / cs, nr = (h + rs - 1) / rs;
    auto inBand = [](int v, int n, int b) { return v < b || v >= n - b; };
    // The two bands of one line (top and bottom, or left and right) each give
    // an offset. On a page that shades they differ by about the same amount
    // all along; where the difference strays, one of them runs through a
    // print (a pale sky, a white border against the edge), and the line is
    // taken from its neighbours instead.
    auto combine = [](const std::vector<int>& a, const std::vector<int>& b) {
        std::vector<int> diffs;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != INT32_MIN && b[i] != INT32_MIN) diffs.push_back(a[i] - b[i]);
        int d0 = 0;
        if (!diffs.empty()) {
            std::nth_element(diffs.begin(), diffs.begin() + long(diffs.size() / 2), diffs.end());
            d0 = diffs[diffs.size() / 2];
        }
        std::vector<int> out(a.size(), INT32_MIN);
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] != INT32_MIN && b[i] != INT32_MIN) {
                if (std::abs(a[i] - b[i] - d0) <= 6) out[i] = (a[i] + b[i]) / 2;
            } else if (a[i] != INT32_MIN) {
                out[i] = a[i] - d0 / 2;
            } else if (b[i] != INT32_MIN) {
                out[i] = b[i] + d0 / 2;
            }
        }
        return out;
    };
    // One profile: for each of n lines (columns when `columns`, else rows),
    // `step` pixels apart, the offset of its two bands less the other
    // profile's offsets, taken `otherStep` pixels apart. The samples are
    // read row by row, as the scan lies in memory.
    std::vector<int> hists(size_t(std::max(nc, nr)) * 2 * OffsetBins);
    auto profile = [&](bool columns, int n, int step, const std::vector<int>& other, int otherStep) {
        const int length = columns ? h : w;
        std::fill(hists.begin(), hists.end(), 0);
        std::vector<int> samples(size_t(n) * 2, 0);
        auto add = [&](int line, int a, int x, int y) {
            const int side = a < band ? 0 : 1;
            ++samples[size_t(line) * 2 + size_t(side)];
            int o;
            if (!GreyOffset<L>(Px<L>::At(scan, x, y), base, &o)) return;
            o -= other[size_t(std::min(a / otherStep, int(other.size()) - 1))];
            if (o < OffsetLow || o > OffsetHigh) return;
            ++hists[(size_t(line) * 2 + size_t(side)) * OffsetBins + size_t((o - OffsetLow) / OffsetBin)];
        };
        if (columns) {
            for (int a = 0; a < length; a += across) {
                if (!inBand(a, length, band)) a = length - band;
                for (int i = 0; i < n; ++i) add(i, a, i * step, a);
            }
        } else {
            for (int i = 0; i < n; ++i)
                for (int a = 0; a < length; a += across) {
                    if (!inBand(a, length, band)) a = length - band;
                    add(i, a, a, i * step);
                }
        }
        std::vector<int> first(static_cast<size_t>(n)), second(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const int* at = hists.data() + size_t(i) * 2 * OffsetBins;
            first[size_t(i)] = ModeOffset(at, samples[size_t(i) * 2]);
            second[size_t(i)] = ModeOffset(at + OffsetBins, samples[size_t(i) * 2 + 1]);
        }
        const std::vector<int16_t> settled = Settle(combine(first, second), 2);
        return std::vector<int>(settled.begin(), settled.end());
    };
    return ModelFromProfiles(profile, base, w, h, cs, rs);
}

// A sheet's shading measured across the whole of it, not in bands along its
// edges (a spread's printed bands, a page bowed off the glass at its outer
// edge): for each line, the most common offset among the pixels of the
// sheet's own tint, when they are enough of the line and agree. A picture's
// grey is no tint of the sheet's colour; its grey pixels far darker than any
// shading are not looked at.
constexpr int SheetShadeLow = -64, SheetShadeHigh = 24;
constexpr double SheetShadeSeen = 0.05;   // of a line: the sheet's own pixels, at least
constexpr int SheetShadeAgree = 30;      // percent of those: on one offset
constexpr double SheetShadeAll = 0.95;    // of a place: the sheet's own, for it to be the sheet shaded
constexpr int TintSlack = 8;              // levels of colour the scan's noise adds to a pixel

template <platform::Layout L>
PageModel ShadingAcrossIn(const platform::PixelBuffer& s, Background base) {
    const int w = s.width, h = s.height;
    // The sheet's colour as its surface shows it: what its ring gave holds
    // some of the ring's pattern (a band's dots, the album's edge).
    {
        std::array<std::vector<int>, 3> hist{std::vector<int>(256, 0), std::vector<int>(256, 0), std::vector<int>(256, 0)};
        int n = 0;
        const int step = std::max(1, int(std::sqrt(double(w) * double(h) / 40000.0)));
        for (int y = 0; y < h; y += step)
            for (int x = 0; x < w; x += step) {
                const uint8_t* q = Px<L>::At(s, x, y);
                if (Px<L>::Far(q, base)) continue;
                for (int k = 0; k < 3; ++k) ++hist[size_t(k)][Px<L>::Channel(q, k)];
                ++n;
            }
        if (n > 0) {
            int median[3];
            for (int k = 0; k < 3; ++k) {
                int seen = 0, v = 0;
                while (v < 255 && (seen += hist[size_t(k)][size_t(v)]) * 2 < n) ++v;
                median[k] = v;
            }
            base = Background{median[0], median[1], median[2]};
        }
    }
    const int cs = std::max(1, w / 600), rs = std::max(1, h / 600);
    auto profile = [&](bool columns, int n, int step, const std::vector<int>& other, int otherStep) {
        const int length = columns ? h : w;
        const int along = std::max(1, length / 400);
        std::vector<int> out(size_t(n), INT32_MIN);
        std::vector<int> hist(OffsetBins);
        for (int i = 0; i < n; ++i) {
            std::fill(hist.begin(), hist.end(), 0);
            int looked = 0, tinted = 0;
            for (int a = 0; a < length; a += along) {
                ++looked;
                const int x = columns ? i * step : a, y = columns ? a : i * step;
                int o;
                if (!GreyOffset<L>(Px<L>::At(s, x, y), base, &o)) continue;
                o -= other[size_t(std::min(a / otherStep, int(other.size()) - 1))];
                if (o < SheetShadeLow || o > SheetShadeHigh) continue;
                ++tinted;
                ++hist[size_t((o - OffsetLow) / OffsetBin)];
            }
            if (tinted < SheetShadeSeen * looked) continue;
            out[size_t(i)] = ModeOffset(hist.data(), tinted, SheetShadeAgree);
        }
        const std::vector<int16_t> settled = Settle(out, std::max(2, n / 50));
        return std::vector<int>(settled.begin(), settled.end());
    };
    return ModelFromProfiles(profile, base, w, h, cs, rs);
}

// Whether a place is the sheet's colour shaded, all but a few of its pixels:
// no darker than its deepest shade in any channel and no more colourful
// than it (its glare, lighter, is less so), or the page around the sheet.
template <platform::Layout L>
bool ShadeOfIn(const platform::PixelBuffer& s, const ContentPlace& place, Background colour, Background page) {
    const int tint = std::max({colour.r, colour.g, colour.b}) - std::min({colour.r, colour.g, colour.b});
    const int l = std::max(0, place.left), t = std::max(0, place.top);
    const int r = std::min(s.width, place.right), b = std::min(s.height, place.bottom);
    if (r <= l || b <= t) return false;
    const int step = std::max(1, int(std::sqrt(double(r - l) * double(b - t) / 20000.0)));
    int looked = 0, shaded = 0;
    for (int y = t; y < b; y += step)
        for (int x = l; x < r; x += step) {
            ++looked;
            const uint8_t* q = Px<L>::At(s, x, y);
            const int cr = Px<L>::Channel(q, 0), cg = Px<L>::Channel(q, 1), cb = Px<L>::Channel(q, 2);
            const bool sheetLike = cr >= colour.r + SheetShadeLow && cg >= colour.g + SheetShadeLow &&
                                   cb >= colour.b + SheetShadeLow &&
                                   std::max({cr, cg, cb}) - std::min({cr, cg, cb}) <= tint + TintSlack;
            shaded += sheetLike || !Px<L>::Far(q, page);
        }
    return shaded >= SheetShadeAll * looked;
}

bool ShadeOf(const platform::PixelBuffer& s, const ContentPlace& place, Background colour, Background page) {
    return s.data && ByLayout<bool>(s, [&](auto l) { return ShadeOfIn<decltype(l)::value>(s, place, colour, page); });
}

platform::PixelBufferPtr Copy(const platform::PixelBuffer& s) {
    platform::PixelBufferPtr c = platform::CreatePixelBuffer(s.width, s.height, s.layout);
    if (!c) return c;
    const size_t bytes = size_t(s.width) * size_t(static_cast<int>(s.layout));
    for (int y = 0; y < s.height; ++y) std::memcpy(c->Row(y), s.Row(y), bytes);
    return c;
}

PageModel ShadingAcross(const platform::PixelBuffer& s, Background base) {
    if (!s.data || s.width <= 0 || s.height <= 0) return EvenPage(base);
    return ByLayout<PageModel>(s, [&](auto l) { return ShadingAcrossIn<decltype(l)::value>(s, base); });
}

// ---------------------------------------------------------------------------
// The content map
// ---------------------------------------------------------------------------

template <platform::Layout L>
ContentMap MapIn(const platform::PixelBuffer& scan, const PageModel& page, int dpi) {
    ContentMap map;
    map.block = std::max(4, MmToPixels(BlockMm, dpi));
    map.columns = (scan.width + map.block - 1) / map.block;
    map.rows = (scan.height + map.block - 1) / map.block;
    map.on.assign(size_t(map.columns) * size_t(map.rows), 0);
    map.offset.assign(map.on.size(), {0, 0, 0});
    const int step = std::max(1, map.block / BlockSamples);
    std::vector<int> far(size_t(map.columns)), all(size_t(map.columns)), sum(size_t(map.columns) * 3);
    for (int br = 0; br < map.rows; ++br) {
        std::fill(far.begin(), far.end(), 0);
        std::fill(all.begin(), all.end(), 0);
        std::fill(sum.begin(), sum.end(), 0);
        const int y0 = br * map.block, y1 = std::min(scan.height, y0 + map.block);
        for (int y = y0 + step / 2; y < y1; y += step) {
            const uint8_t* row = scan.Row(y);
            for (int x = step / 2; x < scan.width; x += step) {
                const Background bg = page.Shaded() ? page.At(x, y) : page.base;
                const size_t c = size_t(x / map.block);
                const uint8_t* p = row + size_t(x) * Px<L>::C;
                far[c] += Px<L>::Far(p, bg);
                sum[c * 3] += Px<L>::Channel(p, 0) - bg.r;
                sum[c * 3 + 1] += Px<L>::Channel(p, 1) - bg.g;
                sum[c * 3 + 2] += Px<L>::Channel(p, 2) - bg.b;
                ++all[c];
            }
        }
        for (int c = 0; c < map.columns; ++c) {
            const size_t k = size_t(br) * size_t(map.columns) + size_t(c);
            const int n = all[size_t(c)];
            map.on[k] = n > 0 && far[size_t(c)] * 100 >= n * BlockOnPercent;
            if (n > 0)
                for (size_t ch = 0; ch < 3; ++ch) map.offset[k][ch] = int16_t(sum[size_t(c) * 3 + ch] / n);
        }
    }
    return map;
}

struct Part {
    ContentPlace place;
    std::vector<int> blocks;  // indices into the map
};

// 8-connected parts of the blocks for which `keep` holds, larger than dust.
template <typename Keep>
std::vector<Part> Parts(const ContentMap& map, int dpi, Keep&& keep) {
    std::vector<Part> parts;
    std::vector<uint8_t> seen(map.on.size(), 0);
    const int dust = MmToPixels(DustMm, dpi);
    const int64_t minArea = int64_t(dust) * dust;
    std::vector<int> stack;
    for (int r = 0; r < map.rows; ++r)
        for (int c = 0; c < map.columns; ++c) {
            const int start = r * map.columns + c;
            if (seen[size_t(start)] || !map.on[size_t(start)] || !keep(start)) continue;
            Part part;
            int l = c, t = r, rr = c, bb = r;
            stack.assign(1, start);
            seen[size_t(start)] = 1;
            while (!stack.empty()) {
                const int k = stack.back();
                stack.pop_back();
                part.blocks.push_back(k);
                const int kc = k % map.columns, kr = k / map.columns;
                l = std::min(l, kc), rr = std::max(rr, kc), t = std::min(t, kr), bb = std::max(bb, kr);
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nc = kc + dx, nr = kr + dy;
                        if (nc < 0 || nr < 0 || nc >= map.columns || nr >= map.rows) continue;
                        const int n = nr * map.columns + nc;
                        if (seen[size_t(n)] || !map.on[size_t(n)] || !keep(n)) continue;
                        seen[size_t(n)] = 1;
                        stack.push_back(n);
                    }
            }
            if (int64_t(part.blocks.size()) * map.block * map.block < minArea) continue;
            part.place = ContentPlace{l * map.block, t * map.block, (rr + 1) * map.block, (bb + 1) * map.block};
            parts.push_back(std::move(part));
        }
    std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) {
        return a.place.top != b.place.top ? a.place.top < b.place.top : a.place.left < b.place.left;
    });
    return parts;
}

// A sheet whose colour lies within the page's tolerance (a cream album page
// on white glass) is page to the map, and its prints would join across it.
// Its block means, free of the scan's noise, still tell it from the page:
// the most common tint among the blocks the map left as page, and every
// block of that tint (its printed pattern too), make an expanse as large as
// an album page. That expanse is marked as content, so that it is taken as a
// sheet and searched inside.
void MarkTinted(int dpi, ContentMap* map) {
    const size_t n = map->on.size();
    // The sheet's tint: the most common among the blocks that are page to
    // the map yet tinted.
    const std::vector<std::array<int16_t, 3>>& mean = map->offset;
    std::vector<int> votes(size_t(TintBins) * TintBins * TintBins, 0);
    auto bin = [](int v) { return std::clamp((v + TintRange) / TintBin, 0, TintBins - 1); };
    auto binOf = [&](const std::array<int16_t, 3>& m) { return size_t((bin(m[0]) * TintBins + bin(m[1])) * TintBins + bin(m[2])); };
    for (size_t k = 0; k < n; ++k) {
        const int most = std::max({std::abs(mean[k][0]), std::abs(mean[k][1]), std::abs(mean[k][2])});
        // A tint, not a shade: the page model takes care of shading, and
        // where it is thrown (a sheet in the band it is measured in) the
        // glass would pass for a sheet.
        const int chroma = std::max({mean[k][0], mean[k][1], mean[k][2]}) - std::min({mean[k][0], mean[k][1], mean[k][2]});
        if (!map->on[k] && most >= TintLevels && most < TintRange && chroma >= TintLevels) ++votes[binOf(mean[k])];
    }
    const size_t top = size_t(std::max_element(votes.begin(), votes.end()) - votes.begin());
    const double blockMm2 = std::pow(map->block * 25.4 / (dpi > 0 ? dpi : 300), 2);
    if (double(votes[top]) * blockMm2 < TintedSheetMm2 / 16) return;
    std::array<int64_t, 3> acc{};
    int64_t in = 0;
    for (size_t k = 0; k < n; ++k)
        if (!map->on[k] && binOf(mean[k]) == top) {
            for (int c = 0; c < 3; ++c) acc[size_t(c)] += mean[k][size_t(c)];
            ++in;
        }
    const std::array<int, 3> tint{int(acc[0] / in), int(acc[1] / in), int(acc[2] / in)};
    // Every block of that tint, with the sheet's own pattern (dots, cells)
    // that the map took for content: an expanse as large as an album page is
    // a sheet.
    ContentMap tinted;
    tinted.block = map->block, tinted.columns = map->columns, tinted.rows = map->rows;
    tinted.on.assign(n, 0);
    for (size_t k = 0; k < n; ++k) {
        const auto& m = mean[k];
        // Nearer the tint than the page.
        tinted.on[k] = std::abs(m[0] - tint[0]) + std::abs(m[1] - tint[1]) + std::abs(m[2] - tint[2]) <= TintAgree &&
                       2 * (std::abs(m[0]) + std::abs(m[1]) + std::abs(m[2])) >= std::abs(tint[0]) + std::abs(tint[1]) + std::abs(tint[2]);
    }
    for (const Part& part : Parts(tinted, dpi, [](int) { return true; })) {
        // The prints on it leave holes in its tint: the sheet is known by
        // its extent, with enough of its surface showing.
        const double extent = double(part.place.right - part.place.left) * double(part.place.bottom - part.place.top) /
                              (double(map->block) * map->block) * blockMm2;
        if (extent < TintedSheetMm2 || double(part.blocks.size()) * blockMm2 < TintedSheetMm2 / 4) continue;
        for (const int k : part.blocks) map->on[size_t(k)] = 1;
    }
}

// A line along the scan's edge at most two blocks deep with page inside it
// (the lid's or the glass's edge) is the scanner's: it leaves the map, so
// that it joins none of the prints it runs past.
void ClearBorderLines(ContentMap* map) {
    const int w = map->columns, h = map->rows;
    if (w < 4 || h < 4) return;
    auto on = [&](int c, int r) -> uint8_t& { return map->on[size_t(r) * size_t(w) + size_t(c)]; };
    for (int c = 0; c < w; ++c)
        for (const int r : {0, h - 1}) {
            const int in = r == 0 ? 1 : -1;
            if (on(c, r) && !on(c, r + 2 * in)) on(c, r) = 0, on(c, r + in) = 0;
        }
    for (int r = 0; r < h; ++r)
        for (const int c : {0, w - 1}) {
            const int in = c == 0 ? 1 : -1;
            if (on(c, r) && !on(c + 2 * in, r)) on(c, r) = 0, on(c + in, r) = 0;
        }
}

// Marks the blocks that some used box overlaps, even in part: a block at a
// print's edge holds some page.
void Cover(const ContentMap& map, const RegionTable& regions, std::vector<uint8_t>* covered) {
    covered->assign(map.on.size(), 0);
    for (int j = 0; j < RegionSlots; ++j) {
        const Box& b = regions[j];
        if (!b.inUse || b.right <= b.left || b.bottom <= b.top) continue;
        const int c0 = std::max(0, b.left / map.block), c1 = std::min(map.columns - 1, (b.right - 1) / map.block);
        const int r0 = std::max(0, b.top / map.block), r1 = std::min(map.rows - 1, (b.bottom - 1) / map.block);
        for (int r = r0; r <= r1; ++r)
            std::fill(covered->begin() + long(r) * map.columns + c0, covered->begin() + long(r) * map.columns + c1 + 1, 1);
    }
}

// The map with what it took for page inside a part's outline (a dark part of
// a picture on a dark lid, a hole punched through a sheet) marked as the
// part's: everything the page around the parts cannot reach.
ContentMap FillHoles(const ContentMap& map) {
    ContentMap filled = map;
    const int w = map.columns, h = map.rows;
    std::vector<uint8_t> reached(map.on.size(), 0);
    std::vector<int> queue;
    auto visit = [&](int c, int r) {
        const size_t k = size_t(r) * size_t(w) + size_t(c);
        if (map.on[k] || reached[k]) return;
        reached[k] = 1;
        queue.push_back(int(k));
    };
    for (int c = 0; c < w; ++c) visit(c, 0), visit(c, h - 1);
    for (int r = 0; r < h; ++r) visit(0, r), visit(w - 1, r);
    for (size_t q = 0; q < queue.size(); ++q) {
        const int c = queue[q] % w, r = queue[q] / w;
        if (c > 0) visit(c - 1, r);
        if (c + 1 < w) visit(c + 1, r);
        if (r > 0) visit(c, r - 1);
        if (r + 1 < h) visit(c, r + 1);
    }
    for (size_t k = 0; k < filled.on.size(); ++k) filled.on[k] = filled.on[k] || !reached[k];
    return filled;
}

// Chessboard distance of each content block to the nearest block without
// content (or the map's edge), so that seeds go to the middle of a part.
std::vector<int> Depths(const ContentMap& map) {
    const int w = map.columns, h = map.rows;
    std::vector<int> d(map.on.size(), 0);
    auto at = [&](int c, int r) -> int { return (c < 0 || r < 0 || c >= w || r >= h) ? 0 : d[size_t(r * w + c)]; };
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            if (map.At(c, r))
                d[size_t(r * w + c)] = 1 + std::min({at(c - 1, r), at(c, r - 1), at(c - 1, r - 1), at(c + 1, r - 1)});
    for (int r = h - 1; r >= 0; --r)
        for (int c = w - 1; c >= 0; --c)
            if (map.At(c, r))
                d[size_t(r * w + c)] = std::min(d[size_t(r * w + c)],
                                                1 + std::min({at(c + 1, r), at(c, r + 1), at(c + 1, r + 1), at(c - 1, r + 1)}));
    return d;
}

// ---------------------------------------------------------------------------
// Splitting a box that holds two prints
// ---------------------------------------------------------------------------

template <platform::Layout L>
Split FindSplitIn(const platform::PixelBuffer& scan, const GrownBox& box, const PageModel& page, int minSide) {
    using P = Px<L>;
    Split split;
    const int l = std::max(0, box.left), t = std::max(0, box.top);
    const int r = std::min(scan.width, box.right), b = std::min(scan.height, box.bottom);
    const int w = r - l, h = b - t;
    if (w < 8 || h < 8) return split;
    auto far = [&](int x, int y) { return P::Far(P::At(scan, x, y), page.At(x, y)); };

    // Bands of page: rows, then columns, with at most GapPercent of print.
    // Rows and columns a few pixels apart (about 250 across the box's
    // shorter side): a gap between two prints narrower than that is a seam,
    // below.
    const int step = std::max(2, std::min(w, h) / 250);
    std::vector<int> rowFar(size_t(h), 0), colFar(size_t(w), 0);
    for (int y = t; y < b; y += step)
        for (int x = l; x < r; x += step)
            if (far(x, y)) ++rowFar[size_t(y - t)], ++colFar[size_t(x - l)];
    for (int y = 0; y < h; ++y) rowFar[size_t(y)] = rowFar[size_t(y - y % step)];
    for (int x = 0; x < w; ++x) colFar[size_t(x)] = colFar[size_t(x - x % step)];
    auto band = [&](const std::vector<int>& count, int length, bool vertical) {
        const int n = int(count.size());
        int first = 0, last = n - 1;
        auto gap = [&](int i) { return count[size_t(i)] * 100 * step <= length * GapPercent; };  // sampled
        while (first < n && gap(first)) ++first;
        while (last > first && gap(last)) --last;
        int bestFrom = -1, bestLen = 0;
        for (int i = first; i <= last;) {
            if (!gap(i)) {
                ++i;
                continue;
            }
            int j = i;
            while (j <= last && gap(j)) ++j;
            if (j - i > bestLen) bestFrom = i, bestLen = j - i;
            i = j;
        }
        // Both sides must be print-sized: a pale band across one picture
        // near its edge is no gap between two prints.
        const int at = bestFrom + bestLen / 2;
        if (bestFrom < 0 || at < minSide || n - at < minSide) return false;
        // A gap between two prints opens onto the page beyond the box at
        // one end at least; a band closed at both ends by a border a
        // millimetre or more wide is the inside of one print's frame (a
        // dark picture with a white border on a dark page). A line drawn
        // round each print is thinner.
        {
            const int across = vertical ? h : w, end = std::max(1, across / 6);
            const int border = std::max(3, minSide / int(MinPartMm));
            const int line = at - at % step;  // a line the counts were taken on
            auto at_ = [&](int i) { return vertical ? far(l + line, t + i) : far(l + i, t + line); };
            int firstFar = -1, lastFar = -1;
            for (int i = 0; i < across; ++i)
                if (at_(i)) {
                    if (firstFar < 0) firstFar = i;
                    lastFar = i;
                }
            if (firstFar >= 0 && firstFar < end && lastFar >= across - end) {
                int runIn = 0, runOut = 0;
                while (firstFar + runIn < across && at_(firstFar + runIn)) ++runIn;
                while (lastFar - runOut >= 0 && at_(lastFar - runOut)) ++runOut;
                if (runIn >= border && runOut >= border) return false;
            }
        }
        split.found = true;
        split.vertical = vertical;
        split.at = (vertical ? l : t) + at;
        return true;
    };
    if (band(rowFar, w, false) || band(colFar, h, true)) return split;

    // A straight seam: the column (or row) along which the picture changes
    // abruptly on most of the box's length, with a print-sized part on each
    // side of it.
    // The line of `strong` (counts along `extent`) with the most abrupt
    // changes, away from the box's ends by minSide, when it has them along
    // SeamShare of the `lines` looked at.
    auto seam = [&](const std::vector<int>& strong, int extent, int lines, bool vertical) {
        int best = -1;
        for (int i = minSide; i < extent - minSide; ++i)
            if (best < 0 || strong[size_t(i)] > strong[size_t(best)]) best = i;
        if (best < 0 || strong[size_t(best)] < SeamShare * lines) return false;
        // Two prints meet along one line; a picture's texture (grain,
        // stripes, foliage) changes abruptly along many: the seam must stand
        // alone, with the lines a few pixels from it far weaker.
        std::vector<int> rest;
        for (int i = minSide; i < extent - minSide; ++i)
            if (std::abs(i - best) > SeamApart) rest.push_back(strong[size_t(i)]);
        if (!rest.empty()) {
            const size_t k = rest.size() * 9 / 10;
            std::nth_element(rest.begin(), rest.begin() + long(k), rest.end());
            if (rest[k] > SeamAlone * lines) return false;
        }
        split.found = true, split.vertical = vertical, split.at = (vertical ? l : t) + best;
        return true;
    };
    if (w >= 2 * minSide) {
        std::vector<int> strong(size_t(w), 0);
        int lines = 0;
        for (int y = t; y < b; y += 3 * step, ++lines)
            for (int x = l + minSide; x < r - minSide; ++x)
                if (P::Diff(P::At(scan, x - 2, y), P::At(scan, x + 1, y)) >= SeamStep) ++strong[size_t(x - l)];
        if (seam(strong, w, lines, true)) return split;
    }
    if (h >= 2 * minSide) {
        // Row by row, as the scan lies in memory.
        std::vector<int> strong(size_t(h), 0);
        int lines = 0;
        for (int x = l; x < r; x += 3 * step) ++lines;
        for (int y = t + minSide; y < b - minSide; ++y)
            for (int x = l; x < r; x += 3 * step)
                if (P::Diff(P::At(scan, x, y - 2), P::At(scan, x, y + 1)) >= SeamStep) ++strong[size_t(y - t)];
        if (seam(strong, h, lines, false)) return split;
    }
    return split;
}

// Two prints, one lying over the other's corner, make one box whose content
// is the union of two rectangles: two opposite corners of the box are page.
// Gives the two rectangles (they overlap where one print lies on the other),
// or false when the content is not such a union. What lies in the boxes of
// `known` prints is theirs (a third print lying over one of the two).
template <platform::Layout L>
bool OverlapSplitIn(const platform::PixelBuffer& scan, const GrownBox& box, const PageModel& page, int minSide,
                    const std::vector<Box>& known, GrownBox* first, GrownBox* second, bool trimmed = false) {
    using P = Px<L>;
    const int bw = box.right - box.left, bh = box.bottom - box.top;
    if (bw < 2 * minSide / 2 || bh < 2 * minSide / 2) return false;
    // A coarse occupancy grid of the box.
    const int g = std::max(2, std::max(bw, bh) / 200);
    const int W = bw / g, H = bh / g;
    if (W < 8 || H < 8) return false;
    std::vector<uint8_t> on(size_t(W) * size_t(H), 0), mine(size_t(W) * size_t(H), 1);
    int64_t content = 0;
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
            const int x = box.left + c * g + g / 2, y = box.top + r * g + g / 2;
            bool theirs = false;
            for (const Box& k : known) theirs |= x >= k.left && x < k.right && y >= k.top && y < k.bottom;
            mine[size_t(r) * size_t(W) + size_t(c)] = !theirs;
            on[size_t(r) * size_t(W) + size_t(c)] = !theirs && P::Far(P::At(scan, x, y), page.At(x, y));
            content += on[size_t(r) * size_t(W) + size_t(c)];
        }
    auto at = [&](int c, int r) { return on[size_t(r) * size_t(W) + size_t(c)] != 0; };
    auto mineAt = [&](int c, int r) { return mine[size_t(r) * size_t(W) + size_t(c)] != 0; };
    // The corners are judged on the content's own box: rows and columns of
    // page along the box's sides (another print's part left out) go.
    {
        int c0 = W, c1 = -1, r0 = H, r1 = -1;
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c)
                if (at(c, r)) c0 = std::min(c0, c), c1 = std::max(c1, c), r0 = std::min(r0, r), r1 = std::max(r1, r);
        if (c1 < 0) return false;
        if (!trimmed && (c0 > 0 || r0 > 0 || c1 < W - 1 || r1 < H - 1)) {
            const GrownBox inner{box.left + c0 * g, box.top + r0 * g, std::min(box.right, box.left + (c1 + 1) * g),
                                 std::min(box.bottom, box.top + (r1 + 1) * g)};
            return OverlapSplitIn<L>(scan, inner, page, minSide, known, first, second, true);
        }
    }
    // Empty cells along a row or column from one end.
    auto runRow = [&](int r, bool fromRight) {
        int n = 0;
        while (n < W && !at(fromRight ? W - 1 - n : n, r)) ++n;
        return n;
    };
    auto runCol = [&](int c, bool fromBottom) {
        int n = 0;
        while (n < H && !at(c, fromBottom ? H - 1 - n : n)) ++n;
        return n;
    };
    // Each empty corner at least 2 mm deep (minSide is 25 mm).
    const int minCells = std::max(2, minSide * 2 / 25 / g);
    // Cells of content outside the union of the two rectangles, and page
    // cells inside it: both must be rare.
    auto check = [&](int ax0, int ay0, int ax1, int ay1, int bx0, int by0, int bx1, int by1) {
        int64_t outside = 0, empty = 0, area = 0;
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c) {
                const bool inA = c >= ax0 && c < ax1 && r >= ay0 && r < ay1, inB = c >= bx0 && c < bx1 && r >= by0 && r < by1;
                if (!mineAt(c, r)) continue;  // another print's
                if (inA || inB) {
                    ++area;
                    empty += !at(c, r);
                } else {
                    outside += at(c, r);
                }
            }
        return outside * 100 <= content && empty * 100 <= area * 8;
    };
    constexpr int Inset = 2, RunLines = 5, HiddenCells = 3;
    // Page at the top right and the bottom left: the first print at the top
    // left, the second at the bottom right; or the mirror of that.
    for (int mirror = 0; mirror < 2; ++mirror) {
        const bool m = mirror == 1;
        // Measured a little inside the box: a slightly tilted print's edge
        // wanders across the outermost row or column.
        // Where a run ends against another print's box, that box hides
        // where this content ends: rows or columns further in are taken,
        // the median of a few so that a ragged edge does not decide.
        const int d = Inset;
        auto measured = [&](bool rows, int at, int dir, bool fromEnd) {
            const int lines = rows ? H : W, length = rows ? W : H;
            std::vector<int> runs;
            for (; at > 0 && at < lines - 1 && runs.size() < RunLines; at += dir) {
                const int n = rows ? runRow(at, fromEnd) : runCol(at, fromEnd);
                bool hidden = false;
                for (int k = std::max(0, n - HiddenCells); k < std::min(n + 1, length) && !hidden; ++k) {
                    const int along = fromEnd ? length - 1 - k : k;
                    hidden = rows ? !mineAt(along, at) : !mineAt(at, along);
                }
                if (!hidden) runs.push_back(n);
            }
            if (runs.empty()) return 0;
            std::nth_element(runs.begin(), runs.begin() + long(runs.size() / 2), runs.end());
            return runs[runs.size() / 2];
        };
        const int e1 = measured(true, d, 1, !m), f1 = m ? measured(false, d, 1, false) : measured(false, W - 1 - d, -1, false);  // the empty corner on top
        const int e2 = measured(true, H - 1 - d, -1, m), f2 = m ? measured(false, W - 1 - d, -1, true) : measured(false, d, 1, true);  // at the bottom
        if (e1 < minCells || f1 < minCells || e2 < minCells || f2 < minCells) continue;
        // In cells: the print on top, then the print below.
        int ax0, ax1, bx0, bx1;
        if (!m) ax0 = 0, ax1 = W - e1, bx0 = e2, bx1 = W;
        else ax0 = e1, ax1 = W, bx0 = 0, bx1 = W - e2;
        const int ay0 = 0, ay1 = H - f2, by0 = f1, by1 = H;
        if (ax1 - ax0 < minCells || bx1 - bx0 < minCells || ay1 - ay0 < minCells || by1 - by0 < minCells) continue;
        // The two other corners are each print's own square corner (a single
        // tilted print has page in all four).
        auto solid = [&](int c, int r, int dc, int dr) {
            return at(c, r) && at(c + dc, r) && at(c, r + dr) && at(c + dc, r + dr);
        };
        if (!m ? !(solid(d, d, 1, 1) && solid(W - 1 - d, H - 1 - d, -1, -1))
               : !(solid(W - 1 - d, d, -1, 1) && solid(d, H - 1 - d, 1, -1)))
            continue;
        if (!check(ax0, ay0, ax1, ay1, bx0, by0, bx1, by1)) continue;
        // The edges to the pixel: each counted where only its own print lies.
        auto px = [&](int c) { return box.left + c * g; };
        auto py = [&](int r) { return box.top + r * g; };
        // The first (or, with `last`, one past the last) column in x0..x1
        // whose rows y0..y1 hold the print by the growth's measure; or row,
        // with the roles swapped. The range's far end when there is none.
        auto edge = [&](bool column, int a0, int a1, int b0, int b1, bool last) {
            int found = last ? a0 : a1;
            for (int a = a0; a < a1; ++a)
                if (CountNonPage(scan, page, !column, a, b0, b1 - 1) >= LineHolds) {
                    if (!last) return a;
                    found = a + 1;
                }
            return found;
        };
        auto lastColumn = [&](int x0, int x1, int y0, int y1, bool last) { return edge(true, x0, x1, y0, y1, last); };
        auto lastRow = [&](int y0, int y1, int x0, int x1, bool last) { return edge(false, y0, y1, x0, x1, last); };
        const int span = 2 * g;
        const int aTopRows1 = std::max(box.top, py(by0) - span);  // rows of the upper print alone
        const int bBottomRows0 = std::min(box.bottom, py(ay1) + span);  // rows of the lower print alone
        GrownBox a{px(ax0), box.top, px(ax1), py(ay1)}, b{px(bx0), py(by0), px(bx1), box.bottom};
        if (!m) {
            a.left = box.left, b.right = box.right;
            a.right = lastColumn(std::max(box.left, px(ax1) - span), std::min(box.right, px(ax1) + span), box.top, aTopRows1, true);
            b.left = lastColumn(std::max(box.left, px(bx0) - span), std::min(box.right, px(bx0) + span), bBottomRows0, box.bottom, false);
            a.bottom = lastRow(std::max(box.top, py(ay1) - span), std::min(box.bottom, py(ay1) + span), box.left,
                               std::max(box.left, px(bx0) - span), true);
            b.top = lastRow(std::max(box.top, py(by0) - span), std::min(box.bottom, py(by0) + span),
                            std::min(box.right, px(ax1) + span), box.right, false);
        } else {
            a.right = box.right, b.left = box.left;
            a.left = lastColumn(std::max(box.left, px(ax0) - span), std::min(box.right, px(ax0) + span), box.top, aTopRows1, false);
            b.right = lastColumn(std::max(box.left, px(bx1) - span), std::min(box.right, px(bx1) + span), bBottomRows0, box.bottom, true);
            a.bottom = lastRow(std::max(box.top, py(ay1) - span), std::min(box.bottom, py(ay1) + span),
                               std::min(box.right, px(bx1) + span), box.right, true);
            b.top = lastRow(std::max(box.top, py(by0) - span), std::min(box.bottom, py(by0) + span), box.left,
                            std::max(box.left, px(ax0) - span), false);
        }
        if (a.right - a.left < minSide || a.bottom - a.top < minSide || b.right - b.left < minSide ||
            b.bottom - b.top < minSide)
            continue;
        *first = a, *second = b;
        return true;
    }
    return false;
}

// The box split (recursively) into the prints it holds, each fitted.
void Pieces(const platform::PixelBuffer& scan, const GrownBox& box, const PageModel& page, int minSide, int depth,
            const std::vector<Box>& known, std::vector<GrownBox>* out, int* splits) {
    if (depth < MaxSplitDepth) {
        const Split s = FindSplit(scan, box, page, minSide);
        if (s.found) {
            GrownBox a = box, b = box;
            if (s.vertical) a.right = s.at, b.left = s.at;
            else a.bottom = s.at, b.top = s.at;
            ++*splits;
            for (const GrownBox& part : {a, b}) {
                const GrownBox fitted = FitBox(scan, part, page);
                if (fitted.right - fitted.left > 1 && fitted.bottom - fitted.top > 1)
                    Pieces(scan, fitted, page, minSide, depth + 1, known, out, splits);
            }
            return;
        }
        GrownBox a, b;
        if (ByLayout<bool>(scan, [&](auto l) { return OverlapSplitIn<decltype(l)::value>(scan, box, page, minSide, known, &a, &b); })) {
            ++*splits;
            out->push_back(a);
            out->push_back(b);
            return;
        }
    }
    out->push_back(box);
}

// Each block's part for the masked fit: its own, or, for a block without
// content (a print's edge, mostly page), the one part among its neighbours;
// -1 for none or more than one.
std::vector<int> Owners(const ContentMap& map, const std::vector<Part>& parts) {
    std::vector<int> label(map.on.size(), -1);
    std::vector<int> queue;
    for (size_t i = 0; i < parts.size(); ++i)
        for (const int k : parts[i].blocks) label[size_t(k)] = int(i), queue.push_back(k);
    // The parts are the cores of the content: each takes the content around
    // it, nearest first (two prints touching at a corner meet there).
    for (size_t q = 0; q < queue.size(); ++q) {
        const int k = queue[q], kc = k % map.columns, kr = k / map.columns;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int nc = kc + dx, nr = kr + dy;
                if (nc < 0 || nr < 0 || nc >= map.columns || nr >= map.rows) continue;
                const size_t n = size_t(nr) * size_t(map.columns) + size_t(nc);
                if (!map.on[n] || label[n] >= 0) continue;
                label[n] = label[size_t(k)];
                queue.push_back(int(n));
            }
    }
    std::vector<int> owner = label;
    for (int r = 0; r < map.rows; ++r)
        for (int c = 0; c < map.columns; ++c) {
            const size_t k = size_t(r) * size_t(map.columns) + size_t(c);
            if (label[k] >= 0) continue;
            int found = -1;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nc = c + dx, nr = r + dy;
                    if (nc < 0 || nr < 0 || nc >= map.columns || nr >= map.rows) continue;
                    const int l = label[size_t(nr) * size_t(map.columns) + size_t(nc)];
                    if (l < 0 || l == found) continue;
                    found = found < 0 ? l : -2;
                }
            owner[k] = found >= 0 ? found : -1;
        }
    return owner;
}

// The box of one part of the map alone: the rows and columns around it that
// hold at least as many of its own non-page pixels as growth asks of a line.
// Two prints whose boxes overlap (tilted ones laid close) are told apart so.
template <platform::Layout L>
GrownBox MaskedBoxIn(const platform::PixelBuffer& scan, const PageModel& page, const ContentMap& map,
                     const std::vector<int>& owner, int index, const ContentPlace& place) {
    // The core lies CoreDepth blocks inside its content, and the content's
    // edge blocks hold some of it beyond that.
    const int reach = (CoreDepth + 1) * map.block;
    const int l = std::max(0, place.left - reach), t = std::max(0, place.top - reach);
    const int r = std::min(scan.width, place.right + reach), b = std::min(scan.height, place.bottom + reach);
    std::vector<int> rows(size_t(std::max(0, b - t)), 0), cols(size_t(std::max(0, r - l)), 0);
    for (int y = t; y < b; ++y) {
        const size_t rowBase = size_t(y / map.block) * size_t(map.columns);
        for (int x = l; x < r; ++x) {
            if (owner[rowBase + size_t(x / map.block)] != index) continue;
            if (Px<L>::Far(Px<L>::At(scan, x, y), page.At(x, y))) ++rows[size_t(y - t)], ++cols[size_t(x - l)];
        }
    }
    GrownBox box{l, t, r, b};
    while (box.top < box.bottom - 1 && rows[size_t(box.top - t)] < LineHolds) ++box.top;
    while (box.bottom - 1 > box.top && rows[size_t(box.bottom - 1 - t)] < LineHolds) --box.bottom;
    while (box.left < box.right - 1 && cols[size_t(box.left - l)] < LineHolds) ++box.left;
    while (box.right - 1 > box.left && cols[size_t(box.right - 1 - l)] < LineHolds) --box.right;
    return box;
}

bool Overlaps(const GrownBox& b, const RegionTable& regions) {
    for (int j = 0; j < RegionSlots; ++j) {
        const Box& s = regions[j];
        if (s.inUse && b.left < s.right && s.left < b.right && b.top < s.bottom && s.top < b.bottom) return true;
    }
    return false;
}

}  // namespace

int MmToPixels(double mm, int dpi) { return int(mm * (dpi > 0 ? dpi : 300) / 25.4 + 0.5); }

PageModel EstimatePage(const platform::PixelBuffer& scan, Background base) {
    if (!scan.data || scan.width <= 0 || scan.height <= 0) return EvenPage(base);
    return ByLayout<PageModel>(scan, [&](auto l) { return EstimateIn<decltype(l)::value>(scan, base); });
}

ContentMap MapContent(const platform::PixelBuffer& scan, const PageModel& page, int dpi) {
    if (!scan.data || scan.width <= 0 || scan.height <= 0) return ContentMap{};
    return ByLayout<ContentMap>(scan, [&](auto l) { return MapIn<decltype(l)::value>(scan, page, dpi); });
}

std::vector<ContentPlace> ContentParts(const ContentMap& map, int dpi) {
    std::vector<ContentPlace> places;
    for (const Part& p : Parts(map, dpi, [](int) { return true; })) places.push_back(p.place);
    return places;
}

std::vector<ContentPlace> LeftOverContent(const ContentMap& map, int dpi, const RegionTable& regions) {
    std::vector<ContentPlace> places;
    // A block of margin: the blocks at a part's edge hold some of it too.
    std::vector<uint8_t> covered;
    Cover(map, regions, &covered);
    for (const Part& p : Parts(map, dpi, [&](int k) { return !covered[size_t(k)]; }))
        places.push_back(ContentPlace{std::max(0, p.place.left - map.block), std::max(0, p.place.top - map.block),
                                      std::min(map.columns * map.block, p.place.right + map.block),
                                      std::min(map.rows * map.block, p.place.bottom + map.block)});
    // Pieces a few millimetres apart (the words of a label) are one place.
    const int near = MmToPixels(MergeMm, dpi);
    for (bool merged = true; merged;) {
        merged = false;
        for (size_t i = 0; i < places.size() && !merged; ++i)
            for (size_t j = i + 1; j < places.size() && !merged; ++j) {
                ContentPlace& a = places[i];
                const ContentPlace& b = places[j];
                if (a.left - near < b.right && b.left - near < a.right && a.top - near < b.bottom && b.top - near < a.bottom) {
                    a = ContentPlace{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                                     std::max(a.bottom, b.bottom)};
                    places.erase(places.begin() + long(j));
                    merged = true;
                }
            }
    }
    return places;
}

Split FindSplit(const platform::PixelBuffer& scan, const GrownBox& box, const PageModel& page, int minSide) {
    return ByLayout<Split>(scan, [&](auto l) { return FindSplitIn<decltype(l)::value>(scan, box, page, minSide); });
}

namespace {

// Where the buffer searched lies on the scan (a sheet's inside is searched
// as a buffer of its own), so that the scan's own border is known there.
struct OnScan {
    int x = 0, y = 0, width = 0, height = 0;
    int slack = 0;  // the sheet's painted edge
};

SearchOutcome SearchAt(const platform::PixelBuffer& scan, const PageModel& page, int dpi, RegionTable& regions,
                       platform::StatusReport& status, int level, const OnScan& on);

// Whether the box is one picture: nearly all of it differs from the sheet's
// colour (a picture inside a frame), where the patches of a sheet's uneven
// surface between prints leave much of it the sheet's.
bool Solid(const platform::PixelBuffer& inside, const Box& box, const Background& sheet) {
    const PageModel even = EvenPage(sheet);
    return ByLayout<bool>(inside, [&](auto l) {
        using P = Px<decltype(l)::value>;
        const int step = std::max(1, std::min(box.right - box.left, box.bottom - box.top) / 100);
        int64_t n = 0, far = 0;
        for (int y = std::max(0, box.top); y < std::min(inside.height, box.bottom); y += step)
            for (int x = std::max(0, box.left); x < std::min(inside.width, box.right); x += step, ++n)
                far += P::Far(P::At(inside, x, y), even.At(x, y));
        return n > 0 && double(far) >= SolidShare * double(n);
    });
}

// A sheet searched inside: where it lies and its colour.
struct SearchedSheet {
    ContentPlace place;
    Background colour;
    bool shaded = false;  // searched against the shading measured across it
};

// Sheets lying on the page (album pages, mount cards, a spread's pages) are
// searched inside against their own colour; their prints go into `regions`,
// and their blocks leave the map, and each goes into `searched`. So do the
// scanner's marks along the border.
void TakePages(const platform::PixelBuffer& scan, const PageModel& page, int dpi, int level, const OnScan& on,
               ContentMap& map, RegionTable& regions, SearchOutcome& outcome, platform::StatusReport& status,
               std::vector<SearchedSheet>* searched) {
    // A sheet is known by its outline: its depth is measured from the page
    // around it, not from the holes in its content.
    const ContentMap filled = FillHoles(map);
    const std::vector<int> depth = Depths(filled);
    const double area = double(scan.width) * double(scan.height);
    const int margin = MmToPixels(SheetMarginMm, dpi);
    const int printSized = MmToPixels(SheetPrintMm, dpi);
    std::vector<int> clear;
    for (const Part& part : Parts(filled, dpi, [](int) { return true; })) {
        const ContentPlace& p = part.place;
        // Along the scan's border, or along a sheet's: an album page's
        // printed border is the sheet's, as the lid's edge is the scanner's.
        if (IsBorderMark(ContentPlace{p.left + on.x, p.top + on.y, p.right + on.x, p.bottom + on.y}, on.width, on.height,
                         dpi, on.slack) ||
            (level > 0 && IsBorderMark(p, scan.width, scan.height, dpi, on.slack))) {
            clear.insert(clear.end(), part.blocks.begin(), part.blocks.end());
            continue;
        }
        if (level >= MaxSheetDepth) continue;
        // Only the scan itself can hold a spread filling the glass.
        const bool most = level == 0 && double(part.blocks.size()) * map.block * map.block >= 0.5 * area;
        // A spread runs off the glass, with its album's edge, bands and
        // gutter in its ring (or up to a strip of the glass's edge showing
        // round it); a print or sheet with page all round it is known by an
        // even ring.
        const int edgeSlack = std::max(map.block + 1, MmToPixels(SpreadFrameMm, dpi));
        const bool offGlass = p.left <= edgeSlack || p.top <= edgeSlack || p.right >= scan.width - edgeSlack ||
                              p.bottom >= scan.height - edgeSlack;
        const Sheet sheet = FindSheet(scan, filled, part.place, part.blocks, depth, dpi, most && offGlass);
        if (!sheet.found) continue;
        if (sheet.bare) {
            // An even expanse with nothing on it that reaches the scan's edge
            // (or fills most of it) is the glass or lid beyond a sheet.
            const int slack = map.block + 1;
            if (most || p.left <= slack || p.top <= slack || p.right >= scan.width - slack || p.bottom >= scan.height - slack)
                clear.insert(clear.end(), part.blocks.begin(), part.blocks.end());
            continue;
        }
        int x0 = 0, y0 = 0;
        platform::PixelBufferPtr inside = SheetInside(scan, filled, part.place, part.blocks, depth, sheet, page.base, dpi, &x0, &y0);
        if (!inside) continue;
        const OnScan there{on.x + x0, on.y + y0, on.width, on.height, MmToPixels(SheetEdgeMm, dpi)};
        const int around = MmToPixels(SheetAroundMm, dpi);
        // The sheet's inside searched against `surface`, and whether what
        // was found is plainly the prints of a sheet: each print-sized with
        // some of the sheet around it (a picture's ground or sea meets its
        // print's edge), and little else.
        struct Found {
            SearchOutcome within;
            std::vector<Box> boxes;
            bool toldApart = false;
            int least = 0;
            bool prints = false;
        };
        auto searchOn = [&](const platform::PixelBuffer& surfaceOf, const PageModel& surface, bool bands) {
            Found f;
            RegionTable found;
            f.within = SearchAt(surfaceOf, surface, dpi, found, status, level + 1, there);
            f.boxes = found.UsedBoxes();
            // A page's printed band along its edge (and the album's edge
            // beyond it), thinner than any print and running along most of
            // the side, is the page's.
            if (bands) {
                std::vector<Box> kept;
                for (const Box& b : f.boxes) {
                    const int wide = b.right - b.left, tall = b.bottom - b.top;
                    const bool alongRow = tall < printSized && wide >= EdgeBandShare * surfaceOf.width &&
                                          (b.top < around || surfaceOf.height - b.bottom < around);
                    const bool alongColumn = wide < printSized && tall >= EdgeBandShare * surfaceOf.height &&
                                             (b.left < around || surfaceOf.width - b.right < around);
                    if (!alongRow && !alongColumn) kept.push_back(b);
                }
                f.boxes = kept;
                // (And its pieces left over: what lies within a print's
                // least side of the edge is no print.)
                std::vector<ContentPlace> left;
                for (const ContentPlace& l : f.within.leftOver) {
                    const bool edge = l.bottom < printSized || surfaceOf.height - l.top < printSized ||
                                      l.right < printSized || surfaceOf.width - l.left < printSized;
                    if (!edge) left.push_back(l);
                }
                f.within.leftOver = left;
            }
            // Prints laid so close on the sheet that its search ran over them
            // all: told apart by what joins them, when that gives several
            // print-sized parts no two of which overlap.
            if (f.boxes.size() == 1) {
                const std::vector<ContentPlace> apart = PrintsApart(surfaceOf, sheet.colour, dpi, printSized);
                bool disjoint = apart.size() >= 2;
                for (size_t i = 0; i < apart.size() && disjoint; ++i)
                    for (size_t j = i + 1; j < apart.size() && disjoint; ++j)
                        disjoint = apart[i].right <= apart[j].left || apart[j].right <= apart[i].left ||
                                   apart[i].bottom <= apart[j].top || apart[j].bottom <= apart[i].top;
                // Each a rectangle filled with picture: the figures of one photo
                // against its even backdrop are not.
                std::vector<Box> prints;
                for (const ContentPlace& a : apart) {
                    Box b;
                    b.left = a.left, b.top = a.top, b.right = a.right, b.bottom = a.bottom, b.inUse = true;
                    disjoint = disjoint && Solid(surfaceOf, b, sheet.colour);
                    prints.push_back(b);
                }
                if (disjoint) f.boxes = prints, f.toldApart = true;
            }
            f.least = f.boxes.empty() ? 0
                                      : std::min({f.boxes[0].left, f.boxes[0].top, surfaceOf.width - f.boxes[0].right,
                                                  surfaceOf.height - f.boxes[0].bottom});
            bool sized = true, apart = true;
            for (const Box& b : f.boxes) {
                sized &= b.right - b.left >= printSized && b.bottom - b.top >= printSized;
                apart &= b.left >= around && b.top >= around && surfaceOf.width - b.right >= around &&
                        surfaceOf.height - b.bottom >= around;
            }
            double stray = 0;
            for (const ContentPlace& l : f.within.leftOver) stray += double(l.right - l.left) * double(l.bottom - l.top);
            const bool clean = stray <= MaxStrayShare * double(surfaceOf.width) * double(surfaceOf.height);
            f.prints = !(f.boxes.size() <= 1 && f.least < MmToPixels(FrameMm, dpi)) && sized && (apart || f.toldApart) && clean;
            return f;
        };
        Found f = searchOn(*inside, EvenPage(sheet.colour), false);
        PageModel shadedOnScan;  // the shading searched against, on the scan
        // A page or spread that is not plainly a sheet of prints as it lies
        // may be one under its sleeve's glare, or bowed off the glass and
        // shaded towards its edge: searched again with the glare painted
        // out and against the shading measured across it, and taken so
        // only when that shows its prints plainly.
        if (!f.prints && (most || sheet.large)) {
            // (Measured on the scan as it is: the sheet's inside has its
            // surface painted even where its colours showed.)
            const platform::PixelBufferPtr view = platform::ViewOf(scan, x0, y0, inside->width, inside->height);
            const PageModel shaded = view ? ShadingAcross(*view, sheet.colour) : EvenPage(sheet.colour);
            platform::PixelBufferPtr unlit = Copy(*inside);
            if (unlit && shaded.Shaded()) {
                // What was painted as the sheet is the sheet as shaded.
                for (int y = 0; y < unlit->height; ++y)
                    for (int x = 0; x < unlit->width; ++x) {
                        const uint32_t q = platform::ReadArgb(*unlit, x, y);
                        if (int(q >> 16 & 255) != sheet.colour.r || int(q >> 8 & 255) != sheet.colour.g || int(q & 255) != sheet.colour.b)
                            continue;
                        const Background at = shaded.At(x, y);
                        platform::WriteArgb(*unlit, x, y, OpaqueArgb(at));
                    }
            }
            if (unlit && (PaintGlareOver(unlit.get(), shaded, dpi) || shaded.Shaded())) {
                Found again = searchOn(*unlit, shaded, true);
                if (again.prints && again.boxes.size() >= 2) {
                    f = std::move(again), inside = std::move(unlit);
                    if (shaded.Shaded()) {
                        shadedOnScan = EvenPage(shaded.base);
                        shadedOnScan.column.resize(size_t(scan.width));
                        shadedOnScan.row.resize(size_t(scan.height));
                        for (int x = 0; x < scan.width; ++x)
                            shadedOnScan.column[size_t(x)] = shaded.column[size_t(std::clamp(x - x0, 0, int(shaded.column.size()) - 1))];
                        for (int y = 0; y < scan.height; ++y)
                            shadedOnScan.row[size_t(y)] = shaded.row[size_t(std::clamp(y - y0, 0, int(shaded.row.size()) - 1))];
                    }
                }
            }
        }
        const SearchOutcome& within = f.within;
        std::vector<Box>& boxes = f.boxes;
        const int least = f.least;
        // The search found nothing on the sheet, or the whole sheet again:
        // its surface could not be told from what lies on it, and it is
        // handed to a person rather than passed as one print.
        if (boxes.size() <= 1 && least < MmToPixels(FrameMm, dpi)) {
            outcome.unsearched.push_back(p);
            clear.insert(clear.end(), part.blocks.begin(), part.blocks.end());
            continue;
        }
        if (!f.prints) {
            // Not plainly a sheet of prints: a picture with an even backdrop
            // is one print. But what is as large as an album page, or fills
            // the scan, and has an even surface is not passed as one print
            // nor cut into pieces (a spread with patterned bands, its gutter
            // and glare, a ruled page, look so to this test); nor is a sheet
            // on which two print-sized things were found: a person looks.
            // (A part of a picture reaching its edge is no print on a sheet.)
            int printLike = 0;
            for (const Box& b : boxes)
                printLike += b.right - b.left >= printSized && b.bottom - b.top >= printSized && b.left >= around &&
                             b.top >= around && inside->width - b.right >= around && inside->height - b.bottom >= around;
            if (most || sheet.large || printLike >= 2 || (boxes.size() == 1 && !Solid(*inside, boxes[0], sheet.colour))) {
                outcome.unsearched.push_back(p);
                clear.insert(clear.end(), part.blocks.begin(), part.blocks.end());
            }
            continue;
        }
        // One picture with a narrow even frame around it is one print with
        // its border, not a sheet holding a print.
        if (boxes.size() == 1 && least < margin) {
            if (!Solid(*inside, boxes[0], sheet.colour)) {
                outcome.unsearched.push_back(p);
                clear.insert(clear.end(), part.blocks.begin(), part.blocks.end());
            }
            continue;
        }
        std::vector<ContentPlace> onScan;
        for (const Box& b : boxes) onScan.push_back(ContentPlace{b.left + x0, b.top + y0, b.right + x0, b.bottom + y0});
        TrimToPrints(scan, sheet, dpi, &onScan);
        for (size_t i = 0; i < boxes.size(); ++i) {
            const Box& b = boxes[i];
            const ContentPlace& at = onScan[i];
            regions.StoreRegion(at.left, at.top, at.right, at.bottom);
            // A print found on a sheet within this sheet keeps that sheet.
            Background surface = sheet.colour;
            for (const SearchOutcome::OnSheet& o : within.onSheets)
                if (o.box.left == b.left && o.box.top == b.top && o.box.right == b.right && o.box.bottom == b.bottom)
                    surface = o.surface;
            outcome.onSheets.push_back(SearchOutcome::OnSheet{at, surface, shadedOnScan});
        }
        // What lies along the sheet's own border (a printed band, its
        // edge) is the sheet's.
        const std::vector<bool> marks = BorderMarks(within.leftOver, inside->width, inside->height, dpi, MmToPixels(SheetEdgeMm, dpi));
        for (size_t i = 0; i < within.leftOver.size(); ++i) {
            const ContentPlace& l = within.leftOver[i];
            if (!marks[i] && !IsGlare(*inside, l, sheet.colour))
                outcome.leftOver.push_back(ContentPlace{l.left + x0, l.top + y0, l.right + x0, l.bottom + y0});
        }
        searched->push_back(SearchedSheet{p, sheet.colour, shadedOnScan.Shaded()});
        outcome.unsearched.insert(outcome.unsearched.end(), within.unsearched.begin(), within.unsearched.end());
        outcome.splits += within.splits;
        outcome.separated += within.separated;
        ++outcome.sheets;
        clear.insert(clear.end(), part.blocks.begin(), part.blocks.end());
    }
    for (const int k : clear) map.on[size_t(k)] = 0;
}

SearchOutcome SearchAt(const platform::PixelBuffer& scan, const PageModel& page, int dpi, RegionTable& regions,
                       platform::StatusReport& status, int level, const OnScan& on) {
    SearchOutcome outcome;
    ContentMap map = MapContent(scan, page, dpi);
    if (level == 0) {
        ClearBorderLines(&map);
        MarkTinted(dpi, &map);
    }
    const std::vector<int> depth = Depths(map);
    std::vector<SearchedSheet> sheets;
    TakePages(scan, page, dpi, level, on, map, regions, outcome, status, &sheets);
    const int minSide = MmToPixels(MinPartMm, dpi);
    const std::vector<Part> parts = Parts(map, dpi, [](int) { return true; });
    // The content less its outer CoreDepth blocks: two prints that touch at a
    // corner or along a few millimetres fall apart into one core each.
    const std::vector<Part> cores = Parts(map, dpi, [&](int k) { return depth[size_t(k)] > CoreDepth; });
    const std::vector<int> owner = Owners(map, cores);
    const int printSized = MmToPixels(MinPrintMm, dpi);
    // A file scaled down after the scan holds its prints in fewer pixels than
    // the size test asks: one print-sized on both sides is taken all the same.
    const int smallPrint = std::max(MinSmallPrintPixels, minSide);
    std::vector<uint8_t> covered;
    Cover(map, regions, &covered);
    for (const Part& part : parts) {
        for (int attempt = 0; attempt < MaxSeedsPerPart; ++attempt) {
            // The deepest block of the part that no box covers yet.
            int seed = -1;
            for (const int k : part.blocks)
                if (!covered[size_t(k)] && map.on[size_t(k)] && (seed < 0 || depth[size_t(k)] > depth[size_t(seed)])) seed = k;
            if (seed < 0) break;
            const int x = std::min(scan.width, (seed % map.columns) * map.block + map.block / 2);
            const int y = std::min(scan.height, (seed / map.columns) * map.block + map.block / 2);
            status.Screen(SearchTextX, SearchTextY, SearchText);
            status.Overlay(100, 100, "Finding Photo at " + platform::Decimal(x) + "," + platform::Decimal(y));
            const GrownBox grown = FitBox(scan, GrowBox(scan, x, y, page), page);
            // A sleeve's glare on a page darker than white is lighter than
            // it, and no print: its blocks leave the map.
            auto glare = [&](const GrownBox& g) {
                if (!IsGlare(scan, ContentPlace{g.left, g.top, g.right, g.bottom}, page.base)) return false;
                for (const int k : part.blocks) {
                    const int cx = (k % map.columns) * map.block + map.block / 2, cy = (k / map.columns) * map.block + map.block / 2;
                    if (cx >= g.left && cx < g.right && cy >= g.top && cy < g.bottom) covered[size_t(k)] = 1, map.on[size_t(k)] = 0;
                }
                return true;
            };
            if (glare(grown)) {
                covered[size_t(seed)] = 1;
                continue;
            }
            // Growth that ran from one print into another that does not touch
            // it (boxes of tilted prints laid close overlap): each print-sized
            // part of the map inside the box gets a box of its own.
            std::vector<int> inside;
            for (size_t j = 0; j < cores.size(); ++j) {
                const ContentPlace& p = cores[j].place;
                if (p.right - p.left < printSized || p.bottom - p.top < printSized) continue;
                size_t in = 0;
                for (const int k : cores[j].blocks) {
                    const int cx = (k % map.columns) * map.block + map.block / 2, cy = (k / map.columns) * map.block + map.block / 2;
                    in += cx >= grown.left && cx < grown.right && cy >= grown.top && cy < grown.bottom;
                }
                if (in * 2 >= cores[j].blocks.size()) inside.push_back(int(j));
            }
            std::vector<GrownBox> found{grown};
            if (inside.size() >= 2) {
                found.clear();
                for (const int j : inside)
                    found.push_back(ByLayout<GrownBox>(scan, [&](auto l) {
                        return MaskedBoxIn<decltype(l)::value>(scan, page, map, owner, j, cores[size_t(j)].place);
                    }));
                ++outcome.separated;
            }
            std::vector<GrownBox> pieces;
            // Each box's content that lies in the others' boxes is theirs.
            const std::vector<Box> stored = regions.UsedBoxes();
            for (size_t i = 0; i < found.size(); ++i) {
                std::vector<Box> known = stored;
                for (size_t j = 0; j < found.size(); ++j) {
                    if (j == i) continue;
                    Box k;
                    k.left = found[j].left, k.top = found[j].top, k.right = found[j].right, k.bottom = found[j].bottom;
                    known.push_back(k);
                }
                Pieces(scan, found[i], page, minSide, 0, known, &pieces, &outcome.splits);
            }
            const int before = regions.UsedCount();
            // The pieces of one split are disjoint by construction; each is
            // still held to the size test and against the boxes stored before.
            RegionTable earlier = regions;
            bool dropped = false;
            for (const GrownBox& p : pieces) {
                if (glare(p)) {
                    dropped = true;
                    continue;
                }
                // A box found before that lies wholly inside this one, a small
                // part of it and narrower than any print (a speck in a pale
                // sky, seeded before the picture was reached), is this print's.
                const int64_t area = int64_t(p.right - p.left) * (p.bottom - p.top);
                // (`earlier` is the table as it stood before this part's
                // pieces: its slot is the same box's slot in `regions`.)
                for (int j = 0; j < RegionSlots; ++j) {
                    const Box& e = earlier[j];
                    if (!e.inUse || e.left < p.left || e.top < p.top || e.right > p.right || e.bottom > p.bottom) continue;
                    if (int64_t(e.right - e.left) * (e.bottom - e.top) * PartOfPrint > area ||
                        std::min(e.right - e.left, e.bottom - e.top) >= printSized)
                        continue;
                    earlier.FreeRegion(j);
                    regions.FreeRegion(j);
                }
                if (BoxAccepted(p, earlier, smallPrint) && !Overlaps(p, earlier)) regions.StoreRegion(p.left, p.top, p.right, p.bottom);
            }
            if (regions.UsedCount() == before && !dropped) break;  // nothing more comes of this part
            Cover(map, regions, &covered);
        }
    }
    // Pieces of a searched sheet cut off by its sleeve's glare (the glass
    // showing through the lamp's reflection at its edge), or by the shade
    // of its edge bowed off the glass (on a sheet found to shade so), are
    // the sheet's.
    const int near = MmToPixels(GlareNearMm, dpi);
    const std::vector<Box> boxes = regions.UsedBoxes();
    for (const ContentPlace& l : LeftOverContent(map, dpi, regions)) {
        bool sheetsOwn = false;
        for (const SearchedSheet& s : sheets)
            sheetsOwn = sheetsOwn || (l.left < s.place.right + near && s.place.left - near < l.right &&
                                      l.top < s.place.bottom + near && s.place.top - near < l.bottom &&
                                      (IsGlare(scan, l, s.colour) || (s.shaded && ShadeOf(scan, l, s.colour, page.base))));
        if (sheetsOwn) continue;
        // And a sleeve's streaks on the page itself (a spread filling the
        // glass), which its search passed over as it passes over them on
        // a sheet. (Looked at short of the boxes its blocks reach into.)
        ContentPlace off = l;
        // A line across it may cross a single streak where it runs across
        // the sides of the boxes it meets (a streak over the gap between
        // two prints); a print's white border left beside its box runs
        // along its side.
        bool across = false, along = false;
        for (const Box& b : boxes) {
            const int wide = std::min(b.right, l.right + near) - std::max(b.left, l.left - near);
            const int tall = std::min(b.bottom, l.bottom + near) - std::max(b.top, l.top - near);
            if (wide <= 0 || tall <= 0) continue;
            const bool tallPlace = l.bottom - l.top > l.right - l.left;
            const bool meetsTopOrBottom = wide >= tall;
            (meetsTopOrBottom == tallPlace ? across : along) = true;
        }
        for (const Box& b : boxes) {
            if (b.right <= off.left || off.right <= b.left || b.bottom <= off.top || off.bottom <= b.top) continue;
            if (b.left <= off.left && b.right >= off.right) {
                if (b.top <= off.top) off.top = std::max(off.top, b.bottom);
                else if (b.bottom >= off.bottom) off.bottom = std::min(off.bottom, b.top);
            } else if (b.top <= off.top && b.bottom >= off.bottom) {
                if (b.left <= off.left) off.left = std::max(off.left, b.right);
                else if (b.right >= off.right) off.right = std::min(off.right, b.left);
            }
        }
        const int least = across && !along ? 1 : 2;
        if (off.right > off.left && off.bottom > off.top && IsGlareStreaks(scan, off, page.base, dpi, least)) continue;
        outcome.leftOver.push_back(l);
    }
    return outcome;
}

}  // namespace

SearchOutcome FullSearch(const platform::PixelBuffer& scan, const PageModel& page, int dpi, RegionTable& regions,
                         platform::StatusReport& status) {
    status.PlainText();
    regions.ResetRegions();
    status.Screen(SearchTextX, SearchTextY, SearchText);
    const SearchOutcome outcome = SearchAt(scan, page, dpi, regions, status, 0, OnScan{0, 0, scan.width, scan.height, 0});
    // Photos are numbered in slot order: the boxes go back in reading order,
    // the last first, since each takes the highest free slot.
    const std::vector<Box> boxes = ReadingOrder(regions.UsedBoxes());
    regions.ResetRegions();
    for (auto b = boxes.rbegin(); b != boxes.rend(); ++b) regions.StoreRegion(b->left, b->top, b->right, b->bottom);
    return outcome;
}

std::vector<Box> ReadingOrder(std::vector<Box> boxes) {
    std::stable_sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.top < b.top; });
    // A row: the boxes whose middle lies above the bottom of the row's
    // first (topmost) box.
    std::vector<Box> ordered;
    for (size_t start = 0; start < boxes.size();) {
        size_t end = start + 1;
        while (end < boxes.size() && (boxes[end].top + boxes[end].bottom) / 2 < boxes[start].bottom) ++end;
        std::stable_sort(boxes.begin() + long(start), boxes.begin() + long(end),
                         [](const Box& a, const Box& b) { return a.left < b.left; });
        ordered.insert(ordered.end(), boxes.begin() + long(start), boxes.begin() + long(end));
        start = end;
    }
    return ordered;
}
