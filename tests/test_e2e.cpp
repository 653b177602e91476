// The whole program as a person uses it: the real binary in a real X window
// (Xvfb), driven with the mouse and keys through xdotool and watched through
// screenshots. A fresh folder holds a copy of the program, Input/ with
// generated scans and an unreadable file, and empty Output/ and Used/. The
// background is picked on the first scan, boxes are added, turned, removed
// and grown again, every scan is cut with S, and afterwards the photo files
// are compared with the scans pixel by pixel.
#include <dirent.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "detect/detect.h"
#include "platform/codecs.h"
#include "platform/status.h"
#include "tests/e2e_desktop.h"
#include "tests/support.h"
#include "tools/jpeg_encode.h"
#include "tools/grid_boxes.h"
#include "tools/scan_maker.h"

using testing_support::FileExists;
using testing_support::ReadWholeFile;

namespace {

constexpr uint32_t kBoxBlue = 0x0000B4, kBoxGreen = 0x00B400, kWhite = 0xFFFFFF, kBlack = 0x000000;
constexpr uint32_t kUnsetColour = 0x7B2D43, kCropHover = 0x7878FF;
constexpr uint32_t kPlaceRed = 0xE60000;  // the outline of a place the full search or a review names
constexpr int kWaitMs = 30000;
// Beyond every preview (at most 800 wide), outside the Crop zone: the pointer
// rests here so that no box is hovered and key presses reach the window.
constexpr int kParkX = 900, kParkY = 400;

enum class Kind { RgbPng, GreyPng, Jpeg };

struct PhotoSpec {
    int left, top, width, height;
    uint32_t seed;
    int turns = 0;              // left clicks on its box
    bool removeAndGrow = false;  // right click on its box, then a left click on the photo
};

struct ScanSpec {
    std::string name;
    int width, height;
    Kind kind;
    int pickX, pickY;  // window point on this scan's background, for the colour pick
    std::vector<PhotoSpec> photos;
};

// Four scans (each photo well apart from the others and from every grid seed
// it does not cover) and one file that only claims to be a JPEG.
std::vector<ScanSpec> Scans() {
    return {
        // 1600 × 1200, scale 0.5; seeds x 200 600 1000 1400, y 150 450 750 1050.
        // The last photo runs into the right border.
        {"lake.png", 1600, 1200, Kind::RgbPng, 300, 250,
         {{100, 60, 420, 300, 101, 1},
          {700, 70, 560, 310, 102, 0, true},
          {120, 560, 380, 520, 103, 3},
          {1100, 600, 500, 400, 104, 2}}},
        // 1200 × 1600, scale 0.48; seeds x 150 450 750 1050, y 200 600 1000 1400.
        // The first photo lies against the left border.
        {"trip.jpg", 1200, 1600, Kind::Jpeg, 100, 230,
         {{0, 100, 380, 260, 201, 3}, {560, 480, 560, 420, 202}, {200, 1100, 800, 380, 203, 1}}},
        // Grey, 1400 × 1000, scale 0.5714; seeds x 175 525 875 1225, y 125 375
        // 625 875. The second photo covers no seed (it is added by a click)
        // and runs into the bottom border.
        {"prints.png", 1400, 1000, Kind::GreyPng, 500, 100,
         {{60, 40, 560, 480, 301, 1}, {580, 660, 240, 340, 302}}},
        // 1700 × 1300, scale 0.4706; seeds x 212 637 1062 1487, y 162 487 812
        // 1137. Six photos, one against the right border.
        {"album.jpeg", 1700, 1300, Kind::Jpeg, 300, 300,
         {{60, 60, 300, 220, 401},
          {480, 40, 330, 260, 402, 2},
          {920, 80, 300, 240, 403},
          {1300, 360, 400, 300, 404, 3},
          {100, 700, 420, 380, 405},
          {760, 900, 480, 320, 406, 0, true}}},
    };
}

const char* const kBrokenName = "broken.jpg";

// ---------------------------------------------------------------- scans

bool WritePngPlain(const platform::PixelBuffer& b, const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(b.width);
    image.height = png_uint_32(b.height);
    image.format = b.layout == platform::Layout::Grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    image.flags = PNG_IMAGE_FLAG_FAST;  // larger files, written much sooner
    return png_image_write_to_file(&image, path.c_str(), 0, b.data, png_int_32(b.stride), nullptr) != 0;
}

// Full-resolution chroma, so that no colour bleeds over a photo's edge into
// the background line that ends its box.
bool WriteJpeg444(const platform::PixelBuffer& b, const std::string& path, int quality) {
    const std::vector<unsigned char> bytes = scanmaker::EncodeJpeg(b, quality, true);
    testing_support::WriteWholeFile(path, std::string(bytes.begin(), bytes.end()));
    return ReadWholeFile(path).size() == bytes.size();
}

std::string BaseName(const std::string& name) { return name.substr(0, name.rfind('.')); }

std::string PhotoName(const std::string& scan, int number) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%02d", number);
    return BaseName(scan) + "_" + digits + ".jpg";
}

std::set<std::string> FolderNames(const std::string& path) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path)) names.insert(e.path().filename().string());
    return names;
}

// ---------------------------------------------------------------- expectations

struct Box {
    int left, top, right, bottom;
};

// A photo on plain background ends up boxed exactly: the grown box is fitted
// to its first column and row and one past its last.
Box BoxOf(const PhotoSpec& p, int w, int h) {
    return {std::max(p.left, 0), std::max(p.top, 0), p.left + p.width >= w ? w : p.left + p.width,
            p.top + p.height >= h ? h : p.top + p.height};
}

float OverlayScale(int w, int h) {
    const float a = 800.0f / float(w), b = 768.0f / float(h);
    return a >= b ? b : a;
}

int ToWindow(int scan, float s) { return int(double(scan) * double(s)); }
int ToScan(int window, float s) { return int(double(window) / double(s)); }

// What the scan should look like on screen and on disk after the edits: each
// photo's box, the slot it ends in and its orientation.
struct Plan {
    float s = 1;
    std::vector<Box> boxes;
    std::vector<bool> bySeed;  // found by the grid search, else added by a click
    std::vector<int> slot;
    std::vector<int> orientation;
};

