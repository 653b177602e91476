// A print is a rectangle of paper: its edges found from the paper's step and
// its shadow, whatever its picture does near them; one box per print however
// fine its texture or pale a thing inside it; and the real scans' totals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "batch/batch.h"
#include "batch/judge.h"
#include "detect/paper.h"
#include "intake/intake.h"
#include "tests/support.h"
#include "tools/scan_maker.h"
#include "tools/scan_set.h"

namespace {

using platform::Layout;
using platform::PixelBufferPtr;
using Pattern = scanmaker::TiltedPrint::Pattern;

// Bounds needs this because tilts are kept in degrees while std::cos and std::sin take radians.
constexpr double kPi = 3.14159265358979323846;

// A print in millimetres on a page of 190 × 250 mm.
struct MmPrint {
    // cx and cy are the print's centre, not its corner, and w and h its size before turning. The
    // angle is in degrees and may be negative.
    double cx, cy, w, h, angle = 0;
    Pattern pattern = Pattern::Picture;
    // border, extraBottom, shadow and rounded are millimetres and get scaled with the resolution.
    // keystone is a ratio and passes through unscaled, so it means the same at 150 and 300 dpi.
    double border = 0, extraBottom = 0, shadow = 0, rounded = 0, keystone = 0;
    bool deckled = false;
    int sky = 0;         // percent of the picture's height
    int paleCorner = 0;  // percent of the picture's width and height, white at its bottom right
};

struct Page {
    const char* what;
    int dpi;
    scanmaker::Background colour;
    std::vector<MmPrint> prints;
    // Painted over the laid scan (pixels per millimetre given).
    void (*paint)(platform::PixelBuffer& scan, double ppm) = nullptr;
};

// The upright box round a turned rectangle, in pixels: each half side adds up what the width and
// the height contribute along that axis. An 89 × 64 mm print turned 15 degrees spans about 102.5 ×
// 84.9 mm. Keystone, rounding and deckling are left out, so the caller must allow for a small
// mismatch.
scanset::Rect Bounds(const MmPrint& p, double ppm) {
    const double a = p.angle * kPi / 180.0;
    // The absolute values keep the spans positive for prints turned the other way.
    const double hw = (p.w * std::fabs(std::cos(a)) + p.h * std::fabs(std::sin(a))) / 2 * ppm;
    const double hh = (p.w * std::fabs(std::sin(a)) + p.h * std::fabs(std::cos(a))) / 2 * ppm;
    return scanset::Rect{int(std::lround(p.cx * ppm - hw)), int(std::lround(p.cy * ppm - hh)),
                         int(std::lround(p.cx * ppm + hw)), int(std::lround(p.cy * ppm + hh))};
}

// The page's prints laid on it, as a scanner would show them.
PixelBufferPtr LayPage(const Page& page) {
    const double ppm = page.dpi / 25.4;
    std::vector<scanmaker::TiltedPrint> prints;
    for (size_t k = 0; k < page.prints.size(); ++k) {
        const MmPrint& p = page.prints[k];
        scanmaker::TiltedPrint t{p.cx * ppm, p.cy * ppm, int(p.w * ppm), int(p.h * ppm), p.angle, uint32_t(31 + k)};
        t.pattern = p.pattern;
        t.margin = int(p.border * ppm);
        t.extraBottom = int(p.extraBottom * ppm);
        t.shadow = int(std::lround(p.shadow * ppm));
        t.rounded = int(p.rounded * ppm);
        t.keystone = p.keystone;
        t.deckled = p.deckled;
        t.sky = p.sky;
        t.paleCorner = p.paleCorner;
        prints.push_back(t);
    }
    PixelBufferPtr scan =
        scanmaker::MakeTiltedScan(int(190 * ppm), int(250 * ppm), Layout::Rgb, prints, page.colour, scanmaker::PageFaults{});
    if (scan && page.paint) page.paint(*scan, ppm);
    return scan;
}

// Judged as the unattended mode judges a scan: every print's box right and
// nothing kept for review.
void ExpectCut(const Page& page) {
    SCOPED_TRACE(std::string(page.what) + " at " + std::to_string(page.dpi) + " dpi");
    const double ppm = page.dpi / 25.4;
    PixelBufferPtr scan = LayPage(page);
    ASSERT_TRUE(scan);
    VerdictInput in;
    in.background = Background{page.colour.r, page.colour.g, page.colour.b};
    in.dpi = page.dpi;
    const ScanVerdict v = JudgeScan(*scan, in);
    std::string boxes;
    for (const PhotoBox& b : v.boxes)
        boxes += " [" + std::to_string(b.left) + "," + std::to_string(b.top) + " " + std::to_string(b.right - b.left) + "x" +
                 std::to_string(b.bottom - b.top) + "]";
    SCOPED_TRACE("boxes:" + boxes);
    EXPECT_TRUE(v.concerns.empty()) << v.Reason();
    ASSERT_EQ(v.boxes.size(), page.prints.size());
    // Each box as laid: the judgement measures where a print lies, not its turn.
    for (const PhotoBox& b : v.boxes) EXPECT_EQ(b.orientation, 1);
    for (const MmPrint& p : page.prints) {
        const scanset::Rect want = Bounds(p, ppm);
        double best = 0;
        for (const PhotoBox& b : v.boxes) best = std::max(best, scanset::IoU(want, scanset::Rect{b.left, b.top, b.right, b.bottom}));
        EXPECT_GE(best, 0.9) << "print at " << want.left << "," << want.top << " " << want.right - want.left << "x"
                             << want.bottom - want.top;
    }
}

const scanmaker::Background kWhite{250, 250, 248, 2};
const scanmaker::Background kLid{238, 236, 230, 3};
const scanmaker::Background kBlack{14, 14, 16, 3};

MmPrint Print(double cx, double cy, double w, double h, double angle = 0) {
    MmPrint p{cx, cy, w, h};
    p.angle = angle;
    return p;
}

}  // namespace

