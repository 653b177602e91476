// The command line: `scancut [OPTIONS] [FOLDER]`.
#pragma once

#include <string>
#include <vector>

#include "batch/batch.h"

struct CommandLine {
    enum class Mode { Interactive, Batch, Help, Version, Error } mode = Mode::Interactive;
    std::string folder;  // empty: the folders beside the program
    BatchOptions batch;  // for Batch; its extract options (--straighten, --keep-metadata, --format,
                         // --quality) also serve the interactive program
    std::string error;   // for Error: a one-line reason
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);  // args[0] is the program
std::string UsageText();
