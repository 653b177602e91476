// Scan intake: extension rules, the walk over a listing one entry per
// request, unreadable entries, and the frames that the walk produces.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "app/frame.h"
#include "app/state.h"
#include "detect/regions.h"
#include "intake/intake.h"
#include "platform/codecs.h"
#include "platform/window.h"
#include "tests/support.h"
#include "tools/scan_maker.h"

using testing_support::ScratchDir;

namespace {

struct NameCase {
    const char* name;
    ScanKind kind;
    const char* base;  // expected ScanBase when kind != None
};

TEST(ScanNames, ExtensionAndBaseRules) {
    const NameCase cases[] = {
        {"Scan01.png", ScanKind::Png, "Scan01"},
        {"Scan01.PNG", ScanKind::Png, "Scan01"},
        {"Scan01.Png", ScanKind::Png, "Scan01"},
        {"Scan01.pNg", ScanKind::Png, "Scan01.pNg"},
        {"IMG.JPEG", ScanKind::Jpeg, "IMG"},
        {"IMG.JPeg", ScanKind::Jpeg, "IMG"},
        {"IMG.Jpeg", ScanKind::Jpeg, "IMG"},
        {"IMG.jpeg", ScanKind::Jpeg, "IMG"},
        {"IMG.JPG", ScanKind::Jpeg, "IMG"},
        {"IMG.jPeG", ScanKind::Jpeg, "IMG.jPeG"},
        {"a.png.png", ScanKind::Png, "a"},
        {"a.png_b.png", ScanKind::Png, "a_b"},
        {"a.jpg.png", ScanKind::Png, "a.jpg"},
        {"a.png.jpg", ScanKind::Jpeg, "a.png"},
        {"a.p.pngng.png", ScanKind::Png, "a.png"},
        {".png", ScanKind::Png, ""},
        {"a.jpeg", ScanKind::Jpeg, "a"},
        {"a.jpe", ScanKind::None, ""},
        {"a.jfif", ScanKind::None, ""},
        {"a.gif", ScanKind::None, ""},
        {"a.pn", ScanKind::None, ""},
        {"png", ScanKind::None, ""},
        {"", ScanKind::None, ""},
        {"notes.txt", ScanKind::None, ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ScanKindOf(c.name), c.kind);
        if (c.kind != ScanKind::None) {
            EXPECT_EQ(ScanBaseOf(c.name, c.kind), c.base);
        }
    }
}

TEST(PreviewSizes, FitIntoTheView) {
    struct {
        int w, h, pw, ph;
    } cases[] = {{1600, 1200, 800, 600}, {800, 768, 800, 768}, {2480, 3508, 542, 768}, {4960, 7016, 542, 768}};
    for (const auto& c : cases) {
        int pw = 0, ph = 0;
        PreviewSize(c.w, c.h, &pw, &ph);
        EXPECT_EQ(pw, c.pw) << c.w << "x" << c.h;
        EXPECT_EQ(ph, c.ph) << c.w << "x" << c.h;
    }
}

class Intake : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::InstallFakeClock();
        folder_ = std::make_unique<testing_support::InFolder>(dir_.path());
        Scan.reset();
        Preview.reset();
        ScanFile.clear();
        ScanBase.clear();
        QuitFlag = 0;
        BackgroundR = UnsetBackgroundR, BackgroundG = UnsetBackgroundG, BackgroundB = UnsetBackgroundB;
    }
    void TearDown() override {
        InputListing.reset();
        Scan.reset();
        Preview.reset();
        folder_.reset();
    }
    void WritePng(const std::string& name, int w, int h) {
        auto scan = scanmaker::MakeScan(w, h, platform::Layout::Rgb, {});
        ASSERT_TRUE(platform::WritePng(*scan, dir_ / ("Input/" + name), 5, nullptr));
    }
    ScratchDir dir_;
    std::unique_ptr<testing_support::InFolder> folder_;
};

