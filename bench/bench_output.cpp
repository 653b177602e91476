// Photo output on a 600-dpi page (4960 × 7016 RGB) with four photos that
// together cover half of it, one in each orientation:
//   BM_CutAndWritePhotos  the slot walk of the extraction: cut each box into
//                         the photo buffer and write it as a quality-100 JPEG
//                         into Output/ (status screens drawn, no window open;
//                         the flush to disk left out, as in the floor)
//   BM_CutAndWritePhotosInlineCut  the same with each turned photo cut before
//                         it is written rather than beside the encoder
//   BM_LibjpegFloor       libjpeg alone compressing the same four photos,
//                         ready as RGB rows, at quality 100 (4:2:0, baseline)
//                         into memory
//   BM_CutOnly            the cut alone, and
//   BM_WriteJpegOnly      the writer alone on the four cut photos, for the
//                         breakdown
// Before the benchmarks it measures the peak resident memory of handling one
// scan (decode, preview, extraction, filing) and prints it beside the budget,
// then prints the ratio of the first two medians beside its goal.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/screen.h"
#include "app/status.h"
#include "bench/interleave.h"
#include "output/output.h"
#include "platform/codecs.h"
#include "platform/pixels.h"
#include "platform/system.h"
#include "platform/window.h"
#include "tools/jpeg_encode.h"
#include "tools/scan_maker.h"

namespace {

constexpr int kWidth = 4960, kHeight = 7016;

struct Box {
    int l, t, r, b, o;
};

// The boxes region growing gives these photos: each side on the first line
// outside the photo.
std::vector<Box> Boxes() {
    std::vector<Box> boxes;
    int o = 1;
    for (const scanmaker::Photo& p : scanmaker::FourPhotos(kWidth, kHeight))
        boxes.push_back({p.left - 1, p.top - 1, p.left + p.width, p.top + p.height, o++});
    return boxes;
}

std::vector<PhotoBox> PhotoBoxes() {
    std::vector<PhotoBox> boxes;
    for (const Box& box : Boxes()) boxes.push_back(PhotoBox{box.l, box.t, box.r, box.b, box.o});
    return boxes;
}

std::string g_folder;  // the run's scratch folder, current while benchmarks run

void MakeFolders() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "scancut-bench-XXXXXX").string();
    if (!mkdtemp(&tmpl[0])) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    g_folder = tmpl;
    for (const char* f : {"Input", "Output", "Used"}) std::filesystem::create_directory(g_folder + "/" + f);
    std::filesystem::current_path(g_folder);
}

long PeakKiB() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One scan the way the program handles it: decoded from Input/, previewed,
// cut, written and filed, with the window open. The peak is taken after the
// scan file was made, by resetting the process's high-water mark.
void MeasurePeakMemory() {
    platform::OpenWindow(1280, 768, 0, 60, 0);
    {
        platform::PixelBufferPtr page =
            scanmaker::MakeScan(kWidth, kHeight, platform::Layout::Rgb, scanmaker::FourPhotos(kWidth, kHeight));
        std::string why;
        if (!page || !platform::WriteJpeg(*page, "Input/page.jpg", 90, &why)) {
            std::fprintf(stderr, "cannot make the test scan: %s\n", why.c_str());
            std::exit(1);
        }
    }
    platform::ReclaimMemory();
    const long before = PeakKiB();
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5" << std::flush;
    const bool wasReset = bool(reset);
    const long start = PeakKiB();

    std::string why;
    platform::PixelBufferPtr scan = platform::ReadJpeg("Input/page.jpg", &why);
    if (!scan) {
        std::fprintf(stderr, "cannot read the test scan: %s\n", why.c_str());
        std::exit(1);
    }
    int pw = 0, ph = 0;
    PreviewSize(scan->width, scan->height, &pw, &ph);
    platform::ImagePtr preview;
    if (platform::PixelBufferPtr resized = platform::ResizeBilinear(*scan, pw, ph))
        preview = platform::CreateImage(*resized);
    WindowStatus status;
    ExtractPhotos(std::move(scan), PhotoBoxes(), ScanSource{"page.jpg", "page", {}, {}}, platform::WorkFolders(), status);
    preview.reset();
    const long peak = PeakKiB();

    long largest = 0;
    for (const Box& box : Boxes()) largest = std::max<long>(largest, long(box.r - box.l) * (box.b - box.t));
    const double mib = 1024.0 * 1024.0;
    const double scanMiB = double(kWidth) * kHeight * 3 / mib, previewMiB = double(pw) * ph * 4 / mib;
    const double photo = double(largest) * 4 / mib, rgb = double(largest) * 3 / mib;
    // Two photos: the next one is cut and encoded while this one is.
    const double budget = scanMiB + previewMiB + 2 * photo + rgb + 48;
    std::printf("peak memory, one 600-dpi scan: %.1f MiB (resident at the start %.1f MiB%s)\n",
                peak / 1024.0, start / 1024.0,
                wasReset ? "" : "; high-water mark could not be reset, it includes making the scan file");
    std::printf("budget: scan %.1f + preview %.1f + two photos 2 x %.1f + RGB copy %.1f + 48 = %.1f MiB -> %s\n",
                scanMiB, previewMiB, photo, rgb, budget, peak / 1024.0 <= budget ? "within" : "OVER");
    if (!wasReset) std::printf("(peak before the reset attempt: %.1f MiB)\n", before / 1024.0);
    platform::CloseWindow();
}

// Shared by the benchmarks: the page, and its four photos upright as RGB rows.
struct Page {
    platform::PixelBufferPtr scan;
    std::vector<platform::PixelBufferPtr> rgba, rgb;
};

