// Photo output: the cut and its four turns, the photo names, the slot walk,
// writing the photos and filing the scan, including full and missing folders.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <functional>
#include <map>

#include "output/output.h"
#include "platform/codecs.h"
#include "platform/pixels.h"
#include "platform/window.h"
#include "tests/support.h"
#include "tools/scan_maker.h"

using platform::Layout;
using platform::PixelBuffer;
using platform::PixelBufferPtr;
using platform::ReadArgb;
using testing_support::FileExists;
using testing_support::ReadWholeFile;
using testing_support::WriteWholeFile;

namespace {

// Every pixel names its own position: R = x, G = y (scans up to 256 × 256),
// B and alpha vary too so that a swapped or dropped channel shows.
PixelBufferPtr PositionScan(int w, int h, Layout layout) {
    // Pixel (10, 20) gets alpha (70 + 260) & 255 = 74, red 10, green 20 and blue 70, so it is
    // written as 0x4A0A1446.
    PixelBufferPtr scan = platform::CreatePixelBuffer(w, h, layout);
    // The position is only unique while x and y stay below 256: x = 256 would carry into the alpha
    // bits and y = 256 into the red ones. Keep new test scans within that size when they are
    // checked through Origin.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            platform::WriteArgb(*scan, x, y,
                                uint32_t((x * 7 + y * 13) & 255) << 24 | uint32_t(x) << 16 |
                                    uint32_t(y) << 8 | uint32_t((x + 3 * y) & 255));
    return scan;
}

struct Point {
    int x, y;
};

// The copy table, pixel by pixel, on the clamped box.
Point Source(int o, int x, int y, int l, int t, int r, int b) {
    // r and b act as readable positions here, not as ends one past the box. Orientation 3
    // therefore starts at column r and stops at l + 1, while the upright copy runs from l to r −
    // 1. For the box 10, 20, 110, 70 in orientation 2, photo pixel (49, 99) comes from {110 − 99,
    // 20 + 49} = {11, 69}. The default serves 1 and also the values outside 1 to 4.
    switch (o) {
        case 2: return {r - y, t + x};
        case 3: return {r - x, b - y};
        case 4: return {l + y, b - x};
        default: return {l + x, t + y};
    }
}

// Scan position stored in a PositionScan pixel that went through the cut.
Point Origin(const PixelBuffer& photo, int x, int y) {
    // Red gives x and green gives y, so this needs a scan that kept its colour channels. The tests
    // that call it build Rgb scans; a grey one stores a single value per pixel and could not carry
    // both numbers.
    const uint32_t v = ReadArgb(photo, x, y);
    return {int(v >> 16 & 255), int(v >> 8 & 255)};
}

std::string Describe(const PixelBuffer& photo) {
    return std::to_string(photo.width) + "x" + std::to_string(photo.height);
}

}  // namespace

// ---- the cut ----

TEST(CutPhoto, NamedCornersOfTheFourTurns) {
    PixelBufferPtr scan = PositionScan(200, 120, Layout::Rgb);
    struct Case {
        // Width and height are those of the finished photo. The box is 100 wide and 50 tall, so
        // orientations 2 and 4, which turn it on its side, swap the two numbers.
        int o, width, height;
        Point first, last;  // scan pixels of photo (0, 0) and of the bottom-right photo pixel
    } cases[] = {
        {1, 100, 50, {10, 20}, {109, 69}},
        {2, 50, 100, {110, 20}, {11, 69}},
        {3, 100, 50, {110, 70}, {11, 21}},
        {4, 50, 100, {10, 70}, {109, 21}},
    };
    // Two opposite corners are enough to tell the four turns apart. In orientation 3 the last
    // photo pixel is (99, 49), which reads {110 − 99, 70 − 49} = {11, 21}: one column and one row
    // inside the box's left and top edges.
    for (const Case& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.o));
        PixelBufferPtr photo = CutPhoto(*scan, 10, 20, 110, 70, c.o);
        ASSERT_NE(photo, nullptr);
        EXPECT_EQ(photo->layout, Layout::Rgba);
        EXPECT_EQ(Describe(*photo), std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(Origin(*photo, 0, 0).x, c.first.x);
        EXPECT_EQ(Origin(*photo, 0, 0).y, c.first.y);
        EXPECT_EQ(Origin(*photo, c.width - 1, c.height - 1).x, c.last.x);
        EXPECT_EQ(Origin(*photo, c.width - 1, c.height - 1).y, c.last.y);
    }
}

