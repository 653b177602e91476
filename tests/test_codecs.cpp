// PNG and JPEG reading against files made here with libpng and libjpeg
// directly, and the writers' output read back with the same libraries.
#include <gtest/gtest.h>

#include <cmath>
#include <png.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <jpeglib.h>
#include <lcms2.h>
#include <tiffio.h>

#include "platform/codecs.h"
#include "platform/files.h"
#include "platform/pixels.h"
#include "tests/support.h"

namespace {

using platform::Layout;
using platform::PixelBuffer;
using platform::PixelBufferPtr;
using testing_support::ReadWholeFile;
using testing_support::ScratchDir;
using testing_support::WriteWholeFile;

// ---- making PNG files ----

struct PngSpec {
    int width = 0;
    int height = 0;
    int colour_type = PNG_COLOR_TYPE_GRAY;
    int bit_depth = 8;
    std::vector<uint8_t> rows;  // packed rows exactly as stored, 16-bit samples big-endian
    std::vector<png_color> palette;
    // Alpha for the first palette entries, in order; entries beyond its length are opaque by the
    // PNG rules.
    std::vector<uint8_t> palette_alpha;
    // -1 means no transparent grey. 0 could not serve for that, because black is a grey that may
    // be made transparent.
    int transparent_grey = -1;
    bool interlaced = false;
};

// Samples stored per pixel. A palette picture falls to the default, since it stores one index and
// not three colours.
int ChannelsOf(int colour_type) {
    switch (colour_type) {
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB: return 3;
        case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
        default: return 1;
    }
}

// Bits per row rounded up to whole bytes. Four 1-bit greys are 4 bits, and (4 + 7) / 8 = 1 byte;
// two 8-bit RGB pixels are 48 bits, and 55 / 8 = 6 bytes.
size_t RowBytes(const PngSpec& s) {
    return (size_t(s.width) * ChannelsOf(s.colour_type) * s.bit_depth + 7) / 8;
}

// libpng reports an error by jumping back to the setjmp below, skipping destructors on its way.
// The row pointers are therefore built by the caller, and this function holds nothing but plain C
// values.
bool EncodePng(FILE* file, const PngSpec* s, png_bytep* rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, s->width, s->height, s->bit_depth, s->colour_type,
                 s->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The palette and transparency must be set before png_write_info, which is the call that puts
    // them in the file.
    if (!s->palette.empty()) png_set_PLTE(png, info, s->palette.data(), int(s->palette.size()));
    if (!s->palette_alpha.empty())
        png_set_tRNS(png, info, s->palette_alpha.data(), int(s->palette_alpha.size()), nullptr);
    if (s->transparent_grey >= 0) {
        png_color_16 grey{};
        grey.gray = png_uint_16(s->transparent_grey);
        png_set_tRNS(png, info, nullptr, 0, &grey);
    }
    png_write_info(png, info);
    // The rows are handed over complete even for an interlaced file; png_write_image splits them
    // into the Adam7 passes itself.
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

void WritePngFile(const std::string& path, const PngSpec& spec) {
    // Checked before any row pointer is made: with too few bytes libpng would read past the end of
    // the vector. A failed ASSERT leaves only this helper, and the calling test goes on.
    ASSERT_EQ(spec.rows.size(), RowBytes(spec) * spec.height);
    std::vector<png_bytep> rows;
    for (int y = 0; y < spec.height; ++y)
        rows.push_back(const_cast<uint8_t*>(spec.rows.data()) + y * RowBytes(spec));
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(file);
    const bool ok = EncodePng(file, &spec, rows.data());
    // Closed before the result is looked at, so a failed encoding does not leave the file open.
    std::fclose(file);
    ASSERT_TRUE(ok);
}

// Builds one PNG chunk with a correct checksum: the length of the data alone, the four-letter
// type, the data, then the CRC. An empty IEND therefore takes 12 bytes.
std::string Chunk(const std::string& type, const std::string& data) {
    std::string out;
    const uint32_t n = uint32_t(data.size());
    // Highest byte first, as PNG wants its numbers; the conversion to char keeps the low 8 bits of
    // each shifted value.
    for (int shift = 24; shift >= 0; shift -= 8) out += char(n >> shift);
    const std::string body = type + data;
    out += body;
    // The checksum covers the type and the data but not the length, which is why `body` is put
    // together first.
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
    for (int shift = 24; shift >= 0; shift -= 8) out += char(crc >> shift);
    return out;
}

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Big-endian, whatever the machine: 100000 is 0x000186A0 and becomes the bytes 00 01 86 A0.
std::string Be32(uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// ---- making JPEG files ----

struct JpegSpec {
    int width = 16;
    int height = 16;
    // Has to agree with `input_space`: 1 for grey, 3 for RGB, 4 for CMYK.
    int components = 3;
    // How `samples` is laid out; `file_space` below says how the colours are stored, and libjpeg
    // converts between the two.
    J_COLOR_SPACE input_space = JCS_RGB;
    J_COLOR_SPACE file_space = JCS_UNKNOWN;  // libjpeg's default for the input
    bool progressive = false;
    bool arithmetic = false;
    std::vector<uint8_t> samples;  // interleaved, rows top to bottom
    std::vector<uint8_t> icc;      // embedded when not empty
};

struct JpegTestError {
    // Must stay the first member: the error handler is given a pointer to this part and casts it
    // back to the whole struct.
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// libjpeg requires that error_exit does not return. This one jumps to the setjmp of the function
// that filled in `jump`, so that setjmp must have run before any call that can fail.
void JpegTestErrorExit(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<JpegTestError*>(cinfo->err)->jump, 1);
}

// `cinfo` and `err` belong to the caller, so they keep their values across the jump and can still
// be destroyed in the error branch. Locals changed after setjmp would have no dependable value
// there.
bool EncodeJpeg(FILE* file, const JpegSpec* s, jpeg_compress_struct* cinfo, JpegTestError* err) {
    // The error manager goes in before jpeg_create_compress, because creating the object can
    // already report an error.
    cinfo->err = jpeg_std_error(&err->pub);
    err->pub.error_exit = JpegTestErrorExit;
    if (setjmp(err->jump)) {
        jpeg_destroy_compress(cinfo);
        return false;
    }
    jpeg_create_compress(cinfo);
    jpeg_stdio_dest(cinfo, file);
    cinfo->image_width = JDIMENSION(s->width);
    cinfo->image_height = JDIMENSION(s->height);
    cinfo->input_components = s->components;
    cinfo->in_color_space = s->input_space;
    // Reads `in_color_space` and then resets the other settings, so colour space, quality,
    // progression and arithmetic coding are all chosen after it.
    jpeg_set_defaults(cinfo);
    if (s->file_space != JCS_UNKNOWN) jpeg_set_colorspace(cinfo, s->file_space);
    jpeg_set_quality(cinfo, 95, TRUE);
    if (s->progressive) jpeg_simple_progression(cinfo);
    cinfo->arith_code = s->arithmetic;
    jpeg_start_compress(cinfo, TRUE);
    // A profile is stored in markers, which libjpeg accepts only between the start of compression
    // and the first row.
    if (!s->icc.empty()) jpeg_write_icc_profile(cinfo, s->icc.data(), unsigned(s->icc.size()));
    const size_t stride = size_t(s->width) * s->components;
    while (cinfo->next_scanline < cinfo->image_height) {
        // jpeg_write_scanlines advances `next_scanline`, so the same counter ends the loop and
        // finds the row.
        JSAMPROW row = const_cast<uint8_t*>(s->samples.data()) + cinfo->next_scanline * stride;
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    jpeg_destroy_compress(cinfo);
    return true;
}

void WriteJpegFile(const std::string& path, const JpegSpec& spec) {
    ASSERT_EQ(spec.samples.size(), size_t(spec.width) * spec.height * spec.components);
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(file);
    jpeg_compress_struct cinfo;
    JpegTestError err;
    const bool ok = EncodeJpeg(file, &spec, &cinfo, &err);
    std::fclose(file);
    ASSERT_TRUE(ok);
}

// A 16 by 16 picture of one colour. `colour` must have one value per component, or the size check
// in WriteJpegFile fails.
JpegSpec FlatJpeg(int components, J_COLOR_SPACE space, std::vector<uint8_t> colour) {
    JpegSpec s;
    s.components = components;
    s.input_space = space;
    for (int i = 0; i < s.width * s.height; ++i)
        s.samples.insert(s.samples.end(), colour.begin(), colour.end());
    return s;
}

// Red grows to the right and green downwards, by 4 a pixel. Up to 64 pixels the values stay within
// a byte (63 * 4 = 252); beyond that they would wrap.
JpegSpec GradientJpeg(int width, int height) {
    JpegSpec s;
    s.width = width, s.height = height;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            s.samples.insert(s.samples.end(), {uint8_t(x * 4), uint8_t(y * 4), uint8_t(128)});
    return s;
}

// Header fields of a JPEG file, read with libjpeg.
struct JpegFacts {
    // Stays false for a file that is missing or whose header cannot be read, so tests look at it
    // before the other fields.
    bool readable = false;
    int components = 0;
    J_COLOR_SPACE space = JCS_UNKNOWN;
    // Horizontal and vertical sampling factors of the first three components.
    int samp[3][2] = {};
    bool jfif = false;
    bool progressive = false;
    bool arithmetic = false;
    std::vector<int> quant;  // every entry of every table in use
};

// Reads the header only and decodes no pixels. Like the encoder it leaves through setjmp on an
// error, and then `readable` has not been set.
bool InspectJpeg(FILE* file, JpegFacts* facts, jpeg_decompress_struct* cinfo, JpegTestError* err) {
    cinfo->err = jpeg_std_error(&err->pub);
    err->pub.error_exit = JpegTestErrorExit;
    if (setjmp(err->jump)) {
        jpeg_destroy_decompress(cinfo);
        return false;
    }
    jpeg_create_decompress(cinfo);
    jpeg_stdio_src(cinfo, file);
    jpeg_read_header(cinfo, TRUE);
    facts->components = cinfo->num_components;
    facts->space = cinfo->jpeg_color_space;
    // Stops at three because `samp` has room for no more, while a CMYK file has four components.
    for (int c = 0; c < cinfo->num_components && c < 3; ++c) {
        facts->samp[c][0] = cinfo->comp_info[c].h_samp_factor;
        facts->samp[c][1] = cinfo->comp_info[c].v_samp_factor;
    }
    facts->jfif = cinfo->saw_JFIF_marker;
    facts->progressive = cinfo->progressive_mode;
    facts->arithmetic = cinfo->arith_code;
    // Each filled slot adds 64 entries, so a colour file with one table for brightness and one for
    // colour gives 128.
    for (int t = 0; t < NUM_QUANT_TBLS; ++t)
        if (cinfo->quant_tbl_ptrs[t])
            for (int i = 0; i < DCTSIZE2; ++i) facts->quant.push_back(cinfo->quant_tbl_ptrs[t]->quantval[i]);
    jpeg_destroy_decompress(cinfo);
    facts->readable = true;
    return true;
}

// The result of InspectJpeg is not needed here: `readable` in the returned facts says the same.
JpegFacts JpegFactsOf(const std::string& path) {
    JpegFacts facts;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return facts;
    jpeg_decompress_struct cinfo;
    JpegTestError err;
    InspectJpeg(file, &facts, &cinfo, &err);
    std::fclose(file);
    return facts;
}

bool HasMarker(const std::string& bytes, uint8_t marker) {
    // In entropy-coded data 0xFF is always followed by 0x00 or a restart
    // marker, so a match is a real marker.
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
        if (uint8_t(bytes[i]) == 0xFF && uint8_t(bytes[i + 1]) == marker) return true;
    return false;
}

// ---- pixels ----

std::vector<uint32_t> ArgbOf(const PixelBuffer& b) {
    // Row by row from the top, the order in which the expected lists of the PNG cases are written.
    std::vector<uint32_t> out;
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) out.push_back(platform::ReadArgb(b, x, y));
    return out;
}

// The largest difference among the four bytes, alpha included. 0xFF4D4D4D against 0xFF4D504C gives
// 3, from the green byte.
int ChannelDistance(uint32_t a, uint32_t b) {
    int worst = 0;
    for (int shift = 0; shift < 32; shift += 8)
        worst = std::max(worst, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
    return worst;
}

// Every pixel within `tolerance` of `argb`, per channel.
void ExpectNear(const PixelBuffer& b, uint32_t argb, int tolerance) {
    // Only the worst pixel is kept, so a wrong picture gives one failure and not one for each
    // pixel.
    int worst = 0;
    for (uint32_t p : ArgbOf(b)) worst = std::max(worst, ChannelDistance(p, argb));
    EXPECT_LE(worst, tolerance) << std::hex << "expected about 0x" << argb;
}

// A deterministic, poorly compressible pattern.
uint8_t Noise(uint32_t i) { return uint8_t((i * 2654435761u) >> 24); }

PixelBufferPtr NoiseBuffer(int width, int height, Layout layout) {
    PixelBufferPtr b = platform::CreatePixelBuffer(width, height, layout);
    // Every row is filled to its full stride, so any bytes after the last pixel hold noise too and
    // would show up if they were taken for picture.
    for (int y = 0; y < height; ++y)
        for (size_t i = 0; i < b->stride; ++i) b->Row(y)[i] = Noise(uint32_t(y * b->stride + i));
    return b;
}

// =====================================================================
// PNG reading

struct PngCase {
    const char* name;
    PngSpec spec;
    Layout layout;
    std::vector<uint32_t> argb;  // row-major
};

PngSpec Spec(int w, int h, int type, int depth, std::vector<uint8_t> rows) {
    PngSpec s;
    s.width = w, s.height = h, s.colour_type = type, s.bit_depth = depth, s.rows = std::move(rows);
    return s;
}

// A 9 × 9 interlaced image reaches every Adam7 pass with partial blocks.
PngCase Interlaced(const char* name, int type) {
    // Grey with alpha is expected as Rgba, since there is no grey layout with alpha among those
    // used here.
    PngCase c{name, Spec(9, 9, type, 8, {}), type == PNG_COLOR_TYPE_RGB ? Layout::Rgb : Layout::Rgba, {}};
    c.spec.interlaced = true;
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) {
            // Both values stay within a byte: `a` reaches 8 * 25 + 8 = 208 and `b` falls to 255 -
            // 64 = 191. At x = 2, y = 3 they are 53 and 249, giving 0xFF35F905 for RGB and
            // 0xF9353535 for grey with alpha.
            const uint8_t a = uint8_t(x * 25 + y), b = uint8_t(255 - x * y);
            if (type == PNG_COLOR_TYPE_RGB) {
                c.spec.rows.insert(c.spec.rows.end(), {a, b, uint8_t(x + y)});
                c.argb.push_back(0xFF000000u | a << 16 | b << 8 | uint32_t(x + y));
            } else {
                c.spec.rows.insert(c.spec.rows.end(), {a, b});
                c.argb.push_back(uint32_t(b) << 24 | a << 16 | a << 8 | a);
            }
        }
    return c;
}

std::vector<PngCase> PngCases() {
    // Small greys are spread over the full range: 0xB0 starts with the bits 1011, so white, black,
    // white, white; 0x1B is 0, 1, 2, 3 at 2 bits, so 0, 85, 170, 255; 0x3C is 3 and 12 at 4 bits,
    // each times 17, so 51 and 204. Samples of 16 bits keep their top byte without rounding:
    // 0xC8FF gives 0xC8, not 0xC9.
    std::vector<PngCase> cases = {
        {"Grey", Spec(2, 1, PNG_COLOR_TYPE_GRAY, 8, {0, 200}), Layout::Grey, {0xFF000000, 0xFFC8C8C8}},
        {"GreyAlpha", Spec(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {200, 255, 10, 128}), Layout::Rgba,
         {0xFFC8C8C8, 0x800A0A0A}},
        {"Rgb", Spec(2, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3, 250, 128, 0}), Layout::Rgb,
         {0xFF010203, 0xFFFA8000}},
        {"Rgba", Spec(2, 1, PNG_COLOR_TYPE_RGB_ALPHA, 8, {1, 2, 3, 4, 5, 6, 7, 8}), Layout::Rgba,
         {0x04010203, 0x08050607}},
        {"Palette", Spec(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}), Layout::Rgb, {0xFFC86432, 0xFF0A141E}},
        {"PaletteTrns", Spec(2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}), Layout::Rgba,
         {0xFFC86432, 0x400A141E}},
        {"GreyTrns", Spec(2, 1, PNG_COLOR_TYPE_GRAY, 8, {200, 10}), Layout::Rgba, {0x00C8C8C8, 0xFF0A0A0A}},
        {"Grey16", Spec(2, 1, PNG_COLOR_TYPE_GRAY, 16, {0xC8, 0xFF, 0x00, 0x01}), Layout::Grey,
         {0xFFC8C8C8, 0xFF000000}},
        {"Rgb16", Spec(1, 1, PNG_COLOR_TYPE_RGB, 16, {0x12, 0xFF, 0x34, 0x01, 0xAB, 0xCD}), Layout::Rgb,
         {0xFF1234AB}},
        {"GreyAlpha16", Spec(1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, {0x7F, 0xFF, 0x80, 0x00}), Layout::Rgba,
         {0x807F7F7F}},
        {"Grey1", Spec(4, 1, PNG_COLOR_TYPE_GRAY, 1, {0xB0}), Layout::Grey,
         {0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF, 0xFFFFFFFF}},
        {"Grey2", Spec(4, 1, PNG_COLOR_TYPE_GRAY, 2, {0x1B}), Layout::Grey,
         {0xFF000000, 0xFF555555, 0xFFAAAAAA, 0xFFFFFFFF}},
        {"Grey4", Spec(2, 1, PNG_COLOR_TYPE_GRAY, 4, {0x3C}), Layout::Grey, {0xFF333333, 0xFFCCCCCC}},
        Interlaced("InterlacedRgb", PNG_COLOR_TYPE_RGB),
        Interlaced("InterlacedGreyAlpha", PNG_COLOR_TYPE_GRAY_ALPHA),
    };
    for (PngCase& c : cases) {
        // The palette rows store the indexes 1 and 0, so the second colour comes first: 200, 100,
        // 50 is 0xC86432.
        if (c.spec.colour_type == PNG_COLOR_TYPE_PALETTE) c.spec.palette = {{10, 20, 30}, {200, 100, 50}};
        // One alpha value covers index 0 alone. That pixel reads as 0x400A141E, while index 1
        // stays opaque.
        if (std::string(c.name) == "PaletteTrns") c.spec.palette_alpha = {0x40};
        // The grey that matches becomes fully transparent but keeps its colour, 0x00C8C8C8; the
        // other pixel is opaque.
        if (std::string(c.name) == "GreyTrns") c.spec.transparent_grey = 200;
    }
    return cases;
}

