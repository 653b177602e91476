// How the upright judge does on real photographs: each one (upright as
// given) is laid as a print in all four turns and judged; the table counts
// the photos that end upright, those turned wrongly and those left as laid
// though they were not upright, by kind of picture and by the cue that
// decided.
//
//     upright_report [--grey | --faded | --sepia | --small] LIST...
//
// (Every photograph judged as old prints show it: --grey in black and white;
// --faded with its colours gone yellow and flat; --sepia in black and white
// gone yellow and flat; --small as a small print
// scanned at a low resolution, 320 pixels on its long side.)
//
// (The photographs are laid on a generated page, as the judge sees them.)
//
// LIST holds one photograph a line: its kind, a tab, its path (PNG or JPEG;
// relative paths from LIST's folder), and optionally a tab, the print's
// place in that scan as fractions "l,t,r,b" and a tab, the quarter turns
// clockwise that stand it upright (a print cut from a real scan).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <cstdlib>

#include "tools/scan_maker.h"
#include "upright/upright.h"

namespace {

// The print at l..r × t..b of a scan, turned clockwise `turns` quarter turns
// so that it stands upright.
platform::PixelBufferPtr Upright(const platform::PixelBuffer& scan, int l, int t, int r, int b, int turns) {
    l = std::clamp(l, 0, scan.width - 1), r = std::clamp(r, l + 1, scan.width);
    t = std::clamp(t, 0, scan.height - 1), b = std::clamp(b, t + 1, scan.height);
    const int w = r - l, h = b - t;
    const bool swap = turns % 2 == 1;
    platform::PixelBufferPtr out = platform::CreatePixelBuffer(swap ? h : w, swap ? w : h, platform::Layout::Rgb);
    for (int y = 0; y < out->height; ++y)
        for (int x = 0; x < out->width; ++x) {
            int sx = x, sy = y;  // the print's pixel shown at (x, y)
            if (turns % 4 == 1) sx = y, sy = h - 1 - x;
            else if (turns % 4 == 2) sx = w - 1 - x, sy = h - 1 - y;
            else if (turns % 4 == 3) sx = w - 1 - y, sy = x;
            const uint32_t p = platform::ReadArgb(scan, l + sx, t + sy);
            uint8_t* d = out->Row(y) + size_t(x) * 3;
            d[0] = uint8_t(p >> 16), d[1] = uint8_t(p >> 8), d[2] = uint8_t(p);
        }
    return out;
}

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
    const std::string look = argc > 1 && argv[1][0] == '-' ? argv[1] : "";
    if ((!look.empty() && look != "--grey" && look != "--faded" && look != "--small" && look != "--sepia") || argc < 2 + !look.empty()) {
        std::fprintf(stderr, "usage: upright_report [--grey | --faded | --sepia | --small] LIST...\n");
        return 2;
    }
    std::map<std::string, Tally> byKind, byCue;
    Tally all;
    double seconds = 0;
    int judged = 0;
    for (int arg = 1 + !look.empty(); arg < argc; ++arg) {
        std::ifstream list(argv[arg]);
        if (!list) {
            std::fprintf(stderr, "%s: cannot be read\n", argv[arg]);
            return 1;
        }
        std::string folder = argv[arg];
        folder = folder.find('/') == std::string::npos ? "" : folder.substr(0, folder.rfind('/') + 1);
        for (std::string line; std::getline(list, line);) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> field;
            for (size_t at = 0;;) {
                const size_t tab = line.find('\t', at);
                field.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
                if (tab == std::string::npos) break;
                at = tab + 1;
            }
            if (field.size() < 2) continue;
            const std::string& kind = field[0];
            std::string path = field[1];
            if (!path.empty() && path[0] != '/') path = folder + path;
            std::string why;
            platform::PixelBufferPtr up = scanmaker::ReadPhoto(path, &why);
            if (!up) {
                std::fprintf(stderr, "%s: %s\n", path.c_str(), why.c_str());
                continue;
            }
            if (field.size() >= 4) {
                double f[4] = {0, 0, 1, 1};
                if (std::sscanf(field[2].c_str(), "%lf,%lf,%lf,%lf", &f[0], &f[1], &f[2], &f[3]) != 4) continue;
                up = Upright(*up, int(f[0] * up->width), int(f[1] * up->height), int(f[2] * up->width),
                             int(f[3] * up->height), std::atoi(field[3].c_str()));
                path += " " + field[2];
            }
            if (look == "--grey") up = scanmaker::GreyCopy(*up);
            if (look == "--faded") up = scanmaker::FadedCopy(*up);
            if (look == "--sepia") up = scanmaker::FadedCopy(*scanmaker::GreyCopy(*up));
            if (look == "--small") {
                const double k = 320.0 / std::max(up->width, up->height);
                if (k < 1) up = platform::ResizeBilinear(*up, std::max(1, int(up->width * k)), std::max(1, int(up->height * k)));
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
                    std::fprintf(stderr, "wrong: %s laid %d judged %d by %s (%.2f)\n", path.c_str(), laid,
                                 j.orientation, j.cue.c_str(), j.confidence);
            }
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
