// The work window. Every drawing call paints a software back buffer of ARGB
// pixels; a present swaps it with the shown picture and copies that onto the
// SDL window's surface, so the drawing rules are the same with or without a
// display. Input arrives as SDL events and is kept as held-down states.
//
// Sections: state · keys · painting · text · images · window and presents ·
// input.
#include "platform/window.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/system.h"

namespace platform {

namespace {

#include "font_glyphs.inc"  // kFontGlyphs[96][16], rows of 8 bits, MSB leftmost

constexpr int kGlyphWidth = 8, kGlyphHeight = 16;
constexpr uint32_t kOpaque = 0xFF000000u;
constexpr uint32_t kBlack = kOpaque;
constexpr int kMaxSide = 16384;            // larger windows are refused
constexpr int64_t kFar = int64_t(1) << 26;  // coordinates are clamped to ±kFar
constexpr float kMaxLineWidth = 4096;
constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------- state

struct DrawState {
    int r = 255, g = 255, b = 255;
    float alpha = 1, scaleX = 1, scaleY = 1, rotation = 0, lineWidth = 1;
};

// The paced present's timer: a target time and a remainder in 1/rate ms.
struct Pacing {
    uint64_t target = 0;
    int remainder = 0;
    int rate = 60;
};

// The part of a picture that may hold anything but black, as pixel bounds
// [x0, x1) × [y0, y1). Clearing and showing touch only these parts: most
// screens are a line of text on black, and a whole-frame clear and upload
// for each would cost more than the rest of a scan's handling.
struct Dirty {
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool Empty() const { return x0 >= x1 || y0 >= y1; }
    void Add(int64_t ax0, int64_t ay0, int64_t ax1, int64_t ay1) {
        if (ax0 >= ax1 || ay0 >= ay1) return;
        if (Empty()) {
            x0 = ax0, y0 = ay0, x1 = ax1, y1 = ay1;
            return;
        }
        x0 = std::min(x0, ax0), y0 = std::min(y0, ay0), x1 = std::max(x1, ax1), y1 = std::max(y1, ay1);
    }
};

struct SdlWindowCloser {
    void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};

struct Window {
    bool open = false;
    int width = 0, height = 0;
    std::vector<uint32_t> back, shown;
    Dirty backDirty, shownDirty;
    Dirty screenDirty;          // non-black part of what the desktop window shows
    bool screenStale = true;    // the desktop window must be redrawn whole
    const void* lastSurface = nullptr;
    DrawState draw;
    Pacing pacing;
    std::unique_ptr<SDL_Window, SdlWindowCloser> sdl;
    bool videoFailed = false;  // tried once; not retried at every reopen
    std::function<void(bool)> presentHook;
    uint64_t changes = 0;  // drawing calls, state changes and presents so far
};

// Buttons by their number (1 left, 2 right); keys by virtual-key code.
struct InputState {
    int x = 0, y = 0;
    bool buttons[3] = {};
    bool keys[256] = {};
    // The input frame in which each went down last (0: never, or released
    // since). A press and its release that reach the program within one
    // frame (a touchpad's tap) still count as down in that frame and the
    // next, so that the commands see it whichever query took the events.
    uint64_t frame = 2;
    uint64_t buttonsPressed[3] = {};
    uint64_t keysPressed[256] = {};
    // The input frame in which a key other than a modifier last went down:
    // a modifier released in that same frame was held for it (a chord sent
    // in one go) and counts as down for it.
    uint64_t chordFrame = 0;
    std::string dropped;  // the path last dropped on the window, not yet taken
};

Window g_window;
InputState g_input;

// SIGINT should still end the process: SDL would otherwise turn it into a
// close request, which the program ignores.
bool InitSdl(Uint32 subsystem) {
    if (SDL_WasInit(subsystem) == subsystem) return true;
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    return SDL_InitSubSystem(subsystem) == 0;
}

// ---------------------------------------------------------------- keys

// Windows virtual-key codes and the SDL keys that give them. Letters, digits
// and F1..F12 are ranges, handled below.
struct KeyPair {
    int vk;
    SDL_Keycode key;
};
constexpr KeyPair kNamedKeys[] = {
    {8, SDLK_BACKSPACE},   {9, SDLK_TAB},           {13, SDLK_RETURN},      {19, SDLK_PAUSE},
    {20, SDLK_CAPSLOCK},   {27, SDLK_ESCAPE},       {32, SDLK_SPACE},       {33, SDLK_PAGEUP},
    {34, SDLK_PAGEDOWN},   {35, SDLK_END},          {36, SDLK_HOME},        {37, SDLK_LEFT},
    {38, SDLK_UP},         {39, SDLK_RIGHT},        {40, SDLK_DOWN},        {44, SDLK_PRINTSCREEN},
    {45, SDLK_INSERT},     {46, SDLK_DELETE},       {91, SDLK_LGUI},        {92, SDLK_RGUI},
    {93, SDLK_APPLICATION}, {96, SDLK_KP_0},        {97, SDLK_KP_1},        {98, SDLK_KP_2},
    {99, SDLK_KP_3},       {100, SDLK_KP_4},        {101, SDLK_KP_5},       {102, SDLK_KP_6},
    {103, SDLK_KP_7},      {104, SDLK_KP_8},        {105, SDLK_KP_9},       {106, SDLK_KP_MULTIPLY},
    {107, SDLK_KP_PLUS},   {109, SDLK_KP_MINUS},    {110, SDLK_KP_PERIOD},  {111, SDLK_KP_DIVIDE},
    {144, SDLK_NUMLOCKCLEAR}, {145, SDLK_SCROLLLOCK}, {160, SDLK_LSHIFT},   {161, SDLK_RSHIFT},
    {162, SDLK_LCTRL},     {163, SDLK_RCTRL},       {164, SDLK_LALT},       {165, SDLK_RALT},
    {186, SDLK_SEMICOLON}, {187, SDLK_EQUALS},      {188, SDLK_COMMA},      {189, SDLK_MINUS},
    {190, SDLK_PERIOD},    {191, SDLK_SLASH},       {192, SDLK_BACKQUOTE},  {219, SDLK_LEFTBRACKET},
    {220, SDLK_BACKSLASH}, {221, SDLK_RIGHTBRACKET}, {222, SDLK_QUOTE},
};
// Shift, Ctrl and Alt without a side read as down while either side is.
constexpr int kEitherSide[][3] = {{16, 160, 161}, {17, 162, 163}, {18, 164, 165}};

int VirtualKeyOf(SDL_Keycode key) {
    if (key >= SDLK_a && key <= SDLK_z) return 'A' + (key - SDLK_a);
    if (key >= SDLK_0 && key <= SDLK_9) return '0' + (key - SDLK_0);
    if (key >= SDLK_F1 && key <= SDLK_F12) return 112 + (key - SDLK_F1);
    for (const KeyPair& p : kNamedKeys)
        if (p.key == key) return p.vk;
    return 0;
}

SDL_Keycode SdlKeyOf(int vk) {
    if (vk >= 'A' && vk <= 'Z') return SDLK_a + (vk - 'A');
    if (vk >= '0' && vk <= '9') return SDLK_0 + (vk - '0');
    if (vk >= 112 && vk <= 123) return SDLK_F1 + (vk - 112);
    for (const auto& sides : kEitherSide)
        if (sides[0] == vk) vk = sides[1];
    for (const KeyPair& p : kNamedKeys)
        if (p.vk == vk) return p.key;
    return SDLK_UNKNOWN;
}

// ---------------------------------------------------------------- painting

struct Pen {
    uint32_t colour;
    unsigned alpha;  // 0..255
};

unsigned Alpha255(float alpha) { return unsigned(std::lround(alpha * 255.0f)); }

Pen CurrentPen() {
    const DrawState& d = g_window.draw;
    return {kOpaque | uint32_t(d.r) << 16 | uint32_t(d.g) << 8 | uint32_t(d.b), Alpha255(d.alpha)};
}

// src over dst with coverage a (0..255); the back buffer stays opaque.
uint32_t Mix(uint32_t dst, uint32_t src, unsigned a) {
    if (a >= 255) return src | kOpaque;
    if (a == 0) return dst;
    uint32_t out = kOpaque;
    for (int shift = 0; shift <= 16; shift += 8) {
        const unsigned s = (src >> shift) & 255, d = (dst >> shift) & 255;
        out |= ((s * a + d * (255 - a) + 127) / 255) << shift;
    }
    return out;
}

// Records that [x0, x1] × [y0, y1] (inclusive, unclipped) may be painted.
void MarkDrawn(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    g_window.backDirty.Add(std::max<int64_t>(x0, 0), std::max<int64_t>(y0, 0),
                           std::min<int64_t>(x1 + 1, g_window.width), std::min<int64_t>(y1 + 1, g_window.height));
}

void Paint(int64_t x, int64_t y, const Pen& pen) {
    uint32_t& p = g_window.back[size_t(y) * size_t(g_window.width) + size_t(x)];
    p = Mix(p, pen.colour, pen.alpha);
}

// Inclusive spans, clipped to the back buffer.
void PaintRow(int64_t y, int64_t x0, int64_t x1, const Pen& pen) {
    if (y < 0 || y >= g_window.height) return;
    for (int64_t x = std::max<int64_t>(x0, 0); x <= std::min<int64_t>(x1, g_window.width - 1); ++x) Paint(x, y, pen);
}

void PaintColumn(int64_t x, int64_t y0, int64_t y1, const Pen& pen) {
    if (x < 0 || x >= g_window.width) return;
    for (int64_t y = std::max<int64_t>(y0, 0); y <= std::min<int64_t>(y1, g_window.height - 1); ++y) Paint(x, y, pen);
}

double Clamped(float v) { return std::isnan(v) ? 0.0 : std::clamp<double>(v, -kFar, kFar); }
// The pixel that holds a point.
int64_t PixelOf(float v) { return int64_t(std::floor(Clamped(v))); }
// The first pixel whose centre lies at or beyond an edge.
int64_t FirstPixelFrom(double edge) { return int64_t(std::ceil(std::clamp<double>(edge, -kFar, kFar) - 0.5)); }

int64_t FloorDiv(int64_t a, int64_t b) {  // b > 0
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Walks a line along its major axis a from (a0, m0) to (a1, m1), one minor
// coordinate per step, widened by the pen [lo, hi] at both ends. Each step
// paints one span, so no pixel of a line is blended twice.
template <class Span>
void Stroke(int64_t a0, int64_t m0, int64_t a1, int64_t m1, int lo, int hi, int64_t limit, Span span) {
    if (a0 > a1) std::swap(a0, a1), std::swap(m0, m1);
    const int64_t da = a1 - a0, dm = m1 - m0;
    for (int64_t a = std::max<int64_t>(a0 + lo, 0); a <= std::min<int64_t>(a1 + hi, limit - 1); ++a) {
        const int64_t t = std::clamp(a, a0, a1) - a0;
        const int64_t m = da == 0 ? m0 : m0 + FloorDiv(2 * t * dm + da, 2 * da);
        span(a, m + lo, m + hi);
    }
}

// ---------------------------------------------------------------- text

bool GlyphBit(const std::string& text, size_t u, size_t v) {
    const unsigned char c = static_cast<unsigned char>(text[u / kGlyphWidth]);
    if (c < 0x20 || c > 0x7F) return false;
    return kFontGlyphs[c - 0x20][v] & (0x80u >> (u % kGlyphWidth));
}

// Exact for quarter turns, so turned text keeps whole pixels.
void RotationOf(float degrees, double* c, double* s) {
    double r = std::fmod(double(degrees), 360.0);
    if (r < 0) r += 360.0;
    if (r == 0 || r == 90 || r == 180 || r == 270) {
        const int q = int(r) / 90;
        *c = q == 0 ? 1 : q == 2 ? -1 : 0;
        *s = q == 1 ? 1 : q == 3 ? -1 : 0;
        return;
    }
    *c = std::cos(r * kPi / 180.0);
    *s = std::sin(r * kPi / 180.0);
}

// For quarter turns u depends only on the column and v only on the row (or
// the other way round), so both are worked out once per column and row with
// the same arithmetic as the general mapping, and the inner loop only looks
// up glyph bits.
void DrawTextQuarterTurn(const std::string& text, float x, float y, double c, double s, int64_t x0, int64_t y0,
                         int64_t x1, int64_t y1, const Pen& pen) {
    const DrawState& d = g_window.draw;
    const double cols = double(kGlyphWidth) * double(text.size());
    // -1 marks a coordinate outside the text.
    auto index = [](double value, double limit) { return value >= 0 && value < limit ? int64_t(value) : -1; };
    std::vector<int64_t> byColumn(size_t(std::max<int64_t>(x1 - x0, 0)));
    for (int64_t px = x0; px < x1; ++px) {
        const double dx = double(px) + 0.5 - x;
        byColumn[size_t(px - x0)] = s == 0 ? index((c * dx) / d.scaleX, cols) : index((-s * dx) / d.scaleY, kGlyphHeight);
    }
    for (int64_t py = y0; py < y1; ++py) {
        const double dy = double(py) + 0.5 - y;
        const int64_t byRow = s == 0 ? index((c * dy) / d.scaleY, kGlyphHeight) : index((s * dy) / d.scaleX, cols);
        if (byRow < 0) continue;
        for (int64_t px = x0; px < x1; ++px) {
            const int64_t byCol = byColumn[size_t(px - x0)];
            if (byCol < 0) continue;
            const int64_t u = s == 0 ? byCol : byRow, v = s == 0 ? byRow : byCol;
            if (GlyphBit(text, size_t(u), size_t(v))) Paint(px, py, pen);
        }
    }
}

// One byte per glyph cell: the degree sign, given as UTF-8, has the cell of
// the never-drawn DEL (0x7F), which the font holds it in.
std::string Cells(const std::string& text) {
    std::string cells;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xB0') {
            cells += '\x7F';
            ++i;
        } else {
            cells += text[i];
        }
    }
    return cells;
}

}  // namespace

