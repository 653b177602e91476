// The window layer: drawing rules on the software back buffer, presents and
// their pacing, and the polled input states fed through the SDL event path.
#include "platform/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/system.h"
#include "tests/support.h"

namespace {

using platform::PixelBuffer;
using Pixel = std::pair<int, int>;
using PixelSet = std::set<Pixel>;

constexpr uint32_t kBlack = 0xFF000000u, kWhite = 0xFFFFFFFFu;
constexpr int kW = 160, kH = 120;

// The window stays open between tests. SetUp opens it anew, which resets picture and drawing
// state, so a test must not count on what an earlier one drew.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The last argument 0 leaves a driver already set in the environment alone; otherwise SDL
        // runs without a display.
        setenv("SDL_VIDEODRIVER", "dummy", 0);
        testing_support::InstallFakeClock();
        ASSERT_TRUE(platform::OpenWindow(kW, kH, 0, 60, 0));
    }
    // Hooks here capture locals of the test by reference, so one left installed would be called
    // with dangling references by the next present.
    void TearDown() override { platform::SetPresentHook({}); }

    // Presents and returns the frame as it was drawn.
    static std::vector<uint32_t> Shot() {
        // The copy keeps a frame comparable after later presents. The back buffer is undefined
        // after a present, so a test calls Clear before it draws its next full picture.
        platform::PresentImmediate();
        const uint32_t* f = platform::PresentedFrame();
        return std::vector<uint32_t>(f, f + size_t(platform::FrameWidth()) * platform::FrameHeight());
    }
    static PixelSet Lit(const std::vector<uint32_t>& frame) {
        // Colour does not matter here, just the difference from opaque black, so drawing in black
        // would go unnoticed. Pixels are stored row by row: (4, 5) is at 5 * 160 + 4 = 804.
        PixelSet lit;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                if (frame[size_t(y) * kW + x] != kBlack) lit.insert({x, y});
        return lit;
    }
    static PixelSet DrawnLit() { return Lit(Shot()); }
};

PixelSet Box(int x0, int y0, int x1, int y1) {  // inclusive
    PixelSet s;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) s.insert({x, y});
    return s;
}

PixelSet Minus(PixelSet a, const PixelSet& b) {
    for (const Pixel& p : b) a.erase(p);
    return a;
}

