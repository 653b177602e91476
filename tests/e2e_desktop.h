// Driving a real program on a private X server, as a person at the desktop
// would: the server itself (Xvfb), the mouse and keyboard (xdotool) and
// screenshots (xwd) read back as RGB pixels. Header-only, so that the
// whole-program test stays one executable.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Full path of a program found on PATH, or "" when there is none. Resolved
// before fork so that the child only has to exec.
inline std::string FindOnPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// The test's environment with `overrides` ("NAME=value") replacing or adding
// variables of the same name.
inline std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& o : overrides)
            if (entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// A child process that cannot outlive the test: it gets SIGKILL when the test
// dies, and the destructor kills and reaps it when it is still running.
class Process {
public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { Kill(); }

    // stdout and stderr go to `outPath` (or a pipe read by Output() when
    // `capture`); stdin is /dev/null. False when the program is not found or
    // cannot be started.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& outPath, bool capture = false) {
        const std::string exe = FindOnPath(argv.at(0));
        if (exe.empty()) return false;
        std::vector<char*> args, envp;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        int pipeFds[2] = {-1, -1};
        if (capture && pipe2(pipeFds, O_CLOEXEC) != 0) return false;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            const int in = open("/dev/null", O_RDONLY);
            const int out = capture ? pipeFds[1] : open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (in < 0 || out < 0) _exit(127);
            dup2(in, 0), dup2(out, 1), dup2(out, 2);
            execve(exe.c_str(), args.data(), envp.data());
            _exit(127);
        }
        if (capture) {
            close(pipeFds[1]);
            out_ = pipeFds[0];
        }
        return true;
    }

    pid_t pid() const { return pid_; }

    // True once the process has ended; `status` is its wait status.
    bool Ended(int* status) {
        if (pid_ > 0) {
            Drain(0);
            if (waitpid(pid_, &status_, WNOHANG) == 0) return false;
            pid_ = -1;
        }
        while (Drain(0)) {
        }
        if (status) *status = status_;
        return true;
    }

    // Waits up to `timeoutMs` for the end; false when it is still running.
    bool WaitEnd(int timeoutMs, int* status) {
        const int64_t deadline = NowMs() + timeoutMs;
        while (!Ended(status)) {
            if (NowMs() > deadline) return false;
            Drain(10);
        }
        return true;
    }

    // What a capturing process wrote so far.
    const std::string& Output() const { return captured_; }

    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 50 && waitpid(pid_, &status_, WNOHANG) == 0; ++i) SleepMs(20);
            if (waitpid(pid_, &status_, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
            }
            pid_ = -1;
        }
        if (out_ >= 0) close(out_), out_ = -1;
    }

private:
    // Reads what a capturing process wrote; true when something was read.
    bool Drain(int waitMs) {
        if (out_ < 0) {
            if (waitMs > 0) SleepMs(waitMs);
            return false;
        }
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) return false;
        char buffer[4096];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n > 0) captured_.append(buffer, size_t(n));
        if (n <= 0) close(out_), out_ = -1;
        return n > 0;
    }

    pid_t pid_ = -1;
    int status_ = 0;
    int out_ = -1;
    std::string captured_;
};

// Runs a short helper program to its end (killed after `timeoutMs`); true when
// it exited with status 0. `out` receives what it printed.
inline bool RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutMs,
                    std::string* out = nullptr) {
    Process p;
    if (!p.Start(argv, env, "", true)) return false;
    int status = 0;
    if (!p.WaitEnd(timeoutMs, &status)) return false;
    if (out) *out = p.Output();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An Xvfb server on the first free display from 90 on, stopped on
// destruction.
class XServer {
public:
    bool Start(int width, int height, std::string* why) {
        for (int n = 90; n < 200; ++n) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            struct stat st;
            if (stat(socket.c_str(), &st) == 0 || stat(lock.c_str(), &st) == 0) continue;
            const std::string display = ":" + std::to_string(n);
            const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
            if (!server_.Start({"Xvfb", display, "-screen", "0", screen, "-nolisten", "tcp"}, EnvironmentWith({}),
                               "/dev/null")) {
                *why = "Xvfb cannot be started";
                return false;
            }
            // Ready once its socket exists; gone again when the display was
            // taken meanwhile by someone else, then the next one is tried.
            const int64_t deadline = NowMs() + 10000;
            while (NowMs() < deadline && stat(socket.c_str(), &st) != 0 && !server_.Ended(nullptr)) SleepMs(20);
            if (stat(socket.c_str(), &st) == 0 && !server_.Ended(nullptr)) {
                display_ = display;
                return true;
            }
            server_.Kill();
        }
        *why = "no free X display in :90 to :199";
        return false;
    }

    const std::string& display() const { return display_; }
    std::vector<std::string> Env(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> overrides = {"DISPLAY=" + display_};
        overrides.insert(overrides.end(), more.begin(), more.end());
        return EnvironmentWith(overrides);
    }

private:
    Process server_;
    std::string display_;
};

