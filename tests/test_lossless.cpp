// Lossless cuts: every pixel of a photo cut from a JPEG scan's compressed
// data is the scan's own decoded pixel at the same place, in each
// orientation, for full and halved colour, on and off the block grid and at
// the scan's edges; the box is widened by less than a block; what cannot be
// cut exactly says why.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <turbojpeg.h>

#include <cstdio>

#include <string>
#include <vector>

#include "output/output.h"
#include "platform/codecs.h"
#include "platform/lossless.h"
#include "tests/support.h"
#include "tools/jpeg_encode.h"
#include "tools/scan_maker.h"

using testing_support::ReadWholeFile;
using testing_support::WriteWholeFile;

namespace {

// A scan whose every region differs from every other, as JPEG.
std::string ScanJpeg(const testing_support::ScratchDir& dir, const std::string& name, int w, int h, bool fullChroma,
                     bool progressive = false) {
    const auto scan = scanmaker::MakeScan(w, h, platform::Layout::Rgb, {{20, 24, w / 2, h / 2, 5}, {w / 2 + 10, h / 3, w / 3, h / 2, 6}});
    scanmaker::JpegOut out;
    out.bytes.resize(size_t(w) * h * 3);
    scanmaker::CompressJpeg(scan->data, w, h, 3, scan->stride, 92, fullChroma, &out);
    std::string bytes(reinterpret_cast<const char*>(out.bytes.data()), out.size);
    if (progressive) {
        tjhandle t = tjInitTransform();
        tjtransform x{};
        x.options = TJXOPT_PROGRESSIVE;
        unsigned char* buffer = nullptr;
        unsigned long size = 0;
        EXPECT_EQ(tjTransform(t, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 1, &buffer, &size, &x, 0), 0);
        bytes.assign(reinterpret_cast<const char*>(buffer), size);
        tjFree(buffer);
        tjDestroy(t);
    }
    const std::string path = dir / name;
    WriteWholeFile(path, bytes);
    return path;
}

platform::PixelBufferPtr Decode(const std::vector<uint8_t>& jpeg, const testing_support::ScratchDir& dir) {
    const std::string path = dir / "photo.jpg";
    WriteWholeFile(path, std::string(jpeg.begin(), jpeg.end()));
    std::string why;
    return platform::ReadJpeg(path, &why);
}

// The quantised DCT coefficients of a JPEG file, per component: blocks
// across, blocks down, and each block's 64 values in natural order.
struct Coefficients {
    struct Plane {
        int across = 0, down = 0;
        std::vector<JCOEF> values;
        const JCOEF* Block(int bx, int by) const { return &values[(size_t(by) * across + bx) * DCTSIZE2]; }
    };
    std::vector<Plane> planes;
    std::vector<int> hSamp, vSamp;
    int maxH = 1, maxV = 1;
};

Coefficients ReadCoefficients(const std::vector<uint8_t>& jpeg) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
    Coefficients c;
    c.maxH = cinfo.max_h_samp_factor, c.maxV = cinfo.max_v_samp_factor;
    for (int ci = 0; ci < cinfo.num_components; ++ci) {
        const jpeg_component_info& comp = cinfo.comp_info[ci];
        Coefficients::Plane plane;
        plane.across = int(comp.width_in_blocks), plane.down = int(comp.height_in_blocks);
        plane.values.resize(size_t(plane.across) * plane.down * DCTSIZE2);
        for (int by = 0; by < plane.down; ++by) {
            JBLOCKARRAY row = cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo), arrays[ci], JDIMENSION(by), 1, FALSE);
            for (int bx = 0; bx < plane.across; ++bx)
                std::copy(row[0][bx], row[0][bx] + DCTSIZE2, &plane.values[(size_t(by) * plane.across + bx) * DCTSIZE2]);
        }
        c.planes.push_back(std::move(plane));
        c.hSamp.push_back(comp.h_samp_factor), c.vSamp.push_back(comp.v_samp_factor);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return c;
}

