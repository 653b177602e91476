// Pixel buffers in the three layouts the codecs deliver (grey, RGB, RGBA),
// read and written one pixel at a time as ARGB values. Creation checks the
// size first and gives nullptr instead of failing later; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace platform {

// The enumerator's value is the number of bytes per pixel.
enum class Layout : uint8_t { Grey = 1, Rgb = 3, Rgba = 4 };

inline int BytesPerPixel(Layout layout) { return static_cast<int>(layout); }

struct PixelBuffer {
    int width = 0;
    int height = 0;
    Layout layout = Layout::Rgba;
    size_t stride = 0;        // bytes per row; rows are packed (RGBA rows are 4-byte aligned)
    uint8_t* data = nullptr;  // rows top to bottom
    size_t bytes = 0;         // bytes of pixel rows behind data
    size_t mapped = 0;        // for a large buffer, the mapping holding them (0: from the heap)
    bool view = false;        // the pixels belong to another buffer (see ViewOf)

    PixelBuffer() = default;
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;
    ~PixelBuffer();

    uint8_t* Row(int y) { return data + static_cast<size_t>(y) * stride; }
    const uint8_t* Row(int y) const { return data + static_cast<size_t>(y) * stride; }
};

using PixelBufferPtr = std::unique_ptr<PixelBuffer>;

// Largest pixel buffer we agree to allocate, in bytes: a quarter of the
// machine's physical memory. A header claiming more is treated as unreadable
// rather than risking an out-of-memory kill halfway through a decode.
size_t MaxPixelBufferBytes();
// Fuzz targets lower the limit (0 restores the default) so that a tiny file
// claiming a huge image is refused before it can exhaust their memory budget.
void SetMaxPixelBufferBytes(size_t bytes);

// The most pixels a scan may have, in megapixels: 300 by default, so that
// A3 at 1200 dpi (about 280) is read and a header claiming a bomb is not.
uint64_t MaxMegapixels();
// 0 restores the default.
void SetMaxMegapixels(uint64_t megapixels);

// True when a width × height buffer in this layout is positive-sized and
// within MaxPixelBufferBytes().
bool PixelBufferFits(int64_t width, int64_t height, Layout layout);

// A new buffer with unspecified contents, or nullptr when the size is not
// acceptable or the memory cannot be had. Large buffers are backed by huge
// pages where the system allows it, since first touch of fresh 4 KiB pages
// costs more than decoding a scan.
PixelBufferPtr CreatePixelBuffer(int width, int height, Layout layout);

// Where stored pixel (x, y) of a width × height picture lands when the
// picture is stood upright by EXIF orientation `o` (1 to 8); orientations 5
// to 8 swap the sides.
struct Point {
    int x, y;
};
inline Point Upright(int o, int x, int y, int width, int height) {
    switch (o) {
        case 2: return {width - 1 - x, y};
        case 3: return {width - 1 - x, height - 1 - y};
        case 4: return {x, height - 1 - y};
        case 5: return {y, x};
        case 6: return {height - 1 - y, x};
        case 7: return {height - 1 - y, width - 1 - x};
        case 8: return {y, width - 1 - x};
        default: return {x, y};
    }
}
// Samples of `pixel` bytes each, `stride` bytes a row, stood upright into
// `to` (whose rows are `toStride` bytes apart).
void UprightSamples(const uint8_t* from, size_t stride, int width, int height, size_t pixel, int orientation, uint8_t* to,
                    size_t toStride);
// The buffer stood upright; nullptr when no memory can be had.
PixelBufferPtr UprightCopy(const PixelBuffer& stored, int orientation);

inline uint32_t ReadArgb(const PixelBuffer& b, int x, int y) {
    const uint8_t* p = b.Row(y);
    switch (b.layout) {
        case Layout::Grey: {
            uint32_t g = p[x];
            return 0xFF000000u | (g << 16) | (g << 8) | g;
        }
        case Layout::Rgb:
            p += 3 * x;
            return 0xFF000000u | (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
        case Layout::Rgba:
        default:
            p += 4 * x;
            return (uint32_t(p[3]) << 24) | (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    }
}

// Grey keeps the mean of R, G and B; RGB drops alpha.
void WriteArgb(PixelBuffer& b, int x, int y, uint32_t argb);

// The w × h rectangle of `src` from (x, y) as a buffer of its own that reads
// src's pixels in place (rows src.stride apart). It must not outlive src;
// nullptr when the rectangle is not inside src.
PixelBufferPtr ViewOf(const PixelBuffer& src, int x, int y, int w, int h);

// The page-colour test that the search, the judgement of a scan and the
// measuring of a print share: a channel more than BackgroundTolerance from the
// page colour's is not page, and a pixel is not page when any channel is not.
constexpr int BackgroundTolerance = 32;
// |v - bg| > BackgroundTolerance, folded into one unsigned compare.
inline bool FarFromBackground(int v, int bg) {
    return unsigned(v - bg + BackgroundTolerance) > unsigned(2 * BackgroundTolerance);
}
// The pixel at p of a buffer with C bytes a pixel (grey: its one sample
// stands for all three channels) against the page colour r, g, b.
// The three tests are or-ed as integers, without branches: this is the
// detection's innermost loop.
template <int C>
inline bool FarFromPage(const uint8_t* p, int r, int g, int b) {
    if constexpr (C == 1)
        return (int(FarFromBackground(p[0], r)) | int(FarFromBackground(p[0], g)) | int(FarFromBackground(p[0], b))) != 0;
    else
        return (int(FarFromBackground(p[0], r)) | int(FarFromBackground(p[1], g)) | int(FarFromBackground(p[2], b))) != 0;
}

// Calls f with the buffer's layout as a compile-time constant
// (std::integral_constant<Layout, ...>), so that a hot loop is written once
// and compiled for each layout.
template <typename R, typename F>
R ByLayout(const PixelBuffer& buffer, F&& f) {
    switch (buffer.layout) {
        case Layout::Grey: return f(std::integral_constant<Layout, Layout::Grey>());
        case Layout::Rgb: return f(std::integral_constant<Layout, Layout::Rgb>());
        case Layout::Rgba: break;
    }
    return f(std::integral_constant<Layout, Layout::Rgba>());
}

// Bilinear resampling into a new RGBA buffer of width × height (nullptr when
// it cannot be allocated). The source is unchanged.
PixelBufferPtr ResizeBilinear(const PixelBuffer& src, int width, int height);

// Three bytes R, G, B per pixel; alpha dropped without blending.
PixelBufferPtr RgbCopy(const PixelBuffer& src);

}  // namespace platform
