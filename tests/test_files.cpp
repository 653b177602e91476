// Folder listing, atomic replacement, durable copy and removal on real
// folders; a small tmpfs stands in for a full disk.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/system.h"
#include "tests/support.h"

namespace {

using testing_support::FileExists;
using testing_support::ReadWholeFile;
using testing_support::ScratchDir;
using testing_support::WriteWholeFile;

// An empty string marks the end, which works because no entry has an empty name. Reading starts
// wherever the listing stands, so names already taken from it are not in the result.
std::vector<std::string> Drain(platform::Listing& listing) {
    std::vector<std::string> names;
    for (std::string n = listing.Next(); !n.empty(); n = listing.Next()) names.push_back(n);
    return names;
}

// Every entry except "." and "..", sorted.
std::set<std::string> Entries(const std::string& folder) {
    // Hidden files stay in the result, which is what lets the tests see temporary files. A folder
    // that cannot be opened gives an empty set, just like an empty folder.
    platform::Listing listing(folder);
    std::set<std::string> names;
    for (const std::string& n : Drain(listing))
        if (n != "." && n != "..") names.insert(n);
    return names;
}

// The same bytes on every run, but varying with the position, so a block that is lost, repeated or
// out of place in a copy changes the comparison.
std::string NoiseBytes(size_t n) {
    std::string s(n, '\0');
    // Bits 24 to 31 of the product become the byte. For i = 1 the product is 0x9E3779B1 and the
    // byte 0x9E; for i = 2 it is 0x13C6EF362 and the byte 0x3C, as the cast drops the higher bits.
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 2654435761u) >> 24);
    return s;
}

// True means that stdio accepted the bytes. Buffered ones can still fail to reach the disk at the
// flush or close, which is up to the code that owns the file.
bool WriteString(FILE* f, const std::string& s) { return std::fwrite(s.data(), 1, s.size(), f) == s.size(); }

TEST(Listing, YieldsEveryEntryWithDotsThenEmpty) {
    ScratchDir dir;
    WriteWholeFile(dir / "notes.txt", "x");
    WriteWholeFile(dir / "Scan01.png", "x");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    platform::Listing listing(dir.path());
    EXPECT_TRUE(listing.Opened());
    const std::vector<std::string> names = Drain(listing);
    // Three entries made above plus "." and "..". The count is checked on the vector because the
    // set below would hide a name given twice.
    EXPECT_EQ(names.size(), 5u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{".", "..", "notes.txt", "Scan01.png", "sub"}));
    EXPECT_EQ(listing.Next(), "");
}

TEST(Listing, GivesNamesInNaturalOrderAndLateArrivalsOnce) {
    ScratchDir dir;
    for (const char* name : {"scan10.png", "scan2.png", "Scan3.jpg", "album01.png", "album1b.png", "scan02.png", "b.png"})
        WriteWholeFile(dir / name, "x");
    platform::Listing listing(dir.path());
    // Runs of digits compare as numbers and case is ignored: scan2, Scan3, scan10. In album01.png
    // and album1b.png the numbers are equal, so '.' against 'b' decides. scan02 and scan2 differ
    // just in the leading zero, and the one with the zero comes first.
    const std::vector<std::string> want = {".",         "..",        "album01.png", "album1b.png", "b.png",
                                           "scan02.png", "scan2.png", "Scan3.jpg",   "scan10.png"};
    std::vector<std::string> got;
    // Takes exactly as many names as are expected and stops short of the end. Drain would read the
    // final empty string, and after that a new file is no longer given.
    for (size_t k = 0; k < want.size(); ++k) got.push_back(listing.Next());
    EXPECT_EQ(got, want);
    // A scan saved while the folder is worked through comes before the end,
    // and nothing already given comes again.
    WriteWholeFile(dir / "scan1.png", "x");
    // By its name it belongs before scan2.png, but that place has passed, so it comes after the
    // names already given.
    EXPECT_EQ(listing.Next(), "scan1.png");
    EXPECT_EQ(listing.Next(), "");
    WriteWholeFile(dir / "scan0.png", "x");
    EXPECT_EQ(listing.Next(), "") << "the end is the end";
}

TEST(Listing, MissingFolderIsEmptyAtOnce) {
    ScratchDir dir;
    platform::Listing listing(dir / "Input");
    // Next gives an empty string at once for a missing folder; Opened is what tells it apart from
    // a folder that has been read to its end.
    EXPECT_FALSE(listing.Opened());
    EXPECT_EQ(listing.Next(), "");
    EXPECT_EQ(listing.Next(), "");
}

