// Judges the unattended mode on the generated set of realistic scans and
// prints the table, per situation, of prints cut, kept for review and
// silently missed, and junk photos; then every miss and junk photo.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "tools/scan_set.h"

int main(int argc, char** argv) {
    // scan_set_report [FOLDER [NAME-PART]]: the files are left in FOLDER; with
    // NAME-PART only the scans whose name holds it are judged.
    const std::string folder = argc > 1 ? argv[1] : (std::filesystem::temp_directory_path() / "scancut-set").string();
    const std::string only = argc > 2 ? argv[2] : "";
    // SCAN_SET_VARIANT=N draws the set anew with other pictures and noise.
    const char* variant = std::getenv("SCAN_SET_VARIANT");
    std::filesystem::create_directories(folder);
    std::map<std::string, scanset::Tally> by;
    scanset::Tally all;
    std::string detail;
    for (const scanset::SetScan& s : scanset::MakeSet(only, variant ? uint32_t(std::strtoul(variant, nullptr, 10)) : 0)) {
        const scanset::Tally t = scanset::JudgeOne(s, folder, &detail);
        by[s.situation].Add(t);
        all.Add(t);
    }
    std::printf("| situation | scans | reviewed scans | prints | cut | kept for review | silently missed | junk |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    auto row = [](const std::string& name, const scanset::Tally& t) {
        std::printf("| %s | %d | %d | %d | %d | %d | %d | %d |\n", name.c_str(), t.scans, t.reviewedScans, t.prints, t.cut,
                    t.reviewed, t.missed, t.junk);
    };
    for (const std::string& s : scanset::Situations()) row(s, by[s]);
    row("**all**", all);
    std::printf("\nprints cut without review: %.1f %%; scans kept for review: %.1f %%; damaged files done: %d\n",
                all.prints ? 100.0 * all.cut / all.prints : 0.0, all.scans ? 100.0 * all.reviewedScans / all.scans : 0.0,
                all.damagedDone);
    if (!detail.empty()) std::printf("\n%s", detail.c_str());
    return 0;
}
