// What lies on the glass besides prints: the scan's scale when its stated
// resolution cannot be true, the scanner's marks along the border, and
// sheets (album pages, spreads) searched inside against their own colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "batch/judge.h"
#include "detect/pages.h"
#include "detect/search.h"
#include "tests/support.h"
#include "tools/scan_maker.h"
#include "tools/scan_set.h"

namespace {

using platform::Layout;
using platform::PixelBufferPtr;

constexpr int kDpi = 100;  // an A4 glass is 827 × 1169 at 100 dpi
constexpr int kW = 827, kH = 1169;
constexpr uint32_t kGlass = 0xFFFAFAFA, kCream = 0xFFECDEB4;

int Mm(double mm) { return MmToPixels(mm, kDpi); }

// Right and bottom one past, as boxes are.
void Fill(platform::PixelBuffer& s, int l, int t, int r, int b, uint32_t argb) {
    testing_support::FillRect(s, l, t, r - 1, b - 1, argb);
}

// Prints (pictures of scan_maker's) laid on `scan` after whatever is there.
void Lay(platform::PixelBuffer& s, const std::vector<scanmaker::Photo>& prints) {
    for (const scanmaker::Photo& p : prints)
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) platform::WriteArgb(s, p.left + x, p.top + y, scanmaker::PhotoPixel(p, x, y));
}

double IoU(const Box& a, const scanmaker::Photo& p) {
    return scanset::IoU(scanset::Rect{a.left, a.top, a.right, a.bottom},
                        scanset::Rect{p.left, p.top, p.left + p.width, p.top + p.height});
}

// Every print has a box that matches it, and there are no other boxes.
void ExpectBoxes(const RegionTable& regions, const std::vector<scanmaker::Photo>& prints) {
    const std::vector<Box> boxes = regions.UsedBoxes();
    ASSERT_EQ(boxes.size(), prints.size());
    for (const scanmaker::Photo& p : prints) {
        double best = 0;
        for (const Box& b : boxes) best = std::max(best, IoU(b, p));
        EXPECT_GE(best, 0.95) << "print at " << p.left << "," << p.top;
    }
}

// Judged as the unattended mode judges it: nothing to doubt, and every
// print's box right.
void ExpectCutWithoutDoubt(const platform::PixelBuffer& scan, const VerdictInput& in,
                           const std::vector<scanmaker::Photo>& prints) {
    const ScanVerdict v = JudgeScan(scan, in);
    EXPECT_TRUE(v.concerns.empty()) << v.Reason();
    RegionTable found;
    for (const PhotoBox& b : v.boxes) found.StoreRegion(b.left, b.top, b.right, b.bottom);
    ExpectBoxes(found, prints);
}

SearchOutcome Search(const platform::PixelBuffer& scan, RegionTable* regions) {
    platform::QuietStatus quiet;
    const Background glass{250, 250, 250};
    return FullSearch(scan, EstimatePage(scan, glass), kDpi, *regions, quiet);
}

}  // namespace

TEST(Pages, StatedResolutionIsTrustedOnlyWhenTheScanHasAPossibleSize) {
    struct Case {
        int width, height, dpi, expect;
        bool noted;
    } cases[] = {
        {7014, 4960, 600, 600, false},  // an A4 glass at 600 dpi
        {2912, 2269, 0, 300, false},    // unstated: 300, 247 mm long
        {1000, 707, 600, 86, true},     // a copy scaled down that still says 600 dpi: 42 mm
        {240, 169, 600, 21, true},      // a thumbnail: 10 mm
        {1000, 700, 10, 86, true},      // 2.5 m long: no flatbed
    };
    for (const Case& c : cases) {
        std::string note;
        EXPECT_EQ(SensibleDpi(c.width, c.height, c.dpi, &note), c.expect) << c.width << "x" << c.height << " " << c.dpi;
        EXPECT_EQ(!note.empty(), c.noted) << note;
    }
}

