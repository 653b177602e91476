// The frame loop driven through the real input layer (headless window):
// the click latch and the commands, and the work screen read back from the
// presented frame.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "app/frame.h"
#include "app/screen.h"
#include "app/status.h"
#include "platform/codecs.h"
#include "platform/window.h"
#include "tests/support.h"
#include "tools/scan_maker.h"

using testing_support::FillRect;
using testing_support::ScratchDir;

namespace {

constexpr uint32_t kBackground = 0xFFEEECE6;  // 238, 236, 230
constexpr uint32_t kPatch = 0xFFE6E6E6;       // 230, 230, 230: still background
constexpr uint32_t kUnsetColour = 0xFF7B2D43;  // 123, 45, 67
constexpr int kKeyS = 83, kKeySpace = 32, kKeyEsc = 27;

// A 1000 × 800 scan (overlay scale 0.8) with one photo at columns 200..599,
// rows 150..449, a background patch of another shade around scan (900, 700)
// and a patch of the unset colour around scan (900, 100).
platform::PixelBufferPtr FixtureScan() {
    auto scan = testing_support::Filled(1000, 800, platform::Layout::Rgb, kBackground);
    FillRect(*scan, 200, 150, 599, 449, 0xFF405060);
    FillRect(*scan, 860, 660, 940, 740, kPatch);
    FillRect(*scan, 860, 60, 940, 140, kUnsetColour);
    return scan;
}

int CountFiles(const std::string& dir) {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
}

class App : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::InstallFakeClock();
        for (const char* d : {"/Input", "/Output", "/Used"}) mkdir((dir_.path() + d).c_str(), 0777);
        auto scan = FixtureScan();
        for (const char* name : {"a.png", "b.png"})
            ASSERT_TRUE(platform::WritePng(*scan, dir_ / (std::string("Input/") + name), 1, nullptr));
        folder_ = std::make_unique<testing_support::InFolder>(dir_.path());
        StartUp();
        for (int i = 0; i < 5 && !Preview; ++i) RunFrame();
        ASSERT_TRUE(Preview) << "no scan shown";
        first_ = ScanFile;
    }
    void TearDown() override {
        ShutDown();
        folder_.reset();
    }
    // Moves the pointer to the window point showing scan point (x, y).
    void StartUp() { ::StartUp(session); }
    void ShutDown() { ::ShutDown(session); }
    void RunFrame() { ::RunFrame(session); }
    static void PointAtScan(int x, int y) { platform::InjectPointerMove(int(x * 0.8 + 0.5), int(y * 0.8 + 0.5)); }
    void Frames(int n) {
        for (int i = 0; i < n; ++i) RunFrame();
    }
    void Click(int button) {
        platform::InjectButton(button, true);
        RunFrame();
        platform::InjectButton(button, false);
        RunFrame();
    }
    void PickBackgroundAt(int x, int y) {
        PointAtScan(x, y);
        Click(2);
    }
    static uint32_t Pixel(int x, int y) { return platform::PresentedFrame()[y * platform::FrameWidth() + x] & 0xFFFFFF; }

    ScratchDir dir_;
    std::unique_ptr<testing_support::InFolder> folder_;
    std::string first_;
    Session session;
    int& BackgroundR = session.BackgroundR;
    int& BackgroundG = session.BackgroundG;
    int& BackgroundB = session.BackgroundB;
    int& QuitFlag = session.QuitFlag;
    int& PickedSlot = session.PickedSlot;
    platform::PixelBufferPtr& Scan = session.current.Scan;
    platform::ImagePtr& Preview = session.current.Preview;
    std::string& ScanFile = session.current.ScanFile;
    RegionTable& Regions = session.current.Regions;
};

TEST_F(App, HeldKeyExtractsOnceAndNotAgainOnTheNextScan) {
    PickBackgroundAt(100, 700);
    platform::InjectKey(kKeyS, true);
    Frames(6);
    EXPECT_EQ(CountFiles(dir_ / "Used"), 1);
    ASSERT_TRUE(Preview);
    EXPECT_NE(ScanFile, first_);
    Frames(4);  // S is still held on the next scan: nothing happens
    EXPECT_EQ(CountFiles(dir_ / "Used"), 1);
    EXPECT_TRUE(Preview);
    platform::InjectKey(kKeyS, false);
    RunFrame();
    platform::InjectKey(kKeySpace, true);
    RunFrame();
    EXPECT_EQ(CountFiles(dir_ / "Used"), 2);
}

// A press and its release that arrive together (a touchpad's tap, a
// synthetic click) act once, like a click held over several frames.
TEST_F(App, TapsActOnce) {
    PickBackgroundAt(100, 700);
    ASSERT_TRUE(Regions.SlotUsed(50));
    PointAtScan(400, 300);  // on the box
    for (int tap = 1; tap <= 3; ++tap) {
        platform::InjectButton(1, true);
        platform::InjectButton(1, false);
        Frames(3);
        EXPECT_EQ(Regions[50].orientation, 1 + tap) << "tap " << tap;
    }
    platform::InjectKey(kKeySpace, true);
    platform::InjectKey(kKeySpace, false);
    Frames(3);
    EXPECT_EQ(CountFiles(dir_ / "Used"), 1) << "a tapped Space cuts the scan, once";
}

