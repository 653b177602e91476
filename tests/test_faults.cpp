// Filing and writing under faults, driven through the frame loop: scans that
// vanish between listing and loading, Used/ on another filesystem, awkward
// names and a symbolic link in Input/. In every case no scan and no finished
// photo is lost and no partial file is left under a final name.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "app/frame.h"
#include "platform/codecs.h"
#include "platform/window.h"
#include "tests/support.h"
#include "tools/scan_maker.h"

namespace fs = std::filesystem;
using testing_support::FileExists;
using testing_support::ReadWholeFile;

namespace {

// InjectKey takes a key code, and 83 is the ASCII code of 'S'. A press is paired with a release,
// since the key is set down and up by separate calls.
constexpr int kKeyS = 83;

// directory_iterator leaves out "." and "..", so an empty set means an empty folder. Hidden files
// are included, which is how comparing a whole set also catches a leftover temporary file. A
// missing folder makes it throw.
std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A test places copies of one generated picture in Input/ under names of its choosing, disturbs
// the folders, runs a session to its end and then compares names and bytes in Input/, Used/ and
// Output/.
class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::InstallFakeClock();
        for (const char* d : {"/Input", "/Output", "/Used"}) mkdir((dir_.path() + d).c_str(), 0777);
        // Two entries, hence two photos for a filed scan: the tests look for _01 and _02.
        scan_ = scanmaker::MakeScan(900, 700, platform::Layout::Rgb, {{150, 120, 300, 220, 3}, {520, 380, 250, 200, 4}});
        folder_ = std::make_unique<testing_support::InFolder>(dir_.path());
        session.BackgroundR = 238, session.BackgroundG = 236, session.BackgroundB = 230;
    }
    // Returns the encoded bytes as read back from disk, so later comparisons are byte for byte
    // against the file that lay in Input/, not against pixels.
    std::string AddScan(const std::string& name) {
        const std::string path = dir_ / ("Input/" + name);
        EXPECT_TRUE(platform::WritePng(*scan_, path, 1, nullptr));
        return ReadWholeFile(path);
    }
    // Frames until the listing ends, pressing S on every scan shown.
    void ProcessAll() {
        StartUp(session);
        // The bound turns a session that does not finish into a failed check on QuitFlag instead
        // of a hang. An iteration that shows a scan runs two frames, so 40 iterations are at most
        // 80 frames.
        for (int frames = 0; !session.QuitFlag && frames < 40; ++frames) {
            RunFrame(session);
            if (session.current.Preview) {
                // The key is down for exactly one frame and up again before the next iteration, so
                // a later scan gets a press of its own.
                platform::InjectKey(kKeyS, true);
                RunFrame(session);
                platform::InjectKey(kKeyS, false);
            }
        }
        EXPECT_EQ(session.QuitFlag, 1);
        ShutDown(session);
    }
    bool Mount(const std::string& folder, size_t bytes) { return mounts_.Mount(dir_ / folder, bytes); }

    // Members are destroyed in reverse order: the session first, then the mounts, and the scratch
    // folder last, after everything that was set up inside it.
    testing_support::ScratchDir dir_;
    std::unique_ptr<testing_support::InFolder> folder_;
    platform::PixelBufferPtr scan_;
    testing_support::TmpfsMounts mounts_;
    Session session;
};

TEST_F(Faults, AwkwardNamesAreCutAndFiledLikeAnyOther) {
    // A space, non-ASCII letters, leading dashes that a command-line tool would take for options,
    // and an extension in capitals.
    const std::string names[] = {"family album 1.png", "Größe-Übersicht.png", "-rf.png", "--help.PNG"};
    std::map<std::string, std::string> bytes;
    for (const std::string& n : names) bytes[n] = AddScan(n);
    ProcessAll();
    EXPECT_TRUE(Names(dir_ / "Input").empty());
    for (const std::string& n : names) EXPECT_EQ(ReadWholeFile(dir_ / ("Used/" + n)), bytes[n]) << n;
    EXPECT_EQ(Names(dir_ / "Output"),
              (std::set<std::string>{"family album 1_01.jpg", "family album 1_02.jpg", "Größe-Übersicht_01.jpg",
                                     "Größe-Übersicht_02.jpg", "-rf_01.jpg", "-rf_02.jpg", "--help_01.jpg",
                                     "--help_02.jpg"}));
}

