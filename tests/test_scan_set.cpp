// The unattended mode on the generated set of realistic scans: no print may
// be lost without a word, no junk photo written, no damaged file done, and
// few scans handed to a person.
#include <gtest/gtest.h>

#include <map>

#include "tests/support.h"
#include "tools/scan_set.h"

TEST(ScanSet, EveryPrintCutOrItsScanKept) {
    testing_support::ScratchDir dir;
    scanset::Tally all;
    std::map<std::string, scanset::Tally> by;
    std::string detail;
    for (const scanset::SetScan& s : scanset::MakeSet()) {
        const scanset::Tally t = scanset::JudgeOne(s, dir.path(), &detail);
        by[s.situation].Add(t);
        all.Add(t);
    }
    for (const auto& [situation, t] : by)
        std::printf("%-30s prints %3d cut %3d reviewed %3d missed %d junk %d\n", situation.c_str(), t.prints, t.cut,
                    t.reviewed, t.missed, t.junk);
    ASSERT_GT(all.prints, 100);
    EXPECT_EQ(all.missed, 0) << detail;
    EXPECT_EQ(all.junk, 0) << detail;
    EXPECT_EQ(all.damagedDone, 0) << detail;
    EXPECT_LE(all.reviewedScans * 100, all.scans * 15) << detail;
    // The goal: 95 % of the prints cut without review.
    EXPECT_GE(all.cut * 100, all.prints * 95) << detail;
    // Touching prints are split, not reviewed; a blank page and a damaged
    // file are kept.
    EXPECT_EQ(by["touching pairs"].cut, by["touching pairs"].prints);
    EXPECT_EQ(by["touching columns"].cut, by["touching columns"].prints);
    EXPECT_EQ(by["fine-texture prints"].cut, by["fine-texture prints"].prints);
    EXPECT_EQ(by["album sheet on the glass"].cut, by["album sheet on the glass"].prints);
    EXPECT_EQ(by["cut-off JPEG"].reviewedScans, 1);
    EXPECT_EQ(by["blank page"].reviewedScans, 1);
}

// Other draws of the set, each of which once lost a print without a word (a
// hair lying across an instant print's wide end; streaks of a sleeve's glare
// beside a print on a sheet; a white sky paling towards the page's colour
// with no shadow along its edge) or was kept for glare alone (single streaks
// crossing the gaps of a spread): every print cut.
TEST(ScanSet, OtherDrawsAreCutWhole) {
    testing_support::ScratchDir dir;
    struct Draw {
        const char* scan;
        uint32_t variant;
    };
    for (const Draw d : {Draw{"instant", 2}, Draw{"glare_sheet", 2}, Draw{"sky_600dpi", 5}, Draw{"glare_spread", 2},
                         Draw{"glare_spread", 9}}) {
        SCOPED_TRACE(std::string(d.scan) + " variant " + std::to_string(d.variant));
        const std::vector<scanset::SetScan> set = scanset::MakeSet(d.scan, d.variant);
        ASSERT_EQ(set.size(), 1u);
        std::string detail;
        const scanset::Tally t = scanset::JudgeOne(set[0], dir.path(), &detail);
        EXPECT_GT(t.prints, 0);
        EXPECT_EQ(t.missed, 0) << detail;
        EXPECT_EQ(t.junk, 0) << detail;
        EXPECT_EQ(t.cut, t.prints) << detail;
    }
}