// Restores the process umask when the test ends.
class WithUmask {
public:
    // umask can be read only by setting it: the call installs the new mask and returns the old
    // one. The mask belongs to the whole process, so files made by other threads meanwhile would
    // get it too.
    explicit WithUmask(mode_t mask) : previous_(umask(mask)) {}
    ~WithUmask() { umask(previous_); }

private:
    mode_t previous_;
};

TEST(ReplaceFile, ReplacesThroughHiddenTemporaryWithUmaskMode) {
    for (mode_t mask : {mode_t(022), mode_t(027), mode_t(0)}) {
        for (bool durable : {false, true}) {
            // Made before the mask changes, so the folder itself has its usual mode. The mask is
            // restored first when the round ends, then the folder goes.
            ScratchDir dir;
            WithUmask with(mask);
            const std::string path = dir / "photo_01.jpg";
            WriteWholeFile(path, "old");
            std::set<std::string> during;
            std::string why;
            EXPECT_TRUE(platform::ReplaceFile(
                path,
                [&](FILE* f) {
                    // The folder is listed from inside the writer, because the temporary file
                    // exists only between its creation and the final rename.
                    during = Entries(dir.path());
                    return WriteString(f, "new content");
                },
                durable, &why))
                << why;
            EXPECT_EQ(ReadWholeFile(path), "new content");
            EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"photo_01.jpg"});
            // The temporary's name is neither a photo's nor a scan's.
            ASSERT_EQ(during.size(), 2u);
            // Of the two names, the one that is not the photo. ".photo_01.jpg." below is 14
            // characters: the 12 of the final name and a dot on either side.
            const std::string temp = *during.begin() == "photo_01.jpg" ? *during.rbegin() : *during.begin();
            EXPECT_EQ(temp.substr(0, 14), ".photo_01.jpg.");
            EXPECT_EQ(temp.substr(temp.size() - 4), ".tmp");
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            // The mode must be what a plainly created file would have: 0644 for mask 022, 0640 for
            // 027 and 0666 for 0. A file from mkstemp starts as 0600, so without a change of mode
            // others could not read the photo.
            EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
        }
    }
}

TEST(ReplaceFile, AbandonedWriteKeepsOldFileAndRemovesTemporary) {
    ScratchDir dir;
    const std::string path = dir / "photo_01.jpg";
    WriteWholeFile(path, "old");
    std::string why;
    // The writer writes first and then reports failure, so the temporary file has been given data
    // when it is dropped. A false return alone must be enough to keep the old file.
    EXPECT_FALSE(platform::ReplaceFile(
        path, [](FILE* f) { return WriteString(f, "half of it") && false; }, true, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(ReadWholeFile(path), "old");
    EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"photo_01.jpg"});
}

TEST(ReplaceFile, AnExceptionInTheWriterRemovesTheTemporary) {
    ScratchDir dir;
    const std::string path = dir / "photo_01.jpg";
    WriteWholeFile(path, "old");
    std::string why;
    // The exception must reach the caller unchanged, and the temporary file must be removed while
    // it passes through. No reason is expected in why on this path, so it is not checked.
    EXPECT_THROW(platform::ReplaceFile(
                     path,
                     [](FILE* f) -> bool {
                         WriteString(f, "half of it");
                         throw std::runtime_error("encoder gave up");
                     },
                     true, &why),
                 std::runtime_error);
    EXPECT_EQ(ReadWholeFile(path), "old");
    EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"photo_01.jpg"});
}

TEST(CopyFileDurably, CopiesAndReplaces) {
    ScratchDir dir;
    const std::string content = NoiseBytes(300000);  // several copy blocks and a partial one
    WriteWholeFile(dir / "scan.png", content);
    WriteWholeFile(dir / "copy.png", "an older scan of the same name");
    std::string why;
    ASSERT_TRUE(platform::CopyFileDurably(dir / "scan.png", dir / "copy.png", &why)) << why;
    EXPECT_EQ(ReadWholeFile(dir / "copy.png"), content);
    EXPECT_EQ(ReadWholeFile(dir / "scan.png"), content);
    EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"copy.png", "scan.png"}));
}

