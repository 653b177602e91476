// The search that can work alone: growth seeded from every part of the page
// that is not page colour, boxes that hold two prints split, and whatever is
// left on the page outside the boxes reported with its place, so that a
// scan whose prints cannot all be boxed is handed to a person instead of
// losing a print without a word.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "detect/detect.h"
#include "detect/regions.h"
#include "platform/pixels.h"
#include "platform/status.h"

// The page's shading measured around `base`: each column's and each row's
// most common offset of page-like pixels from the page colour, settled in
// turns. An even page (offsets within a few levels) gives EvenPage(base).
PageModel EstimatePage(const platform::PixelBuffer& scan, Background base);

// How the prints are looked for: the grid search of the interactive program,
// or the full search that seeds every part of the page.
enum class SearchMode { Grid, Full };

// Millimetres to scan pixels at `dpi` (300 when the scan does not say).
int MmToPixels(double mm, int dpi);

// Content smaller than this (dust, specks, hairs, which the coarse map
// mostly does not see at all) is no print and is not reported.
constexpr double DustMm = 4.0;  // the side of a square of the same area

// A part of the page that is not page colour, in scan pixels: left and top
// inclusive, right and bottom one past.
struct ContentPlace {
    int left, top, right, bottom;
};

// The coarse map of the page: blocks of about a millimetre, each marked when
// enough of its samples are not page colour.
struct ContentMap {
    int block = 1;       // scan pixels a side
    int columns = 0, rows = 0;
    std::vector<uint8_t> on;
    // Each block's mean difference from the page, per channel (red, green,
    // blue): a tint the page tolerance passes shows there.
    std::vector<std::array<int16_t, 3>> offset;
    bool At(int c, int r) const { return on[size_t(r) * size_t(columns) + size_t(c)] != 0; }
};
ContentMap MapContent(const platform::PixelBuffer& scan, const PageModel& page, int dpi);

// The connected parts of the map larger than the dust size, in reading order.
std::vector<ContentPlace> ContentParts(const ContentMap& map, int dpi);

struct SearchOutcome {
    // Content that no box covers, or covers only in part.
    std::vector<ContentPlace> leftOver;
    // Boxes that were split in two along a band of page or a straight seam.
    int splits = 0;
    // Grown boxes that held separate parts of the page, boxed one by one.
    int separated = 0;
    // Sheets on the page searched inside against their own colour.
    int sheets = 0;
    // Sheets whose surface could not be told from what lies on them.
    std::vector<ContentPlace> unsearched;
    // The prints found on a sheet, each with the sheet's colour: what lies
    // around them is judged against it, not against the page.
    struct OnSheet {
        ContentPlace box;
        Background surface;
        PageModel shading;  // the sheet's shading on the scan, when it was searched against one; else none
    };
    std::vector<OnSheet> onSheets;
};

// ResetRegions, then growth (fitted) from one seed inside every part of the
// content map that no box covers yet, in reading order; a box holding two
// prints is split; then the parts still outside the boxes. Status screens as
// the grid search shows them.
SearchOutcome FullSearch(const platform::PixelBuffer& scan, const PageModel& page, int dpi, RegionTable& regions,
                         platform::StatusReport& status);

// Boxes in reading order: rows from the top (a box belongs to a row when its
// middle lies above the bottom of the row's topmost box), left to right in
// a row. The full search numbers its photos so.
std::vector<Box> ReadingOrder(std::vector<Box> boxes);

// The parts of `map` that the used boxes of `regions` do not cover.
std::vector<ContentPlace> LeftOverContent(const ContentMap& map, int dpi, const RegionTable& regions);

// Where a box holding two prints divides: along a band of page colour with
// print on both sides, or along a straight seam where the picture changes
// abruptly over most of the box's length. `vertical` tells whether the line
// is a column (at x = at) or a row (y = at); the first part ends at `at`.
struct Split {
    bool found = false;
    bool vertical = false;
    int at = 0;
};
Split FindSplit(const platform::PixelBuffer& scan, const GrownBox& box, const PageModel& page, int minSide);
