// Writes small seed inputs for the fuzz targets: PNG and JPEG files of each
// layout the program meets, and grow inputs with photos on a background.
#include <sys/stat.h>
#include <tiffio.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/codecs.h"
#include "tools/scan_maker.h"

namespace {

// A path that cannot be opened leaves the stream failed, so the write does nothing and the result
// is false.
bool Save(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds FOLDER\n");
        return 2;
    }
    const std::string root = argv[1];
    // The empty name comes first because mkdir makes one level at a time: the root must exist
    // before its subfolders, and its own parent must exist already. Results are ignored so that a
    // second run over existing folders goes on.
    for (const char* sub : {"", "/png", "/jpeg", "/tiff", "/grow", "/lossless"}) mkdir((root + sub).c_str(), 0777);
    int n = 0;
    for (platform::Layout layout : {platform::Layout::Grey, platform::Layout::Rgb, platform::Layout::Rgba}) {
        auto scan = scanmaker::MakeScan(48, 40, layout, {{6, 5, 30, 24, uint32_t(n + 1)}});
        const std::string tag = std::to_string(n++);
        if (!platform::WritePng(*scan, root + "/png/seed" + tag + ".png", 9, nullptr) ||
            !platform::WriteJpeg(*scan, root + "/jpeg/seed" + tag + ".jpg", 75, nullptr)) {
            std::fprintf(stderr, "make_seeds: cannot write seeds into %s\n", root.c_str());
            return 1;
        }
    }
    // TIFF inputs: grey and RGB, strips and tiles, 8 and 16 bits, each
    // compression the reader meets most, one or several pages.
    {
        struct Kind {
            const char* name;
            uint16_t samples, bits, compression;
            bool tiled;
            int pages;
        } kinds[] = {{"rgb-deflate", 3, 8, COMPRESSION_ADOBE_DEFLATE, false, 1},
                     {"grey16-lzw-tiles", 1, 16, COMPRESSION_LZW, true, 1},
                     {"rgb-packbits", 3, 8, COMPRESSION_PACKBITS, false, 1},
                     {"rgb-jpeg", 3, 8, COMPRESSION_JPEG, false, 1},
                     {"pages-grey16-deflate", 1, 16, COMPRESSION_ADOBE_DEFLATE, false, 2}};
        for (const Kind& k : kinds) {
            TIFF* t = TIFFOpen((root + "/tiff/" + k.name + ".tif").c_str(), "w");
            if (!t) return 1;
            for (int page = 0; page < k.pages; ++page) {
                // Ends the page before and begins a new one, which starts without the old page's
                // tags, so all of them are set again below. The last page is written by TIFFClose.
                if (page > 0) TIFFWriteDirectory(t);
                constexpr uint32_t w = 40, h = 24;
                TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
                TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
                TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, k.samples);
                TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, k.bits);
                TIFFSetField(t, TIFFTAG_PHOTOMETRIC, k.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
                TIFFSetField(t, TIFFTAG_COMPRESSION, k.compression);
                // Bytes per pixel: 3 for 8-bit RGB, 2 for 16-bit grey, so a 16 by 16 grey tile
                // takes 512 bytes.
                const size_t pixel = size_t(k.samples) * k.bits / 8;
                std::vector<uint8_t> data(16 * 16 * pixel);
                for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
                if (k.tiled) {
                    TIFFSetField(t, TIFFTAG_TILEWIDTH, 16u);
                    TIFFSetField(t, TIFFTAG_TILELENGTH, 16u);
                    // The 40 by 24 page takes three columns and two rows of tiles. Those at the
                    // right and bottom reach past the page, yet each write hands over a full tile.
                    for (uint32_t y = 0; y < h; y += 16)
                        for (uint32_t x = 0; x < w; x += 16) TIFFWriteTile(t, data.data(), x, y, 0, 0);
                } else {
                    // Three strips of 8 rows; the JPEG compression needs strip heights in
                    // multiples of 8.
                    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8u);
                    std::vector<uint8_t> row(w * pixel);
                    for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i * 3);
                    for (uint32_t y = 0; y < h; ++y) TIFFWriteScanline(t, row.data(), y, 0);
                }
            }
            TIFFClose(t);
        }
    }
    // Lossless inputs: a box (x, y, width - 1, height - 1 in 12 bits each)
    // and its turn (top two bits of byte 7), then a small JPEG.
    {
        auto scan = scanmaker::MakeScan(64, 48, platform::Layout::Rgb, {{6, 5, 40, 30, 9}});
        // Kept outside the lossless folder, since the bare JPEG lacks the eight leading bytes that
        // the target reads as box and turn.
        const std::string jpeg = root + "/lossless.tmp.jpg";
        if (!platform::WriteJpeg(*scan, jpeg, 80, nullptr)) return 1;
        std::string bytes;
        if (FILE* f = std::fopen(jpeg.c_str(), "rb")) {
            char b[4096];
            for (size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) bytes.append(b, n);
            std::fclose(f);
        }
        std::remove(jpeg.c_str());
        // Built from single chars because a string literal would stop at the first zero byte. The
        // box runs from (8, 8) to (40, 32), inside the 64 by 48 scan, with turn 0.
        const std::string upright = {char(8), char(0), char(8), char(0), char(31), char(0), char(23), char(0)};
        // A 16 by 16 box at (16, 16). 0x40 >> 6 gives turn 1, and the height is untouched because
        // only the low four bits of that byte belong to it.
        const std::string turned = {char(16), char(0), char(16), char(0), char(15), char(0), char(15), char(0x40)};
        if (!Save(root + "/lossless/upright", upright + bytes) || !Save(root + "/lossless/turned", turned + bytes)) return 1;
    }
    // Grow inputs: W-1, H-1, layout, seed x, y, background R, G, B, pixels.
    std::string photo = {char(79), char(59), char(1), char(40), char(30), char(238), char(236), char(230)};
    for (int i = 0; i < 64; ++i) photo += i % 8 < 5 ? char(238) : char(20);
    // 255 in both seed bytes selects the point (-100, -100); with no pixel bytes the scan is
    // filled with zeros.
    std::string beyond = {char(40), char(40), char(0), char(255), char(255), char(0), char(0), char(0)};
    // The largest scan, 96 by 96, with seed x = 96 % 97 = 96, one past the last column.
    std::string plain = {char(95), char(95), char(2), char(96), char(0), char(10), char(10), char(10)};
    return Save(root + "/grow/photo", photo) && Save(root + "/grow/beyond", beyond) && Save(root + "/grow/plain", plain)
               ? 0
               : 1;
}
