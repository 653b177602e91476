/*
 * Renders a fixed catalogue of synthetic A4 scans whose print positions are known, then scores the
 * batch judgement against them. Recipes lists the pages in millimetres, and MakeSet gives each
 * recipe a seed and has Render turn it into pixels plus a list of true rectangles. JudgeOne takes
 * one such scan, writes it to disk, reads it back as an input file, has it judged and compares the
 * boxes found with the true ones, giving a Tally that Tally::Add can sum over a set. The
 * random-looking details come from Hash and the seed, with no shared state, so the same variant
 * yields the same pixels on every run.
 */
#include "tools/scan_set.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "batch/batch.h"
#include "intake/intake.h"
#include "platform/codecs.h"

namespace scanset {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double PageW = 210, PageH = 297;  // A4, millimetres

using scanmaker::Hash;

// Channel values are limited to 0..255 before they are packed, since a sum such as 250 + 10 or 3 -
// 5 would otherwise spill into the neighbouring channels of the ARGB word.
int Clamp(int v) { return std::min(255, std::max(0, v)); }

// A print in millimetres: centre, size, angle (degrees clockwise), white
// border, pale sky (percent of the picture's height).
struct MmPrint {
    // P fills the first five members by position, so their order has to stay as it is. The later
    // members are set by name in Recipes.
    double cx, cy, w, h, angle = 0;
    double border = 0;
    int sky = 0;
    scanmaker::TiltedPrint::Pattern pattern = scanmaker::TiltedPrint::Pattern::Picture;
    double keystone = 0;
    double rounded = 0;     // corner radius, mm
    bool deckled = false;
    double shadow = 0;      // mm
    double extraBottom = 0;  // mm
};

// A sheet lying on the glass under the prints (an album page, a mount card),
// in millimetres; dotted like an adhesive page, or with a gutter's shade
// down its middle like a spread.
struct MmSheet {
    // The Recipes entries set these members by position, with dotted sixth and gutter seventh.
    // Edges may lie outside the page, because the drawing in Render clips them.
    double left, top, right, bottom;
    uint32_t colour;
    bool dotted = false;
    bool gutter = false;
};

// One page of the set, described in millimetres so that the same layout can be rendered at any
// dpi. Render converts it to pixels; the defaults stand for an ordinary 300 dpi JPEG with light
// texture, some dust and one hair.
struct Recipe {
    std::string situation, name;
    int dpi = 300;
    // Chooses the file extension in Render, and through SetScan the writer and the ScanKind used
    // in JudgeOne.
    bool jpeg = true;
    int quality = 90;
    // Has no effect on the pixels: Render passes it on, and JudgeOne shortens the file after
    // writing it.
    bool cutOff = false;
    scanmaker::Background page{};
    std::vector<MmPrint> prints;
    // Extras drawn on the rendered scan (pixels per mm given).
    std::function<void(platform::PixelBuffer&, double)> extra;
    int texture = 3;        // paper texture, ± levels
    bool blur = false;
    int dust = 20;          // specks per A4 page at 300 dpi
    int hairs = 1;
    bool lidShadow = false;
    int gradient = 0;       // levels of fall-off across the page
    int statedDpi = 0;      // what the file says, when not the truth (a copy scaled down)
    std::vector<MmSheet> sheets;
    bool lidLine = false;     // a thin dark line along the top: the lid's edge
    bool blackStrip = false;  // black beyond the glass along the right side
    bool glare = false;       // a sleeve's glare over it all
};

// Brightens (d > 0) or darkens (d < 0) one pixel by the same amount in its three colour channels,
// so a grey stays grey unless a channel reaches 0 or 255. The pixel is written back opaque.
// Coordinates are not checked here; callers keep x and y inside the buffer.
void AddToPixel(platform::PixelBuffer& s, int x, int y, int d) {
    const uint32_t p = platform::ReadArgb(s, x, y);
    platform::WriteArgb(s, x, y,
                        0xFF000000u | uint32_t(Clamp(int(p >> 16 & 255) + d)) << 16 |
                            uint32_t(Clamp(int(p >> 8 & 255) + d)) << 8 | uint32_t(Clamp(int(p & 255) + d)));
}

// Smooth value noise on a grid of `cell` pixels: the paper's texture.
void PaperTexture(platform::PixelBuffer& s, int amplitude, int cell, uint32_t seed) {
    if (amplitude <= 0) return;
    // Value of one grid corner, from -amplitude to +amplitude: with amplitude 3 the hash is taken
    // modulo 7, giving 0..6, and 3 is subtracted. It depends on the corner and the seed alone, so
    // neighbouring cells agree on the corners they share and no seams appear.
    auto at = [&](int gx, int gy) {
        return int(Hash(uint32_t(gx) * 73856093U ^ uint32_t(gy) * 19349663U ^ seed) % uint32_t(2 * amplitude + 1)) - amplitude;
    };
    for (int y = 0; y < s.height; ++y) {
        const int gy = y / cell;
        const double fy = double(y % cell) / cell;
        for (int x = 0; x < s.width; ++x) {
            const int gx = x / cell;
            const double fx = double(x % cell) / cell;
            // Blends the four corners around the pixel, first along x and then along y. With 3 and
            // -1 at the upper corners and fx = 0.5, the upper edge gives 1. A weighted mean cannot
            // exceed its corners, so the result stays within the amplitude.
            const double v = (at(gx, gy) * (1 - fx) + at(gx + 1, gy) * fx) * (1 - fy) +
                             (at(gx, gy + 1) * (1 - fx) + at(gx + 1, gy + 1) * fx) * fy;
            const int d = int(std::lround(v));
            if (d) AddToPixel(s, x, y, d);
        }
    }
}

// Light falling off from the top-left corner to the bottom-right.
void Gradient(platform::PixelBuffer& s, int levels) {
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            // The two fractions are averaged, so the drop is 0 at the top-left and half of
            // `levels` at the centre: 20 for a gradient of 40. Both fractions stay below 1 and the
            // result is truncated, so the last corner loses 39, not 40.
            const int d = -int(levels * (double(x) / s.width + double(y) / s.height) / 2.0);
            if (d) AddToPixel(s, x, y, d);
        }
}

