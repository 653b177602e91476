#include "platform/codecs.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>  // before jpeglib.h, which uses FILE without declaring it
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <tiffio.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/system.h"
#include "platform/tags.h"

// Index
// [common]      FILE ownership and reasons
// [png read]    signature check, header, rows into the buffer
// [jpeg read]   64 KiB source with a supplied end marker, scan lines into the buffer
// [png write]   8-bit RGBA into a file sink (files.h)
// [jpeg write]  3-component RGB, block destination, into a file sink
// [tiff read]   header checks; plain layouts row by row or tile by tile, the rest through libtiff's RGBA reader
//
// Every setjmp lives in a small function that holds no C++ object with a
// destructor; the C handles are owned by the callers of those functions.

namespace platform {

namespace {

// ---- [common] ----

constexpr size_t kMessageSize = 200;

void SetWhy(std::string* why, const std::string& reason) {
    if (why) *why = reason;
}

void CopyMessage(char* to, const char* from) { std::snprintf(to, kMessageSize, "%s", from); }

std::string TooLarge(int64_t width, int64_t height) {
    return "image too large: " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels";
}

// The buffer a reader decodes into, or nullptr with the reason: larger than
// the ceiling, or no memory.
PixelBufferPtr ScanBuffer(int64_t width, int64_t height, Layout layout, std::string* why) {
    if (!PixelBufferFits(width, height, layout)) {
        SetWhy(why, TooLarge(width, height));
        return nullptr;
    }
    PixelBufferPtr buffer = CreatePixelBuffer(int(width), int(height), layout);
    if (!buffer) SetWhy(why, "out of memory");
    return buffer;
}

// Whether a header's size can be true of its file, checked before anything
// is allocated for it: over the pixel ceiling, or more pixels than a file of
// this many bytes could hold (a decompression bomb, or most of the file
// missing), it is refused.
bool PlausibleSize(int64_t width, int64_t height, uint64_t fileBytes, uint64_t leastBytes, std::string* why) {
    const uint64_t pixels = uint64_t(std::max<int64_t>(width, 0)) * uint64_t(std::max<int64_t>(height, 0));
    if (pixels > MaxMegapixels() * 1000000) {
        SetWhy(why, TooLarge(width, height) + " (more than " + std::to_string(MaxMegapixels()) +
                        " megapixels; --max-megapixels raises the ceiling)");
        return false;
    }
    if (fileBytes < leastBytes) {
        SetWhy(why, "the header claims " + std::to_string(width) + " x " + std::to_string(height) +
                        " pixels, more than a file of " + std::to_string(fileBytes) + " bytes can hold");
        return false;
    }
    return true;
}

// Every complete JPEG spends at least one bit per 8 x 8 block on its first
// component's DC code: about 1950 bytes per megapixel. A quarter of that
// leaves room for files cut short that still show most of their picture.
uint64_t LeastJpegBytes(int64_t width, int64_t height) {
    return uint64_t(width) * uint64_t(height) / 64 / 8 / 4;
}

// Deflate packs at most about 1032 bytes into one; the rows' raw size is
// their packed samples and a filter byte each.
uint64_t LeastPngBytes(int64_t width, int64_t height, int bitsPerPixel) {
    const uint64_t row = 1 + (uint64_t(width) * uint64_t(bitsPerPixel) + 7) / 8;
    return row * uint64_t(height) / 1040;
}

// One row of 3 (RGB) or 4 (RGBA) bytes per pixel from any layout, for the
// writers when the buffer's own rows do not have the file's layout.
void ConvertRow(const PixelBuffer& from, int y, uint8_t* to, int bytes_per_pixel) {
    for (int x = 0; x < from.width; ++x, to += bytes_per_pixel) {
        const uint32_t argb = ReadArgb(from, x, y);
        to[0] = uint8_t(argb >> 16);
        to[1] = uint8_t(argb >> 8);
        to[2] = uint8_t(argb);
        if (bytes_per_pixel == 4) to[3] = uint8_t(argb >> 24);
    }
}

// ---- [png read] ----

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Shared by reading and writing: libpng's message, and the file's errno.
struct PngIo {
    FILE* file = nullptr;
    int io_errno = 0;
    char message[kMessageSize] = "";
    bool warned = false;  // libpng let something pass with a warning
};

void PngError(png_structp png, png_const_charp message) {
    CopyMessage(static_cast<PngIo*>(png_get_error_ptr(png))->message, message);
    png_longjmp(png, 1);
}

void PngWarning(png_structp png, png_const_charp) {
    if (PngIo* io = static_cast<PngIo*>(png_get_error_ptr(png))) io->warned = true;
}

// Names a short read for what it is rather than libpng's "Read Error".
void PngReadData(png_structp png, png_bytep data, size_t length) {
    PngIo* io = static_cast<PngIo*>(png_get_io_ptr(png));
    if (std::fread(data, 1, length, io->file) == length) return;
    if (std::ferror(io->file)) {
        io->io_errno = errno;
        png_error(png, std::strerror(io->io_errno));
    }
    png_error(png, "file is truncated");
}

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngIo io;
    ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct PngHeader {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int colour_type = 0;
    int bit_depth = 0;
    int passes = 0;
    int source_bits = 0;  // bits per pixel as stored
};

// Everything up to the first row. Grey with alpha (also grey with a
// transparency chunk, which expand turns into alpha) is also widened to RGB
// here, so that libpng itself lays those pixels out in the buffer's RGBA rows
// and interlaced passes can be combined in place.
bool PngReadHeader(PngReader* r, PngHeader* header) {
    if (setjmp(png_jmpbuf(r->png))) return false;
    png_set_read_fn(r->png, &r->io, PngReadData);
    png_set_sig_bytes(r->png, 8);
    png_read_info(r->png, r->info);
    const int source_type = png_get_color_type(r->png, r->info);
    header->source_bits = png_get_bit_depth(r->png, r->info) * png_get_channels(r->png, r->info);
    const bool grey_alpha =
        source_type == PNG_COLOR_TYPE_GRAY_ALPHA ||
        (source_type == PNG_COLOR_TYPE_GRAY && png_get_valid(r->png, r->info, PNG_INFO_tRNS));
    png_set_strip_16(r->png);
    png_set_expand(r->png);
    if (grey_alpha) png_set_gray_to_rgb(r->png);
    header->passes = png_set_interlace_handling(r->png);
    png_read_update_info(r->png, r->info);
    header->width = png_get_image_width(r->png, r->info);
    header->height = png_get_image_height(r->png, r->info);
    header->colour_type = png_get_color_type(r->png, r->info);
    header->bit_depth = png_get_bit_depth(r->png, r->info);
    return true;
}

bool PngReadRows(PngReader* r, PixelBuffer* into, int passes) {
    if (setjmp(png_jmpbuf(r->png))) return false;
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < into->height; ++y) png_read_row(r->png, into->Row(y), nullptr);
    png_read_end(r->png, r->info);
    return true;
}

// pHYs in pixels per metre, and iCCP. Read after the header, when libpng
// holds both.
// EXIF as older writers put it into a PNG: a text chunk holding "exif", the
// length, and the bytes in hex, after an "Exif" header of six bytes.
std::vector<uint8_t> RawProfile(const char* text, size_t length) {
    const std::string t(text, length);
    size_t at = 0;
    for (int line = 0; line < 3 && at != std::string::npos; ++line) at = t.find('\n', at + (line ? 1 : 0));
    std::vector<uint8_t> bytes;
    if (at == std::string::npos) return bytes;
    int high = -1;
    for (size_t i = at; i < t.size(); ++i) {
        const char c = t[i];
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (high < 0) high = v;
        else bytes.push_back(uint8_t(high * 16 + v)), high = -1;
    }
    if (bytes.size() >= 6 && std::memcmp(bytes.data(), "Exif\0\0", 6) == 0) bytes.erase(bytes.begin(), bytes.begin() + 6);
    return bytes;
}

void PngMetadata(PngReader& r, ImageMetadata* meta) {
    *meta = ImageMetadata();
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    if (png_get_pHYs(r.png, r.info, &x, &y, &unit) && unit == PNG_RESOLUTION_METER && x && y)
        meta->dpiX = int(x * 0.0254 + 0.5), meta->dpiY = int(y * 0.0254 + 0.5);
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(r.png, r.info, &name, &compression, &profile, &length) && profile)
        meta->icc.assign(profile, profile + length);
    png_bytep exif = nullptr;
    png_uint_32 exifLength = 0;
    if (png_get_eXIf_1(r.png, r.info, &exifLength, &exif) && exif) meta->exif.assign(exif, exif + exifLength);
    png_textp text = nullptr;
    int count = 0;
    if (png_get_text(r.png, r.info, &text, &count) <= 0) return;
    for (int i = 0; i < count; ++i) {
        const png_text& t = text[i];
        if (!t.text) continue;
        if (std::strcmp(t.key, "Raw profile type exif") == 0 && meta->exif.empty()) {
            meta->exif = RawProfile(t.text, t.text_length);
        } else if (std::strcmp(t.key, "XML:com.adobe.xmp") == 0) {
            const bool international =
                t.compression == PNG_ITXT_COMPRESSION_NONE || t.compression == PNG_ITXT_COMPRESSION_zTXt;
            meta->xmp.assign(t.text, international ? t.itxt_length : t.text_length);
        }
    }
}