void DrawText(float x, float y, const std::string& utf8) {
    ++g_window.changes;
    const DrawState& d = g_window.draw;
    if (!g_window.open || utf8.empty() || d.scaleX == 0 || d.scaleY == 0) return;
    const std::string text = Cells(utf8);
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    double c, s;
    RotationOf(d.rotation, &c, &s);
    const double cols = double(kGlyphWidth) * double(text.size());
    // (u, v) of the text lands at (x + sx·u·c − sy·v·s, y + sx·u·s + sy·v·c).
    double minX = x, maxX = x, minY = y, maxY = y;
    for (double u : {0.0, cols})
        for (double v : {0.0, double(kGlyphHeight)}) {
            const double px = x + d.scaleX * u * c - d.scaleY * v * s, py = y + d.scaleX * u * s + d.scaleY * v * c;
            minX = std::min(minX, px), maxX = std::max(maxX, px), minY = std::min(minY, py), maxY = std::max(maxY, py);
        }
    const int64_t x0 = std::max<int64_t>(FirstPixelFrom(minX), 0), x1 = std::min<int64_t>(FirstPixelFrom(maxX), g_window.width);
    const int64_t y0 = std::max<int64_t>(FirstPixelFrom(minY), 0), y1 = std::min<int64_t>(FirstPixelFrom(maxY), g_window.height);
    MarkDrawn(x0, y0, x1 - 1, y1 - 1);
    const Pen pen = CurrentPen();
    if (c == 0 || s == 0) {
        DrawTextQuarterTurn(text, x, y, c, s, x0, y0, x1, y1, pen);
        return;
    }
    // Each pixel centre is mapped back into the unscaled text and takes the
    // glyph bit it falls on.
    for (int64_t py = y0; py < y1; ++py)
        for (int64_t px = x0; px < x1; ++px) {
            const double dx = double(px) + 0.5 - x, dy = double(py) + 0.5 - y;
            const double u = (c * dx + s * dy) / d.scaleX, v = (-s * dx + c * dy) / d.scaleY;
            if (u >= 0 && u < cols && v >= 0 && v < kGlyphHeight && GlyphBit(text, size_t(u), size_t(v)))
                Paint(px, py, pen);
        }
}

