// The region table: slot choice, containment, hit tests and orientations.
#include <gtest/gtest.h>

#include <vector>

#include "detect/regions.h"

namespace {

// These are non-fatal checks, so one failure still shows all four sides, and the slot number tells
// which pass of a caller's loop went wrong. Orientation is not compared; a test that cares about
// it checks it separately.
void ExpectBox(const RegionTable& t, int slot, int left, int top, int right, int bottom) {
    const Box& b = t[slot];
    EXPECT_EQ(b.left, left) << "slot " << slot;
    EXPECT_EQ(b.top, top) << "slot " << slot;
    EXPECT_EQ(b.right, right) << "slot " << slot;
    EXPECT_EQ(b.bottom, bottom) << "slot " << slot;
}

// The slots come back in ascending order, so expected lists run upwards although the table fills
// downwards.
std::vector<int> UsedSlots(const RegionTable& t) {
    std::vector<int> used;
    for (int j = 0; j < RegionSlots; ++j)
        if (t.SlotUsed(j)) used.push_back(j);
    return used;
}

TEST(RegionTable, ResetFreesEverySlotWithOrientationOne) {
    RegionTable t;
    for (int j = 0; j < RegionSlots; ++j) t.StoreRegion(j, j, j + 5, j + 5);
    // One turn takes each slot from orientation 1 to 2, so the reset has to put back both the box
    // and the orientation to pass.
    for (int j = 0; j < RegionSlots; ++j) t.TurnRegion(j);
    t.ResetRegions();
    for (int j = 0; j < RegionSlots; ++j) {
        ExpectBox(t, j, -100, -100, -100, -100);
        EXPECT_EQ(t[j].orientation, 1);
    }
    EXPECT_TRUE(UsedSlots(t).empty());
    EXPECT_EQ(t.UsedCount(), 0);
}

// The first box lands in slot 50 and the second in 49, which puts the valid slots at 0 to 50.
TEST(RegionTable, StoreFillsFromTheHighestSlotDown) {
    RegionTable t;
    t.StoreRegion(1, 2, 300, 400);
    t.StoreRegion(10, 20, 30, 40);
    EXPECT_EQ(UsedSlots(t), (std::vector<int>{49, 50}));
    ExpectBox(t, 50, 1, 2, 300, 400);
    ExpectBox(t, 49, 10, 20, 30, 40);
    EXPECT_EQ(t[50].orientation, 1);
    EXPECT_EQ(t[49].orientation, 1);
}

TEST(RegionTable, StoreReusesTheHighestFreeSlot) {
    RegionTable t;
    for (int k = 0; k < 4; ++k) t.StoreRegion(k, k, 200 + k, 200 + k);  // slots 50, 49, 48, 47
    // Slot 48 now lies between used ones. The next store must take it rather than go on down to
    // 46.
    t.FreeRegion(48);
    t.StoreRegion(5, 6, 7, 8);
    ExpectBox(t, 48, 5, 6, 7, 8);
    EXPECT_EQ(UsedSlots(t), (std::vector<int>{47, 48, 49, 50}));
}

TEST(RegionTable, StoreIntoAFullTableChangesNothing) {
    RegionTable t;
    for (int j = 0; j < RegionSlots; ++j) t.StoreRegion(j, j, j + 10, j + 10);
    // Orientation 2 marks one slot, so a refused store that still reset an orientation would show.
    t.TurnRegion(25);
    ASSERT_EQ(t.UsedCount(), RegionSlots);
    t.StoreRegion(1, 1, 999, 999);
    for (int j = 0; j < RegionSlots; ++j) {
        // Slot 50 got box 0 (0..10) and slot 0 got box 50 (50..60).
        const int k = RegionSlots - 1 - j;  // slot j got the k-th box
        ExpectBox(t, j, k, k, k + 10, k + 10);
        EXPECT_EQ(t[j].orientation, j == 25 ? 2 : 1);
    }
}

// The cases take the four corners and the middle, then points one step outside each side, and last
// one outside on both axes.
TEST(InsideBox, EveryBoundIsInclusive) {
    struct Case {
        int x, y, inside;
    };
    // Box 10..20 × 30..40.
    const Case cases[] = {
        {10, 30, 1}, {20, 40, 1}, {15, 35, 1}, {20, 30, 1}, {10, 40, 1},
        {21, 35, 0}, {9, 35, 0},  {15, 41, 0}, {15, 29, 0}, {21, 41, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(InsideBox(c.x, c.y, 10, 30, 20, 40), c.inside) << c.x << "," << c.y;
}

TEST(RegionTable, RegionAtGivesTheHighestContainingSlot) {
    RegionTable t;
    // Fill from 50 down to 12, then free all but slots 12 (0..100) and 30
    // (50..150), which overlap on 50..100.
    for (int j = 50; j >= 12; --j) {
        // StoreRegion picks the slot itself, so j has to count down in step with it to put a
        // chosen box in slot 30 or 12. The fillers at 2000 lie clear of every point tested below.
        if (j == 30) t.StoreRegion(50, 50, 150, 150);
        else if (j == 12) t.StoreRegion(0, 0, 100, 100);
        else t.StoreRegion(2000, 2000, 2001, 2001);
    }
    for (int j = 13; j <= 50; ++j)
        if (j != 30) t.FreeRegion(j);
    ASSERT_EQ(UsedSlots(t), (std::vector<int>{12, 30}));
    // Both boxes hold this point and the higher slot wins; (100, 100) below is also shared, as the
    // last corner of slot 12's box.
    EXPECT_EQ(t.RegionAt(75, 75), 30);
    EXPECT_EQ(t.RegionAt(10, 10), 12);
    EXPECT_EQ(t.RegionAt(100, 100), 30);
    EXPECT_EQ(t.RegionAt(150, 150), 30);
    EXPECT_EQ(t.RegionAt(151, 150), -1);
    EXPECT_EQ(t.RegionAt(200, 10), -1);
}

TEST(RegionTable, RegionAtNeverNamesAFreeSlot) {
    RegionTable t;
    // A free slot's box is the single point (-100, -100), which inclusive bounds would count as a
    // hit, so containment alone cannot decide.
    EXPECT_EQ(t.RegionAt(-100, -100), -1);
    // A used box may reach below zero; only being free excludes a slot.
    t.StoreRegion(-5, -5, 10, 10);
    EXPECT_EQ(t.RegionAt(0, 0), 50);
    EXPECT_EQ(t.RegionAt(-100, -100), -1);
    t.StoreRegion(-200, -200, 0, 0);  // a used box over the free slots' point
    EXPECT_EQ(t.RegionAt(-100, -100), 49);
}

// Four turns make a full circle: 1, 2, 3, 4 and back to 1.
TEST(RegionTable, TurnStepsOrientationAround) {
    RegionTable t;
    t.StoreRegion(0, 0, 10, 10);
    const int want[] = {2, 3, 4, 1, 2};
    for (int w : want) {
        t.TurnRegion(50);
        EXPECT_EQ(t[50].orientation, w);
    }
}

TEST(RegionTable, FreeKeepsOrientationAndANewBoxStartsAtOne) {
    RegionTable t;
    t.StoreRegion(0, 0, 10, 10);
    t.TurnRegion(50), t.TurnRegion(50);
    t.FreeRegion(50);
    EXPECT_FALSE(t.SlotUsed(50));
    ExpectBox(t, 50, -100, -100, -100, -100);
    // Two turns from 1 gave 3, and freeing clears only the box. The store below is what sets the
    // orientation back to 1.
    EXPECT_EQ(t[50].orientation, 3);
    t.StoreRegion(1, 1, 20, 20);
    EXPECT_EQ(t[50].orientation, 1);
}

TEST(RegionTable, FreeAllKeepsOrientationsResetSetsThemToOne) {
    RegionTable t;
    t.StoreRegion(0, 0, 10, 10);
    t.StoreRegion(20, 20, 30, 30);
    t.TurnRegion(50);
    // Slot 49 ends at 4 and slot 50 at 2, so two different values have to survive FreeAllRegions.
    t.TurnRegion(49), t.TurnRegion(49), t.TurnRegion(49);
    t.FreeAllRegions();
    EXPECT_TRUE(UsedSlots(t).empty());
    EXPECT_EQ(t[50].orientation, 2);
    EXPECT_EQ(t[49].orientation, 4);
    t.ResetRegions();
    EXPECT_EQ(t[50].orientation, 1);
    EXPECT_EQ(t[49].orientation, 1);
}

}  // namespace
