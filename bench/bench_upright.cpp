// The upright judge against the JPEG encode of the same photo:
//
//   BM_JudgeUpright  a 600-dpi 6 × 4 inch print (3600 × 2400, a real
//                    photograph scaled up, with a print's grain: faces looked
//                    for in all four turns, then the scene) judged in its box
//                    on the page
//   BM_EncodeJpeg    libjpeg alone compressing the same print at quality 100
//                    (4:2:0) into memory, as the photo is written
// Goal: the judge at most 0.3 times the encode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "bench/interleave.h"
#include "platform/codecs.h"
#include "platform/pixels.h"
#include "tools/jpeg_encode.h"
#include "tools/scan_maker.h"
#include "upright/upright.h"

namespace {

constexpr int kPrintW = 3600, kPrintH = 2400;
const char* const kPhoto = "/usr/share/backgrounds/mate/nature/Dune.jpg";

struct Print {
    platform::PixelBufferPtr scan, print;
    int box[4] = {0, 0, 0, 0};
};

Print& ThePrint() {
    static Print p = [] {
        Print made;
        std::string why;
        platform::PixelBufferPtr photo = platform::ReadJpeg(kPhoto, &why);
        if (!photo) {
            std::fprintf(stderr, "%s: %s\n", kPhoto, why.c_str());
            return made;
        }
        made.print = platform::ResizeBilinear(*photo, kPrintW, kPrintH);
        // A print scanned at 600 dpi shows its grain: a little noise, as
        // the scan set's pages have, so that the encoder sees real detail.
        for (int y = 0; y < kPrintH; ++y) {
            uint8_t* row = made.print->Row(y);
            for (int x = 0; x < kPrintW * 3; ++x) {
                const int n = int(scanmaker::Hash(uint32_t(y) * 7919u + uint32_t(x)) % 13) - 6;
                row[x] = uint8_t(std::clamp(row[x] + n, 0, 255));
            }
        }
        // Laid upside down, so that the judge has a turn to find.
        made.scan = scanmaker::LayPhoto(*made.print, 3, kPrintW + 400, kPrintH + 400, 200, 200, made.box);
        return made;
    }();
    return p;
}

void BM_JudgeUpright(benchmark::State& state) {
    Print& p = ThePrint();
    if (!p.scan) return state.SkipWithError("no photo");
    for (auto _ : state) {
        const UprightJudgement j = JudgeUpright(*p.scan, p.box[0], p.box[1], p.box[2], p.box[3]);
        if (!j.sure || j.orientation != 3) state.SkipWithError("judged wrongly");
        benchmark::DoNotOptimize(j);
    }
}

void BM_EncodeJpeg(benchmark::State& state) {
    Print& p = ThePrint();
    if (!p.print) return state.SkipWithError("no photo");
    scanmaker::JpegOut out;
    out.bytes.resize(size_t(kPrintW) * kPrintH * 3);
    for (auto _ : state) {
        scanmaker::CompressJpeg(p.print->data, kPrintW, kPrintH, 3, p.print->stride, 100, false, &out);
        benchmark::DoNotOptimize(out.size);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("BM_JudgeUpright", BM_JudgeUpright)
        ->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
    benchmark::RegisterBenchmark("BM_EncodeJpeg", BM_EncodeJpeg)
        ->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
    std::map<std::string, double> ms = bench::RunInterleaved(argc, argv);
    const double judge = ms["BM_JudgeUpright"], encode = ms["BM_EncodeJpeg"];
    std::printf("\njudge / encode = %.2f (goal at most 0.30)\n", encode > 0 ? judge / encode : 0);
    return 0;
}
