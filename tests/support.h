// Shared test helpers: a scratch folder per test, a fake clock so that the
// program's pauses cost nothing, and small pixel-buffer makers.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pixels.h"
#include "platform/status.h"

namespace testing_support {

// A fresh empty folder under the system's temporary folder; removed with its
// contents when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Makes the current folder `path` for the lifetime of the object.
class InFolder {
public:
    explicit InFolder(const std::string& path);
    ~InFolder();

private:
    std::string previous_;
};

// Small tmpfs filesystems mounted over existing folders, so that writes
// into them run out of space; unmounted when the object goes (declare it
// after the ScratchDir that holds the folders).
class TmpfsMounts {
public:
    TmpfsMounts() = default;
    TmpfsMounts(const TmpfsMounts&) = delete;
    TmpfsMounts& operator=(const TmpfsMounts&) = delete;
    ~TmpfsMounts();
    // False when this machine does not let us mount (it needs root).
    bool Mount(const std::string& folder, size_t bytes);

private:
    std::vector<std::string> mounted_;
};

// A fixture with a 64 KiB tmpfs at mnt_ (inside the scratch folder dir_),
// too small for what the tests write into it; skips where mounting is not
// allowed.
class SmallDisk : public ::testing::Test {
protected:
    void SetUp() override;
    // The names in mnt_, sorted, "." and ".." left out.
    std::vector<std::string> Entries() const;
    ScratchDir dir_;
    std::string mnt_;
    TmpfsMounts mounts_;
};

// Replaces the platform clock with a fake one: SleepMs advances it at once.
// Returns the total milliseconds slept since installation.
void InstallFakeClock();
uint64_t FakeSleptMs();

// A width × height buffer filled with one ARGB colour.
platform::PixelBufferPtr Filled(int width, int height, platform::Layout layout, uint32_t argb);
void FillRect(platform::PixelBuffer& b, int left, int top, int right, int bottom, uint32_t argb);  // inclusive

// Every status step as a line of text, in order: "screen 100,100 text",
// "screen 100,100 text | line", "over 100,100 text", "paced 100,100 text",
// "paced", "plain", "pause 250".
class RecordingStatus : public platform::StatusReport {
public:
    void Screen(float x, float y, const std::string& text, const std::string& line) override;
    void Overlay(float x, float y, const std::string& text) override;
    void PacedScreen(float x, float y, const std::string& text) override;
    void PacedPresent() override { steps.push_back("paced"); }
    void PlainText() override { steps.push_back("plain"); }
    void Pause(int ms) override { steps.push_back("pause " + std::to_string(ms)); }
    std::vector<std::string> steps;
};

bool FileExists(const std::string& path);

// The program under test (SCANCUT_BINARY), or "" when it is not named.
std::string ProgramBinary();
// Starts args[0] with `args`, its standard error into `log`; with `shell`,
// that shell command runs first (as `sh -c "SHELL; exec ARGS"`).
pid_t Spawn(const std::vector<std::string>& args, const std::string& log, const std::string& shell = "");
// Its exit status, or minus the signal that ended it.
int WaitExit(pid_t pid);
// ROOT with Input/, Output/ and Used/.
void MakeWorkFolder(const std::string& root);
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
// A TIFF of several pages, one per picture (8-bit RGB, Deflate); false when
// it could not be written.
bool WriteTiffPages(const std::string& path, const std::vector<platform::PixelBufferPtr>& pages);

}  // namespace testing_support