bool PngLayout(const PngHeader& header, Layout* layout) {
    if (header.bit_depth != 8) return false;
    switch (header.colour_type) {
        case PNG_COLOR_TYPE_GRAY: *layout = Layout::Grey; return true;
        case PNG_COLOR_TYPE_RGB: *layout = Layout::Rgb; return true;
        case PNG_COLOR_TYPE_RGB_ALPHA: *layout = Layout::Rgba; return true;
        default: return false;
    }
}

// ---- [jpeg read] ----

// Large enough that a scan is read in a few dozen calls rather than hundreds.
constexpr size_t kJpegBlock = size_t(64) << 10;

struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    int damagedRow = -1;  // the output row being decoded at the first warning
    char damage[JMSG_LENGTH_MAX] = "";
};

// A warning (premature end of data, corrupt data) means libjpeg filled in
// what it could not decode: the image is readable but damaged from there on.
void JpegEmit(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    JpegError* error = reinterpret_cast<JpegError*>(cinfo->err);
    if (error->pub.num_warnings++ == 0) {
        error->pub.format_message(cinfo, error->damage);
        if (cinfo->is_decompressor)
            error->damagedRow = int(reinterpret_cast<j_decompress_ptr>(cinfo)->output_scanline);
    }
}

void JpegErrorExit(j_common_ptr cinfo) {
    JpegError* error = reinterpret_cast<JpegError*>(cinfo->err);
    error->pub.format_message(cinfo, error->message);
    longjmp(error->jump, 1);
}

void JpegSilent(j_common_ptr) {}

void InitJpegError(JpegError* error) {
    jpeg_std_error(&error->pub);
    error->pub.error_exit = JpegErrorExit;
    error->pub.output_message = JpegSilent;
    error->pub.emit_message = JpegEmit;
    error->message[0] = '\0';
}

struct JpegSource {
    jpeg_source_mgr pub;
    FILE* file;
    bool started;
    int io_errno;
    JOCTET block[kJpegBlock];
};

void JpegInitSource(j_decompress_ptr) {}
void JpegTermSource(j_decompress_ptr) {}

// At the end of the file an end-of-image marker is supplied, so that libjpeg
// completes a truncated image instead of failing on it.
boolean JpegFill(j_decompress_ptr cinfo) {
    JpegSource* source = reinterpret_cast<JpegSource*>(cinfo->src);
    size_t got = std::fread(source->block, 1, kJpegBlock, source->file);
    if (got == 0) {
        if (std::ferror(source->file)) {
            source->io_errno = errno;
            ERREXIT(cinfo, JERR_FILE_READ);
        }
        if (!source->started) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        WARNMS(cinfo, JWRN_JPEG_EOF);
        source->block[0] = 0xFF;
        source->block[1] = JPEG_EOI;
        got = 2;
    }
    source->started = true;
    source->pub.next_input_byte = source->block;
    source->pub.bytes_in_buffer = got;
    return TRUE;
}

void JpegSkip(j_decompress_ptr cinfo, long count) {
    jpeg_source_mgr* source = cinfo->src;
    while (count > long(source->bytes_in_buffer)) {
        count -= long(source->bytes_in_buffer);
        source->fill_input_buffer(cinfo);
    }
    if (count > 0) {
        source->next_input_byte += count;
        source->bytes_in_buffer -= size_t(count);
    }
}

struct JpegReader {
    jpeg_decompress_struct cinfo;
    JpegError error;
    JpegSource source;
    JpegReader() {
        std::memset(&cinfo, 0, sizeof cinfo);
        std::memset(&source, 0, sizeof source);
        InitJpegError(&error);
        cinfo.err = &error.pub;
    }
    ~JpegReader() { jpeg_destroy_decompress(&cinfo); }
};

struct JpegHeader {
    JDIMENSION width = 0;
    JDIMENSION height = 0;
    int components = 0;
    bool arithmetic = false;
};

// PlausibleSize for the headers as read, against the file's size.
bool PlausiblePng(const PngHeader& h, const FileIdentity& file, std::string* why) {
    return PlausibleSize(h.width, h.height, uint64_t(std::max<off_t>(file.size, 0)),
                         LeastPngBytes(h.width, h.height, h.source_bits), why);
}

bool PlausibleJpeg(const JpegHeader& h, const FileIdentity& file, std::string* why) {
    return PlausibleSize(h.width, h.height, uint64_t(std::max<off_t>(file.size, 0)), LeastJpegBytes(h.width, h.height),
                         why);
}

bool JpegReadHeader(JpegReader* r, FILE* file, JpegHeader* header) {
    if (setjmp(r->error.jump)) return false;
    jpeg_create_decompress(&r->cinfo);
    // libjpeg's own working memory (a progressive file keeps every
    // coefficient) gets the same ceiling as a pixel buffer; beyond it libjpeg
    // fails instead of exhausting the machine.
    r->cinfo.mem->max_memory_to_use = long(MaxPixelBufferBytes());
    r->source.file = file;
    r->source.pub.init_source = JpegInitSource;
    r->source.pub.fill_input_buffer = JpegFill;
    r->source.pub.skip_input_data = JpegSkip;
    r->source.pub.resync_to_restart = jpeg_resync_to_restart;
    r->source.pub.term_source = JpegTermSource;
    r->cinfo.src = &r->source.pub;
    jpeg_save_markers(&r->cinfo, JPEG_APP0 + 2, 0xFFFF);  // ICC_PROFILE
    jpeg_save_markers(&r->cinfo, JPEG_APP0 + 1, 0xFFFF);  // EXIF and XMP
    jpeg_read_header(&r->cinfo, TRUE);
    jpeg_calc_output_dimensions(&r->cinfo);
    header->width = r->cinfo.output_width;
    header->height = r->cinfo.output_height;
    header->components = r->cinfo.output_components;
    header->arithmetic = r->cinfo.arith_code;
    return true;
}

bool JpegReadRows(JpegReader* r, PixelBuffer* into) {
    if (setjmp(r->error.jump)) return false;
    jpeg_start_decompress(&r->cinfo);
    while (r->cinfo.output_scanline < r->cinfo.output_height) {
        JSAMPROW row = into->Row(int(r->cinfo.output_scanline));
        jpeg_read_scanlines(&r->cinfo, &row, 1);
    }
    jpeg_finish_decompress(&r->cinfo);
    return true;
}

std::vector<uint8_t> SrgbProfile() {
    std::vector<uint8_t> bytes;
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    if (srgb && cmsSaveProfileToMem(srgb, nullptr, &size) && size > 0) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(srgb, bytes.data(), &size)) bytes.clear();
    }
    if (srgb) cmsCloseProfile(srgb);
    return bytes;
}

