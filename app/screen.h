// The work screen: preview, boxes with their "TOP" markers, coordinate
// texts, the background prompt and swatch, and the "Crop" label. Drawing it
// also works out the values the commands of the same frame act on.
#pragma once

#include <string>

// Worked out by DrawWorkScreen, read by the commands of the same frame.
extern float OverlayScale;
extern int PointerScanX, PointerScanY;
extern bool UnsetFlag;

// min(800 / W, 768 / H) as a 32-bit float, exactly as the boxes use it.
float OverlayScaleOf(int width, int height);

// Pointer x > 1024 and pointer y > 700, both strict.
bool PointerInCropZone();

void DrawLabel(float x, float y, const std::string& text);
void DrawWorkScreen();       // preview, scan point, boxes and HoverSlot, texts, prompt
void DrawBackgroundSwatch();  // after the commands, so a colour picked this frame shows
void DrawCropLabel();         // every frame
