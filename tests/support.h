// Shared test helpers: a scratch folder per test, a fake clock so that the
// program's pauses cost nothing, and small pixel-buffer makers.
#pragma once

#include <cstdint>
#include <string>

#include "platform/pixels.h"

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

// Replaces the platform clock with a fake one: SleepMs advances it at once.
// Returns the total milliseconds slept since installation.
void InstallFakeClock();
uint64_t FakeSleptMs();

// A width × height buffer filled with one ARGB colour.
platform::PixelBufferPtr Filled(int width, int height, platform::Layout layout, uint32_t argb);
void FillRect(platform::PixelBuffer& b, int left, int top, int right, int bottom, uint32_t argb);  // inclusive

bool FileExists(const std::string& path);
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);

}  // namespace testing_support
