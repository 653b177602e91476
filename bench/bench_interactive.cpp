// The interactive program's own frame loop, in-process with SDL's offscreen
// window driver and the keys pressed through the real event path, on folders
// of generated A4 pages (JPEG, four photos each, the background colour
// already picked so that every page is searched on load).
//
//   BM_Interactive/<dpi>  from the frame in which S is pressed to the frame
//       that shows the next page with its boxes, less the program's fixed
//       pauses (slept through, and subtracted): the extraction of four
//       quality-100 photos, their flush, filing the page, the clean-up, the
//       next page read (ahead, beside the pause), searched and previewed.
//   BM_Floor/<dpi>        libjpeg decoding one page from memory and
//       compressing its four crops (RGB rows ready) at quality 100.
//
// Before the benchmarks it prints the processor time a shown page costs
// while nobody touches it (the real frame loop's waiting included; goal
// <= 5 % of a core) and the peak resident memory of a whole run over each
// folder, each in a process of its own (goals 100 MiB at 300 dpi, 200 MiB at
// 600 dpi).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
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
using Clock = std::chrono::steady_clock;

constexpr int kPages = 4;
constexpr int kKeyS = 83;

using Set = scanmaker::A4;

std::string g_root;

// The pauses: slept for real, and counted so that they can be left out.
uint64_t g_slept = 0;
uint64_t RealNow() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}
void CountedSleep(int ms) {
    if (ms <= 0) return;
    g_slept += uint64_t(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string Master(const Set& s) { return g_root + "/master" + s.name(); }

void MakeMasters() {
    for (const Set s : {Set{300}, Set{600}}) {
        fs::create_directories(Master(s));
        for (int k = 0; k < kPages; ++k) {
            std::vector<scanmaker::Photo> photos = scanmaker::FourPhotos(s.width(), s.height());
            for (scanmaker::Photo& p : photos) p.seed += uint32_t(100 * k);
            auto scan = scanmaker::MakeScan(s.width(), s.height(), platform::Layout::Rgb, photos);
            if (!scan || !platform::WriteJpeg(*scan, Master(s) + "/page" + std::to_string(k) + ".jpg", 90, nullptr))
                std::exit(1);
        }
    }
}

std::string FreshFolder(const Set& s) {
    const std::string work = g_root + "/work";
    fs::remove_all(work);
    for (const char* sub : {"/Input", "/Output", "/Used"}) fs::create_directories(work + sub);
    for (const auto& e : fs::directory_iterator(Master(s)))
        fs::copy_file(e.path(), work + "/Input/" + e.path().filename().string());
    return work;
}

Session StartOn(const std::string& folder) {
    Session session;
    session.folders = platform::WorkFolders::Under(folder);
    session.BackgroundR = 238, session.BackgroundG = 236, session.BackgroundB = 230;
    return session;
}

// Frames until a page is shown or the listing ends.
void UntilShown(Session& s) {
    for (int i = 0; i < 20 && !s.current.Preview && !s.QuitFlag; ++i) RunFrame(s);
}

// S through every page; gives each "S to the next page shown, less the
// pauses" in milliseconds.
std::vector<double> CutEveryPage(Session& s) {
    std::vector<double> times;
    UntilShown(s);
    while (s.current.Preview && !s.QuitFlag) {
        const auto t0 = Clock::now();
        const uint64_t slept0 = g_slept;
        platform::InjectKey(kKeyS, true);
        RunFrame(s);  // the extraction
        platform::InjectKey(kKeyS, false);
        UntilShown(s);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() - double(g_slept - slept0);
        if (s.current.Preview) times.push_back(ms);
    }
    return times;
}

void BM_Interactive(benchmark::State& state, Set set) {
    platform::SetClockHooks({RealNow, CountedSleep});
    int pages = 0;
    for (auto _ : state) {
        Session s = StartOn(FreshFolder(set));
        StartUp(s);
        const std::vector<double> times = CutEveryPage(s);
        ShutDown(s);
        double total = 0;
        for (double t : times) total += t;
        pages = int(times.size());
        if (pages != kPages - 1) {
            state.SkipWithError("not every page was shown after the one before");
            break;
        }
        state.SetIterationTime(total / pages / 1000.0);
    }
    platform::SetClockHooks({});
}

void BM_Floor(benchmark::State& state, Set set) {
    std::vector<std::string> files;
    std::vector<std::vector<uint8_t>> crops;
    const std::vector<scanmaker::Photo> photos = scanmaker::FourPhotos(set.width(), set.height());
    for (int k = 0; k < kPages; ++k) {
        const std::string path = Master(set) + "/page" + std::to_string(k) + ".jpg";
        std::string bytes;
        FILE* f = std::fopen(path.c_str(), "rb");
        char buffer[1 << 16];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
        std::fclose(f);
        files.push_back(bytes);
    }
    {
        auto scan = platform::ReadJpeg(Master(set) + "/page0.jpg", nullptr);
        for (const scanmaker::Photo& p : photos) {
            std::vector<uint8_t> rgb(size_t(p.width) * p.height * 3);
            for (int y = 0; y < p.height; ++y)
                std::memcpy(&rgb[size_t(y) * p.width * 3], scan->Row(p.top + y) + size_t(p.left) * 3, size_t(p.width) * 3);
            crops.push_back(std::move(rgb));
        }
    }
    std::vector<uint8_t> pixels(size_t(set.width()) * set.height() * 3);
    scanmaker::JpegOut out;
    out.bytes.resize(size_t(64) << 20);
    size_t k = 0;
    for (auto _ : state) {
        const std::string& file = files[k++ % files.size()];
        size_t total = scanmaker::DecodeJpeg(file.data(), file.size(), &pixels);
        for (size_t c = 0; c < crops.size(); ++c) {
            scanmaker::CompressJpeg(crops[c].data(), photos[c].width, photos[c].height, 3, size_t(photos[c].width) * 3,
                                    100, false, &out);
            total += out.size;
        }
        benchmark::DoNotOptimize(total);
    }
}

// Processor time of the real frame loop while a shown page waits for input.
double IdleCpuShare() {
    Session s = StartOn(FreshFolder(Set{300}));
    StartUp(s);
    UntilShown(s);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < std::chrono::seconds(3)) {
        const uint64_t start = platform::NowMs();
        RunFrame(s);
        platform::WaitForInput(start + 16, 500);
    }
    getrusage(RUSAGE_SELF, &after);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
    ShutDown(s);
    return cpu / wall;
}

// A whole run over the folder in a process of its own: its peak memory.
double PeakMiB(const Set& set) {
    const std::string folder = FreshFolder(set);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        platform::SetClockHooks({RealNow, [](int) {}});
        Session s = StartOn(folder);
        StartUp(s);
        CutEveryPage(s);
        ShutDown(s);
        rusage own{};
        getrusage(RUSAGE_SELF, &own);
        FILE* f = std::fopen((g_root + "/peak").c_str(), "w");
        std::fprintf(f, "%ld\n", own.ru_maxrss);
        std::fclose(f);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    long kib = 0;
    if (FILE* f = std::fopen((g_root + "/peak").c_str(), "r")) {
        if (std::fscanf(f, "%ld", &kib) != 1) kib = 0;
        std::fclose(f);
    }
    return kib / 1024.0;
}


}  // namespace

