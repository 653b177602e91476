// Helpers shared by the file-reading fuzz targets and their replay test.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/pixels.h"

namespace fuzzing {

// The readers take a path, so each input goes through one scratch file per
// process (in memory-backed /dev/shm when there is one).
inline std::string WriteInput(const uint8_t* data, size_t size, const char* extension) {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    const std::string path = std::string(dir) + "/scancut-fuzz-" + std::to_string(getpid()) + "." + extension;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return path;
}

// Reads every pixel so that a buffer shorter than it claims shows up.
inline uint32_t TouchAll(const platform::PixelBuffer& b) {
    uint32_t sum = 0;
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) sum += platform::ReadArgb(b, x, y);
    return sum;
}

}  // namespace fuzzing