TEST(CopyFileDurably, FailureCreatesNothing) {
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "Input").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "Used").c_str(), 0755), 0);
    WriteWholeFile(dir / "Input/scan.png", "pixels");
    // The folder case matters because Linux lets open succeed on a folder for reading; the error
    // comes with the first read. By then a copy that creates its destination too early would have
    // left something behind.
    const struct {
        const char* name;
        std::string src, dst;
    } cases[] = {
        {"missing source", dir / "Input/gone.png", dir / "Used/gone.png"},
        {"source is a folder", dir / "Input/", dir / "Used/"},
        {"destination folder missing", dir / "Input/scan.png", dir / "Elsewhere/scan.png"},
    };
    for (const auto& c : cases) {
        // A fresh string for each case, so that a reason left by the case before cannot satisfy
        // the check.
        std::string why;
        EXPECT_FALSE(platform::CopyFileDurably(c.src, c.dst, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
        EXPECT_TRUE(Entries(dir / "Used").empty()) << c.name;
        // Also shows that the missing folder Elsewhere was not created to make the copy possible.
        EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"Input", "Used"})) << c.name;
    }
}

// Staged, the copy waits in a hidden temporary file and the destination is
// untouched; committed, it takes the name; dropped, it leaves nothing.
TEST(StagedCopy, NamesTheCopyOnlyOnCommitAndLeavesNothingWhenDropped) {
    ScratchDir dir;
    const std::string content = NoiseBytes(100000);
    WriteWholeFile(dir / "scan.png", content);
    WriteWholeFile(dir / "copy.png", "older");
    {
        // The constructor already does the copying; what remains for Commit is giving the copy its
        // name. Leaving this block without a Commit is the drop being tested.
        platform::StagedCopy staged(dir / "scan.png", dir / "copy.png");
        EXPECT_EQ(ReadWholeFile(dir / "copy.png"), "older");
        const std::set<std::string> entries = Entries(dir.path());
        // The scan, the old copy and the hidden temporary file.
        ASSERT_EQ(entries.size(), 3u);
        for (const std::string& name : entries)
            if (name != "scan.png" && name != "copy.png") {
                // rfind with start position 0 can match only at the beginning, so this tests for a
                // prefix.
                EXPECT_EQ(name.rfind(".copy.png.", 0), 0u) << name;
                EXPECT_EQ(ReadWholeFile(dir / name), content);
            }
    }
    EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"copy.png", "scan.png"}));
    EXPECT_EQ(ReadWholeFile(dir / "copy.png"), "older");

    platform::StagedCopy staged(dir / "scan.png", dir / "copy.png");
    std::string why;
    ASSERT_TRUE(staged.Commit(&why)) << why;
    EXPECT_EQ(ReadWholeFile(dir / "copy.png"), content);
    EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"copy.png", "scan.png"}));
    EXPECT_FALSE(staged.Commit(&why));  // only once
}

using FullDisk = testing_support::SmallDisk;

TEST_F(FullDisk, FailedReplaceKeepsOldFileAndLeavesNoTemporary) {
    // Has to be larger than the small disk can hold, while the few bytes of "old photo" have to
    // fit.
    const std::string big = NoiseBytes(200000);
    for (bool durable : {false, true}) {
        const std::string path = mnt_ + "/photo_01.jpg";
        WriteWholeFile(path, "old photo");
        std::string why;
        EXPECT_FALSE(platform::ReplaceFile(path, [&](FILE* f) { return WriteString(f, big); }, durable, &why));
        // The reason must be the text of the error that stopped the write. Cleaning up makes
        // further system calls, which may change errno, so it has to be kept before they run.
        EXPECT_EQ(why, std::strerror(ENOSPC));
        EXPECT_EQ(ReadWholeFile(path), "old photo");
        // This is the fixture's own Entries(), which takes no folder and returns a vector; inside
        // the fixture it hides the function of the same name above.
        EXPECT_EQ(Entries(), std::vector<std::string>{"photo_01.jpg"});
    }
}

TEST_F(FullDisk, FailedCopyKeepsExistingDestination) {
    // The source lies outside the small disk, so reading it succeeds and the copy runs out of room
    // on the destination's side.
    WriteWholeFile(dir_ / "scan.jpg", NoiseBytes(200000));
    WriteWholeFile(mnt_ + "/scan.jpg", "filed earlier");
    std::string why;
    EXPECT_FALSE(platform::CopyFileDurably(dir_ / "scan.jpg", mnt_ + "/scan.jpg", &why));
    EXPECT_EQ(why, std::strerror(ENOSPC));
    EXPECT_EQ(ReadWholeFile(mnt_ + "/scan.jpg"), "filed earlier");
    EXPECT_EQ(Entries(), std::vector<std::string>{"scan.jpg"});
}

