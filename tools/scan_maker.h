// Synthetic scans for the demo folder, the tests and the benchmarks: flat
// light background with slight noise, and photo-like pictures (gradients,
// shapes, texture) whose pixels all differ clearly from the background.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/pixels.h"

namespace scanmaker {

struct Photo {
    int left, top, width, height;  // scan pixels; the photo covers left..left+width-1
    uint32_t seed;                  // picks the picture's colours and shapes
};

struct Background {
    int r = 238, g = 236, b = 230;
    int noise = 4;  // ± per channel, well inside the 32 tolerance
};

// A well-mixed 32-bit hash, for noise and picture details that are the
// same on every run.
uint32_t Hash(uint32_t x);

platform::PixelBufferPtr MakeScan(int width, int height, platform::Layout layout,
                                  const std::vector<Photo>& photos, const Background& bg = {});

// The ARGB value MakeScan gives photo pixel (x, y) of a photo (x, y relative
// to its top-left corner), before any layout conversion.
uint32_t PhotoPixel(const Photo& photo, int x, int y);

// A print laid on the glass at an angle: its centre on the page, its size,
// the angle (degrees clockwise), the picture's seed, and a white border of
// `margin` pixels inside its edges (as old prints have).
struct TiltedPrint {
    double cx, cy;
    int width, height;
    double angle;
    uint32_t seed;
    int margin = 0;
    // The top `sky` percent of the picture is a pale sky, within the
    // detection's tolerance of a light page.
    int sky = 0;
    // Torn: the part beyond a line from 30 % down its right side to its
    // bottom-right corner is missing.
    bool torn = false;
    // What the picture shows instead of its shapes: fine texture (a single
    // pixel's noise, stripes a few pixels wide, a star field), a white
    // object in the middle of a picture, a face on a pale backdrop (an ID
    // photo), a night scene.
    enum class Pattern { Picture, Noise, Stripes, Stars, WhiteObject, Portrait, Night, Dusk } pattern = Pattern::Picture;
    // The print's bottom edge is this share narrower than its top (a print
    // not lying flat, scanned a little in perspective).
    double keystone = 0;
    // Corners rounded to this radius in pixels; deckled: the edge cut in
    // small waves, as old prints were.
    int rounded = 0;
    bool deckled = false;
    // The thin shadow a print's thickness casts on the page along its right
    // and bottom edges, in pixels.
    int shadow = 0;
    // The picture's bottom right corner is white over this percent of its
    // width and height (a white floor or dress reaching the corner).
    int paleCorner = 0;
    // The white border is this much wider at the bottom (an instant print's).
    int extraBottom = 0;
};

// What else a real scan shows: dust specks on the page, and the lid's
// shadow darkening the page along its left edge.
struct PageFaults {
    int dust = 0;
    bool lidShadow = false;
    // Drawn on the page before the prints (a sheet the prints lie on).
    std::function<void(platform::PixelBuffer&)> under;
};

// Prints drawn with their edges anti-aliased (4 × 4 samples a pixel) on a
// page with noise, and the page faults.
platform::PixelBufferPtr MakeTiltedScan(int width, int height, platform::Layout layout,
                                        const std::vector<TiltedPrint>& prints, const Background& bg = {},
                                        const PageFaults& faults = {});
// The colour of a tilted print at (u, v) of its own upright frame.
uint32_t TiltedPrintPixel(const TiltedPrint& print, double u, double v);

// An A4 page at 300 or 600 dpi, as the benchmarks use them.
struct A4 {
    int dpi;
    int width() const { return dpi == 300 ? 2480 : 4960; }
    int height() const { return dpi == 300 ? 3508 : 7016; }
    std::string name() const { return std::to_string(dpi) + "dpi"; }
};

// The mean difference per channel between a photo of a straightened print
// and the print's own picture, the photo starting `inset` pixels inside the
// print; sampled every `step` pixels, 20 pixels clear of the photo's edges.
double MeanDifferenceFromPrint(const platform::PixelBuffer& photo, const TiltedPrint& print, double inset, int step);

// Four photos covering about half of an A4-like page of width × height.
std::vector<Photo> FourPhotos(int width, int height);

// A photograph (upright as given) laid on a page of `width` × `height` at
// left, top, turned so that the window's marker for its top is
// `orientation` (1 as given, 2 its top at the right, 3 upside down, 4 its
// top at the left). *box receives where it lies (right and bottom one past).
platform::PixelBufferPtr LayPhoto(const platform::PixelBuffer& photo, int orientation, int width, int height, int left,
                                  int top, int box[4]);

// The photo in black and white (RGB, its three channels the same lightness),
// as an old print is.
platform::PixelBufferPtr GreyCopy(const platform::PixelBuffer& photo);

// The photo as a print faded over decades shows it: its dyes' contrast gone
// flat and the whole cast towards yellow.
platform::PixelBufferPtr FadedCopy(const platform::PixelBuffer& photo);

// A photograph from a file: PNG when its name ends in ".png", else JPEG.
platform::PixelBufferPtr ReadPhoto(const std::string& path, std::string* why);

}  // namespace scanmaker