// Whole photos against the table, for every layout and every turn, on boxes
// that are larger than one copy tile and end on the scan's borders.
TEST(CutPhoto, EveryPixelFollowsTheTableInEveryLayout) {
    // Both sides stay below 256 so that PositionScan's red and green do not wrap. The third box
    // covers the scan completely, and the fourth touches only its right and bottom borders.
    const int w = 200, h = 150;
    struct Box {
        int l, t, r, b;
    } boxes[] = {{10, 20, 110, 70}, {3, 5, 190, 140}, {0, 0, w, h}, {130, 60, w, h}};
    for (Layout layout : {Layout::Grey, Layout::Rgb, Layout::Rgba}) {
        PixelBufferPtr scan = PositionScan(w, h, layout);
        for (const Box& box : boxes) {
            for (int o : {1, 2, 3, 4}) {
                SCOPED_TRACE("layout " + std::to_string(int(layout)) + " orientation " +
                             std::to_string(o) + " box " + std::to_string(box.l) + "," +
                             std::to_string(box.t) + "," + std::to_string(box.r) + "," +
                             std::to_string(box.b));
                PixelBufferPtr photo = CutPhoto(*scan, box.l, box.t, box.r, box.b, o);
                ASSERT_NE(photo, nullptr);
                // Size and source use different edges. The photo's size comes from the box as
                // given, whereas the lookup below uses edges clamped to the scan.
                const bool turned = o == 2 || o == 4;
                ASSERT_EQ(photo->width, turned ? box.b - box.t : box.r - box.l);
                ASSERT_EQ(photo->height, turned ? box.r - box.l : box.b - box.t);
                // An edge equal to w or h is no readable position, so it is pulled back by one.
                // For the box 130, 60, 200, 150 in orientation 3, r = 199 and b = 149: photo pixel
                // (0, 0) reads (199, 149) and pixel (69, 89) reads (130, 60). An edge inside the
                // scan, such as 110, is left as it is.
                const int l = box.l, t = box.t, r = std::min(box.r, w - 1), b = std::min(box.b, h - 1);
                // Mismatches are counted and checked once per photo, so a wrong turn gives one
                // failure line instead of thousands. Comparing the whole ARGB value also covers
                // alpha and, for grey scans, the spread to three channels.
                int wrong = 0;
                for (int y = 0; y < photo->height; ++y)
                    for (int x = 0; x < photo->width; ++x) {
                        const Point s = Source(o, x, y, l, t, r, b);
                        wrong += ReadArgb(*photo, x, y) != ReadArgb(*scan, s.x, s.y);
                    }
                EXPECT_EQ(wrong, 0);
            }
        }
    }
}

TEST(CutPhoto, BoxesOnTheRightAndBottomBorders) {
    const int w = 200, h = 120;
    PixelBufferPtr scan = PositionScan(w, h, Layout::Rgb);
    // R = W, orientation 3: column x = 0 comes from scan column W − 1 and the
    // photo covers columns L to W − 1.
    PixelBufferPtr half = CutPhoto(*scan, 150, 30, w, 60, 3);
    ASSERT_NE(half, nullptr);
    ASSERT_EQ(Describe(*half), "50x30");
    std::set<int> columns;
    // A set drops repeats, so 50 entries with smallest 150 and largest 199 prove that each column
    // from 150 to 199 was read once across the 50 pixels. A copy that read column 199 twice would
    // leave only 49 entries.
    for (int x = 0; x < half->width; ++x) columns.insert(Origin(*half, x, 0).x);
    EXPECT_EQ(Origin(*half, 0, 0).x, w - 1);
    EXPECT_EQ(*columns.begin(), 150);
    EXPECT_EQ(*columns.rbegin(), w - 1);
    EXPECT_EQ(columns.size(), 50u);
    // B = H, orientation 4: column x = 0 comes from scan row H − 1.
    PixelBufferPtr quarter = CutPhoto(*scan, 40, 80, 90, h, 4);
    ASSERT_NE(quarter, nullptr);
    ASSERT_EQ(Describe(*quarter), "40x50");
    // Orientation 4 maps (x, y) to {l + y, b − x} with b clamped to 119. Photo column 0 therefore
    // stays on scan row 119 while y walks the scan columns 40 to 89. The last photo column, x =
    // 39, lands on row 119 − 39 = 80, the top of the box.
    for (int y = 0; y < quarter->height; ++y) {
        EXPECT_EQ(Origin(*quarter, 0, y).y, h - 1);
        EXPECT_EQ(Origin(*quarter, 0, y).x, 40 + y);
    }
    EXPECT_EQ(Origin(*quarter, quarter->width - 1, 0).y, 80);
}

TEST(CutPhoto, OrientationOutsideOneToFourIsCopiedUpright) {
    PixelBufferPtr scan = PositionScan(200, 120, Layout::Rgb);
    PixelBufferPtr upright = CutPhoto(*scan, 10, 20, 110, 70, 1);
    // One value above the range, zero and one negative value, so that a lookup indexed by the
    // orientation without a range check would show.
    for (int o : {7, 0, -3}) {
        PixelBufferPtr photo = CutPhoto(*scan, 10, 20, 110, 70, o);
        ASSERT_NE(photo, nullptr);
        ASSERT_EQ(Describe(*photo), "100x50");
        // Equal bytes, not just equal sizes: the fallback has to be the same copy as orientation
        // 1.
        EXPECT_EQ(std::memcmp(photo->data, upright->data, upright->bytes), 0) << o;
    }
}

