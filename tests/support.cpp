/*
 * Gives tests temporary surroundings that undo themselves: folders, the current directory and
 * tmpfs mounts are set up in constructors or calls and put back by destructors, so the order of
 * declaration decides the order of clean-up. The clock hooks and the recorded status steps let a
 * test check pauses and screen text without waiting or drawing. The remaining functions build
 * input files and pixel buffers, and start a program and turn its wait status into one number.
 */
#include "tests/support.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <tiffio.h>

#include "platform/system.h"

namespace testing_support {

// mkdtemp replaces the six X's in place, so the string must be writable and is kept only after the
// call. When it fails the constructor throws, and no destructor runs on an empty path.
ScratchDir::ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "scancut-test-XXXXXX").string();
    if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// Each entry gets mode 0700 before the iterator steps on, so a folder is opened up before the walk
// descends into it. Errors go to `ec`, because a destructor must not throw.
ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Make read-only leftovers removable.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        chmod(it->path().c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
}

// The old folder is saved in the initialiser, before the change. The current folder belongs to the
// whole process, so relative paths in every thread follow it.
InFolder::InFolder(const std::string& path) : previous_(std::filesystem::current_path().string()) {
    std::filesystem::current_path(path);
}

InFolder::~InFolder() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
}

// Newest first, so that a mount inside an earlier one goes before it. MNT_DETACH lets the unmount
// succeed while files there are still open.
TmpfsMounts::~TmpfsMounts() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
}

bool TmpfsMounts::Mount(const std::string& folder, size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    // Recorded only on success, so the destructor never unmounts something this object did not
    // mount.
    mounted_.push_back(folder);
    return true;
}

void SmallDisk::SetUp() {
    mnt_ = dir_ / "small";
    ASSERT_EQ(mkdir(mnt_.c_str(), 0755), 0);
    if (!mounts_.Mount(mnt_, 64 << 10)) GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
}

std::vector<std::string> SmallDisk::Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(mnt_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

namespace {
uint64_t g_now = 1000000;
uint64_t g_slept = 0;
uint64_t FakeNow() { return g_now; }
// A pause of zero or less is ignored; cast to unsigned, -1 would jump the clock enormously. A
// pause of 250 moves g_now from 1000000 to 1000250 and g_slept from 0 to 250.
void FakeSleep(int ms) {
    if (ms > 0) g_now += uint64_t(ms), g_slept += uint64_t(ms);
}
}  // namespace

// Only the slept total restarts. g_now runs on from the previous test, so time never goes
// backwards within the process.
void InstallFakeClock() {
    g_slept = 0;
    platform::SetClockHooks({FakeNow, FakeSleep});
}

uint64_t FakeSleptMs() { return g_slept; }

platform::PixelBufferPtr Filled(int width, int height, platform::Layout layout, uint32_t argb) {
    platform::PixelBufferPtr b = platform::CreatePixelBuffer(width, height, layout);
    // FillRect includes its last column and row, hence the minus one: a width of 4 fills columns 0
    // to 3. A null buffer is passed back to the caller.
    if (b) FillRect(*b, 0, 0, width - 1, height - 1, argb);
    return b;
}

void FillRect(platform::PixelBuffer& b, int left, int top, int right, int bottom, uint32_t argb) {
    for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x) platform::WriteArgb(b, x, y, argb);
}

namespace {
// Coordinates lose their fraction: 100.7 and 20.2 become "100,20 ".
std::string At(float x, float y) { return std::to_string(int(x)) + "," + std::to_string(int(y)) + " "; }
}  // namespace

void RecordingStatus::Screen(float x, float y, const std::string& text, const std::string& line) {
    steps.push_back("screen " + At(x, y) + text + (line.empty() ? "" : " | " + line));
}
void RecordingStatus::Overlay(float x, float y, const std::string& text) { steps.push_back("over " + At(x, y) + text); }
void RecordingStatus::PacedScreen(float x, float y, const std::string& text) {
    steps.push_back("paced " + At(x, y) + text);
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as existing.
bool FileExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened reads as "", the same as an empty one; FileExists tells them apart.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ProgramBinary() {
    const char* b = std::getenv("SCANCUT_BINARY");
    return b ? b : "";
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& log, const std::string& shell) {
    // The final exec makes the program replace the shell, so the returned pid is the program's own
    // and signals and WaitExit reach it directly.
    std::string command = shell + "; exec";
    for (const std::string& a : args) command += " '" + a + "'";
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen(log.c_str(), "w", stderr)) _exit(126);
        if (shell.empty()) execv(argv[0], argv.data());
        else execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec failed. _exit skips the parent's buffered output and exit
        // handlers, which the forked child has copies of.
        _exit(127);
    }
    return pid;
}

int WaitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // Exit status 3 gives 3, an end by SIGKILL gives -9, so the two kinds cannot be confused.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

void MakeWorkFolder(const std::string& root) {
    for (const char* sub : {"", "/Input", "/Output", "/Used"}) std::filesystem::create_directories(root + sub);
}

bool WriteTiffPages(const std::string& path, const std::vector<platform::PixelBufferPtr>& pages) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    bool ok = true;
    for (const platform::PixelBufferPtr& page : pages) {
        ok = ok && page->layout == platform::Layout::Rgb;
        if (!ok) break;
        // The tags are set again for every page, because TIFFWriteDirectory finishes one page and
        // starts the next with a fresh directory.
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(page->width));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(page->height));
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        // A page of 100 rows becomes two strips, of 64 and 36 rows.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(64));
        for (int y = 0; ok && y < page->height; ++y) ok = TIFFWriteScanline(t, page->Row(y), uint32_t(y), 0) >= 0;
        ok = ok && TIFFWriteDirectory(t);
    }
    // Reached after a failure too, so the handle is always released; `ok` stays false once any
    // step has failed.
    TIFFClose(t);
    return ok;
}

}  // namespace testing_support