// A window killed while writing the report leaves temporary files there;
// the next start clears them, as it does in Output/ and Used/.
TEST_F(Faults, UnfinishedReportFilesOfAKilledWindowGo) {
    for (const char* d : {"/Report", "/Report/scans", "/Report/thumbs"}) mkdir((dir_.path() + d).c_str(), 0777);
    // These names have the shape of a temporary file: a dot, the final name, a dot, six letters or
    // digits and ".tmp". Report/notes.tmp lacks the leading dot and has to survive.
    const std::vector<std::string> stale = {"Report/.report.json.AbCdEf.tmp", "Report/scans/.k.json.x1Y2z3.tmp",
                                            "Report/thumbs/.k.jpg.q9W8e7.tmp"};
    for (const std::string& f : stale) testing_support::WriteWholeFile(dir_ / f, "half");
    testing_support::WriteWholeFile(dir_ / "Report/notes.tmp", "a person's");
    AddScan("one.png");
    ProcessAll();
    for (const std::string& f : stale) EXPECT_FALSE(FileExists(dir_ / f)) << f;
    EXPECT_TRUE(FileExists(dir_ / "Report/notes.tmp"));
}

TEST_F(Faults, ScanGoneOrReplacedAfterListingIsPassedOver) {
    AddScan("vanishes.png");
    AddScan("becomes_folder.png");
    const std::string kept = AddScan("kept.png");
    StartUp(session);
    // The first request reads the folder's entries; files changed after it
    // are still listed but can no longer be read.
    RunFrame(session);
    // The expected outcome depends on what the first frame took. If it was becomes_folder.png,
    // filed holds two names, failed holds vanishes.png alone, and Output/ must end with 2 * 2 = 4
    // photos; if neither was taken, just the 2 of kept.png.
    std::set<std::string> filed = {"kept.png"}, failed;
    for (const char* name : {"vanishes.png", "becomes_folder.png"}) {
        if (session.current.ScanFile == name) {
            filed.insert(name);  // taken in that first frame: processed as usual
            continue;
        }
        failed.insert(name);
        fs::remove(dir_ / (std::string("Input/") + name));
    }
    // The folder can take the name only after the file is removed above, and is made only if that
    // file was not already loaded.
    if (failed.count("becomes_folder.png")) fs::create_directory(dir_ / "Input/becomes_folder.png");
    testing::internal::CaptureStderr();
    for (int frames = 0; !session.QuitFlag && frames < 20; ++frames) {
        // Checked before running a frame, unlike in ProcessAll, because the frame above may
        // already have loaded a scan.
        if (session.current.Preview) {
            EXPECT_TRUE(filed.count(session.current.ScanFile)) << session.current.ScanFile;
            platform::InjectKey(kKeyS, true);
            RunFrame(session);
            platform::InjectKey(kKeyS, false);
        }
        RunFrame(session);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    ShutDown(session);
    for (const std::string& name : failed) EXPECT_NE(err.find("Input/" + name), std::string::npos) << err;
    EXPECT_EQ(Names(dir_ / "Used"), filed);
    EXPECT_EQ(ReadWholeFile(dir_ / "Used/kept.png"), kept);
    EXPECT_TRUE(Names(dir_ / "Output").count("kept_01.jpg"));
    EXPECT_TRUE(Names(dir_ / "Output").count("kept_02.jpg"));
    EXPECT_EQ(Names(dir_ / "Output").size(), 2 * filed.size());
}

TEST_F(Faults, UsedOnAnotherFilesystem) {
    // rename cannot cross filesystems, so filing here has to end as a copy in Used/ and a removal
    // from Input/. 64 << 20 is 64 MiB, ample room for one scan.
    if (!Mount("Used", 64 << 20)) GTEST_SKIP() << "cannot mount a filesystem here";
    const std::string bytes = AddScan("page.png");
    ProcessAll();
    EXPECT_FALSE(FileExists(dir_ / "Input/page.png"));
    EXPECT_EQ(Names(dir_ / "Used"), std::set<std::string>{"page.png"});
    EXPECT_EQ(ReadWholeFile(dir_ / "Used/page.png"), bytes);
}

TEST_F(Faults, OutputAndUsedBothFullLoseNothing) {
    if (!Mount("Output", 8 << 10) || !Mount("Used", 8 << 10)) GTEST_SKIP() << "cannot mount a filesystem here";
    // Written after mounting, since a mount hides what the folder held before. With page_01.jpg
    // taken, the next free name is page_02.jpg, the one looked for in the error output.
    testing_support::WriteWholeFile(dir_ / "Output/page_01.jpg", "earlier photo");
    const std::string bytes = AddScan("page.png");
    testing::internal::CaptureStderr();
    ProcessAll();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadWholeFile(dir_ / "Input/page.png"), bytes) << "the scan stays where it was";
    EXPECT_EQ(ReadWholeFile(dir_ / "Output/page_01.jpg"), "earlier photo");
    EXPECT_EQ(Names(dir_ / "Output"), std::set<std::string>{"page_01.jpg"}) << "no partial or temporary file";
    EXPECT_TRUE(Names(dir_ / "Used").empty());
    EXPECT_NE(err.find("page_02.jpg"), std::string::npos) << err;
    EXPECT_NE(err.find("page.png"), std::string::npos) << err;
}

