// The grid search and the full search on full-size scans, against the decode
// of the same page from a JPEG measured in the same run.
//
//   BM_GridSearch/300dpi      four photos on a 2480 × 3508 RGB page
//   BM_GridSearch/600dpi      four photos on a 4960 × 7016 RGB page
//   BM_GridSearch/600dpi_all  the same page with a background colour far from
//                             every pixel: the first seed grows to the whole
//                             page, the slowest growth there is
//   BM_FullSearch/300dpi, /600dpi
//                             the page's shading measured, the content map,
//                             growth from each part, the splits and the
//                             left-over check
//   BM_Judge/600dpi           the unattended mode's whole judgement of the
//                             page: the search and every check of each box
//   BM_JpegDecode/600dpi      libjpeg decoding that page from a quality-90
//                             JPEG in memory, one scan line at a time, into a
//                             reused buffer
//
// No window is open, so the status screens cost nothing. Each grid search
// is checked for the boxes it must find; a wrong result fails the run. After
// the runs the ratios to the decode are printed (goals: four photos at
// 600 dpi <= 0.25 for either search, the whole-page case <= 1, the search
// with the whole judgement <= 0.5).
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/status.h"
#include "batch/judge.h"
#include "detect/detect.h"
#include "detect/regions.h"
#include "detect/search.h"
#include "tools/jpeg_encode.h"
#include "tools/scan_maker.h"

namespace {

struct Page {
    int width, height;
};
constexpr Page Page300{2480, 3508}, Page600{4960, 7016};

// The generator's background is 238, 236, 230. Against 100, 255, 0 every
// pixel is far off: background pixels in red, photo pixels (channels at most
// 190) in green.
constexpr int FarR = 100, FarG = 255, FarB = 0;

platform::PixelBufferPtr& CachedScan(const Page& page) {
    static std::map<int, platform::PixelBufferPtr> scans;
    platform::PixelBufferPtr& scan = scans[page.width];
    if (!scan) {
        scan = scanmaker::MakeScan(page.width, page.height, platform::Layout::Rgb,
                                   scanmaker::FourPhotos(page.width, page.height));
        if (!scan) {
            std::fprintf(stderr, "cannot allocate a %d x %d scan\n", page.width, page.height);
            std::exit(1);
        }
    }
    return scan;
}

std::vector<int> UsedSlots(const RegionTable& regions) {
    std::vector<int> used;
    for (int j = 0; j < RegionSlots; ++j)
        if (regions.SlotUsed(j)) used.push_back(j);
    return used;
}

// Every photo has exactly one box around it, fitted to it.
bool Fits(const GrownBox& box, const scanmaker::Photo& p) {
    return box.left == p.left && box.top == p.top && box.right == p.left + p.width && box.bottom == p.top + p.height;
}

std::string FourPhotosFound(const Page& page, const RegionTable& regions) {
    const auto photos = scanmaker::FourPhotos(page.width, page.height);
    const std::vector<int> used = UsedSlots(regions);
    if (used.size() != photos.size()) return std::to_string(used.size()) + " boxes instead of 4";
    for (const auto& p : photos) {
        int matches = 0;
        for (int slot : used)
            matches += Fits(GrownBox{regions[slot].left, regions[slot].top, regions[slot].right, regions[slot].bottom}, p);
        if (matches != 1) return "no box fits the photo at " + std::to_string(p.left) + "," + std::to_string(p.top);
    }
    return "";
}

std::string WholePageFound(const Page& page, const RegionTable& regions) {
    const Box& b = regions[50];
    if (UsedSlots(regions) != std::vector<int>{50} || b.left != 0 || b.top != 0 || b.right != page.width ||
        b.bottom != page.height)
        return "the whole page is not one box in slot 50";
    return "";
}

void BM_GridSearch(benchmark::State& state, Page page, bool whole) {
    const platform::PixelBuffer& scan = *CachedScan(page);
    const Background background = whole ? Background{FarR, FarG, FarB} : Background{238, 236, 230};
    RegionTable regions;
    platform::QuietStatus status;
    for (auto _ : state) GridSearch(scan, background, regions, status);
    const std::string wrong = whole ? WholePageFound(page, regions) : FourPhotosFound(page, regions);
    if (!wrong.empty()) state.SkipWithError(wrong.c_str());
    state.counters["megapixels"] = double(page.width) * page.height / 1e6;
}

void BM_FullSearch(benchmark::State& state, Page page, int dpi) {
    const platform::PixelBuffer& scan = *CachedScan(page);
    RegionTable regions;
    platform::QuietStatus status;
    for (auto _ : state) {
        const PageModel model = EstimatePage(scan, Background{238, 236, 230});
        const SearchOutcome outcome = FullSearch(scan, model, dpi, regions, status);
        benchmark::DoNotOptimize(outcome.leftOver.data());
    }
    const std::string wrong = FourPhotosFound(page, regions);
    if (!wrong.empty()) state.SkipWithError(wrong.c_str());
}

void BM_Judge(benchmark::State& state, Page page, int dpi) {
    const platform::PixelBuffer& scan = *CachedScan(page);
    VerdictInput in;
    in.dpi = dpi;
    size_t concerns = 0, boxes = 0;
    for (auto _ : state) {
        const ScanVerdict v = JudgeScan(scan, in);
        concerns = v.concerns.size(), boxes = v.boxes.size();
    }
    if (concerns || boxes != 4) state.SkipWithError("the page is not judged done with four photos");
}

// ---------------------------------------------------------------------------
// JPEG decode of the same page
// ---------------------------------------------------------------------------


void BM_JpegDecode(benchmark::State& state, Page page) {
    static const std::vector<unsigned char> jpeg = scanmaker::EncodeJpeg(*CachedScan(page), 90);
    static std::vector<unsigned char> out;
    scanmaker::DecodeJpeg(jpeg.data(), jpeg.size(), &out);  // the buffer exists before timing, as a reused one would
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = scanmaker::DecodeJpeg(jpeg.data(), jpeg.size(), &out);
        benchmark::DoNotOptimize(out.data());
    }
    if (bytes != size_t(page.width) * page.height * 3) state.SkipWithError("unexpected decoded size");
    state.counters["jpeg_MB"] = double(jpeg.size()) / 1e6;
}