TEST(Paper, AStraightStepAlongASideIsThePapersEdgeAndAPicturesOutlineIsNot) {
    const int dpi = 100, w = 400, h = 300;
    scanmaker::Background page = kWhite;
    // Without noise, the steps measured below come from the print and the disc, not from grain in
    // the page.
    page.noise = 0;
    // A print lying a degree off square (its edge wanders a couple of
    // pixels along the side), and beside it a round picture on the page.
    PixelBufferPtr scan = scanmaker::MakeTiltedScan(w, h, Layout::Rgb, {{120, 150, 160, 200, 1.0, 5}}, page);
    for (int y = 0; y < h; ++y)
        for (int x = 250; x < w; ++x)
            if ((x - 320) * (x - 320) + (y - 150) * (y - 150) < 60 * 60) platform::WriteArgb(*scan, x, y, 0xFF305070);
    // The print's box is given square, 40 to 200 by 50 to 250, though its 200-pixel side drifts
    // about 3.5 pixels at one degree; the edge must still count as straight. The disc has radius
    // 60 round (320, 150), so its box touches the outline only near the middle of each side, and
    // the share there must stay below the threshold.
    for (int side = 0; side < 4; ++side) {
        EXPECT_GE(PaperEdgeShare(*scan, 40, 50, 200, 250, side, dpi), PaperEdgeHolds) << "print side " << side;
        EXPECT_LT(PaperEdgeShare(*scan, 260, 90, 380, 210, side, dpi), PaperEdgeHolds) << "disc side " << side;
    }
}