TEST(CutPhoto, PixelValuesArriveAsStored) {
    // RGB 200, 100, 50 becomes the bytes 200, 100, 50, 255; grey g gives g, g, g, 255.
    PixelBufferPtr rgb = testing_support::Filled(40, 30, Layout::Rgb, 0xFFC86432);
    // Both scans have a single colour, so the turn cannot change the result and any differing byte
    // points to the channel conversion.
    PixelBufferPtr grey = testing_support::Filled(40, 30, Layout::Grey, 0xFF777777);
    for (int o : {1, 2, 3, 4}) {
        PixelBufferPtr a = CutPhoto(*rgb, 5, 5, 25, 15, o);
        PixelBufferPtr g = CutPhoto(*grey, 5, 5, 25, 15, o);
        ASSERT_TRUE(a && g);
        // The bytes are read directly rather than through ReadArgb, which pins their order in
        // memory to R, G, B, A. Both photos come from the same box, so the length of the first
        // also bounds the index into the second.
        for (size_t i = 0; i < a->bytes; i += 4) {
            ASSERT_EQ(a->data[i], 200);
            ASSERT_EQ(a->data[i + 1], 100);
            ASSERT_EQ(a->data[i + 2], 50);
            ASSERT_EQ(a->data[i + 3], 255);
            ASSERT_EQ(g->data[i], 0x77);
            ASSERT_EQ(g->data[i + 1], 0x77);
            ASSERT_EQ(g->data[i + 2], 0x77);
            ASSERT_EQ(g->data[i + 3], 255);
        }
    }
}

// Boxes that break the stored-box rules are never read beyond the scan: what
// lies outside it stays black and transparent; an empty box gives no photo.
TEST(CutPhoto, BoxesBeyondTheScanReadOnlyInside) {
    const int w = 60, h = 40;
    PixelBufferPtr scan = PositionScan(w, h, Layout::Rgba);
    // The boxes leave the scan on the right, at the bottom, on the left and at the top, and one,
    // 70, 50, 100, 80, lies wholly outside it.
    struct Case {
        int l, t, r, b, o;
    } cases[] = {{50, 10, 90, 20, 1}, {50, 10, 90, 20, 2}, {50, 30, 90, 75, 3}, {10, 30, 20, 90, 4},
                 {-5, -8, 30, 20, 1}, {70, 50, 100, 80, 2}, {-20, 5, 30, 25, 3},
                 {10, -30, 40, 20, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.l) + "," + std::to_string(c.t) + "," + std::to_string(c.r) +
                     "," + std::to_string(c.b) + " o" + std::to_string(c.o));
        PixelBufferPtr photo = CutPhoto(*scan, c.l, c.t, c.r, c.b, c.o);
        ASSERT_NE(photo, nullptr);
        // The expected picture clamps each edge on its own and then lets the table run on from
        // there. Box 50, 10, 90, 20 upright has l = 50, so photo column 9 reads scan column 59 and
        // column 10 would need column 60, which does not exist. The box wholly outside clamps to
        // the single corner (59, 39); in orientation 2 only its photo column x = 0 stays on the
        // scan, since x = 1 already asks for row 40.
        const int l = std::clamp(c.l, 0, w - 1), r = std::clamp(c.r, 0, w - 1);
        const int t = std::clamp(c.t, 0, h - 1), b = std::clamp(c.b, 0, h - 1);
        int wrong = 0;
        for (int y = 0; y < photo->height; ++y)
            for (int x = 0; x < photo->width; ++x) {
                const Point s = Source(c.o, x, y, l, t, r, b);
                const bool inside = s.x >= 0 && s.x < w && s.y >= 0 && s.y < h;
                // The 0u stands for alpha 0 as well as black, so an opaque black filling would
                // count as wrong.
                wrong += ReadArgb(*photo, x, y) != (inside ? ReadArgb(*scan, s.x, s.y) : 0u);
            }
        EXPECT_EQ(wrong, 0);
    }
    // The first box has no width (10 to 10); the second is upside down (top 30, bottom 20). Both
    // have to give null rather than a photo of size zero or less.
    EXPECT_EQ(CutPhoto(*scan, 10, 10, 10, 30, 1), nullptr);
    EXPECT_EQ(CutPhoto(*scan, 10, 30, 40, 20, 2), nullptr);
}

TEST(PhotoFileName, TwoDigitsAndTheFormatsExtension) {
    struct Case {
        int number, format;
        const char* name;
    } cases[] = {{7, 0, "Output/trip_07.jpg"},
                 {10, 0, "Output/trip_10.jpg"},
                 {51, 0, "Output/trip_51.jpg"},
                 {1, 1, "Output/trip_01.png"},
                 {3, 2, "Output/trip_03.jpg"}};
    // The number is padded to two digits, and of the formats in the table only 1 changes the
    // extension.
    for (const Case& c : cases) EXPECT_EQ(PhotoFileName("trip", c.number, c.format), c.name);
}

// ---- writing and filing ----

namespace {

// Hidden names are included, which lets the tests notice temporary files left behind. With the
// error code passed in, a folder that does not exist gives an empty list instead of an exception;
// where the difference matters, a test has to check FileExists as well.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared with fixed
    // lists.
    std::sort(names.begin(), names.end());
    return names;
}

using Names = std::vector<std::string>;

// A scratch folder with Input/, Output/ and Used/ made current, the scan
// trip.jpg loaded and its file in Input/, no used slot, and pauses free.
class Filing : public testing::Test {
public:
    void SetUp() override {
        testing_support::InstallFakeClock();
        for (const char* folder : {"Input", "Output", "Used"})
            std::filesystem::create_directory(dir_ / folder);
        // The picture in memory and the file in Input/ are independent. Photos are cut from this
        // buffer, while filing is judged by the bytes of the file.
        Scan = scanmaker::MakeScan(400, 300, Layout::Rgb, {{20, 30, 150, 100, 5}, {220, 120, 160, 140, 6}});
        original_ = std::string(5000, '\0');
        // The bytes are not a JPEG, just a pattern in which a shifted or shortened copy shows.
        // They start 7, 138, 13 (269 cut to one byte), and the odd step 131 runs through all 256
        // values before repeating.
        for (size_t i = 0; i < original_.size(); ++i) original_[i] = char(i * 131 + 7);
        WriteWholeFile(dir_ / "Input/trip.jpg", original_);
    }