// A scan with no boxes (no colour picked yet, or every box removed) is not
// filed by one press: the panel asks, and a second press files it without
// photos. A box drawn in between makes the question moot.
TEST_F(App, AScanWithoutBoxesIsFiledOnlyOnASecondPress) {
    auto askShown = [] {
        int orange = 0;
        for (int y = 200; y < 320; ++y)
            for (int x = 820; x < platform::FrameWidth(); ++x) orange += Pixel(x, y) == 0xFFBE3C;
        return orange > 0;
    };
    RunFrame();
    EXPECT_FALSE(askShown());
    auto tapS = [&] {
        platform::InjectKey(kKeyS, true);
        platform::InjectKey(kKeyS, false);
        Frames(3);  // a tap holds for two frames, and the latch frees in the third
    };
    tapS();
    EXPECT_EQ(CountFiles(dir_ / "Used"), 0);
    EXPECT_EQ(ScanFile, first_);
    EXPECT_TRUE(askShown());
    // A box grown since: S cuts it, as always.
    PickBackgroundAt(100, 700);
    ASSERT_TRUE(Regions.SlotUsed(50));
    EXPECT_FALSE(askShown());
    PointAtScan(400, 300);
    Click(2);  // the box removed again: the question starts afresh
    ASSERT_EQ(Regions.UsedCount(), 0);
    tapS();
    EXPECT_EQ(CountFiles(dir_ / "Used"), 0);
    tapS();
    EXPECT_EQ(CountFiles(dir_ / "Used"), 1);
    EXPECT_EQ(CountFiles(dir_ / "Output"), 0);
}

// A photo that cannot be written is shown on the screen for two seconds,
// the scan stays in Input/, and the run's exit status becomes 1.
TEST_F(App, FailureIsShownAndCounted) {
    PickBackgroundAt(100, 700);
    std::filesystem::remove_all(dir_ / "Output");
    std::vector<uint32_t> failureScreen;
    platform::SetPresentHook([&](bool) {
        // "Photos not written: Output/ is missing" at (100, 100) reaches
        // past x = 340, where no status line of the extraction reaches.
        const uint32_t* f = platform::PresentedFrame();
        int white = 0;
        for (int y = 100; y < 116; ++y)
            for (int x = 340; x < 400; ++x) white += (f[y * platform::FrameWidth() + x] & 0xFFFFFF) == 0xFFFFFF;
        if (white > 20) failureScreen.assign(f, f + platform::FrameWidth() * platform::FrameHeight());
    });
    const uint64_t slept = testing_support::FakeSleptMs();
    testing::internal::CaptureStderr();
    platform::InjectKey(kKeyS, true);
    platform::InjectKey(kKeyS, false);
    Frames(2);
    const std::string said = testing::internal::GetCapturedStderr();
    platform::SetPresentHook({});
    EXPECT_EQ(session.Failures, 1);
    EXPECT_FALSE(failureScreen.empty()) << "the failure shown";
    EXPECT_GE(testing_support::FakeSleptMs() - slept, 2000u) << "for two seconds";
    EXPECT_TRUE(std::filesystem::exists(dir_ / ("Input/" + first_)));
    EXPECT_NE(said.find("not written"), std::string::npos) << said;
}

