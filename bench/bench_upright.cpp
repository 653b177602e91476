// The upright judge against the JPEG encode of the same photo:
//
//   BM_JudgeUpright/landscape  a 600-dpi 6 × 4 inch print (3600 × 2400, a
//                    real photograph scaled up, with a print's grain) judged
//                    in its box on the page: a dune under a sky, which the
//                    scene decides before faces are looked for
//   BM_JudgeUpright/people     the same of a photograph of a person (faces
//                    looked for in all four turns, found on the small copy)
//   BM_JudgeUpright/no_face    the same of a cup of coffee seen from above:
//                    faces looked for at both sizes and none found, the
//                    judge's dearest path short of reading text
//   BM_EncodeJpeg    libjpeg alone compressing the landscape at quality 100
//                    (4:2:0) into memory, as the photo is written
// Goal: the judge at most 0.3 times the encode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "bench/interleave.h"
#include "platform/pixels.h"
#include "tools/jpeg_encode.h"
#include "tools/scan_maker.h"
#include "upright/upright.h"

namespace {

constexpr int kPrintW = 3600, kPrintH = 2400;
const char* const kLandscape = "/usr/share/backgrounds/mate/nature/Dune.jpg";
// Her upper 512 × 341, scaled as a 6 × 4 print of her.
const char* const kPerson = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
const char* const kNoFace = "/usr/lib/python3/dist-packages/skimage/data/coffee.png";

struct Print {
    platform::PixelBufferPtr scan, print;
    int box[4] = {0, 0, 0, 0};
};

// `upperTwoThirds`: the print is of the photo's upper two thirds (a square
// photograph made a 6 × 4 print).
Print MakePrint(const char* path, bool upperTwoThirds) {
    Print made;
    std::string why;
    platform::PixelBufferPtr photo = scanmaker::ReadPhoto(path, &why);
    if (!photo) {
        std::fprintf(stderr, "%s: %s\n", path, why.c_str());
        return made;
    }
    // (The view reads the photo in place: both live until it is resized.)
    const platform::PixelBufferPtr view =
        upperTwoThirds ? platform::ViewOf(*photo, 0, 0, photo->width, photo->height * 2 / 3) : nullptr;
    made.print = platform::ResizeBilinear(view ? *view : *photo, kPrintW, kPrintH);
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
}

enum class Kind { Landscape, Person, NoFace };

Print& ThePrint(Kind kind = Kind::Landscape) {
    static Print landscape = MakePrint(kLandscape, false);
    if (kind == Kind::Landscape) return landscape;
    if (kind == Kind::Person) {
        static Print people = MakePrint(kPerson, true);
        return people;
    }
    static Print noFace = MakePrint(kNoFace, false);
    return noFace;
}

// The landscape and the person must be stood upright (laid upside down);
// the cup has no top to find and must be left "not sure".
void BM_JudgeUpright(benchmark::State& state, Kind kind) {
    Print& p = ThePrint(kind);
    if (!p.scan) return state.SkipWithError("no photo");
    for (auto _ : state) {
        const UprightJudgement j = JudgeUpright(*p.scan, p.box[0], p.box[1], p.box[2], p.box[3]);
        const bool right = kind == Kind::NoFace ? !j.sure : j.sure && j.orientation == 3;
        if (!right) state.SkipWithError("judged wrongly");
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
    for (const auto& [name, kind] : {std::pair{"BM_JudgeUpright/landscape", Kind::Landscape},
                                     std::pair{"BM_JudgeUpright/people", Kind::Person},
                                     std::pair{"BM_JudgeUpright/no_face", Kind::NoFace}})
        benchmark::RegisterBenchmark(name, BM_JudgeUpright, kind)
            ->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
    benchmark::RegisterBenchmark("BM_EncodeJpeg", BM_EncodeJpeg)
        ->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
    std::map<std::string, double> ms = bench::RunInterleaved(argc, argv);
    const double encode = ms["BM_EncodeJpeg"];
    std::printf("\n");
    for (const char* kind : {"landscape", "people", "no_face"})
        std::printf("judge / encode, %s: %.2f (goal at most 0.30)\n", kind,
                    encode > 0 ? ms[std::string("BM_JudgeUpright/") + kind] / encode : 0);
    return 0;
}
