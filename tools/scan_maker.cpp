/*
 * Draws test pictures and scans by arithmetic alone, so the same arguments give the same pixels on
 * every run, and turns, fades or greys real photographs for the same use. Pixel functions give the
 * colour at one point of a picture, and the scan makers lay a noisy page first and then paint
 * prints over it in list order, later ones covering earlier ones. No state is kept between calls:
 * all variety comes from hashing seeds and coordinates. Because a tilted print's colours can be
 * worked out again at any point, a photo cut from a scan can be measured against the print it came
 * from.
 */
#include "tools/scan_maker.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/codecs.h"

namespace scanmaker {

// Each step can be undone (a shift folded in by xor, or an odd multiplier), so different inputs
// never share a result. Zero stays zero.
uint32_t Hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

namespace {

int Clamp(int v, int lo, int hi) { return std::min(hi, std::max(lo, v)); }

}  // namespace

// The colour depends on the seed, the size and the position inside the picture, not on where the
// picture lies on the page. Changing any constant here changes every generated scan that holds
// such a picture.
uint32_t PhotoPixel(const Photo& p, int x, int y) {
    const uint32_t h = Hash(p.seed);
    // Two dark-ish end colours of a vertical gradient, a "sun" disc off the
    // centre so that every turn of the picture looks different, and texture.
    const int r1 = 20 + int(h % 120), g1 = 40 + int((h >> 8) % 120), b1 = 60 + int((h >> 16) % 120);
    const int r2 = 150 - r1 / 2, g2 = 30 + int((h >> 24) % 100), b2 = 170 - b1 / 3;
    // Runs from 0 on the top row to 256 on the last, so the lower end colour is fully reached; a
    // picture one row high would otherwise divide by zero.
    const int t = p.height > 1 ? y * 256 / (p.height - 1) : 0;
    int r = r1 + (r2 - r1) * t / 256, g = g1 + (g2 - g1) * t / 256, b = b1 + (b2 - b1) * t / 256;
    // The disc's centre stays left of the middle and above it, whatever the seed: at width 280 it
    // lies between column 70 and 70 + 60 = 130, short of 140.
    const int cx = p.width / 4 + int(h % 7) * p.width / 28, cy = p.height / 3;
    const int rad = std::max(2, std::min(p.width, p.height) / 6);
    const int dx = x - cx, dy = y - cy;
    // 64-bit products, as squared distances in a very large picture could overflow an int.
    if (int64_t(dx) * dx + int64_t(dy) * dy <= int64_t(rad) * rad) {
        r = 185, g = 160, b = 40;
    } else if (y > p.height * 2 / 3 && x % 97 < 30) {
        r = r / 2, g = g / 2 + 30, b = b / 3;  // "trees"
    }
    // One offset from -10 to 10 for all three channels, so the grain changes brightness and hardly
    // the hue. The clamp after it keeps every channel within 10 to 190, darker than a light page.
    const int tex = int(Hash(uint32_t(x) * 73856093U ^ uint32_t(y) * 19349663U ^ p.seed) % 21) - 10;
    r = Clamp(r + tex, 10, 190), g = Clamp(g + tex, 10, 190), b = Clamp(b + tex, 10, 190);
    return 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
}

// Gives null if the buffer cannot be made. Photos may hang over the page's edges and may overlap.
platform::PixelBufferPtr MakeScan(int width, int height, platform::Layout layout,
                                  const std::vector<Photo>& photos, const Background& bg) {
    platform::PixelBufferPtr scan = platform::CreatePixelBuffer(width, height, layout);
    if (!scan) return nullptr;
    for (int y = 0; y < height; ++y) {
        // Each row starts its own noise sequence, so a pixel's noise does not depend on the page's
        // width. The added constant keeps row 0 from starting at zero, a state the xorshift below
        // could never leave.
        uint32_t state = Hash(uint32_t(y) + 0x9e3779b9U);
        for (int x = 0; x < width; ++x) {
            state ^= state << 13, state ^= state >> 17, state ^= state << 5;
            const int span = 2 * bg.noise + 1;
            // A noise of 3 gives a span of 7 and offsets from -3 to 3, added alike to the three
            // channels.
            const int n = bg.noise ? int(state % uint32_t(span)) - bg.noise : 0;
            const uint32_t argb = 0xFF000000u | uint32_t(Clamp(bg.r + n, 0, 255)) << 16 |
                                  uint32_t(Clamp(bg.g + n, 0, 255)) << 8 | uint32_t(Clamp(bg.b + n, 0, 255));
            platform::WriteArgb(*scan, x, y, argb);
        }
    }
    for (const Photo& p : photos) {
        // Only the drawn range is clipped, not the picture: with left at -5, page column 0 shows
        // the picture's column 5.
        const int x0 = std::max(0, p.left), x1 = std::min(width, p.left + p.width);
        const int y0 = std::max(0, p.top), y1 = std::min(height, p.top + p.height);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) platform::WriteArgb(*scan, x, y, PhotoPixel(p, x - p.left, y - p.top));
    }
    return scan;
}

