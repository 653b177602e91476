// PNG and JPEG reading and writing. Every decoder error gives nullptr (an
// absent scan) with a short reason; writers replace their file atomically
// (see files.h) and report failure when the encoder reported an error.
#pragma once

#include <string>

#include "platform/files.h"
#include "platform/pixels.h"

namespace platform {

// Only regular files are read (see OpenRegularFile); `id` receives the
// identity of the file read.
// Grey, grey+alpha (as RGBA), RGB and RGBA PNGs after strip-16 and expand.
PixelBufferPtr ReadPng(const std::string& path, std::string* why, FileIdentity* id = nullptr);
// 1-component JPEGs give grey, 3-component RGB; other counts are refused. A
// truncated file is completed as if it ended with an end-of-image marker.
PixelBufferPtr ReadJpeg(const std::string& path, std::string* why, FileIdentity* id = nullptr);

// The writers give the encoded file to a sink, which names it (files.h); the
// forms with a path replace that path.
FileSink ReplacingSink(const std::string& path);

// 8-bit RGBA PNG, zlib level clamped to 0..9.
bool WritePng(const PixelBuffer& rgba, const FileSink& sink, int level, std::string* why);
bool WritePng(const PixelBuffer& rgba, const std::string& path, int level, std::string* why);
// 3-component RGB JPEG with libjpeg's defaults, the given quality, baseline.
bool WriteJpeg(const PixelBuffer& pixels, const FileSink& sink, int quality, std::string* why);
bool WriteJpeg(const PixelBuffer& pixels, const std::string& path, int quality, std::string* why);

}  // namespace platform
