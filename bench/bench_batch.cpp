// The unattended mode on folders of generated A4 pages (four photos each),
// in-process, against the codec floor of the same pages in the same run.
//
//   BM_Batch/<dpi>/jobs:<n>  RunBatch over the folder with n workers: read,
//       background estimate, full search and its checks, thumbnail, the four
//       quality-100 photos, their flush to disk, the scan's durable copy into
//       Used/ and its removal, the record; then the report. Copying the scans
//       back into Input/ between runs is not timed. One worker on two cores
//       reads its next scan while it works on this one and encodes a scan's
//       photos two at a time; .../one_core is the same worker kept to one
//       core's work (neither), which two workers are set against as well.
//   BM_Batch/<dpi>/jobs:1/lossless  the same, the photos cut from the
//       scans' compressed data (--lossless) instead of encoded again.
//   BM_Floor/<dpi>           libjpeg decoding each page into a reused buffer
//       and compressing its four crops (RGB rows ready in memory) at quality
//       100: the least any tool must do for the folder on one core.
//
// Before the benchmarks, a child process runs the 600-dpi folder with two
// workers and reports its peak resident memory (goal <= 400 MiB). After
// them it prints, per page: one worker against the floor (goal <= 1.3), and
// two workers' wall time against one worker's (goal <= 0.6), as built and
// with that worker kept to one core; the lossless run against the floor
// (goal <= 0.6), and the bytes of the photos against the scan's bytes times
// the photos' share of its area (goal <= 1.1 lossless; quality 100 beside).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "report/records.h"
#include "bench/interleave.h"
#include "platform/codecs.h"
#include "platform/system.h"
#include "tools/jpeg_encode.h"
#include "tools/scan_maker.h"

namespace {

namespace fs = std::filesystem;

constexpr int kScans = 6;

using Set = scanmaker::A4;

std::string g_root;

std::string Master(const Set& set) { return g_root + "/master" + set.name(); }

// kScans pages of the set, written once as JPEG (quality 90).
void MakeMaster(const Set& set) {
    const std::string dir = Master(set);
    if (fs::exists(dir)) return;
    fs::create_directories(dir);
    for (int k = 0; k < kScans; ++k) {
        std::vector<scanmaker::Photo> photos = scanmaker::FourPhotos(set.width(), set.height());
        for (scanmaker::Photo& p : photos) p.seed += uint32_t(100 * k);
        auto scan = scanmaker::MakeScan(set.width(), set.height(), platform::Layout::Rgb, photos);
        std::string why;
        if (!scan || !platform::WriteJpeg(*scan, dir + "/page" + std::to_string(k) + ".jpg", 90, &why)) {
            std::fprintf(stderr, "cannot make the pages: %s\n", why.c_str());
            std::exit(1);
        }
    }
}

// A fresh working folder holding the set's pages in Input/.
std::string FreshFolder(const Set& set) {
    const std::string work = g_root + "/work";
    fs::remove_all(work);
    for (const char* sub : {"/Input", "/Output", "/Used"}) fs::create_directories(work + sub);
    for (const auto& e : fs::directory_iterator(Master(set))) fs::copy_file(e.path(), work + "/Input/" + e.path().filename().string());
    return work;
}

BatchSummary RunOnce(const Set& set, int jobs) {
    BatchOptions o;
    o.folder = FreshFolder(set);
    o.jobs = jobs;
    o.progress = false;
    return RunBatch(o);
}

void BM_Batch(benchmark::State& state, Set set, int jobs, bool spareCoreUsed, bool lossless) {
    MakeMaster(set);
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        BatchOptions o;
        o.folder = FreshFolder(set);
        o.jobs = jobs;
        o.progress = false;
        o.extract.encodeAhead = spareCoreUsed;
        o.readAhead = spareCoreUsed;
        o.extract.lossless = lossless;
        const auto t0 = Clock::now();
        const BatchSummary s = RunBatch(o);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (s.done != kScans || s.photos != 4 * kScans) {
            state.SkipWithError("not every page was done with four photos");
            break;
        }
    }
}

void BM_Floor(benchmark::State& state, Set set) {
    MakeMaster(set);
    struct Page {
        std::string jpeg;
        std::vector<std::vector<uint8_t>> crops;
        std::vector<scanmaker::Photo> photos;
    };
    std::vector<Page> pages;
    for (int k = 0; k < kScans; ++k) {
        Page p;
        const std::string path = Master(set) + "/page" + std::to_string(k) + ".jpg";
        FILE* f = std::fopen(path.c_str(), "rb");
        char buffer[1 << 16];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) p.jpeg.append(buffer, n);
        std::fclose(f);
        std::string why;
        auto scan = platform::ReadJpeg(path, &why);
        p.photos = scanmaker::FourPhotos(set.width(), set.height());
        for (const scanmaker::Photo& ph : p.photos) {
            std::vector<uint8_t> rgb(size_t(ph.width) * ph.height * 3);
            for (int y = 0; y < ph.height; ++y)
                std::memcpy(&rgb[size_t(y) * ph.width * 3], scan->Row(ph.top + y) + size_t(ph.left) * 3, size_t(ph.width) * 3);
            p.crops.push_back(std::move(rgb));
        }
        pages.push_back(std::move(p));
    }
    std::vector<uint8_t> pixels(size_t(set.width()) * set.height() * 3);
    scanmaker::JpegOut out;
    out.bytes.resize(size_t(64) << 20);
    for (auto _ : state) {
        size_t total = 0;
        for (const Page& p : pages) {
            total += scanmaker::DecodeJpeg(p.jpeg.data(), p.jpeg.size(), &pixels);
            for (size_t c = 0; c < p.crops.size(); ++c) {
                const scanmaker::Photo& ph = p.photos[c];
                scanmaker::CompressJpeg(p.crops[c].data(), ph.width, ph.height, 3, size_t(ph.width) * 3, 100, false, &out);
                total += out.size;
            }
        }
        benchmark::DoNotOptimize(total);
    }
}


