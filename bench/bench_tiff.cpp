// TIFF pages (A4 at 300 and 600 dpi, four photos covering half of each):
//   BM_Ours/<page>    the program's reader on the page file, then its
//                     writer on the four photos (8-bit Deflate with the
//                     horizontal predictor, as --format tiff writes them)
//   BM_Libtiff/<page> libtiff alone: the page read line by line into a
//                     reused buffer, the same four photos (RGB rows ready in
//                     memory) written with the same compression
// Pages: 8-bit RGB Deflate, and 16-bit RGB LZW (an archive's 48-bit master;
// both sides read its 16 bits and write 8). After the runs it prints each
// page's ratio to its floor (goal <= 1.3).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <tiffio.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/interleave.h"
#include "output/output.h"
#include "platform/codecs.h"
#include "platform/files.h"
#include "tools/scan_maker.h"

namespace {

namespace fs = std::filesystem;

// One benchmark case. Both sides get the same Page by value, so the two timings of a ratio come
// from the same file and the same four rectangles.
struct Page {
    int dpi;
    bool deep;  // 16 bits per channel, LZW; else 8 bits, Deflate
    // 300 selects 2480 x 3508; any other dpi falls through to the 600 dpi size, so a third
    // resolution needs its own numbers here and in height().
    int width() const { return dpi == 300 ? 2480 : 4960; }
    int height() const { return dpi == 300 ? 3508 : 7016; }
    // Serves as the key of PageFile's map, as the tail of the benchmark names and as the lookup
    // key for the table in main, so two pages must not share a tag. {300, true} gives
    // "300dpi/16bit_lzw".
    std::string tag() const { return std::to_string(dpi) + "dpi/" + (deep ? "16bit_lzw" : "8bit_deflate"); }
};

// Set by main before the benchmarks run, because PageFile and both benchmark functions build their
// paths from it. It ends without a slash; the users add one.
std::string g_root;

// Right and bottom are exclusive: the width is r - l and the height b - t, with no + 1.
struct Box {
    int l, t, r, b;
};

// Asks FourPhotos with the same page size as PageFile does, so the rectangles cut later are the
// ones drawn on the page.
std::vector<Box> Boxes(const Page& p) {
    std::vector<Box> boxes;
    for (const scanmaker::Photo& f : scanmaker::FourPhotos(p.width(), p.height()))
        boxes.push_back({f.left, f.top, f.left + f.width, f.top + f.height});
    return boxes;
}

// The page file, written once with libtiff.
const std::string& PageFile(const Page& p) {
    // The benchmark library calls a benchmark function several times, and both sides want the same
    // page, so the file is made on the first call for a tag and its path is returned afterwards.
    // References into a std::map survive later insertions, which lets callers hold the returned
    // one.
    static std::map<std::string, std::string> files;
    std::string& path = files[p.tag()];
    if (!path.empty()) return path;
    auto scan = scanmaker::MakeScan(p.width(), p.height(), platform::Layout::Rgb, scanmaker::FourPhotos(p.width(), p.height()));
    path = g_root + "/page" + std::to_string(p.dpi) + (p.deep ? "_16" : "_8") + ".tif";
    TIFF* t = TIFFOpen(path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(p.width()));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(p.height()));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(p.deep ? 16 : 8));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, p.deep ? COMPRESSION_LZW : COMPRESSION_ADOBE_DEFLATE);
    // The predictor tag belongs to the codec, so libtiff knows it only once the compression has
    // been set.
    TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // The default strip size is worked out from the row size and the codec, so this has to follow
    // the width, sample, depth and compression fields.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    // One row of 16-bit samples, reused for the whole page: 2480 pixels make 7440 samples. The
    // 8-bit page hands over the scan's rows directly.
    std::vector<uint16_t> deep(size_t(p.width()) * 3);
    for (int y = 0; y < p.height(); ++y) {
        const uint8_t* row = scan->Row(y);
        if (p.deep) {
            for (size_t i = 0; i < deep.size(); ++i) deep[i] = uint16_t(row[i] * 257 + (i * 7 + size_t(y)) % 200);
            TIFFWriteScanline(t, deep.data(), uint32_t(y), 0);
        } else {
            // The cast is there because TIFFWriteScanline takes a non-const pointer.
            TIFFWriteScanline(t, const_cast<uint8_t*>(row), uint32_t(y), 0);
        }
    }
    TIFFClose(t);
    return path;
}

void BM_Ours(benchmark::State& state, Page p) {
    // Fetched ahead of the timed loop, so making the page on first use does not count as reading
    // time.
    const std::string& path = PageFile(p);
    const std::vector<Box> boxes = Boxes(p);
    bool ok = true;
    for (auto _ : state) {
        std::string why;
        // The page is decoded anew in each iteration, so the time covers reading as well as
        // cutting and writing. A null result ends the loop, since CutPhoto below dereferences it.
        platform::PixelBufferPtr scan = platform::ReadTiff(path, &why);
        ok = ok && scan;
        if (!scan) break;
        // The file names depend on the photo's index alone, so each iteration replaces the four
        // files of the one before and the folder does not grow.
        for (size_t i = 0; i < boxes.size(); ++i) {
            const Box& b = boxes[i];
            platform::PixelBufferPtr photo = CutPhoto(*scan, b.l, b.t, b.r, b.b, 1);
            ok = ok && photo &&
                 platform::WriteTiff(*photo, platform::ReplacingSink(g_root + "/ours_" + std::to_string(i) + ".tif"), &why);
        }
    }
    if (!ok) state.SkipWithError("the page or a photo failed");
}