PixelSet Union(PixelSet a, const PixelSet& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// Some of everything, drawn with whatever drawing state is in force.
void DrawSample() {
    // Line width shows in the line, scale and rotation show in the text, and colour and alpha in
    // all three shapes, so a setting left over from before changes the picture.
    platform::DrawFilledRect(2, 2, 6, 4);
    platform::DrawLine(10, 10, 40, 10);
    platform::DrawText(30, 30, "TOP");
}

TEST(WindowClosed, DrawsAndShowsNothing) {
    // A plain TEST has no fixture, so a window left open by an earlier test is closed here; the
    // draws that follow have to do nothing without one.
    platform::CloseWindow();
    int presents = 0;
    platform::SetPresentHook([&](bool) { ++presents; });
    platform::Clear();
    platform::DrawFilledRect(0, 0, 10, 10);
    platform::DrawText(0, 0, "x");
    platform::DrawLine(0, 0, 5, 5);
    platform::PresentImmediate();
    platform::PresentPaced();
    EXPECT_EQ(platform::PresentedFrame(), nullptr);
    EXPECT_EQ(platform::FrameWidth(), 0);
    EXPECT_EQ(presents, 0);
    platform::SetPresentHook({});
}

TEST_F(WindowTest, OpensBlackWithWhiteOpaqueDefaults) {
    ASSERT_EQ(platform::FrameWidth(), kW);
    ASSERT_EQ(platform::FrameHeight(), kH);
    const uint32_t* shown = platform::PresentedFrame();
    ASSERT_NE(shown, nullptr);
    for (int i = 0; i < kW * kH; ++i) ASSERT_EQ(shown[i], kBlack) << i;
    platform::DrawFilledRect(0, 0, 1, 1);
    EXPECT_EQ(Shot()[0], kWhite);
}

TEST_F(WindowTest, ReopeningResetsPictureAndDrawingState) {
    platform::CloseWindow();
    ASSERT_TRUE(platform::OpenWindow(kW, kH, 0, 60, 0));
    DrawSample();
    const std::vector<uint32_t> fresh = Shot();

    platform::SetColor(200, 10, 10);
    platform::SetAlpha(0.5f);
    platform::SetScale(3, 2);
    platform::SetRotation(90);
    platform::SetLineWidth(5);
    platform::Clear();
    DrawSample();
    const std::vector<uint32_t> changed = Shot();
    ASSERT_NE(changed, fresh);  // the sample does depend on the state

    // This drawing is never presented. Opening over an open window, without CloseWindow, has to
    // drop it from the back buffer as well, or it would mix into the last picture.
    DrawSample();
    ASSERT_TRUE(platform::OpenWindow(kW, kH, 0, 60, 0));
    EXPECT_EQ(Lit(std::vector<uint32_t>(platform::PresentedFrame(), platform::PresentedFrame() + kW * kH)),
              PixelSet{});
    DrawSample();
    EXPECT_EQ(Shot(), fresh);
}

TEST_F(WindowTest, DrawingStatePersistsAcrossPresentsAndClears) {
    platform::SetColor(10, 20, 30);
    platform::PresentImmediate();
    platform::Clear();
    platform::DrawFilledRect(4, 5, 1, 1);
    const std::vector<uint32_t> f = Shot();
    EXPECT_EQ(f[5 * kW + 4], 0xFF0A141Eu);
    platform::Clear();
    EXPECT_EQ(DrawnLit(), PixelSet{});
}

TEST_F(WindowTest, FilledRectCoversPixelCentresInside) {
    // A pixel is filled if its centre lies in the half-open span. With x 1.5 and width 2 the span
    // is 1.5 to 3.5: centres 1.5 and 2.5 are in, 3.5 is out, so columns 1 and 2 are lit. Parts
    // outside the window are cut off, and a zero or negative size draws nothing.
    struct Case {
        float x, y, w, h;
        PixelSet expected;
    } cases[] = {
        {2, 3, 4, 2, Box(2, 3, 5, 4)},
        {1.5f, 1.5f, 2, 1, Box(1, 1, 2, 1)},
        {-3, -3, 5, 5, Box(0, 0, 1, 1)},
        {kW - 2, kH - 1, 10, 10, Box(kW - 2, kH - 1, kW - 1, kH - 1)},
        {5, 5, 0, 3, {}},
        {5, 5, 3, -1, {}},
    };
    for (const Case& c : cases) {
        platform::Clear();
        platform::DrawFilledRect(c.x, c.y, c.w, c.h);
        EXPECT_EQ(DrawnLit(), c.expected) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
}

TEST_F(WindowTest, LinesIncludeBothEndsAndArePennedSquare) {
    // A pen of width w covers w pixels in both directions, starting (w - 1) / 2 in whole numbers
    // before the point: width 2 at 5 covers 5 and 6, width 3 covers 4 to 6, width 4 covers 4 to 7.
    // Both end points get a full pen, so a line from 7,2 to 7,5 of width 2 reaches row 6. Swapping
    // the ends changes nothing.
    struct Case {
        float x1, y1, x2, y2, width;
        PixelSet expected;
    } cases[] = {
        {5, 5, 5, 5, 1, Box(5, 5, 5, 5)},
        {2, 3, 6, 3, 1, Box(2, 3, 6, 3)},
        {6, 3, 2, 3, 1, Box(2, 3, 6, 3)},
        {4, 8, 4, 2, 1, Box(4, 2, 4, 8)},
        {2, 3, 4, 3, 2, Box(2, 3, 5, 4)},
        {7, 2, 7, 5, 2, Box(7, 2, 8, 6)},
        {5, 5, 5, 5, 3, Box(4, 4, 6, 6)},
        {5, 5, 5, 5, 4, Box(4, 4, 7, 7)},
        {1, 1, 4, 4, 1, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}},
        {-10, 2, 3, 2, 1, Box(0, 2, 3, 2)},
    };
    for (const Case& c : cases) {
        platform::Clear();
        platform::SetLineWidth(c.width);
        platform::DrawLine(c.x1, c.y1, c.x2, c.y2);
        EXPECT_EQ(DrawnLit(), c.expected) << c.x1 << "," << c.y1 << " - " << c.x2 << "," << c.y2 << " w" << c.width;
    }
}

// Coordinates far outside the window, or not numbers at all, are clipped or
// ignored rather than trusted.
TEST_F(WindowTest, ExtremeCoordinatesAreClipped) {
    // Converting a float outside int's range, or a NaN, to int is undefined in C++, so the
    // clipping has to happen while the values are still floats.
    const float far = 1e30f, nan = std::nanf("");
    platform::DrawLine(-far, 5, far, 5);
    platform::DrawFilledRect(-far, 10, 2 * far, 2);
    platform::SetScale(1e30f, 1e30f);
    platform::DrawText(nan, 0, "X");
    platform::DrawText(0, -far, "X");
    EXPECT_EQ(DrawnLit(), Union(Box(0, 5, kW - 1, 5), Box(0, 10, kW - 1, 11)));
}

TEST_F(WindowTest, ShallowLineHasOnePixelPerColumnAndMovesByOneRow) {
    platform::DrawLine(0, 0, 30, 7);
    const PixelSet lit = DrawnLit();
    // 31 pixels for the 31 columns 0 to 30; since the loop finds at least one in each column, no
    // column can have two.
    ASSERT_EQ(lit.size(), 31u);
    int lastY = 0;
    for (int x = 0; x <= 30; ++x) {
        int y = -1;
        for (const Pixel& p : lit)
            if (p.first == x) y = p.second;
        ASSERT_GE(y, lastY) << x;
        ASSERT_LE(y, lastY + 1) << x;
        lastY = y;
    }
    EXPECT_EQ(lastY, 7);
    EXPECT_TRUE(lit.count({0, 0}));
}

// Four lines of width 2, drawn as the work screen draws a box, close their
// corners and leave the inside alone.
TEST_F(WindowTest, BoxOfFourWideLinesIsAClosedRing) {
    // Width 2 covers a coordinate and the next, so the ring reaches from 3,4 to 11,10. The
    // untouched inside is 5,6 to 9,8: a gap at a corner or a line too wide inward would change the
    // set.
    const int x1 = 3, y1 = 4, x2 = 10, y2 = 9;
    platform::SetLineWidth(2);
    platform::DrawLine(x1, y1, x2, y1);
    platform::DrawLine(x1, y1, x1, y2);
    platform::DrawLine(x2, y1, x2, y2);
    platform::DrawLine(x1, y2, x2, y2);
    EXPECT_EQ(DrawnLit(), Minus(Box(x1, y1, x2 + 1, y2 + 1), Box(x1 + 2, y1 + 2, x2 - 1, y2 - 1)));
}

TEST_F(WindowTest, AlphaBlendsOverWhatIsThereOncePerPixel) {
    platform::SetColor(255, 255, 255);
    platform::SetAlpha(0.5f);
    platform::SetLineWidth(3);
    platform::DrawLine(10, 10, 40, 20);  // overlapping pen squares must not blend twice
    platform::DrawFilledRect(0, 0, 4, 4);
    platform::SetAlpha(0);
    platform::DrawFilledRect(0, 50, 4, 4);
    const std::vector<uint32_t> f = Shot();
    const uint32_t half = f[0];
    // Half of 255 is 127.5, so either rounding is accepted. A pixel blended twice would be near
    // 0xBF and fail the comparison with half.
    EXPECT_TRUE(half == 0xFF7F7F7Fu || half == 0xFF808080u) << std::hex << half;
    int lit = 0;
    for (uint32_t p : f)
        if (p != kBlack) {
            ++lit;
            ASSERT_EQ(p, half);
        }
    // The rectangle alone gives 16 pixels, so more than 16 shows that the line was drawn too.
    EXPECT_GT(lit, 16);
}

TEST_F(WindowTest, TextTakesItsGlyphsFromTheFontCellByCell) {
    // In the font, '-' is row 9 of its cell with columns 2 to 5 set, and '!'
    // is column 4 of rows 4 to 10, 12 and 13 (so a mirrored cell shows).
    struct Case {
        // Drawing at 10,20 puts font column c at x = 10 + c and row r at y = 20 + r: '-' lands at
        // 12 to 15 on row 29. Cells are 8 wide, so a second one starts at 18; a space and the
        // character 1 take up a cell without lighting anything.
        std::string text;
        PixelSet expected;
    } cases[] = {
        {"-", Box(12, 29, 15, 29)},
        {"!", Union(Box(14, 24, 14, 30), Box(14, 32, 14, 33))},
        {"--", Union(Box(12, 29, 15, 29), Box(20, 29, 23, 29))},
        {" -", Box(20, 29, 23, 29)},
        {"\x01-", Box(20, 29, 23, 29)},
        {"", {}},
    };
    platform::SetColor(1, 2, 3);
    for (const Case& c : cases) {
        platform::Clear();
        platform::DrawText(10, 20, c.text);
        const std::vector<uint32_t> f = Shot();
        EXPECT_EQ(Lit(f), c.expected) << c.text;
        for (const Pixel& p : c.expected) EXPECT_EQ(f[size_t(p.second) * kW + p.first], 0xFF010203u);
    }
}

// The text's point (u, v) lands at (x + sx·u·cos r − sy·v·sin r,
// y + sx·u·sin r + sy·v·cos r): every scaled and turned font pixel is where
// this formula puts the centres of its sub-cells.
TEST_F(WindowTest, ScaleAndRotationPlaceEveryFontPixelByTheFormula) {
    // Unscaled and unturned at the origin, each lit pixel's position is its font position, so this
    // picture gives the points for the formula. The count guards against an empty set, with which
    // a case could pass by drawing nothing.
    platform::DrawText(0, 0, "TOP");
    const PixelSet glyphs = DrawnLit();
    ASSERT_GT(glyphs.size(), 20u);
    struct Case {
        float sx, sy, degrees;
    } cases[] = {{3, 3, 0}, {2, 1, 0}, {2, 2, 90}, {2, 2, 180}, {1, 3, 270}, {2, 2, -90}};
    const float x = 60, y = 50;  // every case stays inside the window
    for (const Case& c : cases) {
        // The angles are multiples of 90 degrees, where sine and cosine are -1, 0 or 1; rounding
        // removes the tiny rest that M_PI leaves, such as 6e-17 for the cosine of 90.
        const double r = c.degrees * M_PI / 180, cs = std::round(std::cos(r)), sn = std::round(std::sin(r));
        PixelSet expected;
        // Each font pixel is split into sx by sy sub-cells, sampled at their centres: for sx 3, i
        // is 1/6, 1/2 and 5/6, and times 3 gives 0.5, 1.5 and 2.5, the centres of three
        // neighbouring window pixels.
        for (const Pixel& g : glyphs)
            for (double i = 0.5 / c.sx; i < 1; i += 1 / c.sx)
                for (double j = 0.5 / c.sy; j < 1; j += 1 / c.sy) {
                    const double u = g.first + i, v = g.second + j;
                    expected.insert({int(std::floor(x + c.sx * u * cs - c.sy * v * sn)),
                                     int(std::floor(y + c.sx * u * sn + c.sy * v * cs))});
                }
        platform::Clear();
        platform::SetScale(c.sx, c.sy);
        platform::SetRotation(c.degrees);
        platform::DrawText(x, y, "TOP");
        EXPECT_EQ(DrawnLit(), expected) << c.sx << "x" << c.sy << " at " << c.degrees;
    }
}

TEST_F(WindowTest, ImageIsDrawnUnscaledAtItsCornerAndClipped) {
    platform::PixelBufferPtr buffer = platform::CreatePixelBuffer(3, 2, platform::Layout::Rgba);
    ASSERT_TRUE(buffer);
    // The values run from 1 to 22 and are all different, so a shifted, swapped or mirrored copy
    // shows, and none equals the black around the image.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) platform::WriteArgb(*buffer, x, y, 0xFF000000u | uint32_t(10 * x + y + 1));
    platform::ImagePtr image = platform::CreateImage(*buffer);
    ASSERT_TRUE(image);
    EXPECT_EQ(platform::ImageWidth(*image), 3);
    EXPECT_EQ(platform::ImageHeight(*image), 2);
    struct Case {
        int x, y;
    } cases[] = {{5, 7}, {-1, -1}, {kW - 2, kH - 1}, {kW, 0}};
    platform::SetScale(3, 3);  // images ignore the scale
    for (const Case& c : cases) {
        platform::Clear();
        platform::DrawImage(*image, float(c.x), float(c.y));
        const std::vector<uint32_t> f = Shot();
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                // u and v are the position within the image; outside 0 to 2 and 0 to 1 the frame
                // must be black. Checking the full window also finds pixels wrapped into the next
                // row.
                const int u = x - c.x, v = y - c.y;
                const uint32_t want = u >= 0 && u < 3 && v >= 0 && v < 2 ? 0xFF000000u | uint32_t(10 * u + v + 1) : kBlack;
                ASSERT_EQ(f[size_t(y) * kW + x], want) << "image at " << c.x << "," << c.y << " pixel " << x << "," << y;
            }
    }
}

