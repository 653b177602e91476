#include "detect/detect.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/text.h"

namespace {

// ---------------------------------------------------------------------------
// Constants of the growth
// ---------------------------------------------------------------------------

constexpr int StartReach = 32;  // the start square's sides lie this far from the seed
constexpr int LineInset = 4;    // a line is counted from this far in from each of its ends
constexpr int StopBelow = LineHolds;  // a line counting fewer non-background pixels stops its side
constexpr int GoAbove = 16;     // more releases the side and keeps the growth going
// No decision distinguishes counts above GoAbove, so counting stops there.
constexpr int CountCap = GoAbove + 1;
constexpr int MinPhotoExtent = 128;  // a box must be wider or taller than this

constexpr int GridCells = 4;
const char* const GridText = "Grid Search";
constexpr float GridTextX = 100, GridTextY = 32;
constexpr float FindTextX = 100, FindTextY = 100;

// ---------------------------------------------------------------------------
// Pixel test, one per layout
// ---------------------------------------------------------------------------

template <platform::Layout L>
inline bool NonBackground(const uint8_t* p, const Background& bg) {
    return platform::FarFromPage<static_cast<int>(L)>(p, bg.r, bg.g, bg.b);
}

// Adds the non-background pixels among n pixels, `step` bytes apart, to
// `have`; gives up once the total reaches CountCap. Works in small blocks so
// the inner loop has no exit test per pixel.
template <platform::Layout L>
int CountRun(const uint8_t* p, ptrdiff_t step, int n, int have, const Background& bg) {
    constexpr int Block = 16;
    while (n > 0 && have < CountCap) {
        const int k = std::min(n, Block);
        int c = 0;
        for (int i = 0; i < k; ++i, p += step) c += NonBackground<L>(p, bg);
        have += c;
        n -= k;
    }
    return std::min(have, CountCap);
}

// The same on a shading page: pixel i is compared with bg + lift + off[i].
template <platform::Layout L>
int CountRunShaded(const uint8_t* p, ptrdiff_t step, int n, int have, const Background& bg, int lift,
                   const int16_t* off) {
    for (int i = 0; i < n && have < CountCap; ++i, p += step) {
        const int o = lift + off[i];
        have += NonBackground<L>(p, Background{bg.r + o, bg.g + o, bg.b + o});
    }
    return std::min(have, CountCap);
}

// Non-background pixels of row or column `line` from `from` to `to`, added
// to `have` (up to the cap). An empty range reads nothing (its line may even
// lie off the scan, as for the seed -100, -100).
template <platform::Layout L>
int CountLine(const platform::PixelBuffer& scan, const PageModel& page, bool row, int line, int from, int to,
              int have) {
    const int n = to - from + 1;
    if (n <= 0) return have;
    constexpr int Bpp = static_cast<int>(L);  // the enumerator is the pixel size
    const uint8_t* p = row ? scan.Row(line) + ptrdiff_t(from) * Bpp : scan.Row(from) + ptrdiff_t(line) * Bpp;
    const ptrdiff_t step = row ? Bpp : ptrdiff_t(scan.stride);
    if (!page.Shaded()) return CountRun<L>(p, step, n, have, page.base);
    if (row) return CountRunShaded<L>(p, step, n, have, page.base, page.row[size_t(line)], &page.column[size_t(from)]);
    return CountRunShaded<L>(p, step, n, have, page.base, page.column[size_t(line)], &page.row[size_t(from)]);
}

// ---------------------------------------------------------------------------
// Growth
// ---------------------------------------------------------------------------

// One side of the growing box. Besides its position and stopped flag it
// remembers the last line it counted: a stopped side keeps its line while
// the perpendicular sides only widen its range, so an exact count below the
// cap can be brought up to date from the pixels the range gained instead of
// reading the whole line again.
struct Side {
    int pos;
    bool stopped = false;
    int line = INT_MIN;
    int from = 0, to = -1;
    int count = CountCap;
};

template <platform::Layout L>
class Grower {
public:
    Grower(const platform::PixelBuffer& scan, const PageModel& page) : scan_(scan), page_(page) {}

