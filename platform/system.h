// Process-level helpers: the one clock and sleep that every pause goes
// through (replaceable by tests so that a run does not sit through them),
// memory reclaiming, the program's own folder, and the diagnostic line that
// accompanies every failure the screen passes over in silence.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

uint64_t NowMs();
void SleepMs(int ms);

// Tests replace the clock and sleep; passing nullptr restores the real ones.
struct ClockHooks {
    uint64_t (*now)() = nullptr;
    void (*sleep)(int ms) = nullptr;
};
void SetClockHooks(const ClockHooks& hooks);

// Returns freed heap memory to the system before the next scan is read.
void ReclaimMemory();

// Makes the folder that holds the program the current folder. `argv0` with a
// slash names it as started (so a symbolic link to the program placed in a
// working folder makes that folder current); otherwise the executable's own
// folder is taken. False when it cannot be determined or entered.
bool EnterProgramFolder(const char* argv0);

// One short line on standard error: "scancut: <subject>: <reason>".
void ReportFailure(const std::string& subject, const std::string& reason);

}  // namespace platform