TEST_F(WindowTest, ImageBlendsByItsAlphaIsTintedAndKeepsItsOwnPixels) {
    platform::PixelBufferPtr buffer = platform::CreatePixelBuffer(3, 1, platform::Layout::Rgba);
    platform::WriteArgb(*buffer, 0, 0, 0x00FFFFFFu);
    platform::WriteArgb(*buffer, 1, 0, 0x80FFFFFFu);
    platform::WriteArgb(*buffer, 2, 0, 0xFF204060u);
    platform::ImagePtr image = platform::CreateImage(*buffer);
    ASSERT_TRUE(image);
    platform::WriteArgb(*buffer, 2, 0, 0xFFFFFFFFu);  // the image holds its own copy

    platform::SetColor(0, 0, 200);
    platform::DrawFilledRect(0, 0, 3, 2);
    platform::SetColor(255, 255, 255);
    platform::DrawImage(*image, 0, 0);
    platform::SetColor(255, 0, 255);
    platform::DrawImage(*image, 0, 1);
    platform::ImagePtr opaque = platform::CreateImage(*testing_support::Filled(1, 1, platform::Layout::Rgba, 0xFF204060u));
    platform::DrawImage(*opaque, 0, 2);
    const std::vector<uint32_t> f = Shot();
    EXPECT_EQ(f[0], 0xFF0000C8u);
    // Blue is 128 plus 200 * 127 / 255, about 227.6, which rounds to 228 or 0xE4; red and green
    // are 128 over 0.
    EXPECT_EQ(f[1], 0xFF8080E4u);  // 128/255 of white over 0, 0, 200
    EXPECT_EQ(f[2], 0xFF204060u);
    EXPECT_EQ(f[kW + 2], 0xFF200060u);  // green taken out by the tint
    EXPECT_EQ(f[2 * kW], 0xFF200060u);  // also from an image without transparency
}

