#include "detect/search.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/text.h"

namespace {

const char* const SearchText = "Full Search";
constexpr float SearchTextX = 100, SearchTextY = 32;

constexpr double BlockMm = 1.0;      // the content map's blocks
constexpr int BlockSamples = 4;      // samples a block side
constexpr int BlockOnPercent = 30;   // of its samples not page: the block holds content
constexpr double MinPartMm = 25.0;   // a part of a split box is at least this on each side
constexpr int MaxSplitDepth = 3;
constexpr int MaxSeedsPerPart = 6;
// A seam: the picture changes by this much (sum over the channels, across
// three pixels, so that a slightly blurred seam counts) ...
constexpr int SeamStep = 60;
// ... along this share of the box's length.
constexpr double SeamShare = 0.8;
// A gap line holds at most this share of non-page pixels.
constexpr int GapPercent = 10;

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

template <typename R, typename F>
R ByLayout(const platform::PixelBuffer& scan, F&& f) {
    switch (scan.layout) {
        case platform::Layout::Grey: return f(std::integral_constant<platform::Layout, platform::Layout::Grey>());
        case platform::Layout::Rgb: return f(std::integral_constant<platform::Layout, platform::Layout::Rgb>());
        case platform::Layout::Rgba: break;
    }
    return f(std::integral_constant<platform::Layout, platform::Layout::Rgba>());
}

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
    if (std::abs(dr - mean) > 10 || std::abs(dg - mean) > 10 || std::abs(db - mean) > 10) return false;
    if (mean < OffsetLow || mean > OffsetHigh) return false;
    *offset = mean;
    return true;
}

// The most common offset among a line's samples, or INT_MIN when no offset
// holds enough of them to stand for the page.
int ModeOffset(const std::vector<int>& hist, int samples) {
    int best = -1, bestCount = 0;
    for (int k = 0; k < OffsetBins; ++k) {
        const int c = hist[size_t(k)] + (k > 0 ? hist[size_t(k - 1)] : 0) + (k + 1 < OffsetBins ? hist[size_t(k + 1)] : 0);
        if (c > bestCount) best = k, bestCount = c;
    }
    if (best < 0 || bestCount * 100 < samples * 15) return INT32_MIN;
    return OffsetLow + best * OffsetBin + OffsetBin / 2;
}

