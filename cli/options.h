// The command line: `scancut [OPTIONS] [FOLDER]`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "batch/batch.h"

struct CommandLine {
    enum class Mode { Interactive, Batch, ReportOnly, Help, Version, Error } mode = Mode::Interactive;
    std::string folder;  // empty: the folders beside the program
    BatchOptions batch;  // for Batch; its extract options (--straighten, --keep-metadata, --format,
                         // --quality) also serve the interactive program
    std::string error;   // for Error: a one-line reason
    uint64_t maxMegapixels = 0;  // --max-megapixels; 0: the reader's default ceiling
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);  // args[0] is the program
std::string UsageText();

// What a start on a folder does, before any window opens.
struct StartPlan {
    enum class Kind {
        Work,        // FOLDER/Input holds scans: the program as always
        AskToUse,    // no Input/, but scans in FOLDER itself: ask to use them
        NoScans,     // no Input/ and no scans: say where to put them
        EmptyInput,  // an Input/ without scans: say so
    };
    Kind kind = Kind::Work;
    platform::WorkFolders folders;  // for Work, and for AskToUse when the answer is Use
    std::string text;               // the message for the other kinds
};
StartPlan PlanStart(const std::string& folder);
// A start on a folder: its Input/ as always, or, where it has none, the
// scans in the folder itself once the person agrees (Output/ and Used/ are
// then made there); an empty or unusable folder says so instead of flashing
// past. The folders to work on, or nothing, with the exit status in *status.
std::optional<platform::WorkFolders> PrepareStart(const std::string& folder, int* status);
