#include "output/output.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "app/state.h"
#include "app/status.h"
#include "detect/regions.h"
#include "platform/codecs.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/window.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "photo pixels are assembled as 32-bit words in R, G, B, A memory order");

namespace {

const char kHeadline[] = "Extracting and Saving photos";

// One scan pixel of C bytes as the photo's R, G, B, A bytes in one word.
template <int C>
inline uint32_t LoadRgba(const uint8_t* p) {
    if constexpr (C == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    } else if constexpr (C == 3) {
        return 0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    } else {
        return 0xFF000000u | uint32_t(p[0]) * 0x010101u;
    }
}

inline void Store(uint8_t* row, int x, uint32_t v) { std::memcpy(row + 4 * size_t(x), &v, 4); }

// Orientations 1 and 3: photo row y is one scan row read forwards (o1) or
// backwards (o3), so rows are copied as runs.
template <int C>
void CopyRows(const platform::PixelBuffer& scan, platform::PixelBuffer& photo, int xn, int yn,
              int col0, int row0, int step) {
    for (int y = 0; y < yn; ++y) {
        const uint8_t* src = scan.Row(row0 + step * y) + size_t(C) * size_t(col0);
        uint8_t* out = photo.Row(y);
        if (step > 0) {
            if constexpr (C == 4) {
                std::memcpy(out, src, 4 * size_t(xn));
            } else {
                for (int x = 0; x < xn; ++x) Store(out, x, LoadRgba<C>(src + C * x));
            }
        } else {
            for (int x = 0; x < xn; ++x) Store(out, x, LoadRgba<C>(src - C * x));
        }
    }
}

// Orientations 2 and 4: photo row y is one scan column, so the copy is a
// transpose. Working in tiles keeps the scan rows and photo rows of a tile in
// the first-level cache instead of striding down a whole column per row.
constexpr int kTile = 64;

template <int C>
void CopyTurned(const platform::PixelBuffer& scan, platform::PixelBuffer& photo, int xn, int yn,
                int col0, int colStep, int row0, int rowStep) {
    const uint8_t* rows[kTile];
    for (int x0 = 0; x0 < xn; x0 += kTile) {
        const int xe = std::min(xn, x0 + kTile);
        for (int x = x0; x < xe; ++x) rows[x - x0] = scan.Row(row0 + rowStep * x);
        for (int y0 = 0; y0 < yn; y0 += kTile) {
            const int ye = std::min(yn, y0 + kTile);
            for (int y = y0; y < ye; ++y) {
                const size_t col = size_t(C) * size_t(col0 + colStep * y);
                uint8_t* out = photo.Row(y);
                for (int x = x0; x < xe; ++x) Store(out, x, LoadRgba<C>(rows[x - x0] + col));
            }
        }
    }
}

template <int C>
void CopyPhoto(const platform::PixelBuffer& scan, platform::PixelBuffer& photo, int o, int xn,
               int yn, int l, int t, int r, int b) {
    switch (o) {
        case 2: CopyTurned<C>(scan, photo, xn, yn, r, -1, t, +1); break;  // (R − y, T + x)
        case 3: CopyRows<C>(scan, photo, xn, yn, r, b, -1); break;        // (R − x, B − y)
        case 4: CopyTurned<C>(scan, photo, xn, yn, l, +1, b, -1); break;  // (L + y, B − x)
        default: CopyRows<C>(scan, photo, xn, yn, l, t, +1); break;       // (L + x, T + y)
    }
}

}  // namespace

