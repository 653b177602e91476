// Scan intake: extension rules, the walk over a listing one entry per
// request, unreadable entries, and the frames that the walk produces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "app/frame.h"
#include "app/screen.h"
#include "intake/intake.h"
#include "platform/codecs.h"
#include "platform/window.h"
#include "tests/support.h"
#include "tools/scan_maker.h"

using testing_support::ScratchDir;

namespace {

// One row of the name table. An empty base on a row of kind None is a filler that the loop never
// compares, while on the ".png" row it is a real expectation.
struct NameCase {
    const char* name;
    ScanKind kind;
    const char* base;  // expected ScanBase when kind != None
};

// The expected bases show the stripping rules. Listed spellings of the kind's own extension are
// removed wherever they stand, so "a.png_b.png" gives "a_b", but in one pass: "a.p.pngng.png"
// loses two pieces and the ".png" formed by joining the rest stays. "a.tiff.tif" gives "a" rather
// than "af", so the longer spelling must go first. Odd casings such as "pNg" still set the kind
// but are left in the base.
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
        {"a.tif", ScanKind::Tiff, "a"},
        {"A.TIFF", ScanKind::Tiff, "A"},
        {"a.Tiff", ScanKind::Tiff, "a"},
        {"a.tiff.tif", ScanKind::Tiff, "a"},
        {"a.tIf", ScanKind::Tiff, "a.tIf"},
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

// The view is 800 by 768 and the smaller of the two scales wins. For 2480x3508 the height decides:
// 2480 * 768 / 3508 is 542.9, and the expected 542 shows that the fraction is dropped, not
// rounded.
TEST(PreviewSizes, FitIntoTheView) {
    struct {
        int w, h, pw, ph;
    } cases[] = {{1600, 1200, 800, 600}, {800, 768, 800, 768}, {2480, 3508, 542, 768}, {4960, 7016, 542, 768},
                 // Rounded to nothing, these would never be shown: one pixel at least.
                 {20000, 1, 800, 1}, {1, 20000, 1, 768}};
    for (const auto& c : cases) {
        int pw = 0, ph = 0;
        PreviewSize(c.w, c.h, &pw, &ph);
        EXPECT_EQ(pw, c.pw) << c.w << "x" << c.h;
        EXPECT_EQ(ph, c.ph) << c.w << "x" << c.h;
    }
}

// Gives each test a fresh scratch folder, status recorder and session under a fake clock. The
// tests write files through dir_ while the code under test opens the relative path "Input/", so
// folder_ has to stay in place for as long as a test runs.
class Intake : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::InstallFakeClock();
        folder_ = std::make_unique<testing_support::InFolder>(dir_.path());
    }
    void TearDown() override { folder_.reset(); }
    // Input must already exist, so callers make the folder first. A failed assertion here only
    // returns from this helper; the calling test carries on and fails later for want of the file.
    void WritePng(const std::string& name, int w, int h) {
        auto scan = scanmaker::MakeScan(w, h, platform::Layout::Rgb, {});
        ASSERT_TRUE(platform::WritePng(*scan, dir_ / ("Input/" + name), 5, nullptr));
    }
    // Declared before folder_ so that it is destroyed after it, even if TearDown has not reset the
    // pointer.
    ScratchDir dir_;
    std::unique_ptr<testing_support::InFolder> folder_;
    testing_support::RecordingStatus status;
    Session session;
};

// The names double as keys in the maps that the walk test compares, so changing a string means
// changing the expectations too. There is no default case, which lets a compiler warn about an
// enumerator left out.
const char* OutcomeName(LoadOutcome o) {
    switch (o) {
        case LoadOutcome::Loaded: return "loaded";
        case LoadOutcome::NotAScan: return "not a scan";
        case LoadOutcome::Unreadable: return "unreadable";
        case LoadOutcome::EndOfListing: return "end";
    }
    return "?";
}