// A CMYK (or YCCK) JPEG's rows as RGB: through its own profile into sRGB
// when it carries a CMYK profile littleCMS takes, else by the plain
// conversion. Files with Adobe's marker store their inks inverted (255 no
// ink), as nearly all CMYK JPEGs do. `how` says which way was taken.
bool JpegReadCmykRows(JpegReader* r, const std::vector<uint8_t>& icc, PixelBuffer* into, std::string* how) {
    const bool inverted = r->cinfo.saw_Adobe_marker;
    cmsHPROFILE source = icc.empty() ? nullptr : cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size()));
    cmsHTRANSFORM transform = nullptr;
    if (source && cmsGetColorSpace(source) == cmsSigCmykData) {
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        transform = cmsCreateTransform(source, inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, srgb, TYPE_RGB_8,
                                       INTENT_PERCEPTUAL, 0);
        cmsCloseProfile(srgb);
    }
    if (source) cmsCloseProfile(source);
    *how = transform ? "through its profile" : "without a profile";
    std::vector<JSAMPLE> inks(size_t(into->width) * 4);
    const bool ok = [&] {
        if (setjmp(r->error.jump)) return false;
        jpeg_start_decompress(&r->cinfo);
        while (r->cinfo.output_scanline < r->cinfo.output_height) {
            uint8_t* rgb = into->Row(int(r->cinfo.output_scanline));
            JSAMPROW row = inks.data();
            jpeg_read_scanlines(&r->cinfo, &row, 1);
            if (transform) {
                cmsDoTransform(transform, inks.data(), rgb, cmsUInt32Number(into->width));
                continue;
            }
            for (int x = 0; x < into->width; ++x) {
                const JSAMPLE* p = &inks[size_t(x) * 4];
                // Light left by each ink and by the black.
                const int k = inverted ? p[3] : 255 - p[3];
                for (int c = 0; c < 3; ++c) rgb[x * 3 + c] = uint8_t(((inverted ? p[c] : 255 - p[c]) * k + 127) / 255);
            }
        }
        jpeg_finish_decompress(&r->cinfo);
        return true;
    }();
    if (transform) cmsDeleteTransform(transform);
    return ok;
}

// The density (dots per inch or per cm; a bare aspect ratio is no
// resolution) and the profile, which libjpeg-turbo puts together from its
// markers.
void JpegMetadata(JpegReader* r, ImageMetadata* meta) {
    *meta = ImageMetadata();
    const jpeg_decompress_struct& c = r->cinfo;
    if (c.saw_JFIF_marker && (c.density_unit == 1 || c.density_unit == 2) && c.X_density && c.Y_density) {
        const double f = c.density_unit == 2 ? 2.54 : 1.0;
        meta->dpiX = int(c.X_density * f + 0.5), meta->dpiY = int(c.Y_density * f + 0.5);
    }
    static const char kExif[] = "Exif\0";  // and a second NUL
    static const char kXmp[] = "http://ns.adobe.com/xap/1.0/";  // and its NUL
    for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next) {
        if (m->marker != JPEG_APP0 + 1) continue;
        if (m->data_length > 6 && std::memcmp(m->data, kExif, 6) == 0 && meta->exif.empty())
            meta->exif.assign(m->data + 6, m->data + m->data_length);
        else if (m->data_length > sizeof kXmp && std::memcmp(m->data, kXmp, sizeof kXmp) == 0 && meta->xmp.empty())
            meta->xmp.assign(reinterpret_cast<const char*>(m->data) + sizeof kXmp, m->data_length - sizeof kXmp);
    }
    if (setjmp(r->error.jump)) return;
    JOCTET* icc = nullptr;
    unsigned int length = 0;
    if (jpeg_read_icc_profile(&r->cinfo, &icc, &length) && icc) {
        meta->icc.assign(icc, icc + length);
        std::free(icc);
    }
}

std::string JpegReason(const JpegReader& r) {
    if (r.source.io_errno) return std::strerror(r.source.io_errno);
    return r.error.message[0] ? r.error.message : "not a readable JPEG file";
}

// ---- [png write] ----

}  // namespace

std::vector<std::vector<uint8_t>> TagSegments(const ImageMetadata& meta) {
    std::vector<std::vector<uint8_t>> segments;
    constexpr size_t kMost = 65533;  // a marker's length field counts itself
    static const char kExif[] = "Exif\0";
    static const char kXmp[] = "http://ns.adobe.com/xap/1.0/";
    if (!meta.exif.empty() && meta.exif.size() + 6 <= kMost) {
        std::vector<uint8_t> s(kExif, kExif + 6);
        s.insert(s.end(), meta.exif.begin(), meta.exif.end());
        segments.push_back(std::move(s));
    }
    if (!meta.xmp.empty() && meta.xmp.size() + sizeof kXmp <= kMost) {
        std::vector<uint8_t> s(kXmp, kXmp + sizeof kXmp);
        s.insert(s.end(), meta.xmp.begin(), meta.xmp.end());
        segments.push_back(std::move(s));
    }
    return segments;
}

namespace {

void PngWriteData(png_structp png, png_bytep data, size_t length) {
    PngIo* io = static_cast<PngIo*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, length, io->file) == length) return;
    io->io_errno = errno;
    png_error(png, std::strerror(io->io_errno));
}

// The file is flushed once, by the file sink, after the whole image.
void PngFlush(png_structp) {}

struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngIo io;
    ~PngWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// The scan's resolution, profile and tags as PNG chunks.
void PngSetMetadata(PngWriter* w, const ImageMetadata* meta) {
    if (meta && meta->dpiX > 0 && meta->dpiY > 0)
        png_set_pHYs(w->png, w->info, png_uint_32(meta->dpiX / 0.0254 + 0.5), png_uint_32(meta->dpiY / 0.0254 + 0.5),
                     PNG_RESOLUTION_METER);
    if (meta && !meta->icc.empty()) {
        // libpng checks the profile further (its white point, its colour
        // space against the picture's); one it refuses is left out, with a
        // line, rather than failing the photo.
        png_set_benign_errors(w->png, 1);
        w->io.warned = false;
        png_set_iCCP(w->png, w->info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, meta->icc.data(),
                     png_uint_32(meta->icc.size()));
        png_set_benign_errors(w->png, 0);
        if (w->io.warned || !png_get_valid(w->png, w->info, PNG_INFO_iCCP))
            ReportFailure("colour profile", "refused by the PNG writer: photo written without it");
    }
    if (meta && !meta->exif.empty())
        png_set_eXIf_1(w->png, w->info, png_uint_32(meta->exif.size()), const_cast<png_bytep>(meta->exif.data()));
    if (meta && !meta->xmp.empty()) {
        png_text xmp{};
        xmp.compression = PNG_ITXT_COMPRESSION_NONE;
        xmp.key = const_cast<png_charp>("XML:com.adobe.xmp");
        xmp.text = const_cast<png_charp>(meta->xmp.c_str());
        xmp.itxt_length = meta->xmp.size();
        png_set_text(w->png, w->info, &xmp, 1);
    }
}