class PngRead : public ::testing::TestWithParam<PngCase> {};

TEST_P(PngRead, GivesLayoutAndPixels) {
    const PngCase& c = GetParam();
    ScratchDir dir;
    WritePngFile(dir / "in.png", c.spec);
    std::string why;
    PixelBufferPtr b = platform::ReadPng(dir / "in.png", &why);
    ASSERT_TRUE(b) << why;
    EXPECT_EQ(b->width, c.spec.width);
    EXPECT_EQ(b->height, c.spec.height);
    EXPECT_EQ(b->layout, c.layout);
    EXPECT_EQ(ArgbOf(*b), c.argb);
}

// Each case's name becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(ColourTypes, PngRead, ::testing::ValuesIn(PngCases()),
                         [](const ::testing::TestParamInfo<PngCase>& i) { return std::string(i.param.name); });

// Also leaves valid.png in the folder, which the caller reads as well. Noise hardly compresses, so
// the IDAT data is long enough for the cuts made in it.
std::string ValidPngBytes(const ScratchDir& dir) {
    PngSpec s = Spec(16, 16, PNG_COLOR_TYPE_RGB, 8, {});
    for (uint32_t i = 0; i < 16 * 16 * 3; ++i) s.rows.push_back(Noise(i));
    WritePngFile(dir / "valid.png", s);
    return ReadWholeFile(dir / "valid.png");
}