TEST_F(Intake, WalksEveryEntryOncePerRequest) {
    mkdir((dir_ / "Input").c_str(), 0777);
    mkdir((dir_ / "Input/sub").c_str(), 0777);
    testing_support::WriteWholeFile(dir_ / "Input/notes.txt", "hello");
    testing_support::WriteWholeFile(dir_ / "Input/broken.jpg", "not a jpeg at all");
    WritePng("page.png", 40, 30);

    platform::Listing listing("Input/");
    // Directory order is not fixed, so results are gathered in maps and compared as a whole. A
    // repeated entry would merely overwrite its value here; the counts in outcomes are what reveal
    // it.
    std::map<std::string, std::string> seen;  // ScanFile of each request that named an image
    std::map<std::string, int> outcomes;
    const std::vector<std::string> loading = {"screen 100,100 Loading Pixmap.. Please Wait..",
                                              "screen 100,100 Loading Image.. Please Wait..", "pause 150"};
    testing::internal::CaptureStderr();
    // Six entries and the end take seven requests. The limit of 20 turns a listing that never ends
    // into a failed count instead of a hang.
    for (int requests = 0; requests < 20; ++requests) {
        // Cleared for each request, so that the steps compared below belong to this entry alone.
        status.steps.clear();
        LoadedScan got = LoadNextScan(listing, platform::WorkFolders(), status);
        ++outcomes[OutcomeName(got.outcome)];
        // Must come before the check for an empty ScanFile, which accepts NotAScan as the only
        // outcome without a name.
        if (got.outcome == LoadOutcome::EndOfListing) break;
        if (got.ScanFile.empty()) {
            EXPECT_EQ(got.outcome, LoadOutcome::NotAScan);
            EXPECT_TRUE(status.steps.empty()) << "no screen for an entry that is no image";
            continue;
        }
        // Outcome and base are joined into one value, such as "unreadable broken": a file that
        // fails to decode still reports its names.
        seen[got.ScanFile] = OutcomeName(got.outcome) + (" " + got.ScanBase);
        // The scan and the reason exclude each other: pixels come with Loaded only, and a reason
        // with anything else that named an image.
        EXPECT_EQ(bool(got.Scan), got.outcome == LoadOutcome::Loaded);
        EXPECT_EQ(got.why.empty(), got.outcome == LoadOutcome::Loaded) << got.why;
        EXPECT_EQ(status.steps, loading) << got.ScanFile;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // ".", "..", sub, notes.txt, broken.jpg, page.png, then the end.
    EXPECT_EQ(outcomes, (std::map<std::string, int>{{"not a scan", 4}, {"unreadable", 1}, {"loaded", 1}, {"end", 1}}));
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"broken.jpg", "unreadable broken"}, {"page.png", "loaded page"}}));
    EXPECT_NE(err.find("Input/broken.jpg"), std::string::npos) << err;
    // Failing to read a file must not move or delete it.
    EXPECT_TRUE(testing_support::FileExists(dir_ / "Input/broken.jpg"));
}

TEST_F(Intake, CleanUpReleasesTheScanWithItsScreensAndPause) {
    platform::PixelBufferPtr scan = testing_support::Filled(10, 10, platform::Layout::Rgb, 0xFF000000);
    // CleanUp takes the pointer by reference and leaves it null, so the caller holds no released
    // scan.
    CleanUp(scan, status);
    EXPECT_EQ(scan, nullptr);
    const std::string text = "100,100 Cleaning Up.... Please Wait..";
    EXPECT_EQ(status.steps, (std::vector<std::string>{"screen " + text, "paced " + text, "pause 250", "screen " + text}));
}

