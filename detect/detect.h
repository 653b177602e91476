// Photo detection: growing a box from a seed point against the background
// colour, and the grid search that seeds it over a whole scan. Boxes go into
// the region table the caller passes (regions.h); a box that is too small or
// overlaps one already stored is dropped without a word. Progress goes to
// the caller's status report.
#pragma once

#include <cstdint>
#include <vector>

#include "detect/regions.h"
#include "platform/pixels.h"
#include "platform/status.h"

// The colour a scan is searched against: three channels 0..255.
struct Background {
    int r, g, b;
};

// The colour as an opaque ARGB pixel, each channel clamped to 0..255 (a
// shaded page model's colour may run past them).
inline uint32_t OpaqueArgb(Background c) {
    auto level = [](int v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
    return 0xFF000000u | level(c.r) << 16 | level(c.g) << 8 | level(c.b);
}

// The page-colour test of the growth (pixels.h).
using platform::BackgroundTolerance;
using platform::FarFromBackground;

// The page colour at every point: one colour, plus (on a page that shades:
// the lid's shadow, light falling off across the glass) an offset per column
// and one per row, added to all three channels.
struct PageModel {
    Background base{238, 236, 230};
    std::vector<int16_t> column, row;  // empty on an even page
    bool Shaded() const { return !column.empty(); }
    Background At(int x, int y) const {
        if (!Shaded()) return base;
        const int o = column[size_t(x)] + row[size_t(y)];
        return Background{base.r + o, base.g + o, base.b + o};
    }
};
inline PageModel EvenPage(Background base) {
    PageModel m;
    m.base = base;
    return m;
}

struct GrownBox {
    int left, top, right, bottom;
};

// Pushes the sides of the square x-32..x+32, y-32..y+32 outward while their
// lines cross more than 16 non-background pixels. Reads only `scan`; the
// seed must lie on the scan (0..W, 0..H) or be (-100, -100).
GrownBox GrowBox(const platform::PixelBuffer& scan, int x, int y, int bgR, int bgG, int bgB);

// The grown box pulled in to the print: each side moves inward while the
// last line it holds counts fewer than 15 non-background pixels (the
// growth's measure, with its end insets), until none moves. Left and top end
// on the print's first line, right and bottom one past its last.
GrownBox FitBox(const platform::PixelBuffer& scan, const GrownBox& box, const Background& bg);

// A line with at least this many non-page pixels holds its side: the
// growth's own measure, which the fit and the search's edges share.
constexpr int LineHolds = 15;
// The non-page pixels of row (or column) `line` from `from` to `to`
// (inclusive), counted as far as the growth needs (a little past LineHolds).
int CountNonPage(const platform::PixelBuffer& scan, const PageModel& page, bool row, int line, int from, int to);

// The same against a page that may shade.
GrownBox GrowBox(const platform::PixelBuffer& scan, int x, int y, const PageModel& page);
GrownBox FitBox(const platform::PixelBuffer& scan, const GrownBox& box, const PageModel& page);

// The size test and the overlap test against every used slot of `regions`.
// `printSide` > 0 also takes a box that is at least that many pixels on both
// sides (a whole print in a small file, below the pixel size test).
bool BoxAccepted(const GrownBox& box, const RegionTable& regions, int printSide = 0);

// Status text, growth on `scan` against `background`, the fit, then
// StoreRegion when the fitted box is accepted.
void FindPhotoAt(const platform::PixelBuffer& scan, Background background, int x, int y,
                 RegionTable& regions, platform::StatusReport& status);

// Seed of grid cell (column, row), both 0..3, on a width × height scan: the
// cell's centre, remainders of the divisions dropped.
struct GridSeed {
    int x, y;
};
GridSeed GridSeedAt(int width, int height, int column, int row);

// ResetRegions, then FindPhotoAt at the centre of each cell of a 4 × 4 grid
// not already covered by a box, column by column, with status screens.
void GridSearch(const platform::PixelBuffer& scan, Background background, RegionTable& regions,
                platform::StatusReport& status);