void DrawLine(float x1, float y1, float x2, float y2) {
    ++g_window.changes;
    if (!g_window.open) return;
    const int64_t ax = PixelOf(x1), ay = PixelOf(y1), bx = PixelOf(x2), by = PixelOf(y2);
    const int w = int(std::lround(std::clamp(g_window.draw.lineWidth, 1.0f, kMaxLineWidth)));
    const int lo = -(w - 1) / 2, hi = w / 2;
    MarkDrawn(std::min(ax, bx) + lo, std::min(ay, by) + lo, std::max(ax, bx) + hi, std::max(ay, by) + hi);
    const Pen pen = CurrentPen();
    if (std::llabs(bx - ax) >= std::llabs(by - ay))
        Stroke(ax, ay, bx, by, lo, hi, g_window.width,
               [&](int64_t x, int64_t top, int64_t bottom) { PaintColumn(x, top, bottom, pen); });
    else
        Stroke(ay, ax, by, bx, lo, hi, g_window.height,
               [&](int64_t y, int64_t left, int64_t right) { PaintRow(y, left, right, pen); });
}

void DrawFilledRect(float x, float y, float width, float height) {
    ++g_window.changes;
    if (!g_window.open || !(width > 0) || !(height > 0)) return;
    const int64_t x0 = FirstPixelFrom(Clamped(x)), x1 = FirstPixelFrom(Clamped(x) + double(width)) - 1;
    const int64_t y0 = FirstPixelFrom(Clamped(y)), y1 = FirstPixelFrom(Clamped(y) + double(height)) - 1;
    MarkDrawn(x0, y0, x1, y1);
    const Pen pen = CurrentPen();
    for (int64_t row = std::max<int64_t>(y0, 0); row <= std::min<int64_t>(y1, g_window.height - 1); ++row)
        PaintRow(row, x0, x1, pen);
}