// An entry that gives no scan leaves no name behind in the frame loop's
// state: nothing stale can be cut or filed afterwards.
TEST_F(Intake, EntriesWithoutAScanClearTheNames) {
    mkdir((dir_ / "Input").c_str(), 0777);
    testing_support::WriteWholeFile(dir_ / "Input/notes.txt", "hello");
    // The extension makes this a JPEG by name while its content is not one. Together with
    // notes.txt it covers both ways of ending without a scan: not a scan, and unreadable.
    testing_support::WriteWholeFile(dir_ / "Input/fake.JPG", "plain text");
    StartUp(session);
    testing::internal::CaptureStderr();
    for (int frames = 0; frames < 10 && !session.QuitFlag; ++frames) {
        // Planted again before every frame, so each frame has to clear the names itself, including
        // the last one, which meets the end of the listing.
        session.current.ScanFile = "trip.jpg";
        session.current.ScanBase = "trip";
        RunFrame(session);
        EXPECT_EQ(session.current.ScanFile, "");
        EXPECT_EQ(session.current.ScanBase, "");
        EXPECT_FALSE(session.current.Scan);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(session.QuitFlag, 1);
    ShutDown(session);
    EXPECT_TRUE(testing_support::FileExists(dir_ / "Input/fake.JPG"));
}

TEST_F(Intake, MissingInputEndsAfterTheFirstFrame) {
    // Capturing starts before StartUp, so the message about the folder is found whether it is
    // printed there or in the first frame.
    testing::internal::CaptureStderr();
    StartUp(session);
    // A leftover region, which the frame must drop even though it loads nothing. Slot 50 is also
    // where the search test below finds its single region.
    session.current.Regions.StoreRegion(3, 3, 300, 300);
    RunFrame(session);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(session.QuitFlag, 1);
    EXPECT_FALSE(session.current.Regions.SlotUsed(50));
    EXPECT_NE(err.find("Input"), std::string::npos);
    ShutDown(session);
}

// An empty folder still lists "." and "..", each taking a frame, and the third frame meets the
// end.
TEST_F(Intake, EmptyInputEndsInTheThirdFrame) {
    mkdir((dir_ / "Input").c_str(), 0777);
    StartUp(session);
    int frames = 0;
    do {
        RunFrame(session);
        ++frames;
    } while (!session.QuitFlag && frames < 10);
    EXPECT_EQ(frames, 3);
    ShutDown(session);
}

TEST_F(Intake, ScanLoadedWithKnownColourIsSearchedBeforeItsPreview) {
    mkdir((dir_ / "Input").c_str(), 0777);
    auto scan = scanmaker::MakeScan(1000, 800, platform::Layout::Rgb, {{200, 150, 400, 300, 1}});
    ASSERT_TRUE(platform::WritePng(*scan, dir_ / "Input/one.png", 5, nullptr));
    // Set before StartUp, so the colour is already known when the scan arrives and the search can
    // run in that same frame.
    session.BackgroundR = 238, session.BackgroundG = 236, session.BackgroundB = 230;
    StartUp(session);
    ScanState& cur = session.current;
    // Stops right after the frame that loads the scan, so the preview and the region checked below
    // must both be ready by the end of that frame.
    for (int i = 0; i < 10 && !cur.Scan; ++i) RunFrame(session);
    ASSERT_TRUE(cur.Scan);
    ASSERT_TRUE(cur.Preview);
    // The width decides here: 800 / 1000 is 0.8, and 800 * 0.8 gives the height of 640.
    EXPECT_EQ(platform::ImageWidth(*cur.Preview), 800);
    EXPECT_EQ(platform::ImageHeight(*cur.Preview), 640);
    EXPECT_TRUE(cur.Regions.SlotUsed(50));
    EXPECT_EQ(cur.Regions[50].left, 200);
    // The photo is placed at 200,150 with a size of 400 by 300, so its bottom edge is 150 + 300.
    EXPECT_EQ(cur.Regions[50].bottom, 450);
    ShutDown(session);
}

// A scan 20000 pixels wide and one high is shown (a one-pixel preview) and
// its frames print nothing.
TEST_F(Intake, ExtremeAspectRatiosAreShown) {
    mkdir((dir_ / "Input").c_str(), 0777);
    auto wide = testing_support::Filled(20000, 1, platform::Layout::Rgb, 0xFF808080);
    ASSERT_TRUE(platform::WritePng(*wide, dir_ / "Input/wide.png", 5, nullptr));
    StartUp(session);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10 && !session.current.Preview; ++i) RunFrame(session);
    // Five more frames with the preview in place, so the check for silence covers showing it as
    // well as loading it.
    for (int i = 0; i < 5; ++i) RunFrame(session);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(session.current.Preview);
    EXPECT_EQ(platform::ImageWidth(*session.current.Preview), 800);
    EXPECT_EQ(platform::ImageHeight(*session.current.Preview), 1);
    EXPECT_EQ(err, "");
    ShutDown(session);
}