// Boxes drawn, moved and undone with Ctrl; the search's boxes are the bottom
// of the undo stack. Scan points here map exactly to window points (0.8).
TEST_F(App, CtrlDrawsMovesAndUndoes) {
    constexpr int kCtrl = 17, kShift = 16, kZ = 90;
    PickBackgroundAt(100, 700);
    ASSERT_TRUE(Regions.SlotUsed(50));
    const Box grown = Regions[50];  // the photo: 200, 150, 600, 450
    auto drag = [&](int x0, int y0, int x1, int y1) {
        PointAtScan(x0, y0);
        RunFrame();
        platform::InjectButton(1, true);
        RunFrame();
        PointAtScan(x1, y1);
        RunFrame();
        platform::InjectButton(1, false);
        Frames(2);
    };
    auto boxOf = [&](int slot) {
        const Box& b = Regions[slot];
        return std::vector<int>{b.left, b.top, b.right, b.bottom};
    };
    // The scan point the program reads back from the window point a scan
    // point was shown at (truncated through the 32-bit scale).
    auto m = [](int v) { return int(double(int(v * 0.8 + 0.5)) / double(0.8f)); };
    auto chord = [&](bool shift) {
        if (shift) platform::InjectKey(kShift, true);
        platform::InjectKey(kZ, true);
        RunFrame();
        platform::InjectKey(kZ, false);
        if (shift) platform::InjectKey(kShift, false);
        RunFrame();
    };
    platform::InjectKey(kCtrl, true);
    RunFrame();
    drag(650, 500, 900, 700);  // on the page: a new box exactly as drawn
    ASSERT_TRUE(Regions.SlotUsed(49));
    EXPECT_EQ(boxOf(49), (std::vector<int>{m(650), m(500), m(900), m(700)}));
    EXPECT_EQ(Regions[49].orientation, 1);
    drag(600, 300, 625, 300);  // the photo's right edge
    const std::vector<int> edgeMoved{200, 150, m(625), 450};
    EXPECT_EQ(boxOf(50), edgeMoved);
    drag(200, 150, 175, 125);  // its top-left corner
    EXPECT_EQ(boxOf(50), (std::vector<int>{m(175), m(125), m(625), 450}));
    EXPECT_EQ(session.current.Undo.size(), 3u);

    chord(false);  // undo the corner
    EXPECT_EQ(boxOf(50), edgeMoved);
    chord(false);  // undo the edge
    EXPECT_EQ(boxOf(50), (std::vector<int>{grown.left, grown.top, grown.right, grown.bottom}));
    chord(true);   // redo the edge
    EXPECT_EQ(boxOf(50), edgeMoved);
    for (int k = 0; k < 5; ++k) chord(false);  // past the search's result: nothing more
    EXPECT_EQ(boxOf(50), (std::vector<int>{grown.left, grown.top, grown.right, grown.bottom}));
    EXPECT_FALSE(Regions.SlotUsed(49));
    platform::InjectKey(kCtrl, false);
    RunFrame();

    // Plain clicks keep their meaning, and their changes are undone too.
    PointAtScan(400, 300);
    Click(1);
    EXPECT_EQ(Regions[50].orientation, 2);
    platform::InjectKey(kCtrl, true);
    chord(false);
    EXPECT_EQ(Regions[50].orientation, 1);
    platform::InjectKey(kCtrl, false);
    RunFrame();

    // A chord tapped in one go (as remote desktops and key remappers send
    // it): Ctrl goes down in one frame, Z down and up and Ctrl up in the next.
    Click(1);
    ASSERT_EQ(Regions[50].orientation, 2);
    platform::InjectKey(kCtrl, true);
    RunFrame();
    platform::InjectKey(kZ, true);
    platform::InjectKey(kZ, false);
    platform::InjectKey(kCtrl, false);
    Frames(2);
    EXPECT_EQ(Regions[50].orientation, 1);
    // ... and a Z alone after it is no undo.
    Click(1);
    platform::InjectKey(kZ, true);
    platform::InjectKey(kZ, false);
    Frames(2);
    EXPECT_EQ(Regions[50].orientation, 2);
}

// The side panel's texts: where the scan is in the folder, its name
// shortened in the middle when long.
TEST_F(App, PanelCountsTheScans) {
    EXPECT_EQ(session.ScanCount, 2);
    EXPECT_EQ(session.ScanIndex, 1);
    PickBackgroundAt(100, 700);
    platform::InjectKey(kKeyS, true);
    platform::InjectKey(kKeyS, false);
    Frames(4);
    EXPECT_EQ(session.ScanIndex, 2);
    const struct {
        std::string name, shown;
    } names[] = {
        {"short.jpg", "short.jpg"},
        {"a_rather_long_album_page_name_1987_summer.jpg", "a_rather_long_...87_summer.jpg"},
        {"\xC3\xA9t\xC3\xA9_\xC3\xA9t\xC3\xA9_\xC3\xA9t\xC3\xA9_\xC3\xA9t\xC3\xA9_\xC3\xA9t\xC3\xA9.png", ""},
    };
    for (const auto& n : names) {
        const std::string got = ShortenedName(n.name, 30);
        EXPECT_LE(got.size(), n.name.size());
        if (!n.shown.empty()) {
            EXPECT_EQ(got, n.shown);
        }
        // Never cut inside a UTF-8 sequence.
        for (size_t i = 0; i + 3 <= got.size(); ++i)
            if (got.compare(i, 3, "...") == 0) {
                EXPECT_NE(uint8_t(got[i + 3]) & 0xC0, 0x80) << got;
            }
    }
}