// The floor for BM_Ours: the same page file and rectangles, but the photos' rows are cut out once
// before timing, so the loop holds only libtiff's reading and writing.
void BM_Libtiff(benchmark::State& state, Page p) {
    const std::string& path = PageFile(p);
    const std::vector<Box> boxes = Boxes(p);
    // Sized for the whole decoded page, two bytes per sample when deep: the 300 dpi page takes
    // 2480 * 3508 * 3 bytes, or twice that at 16 bits. It is allocated once, which keeps
    // allocation out of the timing.
    std::vector<uint8_t> pixels(size_t(p.width()) * size_t(p.height()) * 3 * (p.deep ? 2 : 1));
    // The photos' rows ready in memory, 8 bits, as the floor of a writer.
    std::vector<std::vector<uint8_t>> photos;
    auto readPage = [&] {
        TIFF* t = TIFFOpen(path.c_str(), "r");
        const size_t line = size_t(TIFFScanlineSize(t));
        // Rows go in ascending order, as compressed strips are decoded sequentially.
        // TIFFScanlineSize gives bytes, so y * line is a byte offset for both depths.
        for (int y = 0; y < p.height(); ++y) TIFFReadScanline(t, pixels.data() + size_t(y) * line, uint32_t(y), 0);
        TIFFClose(t);
    };
    // An untimed first read that fills pixels, from which the photos are cut below.
    readPage();
    for (const Box& b : boxes) {
        std::vector<uint8_t> rgb(size_t(b.r - b.l) * size_t(b.b - b.t) * 3);
        for (int y = b.t; y < b.b; ++y)
            for (int x = b.l; x < b.r; ++x)
                for (int c = 0; c < 3; ++c) {
                    // Counts samples, not bytes, so the same index serves the 8-bit and the 16-bit
                    // view of the buffer.
                    const size_t at = (size_t(y) * size_t(p.width()) + size_t(x)) * 3 + size_t(c);
                    // The target index is relative to the box, so its top left pixel lands at 0. A
                    // deep sample keeps its high byte: 0x6464 becomes 0x64.
                    rgb[(size_t(y - b.t) * size_t(b.r - b.l) + size_t(x - b.l)) * 3 + size_t(c)] =
                        p.deep ? uint8_t(reinterpret_cast<const uint16_t*>(pixels.data())[at] >> 8) : pixels[at];
                }
        photos.push_back(std::move(rgb));
    }
    for (auto _ : state) {
        readPage();
        for (size_t i = 0; i < boxes.size(); ++i) {
            const Box& b = boxes[i];
            const int w = b.r - b.l, h = b.b - b.t;
            TIFF* t = TIFFOpen((g_root + "/floor_" + std::to_string(i) + ".tif").c_str(), "w");
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
            TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
            TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
            TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
            for (int y = 0; y < h; ++y) TIFFWriteScanline(t, photos[i].data() + size_t(y) * size_t(w) * 3, uint32_t(y), 0);
            TIFFClose(t);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string tmpl = "/var/tmp/scancut-tiff-XXXXXX";
    // Falls back to the system's temporary folder where /var/tmp does not exist. mkdtemp then
    // replaces the six X in place, so tmpl holds the real path afterwards.
    if (!fs::exists("/var/tmp")) tmpl = (fs::temp_directory_path() / "scancut-tiff-XXXXXX").string();
    if (!mkdtemp(&tmpl[0])) return 1;
    g_root = tmpl;
    const std::vector<Page> pages = {{300, false}, {600, false}, {300, true}, {600, true}};
    for (const Page& p : pages) {
        // These names must match the ones looked up for the table below. Five repetitions give the
        // median that RunInterleaved returns, and both sides report milliseconds, so the ratio
        // needs no conversion.
        benchmark::RegisterBenchmark(("BM_Libtiff/" + p.tag()).c_str(), BM_Libtiff, p)
            ->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
        benchmark::RegisterBenchmark(("BM_Ours/" + p.tag()).c_str(), BM_Ours, p)
            ->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
    }
    std::map<std::string, double> ms;
    for (const auto& [name, t] : bench::RunInterleaved(argc, argv)) ms[name] = t;
    std::printf("\n%-22s %10s %10s %7s  (goal <= 1.30)\n", "page", "ours", "libtiff", "ratio");
    for (const Page& p : pages) {
        const auto o = ms.find("BM_Ours/" + p.tag()), f = ms.find("BM_Libtiff/" + p.tag());
        // A benchmark filtered out on the command line or ended by an error has no median; its
        // page gets no row instead of a ratio with one side absent.
        if (o == ms.end() || f == ms.end()) continue;
        // Ours over libtiff: 130 ms against 100 ms prints 1.30, just at the goal.
        std::printf("%-22s %8.1f ms %8.1f ms %7.2f\n", p.tag().c_str(), o->second, f->second, o->second / f->second);
    }
    fs::remove_all(g_root);
    return 0;
}