TEST_F(Intake, WalksEveryEntryOncePerRequest) {
    mkdir((dir_ / "Input").c_str(), 0777);
    mkdir((dir_ / "Input/sub").c_str(), 0777);
    testing_support::WriteWholeFile(dir_ / "Input/notes.txt", "hello");
    testing_support::WriteWholeFile(dir_ / "Input/broken.jpg", "not a jpeg at all");
    WritePng("page.png", 40, 30);

    StartUp();
    std::map<std::string, bool> loaded;  // ScanFile of each request that named an image
    int requests = 0;
    while (!QuitFlag && requests < 20) {
        ScanFile.clear();
        // Slots are freed by every request, even when nothing is loaded.
        Regions[10 + FieldLeft] = 5;
        LoadNextScan();
        ++requests;
        EXPECT_FALSE(Preview);
        EXPECT_FALSE(SlotUsed(10));
        if (!ScanFile.empty()) loaded[ScanFile] = bool(Scan);
        else EXPECT_FALSE(Scan);
        Scan.reset();
    }
    // ".", "..", sub, notes.txt, broken.jpg, page.png, then the end.
    EXPECT_EQ(requests, 7);
    EXPECT_EQ(QuitFlag, 1);
    EXPECT_EQ(loaded, (std::map<std::string, bool>{{"broken.jpg", false}, {"page.png", true}}));
    ShutDown();
}

TEST_F(Intake, NonImageEntryKeepsThePreviousNames) {
    mkdir((dir_ / "Input").c_str(), 0777);
    testing_support::WriteWholeFile(dir_ / "Input/notes.txt", "hello");
    StartUp();
    ScanFile = "trip.jpg";
    ScanBase = "trip";
    while (!QuitFlag) LoadNextScan();
    EXPECT_EQ(ScanFile, "trip.jpg");
    EXPECT_EQ(ScanBase, "trip");
}

TEST_F(Intake, UnreadableScanIsReportedAndLeftInPlace) {
    mkdir((dir_ / "Input").c_str(), 0777);
    testing_support::WriteWholeFile(dir_ / "Input/fake.JPG", "plain text");
    StartUp();
    testing::internal::CaptureStderr();
    while (!QuitFlag) LoadNextScan();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ScanFile, "fake.JPG");
    EXPECT_EQ(ScanBase, "fake");
    EXPECT_FALSE(Scan);
    EXPECT_NE(err.find("Input/fake.JPG"), std::string::npos) << err;
    EXPECT_TRUE(testing_support::FileExists(dir_ / "Input/fake.JPG"));
}

TEST_F(Intake, MissingInputEndsAfterTheFirstFrame) {
    testing::internal::CaptureStderr();
    StartUp();
    Regions[500 + FieldLeft] = 3;
    RunFrame();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(QuitFlag, 1);
    EXPECT_FALSE(SlotUsed(500));
    EXPECT_NE(err.find("Input"), std::string::npos);
    ShutDown();
}

TEST_F(Intake, EmptyInputEndsInTheThirdFrame) {
    mkdir((dir_ / "Input").c_str(), 0777);
    StartUp();
    int frames = 0;
    do {
        RunFrame();
        ++frames;
    } while (!QuitFlag && frames < 10);
    EXPECT_EQ(frames, 3);
    ShutDown();
}

TEST_F(Intake, ScanLoadedWithKnownColourIsSearchedBeforeItsPreview) {
    mkdir((dir_ / "Input").c_str(), 0777);
    auto scan = scanmaker::MakeScan(1000, 800, platform::Layout::Rgb, {{200, 150, 400, 300, 1}});
    ASSERT_TRUE(platform::WritePng(*scan, dir_ / "Input/one.png", 5, nullptr));
    BackgroundR = 238, BackgroundG = 236, BackgroundB = 230;
    StartUp();
    for (int i = 0; i < 10 && !Scan; ++i) RunFrame();
    ASSERT_TRUE(Scan);
    ASSERT_TRUE(Preview);
    EXPECT_EQ(platform::ImageWidth(*Preview), 800);
    EXPECT_EQ(platform::ImageHeight(*Preview), 640);
    EXPECT_TRUE(SlotUsed(500));
    EXPECT_EQ(Regions[500 + FieldLeft], 199);
    EXPECT_EQ(Regions[500 + FieldBottom], 450);
    ShutDown();
}

}  // namespace