// A white border's shadow beyond a picture's side is found behind a hair
// lying across the border; between two streaks of a sleeve's glare on a
// sheet, the sheet itself is darker than what lies either side of it, and
// is no shadow.
TEST(Paper, ABordersShadowIsFoundBehindAHairAndNotBetweenStreaksOfGlare) {
    const int dpi = 100;
    auto fill = [](platform::PixelBuffer& scan, int x0, int y0, int x1, int y1, uint32_t argb) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) platform::WriteArgb(scan, x, y, argb);
    };
    {
        PixelBufferPtr scan = platform::CreatePixelBuffer(300, 200, Layout::Rgb);
        ASSERT_TRUE(scan);
        fill(*scan, 0, 0, 300, 200, 0xFFFAFAFA);
        fill(*scan, 50, 40, 250, 120, 0xFF505050);   // the picture
        fill(*scan, 40, 140, 260, 142, 0xFFC0C0C0);  // the paper's edge 20 px below it, in shadow
        // A hair from the picture's edge across the border and the shadow,
        // nearer than the shadow along half the side.
        for (int x = 110; x < 230; ++x) {
            const int y = 121 + (x - 110) * 30 / 120;
            fill(*scan, x, y, x + 1, y + 2, 0xFF303030);
        }
        const int d = ShadowBeyond(*scan, 50, 40, 250, 120, 1, dpi, 22.0, {});
        EXPECT_NEAR(d, 21, 2);
    }
    {
        const uint32_t cream = 0xFFE7D9C2;  // 231, 217, 194
        PixelBufferPtr scan = platform::CreatePixelBuffer(300, 200, Layout::Rgb);
        ASSERT_TRUE(scan);
        fill(*scan, 0, 0, 300, 200, cream);
        fill(*scan, 50, 40, 150, 160, 0xFF604070);
        fill(*scan, 160, 40, 164, 160, 0xFFFAF8F5);  // two streaks of glare along the print's right side
        fill(*scan, 171, 40, 175, 160, 0xFFFAF8F5);
        EXPECT_NE(ShadowBeyond(*scan, 50, 40, 150, 160, 3, dpi, 22.0, {}), NoShadow)
            << "the sheet between the streaks dips below them";
        EXPECT_EQ(ShadowBeyond(*scan, 50, 40, 150, 160, 3, dpi, 22.0, {}, nullptr, 231 + 217 + 194), NoShadow);
    }
}