// A FIFO named like a scan is passed over like an unreadable file: opening
// it must not wait for a writer that never comes.
TEST_F(Intake, AFifoIsPassedOverWithoutWaiting) {
    mkdir((dir_ / "Input").c_str(), 0777);
    ASSERT_EQ(mkfifo((dir_ / "Input/x.png").c_str(), 0666), 0);
    StartUp(session);
    // SIGALRM ends the process by default, so a blocked open stops the whole run after 30 seconds.
    alarm(30);  // a blocked open would hang the test here
    testing::internal::CaptureStderr();
    for (int frames = 0; frames < 10 && !session.QuitFlag; ++frames) RunFrame(session);
    const std::string err = testing::internal::GetCapturedStderr();
    // Cancels the pending alarm, which would otherwise kill whichever test is running when it
    // expires.
    alarm(0);
    EXPECT_EQ(session.QuitFlag, 1);
    EXPECT_NE(err.find("Input/x.png: not a regular file"), std::string::npos) << err;
    ShutDown(session);
}

// A scan read ahead serves only while its file is the one that was read: a
// file replaced meanwhile is read again, as if nothing had been read ahead.
TEST_F(Intake, ReadAheadServesOnlyAnUnchangedFile) {
    mkdir((dir_ / "Input").c_str(), 0777);
    WritePng("page.png", 40, 30);
    {
        ReadAhead ahead("page.png", platform::WorkFolders());
        // The read ahead is only offered: LoadEntry decides whether it still matches the file, and
        // must return a good scan either way.
        const LoadedScan got = LoadEntry("page.png", platform::WorkFolders(), status, &ahead);
        ASSERT_TRUE(got.Scan);
        EXPECT_EQ(got.Scan->width, 40);
        EXPECT_TRUE(got.identity == platform::IdentityOf("Input/page.png"));
    }
    {
        ReadAhead ahead("page.png", platform::WorkFolders());
        std::filesystem::remove(dir_ / "Input/page.png");
        // The new size tells the sources apart: a width of 40 would mean that the outdated read
        // ahead was served.
        WritePng("page.png", 64, 48);  // replaced after the read ahead
        // Drops the steps recorded by the first LoadEntry, so that the count of three covers this
        // load only: two screens and a pause.
        status.steps.clear();
        const LoadedScan got = LoadEntry("page.png", platform::WorkFolders(), status, &ahead);
        ASSERT_TRUE(got.Scan);
        EXPECT_EQ(got.Scan->width, 64);
        EXPECT_EQ(status.steps.size(), 3u) << "the same loading screens and pause";
    }
    {
        // This read ahead finds no file. Its failure must not be passed on as Unreadable once the
        // file exists.
        ReadAhead ahead("late.png", platform::WorkFolders());  // not there yet when read ahead
        WritePng("late.png", 50, 20);
        const LoadedScan got = LoadEntry("late.png", platform::WorkFolders(), status, &ahead);
        ASSERT_TRUE(got.Scan);
        EXPECT_EQ(got.Scan->width, 50);
        EXPECT_EQ(got.outcome, LoadOutcome::Loaded);
    }
}

}  // namespace