// Slots fill from the highest free one down; the photo order on disk is the
// increasing slot order.
int StoreSlot(std::vector<int>& owner, int photo) {
    for (int j = 50; j >= 0; --j)
        if (owner[j] < 0) {
            owner[j] = photo;
            return j;
        }
    return -1;
}

// Also checks that the layout keeps clear of the grid's ambiguities: a seed
// is either deep inside a photo or far enough from all of them that its first
// square sees none.
::testing::AssertionResult MakePlan(const ScanSpec& scan, Plan* plan) {
    const int w = scan.width, h = scan.height, n = int(scan.photos.size());
    plan->s = OverlayScale(w, h);
    plan->boxes.clear();
    for (const PhotoSpec& p : scan.photos) plan->boxes.push_back(BoxOf(p, w, h));
    plan->bySeed.assign(n, false);
    plan->slot.assign(n, -1);
    plan->orientation.assign(n, 1);
    std::vector<int> owner(51, -1);
    const int cw = w / 4, rh = h / 4;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const int x = i * cw + cw / 2, y = j * rh + rh / 2;
            bool covered = false;
            for (int k = 0; k < n; ++k) {
                const Box& b = plan->boxes[k];
                covered |= plan->bySeed[k] && x >= b.left && x <= b.right && y >= b.top && y <= b.bottom;
            }
            if (covered) continue;
            for (int k = 0; k < n; ++k) {
                const PhotoSpec& p = scan.photos[k];
                const int dx = std::max({p.left - x, x - (p.left + p.width - 1), 0});
                const int dy = std::max({p.top - y, y - (p.top + p.height - 1), 0});
                if (dx == 0 && dy == 0) {
                    const bool deep = (p.left == 0 || x - p.left >= 40) && (p.top == 0 || y - p.top >= 40) &&
                                      (p.left + p.width >= w || p.left + p.width - 1 - x >= 40) &&
                                      (p.top + p.height >= h || p.top + p.height - 1 - y >= 40);
                    if (!deep)
                        return ::testing::AssertionFailure() << scan.name << ": seed " << x << "," << y
                                                             << " lies near the edge of photo " << k;
                    plan->bySeed[k] = true;
                    plan->slot[k] = StoreSlot(owner, k);
                } else if (std::max(dx, dy) < 45) {
                    return ::testing::AssertionFailure()
                           << scan.name << ": seed " << x << "," << y << " lies near photo " << k;
                }
            }
        }
    // The colour pick must land on the background.
    const int pickX = ToScan(scan.pickX, plan->s), pickY = ToScan(scan.pickY, plan->s);
    for (int k = 0; k < n; ++k) {
        const PhotoSpec& p = scan.photos[k];
        if (pickX > p.left - 10 && pickX < p.left + p.width + 10 && pickY > p.top - 10 && pickY < p.top + p.height + 10)
            return ::testing::AssertionFailure() << scan.name << ": the colour pick lies on photo " << k;
    }
    // The order of the edits the test makes: clicks on unfound photos, turns,
    // then remove-and-grow.
    for (int k = 0; k < n; ++k)
        if (!plan->bySeed[k]) plan->slot[k] = StoreSlot(owner, k);
    for (int k = 0; k < n; ++k) plan->orientation[k] = 1 + scan.photos[k].turns;
    for (int k = 0; k < n; ++k)
        if (scan.photos[k].removeAndGrow) {
            owner[plan->slot[k]] = -1;
            plan->slot[k] = StoreSlot(owner, k);
            plan->orientation[k] = 1;
        }
    return ::testing::AssertionSuccess();
}

// Photo number of each photo: its rank among the used slots.
std::vector<int> PhotoNumbers(const Plan& plan) {
    std::vector<int> slots = plan.slot;
    std::sort(slots.begin(), slots.end());
    std::vector<int> numbers;
    for (int s : plan.slot) numbers.push_back(int(std::find(slots.begin(), slots.end(), s) - slots.begin()) + 1);
    return numbers;
}

// Scan pixel shown at photo pixel (x, y) for an orientation, with the box's
// right and bottom clamped to the last column and row.
void Source(const Box& b, int w, int h, int o, int x, int y, int* sx, int* sy) {
    const int l = b.left, t = b.top, r = std::min(b.right, w - 1), btm = std::min(b.bottom, h - 1);
    switch (o) {
        case 2: *sx = r - y, *sy = t + x; break;
        case 3: *sx = r - x, *sy = btm - y; break;
        case 4: *sx = l + y, *sy = btm - x; break;
        default: *sx = l + x, *sy = t + y; break;
    }
}

// Mean absolute difference per channel between a photo and the scan read in
// orientation o; negative when the sizes do not fit that orientation.
double MeanError(const platform::PixelBuffer& photo, const platform::PixelBuffer& scan, const Box& b, int o) {
    const int bw = b.right - b.left, bh = b.bottom - b.top;
    const bool swapped = o == 2 || o == 4;
    if (photo.width != (swapped ? bh : bw) || photo.height != (swapped ? bw : bh)) return -1;
    double sum = 0;
    for (int y = 0; y < photo.height; ++y)
        for (int x = 0; x < photo.width; ++x) {
            int sx, sy;
            Source(b, scan.width, scan.height, o, x, y, &sx, &sy);
            const uint32_t a = platform::ReadArgb(photo, x, y), c = platform::ReadArgb(scan, sx, sy);
            for (int shift = 0; shift <= 16; shift += 8)
                sum += std::abs(int((a >> shift) & 0xFF) - int((c >> shift) & 0xFF));
        }
    return sum / (3.0 * photo.width * photo.height);
}

// ---------------------------------------------------------------- the screen

struct WindowBox {
    int x1, y1, x2, y2;
};

WindowBox OnScreen(const Box& b, float s) {
    return {ToWindow(b.left, s), ToWindow(b.top, s), ToWindow(b.right, s), ToWindow(b.bottom, s)};
}