TEST(Paper, PrintsAreCutToThePapersEdgeWhateverTheirPictureDoes) {
    auto bordered = [](MmPrint p, double border, double bottom) {
        p.border = border, p.extraBottom = bottom, p.shadow = 0.3;
        return p;
    };
    auto patterned = [](MmPrint p, Pattern pattern) {
        p.pattern = pattern;
        return p;
    };
    MmPrint rounded = Print(55, 60, 89, 64), deckled = Print(140, 180, 76, 102);
    rounded.rounded = 4, deckled.deckled = true, deckled.border = 4;
    MmPrint skyA = Print(60, 65, 102, 76), skyB = Print(130, 180, 89, 127);
    skyA.sky = skyB.sky = 35, skyA.deckled = skyB.deckled = true;
    MmPrint paleA = Print(60, 65, 102, 76, 1.2), paleB = Print(130, 180, 89, 127, -1);
    paleA.paleCorner = paleB.paleCorner = 30, paleA.shadow = paleB.shadow = 0.3;
    MmPrint paleC = Print(60, 70, 89, 64, 0), paleD = Print(130, 180, 76, 102, 1.5);
    paleC.paleCorner = paleD.paleCorner = 30;
    MmPrint skyE = Print(60, 65, 102, 76, 0), skyF = Print(130, 180, 89, 127, -1);
    skyE.sky = skyF.sky = 40, skyE.shadow = skyF.shadow = 0.2;
    MmPrint skyTurnedA = Print(65, 70, 102, 76, 17), skyTurnedB = Print(125, 180, 76, 102, -14);
    skyTurnedA.sky = skyTurnedB.sky = 40;
    MmPrint steepA = Print(60, 70, 89, 64, 15), steepB = Print(125, 180, 76, 102, -12);
    steepA.keystone = steepB.keystone = 0.02;
    const Page pages[] = {
        {"white borders on a white page, seen by their shadow", 150, kWhite,
         {bordered(Print(55, 70, 89, 127), 5, 0), bordered(Print(140, 170, 89, 127), 5, 0)}},
        {"white borders on a white page, a little off square", 300, kWhite,
         {bordered(Print(55, 70, 89, 127, 1.5), 5, 0), bordered(Print(140, 200, 35, 45, -2), 4, 0)}},
        {"white borders on a white page, turned 10-16 degrees", 300, kWhite,
         {bordered(Print(60, 70, 89, 64, 16), 5, 0), bordered(Print(125, 180, 89, 127, -10), 4, 0)}},
        {"white borders on a white page, turned 14-17 degrees, a sky as pale as the page at the top", 300, kWhite,
         {bordered(skyTurnedA, 5, 0), bordered(skyTurnedB, 4, 9)}},
        {"instant prints, wide at the bottom", 150, kWhite,
         {bordered(Print(55, 65, 79, 95), 6, 13), bordered(Print(140, 180, 79, 95), 6, 13)}},
        {"rounded and deckled corners", 150, kLid, {rounded, deckled}},
        {"pale skies meeting the lid at deckled edges", 150, kLid, {skyA, skyB}},
        {"tilted 12-15 degrees in keystone", 150, kLid, {steepA, steepB}},
        {"a white floor at the corner of prints a degree off square", 300, kWhite, {paleA, paleB}},
        {"a white floor at a corner inside a white border on a white page", 300, kWhite,
         {bordered(paleC, 5, 0), bordered(paleD, 4, 0)}},
        {"a white cup inside a print", 150, kWhite,
         {patterned(Print(60, 60, 102, 76), Pattern::WhiteObject), patterned(Print(120, 180, 89, 127), Pattern::WhiteObject)}},
        {"night pictures with white borders on a black page", 150, kBlack,
         {bordered(patterned(Print(55, 70, 89, 64), Pattern::Night), 3, 0), Print(145, 80, 76, 102),
          bordered(patterned(Print(100, 190, 127, 89), Pattern::Night), 3, 0)}},
        {"pictures dark to their edges on a black page", 150, kBlack,
         {patterned(Print(60, 60, 89, 64), Pattern::Dusk), patterned(Print(140, 170, 76, 102, 1), Pattern::Dusk)}},
        {"white skies on white glass, seen by the paper's edge along their sides", 300, kWhite, {skyE, skyF}},
        {"portraits on pale backdrops on white glass", 300, kWhite,
         {patterned(Print(60, 60, 89, 64, 3), Pattern::Portrait), patterned(Print(130, 170, 76, 102, -6), Pattern::Portrait)}},
        {"portraits on pale backdrops inside white borders, turned 10-16 degrees", 150, kWhite,
         {bordered(patterned(Print(60, 65, 102, 76, -10), Pattern::Portrait), 5, 0),
          bordered(patterned(Print(130, 180, 76, 102, 16), Pattern::Portrait), 4, 0)}},
        {"a picture ending in a slant inside its border (a copy of a print taken askew)", 150, kLid,
         {bordered(Print(55, 70, 89, 127, 3), 4, 0), bordered(Print(140, 180, 76, 102), 4, 0)},
         [](platform::PixelBuffer& scan, double ppm) {
             // The first picture's left side slants 4 degrees inward down
             // its height, border-white beside it (in the print's frame:
             // centre 55,70 mm, turned 3 degrees).
             const double a = 3 * kPi / 180, c = std::cos(a), s = std::sin(a);
             for (int y = 0; y < scan.height; ++y)
                 for (int x = 0; x < scan.width; ++x) {
                     const double dx = x / ppm - 55, dy = y / ppm - 70;
                     const double u = dx * c + dy * s, v = -dx * s + dy * c;  // mm from the centre
                     if (v > -59.5 && v < 59.5 && u > -40.5 && u < -40.5 + (v + 59.5) * std::tan(4 * kPi / 180))
                         platform::WriteArgb(scan, x, y, 0xFFFAFAF7);
                 }
         }},
        {"a dark borderless print beside a white-bordered one, the border's shadow between them", 300, kWhite,
         {bordered(Print(60, 80, 89, 64), 5, 0),
          [&] { MmPrint p = patterned(Print(150, 80, 64, 45), Pattern::Night); p.shadow = 0.3; return p; }()}},
        {"a white-bordered print turned 15 degrees on a black page, a band of its picture as dark as the page", 300, kBlack,
         {bordered(Print(80, 90, 102, 76, 15), 4, 0)},
         [](platform::PixelBuffer& scan, double ppm) {
             // Down the picture, 20 to 28 mm from the paper's left edge, a
             // black coat as dark as the lid (print frame: centre 80,90 mm,
             // turned 15 degrees, 102 x 76 mm, picture 4 mm in).
             const double a = 15 * kPi / 180, c = std::cos(a), s = std::sin(a);
             for (int y = 0; y < scan.height; ++y)
                 for (int x = 0; x < scan.width; ++x) {
                     const double dx = x / ppm - 80, dy = y / ppm - 90;
                     const double u = dx * c + dy * s + 51, v = -dx * s + dy * c + 38;
                     if (u >= 20 && u < 28 && v >= 4 && v < 72) platform::WriteArgb(scan, x, y, 0xFF0E0E10);
                 }
         }},
        {"a print pushed into the glass's corner, a pale wall filling its top and paling to the page at its right", 150,
         kWhite, {Print(64.5, 90, 127, 178)},
         [](platform::PixelBuffer& scan, double ppm) {
             // The print lies from 1 mm to 128 mm across and 1 mm to 179 mm
             // down; its top 80-120 mm (down to where a room's furniture
             // begins) are a grainy wall about 30 levels under the page, half
             // of its pixels within the page's tolerance, and within 1-4 of
             // the page over its right 12 mm above the 75 mm line.
             for (int y = int(1 * ppm); y < int(121 * ppm); ++y)
                 for (int x = int(1 * ppm); x < int(128 * ppm); ++x) {
                     const double mx = x / ppm, my = y / ppm;
                     if (my > 100 + 20 * std::sin(mx / 9)) continue;
                     const uint32_t grain = (uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u) % 21;
                     int level = 210 + int(grain);
                     if (mx > 116 && my < 75) level = 246 + int(3 * (mx - 116) / 12);
                     platform::WriteArgb(scan, x, y, 0xFF000000u | uint32_t(level) << 16 | uint32_t(level) << 8 | uint32_t(level - 2));
                 }
         }},
        {"prints tossed on the glass, lying 30 and 40 degrees off square", 150, kLid,
         {Print(60, 70, 89, 64, 30), Print(115, 180, 76, 102, -40)}},
        {"a print mounted on its corner", 300, kWhite, {Print(95, 120, 102, 76, 45)}},
        {"columns touching, rows 2 mm apart", 150, kLid,
         {Print(50, 50, 76, 64), Print(126, 50, 76, 64), Print(50, 116, 76, 64), Print(126, 116, 76, 64)}},
    };
    for (const Page& p : pages) ExpectCut(p);
}