namespace {

// The clamp lets the patterns below overshoot freely; a negative or too large value would spill
// into the neighbouring channels' bits.
uint32_t Rgb(int r, int g, int b) {
    return 0xFF000000u | uint32_t(Clamp(r, 0, 255)) << 16 | uint32_t(Clamp(g, 0, 255)) << 8 | uint32_t(Clamp(b, 0, 255));
}

// The picture's patterns other than its shapes, at (x, y) of a picture w × h.
uint32_t PatternPixel(TiltedPrint::Pattern pattern, int x, int y, int w, int h, uint32_t seed) {
    const uint32_t n = Hash(uint32_t(x) * 2654435761U ^ uint32_t(y) * 40503U ^ seed);
    using P = TiltedPrint::Pattern;
    switch (pattern) {
        case P::Noise: {
            const int v = 40 + int(n % 200);  // every pixel its own: grain, gravel, foliage
            return Rgb(v, v - 10 + int(n >> 8) % 20, v / 2 + int(n >> 16) % 60);
        }
        case P::Stripes: {
            // The period is 3 to 7 columns, of which half, rounded down, are dark: 1 of 3, or 3 of
            // 7. Adding y / 3 moves the stripes one column every three rows, so they slant.
            const int period = 3 + int(seed % 5);  // a fabric, a fence, corduroy
            const bool dark = (x + y / 3) % period < period / 2;
            return dark ? Rgb(60 + int(n % 20), 50, 90) : Rgb(200 + int(n % 20), 190, 140);
        }
        case P::Stars: {
            if (n % 97 == 0) return Rgb(240, 240, 230);
            return Rgb(8 + int(n % 8), 10 + int(n % 8), 24 + int(n % 8));
        }
        case P::Night: {
            const int v = 12 + int(n % 14) + (y > h * 2 / 3 && x % 53 < 6 ? 90 : 0);  // a few lit windows
            return Rgb(v + 6, v, v + 14);
        }
        case P::Dusk: {
            // A wood at dusk: dark leaves close to a black page's colour,
            // lit here and there in small patches.
            const uint32_t cell = Hash(uint32_t(x / 6) * 2654435761U ^ uint32_t(y / 6) * 40503U ^ seed);
            // The hash is shared by a block of 6 × 6 pixels, so about one block in three is lit as
            // a whole.
            if (cell % 3 == 0) return Rgb(120 + int(n % 30), 140, 90);
            return Rgb(32 + int(n % 10), 38 + int(n % 10), 30);
        }
        case P::Portrait: {
            // A pale backdrop, a head and shoulders in the middle.
            const int cx = w / 2, hy = h * 2 / 5, rx = w / 4, ry = h / 5;
            // An ellipse round (cx, hy). At height 500 its centre is row 200 and its half height
            // 100, so the head ends at row 300, just where the shoulders begin.
            const double e = double(x - cx) * (x - cx) / (double(rx) * rx) + double(y - hy) * (y - hy) / (double(ry) * ry);
            if (e <= 1) return Rgb(205 + int(n % 10), 160, 130);
            if (y > h * 3 / 5 && std::abs(x - cx) < w * 2 / 5) return Rgb(40, 45, 70 + int(n % 10));
            return Rgb(236 + int(n % 6), 238 + int(n % 6), 240);
        }
        default: return 0;
    }
}

}  // namespace