TEST(RemoveFile, RemovesReadOnlyFileWithoutTouchingItsMode) {
    ScratchDir dir;
    const std::string path = dir / "scan.png";
    WriteWholeFile(path, "x");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    // A second hard link to the same file. The mode belongs to the file and not to a name, so it
    // can still be inspected after the first name is gone.
    ASSERT_EQ(link(path.c_str(), (dir / "other_link.png").c_str()), 0);
    std::string why;
    EXPECT_TRUE(platform::RemoveFile(path, &why)) << why;
    EXPECT_FALSE(FileExists(path));
    // A chmod before unlinking would show on the file's other name.
    struct stat st;
    ASSERT_EQ(stat((dir / "other_link.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    // Removing a name that no longer exists is reported as a failure with its reason, not passed
    // over as already done.
    EXPECT_FALSE(platform::RemoveFile(path, &why));
    EXPECT_EQ(why, std::strerror(ENOENT));
}

// Temporary files of a killed run are removed at the next start; those of a
// living writer (locked) and everything else stay.
TEST(RemoveStaleTemporaries, OnlyOurUnownedLeftovers) {
    ScratchDir dir;
    WriteWholeFile(dir / "scan.png", NoiseBytes(100000));
    const std::vector<std::string> stale = {".photo_01.jpg.AbCdEf.tmp", ".scan.png.x1Y2z3.tmp"};
    // Near misses, each lacking one part of the pattern: no leading dot, no ".tmp", one character
    // instead of six in .a.b.tmp, and '!' among the six in the last. A looser match would delete
    // other people's files.
    const std::vector<std::string> others = {"photo_01.jpg", ".hidden", "notes.tmp", ".a.b.tmp", ".photo.jpg.AbCdE!.tmp"};
    for (const std::string& n : stale) WriteWholeFile(dir / n, "left by a killed run");
    for (const std::string& n : others) WriteWholeFile(dir / n, "someone's file");
    platform::StagedCopy living(dir / "scan.png", dir / "copy.png");  // its temporary is locked while it lives
    const std::set<std::string> before = Entries(dir.path());
    // 2 stale + 5 others + 2 = 9 entries: the 2 are scan.png and the hidden temporary file.
    // copy.png does not exist before the commit.
    ASSERT_EQ(before.size(), stale.size() + others.size() + 2) << "the staged copy's temporary is there";
    std::vector<std::string> removed = platform::RemoveStaleTemporaries(dir.path());
    // The order in which leftovers are removed is not part of what is tested, so the paths are
    // sorted before comparing. They come back with the folder in front, not as bare names.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{dir / stale[0], dir / stale[1]}));
    std::set<std::string> want = before;
    for (const std::string& n : stale) want.erase(n);
    EXPECT_EQ(Entries(dir.path()), want);
    std::string why;
    // The commit needs the temporary file, so its success shows that the cleaning left it in
    // place.
    EXPECT_TRUE(living.Commit(&why)) << why;
    EXPECT_EQ(ReadWholeFile(dir / "copy.png"), ReadWholeFile(dir / "scan.png"));
}

TEST(CreateNewFile, TakesTheFirstFreeNameAndReplacesNothing) {
    ScratchDir dir;
    WriteWholeFile(dir / "a_01.jpg", "first");
    WriteWholeFile(dir / "a_02.jpg", "second");
    // Maps an index to a candidate name: 0 gives a_01.jpg, 4 gives a_05.jpg, and from 5 on the
    // empty string says that there are no more names to try.
    auto series = [&](int k) { return k < 5 ? dir / ("a_0" + std::to_string(k + 1) + ".jpg") : std::string(); };
    std::string created, why;
    int taken = -1;
    ASSERT_TRUE(platform::CreateNewFile(series, [](FILE* f) { return WriteString(f, "third"); }, true, &created, &why,
                                        &taken))
        << why;
    EXPECT_EQ(created, dir / "a_03.jpg");
    // The index into the series, not the number in the name: 0 and 1 were occupied, so 2 is used,
    // which is a_03.jpg.
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(ReadWholeFile(dir / "a_01.jpg"), "first");
    EXPECT_EQ(ReadWholeFile(dir / "a_02.jpg"), "second");
    EXPECT_EQ(ReadWholeFile(dir / "a_03.jpg"), "third");
    // With a single name on offer and that name occupied there is nothing to move on to, so the
    // call fails and the existing file keeps its content.
    EXPECT_FALSE(platform::CreateNewFile(platform::OnlyName(dir / "a_01.jpg"), [](FILE* f) { return WriteString(f, "x"); },
                                         false, &created, &why));
    EXPECT_EQ(ReadWholeFile(dir / "a_01.jpg"), "first");
    EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"a_01.jpg", "a_02.jpg", "a_03.jpg"}));
}

