// A print is a rectangle of paper: where it lies on a page its edge is a
// straight step all along each side (a white border on white paper still
// shows one, from the paper's thickness and its thin shadow), at the same
// place along the side. A picture's own pale sky or white tent meeting the
// page makes no such line.
#pragma once

#include <array>
#include <vector>

#include "detect/detect.h"
#include "platform/pixels.h"

// The share (0..1) of the side `side` (0 top, 1 bottom, 2 left, 3 right) of
// the box left, top (inclusive), right, bottom (one past) along which the
// colour steps across the side within a millimetre or two of it, all at one
// offset from it: the paper's edge. The tenth at each end (rounded or
// deckled corners) is not looked at.
double PaperEdgeShare(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi);

// A side along which this share shows the paper's edge.
constexpr double PaperEdgeHolds = 0.7;

// One side of a print found from its paper's edge alone: at each position
// along the box's side, the first step met coming in from the page (from a
// millimetre or two outside the side up to a third of the box across), and
// the straight line through most of them (a print lying tilted up to 20
// degrees). Where the picture is as dark as a black page or as pale as a
// white one, the paper still steps there, where a colour threshold sees
// the edge only here and there.
struct PaperSide {
    bool fits = false;   // the line holds PaperEdgeHolds of the positions looked at
    double angle = 0;    // degrees clockwise by which the side lies off square
    std::vector<std::array<double, 2>> points;  // x, y of the steps on the line
};
// Sides in the order top, bottom, left, right.
std::array<PaperSide, 4> PaperSides(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int dpi);

// ShadowBeyond for a print's picture lying at `angle` degrees, in its own
// frame (u = x cos a + y sin a, v = -x sin a + y cos a; u0..u1 by v0..v1,
// side 0 v0, 1 v1, 2 u0, 3 u1): the shadow of a white border runs parallel
// to the picture's sides however far the print is turned, at one offset
// along most of the side. Its offset in pixels, or NoShadow. The rectangle
// measured may end at the shadow itself (as far from the page as any
// picture): then the offset is 1 or less and `inside` (when given) gets the
// border's width inside it, from the shadow to where the picture begins
// (against the page's channel sum `pageSum`), if it is one width along the
// side; otherwise NoShadow. `holds`: the share of the side along which the
// line must show (less, to ask whether some line may be there); `fromMm`:
// where beyond the side it is looked for from (by default from just inside).
int TiltedShadowBeyond(const platform::PixelBuffer& scan, double angle, double u0, double u1, double v0, double v1, int side,
                       int dpi, double reachMm, int pageSum, int* inside, double holds = 0.7, double fromMm = -1);

// The share of the side `side` of the same rectangle along which some dark
// line (a shadow, a paper's edge) lies between `fromMm` and `reachMm`
// beyond it, whether or not the lines agree on one place.
double LinesBeyond(const platform::PixelBuffer& scan, double angle, double u0, double u1, double v0, double v1, int side,
                   int dpi, double fromMm, double reachMm);

// How far the shadow line found by TiltedShadowBeyond (at `offset` beyond
// side `side`, in the print's frame) runs on straight past the side's start
// (`before`: towards u0 or v0) and end (`after`), in pixels, and stops there:
// the paper's corner, where a picture as pale as the page (a white sky
// inside a white border) let the picture's rectangle stop short. 0 where it
// stops at once or runs on for more than `limit` (the lid's or the glass's
// edge) or off the scan.
void TiltedShadowRunsOn(const platform::PixelBuffer& scan, double angle, double u0, double u1, double v0, double v1,
                        int side, int offset, int dpi, int limit, int* before, int* after);

// Whether the shadow line `offset` pixels beyond side `side` of the box
// runs on straight past either of the side's ends for more than `limit`
// pixels: the edge of something longer than the box (a print beside it, the
// glass), not the shadow of this print's border, which stops at its corners.
bool ShadowRunsPast(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int offset,
                    int dpi, int limit);

// How far the paper's edge along the side `side` of the box (its step from
// the page at the side) runs on straight past the side's start (top or
// left: `before`) and end (`after`) as a shadow line, in pixels, and stops:
// a print whose picture is as pale as the page at one end (a white sky on
// white glass) is boxed short of its paper there, yet its shadow along the
// other sides runs on to its corner. 0 where the line stops at the box, runs
// on for more than `limit` (the lid's or the glass's edge), or on beside one
// of the `others` prints.
void PaperEdgeRunsOn(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi,
                     int limit, const std::vector<std::array<int, 4>>& others, int* before, int* after);

// The same along a stretch of one side of a rectangle lying at `angle`
// degrees, in its own frame (u = x cos a + y sin a, v = -x sin a + y cos a):
// the share of points where the colour steps across the side within two
// pixels of it. `vertical`: the side u = `at` over v from s0 to s1 (either
// order); else the side v = `at` over u.
double PaperEdgeAlong(const platform::PixelBuffer& scan, double angle, bool vertical, double at, double s0, double s1,
                      int dpi);

// A print whose picture meets the page in a close colour (a pale sky on a
// cream sheet) is boxed short of its paper, yet its edge still shows there
// as a straight step, and so do its two other sides across the part the box
// left out. The offset in pixels beyond the side `side` of the box of the
// nearest such edge, at most `reach` out and short of the `others` boxes
// (left, top, right, bottom each); 0 when there is none.
int PaperEdgeBeyond(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi,
                    int reach, const std::vector<std::array<int, 4>>& others);

// The print's thin shadow (a print's thickness casts one on the page along
// the sides away from the scanner's lamp), looked for beyond the side `side`
// of a box holding the print's picture: a straight dark line parallel to the
// side, at most `reachMm` out, along most of the side and not beyond its
// ends, with page on both sides of it. Its distance from the side in pixels
// (the print's white border, which on a white page shows nothing else), or
// NoShadow. `others` (left, top, right, bottom each) are the
// other prints: prints laid in a row share one shadow line. A print lying
// off square casts it at a slant: the distance is taken at the line's farther
// end (the corner the print's paper reaches out to), and `nearest` (when
// given) gets it at the other. On an even surface whose three channels sum
// to `darkerThan` (when not negative), the line is darker than that too.
constexpr int NoShadow = -1000000;
int ShadowBeyond(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi,
                 double reachMm, const std::vector<std::array<int, 4>>& others, int* nearest = nullptr,
                 int darkerThan = -1);

// A print lying at any angle, as the rectangle it is: what in the box is not
// the page (against `page` at each place), its largest part with its holes
// filled, when that part fills the rectangle of least area around it nearly
// whole (a rectangle does; two prints, or one with a corner as pale as the
// page, do not). In the print's own frame as a tilt is (u = x cos a + y sin a,
// v = -x sin a + y cos a), `angle` in degrees clockwise within -45..45.
struct LyingRectangle {
    bool found = false;
    double angle = 0, u0 = 0, u1 = 0, v0 = 0, v1 = 0;
    double fill = 0;  // the share of the rectangle the part fills
};
// `tolerance`: levels a channel may lie off the page and still be page (an
// even sheet's own, tighter than the scan's); `reach`: pixels past the box
// the print may run on to (its outline followed out as far); `others`
// (left, top, right, bottom each): the other prints' boxes, not this one's.
LyingRectangle RectangleLying(const platform::PixelBuffer& scan, const PageModel& page, int left, int top,
                              int right, int bottom, int dpi, int tolerance = platform::BackgroundTolerance, int reach = 0,
                              const std::vector<std::array<int, 4>>& others = {});