// Takes a point in the print's own unturned frame, from its top left corner. Points beyond the
// paper also get the border's colour; whether there is paper at all is for OnPaper to say.
uint32_t TiltedPrintPixel(const TiltedPrint& t, double u, double v) {
    const int m = t.margin;
    if (u < m || v < m || u >= t.width - m || v >= t.height - m - t.extraBottom) return 0xFFFAFAF7;  // the white border
    const Photo picture{0, 0, t.width - 2 * m, t.height - 2 * m - t.extraBottom, t.seed};
    const int pu = int(u) - m, pv = int(v) - m;
    using P = TiltedPrint::Pattern;
    // These patterns fill the whole picture, so the pale corner and the sky below apply only to
    // Picture and WhiteObject.
    if (t.pattern != P::Picture && t.pattern != P::WhiteObject)
        return PatternPixel(t.pattern, pu, pv, picture.width, picture.height, t.seed);
    if (t.pattern == P::WhiteObject) {
        // A white cup or tissue: a pale patch well inside the picture.
        const int cx = picture.width * 3 / 5, cy = picture.height / 2;
        const int rx = picture.width / 6, ry = picture.height / 5;
        if (std::abs(pu - cx) < rx && std::abs(pv - cy) < ry) return Rgb(246, 246, 242);
    }
    // A percentage of each side, at the bottom right: 20 in a picture 600 wide starts at column
    // 480. Tested before the sky, so it wins where the two meet.
    if (t.paleCorner > 0 && pu >= picture.width * (100 - t.paleCorner) / 100 &&
        pv >= picture.height * (100 - t.paleCorner) / 100)
        return Rgb(247, 247, 244);
    if (t.sky > 0 && pv < picture.height * t.sky / 100) {
        // Pale blue sky with a little grain, lighter towards the top.
        const int lift = 6 - 6 * pv / std::max(1, picture.height * t.sky / 100);
        const int grain = int(Hash(uint32_t(u) * 2654435761U ^ uint32_t(v) * 40503U ^ t.seed) % 5) - 2;
        return 0xFF000000u | uint32_t(Clamp(244 + lift + grain, 0, 255)) << 16 |
               uint32_t(Clamp(246 + lift + grain, 0, 255)) << 8 | uint32_t(Clamp(250 + grain, 0, 255));
    }
    return PhotoPixel(picture, pu, pv);
}

namespace {

// Whether (u, v) of the print's upright frame is paper: inside its outline,
// less what its rounded or deckled corners, its tear and its keystone take.
bool OnPaper(const TiltedPrint& t, double u, double v, double* pu) {
    // Keystone: the bottom narrower than the top, about the vertical centre line.
    double uu = u;
    if (t.keystone > 0) {
        // With a keystone of 0.1 the scale at the bottom is 0.9, so a point 90 pixels from the
        // centre line reads the print 100 pixels from it. The widened value is handed back through
        // pu, so that the picture narrows with its paper.
        const double scale = 1.0 - t.keystone * (v / t.height);
        uu = (u - t.width / 2.0) / scale + t.width / 2.0;
    }
    *pu = uu;
    if (uu < 0 || v < 0 || uu >= t.width || v >= t.height) return false;
    // The tear starts 30 % down the right edge and takes one more pixel every ten rows: 70 pixels
    // at the foot of a print 1000 high.
    if (t.torn && uu > t.width - (v - 0.3 * t.height) * 0.1 && v > 0.3 * t.height) return false;
    if (t.rounded > 0) {
        const double r = t.rounded;
        const double cx = uu < r ? r : uu > t.width - r ? t.width - r : uu;
        const double cy = v < r ? r : v > t.height - r ? t.height - r : v;
        // (cx, cy) is the nearest point of the outline shrunk by r, so only the corners can fail.
        // With r 20, the point (5, 5) is 15 off both ways, and 450 > 400 cuts it.
        if ((uu - cx) * (uu - cx) + (v - cy) * (v - cy) > r * r) return false;
    }
    if (t.deckled) {
        // Waves a couple of millimetres long and a fraction of one deep.
        const double depth = std::max(2.0, std::min(t.width, t.height) / 150.0);
        const double wave = std::max(6.0, std::min(t.width, t.height) / 40.0);
        auto cut = [&](double along) { return depth * (0.5 + 0.5 * std::sin(along * 6.2831853 / wave)); };
        // Each edge reads the wave at another phase, so that opposite edges do not match. On a 900
        // × 600 print the cut is at most 4 pixels, repeating every 15.
        if (uu < cut(v) || t.width - uu < cut(v + wave / 3) || v < cut(uu + wave / 5) || t.height - v < cut(uu)) return false;
    }
    return true;
}

}  // namespace