// The whole loop: a photo that cannot be written (Output/ missing, or a
// full disk) ends the run with 1; a run that writes everything with 0. The
// keys are pressed from the present hook, as the loop runs.
TEST(FrameLoopStatus, FailuresEndTheRunWithOne) {
    testing_support::InstallFakeClock();
    enum Case { Written, OutputMissing, DiskFull };
    for (Case c : {Written, OutputMissing, DiskFull}) {
        ScratchDir dir;
        testing_support::TmpfsMounts mounts;
        for (const char* d : {"/Input", "/Output", "/Used"}) mkdir((dir.path() + d).c_str(), 0777);
        // A textured print: its photo is far larger than the full disk.
        auto scan = scanmaker::MakeScan(1000, 800, platform::Layout::Rgb, {{200, 150, 400, 300, 7}});
        ASSERT_TRUE(platform::WritePng(*scan, dir / "Input/a.png", 1, nullptr));
        if (c == OutputMissing) rmdir((dir / "Output").c_str());
        if (c == DiskFull && !mounts.Mount(dir / "Output", 16 << 10)) {
            std::printf("full disk case skipped: cannot mount a small filesystem here\n");
            continue;
        }
        int step = 0, presents = 0;
        platform::SetPresentHook([&](bool) {
            // Once the page shows: the colour pick, then S; Esc much later
            // (a run that ends by itself never needs it). A move at every
            // present keeps the loop from idling.
            ++presents;
            platform::InjectPointerMove(80 + presents % 2, 560);
            const uint32_t at = platform::PresentedFrame()[560 * platform::FrameWidth() + 80];
            const bool page = std::abs(int(at >> 16 & 255) - 238) < 12 && std::abs(int(at >> 8 & 255) - 236) < 12 &&
                              std::abs(int(at & 255) - 230) < 12;
            if (step == 0 && page) platform::InjectButton(2, true), step = 1;
            else if (step == 1) platform::InjectButton(2, false), step = 2;
            else if (step == 2) platform::InjectKey(kKeyS, true), platform::InjectKey(kKeyS, false), step = 3;
            else if (step >= 3 && ++step > 40) platform::InjectKey(kKeyEsc, true);
            if (presents > 2000) platform::InjectKey(kKeyEsc, true);  // never hang the suite
        });
        testing::internal::CaptureStderr();
        const int status = FrameLoop(platform::WorkFolders::Under(dir.path()));
        testing::internal::GetCapturedStderr();
        platform::SetPresentHook({});
        platform::InjectKey(kKeyEsc, false);
        EXPECT_EQ(status, c == Written ? 0 : 1) << "case " << c;
        EXPECT_EQ(std::filesystem::exists(dir / "Input/a.png"), c != Written) << "case " << c;
    }
}

// When the folder is done, a last screen says so for two seconds, with what
// the run did; it is not shown when the person quits.
TEST(FrameLoopStatus, TheLastScreenSaysWhatWasDone) {
    testing_support::InstallFakeClock();
    for (const bool quit : {false, true}) {
        ScratchDir dir;
        for (const char* d : {"/Input", "/Output", "/Used"}) mkdir((dir.path() + d).c_str(), 0777);
        auto scan = scanmaker::MakeScan(1000, 800, platform::Layout::Rgb, {{200, 150, 400, 300, 7}});
        ASSERT_TRUE(platform::WritePng(*scan, dir / "Input/a.png", 1, nullptr));
        int step = 0, presents = 0, lastScreens = 0;
        platform::SetPresentHook([&](bool) {
            ++presents;
            const uint32_t* f = platform::PresentedFrame();
            const int w = platform::FrameWidth();
            const uint32_t at = f[560 * w + 80];
            const bool page = std::abs(int(at >> 16 & 255) - 238) < 12 && std::abs(int(at & 255) - 230) < 12;
            int white = 0;
            for (int y = 340; y < 380; ++y)
                for (int x = 100; x < 700; ++x) white += (f[y * w + x] & 0xFFFFFF) == 0xFFFFFF;
            if (step >= 3 && (at & 0xFFFFFF) == 0 && white > 200) ++lastScreens;
            platform::InjectPointerMove(80 + presents % 2, 560);
            if (step == 0 && page) platform::InjectButton(2, true), step = 1;
            else if (step == 1) platform::InjectButton(2, false), step = 2;
            else if (step == 2) platform::InjectKey(quit ? kKeyEsc : kKeyS, true), step = 3;
            if (presents > 2000) platform::InjectKey(kKeyEsc, true);
        });
        testing::internal::CaptureStderr();
        EXPECT_EQ(FrameLoop(platform::WorkFolders::Under(dir.path())), 0);
        testing::internal::GetCapturedStderr();
        platform::SetPresentHook({});
        platform::InjectKey(kKeyEsc, false), platform::InjectKey(kKeyS, false);
        if (quit) EXPECT_EQ(lastScreens, 0) << "quitting says nothing more";
        else EXPECT_GT(lastScreens, 0) << "no last screen";
    }
}

// A file cut short says so in the panel while it is shown; a file that
// cannot be read is said in the panel of the next scan shown, without a
// pause, until that scan is filed.
TEST(FrameLoopStatus, DamagedAndUnreadableFilesAreSaidOnTheScreen) {
    testing_support::InstallFakeClock();
    ScratchDir dir;
    for (const char* d : {"/Input", "/Output", "/Used"}) mkdir((dir.path() + d).c_str(), 0777);
    auto scan = FixtureScan();
    testing_support::WriteWholeFile(dir / "Input/a_broken.jpg", "not a picture");
    const std::string cut = dir / "Input/b_damaged.jpg";
    ASSERT_TRUE(platform::WriteJpeg(*scan, cut, 90, nullptr));
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) * 2 / 3);
    auto orangeInPanel = [] {
        int orange = 0;
        for (int y = 200; y < 500; ++y)
            for (int x = 1024; x < platform::FrameWidth(); ++x)
                orange += (platform::PresentedFrame()[y * platform::FrameWidth() + x] & 0xFFFFFF) == 0xFFBE3C;
        return orange;
    };
    Session session;
    session.folders = platform::WorkFolders::Under(dir.path());
    testing::internal::CaptureStderr();
    StartUp(session);
    for (int i = 0; i < 8 && !session.current.Preview; ++i) RunFrame(session);
    ASSERT_EQ(session.current.ScanFile, "b_damaged.jpg");
    RunFrame(session);
    ASSERT_EQ(session.PassedOver.size(), 1u);
    EXPECT_EQ(session.PassedOver[0].rfind("a_broken.jpg: ", 0), 0u) << session.PassedOver[0];
    const int both = orangeInPanel();
    EXPECT_GT(both, 100) << "the panel says the file is damaged and the other unreadable";
    for (int press = 0; press < 2; ++press) {  // no boxes: S twice files it
        platform::InjectKey(83, true), platform::InjectKey(83, false);
        for (int i = 0; i < 3; ++i) RunFrame(session);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(session.PassedOver.empty()) << "said while the next scan was shown";
    EXPECT_EQ(session.UnreadableCount, 1);
    ShutDown(session);
    // The damaged file alone says less.
    ScratchDir alone;
    for (const char* d : {"/Input", "/Output", "/Used"}) mkdir((alone.path() + d).c_str(), 0777);
    std::filesystem::copy_file(dir / "Used/b_damaged.jpg", alone / "Input/b_damaged.jpg");
    Session second;
    second.folders = platform::WorkFolders::Under(alone.path());
    testing::internal::CaptureStderr();
    StartUp(second);
    for (int i = 0; i < 8 && !second.current.Preview; ++i) RunFrame(second);
    RunFrame(second);
    testing::internal::GetCapturedStderr();
    const int damagedOnly = orangeInPanel();
    ShutDown(second);
    EXPECT_GT(damagedOnly, 30) << "the panel says the file is damaged";
    EXPECT_GT(both, damagedOnly + 30);
}

