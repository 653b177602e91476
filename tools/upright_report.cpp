// How the upright judge does on real photographs: each one (upright as
// given) is laid as a print in all four turns and judged; the table counts
// the photos that end upright, those turned wrongly and those left as laid
// though they were not upright, by kind of picture and by the cue that
// decided.
//
//     upright_report LIST
//
// (The photographs are laid on a generated page, as the judge sees them.)
//
// LIST holds one photograph a line: its kind, a tab, its path (PNG or JPEG).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/codecs.h"
#include "tools/scan_maker.h"
#include "upright/upright.h"

namespace {

struct Tally {
    int photos = 0, upright = 0, wrong = 0, unsure = 0, turned = 0, turnedRight = 0;
    int uprightGiven = 0, uprightTurned = 0;  // laid upright, and turned away wrongly
};

void Row(const std::string& name, const Tally& t) {
    std::printf("| %s | %d | %d (%.0f %%) | %d | %d | %d of %d | %d of %d |\n", name.c_str(), t.photos, t.upright,
                t.photos ? 100.0 * t.upright / t.photos : 0.0, t.wrong, t.unsure, t.turnedRight, t.turned,
                t.uprightTurned, t.uprightGiven);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: upright_report LIST\n");
        return 2;
    }
    std::ifstream list(argv[1]);
    std::map<std::string, Tally> byKind, byCue;
    Tally all;
    double seconds = 0;
    int judged = 0;
    for (std::string line; std::getline(list, line);) {
        const size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
        const std::string kind = line.substr(0, tab), path = line.substr(tab + 1);
        std::string why;
        const bool png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
        platform::PixelBufferPtr up = png ? platform::ReadPng(path, &why) : platform::ReadJpeg(path, &why);
        if (!up) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), why.c_str());
            continue;
        }
        for (int laid = 1; laid <= 4; ++laid) {
            // As a print on a page, with the page's margin around it.
            const int margin = 40, side = std::max(up->width, up->height) + 2 * margin;
            int box[4];
            const platform::PixelBufferPtr scan = scanmaker::LayPhoto(*up, laid, side, side, margin, margin, box);
            const auto t0 = std::chrono::steady_clock::now();
            const UprightJudgement j = JudgeUpright(*scan, box[0], box[1], box[2], box[3]);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            ++judged;
            const int written = j.sure ? j.orientation : 1;
            for (Tally* t : {&all, &byKind[kind], &byCue[j.sure ? j.cue : "not sure"]}) {
                ++t->photos;
                t->upright += written == laid;
                t->wrong += j.sure && written != laid;
                t->unsure += !j.sure && laid != 1;
                t->turned += j.sure && j.orientation != 1;
                t->turnedRight += j.sure && j.orientation != 1 && written == laid;
                t->uprightGiven += laid == 1;
                t->uprightTurned += laid == 1 && written != 1;
            }
            if (j.sure && written != laid)
                std::fprintf(stderr, "wrong: %s laid %d judged %d by %s (%.2f)\n", path.c_str(), laid, j.orientation,
                             j.cue.c_str(), j.confidence);
        }
    }
    std::printf("faces looked for: %s; %.1f ms a photo\n\n", FacesAvailable() ? "yes" : "no (no model)",
                judged ? 1000.0 * seconds / judged : 0.0);
    std::printf("| kind, cue | photos | end upright | turned wrongly | left as laid, not upright | turned right | "
                "upright ones turned away |\n|---|---|---|---|---|---|---|\n");
    for (const auto& [k, t] : byKind) Row(k, t);
    for (const auto& [k, t] : byCue) Row("cue: " + k, t);
    Row("**all**", all);
    return 0;
}