platform::PixelBufferPtr CutPhoto(const platform::PixelBuffer& scan, int left, int top, int right,
                                  int bottom, int orientation) {
    // The size comes from the box as stored, before it is clamped.
    int64_t width = int64_t(right) - left, height = int64_t(bottom) - top;
    if (orientation == 2 || orientation == 4) std::swap(width, height);
    if (orientation < 1 || orientation > 4) orientation = 1;
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return nullptr;
    platform::PixelBufferPtr photo =
        platform::CreatePixelBuffer(int(width), int(height), platform::Layout::Rgba);
    if (!photo) return nullptr;

    const int w = scan.width, h = scan.height;
    auto clamp = [](int v, int last) { return v < 0 ? 0 : (v > last ? last : v); };
    const int l = clamp(left, w - 1), r = clamp(right, w - 1);
    const int t = clamp(top, h - 1), b = clamp(bottom, h - 1);

    // Every mapping walks from its reference edges in one direction per
    // photo axis, so the pixels whose source lies in the scan form the
    // top-left xn × yn corner of the photo. For a box that keeps
    // 0 ≤ L < R ≤ W and 0 ≤ T < B ≤ H that is the whole photo; anything
    // beyond (a box out of bounds) is left black and transparent.
    int64_t xLast, yLast;  // last photo column and row that stay inside the scan
    switch (orientation) {
        case 2: xLast = h - 1 - t, yLast = r; break;
        case 3: xLast = r, yLast = b; break;
        case 4: xLast = b, yLast = w - 1 - l; break;
        default: xLast = w - 1 - l, yLast = h - 1 - t; break;
    }
    if (w <= 0 || h <= 0 || !scan.data) xLast = yLast = -1;
    const int xn = int(std::clamp<int64_t>(xLast + 1, 0, width));
    const int yn = int(std::clamp<int64_t>(yLast + 1, 0, height));
    if (xn < width || yn < height) std::memset(photo->data, 0, photo->bytes);
    if (xn == 0 || yn == 0) return photo;

    switch (scan.layout) {
        case platform::Layout::Grey: CopyPhoto<1>(scan, *photo, orientation, xn, yn, l, t, r, b); break;
        case platform::Layout::Rgb: CopyPhoto<3>(scan, *photo, orientation, xn, yn, l, t, r, b); break;
        case platform::Layout::Rgba: CopyPhoto<4>(scan, *photo, orientation, xn, yn, l, t, r, b); break;
    }
    return photo;
}

std::string PhotoFileName(const std::string& base, int number, int format) {
    return "Output/" + base + "_" + platform::LastChars("00" + platform::Decimal(number), 2) +
           (format == 1 ? ".png" : ".jpg");
}

int CutAndWritePhotos() {
    int number = 0;
    // Without a scan intake has freed every slot; checking keeps a stray box
    // from dereferencing nothing.
    if (!Scan) return number;
    for (int slot = 0; slot < RegionSlots; ++slot) {
        const int base = 10 * slot;
        if (Regions[base + FieldLeft] <= FreeCoordinate) continue;
        ++number;
        // Release the previous photo first: one photo's memory at a time.
        PhotoBuffer.reset();
        ShowStatus(kHeadline, "Photo " + platform::Decimal(number) + " : Cropping");
        PhotoBuffer = CutPhoto(*Scan, Regions[base + FieldLeft], Regions[base + FieldTop],
                               Regions[base + FieldRight], Regions[base + FieldBottom],
                               Regions[base + FieldOrientation]);
        WritePhoto(number);
    }
    return number;
}

void ExtractPhotos() {
    ShowStatus(kHeadline);
    CutAndWritePhotos();
    MoveScanToUsed();
}

void WritePhoto(int number) { WritePhotoAs(number, SaveFormat); }

void WritePhotoAs(int number, int format) {
    ShowStatus(kHeadline, "Photo " + platform::Decimal(number) + " : Saving");
    const std::string name = PhotoFileName(ScanBase, number, format);
    std::string why;
    if (!PhotoBuffer) {
        platform::ReportFailure(name, "not written: no memory for the photo");
    } else {
        const bool written = format == 1 ? platform::WritePng(*PhotoBuffer, name, 5, &why)
                                         : platform::WriteJpeg(*PhotoBuffer, name, 100, &why);
        if (!written) platform::ReportFailure(name, "not written: " + why);
    }
    PhotoBuffer.reset();
    platform::ReclaimMemory();
}

void MoveScanToUsed() {
    ShowStatus(kHeadline, "Moving Original File");
    const std::string from = "Input/" + ScanFile, to = "Used/" + ScanFile;
    std::string why;
    // With no scan named yet "Input/" is the folder itself; there is nothing
    // to file.
    const bool copied = !ScanFile.empty() && platform::CopyFileDurably(from, to, &why);
    if (!copied) platform::ReportFailure(from, "not filed into Used/: " + (why.empty() ? "no scan" : why));
    platform::SleepMs(250);
    // Only a complete, durable copy allows the original to go.
    if (copied && !platform::RemoveFile(from, &why))
        platform::ReportFailure(from, "copied into Used/ but not removed: " + why);
    ShowStatus(kHeadline, "Cleaning Up");
    Preview.reset();
    Scan.reset();
    platform::ReclaimMemory();
    platform::PresentPaced();
}