// Replaces each inner pixel with the mean of its 3 × 3 neighbourhood. The outermost rows and
// columns keep their values because they lack a full set of neighbours, and a fourth byte per
// pixel, if the layout has one, is left alone.
void BoxBlur(platform::PixelBuffer& s) {
    platform::PixelBufferPtr copy = platform::CreatePixelBuffer(s.width, s.height, s.layout);
    // The sums must come from an untouched copy: reading from the buffer being written would mix
    // already blurred pixels into their neighbours. The copy is made as one block, which relies on
    // both buffers having the same size and layout.
    std::copy(s.data, s.data + s.bytes, copy->data);
    const int c = platform::BytesPerPixel(s.layout);
    for (int y = 1; y < s.height - 1; ++y)
        for (int x = 1; x < s.width - 1; ++x)
            for (int k = 0; k < std::min(c, 3); ++k) {
                int sum = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) sum += copy->Row(y + dy)[size_t(x + dx) * size_t(c) + size_t(k)];
                s.Row(y)[size_t(x) * size_t(c) + size_t(k)] = uint8_t(sum / 9);
            }
}

// Fills columns l..r-1 and rows t..b-1, clipped to the buffer, so a rectangle may reach past the
// page or be empty. A pixel's noise is one offset from -noise to +noise applied to the three
// channels alike, and it depends on position and seed, so a repeated call draws the same pixels.
void FillRect(platform::PixelBuffer& s, int l, int t, int r, int b, uint32_t argb, int noise, uint32_t seed) {
    for (int y = std::max(0, t); y < std::min(s.height, b); ++y)
        for (int x = std::max(0, l); x < std::min(s.width, r); ++x) {
            // The zero test skips the hash for flat fills; noise 3 gives a remainder of 0..6 and
            // so an offset of -3..3.
            const int n = noise ? int(Hash(uint32_t(x) * 31U + uint32_t(y) * 7919U + seed) % uint32_t(2 * noise + 1)) - noise : 0;
            platform::WriteArgb(s, x, y,
                                0xFF000000u | uint32_t(Clamp(int(argb >> 16 & 255) + n)) << 16 |
                                    uint32_t(Clamp(int(argb >> 8 & 255) + n)) << 8 | uint32_t(Clamp(int(argb & 255) + n)));
        }
}

// Hairs: thin dark curves a few centimetres long.
void Hairs(platform::PixelBuffer& s, int count, double ppm, uint32_t seed) {
    for (int k = 0; k < count; ++k) {
        const uint32_t h = Hash(seed + uint32_t(k) * 977U);
        // Start point, direction and length are all taken from the one hash h, through different
        // shifts and remainders, so a hair is fixed by the seed and its index. The direction is in
        // radians, 0 to 6.27, close to a full turn.
        double x = double(h % uint32_t(s.width)), y = double((h >> 11) % uint32_t(s.height));
        double dir = (h >> 5) % 628 / 100.0;
        // Each step moves one pixel, so the step count is the length: 15 to 39 mm, which is 177 to
        // 460 steps at 300 dpi.
        const int steps = int((15 + h % 25) * ppm);
        for (int i = 0; i < steps; ++i) {
            // The direction drifts by at most 0.025 radians a step, which bends the hair gently
            // instead of making it jagged.
            dir += (int(Hash(h + uint32_t(i)) % 21) - 10) / 400.0;
            x += std::cos(dir), y += std::sin(dir);
            const int xi = int(x), yi = int(y);
            // A hair may start near an edge and wander off the page. Points outside are skipped
            // without ending the walk, so it can come back in.
            if (xi >= 0 && yi >= 0 && xi < s.width && yi < s.height) platform::WriteArgb(s, xi, yi, 0xFF3A3430);
        }
    }
}

// A plastic sleeve's glare: the lamp's reflection off its ripples, clusters
// of thin near-white streaks running down the scan, wavering a little, over
// the sheet and the prints alike.
void Glare(platform::PixelBuffer& s, double ppm, uint32_t seed) {
    // Three clusters, each around its own column and holding 8 to 21 streaks. Sizes are multiplied
    // by ppm, so the glare covers the same millimetres at any resolution.
    for (int c = 0; c < 3; ++c) {
        const uint32_t h = Hash(seed * 7919U + uint32_t(c) * 104729U);
        const double centre = double(h % uint32_t(s.width));
        const int streaks = 8 + int(h >> 8) % 14;
        for (int k = 0; k < streaks; ++k) {
            const uint32_t q = Hash(h + uint32_t(k) * 31337U);
            // Spreads the streaks up to 9 mm to either side of the cluster's centre. A cluster
            // near the edge can put streaks partly or wholly off the page, which is why the
            // columns are checked below.
            const double x0 = centre + (double(q % 2000) / 1000.0 - 1.0) * 9 * ppm;
            // Half the streak's width, 0.15 to 0.75 mm, since the loop below runs from x - width
            // to x + width.
            const double width = (0.15 + double(q >> 12 & 255) / 255.0 * 0.6) * ppm;
            // A streak starts in the upper half of the scan and runs 60 to 239 mm down, cut at the
            // bottom edge.
            const int y0 = int((q >> 20) % uint32_t(s.height / 2)), y1 = std::min(s.height, y0 + int((60 + (q >> 4) % 180) * ppm));
            const double strength = 0.45 + double(q >> 24 & 63) / 63.0 * 0.45, phase = double(q % 628) / 100.0;
            for (int y = y0; y < y1; ++y) {
                // The sideways waver is a sine of 0.8 mm either way, repeating about every 157 mm
                // (2π × 25), with its own phase for the streak.
                const double x = x0 + 0.8 * ppm * std::sin(phase + y / (25 * ppm));
                for (int xi = int(x - width); xi <= int(x + width); ++xi) {
                    if (xi < 0 || xi >= s.width) continue;
                    // The blend weight is `strength` on the streak's centre line and falls
                    // linearly to 0 at its edge. Dividing by at least one pixel keeps very thin
                    // streaks visible at low resolutions.
                    const double a = strength * std::max(0.0, 1.0 - std::fabs(xi - x) / std::max(1.0, width));
                    const uint32_t p = platform::ReadArgb(s, xi, y);
                    // Moves a channel the share `a` of the way to white: 100 with a = 0.6 becomes
                    // 193. Since a is at most 0.9, the result cannot pass 255 and needs no
                    // clamping, and what lies under the glare still shows faintly.
                    auto lift = [a](uint32_t v) { return uint32_t(std::lround(double(v) + (255.0 - double(v)) * a)); };
                    platform::WriteArgb(s, xi, y, 0xFF000000U | lift(p >> 16 & 255) << 16 | lift(p >> 8 & 255) << 8 | lift(p & 255));
                }
            }
        }
    }
}