// The order matters: page, lid shadow, `under`, then each print with its own shadow, and dust over
// everything. Gives null if the page cannot be made.
platform::PixelBufferPtr MakeTiltedScan(int width, int height, platform::Layout layout,
                                        const std::vector<TiltedPrint>& prints, const Background& bg,
                                        const PageFaults& faults) {
    platform::PixelBufferPtr scan = MakeScan(width, height, layout, {}, bg);
    if (!scan) return nullptr;
    if (faults.lidShadow)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < std::min(60, width); ++x) {
                const uint32_t p = platform::ReadArgb(*scan, x, y);
                const int dark = (60 - x) * 90 / 60;  // up to 90 levels darker at the very edge
                const int r = Clamp(int(p >> 16 & 255) - dark, 0, 255), g = Clamp(int(p >> 8 & 255) - dark, 0, 255),
                          b = Clamp(int(p & 255) - dark, 0, 255);
                platform::WriteArgb(*scan, x, y, 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b));
            }
    // Called when the page is ready but still bare, so the prints cover whatever it draws.
    if (faults.under) faults.under(*scan);
    for (const TiltedPrint& t : prints) {
        if (t.shadow > 0) {
            // The shadow first: a band along the right and bottom edges,
            // drawn as the print moved by `shadow` pixels, darkening the page.
            const double a = t.angle * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
            // Half the diagonal reaches the corners at any angle, so this square holds the whole
            // turned print; the shift is added for the shadow's own reach.
            const double half = 0.5 * std::hypot(t.width, t.height) + 2 + t.shadow;
            const int x0 = std::max(0, int(t.cx - half)), x1 = std::min(width - 1, int(t.cx + half));
            const int y0 = std::max(0, int(t.cy - half)), y1 = std::min(height - 1, int(t.cy + half));
            for (int y = y0; y <= y1; ++y)
                for (int x = x0; x <= x1; ++x) {
                    // The shift is taken off in page coordinates, so the shadow falls right and
                    // down however the print is turned. All of the moved outline is darkened,
                    // earlier prints included, and the paper painted next leaves only the band
                    // showing.
                    const double px = x - t.cx - t.shadow, py = y - t.cy - t.shadow;
                    const double u = px * c + py * s + t.width / 2.0, v = -px * s + py * c + t.height / 2.0;
                    double pu = u;
                    if (!OnPaper(t, u, v, &pu)) continue;
                    const uint32_t p = platform::ReadArgb(*scan, x, y);
                    platform::WriteArgb(*scan, x, y, Rgb(int(p >> 16 & 255) * 3 / 4, int(p >> 8 & 255) * 3 / 4, int(p & 255) * 3 / 4));
                }
        }
        const double a = t.angle * 3.14159265358979323846 / 180.0, c = std::cos(a), s = std::sin(a);
        const double half = 0.5 * std::hypot(t.width, t.height) + 2;
        const int x0 = std::max(0, int(t.cx - half)), x1 = std::min(width - 1, int(t.cx + half));
        const int y0 = std::max(0, int(t.cy - half)), y1 = std::min(height - 1, int(t.cy + half));
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                int inside = 0, r = 0, g = 0, b = 0;
                for (int sy = 0; sy < 4; ++sy)
                    for (int sx = 0; sx < 4; ++sx) {
                        // Sixteen points a pixel, at -0.375, -0.125, 0.125 and 0.375 from its
                        // centre each way, to smooth the turned edges.
                        const double px = x + (sx + 0.5) / 4 - 0.5 - t.cx, py = y + (sy + 0.5) / 4 - 0.5 - t.cy;
                        // Back into the print's own frame: turned against its angle.
                        const double u = px * c + py * s + t.width / 2.0, v = -px * s + py * c + t.height / 2.0;
                        double pu = u;
                        if (!OnPaper(t, u, v, &pu)) continue;
                        // Reads at pu, not u: with a keystone the two differ, and u would leave
                        // the picture unsqueezed on narrowed paper.
                        const uint32_t p = TiltedPrintPixel(t, pu, v);
                        r += int(p >> 16 & 255), g += int(p >> 8 & 255), b += int(p & 255), ++inside;
                    }
                if (!inside) continue;
                const uint32_t page = platform::ReadArgb(*scan, x, y);
                const int out = 16 - inside;
                // Points off the paper count as what is already there: 4 points of 250 over a page
                // of 50 give (1000 + 12 × 50) / 16 = 100.
                r = (r + out * int(page >> 16 & 255)) / 16, g = (g + out * int(page >> 8 & 255)) / 16,
                b = (b + out * int(page & 255)) / 16;
                platform::WriteArgb(*scan, x, y, 0xFF000000u | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b));
            }
    }
    for (int k = 0; k < faults.dust; ++k) {
        // Places follow from the speck's number and the page's size alone, so raising the count
        // keeps the earlier specks where they were.
        const uint32_t h = Hash(uint32_t(k) * 2654435761U + 17);
        const int x = int(h % uint32_t(width)), y = int((h >> 12) % uint32_t(height)), size = 1 + int(h >> 28) % 3;
        for (int dy = 0; dy < size && y + dy < height; ++dy)
            for (int dx = 0; dx < size && x + dx < width; ++dx) platform::WriteArgb(*scan, x + dx, y + dy, 0xFF303030);
    }
    return scan;
}