TEST_F(Faults, SymbolicLinkInInputFilesItsContentAndKeepsTheTarget) {
    const std::string bytes = AddScan("original.png");
    fs::create_directory(dir_ / "elsewhere");
    fs::rename(dir_ / "Input/original.png", dir_ / "elsewhere/original.png");
    fs::create_symlink(dir_ / "elsewhere/original.png", dir_ / "Input/linked.png");
    ProcessAll();
    // symlink_status looks at the link itself, so even a link left dangling would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "Input/linked.png")));
    EXPECT_EQ(ReadWholeFile(dir_ / "elsewhere/original.png"), bytes) << "the link's target is untouched";
    // This is also true of a missing file; the content check that follows proves that something
    // was filed.
    EXPECT_FALSE(fs::is_symlink(dir_ / "Used/linked.png"));
    EXPECT_EQ(ReadWholeFile(dir_ / "Used/linked.png"), bytes);
    EXPECT_EQ(Names(dir_ / "Output"), (std::set<std::string>{"linked_01.jpg", "linked_02.jpg"}));
}

// S held while frames visit a file that cannot be read: there is no scan to
// cut, so nothing is filed and the file stays in Input/.
TEST_F(Faults, HeldKeyWhileAnUnreadableFileIsVisitedFilesNothing) {
    testing_support::WriteWholeFile(dir_ / "Input/broken.png", "not a picture");
    StartUp(session);
    platform::InjectKey(kKeyS, true);
    testing::internal::CaptureStderr();
    // The key stays down across the frames. The file must not hold up the listing either: QuitFlag
    // has to be set within 10 frames.
    for (int frames = 0; !session.QuitFlag && frames < 10; ++frames) RunFrame(session);
    testing::internal::GetCapturedStderr();
    platform::InjectKey(kKeyS, false);
    EXPECT_EQ(session.QuitFlag, 1);
    ShutDown(session);
    EXPECT_EQ(ReadWholeFile(dir_ / "Input/broken.png"), "not a picture");
    EXPECT_TRUE(Names(dir_ / "Used").empty());
    EXPECT_TRUE(Names(dir_ / "Output").empty());
}

}  // namespace