// Files filled out of order take their names in the order they are
// committed: the later-filled one committed first takes the first free name.
// One whose writer gave up stages nothing and says why on commit.
TEST(StagedFile, NamesAreGivenOutInCommitOrder) {
    ScratchDir dir;
    WriteWholeFile(dir / "a_01.jpg", "first");
    auto series = [&](int k) { return k < 5 ? dir / ("a_0" + std::to_string(k + 1) + ".jpg") : std::string(); };
    // The path given here does not settle the final name, which is why all three can name a file
    // that exists. The name is chosen at Commit from the series.
    platform::StagedFile early(dir / "a_01.jpg", [](FILE* f) { return WriteString(f, "filled early"); }, false);
    platform::StagedFile late(dir / "a_01.jpg", [](FILE* f) { return WriteString(f, "filled late"); }, false);
    platform::StagedFile abandoned(dir / "a_01.jpg", [](FILE*) { return false; }, false);
    ASSERT_TRUE(early.Staged() && late.Staged());
    EXPECT_FALSE(abandoned.Staged());
    EXPECT_EQ(Entries(dir.path()).size(), 3u) << "two hidden temporaries beside a_01.jpg";
    std::string created, why;
    int taken = -1;
    // Index 0 is occupied by the existing file, so late takes index 1, a_02.jpg. When early
    // follows, 0 and 1 are both occupied and it gets index 2, a_03.jpg, although it was filled
    // first.
    ASSERT_TRUE(late.Commit(series, &created, &why, &taken)) << why;
    EXPECT_EQ(created, dir / "a_02.jpg");
    EXPECT_EQ(taken, 1);
    ASSERT_TRUE(early.Commit(series, &created, &why, &taken)) << why;
    EXPECT_EQ(created, dir / "a_03.jpg");
    EXPECT_FALSE(abandoned.Commit(series, &created, &why));
    // The failure happened in the constructor, which has no way to return it, so the reason is
    // kept in the object until Commit is asked.
    EXPECT_EQ(why, "writing was abandoned");
    EXPECT_EQ(ReadWholeFile(dir / "a_01.jpg"), "first");
    EXPECT_EQ(ReadWholeFile(dir / "a_02.jpg"), "filled late");
    EXPECT_EQ(ReadWholeFile(dir / "a_03.jpg"), "filled early");
    EXPECT_EQ(Entries(dir.path()), (std::set<std::string>{"a_01.jpg", "a_02.jpg", "a_03.jpg"}));
}

TEST(OpenRegularFile, RefusesWhatIsNotAFileWithoutWaiting) {
    ScratchDir dir;
    // Opening a pipe for reading normally waits until someone opens it for writing, and nobody
    // does here.
    ASSERT_EQ(mkfifo((dir / "pipe.png").c_str(), 0666), 0);
    ASSERT_EQ(mkdir((dir / "folder.png").c_str(), 0777), 0);
    WriteWholeFile(dir / "real.png", "bytes");
    ASSERT_EQ(symlink((dir / "real.png").c_str(), (dir / "link.png").c_str()), 0);
    // SIGALRM ends the process by default, so a hang becomes a visible failure after 20 seconds.
    // The alarm(0) at the end cancels it; otherwise it would kill whichever test runs then.
    alarm(20);  // a blocking open would hang here
    std::string why;
    platform::FileIdentity id;
    EXPECT_FALSE(platform::OpenRegularFile(dir / "pipe.png", &id, &why));
    EXPECT_EQ(why, "not a regular file");
    EXPECT_FALSE(platform::OpenRegularFile(dir / "folder.png", &id, &why));
    EXPECT_FALSE(platform::OpenRegularFile(dir / "missing.png", &id, &why));
    EXPECT_TRUE(platform::OpenRegularFile(dir / "link.png", &id, &why)) << why;
    // The link is followed, and the identity reported is that of the file it points to.
    EXPECT_TRUE(id == platform::IdentityOf(dir / "real.png"));
    alarm(0);
}

}  // namespace

