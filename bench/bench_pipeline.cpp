// The whole per-scan pipeline of the real program, in-process, against the
// codec floor measured in the same run with the same libraries.
//
//   BM_Pipeline/<dpi>/<format>  the two frames of the real frame loop
//       (headless window) that handle a scan: the one that takes its listing
//       entry (clean-up, read, grid search, preview) and the one of the S key
//       (extraction of the four photos with their quality-100 JPEGs, copy of
//       the scan into Used/ and its removal from Input/). The fixed pauses of
//       the status screens are excluded (the clock is replaced); everything
//       else is real, status screens included.
//   BM_Floor/<dpi>/<format>     libjpeg or libpng decoding the same file into
//       a reused buffer, plus libjpeg compressing the same four crops (RGB rows
//       ready in memory) at quality 100, 4:2:0, baseline.
//
// After the runs it prints each pipeline's ratio to its floor (goal ≤ 1.3)
// and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/frame.h"
#include "bench/interleave.h"
#include "platform/codecs.h"
#include "platform/system.h"
#include "platform/window.h"
#include "tools/jpeg_encode.h"
#include "tools/scan_maker.h"

namespace {

namespace fs = std::filesystem;

// Variants of the pipeline that show what one choice costs or gains: the
// scan's copy made in line instead of beside the photos, the photos written
// without flushing each to disk before the copy takes its name, and the
// photos encoded one at a time instead of two at once.
const char* const kModes[] = {"", "/inline_copy", "/no_photo_fsync", "/one_photo_at_a_time"};
constexpr int kModeCount = 4;

struct Job {
    int dpi;
    bool png;
    int mode = 0;  // index into kModes
    int width() const { return dpi == 300 ? 2480 : 4960; }
    int height() const { return dpi == 300 ? 3508 : 7016; }
    std::string name() const { return "page" + std::to_string(dpi) + (png ? ".png" : ".jpg"); }
};

std::string g_root;             // scratch folder, current while the pipeline runs

uint64_t g_fake_now = 0;
uint64_t FakeNow() { return g_fake_now; }
void FakeSleep(int ms) { g_fake_now += uint64_t(ms > 0 ? ms : 0); }

// The master copy of each scan file, written once.
const std::string& ScanFile(const Job& job) {
    static std::map<std::string, std::string> files;
    std::string& path = files[job.name()];
    if (path.empty()) {
        auto scan = scanmaker::MakeScan(job.width(), job.height(), platform::Layout::Rgb,
                                        scanmaker::FourPhotos(job.width(), job.height()));
        path = g_root + "/" + job.name();
        const bool ok = job.png ? platform::WritePng(*scan, path, 5, nullptr)
                                : platform::WriteJpeg(*scan, path, 90, nullptr);
        if (!ok) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            std::exit(1);
        }
    }
    return path;
}

void ClearFolder(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
}

void BM_Pipeline(benchmark::State& state, Job job) {
    const std::string& master = ScanFile(job);
    fs::current_path(g_root);
    platform::SetClockHooks({FakeNow, FakeSleep});
    Session session;
    session.BackgroundR = 238, session.BackgroundG = 236, session.BackgroundB = 230;
    session.extract.copyBeside = job.mode != 1;
    session.extract.durable = job.mode != 2;
    session.extract.encodeAhead = job.mode != 3;
    const platform::ImagePtr& Preview = session.current.Preview;
    int photos = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        ClearFolder("Input"), ClearFolder("Output"), ClearFolder("Used");
        fs::copy_file(master, "Input/" + job.name());
        StartUp(session);
        // Only the frame that takes the scan's entry (clean-up of the previous
        // entry, read, grid search, preview) and the frame of the S key count:
        // the frames of "." and ".." are paid once per folder, not per scan.
        double seconds = 0;
        for (int i = 0; i < 4 && !Preview; ++i) {
            const auto t0 = Clock::now();
            RunFrame(session);
            if (Preview) seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        }
        platform::InjectKey(83, true);
        const auto t0 = Clock::now();
        RunFrame(session);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        platform::InjectKey(83, false);
        state.SetIterationTime(seconds);
        photos = int(std::distance(fs::directory_iterator("Output"), fs::directory_iterator()));
        const bool filed = fs::exists("Used/" + job.name()) && !fs::exists("Input/" + job.name());
        if (photos != 4 || !filed) {
            state.SkipWithError("the pipeline did not write four photos and file the scan");
            break;
        }
        ShutDown(session);
    }
    platform::SetClockHooks({});
    state.counters["photos"] = photos;
}

// --- the floor: the same libraries used directly -------------------------