    // A box in the given slot: the extraction takes them in slot order.
    void Use(int slot, int l, int t, int r, int b, int o) { slots_[slot] = PhotoBox{l, t, r, b, o}; }
    std::vector<PhotoBox> Boxes() const {
        // The map is ordered by slot, so the order of the Use calls does not matter: slots 40, 3
        // and 17 come out as 3, 17, 40. A second Use of the same slot replaces its box.
        std::vector<PhotoBox> boxes;
        for (const auto& [slot, box] : slots_) boxes.push_back(box);
        return boxes;
    }
    // The leading :: in the body is required, because inside the class the plain name finds this
    // wrapper. The call hands Scan over, so a test that extracts more than once has to make a new
    // one before the next run.
    ExtractionResult ExtractPhotos(const ExtractOptions& options = {}) {
        return ::ExtractPhotos(std::move(Scan), Boxes(), Source(), platform::WorkFolders(), status, options);
    }
    // This one only lends the scan, so a test can still cut from it afterwards for comparison.
    int CutAndWritePhotos() { return ::CutAndWritePhotos(*Scan, Boxes(), ScanBase, platform::WorkFolders(), status); }
    bool MoveScanToUsed() { return ::MoveScanToUsed(std::move(Scan), Source(), platform::WorkFolders(), status); }
    // The identity is left empty here. A test that needs the check for a replaced file has to
    // build its own ScanSource, as FaultTable does.
    ScanSource Source() const { return ScanSource{ScanFile, ScanBase, {}, {}}; }

    // A small filesystem of `bytes` over `folder`, so that writes into it run
    // out of space. False when this machine does not let us mount.
    bool MountSmall(const std::string& folder, size_t bytes) { return mounts_.Mount(dir_ / folder, bytes); }

    // The order of these members matters. here_ is built from dir_.path(), so dir_ has to come
    // first, and destruction runs backwards: mounts_ goes before here_, and here_ before dir_. The
    // tests' relative paths such as "Output" rely on here_.
    testing_support::ScratchDir dir_;
    testing_support::InFolder here_{dir_.path()};
    std::string original_;
    testing_support::TmpfsMounts mounts_;
    PixelBufferPtr Scan;
    std::string ScanFile = "trip.jpg", ScanBase = "trip";
    std::map<int, PhotoBox> slots_;
    testing_support::RecordingStatus status;
    // Default unless a FaultTable case fills it in; the wrappers above do not pass it on.
    platform::FileIdentity identity_;
};

PixelBufferPtr ReadPhoto(const std::string& path) {
    std::string why;
    PixelBufferPtr photo = platform::ReadJpeg(path, &why);
    // EXPECT rather than ASSERT, since an ASSERT can only be used in a function that returns void.
    // The test goes on after a failure, so callers have to check for null themselves.
    EXPECT_NE(photo, nullptr) << path << ": " << why;
    return photo;
}

}  // namespace

TEST_F(Filing, TwoPhotosAreWrittenAndTheScanIsFiled) {
    Use(12, 19, 29, 170, 130, 1);
    Use(30, 219, 119, 380, 260, 2);
    const ExtractionResult result = ExtractPhotos();
    EXPECT_EQ(result.photos, 2);
    // Photos are numbered 1 and 2, not by their slots 12 and 30.
    EXPECT_EQ(result.written, (Names{"Output/trip_01.jpg", "Output/trip_02.jpg"}));
    EXPECT_TRUE(result.filed);
    EXPECT_EQ(Entries("Output"), (Names{"trip_01.jpg", "trip_02.jpg"}));
    PixelBufferPtr first = ReadPhoto("Output/trip_01.jpg");
    PixelBufferPtr second = ReadPhoto("Output/trip_02.jpg");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(Describe(*first), "151x101");
    // The box is 380 − 219 = 161 wide and 260 − 119 = 141 tall, and orientation 2 swaps the two.
    EXPECT_EQ(Describe(*second), "141x161");
    EXPECT_EQ(Entries("Used"), Names{"trip.jpg"});
    EXPECT_EQ(ReadWholeFile("Used/trip.jpg"), original_);
    EXPECT_EQ(Entries("Input"), Names{});
}

