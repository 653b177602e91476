// What lies on the glass besides prints: the scanner's own marks along the
// scan's border, and sheets (an album page under its sleeve, a mount card,
// the pages of a spread) that are pages of their own, searched inside
// against their own colour. Also the scan's scale when the file's stated
// resolution cannot be the truth.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "detect/detect.h"
#include "platform/pixels.h"

struct ContentMap;
struct ContentPlace;

// The resolution to measure the scan by: the stated one when it gives the
// scan a size a flatbed can have (a side between about 50 mm and 2 m), else
// the resolution at which the scan's long side is an A4 glass's (a copy
// scaled down that still states the scanner's 600 dpi). `note` says what was
// done when the stated value was not used; 0 (unstated) is taken as 300.
int SensibleDpi(int width, int height, int dpi, std::string* note);

// A thin line or strip along one side of the scan (the lid's edge, the glass's
// edge, the dark strip beyond the glass): the scanner's, not a print's.
// `slack` widens what counts as touching a side (a sheet's edge painted over
// when its inside is searched).
bool IsBorderMark(const ContentPlace& place, int width, int height, int dpi, int slack = 0);

// Which of `places` are border marks, as IsBorderMark judges one alone, or
// as pieces of one strip along a side (a sheet's printed band broken where
// its dots match the sheet), each in the strip's depth and together along
// as much of the side as a strip runs.
std::vector<bool> BorderMarks(const std::vector<ContentPlace>& places, int width, int height, int dpi, int slack);

// A part of the content map whose outer ring is one even colour that differs
// from what lies inside: a sheet to be searched inside. `place` and `blocks`
// are the part's, `depth` each block's distance from the content's edge.
struct Sheet {
    bool found = false;
    bool bare = false;  // nothing lies on it: the glass beyond a sheet, or a blank sheet
    bool large = false;  // as large as an album page: larger than any print it could be
    Background colour{0, 0, 0};
    // The colours its surface is made of (printed cells, dots, rules), as
    // 16-level cells; empty when they cannot be told. Only for a sheet with
    // something on it.
    std::vector<uint8_t> palette;
};
Sheet FindSheet(const platform::PixelBuffer& scan, const ContentMap& map, const ContentPlace& place,
                const std::vector<int>& blocks, const std::vector<int>& depth, int dpi, bool coversMost);

// The sheet's area cut out of the scan as a buffer of its own: what lies
// outside the sheet's inside (its edge, the glass beyond, holes punched
// through it showing the glass) painted in the sheet's colour, so that a
// search of the copy sees only the sheet and what lies on it. `at` receives
// the copy's place on the scan. nullptr when no memory can be had.
platform::PixelBufferPtr SheetInside(const platform::PixelBuffer& scan, const ContentMap& map,
                                     const ContentPlace& place, const std::vector<int>& blocks, const std::vector<int>& depth, const Sheet& sheet,
                                     const Background& page, int dpi, int* atX, int* atY);

// The prints on a sheet's inside (as SheetInside gives it) told apart by
// what joins them: each connected part of what differs from the sheet,
// once lines thinner than a millimetre are opened away, is one print when
// it is print-sized (`least` pixels on each side). For prints laid so close
// that no straight line runs between them (a staggered layout with
// millimetre gaps). Their boxes on the inside, largest first.
std::vector<ContentPlace> PrintsApart(const platform::PixelBuffer& inside, const Background& sheet, int dpi, int least);

// Whether the content at `place` is writing on the page (a caption, a date,
// a name): smaller than any print on one side, and only strokes thinner
// than a millimetre, where a print is a filled area of paper.
bool IsWriting(const platform::PixelBuffer& scan, const ContentPlace& place, const PageModel& page, int dpi);

// Whether the content at `place` on a sheet is the sleeve's glare: all that
// differs from the sheet there is lighter than it in every channel, and
// light (the lamp's reflection off the plastic over the page). Writing, a
// picture or a shadow has parts darker than the sheet; a blank white card
// holds no photo either.
bool IsGlare(const platform::PixelBuffer& scan, const ContentPlace& place, const Background& sheet);

// Whether a line one pixel thin (a row or a column) crosses a sleeve's glare
// and nothing else: streaks each narrower than two millimetres, with the
// sheet between them. A print's white border, or a tilted print's corner
// of it, is one longer run.
bool IsGlareLine(const platform::PixelBuffer& scan, const ContentPlace& line, const Background& sheet, int dpi);

// A sleeve's glare over a sheet painted out in the sheet's colour (as
// `sheet` gives it at each place), in place, where no print lies near it:
// what is lighter than the sheet in every channel and no more colourful
// than it. Whether anything was painted. A white sheet shows no glare.
bool PaintGlareOver(platform::PixelBuffer* inside, const PageModel& sheet, int dpi);

// Whether a place is a sleeve's streaks of glare and nothing else: glare
// (as IsGlare tells) whose lines across, in one direction, nearly all cross
// `least` streaks or more, each narrower than two millimetres. A print's
// white border left beside its box is one wider band.
bool IsGlareStreaks(const platform::PixelBuffer& scan, const ContentPlace& place, const Background& sheet, int dpi,
                    int least);

// Each box found on a sheet's inside (on the scan, as `boxes`) pulled in
// past lines that are the sheet's own surface: a side whose line is nearly
// all of the sheet's colours (its printed rules or dots beside a print)
// moves inward, by a few millimetres at most.
void TrimToPrints(const platform::PixelBuffer& scan, const Sheet& sheet, int dpi, std::vector<ContentPlace>* boxes);