// Ctrl+Z right after S, before the next scan is touched, takes the filing
// back: the photos go, the scan returns to Input/ and shows again with its
// boxes as they were. Once the next scan is touched, Ctrl+Z is its own.
TEST_F(App, CtrlZRightAfterSTakesTheFilingBack) {
    auto tap = [&](std::vector<int> keys) {
        for (int k : keys) platform::InjectKey(k, true);
        for (auto k = keys.rbegin(); k != keys.rend(); ++k) platform::InjectKey(*k, false);
        Frames(4);
    };
    PickBackgroundAt(100, 700);
    ASSERT_TRUE(Regions.SlotUsed(50));
    PointAtScan(400, 300);
    Click(1);  // turned: its TOP marker on the right
    ASSERT_EQ(Regions[50].orientation, 2);
    const std::string scanBytes = testing_support::ReadWholeFile(dir_ / ("Input/" + first_));
    tap({kKeyS});
    ASSERT_EQ(CountFiles(dir_ / "Used"), 1);
    ASSERT_EQ(CountFiles(dir_ / "Output"), 1);
    ASSERT_NE(ScanFile, first_);
    const std::string second = ScanFile;
    tap({17, 90});  // Ctrl+Z
    for (int i = 0; i < 4 && !Preview; ++i) RunFrame();
    EXPECT_EQ(ScanFile, first_);
    EXPECT_EQ(CountFiles(dir_ / "Used"), 0);
    EXPECT_EQ(CountFiles(dir_ / "Output"), 0) << "no photo and no journal left";
    EXPECT_TRUE(testing_support::ReadWholeFile(dir_ / ("Input/" + first_)) == scanBytes);
    ASSERT_TRUE(Regions.SlotUsed(50));
    EXPECT_EQ(Regions[50].orientation, 2);
    EXPECT_EQ(session.ScanIndex, 1);
    // Cut again; the next scan comes; a change on it is what Ctrl+Z undoes.
    tap({kKeyS});
    ASSERT_EQ(ScanFile, second);
    ASSERT_TRUE(Regions.SlotUsed(50));
    PointAtScan(400, 300);
    Click(1);
    tap({17, 90});
    EXPECT_EQ(ScanFile, second);
    EXPECT_EQ(Regions[50].orientation, 1) << "the turn undone";
    tap({17, 90});
    EXPECT_EQ(ScanFile, second) << "a touched scan keeps the filing before it";
    EXPECT_EQ(CountFiles(dir_ / "Used"), 1);
}

// A folder dropped on the window ends the run on this one (the scan shown
// stays unfiled) and names the folder to open; a file dropped is passed over.
TEST(FrameLoopStatus, ADroppedFolderIsTheNextToOpen) {
    testing_support::InstallFakeClock();
    ScratchDir dir, other;
    for (const char* d : {"/Input", "/Output", "/Used"}) mkdir((dir.path() + d).c_str(), 0777);
    ASSERT_TRUE(platform::WritePng(*FixtureScan(), dir / "Input/a.png", 1, nullptr));
    testing_support::WriteWholeFile(other / "notes.txt", "x");
    int presents = 0;
    platform::SetPresentHook([&](bool) {
        ++presents;
        platform::InjectPointerMove(80 + presents % 2, 560);
        if (presents == 10) platform::InjectDrop(other / "notes.txt");
        if (presents == 20) platform::InjectDrop(other.path());
        if (presents > 400) platform::InjectKey(kKeyEsc, true);  // never hang the suite
    });
    std::string dropped = "unset";
    testing::internal::CaptureStderr();
    const int status = FrameLoop(platform::WorkFolders::Under(dir.path()), {}, SearchMode::Grid, &dropped);
    testing::internal::GetCapturedStderr();
    platform::SetPresentHook({});
    platform::InjectKey(kKeyEsc, false);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(dropped, other.path());
    EXPECT_GE(presents, 20) << "the file dropped first ended nothing";
    EXPECT_LT(presents, 400);
    EXPECT_TRUE(std::filesystem::exists(dir / "Input/a.png"));
}

