#include "platform/system.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace platform {

namespace {

uint64_t RealNow() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void RealSleep(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

ClockHooks g_hooks{RealNow, RealSleep};

}  // namespace

uint64_t NowMs() { return g_hooks.now(); }
void SleepMs(int ms) { g_hooks.sleep(ms); }

void SetClockHooks(const ClockHooks& hooks) {
    g_hooks.now = hooks.now ? hooks.now : RealNow;
    g_hooks.sleep = hooks.sleep ? hooks.sleep : RealSleep;
}

void ReclaimMemory() { malloc_trim(0); }

bool EnterProgramFolder(const char* argv0) {
    std::string path = argv0 ? argv0 : "";
    if (path.find('/') == std::string::npos) {
        path.assign(4096, '\0');
        ssize_t n = readlink("/proc/self/exe", &path[0], path.size() - 1);
        if (n <= 0) return false;
        path.resize(size_t(n));
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    return chdir(dir.c_str()) == 0;
}

void ReportFailure(const std::string& subject, const std::string& reason) {
    std::fprintf(stderr, "scancut: %s: %s\n", subject.c_str(), reason.c_str());
}

}  // namespace platform