TEST(Pages, ThinLinesAndStripsAlongTheBorderAreTheScannersOwn) {
    struct Case {
        ContentPlace place;
        bool mark;
        const char* what;
    } cases[] = {
        {{Mm(120), 0, kW, Mm(2)}, true, "the lid's edge along the top"},
        {{kW - Mm(3), Mm(100), kW, kH}, true, "a line down the right side"},
        {{0, kH - Mm(10), kW, kH}, true, "the dark strip beyond the glass"},
        {{0, kH - Mm(10), Mm(30), kH}, false, "a short strip: something lying there"},
        {{0, 0, Mm(102), Mm(76)}, false, "a print flush in a corner"},
        {{Mm(20), kH - Mm(89), Mm(274), kH}, false, "a panoramic print flush with the bottom"},
        {{Mm(50), Mm(50), Mm(52), Mm(150)}, false, "a line inside the page"},
    };
    for (const Case& c : cases) EXPECT_EQ(IsBorderMark(c.place, kW, kH, kDpi), c.mark) << c.what;
    // A sheet's printed band left in pieces (where its dots matched the
    // sheet) is still one strip along the side; pieces along too little of
    // it, or deeper than a strip, are something lying there.
    const std::vector<bool> band = BorderMarks({{0, 0, Mm(50), Mm(12)}, {Mm(80), 0, Mm(150), Mm(12)}, {Mm(170), 0, Mm(200), Mm(12)}}, kW, kH, kDpi, 0);
    EXPECT_EQ(band, (std::vector<bool>{true, true, true}));
    const std::vector<bool> few = BorderMarks({{0, 0, Mm(30), Mm(12)}, {Mm(170), 0, Mm(190), Mm(12)}}, kW, kH, kDpi, 0);
    EXPECT_EQ(few, (std::vector<bool>{false, false}));
    const std::vector<bool> deep = BorderMarks({{0, 0, Mm(100), Mm(40)}, {Mm(110), 0, Mm(140), Mm(12)}}, kW, kH, kDpi, 0);
    EXPECT_EQ(deep, (std::vector<bool>{false, false}));
}

TEST(Pages, ASleevesGlareIsLighterThanItsSheetAndNoPrint) {
    const Background cream{232, 218, 190};
    struct Case {
        uint32_t ground, mark;
        Background sheet;
        bool glare;
        const char* what;
    } cases[] = {
        {0xFFE8DABE, 0xFFFAF7F0, cream, true, "near-white streaks on a cream sheet"},
        {0xFFE8DABE, 0xFF3C3228, cream, false, "writing on a cream sheet"},
        {0xFFE8DABE, 0xFFB4C8F0, cream, false, "a pale blue sky: bluer, yet redder nowhere"},
        {0xFFFAFAFA, 0xFFFFFFFF, Background{250, 250, 250}, false, "nothing is lighter than a white page"},
        {0xFF0E0E10, 0xFF8C8C8C, Background{14, 14, 16}, false, "a grey print on a black page is no lamp's light"},
    };
    for (const Case& c : cases) {
        PixelBufferPtr scan = platform::CreatePixelBuffer(200, 200, Layout::Rgb);
        Fill(*scan, 0, 0, 200, 200, c.ground);
        for (int x = 20; x < 180; x += 9) Fill(*scan, x, 10, x + 3, 190, c.mark);
        EXPECT_EQ(IsGlare(*scan, ContentPlace{0, 0, 200, 200}, c.sheet), c.glare) << c.what;
    }
}

// Streaks of glare are narrow; a print's white border left beside its box
// on a cream sheet is one wider band, and is never taken for them.
TEST(Pages, StreaksOfGlareAreNarrowAndABordersBandIsNot) {
    const Background cream{232, 218, 190};
    struct Case {
        int x0, width, apart, count, least;
        bool streaks;
        const char* what;
    } cases[] = {
        {20, 3, 9, 12, 2, true, "streaks 3 px wide, 9 px apart"},
        {60, 4, 0, 1, 1, true, "one streak, where one may do"},
        {60, 4, 0, 1, 2, false, "one streak, where several must show"},
        {60, Mm(4), 0, 1, 1, false, "a white border 4 mm wide"},
        {20, Mm(3), Mm(5), 3, 2, false, "bands 3 mm wide"},
    };
    for (const Case& c : cases) {
        PixelBufferPtr scan = platform::CreatePixelBuffer(200, 200, Layout::Rgb);
        Fill(*scan, 0, 0, 200, 200, 0xFFE8DABE);
        for (int k = 0; k < c.count; ++k) Fill(*scan, c.x0 + k * (c.width + c.apart), 10, c.x0 + k * (c.width + c.apart) + c.width, 190, 0xFFFAF7F0);
        EXPECT_EQ(IsGlareStreaks(*scan, ContentPlace{0, 0, 200, 200}, cream, kDpi, c.least), c.streaks) << c.what;
    }
}