// A white-bordered print lying far off square is cut to its paper by its
// border's shadow. Its picture's outline is a rectangle too, and the paper
// reaches past it: where the shadow shows along too little of the sides to
// be followed (or an instant print's wide end alone shows it), the picture
// alone is never passed as the print.
TEST(Paper, AWhiteBorderedPrintLyingFarOffSquareIsCutToItsPaperOrKept) {
    struct Case {
        double angle, border, bottom;
        bool faint;    // the shadow shows along the sides' ends only
        bool mayKeep;  // an instant print: its wide end's shadow alone does not measure its narrower sides
    };
    for (const Case c : {Case{25, 5, 0, false, false}, Case{33, 6, 18, false, true}, Case{-40, 4, 0, false, false},
                         Case{33, 6, 18, true, true}}) {
        SCOPED_TRACE("turned " + std::to_string(c.angle) + " degrees" + (c.faint ? ", its shadow faint" : ""));
        MmPrint p = Print(95, 125, 89, 102, c.angle);
        p.border = c.border, p.extraBottom = c.bottom, p.shadow = 0.3;
        const Page page{"a white-bordered print", 300, kWhite, {p}};
        PixelBufferPtr scan = LayPage(page);
        ASSERT_TRUE(scan);
        const double ppm = page.dpi / 25.4;
        if (c.faint) {
            // Over the middle three fifths of each side, the page where the
            // shadow fell (up to 1.5 mm beyond the paper).
            const double a = c.angle * kPi / 180, ca = std::cos(a), sa = std::sin(a);
            for (int y = 0; y < scan->height; ++y)
                for (int x = 0; x < scan->width; ++x) {
                    const double dx = x / ppm - p.cx, dy = y / ppm - p.cy;
                    const double u = dx * ca + dy * sa, v = -dx * sa + dy * ca;
                    const double ou = std::fabs(u) - p.w / 2, ov = std::fabs(v) - p.h / 2;
                    const bool beyondSide = ou > 0 && ou < 1.5 && std::fabs(v) < 0.3 * p.h;
                    const bool beyondEnd = ov > 0 && ov < 1.5 && std::fabs(u) < 0.3 * p.w;
                    if (beyondSide || beyondEnd) platform::WriteArgb(*scan, x, y, 0xFFFAFAF8);
                }
        }
        VerdictInput in;
        in.background = Background{kWhite.r, kWhite.g, kWhite.b};
        in.dpi = page.dpi;
        const ScanVerdict v = JudgeScan(*scan, in);
        if (c.mayKeep && !v.concerns.empty()) continue;
        EXPECT_TRUE(v.concerns.empty()) << v.Reason();
        ASSERT_EQ(v.boxes.size(), 1u);
        const PhotoBox& b = v.boxes[0];
        EXPECT_GE(scanset::IoU(Bounds(p, ppm), scanset::Rect{b.left, b.top, b.right, b.bottom}), 0.9);
    }
}

