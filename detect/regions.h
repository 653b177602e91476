// The region table: 51 photo boxes in one flat array of 10000 integers, slot
// j at entries 10j+1..10j+5 (left, top, right, bottom, orientation), each
// slot referred to by its base 10j. A free slot holds -100 in its four
// coordinates. Coordinates are source-scan pixels; containment is inclusive
// on all four bounds. Nothing here can fail.
#pragma once

constexpr int RegionEntries = 10000;
constexpr int RegionSlots = 51;
constexpr int FreeCoordinate = -100;

enum RegionField { FieldLeft = 1, FieldTop = 2, FieldRight = 3, FieldBottom = 4, FieldOrientation = 5 };

extern int Regions[RegionEntries];

// Free means exactly what StoreRegion looks for: -100 as the left edge.
inline bool SlotUsed(int base) { return Regions[base + FieldLeft] != FreeCoordinate; }

int InsideBox(int x, int y, int left, int top, int right, int bottom);
void FreeRegion(int base);
void FreeAllRegions();
void ResetRegions();
void StoreRegion(int left, int top, int right, int bottom);
void TurnRegion(int base);
// Highest-numbered used slot containing (x, y), or -1. Free slots never
// match: their box is the single point (-100, -100), which is also where a
// pointer beyond the preview maps to, and a hit there would act on a box
// nobody can see.
int RegionAt(int x, int y);