// The photo must be upright and straight, its pixel (0, 0) lying `inset` pixels in from the
// print's left and top. The result is the mean difference per channel, in levels of 0 to 255. A
// band of 20 pixels at each edge is left out, so a photo of 40 or fewer on a side has nothing to
// compare and gives 0. `step` must be positive.
double MeanDifferenceFromPrint(const platform::PixelBuffer& photo, const TiltedPrint& print, double inset, int step) {
    double error = 0;
    int n = 0;
    for (int y = 20; y < photo.height - 20; y += step)
        for (int x = 20; x < photo.width - 20; x += step) {
            const uint32_t got = platform::ReadArgb(photo, x, y);
            const uint32_t want = TiltedPrintPixel(print, x + inset, y + inset);
            for (int shift : {16, 8, 0}) error += std::abs(int(got >> shift & 255) - int(want >> shift & 255));
            n += 3;
        }
    return n ? error / n : 0.0;
}

std::vector<Photo> FourPhotos(int width, int height) {
    // Two columns and two rows, each photo 42 % × 30 % of the page: together
    // about half of it.
    const int pw = width * 42 / 100, ph = height * 30 / 100;
    // On a 1654 × 2339 page the photos are 694 × 701 and the margins 82 and 187, leaving 102
    // columns between the upper two. The small offsets below keep rows and columns from lining up.
    const int gx = width * 5 / 100, gy = height * 8 / 100;
    return {
        {gx, gy, pw, ph, 11},
        {width - gx - pw, gy + height / 40, pw, ph, 22},
        {gx + width / 50, height - gy - ph, pw, ph, 33},
        {width - gx - pw, height - gy - ph - height / 50, pw, ph, 44},
    };
}

