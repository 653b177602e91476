// PNG and JPEG reading and writing. Every decoder error gives nullptr (an
// absent scan) with a short reason; writers replace their file atomically
// (see files.h) and report failure when the encoder reported an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/pixels.h"
#include "platform/threads.h"

namespace platform {

// What a scan says about itself beyond its pixels.
struct ImageMetadata {
    int dpiX = 0, dpiY = 0;     // resolution in dots per inch; 0: not given
    std::vector<uint8_t> icc;   // the colour profile as stored; empty: none
    // EXIF as a TIFF structure (JPEG APP1 "Exif", PNG eXIf) and the XMP
    // packet (JPEG APP1 XMP, PNG iTXt "XML:com.adobe.xmp"); empty: none.
    std::vector<uint8_t> exif;
    std::string xmp;
    // The decoder filled in what it could not read (a cut-off or corrupt
    // file): the first row that may be made up, and the decoder's words.
    int damagedFromRow = -1;    // -1: not damaged
    std::string damage;
    // How the file's pixels are stored (EXIF orientation, 1 to 8): 1
    // upright, 6 turned a quarter to the left (a viewer turns it right).
    // ReadScanFile turns them upright and keeps the value, so that what is
    // cut from the stored data can be turned alike.
    int orientation = 1;
    // What was done to the stored colours to read them ("CMYK turned to sRGB
    // through its profile"); empty when nothing was.
    std::string colour;
    // A CMYK or YCCK JPEG's own profile (empty: it had none), and whether it
    // carries Adobe's marker (its inks stored inverted, as a photo cut from
    // its compressed data will say too): what such a photo, still CMYK,
    // carries instead of `icc`.
    std::vector<uint8_t> storedIcc;
    bool adobeInks = false;
    // A file of several pages (TIFF): how many, and which one these pixels
    // and tags are (from 1).
    int pages = 1, page = 1;
};

// A profile that can be embedded: an ICC header whose size field matches the
// data and which carries the "acsp" signature, at most 4 MiB. False with a
// reason otherwise.
bool IccProfileUsable(const std::vector<uint8_t>& icc, std::string* why);

// Only regular files are read (see OpenRegularFile); `id` receives the
// identity of the file read, `meta` its resolution (JFIF density or pHYs)
// and colour profile (APP2 ICC_PROFILE markers or iCCP).
// Grey, grey+alpha (as RGBA), RGB and RGBA PNGs after strip-16 and expand.
PixelBufferPtr ReadPng(const std::string& path, std::string* why, FileIdentity* id = nullptr,
                       ImageMetadata* meta = nullptr);
// 1-component JPEGs give grey, 3-component RGB, CMYK and YCCK ones RGB in
// sRGB (their profile then replaced by sRGB's); other counts are refused. A
// truncated file is completed as if it ended with an end-of-image marker.
PixelBufferPtr ReadJpeg(const std::string& path, std::string* why, FileIdentity* id = nullptr,
                        ImageMetadata* meta = nullptr);

// A PNG picture at 16 bits per channel, as stored: 1 to 4 channels (grey,
// grey and alpha, RGB, RGBA), samples in this machine's order.
struct DeepImage {
    int width = 0, height = 0, channels = 0;
    std::vector<uint16_t> samples;
};
// TIFF (libtiff): 8- and 16-bit grey and RGB (alpha dropped; 16 bits read
// to 8), palette and other photometrics as libtiff's RGBA reader gives them,
// every compression libtiff reads, strips and tiles. `meta` gets the
// resolution, the ICC profile, the XMP packet and the file's Orientation tag,
// and how many pages the file has. `page` (from 1) picks one of a file of
// several: each is a scan of its own (a reduced copy a writer put beside a
// picture is no page).
PixelBufferPtr ReadTiff(const std::string& path, std::string* why, FileIdentity* id = nullptr,
                        ImageMetadata* meta = nullptr, int page = 1);

// Reads a 16-bit grey or RGB TIFF page as it is (refusing a file that
// is not the one read, or anything else), and writes one as WriteTiff does
// (1 to 4 channels, alpha the extra sample), with `meta`'s tags.
bool ReadDeepTiff(const std::string& path, const FileIdentity& expected, DeepImage* image, std::string* why,
                  int page = 1);
bool WriteDeepTiff(const DeepImage& image, const FileSink& sink, std::string* why, const ImageMetadata* meta = nullptr);

// Reads a 16-bit PNG as it is (refusing a file that is not the one read, or
// not 16 bits per channel).
bool ReadDeepPng(const std::string& path, const FileIdentity& expected, DeepImage* image, std::string* why);
// Writes one at 16 bits per channel, with `meta`'s chunks.
bool WriteDeepPng(const DeepImage& image, const FileSink& sink, std::string* why, const ImageMetadata* meta = nullptr);

// The APP1 segments (without marker and length) that carry `meta`'s EXIF and
// XMP in a JPEG file; a block too large for one segment is left out.
std::vector<std::vector<uint8_t>> TagSegments(const ImageMetadata& meta);

// The bytes the pixels of a PNG, JPEG or TIFF file will take once read, from
// its header alone (a TIFF of several pages: two pages, as its first is held
// while each later one is judged); 0 when the header cannot be read.
uint64_t DecodedBytes(const std::string& path);

// The writers give the encoded file to a sink, which names it (files.h); the
// forms with a path replace that path.
FileSink ReplacingSink(const std::string& path);

// With `meta`, its resolution and profile go into the file (JFIF density in
// dots per inch and ICC_PROFILE markers; pHYs and iCCP); the pixels are the
// same either way. With `ready`, the picture is still being filled on another
// thread: row y is read only once ready->Done() > y.
// 8-bit RGBA PNG, zlib level clamped to 0..9.
bool WritePng(const PixelBuffer& rgba, const FileSink& sink, int level, std::string* why,
              const ImageMetadata* meta = nullptr, const RowProgress* ready = nullptr);
bool WritePng(const PixelBuffer& rgba, const std::string& path, int level, std::string* why);
// 3-component RGB JPEG with libjpeg's defaults, the given quality, baseline.
bool WriteJpeg(const PixelBuffer& pixels, const FileSink& sink, int quality, std::string* why,
               const ImageMetadata* meta = nullptr, const RowProgress* ready = nullptr);
bool WriteJpeg(const PixelBuffer& pixels, const std::string& path, int quality, std::string* why);
// 8-bit grey or RGB TIFF (alpha dropped), Deflate with the horizontal
// predictor, in strips; with `meta`, its resolution, ICC profile, XMP packet
// and EXIF (the text tags and dates, through exiv2).
bool WriteTiff(const PixelBuffer& pixels, const FileSink& sink, std::string* why, const ImageMetadata* meta = nullptr,
               const RowProgress* ready = nullptr);

}  // namespace platform