// A screenshot as 0xRRGGBB values, row by row.
struct Screenshot {
    int width = 0, height = 0;
    std::vector<uint32_t> rgb;
    uint32_t At(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return 0xFFFFFFFFu;  // no colour
        return rgb[size_t(y) * size_t(width) + size_t(x)];
    }
};

inline uint32_t BigEndian32(const std::string& d, size_t at) {
    return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 | uint32_t(uint8_t(d[at + 2])) << 8 |
           uint32_t(uint8_t(d[at + 3]));
}

// Reads an XWD file of a 24-bit TrueColor or DirectColor screen. The header
// is big-endian; pixels are 24 or 32 bits in the file's byte order and are
// split by the colour masks (through the colour map for DirectColor).
inline bool ReadXwd(const std::string& path, Screenshot* shot, std::string* why) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string d(size_t(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(&d[0], std::streamsize(d.size()));
    if (d.size() < 100) return *why = "short XWD file", false;
    const uint32_t headerSize = BigEndian32(d, 0), width = BigEndian32(d, 16), height = BigEndian32(d, 20);
    const uint32_t byteOrder = BigEndian32(d, 28), bitsPerPixel = BigEndian32(d, 44);
    const uint32_t bytesPerLine = BigEndian32(d, 48), visualClass = BigEndian32(d, 52);
    const uint32_t masks[3] = {BigEndian32(d, 56), BigEndian32(d, 60), BigEndian32(d, 64)};
    const uint32_t colours = BigEndian32(d, 76);
    if (bitsPerPixel != 24 && bitsPerPixel != 32) return *why = "unexpected bits per pixel", false;
    if (visualClass != 4 && visualClass != 5) return *why = "not a TrueColor or DirectColor screen", false;
    const size_t pixelsAt = size_t(headerSize) + size_t(colours) * 12;
    if (d.size() < pixelsAt + size_t(bytesPerLine) * height) return *why = "truncated XWD file", false;
    int shifts[3];
    for (int c = 0; c < 3; ++c) {
        if (masks[c] == 0) return *why = "empty colour mask", false;
        shifts[c] = __builtin_ctz(masks[c]);
    }
    // Channel value → shown intensity; identity unless the colour map says
    // otherwise (DirectColor).
    uint8_t lut[3][256];
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) lut[c][v] = uint8_t(v);
    if (visualClass == 5)
        for (uint32_t i = 0; i < colours; ++i) {
            const size_t at = size_t(headerSize) + size_t(i) * 12;
            const uint32_t pixel = BigEndian32(d, at);
            for (int c = 0; c < 3; ++c) {
                const uint32_t index = (pixel & masks[c]) >> shifts[c];
                const uint32_t value = uint32_t(uint8_t(d[at + 4 + 2 * c])) << 8 | uint8_t(d[at + 5 + 2 * c]);
                if (index < 256) lut[c][index] = uint8_t(value >> 8);
            }
        }
    const int bytes = int(bitsPerPixel / 8);
    shot->width = int(width), shot->height = int(height);
    shot->rgb.assign(size_t(width) * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = reinterpret_cast<const uint8_t*>(d.data()) + pixelsAt + size_t(y) * bytesPerLine;
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = row + size_t(x) * bytes;
            uint32_t v = 0;
            for (int b = 0; b < bytes; ++b)
                v |= uint32_t(p[byteOrder == 0 ? b : bytes - 1 - b]) << (8 * b);
            uint32_t out = 0;
            for (int c = 0; c < 3; ++c) out = out << 8 | lut[c][((v & masks[c]) >> shifts[c]) & 0xFF];
            shot->rgb[size_t(y) * width + x] = out;
        }
    }
    return true;
}

}  // namespace e2e