// F1 shows every key over the scan; the next key only closes it (S does
// not cut, Esc does not quit).
TEST_F(App, HelpShowsUntilAKeyThatThenDoesNothingElse) {
    auto overlayDark = [] {
        int dark = 0;
        for (int y = 130; y < 470; y += 4)
            for (int x = 30; x < 790; x += 4) dark += (Pixel(x, y) & 0xFF) < 60;
        return dark;
    };
    RunFrame();
    const int before = overlayDark();
    for (const int closer : {kKeyS, kKeyEsc}) {
        platform::InjectKey(112, true);
        platform::InjectKey(112, false);
        Frames(3);
        EXPECT_NE(session.HelpState, 0);
        EXPECT_GT(overlayDark(), before + 1000) << "the help is drawn over the scan";
        platform::InjectKey(closer, true);
        platform::InjectKey(closer, false);
        Frames(3);
        EXPECT_EQ(session.HelpState, 0);
        EXPECT_EQ(CountFiles(dir_ / "Used"), 0);
        EXPECT_EQ(QuitFlag, 0);
        EXPECT_EQ(ScanFile, first_);
    }
}

// Holding M shows the scan around the pointer at full resolution: the print's
// edge and the page beside it, three screen pixels to a scan pixel.
TEST_F(App, MagnifierShowsTheScanAroundThePointer) {
    PickBackgroundAt(100, 700);
    PointAtScan(200, 300);  // on the print's left edge
    RunFrame();
    const int wx = int(200 * 0.8 + 0.5) + 24, wy = int(300 * 0.8 + 0.5) - 144;  // where the lens goes
    auto lensColour = [&](int dx) { return Pixel(wx + 144 + dx, wy + 144 + 12); };
    EXPECT_EQ(lensColour(-9), 0x405060u) << "without M the preview shows the print's middle there";
    platform::InjectKey(77, true);
    RunFrame();
    EXPECT_EQ(lensColour(-9), 0xEEECE6u) << "three scan pixels left of the edge: page";
    EXPECT_EQ(lensColour(9), 0x405060u) << "three scan pixels right of it: the print";
    platform::InjectKey(77, false);
    Frames(3);
    EXPECT_EQ(lensColour(-9), 0x405060u) << "the lens goes with M";
}

TEST_F(App, CropPressAndKeyInOneFrameExtractOnce) {
    PickBackgroundAt(100, 700);
    platform::InjectPointerMove(1100, 720);
    platform::InjectButton(1, true);
    platform::InjectKey(kKeyS, true);
    RunFrame();
    EXPECT_EQ(CountFiles(dir_ / "Used"), 1);
    EXPECT_FALSE(Scan);
    // The next scan loads (after "." or ".." perhaps); the held inputs read
    // up from then on.
    for (int i = 0; i < 4 && !Scan; ++i) RunFrame();
    RunFrame();
    EXPECT_EQ(CountFiles(dir_ / "Used"), 1);
    EXPECT_TRUE(Scan);
}

TEST_F(App, PickWithoutLatchFollowsTheHeldButton) {
    PointAtScan(100, 700);
    platform::InjectButton(2, true);
    RunFrame();
    EXPECT_EQ(BackgroundR, 238);
    EXPECT_TRUE(Regions.SlotUsed(50)) << "the pick starts the grid search";
    PointAtScan(900, 700);  // still held: this frame picks again
    RunFrame();
    EXPECT_EQ(BackgroundR, 230);
    platform::InjectButton(2, false);
    RunFrame();
}

TEST_F(App, PickCommandTable) {
    struct Case {
        const char* what;
        int x, y;      // window pointer
        int r, g, b;   // background colour afterwards
    } cases[] = {
        {"column 0 picks nothing", 0, 400, 123, 45, 67},
        {"row 0 picks nothing", 400, 0, 123, 45, 67},
        {"beyond the preview picks nothing", 900, 400, 123, 45, 67},
        {"column 1 row 1 picks", 1, 1, 238, 236, 230},
        {"the unset colour stays unset", 720, 80, 123, 45, 67},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BackgroundR = UnsetBackgroundR, BackgroundG = UnsetBackgroundG, BackgroundB = UnsetBackgroundB;
        platform::InjectPointerMove(c.x, c.y);
        Click(2);
        EXPECT_EQ(BackgroundR, c.r);
        EXPECT_EQ(BackgroundG, c.g);
        EXPECT_EQ(BackgroundB, c.b);
    }
}