// `scratch` holds one converted row when the buffer is not RGBA.
bool PngWriteImage(PngWriter* w, const PixelBuffer* pixels, int level, uint8_t* scratch, const ImageMetadata* meta,
                   const RowProgress* ready) {
    if (setjmp(png_jmpbuf(w->png))) return false;
    png_set_write_fn(w->png, &w->io, PngWriteData, PngFlush);
    png_set_compression_level(w->png, level);
    png_set_IHDR(w->png, w->info, png_uint_32(pixels->width), png_uint_32(pixels->height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    PngSetMetadata(w, meta);
    png_write_info(w->png, w->info);
    // libpng would write eXIf a second time at the end: once is the rule.
    png_set_invalid(w->png, w->info, PNG_INFO_eXIf);
    for (int y = 0; y < pixels->height; ++y) {
        if (ready) ready->WaitFor(y + 1);
        const uint8_t* row = pixels->Row(y);
        if (scratch) {
            ConvertRow(*pixels, y, scratch, 4);
            row = scratch;
        }
        png_write_row(w->png, row);
    }
    png_write_end(w->png, w->info);
    return true;
}

// ---- [jpeg write] ----

// Photos at quality 100 run to megabytes; large blocks keep the number of
// writes small.
constexpr size_t kJpegOutBlock = size_t(256) << 10;

// Output blocks are kept for the next photo: fresh ones would be faulted in
// page by page while the encoder fills them, for every photo.
class BlockPool {
public:
    static std::unique_ptr<JOCTET[]> Take() {
        BlockPool& pool = Get();
        std::lock_guard<std::mutex> lock(pool.mutex_);
        if (pool.free_.empty()) return std::unique_ptr<JOCTET[]>(new JOCTET[kJpegOutBlock]);  // only written
        std::unique_ptr<JOCTET[]> block = std::move(pool.free_.back());
        pool.free_.pop_back();
        return block;
    }
    static void Give(std::unique_ptr<JOCTET[]> block) {
        BlockPool& pool = Get();
        std::lock_guard<std::mutex> lock(pool.mutex_);
        if (pool.free_.size() < kKept) pool.free_.push_back(std::move(block));
    }

private:
    static constexpr size_t kKept = 2;  // two writers' worth
    static BlockPool& Get() {
        static BlockPool* pool = new BlockPool;  // never destroyed: usable until exit
        return *pool;
    }
    std::mutex mutex_;
    std::vector<std::unique_ptr<JOCTET[]>> free_;
};

// Hands the encoder's full blocks to the file. One block, taken from the
// pool for the time of one photo.
class BlockWriter {
public:
    explicit BlockWriter(FILE* file) : file_(file), block_(BlockPool::Take()) {}
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;
    ~BlockWriter() { BlockPool::Give(std::move(block_)); }

    JOCTET* Block() { return block_.get(); }
    // Writes the first `count` bytes of the block; false once any write failed.
    bool Submit(size_t count) {
        if (!error_ && std::fwrite(Block(), 1, count, file_) != count) error_ = errno ? errno : EIO;
        return !error_;
    }
    int Error() const { return error_; }

private:
    FILE* file_;
    std::unique_ptr<JOCTET[]> block_;
    int error_ = 0;  // errno of the first failed write
};

struct JpegDestination {
    jpeg_destination_mgr pub;
    BlockWriter* writer;
    int io_errno;
};

void JpegInitDestination(j_compress_ptr cinfo) {
    JpegDestination* dest = reinterpret_cast<JpegDestination*>(cinfo->dest);
    dest->pub.next_output_byte = dest->writer->Block();
    dest->pub.free_in_buffer = kJpegOutBlock;
}

void JpegPut(j_compress_ptr cinfo, size_t count) {
    JpegDestination* dest = reinterpret_cast<JpegDestination*>(cinfo->dest);
    if (dest->writer->Submit(count)) return;
    dest->io_errno = dest->writer->Error();
    ERREXIT(cinfo, JERR_FILE_WRITE);
}

boolean JpegEmptyBuffer(j_compress_ptr cinfo) {
    JpegPut(cinfo, kJpegOutBlock);
    JpegInitDestination(cinfo);
    return TRUE;
}

void JpegTermDestination(j_compress_ptr cinfo) {
    JpegPut(cinfo, kJpegOutBlock - cinfo->dest->free_in_buffer);
}

// RGB rows, and RGBA rows where the library can skip the fourth byte.
bool RowsTakenAsTheyAre(const PixelBuffer& pixels) {
#ifdef JCS_EXTENSIONS
    if (pixels.layout == Layout::Rgba) return true;
#endif
    return pixels.layout == Layout::Rgb;
}

struct JpegWriter {
    jpeg_compress_struct cinfo;
    JpegError error;
    JpegDestination dest;
    JpegWriter() {
        std::memset(&cinfo, 0, sizeof cinfo);
        std::memset(&dest, 0, sizeof dest);
        InitJpegError(&error);
        cinfo.err = &error.pub;
    }
    ~JpegWriter() { jpeg_destroy_compress(&cinfo); }
};

// `scratch` holds one converted row when the buffer is not RGB.
bool JpegWriteImage(JpegWriter* w, BlockWriter* out, const PixelBuffer* pixels, int quality, uint8_t* scratch,
                    const ImageMetadata* meta, const RowProgress* ready) {
    if (setjmp(w->error.jump)) return false;
    jpeg_create_compress(&w->cinfo);
    w->dest.writer = out;
    w->dest.pub.init_destination = JpegInitDestination;
    w->dest.pub.empty_output_buffer = JpegEmptyBuffer;
    w->dest.pub.term_destination = JpegTermDestination;
    w->cinfo.dest = &w->dest.pub;
    w->cinfo.image_width = JDIMENSION(pixels->width);
    w->cinfo.image_height = JDIMENSION(pixels->height);
    w->cinfo.input_components = 3;
    w->cinfo.in_color_space = JCS_RGB;
#ifdef JCS_EXTENSIONS
    // RGBA rows go in as they are, the fourth byte skipped: the same
    // samples reach the colour conversion as from an RGB copy, without
    // making one.
    if (pixels->layout == Layout::Rgba) {
        w->cinfo.input_components = 4;
        w->cinfo.in_color_space = JCS_EXT_RGBX;
    }
#endif
    jpeg_set_defaults(&w->cinfo);
    jpeg_set_quality(&w->cinfo, quality, TRUE);
    if (meta && meta->dpiX > 0 && meta->dpiY > 0) {
        w->cinfo.write_JFIF_header = TRUE;
        w->cinfo.density_unit = 1;  // dots per inch
        w->cinfo.X_density = UINT16(std::min(meta->dpiX, 65535));
        w->cinfo.Y_density = UINT16(std::min(meta->dpiY, 65535));
    }
    jpeg_start_compress(&w->cinfo, TRUE);
    if (meta)
        for (const std::vector<uint8_t>& segment : TagSegments(*meta))
            jpeg_write_marker(&w->cinfo, JPEG_APP0 + 1, segment.data(), unsigned(segment.size()));
    if (meta && !meta->icc.empty())
        jpeg_write_icc_profile(&w->cinfo, meta->icc.data(), unsigned(meta->icc.size()));
    while (w->cinfo.next_scanline < w->cinfo.image_height) {
        const int y = int(w->cinfo.next_scanline);
        if (ready) ready->WaitFor(y + 1);
        // libjpeg only reads its input rows; its interface just lacks const.
        JSAMPROW row = const_cast<uint8_t*>(pixels->Row(y));
        if (scratch) {
            ConvertRow(*pixels, y, scratch, 3);
            row = scratch;
        }
        jpeg_write_scanlines(&w->cinfo, &row, 1);
    }
    jpeg_finish_compress(&w->cinfo);
    return true;
}

std::string JpegWriteReason(const JpegWriter& w) {
    if (w.dest.io_errno) return std::strerror(w.dest.io_errno);
    return w.error.message[0] ? w.error.message : "JPEG encoder failed";
}

}  // namespace

bool IccProfileUsable(const std::vector<uint8_t>& icc, std::string* why) {
    constexpr size_t kHeader = 128, kLargest = size_t(4) << 20;
    if (icc.size() < kHeader + 4) {
        SetWhy(why, "colour profile too short (" + std::to_string(icc.size()) + " bytes)");
        return false;
    }
    if (icc.size() > kLargest) {
        SetWhy(why, "colour profile too large (" + std::to_string(icc.size()) + " bytes)");
        return false;
    }
    const uint32_t declared = uint32_t(icc[0]) << 24 | uint32_t(icc[1]) << 16 | uint32_t(icc[2]) << 8 | icc[3];
    if (declared != icc.size() || std::memcmp(&icc[36], "acsp", 4) != 0) {
        SetWhy(why, "colour profile damaged");
        return false;
    }
    return true;
}

// TIFF helpers (see [tiff read]), here for DecodedBytes.
namespace {

// libtiff reports through global handlers: the last error of this thread
// is kept for the reason given.
thread_local std::string tiffError;

void TiffError(const char* module, const char* format, va_list args) {
    char text[kMessageSize];
    std::vsnprintf(text, sizeof text, format, args);
    tiffError = (module && *module ? std::string(module) + ": " : std::string()) + text;
}

void TiffWarning(const char*, const char*, va_list) {}

void QuietTiff() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(TiffError);
        TIFFSetWarningHandler(TiffWarning);
    });
}

struct TiffClose {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffClose>;

// The file opened through a descriptor of its own (libtiff closes it).
TiffPtr OpenTiff(FILE* file, const std::string& path) {
    QuietTiff();
    tiffError.clear();
    const int fd = ::dup(::fileno(file));
    if (fd < 0) return nullptr;
    // libtiff reads its header where the descriptor stands.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return nullptr;
    }
    TIFF* t = TIFFFdOpen(fd, path.c_str(), "rm");  // "m": read, not mapped (the file may change under us)
    if (!t) ::close(fd);
    return TiffPtr(t);
}

