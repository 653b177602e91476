// The region table: slot choice, containment, hit tests and orientations.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "app/state.h"
#include "detect/regions.h"

namespace {

struct Box {
    int left, top, right, bottom;
};

Box BoxIn(int base) {
    return Box{Regions[base + FieldLeft], Regions[base + FieldTop], Regions[base + FieldRight],
               Regions[base + FieldBottom]};
}

int Orientation(int base) { return Regions[base + FieldOrientation]; }

void ExpectBox(int base, Box want) {
    const Box got = BoxIn(base);
    EXPECT_EQ(got.left, want.left) << "slot base " << base;
    EXPECT_EQ(got.top, want.top) << "slot base " << base;
    EXPECT_EQ(got.right, want.right) << "slot base " << base;
    EXPECT_EQ(got.bottom, want.bottom) << "slot base " << base;
}

std::vector<int> UsedBases() {
    std::vector<int> used;
    for (int j = 0; j < RegionSlots; ++j)
        if (SlotUsed(10 * j)) used.push_back(10 * j);
    return used;
}

class RegionTable : public ::testing::Test {
protected:
    void SetUp() override { ResetRegions(); }
};

TEST_F(RegionTable, ResetFreesEverySlotWithOrientationOne) {
    std::fill(Regions, Regions + RegionEntries, 7);
    ResetRegions();
    for (int j = 0; j < RegionSlots; ++j) {
        ExpectBox(10 * j, {-100, -100, -100, -100});
        EXPECT_EQ(Orientation(10 * j), 1);
    }
    EXPECT_TRUE(UsedBases().empty());
}

TEST_F(RegionTable, StoreFillsFromTheHighestSlotDown) {
    StoreRegion(1, 2, 300, 400);
    StoreRegion(10, 20, 30, 40);
    EXPECT_EQ(UsedBases(), (std::vector<int>{490, 500}));
    ExpectBox(500, {1, 2, 300, 400});
    ExpectBox(490, {10, 20, 30, 40});
    EXPECT_EQ(Orientation(500), 1);
    EXPECT_EQ(Orientation(490), 1);
}

TEST_F(RegionTable, StoreReusesTheHighestFreeSlot) {
    for (int k = 0; k < 4; ++k) StoreRegion(k, k, 200 + k, 200 + k);  // slots 50, 49, 48, 47
    FreeRegion(480);
    StoreRegion(5, 6, 7, 8);
    ExpectBox(480, {5, 6, 7, 8});
    EXPECT_EQ(UsedBases(), (std::vector<int>{470, 480, 490, 500}));
}

TEST_F(RegionTable, StoreIntoAFullTableChangesNothing) {
    for (int j = 0; j < RegionSlots; ++j) StoreRegion(j, j, j + 10, j + 10);
    TurnRegion(250);
    ASSERT_EQ(UsedBases().size(), size_t(RegionSlots));
    const std::vector<int> before(Regions, Regions + RegionEntries);
    StoreRegion(1, 1, 999, 999);
    EXPECT_EQ(std::vector<int>(Regions, Regions + RegionEntries), before);
}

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

TEST_F(RegionTable, RegionAtGivesTheHighestContainingSlot) {
    // Slot 12 at 0..100, slot 30 at 50..150: they overlap on 50..100.
    Regions[120 + FieldLeft] = 0, Regions[120 + FieldTop] = 0;
    Regions[120 + FieldRight] = 100, Regions[120 + FieldBottom] = 100;
    Regions[300 + FieldLeft] = 50, Regions[300 + FieldTop] = 50;
    Regions[300 + FieldRight] = 150, Regions[300 + FieldBottom] = 150;
    EXPECT_EQ(RegionAt(75, 75), 300);
    EXPECT_EQ(RegionAt(10, 10), 120);
    EXPECT_EQ(RegionAt(100, 100), 300);
    EXPECT_EQ(RegionAt(150, 150), 300);
    EXPECT_EQ(RegionAt(151, 150), -1);
    EXPECT_EQ(RegionAt(200, 10), -1);
}

TEST_F(RegionTable, RegionAtNeverNamesAFreeSlot) {
    EXPECT_EQ(RegionAt(-100, -100), -1);
    // A used box may reach below zero; only the free marker excludes a slot.
    StoreRegion(-5, -5, 10, 10);
    EXPECT_EQ(RegionAt(0, 0), 500);
    EXPECT_EQ(RegionAt(-100, -100), -1);
}

TEST_F(RegionTable, TurnStepsOrientationAround) {
    StoreRegion(0, 0, 10, 10);
    const int want[] = {2, 3, 4, 1, 2};
    for (int w : want) {
        TurnRegion(500);
        EXPECT_EQ(Orientation(500), w);
    }
}

TEST_F(RegionTable, FreeKeepsOrientationAndANewBoxStartsAtOne) {
    StoreRegion(0, 0, 10, 10);
    TurnRegion(500), TurnRegion(500);
    FreeRegion(500);
    EXPECT_FALSE(SlotUsed(500));
    ExpectBox(500, {-100, -100, -100, -100});
    EXPECT_EQ(Orientation(500), 3);
    StoreRegion(1, 1, 20, 20);
    EXPECT_EQ(Orientation(500), 1);
}

TEST_F(RegionTable, FreeAllKeepsOrientationsResetSetsThemToOne) {
    StoreRegion(0, 0, 10, 10);
    StoreRegion(20, 20, 30, 30);
    TurnRegion(500);
    TurnRegion(490), TurnRegion(490), TurnRegion(490);
    FreeAllRegions();
    EXPECT_TRUE(UsedBases().empty());
    EXPECT_EQ(Orientation(500), 2);
    EXPECT_EQ(Orientation(490), 4);
    ResetRegions();
    EXPECT_EQ(Orientation(500), 1);
    EXPECT_EQ(Orientation(490), 1);
}

TEST_F(RegionTable, TableOperationsLeavePickedSlotAlone) {
    PickedSlot = 480;
    StoreRegion(0, 0, 10, 10);
    TurnRegion(500);
    FreeRegion(500);
    FreeAllRegions();
    ResetRegions();
    EXPECT_EQ(PickedSlot, 480);
    PickedSlot = -1;
}

}  // namespace