void DecodePng(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_read_info(png, info);
    png_set_strip_16(png);
    png_set_expand(png);
    png_read_update_info(png, info);
    const size_t stride = png_get_rowbytes(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    out.resize(stride * h);
    std::vector<png_bytep> rows(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = out.data() + stride * y;
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
}

struct Crop {
    int w, h;
    std::vector<uint8_t> rgb;
};

std::vector<Crop> Crops(const Job& job) {
    auto scan = scanmaker::MakeScan(job.width(), job.height(), platform::Layout::Rgb,
                                    scanmaker::FourPhotos(job.width(), job.height()));
    std::vector<Crop> crops;
    for (const scanmaker::Photo& p : scanmaker::FourPhotos(job.width(), job.height())) {
        Crop c{p.width + 1, p.height + 1, {}};
        c.rgb.resize(size_t(c.w) * c.h * 3);
        for (int y = 0; y < c.h; ++y)
            std::memcpy(&c.rgb[size_t(y) * c.w * 3], scan->Row(p.top - 1 + y) + size_t(p.left - 1) * 3, size_t(c.w) * 3);
        crops.push_back(std::move(c));
    }
    return crops;
}

size_t EncodeJpeg(const Crop& c) {
    scanmaker::JpegOut out;
    scanmaker::CompressJpeg(c.rgb.data(), c.w, c.h, 3, size_t(c.w) * 3, 100, false, &out);
    return out.size;
}

void BM_Floor(benchmark::State& state, Job job) {
    const std::string& path = ScanFile(job);
    std::string bytes;
    {
        FILE* f = std::fopen(path.c_str(), "rb");
        char buf[1 << 16];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
        std::fclose(f);
    }
    const std::vector<Crop> crops = Crops(job);
    // The decode's output buffer is reused, as in the floor's definition:
    // one untimed decode first, so that no repetition pays its first touch.
    std::vector<uint8_t> pixels;
    if (job.png)
        DecodePng(path, pixels);
    else
        scanmaker::DecodeJpeg(bytes.data(), bytes.size(), &pixels);
    for (auto _ : state) {
        if (job.png)
            DecodePng(path, pixels);
        else
            scanmaker::DecodeJpeg(bytes.data(), bytes.size(), &pixels);
        size_t total = 0;
        for (const Crop& c : crops) total += EncodeJpeg(c);
        benchmark::DoNotOptimize(total);
    }
}

// Keeps each benchmark's median time per iteration for the ratios printed at
// the end.

}  // namespace

int main(int argc, char** argv) {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    std::string tmpl = (fs::temp_directory_path() / "scancut-pipeline-XXXXXX").string();
    // Beside the build rather than in a RAM disk when possible, so that file
    // writes and the copy's fsync cost what they cost for a user.
    if (fs::exists("/var/tmp")) tmpl = "/var/tmp/scancut-pipeline-XXXXXX";
    if (!mkdtemp(&tmpl[0])) return 1;
    g_root = tmpl;
    for (const char* d : {"Input", "Output", "Used"}) fs::create_directory(g_root + "/" + d);

    for (int dpi : {300, 600})
        for (bool png : {false, true}) {
            const Job job{dpi, png};
            const std::string tag = std::to_string(dpi) + "dpi/" + (png ? "png" : "jpeg");
            // Short repetitions, shuffled among all the benchmarks, and their
            // medians: the pipeline and its floor see the same machine.
            benchmark::RegisterBenchmark(("BM_Floor/" + tag).c_str(), BM_Floor, job)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.4)
                ->Repetitions(7)
                ->ReportAggregatesOnly(true)
                ->UseRealTime();
            for (int mode = 0; mode < kModeCount; ++mode)
                benchmark::RegisterBenchmark(("BM_Pipeline/" + tag + kModes[mode]).c_str(), BM_Pipeline,
                                             Job{dpi, png, mode})
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(0.4)
                    ->Repetitions(7)
                    ->ReportAggregatesOnly(true)
                    ->UseManualTime();
        }
    std::map<std::string, double> g_seconds;
    for (const auto& [name, ms] : bench::RunInterleaved(argc, argv)) g_seconds[name] = ms / 1e3;

    std::printf("\n%-22s %10s %10s %7s  (goal <= 1.30)\n", "scan", "pipeline", "floor", "ratio");
    for (int dpi : {300, 600})
        for (const char* fmt : {"jpeg", "png"}) {
            const std::string tag = std::to_string(dpi) + "dpi/" + fmt;
            const auto p = g_seconds.find("BM_Pipeline/" + tag), f = g_seconds.find("BM_Floor/" + tag);
            if (p == g_seconds.end() || f == g_seconds.end()) continue;
            std::printf("%-22s %8.1f ms %8.1f ms %7.2f\n", tag.c_str(), p->second * 1e3, f->second * 1e3,
                        p->second / f->second);
        }
    std::printf("\neach variant against the pipeline as built (variant / pipeline - 1)\n");
    std::printf("%-22s %12s %15s %15s\n", "scan", "copy in line", "photos unsynced", "one at a time");
    for (int dpi : {300, 600})
        for (const char* fmt : {"jpeg", "png"}) {
            const std::string tag = std::to_string(dpi) + "dpi/" + fmt;
            const auto all = g_seconds.find("BM_Pipeline/" + tag);
            if (all == g_seconds.end()) continue;
            std::printf("%-22s", tag.c_str());
            for (int mode = 1; mode < kModeCount; ++mode) {
                const auto off = g_seconds.find("BM_Pipeline/" + tag + kModes[mode]);
                if (off == g_seconds.end()) std::printf(" %14s", "-");
                else std::printf(" %+13.1f%%", (off->second / all->second - 1) * 100);
            }
            std::printf("\n");
        }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident memory of the run: %.1f MiB\n", usage.ru_maxrss / 1024.0);
    fs::remove_all(g_root);
    return 0;
}