// Fills the unknown entries (INT32_MIN) from their known neighbours, then
// takes a running median to drop single outliers.
std::vector<int16_t> Settle(std::vector<int> v, int span) {
    const int n = int(v.size());
    int last = INT32_MIN;
    std::vector<int> fromLeft(v.size());
    for (int i = 0; i < n; ++i) fromLeft[size_t(i)] = v[size_t(i)] != INT32_MIN ? (last = v[size_t(i)]) : last;
    last = INT32_MIN;
    for (int i = n - 1; i >= 0; --i) {
        if (v[size_t(i)] != INT32_MIN) {
            last = v[size_t(i)];
            continue;
        }
        const int a = fromLeft[size_t(i)], b = last;
        v[size_t(i)] = a == INT32_MIN ? (b == INT32_MIN ? 0 : b) : (b == INT32_MIN ? a : (a + b) / 2);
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

template <platform::Layout L>
PageModel EstimateIn(const platform::PixelBuffer& scan, Background base) {
    const int w = scan.width, h = scan.height;
    // Shading is measured where the page shows most surely: the column
    // offsets in the bands along the top and bottom edges, the row offsets in
    // the bands along the left and right edges. Inside the page a print's
    // pale border or sky would pass for a lighter page.
    const int band = std::max(4, std::min(w, h) / 20);
    const int cs = std::max(1, w / 600), rs = std::max(1, h / 600);
    const int across = std::max(1, band / 40);
    const int nc = (w + cs - 1) / cs, nr = (h + rs - 1) / rs;
    std::vector<int> colOff(size_t(nc), 0), rowOff(size_t(nr), 0);
    std::vector<int> hist(OffsetBins);
    auto inBand = [](int v, int n, int b) { return v < b || v >= n - b; };
    for (int pass = 0; pass < 2; ++pass) {
        for (int ci = 0; ci < nc; ++ci) {
            std::fill(hist.begin(), hist.end(), 0);
            int samples = 0;
            const int x = ci * cs;
            for (int y = 0; y < h; y += across) {
                if (!inBand(y, h, band)) y = h - band;
                int o;
                ++samples;
                if (!GreyOffset<L>(Px<L>::At(scan, x, y), base, &o)) continue;
                o -= rowOff[size_t(std::min(y / rs, nr - 1))];
                if (o < OffsetLow || o > OffsetHigh) continue;
                ++hist[size_t((o - OffsetLow) / OffsetBin)];
            }
            colOff[size_t(ci)] = ModeOffset(hist, samples);
        }
        std::vector<int16_t> settled = Settle(colOff, 2);
        for (int ci = 0; ci < nc; ++ci) colOff[size_t(ci)] = settled[size_t(ci)];
        for (int ri = 0; ri < nr; ++ri) {
            std::fill(hist.begin(), hist.end(), 0);
            int samples = 0;
            const int y = ri * rs;
            for (int x = 0; x < w; x += across) {
                if (!inBand(x, w, band)) x = w - band;
                int o;
                ++samples;
                if (!GreyOffset<L>(Px<L>::At(scan, x, y), base, &o)) continue;
                o -= colOff[size_t(std::min(x / cs, nc - 1))];
                if (o < OffsetLow || o > OffsetHigh) continue;
                ++hist[size_t((o - OffsetLow) / OffsetBin)];
            }
            rowOff[size_t(ri)] = ModeOffset(hist, samples);
        }
        settled = Settle(rowOff, 2);
        for (int ri = 0; ri < nr; ++ri) rowOff[size_t(ri)] = settled[size_t(ri)];
    }
    int most = 0;
    for (int v : colOff) most = std::max(most, std::abs(v));
    for (int v : rowOff) most = std::max(most, std::abs(v));
    if (most <= EvenWithin) return EvenPage(base);
    std::vector<int16_t> c(colOff.begin(), colOff.end()), r(rowOff.begin(), rowOff.end());
    PageModel m = EvenPage(base);
    m.column = Spread(c, cs, w);
    m.row = Spread(r, rs, h);
    return m;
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
    const int step = std::max(1, map.block / BlockSamples);
    std::vector<int> far(size_t(map.columns)), all(size_t(map.columns));
    for (int br = 0; br < map.rows; ++br) {
        std::fill(far.begin(), far.end(), 0);
        std::fill(all.begin(), all.end(), 0);
        const int y0 = br * map.block, y1 = std::min(scan.height, y0 + map.block);
        for (int y = y0 + step / 2; y < y1; y += step) {
            const uint8_t* row = scan.Row(y);
            for (int x = step / 2; x < scan.width; x += step) {
                const Background bg = page.Shaded() ? page.At(x, y) : page.base;
                const size_t c = size_t(x / map.block);
                far[c] += Px<L>::Far(row + size_t(x) * Px<L>::C, bg);
                ++all[c];
            }
        }
        for (int c = 0; c < map.columns; ++c)
            map.on[size_t(br) * size_t(map.columns) + size_t(c)] =
                all[size_t(c)] > 0 && far[size_t(c)] * 100 >= all[size_t(c)] * BlockOnPercent;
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

bool BlockCovered(const ContentMap& map, int k, const RegionTable& regions) {
    const int c = k % map.columns, r = k / map.columns;
    const int l = c * map.block, t = r * map.block, rr = l + map.block - 1, bb = t + map.block - 1;
    for (int j = 0; j < RegionSlots; ++j) {
        const Box& b = regions[j];
        if (b.inUse && l < b.right && b.left <= rr && t < b.bottom && b.top <= bb) return true;
    }
    return false;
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
    // Every second row and column: a gap between two prints is wider than
    // a pixel (a narrower one is a seam, below).
    std::vector<int> rowFar(size_t(h), 0), colFar(size_t(w), 0);
    for (int y = t; y < b; y += 2)
        for (int x = l; x < r; x += 2)
            if (far(x, y)) ++rowFar[size_t(y - t)], ++colFar[size_t(x - l)];
    for (int y = 1; y < h; y += 2) rowFar[size_t(y)] = rowFar[size_t(y - 1)];
    for (int x = 1; x < w; x += 2) colFar[size_t(x)] = colFar[size_t(x - 1)];
    auto band = [&](const std::vector<int>& count, int length, bool vertical) {
        const int n = int(count.size());
        int first = 0, last = n - 1;
        auto gap = [&](int i) { return count[size_t(i)] * 200 <= length * GapPercent; };  // half sampled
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
        split.found = true;
        split.vertical = vertical;
        split.at = (vertical ? l : t) + at;
        return true;
    };
    if (band(rowFar, w, false) || band(colFar, h, true)) return split;

    // A straight seam: the column (or row) along which the picture changes
    // abruptly on most of the box's length, with a print-sized part on each
    // side of it.
    if (w >= 2 * minSide) {
        std::vector<int> strong(size_t(w), 0);
        int lines = 0;
        for (int y = t; y < b; y += 3, ++lines)
            for (int x = l + minSide; x < r - minSide; ++x)
                if (P::Diff(P::At(scan, x - 2, y), P::At(scan, x + 1, y)) >= SeamStep) ++strong[size_t(x - l)];
        int best = -1;
        for (int x = minSide; x < w - minSide; ++x)
            if (best < 0 || strong[size_t(x)] > strong[size_t(best)]) best = x;
        if (best >= 0 && strong[size_t(best)] >= SeamShare * lines) {
            split.found = true, split.vertical = true, split.at = l + best;
            return split;
        }
    }
    if (h >= 2 * minSide) {
        std::vector<int> strong(size_t(h), 0);
        int lines = 0;
        for (int x = l; x < r; x += 3) ++lines;
        for (int y = t + minSide; y < b - minSide; ++y)
            for (int x = l; x < r; x += 3)
                if (P::Diff(P::At(scan, x, y - 2), P::At(scan, x, y + 1)) >= SeamStep) ++strong[size_t(y - t)];
        int best = -1;
        for (int y = minSide; y < h - minSide; ++y)
            if (best < 0 || strong[size_t(y)] > strong[size_t(best)]) best = y;
        if (best >= 0 && strong[size_t(best)] >= SeamShare * lines) {
            split.found = true, split.vertical = false, split.at = t + best;
            return split;
        }
    }
    return split;
}

// The box split (recursively) into the prints it holds, each fitted.
void Pieces(const platform::PixelBuffer& scan, const GrownBox& box, const PageModel& page, int minSide, int depth,
            std::vector<GrownBox>* out, int* splits) {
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
                    Pieces(scan, fitted, page, minSide, depth + 1, out, splits);
            }
            return;
        }
    }
    out->push_back(box);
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
    for (const Part& p : Parts(map, dpi, [&](int k) { return !BlockCovered(map, k, regions); })) places.push_back(p.place);
    return places;
}

Split FindSplit(const platform::PixelBuffer& scan, const GrownBox& box, const PageModel& page, int minSide) {
    return ByLayout<Split>(scan, [&](auto l) { return FindSplitIn<decltype(l)::value>(scan, box, page, minSide); });
}

SearchOutcome FullSearch(const platform::PixelBuffer& scan, const PageModel& page, int dpi, RegionTable& regions,
                         platform::StatusReport& status) {
    SearchOutcome outcome;
    status.PlainText();
    regions.ResetRegions();
    status.Screen(SearchTextX, SearchTextY, SearchText);
    const ContentMap map = MapContent(scan, page, dpi);
    const std::vector<int> depth = Depths(map);
    const int minSide = MmToPixels(MinPartMm, dpi);
    for (const Part& part : Parts(map, dpi, [](int) { return true; })) {
        for (int attempt = 0; attempt < MaxSeedsPerPart; ++attempt) {
            // The deepest block of the part that no box covers yet.
            int seed = -1;
            for (const int k : part.blocks)
                if (!BlockCovered(map, k, regions) && (seed < 0 || depth[size_t(k)] > depth[size_t(seed)])) seed = k;
            if (seed < 0) break;
            const int x = std::min(scan.width, (seed % map.columns) * map.block + map.block / 2);
            const int y = std::min(scan.height, (seed / map.columns) * map.block + map.block / 2);
            status.Screen(SearchTextX, SearchTextY, SearchText);
            status.Overlay(100, 100, "Finding Photo at " + platform::Decimal(x) + "," + platform::Decimal(y));
            const GrownBox grown = FitBox(scan, GrowBox(scan, x, y, page), page);
            std::vector<GrownBox> pieces;
            Pieces(scan, grown, page, minSide, 0, &pieces, &outcome.splits);
            const int before = regions.UsedCount();
            // The pieces of one split are disjoint by construction; each is
            // still held to the size test and against the boxes stored before.
            RegionTable earlier = regions;
            for (const GrownBox& p : pieces)
                if (BoxAccepted(p, earlier) && !Overlaps(p, earlier)) regions.StoreRegion(p.left, p.top, p.right, p.bottom);
            if (regions.UsedCount() == before) break;  // nothing more comes of this part
        }
    }
    outcome.leftOver = LeftOverContent(map, dpi, regions);
    return outcome;
}
