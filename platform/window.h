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
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/pixels.h"

namespace platform {

// Opens the window (or reuses the open one) at width × height. depth 0 means
// a window on the desktop; only windowed mode exists, so depth and flags are
// accepted and otherwise ignored. refreshRate sets the paced present's rate
// (only 60 is used; 0 or less means 60). The new picture is black and is
// shown at once. Returns false when no window could be had; the software
// back buffer still works then, which is what headless tests rely on.
bool OpenWindow(int width, int height, int depth, int refreshRate, int flags);
void CloseWindow();
// A short message in a box of its own, with an OK button; false when no
// display can show it.
bool ShowMessageBox(const std::string& title, const std::string& text);
// A message box with buttons: the index of the button chosen, or -1 when no
// box could be shown (no display) or it was closed. Tests answer through
// SetChoiceHook instead (an empty function removes the hook).
int AskChoice(const std::string& title, const std::string& text, const std::vector<std::string>& buttons);
void SetChoiceHook(std::function<int(const std::string& text, const std::vector<std::string>& buttons)> hook);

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
// rotated by the drawing state. Other bytes take an empty cell each.
void DrawText(float x, float y, const std::string& text);
// Both end points are drawn. The pen is a square of line-width pixels whose
// extra pixels go one up/left for every one down/right, starting down/right
// (width 2 covers the end point and the pixel right of and below it). Lines
// and rectangles take colour and alpha but not scale or rotation.
void DrawLine(float x1, float y1, float x2, float y2);
// Covers the pixels whose centres lie in [x, x + width) × [y, y + height).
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
// Drawn unscaled with its top-left corner at (x, y), blended by its alpha;
// tinted by the colour and alpha of the drawing state (white and 1 draw the
// pixels as they are).
void DrawImage(const Image& image, float x, float y);

// Immediate present: shows the back buffer now. Paced present: first waits
// for the window's 60-per-second timer (16 ms plus a 40/60 remainder per
// frame; late frames are not caught up). After either, the back buffer's
// content is undefined.
void PresentImmediate();
void PresentPaced();
// Counts every drawing call, change of the drawing state, present and
// opening of the window: equal counts mean the picture on screen is the one
// the last present showed, drawn in the same state.
uint64_t WindowChanges();
// The wait of a paced present without the present.
void WaitPaced();
// Sleeps until `notBefore` (platform clock, ms), then until a window event
// is waiting or `longestMs` have passed: an idle window costs next to nothing
// and a click or key still wakes the program at once.
void WaitForInput(uint64_t notBefore, int longestMs);

// Polled input. Each query first processes the waiting window events. A
// button or key counts as down in the input frame in which it went down and
// the next, even when its release came with it (a tap); the frame loop
// begins each frame's input with BeginInputFrame.
void BeginInputFrame();
int PointerX();
int PointerY();
bool ButtonDown(int button);  // 1 left, 2 right
bool KeyDown(int virtualKey);  // Windows virtual-key codes: 27 Esc, 32 Space, 83 S, 115 F4, ...
bool AnyKeyDown();             // a key other than Shift, Ctrl or Alt
// The path of the file or folder last dropped on the window ("" when none
// since the last call).
std::string TakeDroppedPath();

// For tests and benchmarks. The picture on screen, width × height ARGB
// pixels, row by row: the last presented frame, or the black picture of a
// window just opened; null before the first OpenWindow and after CloseWindow.
const uint32_t* PresentedFrame();
int FrameWidth();
int FrameHeight();
// Called after every present, once the frame is in PresentedFrame(), so a
// test can see each status screen, not only the last one. An empty function
// removes the hook.
void SetPresentHook(std::function<void(bool paced)> hook);
// What the desktop window's surface holds now, as ARGB pixels (empty when
// there is no desktop window), to check that presents keep it in step.
std::vector<uint32_t> DesktopPicture();
// Queue synthesised window events (through the real event path); they take
// effect at the next input query. repeat marks a key's auto-repeat.
void InjectPointerMove(int x, int y);
void InjectButton(int button, bool down);
void InjectKey(int virtualKey, bool down, bool repeat = false);
void InjectFocusChange(bool gained);
void InjectDrop(const std::string& path);

}  // namespace platform
