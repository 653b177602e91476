#include "platform/pixels.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/threads.h"

namespace platform {

namespace {

// Below this size malloc is cheaper than a mapping of its own; above it a
// mapping in whole huge pages is cheaper to touch for the first time.
constexpr size_t kMapThreshold = size_t(1) << 20;
constexpr size_t kHugePage = size_t(2) << 20;

size_t MappedSize(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// Large buffers are mapped on a 2 MiB boundary and in whole 2 MiB pages so
// that all of a buffer can be backed by huge pages.
uint8_t* MapFresh(size_t size) {
    void* p = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) munmap(p, aligned - start);
    const size_t tail = (start + size + kHugePage) - (aligned + size);
    if (tail) munmap(reinterpret_cast<void*>(aligned + size), tail);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<uint8_t*>(aligned);
}

// Mappings given back are kept, a few at most, for the next buffers: the
// scans of a session mostly share one size, and so do their photos, while a
// fresh mapping costs its first touch again (more than decoding the scan).
// What stays mapped is bounded by the buffers of the scan before.
struct Spare {
    uint8_t* data;
    size_t size;  // mapped bytes
};
constexpr size_t kMaxSpares = 3;  // a scan, its preview, a photo
// Plain data, so that buffers freed by other objects' destructors at exit
// still find it in place.
std::mutex g_spares_mutex;
Spare g_spares[kMaxSpares];
size_t g_spare_count = 0;

void DropSpare(size_t i) {
    munmap(g_spares[i].data, g_spares[i].size);
    g_spares[i] = g_spares[--g_spare_count];
}

// A spare serves a request that needs at least half of it, and stays whole,
// so that photos of slightly different sizes keep taking the same mapping.
Spare TakeSpare(size_t size) {
    std::lock_guard<std::mutex> lock(g_spares_mutex);
    size_t best = kMaxSpares;
    for (size_t i = 0; i < g_spare_count; ++i)
        if (g_spares[i].size >= size && g_spares[i].size / 2 <= size &&
            (best == kMaxSpares || g_spares[i].size < g_spares[best].size))
            best = i;
    if (best == kMaxSpares) {
        // This request maps fresh memory: spares too small for it go first,
        // so that memory is not held twice for a growing size.
        for (size_t i = 0; i < g_spare_count;)
            if (g_spares[i].size < size)
                DropSpare(i);
            else
                ++i;
        return {nullptr, 0};
    }
    const Spare spare = g_spares[best];
    g_spares[best] = g_spares[--g_spare_count];
    return spare;
}

// Keeps a mapping given back, dropping the smallest when there are too many.
void KeepSpare(uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(g_spares_mutex);
    if (g_spare_count == kMaxSpares) {
        size_t smallest = 0;
        for (size_t i = 1; i < g_spare_count; ++i)
            if (g_spares[i].size < g_spares[smallest].size) smallest = i;
        if (g_spares[smallest].size >= size) {
            munmap(data, size);
            return;
        }
        DropSpare(smallest);
    }
    g_spares[g_spare_count++] = {data, size};
}

// `mapped` gets the size of the mapping behind a large buffer, 0 for a
// small one.
uint8_t* Allocate(size_t bytes, size_t* mapped) {
    *mapped = 0;
    if (bytes < kMapThreshold) return static_cast<uint8_t*>(std::malloc(bytes));
    const size_t size = MappedSize(bytes);
    Spare spare = TakeSpare(size);
    if (!spare.data) spare = {MapFresh(size), size};
    if (spare.data) *mapped = spare.size;
    return spare.data;
}

void Release(uint8_t* data, size_t mapped) {
    if (!data) return;
    if (mapped == 0)
        std::free(data);
    else
        KeepSpare(data, mapped);
}

}  // namespace

PixelBuffer::~PixelBuffer() {
    if (!view) Release(data, mapped);
}

PixelBufferPtr ViewOf(const PixelBuffer& src, int x, int y, int w, int h) {
    if (!src.data || x < 0 || y < 0 || w <= 0 || h <= 0 || int64_t(x) + w > src.width || int64_t(y) + h > src.height)
        return nullptr;
    auto v = std::make_unique<PixelBuffer>();
    v->width = w, v->height = h, v->layout = src.layout, v->stride = src.stride;
    v->data = const_cast<uint8_t*>(src.Row(y)) + size_t(x) * size_t(BytesPerPixel(src.layout));
    v->bytes = src.stride * size_t(h - 1) + size_t(w) * size_t(BytesPerPixel(src.layout));
    v->view = true;
    return v;
}

static size_t g_max_bytes_override = 0;

void SetMaxPixelBufferBytes(size_t bytes) { g_max_bytes_override = bytes; }

namespace {
constexpr uint64_t kDefaultMegapixels = 300;
std::atomic<uint64_t> g_max_megapixels{0};
}  // namespace

uint64_t MaxMegapixels() {
    const uint64_t set = g_max_megapixels.load(std::memory_order_relaxed);
    return set ? set : kDefaultMegapixels;
}

void SetMaxMegapixels(uint64_t megapixels) { g_max_megapixels.store(megapixels, std::memory_order_relaxed); }

size_t MaxPixelBufferBytes() {
    if (g_max_bytes_override) return g_max_bytes_override;
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return size_t(1) << 30;
    return static_cast<size_t>(pages) * static_cast<size_t>(page) / 4;
}

bool PixelBufferFits(int64_t width, int64_t height, Layout layout) {
    if (width <= 0 || height <= 0) return false;
    if (width > INT32_MAX / 4 || height > INT32_MAX) return false;
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * uint64_t(BytesPerPixel(layout));
    return bytes / uint64_t(height) / uint64_t(BytesPerPixel(layout)) == uint64_t(width) &&
           bytes <= MaxPixelBufferBytes();
}

PixelBufferPtr CreatePixelBuffer(int width, int height, Layout layout) {
    if (!PixelBufferFits(width, height, layout)) return nullptr;
    PixelBufferPtr b(new (std::nothrow) PixelBuffer);
    if (!b) return nullptr;
    b->width = width;
    b->height = height;
    b->layout = layout;
    b->stride = size_t(width) * size_t(BytesPerPixel(layout));
    b->bytes = b->stride * size_t(height);
    b->data = Allocate(b->bytes, &b->mapped);
    if (!b->data) return nullptr;
    return b;
}

void WriteArgb(PixelBuffer& b, int x, int y, uint32_t argb) {
    uint8_t* p = b.Row(y);
    const uint8_t r = argb >> 16, g = argb >> 8, bl = argb;
    switch (b.layout) {
        case Layout::Grey:
            p[x] = uint8_t((unsigned(r) + g + bl) / 3);
            break;
        case Layout::Rgb:
            p += 3 * x;
            p[0] = r, p[1] = g, p[2] = bl;
            break;
        case Layout::Rgba:
            p += 4 * x;
            p[0] = r, p[1] = g, p[2] = bl, p[3] = uint8_t(argb >> 24);
            break;
    }
}

namespace {

// One source index pair and weight per output coordinate; the weight is in
// 1/256 steps so the inner loop stays in integers.
struct Tap {
    int i0, i1;
    int w1;  // weight of i1, 0..256
};

std::vector<Tap> Taps(int src, int dst) {
    std::vector<Tap> taps(static_cast<size_t>(dst));
    const double ratio = double(src) / double(dst);
    for (int d = 0; d < dst; ++d) {
        double s = (d + 0.5) * ratio - 0.5;
        if (s < 0) s = 0;
        int i0 = int(s);
        if (i0 > src - 1) i0 = src - 1;
        int i1 = std::min(i0 + 1, src - 1);
        int w1 = int((s - i0) * 256.0 + 0.5);
        taps[size_t(d)] = Tap{i0, i1, std::min(w1, 256)};
    }
    return taps;
}

template <int Channels>
void ResizeRows(const PixelBuffer& src, PixelBuffer& dst, const std::vector<Tap>& xs,
                const std::vector<Tap>& ys, int yBegin, int yEnd) {
    for (int y = yBegin; y < yEnd; ++y) {
        const Tap ty = ys[size_t(y)];
        const uint8_t* r0 = src.Row(ty.i0);
        const uint8_t* r1 = src.Row(ty.i1);
        uint8_t* out = dst.Row(y);
        for (int x = 0; x < dst.width; ++x, out += 4) {
            const Tap tx = xs[size_t(x)];
            const uint8_t* a = r0 + tx.i0 * Channels;
            const uint8_t* b = r0 + tx.i1 * Channels;
            const uint8_t* c = r1 + tx.i0 * Channels;
            const uint8_t* d = r1 + tx.i1 * Channels;
            uint8_t v[4];
            for (int k = 0; k < Channels; ++k) {
                int top = a[k] * (256 - tx.w1) + b[k] * tx.w1;
                int bottom = c[k] * (256 - tx.w1) + d[k] * tx.w1;
                v[k] = uint8_t((top * (256 - ty.w1) + bottom * ty.w1 + 32768) >> 16);
            }
            if (Channels == 1) {
                out[0] = out[1] = out[2] = v[0];
                out[3] = 255;
            } else {
                out[0] = v[0], out[1] = v[1], out[2] = v[2];
                out[3] = Channels == 4 ? v[3] : 255;
            }
        }
    }
}

}  // namespace

PixelBufferPtr ResizeBilinear(const PixelBuffer& src, int width, int height) {
    PixelBufferPtr dst = CreatePixelBuffer(width, height, Layout::Rgba);
    if (!dst || src.width <= 0 || src.height <= 0) return nullptr;
    const std::vector<Tap> xs = Taps(src.width, width), ys = Taps(src.height, height);
    auto rows = [&](int yBegin, int yEnd) {
        switch (src.layout) {
            case Layout::Grey: ResizeRows<1>(src, *dst, xs, ys, yBegin, yEnd); break;
            case Layout::Rgb: ResizeRows<3>(src, *dst, xs, ys, yBegin, yEnd); break;
            case Layout::Rgba: ResizeRows<4>(src, *dst, xs, ys, yBegin, yEnd); break;
        }
    };
    // The preview of every scan waits on this: the lower half of the rows
    // is made beside the upper half.
    const int half = height / 2;
    {
        BackgroundTask lower([&] { rows(half, height); });
        rows(0, half);
    }
    return dst;
}

PixelBufferPtr RgbCopy(const PixelBuffer& src) {
    PixelBufferPtr dst = CreatePixelBuffer(src.width, src.height, Layout::Rgb);
    if (!dst) return nullptr;
    for (int y = 0; y < src.height; ++y) {
        const uint8_t* in = src.Row(y);
        uint8_t* out = dst->Row(y);
        switch (src.layout) {
            case Layout::Grey:
                for (int x = 0; x < src.width; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[x];
                break;
            case Layout::Rgb:
                std::copy(in, in + src.stride, out);
                break;
            case Layout::Rgba:
                for (int x = 0; x < src.width; ++x) {
                    out[3 * x] = in[4 * x];
                    out[3 * x + 1] = in[4 * x + 1];
                    out[3 * x + 2] = in[4 * x + 2];
                }
                break;
        }
    }
    return dst;
}

void UprightSamples(const uint8_t* from, size_t stride, int width, int height, size_t pixel, int orientation, uint8_t* to,
                    size_t toStride) {
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = from + size_t(y) * stride;
        for (int x = 0; x < width; ++x) {
            const Point u = Upright(orientation, x, y, width, height);
            std::memcpy(to + size_t(u.y) * toStride + size_t(u.x) * pixel, row + size_t(x) * pixel, pixel);
        }
    }
}

PixelBufferPtr UprightCopy(const PixelBuffer& stored, int orientation) {
    const bool across = orientation >= 5 && orientation <= 8;
    PixelBufferPtr out = CreatePixelBuffer(across ? stored.height : stored.width, across ? stored.width : stored.height,
                                           stored.layout);
    if (!out) return nullptr;
    UprightSamples(stored.data, stored.stride, stored.width, stored.height, size_t(BytesPerPixel(stored.layout)),
                   orientation, out->data, out->stride);
    return out;
}

}  // namespace platform
