// PNG and JPEG reading and writing. Every decoder error gives nullptr (an
// absent scan) with a short reason; writers replace their file atomically
// (see files.h) and report failure when the encoder reported an error.
#pragma once

#include <string>

#include "platform/pixels.h"
#include "platform/threads.h"

namespace platform {

// Grey, grey+alpha (as RGBA), RGB and RGBA PNGs after strip-16 and expand.
PixelBufferPtr ReadPng(const std::string& path, std::string* why);
// 1-component JPEGs give grey, 3-component RGB; other counts are refused. A
// truncated file is completed as if it ended with an end-of-image marker.
PixelBufferPtr ReadJpeg(const std::string& path, std::string* why);

// The writers read the picture top to bottom. With `ready` given, the
// picture is still being filled on another thread: row y is read only once
// ready->Done() > y.

// 8-bit RGBA PNG, zlib level clamped to 0..9.
bool WritePng(const PixelBuffer& rgba, const std::string& path, int level, std::string* why,
              const RowProgress* ready = nullptr);
// 3-component RGB JPEG with libjpeg's defaults, the given quality, baseline.
// With `writeBeside` the encoder's output blocks go to the file on a thread
// of their own while the encoder fills the next one.
bool WriteJpeg(const PixelBuffer& pixels, const std::string& path, int quality, std::string* why,
               const RowProgress* ready = nullptr, bool writeBeside = true);

}  // namespace platform
