// Lays out a ready demo folder: Input/ with a few generated scans (PNG and
// JPEG, several photo-like pictures on a light background each) and empty
// Output/ and Used/. The program itself is copied beside them by the caller.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/codecs.h"
#include "tools/scan_maker.h"

namespace {

struct DemoScan {
    const char* name;
    int width, height;
    platform::Layout layout;
    std::vector<scanmaker::Photo> photos;
};

bool MakeFolder(const std::string& path) {
    struct stat st;
    return mkdir(path.c_str(), 0777) == 0 || (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_demo FOLDER\n");
        return 2;
    }
    const std::string root = argv[1];
    for (const char* sub : {"", "/Input", "/Output", "/Used"})
        if (!MakeFolder(root + sub)) {
            std::fprintf(stderr, "make_demo: cannot create %s%s\n", root.c_str(), sub);
            return 1;
        }
    const std::vector<DemoScan> scans = {
        {"album_page_1.jpg", 1654, 2339, platform::Layout::Rgb, scanmaker::FourPhotos(1654, 2339)},
        {"album_page_2.png", 2339, 1654, platform::Layout::Rgb,
         {{120, 140, 900, 620, 5}, {1200, 180, 980, 700, 6}, {300, 930, 1300, 600, 7}}},
        {"old_prints.png", 1400, 1000, platform::Layout::Grey,
         {{90, 100, 560, 760, 8}, {760, 160, 540, 700, 9}}},
    };
    for (const DemoScan& s : scans) {
        platform::PixelBufferPtr scan = scanmaker::MakeScan(s.width, s.height, s.layout, s.photos);
        const std::string path = root + "/Input/" + s.name;
        std::string why;
        const bool png = std::string(s.name).find(".png") != std::string::npos;
        const bool ok = scan && (png ? platform::WritePng(*scan, path, 5, &why)
                                     : platform::WriteJpeg(*scan, path, 92, &why));
        if (!ok) {
            std::fprintf(stderr, "make_demo: %s: %s\n", path.c_str(), why.c_str());
            return 1;
        }
    }
    return 0;
}