TEST_F(App, TurnBlocksThePickUntilABoxIsRemoved) {
    PickBackgroundAt(100, 700);
    ASSERT_TRUE(Regions.SlotUsed(50));
    PointAtScan(300, 300);
    Click(1);  // turn the box
    EXPECT_EQ(Regions[50].orientation, 2);
    EXPECT_EQ(PickedSlot, 50);
    PickBackgroundAt(900, 700);
    EXPECT_EQ(BackgroundR, 238) << "pick blocked after a turn";
    PointAtScan(300, 300);
    Click(2);  // remove the box
    EXPECT_FALSE(Regions.SlotUsed(50));
    EXPECT_EQ(PickedSlot, -1);
    PickBackgroundAt(900, 700);
    EXPECT_EQ(BackgroundR, 230);
}

TEST_F(App, LeftClicksIgnoredUntilAColourIsPicked) {
    PointAtScan(300, 300);
    Click(1);
    EXPECT_FALSE(Regions.SlotUsed(50));
    PickBackgroundAt(100, 700);
    Regions.FreeRegion(50);  // as if the user removed it
    PointAtScan(300, 300);
    Click(1);  // grows the box again from the click
    EXPECT_TRUE(Regions.SlotUsed(50));
    EXPECT_EQ(Regions[50].right, 600);
    Click(1);  // now on the box: a turn, one per press
    EXPECT_EQ(Regions[50].orientation, 2);
    platform::InjectButton(1, true);
    Frames(3);
    platform::InjectButton(1, false);
    RunFrame();
    EXPECT_EQ(Regions[50].orientation, 3);
}

TEST_F(App, EscEndsTheLoop) {
    platform::InjectKey(kKeyEsc, true);
    RunFrame();
    EXPECT_EQ(QuitFlag, 1);
    platform::InjectKey(kKeyEsc, false);
}

// The work screen on a 1600 × 1200 scan (s = 0.5) with a box from (100, 200)
// to (900, 1000) turned to orientation 3.
class WorkScreen : public ::testing::Test {
protected:
    void SetUp() override {
        platform::OpenWindow(1280, 768, 0, 60, 0);
        ScanState& cur = session.current;
        cur.Scan = testing_support::Filled(1600, 1200, platform::Layout::Rgb, 0xFF202020);
        auto small = platform::ResizeBilinear(*cur.Scan, 800, 600);
        cur.Preview = platform::CreateImage(*small);
        cur.Regions.StoreRegion(100, 200, 900, 1000);
        cur.Regions.TurnRegion(50), cur.Regions.TurnRegion(50);
        session.BackgroundR = 10, session.BackgroundG = 200, session.BackgroundB = 30;
    }
    void TearDown() override { platform::CloseWindow(); }
    void Draw(int px, int py) {
        platform::InjectPointerMove(px, py);
        platform::Clear();
        DrawWorkScreen(session);
        DrawBackgroundSwatch(session);
        DrawCropLabel();
        platform::PresentImmediate();
    }
    static uint32_t Pixel(int x, int y) { return platform::PresentedFrame()[y * platform::FrameWidth() + x] & 0xFFFFFF; }
    Session session;
    const int& PointerScanX = session.PointerScanX;
    const int& PointerScanY = session.PointerScanY;
    const int& HoverSlot = session.HoverSlot;
};

TEST_F(WorkScreen, BoxCornersMarkerAndShadow) {
    Draw(700, 550);  // pointer right of the box, on the preview
    EXPECT_EQ(PointerScanX, 1400);
    EXPECT_EQ(PointerScanY, 1100);
    EXPECT_EQ(HoverSlot, -1);
    EXPECT_EQ(Pixel(50, 100), 0x0000B4u);
    EXPECT_EQ(Pixel(250, 100), 0x0000B4u);
    EXPECT_EQ(Pixel(50, 300), 0x0000B4u);
    EXPECT_EQ(Pixel(451, 300), 0x0000B4u) << "2-pixel line";
    EXPECT_EQ(Pixel(452, 300), 0x202020u) << "2-pixel line stays within one pixel of its edge";
    EXPECT_EQ(Pixel(449, 300), 0x202020u);
    // The orientation-3 marker lies inside the box, left of and above its
    // bottom-right corner; its shadow 2 pixels further in.
    int white = 0;
    for (int y = 440; y < 520; ++y)
        for (int x = 380; x < 480; ++x) {
            if (Pixel(x, y) != 0xFFFFFFu) continue;
            ++white;
            EXPECT_LT(x, 450);
            EXPECT_LT(y, 500);
            EXPECT_GE(x, 450 - 48);
            EXPECT_GE(y, 500 - 32);
            if (Pixel(x - 2, y - 2) != 0xFFFFFFu) {
                EXPECT_EQ(Pixel(x - 2, y - 2), 0u) << x << "," << y;
            }
        }
    EXPECT_GT(white, 40);
    EXPECT_EQ(Pixel(1250, 34), 0x0AC81Eu) << "swatch";
}

TEST_F(WorkScreen, HoverTurnsTheBoxGreen) {
    Draw(250, 300);
    EXPECT_EQ(HoverSlot, 50);
    EXPECT_EQ(Pixel(50, 100), 0x00B400u);
    Draw(450, 500);  // exactly on the bottom-right corner: inclusive
    EXPECT_EQ(HoverSlot, 50);
    Draw(451, 300);  // scan column 902, outside
    EXPECT_EQ(HoverSlot, -1);
}