// ---------------------------------------------------------------- images

struct Image {
    int width = 0, height = 0;
    // ARGB values, one 32-bit word per pixel, in a pixel buffer's memory so
    // that a preview-sized image gets huge pages like the scan itself.
    PixelBufferPtr storage;
    uint32_t* argb = nullptr;
    bool opaque = true;  // every alpha 255: rows can be copied as they are
};

void ImageDeleter::operator()(Image* image) const { delete image; }

ImagePtr CreateImage(const PixelBuffer& pixels) {
    if (pixels.width <= 0 || pixels.height <= 0 || !pixels.data) return nullptr;
    ImagePtr image(new (std::nothrow) Image);
    if (!image) return nullptr;
    image->storage = CreatePixelBuffer(pixels.width, pixels.height, Layout::Rgba);
    if (!image->storage) return nullptr;
    image->argb = reinterpret_cast<uint32_t*>(image->storage->data);
    image->width = pixels.width;
    image->height = pixels.height;
    uint32_t* out = image->argb;
    uint32_t alphaAll = 0xFFu;
    for (int y = 0; y < pixels.height; ++y, out += pixels.width) {
        const uint8_t* in = pixels.Row(y);
        // Per layout, so that the preview's conversion stays a tight loop.
        if (pixels.layout == Layout::Rgba) {
            for (int x = 0; x < pixels.width; ++x, in += 4) {
                out[x] = uint32_t(in[3]) << 24 | uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
                alphaAll &= in[3];
            }
        } else {
            for (int x = 0; x < pixels.width; ++x) out[x] = ReadArgb(pixels, x, y);
        }
    }
    image->opaque = alphaAll == 0xFFu;
    return image;
}