TEST(Paper, ABorderNearThePagesToleranceStillFramesItsPicture) {
    // A cream sheet with its grain, a print with a border of off-white paper
    // whose pixels fall on both sides of the tolerance (about 32 levels
    // bluer than the sheet, grain +-6), a dark picture inside; and the same
    // print with a border of the sheet's own colour.
    const int dpi = 150, w = 200, h = 200;
    for (const int apart : {32, 0}) {
        PixelBufferPtr scan = platform::CreatePixelBuffer(w, h, Layout::Rgb);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int grain = int(scanmaker::Hash(uint32_t(y * w + x)) % 13) - 6;
                const bool print = x >= 20 && x < 180 && y >= 20 && y < 180;
                const bool picture = x >= 32 && x < 168 && y >= 32 && y < 168;
                int r = 236, g = 228, b = 206;
                if (picture) r = 80, g = 70, b = 60;
                else if (print) r = 236 + apart / 8, g = 228 + apart / 4, b = 206 + apart;
                platform::WriteArgb(*scan, x, y,
                                    0xFF000000u | uint32_t(r + grain) << 16 | uint32_t(g + grain) << 8 | uint32_t(b + grain));
            }
        const PhotoBox box{20, 20, 180, 180, 1};
        EXPECT_EQ(FramedPrint(*scan, box, EvenPage(Background{236, 228, 206}), dpi), apart > 0) << "border " << apart << " apart";
    }
}

TEST(Paper, AnEdgeBeyondAPaleSkyIsTheBoxsSide) {
    // A cream album sheet; a print whose top third is a grey sky within the
    // sheet's tolerance, boxed where its picture begins; beside it two
    // prints one above the other with the sheet between them.
    const int dpi = 100, w = 400, h = 300;
    platform::PixelBufferPtr scan = platform::CreatePixelBuffer(w, h, Layout::Rgb);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t c = 0xFFEBDCC3;  // the sheet
            // The sky differs from the sheet by only 18, 9 and 15 levels in red, green and blue,
            // and fills rows 50 to 109. The picture below it is far darker, so a box drawn by
            // contrast starts at row 110.
            if (x >= 40 && x < 200 && y >= 50 && y < 250) c = y < 110 ? 0xFFD9D3D2 : 0xFF3C5A32;
            if (x >= 250 && x < 370 && ((y >= 30 && y < 120) || (y >= 160 && y < 260))) c = 0xFF5A3C32;
            platform::WriteArgb(*scan, x, y, c);
        }
    // Just as far as the sky is high, so the paper's edge lies at the very limit of the search. It
    // also exceeds the 40 rows of sheet between the two stacked prints, which puts the upper
    // print's edge within reach too.
    const int reach = 60;
    // Side 0 is the top, and the result is how many pixels outward the edge lies: from row 110 up
    // to row 50 is 60. Zero means the side stays where it is.
    EXPECT_NEAR(PaperEdgeBeyond(*scan, 40, 110, 200, 250, 0, dpi, reach, {}), 60, 2) << "the sky's top edge";
    EXPECT_EQ(PaperEdgeBeyond(*scan, 40, 50, 200, 250, 0, dpi, reach, {}), 0) << "already at the paper's edge";
    // The upper print ends at row 120, 40 pixels above this box. Taking that edge would stretch
    // the box over bare sheet to its neighbour.
    EXPECT_EQ(PaperEdgeBeyond(*scan, 250, 160, 370, 260, 0, dpi, reach, {}), 0) << "the print above, across the sheet";
    // The same box as in the first check, but the listed box now covers rows 40 to 99, so the edge
    // at row 50 falls inside another print's area and must not be taken.
    EXPECT_EQ(PaperEdgeBeyond(*scan, 40, 110, 200, 250, 0, dpi, reach, {{40, 40, 200, 100}}), 0) << "another print's box";
}