// The upright box around a tilted print, in pixels and cut to the page: the truth that JudgeOne
// compares boxes with. It follows from centre, size and angle alone; shadow, keystone and rounded
// corners do not change it. Right and bottom are exclusive.
Rect TrueRect(const MmPrint& p, double ppm, int w, int h) {
    const double a = p.angle * kPi / 180.0;
    // Half the extent of a rotated rectangle along x, with the matching formula for y below. A 100
    // × 60 mm print at 30 degrees reaches (86.6 + 30) / 2 = 58.3 mm to each side of its centre; at
    // 0 degrees this is just half the width.
    const double hw = (p.w * std::fabs(std::cos(a)) + p.h * std::fabs(std::sin(a))) / 2 * ppm;
    const double hh = (p.w * std::fabs(std::sin(a)) + p.h * std::fabs(std::cos(a))) / 2 * ppm;
    const double cx = p.cx * ppm, cy = p.cy * ppm;
    return Rect{std::max(0, int(std::lround(cx - hw))), std::max(0, int(std::lround(cy - hh))),
                std::min(w, int(std::lround(cx + hw))), std::min(h, int(std::lround(cy + hh)))};
}

// Turns a recipe into pixels and the matching true rectangles. The page, its sheets and the prints
// come first, then surface effects, then marks of the scanner, and blur last. The order matters
// because the later steps draw over or alter what is already there.
SetScan Render(const Recipe& r, uint32_t seed) {
    SetScan out;
    out.situation = r.situation;
    out.name = r.name + (r.jpeg ? ".jpg" : ".png");
    // Becomes the resolution written into the file. The pixels are still made at r.dpi, so a
    // stated value can contradict them on purpose.
    out.dpi = r.statedDpi ? r.statedDpi : r.dpi;
    out.jpeg = r.jpeg;
    out.cutOff = r.cutOff;
    // Pixels per millimetre: 11.81 at 300 dpi, which makes the page 2480 × 3507 pixels after
    // truncation.
    const double ppm = r.dpi / 25.4;
    const int w = int(PageW * ppm), h = int(PageH * ppm);
    std::vector<scanmaker::TiltedPrint> prints;
    for (size_t k = 0; k < r.prints.size(); ++k) {
        const MmPrint& p = r.prints[k];
        // Gives the prints of a page different pictures. Consecutive scan seeds lie 31 apart here,
        // so neighbouring scans do not share a picture seed while a page holds at most 31 prints.
        scanmaker::TiltedPrint t{p.cx * ppm, p.cy * ppm, int(p.w * ppm), int(p.h * ppm), p.angle, seed * 31U + uint32_t(k) + 1};
        t.margin = int(p.border * ppm);
        t.sky = p.sky;
        t.pattern = p.pattern;
        t.keystone = p.keystone;
        t.rounded = int(p.rounded * ppm);
        t.deckled = p.deckled;
        t.shadow = int(std::lround(p.shadow * ppm));
        t.extraBottom = int(p.extraBottom * ppm);
        prints.push_back(t);
        // Added in the same order as the prints, so index k means the same print in both lists.
        out.prints.push_back(TrueRect(p, ppm, w, h));
    }
    scanmaker::PageFaults faults;
    // Keeps the number of specks per pixel area constant: 20 specks at 300 dpi become 80 at 600
    // dpi and 8 at 200 dpi. The 11.8 is the rounded pixels per millimetre at 300 dpi.
    faults.dust = int(r.dust * (ppm * ppm) / (11.8 * 11.8));
    faults.lidShadow = r.lidShadow;
    if (!r.sheets.empty())
        faults.under = [&r, ppm, seed](platform::PixelBuffer& s) {
            // The sheets go in through the page faults so that they lie beneath the prints;
            // filling them after MakeTiltedScan would cover the prints. The recipe is captured by
            // reference, which holds because `faults` does not outlive this call.
            for (const MmSheet& m : r.sheets) {
                const int l = int(m.left * ppm), t = int(m.top * ppm), rr = int(m.right * ppm), b = int(m.bottom * ppm);
                FillRect(s, l, t, rr, b, m.colour, 3, seed);
                if (m.dotted) {
                    // Adhesive dots a millimetre and a half apart, a little darker.
                    const double pitch = 1.5 * ppm, rad = 0.45 * ppm;
                    for (int y = std::max(0, t); y < std::min(s.height, b); ++y)
                        for (int x = std::max(0, l); x < std::min(s.width, rr); ++x) {
                            // Distance from the centre of the pixel's own dot cell, with every
                            // second row shifted by half a pitch so the dots are staggered. At 300
                            // dpi a cell is 17.7 pixels wide and the dot's radius 5.3 pixels.
                            const double fx = std::fmod(x + (int(y / pitch) % 2) * pitch / 2, pitch) - pitch / 2;
                            const double fy = std::fmod(double(y), pitch) - pitch / 2;
                            if (fx * fx + fy * fy <= rad * rad) AddToPixel(s, x, y, -22);
                        }
                }
                if (m.gutter) {
                    // The shade is 40 levels deep on the sheet's middle line and fades linearly to
                    // nothing 8 mm to either side. At 300 dpi `half` is 94 pixels, so 47 pixels
                    // from the middle the sheet is 20 levels darker.
                    const int mid = (l + rr) / 2, half = int(8 * ppm);
                    for (int y = std::max(0, t); y < std::min(s.height, b); ++y)
                        for (int x = std::max(0, mid - half); x < std::min(s.width, mid + half); ++x)
                            AddToPixel(s, x, y, -int(40 * (1.0 - std::fabs(double(x - mid)) / half)));
                }
            }
        };
    out.pixels = scanmaker::MakeTiltedScan(w, h, platform::Layout::Rgb, prints, r.page, faults);
    platform::PixelBuffer& s = *out.pixels;
    // Laid over the prints as well as the page, in cells of about 2 mm (23 pixels at 300 dpi). The
    // lower bound of 4 keeps the cell size from reaching 0, by which PaperTexture divides.
    PaperTexture(s, r.texture, std::max(4, int(2 * ppm)), seed);
    if (r.gradient) Gradient(s, r.gradient);
    Hairs(s, r.hairs, ppm, seed);
    if (r.extra) r.extra(s, ppm);
    if (r.glare) Glare(s, ppm, seed);
    // Starts 0.4 mm below the top and is 0.3 mm thick, at least one pixel so it does not vanish at
    // low resolutions. At 300 dpi it covers rows 4 to 6.
    if (r.lidLine) FillRect(s, 0, int(0.4 * ppm), s.width, int(0.4 * ppm) + std::max(1, int(0.3 * ppm)), 0xFF403C38, 4, seed);
    // Covers the right-hand 6 mm completely, including any print, glare or lid line already there.
    if (r.blackStrip) FillRect(s, s.width - int(6 * ppm), 0, s.width, s.height, 0xFF0C0C0E, 3, seed);
    // Comes last so that marks, hairs and streaks are softened together with the prints, as one
    // optical image would be.
    if (r.blur) BoxBlur(s);
    return out;
}