int ImageWidth(const Image& image) { return image.width; }
int ImageHeight(const Image& image) { return image.height; }

namespace {

// An image pixel tinted by the pen: colour multiplied, alpha scaled.
uint32_t Tinted(uint32_t argb, const Pen& pen, unsigned* alpha) {
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8)
        out |= (((argb >> shift) & 255) * ((pen.colour >> shift) & 255) + 127) / 255 << shift;
    *alpha = ((argb >> 24) * pen.alpha + 127) / 255;
    return out;
}

}  // namespace

void DrawImage(const Image& image, float x, float y) {
    ++g_window.changes;
    if (!g_window.open) return;
    const int64_t left = FirstPixelFrom(Clamped(x)), top = FirstPixelFrom(Clamped(y));
    const int64_t x0 = std::max<int64_t>(left, 0), x1 = std::min<int64_t>(left + image.width, g_window.width);
    const int64_t y0 = std::max<int64_t>(top, 0), y1 = std::min<int64_t>(top + image.height, g_window.height);
    if (x0 >= x1 || y0 >= y1) return;
    MarkDrawn(x0, y0, x1 - 1, y1 - 1);
    const Pen pen = CurrentPen();
    const bool asIs = image.opaque && pen.colour == 0xFFFFFFFFu && pen.alpha >= 255;
    for (int64_t row = y0; row < y1; ++row) {
        const uint32_t* src = &image.argb[size_t(row - top) * size_t(image.width) + size_t(x0 - left)];
        uint32_t* dst = &g_window.back[size_t(row) * size_t(g_window.width) + size_t(x0)];
        if (asIs) {
            std::memcpy(dst, src, size_t(x1 - x0) * sizeof(uint32_t));
            continue;
        }
        for (int64_t i = 0; i < x1 - x0; ++i) {
            unsigned alpha;
            const uint32_t colour = Tinted(src[i], pen, &alpha);
            dst[i] = Mix(dst[i], colour, alpha);
        }
    }
}

// ---------------------------------------------------------------- drawing state

void SetColor(int r, int g, int b) {
    ++g_window.changes;
    DrawState& d = g_window.draw;
    d.r = std::clamp(r, 0, 255), d.g = std::clamp(g, 0, 255), d.b = std::clamp(b, 0, 255);
}

void SetAlpha(float alpha) {
    ++g_window.changes;
    if (std::isfinite(alpha)) g_window.draw.alpha = std::clamp(alpha, 0.0f, 1.0f);
}

void SetScale(float sx, float sy) {
    ++g_window.changes;
    if (std::isfinite(sx) && std::isfinite(sy)) g_window.draw.scaleX = sx, g_window.draw.scaleY = sy;
}

void SetRotation(float degrees) {
    ++g_window.changes;
    if (std::isfinite(degrees)) g_window.draw.rotation = degrees;
}

void SetLineWidth(float width) {
    ++g_window.changes;
    if (std::isfinite(width)) g_window.draw.lineWidth = width;
}

void Clear() {
    ++g_window.changes;
    if (!g_window.open) return;
    const Dirty d = g_window.backDirty;
    for (int64_t y = d.y0; y < d.y1; ++y) {
        uint32_t* row = &g_window.back[size_t(y) * size_t(g_window.width)];
        std::fill(row + d.x0, row + d.x1, kBlack);
    }
    g_window.backDirty = Dirty{};
}

// ---------------------------------------------------------------- window and presents