// The photos' bytes of one run against the scans' bytes times the photos'
// share of each scan's area.
double BytesRatio(const Set& set, bool lossless) {
    BatchOptions o;
    o.folder = FreshFolder(set);
    o.jobs = 1;
    o.progress = false;
    o.extract.lossless = lossless;
    const std::map<std::string, uintmax_t> scans = [&] {
        std::map<std::string, uintmax_t> sizes;
        for (const auto& e : fs::directory_iterator(o.folder + "/Input")) sizes[e.path().filename().string()] = e.file_size();
        return sizes;
    }();
    RunBatch(o);
    double photos = 0, share = 0;
    for (const auto& e : fs::directory_iterator(o.folder + "/Output"))
        if (e.path().filename().string()[0] != '.') photos += double(e.file_size());
    for (const ScanRecord& r : ReadRecords(o.folder + "/Report")) {
        double area = 0;
        for (const PhotoRecord& p : r.photos) area += double(p.box[2] - p.box[0]) * double(p.box[3] - p.box[1]);
        share += double(scans.at(r.file)) * area / (double(set.width()) * set.height());
    }
    return share > 0 ? photos / share : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // As the program does for --lossless (the ordinary runs are the same
    // with or without it).
    platform::RestartWithHugePages(argv);
    std::string tmpl = "/var/tmp/scancut-batch-XXXXXX";
    if (!mkdtemp(&tmpl[0])) return 1;
    g_root = tmpl;
    const Set sets[] = {{300}, {600}};
    for (const Set& s : sets) MakeMaster(s);

    // Peak memory of two workers on 600-dpi pages, in a process of its own.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const BatchSummary s = RunOnce(Set{600}, 2);
        _exit(s.done == kScans ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    const double peak = children.ru_maxrss / 1024.0;

    for (const Set& s : sets) {
        benchmark::RegisterBenchmark(("BM_Floor/" + s.name()).c_str(), BM_Floor, s)
            ->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
        for (int jobs : {1, 2})
            for (bool ahead : {true, false}) {
                if (jobs == 2 && !ahead) continue;  // two workers leave no core to spare anyway
                const std::string name = "BM_Batch/" + s.name() + "/jobs:" + std::to_string(jobs) + (ahead ? "" : "/one_core");
                benchmark::RegisterBenchmark(name.c_str(), BM_Batch, s, jobs, ahead, false)
                    ->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true)->UseManualTime();
            }
        benchmark::RegisterBenchmark(("BM_Batch/" + s.name() + "/jobs:1/lossless").c_str(), BM_Batch, s, 1, true, true)
            ->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true)->UseManualTime();
    }
    std::map<std::string, double> g_ms = bench::RunInterleaved(argc, argv);  // milliseconds

    std::printf("\npeak resident memory, two workers on 600-dpi pages: %.1f MiB (goal <= 400)%s\n", peak,
                WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "  [the run did not do every page]");
    std::printf("(1j: one worker as built; 1j1: one worker kept to one core: no read ahead, one photo at a time)\n");
    std::printf("%-8s %11s %11s %11s %11s %9s %9s %9s %9s\n", "pages", "1j/page", "1j1/page", "2j/page", "floor/page",
                "1j/floor", "1j1/floor", "2j/1j", "2j/1j1");
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
    for (const Set& s : sets) {
        const double one = g_ms["BM_Batch/" + s.name() + "/jobs:1"] / kScans;
        const double single = g_ms["BM_Batch/" + s.name() + "/jobs:1/one_core"] / kScans;
        const double two = g_ms["BM_Batch/" + s.name() + "/jobs:2"] / kScans;
        const double floor = g_ms["BM_Floor/" + s.name()] / kScans;
        std::printf("%-8s %8.1f ms %8.1f ms %8.1f ms %8.1f ms %9.2f %9.2f %9.2f %9.2f\n", s.name().c_str(), one, single,
                    two, floor, ratio(one, floor), ratio(single, floor), ratio(two, one), ratio(two, single));
    }
    std::printf("\n%-8s %13s %15s %15s %15s\n", "pages", "lossless/page", "lossless/floor", "bytes lossless", "bytes q100");
    for (const Set& s : sets) {
        const double lossless = g_ms["BM_Batch/" + s.name() + "/jobs:1/lossless"] / kScans;
        const double floor = g_ms["BM_Floor/" + s.name()] / kScans;
        std::printf("%-8s %10.1f ms %15.2f %15.2f %15.2f\n", s.name().c_str(), lossless, ratio(lossless, floor),
                    BytesRatio(s, true), BytesRatio(s, false));
    }
    fs::remove_all(g_root);
    return 0;
}
