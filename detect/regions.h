// The region table: 51 slots, each holding one photo box in source-scan
// pixels and the orientation (1 to 4) of the edge that becomes the photo's
// top. Slots are referred to by their number 0..50. A free slot keeps its
// orientation and holds -100 in its four coordinates. Containment is
// inclusive on all four bounds. Nothing here can fail.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

constexpr int RegionSlots = 51;
constexpr int FreeCoordinate = -100;

struct Box {
    int left = FreeCoordinate;
    int top = FreeCoordinate;
    int right = FreeCoordinate;
    int bottom = FreeCoordinate;
    int orientation = 1;
    bool inUse = false;
};

int InsideBox(int x, int y, int left, int top, int right, int bottom);
inline bool InsideBox(int x, int y, const Box& b) { return InsideBox(x, y, b.left, b.top, b.right, b.bottom) != 0; }

class RegionTable {
public:
    const Box& operator[](int slot) const { return slots_[size_t(slot)]; }
    bool SlotUsed(int slot) const { return slots_[size_t(slot)].inUse; }

    // Frees the slot's box; its orientation stays.
    void FreeRegion(int slot);
    void FreeAllRegions();
    // Every slot free with orientation 1.
    void ResetRegions();
    // Into the highest-numbered free slot, orientation 1; nothing when every
    // slot is used.
    void StoreRegion(int left, int top, int right, int bottom);
    // A used slot's box set anew (a box moved by hand); its orientation stays.
    void MoveRegion(int slot, int left, int top, int right, int bottom);
    // 1 → 2 → 3 → 4 → 1.
    void TurnRegion(int slot);
    // Highest-numbered used slot containing (x, y), or -1. Free slots never
    // match: a pointer beyond the preview maps to (-100, -100), where a free
    // slot's box lies, and a hit there would act on a box nobody can see.
    int RegionAt(int x, int y) const;
    int UsedCount() const;
    // The used slots' boxes in slot order: the order photos are numbered in.
    std::vector<Box> UsedBoxes() const;

private:
    std::array<Box, RegionSlots> slots_{};
};
