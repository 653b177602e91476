// The work screen: preview, boxes with their "TOP" markers, coordinate
// texts, the background prompt and swatch, and the "Crop" label. Drawing it
// also works out the values the commands of the same frame act on.
#pragma once

#include <string>

#include "app/state.h"

// Where the work screen puts its parts, in window pixels.
constexpr float TextColumn = 1024;              // pointer and size texts, "Crop" label
constexpr float PointerTextY = 56, SizeTextY = 72;
constexpr float SwatchX = 1248, SwatchY = 32, SwatchSide = 16;
constexpr float CropLabelY = 700;
constexpr int CropZoneX = 1024, CropZoneY = 700;  // the zone starts beyond both
constexpr float PreviewIndicatorX = 1100, PreviewIndicatorY = 10;

// min(800 / W, 768 / H) as a 32-bit float, exactly as the boxes use it.
float OverlayScaleOf(int width, int height);
// Preview size for a W × H scan: the overlay-scale fit into 800 × 768, at
// least one pixel each way.
void PreviewSize(int w, int h, int* pw, int* ph);

// Pointer x > 1024 and pointer y > 700, both strict.
bool PointerInCropZone();

void DrawLabel(float x, float y, const std::string& text);
void DrawWorkScreen(Session& s);        // preview, scan point, boxes and HoverSlot, texts, prompt
void DrawBackgroundSwatch(const Session& s);  // after the commands, so a colour picked this frame shows
void DrawCropLabel();
// The side panel below the readouts and above "Crop": the scan's file name,
// "scan 3 of 40" and the keys.
void DrawPanel(const Session& session);
// Every key and mouse action, over the scan.
void DrawHelp();
// While M is held with the pointer on the scan: the scan at full
// resolution around the pointer, enlarged, with the boxes' edges, so that an
// edge can be placed to the pixel.
void DrawMagnifier(const Session& session);
// A long name shortened in its middle to at most `cells` characters.
std::string ShortenedName(const std::string& name, size_t cells);                   // every frame