// Keeps the layout tables below short: centre, size and an optional angle, with the other print
// properties left at their defaults.
MmPrint P(double cx, double cy, double w, double h, double angle = 0) { return MmPrint{cx, cy, w, h, angle}; }

// Builds the whole catalogue afresh on each call. The order of the entries is part of the result,
// because MakeSet hands out seeds by position: an entry inserted in the middle changes the pixels
// of those after it.
std::vector<Recipe> Recipes() {
    std::vector<Recipe> all;
    // Appends a recipe and returns a reference for adjusting it. The reference holds until the
    // next call of `add`, which may move the vector's contents, so a recipe has to be finished
    // before another is added.
    auto add = [&](const std::string& situation, const std::string& name, std::vector<MmPrint> prints) -> Recipe& {
        Recipe r;
        r.situation = situation;
        r.name = name;
        r.prints = std::move(prints);
        all.push_back(r);
        return all.back();
    };
    // Ordinary album pages: the bulk of any archive.
    const std::vector<std::vector<MmPrint>> album = {
        {P(58, 60, 102, 76), P(160, 70, 76, 102), P(60, 170, 102, 76), P(158, 222, 80, 110)},
        {P(105, 78, 152, 102), P(105, 215, 152, 102)},
        {P(55, 55, 89, 64), P(155, 55, 89, 64), P(55, 150, 89, 64), P(155, 150, 89, 64), P(105, 245, 127, 89)},
        {P(70, 90, 102, 152), P(165, 90, 64, 89), P(150, 230, 102, 76)},
        {P(105, 150, 152, 203)},
        {P(60, 80, 89, 127), P(157, 80, 89, 127), P(105, 230, 152, 102)},
    };
    // Fourteen pages cycle through the six layouts while resolution, format, blur, noise, dust and
    // hairs change with different remainders of k, so one layout comes back under other
    // conditions. Layout 0, for example, appears at 200 dpi as a PNG (k = 0), at 300 dpi as a PNG
    // (k = 6) and again for k = 12.
    for (int k = 0; k < 14; ++k) {
        Recipe& r = add("ordinary album page", "album_" + std::to_string(k), album[size_t(k) % album.size()]);
        r.dpi = k % 5 == 0 ? 200 : 300;
        r.jpeg = k % 3 != 0;
        r.blur = k % 4 == 1;
        r.quality = 85 + k % 3 * 5;
        r.page.noise = 3 + k % 3;
        r.dust = 10 + 10 * (k % 3);
        r.hairs = k % 2;
        // Tilts pages 2, 6 and 10 by -1.5 to 1.4 degrees. The hash takes only k, so the prints of
        // one page share the same angle.
        for (MmPrint& p : r.prints) p.angle = (k % 4 == 2) ? ((Hash(uint32_t(k) * 7U) % 30) / 10.0 - 1.5) : 0;
    }
    for (int k = 0; k < 2; ++k) {
        Recipe& r = add("ordinary album page", "album600_" + std::to_string(k), album[size_t(k)]);
        r.dpi = 600;
        r.quality = 92;
    }
    // Prints that no seed of a 4 × 4 grid falls on: small prints between
    // the seeds (x 26, 79, 131, 184 mm; y 37, 111, 186, 260 mm).
    add("between the grid's seeds", "between_0", {P(52, 74, 40, 56), P(157, 223, 40, 56)});
    // The first print covers x 85..125 and y 120..176 mm, which lies between the seeds at 79 and
    // 131 and those at 111 and 186. Enlarging or moving these prints can put a seed inside one and
    // lose the case.
    add("between the grid's seeds", "between_1", {P(105, 148, 40, 56), P(52, 223, 42, 58)}).dpi = 200;
    add("between the grid's seeds", "between_2", {P(157, 74, 44, 60), P(52, 148, 40, 56)}).blur = true;
    // Flush with each edge of the glass.
    add("flush with an edge", "flush_top", {P(60, 38, 102, 76), P(150, 180, 89, 127)});
    // The first print's centre is at half its width, 44.5 mm, so its left edge falls exactly on x
    // = 0.
    add("flush with an edge", "flush_left", {P(44.5, 120, 89, 127), P(150, 220, 76, 102)}).jpeg = false;
    // 159 + 51 = 210, the page width, so the first print ends exactly at the right edge.
    add("flush with an edge", "flush_right", {P(159, 100, 102, 152), P(60, 230, 89, 64)});
    add("flush with an edge", "flush_bottom", {P(80, 246, 102, 102), P(150, 80, 89, 127)}).dpi = 200;
    // Wallet-size and panoramic prints.
    add("wallet and panoramic", "wallet", {P(50, 60, 64, 89), P(130, 60, 64, 89), P(50, 170, 64, 89), P(130, 170, 64, 89)});
    add("wallet and panoramic", "panoramic", {P(60, 148, 89, 254), P(160, 100, 76, 102)});
    // Pairs laid against each other (0, 1, 2 pixels apart at 300 dpi) and
    // one overlapping the other's corner.
    for (int gap = 0; gap <= 2; ++gap) {
        // The width of `gap` pixels at 300 dpi in millimetres: one pixel is 0.085 mm.
        const double g = gap * 25.4 / 300;
        add("touching pairs", "touching_" + std::to_string(gap),
            {P(60, 100, 102, 76), P(60 + 102 + g, 105, 76, 89), P(105, 230, 127, 89)});
    }
    // The first print ends at 55 + 44.5 = 99.5 mm; the second is 102 mm wide and centred 51 mm
    // further on, so both share that edge.
    add("touching pairs", "touching_200dpi", {P(55, 90, 89, 127), P(55 + 44.5 + 51, 100, 102, 76), P(100, 230, 152, 102)}).dpi = 200;
    add("touching pairs", "touching_600dpi", {P(60, 80, 102, 76), P(60, 80 + 76, 89, 64, 0), P(160, 220, 76, 102)}).dpi = 600;
    // The first two prints overlap by 5.5 × 10 mm: x 105.5 to 111 and y 108 to 118. Each still
    // counts with its full rectangle in the truth.
    add("overlapping corners", "overlap_0", {P(60, 80, 102, 76), P(150, 140, 89, 64), P(90, 230, 127, 89)});
    add("overlapping corners", "overlap_1", {P(70, 100, 89, 127), P(140, 200, 102, 76)});
    // White borders and pale skies on a white page.
    {
        Recipe& r = add("white border on a white page", "border_0", {P(60, 80, 89, 127), P(155, 90, 89, 127), P(105, 230, 127, 89)});
        // Four millimetres at 300 dpi and the 6 mm of the next recipe at 200 dpi both come to 47
        // pixels.
        for (MmPrint& p : r.prints) p.border = 4;
        Recipe& q = add("white border on a white page", "border_1", {P(105, 100, 152, 102), P(105, 225, 102, 76)});
        for (MmPrint& p : q.prints) p.border = 6;
        q.dpi = 200;
    }
    {
        Recipe& r = add("pale sky at a print's edge", "sky_0", {P(60, 80, 102, 76), P(155, 90, 76, 102), P(105, 220, 127, 89)});
        r.prints[0].sky = 35, r.prints[2].sky = 45;
        Recipe& q = add("pale sky at a print's edge", "sky_1", {P(105, 90, 152, 102), P(105, 220, 127, 89)});
        q.prints[0].sky = 40;
        q.jpeg = false;
    }
    {
        Recipe& r = add("pale sky at a print's edge", "sky_600dpi", {P(60, 70, 102, 76), P(150, 200, 89, 127)});
        r.prints[1].sky = 30;
        r.dpi = 600;
        Recipe& q = add("white border on a white page", "border_tilted", {P(60, 80, 89, 127, 3), P(155, 200, 89, 127, -2)});
        for (MmPrint& p : q.prints) p.border = 3;
    }
    // Dark page (a black backing sheet), and pages that shade.
    for (int k = 0; k < 2; ++k) {
        Recipe& r = add("dark page", "dark_" + std::to_string(k), album[size_t(k + 2)]);
        // Red, green, blue and noise by position: a nearly black page in place of the light
        // default.
        r.page = scanmaker::Background{38, 36, 40, 4};
    }
    for (int k = 0; k < 2; ++k) {
        Recipe& r = add("lid shadow", "lid_" + std::to_string(k), album[size_t(k)]);
        r.lidShadow = true;
    }
    for (int k = 0; k < 2; ++k) {
        Recipe& r = add("gradient across the page", "gradient_" + std::to_string(k), album[size_t(k + 3)]);
        r.gradient = k ? 40 : 20;
    }
    // Tilted prints.
    add("tilted 1-8 degrees", "tilted_0", {P(60, 80, 89, 64, 2), P(150, 85, 76, 102, -4), P(105, 220, 127, 89, 8)});
    add("tilted 1-8 degrees", "tilted_1", {P(105, 90, 152, 102, -1), P(105, 225, 102, 76, 6)}).dpi = 200;
    add("tilted 1-8 degrees", "tilted_2", {P(60, 80, 89, 127, 5), P(155, 180, 89, 127, -7)}).blur = true;
    // (The second print clear of the first: laid at 150 mm it lay over its corner.)
    add("tilted 1-8 degrees", "tilted_600dpi", {P(60, 75, 102, 76, -3), P(158, 120, 76, 102, 4), P(100, 230, 127, 89, 1)}).dpi = 600;
    {
        Recipe& r = add("dark page", "dark_tilted", {P(60, 80, 89, 127, 3), P(155, 180, 89, 127, -6)});
        r.page = scanmaker::Background{38, 36, 40, 4};
        r.jpeg = false;
    }
    // Things on the page that are not photographs.
    {
        Recipe& r = add("sticky note", "note", {P(60, 80, 102, 76), P(105, 220, 127, 89)});
        // The extras capture nothing and work from ppm, so they cover the same millimetres at any
        // resolution. They are drawn after the prints and so lie on top; this note starts at x =
        // 120 mm, 9 mm to the right of the first print.
        r.extra = [](platform::PixelBuffer& s, double ppm) {
            FillRect(s, int(120 * ppm), int(40 * ppm), int(196 * ppm), int(116 * ppm), 0xFFF6E27A, 3, 5);
        };
        Recipe& q = add("label strip", "label", {P(60, 80, 102, 76), P(105, 220, 127, 89)});
        q.extra = [](platform::PixelBuffer& s, double ppm) {
            const int l = int(125 * ppm), t = int(60 * ppm);
            FillRect(s, l, t, l + int(70 * ppm), t + int(22 * ppm), 0xFFFCFCF8, 2, 7);
            // Three rows of 18 dark blocks stand in for lettering. The last block ends at 66.3 mm
            // of the label's 70 and the lowest row at 19.5 of its 22. The hash leaves some blocks
            // out, the same ones on each run.
            for (int line = 0; line < 3; ++line)
                for (int c = 0; c < 18; ++c)
                    if (Hash(uint32_t(line * 31 + c)) % 4)
                        FillRect(s, l + int((4 + c * 3.5) * ppm), t + int((4 + line * 6) * ppm), l + int((6.8 + c * 3.5) * ppm),
                                 t + int((7.5 + line * 6) * ppm), 0xFF202020, 0, 0);
        };
        Recipe& t = add("tape", "tape", {P(60, 80, 102, 76), P(150, 210, 89, 127)});
        t.extra = [](platform::PixelBuffer& s, double ppm) {
            // Clear tape across a print's corner and onto the page: a slight tint.
            for (int y = int(105 * ppm); y < int(135 * ppm); ++y)
                for (int x = int(95 * ppm); x < int(120 * ppm); ++x) {
                    // Read and written without a bounds check, which works because the tape ends
                    // at 120 × 135 mm, well inside the page. It covers the first print's
                    // bottom-right corner at 111 × 118 mm.
                    const uint32_t p = platform::ReadArgb(s, x, y);
                    const int r = int(p >> 16 & 255), g = int(p >> 8 & 255), b = int(p & 255);
                    platform::WriteArgb(s, x, y, 0xFF000000u | uint32_t(Clamp(r + 6)) << 16 | uint32_t(Clamp(g + 5)) << 8 | uint32_t(Clamp(b - 4)));
                }
        };
        Recipe& h = add("hairs and dust", "hairs", {P(60, 80, 102, 76), P(155, 90, 76, 102), P(105, 220, 127, 89)});
        h.hairs = 8;
        h.dust = 150;
    }
    // Damaged file, empty page, one print filling the page, many small ones.
    add("cut-off JPEG", "cutoff", {P(60, 80, 102, 76), P(150, 90, 76, 102), P(105, 230, 127, 89)}).cutOff = true;
    // With no true prints, a box found on this page can only count as junk.
    add("blank page", "blank", {});
    // Leaves 5 mm of page showing on each of the four sides.
    add("one print filling 95 %", "fill95", {P(105, 148.5, 200, 287)});
    {
        std::vector<MmPrint> eight;
        // Integer division gives the row: three columns 65 mm apart and rows 100 mm apart, so k =
        // 7 lands in the middle column of the third row, at (105, 240).
        for (int k = 0; k < 8; ++k) eight.push_back(P(40 + (k % 3) * 65, 40 + (k / 3) * 100, 48, 64));
        add("eight small prints", "eight", eight);
    }
    using Pattern = scanmaker::TiltedPrint::Pattern;
    const scanmaker::Background white{249, 249, 247, 3};
    // Takes the print by value, so the pattern is set on a copy that can go straight into a layout
    // list.
    auto with = [](MmPrint p, Pattern pattern) {
        p.pattern = pattern;
        return p;
    };
    // Prints filled with fine texture (grain, stripes, a star field): each
    // is one rectangle, at low and high resolutions.
    for (const int dpi : {100, 300, 600}) {
        Recipe& r = add("fine-texture prints", "texture_" + std::to_string(dpi),
                        {with(P(60, 80, 102, 76), Pattern::Noise), with(P(155, 90, 76, 102), Pattern::Stripes),
                         with(P(105, 220, 127, 89), Pattern::Stars)});
        r.dpi = dpi;
        r.quality = 85;
    }
    // A white cup or tissue inside a print, on a white page and on the lid.
    {
        Recipe& r = add("white object inside a print", "whiteobject_0",
                        {with(P(60, 80, 102, 76), Pattern::WhiteObject), with(P(150, 200, 89, 127), Pattern::WhiteObject)});
        r.page = white;
        add("white object inside a print", "whiteobject_1",
            {with(P(105, 90, 152, 102), Pattern::WhiteObject), with(P(105, 225, 102, 76), Pattern::Picture)});
    }
    // White-bordered prints with their thin shadow, instant prints and ID
    // photos on a white page.
    {
        Recipe& r = add("white border, instant and ID prints on white", "bordered_white",
                        {P(60, 80, 89, 127), P(155, 90, 89, 127), P(105, 230, 127, 89)});
        // The shadow of 0.3 mm rounds to 4 pixels at 300 dpi. It is not part of the true
        // rectangle, so a box is expected to end at the paper's edge.
        for (MmPrint& p : r.prints) p.border = 5, p.shadow = 0.3;
        r.page = white;
        Recipe& q = add("white border, instant and ID prints on white", "instant",
                        {P(60, 70, 79, 95), P(150, 70, 79, 95), P(105, 200, 79, 95)});
        // The extra 13 mm come on top of the border, so the white strip below the picture is 19 mm
        // high against 6 mm on the other sides.
        for (MmPrint& p : q.prints) p.border = 6, p.extraBottom = 13, p.shadow = 0.25;
        q.page = white;
        Recipe& id = add("white border, instant and ID prints on white", "id_photos",
                         {with(P(50, 60, 35, 45), Pattern::Portrait), with(P(100, 60, 35, 45), Pattern::Portrait),
                          with(P(150, 60, 35, 45), Pattern::Portrait), P(105, 190, 127, 89)});
        id.page = white;
        for (MmPrint& p : id.prints) p.shadow = 0.25;
    }
    // Rounded and deckled corners.
    {
        Recipe& r = add("rounded and deckled corners", "rounded", {P(60, 80, 102, 76), P(155, 90, 76, 102), P(105, 220, 127, 89)});
        for (MmPrint& p : r.prints) p.rounded = 4;
        Recipe& q = add("rounded and deckled corners", "deckled", {P(60, 80, 89, 89), P(155, 90, 76, 102), P(105, 220, 127, 89)});
        for (MmPrint& p : q.prints) p.deckled = true, p.border = 4;
    }
    // Tilted up to twenty degrees, a little out of square.
    {
        Recipe& r = add("tilted to 20 degrees with keystone", "steep_0", {P(65, 85, 89, 64, 12), P(150, 200, 76, 102, -16)});
        for (MmPrint& p : r.prints) p.keystone = 0.02;
        Recipe& q = add("tilted to 20 degrees with keystone", "steep_1", {P(70, 90, 89, 64, 20), P(140, 215, 89, 64, -18)});
        for (MmPrint& p : q.prints) p.keystone = 0.015;
        q.dpi = 200;
    }
    // Two columns of prints touching with no gap, rows a few millimetres apart.
    {
        std::vector<MmPrint> six;
        // The column step equals the print width, so both columns meet at x = 60.5 + 44.5 = 105
        // mm. The row step is the height plus 3 mm.
        for (int k = 0; k < 6; ++k) six.push_back(P(60.5 + (k % 2) * 89, 50 + (k / 2) * (64 + 3), 89, 64));
        add("touching columns", "columns_0", six);
        std::vector<MmPrint> four;
        // The same idea with taller prints: the columns meet at 93 mm, and 1.5 mm remain between
        // the rows.
        for (int k = 0; k < 4; ++k) four.push_back(P(55 + (k % 2) * 76, 70 + (k / 2) * (102 + 1.5), 76, 102));
        add("touching columns", "columns_1", four).dpi = 200;
    }
    // The scanner's marks along the border.
    {
        Recipe& r = add("lid line and black strip at the border", "marks_0", album[1]);
        r.lidLine = true, r.blackStrip = true;
        Recipe& q = add("lid line and black strip at the border", "marks_1", album[0]);
        q.lidLine = true, q.page = white;
    }
    // Album sheets lying on the glass: cream, white, black, dotted.
    {
        // Chosen to lie wholly inside the sheets below: the prints reach from 21.5 to 190 mm
        // across and from 33 to 270 mm down, so sheet shows around each of them.
        const std::vector<MmPrint> onSheet = {P(66, 65, 89, 64), P(152, 135, 76, 102), P(75, 232, 102, 76)};
        Recipe& cream = add("album sheet on the glass", "sheet_cream", onSheet);
        cream.page = white;
        cream.sheets = {MmSheet{15, 15, 195, 275, 0xFFEBE0C0}};
        Recipe& pale = add("album sheet on the glass", "sheet_white", onSheet);
        pale.page = scanmaker::Background{70, 70, 74, 4};  // the lid left open over a white page
        pale.sheets = {MmSheet{12, 10, 198, 280, 0xFFF4F3EE}};
        Recipe& black = add("album sheet on the glass", "sheet_black", onSheet);
        black.page = white;
        black.sheets = {MmSheet{15, 15, 195, 275, 0xFF1C1C1E}};
        Recipe& dots = add("album sheet on the glass", "sheet_dotted", onSheet);
        dots.page = white;
        dots.sheets = {MmSheet{15, 15, 195, 275, 0xFFEDE2BC, true}};
        // Prints laid in steps a millimetre apart, at a low resolution: no
        // straight line runs between them.
        Recipe& steps = add("album sheet on the glass", "sheet_staggered",
                            {P(140, 70, 76, 76), P(63, 138, 76, 76), P(140, 207, 76, 76)});
        steps.page = white;
        steps.dpi = 100;
        steps.sheets = {MmSheet{15, 15, 195, 275, 0xFFEDE2BC, true}};
    }
    // An album spread filling the glass, its gutter's shade down the middle;
    // a mount card with a dark surround.
    {
        Recipe& r = add("spread filling the glass", "spread",
                        {P(52, 75, 76, 102), P(158, 75, 76, 102), P(52, 215, 76, 102), P(158, 215, 89, 64)});
        // Reaches 1 mm past the glass on all sides, so rounding leaves no rim of page visible. The
        // overhang is equal left and right, which keeps the gutter in the middle of the page.
        r.sheets = {MmSheet{-1, -1, 211, 298, 0xFFE8E2D2, false, true}};
        r.page = white;
        // The same under a sleeve's glare, and a cream sheet under one.
        const std::vector<MmPrint> prints = r.prints;  // `r` moves when the list grows
        // Copied before the next `add` for the same reason as the prints above.
        const std::vector<MmSheet> spread = r.sheets;
        Recipe& g = add("sleeve glare over a sheet", "glare_spread", prints);
        g.sheets = spread, g.page = white, g.glare = true;
        Recipe& c = add("sleeve glare over a sheet", "glare_sheet", {P(66, 65, 89, 64), P(152, 135, 76, 102), P(75, 232, 102, 76)});
        c.sheets = {MmSheet{15, 15, 195, 275, 0xFFEBE0C0}}, c.page = white, c.glare = true, c.dpi = 200;
        Recipe& card = add("mount card with a dark surround", "mount", {P(105, 140, 102, 152)});
        card.page = white;
        // The dark card shows 19 mm wide beside the print and 29 mm above and below it, with the
        // white page outside.
        card.sheets = {MmSheet{35, 35, 175, 245, 0xFF3A3836}};
    }
    // A black page (the lid open) with night pictures on it.
    {
        Recipe& r = add("black page", "blackpage",
                        {with(P(60, 80, 102, 76), Pattern::Night), P(155, 90, 76, 102), with(P(105, 220, 127, 89), Pattern::Night)});
        r.page = scanmaker::Background{14, 14, 16, 3};
        for (MmPrint& p : r.prints) p.border = 3;
    }
    // Prints covering the glass to its edges, the glass showing only as a
    // narrow cross between them; one night picture among them.
    {
        // Half of what remains beside a 5 mm gap: each print is 102.5 × 146 mm, so the four of
        // them reach the page edges exactly and leave the cross between them.
        const double gap = 5, w = (PageW - gap) / 2, h = (PageH - gap) / 2;
        Recipe& r = add("prints filling the glass", "filled",
                        {P(w / 2, h / 2, w, h), P(w + gap + w / 2, h / 2, w, h), with(P(w / 2, h + gap + h / 2, w, h), Pattern::Night),
                         P(w + gap + w / 2, h + gap + h / 2, w, h)});
        r.page = white;
        r.dpi = 150;
    }
    // A copy scaled down that still states the scanner's resolution.
    {
        Recipe& r = add("stale resolution", "stale", album[2]);
        // The page is 826 pixels wide, which at the stated 600 dpi would be about 35 mm instead of
        // 210.
        r.dpi = 100, r.statedDpi = 600;
    }
    return all;
}

}  // namespace