// The area a "TOP" marker of the orientation covers (3 glyphs of 8 × 16 at
// scale 2, turned about the marked corner), with a little slack, and the step
// from a marker pixel to its shadow.
struct MarkerArea {
    int x0, y0, x1, y1, inX, inY;
};

MarkerArea MarkerAreaOf(const WindowBox& b, int o) {
    constexpr int kLong = 48, kShort = 32, kSlack = 3;
    MarkerArea a{};
    switch (o) {
        case 2: a = {b.x2 - kShort, b.y1, b.x2, b.y1 + kLong, -2, 2}; break;
        case 3: a = {b.x2 - kLong, b.y2 - kShort, b.x2, b.y2, -2, -2}; break;
        case 4: a = {b.x1, b.y2 - kLong, b.x1 + kShort, b.y2, 2, -2}; break;
        default: a = {b.x1, b.y1, b.x1 + kLong, b.y1 + kShort, 2, 2}; break;
    }
    a.x0 -= kSlack, a.y0 -= kSlack, a.x1 += kSlack, a.y1 += kSlack;
    return a;
}

// A screenshot seen in window coordinates.
struct View {
    e2e::Screenshot shot;
    int originX = 0, originY = 0;
    uint32_t At(int x, int y) const { return shot.At(originX + x, originY + y); }
    int Count(int x0, int y0, int x1, int y1, uint32_t colour) const {
        int n = 0;
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) n += At(x, y) == colour;
        return n;
    }
};

bool EdgesAre(const View& v, const WindowBox& b, uint32_t colour) {
    const int mx = (b.x1 + b.x2) / 2, my = (b.y1 + b.y2) / 2;
    return v.At(mx, b.y1) == colour && v.At(mx, b.y2) == colour && v.At(b.x1, my) == colour &&
           v.At(b.x2, my) == colour;
}

// The marker stands at the corner of orientation o and at no other corner.
bool MarkerAt(const View& v, const WindowBox& b, int o) {
    for (int k = 1; k <= 4; ++k) {
        const MarkerArea a = MarkerAreaOf(b, k);
        const int white = v.Count(a.x0, a.y0, a.x1, a.y1, kWhite);
        if (k == o ? white < 40 : white > 0) return false;
    }
    return true;
}

std::string Hex(uint32_t rgb) {
    char s[16];
    std::snprintf(s, sizeof s, "%06X", rgb);
    return s;
}

// ---------------------------------------------------------------- the session

// Where the program writes the pointer's scan position: it changes with every
// pointer move over the preview.
constexpr int kPointerTextX0 = 1024, kPointerTextY0 = 56, kPointerTextX1 = 1220, kPointerTextY1 = 88;

bool SamePointerText(const View& a, const View& b) {
    for (int y = kPointerTextY0; y <= kPointerTextY1; ++y)
        for (int x = kPointerTextX0; x <= kPointerTextX1; ++x)
            if (a.At(x, y) != b.At(x, y)) return false;
    return true;
}

// The mouse, the keyboard and the screen of the program's window. The program
// reads buttons and keys as held-down states once per frame, so no gesture
// relies on timing: a button or key stays down until the program shows what
// it did, and the next press waits until the program has shown a later
// pointer move, by which time it has seen the release.
class Session {
public:
    Session(const e2e::XServer& x, e2e::Process& program, std::string window, std::string shotPath)
        : x_(x), program_(program), window_(std::move(window)), shotPath_(std::move(shotPath)) {}