TEST(Paper, FineTextureNeverSplitsAPrint) {
    // The layout stays the same in millimetres while its pixels grow: the 102 mm print is 401, 803
    // and 1204 pixels wide. A rule tuned in pixels would hold at one resolution and fail at
    // another.
    for (const int dpi : {100, 200, 300}) {
        ExpectCut(Page{"noise, stripes and stars", dpi, kLid,
                       {[] { MmPrint p = Print(60, 60, 102, 76); p.pattern = Pattern::Noise; return p; }(),
                        [] { MmPrint p = Print(140, 90, 76, 102); p.pattern = Pattern::Stripes; return p; }(),
                        [] { MmPrint p = Print(80, 190, 127, 89); p.pattern = Pattern::Stars; return p; }()}});
    }
}

// The real flatbed scans and their truth read by eye, when the machine has
// them (SCANCUT_REAL_SCANS names their folder): no print lost without a
// word and no junk photo; the share cut is held as a floor.
namespace {

// The real scans' folder: SCANCUT_REAL_SCANS, or the one beside the
// project's source; empty when this machine has none.
std::string RealScansFolder() {
    if (const char* folder = std::getenv("SCANCUT_REAL_SCANS")) return folder;
    const char* source = std::getenv("SCANCUT_SOURCE_DIR");
    if (!source) return "";
    const std::string beside = std::string(source) + "/../shared/realscans";
    struct stat st {};
    return stat((beside + "/truth.json").c_str(), &st) == 0 ? beside : "";
}

struct Scored {
    int scans = 0, prints = 0, cut = 0, silent = 0, junk = 0, reviewed = 0;
    std::string detail;
};

// Every scan of `folder` judged as the unattended mode judges it, against
// the truth in its truth.json (boxes as fractions of the scan): a print is
// cut when a box of a scan done covers it (IoU 0.8), silently missed when
// none of a scan done does; a box of a scan done that covers no print is
// junk.
Scored Score(const std::string& folder) {
    Scored s;
    std::ifstream in(folder + "/truth.json");
    EXPECT_TRUE(in) << folder;
    if (!in) return s;
    const nlohmann::json truth = nlohmann::json::parse(in)["scans"];
    for (const auto& [name, scan] : truth.items()) {
        const std::string path = folder + "/" + name;
        std::string why;
        platform::ImageMetadata meta;
        const bool png = name.size() > 4 && name.substr(name.size() - 4) == ".png";
        PixelBufferPtr pixels = ReadScanFile(path, png ? ScanKind::Png : ScanKind::Jpeg, &why, nullptr, &meta);
        EXPECT_TRUE(pixels) << name << ": " << why;
        if (!pixels) continue;
        const ScanVerdict v = JudgeReadScan(*pixels, meta, BatchOptions{});
        ++s.scans;
        const int n = int(scan["photos"].size());
        s.prints += n;
        if (!v.concerns.empty()) {
            ++s.reviewed;
            continue;
        }
        std::vector<bool> used(v.boxes.size(), false);
        for (const auto& p : scan["photos"]) {
            const scanset::Rect want{int(p[0].get<double>() * pixels->width), int(p[1].get<double>() * pixels->height),
                                     int(p[2].get<double>() * pixels->width), int(p[3].get<double>() * pixels->height)};
            bool found = false;
            for (size_t b = 0; b < v.boxes.size() && !found; ++b)
                if (!used[b] && scanset::IoU(want, scanset::Rect{v.boxes[b].left, v.boxes[b].top, v.boxes[b].right,
                                                                 v.boxes[b].bottom}) >= 0.8)
                    used[b] = found = true;
            found ? ++s.cut : ++s.silent;
            if (!found) s.detail += name + ": a print silently missed\n";
        }
        for (size_t b = 0; b < v.boxes.size(); ++b)
            if (!used[b]) ++s.junk, s.detail += name + ": a junk photo\n";
    }
    std::printf("%s: %d scans, %d prints: %d cut, %d silently missed, %d junk; %d scans reviewed\n", folder.c_str(), s.scans,
                s.prints, s.cut, s.silent, s.junk, s.reviewed);
    return s;
}

}  // namespace

