// Region growing from a seed, the box acceptance rules and the grid search,
// on small generated scans without a window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/status.h"
#include "detect/detect.h"
#include "detect/regions.h"
#include "platform/window.h"
#include "tests/support.h"
#include "tools/scan_maker.h"

using platform::Layout;
using platform::PixelBuffer;
using platform::PixelBufferPtr;
using testing_support::Filled;
using testing_support::FillRect;

// Found by argument-dependent lookup, so outside the anonymous namespace.
bool operator==(const GrownBox& a, const GrownBox& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::ostream& operator<<(std::ostream& os, const GrownBox& b) {
    return os << "(" << b.left << "," << b.top << "," << b.right << "," << b.bottom << ")";
}

namespace {

constexpr int BgR = 238, BgG = 236, BgB = 230;
constexpr uint32_t Background = 0xFFEEECE6;  // BgR, BgG, BgB
constexpr uint32_t Dark = 0xFF282828;

constexpr ::Background kBackground{BgR, BgG, BgB};

GrownBox SlotBox(const RegionTable& t, int slot) {
    return GrownBox{t[slot].left, t[slot].top, t[slot].right, t[slot].bottom};
}

std::vector<int> UsedSlots(const RegionTable& t) {
    std::vector<int> used;
    for (int j = 0; j < RegionSlots; ++j)
        if (t.SlotUsed(j)) used.push_back(j);
    return used;
}

// ---------------------------------------------------------------------------
// Reference growth: the rules transcribed one to one, every line counted in
// full through the per-pixel accessor. Slow and plain on purpose.
// ---------------------------------------------------------------------------

GrownBox ReferenceGrow(const PixelBuffer& s, int x, int y, int bgR, int bgG, int bgB) {
    const int W = s.width, H = s.height;
    auto nonBackground = [&](int cx, int cy) {
        const uint32_t p = platform::ReadArgb(s, cx, cy);
        const int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
        return std::abs(r - bgR) > 32 || std::abs(g - bgG) > 32 || std::abs(b - bgB) > 32;
    };
    auto countRow = [&](int row, int from, int to) {
        int n = 0;
        for (int c = from; c <= to; ++c) n += nonBackground(c, row);
        return n;
    };
    auto countColumn = [&](int column, int from, int to) {
        int n = 0;
        for (int r = from; r <= to; ++r) n += nonBackground(column, r);
        return n;
    };
    int left = x - 32, right = x + 32, top = y - 32, bottom = y + 32;
    bool topStopped = false, bottomStopped = false, leftStopped = false, rightStopped = false;
    bool busy;
    auto judge = [&](int n, bool& stopped) {
        if (n < 15) {
            stopped = true;
        } else if (n > 16) {
            stopped = false;
            busy = true;
        }
    };
    do {
        busy = false;
        if (!topStopped) top = top - 1;
        if (top < 1) top = 0, topStopped = true;
        if (top > 0) judge(countRow(top, std::max(left + 4, 4), std::min(right - 4, W - 5)), topStopped);

        if (!bottomStopped) bottom = bottom + 1;
        if (bottom > H - 1) bottom = H, bottomStopped = true;
        if (bottom < H) judge(countRow(bottom, std::max(left + 4, 4), std::min(right - 4, W - 5)), bottomStopped);

        if (!leftStopped) left = left - 1;
        if (left < 1) left = 0, leftStopped = true;
        if (left > 0) judge(countColumn(left, std::max(top + 4, 4), std::min(bottom - 4, H - 5)), leftStopped);

        if (!rightStopped) right = right + 1;
        if (right > W - 1) right = W, rightStopped = true;
        if (right < W) judge(countColumn(right, std::max(top + 4, 4), std::min(bottom - 4, H - 5)), rightStopped);
    } while (busy);
    return GrownBox{left, top, right, bottom};
}

// ---------------------------------------------------------------------------
// Growth: a table of small scans with known boxes
// ---------------------------------------------------------------------------

using Painter = std::function<void(PixelBuffer&)>;

struct GrowCase {
    std::string name;
    int width, height;
    Painter paint;
    int x, y;
    GrownBox want;
    bool accepted;
    Layout layout = Layout::Rgb;
    int bgR = BgR, bgG = BgG, bgB = BgB;
};

Painter Rect(int l, int t, int r, int b, uint32_t argb = Dark) {
    return [=](PixelBuffer& s) { FillRect(s, l, t, r, b, argb); };
}

Painter Nothing() {
    return [](PixelBuffer&) {};
}

// n dark pixels on a row (or a column) starting at `first`, every `gap`-th.
Painter Dots(bool row, int line, int first, int n, int gap) {
    return [=](PixelBuffer& s) {
        for (int k = 0; k < n; ++k) {
            const int at = first + k * gap;
            platform::WriteArgb(s, row ? at : line, row ? line : at, Dark);
        }
    };
}

Painter Both(Painter a, Painter b) {
    return [=](PixelBuffer& s) { a(s), b(s); };
}

PixelBufferPtr Paint(const GrowCase& c) {
    PixelBufferPtr s = Filled(c.width, c.height, c.layout, Background);
    c.paint(*s);
    return s;
}

// The seed (500, 400) of a 1000 × 800 scan: after the first move its square
// spans columns 467..533 and rows 367..433; the top row is counted at
// columns 472..528 and the left column at rows 371..429.
std::vector<GrowCase> ThresholdCases() {
    std::vector<GrowCase> cases;
    const Painter rowBand = Rect(500, 390, 700, 410);     // drives right to 701
    const Painter columnBand = Rect(490, 400, 510, 600);  // drives bottom to 601
    for (int k : {14, 15, 16, 17}) {
        const std::string n = std::to_string(k);
        // Nothing else grows: a line counting up to 16 ends the growth.
        cases.push_back({"top row counting " + n + ", nothing else", 1000, 800, Dots(true, 367, 472, k, 2), 500,
                         400, {467, k > 16 ? 366 : 367, 533, 433}, false});
        cases.push_back({"left column counting " + n + ", nothing else", 1000, 800, Dots(false, 467, 372, k, 2),
                         500, 400, {k > 16 ? 466 : 467, 367, 533, 433}, false});
        // Another side keeps the growth going: 15 and up keep a moving side moving.
        cases.push_back({"top row counting " + n + " while right grows", 1000, 800,
                         Both(rowBand, Dots(true, 367, 472, k, 2)), 500, 400, {467, k > 14 ? 366 : 367, 701, 433},
                         true});
        cases.push_back({"left column counting " + n + " while bottom grows", 1000, 800,
                         Both(columnBand, Dots(false, 467, 372, k, 2)), 500, 400,
                         {k > 14 ? 466 : 467, 367, 533, 601}, true});
    }
    // A stopped side (10 pixels) whose range widens over 6 or 7 more: 16 in
    // all keeps it stopped, 17 releases it.
    for (int extra : {6, 7}) {
        const std::string n = std::to_string(10 + extra);
        cases.push_back({"stopped top row reaching " + n, 1000, 800,
                         Both(rowBand, Both(Dots(true, 367, 472, 10, 2), Dots(true, 367, 600, extra, 1))), 500, 400,
                         {467, extra == 7 ? 366 : 367, 701, 433}, true});
        cases.push_back({"stopped left column reaching " + n, 1000, 800,
                         Both(columnBand, Both(Dots(false, 467, 372, 10, 2), Dots(false, 467, 500, extra, 1))), 500,
                         400, {extra == 7 ? 466 : 467, 367, 533, 601}, true});
    }
    return cases;
}

std::vector<GrowCase> GrowCases() {
    const Painter photo = Rect(200, 150, 599, 449);
    std::vector<GrowCase> cases = {
        {"photo seeded inside", 1000, 800, photo, 300, 300, {199, 149, 600, 450}, true},
        {"photo seeded near its corner", 1000, 800, photo, 210, 160, {177, 127, 600, 450}, true},
        {"plain background", 1000, 800, Nothing(), 500, 400, {467, 367, 533, 433}, false},
        {"channels exactly 32 below are background", 1000, 800, Rect(200, 150, 599, 449, 0xFFCECCC6), 300, 300,
         {267, 267, 333, 333}, false},
        // Against red 206 the scan's 238 is 32 above and the rectangle's 174
        // 32 below: all background.
        {"32 above and below are background", 1000, 800, Rect(200, 150, 599, 449, 0xFFAEECE6), 300, 300,
         {267, 267, 333, 333}, false, Layout::Rgb, 206, BgG, BgB},
        {"one channel 33 away is not", 1000, 800, Rect(200, 150, 599, 449, 0xFFEEECC5), 300, 300,
         {199, 149, 600, 450}, true},
        {"photo against the right border", 1000, 800, Rect(800, 300, 999, 499), 900, 400, {799, 299, 1000, 500}, true},
        {"photo against the bottom border", 1000, 800, Rect(300, 600, 499, 799), 400, 700, {299, 599, 500, 800}, true},
        {"photo against the left border", 1000, 800, Rect(0, 300, 199, 499), 100, 400, {0, 299, 200, 500}, true},
        {"photo against the top border", 1000, 800, Rect(300, 0, 499, 199), 400, 100, {299, 0, 500, 200}, true},
        {"seed near the top-left corner", 1000, 800, Nothing(), 20, 20, {0, 0, 53, 53}, false},
        {"seed on the bottom-right corner", 1000, 800, Nothing(), 1000, 800, {967, 767, 1000, 800}, false},
        {"whole 128 x 128 scan is too small", 128, 128, Rect(0, 0, 127, 127), 64, 64, {0, 0, 128, 128}, false},
        {"whole 129 x 129 scan is enough", 129, 129, Rect(0, 0, 128, 128), 64, 64, {0, 0, 129, 129}, true},
        {"8 wide: top and bottom count nothing", 8, 800, Rect(0, 0, 7, 799), 4, 400, {0, 367, 8, 433}, false},
        {"8 high: left and right count nothing", 800, 8, Rect(0, 0, 799, 7), 400, 4, {367, 0, 433, 8}, false},
    };
    GrowCase grey{"grey compared with each channel", 1000, 800, Rect(0, 0, 999, 799, 0xFFC8C8C8), 300, 300,
                  {0, 0, 1000, 800}, true, Layout::Grey, 200, 200, 240};
    cases.push_back(grey);
    grey.name = "grey within 32 of each channel";
    grey.bgR = 168, grey.bgG = 232, grey.bgB = 200;
    grey.want = {267, 267, 333, 333};
    grey.accepted = false;
    cases.push_back(grey);
    for (GrowCase& c : ThresholdCases()) cases.push_back(c);
    return cases;
}

TEST(GrowBox, TableOfScans) {
    for (const GrowCase& c : GrowCases()) {
        SCOPED_TRACE(c.name);
        PixelBufferPtr scan = Paint(c);
        ASSERT_TRUE(scan);
        const GrownBox got = GrowBox(*scan, c.x, c.y, c.bgR, c.bgG, c.bgB);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(ReferenceGrow(*scan, c.x, c.y, c.bgR, c.bgG, c.bgB), c.want) << "fixture or reference";
        EXPECT_EQ(BoxAccepted(got, RegionTable()), c.accepted);
    }
}

// The fit pulls a grown box in to the print: the start square's side where
// the seed lay near an edge, the one line of page on the left and top, and
// nothing where the print runs to the scan's border. Each case grows from its
// seed and fits.
TEST(FitBox, PullsEachSideInToThePrint) {
    struct Case {
        const char* name;
        Painter paint;
        int x, y;
        GrownBox want;
    };
    const Case cases[] = {
        {"seeded inside: the one line of page goes", Rect(200, 150, 599, 449), 300, 300, {200, 150, 600, 450}},
        {"seeded near the top-left corner", Rect(200, 150, 599, 449), 210, 160, {200, 150, 600, 450}},
        {"seeded near the bottom-right corner", Rect(200, 150, 599, 449), 590, 440, {200, 150, 600, 450}},
        {"seeded near the right edge", Rect(200, 150, 599, 449), 595, 300, {200, 150, 600, 450}},
        {"against the right and bottom borders", Rect(800, 600, 999, 799), 900, 700, {800, 600, 1000, 800}},
        {"against the left and top borders", Rect(0, 0, 199, 199), 100, 100, {0, 0, 200, 200}},
        {"plain page shrinks to nothing", Nothing(), 500, 400, {500, 400, 501, 401}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GrowCase g{c.name, 1000, 800, c.paint, c.x, c.y, {}, true};
        PixelBufferPtr scan = Paint(g);
        const GrownBox grown = GrowBox(*scan, c.x, c.y, BgR, BgG, BgB);
        const GrownBox fitted = FitBox(*scan, grown, kBackground);
        if (c.want.right - c.want.left > 1) {
            EXPECT_EQ(fitted, c.want);
        }
        // Whatever the page, a side never passes its opposite.
        EXPECT_GE(fitted.right - fitted.left, 1);
        EXPECT_GE(fitted.bottom - fitted.top, 1);
        // Fitting a fitted box moves nothing.
        EXPECT_EQ(FitBox(*scan, fitted, kBackground), fitted);
    }
}

// A line with 15 print pixels inside the end insets holds its side; 14 does
// not, as in growth.
TEST(FitBox, ThresholdIsTheGrowthsOwn) {
    for (int dots : {14, 15}) {
        PixelBufferPtr scan = Filled(1000, 800, Layout::Rgb, Background);
        FillRect(*scan, 200, 150, 599, 449, Dark);
        for (int k = 0; k < dots; ++k) FillRect(*scan, 300 + 2 * k, 140, 300 + 2 * k, 140, Dark);  // row 140
        const GrownBox fitted = FitBox(*scan, GrownBox{190, 140, 610, 460}, kBackground);
        EXPECT_EQ(fitted.top, dots == 15 ? 140 : 150) << dots << " dots";
        EXPECT_EQ(fitted.left, 200);
        EXPECT_EQ(fitted.right, 600);
        EXPECT_EQ(fitted.bottom, 450);
    }
}

TEST(GrowBox, FarOffSeedReadsNoPixel) {
    // A buffer without pixel memory: any read would crash.
    PixelBuffer empty;
    empty.width = 1000, empty.height = 800, empty.layout = Layout::Rgb, empty.stride = 3000;
    const GrownBox got = GrowBox(empty, -100, -100, BgR, BgG, BgB);
    EXPECT_EQ(got, (GrownBox{0, 0, -67, -67}));
    EXPECT_FALSE(BoxAccepted(got, RegionTable()));
}

TEST(GrowBox, LayoutsGiveTheSameBoxes) {
    const auto photos = scanmaker::FourPhotos(400, 560);
    PixelBufferPtr rgb = scanmaker::MakeScan(400, 560, Layout::Rgb, photos);
    PixelBufferPtr grey = scanmaker::MakeScan(400, 560, Layout::Grey, photos);
    PixelBufferPtr rgba = scanmaker::MakeScan(400, 560, Layout::Rgba, photos);
    ASSERT_TRUE(rgb && grey && rgba);
    std::mt19937 rng(7);
    for (int y = 0; y < rgba->height; ++y)  // alpha plays no part
        for (int x = 0; x < rgba->width; ++x) rgba->Row(y)[4 * x + 3] = uint8_t(rng());
    int stored = 0;
    for (int y = 0; y <= 560; y += 40) {
        for (int x = 0; x <= 400; x += 40) {
            const GrownBox want = GrowBox(*rgb, x, y, BgR, BgG, BgB);
            EXPECT_EQ(GrowBox(*grey, x, y, BgR, BgG, BgB), want) << x << "," << y;
            EXPECT_EQ(GrowBox(*rgba, x, y, BgR, BgG, BgB), want) << x << "," << y;
            stored += want.right - want.left > 128;
        }
    }
    EXPECT_GT(stored, 20) << "the seeds should find photos, not only background";
}

// Random scans: dense and sparse rectangles (so that lines often count near
// 15 and 17), background noise, every layout, seeds anywhere on the scan
// including its borders and corners, compared with the reference.
TEST(GrowBox, MatchesReferenceOnRandomScans) {
    std::mt19937 rng(20240611);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const Layout layouts[] = {Layout::Grey, Layout::Rgb, Layout::Rgba};
    int grown = 0;
    for (int round = 0; round < 300; ++round) {
        const int w = uniform(0, 9) == 0 ? uniform(1, 12) : uniform(20, 240);
        const int h = uniform(0, 9) == 0 ? uniform(1, 12) : uniform(20, 240);
        PixelBufferPtr scan = platform::CreatePixelBuffer(w, h, layouts[round % 3]);
        ASSERT_TRUE(scan);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int n = uniform(-4, 4);
                platform::WriteArgb(*scan, x, y,
                                    0xFF000000u | uint32_t(BgR + n) << 16 | uint32_t(BgG + n) << 8 | uint32_t(BgB + n));
            }
        for (int r = uniform(0, 5); r > 0; --r) {
            const int l = uniform(0, w - 1), t = uniform(0, h - 1);
            const int rr = std::min(w - 1, l + uniform(0, 150)), bb = std::min(h - 1, t + uniform(0, 150));
            const int density = uniform(0, 2) == 0 ? 100 : uniform(15, 45);
            for (int y = t; y <= bb; ++y)
                for (int x = l; x <= rr; ++x)
                    if (uniform(1, 100) <= density) platform::WriteArgb(*scan, x, y, Dark);
        }
        std::vector<std::pair<int, int>> seeds = {{0, 0}, {w, h}, {0, h}, {w, 0}, {-100, -100}};
        for (int k = 0; k < 6; ++k) seeds.push_back({uniform(0, w), uniform(0, h)});
        for (auto [x, y] : seeds) {
            const GrownBox want = ReferenceGrow(*scan, x, y, BgR, BgG, BgB);
            ASSERT_EQ(GrowBox(*scan, x, y, BgR, BgG, BgB), want)
                << "round " << round << ", " << w << " x " << h << ", seed " << x << "," << y;
            grown += want.right - want.left > 70 || want.bottom - want.top > 70;
        }
    }
    EXPECT_GT(grown, 300) << "too few seeds grew past their start square to test much";
}

// ---------------------------------------------------------------------------
// Acceptance: size and overlap
// ---------------------------------------------------------------------------

TEST(BoxAccepted, SizeAndOverlapRules) {
    struct Case {
        const char* name;
        GrownBox box;
        bool accepted;
    };
    // Stored box: 100..300 × 100..300.
    const Case cases[] = {
        {"129 wide, 70 high", {400, 400, 529, 470}, true},
        {"70 wide, 129 high", {400, 400, 470, 529}, true},
        {"128 x 128", {400, 400, 528, 528}, false},
        {"equal to the stored box", {100, 100, 300, 300}, false},
        {"top-left corner inside", {200, 200, 500, 500}, false},
        {"top-right corner inside", {0, 250, 150, 600}, false},
        {"bottom-left corner inside", {250, 0, 600, 150}, false},
        {"bottom-right corner inside", {0, 0, 150, 150}, false},
        {"top-left on the stored bottom-right corner", {300, 300, 600, 600}, false},
        {"just beyond that corner", {301, 301, 600, 600}, true},
        {"inside the stored box", {150, 150, 290, 290}, false},
        {"enclosing the stored box", {50, 50, 400, 400}, true},
        {"crossing it like a plus sign", {50, 150, 400, 250}, true},
    };
    for (const Case& c : cases) {
        RegionTable t;
        t.StoreRegion(100, 100, 300, 300);
        EXPECT_EQ(BoxAccepted(c.box, t), c.accepted) << c.name;
    }
}

// ---------------------------------------------------------------------------
// FindPhotoAt and GridSearch on one scan and its region table
// ---------------------------------------------------------------------------

class GlobalScan : public ::testing::Test {
protected:
    void FindPhotoAt(int x, int y) { ::FindPhotoAt(*Scan, kBackground, x, y, Regions, status); }
    void GridSearch() { ::GridSearch(*Scan, kBackground, Regions, status); }
    std::vector<int> UsedBases() const { return UsedSlots(Regions); }
    GrownBox SlotBox(int slot) const { return ::SlotBox(Regions, slot); }

    PixelBufferPtr Scan;
    RegionTable Regions;
    testing_support::RecordingStatus status;
};

TEST_F(GlobalScan, FindPhotoAtStoresAcceptedBoxesOnly) {
    Scan = Filled(1000, 800, Layout::Rgb, Background);
    FillRect(*Scan, 200, 150, 599, 449, Dark);
    FindPhotoAt(500, 700);  // background: too small
    EXPECT_TRUE(UsedBases().empty());
    FindPhotoAt(300, 300);
    ASSERT_EQ(UsedBases(), std::vector<int>{50});
    // Fitted: the print's first column and row, one past its last.
    EXPECT_EQ(SlotBox(50), (GrownBox{200, 150, 600, 450}));
    EXPECT_EQ(Regions[50].orientation, 1);
    FindPhotoAt(400, 400);  // the same box again
    FindPhotoAt(210, 160);  // fitted to the same box again
    EXPECT_EQ(UsedBases(), std::vector<int>{50});
}

TEST_F(GlobalScan, FindPhotoAtFarOffSeedStoresNothing) {
    Scan = std::make_unique<PixelBuffer>();  // no pixel memory: nothing may be read
    Scan->width = 1000, Scan->height = 800, Scan->layout = Layout::Rgb, Scan->stride = 3000;
    FindPhotoAt(-100, -100);
    EXPECT_TRUE(UsedBases().empty());
}

// ---------------------------------------------------------------------------
// Grid search
// ---------------------------------------------------------------------------

TEST(GridSeedAt, CellCentresWithRemaindersDropped) {
    struct Case {
        int width, height;
        int xs[4], ys[4];
    };
    const Case cases[] = {
        {4000, 3000, {500, 1500, 2500, 3500}, {375, 1125, 1875, 2625}},
        {4003, 3003, {500, 1500, 2500, 3500}, {375, 1125, 1875, 2625}},
        {7, 7, {0, 1, 2, 3}, {0, 1, 2, 3}},
        {3, 3, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases)
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                const GridSeed s = GridSeedAt(c.width, c.height, i, j);
                EXPECT_EQ(s.x, c.xs[i]) << c.width << " x " << c.height << " cell " << i << "," << j;
                EXPECT_EQ(s.y, c.ys[j]) << c.width << " x " << c.height << " cell " << i << "," << j;
            }
}

// A 201-column bar starting exactly at each expected seed: the fitted box
// from the seed (x, y) is the bar (x, y - 2, x + 201, y + 38), so every
// stored box shows its seed to the pixel, and its slot shows the seed's turn.
TEST_F(GlobalScan, GridSeedsColumnByColumn) {
    const int xs[4] = {500, 1500, 2500, 3500}, ys[4] = {375, 1125, 1875, 2625};
    for (auto [w, h] : {std::pair{4000, 3000}, std::pair{4003, 3003}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        Scan = Filled(w, h, Layout::Grey, 0xFFEEEEEE);
        for (int x : xs)
            for (int y : ys) FillRect(*Scan, x, y - 2, x + 200, y + 37, Dark);
        GridSearch();
        ASSERT_EQ(UsedBases().size(), 16u);
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                const int slot = 50 - (4 * i + j);
                EXPECT_EQ(SlotBox(slot), (GrownBox{xs[i], ys[j] - 2, xs[i] + 201, ys[j] + 38}))
                    << "cell " << i << "," << j;
            }
    }
}

TEST_F(GlobalScan, NarrowScansStoreNothing) {
    for (int w : {3, 7}) {
        Scan = Filled(w, 600, Layout::Rgb, Dark);
        Regions.StoreRegion(0, 0, 1, 1);
        GridSearch();
        EXPECT_TRUE(UsedBases().empty()) << w << " wide";
    }
}

TEST_F(GlobalScan, PlainScanLeavesEverySlotFree) {
    Scan = Filled(1000, 800, Layout::Rgb, Background);
    GridSearch();
    EXPECT_TRUE(UsedBases().empty());
}

TEST_F(GlobalScan, ScanWithoutBackgroundGivesOneWholeBox) {
    Scan = Filled(1000, 800, Layout::Rgb, Dark);
    GridSearch();
    ASSERT_EQ(UsedBases(), std::vector<int>{50});
    EXPECT_EQ(SlotBox(50), (GrownBox{0, 0, 1000, 800}));
}

// Seeds of a 1000 × 800 scan: x 125, 375, 625, 875; y 100, 300, 500, 700.
// Photo A lies under the first seed (125, 100) and also holds the second
// (125, 300); photo B lies under the last (875, 700). Two strips below A,
// just outside it on both sides, are seen only from the second seed: grown
// from there the box would reach past A on every corner and be stored, so
// only skipping it leaves two boxes.
TEST_F(GlobalScan, TwoPhotosInSearchOrderAndCoveredSeedsSkipped) {
    Scan = Filled(1000, 800, Layout::Rgb, Background);
    FillRect(*Scan, 50, 40, 200, 309, Dark);   // A
    FillRect(*Scan, 20, 312, 49, 329, Dark);   // strips
    FillRect(*Scan, 201, 312, 230, 329, Dark);
    FillRect(*Scan, 800, 620, 950, 760, Dark);  // B
    const GrownBox a{49, 39, 201, 310};

    Regions.StoreRegion(a.left, a.top, a.right, a.bottom);
    const GrownBox fromSecond = GrowBox(*Scan, 125, 300, BgR, BgG, BgB);
    ASSERT_EQ(fromSecond, (GrownBox{19, 39, 231, 333}));
    ASSERT_TRUE(BoxAccepted(fromSecond, Regions)) << "the fixture must make skipping visible";

    GridSearch();
    ASSERT_EQ(UsedBases(), (std::vector<int>{49, 50}));
    EXPECT_EQ(SlotBox(50), FitBox(*Scan, a, kBackground));
    EXPECT_EQ(SlotBox(50), (GrownBox{50, 40, 201, 310}));
    EXPECT_EQ(SlotBox(49), (GrownBox{800, 620, 951, 761}));
}

TEST_F(GlobalScan, RunDiscardsUserBoxesAndTurns) {
    Scan = Filled(1000, 800, Layout::Rgb, Background);
    FillRect(*Scan, 50, 40, 200, 160, Dark);  // under the first seed
    Regions.StoreRegion(500, 500, 900, 700);
    Regions.StoreRegion(10, 10, 20, 20);
    Regions.TurnRegion(50), Regions.TurnRegion(49), Regions.TurnRegion(49);
    Regions.FreeRegion(49);
    Regions.TurnRegion(30);
    GridSearch();
    ASSERT_EQ(UsedBases(), std::vector<int>{50});
    EXPECT_EQ(SlotBox(50), (GrownBox{50, 40, 201, 161}));
    for (int j = 0; j < RegionSlots; ++j) EXPECT_EQ(Regions[j].orientation, 1) << "slot " << j;
}

// ---------------------------------------------------------------------------
// Status steps
// ---------------------------------------------------------------------------

// The grid search's steps: white plain text, its line, then per cell its line
// again and, for a seed not covered yet, the growth's text over it.
TEST_F(GlobalScan, GridSearchStatusStepsNameEveryCellAndItsSeed) {
    struct Case {
        int width, height;
        std::vector<std::string> seeds;  // column by column
    };
    const Case cases[] = {
        {4003, 3003, {"500,375", "500,1125", "500,1875", "500,2625", "1500,375", "1500,1125", "1500,1875",
                      "1500,2625", "2500,375", "2500,1125", "2500,1875", "2500,2625", "3500,375", "3500,1125",
                      "3500,1875", "3500,2625"}},
        {3, 600, {"0,75", "0,225", "0,375", "0,525", "0,75", "0,225", "0,375", "0,525", "0,75", "0,225", "0,375",
                  "0,525", "0,75", "0,225", "0,375", "0,525"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        Scan = Filled(c.width, c.height, Layout::Grey, 0xFFEEEEEE);
        status.steps.clear();
        GridSearch();
        std::vector<std::string> want = {"plain", "screen 100,32 Grid Search"};
        for (const std::string& seed : c.seeds) {
            want.push_back("screen 100,32 Grid Search");
            want.push_back("over 100,100 Finding Photo at " + seed);
        }
        EXPECT_EQ(status.steps, want);
    }
}

TEST_F(GlobalScan, CoveredSeedsShowOnlyTheGridLine) {
    Scan = Filled(1000, 800, Layout::Rgb, Dark);
    GridSearch();
    std::vector<std::string> want = {"plain", "screen 100,32 Grid Search", "screen 100,32 Grid Search",
                                     "over 100,100 Finding Photo at 125,100"};
    for (int k = 1; k < 16; ++k) want.push_back("screen 100,32 Grid Search");  // every other seed is covered
    EXPECT_EQ(status.steps, want);
}

TEST_F(GlobalScan, FarOffSeedTextHasMinusSigns) {
    Scan = std::make_unique<PixelBuffer>();  // no pixel memory: nothing may be read
    Scan->width = 1000, Scan->height = 800, Scan->layout = Layout::Rgb, Scan->stride = 3000;
    FindPhotoAt(-100, -100);
    EXPECT_EQ(status.steps, std::vector<std::string>{"over 100,100 Finding Photo at -100,-100"});
    EXPECT_TRUE(UsedBases().empty());
}

// ---------------------------------------------------------------------------
// The same steps as the window shows them, read back from a headless window
// ---------------------------------------------------------------------------

// The two places text goes: the grid search's line at (100, 32) and the
// growth's at (100, 100), each as a strip of the frame wide enough for the
// longest text.
using Strip = std::vector<uint32_t>;

Strip StripAt(int top) {
    const uint32_t* f = platform::PresentedFrame();
    Strip strip;
    for (int y = top; y < top + 16; ++y)
        for (int x = 100; x < 400; ++x) strip.push_back(f[size_t(y) * size_t(platform::FrameWidth()) + size_t(x)]);
    return strip;
}

struct Shown {
    Strip grid, find;
};

// How a text looks in white at scale 1, unrotated, on black.
Strip Rendered(float y, const std::string& text) {
    platform::SetColor(255, 255, 255);
    platform::SetScale(1, 1);
    platform::SetRotation(0);
    platform::Clear();
    platform::DrawText(100, y, text);
    platform::PresentImmediate();
    return StripAt(int(y));
}

// The window swaps its buffers at a present, so the seed text lands on the
// frame that still holds "Grid Search" unless the growth clears it; and the
// grid search replaces whatever drawing state it was started in.
TEST(WindowStatusScreens, GridSearchDrawsEachCellThenItsSeedOverIt) {
    testing_support::InstallFakeClock();
    ASSERT_TRUE(platform::OpenWindow(1280, 768, 0, 60, 0) || platform::PresentedFrame());
    platform::Clear();
    platform::PresentImmediate();
    const Strip blank = StripAt(100);
    const Strip grid = Rendered(32, "Grid Search");
    ASSERT_TRUE(grid != Rendered(32, "")) << "text must show in the frame";
    const std::vector<std::string> seeds = {"500,375", "500,1125", "500,1875", "500,2625", "1500,375", "1500,1125",
                                            "1500,1875", "1500,2625", "2500,375", "2500,1125", "2500,1875",
                                            "2500,2625", "3500,375", "3500,1125", "3500,1875", "3500,2625"};
    std::vector<Strip> finds;
    for (const std::string& seed : seeds) finds.push_back(Rendered(100, "Finding Photo at " + seed));
    PixelBufferPtr scan = Filled(4003, 3003, Layout::Grey, 0xFFEEEEEE);
    RegionTable regions;
    WindowStatus status;
    std::vector<Shown> shown;
    platform::SetColor(255, 0, 0);  // a state the grid search must replace
    platform::SetScale(2, 2);
    platform::SetRotation(90);
    platform::SetPresentHook([&](bool) { shown.push_back({StripAt(32), StripAt(100)}); });
    GridSearch(*scan, kBackground, regions, status);
    platform::SetPresentHook({});
    platform::CloseWindow();
    ASSERT_EQ(shown.size(), 1u + 16 * 3);
    EXPECT_TRUE(shown[0].grid == grid && shown[0].find == blank);
    for (int k = 0; k < 16; ++k) {
        const Shown& before = shown[size_t(1 + 3 * k)];
        const Shown& found = shown[size_t(3 + 3 * k)];
        EXPECT_TRUE(before.grid == grid && before.find == blank) << "status before seed " << seeds[size_t(k)];
        EXPECT_TRUE(found.find == finds[size_t(k)]) << "seed " << k << " should read " << seeds[size_t(k)];
        EXPECT_TRUE(found.grid == grid) << "seed " << seeds[size_t(k)] << ": the status line was cleared";
    }
}

}  // namespace