TEST(PngReadFailure, DamagedOrForeignFilesGiveNothing) {
    ScratchDir dir;
    const std::string good = ValidPngBytes(dir);
    // The undamaged file must read first; otherwise the refusals below could have some other
    // cause.
    ASSERT_TRUE(platform::ReadPng(dir / "valid.png", nullptr));
    // The position of the type letters; the chunk's data begins 4 bytes later.
    const size_t idat = good.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    std::string bad_crc = good;
    // Byte 6 of the chunk's data. One bit changes while the stored CRC stays, so the two no longer
    // agree.
    bad_crc[idat + 10] ^= 0x01;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"short signature", good.substr(0, 5)},
        {"text", "This is a note, not a picture.\n"},
        {"garbage after signature", kPngSignature + std::string(300, 'x')},
        {"bad IDAT CRC", bad_crc},
        {"cut inside IDAT", good.substr(0, idat + 40)},
        {"cut before IEND", good.substr(0, good.size() - 12)},
    };
    // The last case cuts exactly the 12 bytes of the IEND chunk. All the pixel data is still
    // there, and the file must be refused all the same.
    for (const auto& c : cases) {
        WriteWholeFile(dir / "in.png", c.bytes);
        std::string why;
        EXPECT_FALSE(platform::ReadPng(dir / "in.png", &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
    // No place for a reason is given in these two calls, so the reader also has to cope with a
    // null `why`.
    EXPECT_FALSE(platform::ReadPng(dir / "missing.png", nullptr));
    // On Linux a folder can be opened for reading and fails only at the first read, a different
    // path from that of a missing file.
    EXPECT_FALSE(platform::ReadPng(dir.path(), nullptr)) << "a folder";
}

TEST(PngReadFailure, HugeHeaderIsRefusedBeforeDecoding) {
    ScratchDir dir;
    // Width and height, then bit depth 8, colour type 2 for RGB and three zeros. The length 5 is
    // spelled out because a string made from the bare literal would end at the first zero byte.
    // Decoded, the picture would need 30 GB.
    const std::string ihdr = Be32(100000) + Be32(100000) + std::string("\x08\x02\x00\x00\x00", 5);
    // Chunk gives each part a correct CRC, so the file cannot be refused for a bad checksum in
    // place of its size.
    WriteWholeFile(dir / "huge.png", kPngSignature + Chunk("IHDR", ihdr) +
                                         Chunk("IDAT", std::string("\x78\x9c\x03\x00", 4)) +
                                         Chunk("IEND", ""));
    std::string why;
    EXPECT_FALSE(platform::ReadPng(dir / "huge.png", &why));
    EXPECT_NE(why.find("too large"), std::string::npos) << why;
}

// =====================================================================
// JPEG reading

struct JpegCase {
    const char* name;
    JpegSpec spec;
    Layout layout;
    uint32_t argb;
};

std::vector<JpegCase> JpegCases() {
    // The same colour, 200, 30, 90 or 0xC81E5A, is stored as YCbCr, as plain RGB and
    // progressively, and has to come back alike from all three.
    JpegCase as_rgb{"StoredAsRgb", FlatJpeg(3, JCS_RGB, {200, 30, 90}), Layout::Rgb, 0xFFC81E5A};
    as_rgb.spec.file_space = JCS_RGB;
    JpegCase progressive{"Progressive", FlatJpeg(3, JCS_RGB, {200, 30, 90}), Layout::Rgb, 0xFFC81E5A};
    progressive.spec.progressive = true;
    return {
        {"Grey", FlatJpeg(1, JCS_GRAYSCALE, {77}), Layout::Grey, 0xFF4D4D4D},
        {"YCbCr", FlatJpeg(3, JCS_RGB, {200, 30, 90}), Layout::Rgb, 0xFFC81E5A},
        as_rgb,
        progressive,
    };
}

class JpegRead : public ::testing::TestWithParam<JpegCase> {};

TEST_P(JpegRead, GivesLayoutAndFlatColour) {
    const JpegCase& c = GetParam();
    ScratchDir dir;
    WriteJpegFile(dir / "in.jpg", c.spec);
    std::string why;
    PixelBufferPtr b = platform::ReadJpeg(dir / "in.jpg", &why);
    ASSERT_TRUE(b) << why;
    EXPECT_EQ(b->width, c.spec.width);
    EXPECT_EQ(b->height, c.spec.height);
    EXPECT_EQ(b->layout, c.layout);
    // JPEG rounds in the colour conversion and in its coefficients, so an exact match cannot be
    // asked for; 3 steps per channel are allowed.
    ExpectNear(*b, c.argb, 3);
}

INSTANTIATE_TEST_SUITE_P(Kinds, JpegRead, ::testing::ValuesIn(JpegCases()),
                         [](const ::testing::TestParamInfo<JpegCase>& i) { return std::string(i.param.name); });

TEST(JpegReadTruncated, IsCompletedAtFullSize) {
    ScratchDir dir;
    WriteJpegFile(dir / "full.jpg", GradientJpeg(64, 64));
    const std::string full = ReadWholeFile(dir / "full.jpg");
    // Keeps the first 60 percent. The product comes first because 6 / 10 alone is 0 in whole
    // numbers.
    WriteWholeFile(dir / "cut.jpg", full.substr(0, full.size() * 6 / 10));
    PixelBufferPtr whole = platform::ReadJpeg(dir / "full.jpg", nullptr);
    std::string why;
    PixelBufferPtr cut = platform::ReadJpeg(dir / "cut.jpg", &why);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(cut) << why;
    // The size is the one in the header, not shortened to the rows that were present.
    EXPECT_EQ(cut->width, 64);
    EXPECT_EQ(cut->height, 64);
    // The part before the cut decodes as in the complete file.
    for (int x = 0; x < 64; ++x) EXPECT_EQ(platform::ReadArgb(*cut, x, 0), platform::ReadArgb(*whole, x, 0));
}

// A CMYK profile made for the test: its inks darken an sRGB white as the
// plain conversion does, bent a little so that a reader that ignored it
// would be seen.
std::vector<uint8_t> TestCmykProfile() {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    // Used by the sampler below to turn each computed RGB value into the Lab value that the table
    // has to store.
    cmsHTRANSFORM toLab = cmsCreateTransform(srgb, TYPE_RGB_16, lab, TYPE_Lab_16, INTENT_PERCEPTUAL, 0);
    cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(p, 2.1);  // its table stored as a plain 16-bit lookup
    cmsSetDeviceClass(p, cmsSigOutputClass);
    cmsSetColorSpace(p, cmsSigCmykData);
    cmsSetPCS(p, cmsSigLabData);
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
    // Nine steps for each of four inks make 9^4 = 6561 points, each with three Lab values;
    // littleCMS interpolates between them.
    cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
    // Calls the function once for each point of the table. It has to be a plain function pointer,
    // so the lambda captures nothing and gets the transform through `cargo`.
    cmsStageSampleCLut16bit(
        clut,
        [](const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) -> cmsInt32Number {
            cmsUInt16Number rgb[3];
            const double k = 1.0 - in[3] / 65535.0;
            // Each colour is (1 - ink) times (1 - black), raised to 1.3. Half an ink without black
            // gives about 0.41 where the plain conversion gives 0.5; no ink at all still gives
            // white.
            for (int c = 0; c < 3; ++c) rgb[c] = cmsUInt16Number(65535.0 * std::pow((1.0 - in[c] / 65535.0) * k, 1.3));
            cmsDoTransform(static_cast<cmsHTRANSFORM>(cargo), rgb, out, 1);
            return TRUE;
        },
        toLab, 0);
    // The pipeline owns the stage from here on, and freeing the pipeline frees the stage too.
    cmsPipelineInsertStage(lut, cmsAT_BEGIN, clut);
    // The profile keeps its own copy of the table, so the pipeline can be freed right after.
    cmsWriteTag(p, cmsSigAToB0Tag, lut);
    cmsPipelineFree(lut);
    cmsUInt32Number size = 0;
    // With no buffer this only reports the size; the second call fills a vector of that length.
    cmsSaveProfileToMem(p, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(p, bytes.data(), &size);
    cmsCloseProfile(p);
    cmsDeleteTransform(toLab);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    return bytes;
}

// The inks of a CMYK or YCCK file as libjpeg decodes them.
std::vector<uint8_t> DecodeInks(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    std::vector<uint8_t> inks;
    // An empty result lets the caller's size check report a file that could not be opened.
    if (!file) return inks;
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    // The standard handler ends the whole program on an error, so this helper is meant for files
    // which the tests have just written.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    // Asks libjpeg for inks in both cases: YCCK is converted, CMYK passes through. Neither undoes
    // the inversion, so 255 still means no ink.
    cinfo.out_color_space = JCS_CMYK;
    jpeg_start_decompress(&cinfo);
    inks.resize(size_t(cinfo.output_width) * cinfo.output_height * 4);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = inks.data() + size_t(cinfo.output_scanline) * cinfo.output_width * 4;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    return inks;
}

// CMYK and YCCK JPEGs (inks stored inverted under Adobe's marker, as nearly
// all are) are read as RGB: through their own profile exactly as littleCMS
// converts them, or without one by the plain conversion; the profile the
// picture then carries is sRGB's.
TEST(JpegRead, CmykAndYcckAreTurnedToRgb) {
    ScratchDir dir;
    const std::vector<uint8_t> profile = TestCmykProfile();
    struct Case {
        const char* name;
        J_COLOR_SPACE space;
        bool withProfile;
    } cases[] = {{"CMYK", JCS_CMYK, false}, {"YCCK", JCS_YCCK, false}, {"CMYK with its profile", JCS_CMYK, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JpegSpec s;
        s.width = 48, s.height = 16, s.components = 4, s.input_space = JCS_CMYK, s.file_space = c.space;
        // All four inks stay within a byte over 48 by 16 pixels: at most 235, 255, 156 and 215,
        // and the second falls no lower than 120.
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x)
                s.samples.insert(s.samples.end(), {uint8_t(x * 5), uint8_t(255 - y * 9), uint8_t(x * 3 + y), uint8_t(200 + y)});
        if (c.withProfile) s.icc = profile;
        WriteJpegFile(dir / "cmyk.jpg", s);
        std::string why;
        platform::ImageMetadata meta;
        const PixelBufferPtr rgb = platform::ReadJpeg(dir / "cmyk.jpg", &why, nullptr, &meta);
        ASSERT_TRUE(rgb) << why;
        ASSERT_EQ(rgb->layout, platform::Layout::Rgb);
        // The expected colours are worked out from the inks as decoded, not as written. The loss
        // of the JPEG is then the same on both sides, and the comparison can be exact.
        const std::vector<uint8_t> inks = DecodeInks(dir / "cmyk.jpg");
        ASSERT_EQ(inks.size(), size_t(s.width) * s.height * 4);
        std::vector<uint8_t> want(size_t(s.width) * s.height * 3);
        if (c.withProfile) {
            cmsHPROFILE from = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
            cmsHPROFILE to = cmsCreate_sRGBProfile();
            // The _REV format takes 255 as no ink, which matches the inverted inks that DecodeInks
            // returns.
            cmsHTRANSFORM t = cmsCreateTransform(from, TYPE_CMYK_8_REV, to, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
            ASSERT_TRUE(t);
            // The count is in pixels, not bytes.
            cmsDoTransform(t, inks.data(), want.data(), cmsUInt32Number(s.width * s.height));
            cmsDeleteTransform(t);
            cmsCloseProfile(to);
            cmsCloseProfile(from);
        } else {
            // With inverted values the colour is ink times black over 255, and the 127 rounds to
            // the nearest: 200 and 210 give 42000, and (42000 + 127) / 255 = 165.
            for (size_t i = 0; i < size_t(s.width) * s.height; ++i)
                for (int ch = 0; ch < 3; ++ch) want[i * 3 + size_t(ch)] = uint8_t((inks[i * 4 + size_t(ch)] * inks[i * 4 + 3] + 127) / 255);
        }
        int wrong = 0;
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) {
                const uint32_t p = platform::ReadArgb(*rgb, x, y);
                const uint8_t* w = &want[(size_t(y) * s.width + x) * 3];
                wrong += (p >> 16 & 255) != w[0] || (p >> 8 & 255) != w[1] || (p & 255) != w[2];
            }
        EXPECT_EQ(wrong, 0);
        // The profile must describe the pixels handed back, not the file. A CMYK profile kept
        // beside RGB pixels would make later programs show wrong colours.
        cmsHPROFILE carried = cmsOpenProfileFromMem(meta.icc.data(), cmsUInt32Number(meta.icc.size()));
        ASSERT_TRUE(carried);
        EXPECT_EQ(cmsGetColorSpace(carried), cmsSigRgbData);
        cmsCloseProfile(carried);
        EXPECT_EQ(meta.colour, c.withProfile ? "CMYK turned to sRGB through its profile" : "CMYK turned to sRGB without a profile");
    }
}

TEST(JpegReadFailure, UnsupportedOrForeignFilesGiveNothing) {
    ScratchDir dir;
    JpegSpec arithmetic = FlatJpeg(3, JCS_RGB, {1, 2, 3});
    arithmetic.arithmetic = true;
    WriteJpegFile(dir / "arith.jpg", arithmetic);
    // Makes sure that the file really is arithmetic-coded; an ordinary one would not test this
    // refusal.
    ASSERT_TRUE(JpegFactsOf(dir / "arith.jpg").arithmetic);
    WriteWholeFile(dir / "empty.jpg", "");
    WriteWholeFile(dir / "text.jpg", "This is a note, not a picture.\n");
    // missing.jpg is never written, so the list also covers a file that cannot be opened.
    for (const char* name : {"arith.jpg", "empty.jpg", "text.jpg", "missing.jpg"}) {
        std::string why;
        EXPECT_FALSE(platform::ReadJpeg(dir / name, &why)) << name;
        EXPECT_FALSE(why.empty()) << name;
    }
}

TEST(JpegReadFailure, HugeHeaderIsRefusedBeforeDecoding) {
    ScratchDir dir;
    WriteJpegFile(dir / "small.jpg", FlatJpeg(3, JCS_RGB, {1, 2, 3}));
    std::string bytes = ReadWholeFile(dir / "small.jpg");
    // FF C0 opens the baseline frame header, and its height starts 5 bytes further on. The new
    // value 0xFDE8 is 65000, just below the 65500 that libjpeg itself allows, so the refusal has
    // to come from the reader's own limit.
    const size_t sof = bytes.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // SOF0: marker, length (2), precision (1), height (2), width (2).
    bytes.replace(sof + 5, 4, std::string{char(0xFD), char(0xE8), char(0xFD), char(0xE8)});
    WriteWholeFile(dir / "huge.jpg", bytes);
    std::string why;
    EXPECT_FALSE(platform::ReadJpeg(dir / "huge.jpg", &why));
    EXPECT_NE(why.find("65000 x 65000"), std::string::npos) << why;
}

// Decompression bombs: a few hundred bytes whose header claims a huge
// picture are refused from the header, by the pixel ceiling or by what the
// file's size could hold, before any pixel memory is taken.
TEST(ReadFailure, BombHeadersAreRefusedFromTheirSize) {
    ScratchDir dir;
    // Writes a real small JPEG and then overwrites its height and width with `side`, high byte
    // first: 60000 becomes EA 60, twice.
    auto jpeg = [&](int components, uint16_t side) {
        WriteJpegFile(dir / "small.jpg", components == 1 ? FlatJpeg(1, JCS_GRAYSCALE, {1}) : FlatJpeg(3, JCS_RGB, {1, 2, 3}));
        std::string bytes = ReadWholeFile(dir / "small.jpg");
        const size_t sof = bytes.find("\xFF\xC0");
        const std::string be{char(side >> 8), char(side & 0xFF)};
        if (sof != std::string::npos) bytes.replace(sof + 5, 4, be + be);
        return bytes;
    };
    // Puts the file together chunk by chunk with correct checksums, so only the claimed size is
    // out of proportion to the few bytes of data.
    auto png = [&](uint32_t side, int depth, int type) {
        const std::string ihdr = Be32(side) + Be32(side) + std::string{char(depth), char(type), 0, 0, 0};
        return kPngSignature + Chunk("IHDR", ihdr) + Chunk("IDAT", std::string("\x78\x9c\x03\x00", 4)) +
               Chunk("IEND", "");
    };
    // Two checks are told apart by their messages. 60000 squared is 3600 megapixels and meets the
    // ceiling; 15000 squared is 225, passes it, and is refused because so short a file cannot hold
    // that much. Raising the ceiling to 100000 lets the large pictures through to the second
    // check.
    const struct {
        const char* name;
        std::string bytes;
        uint64_t ceiling;  // megapixels; 0: the default
        const char* why;
    } cases[] = {
        {"grey JPEG 60000 square", jpeg(1, 60000), 0, "megapixels"},
        {"RGB JPEG 40000 square", jpeg(3, 40000), 0, "megapixels"},
        {"RGB JPEG 15000 square, under the ceiling", jpeg(3, 15000), 0, "can hold"},
        {"grey JPEG 60000 square, ceiling raised", jpeg(1, 60000), 100000, "can hold"},
        {"1-bit PNG 60000 square", png(60000, 1, 0), 0, "megapixels"},
        {"RGB PNG 10000 square", png(10000, 8, 2), 0, "can hold"},
        {"1-bit PNG 17000 square, ceiling raised", png(17000, 1, 0), 100000, "can hold"},
    };
    for (const auto& c : cases) {
        // The ceiling is shared by the whole program, so each row sets its own, and 0 brings back
        // the default.
        platform::SetMaxMegapixels(c.ceiling);
        // The ending follows the kind of file, since DecodedBytes below is given nothing but the
        // path.
        const std::string file = dir / (std::string(c.bytes.compare(0, 4, "\x89PNG") == 0 ? "b.png" : "b.jpg"));
        WriteWholeFile(file, c.bytes);
        std::string why;
        const bool isPng = c.bytes.compare(0, 4, "\x89PNG") == 0;
        EXPECT_FALSE(isPng ? platform::ReadPng(file, &why) : platform::ReadJpeg(file, &why)) << c.name;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
        EXPECT_EQ(platform::DecodedBytes(file), 0u) << c.name << ": nothing to reserve for a refused scan";
    }
    // Restored here so that the real picture, and any test run afterwards, meets the usual
    // ceiling.
    platform::SetMaxMegapixels(0);
    // A real picture passes both checks.
    WriteJpegFile(dir / "ok.jpg", GradientJpeg(64, 64));
    EXPECT_TRUE(platform::ReadJpeg(dir / "ok.jpg", nullptr));
}

// =====================================================================
// Writing

TEST(WriteJpeg, IsBaselineJfifYcbcrAtQuality100FromEveryLayout) {
    const uint32_t top = 0x00C86432, bottom = 0xFF1E5AB4;  // alpha is dropped, never blended
    for (Layout layout : {Layout::Grey, Layout::Rgb, Layout::Rgba}) {
        ScratchDir dir;
        // The colours meet at row 16, an edge of the 16 by 16 blocks that halved colour resolution
        // gives. No block mixes the two, so both come back nearly exact.
        PixelBufferPtr b = testing_support::Filled(32, 32, layout, top);
        testing_support::FillRect(*b, 0, 16, 31, 31, bottom);
        std::string why;
        ASSERT_TRUE(platform::WriteJpeg(*b, dir / "out.jpg", 100, &why)) << why;

        const JpegFacts f = JpegFactsOf(dir / "out.jpg");
        ASSERT_TRUE(f.readable);
        // Three components even from the Grey layout: a grey photo is written as a colour JPEG
        // too.
        EXPECT_EQ(f.components, 3);
        EXPECT_EQ(f.space, JCS_YCbCr);
        // Brightness at 2 by 2 and both colour components at 1 by 1: colour is stored at half the
        // resolution in each direction.
        EXPECT_EQ(f.samp[0][0], 2);
        EXPECT_EQ(f.samp[0][1], 2);
        // Packs both factors into one number, so 11 means 1 across and 1 down.
        for (int c : {1, 2}) EXPECT_EQ(f.samp[c][0] * 10 + f.samp[c][1], 11) << "component " << c;
        EXPECT_TRUE(f.jfif);
        EXPECT_FALSE(f.progressive);
        EXPECT_FALSE(f.arithmetic);
        // Two tables of 64 entries. At quality 100 every divisor is 1, so the set of all their
        // values has that single member.
        ASSERT_EQ(f.quant.size(), 2u * DCTSIZE2);
        EXPECT_EQ(std::set<int>(f.quant.begin(), f.quant.end()), std::set<int>{1});
        const std::string bytes = ReadWholeFile(dir / "out.jpg");
        // C0 marks a baseline frame, the kind that any JPEG reader must know; C1 marks the
        // extended kind.
        EXPECT_TRUE(HasMarker(bytes, 0xC0));
        EXPECT_FALSE(HasMarker(bytes, 0xC1));

        PixelBufferPtr back = platform::ReadJpeg(dir / "out.jpg", nullptr);
        ASSERT_TRUE(back);
        // Taken from the buffer and not from the constants, because a Grey buffer cannot hold
        // these colours. The alpha is forced to opaque, as a JPEG has none.
        const uint32_t expect_top = platform::ReadArgb(*b, 0, 0) | 0xFF000000u;
        const uint32_t expect_bottom = platform::ReadArgb(*b, 0, 31) | 0xFF000000u;
        EXPECT_LE(ChannelDistance(platform::ReadArgb(*back, 5, 2), expect_top), 3);
        EXPECT_LE(ChannelDistance(platform::ReadArgb(*back, 5, 29), expect_bottom), 3);
    }
}

// Every layout is compressed from the same R, G, B samples, so a photo
// buffer gives the very file its 3-byte RGB copy gives.
TEST(WriteJpeg, RgbaAndGreyGiveTheSameBytesAsTheirRgbCopy) {
    for (Layout layout : {Layout::Grey, Layout::Rgba}) {
        ScratchDir dir;
        // 67 and 45 are no multiples of 16, so the last blocks to the right and at the bottom are
        // only partly covered and must be filled out alike for each layout.
        PixelBufferPtr b = platform::CreatePixelBuffer(67, 45, layout);
        for (int y = 0; y < b->height; ++y)
            for (int x = 0; x < b->width; ++x)
                platform::WriteArgb(*b, x, y, uint32_t(x * 37 + y) << 24 | uint32_t(x * 3) << 16 | uint32_t(y * 5) << 8 |
                                                  uint32_t((x ^ y) * 7 & 0xFF));
        PixelBufferPtr rgb = platform::RgbCopy(*b);
        ASSERT_TRUE(platform::WriteJpeg(*b, dir / "direct.jpg", 100, nullptr));
        ASSERT_TRUE(platform::WriteJpeg(*rgb, dir / "copy.jpg", 100, nullptr));
        // Whole files are compared, which is stricter than comparing pixels after a lossy round
        // trip.
        EXPECT_EQ(ReadWholeFile(dir / "direct.jpg"), ReadWholeFile(dir / "copy.jpg"));
    }
}

// Chunk types in file order.
std::vector<std::string> ChunkTypes(const std::string& png) {
    std::vector<std::string> types;
    // Starts after the 8-byte signature and goes on only while a length and a type still fit. A
    // damaged length leads past the end and stops the loop.
    for (size_t at = 8; at + 8 <= png.size();) {
        const uint32_t length = uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
                                uint32_t(uint8_t(png[at + 2])) << 8 | uint8_t(png[at + 3]);
        types.push_back(png.substr(at + 4, 4));
        // 4 bytes of length, 4 of type and 4 of CRC surround the data. IHDR holds 13, so the next
        // chunk begins at 8 + 25 = 33.
        at += 12 + size_t(length);
    }
    return types;
}

struct PngFacts {
    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, colour_type = 0, interlace = 0;
    // Filled only for 8-bit RGBA. For any other kind it stays empty, and the comparison with the
    // source pixels fails.
    std::vector<uint32_t> argb;
};

bool InspectPng(FILE* file, PngFacts* facts) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    // The identity transform leaves the samples as they are stored, so the test sees the file's
    // real format and not one converted for it.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_get_IHDR(png, info, &facts->width, &facts->height, &facts->bit_depth, &facts->colour_type,
                 &facts->interlace, nullptr, nullptr);
    // These rows belong to libpng's structures, so the pixels are copied out before those are
    // destroyed.
    png_bytepp rows = png_get_rows(png, info);
    if (facts->bit_depth == 8 && facts->colour_type == PNG_COLOR_TYPE_RGB_ALPHA)
        for (png_uint_32 y = 0; y < facts->height; ++y)
            for (png_uint_32 x = 0; x < facts->width; ++x) {
                const png_bytep p = rows[y] + 4 * x;
                facts->argb.push_back(uint32_t(p[3]) << 24 | p[0] << 16 | p[1] << 8 | p[2]);
            }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

TEST(WritePng, IsPlainEightBitRgbaFromEveryLayout) {
    for (Layout layout : {Layout::Grey, Layout::Rgb, Layout::Rgba}) {
        ScratchDir dir;
        PixelBufferPtr b = NoiseBuffer(7, 5, layout);
        std::string why;
        ASSERT_TRUE(platform::WritePng(*b, dir / "out.png", 5, &why)) << why;
        PngFacts f;
        FILE* file = std::fopen((dir / "out.png").c_str(), "rb");
        ASSERT_TRUE(file);
        const bool read = InspectPng(file, &f);
        std::fclose(file);
        ASSERT_TRUE(read);
        EXPECT_EQ(f.width, 7u);
        EXPECT_EQ(f.height, 5u);
        EXPECT_EQ(f.bit_depth, 8);
        EXPECT_EQ(f.colour_type, PNG_COLOR_TYPE_RGB_ALPHA);
        EXPECT_EQ(f.interlace, PNG_INTERLACE_NONE);
        EXPECT_EQ(f.argb, ArgbOf(*b));
        std::vector<std::string> types = ChunkTypes(ReadWholeFile(dir / "out.png"));
        // At least IHDR, one IDAT and IEND.
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(types.front(), "IHDR");
        EXPECT_EQ(types.back(), "IEND");
        // Nothing but pixel data may stand between the first and last chunk: no time, text, gamma
        // or profile.
        for (size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "IDAT");
    }
}

TEST(WriteTiff, ReadsBackToItsPixelsWithItsResolutionAndProfile) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    // As above, the first call asks for the size and the second fills the buffer.
    cmsSaveProfileToMem(srgb, nullptr, &size);
    std::vector<uint8_t> icc(size);
    cmsSaveProfileToMem(srgb, icc.data(), &size);
    cmsCloseProfile(srgb);
    for (Layout layout : {Layout::Grey, Layout::Rgb, Layout::Rgba}) {
        SCOPED_TRACE(int(layout));
        ScratchDir dir;
        PixelBufferPtr b = NoiseBuffer(301, 97, layout);  // rows of no round length, over several strips
        platform::ImageMetadata meta;
        // Two different values, so that a writer or reader which swapped them, or used one for
        // both, would be caught.
        meta.dpiX = 600, meta.dpiY = 300;
        meta.icc = icc;
        std::string why;
        ASSERT_TRUE(platform::WriteTiff(*b, platform::ReplacingSink(dir / "out.tif"), &why, &meta)) << why;
        platform::ImageMetadata back;
        const PixelBufferPtr read = platform::ReadTiff(dir / "out.tif", &why, nullptr, &back);
        ASSERT_TRUE(read) << why;
        // Rgba comes back as Rgb, because the writer stores no alpha; Grey remains a single
        // channel.
        EXPECT_EQ(read->layout, layout == Layout::Grey ? Layout::Grey : Layout::Rgb);
        std::vector<uint32_t> want = ArgbOf(*b);
        for (uint32_t& p : want) p |= 0xFF000000u;  // alpha is dropped; the colours are kept exactly
        EXPECT_EQ(ArgbOf(*read), want);
        EXPECT_EQ(back.dpiX, 600);
        EXPECT_EQ(back.dpiY, 300);
        EXPECT_EQ(back.icc, icc);
        // Opened with libtiff directly, since the compression cannot be seen in the pixels.
        TIFF* t = TIFFOpen((dir / "out.tif").c_str(), "r");
        ASSERT_TRUE(t);
        // Must be 16 bits wide: TIFFGetField takes untyped pointers and writes a value of the
        // tag's own size.
        uint16_t compression = 0;
        TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
        EXPECT_EQ(compression, COMPRESSION_ADOBE_DEFLATE);
        TIFFClose(t);
    }
}

TEST(WritePng, LevelIsClampedToZlibRange) {
    ScratchDir dir;
    PixelBufferPtr b = testing_support::Filled(64, 64, Layout::Rgba, 0xFF336699);
    // A level below the range must act as 0 and one above it as 9, which shows as identical files.
    const std::pair<int, int> same[] = {{-3, 0}, {42, 9}};
    for (auto [given, clamped] : same) {
        ASSERT_TRUE(platform::WritePng(*b, dir / "given.png", given, nullptr));
        ASSERT_TRUE(platform::WritePng(*b, dir / "clamped.png", clamped, nullptr));
        EXPECT_EQ(ReadWholeFile(dir / "given.png"), ReadWholeFile(dir / "clamped.png")) << given;
    }
    // The level reaches zlib at all: stored blocks are larger than level 9.
    ASSERT_TRUE(platform::WritePng(*b, dir / "zero.png", 0, nullptr));
    ASSERT_TRUE(platform::WritePng(*b, dir / "nine.png", 9, nullptr));
    // At level 0 the 64 * 64 * 4 = 16384 bytes are stored as they are, while a picture of one
    // colour shrinks to very little at level 9.
    EXPECT_GT(ReadWholeFile(dir / "zero.png").size(), 2 * ReadWholeFile(dir / "nine.png").size());
}

using FullDisk = testing_support::SmallDisk;

TEST_F(FullDisk, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
    // 256 * 256 * 4 = 262144 bytes of noise. The PNG is written at level 0, so it cannot get
    // smaller than that.
    PixelBufferPtr big = NoiseBuffer(256, 256, Layout::Rgba);
    // Both writers get the same signature, so one loop can put them through the same failure.
    const std::function<bool(const std::string&, std::string*)> writers[] = {
        [&](const std::string& path, std::string* why) { return platform::WriteJpeg(*big, path, 100, why); },
        [&](const std::string& path, std::string* why) { return platform::WritePng(*big, path, 0, why); },
    };
    for (const auto& write : writers) {
        const std::string path = mnt_ + "/photo_01.jpg";
        // An earlier photo under the same name: a writer that opened the target directly would
        // already have emptied it when the space ran out.
        WriteWholeFile(path, "old photo");
        std::string why;
        EXPECT_FALSE(write(path, &why));
        // The reason must be the system's text for a full disk, so the error number has to survive
        // the clean-up that follows the failure.
        EXPECT_EQ(why, std::strerror(ENOSPC));
        EXPECT_EQ(ReadWholeFile(path), "old photo");
        // The old photo is the only entry left, so no half-written file under another name
        // remains.
        EXPECT_EQ(Entries(), std::vector<std::string>{"photo_01.jpg"});
    }
}

TEST(WriteFailure, MissingFolderCreatesNothing) {
    ScratchDir dir;
    PixelBufferPtr b = testing_support::Filled(4, 4, Layout::Rgba, 0xFF000000);
    std::string why;
    // Output/ does not exist, and the writer has to report that and not create the folder.
    EXPECT_FALSE(platform::WriteJpeg(*b, dir / "Output/a_01.jpg", 100, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(platform::WritePng(*b, dir / "Output/a_01.png", 5, &why));
    EXPECT_FALSE(testing_support::FileExists(dir / "Output"));
}

}  // namespace

// ---- TIFF ----

namespace {

struct TiffSpec {
    const char* name;
    // 1 sample is grey, 2 grey with alpha, 3 RGB and 4 RGB with alpha. The bits are 8 or 16, as
    // the writer below works in whole bytes.
    int samples, bits;
    uint16_t compression;
    bool tiled;
    int pages = 1;
    bool whiteIsZero = false;  // grey stored with 0 as white
};

// A picture whose every pixel differs from its neighbours: the sample for
// channel c of pixel (x, y), at 8 bits.
uint8_t TiffSample(int x, int y, int c) { return uint8_t((x * 7 + y * 13 + c * 61 + (x * y) % 17) & 255); }

constexpr int kTiffW = 83, kTiffH = 70;  // neither a multiple of a strip nor of a tile

// Writes the pattern of TiffSample with libtiff, each page in a directory of its own, as strips or
// as tiles. Both ways take their pixels from the same `put`, so the readers' results can be
// compared with one formula.
void WriteTiffFile(const std::string& path, const TiffSpec& s) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_TRUE(t);
    for (int page = 0; page < s.pages; ++page) {
        // TIFFSetField takes its values untyped, so the casts here and below give each tag exactly
        // the width it expects.
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(kTiffW));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(kTiffH));
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(s.samples));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(s.bits));
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                     s.samples >= 3 ? PHOTOMETRIC_RGB : s.whiteIsZero ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
        // The quality belongs to the JPEG codec and is known to libtiff only once that compression
        // has been chosen.
        if (s.compression == COMPRESSION_JPEG) TIFFSetField(t, TIFFTAG_JPEGQUALITY, 100);
        // Declares the additional channel as alpha; a reader could not otherwise know what the
        // second or fourth sample means.
        if (s.samples == 4 || s.samples == 2) {
            const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
        }
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 600.0f);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, 600.0f);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        const int bytes = s.bits / 8;
        // Writes one pixel at `to`, in the machine's byte order, which libtiff also uses for the
        // new file. Alpha is 255 throughout. On each later page the pattern moves 5 columns along,
        // so two pages cannot be mistaken for each other.
        auto put = [&](uint8_t* to, int x, int y) {
            for (int c = 0; c < s.samples; ++c) {
                // Each page its own picture: the next one moved along.
                const uint8_t v =
                    c == 3 || (s.samples == 2 && c == 1) ? 255 : TiffSample(x + 5 * page, y, s.samples >= 3 ? c : 0);
                if (bytes == 2) {
                    // 0x12 becomes 0x125A. A reader that keeps the top byte gives 0x12 again; one
                    // that takes the low byte gives 0x5A everywhere.
                    const uint16_t wide = uint16_t(v << 8 | 0x5A);  // the low byte must not matter
                    std::memcpy(to + size_t(c) * 2, &wide, 2);
                } else {
                    to[c] = v;
                }
            }
        };
        const size_t pixel = size_t(s.samples) * bytes;
        if (s.tiled) {
            TIFFSetField(t, TIFFTAG_TILEWIDTH, uint32_t(32));
            TIFFSetField(t, TIFFTAG_TILELENGTH, uint32_t(32));
            std::vector<uint8_t> tile(32 * 32 * pixel);
            // Tiles start at 0, 32 and 64 in both directions, nine in all. The last column covers
            // 64 to 95, but the picture ends at 82.
            for (int ty = 0; ty < kTiffH; ty += 32)
                for (int tx = 0; tx < kTiffW; tx += 32) {
                    // Tiles are stored whole, so the part outside the picture is cleared; it would
                    // otherwise repeat the tile before.
                    std::fill(tile.begin(), tile.end(), 0);
                    for (int y = 0; y < 32; ++y)
                        for (int x = 0; x < 32; ++x)
                            if (tx + x < kTiffW && ty + y < kTiffH) put(&tile[(size_t(y) * 32 + x) * pixel], tx + x, ty + y);
                    ASSERT_GE(TIFFWriteTile(t, tile.data(), uint32_t(tx), uint32_t(ty), 0, 0), 0);
                }
        } else {
            // 70 rows make four full strips and one of 6 rows. JPEG strips also need a multiple of
            // 8 here, which 16 is.
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(16));
            std::vector<uint8_t> row(size_t(kTiffW) * pixel);
            for (int y = 0; y < kTiffH; ++y) {
                for (int x = 0; x < kTiffW; ++x) put(&row[size_t(x) * pixel], x, y);
                ASSERT_GE(TIFFWriteScanline(t, row.data(), uint32_t(y), 0), 0);
            }
        }
        // Closes this page; the fields set in the next round go into a new directory.
        TIFFWriteDirectory(t);
    }
    TIFFClose(t);
}

}  // namespace

