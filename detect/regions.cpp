#include "detect/regions.h"

int Regions[RegionEntries];

int InsideBox(int x, int y, int left, int top, int right, int bottom) {
    return (left <= x && x <= right && top <= y && y <= bottom) ? 1 : 0;
}

void FreeRegion(int base) {
    for (int k = FieldLeft; k <= FieldBottom; ++k) Regions[base + k] = FreeCoordinate;
}

void FreeAllRegions() {
    for (int j = 0; j < RegionSlots; ++j) FreeRegion(10 * j);
}

void ResetRegions() {
    for (int j = 0; j < RegionSlots; ++j) {
        FreeRegion(10 * j);
        Regions[10 * j + FieldOrientation] = 1;
    }
}

void StoreRegion(int left, int top, int right, int bottom) {
    int chosen = -1;
    for (int j = 0; j < RegionSlots; ++j)
        if (Regions[10 * j + FieldLeft] == FreeCoordinate) chosen = 10 * j;
    if (chosen < 0) return;
    Regions[chosen + FieldLeft] = left;
    Regions[chosen + FieldTop] = top;
    Regions[chosen + FieldRight] = right;
    Regions[chosen + FieldBottom] = bottom;
    Regions[chosen + FieldOrientation] = 1;
}

void TurnRegion(int base) {
    int o = Regions[base + FieldOrientation] + 1;
    Regions[base + FieldOrientation] = o > 4 ? 1 : o;
}

int RegionAt(int x, int y) {
    int found = -1;
    for (int j = 0; j < RegionSlots; ++j) {
        const int* s = Regions + 10 * j;
        if (!SlotUsed(10 * j)) continue;
        if (InsideBox(x, y, s[FieldLeft], s[FieldTop], s[FieldRight], s[FieldBottom])) found = 10 * j;
    }
    return found;
}