// The orientation tells which way the photo's top points on the page: 1 up, 2 right, 3 down, 4
// left; other values lie as 1. Only the right and bottom are clipped, so left and top must not be
// negative. The box is filled in only on success, its right and bottom just past the last pixel.
platform::PixelBufferPtr LayPhoto(const platform::PixelBuffer& photo, int orientation, int width, int height, int left,
                                  int top, int box[4]) {
    const bool swap = orientation == 2 || orientation == 4;
    const int w = swap ? photo.height : photo.width, h = swap ? photo.width : photo.height;
    platform::PixelBufferPtr page = MakeScan(width, height, platform::Layout::Rgb, {}, Background{});
    if (!page) return nullptr;
    for (int y = 0; y < h && top + y < height; ++y)
        for (int x = 0; x < w && left + x < width; ++x) {
            // The laid pixel (x, y) shows the upright pixel (sx, sy).
            int sx = x, sy = y;
            // For 2, the upright row 0 is met at x = photo.height - 1, the right edge; for 4 it is
            // met at x = 0, the left one.
            if (orientation == 2) sx = y, sy = photo.height - 1 - x;
            else if (orientation == 3) sx = photo.width - 1 - x, sy = photo.height - 1 - y;
            else if (orientation == 4) sx = photo.width - 1 - y, sy = x;
            const uint32_t p = platform::ReadArgb(photo, sx, sy);
            uint8_t* d = page->Row(top + y) + size_t(left + x) * 3;
            d[0] = uint8_t(p >> 16), d[1] = uint8_t(p >> 8), d[2] = uint8_t(p);
        }
    box[0] = left, box[1] = top, box[2] = std::min(width, left + w), box[3] = std::min(height, top + h);
    return page;
}

// Six parts photo to four parts yellowish cast, so contrast shrinks as well: black becomes 94, 86,
// 64 and white 247, 239, 217.
platform::PixelBufferPtr FadedCopy(const platform::PixelBuffer& photo) {
    const int cast[3] = {235, 215, 160};
    platform::PixelBufferPtr out = platform::CreatePixelBuffer(photo.width, photo.height, platform::Layout::Rgb);
    for (int y = 0; y < photo.height; ++y)
        for (int x = 0; x < photo.width; ++x) {
            const uint32_t c = platform::ReadArgb(photo, x, y);
            uint8_t* d = out->Row(y) + size_t(x) * 3;
            for (int k = 0; k < 3; ++k) d[k] = uint8_t((int((c >> (16 - 8 * k)) & 255) * 6 + cast[k] * 4) / 10);
        }
    return out;
}

platform::PixelBufferPtr GreyCopy(const platform::PixelBuffer& photo) {
    platform::PixelBufferPtr out = platform::CreatePixelBuffer(photo.width, photo.height, platform::Layout::Rgb);
    for (int y = 0; y < photo.height; ++y)
        for (int x = 0; x < photo.width; ++x) {
            const uint32_t c = platform::ReadArgb(photo, x, y);
            // The usual luma weights, summing to 1000 so that white stays 255; pure blue becomes
            // 29. The copy keeps three equal channels.
            const int v = (299 * int((c >> 16) & 255) + 587 * int((c >> 8) & 255) + 114 * int(c & 255)) / 1000;
            uint8_t* d = out->Row(y) + size_t(x) * 3;
            d[0] = d[1] = d[2] = uint8_t(v);
        }
    return out;
}

platform::PixelBufferPtr ReadPhoto(const std::string& path, std::string* why) {
    // Goes by the name's ending, in small letters only; any other name is read as JPEG. The length
    // test keeps the subtraction from wrapping on short names.
    const bool png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
    return png ? platform::ReadPng(path, why) : platform::ReadJpeg(path, why);
}

}  // namespace scanmaker