// Archive scans: every layout, depth, compression and organisation read to
// the picture's pixels (16 bits to their top byte; JPEG-compressed within
// its loss), with the resolution; each page of a file of several; damaged
// files refused with a reason.
TEST(TiffRead, EveryLayoutGivesThePicture) {
    ScratchDir dir;
    const TiffSpec specs[] = {
        {"8-bit RGB, uncompressed strips", 3, 8, COMPRESSION_NONE, false},
        {"8-bit RGB, LZW tiles", 3, 8, COMPRESSION_LZW, true},
        {"8-bit RGBA, Deflate strips", 4, 8, COMPRESSION_ADOBE_DEFLATE, false},
        {"8-bit grey, PackBits strips", 1, 8, COMPRESSION_PACKBITS, false},
        {"16-bit RGB, LZW strips", 3, 16, COMPRESSION_LZW, false},
        {"16-bit grey, Deflate tiles", 1, 16, COMPRESSION_ADOBE_DEFLATE, true},
        {"8-bit RGB, JPEG strips", 3, 8, COMPRESSION_JPEG, false},
        {"8-bit grey stored white-is-zero, LZW strips", 1, 8, COMPRESSION_LZW, false, 1, true},
    };
    for (const TiffSpec& s : specs) {
        SCOPED_TRACE(s.name);
        const std::string path = dir / "scan.tif";
        WriteTiffFile(path, s);
        std::string why;
        platform::ImageMetadata meta;
        const PixelBufferPtr scan = platform::ReadTiff(path, &why, nullptr, &meta);
        ASSERT_TRUE(scan) << why;
        EXPECT_EQ(scan->width, kTiffW);
        EXPECT_EQ(scan->height, kTiffH);
        EXPECT_EQ(scan->layout, s.samples >= 3 ? Layout::Rgb : Layout::Grey);
        EXPECT_EQ(meta.dpiX, 600);
        // JPEG may be off by up to 12 in a channel; every other compression has to give the exact
        // value.
        const int tolerance = s.compression == COMPRESSION_JPEG ? 12 : 0;
        int wrong = 0;
        for (int y = 0; y < kTiffH; ++y)
            for (int x = 0; x < kTiffW; ++x) {
                const uint32_t p = platform::ReadArgb(*scan, x, y);
                for (int c = 0; c < 3; ++c) {
                    const int stored = TiffSample(x, y, s.samples >= 3 ? c : 0);
                    // With 0 as white the reader has to turn the greys round: a stored 40 must
                    // read as 215.
                    const int want = s.whiteIsZero ? 255 - stored : stored;
                    const int got = int(p >> (16 - 8 * c) & 255);
                    // The counter is touched only for a sample outside the tolerance, so the first
                    // is reported with its place and the rest are just counted.
                    if (std::abs(got - want) > tolerance && wrong++ == 0) ADD_FAILURE() << "at " << x << "," << y << ": " << got << " for " << want;
                }
            }
        EXPECT_EQ(wrong, 0);
    }
    // Two pages are two scans: each read on its own, the file saying how
    // many it has; a page past the last is refused.
    WriteTiffFile(dir / "pages.tif", TiffSpec{"two pages", 3, 8, COMPRESSION_NONE, false, 2});
    std::string why;
    for (int page = 1; page <= 2; ++page) {
        platform::ImageMetadata meta;
        // Pages are counted from 1, while the writer's own loop counts from 0; hence the page - 1
        // in the expected values.
        const PixelBufferPtr read = platform::ReadTiff(dir / "pages.tif", &why, nullptr, &meta, page);
        ASSERT_TRUE(read) << why;
        EXPECT_EQ(meta.pages, 2);
        // The first pixel, one inside and the last. At 0,0 the red value is 0 on page 1 and 35 on
        // page 2, from the shift of 5 columns times 7.
        for (const auto& [x, y] : {std::pair<int, int>{0, 0}, {40, 33}, {82, 69}})
            EXPECT_EQ(platform::ReadArgb(*read, x, y) & 0xFFFFFF,
                      uint32_t(TiffSample(x + 5 * (page - 1), y, 0)) << 16 | uint32_t(TiffSample(x + 5 * (page - 1), y, 1)) << 8 |
                          TiffSample(x + 5 * (page - 1), y, 2))
                << "page " << page << " at " << x << "," << y;
    }
    EXPECT_FALSE(platform::ReadTiff(dir / "pages.tif", &why, nullptr, nullptr, 3));
    EXPECT_EQ(why, "it has no page 3");
    // Cut off halfway, or nothing but a header claiming a huge picture.
    const std::string whole = ReadWholeFile(dir / "scan.tif");
    WriteWholeFile(dir / "cut.tif", whole.substr(0, whole.size() / 2));
    why.clear();
    EXPECT_FALSE(platform::ReadTiff(dir / "cut.tif", &why));
    EXPECT_FALSE(why.empty());
    {
        // A small file whose header is made to claim 60000 × 60000 pixels.
        WriteTiffFile(dir / "small.tif", TiffSpec{"small", 3, 8, COMPRESSION_ADOBE_DEFLATE, false});
        std::string bytes = ReadWholeFile(dir / "small.tif");
        // "II" marks little-endian numbers. The copies below read them in the machine's own order,
        // so the test stops here on a machine where the two differ.
        ASSERT_EQ(bytes.substr(0, 2), "II");
        // The four bytes at offset 4 say where the first directory begins.
        uint32_t ifd = 0;
        std::memcpy(&ifd, &bytes[4], 4);
        uint16_t entries = 0;
        std::memcpy(&entries, &bytes[ifd], 2);
        for (uint16_t e = 0; e < entries; ++e) {
            // After the 2-byte count the entries follow at 12 bytes each: tag, type, a 4-byte
            // count, then the value at offset 8.
            char* entry = &bytes[ifd + 2 + size_t(e) * 12];
            uint16_t tag = 0, type = 0;
            std::memcpy(&tag, entry, 2);
            std::memcpy(&type, entry + 2, 2);
            if (tag != TIFFTAG_IMAGEWIDTH && tag != TIFFTAG_IMAGELENGTH) continue;
            // Width and height may be stored as 16 or 32 bits. The new value is written in the
            // width the entry declares, and 60000 fits both.
            if (type == TIFF_SHORT) {
                const uint16_t v = 60000;
                std::memcpy(entry + 8, &v, 2);
            } else {
                const uint32_t v = 60000;
                std::memcpy(entry + 8, &v, 4);
            }
        }
        WriteWholeFile(dir / "bomb.tif", bytes);
    }
    // A blank page coded as a fax (a bit a row) packs far tighter than
    // Deflate could: it is no bomb.
    {
        TIFF* t = TIFFOpen((dir / "fax.tif").c_str(), "w");
        ASSERT_TRUE(t);
        constexpr uint32_t side = 3000;
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, side);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, side);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(1));
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, side);
        // 3000 / 8 = 375 bytes a row with no bits over. Zero bits are white here, because the file
        // is declared as white-is-zero.
        std::vector<uint8_t> row(side / 8, 0);
        for (uint32_t y = 0; y < side; ++y) ASSERT_GE(TIFFWriteScanline(t, row.data(), y, 0), 0);
        TIFFClose(t);
        // 3000 * 3000 / 8 is 1,125,000 bytes, and over 1040 that leaves 1081. Deflate reaches
        // about 1032 to 1 at best, so a smaller file shows that a size check built on Deflate's
        // limit alone would turn this page away.
        ASSERT_LT(ReadWholeFile(dir / "fax.tif").size(), size_t(side) * side / 8 / 1040) << "the case needs a tight file";
        why.clear();
        const PixelBufferPtr fax = platform::ReadTiff(dir / "fax.tif", &why);
        ASSERT_TRUE(fax) << why;
        EXPECT_EQ(fax->layout, Layout::Grey);
        // The middle of the page must be white: the bits were 0, so this also checks that they
        // were turned round.
        EXPECT_EQ(platform::ReadArgb(*fax, 1500, 1500) & 0xFFFFFF, 0xFFFFFFu);
    }
    why.clear();
    EXPECT_FALSE(platform::ReadTiff(dir / "bomb.tif", &why));
    EXPECT_NE(why.find("60000 x 60000"), std::string::npos) << why;

    // A refused file needs no memory set aside.
    EXPECT_EQ(platform::DecodedBytes(dir / "bomb.tif"), 0u);
    // The same file with its true header: 83 * 70 pixels of 3 bytes, 17430 in all.
    EXPECT_EQ(platform::DecodedBytes(dir / "small.tif"), uint64_t(kTiffW) * kTiffH * 3);
}