// The folder chooser runs the desktop's dialog tool without a shell: the
// folder it prints is taken, a cancel gives nothing and no second dialog,
// and a tool that cannot show itself gives way to the next.
TEST(ChooseFolder, TakesWhatTheDialogToolPrints) {
    ScratchDir dir;
    // A space, a semicolon and a command substitution: a shell given this name unquoted would
    // split it and run touch. The scripts below hold it in single quotes, so they print it
    // unchanged.
    const std::string bin = dir / "bin", chosen = dir / "my scans; $(touch x)";
    mkdir(bin.c_str(), 0755);
    mkdir(chosen.c_str(), 0755);
    // A written file is not executable by itself, hence the chmod. The scripts get by with a PATH
    // that holds only bin because /bin/sh is named in full and printf, echo and exit are built
    // into the shell.
    auto tool = [&](const std::string& name, const std::string& body) {
        WriteWholeFile(bin + "/" + name, "#!/bin/sh\n" + body + "\n");
        chmod((bin + "/" + name).c_str(), 0755);
    };
    const char* oldPath = std::getenv("PATH");
    // Copied before PATH is set, since setenv can invalidate the pointer that getenv returned.
    const std::string saved = oldPath ? oldPath : "";
    setenv("PATH", bin.c_str(), 1);  // only the stand-ins: never a real dialog
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir / "no-bus").c_str(), 1);  // and no portal
    // Exit status 1 means cancelled, so kdialog must not be asked although it is there and would
    // answer. Status 255 means that zenity could not show itself, so kdialog's answer counts. The
    // printed newline is not part of the expected folder. An empty script means that the tool is
    // not installed.
    const struct {
        const char* what;
        std::string zenity, kdialog, want;
    } cases[] = {
        {"zenity answers", "printf '%s\\n' '" + chosen + "'", "", chosen},
        {"zenity cancelled", "exit 1", "printf '%s\\n' '" + chosen + "'", ""},
        {"zenity without a display, kdialog answers", "exit 255", "printf '%s\\n' '" + chosen + "'", chosen},
        {"an answer that is no folder", "echo /no/such/folder", "", ""},
        {"no tool", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the tools of the case before, so an empty script really leaves that name absent
        // from PATH.
        unlink((bin + "/zenity").c_str());
        unlink((bin + "/kdialog").c_str());
        if (!c.zenity.empty()) tool("zenity", c.zenity);
        if (!c.kdialog.empty()) tool("kdialog", c.kdialog);
        EXPECT_EQ(platform::ChooseFolder("pick", dir.path()), c.want);
    }
    setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(FileExists(dir / "x")) << "nothing in a name is run";
}