namespace {

void ForgetPresses() {
    std::fill(std::begin(g_input.buttonsPressed), std::end(g_input.buttonsPressed), 0);
    std::fill(std::begin(g_input.keysPressed), std::end(g_input.keysPressed), 0);
}

bool PressedLately(uint64_t frame) { return frame + 1 >= g_input.frame; }

void ReleaseAllInputs() {
    std::fill(std::begin(g_input.buttons), std::end(g_input.buttons), false);
    std::fill(std::begin(g_input.keys), std::end(g_input.keys), false);
    ForgetPresses();
}

// Presses still queued from before the window was opened belong to the old
// window and are dropped; pointer moves are kept.
void ForgetPendingInput() {
    if (SDL_WasInit(SDL_INIT_EVENTS)) {
        SDL_Event e;
        while (SDL_PollEvent(&e))
            if (e.type == SDL_MOUSEMOTION) g_input.x = e.motion.x, g_input.y = e.motion.y;
    }
    ReleaseAllInputs();
}

bool OpenSdlWindow(int width, int height) {
    if (g_window.videoFailed) return false;
    if (!InitSdl(SDL_INIT_VIDEO)) {
        g_window.videoFailed = true;
        ReportFailure("window", SDL_GetError());
        return false;
    }
    if (g_window.sdl) {
        int w = 0, h = 0;
        SDL_GetWindowSize(g_window.sdl.get(), &w, &h);
        if (w != width || h != height) SDL_SetWindowSize(g_window.sdl.get(), width, height);
        return true;
    }
    // The program draws every pixel itself, so the window's surface is
    // shown as it is (XShm on X11) rather than uploaded into an OpenGL
    // texture and drawn again, which without a GPU means a software
    // rasteriser per frame. SDL_FRAMEBUFFER_ACCELERATION in the environment
    // still chooses otherwise.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    g_window.sdl.reset(SDL_CreateWindow("scancut", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height,
                                        SDL_WINDOW_SHOWN));
    if (!g_window.sdl) ReportFailure("window", SDL_GetError());
    return g_window.sdl != nullptr;
}

// Copies the shown picture onto the desktop window, converting to whatever
// pixel format its surface has.
void ShowOnScreen() {
    if (!g_window.sdl) return;
    SDL_Surface* surface = SDL_GetWindowSurface(g_window.sdl.get());
    if (!surface) return;
    // Only what changed goes to the desktop window: the parts that were not
    // black before or are not black now. A new surface starts undefined.
    if (surface != g_window.lastSurface) g_window.screenStale = true, g_window.lastSurface = surface;
    Dirty region = g_window.screenDirty;
    region.Add(g_window.shownDirty.x0, g_window.shownDirty.y0, g_window.shownDirty.x1, g_window.shownDirty.y1);
    if (g_window.screenStale) region = Dirty{0, 0, g_window.width, g_window.height};
    region.x1 = std::min<int64_t>(region.x1, surface->w), region.y1 = std::min<int64_t>(region.y1, surface->h);
    g_window.screenDirty = g_window.shownDirty;
    g_window.screenStale = false;
    if (region.Empty()) return;
    if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return;
    const int bpp = surface->format->BytesPerPixel;
    const uint32_t* from = g_window.shown.data() + size_t(region.y0) * size_t(g_window.width) + size_t(region.x0);
    uint8_t* to = static_cast<uint8_t*>(surface->pixels) + size_t(region.y0) * size_t(surface->pitch) +
                  size_t(region.x0) * size_t(bpp);
    SDL_ConvertPixels(int(region.x1 - region.x0), int(region.y1 - region.y0), SDL_PIXELFORMAT_ARGB8888, from,
                      g_window.width * int(sizeof(uint32_t)), surface->format->format, to, surface->pitch);
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    const SDL_Rect rect{int(region.x0), int(region.y0), int(region.x1 - region.x0), int(region.y1 - region.y0)};
    SDL_UpdateWindowSurfaceRects(g_window.sdl.get(), &rect, 1);
}

void Present(bool paced) {
    ++g_window.changes;
    // The back buffer's content is undefined after a present, so swapping
    // saves copying a whole frame.
    std::swap(g_window.back, g_window.shown);
    std::swap(g_window.backDirty, g_window.shownDirty);
    ShowOnScreen();
    if (g_window.presentHook) g_window.presentHook(paced);
}

// Moves the target by one period (1000 / rate ms, the 1000 % rate remainder
// carried in 1/rate ms) and waits for it; a late frame is not caught up.
void WaitForPace() {
    Pacing& p = g_window.pacing;
    p.target += uint64_t(1000 / p.rate);
    p.remainder += 1000 % p.rate;
    if (p.remainder >= p.rate) p.remainder -= p.rate, p.target += 1;
    const uint64_t now = NowMs();
    if (p.target > now)
        SleepMs(int(p.target - now));
    else
        p.target = now;
}

}  // namespace

void WaitForInput(uint64_t notBefore, int longestMs) {
    if (!g_window.open) return;
    const uint64_t now = NowMs();
    if (notBefore > now) SleepMs(int(notBefore - now));
    if (!SDL_WasInit(SDL_INIT_EVENTS) || longestMs <= 0) return;
    // Waits without taking the event: the next input query handles it.
    SDL_WaitEventTimeout(nullptr, longestMs);
}

namespace {
std::function<int(const std::string&, const std::vector<std::string>&)> g_choiceHook;
}

