// The work window: a software back buffer that every drawing call paints,
// shown on an SDL2 window by the two presents, and the polled mouse and key
// states read by Windows virtual-key code. One window exists at a time;
// "opening" it again keeps the desktop window (no flashing) but resets the
// picture, the drawing state, the input states and the pacing.
//
// Before the first OpenWindow every drawing call and present does nothing, so
// the pixel-level code can run in tests and benchmarks without a display.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/pixels.h"

namespace platform {

// Opens the window (or reuses the open one) at width × height. depth 0 means
// a window on the desktop; refreshRate sets the paced present's rate (only 60
// is used). Returns false when no window could be had; the software back
// buffer still works then, which is what headless tests rely on.
bool OpenWindow(int width, int height, int depth, int refreshRate, int flags);
void CloseWindow();

// Drawing state, persistent until changed. Colour components 0..255; alpha
// 0..1; rotation in degrees, clockwise on the screen about a text's top-left
// corner; line width in pixels.
void SetColor(int r, int g, int b);
void SetAlpha(float alpha);
void SetScale(float sx, float sy);
void SetRotation(float degrees);
void SetLineWidth(float width);

void Clear();  // fills the back buffer with black
// Text in the built-in 8 × 16 bitmap font (the 96 printable ASCII
// characters), top-left corner of the first glyph cell at (x, y), scaled and
// rotated by the drawing state.
void DrawText(float x, float y, const std::string& text);
// Both end points are drawn; width from the drawing state.
void DrawLine(float x1, float y1, float x2, float y2);
void DrawFilledRect(float x, float y, float width, float height);

// A drawable image made from a pixel buffer (its own copy of the pixels).
struct Image;
struct ImageDeleter {
    void operator()(Image* image) const;
};
using ImagePtr = std::unique_ptr<Image, ImageDeleter>;
ImagePtr CreateImage(const PixelBuffer& pixels);
int ImageWidth(const Image& image);
int ImageHeight(const Image& image);
// Drawn unscaled with its top-left corner at (x, y), blended by its alpha.
void DrawImage(const Image& image, float x, float y);

// Immediate present: shows the back buffer now. Paced present: first waits
// for the window's 60-per-second timer (16 ms plus a 40/60 remainder per
// frame; late frames are not caught up). After either, the back buffer's
// content is undefined.
void PresentImmediate();
void PresentPaced();

// Polled input. Each query first processes the waiting window events.
int PointerX();
int PointerY();
bool ButtonDown(int button);  // 1 left, 2 right
bool KeyDown(int virtualKey);  // Windows virtual-key codes: 27 Esc, 32 Space, 83 S, 115 F4, ...

// For tests and benchmarks. The last presented frame, width × height ARGB
// pixels, row by row; null before the first present.
const uint32_t* PresentedFrame();
int FrameWidth();
int FrameHeight();
// Queue synthesised window events (through the real event path); they take
// effect at the next input query.
void InjectPointerMove(int x, int y);
void InjectButton(int button, bool down);
void InjectKey(int virtualKey, bool down);
void InjectFocusChange(bool gained);

}  // namespace platform