namespace {

// A session bus of the test's own, and on it a stand-in for the desktop
// portal's file chooser answering as told.
class PrivateBus {
public:
    explicit PrivateBus(const std::string& dir) {
        const std::string config = dir + "/bus.conf";
        WriteWholeFile(config, "<busconfig><type>session</type><listen>unix:path=" + dir +
                                   "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                   "<allow own=\"*\"/></policy></busconfig>");
        // With --fork the command returns once the daemon runs in the background, after printing
        // its address and then its process id, one to a line. They are read in that order.
        FILE* out = popen(("dbus-daemon --fork --print-address=1 --print-pid=1 --config-file=" + config).c_str(), "r");
        char line[512];
        if (out && fgets(line, sizeof line, out)) address_ = std::string(line, strcspn(line, "\n"));
        if (out && fgets(line, sizeof line, out)) pid_ = atoi(line);
        if (out) pclose(out);
    }
    ~PrivateBus() {
        // The forked daemon outlives pclose, so it has to be ended by its id. The guard matters
        // because kill with 0 would signal the test's own process group.
        if (pid_ > 0) kill(pid_, SIGTERM);
    }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    int pid_ = 0;
};

// Answer looks at refuses first, then vanishes, and reaches code and uri only if both are false.
// Code 0 stands for a choice made, 1 for a cancel and 2 for any other end.
struct PortalScript {
    bool present;   // owns the portal's name
    bool refuses;   // answers the call with an error
    bool vanishes;  // leaves the bus with its chooser open
    uint32_t code;  // the request's response
    std::string uri;  // the one chosen
};

// Runs in the test's own process but on its own thread, because ChooseFolder blocks the test's
// thread while it waits for the answer. Answer fills the public fields before it sends anything,
// so they are set by the time ChooseFolder has its reply.
class FakePortal {
public:
    FakePortal(const std::string& address, PortalScript script) : script_(std::move(script)) {
        DBusError error;
        dbus_error_init(&error);
        // A private connection is not shared with other users of libdbus in this process, so this
        // object may close it. Unlike dbus_bus_get, opening by address does not register with the
        // bus, which is why dbus_bus_register follows.
        bus_ = dbus_connection_open_private(address.c_str(), &error);
        if (!bus_ || !dbus_bus_register(bus_, &error)) ADD_FAILURE() << "portal stand-in: " << error.message;
        dbus_error_free(&error);
        if (bus_ && script_.present)
            dbus_bus_request_name(bus_, "org.freedesktop.portal.Desktop", DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr);
        if (bus_) thread_ = std::thread([this] { Serve(); });
    }
    ~FakePortal() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (bus_) {
            dbus_connection_close(bus_);
            dbus_connection_unref(bus_);
        }
    }
    std::string title, folder;
    bool directory = false;

private:
    void Serve() {
        // Waits at most 50 ms for traffic so that stop_ is noticed soon, and returns false once
        // the connection is lost.
        while (!stop_ && dbus_connection_read_write(bus_, 50)) {
            // One read can bring in several messages, so the queue is emptied before waiting
            // again. Popping hands over a reference, which is why messages that are not answered
            // are released too.
            while (DBusMessage* m = dbus_connection_pop_message(bus_)) {
                if (dbus_message_is_method_call(m, "org.freedesktop.portal.FileChooser", "OpenFile")) Answer(m);
                dbus_message_unref(m);
            }
        }
    }
    void Answer(DBusMessage* call) {
        DBusMessageIter args, dict;
        dbus_message_iter_init(call, &args);
        const char* text = nullptr;
        // Steps over the first argument, the parent window; the title and the dictionary of
        // options follow.
        dbus_message_iter_next(&args);
        dbus_message_iter_get_basic(&args, &text);
        title = text;
        dbus_message_iter_next(&args);
        // At the end of the dictionary the argument type is no longer DICT_ENTRY, which ends the
        // loop; an empty dictionary ends it at once.
        for (dbus_message_iter_recurse(&args, &dict); dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
             dbus_message_iter_next(&dict)) {
            DBusMessageIter entry, value;
            const char* key = nullptr;
            dbus_message_iter_recurse(&dict, &entry);
            dbus_message_iter_get_basic(&entry, &key);
            dbus_message_iter_next(&entry);
            // An option's value is wrapped in a variant, so one more step inwards is needed before
            // its content can be read.
            dbus_message_iter_recurse(&entry, &value);
            if (std::string(key) == "directory") {
                // libdbus writes a 32-bit dbus_bool_t, which would overrun a C++ bool, so the
                // value goes through a local of the right type.
                dbus_bool_t b = false;
                dbus_message_iter_get_basic(&value, &b);
                directory = b;
            } else if (std::string(key) == "current_folder") {
                DBusMessageIter bytes;
                const char* data = nullptr;
                int n = 0;
                dbus_message_iter_recurse(&value, &bytes);
                dbus_message_iter_get_fixed_array(&bytes, &data, &n);
                // The folder comes as bytes with a terminating zero, which is not part of the
                // path: "/tmp/a" arrives as 7 bytes and 6 are kept. For an empty array n is 0, and
                // the check keeps the length from going negative.
                folder.assign(data, n > 0 ? n - 1 : 0);
            }
        }
        // Comes after the options are read, so the test can check the question even when the
        // portal refuses it.
        if (script_.refuses) {
            DBusMessage* no = dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, "no file chooser here");
            dbus_connection_send(bus_, no, nullptr);
            dbus_message_unref(no);
            return;
        }
        // The reply names this object as the request, and the Response signal below is sent from
        // the same path. The caller matches the two by it, so they must agree.
        const char* path = "/org/freedesktop/portal/desktop/request/test/1";
        DBusMessage* reply = dbus_message_new_method_return(call);
        dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
        dbus_connection_send(bus_, reply, nullptr);
        dbus_message_unref(reply);
        // The caller holds a request but gets no Response. It has to notice that the name lost its
        // owner, or it would wait on.
        if (script_.vanishes) {
            dbus_bus_release_name(bus_, "org.freedesktop.portal.Desktop", nullptr);
            return;
        }
        // The choice comes as the request's signal, as the person makes it.
        DBusMessage* response = dbus_message_new_signal(path, "org.freedesktop.portal.Request", "Response");
        // Addressed to the caller alone instead of being broadcast, as the answer concerns that
        // one request.
        dbus_message_set_destination(response, dbus_message_get_sender(call));
        DBusMessageIter out, results, entry, variant, uris;
        dbus_message_iter_init_append(response, &out);
        dbus_message_iter_append_basic(&out, DBUS_TYPE_UINT32, &script_.code);
        // Opened even when there is nothing to put in it, because the signal's signature is a
        // number followed by a dictionary, whatever the outcome.
        dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "{sv}", &results);
        if (!script_.uri.empty()) {
            const char* key = "uris";
            const char* uri = script_.uri.c_str();
            // The nesting is entry, variant, array of strings. Containers must be closed in the
            // reverse order of opening, and a parent cannot be appended to while its child is
            // open.
            dbus_message_iter_open_container(&results, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "as", &variant);
            dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "s", &uris);
            dbus_message_iter_append_basic(&uris, DBUS_TYPE_STRING, &uri);
            dbus_message_iter_close_container(&variant, &uris);
            dbus_message_iter_close_container(&entry, &variant);
            dbus_message_iter_close_container(&results, &entry);
        }
        dbus_message_iter_close_container(&out, &results);
        dbus_connection_send(bus_, response, nullptr);
        dbus_message_unref(response);
        // Sending may only queue a message; the flush writes it out now. The earlier returns leave
        // theirs to the next dbus_connection_read_write in Serve.
        dbus_connection_flush(bus_);
    }

    PortalScript script_;
    DBusConnection* bus_ = nullptr;
    std::thread thread_;
    // Set by the destructor on the test's thread and read by Serve on the other, hence atomic.
    std::atomic<bool> stop_{false};
};

}  // namespace