void SetChoiceHook(std::function<int(const std::string&, const std::vector<std::string>&)> hook) {
    g_choiceHook = std::move(hook);
}

int AskChoice(const std::string& title, const std::string& text, const std::vector<std::string>& buttons) {
    if (g_choiceHook) return g_choiceHook(text, buttons);
    std::vector<SDL_MessageBoxButtonData> data;
    for (size_t i = 0; i < buttons.size(); ++i) {
        SDL_MessageBoxButtonData b{};
        b.buttonid = int(i);
        b.text = buttons[i].c_str();
        // The first is taken with Return, the last with Escape.
        if (i == 0) b.flags |= SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
        if (i + 1 == buttons.size()) b.flags |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
        data.push_back(b);
    }
    SDL_MessageBoxData box{};
    box.flags = SDL_MESSAGEBOX_INFORMATION;
    box.title = title.c_str();
    box.message = text.c_str();
    box.numbuttons = int(data.size());
    box.buttons = data.data();
    int chosen = -1;
    if (SDL_ShowMessageBox(&box, &chosen) != 0) return -1;
    return chosen;
}

bool ShowMessageBox(const std::string& title, const std::string& text) {
    if (g_choiceHook) return g_choiceHook(text, {"OK"}) == 0;
    return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_INFORMATION, title.c_str(), text.c_str(), nullptr) == 0;
}

uint64_t WindowChanges() { return g_window.changes; }

void WaitPaced() {
    if (g_window.open) WaitForPace();
}

bool OpenWindow(int width, int height, int /*depth*/, int refreshRate, int /*flags*/) {
    ++g_window.changes;
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
    const size_t pixels = size_t(width) * size_t(height);
    try {
        if (g_window.open && g_window.width == width && g_window.height == height) {
            Clear();  // the same buffers again: only their drawn parts need black
            std::swap(g_window.back, g_window.shown), std::swap(g_window.backDirty, g_window.shownDirty);
            Clear();
        } else {
            g_window.back.assign(pixels, kBlack);
            g_window.shown.assign(pixels, kBlack);
            g_window.backDirty = g_window.shownDirty = Dirty{};
            g_window.screenStale = true;
        }
    } catch (const std::bad_alloc&) {
        CloseWindow();
        return false;
    }
    g_window.open = true;
    g_window.width = width;
    g_window.height = height;
    g_window.draw = DrawState{};
    g_window.pacing = Pacing{NowMs(), 0, refreshRate > 0 ? refreshRate : 60};
    const bool onDesktop = OpenSdlWindow(width, height);
    ForgetPendingInput();
    ShowOnScreen();
    return onDesktop;
}

void CloseWindow() {
    g_window.sdl.reset();
    g_window.lastSurface = nullptr;
    g_window.screenStale = true;
    if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    g_window.open = false;
    g_window.width = g_window.height = 0;
    std::vector<uint32_t>().swap(g_window.back);
    std::vector<uint32_t>().swap(g_window.shown);
    g_window.draw = DrawState{};
    ReleaseAllInputs();
}

void PresentImmediate() {
    if (g_window.open) Present(false);
}

void PresentPaced() {
    if (!g_window.open) return;
    WaitForPace();
    Present(true);
}

const uint32_t* PresentedFrame() { return g_window.shown.empty() ? nullptr : g_window.shown.data(); }
int FrameWidth() { return g_window.width; }
int FrameHeight() { return g_window.height; }

void SetPresentHook(std::function<void(bool paced)> hook) { g_window.presentHook = std::move(hook); }

std::vector<uint32_t> DesktopPicture() {
    std::vector<uint32_t> picture;
    SDL_Surface* surface = g_window.sdl ? SDL_GetWindowSurface(g_window.sdl.get()) : nullptr;
    if (!surface || surface->w != g_window.width || surface->h != g_window.height) return picture;
    picture.resize(size_t(surface->w) * size_t(surface->h));
    if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return {};
    SDL_ConvertPixels(surface->w, surface->h, surface->format->format, surface->pixels, surface->pitch,
                      SDL_PIXELFORMAT_ARGB8888, picture.data(), surface->w * int(sizeof(uint32_t)));
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    return picture;
}

// ---------------------------------------------------------------- input