TEST(Pages, PrintsInAGridAcrossShadedGuttersAndUnderGlareAreCutWithoutDoubt) {
    VerdictInput in;
    in.dpi = kDpi;
    // Four prints in a grid on white, the gutters between them a light grey
    // close to the page's (a shade from the lid): the gutter beside each
    // print is no pale sky cut short.
    {
        scanmaker::Background white;
        white.r = white.g = white.b = 252;
        white.noise = 1;
        PixelBufferPtr scan = scanmaker::MakeScan(Mm(190), Mm(250), Layout::Rgb, {}, white);
        Fill(*scan, Mm(10), Mm(10), Mm(180), Mm(240), 0xFFECF0EF);
        const std::vector<scanmaker::Photo> prints = {{Mm(10), Mm(10), Mm(80), Mm(110), 21}, {Mm(100), Mm(10), Mm(80), Mm(110), 22},
                                                      {Mm(10), Mm(130), Mm(80), Mm(110), 23}, {Mm(100), Mm(130), Mm(80), Mm(110), 24}};
        Lay(*scan, prints);
        in.background = Background{252, 252, 252};
        ExpectCutWithoutDoubt(*scan, in, prints);
    }
    // A cream spread filling the glass under its sleeve: a cluster of glare
    // across a print and on into the gap below it is neither a box nor
    // content left on the page.
    {
        PixelBufferPtr scan = platform::CreatePixelBuffer(kW, kH, Layout::Rgb);
        Fill(*scan, 0, 0, kW, kH, 0xFFE8E2D2);
        const std::vector<scanmaker::Photo> prints = {{Mm(20), Mm(30), Mm(76), Mm(102), 31}, {Mm(110), Mm(30), Mm(76), Mm(102), 32},
                                                      {Mm(20), Mm(160), Mm(76), Mm(102), 33}, {Mm(110), Mm(170), Mm(89), Mm(64), 34}};
        Lay(*scan, prints);
        for (int k = 0; k < 24; ++k) {
            const int x = Mm(122) + k * Mm(1.2);
            Fill(*scan, x, Mm(95) + k % 5 * Mm(2), x + 3, Mm(163) - k % 3 * Mm(1), 0xFFFCFBF8);
        }
        in.background = Background{232, 226, 210};
        ExpectCutWithoutDoubt(*scan, in, prints);
    }
    // The same spread with a few long streaks, each alone, running down the
    // gap from one print to the one below it.
    {
        PixelBufferPtr scan = platform::CreatePixelBuffer(kW, kH, Layout::Rgb);
        Fill(*scan, 0, 0, kW, kH, 0xFFE8E2D2);
        const std::vector<scanmaker::Photo> prints = {{Mm(20), Mm(30), Mm(76), Mm(102), 31}, {Mm(110), Mm(30), Mm(76), Mm(102), 32},
                                                      {Mm(20), Mm(160), Mm(76), Mm(102), 33}, {Mm(110), Mm(170), Mm(89), Mm(64), 34}};
        Lay(*scan, prints);
        for (const int x : {Mm(40), Mm(130), Mm(160)}) Fill(*scan, x, Mm(120), x + 2, Mm(175), 0xFFFCFBF8);
        in.background = Background{232, 226, 210};
        ExpectCutWithoutDoubt(*scan, in, prints);
    }
}