// The distinct situations in the order in which they first appear, so a report can follow the
// catalogue. Nothing is rendered for this.
std::vector<std::string> Situations() {
    std::vector<std::string> names;
    for (const Recipe& r : Recipes())
        if (std::find(names.begin(), names.end(), r.situation) == names.end()) names.push_back(r.situation);
    return names;
}

// Renders the recipes whose name contains `only`, or all of them if it is empty. The match is on
// the name, not the situation: "touching" picks touching_0 but not columns_0, whose situation is
// "touching columns".
std::vector<SetScan> MakeSet(const std::string& only, uint32_t variant) {
    std::vector<SetScan> set;
    // Variants start 7919 seeds apart (1, 7920, ...), far more than the catalogue has entries, so
    // neighbouring variants do not share a scan seed.
    uint32_t seed = 1 + variant * 7919U;
    for (const Recipe& r : Recipes()) {
        // Advances for skipped recipes too; counting only the chosen ones would change a scan's
        // pixels with the filter.
        const uint32_t s = seed++;  // the same scan whatever is picked
        if (only.empty() || r.name.find(only) != std::string::npos) set.push_back(Render(r, s));
    }
    return set;
}

// Adds up counts alone, so results can be summed in any order. For each scan from JudgeOne, prints
// equals cut + reviewed + missed, and the sums keep that; junk stands outside it.
void Tally::Add(const Tally& t) {
    scans += t.scans, reviewedScans += t.reviewedScans, damagedDone += t.damagedDone;
    prints += t.prints, cut += t.cut, reviewed += t.reviewed, missed += t.missed, junk += t.junk;
}