struct TiffHeader {
    uint32_t width = 0, height = 0;
    uint16_t samples = 1, bits = 8, photometric = PHOTOMETRIC_MINISBLACK, orientation = ORIENTATION_TOPLEFT;
    uint16_t planar = PLANARCONFIG_CONTIG, sampleFormat = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
    int pages = 1;
};

// The header of page `page` (from 1), which becomes the current directory.
bool TiffReadHeader(TIFF* t, TiffHeader* h, int page = 1) {
    // Pages: directories that are not a reduced copy of another (a
    // thumbnail a writer put after the picture).
    const int directories = TIFFNumberOfDirectories(t);
    int wanted = -1;
    h->pages = 0;
    for (int d = 0; d < directories && TIFFSetDirectory(t, tdir_t(d)); ++d) {
        uint32_t kind = 0;
        TIFFGetFieldDefaulted(t, TIFFTAG_SUBFILETYPE, &kind);
        if (kind & FILETYPE_REDUCEDIMAGE) continue;
        if (++h->pages == page) wanted = d;
    }
    if (wanted < 0 || !TIFFSetDirectory(t, tdir_t(wanted))) return false;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &h->width) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h->height)) return false;
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &h->samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &h->bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_ORIENTATION, &h->orientation);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &h->planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &h->sampleFormat);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &h->compression);
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &h->photometric)) h->photometric = h->samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    return true;
}

// The fewest bytes the picture's data can take in its compression: Deflate
// packs at most about 1032 bytes into one, PackBits 64, TIFF's LZW (its
// table reset at 4096 codes) about 1300, JPEG like a JPEG file; bilevel
// codes (a blank fax row is one bit) and the rest are held only to a bit a
// row, the pixel ceiling bounding them.
uint64_t LeastTiffBytes(const TiffHeader& h) {
    const uint64_t raw = uint64_t(h.width) * h.height * h.samples * std::max<uint16_t>(h.bits, 1) / 8;
    switch (h.compression) {
        case COMPRESSION_NONE:
        case COMPRESSION_PACKBITS:
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return raw / 1040;
        case COMPRESSION_LZW: return raw / 2048;
        case COMPRESSION_JPEG: return LeastJpegBytes(h.width, h.height);
        default: return h.height / 8;
    }
}

bool PlausibleTiff(const TiffHeader& h, const FileIdentity& file, std::string* why) {
    return PlausibleSize(h.width, h.height, uint64_t(std::max<off_t>(file.size, 0)), LeastTiffBytes(h), why);
}

// libtiff decodes a strip or tile whole into a buffer of its own: one that
// the header makes larger than any pixel buffer we would take is refused
// before libtiff tries to allocate it.
bool TiffChunksFit(TIFF* t, std::string* why) {
    const uint64_t chunk = TIFFIsTiled(t) ? TIFFTileSize64(t) : TIFFStripSize64(t);
    if (chunk > 0 && chunk <= MaxPixelBufferBytes()) return true;
    SetWhy(why, "TIFF: its strips or tiles are too large to read");
    return false;
}

bool IsGreyTiff(const TiffHeader& h) {
    return (h.photometric == PHOTOMETRIC_MINISBLACK || h.photometric == PHOTOMETRIC_MINISWHITE) && h.samples <= 2;
}

void TiffMetadata(TIFF* t, ImageMetadata* meta) {
    *meta = ImageMetadata();
    float x = 0, y = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    if ((unit == RESUNIT_INCH || unit == RESUNIT_CENTIMETER) && TIFFGetField(t, TIFFTAG_XRESOLUTION, &x) &&
        TIFFGetField(t, TIFFTAG_YRESOLUTION, &y) && x > 0 && y > 0 && x < 1e6 && y < 1e6) {
        const double f = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
        meta->dpiX = int(x * f + 0.5), meta->dpiY = int(y * f + 0.5);
    }
    uint32_t count = 0;
    void* data = nullptr;
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &count, &data) && data && count > 0) {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        meta->icc.assign(bytes, bytes + count);
    }
    if (TIFFGetField(t, TIFFTAG_XMLPACKET, &count, &data) && data && count > 0)
        meta->xmp.assign(static_cast<const char*>(data), count);
}

}  // namespace

uint64_t DecodedBytes(const std::string& path) {
    FileIdentity id;
    FilePtr file = OpenRegularFile(path, &id, nullptr);
    if (!file) return 0;
    uint8_t signature[8];
    if (std::fread(signature, 1, 8, file.get()) != 8) return 0;
    if (std::memcmp(signature, kPngSignature, 8) == 0) {
        PngReader reader;
        reader.io.file = file.get();
        reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader.io, PngError, PngWarning);
        if (reader.png) reader.info = png_create_info_struct(reader.png);
        PngHeader header;
        Layout layout = Layout::Rgba;
        if (!reader.info || !PngReadHeader(&reader, &header) || !PngLayout(header, &layout)) return 0;
        // A header the reader will refuse reserves nothing.
        if (!PlausiblePng(header, id, nullptr)) return 0;
        return uint64_t(header.width) * header.height * (layout == Layout::Rgba ? 4 : layout == Layout::Rgb ? 3 : 1);
    }
    if ((std::memcmp(signature, "II*", 4) == 0 || std::memcmp(signature, "MM\0*", 4) == 0)) {
        TiffPtr t = OpenTiff(file.get(), path);
        TiffHeader h;
        if (!t || !TiffReadHeader(t.get(), &h) || !PlausibleTiff(h, id, nullptr)) return 0;
        // Of several pages, the first is held while each later one is read
        // (the first stands for their size).
        return uint64_t(h.width) * h.height * (IsGreyTiff(h) ? 1 : 3) * (h.pages > 1 ? 2 : 1);
    }
    std::rewind(file.get());
    JpegReader reader;
    JpegHeader header;
    if (!JpegReadHeader(&reader, file.get(), &header)) return 0;
    if (!PlausibleJpeg(header, id, nullptr)) return 0;
    return uint64_t(header.width) * header.height * uint64_t(header.components == 1 ? 1 : 3);
}

namespace {

// Opens a PNG file for libpng, past its signature.
bool StartPngRead(const std::string& path, FileIdentity* id, FilePtr* file, PngReader* reader, std::string* why) {
    *file = OpenRegularFile(path, id, why);
    if (!*file) return false;
    uint8_t signature[8];
    if (std::fread(signature, 1, 8, file->get()) != 8 || std::memcmp(signature, kPngSignature, 8) != 0) {
        // A folder opens for reading and fails only here.
        SetWhy(why, std::ferror(file->get()) ? std::strerror(errno) : "not a PNG file");
        return false;
    }
    reader->io.file = file->get();
    reader->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader->io, PngError, PngWarning);
    if (reader->png) reader->info = png_create_info_struct(reader->png);
    if (!reader->info) {
        SetWhy(why, "out of memory");
        return false;
    }
    return true;
}

}  // namespace

PixelBufferPtr ReadPng(const std::string& path, std::string* why, FileIdentity* id, ImageMetadata* meta) {
    FilePtr file;
    PngReader reader;
    FileIdentity own;
    if (!id) id = &own;
    if (!StartPngRead(path, id, &file, &reader, why)) return nullptr;
    PngHeader header;
    if (!PngReadHeader(&reader, &header)) {
        SetWhy(why, reader.io.message);
        return nullptr;
    }
    if (!PlausiblePng(header, *id, why)) return nullptr;
    if (meta) PngMetadata(reader, meta);
    Layout layout = Layout::Rgba;
    if (!PngLayout(header, &layout)) {
        SetWhy(why, "unexpected PNG pixel format");
        return nullptr;
    }
    PixelBufferPtr buffer = ScanBuffer(header.width, header.height, layout, why);
    if (!buffer) return nullptr;
    reader.io.warned = false;  // only what the pixel data raises counts as damage
    if (!PngReadRows(&reader, buffer.get(), header.passes)) {
        SetWhy(why, reader.io.message);
        return nullptr;
    }
    // libpng passed over a damaged chunk with a warning (a bad checksum, say).
    if (meta && reader.io.warned) {
        meta->damagedFromRow = 0;
        meta->damage = "libpng warned while reading";
    }
    return buffer;
}