// The extraction's files are exactly those of cutting each photo and writing
// it with the plain writer, in every turn and over photos many row bands tall.
TEST_F(Filing, TheExtractionsFilesAreThoseOfCutAndWrite) {
    Scan = scanmaker::MakeScan(900, 700, Layout::Rgb,
                               {{10, 10, 300, 330, 1}, {400, 20, 420, 250, 2}, {30, 380, 380, 300, 3}});
    const int boxes[4][4] = {{5, 5, 320, 350}, {390, 10, 830, 280}, {20, 370, 420, 690}, {440, 300, 899, 699}};
    // The slot number equals the orientation, and slots 1 to 4 are filled without gaps, so photo
    // number o is also the one turned by o.
    for (int o = 1; o <= 4; ++o) Use(o, boxes[o - 1][0], boxes[o - 1][1], boxes[o - 1][2], boxes[o - 1][3], o);
    ASSERT_EQ(CutAndWritePhotos(), 4);
    for (int o = 1; o <= 4; ++o) {
        PixelBufferPtr photo = CutPhoto(*Scan, boxes[o - 1][0], boxes[o - 1][1], boxes[o - 1][2], boxes[o - 1][3], o);
        std::string why;
        // The quality has to match the one used by the extraction, or the bytes would differ
        // although the pixels agree. serial.jpg lies beside the three folders and is rewritten on
        // each turn.
        ASSERT_TRUE(platform::WriteJpeg(*photo, "serial.jpg", 100, &why)) << why;
        // Comparing inside EXPECT_TRUE keeps a failure from printing two whole JPEG files.
        EXPECT_TRUE(ReadWholeFile(PhotoFileName("trip", o, 0)) == ReadWholeFile("serial.jpg"))
            << "orientation " << o << ": the files differ";
    }
}

TEST_F(Filing, PhotosAreNumberedInSlotOrder) {
    // Each slot's box has its own size and a flat colour, so the files tell
    // which slot they came from.
    struct Slot {
        int slot, l, t, w, h;
        uint32_t colour;
    } slots[] = {{40, 300, 200, 30, 60, 0xFF2040C0}, {3, 10, 10, 40, 30, 0xFFC02020}, {17, 100, 50, 50, 20, 0xFF20A020}};
    // Box and coloured area coincide, and in orientation 1 the cut stops at l + w − 1, so no pixel
    // of the surrounding scan gets into the photo.
    for (const Slot& s : slots) {
        testing_support::FillRect(*Scan, s.l, s.t, s.l + s.w, s.t + s.h, s.colour);
        Use(s.slot, s.l, s.t, s.l + s.w, s.t + s.h, 1);
    }
    ExtractPhotos();
    ASSERT_EQ(Entries("Output"), (Names{"trip_01.jpg", "trip_02.jpg", "trip_03.jpg"}));
    // The table lists slot 40 first on purpose. By slot the order is 3, 17, 40, which are the
    // entries 1, 2 and 0.
    const Slot* inOrder[] = {&slots[1], &slots[2], &slots[0]};
    for (int n = 1; n <= 3; ++n) {
        const Slot& s = *inOrder[n - 1];
        PixelBufferPtr photo = ReadPhoto(PhotoFileName("trip", n, 0));
        ASSERT_NE(photo, nullptr);
        EXPECT_EQ(Describe(*photo), std::to_string(s.w) + "x" + std::to_string(s.h)) << n;
        // JPEG is lossy, so the colour is taken at the centre, away from the edges, and each
        // channel may be off by up to 3.
        const uint32_t centre = ReadArgb(*photo, s.w / 2, s.h / 2);
        for (int shift : {16, 8, 0})
            EXPECT_NEAR(int(centre >> shift & 255), int(s.colour >> shift & 255), 3) << n;
    }
}