TEST_F(WindowTest, ImagesFromEveryLayoutShowTheirArgbPixels) {
    for (platform::Layout layout : {platform::Layout::Grey, platform::Layout::Rgb, platform::Layout::Rgba}) {
        platform::PixelBufferPtr buffer = testing_support::Filled(2, 2, layout, 0xFF336699u);
        platform::ImagePtr image = platform::CreateImage(*buffer);
        ASSERT_TRUE(image);
        platform::DrawImage(*image, 0, 0);
        // Grey cannot hold 336699, so the expected value is read back from the buffer instead of
        // being the colour it was filled with.
        EXPECT_EQ(Shot()[kW + 1], platform::ReadArgb(*buffer, 1, 1)) << int(layout);
    }
    PixelBuffer empty;
    EXPECT_FALSE(platform::CreateImage(empty));
}

// Clearing and showing touch only what was drawn; across a run of frames
// that grow, shrink, move and skip the clear, every presented frame must
// still be exactly what was drawn since its clear, and the desktop window
// must show exactly the presented frame.
TEST_F(WindowTest, EveryFrameShowsOnlyWhatWasDrawnSinceItsClear) {
    std::vector<uint32_t> expected(size_t(kW) * kH, kBlack);
    auto fill = [&](int x0, int y0, int x1, int y1, uint32_t c) {  // inclusive, mirrors DrawFilledRect
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) expected[size_t(y) * kW + x] = c;
    };
    struct Step {
        bool clear;
        // Corners are inclusive, and x1 = -1 marks a step that draws nothing, so that presenting
        // right after a clear is tried too.
        int x0, y0, x1, y1;
        uint32_t colour;
    } steps[] = {
        {true, 0, 0, kW - 1, kH - 1, 0xFF102030u},  // whole frame
        {true, 5, 5, 9, 9, 0xFFFF0000u},            // small after big
        {true, 0, 0, -1, -1, 0},                    // nothing at all
        {true, 100, 60, 150, 110, 0xFF00FF00u},     // elsewhere
        {false, 20, 20, 30, 30, 0xFF0000FFu},       // drawn over an undefined back buffer
        {true, 150, 0, 159, 119, 0xFFFFFFFFu},      // a column at the edge
        {true, 0, 0, -1, -1, 0},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const Step& st = steps[i];
        if (st.clear) {
            platform::Clear();
            std::fill(expected.begin(), expected.end(), kBlack);
        }
        if (st.x1 >= st.x0) {
            platform::SetColor((st.colour >> 16) & 255, (st.colour >> 8) & 255, st.colour & 255);
            platform::DrawFilledRect(float(st.x0), float(st.y0), float(st.x1 - st.x0 + 1), float(st.y1 - st.y0 + 1));
            fill(st.x0, st.y0, st.x1, st.y1, st.colour);
        }
        const std::vector<uint32_t> frame = Shot();
        // After a present without a clear the rest of the back buffer is undefined, so such a
        // frame is not compared with expected; the desktop must still match it.
        if (st.clear) {
            EXPECT_EQ(frame, expected);
        }
        // Or-ing in kBlack below sets alpha to FF, so that just the colours of the desktop are
        // compared.
        const std::vector<uint32_t> desktop = platform::DesktopPicture();
        ASSERT_EQ(desktop.size(), frame.size());
        for (size_t p = 0; p < frame.size(); ++p)
            ASSERT_EQ(desktop[p] | kBlack, frame[p]) << "pixel " << p % kW << "," << p / kW;
    }
}