TEST(Pages, PrintsFillingTheGlassAreFoundAgainstTheGlassBetweenThem) {
    // Four dark prints covering every edge of the scan, the glass showing
    // only as a cross between them, and the lid's dark line along two edges
    // running past the cross: the page is the glass, not the prints' dark
    // edges, and the lines join no prints.
    scanmaker::Background dark;
    dark.r = 30, dark.g = 20, dark.b = 20, dark.noise = 2;
    PixelBufferPtr scan = scanmaker::MakeScan(Mm(200), Mm(150), Layout::Rgb, {}, dark);
    Fill(*scan, Mm(96), 0, Mm(103), Mm(150), 0xFFEEF1F4);
    Fill(*scan, 0, Mm(70), Mm(200), Mm(80), 0xFFEEF1F4);
    std::vector<scanmaker::Photo> prints = {{0, 0, Mm(96), Mm(70), 41}, {Mm(103), 0, Mm(97), Mm(70), 42},
                                            {0, Mm(80), Mm(96), Mm(70), 43}, {Mm(103), Mm(80), Mm(97), Mm(70), 44}};
    Lay(*scan, prints);
    // Dark framed pictures: a dark band round each, as an aquarium's frame.
    for (const scanmaker::Photo& p : prints)
        for (int d = 0; d < Mm(4); ++d) {
            Fill(*scan, p.left, p.top + d, p.left + p.width, p.top + d + 1, 0xFF1E1414);
            Fill(*scan, p.left, p.top + p.height - 1 - d, p.left + p.width, p.top + p.height - d, 0xFF1E1414);
            Fill(*scan, p.left + d, p.top, p.left + d + 1, p.top + p.height, 0xFF1E1414);
            Fill(*scan, p.left + p.width - 1 - d, p.top, p.left + p.width - d, p.top + p.height, 0xFF1E1414);
        }
    Fill(*scan, 0, 0, 3, Mm(150), 0xFF201818);
    Fill(*scan, 0, Mm(150) - 3, Mm(200), Mm(150), 0xFF201818);
    const BackgroundEstimate estimate = EstimateBackground(*scan);
    VerdictInput in;
    in.background = estimate.colour;
    in.uniformity = estimate.uniformity;
    in.dpi = kDpi;
    ExpectCutWithoutDoubt(*scan, in, prints);
}

TEST(Pages, PrintsOnASheetOnTheGlassAreSearchedAgainstTheSheet) {
    const std::vector<scanmaker::Photo> prints = {{Mm(30), Mm(40), Mm(127), Mm(89), 11},
                                                  {Mm(45), Mm(150), Mm(102), Mm(76), 12}};
    // The same prints straight on the glass, on a cream album sheet (whose
    // edge lies a few millimetres inside the glass), and on a paler cream
    // sheet whose every pixel is within the page tolerance of the glass.
    struct Case {
        const char* what;
        uint32_t sheet;  // 0: none
    } cases[] = {{"on the glass", 0}, {"on a sheet", kCream}, {"on a faint cream sheet", 0xFFF0EADC}};
    for (const Case& c : cases) {
        scanmaker::Background glass;
        glass.r = glass.g = glass.b = 250;
        glass.noise = 2;
        PixelBufferPtr scan = scanmaker::MakeScan(kW, kH, Layout::Rgb, {}, glass);
        if (c.sheet) Fill(*scan, Mm(12), Mm(15), Mm(185), Mm(255), c.sheet);
        Lay(*scan, prints);
        RegionTable regions;
        const SearchOutcome o = Search(*scan, &regions);
        SCOPED_TRACE(c.what);
        ExpectBoxes(regions, prints);
        EXPECT_EQ(o.sheets, c.sheet ? 1 : 0);
        EXPECT_TRUE(o.leftOver.empty());
        EXPECT_TRUE(o.unsearched.empty());
    }
}

// Three prints laid in a chain on a sheet: the top one over the middle
// one's corner, the middle one a few millimetres over the bottom one's.
// One growth runs over all three; each gets its own whole box, though the
// bottom print reaches into the box of the other two.
TEST(Pages, PrintsLyingOverOneAnothersCornersGetABoxEach) {
    scanmaker::Background glass;
    glass.r = glass.g = glass.b = 250;
    glass.noise = 2;
    PixelBufferPtr scan = scanmaker::MakeScan(kW, kH, Layout::Rgb, {}, glass);
    Fill(*scan, Mm(12), Mm(15), Mm(185), Mm(255), kCream);
    // Laid bottom first: the middle print lies over the bottom one's
    // corner, the top print over the middle one's.
    const std::vector<scanmaker::Photo> prints = {{Mm(99), Mm(162), Mm(80), Mm(80), 23},
                                                  {Mm(20), Mm(80), Mm(80), Mm(83), 22},
                                                  {Mm(85), Mm(20), Mm(80), Mm(80), 21}};
    Lay(*scan, prints);
    RegionTable regions;
    const SearchOutcome o = Search(*scan, &regions);
    ExpectBoxes(regions, prints);
    EXPECT_TRUE(o.unsearched.empty());
}