    bool Tool(const std::vector<std::string>& args, std::string* out = nullptr) {
        std::vector<std::string> argv = {"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return e2e::RunTool(argv, x_.Env(), 10000, out);
    }

    // Window position on the screen: without a window manager it need not be
    // the screen's corner.
    bool Locate() {
        std::string out;
        if (!Tool({"getwindowgeometry", "--shell", window_}, &out)) return false;
        std::istringstream lines(out);
        std::string line;
        bool x = false, y = false;
        while (std::getline(lines, line)) {
            if (line.rfind("X=", 0) == 0) originX_ = std::stoi(line.substr(2)), x = true;
            if (line.rfind("Y=", 0) == 0) originY_ = std::stoi(line.substr(2)), y = true;
        }
        return x && y;
    }

    bool MoveTo(int x, int y) {
        pointerX_ = x, pointerY_ = y;
        return Tool({"mousemove", "--window", window_, std::to_string(x), std::to_string(y)});
    }

    // Moves to a point on the preview and waits until the pointer text has
    // changed: the program has then handled every event sent before the move.
    ::testing::AssertionResult MoveOnPreview(int x, int y) {
        if (x == pointerX_ && y == pointerY_) ++x;  // a move it can see
        // Every earlier move has been seen on screen, so the last screenshot
        // shows the pointer text of the current position.
        View before = last_;
        std::string why;
        if (before.shot.rgb.empty() && !Shoot(&before, &why))
            return ::testing::AssertionFailure() << "screenshot: " << why;
        if (!MoveTo(x, y)) return ::testing::AssertionFailure() << "xdotool mousemove failed";
        return WaitFor("the pointer text to follow the pointer",
                       [&](const View& v) { return !SamePointerText(v, before); });
    }

    // Button 1 left, 3 right (X's numbering).
    ::testing::AssertionResult ClickUntil(int button, const std::string& what,
                                          const std::function<bool(const View&)>& ok) {
        return HoldUntil({"mousedown", std::to_string(button)}, {"mouseup", std::to_string(button)}, what, ok);
    }

    // A click with no hold: press and release sent together, as a touchpad's
    // tap sends them.
    ::testing::AssertionResult TapUntil(int button, const std::string& what,
                                        const std::function<bool(const View&)>& ok) {
        if (!Tool({"click", std::to_string(button)})) return ::testing::AssertionFailure() << "xdotool click failed";
        return WaitFor(what, ok);
    }

    ::testing::AssertionResult KeyUntil(const std::string& key, const std::string& what,
                                        const std::function<bool(const View&)>& ok) {
        return HoldUntil({"keydown", key}, {"keyup", key}, what, ok);
    }

    bool Shoot(View* v, std::string* why) {
        std::remove(shotPath_.c_str());
        if (!e2e::RunTool({"xwd", "-root", "-silent", "-display", x_.display(), "-out", shotPath_}, x_.Env(), 10000))
            return *why = "xwd failed", false;
        v->originX = originX_, v->originY = originY_;
        return e2e::ReadXwd(shotPath_, &v->shot, why);
    }

    // Takes screenshots until `ok` holds for one of them (then left in
    // `last`), the time runs out or the program ends.
    ::testing::AssertionResult WaitFor(const std::string& what, const std::function<bool(const View&)>& ok,
                                       View* last = nullptr) {
        View v;
        const int64_t deadline = e2e::NowMs() + kWaitMs;
        std::string why;
        while (e2e::NowMs() < deadline) {
            if (!Shoot(&v, &why)) return ::testing::AssertionFailure() << "screenshot: " << why;
            if (ok(v)) {
                last_ = v;
                if (last) *last = std::move(v);
                return ::testing::AssertionSuccess();
            }
            if (program_.Ended(nullptr))
                return ::testing::AssertionFailure() << "the program ended while waiting for " << what;
            e2e::SleepMs(50);
        }
        return ::testing::AssertionFailure() << "timed out waiting for " << what;
    }

private:
    ::testing::AssertionResult HoldUntil(const std::vector<std::string>& press, const std::vector<std::string>& release,
                                         const std::string& what, const std::function<bool(const View&)>& ok) {
        if (!Tool(press)) return ::testing::AssertionFailure() << "xdotool " << press[0] << " failed";
        const ::testing::AssertionResult seen = WaitFor(what, ok);
        if (!Tool(release)) return ::testing::AssertionFailure() << "xdotool " << release[0] << " failed";
        return seen;
    }

    const e2e::XServer& x_;
    e2e::Process& program_;
    std::string window_;
    std::string shotPath_;
    int originX_ = 0, originY_ = 0;
    int pointerX_ = -1, pointerY_ = -1;
    View last_;  // the last screenshot a wait accepted
};

::testing::AssertionResult WaitForFile(const std::function<bool()>& ok, const std::string& what) {
    const int64_t deadline = e2e::NowMs() + kWaitMs;
    while (e2e::NowMs() < deadline) {
        if (ok()) return ::testing::AssertionSuccess();
        e2e::SleepMs(50);
    }
    return ::testing::AssertionFailure() << "timed out waiting for " << what;
}

bool PngToDisk(const View& v, const std::string& path) {
    auto buffer = platform::CreatePixelBuffer(1280, 768, platform::Layout::Rgba);
    if (!buffer) return false;
    for (int y = 0; y < 768; ++y)
        for (int x = 0; x < 1280; ++x) platform::WriteArgb(*buffer, x, y, 0xFF000000u | v.At(x, y));
    return platform::WritePng(*buffer, path, 5, nullptr);
}

TEST(EndToEnd, CutsEveryScanInARealWindow) {
    const char* binary = std::getenv("SCANCUT_BINARY");
    ASSERT_TRUE(binary && *binary) << "SCANCUT_BINARY names the program under test";
    for (const char* tool : {"Xvfb", "xdotool", "xwd"})
        ASSERT_FALSE(e2e::FindOnPath(tool).empty()) << tool << " is needed for this test";

    // The folder the program works in.
    testing_support::ScratchDir dir;
    for (const char* sub : {"/Input", "/Output", "/Used"}) ASSERT_EQ(0, mkdir((dir.path() + sub).c_str(), 0777));
    const std::string program = dir / "scancut";
    std::filesystem::copy_file(binary, program);
    chmod(program.c_str(), 0755);

    const std::vector<ScanSpec> specs = Scans();
    std::map<std::string, const ScanSpec*> byName;
    std::map<std::string, Plan> plans;
    std::map<std::string, platform::PixelBufferPtr> decoded;  // as the program will read them
    std::map<std::string, std::string> originals;              // the files' bytes
    for (const ScanSpec& spec : specs) {
        ASSERT_TRUE(MakePlan(spec, &plans[spec.name]));
        std::vector<scanmaker::Photo> photos;
        for (const PhotoSpec& p : spec.photos) photos.push_back({p.left, p.top, p.width, p.height, p.seed});
        const platform::Layout layout = spec.kind == Kind::GreyPng ? platform::Layout::Grey : platform::Layout::Rgb;
        auto scan = scanmaker::MakeScan(spec.width, spec.height, layout, photos);
        ASSERT_TRUE(scan);
        const std::string path = dir / ("Input/" + spec.name);
        ASSERT_TRUE(spec.kind == Kind::Jpeg ? WriteJpeg444(*scan, path, 97) : WritePngPlain(*scan, path)) << path;
        std::string why;
        decoded[spec.name] = spec.kind == Kind::Jpeg ? platform::ReadJpeg(path, &why) : platform::ReadPng(path, &why);
        ASSERT_TRUE(decoded[spec.name]) << why;
        originals[spec.name] = ReadWholeFile(path);
        byName[spec.name] = &spec;
    }
    testing_support::WriteWholeFile(dir / (std::string("Input/") + kBrokenName), "not a picture, only text\n");
    const std::vector<bool>& greyFound = plans["prints.png"].bySeed;
    ASSERT_EQ(1, std::count(greyFound.begin(), greyFound.end(), false))
        << "one photo of the grey scan is meant to be found by a click only";

    // The order in which the program takes the entries: by name, as a file
    // manager shows them, whatever order the folder keeps them in.
    const std::vector<std::string> order = {"album.jpeg", kBrokenName, "lake.png", "prints.png", "trip.jpg"};

    e2e::XServer x;
    std::string why;
    ASSERT_TRUE(x.Start(1280, 800, &why)) << why;
    e2e::Process app;
    const std::string log = dir / "program.log";
    ASSERT_TRUE(app.Start({program}, x.Env({"SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy"}), log));
    auto programLog = [&] { return "program's output:\n" + ReadWholeFile(log); };

    std::string window;
    ASSERT_TRUE(e2e::RunTool({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name", "scancut"},
                             x.Env(), 25000, &window))
        << "no window appeared; " << programLog();
    window = window.substr(0, window.find('\n'));
    Session ui(x, app, window, dir / "shot.xwd");
    ASSERT_TRUE(ui.Locate());
    ASSERT_TRUE(ui.MoveTo(kParkX, kParkY));

    uint32_t picked = kUnsetColour;
    bool savedScreen = false;
    for (const std::string& entry : order) {
        if (!byName.count(entry)) continue;  // ".", ".." and the unreadable file pass by
        SCOPED_TRACE("scan " + entry);
        const ScanSpec& spec = *byName[entry];
        const Plan& plan = plans[entry];
        const float s = plan.s;
        const platform::PixelBuffer& scan = *decoded[entry];
        const int n = int(spec.photos.size());
        std::vector<WindowBox> boxes;
        for (const Box& b : plan.boxes) boxes.push_back(OnScreen(b, s));
        auto centreX = [&](int k) { return ToWindow(spec.photos[k].left + spec.photos[k].width / 2, s); };
        auto centreY = [&](int k) { return ToWindow(spec.photos[k].top + spec.photos[k].height / 2, s); };
        auto swatchIs = [](const View& v, uint32_t colour) { return v.Count(1248, 32, 1263, 47, colour) == 256; };
        auto searched = [&](const View& v) {
            if (!swatchIs(v, picked)) return false;
            for (int k = 0; k < n; ++k)
                if (plan.bySeed[k] && !(EdgesAre(v, boxes[k], kBoxBlue) && MarkerAt(v, boxes[k], 1))) return false;
            return true;
        };
        auto finished = [&](const View& v) {
            if (!swatchIs(v, picked)) return false;
            for (int k = 0; k < n; ++k)
                if (!EdgesAre(v, boxes[k], kBoxBlue) || !MarkerAt(v, boxes[k], plan.orientation[k])) return false;
            return true;
        };
        auto hovered = [&](int k) { return [&, k](const View& v) { return EdgesAre(v, boxes[k], kBoxGreen); }; };

        if (picked == kUnsetColour) {
            // First scan: no colour yet, so the prompt follows the pointer.
            ASSERT_TRUE(ui.MoveTo(spec.pickX, spec.pickY));
            ASSERT_TRUE(ui.WaitFor("the first scan asking for the background colour", [&](const View& v) {
                const int x = spec.pickX + 16, y = spec.pickY + 16;
                return swatchIs(v, kUnsetColour) && v.Count(x, y, x + 384, y + 32, kWhite) > 100;
            })) << programLog();
            picked = platform::ReadArgb(scan, ToScan(spec.pickX, s), ToScan(spec.pickY, s)) & 0xFFFFFF;
            // Picking takes no latch: every frame with the button down picks
            // and searches again, showing mostly the search's status screens,
            // so the button goes up once the unset colour has left the swatch.
            ASSERT_TRUE(
                ui.ClickUntil(3, "the colour picked", [&](const View& v) { return !swatchIs(v, kUnsetColour); }));
        }
        ASSERT_TRUE(ui.WaitFor("the scan searched with the picked colour " + Hex(picked), searched))
            << programLog();

        // Photos that no seed covers get their box from a left click.
        for (int k = 0; k < n; ++k) {
            if (plan.bySeed[k]) continue;
            ASSERT_TRUE(ui.MoveOnPreview(centreX(k), centreY(k)));
            ASSERT_TRUE(ui.ClickUntil(1, "a box grown by a click", [&](const View& v) {
                return EdgesAre(v, boxes[k], kBoxGreen) && MarkerAt(v, boxes[k], 1);
            }));
        }
        // Turns, each seen on screen before the next.
        for (int k = 0; k < n; ++k) {
            for (int t = 1; t <= spec.photos[k].turns; ++t) {
                ASSERT_TRUE(ui.MoveOnPreview(centreX(k) + t % 2, centreY(k)));
                ASSERT_TRUE(ui.WaitFor("the box under the pointer drawn green", hovered(k)));
                // Turns are tapped: each tap turns the marker once.
                ASSERT_TRUE(ui.TapUntil(1, "the marker at orientation " + std::to_string(1 + t),
                                        [&](const View& v) { return MarkerAt(v, boxes[k], 1 + t); }));
            }
        }
        // A box removed with a right click and grown again with a left click.
        for (int k = 0; k < n; ++k) {
            if (!spec.photos[k].removeAndGrow) continue;
            ASSERT_TRUE(ui.MoveOnPreview(centreX(k), centreY(k)));
            ASSERT_TRUE(ui.WaitFor("the box under the pointer drawn green", hovered(k)));
            ASSERT_TRUE(ui.ClickUntil(3, "the box removed", [&](const View& v) {
                const WindowBox& b = boxes[k];
                const uint32_t top = v.At((b.x1 + b.x2) / 2, b.y1);
                const int markers = v.Count(b.x1 - 3, b.y1 - 3, b.x2 + 3, b.y2 + 3, kWhite);
                return top != kBoxGreen && top != kBoxBlue && markers == 0;
            }));
            ASSERT_TRUE(ui.MoveOnPreview(centreX(k) + 1, centreY(k)));
            ASSERT_TRUE(ui.ClickUntil(1, "the box grown again", [&](const View& v) {
                return EdgesAre(v, boxes[k], kBoxGreen) && MarkerAt(v, boxes[k], 1);
            }));
        }

        // The finished work screen, the pointer resting beyond the preview.
        ASSERT_TRUE(ui.MoveTo(kParkX, kParkY));
        View screen;
        ASSERT_TRUE(ui.WaitFor("every box blue with its marker", finished, &screen));
        EXPECT_TRUE(swatchIs(screen, picked)) << "swatch " << Hex(screen.At(1250, 40)) << ", picked " << Hex(picked);
        // "Crop" in white, as the pointer is outside its zone: only white on
        // black there.
        const int cropWhite = screen.Count(1021, 697, 1124, 751, kWhite);
        EXPECT_GT(cropWhite, 150);
        EXPECT_EQ(cropWhite + screen.Count(1021, 697, 1124, 751, kBlack), 104 * 55);
        EXPECT_EQ(0, screen.Count(1021, 697, 1124, 751, kCropHover));
        // Each marker: white glyphs whose black shadow lies 2 pixels further
        // into the box (or under the glyphs themselves).
        for (int k = 0; k < n; ++k) {
            const MarkerArea a = MarkerAreaOf(boxes[k], plan.orientation[k]);
            int white = 0, shadowed = 0, other = 0;
            for (int y = a.y0; y <= a.y1; ++y)
                for (int x = a.x0; x <= a.x1; ++x) {
                    if (screen.At(x, y) != kWhite) continue;
                    ++white;
                    const uint32_t in = screen.At(x + a.inX, y + a.inY);
                    shadowed += in == kBlack;
                    other += in != kBlack && in != kWhite;
                }
            EXPECT_GT(white, 40) << "photo " << k;
            EXPECT_GT(shadowed, 20) << "photo " << k;
            EXPECT_EQ(0, other) << "photo " << k << ": marker pixels without their shadow";
        }
        if (!savedScreen) {
            EXPECT_TRUE(PngToDisk(screen, "e2e_work_screen.png"));
            savedScreen = true;
        }

        // S held until the program has moved on from this scan.
        const std::string in = dir / ("Input/" + entry), used = dir / ("Used/" + entry);
        ASSERT_TRUE(ui.KeyUntil("s", "the scan cut", [&](const View& v) { return FileExists(used) || !finished(v); }));
        ASSERT_TRUE(WaitForFile([&] { return FileExists(used) && !FileExists(in); }, entry + " filed into Used/"))
            << programLog();
    }

    // Once the listing is exhausted the program ends by itself.
    int status = 0;
    ASSERT_TRUE(app.WaitEnd(kWaitMs, &status)) << "the program did not end after the last scan; " << programLog();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << "; " << programLog();

    // The folders: every scan filed unchanged, the unreadable file left.
    EXPECT_EQ(std::set<std::string>{kBrokenName}, FolderNames(dir / "Input"));
    std::set<std::string> scanNames, photoNames;
    for (const ScanSpec& spec : specs) {
        scanNames.insert(spec.name);
        EXPECT_TRUE(ReadWholeFile(dir / ("Used/" + spec.name)) == originals[spec.name]) << spec.name << " changed";
        const std::vector<int> numbers = PhotoNumbers(plans[spec.name]);
        for (int number : numbers) photoNames.insert(PhotoName(spec.name, number));
    }
    EXPECT_EQ(scanNames, FolderNames(dir / "Used"));
    EXPECT_EQ(photoNames, FolderNames(dir / "Output"));

    // Each photo: its size, and its pixels against the scan turned the way
    // its marker said, clearly closer than any other turn of the same size.
    for (const ScanSpec& spec : specs) {
        const Plan& plan = plans[spec.name];
        const std::vector<int> numbers = PhotoNumbers(plan);
        for (size_t k = 0; k < spec.photos.size(); ++k) {
            const std::string name = PhotoName(spec.name, numbers[k]);
            SCOPED_TRACE(name);
            std::string why;
            auto photo = platform::ReadJpeg(dir / ("Output/" + name), &why);
            ASSERT_TRUE(photo) << why;
            const Box& b = plan.boxes[k];
            const int o = plan.orientation[k];
            const bool swapped = o == 2 || o == 4;
            EXPECT_EQ(swapped ? b.bottom - b.top : b.right - b.left, photo->width);
            EXPECT_EQ(swapped ? b.right - b.left : b.bottom - b.top, photo->height);
            const double own = MeanError(*photo, *decoded[spec.name], b, o);
            ASSERT_GE(own, 0);
            EXPECT_LT(own, 2.5);
            for (int other = 1; other <= 4; ++other) {
                if (other == o) continue;
                const double e = MeanError(*photo, *decoded[spec.name], b, other);
                if (e >= 0) {
                    EXPECT_GT(e, std::max(10.0, 4 * own)) << "orientation " << other << " fits as well";
                }
            }
            std::printf("%-16s %4d x %-4d orientation %d  mean error %.2f\n", name.c_str(), photo->width,
                        photo->height, o, own);
        }
    }
}

// A fresh working folder with Input/, Output/ and Used/ and a copy of the
// program under test; false (with the reason in `why`) when there is none.
bool ProgramFolder(const testing_support::ScratchDir& dir, std::string* program, std::string* why) {
    const char* binary = std::getenv("SCANCUT_BINARY");
    if (!binary || !*binary) {
        *why = "SCANCUT_BINARY names the program under test";
        return false;
    }
    for (const char* sub : {"/Input", "/Output", "/Used"}) mkdir((dir.path() + sub).c_str(), 0777);
    *program = dir / "scancut";
    std::filesystem::copy_file(binary, *program, std::filesystem::copy_options::overwrite_existing);
    chmod(program->c_str(), 0755);
    return true;
}

// Starts the program with `args` in the X server and finds its window.
::testing::AssertionResult StartInWindow(const e2e::XServer& x, e2e::Process& app, const std::vector<std::string>& args,
                                         const std::string& log, std::string* window) {
    if (!app.Start(args, x.Env({"SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy"}), log))
        return ::testing::AssertionFailure() << "the program did not start";
    if (!e2e::RunTool({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name", "scancut"}, x.Env(),
                      25000, window))
        return ::testing::AssertionFailure() << "no window appeared; " << ReadWholeFile(log);
    *window = window->substr(0, window->find('\n'));
    return ::testing::AssertionSuccess();
}

// S held down while the program passes over files it cannot read: there is
// no scan to cut, so none of them may be filed into Used/.
TEST(EndToEnd, KeyHeldWhileUnreadableFilesPassFilesNone) {
    testing_support::ScratchDir dir;
    std::string program, why;
    ASSERT_TRUE(ProgramFolder(dir, &program, &why)) << why;
    // Each entry costs the program at least its 250 ms clean-up and 150 ms
    // pause, so these take seconds to pass: S is down for nearly all of them.
    std::set<std::string> broken;
    for (int k = 0; k < 30; ++k) {
        const std::string name = "bad" + std::to_string(k) + (k % 2 ? ".png" : ".jpg");
        testing_support::WriteWholeFile(dir / ("Input/" + name), "not a picture");
        broken.insert(name);
    }
    e2e::XServer x;
    ASSERT_TRUE(x.Start(1280, 800, &why)) << why;
    e2e::Process app;
    const std::string log = dir / "program.log";
    std::string window;
    ASSERT_TRUE(StartInWindow(x, app, {program}, log, &window));
    ASSERT_TRUE(e2e::RunTool({"xdotool", "mousemove", "--window", window, std::to_string(kParkX), std::to_string(kParkY)},
                             x.Env(), 10000, nullptr));
    ASSERT_TRUE(e2e::RunTool({"xdotool", "keydown", "s"}, x.Env(), 10000, nullptr));
    int status = 0;
    EXPECT_FALSE(app.Ended(&status)) << "the program ended before S was down: nothing was tested";
    ASSERT_TRUE(app.WaitEnd(kWaitMs, &status)) << ReadWholeFile(log);
    e2e::RunTool({"xdotool", "keyup", "s"}, x.Env(), 10000, nullptr);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(FolderNames(dir / "Input"), broken);
    EXPECT_TRUE(FolderNames(dir / "Used").empty());
    EXPECT_TRUE(FolderNames(dir / "Output").empty());
}

// A scanner that starts its numbering again: two runs of the program, each
// on its own scan0001.jpg. Neither page and none of the six photos may be
// replaced: the second page is filed as scan0001-2.jpg and its photos
// continue the series.
TEST(EndToEnd, ARestartedNumberingReplacesNothing) {
    testing_support::ScratchDir dir;
    std::string program, why;
    ASSERT_TRUE(ProgramFolder(dir, &program, &why)) << why;
    // The three photos of "trip.jpg" each lie under a grid seed.
    const ScanSpec spec = Scans()[1];
    e2e::XServer x;
    ASSERT_TRUE(x.Start(1280, 800, &why)) << why;
    std::string pages[2];
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        std::vector<scanmaker::Photo> photos;
        for (const PhotoSpec& p : spec.photos) photos.push_back({p.left, p.top, p.width, p.height, p.seed + 50u * run});
        auto scan = scanmaker::MakeScan(spec.width, spec.height, platform::Layout::Rgb, photos);
        const std::string path = dir / "Input/scan0001.jpg";
        ASSERT_TRUE(WriteJpeg444(*scan, path, 97));
        pages[run] = ReadWholeFile(path);

        e2e::Process app;
        const std::string log = dir / ("program" + std::to_string(run) + ".log");
        std::string window;
        ASSERT_TRUE(StartInWindow(x, app, {program}, log, &window));
        Session ui(x, app, window, dir / "shot.xwd");
        ASSERT_TRUE(ui.Locate());
        auto swatchIs = [](const View& v, uint32_t colour) { return v.Count(1248, 32, 1263, 47, colour) == 256; };
        ASSERT_TRUE(ui.MoveTo(spec.pickX, spec.pickY));
        ASSERT_TRUE(ui.WaitFor("the scan asking for the background colour",
                               [&](const View& v) { return swatchIs(v, kUnsetColour); }))
            << ReadWholeFile(log);
        ASSERT_TRUE(ui.ClickUntil(3, "the colour picked", [&](const View& v) { return !swatchIs(v, kUnsetColour); }));
        ASSERT_TRUE(ui.MoveTo(kParkX, kParkY));
        ASSERT_TRUE(ui.WaitFor("three boxes", [&](const View& v) { return v.Count(0, 0, 800, 768, kBoxBlue) > 4000; }));
        ASSERT_TRUE(ui.KeyUntil("s", "the scan cut", [&](const View&) { return !FileExists(path); }))
            << ReadWholeFile(log);
        int status = 0;
        ASSERT_TRUE(app.WaitEnd(kWaitMs, &status)) << ReadWholeFile(log);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (run == 1) {
            const std::string said = ReadWholeFile(log);
            EXPECT_NE(said.find("filed as Used/scan0001-2.jpg"), std::string::npos) << said;
            EXPECT_NE(said.find("Output/scan0001_04.jpg: written under this name"), std::string::npos) << said;
        }
    }
    EXPECT_EQ(FolderNames(dir / "Used"), (std::set<std::string>{"scan0001.jpg", "scan0001-2.jpg"}));
    EXPECT_TRUE(ReadWholeFile(dir / "Used/scan0001.jpg") == pages[0]);
    EXPECT_TRUE(ReadWholeFile(dir / "Used/scan0001-2.jpg") == pages[1]);
    std::set<std::string> photos;
    for (int n = 1; n <= 6; ++n) photos.insert("scan0001_0" + std::to_string(n) + ".jpg");
    EXPECT_EQ(FolderNames(dir / "Output"), photos);
    EXPECT_TRUE(FolderNames(dir / "Input").empty());
}

// From the review page to the fixed scan, as a person goes: the unattended
// mode keeps a page whose second box holds a sticky note; the page names the
// command; the window it starts shows the batch's two boxes with no colour
// picked; the person removes the note's box and presses S; the scan is done
// with the print's photo only, and the report says so.
TEST(EndToEnd, FromTheReviewPageToTheFixedScan) {
    testing_support::ScratchDir dir;
    std::string program, why;
    ASSERT_TRUE(ProgramFolder(dir, &program, &why)) << why;
    auto scan = scanmaker::MakeScan(1200, 900, platform::Layout::Rgb, {{100, 100, 560, 300, 35}});
    testing_support::FillRect(*scan, 300, 520, 560, 760, 0xFFF0E060);  // the note, below the print
    ASSERT_TRUE(WriteJpeg444(*scan, dir / "Input/page.jpg", 97));
    ASSERT_TRUE(e2e::RunTool({program, "--batch", dir.path()}, {}, 60000));
    const std::string page = ReadWholeFile(dir / "Report/index.html");
    ASSERT_NE(page.find("kept for review"), std::string::npos) << page;
    // The command the page gives, as a person would copy it.
    const std::string command = "<code>scancut &#39;" + dir.path() + "&#39;</code>";
    ASSERT_NE(page.find(command), std::string::npos) << page;

    e2e::XServer x;
    ASSERT_TRUE(x.Start(1280, 800, &why)) << why;
    e2e::Process app;
    const std::string log = dir / "program.log";
    std::string window;
    ASSERT_TRUE(StartInWindow(x, app, {program, dir.path()}, log, &window));
    Session ui(x, app, window, dir / "shot.xwd");
    ASSERT_TRUE(ui.Locate());
    ASSERT_TRUE(ui.MoveTo(kParkX, kParkY));
    const float s = 800.0f / 1200.0f;  // the preview's scale
    auto blueIn = [&](const View& v, int x0, int y0, int x1, int y1) {
        return v.Count(int(x0 * s), int(y0 * s), int(x1 * s) + 2, int(y1 * s) + 2, kBoxBlue);
    };
    // The note's box is outlined in red as the place its reason names; its
    // "TOP" marker shows that it is a box.
    auto noteMarker = [&](const View& v) { return v.Count(int(300 * s), int(520 * s), int(380 * s), int(560 * s), kWhite); };
    ASSERT_TRUE(ui.WaitFor("the batch's two boxes, with no colour picked", [&](const View& v) {
        return blueIn(v, 100, 100, 660, 400) > 600 && noteMarker(v) > 30 &&
               v.Count(int(300 * s), int(520 * s), int(561 * s) + 2, int(761 * s) + 2, kPlaceRed) > 400 &&
               v.Count(1248, 32, 1263, 47, kUnsetColour) == 0;
    })) << ReadWholeFile(log);
    // The note's box removed with a right click, as the reason says.
    ASSERT_TRUE(ui.MoveTo(int(430 * s), int(640 * s)));
    ASSERT_TRUE(ui.ClickUntil(3, "the note's box removed", [&](const View& v) { return noteMarker(v) == 0; }));
    ASSERT_TRUE(ui.MoveTo(kParkX, kParkY));
    ASSERT_TRUE(ui.KeyUntil("s", "the scan cut", [&](const View&) { return !FileExists(dir / "Input/page.jpg"); }))
        << ReadWholeFile(log);
    int status = 0;
    ASSERT_TRUE(app.WaitEnd(kWaitMs, &status)) << ReadWholeFile(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(FolderNames(dir / "Output"), std::set<std::string>{"page_01.jpg"});
    EXPECT_EQ(FolderNames(dir / "Used"), std::set<std::string>{"page.jpg"});
    const std::string report = ReadWholeFile(dir / "Report/report.json");
    EXPECT_NE(report.find("\"status\": \"done\""), std::string::npos) << report;
    EXPECT_EQ(report.find("\"status\": \"review\""), std::string::npos) << report;
}

// --straighten in the window: the turn the print will get is shown beside
// its box's marker, and the photo comes out straight and cropped to the print.
TEST(EndToEnd, StraightenShowsTheTurnAndWritesThePrintStraight) {
    testing_support::ScratchDir dir;
    std::string program, why;
    ASSERT_TRUE(ProgramFolder(dir, &program, &why)) << why;
    const scanmaker::TiltedPrint print{700, 540, 700, 500, 3.0, 404, 0};
    auto scan = scanmaker::MakeTiltedScan(1400, 1100, platform::Layout::Rgb, {print});
    ASSERT_TRUE(WritePngPlain(*scan, dir / "Input/tilted.png"));
    // Where the box will be: the same grid search on the same pixels.
    const std::vector<PhotoBox> boxes = scanmaker::GridBoxes(*scan, Background{238, 236, 230});
    ASSERT_EQ(boxes.size(), 1u);
    const float s = 768.0f / 1100.0f < 800.0f / 1400.0f ? 768.0f / 1100.0f : 800.0f / 1400.0f;
    const int x1 = ToWindow(boxes[0].left, s), y1 = ToWindow(boxes[0].top, s);

    e2e::XServer x;
    ASSERT_TRUE(x.Start(1280, 800, &why)) << why;
    e2e::Process app;
    const std::string log = dir / "program.log";
    std::string window;
    ASSERT_TRUE(StartInWindow(x, app, {program, "--straighten", dir.path()}, log, &window));
    Session ui(x, app, window, dir / "shot.xwd");
    ASSERT_TRUE(ui.Locate());
    auto swatchIs = [](const View& v, uint32_t colour) { return v.Count(1248, 32, 1263, 47, colour) == 256; };
    ASSERT_TRUE(ui.MoveTo(40, 40));
    ASSERT_TRUE(ui.WaitFor("the scan", [&](const View& v) { return swatchIs(v, kUnsetColour); })) << ReadWholeFile(log);
    ASSERT_TRUE(ui.ClickUntil(3, "the colour picked", [&](const View& v) { return !swatchIs(v, kUnsetColour); }));
    ASSERT_TRUE(ui.MoveTo(kParkX, kParkY));
    // "-3.0°" in white right of the marker "TOP" (48 pixels wide at scale 2).
    View shown;
    ASSERT_TRUE(ui.WaitFor("the turn beside the marker", [&](const View& v) {
        return v.Count(x1 + 52, y1, x1 + 52 + 6 * 16, y1 + 32, kWhite) > 120;
    }, &shown));
    EXPECT_TRUE(PngToDisk(shown, "e2e_straighten_screen.png"));
    ASSERT_TRUE(ui.KeyUntil("s", "the scan cut", [&](const View&) { return FileExists(dir / "Used/tilted.png"); }))
        << ReadWholeFile(log);
    int status = 0;
    ASSERT_TRUE(app.WaitEnd(kWaitMs, &status)) << ReadWholeFile(log);
    std::string readWhy;
    auto photo = platform::ReadJpeg(dir / "Output/tilted_01.jpg", &readWhy);
    ASSERT_TRUE(photo) << readWhy;
    // Cropped to the print (less the pixel and a half at each edge) ...
    EXPECT_NEAR(photo->width, 697, 3);
    EXPECT_NEAR(photo->height, 497, 3);
    // ... and upright: each pixel against the picture's own.
    EXPECT_LT(scanmaker::MeanDifferenceFromPrint(*photo, print, 1.5, 9), 16.0)
        << "mean difference per channel from the upright picture";
}

}  // namespace