TEST(Paper, RealScans) {
    const std::string folder = RealScansFolder();
    if (folder.empty()) GTEST_SKIP() << "no real scans on this machine";
    const Scored s = Score(folder);
    EXPECT_EQ(s.silent, 0) << s.detail;
    EXPECT_EQ(s.junk, 0) << s.detail;
    // The goals: at least 90 % of the 52 prints cut, at most 15 % of the 20
    // scans kept (the two with no print must be).
    EXPECT_GE(s.cut * 100, s.prints * 90) << s.detail;
    EXPECT_LE(s.reviewed * 100, s.scans * 15) << s.detail;
}

// The real scans' prints laid again as physical prints on pages of their
// own (tools/laid_prints.py: white glass, cream and white sheets, a black
// lid, borders, tilts, shadows, noise, dust and JPEG). Seed 3, the first 19
// pages: a white wall inside a print that seeded a box of its own, and a
// borderless print beside another's shadow. Seed 6, the first 23: an
// instant print seen only by its wide end's shadow, one turned 11 degrees
// whose pale picture is measured a little off its paper, and one whose
// off-white border on cream was measured as the print it is (each was
// written with a margin of page, without a word). Seed 11 with every print
// tossed on the glass: prints lying far off square are measured as the
// rectangles they are, and a white-bordered one's picture, whose outline is
// a rectangle too, never passes for the print.
TEST(Paper, LaidPages) {
    const std::string real = RealScansFolder();
    const char* source = std::getenv("SCANCUT_SOURCE_DIR");
    if (real.empty() || !source) GTEST_SKIP() << "no real scans on this machine";
    struct Set {
        const char* seed;
        int pages, leastCut, mostReviewed;  // today's level, as floors against regressions
        const char* how = "";               // "steep": every print tossed on the glass, 22-45 degrees off square
    };
    const Set sets[] = {{"3", 19, 34, 1}, {"6", 23, 60, 1}, {"11", 20, 29, 6, "steep"}};
    testing_support::ScratchDir dir;
    const std::string tool = std::string(source) + "/tools/laid_prints.py";
    std::vector<pid_t> made;
    for (const Set& set : sets)
        made.push_back(testing_support::Spawn({"/usr/bin/python3", tool, dir / (std::string("laid") + set.seed),
                                               std::to_string(set.pages), set.seed, real, set.how},
                                              dir / (std::string("laid") + set.seed + ".log")));
    std::vector<int> exits;
    for (const pid_t pid : made) exits.push_back(testing_support::WaitExit(pid));
    for (size_t k = 0; k < made.size(); ++k) {
        const Set& set = sets[k];
        SCOPED_TRACE(std::string("seed ") + set.seed);
        ASSERT_EQ(exits[k], 0) << testing_support::ReadWholeFile(dir / (std::string("laid") + set.seed + ".log"));
        const Scored s = Score(dir / (std::string("laid") + set.seed));
        EXPECT_EQ(s.scans, set.pages);
        EXPECT_EQ(s.silent, 0) << s.detail;
        EXPECT_EQ(s.junk, 0) << s.detail;
        EXPECT_GE(s.cut, set.leastCut);
        EXPECT_LE(s.reviewed, set.mostReviewed);
    }
}
