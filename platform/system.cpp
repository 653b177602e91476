/*
 * Wraps Linux and glibc calls: the clock, memory, processes, signals, folders and standard error.
 * Three pieces of state outlive a call, each set by one function and read by others: the clock
 * hooks, the armed crash point and the stop flag. SetClockHooks and ArmCrashPoint take no lock, so
 * they belong before the threads that read what they set. ChooseFolder asks the desktop portal
 * first, then looks up dialog tools with OnPath and runs them through OutputOf.
 */
#include "platform/system.h"
#include "platform/text.h"

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace platform {

namespace {

uint64_t RealNow() {
    using namespace std::chrono;
    // A steady clock has no tie to the calendar, so only differences between two readings mean
    // anything; setting the system time does not disturb them.
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void RealSleep(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Starts with the real pair, and SetClockHooks never stores a null, so NowMs and SleepMs call
// through without checking.
ClockHooks g_hooks{RealNow, RealSleep};

}  // namespace

uint64_t NowMs() { return g_hooks.now(); }
void SleepMs(int ms) { g_hooks.sleep(ms); }

void SetClockHooks(const ClockHooks& hooks) {
    // Each hook falls back on its own: a test may replace the clock alone and keep the real sleep.
    g_hooks.now = hooks.now ? hooks.now : RealNow;
    g_hooks.sleep = hooks.sleep ? hooks.sleep : RealSleep;
}

// Under AddressSanitizer the allocator is the sanitizer's own: glibc's heap
// is not in use, and trimming it from several threads can fault.
#if defined(__SANITIZE_ADDRESS__)
#define SCANCUT_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCANCUT_OWN_ALLOCATOR 1
#endif
#endif

void ReclaimMemory() {
#ifndef SCANCUT_OWN_ALLOCATOR
    malloc_trim(0);
#endif
}

bool EnterProgramFolder(const char* argv0) {
    std::string path = argv0 ? argv0 : "";
    // A bare name was found through PATH and says nothing about its folder, so the kernel's link
    // to the running executable is read instead.
    if (path.find('/') == std::string::npos) {
        path.assign(4096, '\0');
        ssize_t n = readlink("/proc/self/exe", &path[0], path.size() - 1);
        if (n <= 0) return false;
        // readlink writes no terminating NUL; its result is the length, and the rest of the 4096
        // bytes is cut off here.
        path.resize(size_t(n));
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    // "/opt/x/prog" gives "/opt/x". For "/prog" the part before the slash is empty, which chdir
    // would refuse, hence the root by name.
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    return chdir(dir.c_str()) == 0;
}

void ReportFailure(const std::string& subject, const std::string& reason) {
    // A name may hold any byte but '/' and NUL: one line whatever it holds.
    WriteError("scancut: " + Printable(subject) + ": " + Printable(reason) + "\n");
}

void WriteError(const std::string& text) {
    // One write, so that lines of several threads never mix.
    size_t done = 0;
    // The loop goes round again only after a signal or a partial write, continuing at `done`. Any
    // other failure is dropped, as there is nowhere left to report it.
    while (done < text.size()) {
        const ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

bool ErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

int CoreCount() {
    cpu_set_t set;
    // The affinity mask counts the processors allowed, not those present: bound to 2 of 16, this
    // gives 2. The fallback may answer 0 for unknown, so it too is raised to 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, int(std::thread::hardware_concurrency()));
}

std::string HostName() {
    // One byte more than gethostname is given, so a name cut short still ends in NUL.
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

int ProcessId() { return int(getpid()); }

void RestartWithHugePages(char** argv) {
    static const char kTunable[] = "glibc.malloc.hugetlb";
    const char* now = std::getenv("GLIBC_TUNABLES");
    const std::string tunables = now ? now : "";
    // Ends the restarts: the new process inherits the variable, finds the name in it and returns
    // here. A value the user chose for this setting, even 0, is left alone for the same reason.
    if (tunables.find(kTunable) != std::string::npos) return;
    // Tunables are separated by colons: "a=1" becomes "a=1:glibc.malloc.hugetlb=1".
    const std::string wanted = (tunables.empty() ? "" : tunables + ":") + kTunable + "=1";
    if (setenv("GLIBC_TUNABLES", wanted.c_str(), 1) != 0) return;
    // On success this does not return: the program begins anew under the same process id, so call
    // it before there is any work to lose.
    execv("/proc/self/exe", argv);
    // Not restarted: as we were.
    if (now) setenv("GLIBC_TUNABLES", now, 1);
    else unsetenv("GLIBC_TUNABLES");
}

uint64_t PhysicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 on failure, which must not reach the unsigned product. Both factors are
    // widened before multiplying.
    return pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) : 0;
}

namespace {
std::string armedPoint;
std::atomic<int> armedCount{0};
}  // namespace

// The name is stored before the count because CrashPoint looks at the count first.
void ArmCrashPoint(const std::string& point, int nth) { armedPoint = point, armedCount = nth; }

void CrashPoint(const char* point) {
    // Unarmed, the count is 0 and the name is not even compared. Armed with 2, the first pass
    // leaves 1 and the second reaches 0 and kills.
    if (armedCount <= 0 || armedPoint != point) return;
    if (--armedCount == 0) raise(SIGKILL);
}

std::string ProcessSpace() {
    std::string boot;
    if (FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
        char line[64] = {0};
        if (std::fgets(line, sizeof line, f)) boot = line;
        std::fclose(f);
    }
    while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
    struct stat ns {};
    // Both halves or nothing: the boot id alone would make two containers on one machine look like
    // the same space.
    if (boot.empty() || stat("/proc/self/ns/pid", &ns) != 0) return "";
    return boot + "/" + std::to_string(uint64_t(ns.st_ino));
}

// Signal 0 delivers nothing and only tests for the process. EPERM means it exists but belongs to
// another user. Zero and negative numbers address process groups, so they are refused first.
bool ProcessAlive(int pid) { return pid > 0 && (kill(pid_t(pid), 0) == 0 || errno == EPERM); }

std::string PicturesFolder() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return "";
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string dirs = (config && *config ? std::string(config) : std::string(home) + "/.config") + "/user-dirs.dirs";
    if (FILE* f = std::fopen(dirs.c_str(), "re")) {
        char line[4096];
        std::string found;
        // Reads to the end, so the last matching line wins, as it would if a shell read the file.
        // Lines that start with '#' fail the comparison at position 0.
        while (std::fgets(line, sizeof line, f)) {
            std::string l = line;
            const std::string key = "XDG_PICTURES_DIR=\"";
            if (l.compare(0, key.size(), key) != 0) continue;
            const size_t end = l.find('"', key.size());
            if (end == std::string::npos) continue;
            found = l.substr(key.size(), end - key.size());
            // The five characters of $HOME are replaced: "$HOME/Bilder" becomes the home folder
            // plus "/Bilder".
            if (found.compare(0, 5, "$HOME") == 0) found = std::string(home) + found.substr(5);
        }
        std::fclose(f);
        if (!found.empty() && found[0] == '/') return found;
    }
    return std::string(home) + "/Pictures";
}

namespace {
// The program `name` on PATH, or "".
std::string OnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // `<=` lets an empty last entry be visited. "/a::/b" gives "/a", then an empty entry meaning
    // the current folder, then "/b".
    for (size_t at = 0; at <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = (end > at ? dirs.substr(at, end - at) : std::string(".")) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return "";
}

// Runs `argv` (no shell: nothing in it is interpreted), gathers what it
// writes on its standard output and gives its exit status (-1 when it could
// not run or was killed).
int OutputOf(const std::vector<std::string>& argv, std::string* out) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 does not
    // inherit the flag and stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so the first argument has to be a path, as OnPath gives
    // it.
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), ::environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's writing end must go before reading starts, or the read below would never see
    // the end of the output.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return -1;
    }
    char buffer[4096];
    // The output is drained before waiting: a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out->append(buffer, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

std::string ChooseFolder(const std::string& title, const std::string& start) {
    std::string portal;
    switch (ChooseFolderByPortal(title, start, &portal)) {
        // A choice that is no local folder arrives as an empty path, fails IsFolder and ends the
        // matter without a second dialog.
        case PortalAnswer::chosen: return IsFolder(portal) ? portal : "";
        case PortalAnswer::cancelled: return "";
        case PortalAnswer::none: break;
    }
    // The closing slash makes the dialog open inside the folder rather than in its parent with the
    // folder selected.
    const std::string from = start.empty() || start.back() == '/' ? start : start + "/";
    std::vector<std::vector<std::string>> tries;
    if (const std::string zenity = OnPath("zenity"); !zenity.empty())
        tries.push_back({zenity, "--file-selection", "--directory", "--title=" + title, "--filename=" + from});
    if (const std::string kdialog = OnPath("kdialog"); !kdialog.empty())
        tries.push_back({kdialog, "--title", title, "--getexistingdirectory", from.empty() ? "." : from});
    for (const auto& argv : tries) {
        std::string out;
        const int status = OutputOf(argv, &out);
        if (status == 1) return "";  // shown and cancelled: no second dialog
        if (status != 0) continue;   // could not be shown (no display): the next tool
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return IsFolder(out) ? out : "";
    }
    return "";
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeFolder(const std::string& path, std::string* why) {
    // A folder already there, or just made by another process, counts as success; a plain file of
    // that name does not.
    if (mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && IsFolder(path))) return true;
    if (why) *why = std::strerror(errno);
    return false;
}

namespace {
volatile sig_atomic_t g_stop = 0;  // set only by the signal handler

void OnStopSignal(int sig) {
    if (g_stop) {
        // The flag is shared, so SIGTERM after SIGINT counts as the second. The raised signal is
        // blocked while its handler runs and ends the process as the handler returns.
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    g_stop = 1;
}
}  // namespace

void WatchStopSignals() {
    // Zeroed flags leave out SA_RESTART, so a blocked read, write or wait may return EINTR, which
    // the loops in this code retry.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return g_stop != 0; }

}  // namespace platform