Page& ThePage() {
    static Page page = [] {
        Page p;
        p.scan = scanmaker::MakeScan(kWidth, kHeight, platform::Layout::Rgb,
                                     scanmaker::FourPhotos(kWidth, kHeight));
        for (const Box& box : Boxes()) {
            p.rgba.push_back(CutPhoto(*p.scan, box.l, box.t, box.r, box.b, box.o));
            p.rgb.push_back(platform::RgbCopy(*p.rgba.back()));
        }
        return p;
    }();
    return page;
}

// Photos are written under new names, as for every new scan: replacing an
// existing file makes ext4 start writing the new one out at the rename
// (about 3 ms a photo here), which the program meets only when a name is
// used again.
void ClearOutput() {
    for (const auto& e : std::filesystem::directory_iterator("Output")) std::filesystem::remove(e.path());
}

// The flush of the photos to disk, which the durable order asks for before
// the scan is filed, is left out here as in the floor (bench_pipeline has it).
void CutAndWrite(benchmark::State& state, bool cutBeside, bool encodeAhead = true) {
    const Page& page = ThePage();
    const std::vector<PhotoBox> boxes = PhotoBoxes();
    platform::QuietStatus status;
    ExtractOptions options;
    options.durable = false;
    options.cutBeside = cutBeside;
    options.encodeAhead = encodeAhead;
    int photos = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ClearOutput();
        state.ResumeTiming();
        photos = CutAndWritePhotos(*page.scan, boxes, "page", platform::WorkFolders(), status, options);
    }
    if (photos != 4 || !std::filesystem::exists("Output/page_04.jpg")) state.SkipWithError("photos not written");
}

void BM_CutAndWritePhotos(benchmark::State& state) { CutAndWrite(state, true); }
// The same with each turned photo cut before it is written, not beside.
void BM_CutAndWritePhotosInlineCut(benchmark::State& state) { CutAndWrite(state, false); }
// The same with the photos encoded one at a time, as with every core busy.
void BM_CutAndWritePhotosOneAtATime(benchmark::State& state) { CutAndWrite(state, true, false); }

// A destination buffer big enough for any of the four, reused, so the floor
// counts libjpeg's work only.
void BM_LibjpegFloor(benchmark::State& state) {
    const Page& page = ThePage();
    scanmaker::JpegOut out;
    out.bytes.resize(size_t(64) << 20);
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const platform::PixelBufferPtr& rgb : page.rgb) {
            scanmaker::CompressJpeg(rgb->data, rgb->width, rgb->height, 3, rgb->stride, 100, false, &out);
            const size_t size = out.size;
            bytes += size;
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["MB"] = double(bytes) / 1e6;
}

void BM_CutOnly(benchmark::State& state) {
    const Page& page = ThePage();
    for (auto _ : state)
        for (const Box& box : Boxes()) {
            platform::PixelBufferPtr photo = CutPhoto(*page.scan, box.l, box.t, box.r, box.b, box.o);
            benchmark::DoNotOptimize(photo->data);
        }
}

void BM_WriteJpegOnly(benchmark::State& state) {
    const Page& page = ThePage();
    bool written = true;
    for (auto _ : state) {
        state.PauseTiming();
        ClearOutput();
        state.ResumeTiming();
        for (size_t i = 0; i < page.rgba.size(); ++i) {
            std::string why;
            written &= platform::WriteJpeg(*page.rgba[i], PhotoFileName("page", int(i) + 1, 0), 100, &why);
        }
    }
    if (!written) state.SkipWithError("photos not written");
}

BENCHMARK(BM_CutAndWritePhotos)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_CutAndWritePhotosInlineCut)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_CutAndWritePhotosOneAtATime)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_LibjpegFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_CutOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_WriteJpegOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

// Keeps the medians so that the ratio can be printed at the end.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians, cpuMedians;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.aggregate_name == "median") {
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
                cpuMedians[run.run_name.function_name] = run.GetAdjustedCPUTime();
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    const std::vector<char*> args = bench::Interleaved(argc, argv);
    benchmark::Initialize(&argc, argv);
    MakeFolders();
    MeasurePeakMemory();
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto write = reporter.medians.find("BM_CutAndWritePhotos");
    const auto floor = reporter.medians.find("BM_LibjpegFloor");
    if (write != reporter.medians.end() && floor != reporter.medians.end()) {
        std::printf("cut and write / libjpeg floor = %.3f (goal at most 1.15)\n", write->second / floor->second);
        const auto inlineCut = reporter.medians.find("BM_CutAndWritePhotosInlineCut");
        if (inlineCut != reporter.medians.end())
            std::printf("the same with the turned photos cut before they are written: %.3f\n",
                        inlineCut->second / floor->second);
        const auto oneAtATime = reporter.medians.find("BM_CutAndWritePhotosOneAtATime");
        if (oneAtATime != reporter.medians.end())
            std::printf("the same with the photos encoded one at a time: %.3f\n", oneAtATime->second / floor->second);
        // The cut, the next photo and the file writes run beside the encoder:
        // the processor time of all threads shows the work done, the ratios
        // above the wait.
        const double cpuFloor = reporter.cpuMedians["BM_LibjpegFloor"];
        std::printf("in processor time, all threads: %.3f, one at a time %.3f\n",
                    reporter.cpuMedians["BM_CutAndWritePhotos"] / cpuFloor,
                    reporter.cpuMedians["BM_CutAndWritePhotosOneAtATime"] / cpuFloor);
    }
    std::filesystem::current_path("/");
    std::error_code ec;
    std::filesystem::remove_all(g_folder, ec);
    benchmark::Shutdown();
    return 0;
}