int main(int argc, char** argv) {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    std::string tmpl = "/var/tmp/scancut-interactive-XXXXXX";
    if (!mkdtemp(&tmpl[0])) return 1;
    g_root = tmpl;
    // The pages are made in a process of their own, so that their memory
    // stays out of the measured processes.
    std::fflush(nullptr);
    if (const pid_t maker = fork(); maker == 0) {
        MakeMasters();
        _exit(0);
    } else {
        int status = 0;
        waitpid(maker, &status, 0);
    }
    const double peak300 = PeakMiB(Set{300}), peak600 = PeakMiB(Set{600});
    const double idle = IdleCpuShare();

    for (const Set s : {Set{300}, Set{600}}) {
        benchmark::RegisterBenchmark(("BM_Floor/" + s.name()).c_str(), BM_Floor, s)
            ->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
        benchmark::RegisterBenchmark(("BM_Interactive/" + s.name()).c_str(), BM_Interactive, s)
            ->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseManualTime();
    }
    std::map<std::string, double> g_ms = bench::RunInterleaved(argc, argv);  // milliseconds

    std::printf("\nidle: a shown page costs %.1f %% of a core (goal <= 5 %%)\n", idle * 100);
    std::printf("peak resident memory of a run: 300 dpi %.1f MiB (goal <= 100), 600 dpi %.1f MiB (goal <= 200)\n",
                peak300, peak600);
    std::printf("%-8s %22s %12s %7s  (goal <= 1.5)\n", "pages", "S to next, less pauses", "floor", "ratio");
    for (const Set s : {Set{300}, Set{600}}) {
        const double a = g_ms["BM_Interactive/" + s.name()], f = g_ms["BM_Floor/" + s.name()];
        std::printf("%-8s %19.1f ms %9.1f ms %7.2f\n", s.name().c_str(), a, f, f > 0 ? a / f : 0);
    }
    fs::remove_all(g_root);
    return 0;
}