PixelBufferPtr ReadJpeg(const std::string& path, std::string* why, FileIdentity* id, ImageMetadata* meta) {
    FileIdentity own;
    if (!id) id = &own;
    FilePtr file = OpenRegularFile(path, id, why);
    if (!file) return nullptr;
    JpegReader reader;
    JpegHeader header;
    if (!JpegReadHeader(&reader, file.get(), &header)) {
        SetWhy(why, JpegReason(reader));
        return nullptr;
    }
    if (!PlausibleJpeg(header, *id, why)) return nullptr;
    ImageMetadata ownMeta;  // a CMYK file's profile is needed to read it
    if (!meta) meta = &ownMeta;
    JpegMetadata(&reader, meta);
    if (header.arithmetic) {
        SetWhy(why, "arithmetic-coded JPEG");
        return nullptr;
    }
    const bool cmyk = header.components == 4 &&
                      (reader.cinfo.jpeg_color_space == JCS_CMYK || reader.cinfo.jpeg_color_space == JCS_YCCK);
    if (header.components != 1 && header.components != 3 && !cmyk) {
        SetWhy(why, std::to_string(header.components) + "-component JPEG");
        return nullptr;
    }
    if (cmyk) reader.cinfo.out_color_space = JCS_CMYK;  // YCCK comes out as CMYK too
    const Layout layout = header.components == 1 ? Layout::Grey : Layout::Rgb;
    PixelBufferPtr buffer = ScanBuffer(header.width, header.height, layout, why);
    if (!buffer) return nullptr;
    std::string profile;
    if (!(cmyk ? JpegReadCmykRows(&reader, meta->icc, buffer.get(), &profile)
               : JpegReadRows(&reader, buffer.get()))) {
        SetWhy(why, JpegReason(reader));
        return nullptr;
    }
    if (cmyk) {
        // The photos are RGB: they carry the profile their pixels are in.
        meta->storedIcc = meta->icc;
        meta->adobeInks = reader.cinfo.saw_Adobe_marker;
        meta->icc = SrgbProfile();
        meta->colour = "CMYK turned to sRGB " + profile;
    }
    if (reader.error.pub.num_warnings > 0) {
        meta->damagedFromRow = std::max(0, reader.error.damagedRow);
        meta->damage = reader.error.damage;
    }
    return buffer;
}

bool WritePng(const PixelBuffer& rgba, const std::string& path, int level, std::string* why) {
    return WritePng(rgba, ReplacingSink(path), level, why);
}

bool WriteJpeg(const PixelBuffer& pixels, const std::string& path, int quality, std::string* why) {
    return WriteJpeg(pixels, ReplacingSink(path), quality, why);
}

FileSink ReplacingSink(const std::string& path) {
    return [path](const FileWriter& write, std::string* why) { return ReplaceFile(path, write, false, why); };
}

bool WritePng(const PixelBuffer& rgba, const FileSink& sink, int level, std::string* why, const ImageMetadata* meta,
              const RowProgress* ready) {
    level = level < 0 ? 0 : level > 9 ? 9 : level;
    std::string reason;
    auto write = [&](FILE* file) {
        PngWriter writer;
        writer.io.file = file;
        writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer.io, PngError,
                                             PngWarning);
        if (writer.png) writer.info = png_create_info_struct(writer.png);
        if (!writer.info) {
            reason = "out of memory";
            return false;
        }
        std::vector<uint8_t> scratch;
        if (rgba.layout != Layout::Rgba) scratch.resize(size_t(rgba.width) * 4);
        if (PngWriteImage(&writer, &rgba, level, scratch.empty() ? nullptr : scratch.data(), meta, ready))
            return true;
        reason = writer.io.message;
        return false;
    };
    if (sink(write, why)) return true;
    if (!reason.empty()) SetWhy(why, reason);
    return false;
}

bool ReadDeepPng(const std::string& path, const FileIdentity& expected, DeepImage* image, std::string* why) {
    FileIdentity read;
    FilePtr file;
    PngReader r;
    if (!StartPngRead(path, &read, &file, &r, why)) return false;
    if (expected.known && read != expected) {
        SetWhy(why, "the scan changed since it was read");
        return false;
    }
    if (setjmp(png_jmpbuf(r.png))) {
        SetWhy(why, r.io.message);
        return false;
    }
    png_set_read_fn(r.png, &r.io, PngReadData);
    png_set_sig_bytes(r.png, 8);
    png_read_info(r.png, r.info);
    if (png_get_bit_depth(r.png, r.info) != 16) {
        SetWhy(why, "not 16 bits per channel");
        return false;
    }
    png_set_swap(r.png);  // the samples in this machine's order
    const int passes = png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    image->width = int(png_get_image_width(r.png, r.info));
    image->height = int(png_get_image_height(r.png, r.info));
    image->channels = png_get_channels(r.png, r.info);
    if (!PlausibleSize(image->width, image->height, uint64_t(std::max<off_t>(read.size, 0)),
                       LeastPngBytes(image->width, image->height, 16 * image->channels), why))
        return false;
    const uint64_t samples = uint64_t(image->width) * uint64_t(image->height) * uint64_t(image->channels);
    if (samples * 2 > MaxPixelBufferBytes()) {
        SetWhy(why, TooLarge(png_uint_32(image->width), png_uint_32(image->height)));
        return false;
    }
    image->samples.assign(size_t(samples), 0);
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < image->height; ++y)
            png_read_row(r.png, reinterpret_cast<png_bytep>(&image->samples[size_t(y) * image->width * image->channels]),
                         nullptr);
    png_read_end(r.png, nullptr);
    return true;
}

bool WriteDeepPng(const DeepImage& image, const FileSink& sink, std::string* why, const ImageMetadata* meta) {
    static const int kTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                 PNG_COLOR_TYPE_RGB_ALPHA};
    if (image.channels < 1 || image.channels > 4) {
        SetWhy(why, "no such picture");
        return false;
    }
    std::string reason;
    auto write = [&](FILE* file) {
        PngWriter w;
        w.io.file = file;
        w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w.io, PngError, PngWarning);
        if (w.png) w.info = png_create_info_struct(w.png);
        if (!w.info) {
            reason = "out of memory";
            return false;
        }
        if (setjmp(png_jmpbuf(w.png))) {
            reason = w.io.message;
            return false;
        }
        png_set_write_fn(w.png, &w.io, PngWriteData, PngFlush);
        png_set_compression_level(w.png, 5);
        png_set_IHDR(w.png, w.info, png_uint_32(image.width), png_uint_32(image.height), 16, kTypes[image.channels],
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        PngSetMetadata(&w, meta);
        png_write_info(w.png, w.info);
        png_set_invalid(w.png, w.info, PNG_INFO_eXIf);
        png_set_swap(w.png);
        for (int y = 0; y < image.height; ++y)
            png_write_row(w.png, reinterpret_cast<png_const_bytep>(&image.samples[size_t(y) * image.width * image.channels]));
        png_write_end(w.png, w.info);
        return true;
    };
    if (sink(write, why)) return true;
    if (!reason.empty()) SetWhy(why, reason);
    return false;
}

bool WriteJpeg(const PixelBuffer& pixels, const FileSink& sink, int quality, std::string* why,
               const ImageMetadata* meta, const RowProgress* ready) {
    std::string reason;
    auto write = [&](FILE* file) {
        // Declared before the encoder, so it outlives the destination that
        // hands it blocks.
        BlockWriter out(file);
        JpegWriter writer;
        std::vector<uint8_t> scratch;
        if (!RowsTakenAsTheyAre(pixels)) scratch.resize(size_t(pixels.width) * 3);
        if (JpegWriteImage(&writer, &out, &pixels, quality, scratch.empty() ? nullptr : scratch.data(), meta, ready))
            return true;
        reason = JpegWriteReason(writer);
        return false;
    };
    if (sink(write, why)) return true;
    if (!reason.empty()) SetWhy(why, reason);
    return false;
}

// ---- [tiff read] ----