// A copy scaled down to a thumbnail that still states the scanner's 600 dpi:
// its prints are smaller than the pixel size test, yet each is a print; the
// captions written beside them are no print, a label stuck on the page may
// be one.
TEST(Pages, PrintsOfASmallCopyAreFoundAndItsCaptionsAreWriting) {
    const std::vector<scanmaker::Photo> prints = {{4, 4, 100, 70, 41}, {124, 46, 110, 76, 42}, {6, 96, 104, 62, 43}};
    for (const bool label : {false, true}) {
        scanmaker::Background page;
        page.r = page.g = page.b = 236;
        page.noise = 2;
        PixelBufferPtr scan = scanmaker::MakeScan(240, 169, Layout::Rgb, prints, page);
        // Handwriting: strokes a pixel wide.
        for (int x = 134; x < 200; x += 5) Fill(*scan, x, 18, x + 1, 30, 0xFF30305A);
        Fill(*scan, 134, 24, 200, 25, 0xFF30305A);
        if (label) Fill(*scan, 150, 136, 190, 152, 0xFFD04030);
        VerdictInput in;
        in.background = Background{236, 236, 236};
        in.dpi = 600;
        const ScanVerdict v = JudgeScan(*scan, in);
        SCOPED_TRACE(label ? "with a label" : "captions only");
        RegionTable found;
        for (const PhotoBox& b : v.boxes) found.StoreRegion(b.left, b.top, b.right, b.bottom);
        ExpectBoxes(found, prints);
        if (label) {
            ASSERT_EQ(v.concerns.size(), 1u) << v.Reason();
            EXPECT_NE(v.concerns[0].reason.find("content outside the boxes"), std::string::npos) << v.Reason();
        } else {
            EXPECT_TRUE(v.concerns.empty()) << v.Reason();
            EXPECT_TRUE(std::any_of(v.notes.begin(), v.notes.end(),
                                    [](const std::string& n) { return n.find("writing left on the page") == 0; }));
        }
    }
}

// Prints laid on a sheet in a staggered layout, a pixel or two apart, so
// close that no straight line runs between them and the content map's blocks
// join them; a hair lies across one gap besides. Each is a part of its own
// once the thin lines are opened away.
TEST(Pages, PrintsLaidCloseOnASheetAreToldApartByWhatJoinsThem) {
    PixelBufferPtr inside = platform::CreatePixelBuffer(300, 400, Layout::Rgb);
    ASSERT_TRUE(inside);
    Fill(*inside, 0, 0, 300, 400, kCream);
    Fill(*inside, 153, 10, 293, 130, 0xFF405060);   // upper right
    Fill(*inside, 10, 110, 150, 250, 0xFF506040);   // middle left, 3 px from it
    Fill(*inside, 151, 232, 291, 390, 0xFF604050);  // lower right, 1 px from it
    Fill(*inside, 150, 120, 153, 121, 0xFFFFFFFF);  // a hair across the gap
    const Background sheet{0xEC, 0xDE, 0xB4};
    const std::vector<ContentPlace> apart = PrintsApart(*inside, sheet, kDpi, Mm(25));
    ASSERT_EQ(apart.size(), 3u);
    const std::vector<ContentPlace> expected = {{151, 232, 291, 390}, {10, 110, 150, 250}, {153, 10, 293, 130}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(apart[i].left, expected[i].left) << i;
        EXPECT_EQ(apart[i].top, expected[i].top) << i;
        EXPECT_EQ(apart[i].right, expected[i].right) << i;
        EXPECT_EQ(apart[i].bottom, expected[i].bottom) << i;
    }
    // Specks and lines smaller than a print are no prints.
    Fill(*inside, 40, 300, 60, 320, 0xFF202020);
    EXPECT_EQ(PrintsApart(*inside, sheet, kDpi, Mm(25)).size(), 3u);
}