    GrownBox Grow(int x, int y) {
        const int w = scan_.width, h = scan_.height;
        Side top{y - StartReach}, bottom{y + StartReach}, left{x - StartReach}, right{x + StartReach};
        bool busy;
        do {
            busy = false;
            if (!top.stopped) --top.pos;
            if (top.pos < 1) top.pos = 0, top.stopped = true;
            if (top.pos > 0) Measure(top, true, RowFrom(left), RowTo(right), busy);

            if (!bottom.stopped) ++bottom.pos;
            if (bottom.pos > h - 1) bottom.pos = h, bottom.stopped = true;
            if (bottom.pos < h) Measure(bottom, true, RowFrom(left), RowTo(right), busy);

            if (!left.stopped) --left.pos;
            if (left.pos < 1) left.pos = 0, left.stopped = true;
            if (left.pos > 0) Measure(left, false, ColumnFrom(top), ColumnTo(bottom), busy);

            if (!right.stopped) ++right.pos;
            if (right.pos > w - 1) right.pos = w, right.stopped = true;
            if (right.pos < w) Measure(right, false, ColumnFrom(top), ColumnTo(bottom), busy);
        } while (busy);
        return GrownBox{left.pos, top.pos, right.pos, bottom.pos};
    }

private:
    int RowFrom(const Side& left) const { return std::max(left.pos + LineInset, LineInset); }
    int RowTo(const Side& right) const { return std::min(right.pos - LineInset, scan_.width - 1 - LineInset); }
    int ColumnFrom(const Side& top) const { return std::max(top.pos + LineInset, LineInset); }
    int ColumnTo(const Side& bottom) const {
        return std::min(bottom.pos - LineInset, scan_.height - 1 - LineInset);
    }

    int Count(bool row, int line, int from, int to, int have) const {
        return CountLine<L>(scan_, page_, row, line, from, to, have);
    }

    void Measure(Side& s, bool row, int from, int to, bool& busy) const {
        int c;
        if (s.line == s.pos && s.count < CountCap && s.from <= s.to && from <= s.from && to >= s.to) {
            c = Count(row, s.pos, from, s.from - 1, s.count);
            if (c < CountCap) c = Count(row, s.pos, s.to + 1, to, c);
        } else {
            c = Count(row, s.pos, from, to, 0);
        }
        s.line = s.pos, s.from = from, s.to = to, s.count = c;
        if (c < StopBelow) {
            s.stopped = true;
        } else if (c > GoAbove) {
            s.stopped = false;
            busy = true;
        }
    }

    const platform::PixelBuffer& scan_;
    const PageModel& page_;
};

template <platform::Layout L>
GrownBox GrowIn(const platform::PixelBuffer& scan, int x, int y, const PageModel& page) {
    return Grower<L>(scan, page).Grow(x, y);
}

// Growth never moves a side inward, so a box keeps the start square's side
// where the seed lay near the print's edge, and one line of page beyond the
// print on its left and top. Each side is pulled in while the last line it
// holds is page by the growth's own measure. Left and top end on the print's
// first line; right and bottom one past its last, as growth leaves them at a
// border, so that the photo (right - left) × (bottom - top) is the print.
template <platform::Layout L>
GrownBox FitIn(const platform::PixelBuffer& scan, GrownBox b, const PageModel& page) {
    const int w = scan.width, h = scan.height;
    if (w <= 0 || h <= 0) return b;
    b.left = std::max(b.left, 0), b.top = std::max(b.top, 0);
    b.right = std::min(b.right, w), b.bottom = std::min(b.bottom, h);
    auto rowFrom = [&] { return std::max(b.left + LineInset, LineInset); };
    auto rowTo = [&] { return std::min(b.right - LineInset, w - 1 - LineInset); };
    auto colFrom = [&] { return std::max(b.top + LineInset, LineInset); };
    auto colTo = [&] { return std::min(b.bottom - LineInset, h - 1 - LineInset); };
    auto empty = [&](bool row, int line, int from, int to) {
        return CountLine<L>(scan, page, row, line, from, to, 0) < StopBelow;
    };
    for (bool moved = true; moved;) {
        moved = false;
        while (b.bottom - b.top > 1 && empty(true, b.top, rowFrom(), rowTo())) ++b.top, moved = true;
        while (b.bottom - b.top > 1 && empty(true, b.bottom - 1, rowFrom(), rowTo())) --b.bottom, moved = true;
        while (b.right - b.left > 1 && empty(false, b.left, colFrom(), colTo())) ++b.left, moved = true;
        while (b.right - b.left > 1 && empty(false, b.right - 1, colFrom(), colTo())) --b.right, moved = true;
    }
    return b;
}

}  // namespace