// Faults of the extraction: nothing is replaced or lost, a scan is filed
// only with all its photos, and each case says so on standard error; alike
// with the photos encoded one at a time and two at once (each still named
// after the one before it).
TEST_F(Filing, FaultTable) {
    const std::string photoA = "an earlier photo", photoB = "another earlier photo";
    struct Case {
        const char* name;
        // Changes the prepared folders or the fixture's fields just before the extraction; each
        // case starts again from the same state.
        std::function<void(Filing*)> before;   // runs with the scan trip.jpg in Input/, two boxes in use
        Names output, used, input;             // the folders afterwards
        // An empty list is a demand too: such a case must print nothing at all.
        std::vector<std::string> said;         // pieces of standard error
        std::function<void(Filing*)> check;
    };
    // Longer than a 255-byte file name allows. "_01.jpg" takes 7 bytes, which leaves 248 for the
    // base.
    const std::string longBase(260, 'n');
    // Numbers move on together. If only 01 is taken, photo 1 becomes 02 and pushes photo 2 to 03;
    // if 01 and 02 are taken, the photos become 03 and 04. The case with a failing last photo uses
    // a box whose left edge 300 lies right of its right edge 250, so it yields no photo, and the
    // two good ones have to go as well.
    const Case cases[] = {
        {"the scan's name taken in Used/",
         [](Filing*) { WriteWholeFile("Used/trip.jpg", "an earlier page of the same name"); },
         {"trip_01.jpg", "trip_02.jpg"}, {"trip-2.jpg", "trip.jpg"}, {}, {"filed as Used/trip-2.jpg"},
         [](Filing* f) {
             EXPECT_EQ(ReadWholeFile("Used/trip.jpg"), "an earlier page of the same name");
             EXPECT_EQ(ReadWholeFile("Used/trip-2.jpg"), f->original_);
         }},
        {"photo names taken in Output/",
         [&](Filing*) { WriteWholeFile("Output/trip_01.jpg", photoA), WriteWholeFile("Output/trip_02.jpg", photoB); },
         {"trip_01.jpg", "trip_02.jpg", "trip_03.jpg", "trip_04.jpg"}, {"trip.jpg"}, {},
         {"Output/trip_03.jpg: written under this name", "Output/trip_04.jpg: written under this name"},
         [&](Filing*) {
             EXPECT_EQ(ReadWholeFile("Output/trip_01.jpg"), photoA);
             EXPECT_EQ(ReadWholeFile("Output/trip_02.jpg"), photoB);
         }},
        {"only the first photo's name taken",
         [&](Filing*) { WriteWholeFile("Output/trip_01.jpg", photoA); },
         {"trip_01.jpg", "trip_02.jpg", "trip_03.jpg"}, {"trip.jpg"}, {}, {"Output/trip_02.jpg: written under"},
         nullptr},
        {"a byte-identical copy already in Used/",
         [](Filing* f) { WriteWholeFile("Used/trip.jpg", f->original_); },
         {"trip_01.jpg", "trip_02.jpg"}, {"trip.jpg"}, {}, {}, nullptr},
        {"a link in Used/ to the scan itself is no copy of it",
         [](Filing*) { std::filesystem::create_symlink("../Input/trip.jpg", "Used/trip.jpg"); },
         {"trip_01.jpg", "trip_02.jpg"}, {"trip-2.jpg", "trip.jpg"}, {}, {"filed as Used/trip-2.jpg"},
         [](Filing* f) { EXPECT_EQ(ReadWholeFile("Used/trip-2.jpg"), f->original_); }},
        {"Output/ missing", [](Filing*) { std::filesystem::remove("Output"); }, {}, {}, {"trip.jpg"},
         {".attempt: not written", "Input/trip.jpg: left in Input/"},
         [](Filing*) { EXPECT_FALSE(FileExists("Output")); }},
        {"a base too long for a photo name is cut to fit 255 bytes", [&](Filing* f) { f->ScanBase = longBase; },
         {std::string(248, 'n') + "_01.jpg", std::string(248, 'n') + "_02.jpg"}, {"trip.jpg"}, {}, {}, nullptr},
        {"the last photo fails: the others are removed", [](Filing* f) { f->Use(40, 300, 200, 250, 250, 1); },
         {}, {}, {"trip.jpg"}, {"Output/trip_03.jpg: not written", "left in Input/"}, nullptr},
        {"the scan replaced after it was read",
         [](Filing* f) {
             // The identity has to be taken before the file is swapped, so that it describes the
             // page that was read and no longer fits the one now in Input/.
             f->identity_ = platform::IdentityOf("Input/trip.jpg");
             std::filesystem::remove("Input/trip.jpg");
             WriteWholeFile("Input/trip.jpg", "a new page put here meanwhile");
         },
         {}, {}, {"trip.jpg"},
         {"Input/trip.jpg: not filed into Used/: changed since it was read", "its photos were removed"},
         [](Filing*) { EXPECT_EQ(ReadWholeFile("Input/trip.jpg"), "a new page put here meanwhile"); }},
    };
    // The whole table runs twice. File names, messages and folder contents must not depend on
    // whether photos are encoded ahead.
    for (const bool ahead : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (ahead ? ", two photos at once" : ", one photo at a time"));
        // Rebuilding the folders also brings back Output/ after the case that removes it and
        // clears links and photos of the case before.
        for (const char* folder : {"Input", "Output", "Used"}) {
            std::filesystem::remove_all(folder);
            std::filesystem::create_directory(folder);
        }
        WriteWholeFile("Input/trip.jpg", original_);
        // The previous run took the scan, so it is made anew; base, identity and slots are reset
        // because a case may have changed them.
        Scan = scanmaker::MakeScan(400, 300, Layout::Rgb, {{20, 30, 150, 100, 5}, {220, 120, 160, 140, 6}});
        ScanBase = "trip";
        identity_ = {};
        slots_.clear();
        Use(12, 19, 29, 170, 130, 1);
        Use(30, 219, 119, 380, 260, 2);
        // Runs after the reset, which would otherwise undo it, and before standard error is
        // captured, so that only the extraction's own messages are checked.
        c.before(this);
        testing::internal::CaptureStderr();
        ExtractOptions options;
        options.encodeAhead = ahead;
        // Calls the global function directly, because the fixture's wrapper would pass an empty
        // identity and the case of the replaced scan could not be noticed.
        const ExtractionResult result = ::ExtractPhotos(std::move(Scan), Boxes(), ScanSource{ScanFile, ScanBase, identity_, {}},
                                                        platform::WorkFolders(), status, options);
        const std::string said = testing::internal::GetCapturedStderr();
        // Names starting with a dot are ignored for Input/ only; Output/ and Used/ are compared
        // with everything they contain.
        auto visible = [](const std::string& folder) {
            Names names;
            for (const std::string& n : Entries(folder))
                if (n[0] != '.') names.push_back(n);
            return names;
        };
        // A missing folder and an empty one both list as nothing, so the case without Output/
        // checks its absence through its own check function.
        if (FileExists("Output")) {
            EXPECT_EQ(Entries("Output"), c.output) << "no temporary file stays either";
        }
        EXPECT_EQ(Entries("Used"), c.used);
        EXPECT_EQ(visible("Input"), c.input);
        // The scan counts as filed exactly when the table expects Input/ to end up empty.
        EXPECT_EQ(result.filed, c.input.empty());
        for (const std::string& piece : c.said) {
            EXPECT_NE(said.find(piece), std::string::npos) << piece << " in\n" << said;
        }
        if (c.said.empty()) {
            EXPECT_EQ(said, "");
        }
        if (c.check) c.check(this);
    }
}

