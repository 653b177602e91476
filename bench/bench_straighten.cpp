// Straightening, on generated prints laid at known angles:
//
//   Accuracy (printed before the benchmarks): 48 prints, angles from 0.3 to
//       8 degrees both ways, several sizes, with and without white borders,
//       on pages with noise, dust and a lid shadow: the residual tilt, the
//       share of page colour in the photos (wedges), and the photo's area
//       against the picture's.
//   BM_WritePrint/plain       a 600-dpi print (2100 × 3000) written as a
//       quality-100 JPEG as the box lies, unturned (the program's path for an
//       upright box: the scan's rows go to the encoder in place);
//   BM_WritePrint/straighten  the same print measured, turned straight,
//       cropped and written. Goal: at most 1.3 times the plain write.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/interleave.h"
#include "detect/detect.h"
#include "output/output.h"
#include "output/straighten.h"
#include "platform/codecs.h"
#include "tools/grid_boxes.h"
#include "tools/scan_maker.h"

namespace {

const Background kPage{238, 236, 230};

PhotoBox BoxAround(const platform::PixelBuffer& scan) {
    const std::vector<PhotoBox> boxes = scanmaker::GridBoxes(scan, kPage);
    return boxes.empty() ? PhotoBox{0, 0, 0, 0, 1} : boxes.back();
}

void Accuracy() {
    std::vector<double> residuals, wedges, areas;
    int unmeasured = 0;
    for (int k = 0; k < 48; ++k) {
        const double magnitude = 0.3 + 7.7 * (k % 12) / 11.0;
        const double angle = k % 2 ? -magnitude : magnitude;
        const int w = 500 + 37 * (k % 7), h = 380 + 29 * (k % 5);
        const scanmaker::TiltedPrint print{700.0 + 9 * (k % 5), 560.0 - 7 * (k % 3), w, h, angle, uint32_t(1000 + k),
                                           k % 3 == 0 ? 16 : 0};
        auto scan = scanmaker::MakeTiltedScan(1400, 1120, platform::Layout::Rgb, {print}, {},
                                              scanmaker::PageFaults{80 + 10 * (k % 4), k % 2 == 0, {}});
        const PhotoBox box = BoxAround(*scan);
        const Tilt tilt = MeasureTilt(*scan, box.left, box.top, box.right, box.bottom, kPage.r, kPage.g, kPage.b);
        if (!tilt.measured) {
            ++unmeasured;
            continue;
        }
        residuals.push_back(std::fabs(tilt.angle - angle));
        auto photo = StraightenPrint(*scan, tilt);
        if (!photo) continue;
        wedges.push_back(scanmaker::PageShare(*photo, kPage));
        areas.push_back(double(photo->width) * photo->height / (double(w - 2 * print.margin) * (h - 2 * print.margin)));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::printf("straightening 48 prints: %d not measured\n", unmeasured);
    std::printf("  residual tilt: median %.3f, largest %.3f degrees (goals 0.1 and 0.25)\n", median(residuals),
                residuals.empty() ? 0.0 : *std::max_element(residuals.begin(), residuals.end()));
    std::printf("  page colour in the photo: largest %.3f %% (goal 0.5 %%)\n",
                wedges.empty() ? 0.0 : 100 * *std::max_element(wedges.begin(), wedges.end()));
    std::printf("  photo area against the picture's: %.1f %% to %.1f %% (goal 96 to 102 %%)\n\n",
                areas.empty() ? 0.0 : 100 * *std::min_element(areas.begin(), areas.end()),
                areas.empty() ? 0.0 : 100 * *std::max_element(areas.begin(), areas.end()));
}

struct Big {
    platform::PixelBufferPtr scan;
    PhotoBox box;
};

Big& ThePrint() {
    static Big big = [] {
        Big b;
        const scanmaker::TiltedPrint print{1300, 1750, 2100, 3000, 2.2, 71, 0};
        b.scan = scanmaker::MakeTiltedScan(2600, 3500, platform::Layout::Rgb, {print});
        b.box = BoxAround(*b.scan);
        return b;
    }();
    return big;
}

void BM_WritePrint(benchmark::State& state, bool straighten) {
    Big& big = ThePrint();
    const std::string folder = "/var/tmp/scancut-straighten-bench";
    std::filesystem::create_directories(folder + "/Output");
    platform::WorkFolders folders = platform::WorkFolders::Under(folder);
    ExtractOptions options;
    options.straighten = straighten;
    options.durable = false;
    platform::QuietStatus quiet;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(folder + "/Output");
        std::filesystem::create_directories(folder + "/Output");
        state.ResumeTiming();
        bool all = false;
        CutAndWritePhotos(*big.scan, {big.box}, "print", folders, quiet, options, nullptr, &all);
        if (!all) state.SkipWithError("not written");
    }
}

// The breakdown: measuring and turning alone, without writing.
void BM_TurnOnly(benchmark::State& state) {
    Big& big = ThePrint();
    for (auto _ : state) {
        const Tilt tilt = MeasureTilt(*big.scan, big.box.left, big.box.top, big.box.right, big.box.bottom, kPage.r,
                                      kPage.g, kPage.b);
        auto photo = StraightenPrint(*big.scan, tilt);
        benchmark::DoNotOptimize(photo);
    }
}


}  // namespace

int main(int argc, char** argv) {
    Accuracy();
    benchmark::RegisterBenchmark("BM_WritePrint/plain", BM_WritePrint, false)
        ->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
    benchmark::RegisterBenchmark("BM_WritePrint/straighten", BM_WritePrint, true)
        ->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
    benchmark::RegisterBenchmark("BM_TurnOnly", BM_TurnOnly)
        ->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
    std::map<std::string, double> g_ms = bench::RunInterleaved(argc, argv);  // milliseconds
    const double plain = g_ms["BM_WritePrint/plain"], straight = g_ms["BM_WritePrint/straighten"];
    std::printf("\nstraightened and written / written as it lies = %.2f (goal at most 1.30)\n",
                plain > 0 ? straight / plain : 0);
    std::filesystem::remove_all("/var/tmp/scancut-straighten-bench");
    return 0;
}