TEST(Pages, ABareSheetIsNoPrintAndASheetThatCannotBeSearchedIsHandedOn) {
    scanmaker::Background glass;
    glass.r = glass.g = glass.b = 250;
    glass.noise = 2;
    // A blank sheet reaching the glass's edge: the lid beyond an album page,
    // not content.
    {
        PixelBufferPtr scan = scanmaker::MakeScan(kW, kH, Layout::Rgb, {}, glass);
        Fill(*scan, 0, Mm(150), kW, kH, kCream);
        RegionTable regions;
        const SearchOutcome o = Search(*scan, &regions);
        EXPECT_EQ(regions.UsedCount(), 0);
        EXPECT_TRUE(o.leftOver.empty());
    }
    // A sheet ruled in a grid coarser than a millimetre, as dark as the
    // prints on it: whatever the search makes of it, the sheet is never
    // passed off as one photo, and what is done has every print.
    {
        PixelBufferPtr scan = scanmaker::MakeScan(kW, kH, Layout::Rgb, {}, glass);
        Fill(*scan, Mm(12), Mm(15), Mm(185), Mm(255), kCream);
        for (int y = Mm(15); y < Mm(255); y += Mm(5)) Fill(*scan, Mm(12), y, Mm(185), y + Mm(1.5), 0xFF8C8064);
        for (int x = Mm(12); x < Mm(185); x += Mm(5)) Fill(*scan, x, Mm(15), x + Mm(1.5), Mm(255), 0xFF8C8064);
        const std::vector<scanmaker::Photo> prints = {{Mm(30), Mm(40), Mm(127), Mm(89), 11},
                                                      {Mm(45), Mm(150), Mm(102), Mm(76), 12}};
        Lay(*scan, prints);
        VerdictInput in;
        in.background = Background{250, 250, 250};
        in.dpi = kDpi;
        const ScanVerdict v = JudgeScan(*scan, in);
        for (const PhotoBox& b : v.boxes)
            EXPECT_LT(double(b.right - b.left) * (b.bottom - b.top), double(Mm(150)) * Mm(200)) << "the sheet as one photo";
        if (v.concerns.empty()) {
            RegionTable found;
            for (const PhotoBox& b : v.boxes) found.StoreRegion(b.left, b.top, b.right, b.bottom);
            ExpectBoxes(found, prints);
        }
    }
}