// Blocks of the photo whose coefficients are not the scan's block at the
// same place turned the same way (a turn transposes a block and changes the
// sign of its odd frequencies along the flipped axis).
int BlocksNotTheScans(const Coefficients& photo, const Coefficients& scan, int l, int t, int r, int b, int turns) {
    int wrong = 0;
    for (size_t ci = 0; ci < photo.planes.size(); ++ci) {
        const Coefficients::Plane& p = photo.planes[ci];
        const Coefficients::Plane& s = scan.planes[ci];
        const int bw = 8 * scan.maxH / scan.hSamp[ci], bh = 8 * scan.maxV / scan.vSamp[ci];  // scan pixels per block
        const int l0 = l / bw, t0 = t / bh, r0 = (r + bw - 1) / bw, b0 = (b + bh - 1) / bh;
        const int across = turns % 2 ? b0 - t0 : r0 - l0, down = turns % 2 ? r0 - l0 : b0 - t0;
        for (int by = 0; by < down && by < p.down; ++by)
            for (int bx = 0; bx < across && bx < p.across; ++bx) {
                int sx = l0 + bx, sy = t0 + by;
                if (turns == 1) sx = l0 + by, sy = b0 - 1 - bx;
                if (turns == 2) sx = r0 - 1 - bx, sy = b0 - 1 - by;
                if (turns == 3) sx = r0 - 1 - by, sy = t0 + bx;
                const JCOEF* out = p.Block(bx, by);
                const JCOEF* in = s.Block(sx, sy);
                bool same = true;
                for (int v = 0; v < 8; ++v)
                    for (int u = 0; u < 8; ++u) {
                        int value = in[v * 8 + u];
                        if (turns % 2) value = in[u * 8 + v];
                        if (turns == 1 && u % 2) value = -value;
                        if (turns == 2 && (u + v) % 2) value = -value;
                        if (turns == 3 && v % 2) value = -value;
                        same = same && out[v * 8 + u] == value;
                    }
                wrong += same ? 0 : 1;
            }
    }
    return wrong;
}

// Photo pixels that differ from the scan's pixels of the box [l, r) × [t, b)
// turned clockwise by `turns` quarter turns, and the first of them.
int Differences(const platform::PixelBuffer& photo, const platform::PixelBuffer& scan, int l, int t, int r, int b,
                int turns, std::string* first, int tolerance = 0, int border = 0) {
    const bool across = turns % 2 == 1;
    const int w = across ? b - t : r - l, h = across ? r - l : b - t;
    if (photo.width != w || photo.height != h) {
        *first = "size " + std::to_string(photo.width) + "x" + std::to_string(photo.height);
        return -1;
    }
    int n = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (x < border || y < border || x >= w - border || y >= h - border) continue;
            int sx = l + x, sy = t + y;
            if (turns == 1) sx = l + y, sy = b - 1 - x;
            if (turns == 2) sx = r - 1 - x, sy = b - 1 - y;
            if (turns == 3) sx = r - 1 - y, sy = t + x;
            const uint32_t a = platform::ReadArgb(photo, x, y), c = platform::ReadArgb(scan, sx, sy);
            int most = 0;
            for (int shift = 0; shift < 24; shift += 8)
                most = std::max(most, std::abs(int((a >> shift) & 0xFF) - int((c >> shift) & 0xFF)));
            if (most > tolerance && n++ == 0) *first = "at " + std::to_string(x) + "," + std::to_string(y);
        }
    return n;
}

