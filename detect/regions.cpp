/*
 * Keeps a fixed set of photo boxes in which the inUse flag, not the coordinates, decides whether a
 * slot counts. Storing fills an empty table from the top slot down while UsedBoxes lists from slot
 * 0 up, so boxes come back in reverse order of storing.
 */
#include "detect/regions.h"

int InsideBox(int x, int y, int left, int top, int right, int bottom) {
    return (left <= x && x <= right && top <= y && y <= bottom) ? 1 : 0;
}

void RegionTable::FreeRegion(int slot) {
    Box& b = slots_[size_t(slot)];
    b.left = b.top = b.right = b.bottom = FreeCoordinate;
    b.inUse = false;
}

void RegionTable::FreeAllRegions() {
    for (int j = 0; j < RegionSlots; ++j) FreeRegion(j);
}

void RegionTable::ResetRegions() {
    for (int j = 0; j < RegionSlots; ++j) {
        FreeRegion(j);
        slots_[size_t(j)].orientation = 1;
    }
}

void RegionTable::StoreRegion(int left, int top, int right, int bottom) {
    int chosen = -1;
    // No break at the first free slot: the last one found wins, so an empty table gives 50, then
    // 49.
    for (int j = 0; j < RegionSlots; ++j)
        if (!slots_[size_t(j)].inUse) chosen = j;
    if (chosen < 0) return;
    slots_[size_t(chosen)] = Box{left, top, right, bottom, 1, true};
}

void RegionTable::MoveRegion(int slot, int left, int top, int right, int bottom) {
    Box& b = slots_[size_t(slot)];
    // Without this a free slot would lose its -100 marks yet stay unused.
    if (!b.inUse) return;
    b.left = left, b.top = top, b.right = right, b.bottom = bottom;
}

void RegionTable::TurnRegion(int slot) {
    int& o = slots_[size_t(slot)].orientation;
    // From 4, 5 exceeds the range and wraps to 1.
    o = o + 1 > 4 ? 1 : o + 1;
}

int RegionTable::RegionAt(int x, int y) const {
    int found = -1;
    // Runs through every slot, so where boxes overlap the later slot wins.
    for (int j = 0; j < RegionSlots; ++j)
        if (slots_[size_t(j)].inUse && InsideBox(x, y, slots_[size_t(j)])) found = j;
    return found;
}

std::vector<Box> RegionTable::UsedBoxes() const {
    std::vector<Box> used;
    for (const Box& b : slots_)
        if (b.inUse) used.push_back(b);
    return used;
}

int RegionTable::UsedCount() const {
    int n = 0;
    for (const Box& b : slots_) n += b.inUse ? 1 : 0;
    return n;
}
