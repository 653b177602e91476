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
// Standard error as it is, for progress lines: written whole, at once.
void WriteError(const std::string& text);
bool ErrorIsTerminal();

// The processors this process may run on (at least 1).
int CoreCount();
// This machine's name, this process's id, and whether a process of this
// machine still runs (for claims left by a process that is gone).
std::string HostName();
int ProcessId();
bool ProcessAlive(int pid);
// Which process space a pid belongs to: the boot and the pid namespace. Two
// processes on one host name whose spaces differ (containers, cloned
// machines) cannot judge each other's pids. Empty when it cannot be told.
std::string ProcessSpace();

// The user's pictures folder (XDG_PICTURES_DIR, else ~/Pictures); empty when
// there is no home.
std::string PicturesFolder();
// The desktop's folder chooser: the desktop portal's where it runs, else one
// of the usual dialog tools (zenity, kdialog) where installed. The folder the
// person chose, or "" when none could be shown or it was cancelled. `start`
// is where it opens.
std::string ChooseFolder(const std::string& title, const std::string& start);
// The portal's chooser alone: `none` when no portal on the session bus offers
// one (another chooser may then be tried), `cancelled` when the person closed
// it, `chosen` with the folder (empty when the answer was no local folder).
enum class PortalAnswer { chosen, cancelled, none };
PortalAnswer ChooseFolderByPortal(const std::string& title, const std::string& start, std::string* folder);
bool IsFolder(const std::string& path);
// Creates the folder (its parent must exist); true when it exists afterwards.
bool MakeFolder(const std::string& path, std::string* why);

// glibc hands large allocations huge pages only when told so at start-up.
// Memory that a library allocates afresh for every scan (the lossless
// transform's coefficients, tens of megabytes) then costs a twentieth of the
// page faults. Starts the program again, once, with that setting
// (GLIBC_TUNABLES glibc.malloc.hugetlb=1, added to what is there); returns
// when it is set already or the restart fails, the program going on as it is.
void RestartWithHugePages(char** argv);

// The memory this machine has (bytes; 0 when unknown).
uint64_t PhysicalMemory();

// Places where a crash would leave work half done call CrashPoint; a test
// arms one so that the process kills itself (SIGKILL, nothing cleaned up)
// the nth time that point is passed.
void CrashPoint(const char* point);
void ArmCrashPoint(const std::string& point, int nth = 1);

// SIGINT and SIGTERM from now on only raise a flag that StopRequested reads;
// a second one ends the process at once.
void WatchStopSignals();
bool StopRequested();

}  // namespace platform