TEST(Lossless, EveryPixelIsTheScansOwnInEachOrientation) {
    testing_support::ScratchDir dir;
    struct Box {
        const char* name;
        int left, top, right, bottom;
    };
    // The scan is 1000 × 750: its right and bottom edges are not on the grid
    // of 16-pixel blocks (1000 = 62.5 × 16, 750 = 46.9 × 16).
    const Box boxes[] = {
        {"on the grid", 64, 48, 320, 304},
        {"off the grid", 70, 53, 331, 299},
        {"at the right and bottom edges", 700, 500, 1000, 750},
    };
    for (const bool full : {true, false})
        for (const bool progressive : {false, true}) {
            const std::string scanPath =
                ScanJpeg(dir, std::string("scan") + (full ? "444" : "420") + (progressive ? "p" : "") + ".jpg", 1000, 750,
                         full, progressive);
            std::string why;
            const platform::PixelBufferPtr scan = platform::ReadJpeg(scanPath, &why);
            ASSERT_TRUE(scan) << why;
            platform::LosslessSource source;
            ASSERT_TRUE(platform::OpenLosslessSource(scanPath, {}, &source, &why)) << why;
            EXPECT_EQ(source.blockW, full ? 8 : 16);
            EXPECT_EQ(source.blockH, full ? 8 : 16);
            const Coefficients scanCoefficients = ReadCoefficients(source.bytes);
            for (const Box& b : boxes)
                for (int orientation = 1; orientation <= 4; ++orientation) {
                    SCOPED_TRACE(std::string(full ? "4:4:4" : "4:2:0") + (progressive ? " progressive, " : ", ") + b.name +
                                 ", orientation " + std::to_string(orientation));
                    platform::LosslessCut cut{b.left, b.top, b.right, b.bottom, LosslessTurns(orientation)};
                    const platform::LosslessPhoto p = platform::CutLosslessly(source, {cut}, false)[0];
                    const bool edge = b.right == 1000 && b.bottom == 750;
                    if (edge && orientation != 1) {
                        // A turn would need the partial blocks of the scan's edge.
                        EXPECT_FALSE(p.ok);
                        EXPECT_NE(p.why.find("partial block"), std::string::npos) << p.why;
                        continue;
                    }
                    ASSERT_TRUE(p.ok) << p.why;
                    // Widened outward only, by less than a block.
                    EXPECT_LE(p.left, b.left);
                    EXPECT_GT(p.left, b.left - source.blockW);
                    EXPECT_LE(p.top, b.top);
                    EXPECT_GT(p.top, b.top - source.blockH);
                    EXPECT_GE(p.right, b.right);
                    EXPECT_LT(p.right, b.right + source.blockW);
                    EXPECT_GE(p.bottom, b.bottom);
                    EXPECT_LT(p.bottom, b.bottom + source.blockH);
                    EXPECT_EQ(p.left % source.blockW, 0);
                    EXPECT_EQ(p.top % source.blockH, 0);
                    const platform::PixelBufferPtr photo = Decode(p.jpeg, dir);
                    ASSERT_TRUE(photo);
                    const int turns = LosslessTurns(orientation);
                    // The photo's compressed data are the scan's, block for block.
                    EXPECT_EQ(BlocksNotTheScans(ReadCoefficients(p.jpeg), scanCoefficients, p.left, p.top, p.right, p.bottom, turns), 0);
                    // Decoded, a photo standing as the scan does has the
                    // scan's very pixels; a turned one may differ by a level
                    // (two once turned into RGB) where the decoder's integer
                    // transform rounds rows and columns in the other order
                    // (four with halved colour, whose smooth upsampling
                    // rounds differently across and down).
                    // With halved colour the outermost ring of pixels is
                    // left out: smooth upsampling draws on colour beyond the
                    // photo's edge there, which the photo does not carry.
                    std::string first;
                    const int differences = Differences(*photo, *scan, p.left, p.top, p.right, p.bottom, turns, &first,
                                                        turns ? (full ? 2 : 4) : 0, full ? 0 : 1);
                    EXPECT_EQ(differences, 0) << first;
                }
        }
}

TEST(Lossless, WhatCannotBeCutSaysWhy) {
    testing_support::ScratchDir dir;
    std::string why;
    platform::LosslessSource source;
    // A PNG is no JPEG.
    const auto scan = testing_support::Filled(64, 64, platform::Layout::Rgb, 0xFF808080);
    ASSERT_TRUE(platform::WritePng(*scan, dir / "page.png", 1, nullptr));
    EXPECT_FALSE(platform::OpenLosslessSource(dir / "page.png", {}, &source, &why));
    EXPECT_FALSE(why.empty());
    // A scan changed since it was read.
    const std::string path = ScanJpeg(dir, "page.jpg", 320, 240, true);
    const platform::FileIdentity read = platform::IdentityOf(path);
    WriteWholeFile(path, ReadWholeFile(path) + "more");
    why.clear();
    EXPECT_FALSE(platform::OpenLosslessSource(path, read, &source, &why));
    EXPECT_NE(why.find("changed"), std::string::npos) << why;
    // A box past the scan.
    ASSERT_TRUE(platform::OpenLosslessSource(path, {}, &source, &why)) << why;
    const auto photos = platform::CutLosslessly(source, {{0, 0, 400, 100, 0}, {8, 8, 100, 100, 0}}, false);
    EXPECT_FALSE(photos[0].ok);
    EXPECT_NE(photos[0].why.find("past the scan"), std::string::npos);
    EXPECT_TRUE(photos[1].ok) << photos[1].why;
}

}  // namespace