namespace {

// What a scanner writes (grey or RGB, with or without alpha, 8 or 16 bits,
// samples together) is read sample by sample, 16 bits to their top byte as
// a 16-bit PNG is; anything else goes through libtiff's RGBA reader.
bool PlainTiff(const TiffHeader& h) {
    const bool grey = h.photometric == PHOTOMETRIC_MINISBLACK && (h.samples == 1 || h.samples == 2);
    const bool rgb = h.photometric == PHOTOMETRIC_RGB && (h.samples == 3 || h.samples == 4);
    return (grey || rgb) && (h.bits == 8 || h.bits == 16) && h.planar == PLANARCONFIG_CONTIG &&
           h.sampleFormat == SAMPLEFORMAT_UINT;
}

// One stored row of samples into the buffer's row.
void TiffRow(const uint8_t* from, const TiffHeader& h, int width, uint8_t* to) {
    const int channels = h.samples >= 3 ? 3 : 1;
    for (int x = 0; x < width; ++x)
        for (int c = 0; c < channels; ++c) {
            const size_t k = size_t(x) * h.samples + size_t(c);
            if (h.bits == 16) {
                uint16_t v;
                std::memcpy(&v, from + k * 2, 2);
                to[size_t(x) * channels + size_t(c)] = uint8_t(v >> 8);
            } else {
                to[size_t(x) * channels + size_t(c)] = from[k];
            }
        }
}

// Each stored row of a plain TIFF (contiguous samples, strips or tiles) in
// turn, top to bottom, as row(y, bytes); false when one cannot be read.
template <typename F>
bool ForEachTiffRow(TIFF* t, const TiffHeader& h, F&& row) {
    const size_t rowBytes = size_t(h.width) * h.samples * (h.bits / 8);
    if (TIFFIsTiled(t)) {
        uint32_t tw = 0, tl = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &tl);
        if (tw == 0 || tl == 0 || tw > h.width + 4096 || tl > h.height + 4096) return false;
        const size_t pixel = size_t(h.samples) * (h.bits / 8);
        std::vector<uint8_t> tile(size_t(TIFFTileSize(t))), band(rowBytes * tl);
        if (tile.size() < size_t(tw) * tl * pixel) return false;
        for (uint32_t y0 = 0; y0 < h.height; y0 += tl) {
            for (uint32_t x0 = 0; x0 < h.width; x0 += tw) {
                if (TIFFReadTile(t, tile.data(), x0, y0, 0, 0) < 0) return false;
                const size_t span = size_t(std::min(tw, h.width - x0)) * pixel;
                for (uint32_t r = 0; r < tl && y0 + r < h.height; ++r)
                    std::memcpy(&band[r * rowBytes + x0 * pixel], &tile[size_t(r) * tw * pixel], span);
            }
            for (uint32_t r = 0; r < tl && y0 + r < h.height; ++r) row(y0 + r, &band[r * rowBytes]);
        }
        return true;
    }
    std::vector<uint8_t> line(std::max<size_t>(rowBytes, size_t(TIFFScanlineSize(t))));
    for (uint32_t y = 0; y < h.height; ++y) {
        if (TIFFReadScanline(t, line.data(), y, 0) < 0) return false;
        row(y, line.data());
    }
    return true;
}

bool ReadPlainTiff(TIFF* t, const TiffHeader& h, PixelBuffer* into) {
    return ForEachTiffRow(t, h, [&](uint32_t y, const uint8_t* from) { TiffRow(from, h, int(h.width), into->Row(int(y))); });
}

// The pixels through libtiff's RGBA reader, in bands of rows in the file's
// own order (the orientation asked for is the file's).
bool ReadRgbaTiff(TIFF* t, const TiffHeader& h, PixelBuffer* into, std::string* why) {
    char message[1024] = "";
    TIFFRGBAImage image;
    if (!TIFFRGBAImageOK(t, message) || !TIFFRGBAImageBegin(&image, t, 0, message)) {
        *why = std::string("TIFF: ") + message;
        return false;
    }
    image.req_orientation = image.orientation;
    constexpr uint32_t kBand = 64;
    std::vector<uint32_t> band(size_t(h.width) * std::min(kBand, h.height));
    bool ok = true;
    for (uint32_t y0 = 0; ok && y0 < h.height; y0 += kBand) {
        const uint32_t rows = std::min(kBand, h.height - y0);
        image.row_offset = int(y0);
        image.col_offset = 0;
        ok = TIFFRGBAImageGet(&image, band.data(), h.width, rows) != 0;
        for (uint32_t r = 0; ok && r < rows; ++r) {
            const uint32_t* from = band.data() + size_t(r) * h.width;
            uint8_t* to = into->Row(int(y0 + r));
            if (into->layout == Layout::Grey)
                for (uint32_t x = 0; x < h.width; ++x) to[x] = uint8_t(TIFFGetR(from[x]));
            else
                for (uint32_t x = 0; x < h.width; ++x, to += 3)
                    to[0] = uint8_t(TIFFGetR(from[x])), to[1] = uint8_t(TIFFGetG(from[x])), to[2] = uint8_t(TIFFGetB(from[x]));
        }
    }
    TIFFRGBAImageEnd(&image);
    return ok;
}

}  // namespace

PixelBufferPtr ReadTiff(const std::string& path, std::string* why, FileIdentity* id, ImageMetadata* meta, int page) {
    FileIdentity own;
    if (!id) id = &own;
    FilePtr file = OpenRegularFile(path, id, why);
    if (!file) return nullptr;
    TiffPtr t = OpenTiff(file.get(), path);
    TiffHeader h;
    if (!t || !TiffReadHeader(t.get(), &h, page)) {
        SetWhy(why, tiffError.empty() ? (h.pages > 0 && page > h.pages ? "it has no page " + std::to_string(page)
                                                                        : "not a TIFF file")
                                      : tiffError);
        return nullptr;
    }
    if (!PlausibleTiff(h, *id, why)) return nullptr;
    if (!TiffChunksFit(t.get(), why)) return nullptr;
    const Layout layout = IsGreyTiff(h) ? Layout::Grey : Layout::Rgb;
    PixelBufferPtr buffer = ScanBuffer(h.width, h.height, layout, why);
    if (!buffer) return nullptr;
    std::string reason;
    bool ok = false;
    try {
        ok = PlainTiff(h) ? ReadPlainTiff(t.get(), h, buffer.get()) : ReadRgbaTiff(t.get(), h, buffer.get(), &reason);
    } catch (const std::bad_alloc&) {
        reason = "out of memory";
    }
    if (!ok) {
        SetWhy(why, !reason.empty() ? reason : !tiffError.empty() ? tiffError : "TIFF: its pixels cannot be read");
        return nullptr;
    }
    if (meta) {
        TiffMetadata(t.get(), meta);
        meta->exif = ExifOfTiff(path);
        // A turned or mirrored file is stood upright as the other formats
        // are, from the file's own Orientation tag (EXIF's meaning).
        if (h.orientation >= 2 && h.orientation <= 8) meta->orientation = h.orientation;
        meta->pages = h.pages, meta->page = page;
    }
    return buffer;
}