TEST_F(WindowTest, PresentHookSeesEveryFrameAsPresented) {
    std::vector<std::pair<bool, uint32_t>> seen;
    // Reading PresentedFrame inside the hook proves that the new frame is already in place when
    // the hook runs; a hook called too early would record an older colour.
    platform::SetPresentHook([&](bool paced) { seen.push_back({paced, platform::PresentedFrame()[0]}); });
    platform::SetColor(1, 1, 1);
    platform::DrawFilledRect(0, 0, 1, 1);
    platform::PresentImmediate();
    platform::Clear();
    platform::SetColor(2, 2, 2);
    platform::DrawFilledRect(0, 0, 1, 1);
    platform::PresentPaced();
    const std::vector<std::pair<bool, uint32_t>> expected = {{false, 0xFF010101u}, {true, 0xFF020202u}};
    EXPECT_EQ(seen, expected);
}

// Script: P a paced present, I an immediate one, L 100 ms of lateness, O a
// reopening of the window. Each P records what it slept.
TEST_F(WindowTest, PacedPresentsKeepSixtyPerSecondWithoutCatchingUp) {
    // A frame is 16.67 ms, and the deadlines in whole milliseconds are 16, 33, 50 and 66, which
    // gives sleeps of 16, 17, 17 and 16. After 100 ms of lateness the next present does not sleep
    // and the schedule starts again from there, so the one after waits 17 instead of 0. Immediate
    // presents take no place in the schedule, and reopening starts it over.
    struct Case {
        std::string script;
        std::vector<uint64_t> sleeps;
    } cases[] = {
        {"PPPP", {16, 17, 17, 16}},
        {"PLPP", {16, 0, 17}},
        {"PPOPP", {16, 17, 16, 17}},
        {"PIIP", {16, 17}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(platform::OpenWindow(kW, kH, 0, 60, 0));
        std::vector<uint64_t> sleeps;
        for (char step : c.script) {
            const uint64_t before = testing_support::FakeSleptMs();
            if (step == 'P') platform::PresentPaced();
            if (step == 'I') platform::PresentImmediate();
            if (step == 'L') platform::SleepMs(100);
            if (step == 'O') {
                ASSERT_TRUE(platform::OpenWindow(kW, kH, 0, 60, 0));
            }
            if (step == 'P') sleeps.push_back(testing_support::FakeSleptMs() - before);
        }
        EXPECT_EQ(sleeps, c.sleeps) << c.script;
    }
    ASSERT_TRUE(platform::OpenWindow(kW, kH, 0, 60, 0));
    const uint64_t before = testing_support::FakeSleptMs();
    // Sixty presents take exactly 1000 ms, so the rounding to 16 and 17 does not add up over time;
    // a fixed 16 would give 960.
    for (int i = 0; i < 60; ++i) platform::PresentPaced();
    EXPECT_EQ(testing_support::FakeSleptMs() - before, 1000u);
}

std::vector<int> KeysDown() {
    std::vector<int> down;
    for (int vk = 0; vk < 256; ++vk)
        if (platform::KeyDown(vk)) down.push_back(vk);
    return down;
}

TEST_F(WindowTest, KeysReadAsHeldByVirtualKeyCodeAndQueriesConsumeNothing) {
    // Codes are Windows virtual keys. Modifiers are reported twice, by the general code and by the
    // sided one: 16 comes out as 16 and 160, left control 162 also as 17, right Alt 165 also as
    // 18.
    struct Case {
        int vk;
        std::vector<int> down;
    } cases[] = {
        {27, {27}},   {32, {32}},   {83, {83}},   {115, {115}}, {65, {65}},   {90, {90}},   {48, {48}},
        {57, {57}},   {112, {112}}, {123, {123}}, {13, {13}},   {37, {37}},   {40, {40}},   {96, {96}},
        {105, {105}}, {16, {16, 160}}, {162, {17, 162}}, {165, {18, 165}}, {190, {190}},
    };
    for (const Case& c : cases) {
        platform::InjectKey(c.vk, true);
        EXPECT_EQ(KeysDown(), c.down) << c.vk;
        EXPECT_TRUE(platform::KeyDown(c.vk)) << c.vk;
        platform::InjectKey(c.vk, false);
        // Pressed and released within one input frame: a tap, down in that
        // frame and the next.
        EXPECT_EQ(KeysDown(), c.down) << c.vk;
        platform::BeginInputFrame();
        platform::BeginInputFrame();
        EXPECT_EQ(KeysDown(), std::vector<int>{}) << c.vk;
    }
}

TEST_F(WindowTest, ButtonsAndPointerReadAsReported) {
    platform::InjectPointerMove(-5, 900);
    EXPECT_EQ(platform::PointerX(), -5);
    EXPECT_EQ(platform::PointerY(), 900);
    platform::InjectButton(1, true);
    EXPECT_TRUE(platform::ButtonDown(1));
    EXPECT_FALSE(platform::ButtonDown(2));
    platform::BeginInputFrame();
    platform::BeginInputFrame();  // a press older than the last frame: held, not a tap
    platform::InjectButton(2, true);
    platform::InjectButton(1, false);
    EXPECT_FALSE(platform::ButtonDown(1));
    EXPECT_TRUE(platform::ButtonDown(2));
    EXPECT_TRUE(platform::ButtonDown(2));
    EXPECT_FALSE(platform::ButtonDown(3));
    EXPECT_EQ(platform::PointerX(), -5);
}

// A press and its release that reach the program together (a touchpad's
// tap) count as down in the input frame that takes them and the next, so
// that every query of that frame sees the tap; then they are up.
TEST_F(WindowTest, ATapIsSeenInItsFrameAndTheNext) {
    platform::BeginInputFrame();
    platform::InjectKey(83, true);
    platform::InjectKey(83, false);
    platform::InjectButton(1, true);
    platform::InjectButton(1, false);
    platform::InjectButton(2, true);
    platform::InjectButton(2, false);
    EXPECT_TRUE(platform::KeyDown(83));
    EXPECT_TRUE(platform::ButtonDown(1));
    EXPECT_TRUE(platform::ButtonDown(2));
    platform::BeginInputFrame();
    EXPECT_TRUE(platform::KeyDown(83));
    EXPECT_TRUE(platform::ButtonDown(1));
    platform::BeginInputFrame();
    EXPECT_FALSE(platform::KeyDown(83));
    EXPECT_FALSE(platform::ButtonDown(1));
    EXPECT_FALSE(platform::ButtonDown(2));
}

TEST_F(WindowTest, FocusChangeReleasesEverythingUntilPressedAgain) {
    for (bool gained : {false, true}) {
        platform::InjectKey(83, true);
        platform::InjectButton(1, true);
        ASSERT_TRUE(platform::KeyDown(83));
        // Gaining and losing the focus act alike. No BeginInputFrame is called in this test, so
        // the change also has to end a press that would otherwise still count as a tap in its
        // frame.
        platform::InjectFocusChange(gained);
        EXPECT_FALSE(platform::KeyDown(83)) << gained;
        EXPECT_FALSE(platform::ButtonDown(1)) << gained;
        platform::InjectKey(83, true, /*repeat=*/true);  // still held
        EXPECT_FALSE(platform::KeyDown(83)) << gained;
        platform::InjectKey(83, false);
        platform::InjectKey(83, true);
        EXPECT_TRUE(platform::KeyDown(83)) << gained;
        platform::InjectKey(83, false);
        platform::InjectButton(1, false);
    }
}

TEST_F(WindowTest, OpeningReleasesHeldInputsDropsQueuedPressesKeepsThePointer) {
    platform::InjectPointerMove(7, 9);
    platform::InjectKey(83, true);
    // The query takes in the queued events, so the key is already held when the window reopens,
    // while the next two injections are still waiting.
    ASSERT_TRUE(platform::KeyDown(83));
    platform::InjectButton(1, true);     // queued, not yet seen
    platform::InjectPointerMove(11, 12);  // queued too
    ASSERT_TRUE(platform::OpenWindow(kW, kH, 0, 60, 0));
    EXPECT_FALSE(platform::KeyDown(83));
    EXPECT_FALSE(platform::ButtonDown(1));
    // The waiting move is applied though the waiting press is dropped: 11, 12 and not 7, 9.
    EXPECT_EQ(platform::PointerX(), 11);
    EXPECT_EQ(platform::PointerY(), 12);
    platform::InjectKey(83, true, /*repeat=*/true);
    EXPECT_FALSE(platform::KeyDown(83));
    platform::InjectKey(83, false);
    platform::InjectKey(83, true);
    EXPECT_TRUE(platform::KeyDown(83));
}

}  // namespace
