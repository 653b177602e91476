// Photo output: cutting each used box out of the scan turned upright by its
// orientation, writing it into Output/, and filing the scan into Used/.
// Failures are quiet on screen but reported on standard error, and never
// leave a half-written file under a final name or lose the scan.
#pragma once

#include <string>

#include "platform/pixels.h"
#include "platform/threads.h"

// 1 selects PNG (zlib level 5), anything else JPEG (quality 100).
constexpr int SaveFormat = 0;

// Photo size from the stored box (swapped for orientations 2 and 4), the box
// clamped to the scan, and the copy for orientation o (outside 1..4 counts as
// 1). Gives a new RGBA buffer, or nullptr when it cannot be allocated.
platform::PixelBufferPtr CutPhoto(const platform::PixelBuffer& scan, int left, int top, int right,
                                  int bottom, int orientation);

// CutPhoto in two steps, so the copy can run on another thread while the
// photo is being written: NewPhoto makes the buffer (cleared where the box
// reaches past the scan) and the plan of the copy, FillPhoto copies,
// reporting finished rows to `ready` when given.
struct PhotoCut {
    int orientation = 1;
    int xn = 0, yn = 0;          // the photo's top-left part that comes from the scan
    int l = 0, t = 0, r = 0, b = 0;  // the box clamped to the scan
};
platform::PixelBufferPtr NewPhoto(const platform::PixelBuffer& scan, int left, int top, int right,
                                  int bottom, int orientation, PhotoCut* cut);
void FillPhoto(const platform::PixelBuffer& scan, platform::PixelBuffer& photo, const PhotoCut& cut,
               platform::RowProgress* ready);

// "Output/" + base + "_" + two digits + ".png" or ".jpg".
std::string PhotoFileName(const std::string& base, int number, int format);

// Status headline, every used slot cut and written, then the scan filed.
void ExtractPhotos();
// The slot walk of ExtractPhotos without the headline and the filing: each
// used slot, in slot order, cut into PhotoBuffer and written. Gives the
// number of photos.
int CutAndWritePhotos();
void WritePhoto(int number);
// WritePhoto with an explicit format, so both writers can be exercised.
void WritePhotoAs(int number, int format);
void MoveScanToUsed();
