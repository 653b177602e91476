#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/frame.h"
#include "batch/batch.h"
#include "cli/options.h"
#include "platform/pixels.h"
#include "platform/system.h"
#include "platform/window.h"

namespace {

// The window on `folders`, then on each folder dropped on it in turn, each
// opened as a folder on the command line is.
// A folder that cannot be used (or the person declines it) leaves the one
// before in the window.
int WorkOn(platform::WorkFolders folders, const ExtractOptions& extract, SearchMode search) {
    int worst = 0;
    for (;;) {
        std::string dropped;
        worst = std::max(worst, FrameLoop(folders, extract, search, &dropped));
        if (dropped.empty()) return worst;
        int prepared = 0;
        if (const std::optional<platform::WorkFolders> next = PrepareStart(dropped, &prepared)) folders = *next;
    }
}

int StartOn(const std::string& folder, const ExtractOptions& extract, SearchMode search) {
    int status = 0;
    const std::optional<platform::WorkFolders> folders = PrepareStart(folder, &status);
    return folders ? WorkOn(*folders, extract, search) : status;
}

// Started with no folder where no Input/ lies beside the program (from the
// desktop menu, say): the pictures folder's scancut/ sub-folder, or a short
// message that says where to put the scans.
int StartWithoutFolder(const char* argv0, const ExtractOptions& extract, SearchMode search) {
    if (!platform::EnterProgramFolder(argv0)) platform::ReportFailure("program folder", "cannot be entered");
    const platform::WorkFolders beside;
    if (platform::IsFolder(beside.input)) {
        const std::string shared = platform::FoldersShared(beside);
        if (shared.empty()) return WorkOn(beside, extract, search);
        const std::string text = shared + " (Input, Output and Used must be three different folders)";
        if (!platform::ShowMessageBox("scancut", text)) platform::WriteError("scancut: " + text + "\n");
        return 2;
    }
    const std::string pictures = platform::PicturesFolder();
    const std::string home = pictures.empty() ? "" : pictures + "/scancut";
    if (!home.empty() && platform::IsFolder(home)) return StartOn(home, extract, search);
    // The desktop's folder chooser where there is one; the folder chosen is
    // opened as one given on the command line.
    const std::string chosen = platform::ChooseFolder("scancut: choose a folder of scans", pictures);
    if (!chosen.empty()) return StartOn(chosen, extract, search);
    const std::string where = home.empty() ? "a folder named scancut" : home;
    // Short lines: the message box does not wrap them.
    const std::string text = "scancut cuts the photographs out of scans.\n\n"
                             "Put your scans into\n    " + where + "/Input\n"
                             "make the folders Output and Used beside it,\n"
                             "and start scancut again.\n\n"
                             "Or open any folder laid out that way with scancut.";
    if (!platform::ShowMessageBox("scancut", text)) platform::WriteError(text + "\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const CommandLine line = ParseCommandLine(std::vector<std::string>(argv, argv + argc));
    if (line.maxMegapixels) platform::SetMaxMegapixels(line.maxMegapixels);
    if (line.batch.extract.lossless && (line.mode == CommandLine::Mode::Batch || line.mode == CommandLine::Mode::Interactive))
        platform::RestartWithHugePages(argv);
    switch (line.mode) {
        case CommandLine::Mode::Help: std::fputs(UsageText().c_str(), stdout); return 0;
        case CommandLine::Mode::Version: std::printf("scancut %s\n", SCANCUT_VERSION); return 0;
        case CommandLine::Mode::Error:
            platform::WriteError("scancut: " + line.error + " (see scancut --help)\n");
            return 2;
        case CommandLine::Mode::Batch: {
            platform::WatchStopSignals();
            const BatchSummary summary = RunBatch(line.batch);
            if (!summary.setupFailure.empty()) platform::WriteError("scancut: report folder: " + summary.setupFailure + "\n");
            return BatchExitStatus(summary);
        }
        case CommandLine::Mode::ReportOnly: {
            const std::string report = line.batch.reportDir.empty() ? line.folder + "/Report" : line.batch.reportDir;
            const ReportSummary summary = RebuildReport(line.folder, report);
            if (!summary.failure.empty()) {
                platform::WriteError("scancut: report folder: " + summary.failure + "\n");
                return 2;
            }
            platform::WriteError("scancut: report rebuilt from " + std::to_string(summary.records) + " records; " +
                                 std::to_string(summary.unrecorded) + " scans in Input/ have no record yet\n");
            return 0;
        }
        case CommandLine::Mode::Interactive: break;
    }
    // Input/, Output/ and Used/ are the folders beside the program, whatever
    // folder it was started from, unless a folder is given.
    if (line.folder.empty()) return StartWithoutFolder(argv[0], line.batch.extract, line.batch.search);
    return StartOn(line.folder, line.batch.extract, line.batch.search);
}