TEST_F(Filing, UsedMissingKeepsTheScanInInputAndTakesThePhotosBack) {
    // Output/ stays usable, so the photo itself can be written and only the filing step fails.
    // That separates this case from a failed photo.
    std::filesystem::remove(dir_ / "Used");
    Use(5, 19, 29, 170, 130, 1);
    ExtractPhotos();
    EXPECT_EQ(Entries("Output"), Names{}) << "a retry must not write them twice";
    EXPECT_EQ(ReadWholeFile("Input/trip.jpg"), original_);
    // The listing covers the scratch folder itself: Used/ must not be created on the way, and no
    // stray file may remain beside the other two.
    EXPECT_EQ(Entries("."), (Names{"Input", "Output"}));
}

TEST_F(Filing, AReadOnlyScanIsDeletedWithoutTouchingItsMode) {
    // A second name for the same file shows any permission change.
    ASSERT_EQ(chmod("Input/trip.jpg", 0444), 0);
    // A hard link shares the file's mode and outlives the name in Input/, so the mode can still be
    // read after the scan is gone.
    ASSERT_EQ(link("Input/trip.jpg", "keep.jpg"), 0);
    MoveScanToUsed();
    EXPECT_FALSE(FileExists("Input/trip.jpg"));
    EXPECT_EQ(ReadWholeFile("Used/trip.jpg"), original_);
    struct stat st;
    ASSERT_EQ(stat("keep.jpg", &st), 0);
    // The mask drops the file type and keeps the permission bits along with set-user-ID,
    // set-group-ID and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

TEST_F(Filing, NoScanNamedFilesNothing) {
    // Name and pixels are both taken away, while the file stays in Input/. Nothing names it any
    // more, so it has to be left where it is.
    ScanFile.clear();
    Scan.reset();
    Use(5, 19, 29, 170, 130, 1);  // a stray box without a scan gives no photo
    ExtractPhotos();
    EXPECT_EQ(Entries("Output"), Names{});
    EXPECT_EQ(Entries("Used"), Names{});
    EXPECT_EQ(Entries("Input"), Names{"trip.jpg"});
}

TEST_F(Filing, AFullDiskKeepsTheOldPhotoAndLeavesNoTemporaryFile) {
    const std::string old = "an older photo of this name";
    // Mounting needs rights a test machine may not give, hence the skip. The mount covers the
    // Output/ made in SetUp, so the older photo has to be written after it.
    if (!MountSmall("Output", 16 * 1024)) GTEST_SKIP() << "cannot mount a small filesystem here";
    WriteWholeFile("Output/trip_01.jpg", old);
    // Texture-rich photos at quality 100 need far more than 16 KiB.
    Use(8, 19, 29, 170, 130, 1);
    Use(9, 219, 119, 380, 260, 3);
    testing::internal::CaptureStderr();
    ExtractPhotos();
    const std::string errors = testing::internal::GetCapturedStderr();
    // The list includes hidden names, so a half-written temporary file would fail this check too.
    EXPECT_EQ(Entries("Output"), Names{"trip_01.jpg"});
    EXPECT_EQ(ReadWholeFile("Output/trip_01.jpg"), old);
    // Both photos have to be reported. One message for the first failure would not be enough.
    EXPECT_NE(errors.find("Output/trip_01.jpg"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Output/trip_02.jpg"), std::string::npos) << errors;
    // Not every photo was written: the scan waits in Input/ for another go.
    EXPECT_EQ(ReadWholeFile("Input/trip.jpg"), original_);
    EXPECT_EQ(Entries("Used"), Names{});
}

TEST_F(Filing, AFullUsedFolderKeepsTheScanAndTheOldCopy) {
    if (!MountSmall("Used", 64 * 1024)) GTEST_SKIP() << "cannot mount a small filesystem here";
    const std::string old = "the scan filed last time";
    WriteWholeFile("Used/trip.jpg", old);
    // 300 KiB cannot fit into the 64 KiB mount, while the short older file does. original_ is
    // changed along with the file so that the later comparison still holds.
    original_.assign(300 * 1024, 'x');
    WriteWholeFile("Input/trip.jpg", original_);
    testing::internal::CaptureStderr();
    MoveScanToUsed();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadWholeFile("Input/trip.jpg"), original_);
    EXPECT_EQ(Entries("Used"), Names{"trip.jpg"});
    EXPECT_EQ(ReadWholeFile("Used/trip.jpg"), old);
    EXPECT_NE(errors.find("Input/trip.jpg"), std::string::npos) << errors;
    // One line break means exactly one message line: the failure is neither silent nor reported
    // twice.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

TEST_F(Filing, ThePngBranchWritesEightBitRgbaWithTheExactPixels) {
    PixelBufferPtr photo = PositionScan(70, 40, Layout::Rgba);
    // Copied before writing, so the comparison at the end does not depend on the writer leaving
    // the buffer untouched. PositionScan varies alpha as well, so a lost or premultiplied alpha
    // would show.
    const std::vector<uint8_t> pixels(photo->data, photo->data + photo->bytes);
    std::string why;
    // The format 1 is given twice, once for the extension and once for the encoder, and the two
    // have to agree.
    ASSERT_TRUE(WritePhoto(*photo, platform::ReplacingSink(PhotoFileName("trip", 1, 1)), 1, &why)) << why;
    EXPECT_EQ(Entries("Output"), Names{"trip_01.png"});
    const std::string file = ReadWholeFile("Output/trip_01.png");
    // IHDR follows the signature and the chunk's length and type.
    ASSERT_GE(file.size(), 33u);
    // Eight signature bytes and a four-byte length put the chunk type at offset 12 and its data at
    // 16. Width and height take 16 to 23, depth is at 24, colour type at 25 and interlacing at 28;
    // the checksum ends at 33, the size required above.
    EXPECT_EQ(file.substr(12, 4), "IHDR");
    EXPECT_EQ(uint8_t(file[24]), 8);  // bit depth
    EXPECT_EQ(uint8_t(file[25]), 6);  // colour type RGBA
    EXPECT_EQ(uint8_t(file[28]), 0);  // no interlacing
    png_image image;
    // The simplified libpng interface expects a cleared structure with its version set before the
    // first call.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size()));
    // Has to be set before PNG_IMAGE_SIZE, which uses it to work out the buffer: 70 × 40 × 4 =
    // 11200 bytes. It also selects the layout in which the pixels are delivered.
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> read(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, read.data(), 0, nullptr));
    EXPECT_EQ(image.width, 70u);
    EXPECT_EQ(image.height, 40u);
    EXPECT_EQ(read, pixels);
}

// The scan's copy is made beside the photos, but the scan takes its name in
// Used/ and leaves Input/ only once every photo is written.
TEST_F(Filing, TheScanIsFiledOnlyAfterEveryPhoto) {
    Use(12, 19, 29, 170, 130, 1);
    Use(30, 219, 119, 380, 260, 2);
    // At each status screen: the photos, Used/ and Input/ as they are.
    struct Watching : testing_support::RecordingStatus {
        std::vector<std::string> seen;
        // Screens and the paced present are both watched. The pause is not overridden, so it adds
        // no entry to the list.
        void Screen(float, float, const std::string&, const std::string&) override { Look(); }
        void PacedPresent() override { Look(); }
        void Look() {
            // Hidden temporary files aside: the copy may or may not have begun.
            auto named = [](const std::string& folder) {
                Names names;
                for (const std::string& n : Entries(folder))
                    if (n[0] != '.') names.push_back(n);
                return names;
            };
            const Names used = named("Used"), input = named("Input");
            // Photos are given as a count, Used/ and Input/ by their last name in sorted order, or
            // nothing if empty. One string per moment lets a failure show the whole sequence.
            seen.push_back(std::to_string(named("Output").size()) + " photos, Used/" +
                           (used.empty() ? "" : used.back()) + ", Input/" + (input.empty() ? "" : input.back()));
        }
    } watching;
    ::ExtractPhotos(std::move(Scan), Boxes(), Source(), platform::WorkFolders(), watching);
    // Each entry is the state when a step begins, so a step's effect shows in the next one. Photo
    // 1 is still missing at its own Saving screen and present when Photo 2 : Cropping appears;
    // likewise the scan changes folders between Moving Original File and Cleaning Up.
    const std::vector<std::string> expected = {
        "0 photos, Used/, Input/trip.jpg",          // headline
        "0 photos, Used/, Input/trip.jpg",          // Photo 1 : Cropping
        "0 photos, Used/, Input/trip.jpg",          // Photo 1 : Saving
        "1 photos, Used/, Input/trip.jpg",          // Photo 2 : Cropping
        "1 photos, Used/, Input/trip.jpg",          // Photo 2 : Saving
        "2 photos, Used/, Input/trip.jpg",          // Moving Original File
        "2 photos, Used/trip.jpg, Input/",          // Cleaning Up
        "2 photos, Used/trip.jpg, Input/",          // the paced present that ends it
    };
    EXPECT_EQ(watching.seen, expected);
    EXPECT_EQ(ReadWholeFile("Used/trip.jpg"), original_);
}

TEST_F(Filing, StatusStepsFollowTheSlotsInOrder) {
    const std::string headline = "screen 100,100 Extracting and Saving photos";
    struct Case {
        // Slots 3 and 17 have to appear as Photo 1 and Photo 2. With no slots the photo steps drop
        // out, but the scan is still moved and cleaned up after.
        std::vector<int> slots;
        std::vector<std::string> steps;
    } cases[] = {
        {{3, 17},
         {headline, headline + " | Photo 1 : Cropping", headline + " | Photo 1 : Saving",
          headline + " | Photo 2 : Cropping", headline + " | Photo 2 : Saving", headline + " | Moving Original File",
          "pause 250", headline + " | Cleaning Up", "paced"}},
        {{}, {headline, headline + " | Moving Original File", "pause 250", headline + " | Cleaning Up", "paced"}},
    };
    for (const Case& c : cases) {
        slots_.clear();
        for (int slot : c.slots) Use(slot, 19 + slot, 29, 120 + slot, 90, 1);
        // The first case uses the fixture's scan and the extraction takes it, so the second gets a
        // plain grey one. Its file was moved out of Input/ as well and is written again below.
        if (!Scan) Scan = testing_support::Filled(200, 120, Layout::Rgb, 0xFF808080);
        WriteWholeFile("Input/trip.jpg", original_);
        // The recorder keeps adding to its list, so the steps of the previous case have to be
        // cleared.
        status.steps.clear();
        ExtractPhotos();
        EXPECT_EQ(status.steps, c.steps);
    }
}
