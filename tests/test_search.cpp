// The full search and the unattended mode's judgement of its boxes, on small
// synthetic scans (1200 × 900 at 300 dpi unless said).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "batch/judge.h"
#include "detect/search.h"
#include "intake/intake.h"
#include "platform/codecs.h"
#include "tests/support.h"
#include "tools/scan_maker.h"

namespace {

using platform::Layout;
using platform::PixelBufferPtr;
using testing_support::FillRect;

constexpr Background kPage{238, 236, 230};
constexpr int kW = 1200, kH = 900;

struct Rect {
    int left, top, right, bottom;  // right and bottom one past
    bool operator==(const Rect& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
};
std::ostream& operator<<(std::ostream& os, const Rect& r) {
    return os << "(" << r.left << "," << r.top << "," << r.right << "," << r.bottom << ")";
}

PixelBufferPtr Page(const std::vector<scanmaker::Photo>& photos, int w = kW, int h = kH) {
    return scanmaker::MakeScan(w, h, Layout::Rgb, photos);
}

Rect Of(const scanmaker::Photo& p) { return Rect{p.left, p.top, p.left + p.width, p.top + p.height}; }

std::vector<Rect> Search(const platform::PixelBuffer& scan, SearchOutcome* outcome = nullptr, int dpi = 300) {
    RegionTable regions;
    platform::QuietStatus quiet;
    const SearchOutcome o = FullSearch(scan, EstimatePage(scan, kPage), dpi, regions, quiet);
    if (outcome) *outcome = o;
    std::vector<Rect> boxes;
    for (const Box& b : regions.UsedBoxes()) boxes.push_back(Rect{b.left, b.top, b.right, b.bottom});
    std::sort(boxes.begin(), boxes.end(), [](const Rect& a, const Rect& b) { return a.top != b.top ? a.top < b.top : a.left < b.left; });
    return boxes;
}

ScanVerdict Judge(const platform::PixelBuffer& scan, int damagedFromRow = -1, bool straighten = false) {
    VerdictInput in;
    in.background = kPage;
    in.dpi = 300;
    in.damagedFromRow = damagedFromRow;
    in.straighten = straighten;
    return JudgeScan(scan, in);
}

}  // namespace

// Every print is found exactly, wherever it lies; nothing else is.
TEST(FullSearch, FindsEveryPrintOfALayout) {
    struct Case {
        const char* name;
        std::vector<scanmaker::Photo> photos;
    };
    // The grid's seeds of 1200 × 900: x 150, 450, 750, 1050; y 112, 337, 562, 787.
    const Case cases[] = {
        {"between the seeds", {{180, 140, 240, 170, 1}, {780, 600, 240, 160, 2}}},
        {"flush with each edge", {{0, 300, 200, 260, 3}, {400, 0, 300, 200, 4}, {1000, 350, 200, 300, 5}, {450, 700, 300, 200, 6}}},
        {"eight small prints",
         {{40, 40, 200, 150, 7}, {330, 40, 200, 150, 8}, {620, 40, 200, 150, 9}, {910, 40, 200, 150, 10},
          {40, 600, 200, 150, 11}, {330, 600, 200, 150, 12}, {620, 600, 200, 150, 13}, {910, 600, 200, 150, 14}}},
        {"blank", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SearchOutcome outcome;
        const std::vector<Rect> boxes = Search(*Page(c.photos), &outcome);
        std::vector<Rect> want;
        for (const scanmaker::Photo& p : c.photos) want.push_back(Of(p));
        std::sort(want.begin(), want.end(), [](const Rect& a, const Rect& b) { return a.top != b.top ? a.top < b.top : a.left < b.left; });
        EXPECT_EQ(boxes, want);
        EXPECT_TRUE(outcome.leftOver.empty());
    }
}

// The photos are numbered as a page is read: rows from the top, left to
// right in a row, though a row's prints do not start at the same height.
TEST(FullSearch, NumbersThePhotosInReadingOrder) {
    const std::vector<scanmaker::Photo> photos = {
        {640, 60, 300, 220, 21}, {60, 90, 300, 220, 22},     // the first row, the right one higher
        {700, 470, 300, 220, 23}, {80, 440, 240, 300, 24}};  // the second row, the left one taller
    RegionTable regions;
    platform::QuietStatus quiet;
    const auto scan = Page(photos);
    FullSearch(*scan, EstimatePage(*scan, kPage), 300, regions, quiet);
    std::vector<Rect> got;
    for (const Box& b : regions.UsedBoxes()) got.push_back(Rect{b.left, b.top, b.right, b.bottom});
    EXPECT_EQ(got, (std::vector<Rect>{Of(photos[1]), Of(photos[0]), Of(photos[3]), Of(photos[2])}));
}

TEST(FullSearch, DustAndHairsAreNoContent) {
    PixelBufferPtr scan = Page({});
    for (int k = 0; k < 60; ++k) FillRect(*scan, 37 * k % kW, 53 * k % kH, 37 * k % kW + 2, 53 * k % kH + 2, 0xFF303030);
    for (int x = 100; x < 700; ++x) FillRect(*scan, x, 400 + x / 7, x, 400 + x / 7, 0xFF303030);  // a hair
    SearchOutcome outcome;
    EXPECT_TRUE(Search(*scan, &outcome).empty());
    EXPECT_TRUE(outcome.leftOver.empty());
}

// Content too small for a box but larger than dust is reported with its place.
TEST(FullSearch, ContentNoBoxTakesIsLeftOver) {
    PixelBufferPtr scan = Page({{100, 100, 300, 200, 1}});
    FillRect(*scan, 800, 600, 899, 699, 0xFF602020);  // 100 × 100: no box is that small
    SearchOutcome outcome;
    EXPECT_EQ(Search(*scan, &outcome), (std::vector<Rect>{{100, 100, 400, 300}}));
    ASSERT_EQ(outcome.leftOver.size(), 1u);
    const ContentPlace& p = outcome.leftOver[0];
    EXPECT_TRUE(p.left <= 800 && p.top <= 600 && p.right >= 900 && p.bottom >= 700) << p.left << "," << p.top;
}

// Two prints grown into one box are split, each exactly: laid against each
// other with no gap, and joined across a gap by a strip of tape.
TEST(FullSearch, SplitsTwoPrintsInOneBox) {
    {
        SCOPED_TRACE("touching");
        const scanmaker::Photo a{100, 150, 450, 350, 21}, b{550, 200, 450, 400, 22};
        EXPECT_EQ(Search(*Page({a, b})), (std::vector<Rect>{Of(a), Of(b)}));
    }
    {
        SCOPED_TRACE("joined by tape");
        const scanmaker::Photo a{100, 100, 900, 300, 23}, b{100, 500, 900, 300, 24};
        PixelBufferPtr scan = Page({a, b});
        FillRect(*scan, 500, 390, 560, 509, 0xFF505050);
        const std::vector<Rect> boxes = Search(*scan);
        ASSERT_EQ(boxes.size(), 2u);
        // The tape stays with each print as far as its lines count as print.
        EXPECT_EQ(boxes[0].left, 100);
        EXPECT_EQ(boxes[0].top, 100);
        EXPECT_EQ(boxes[1].bottom, 800);
        EXPECT_LE(boxes[0].bottom, 450);
        EXPECT_GE(boxes[1].top, 450);
    }
    {
        SCOPED_TRACE("one over the other's corner");
        const scanmaker::Photo a{100, 100, 500, 350, 25}, b{520, 380, 500, 400, 26};
        EXPECT_EQ(Search(*Page({a, b})), (std::vector<Rect>{Of(a), Of(b)}));
    }
}

// A page that shades (the lid's shadow, light falling off) is modelled, so
// the prints come out exactly and nothing is left over.
TEST(FullSearch, ShadingPage) {
    const std::vector<scanmaker::TiltedPrint> prints = {{350, 300, 400, 300, 0, 31}, {850, 600, 360, 400, 0, 32}};
    scanmaker::PageFaults lid;
    lid.lidShadow = true;
    PixelBufferPtr scan = scanmaker::MakeTiltedScan(kW, kH, Layout::Rgb, prints, {}, lid);
    for (int y = 0; y < kH; ++y)  // and 30 levels of fall-off across the page
        for (int x = 0; x < kW; ++x) {
            uint8_t* p = scan->Row(y) + 3 * x;
            const int d = 30 * x / kW;
            for (int k = 0; k < 3; ++k) p[k] = uint8_t(std::max(0, p[k] - d));
        }
    const PageModel page = EstimatePage(*scan, kPage);
    EXPECT_TRUE(page.Shaded());
    SearchOutcome outcome;
    const std::vector<Rect> boxes = Search(*scan, &outcome);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NEAR(boxes[0].left, 150, 1);
    EXPECT_NEAR(boxes[1].right, 1030, 1);
    EXPECT_TRUE(outcome.leftOver.empty());
    EXPECT_TRUE(Judge(*scan).concerns.empty()) << Judge(*scan).Reason();
}

// Each reason for keeping a scan, on a scan that trips it and one that
// does not.
TEST(JudgeScan, ReasonsTrippedAndNot) {
    const scanmaker::Photo print{100, 100, 400, 300, 41};
    {
        SCOPED_TRACE("a clean page");
        const ScanVerdict v = Judge(*Page({print}));
        EXPECT_TRUE(v.concerns.empty()) << v.Reason();
        ASSERT_EQ(v.boxes.size(), 1u);
    }
    {
        SCOPED_TRACE("a sticky note");
        PixelBufferPtr scan = Page({print});
        FillRect(*scan, 700, 400, 950, 650, 0xFFF6E27A);
        const ScanVerdict v = Judge(*scan);
        ASSERT_EQ(v.concerns.size(), 1u) << v.Reason();
        EXPECT_EQ(v.concerns[0].reason.rfind("a box holds no picture", 0), 0u);
        EXPECT_EQ(v.concerns[0].place[0], 700);
        EXPECT_EQ(v.concerns[0].place[1], 400);
    }
    {
        SCOPED_TRACE("a pale sky followed out to the print's edge");
        scanmaker::TiltedPrint sky{500, 400, 500, 400, 0, 42};
        sky.sky = 35;
        const ScanVerdict v = Judge(*scanmaker::MakeTiltedScan(kW, kH, Layout::Rgb, {sky}));
        EXPECT_TRUE(v.concerns.empty()) << v.Reason();
        ASSERT_EQ(v.boxes.size(), 1u);
        EXPECT_NEAR(v.boxes[0].top, 200, 2);
        EXPECT_NEAR(v.boxes[0].bottom, 600, 2);
    }
    {
        SCOPED_TRACE("a pale sky running off the scan's edge");
        scanmaker::TiltedPrint sky{500, 180, 500, 400, 0, 43};
        sky.sky = 60;
        const ScanVerdict v = Judge(*scanmaker::MakeTiltedScan(kW, kH, Layout::Rgb, {sky}));
        EXPECT_NE(v.Reason().find("cut short at its top edge"), std::string::npos) << v.Reason();
    }
    {
        SCOPED_TRACE("a damaged file");
        const ScanVerdict v = Judge(*Page({print}), 640);
        ASSERT_FALSE(v.concerns.empty());
        EXPECT_EQ(v.concerns[0].reason, "the file is damaged: rows 640.. are missing");
        EXPECT_EQ(v.concerns[0].place[1], 640);
    }
    {
        SCOPED_TRACE("a print that is no rectangle, straightened and not");
        PixelBufferPtr scan = Page({});
        for (int y = 200; y < 600; ++y)  // a disc of picture
            for (int x = 300; x < 700; ++x)
                if ((x - 500) * (x - 500) + (y - 400) * (y - 400) < 200 * 200)
                    FillRect(*scan, x, y, x, y, scanmaker::PhotoPixel({0, 0, 400, 400, 44}, x - 300, y - 200));
        EXPECT_NE(Judge(*scan, -1, true).Reason().find("cannot be measured for straightening"), std::string::npos);
        EXPECT_NE(Judge(*scan).Reason().find("may not be one print"), std::string::npos);
    }
    {
        SCOPED_TRACE("a blank page");
        EXPECT_EQ(Judge(*Page({})).Reason(), "no photo found");
    }
}

// The readers say when they filled in what a file did not hold.
TEST(DamagedFiles, CutOffJpegIsDamagedAndCutOffPngUnreadable) {
    testing_support::ScratchDir dir;
    PixelBufferPtr scan = Page({{100, 100, 400, 300, 51}});
    ASSERT_TRUE(platform::WriteJpeg(*scan, dir / "whole.jpg", 90, nullptr));
    ASSERT_TRUE(platform::WritePng(*scan, dir / "whole.png", 1, nullptr));
    for (const char* ext : {"jpg", "png"}) {
        const std::string bytes = testing_support::ReadWholeFile(dir / (std::string("whole.") + ext));
        testing_support::WriteWholeFile(dir / (std::string("cut.") + ext), bytes.substr(0, bytes.size() / 2));
    }
    std::string why;
    platform::ImageMetadata meta;
    ASSERT_TRUE(ReadScanFile(dir / "whole.jpg", ScanKind::Jpeg, &why, nullptr, &meta));
    EXPECT_EQ(meta.damagedFromRow, -1);
    PixelBufferPtr cut = ReadScanFile(dir / "cut.jpg", ScanKind::Jpeg, &why, nullptr, &meta);
    ASSERT_TRUE(cut);
    EXPECT_GT(meta.damagedFromRow, 0);
    EXPECT_LT(meta.damagedFromRow, kH);
    EXPECT_FALSE(Judge(*cut, meta.damagedFromRow).concerns.empty());
    ASSERT_TRUE(ReadScanFile(dir / "whole.png", ScanKind::Png, &why, nullptr, &meta));
    EXPECT_EQ(meta.damagedFromRow, -1);
    EXPECT_FALSE(ReadScanFile(dir / "cut.png", ScanKind::Png, &why, nullptr, &meta)) << "a cut-off PNG is not read at all";
}