namespace {

// A TIFF file made in memory: libtiff seeks back to write its directory,
// which a sink's fresh file allows too, but the finished bytes are wanted
// whole for the tags that follow.
struct MemoryTiff {
    std::vector<uint8_t> bytes;
    uint64_t at = 0;
};

tmsize_t MemoryRead(thandle_t h, void* to, tmsize_t n) {
    MemoryTiff* m = static_cast<MemoryTiff*>(h);
    const uint64_t left = m->at < m->bytes.size() ? m->bytes.size() - m->at : 0;
    const size_t take = size_t(std::min<uint64_t>(left, uint64_t(n)));
    if (take) std::memcpy(to, m->bytes.data() + m->at, take);
    m->at += take;
    return tmsize_t(take);
}

tmsize_t MemoryWrite(thandle_t h, void* from, tmsize_t n) {
    MemoryTiff* m = static_cast<MemoryTiff*>(h);
    try {
        if (m->at + uint64_t(n) > m->bytes.size()) m->bytes.resize(size_t(m->at + uint64_t(n)));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    std::memcpy(m->bytes.data() + m->at, from, size_t(n));
    m->at += uint64_t(n);
    return n;
}

toff_t MemorySeek(thandle_t h, toff_t off, int whence) {
    MemoryTiff* m = static_cast<MemoryTiff*>(h);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(m->at) : int64_t(m->bytes.size());
    const int64_t to = base + int64_t(off);
    if (to < 0) return toff_t(-1);
    m->at = uint64_t(to);
    return toff_t(to);
}

int MemoryClose(thandle_t) { return 0; }
toff_t MemorySize(thandle_t h) { return toff_t(static_cast<MemoryTiff*>(h)->bytes.size()); }
int MemoryMap(thandle_t, void**, toff_t*) { return 0; }
void MemoryUnmap(thandle_t, void*, toff_t) {}

// The picture's rows as TIFF wants them: grey, or RGB with alpha dropped.
bool WriteTiffRows(TIFF* t, const PixelBuffer& pixels, const RowProgress* ready) {
    const int channels = pixels.layout == Layout::Grey ? 1 : 3;
    std::vector<uint8_t> row(size_t(pixels.width) * size_t(channels));
    for (int y = 0; y < pixels.height; ++y) {
        if (ready) ready->WaitFor(y + 1);
        const uint8_t* src = pixels.Row(y);
        if (pixels.layout == Layout::Rgba)
            for (int x = 0; x < pixels.width; ++x) std::memcpy(&row[size_t(x) * 3], src + size_t(x) * 4, 3);
        else
            std::memcpy(row.data(), src, row.size());
        if (TIFFWriteScanline(t, row.data(), uint32_t(y), 0) < 0) return false;
    }
    return true;
}

// A TIFF of `channels` samples of `bits` each (a grey or RGB picture, with
// alpha as an extra sample when there are 2 or 4), its rows from `rows`,
// Deflate with the predictor, `meta`'s tags; into the sink.
bool WriteTiffFile(int width, int height, int channels, int bits, const std::function<bool(TIFF*)>& rows,
                   const FileSink& sink, std::string* why, const ImageMetadata* meta) {
    QuietTiff();
    tiffError.clear();
    MemoryTiff memory;
    {
        // "w" with a size past 4 GiB would need BigTIFF; "8" only when it must.
        const uint64_t raw = uint64_t(width) * uint64_t(height) * uint64_t(channels) * uint64_t(bits / 8);
        TIFF* opened = TIFFClientOpen("photo", raw > (uint64_t(1) << 31) ? "w8" : "w", &memory, MemoryRead, MemoryWrite,
                                      MemorySeek, MemoryClose, MemorySize, MemoryMap, MemoryUnmap);
        if (!opened) {
            SetWhy(why, tiffError.empty() ? "TIFF: cannot start" : tiffError);
            return false;
        }
        TiffPtr t(opened);
        const bool grey = channels <= 2;
        TIFFSetField(t.get(), TIFFTAG_IMAGEWIDTH, uint32_t(width));
        TIFFSetField(t.get(), TIFFTAG_IMAGELENGTH, uint32_t(height));
        TIFFSetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, uint16_t(channels));
        TIFFSetField(t.get(), TIFFTAG_BITSPERSAMPLE, uint16_t(bits));
        TIFFSetField(t.get(), TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        if (channels == 2 || channels == 4) {
            const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(t.get(), TIFFTAG_EXTRASAMPLES, uint16_t(1), &extra);
        }
        TIFFSetField(t.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t.get(), TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        TIFFSetField(t.get(), TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(t.get(), TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        TIFFSetField(t.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t.get(), 0));
        if (meta && meta->dpiX > 0 && meta->dpiY > 0) {
            TIFFSetField(t.get(), TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
            TIFFSetField(t.get(), TIFFTAG_XRESOLUTION, double(meta->dpiX));
            TIFFSetField(t.get(), TIFFTAG_YRESOLUTION, double(meta->dpiY));
        }
        if (meta && !meta->icc.empty())
            TIFFSetField(t.get(), TIFFTAG_ICCPROFILE, uint32_t(meta->icc.size()), meta->icc.data());
        if (meta && !meta->xmp.empty())
            TIFFSetField(t.get(), TIFFTAG_XMLPACKET, uint32_t(meta->xmp.size()), meta->xmp.data());
        bool ok = false;
        try {
            ok = rows(t.get()) && TIFFWriteDirectory(t.get());
        } catch (const std::bad_alloc&) {
            tiffError = "out of memory";
        }
        if (!ok) {
            SetWhy(why, tiffError.empty() ? "TIFF: cannot be written" : tiffError);
            return false;
        }
    }
    // The EXIF goes in through the library that made it (its first
    // directory's text tags, its own directory's dates).
    if (meta && !meta->exif.empty()) {
        std::string reason;
        if (!PutExifInTiff(&memory.bytes, meta->exif, &reason)) {
            SetWhy(why, "TIFF: " + reason);
            return false;
        }
    }
    auto write = [&](FILE* file) { return std::fwrite(memory.bytes.data(), 1, memory.bytes.size(), file) == memory.bytes.size(); };
    return sink(write, why);
}

}  // namespace

bool WriteTiff(const PixelBuffer& pixels, const FileSink& sink, std::string* why, const ImageMetadata* meta,
               const RowProgress* ready) {
    return WriteTiffFile(pixels.width, pixels.height, pixels.layout == Layout::Grey ? 1 : 3, 8,
                         [&](TIFF* t) { return WriteTiffRows(t, pixels, ready); }, sink, why, meta);
}

bool WriteDeepTiff(const DeepImage& image, const FileSink& sink, std::string* why, const ImageMetadata* meta) {
    if (image.channels < 1 || image.channels > 4 || image.samples.size() != size_t(image.width) * image.height * image.channels) {
        SetWhy(why, "not a picture");
        return false;
    }
    const size_t row = size_t(image.width) * size_t(image.channels);
    return WriteTiffFile(image.width, image.height, image.channels, 16,
                         [&](TIFF* t) {
                             std::vector<uint16_t> line(row);
                             for (int y = 0; y < image.height; ++y) {
                                 std::copy_n(image.samples.data() + size_t(y) * row, row, line.data());
                                 if (TIFFWriteScanline(t, line.data(), uint32_t(y), 0) < 0) return false;
                             }
                             return true;
                         },
                         sink, why, meta);
}

bool ReadDeepTiff(const std::string& path, const FileIdentity& expected, DeepImage* image, std::string* why, int page) {
    FileIdentity read;
    FilePtr file = OpenRegularFile(path, &read, why);
    if (!file) return false;
    if (expected.known && read != expected) {
        SetWhy(why, "the scan changed since it was read");
        return false;
    }
    TiffPtr t = OpenTiff(file.get(), path);
    TiffHeader h;
    if (!t || !TiffReadHeader(t.get(), &h, page)) {
        SetWhy(why, tiffError.empty() ? "not a TIFF file" : tiffError);
        return false;
    }
    if (!PlausibleTiff(h, read, why) || !TiffChunksFit(t.get(), why)) return false;
    // Grey or RGB as stored, 16 bits each, no alpha: what its photos keep.
    if (h.bits != 16 || !PlainTiff(h) || (h.samples != 1 && h.samples != 3)) {
        SetWhy(why, "not 16-bit grey or RGB");
        return false;
    }
    const uint64_t samples = uint64_t(h.width) * h.height * h.samples;
    if (samples * 2 > MaxPixelBufferBytes()) {
        SetWhy(why, TooLarge(h.width, h.height));
        return false;
    }
    bool ok = false;
    try {
        image->width = int(h.width), image->height = int(h.height), image->channels = h.samples;
        image->samples.assign(size_t(samples), 0);
        const size_t row = size_t(h.width) * h.samples;
        ok = ForEachTiffRow(t.get(), h, [&](uint32_t y, const uint8_t* from) {
            std::memcpy(&image->samples[size_t(y) * row], from, row * 2);  // libtiff gives this machine's order
        });
    } catch (const std::bad_alloc&) {
        tiffError = "out of memory";
    }
    if (!ok) {
        image->samples.clear();
        SetWhy(why, tiffError.empty() ? "TIFF: its pixels cannot be read" : tiffError);
        return false;
    }
    return true;
}

}  // namespace platform