// An album spread filling the glass under its sleeve, its left page bowed
// off the glass and shading darker towards its outer edge, printed bands
// along the top and bottom of each page, the sleeve's glare in streaks down
// the left page: searched against the shading measured across it, with the
// glare painted out, each print is cut. Where the streaks run on over the
// prints too, the spread is never passed as one photo, and what is done
// has every print.
TEST(Pages, ASpreadShadedTowardsItsEdgeUnderGlareIsSearchedInside) {
    enum class Glare { None, OnThePage, OverThePrints };
    struct Case {
        bool bowed;
        Glare glare;
        const char* what;
    };
    for (const Case c : {Case{false, Glare::None, "flat"}, Case{true, Glare::OnThePage, "bowed, glare on the page"},
                         Case{true, Glare::OverThePrints, "bowed, glare over the prints"}}) {
        SCOPED_TRACE(c.what);
        PixelBufferPtr scan = platform::CreatePixelBuffer(kW, kH, Layout::Rgb);
        Fill(*scan, 0, 0, kW, kH, kGlass);
        const int r0 = 231, g0 = 217, b0 = 194;  // the pages' cream
        for (int y = Mm(2); y < kH - Mm(2); ++y)
            for (int x = Mm(2); x < kW - Mm(2); ++x) {
                // Up to 45 levels darker over the left page's outer 70 mm.
                const int dark = c.bowed && x < Mm(70) ? 45 * (Mm(70) - x) / Mm(70) : 0;
                platform::WriteArgb(*scan, x, y, 0xFF000000u | uint32_t(r0 - dark) << 16 | uint32_t(g0 - dark) << 8 | uint32_t(b0 - dark));
            }
        // The gutter, and the bands: orange dots 1 mm apart, 15 mm deep.
        Fill(*scan, Mm(99), Mm(2), Mm(111), kH - Mm(2), 0xFFD2C6AA);
        for (const int top : {Mm(4), kH - Mm(19)})
            for (int y = top; y < top + Mm(15); y += Mm(1))
                for (int x = Mm(4); x < kW - Mm(4); x += Mm(1))
                    if (x < Mm(97) || x > Mm(113)) Fill(*scan, x, y, x + 2, y + 2, 0xFFE0A050);
        const std::vector<scanmaker::Photo> prints = {{Mm(12), Mm(30), Mm(76), Mm(102), 41}, {Mm(8), Mm(150), Mm(89), Mm(64), 42},
                                                      {Mm(125), Mm(30), Mm(64), Mm(89), 43}, {Mm(125), Mm(150), Mm(64), Mm(89), 44}};
        Lay(*scan, prints);
        // Streaks 1-3 mm wide from the top band to the bottom one, lifting
        // what lies under them towards white, most along their middle: in
        // the margins beside the prints, or across them.
        std::vector<int> streaks;
        if (c.glare == Glare::OnThePage) streaks = {Mm(2.5), Mm(4.5), Mm(193), Mm(197), Mm(201)};
        if (c.glare == Glare::OverThePrints)
            for (int k = 0; k < 9; ++k) streaks.push_back(Mm(6) + k * Mm(10));
        for (size_t k = 0; k < streaks.size(); ++k) {
            const int x0 = streaks[k], width = Mm(1 + double(k % 3));
            for (int y = Mm(10) + int(k % 4) * Mm(20); y < kH - Mm(12) - int(k % 3) * Mm(15); ++y)
                for (int x = x0; x < x0 + width; ++x) {
                    const double a = 0.8 * (1 - std::fabs(2.0 * (x - x0) / (width - 1) - 1));
                    const uint32_t q = platform::ReadArgb(*scan, x, y);
                    auto lift = [a](uint32_t v) { return uint32_t(std::lround(v + (255 - v) * a)); };
                    platform::WriteArgb(*scan, x, y, 0xFF000000u | lift(q >> 16 & 255) << 16 | lift(q >> 8 & 255) << 8 | lift(q & 255));
                }
        }
        VerdictInput in;
        in.background = Background{250, 250, 250};
        in.dpi = kDpi;
        if (c.glare != Glare::OverThePrints) {
            ExpectCutWithoutDoubt(*scan, in, prints);
            continue;
        }
        const ScanVerdict v = JudgeScan(*scan, in);
        for (const PhotoBox& b : v.boxes)
            EXPECT_LT(double(b.right - b.left) * (b.bottom - b.top), double(Mm(150)) * Mm(200)) << "the spread as one photo";
        if (v.concerns.empty()) {
            RegionTable found;
            for (const PhotoBox& b : v.boxes) found.StoreRegion(b.left, b.top, b.right, b.bottom);
            ExpectBoxes(found, prints);
        }
    }
}

TEST(Pages, APrintOnAPaleSheetIsNotFollowedToTheSheetsEdge) {
    // A near-white sheet (within the page tolerance of the glass) with a
    // print on it: the band beyond the print's side is not page, but it goes
    // on past the print's ends, so it is the sheet, not the print's pale sky.
    scanmaker::Background glass;
    glass.r = glass.g = glass.b = 252;
    glass.noise = 1;
    PixelBufferPtr scan = scanmaker::MakeScan(kW, kH, Layout::Rgb, {}, glass);
    Fill(*scan, Mm(10), Mm(10), Mm(190), Mm(200), 0xFFE8E8E4);
    const scanmaker::Photo print{Mm(50), Mm(50), Mm(102), Mm(76), 7};
    Lay(*scan, {print});
    VerdictInput in;
    in.background = Background{252, 252, 252};
    in.dpi = kDpi;
    const ScanVerdict v = JudgeScan(*scan, in);
    ASSERT_EQ(v.boxes.size(), 1u) << v.Reason();
    EXPECT_GE(IoU(Box{v.boxes[0].left, v.boxes[0].top, v.boxes[0].right, v.boxes[0].bottom, 1, true}, print), 0.95)
        << v.boxes[0].left << "," << v.boxes[0].top << "," << v.boxes[0].right << "," << v.boxes[0].bottom;
}