TEST_F(WorkScreen, PromptFollowsThePointerWhileNoColour) {
    session.BackgroundR = UnsetBackgroundR, session.BackgroundG = UnsetBackgroundG,
    session.BackgroundB = UnsetBackgroundB;
    Draw(300, 650);
    int white = 0;
    for (int y = 666; y < 698; ++y)
        for (int x = 316; x < 316 + 24 * 16; ++x) white += Pixel(x, y) == 0xFFFFFFu;
    EXPECT_GT(white, 200);
    for (int x = 300; x < 316; ++x) EXPECT_NE(Pixel(x, 680), 0xFFFFFFu);
    EXPECT_EQ(Pixel(1250, 34), 0x7B2D43u);
}

TEST_F(WorkScreen, CropZoneIsStrict) {
    struct {
        int x, y;
        uint32_t colour;
    } cases[] = {{1025, 701, 0x7878FFu}, {1024, 701, 0xFFFFFFu}, {1025, 700, 0xFFFFFFu}};
    for (const auto& c : cases) {
        Draw(c.x, c.y);
        int label = 0, other = 0;
        for (int y = 700; y < 748; ++y)
            for (int x = 1024; x < 1024 + 4 * 24; ++x) {
                const uint32_t p = Pixel(x, y);
                if (p == c.colour) ++label;
                else if (p != 0) ++other;
            }
        EXPECT_GT(label, 100) << c.x << "," << c.y;
        EXPECT_EQ(other, 0) << c.x << "," << c.y;
    }
}

// A status screen asked for a third time in a row, with nothing drawn in
// between, is on screen in both buffers already and is not drawn again;
// anything drawn in between, or another screen, and it is.
TEST(WindowStatusScreens, AScreenShownTwiceIsNotDrawnAThirdTime) {
    platform::OpenWindow(1280, 768, 0, 60, 0);
    int presents = 0;
    platform::SetPresentHook([&](bool) { ++presents; });
    WindowStatus status;
    auto frame = [] {
        return std::vector<uint32_t>(platform::PresentedFrame(),
                                     platform::PresentedFrame() + platform::FrameWidth() * platform::FrameHeight());
    };
    status.Screen(100, 100, "Cleaning Up", "");
    status.Screen(100, 100, "Cleaning Up", "");
    const std::vector<uint32_t> shown = frame();
    status.Screen(100, 100, "Cleaning Up", "");
    EXPECT_EQ(presents, 2);
    EXPECT_TRUE(frame() == shown);
    platform::SetColor(255, 0, 0);  // the state changed: drawn again
    status.Screen(100, 100, "Cleaning Up", "");
    EXPECT_EQ(presents, 3);
    status.Screen(100, 100, "Other", "");
    status.Screen(100, 100, "Cleaning Up", "");
    EXPECT_EQ(presents, 5);
    platform::SetPresentHook({});
    platform::CloseWindow();
}

}  // namespace

// With straightening on, the turn shown beside a box belongs to the scan it
// was measured on: the next scan, whose grid search finds a box at the very
// same place against the same page colour, shows its own print's turn.
TEST(StraightenAngles, TheNextScanShowsItsOwnTurn) {
    testing_support::InstallFakeClock();
    ScratchDir dir;
    for (const char* d : {"/Input", "/Output", "/Used"}) mkdir((dir.path() + d).c_str(), 0777);
    // The same print laid at +3° and at -3° about the same centre: the same
    // bounding box, opposite turns.
    for (const auto& [name, angle] : {std::pair<const char*, double>{"a.png", 3.0}, {"b.png", -3.0}}) {
        auto scan = scanmaker::MakeTiltedScan(900, 700, platform::Layout::Rgb,
                                              {scanmaker::TiltedPrint{450, 350, 500, 360, angle, 7}});
        ASSERT_TRUE(platform::WritePng(*scan, dir / (std::string("Input/") + name), 1, nullptr));
    }
    testing_support::InFolder here(dir.path());
    Session session;
    session.extract.straighten = true;
    session.BackgroundR = 238, session.BackgroundG = 236, session.BackgroundB = 230;
    StartUp(session);
    std::vector<std::string> shown;
    std::set<std::string> boxes;
    for (int scans = 0; scans < 2; ++scans) {
        for (int i = 0; i < 5 && !session.current.Preview; ++i) RunFrame(session);
        ASSERT_TRUE(session.current.Preview);
        const Box& box = session.current.Regions[RegionSlots - 1];
        ASSERT_TRUE(box.inUse);
        boxes.insert(std::to_string(box.left) + "," + std::to_string(box.top) + "," + std::to_string(box.right) +
                     "," + std::to_string(box.bottom));
        shown.push_back(session.current.ScanFile + " " + session.current.Angles[RegionSlots - 1].text);
        platform::InjectKey(kKeyS, true);
        RunFrame(session);
        platform::InjectKey(kKeyS, false);
    }
    ShutDown(session);
    EXPECT_EQ(boxes.size(), 1u) << "both scans give the same box in the same slot";
    const std::set<std::string> expected = {"a.png -3.0\xC2\xB0", "b.png 3.0\xC2\xB0"};
    EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()), expected);
}