// ---------------------------------------------------------------------------
// Reporting
// ---------------------------------------------------------------------------

// Real time per benchmark in ms: the median when repetitions were asked
// for, else the single run's mean.
std::map<std::string, double> g_ms, g_median_ms;

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                g_median_ms[r.run_name.function_name] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                g_ms[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

void PrintRatios() {
    for (const auto& [name, ms] : g_median_ms) g_ms[name] = ms;
    const auto decode = g_ms.find("BM_JpegDecode/600dpi");
    if (decode == g_ms.end()) return;
    std::printf("\nJPEG decode of the 600 dpi page: %.2f ms\n", decode->second);
    const struct {
        const char* name;
        double goal;
    } rows[] = {{"BM_GridSearch/300dpi", 0},     {"BM_GridSearch/600dpi", 0.25}, {"BM_GridSearch/600dpi_all", 1.0},
                {"BM_FullSearch/300dpi", 0},     {"BM_FullSearch/600dpi", 0.25}, {"BM_Judge/300dpi", 0},
                {"BM_Judge/600dpi", 0.5}};
    for (const auto& row : rows) {
        const auto it = g_ms.find(row.name);
        if (it == g_ms.end()) continue;
        const double ratio = it->second / decode->second;
        std::printf("%-26s %9.3f ms  %6.3f of the decode", row.name, it->second, ratio);
        if (row.goal > 0) std::printf("  (goal <= %.2f: %s)", row.goal, ratio <= row.goal ? "met" : "MISSED");
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("BM_GridSearch/300dpi", BM_GridSearch, Page300, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_GridSearch/600dpi", BM_GridSearch, Page600, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_GridSearch/600dpi_all", BM_GridSearch, Page600, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_FullSearch/300dpi", BM_FullSearch, Page300, 300)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_FullSearch/600dpi", BM_FullSearch, Page600, 600)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Judge/300dpi", BM_Judge, Page300, 300)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Judge/600dpi", BM_Judge, Page600, 600)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_JpegDecode/600dpi", BM_JpegDecode, Page600)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintRatios();
    return 0;
}