namespace {

int ButtonNumber(Uint8 sdlButton) {
    return sdlButton == SDL_BUTTON_LEFT ? 1 : sdlButton == SDL_BUTTON_RIGHT ? 2 : 0;
}

void HandleEvent(const SDL_Event& e) {
    switch (e.type) {
        case SDL_MOUSEMOTION:
            g_input.x = e.motion.x, g_input.y = e.motion.y;
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            if (int b = ButtonNumber(e.button.button)) {
                g_input.buttons[b] = e.type == SDL_MOUSEBUTTONDOWN;
                if (e.type == SDL_MOUSEBUTTONDOWN) g_input.buttonsPressed[b] = g_input.frame;
                // A release in a later frame than its press ends it at once;
                // only a tap's release waits for the frame after it.
                else if (g_input.buttonsPressed[b] != g_input.frame) g_input.buttonsPressed[b] = 0;
            }
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
            // Auto-repeat is ignored, so a key released by a focus change or
            // a reopen stays up while it is held.
            if (e.key.repeat) break;
            if (int vk = VirtualKeyOf(e.key.keysym.sym)) {
                const bool modifier = vk >= 160 && vk <= 165;
                g_input.keys[vk] = e.type == SDL_KEYDOWN;
                if (e.type == SDL_KEYDOWN) {
                    g_input.keysPressed[vk] = g_input.frame;
                    if (!modifier) g_input.chordFrame = g_input.frame;
                } else if (modifier && g_input.chordFrame == g_input.frame && g_input.keysPressed[vk] != 0) {
                    // Ctrl+Z pressed and released within one frame: Ctrl
                    // stays down with the Z it was held for.
                    g_input.keysPressed[vk] = g_input.frame;
                } else if (g_input.keysPressed[vk] != g_input.frame) {
                    g_input.keysPressed[vk] = 0;
                }
            }
            break;
        case SDL_DROPFILE:
            // A file or folder dropped on the window: the latest is kept
            // until the program takes it.
            if (e.drop.file) {
                g_input.dropped = e.drop.file;
                SDL_free(e.drop.file);
            }
            break;
        case SDL_WINDOWEVENT:
            if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED || e.window.event == SDL_WINDOWEVENT_FOCUS_LOST)
                ReleaseAllInputs();
            // Uncovered parts of the window are redrawn whole at the next present.
            if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
                g_window.screenStale = true;
            break;
        default:  // close requests among them: the window stays open
            break;
    }
}

void ProcessEvents() {
    if (!SDL_WasInit(SDL_INIT_EVENTS)) return;
    SDL_Event e;
    while (SDL_PollEvent(&e)) HandleEvent(e);
}

void Push(SDL_Event& e) {
    if (InitSdl(SDL_INIT_EVENTS)) SDL_PushEvent(&e);
}

}  // namespace

int PointerX() {
    ProcessEvents();
    return g_input.x;
}

int PointerY() {
    ProcessEvents();
    return g_input.y;
}

// What has arrived is taken as the frame begins, so that every query of
// the frame sees it: a key pressed before the frame and released during it
// is not missed by a query made before its press was read.
void BeginInputFrame() {
    ++g_input.frame;
    ProcessEvents();
}

bool ButtonDown(int button) {
    ProcessEvents();
    return (button == 1 || button == 2) && (g_input.buttons[button] || PressedLately(g_input.buttonsPressed[button]));
}

bool KeyDown(int virtualKey) {
    ProcessEvents();
    auto down = [](int k) { return g_input.keys[k] || PressedLately(g_input.keysPressed[k]); };
    for (const auto& sides : kEitherSide)
        if (sides[0] == virtualKey) return down(sides[1]) || down(sides[2]);
    return virtualKey > 0 && virtualKey < 256 && down(virtualKey);
}

bool AnyKeyDown() {
    ProcessEvents();
    for (int k = 1; k < 256; ++k) {
        if (k >= 160 && k <= 165) continue;  // a modifier alone is no key press
        if (g_input.keys[k] || PressedLately(g_input.keysPressed[k])) return true;
    }
    return false;
}

void InjectPointerMove(int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x, e.motion.y = y;
    Push(e);
}

void InjectButton(int button, bool down) {
    if (button != 1 && button != 2) return;
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = button == 1 ? SDL_BUTTON_LEFT : SDL_BUTTON_RIGHT;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    Push(e);
}

void InjectKey(int virtualKey, bool down, bool repeat) {
    const SDL_Keycode key = SdlKeyOf(virtualKey);
    if (key == SDLK_UNKNOWN) return;
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.sym = key;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    Push(e);
}

std::string TakeDroppedPath() {
    ProcessEvents();
    std::string path;
    path.swap(g_input.dropped);
    return path;
}

void InjectDrop(const std::string& path) {
    SDL_Event e{};
    e.type = SDL_DROPFILE;
    e.drop.file = SDL_strdup(path.c_str());  // freed as the event is handled
    e.drop.windowID = g_window.sdl ? SDL_GetWindowID(g_window.sdl.get()) : 0;
    Push(e);
}

void InjectFocusChange(bool gained) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = gained ? SDL_WINDOWEVENT_FOCUS_GAINED : SDL_WINDOWEVENT_FOCUS_LOST;
    e.window.windowID = g_window.sdl ? SDL_GetWindowID(g_window.sdl.get()) : 0;
    Push(e);
}

}  // namespace platform