GrownBox GrowBox(const platform::PixelBuffer& scan, int x, int y, const PageModel& page) {
    switch (scan.layout) {
        case platform::Layout::Grey: return GrowIn<platform::Layout::Grey>(scan, x, y, page);
        case platform::Layout::Rgb: return GrowIn<platform::Layout::Rgb>(scan, x, y, page);
        case platform::Layout::Rgba: break;
    }
    return GrowIn<platform::Layout::Rgba>(scan, x, y, page);
}

GrownBox GrowBox(const platform::PixelBuffer& scan, int x, int y, int bgR, int bgG, int bgB) {
    return GrowBox(scan, x, y, EvenPage(Background{bgR, bgG, bgB}));
}

int CountNonPage(const platform::PixelBuffer& scan, const PageModel& page, bool row, int line, int from, int to) {
    return platform::ByLayout<int>(scan, [&](auto l) { return CountLine<decltype(l)::value>(scan, page, row, line, from, to, 0); });
}

GrownBox FitBox(const platform::PixelBuffer& scan, const GrownBox& box, const PageModel& page) {
    switch (scan.layout) {
        case platform::Layout::Grey: return FitIn<platform::Layout::Grey>(scan, box, page);
        case platform::Layout::Rgb: return FitIn<platform::Layout::Rgb>(scan, box, page);
        case platform::Layout::Rgba: break;
    }
    return FitIn<platform::Layout::Rgba>(scan, box, page);
}

GrownBox FitBox(const platform::PixelBuffer& scan, const GrownBox& box, const Background& bg) {
    return FitBox(scan, box, EvenPage(bg));
}

bool BoxAccepted(const GrownBox& b, const RegionTable& regions, int printSide) {
    const bool large = b.right - b.left > MinPhotoExtent || b.bottom - b.top > MinPhotoExtent;
    const bool print = printSide > 0 && b.right - b.left >= printSide && b.bottom - b.top >= printSide;
    if (!large && !print) return false;
    // Free slots need no test: their single point (-100, -100) is never a
    // grown box's corner.
    for (int j = 0; j < RegionSlots; ++j) {
        const Box& s = regions[j];
        if (!s.inUse) continue;
        if (b.left == s.left && b.top == s.top && b.right == s.right && b.bottom == s.bottom) return false;
        if (InsideBox(b.left, b.top, s) || InsideBox(b.right, b.top, s) || InsideBox(b.left, b.bottom, s) ||
            InsideBox(b.right, b.bottom, s))
            return false;
    }
    return true;
}

void FindPhotoAt(const platform::PixelBuffer& scan, Background background, int x, int y,
                 RegionTable& regions, platform::StatusReport& status) {
    // Drawn over whatever the caller left, so the grid search's line stays.
    status.Overlay(FindTextX, FindTextY, "Finding Photo at " + platform::Decimal(x) + "," + platform::Decimal(y));
    const GrownBox b = FitBox(scan, GrowBox(scan, x, y, background.r, background.g, background.b), background);
    if (BoxAccepted(b, regions)) regions.StoreRegion(b.left, b.top, b.right, b.bottom);
}

GridSeed GridSeedAt(int width, int height, int column, int row) {
    const int cw = width / GridCells, rh = height / GridCells;
    return GridSeed{column * cw + cw / 2, row * rh + rh / 2};
}

void GridSearch(const platform::PixelBuffer& scan, Background background, RegionTable& regions,
                platform::StatusReport& status) {
    status.PlainText();
    regions.ResetRegions();
    status.Screen(GridTextX, GridTextY, GridText);
    for (int i = 0; i < GridCells; ++i) {
        for (int j = 0; j < GridCells; ++j) {
            status.Screen(GridTextX, GridTextY, GridText);
            const GridSeed s = GridSeedAt(scan.width, scan.height, i, j);
            if (regions.RegionAt(s.x, s.y) >= 0) continue;
            FindPhotoAt(scan, background, s.x, s.y, regions, status);
        }
    }
}