// Where the desktop portal runs, its chooser is asked first: its folder is
// taken (from a URI, escapes and all), a cancel there is final, and only a
// portal that is missing, cannot choose or goes away gives way to the dialog
// tools.
TEST(ChooseFolder, AsksTheDesktopPortalFirst) {
    ScratchDir dir;
    PrivateBus bus(dir.path());
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    const std::string bin = dir / "bin", chosen = dir / "my scans; 100%", fallback = dir / "from zenity";
    mkdir(bin.c_str(), 0755);
    mkdir(chosen.c_str(), 0755);
    mkdir(fallback.c_str(), 0755);
    // zenity answers with a different folder than the portal, so the result shows who was asked:
    // chosen means the portal, fallback the tool, and an empty result that the portal's answer was
    // final.
    WriteWholeFile(bin + "/zenity", "#!/bin/sh\nprintf '%s\\n' '" + fallback + "'\n");
    chmod((bin + "/zenity").c_str(), 0755);
    const char* oldPath = std::getenv("PATH");
    const std::string saved = oldPath ? oldPath : "";
    setenv("PATH", bin.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    // In the URI %20 is a space, %3B a semicolon and %25 the percent sign itself, so it decodes to
    // "my scans; 100%". The table below keeps references, so these strings have to outlive it.
    const std::string uri = "file://" + dir.path() + "/my%20scans%3B%20100%25", remote = "sftp://host/scans", none;
    const std::string fromLocalhost = "file://localhost" + dir.path() + "/my%20scans%3B%20100%25";
    // The sftp case expects nothing rather than the fallback: the person did answer, just not with
    // a local folder. Code 2 with no choice counts as no answer, so there zenity is asked.
    const struct {
        const char* what;
        bool present, refuses, vanishes;
        uint32_t code;
        const std::string& uri;
        const std::string& want;
    } cases[] = {
        {"the portal's choice", true, false, false, 0, uri, chosen},
        {"the same from localhost", true, false, false, 0, fromLocalhost, chosen},
        {"cancelled in the portal: no second dialog", true, false, false, 1, none, none},
        {"a choice that is no local folder", true, false, false, 0, remote, none},
        {"the portal ended otherwise", true, false, false, 2, none, fallback},
        {"a portal without a file chooser", true, true, false, 0, none, fallback},
        {"a portal gone with its chooser open", true, false, true, 0, none, fallback},
        {"no portal on the bus", false, false, false, 0, none, fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakePortal portal(bus.address(), PortalScript{c.present, c.refuses, c.vanishes, c.code, c.uri});
        EXPECT_EQ(platform::ChooseFolder("pick scans", dir.path()), c.want);
        // Checked for the refusing and vanishing portals as well, since they were asked before
        // they failed. Without a portal no call arrives and the fields stay empty.
        if (c.present) {
            EXPECT_EQ(portal.title, "pick scans");
            EXPECT_TRUE(portal.directory) << "a folder is asked for, not a file";
            EXPECT_EQ(portal.folder, dir.path());
        }
    }
    setenv("PATH", saved.c_str(), 1);
    // The address belongs to a bus that ends with this test, so later tests must not inherit it.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}