// The shared area divided by the area covered by either rectangle: 1 for equal rectangles, 0 for
// separate ones. Two 100 × 100 boxes shifted by 5 pixels give 9500 / 10500 = 0.905.
double IoU(const Rect& a, const Rect& b) {
    // A negative difference means the rectangles do not meet on this axis. Without the 0, two
    // negative sides would multiply to a positive area.
    const double iw = std::max(0, std::min(a.right, b.right) - std::max(a.left, b.left));
    const double ih = std::max(0, std::min(a.bottom, b.bottom) - std::max(a.top, b.top));
    const double inter = iw * ih;
    const double uni = double(a.right - a.left) * (a.bottom - a.top) + double(b.right - b.left) * (b.bottom - b.top) - inter;
    // Two empty rectangles have no area to divide by and count as not matching.
    return uni > 0 ? inter / uni : 0.0;
}

// Runs one scan through a real file, so compression and the stated resolution affect the verdict
// as they would for a user's scan. The outcome is either a scan held for review, with all its
// prints counted as reviewed, or a finished one whose boxes are matched against the true prints.
// `detail` may be null; otherwise lines are appended to it.
Tally JudgeOne(const SetScan& scan, const std::string& folder, std::string* detail) {
    Tally t;
    t.scans = 1;
    t.prints = int(scan.prints.size());
    const std::string path = folder + "/" + scan.name;
    platform::ImageMetadata meta;
    meta.dpiX = meta.dpiY = scan.dpi;
    std::string why;
    const bool written = scan.jpeg ? platform::WriteJpeg(*scan.pixels, platform::ReplacingSink(path), 90, &why, &meta)
                                   : platform::WritePng(*scan.pixels, platform::ReplacingSink(path), 1, &why, &meta);
    // Keeps the first 55 percent of the file's bytes, so the header survives and the image data
    // breaks off partway.
    if (written && scan.cutOff) {
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size() * 55 / 100));
    }
    platform::ImageMetadata read;
    platform::PixelBufferPtr pixels =
        written ? ReadScanFile(path, scan.jpeg ? ScanKind::Jpeg : ScanKind::Png, &why, nullptr, &read) : nullptr;
    if (!pixels) {
        // Unreadable: the scan stays in Input/ with its reason.
        t.reviewedScans = 1, t.reviewed = t.prints;
        return t;
    }
    BatchOptions options;
    // Uses default options and the metadata read back from the file, not the values in `scan`, so
    // the judgement sees what the file says.
    const ScanVerdict v = JudgeReadScan(*pixels, read, options);
    const bool done = v.concerns.empty();
    // Setting the variable to any value prints the boxes to stderr. This comes before the review
    // check, so boxes of scans held back are shown too.
    if (std::getenv("SCAN_SET_BOXES"))
        for (const PhotoBox& b : v.boxes)
            std::fprintf(stderr, "%s: box %d,%d %dx%d\n", scan.name.c_str(), b.left, b.top, b.right - b.left, b.bottom - b.top);
    // One concern holds back the whole scan, so its boxes are not compared and it adds nothing to
    // cut, missed or junk.
    if (!done) {
        t.reviewedScans = 1, t.reviewed = t.prints;
        if (detail) *detail += "  " + scan.name + ": review: " + v.Reason() + "\n";
        return t;
    }
    // A scan that was read with damage and still passed without a concern; it is counted in
    // addition to the matching below.
    if (read.damagedFromRow >= 0) t.damagedDone = 1;
    // Marks the boxes already matched, so that one box cannot count for two prints; those left
    // unmarked at the end are junk.
    std::vector<bool> used(v.boxes.size(), false);
    for (size_t p = 0; p < scan.prints.size(); ++p) {
        bool found = false;
        for (size_t b = 0; b < v.boxes.size() && !found; ++b) {
            const PhotoBox& box = v.boxes[b];
            // The first free box with an overlap of at least 0.9 is taken. For a 100 × 100 print a
            // shift of 5 pixels still passes (0.905), while 6 gives 9400 / 10600 = 0.887 and
            // fails. Such a box then counts twice against the result: the print as missed and the
            // box as junk.
            if (!used[b] && IoU(scan.prints[p], Rect{box.left, box.top, box.right, box.bottom}) >= 0.9) used[b] = found = true;
        }
        if (found) {
            ++t.cut;
        } else {
            ++t.missed;
            if (detail) {
                const Rect& r = scan.prints[p];
                *detail += "  " + scan.name + ": print at " + std::to_string(r.left) + "," + std::to_string(r.top) + " " +
                           std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top) + " silently missed\n";
            }
        }
    }
    // Runs after all prints have had their turn, since a box skipped by one print may still match
    // a later one.
    for (size_t b = 0; b < v.boxes.size(); ++b)
        if (!used[b]) {
            ++t.junk;
            if (detail) {
                const PhotoBox& x = v.boxes[b];
                *detail += "  " + scan.name + ": junk photo " + std::to_string(x.left) + "," + std::to_string(x.top) + " " +
                           std::to_string(x.right - x.left) + "x" + std::to_string(x.bottom - x.top) + "\n";
            }
        }
    return t;
}

}  // namespace scanset
