// Nothing lost, nothing twice: both front ends killed at each point where an
// attempt could be left half done and run again; names of every kind a file
// system allows; claims whose holders die or stop renewing them; low memory;
// a report folder that cannot be used.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/frame.h"
#include "batch/batch.h"
#include "batch/claims.h"
#include "output/attempt.h"
#include "platform/codecs.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/window.h"
#include "report/records.h"
#include "tests/support.h"
#include "tools/scan_maker.h"

namespace fs = std::filesystem;
using testing_support::FileExists;
using testing_support::MakeWorkFolder;
using testing_support::ProgramBinary;
using testing_support::ReadWholeFile;
using testing_support::Spawn;
using testing_support::WaitExit;
using testing_support::WriteWholeFile;

namespace {

constexpr int kKeyS = 83;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

std::set<std::string> All(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
    return names;
}

std::set<std::string> Visible(const std::string& folder) {
    std::set<std::string> names;
    for (const std::string& n : All(folder))
        if (n[0] != '.') names.insert(n);
    return names;
}

// Runs `body` in a process of its own: its exit status, or minus the signal
// that ended it.
int InChild(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Two prints on an 800 × 1000 page; each covers a seed of the grid.
void AddScan(const std::string& root, const std::string& name, uint32_t seed, int scale = 1) {
    const auto scan = scanmaker::MakeScan(800 * scale, 1000 * scale, platform::Layout::Rgb,
                                          {{60 * scale, 80 * scale, 300 * scale, 330 * scale, seed},
                                           {440 * scale, 560 * scale, 300 * scale, 360 * scale, seed + 1}});
    ASSERT_TRUE(platform::WritePng(*scan, root + "/Input/" + name, 1, nullptr)) << name;
}

// The window on `root`, the page colour given, S pressed on every scan shown
// until the listing ends. 0 when it ended.
int WindowRun(const std::string& root) {
    testing_support::InstallFakeClock();
    Session session;
    session.folders = platform::WorkFolders::Under(root);
    session.BackgroundR = 238, session.BackgroundG = 236, session.BackgroundB = 230;
    StartUp(session);
    for (int frames = 0; !session.QuitFlag && frames < 60; ++frames) {
        RunFrame(session);
        if (session.current.Preview) {
            platform::InjectKey(kKeyS, true);
            RunFrame(session);
            platform::InjectKey(kKeyS, false);
        }
    }
    const int ended = session.QuitFlag == 1 ? 0 : 1;
    ShutDown(session);
    return ended;
}

int BatchRun(const std::string& root) {
    BatchOptions o;
    o.folder = root;
    o.jobs = 1;
    o.progress = false;
    return BatchExitStatus(RunBatch(o));
}

enum class Front { Window, Batch };

// Every scan filed once with a record, every photo written once and listed
// once, nothing hidden left behind.
void ExpectEachOnce(const std::string& root, const std::vector<std::string>& scans) {
    EXPECT_TRUE(All(root + "/Input").empty());
    std::set<std::string> used, photos;
    for (const std::string& s : scans) {
        used.insert(s);
        const std::string base = s.substr(0, s.rfind('.'));
        photos.insert(base + "_01.jpg"), photos.insert(base + "_02.jpg");
    }
    EXPECT_EQ(All(root + "/Used"), used) << "no scan filed twice";
    EXPECT_EQ(All(root + "/Output"), photos) << "no photo twice, no journal or temporary file left";
    const std::vector<ScanRecord> records = ReadRecords(root + "/Report");
    ASSERT_EQ(records.size(), scans.size());
    std::set<std::string> listed;
    for (const ScanRecord& r : records) {
        EXPECT_EQ(r.status, "done") << r.file;
        EXPECT_EQ(r.usedName, "Used/" + r.file);
        EXPECT_EQ(r.photos.size(), 2u) << r.file;
        for (const PhotoRecord& p : r.photos) {
            EXPECT_TRUE(listed.insert(p.file).second) << p.file << " listed twice";
            EXPECT_TRUE(FileExists(root + "/" + p.file)) << p.file;
        }
    }
}

// A journal reads back what was written, whatever the names hold: a scan
// named only ".jpg" has an empty stem.
TEST(Journal, ReadsBackEveryName) {
    for (const std::string& base : {std::string(), std::string("trip"), std::string("two\nlines -"), std::string("-")}) {
        AttemptState s;
        s.scanFile = base + ".jpg";
        s.scanSize = 1234;
        s.base = base;
        s.format = 1;
        s.usedName = base + "-2.jpg";
        AttemptState back;
        ASSERT_TRUE(ParseAttempt(AttemptText(s), &back)) << platform::Printable(base);
        EXPECT_EQ(back.scanFile, s.scanFile);
        EXPECT_EQ(back.base, base);
        EXPECT_EQ(back.format, 1);
        EXPECT_EQ(back.usedName, s.usedName);
    }
    // An older writer's journal whose stem line cannot be read back still
    // settles: the stem is the scan's name less its extension.
    AttemptState s;
    s.scanFile = ".png";
    s.scanSize = 99;
    std::string text = AttemptText(s);
    const size_t line = text.find("base ");
    ASSERT_NE(line, std::string::npos);
    text.replace(line, text.find('\n', line) - line, "base  1");
    AttemptState back;
    ASSERT_TRUE(ParseAttempt(text, &back));
    EXPECT_EQ(back.scanFile, ".png");
    EXPECT_EQ(back.base, "");
    EXPECT_EQ(back.format, 1);
    EXPECT_FALSE(ParseAttempt("not a journal\n", &back));
}

// ---------------------------------------------------------------------------
// Crash points
// ---------------------------------------------------------------------------

TEST(CrashPoints, AKilledAttemptLeavesNothingTwiceInEitherFrontEnd) {
    struct Point {
        const char* name;
        int nth;
    };
    const Point points[] = {{"photo-named", 1}, {"photo-named", 2}, {"copied", 1}, {"recorded", 1},
                            {"deleted", 1},     {"journal-removal", 1}};
    for (const Front front : {Front::Window, Front::Batch})
        for (const Point& point : points) {
            const std::string where = std::string(front == Front::Window ? "window" : "batch") + ", killed at " +
                                      point.name + " #" + std::to_string(point.nth);
            SCOPED_TRACE(where);
            testing_support::ScratchDir dir;
            const std::string root = dir / "work";
            MakeWorkFolder(root);
            // The window keeps records only where the unattended mode made a report.
            fs::create_directories(root + "/Report/scans");
            // A name with no stem (".png") must read back from its journal too.
            AddScan(root, "a.png", 11);
            AddScan(root, ".png", 21);
            auto run = [&] { return front == Front::Window ? WindowRun(root) : BatchRun(root); };
            testing::internal::CaptureStderr();
            const int killed = InChild([&] {
                platform::ArmCrashPoint(point.name, point.nth);
                return run();
            });
            EXPECT_EQ(killed, -SIGKILL) << "the crash point was not reached";
            const int again = InChild(run);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_EQ(again, 0) << said;
            ExpectEachOnce(root, {"a.png", ".png"});
        }
}

// A file of several pages is one attempt: killed as a later page's photo
// takes its name (before the journal notes which), the next start takes
// back every photo of every page, and the run after does the file once.
TEST(CrashPoints, AFileOfSeveralPagesIsOneAttempt) {
    testing_support::ScratchDir dir;
    const std::string root = dir / "work";
    MakeWorkFolder(root);
    std::vector<platform::PixelBufferPtr> pages;
    for (uint32_t seed : {11u, 21u})
        pages.push_back(scanmaker::MakeScan(800, 1000, platform::Layout::Rgb,
                                            {{60, 80, 300, 330, seed}, {440, 560, 300, 360, seed + 1}}));
    ASSERT_TRUE(testing_support::WriteTiffPages(root + "/Input/album.tif", pages));
    testing::internal::CaptureStderr();
    EXPECT_EQ(InChild([&] {
                  platform::ArmCrashPoint("photo-named", 3);  // page 2's first
                  return BatchRun(root);
              }),
              -SIGKILL);
    EXPECT_EQ(Visible(root + "/Output"), (std::set<std::string>{"album_p1_01.jpg", "album_p1_02.jpg", "album_p2_01.jpg"}));
    SettleAttempts(platform::WorkFolders::Under(root));
    EXPECT_EQ(Visible(root + "/Output"), std::set<std::string>{}) << "every page's photos taken back";
    EXPECT_EQ(BatchRun(root), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(All(root + "/Output"), (std::set<std::string>{"album_p1_01.jpg", "album_p1_02.jpg", "album_p2_01.jpg",
                                                             "album_p2_02.jpg"}))
        << said;
    EXPECT_EQ(All(root + "/Used"), std::set<std::string>{"album.tif"});
    EXPECT_TRUE(All(root + "/Input").empty());
}

// A journal whose photos were replaced by someone else's files of the same
// name: only the bytes the attempt wrote are taken back.
TEST(CrashPoints, OnlyTheAttemptsOwnBytesAreTakenBack) {
    testing_support::ScratchDir dir;
    const std::string root = dir / "work";
    MakeWorkFolder(root);
    AddScan(root, "a.png", 11);
    EXPECT_EQ(InChild([&] {
                  platform::ArmCrashPoint("photo-named", 2);
                  return BatchRun(root);
              }),
              -SIGKILL);
    WriteWholeFile(root + "/Output/a_02.jpg", "a photo a person put here");
    testing::internal::CaptureStderr();
    const std::vector<FinishedAttempt> finished = SettleAttempts(platform::WorkFolders::Under(root));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(finished.empty());
    EXPECT_EQ(All(root + "/Output"), std::set<std::string>{"a_02.jpg"}) << said;
    EXPECT_EQ(ReadWholeFile(root + "/Output/a_02.jpg"), "a photo a person put here");
    EXPECT_NE(said.find("1 of its photos removed"), std::string::npos) << said;
}

// A filing taken back (Ctrl+Z in the window): the scan returns to Input/ and
// its photos go, also when the process dies on the way; refused with nothing
// changed when Input/ holds the name again.
TEST(CrashPoints, AFilingTakenBackLeavesTheScanInInputWithoutItsPhotos) {
    for (const char* how : {"whole", "killed", "name taken"}) {
        SCOPED_TRACE(how);
        testing_support::ScratchDir dir;
        const std::string root = dir / "work";
        MakeWorkFolder(root);
        AddScan(root, "a.png", 11);
        const std::string bytes = ReadWholeFile(root + "/Input/a.png");
        ASSERT_EQ(BatchRun(root), 0);
        const platform::WorkFolders folders = platform::WorkFolders::Under(root);
        FiledScan filed{"a.png", "a", 0, folders.used + "a.png", platform::IdentityOf(folders.used + "a.png"), {}, {}};
        for (const char* p : {"a_01.jpg", "a_02.jpg"}) {
            filed.photos.push_back(folders.output + p);
            filed.photoIds.push_back(platform::IdentityOf(folders.output + p));
        }
        testing::internal::CaptureStderr();
        if (std::string(how) == "name taken") {
            WriteWholeFile(root + "/Input/a.png", "another scan");
            std::string why;
            EXPECT_FALSE(TakeBackFiling(folders, filed, &why));
            EXPECT_EQ(why, "a.png is in Input/ again");
            EXPECT_EQ(Visible(root + "/Output"), (std::set<std::string>{"a_01.jpg", "a_02.jpg"}));
            EXPECT_EQ(ReadWholeFile(root + "/Used/a.png"), bytes);
            testing::internal::GetCapturedStderr();
            continue;
        }
        if (std::string(how) == "killed") {
            EXPECT_EQ(InChild([&] {
                          platform::ArmCrashPoint("taken-back", 1);
                          std::string why;
                          return TakeBackFiling(folders, filed, &why) ? 0 : 1;
                      }),
                      -SIGKILL);
            SettleAttempts(folders);
        } else {
            std::string why;
            EXPECT_TRUE(TakeBackFiling(folders, filed, &why)) << why;
            EXPECT_TRUE(All(root + "/Used").empty());
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(ReadWholeFile(root + "/Input/a.png"), bytes);
        EXPECT_TRUE(All(root + "/Output").empty()) << "photos and journal gone";
    }
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

const std::vector<std::string>& AwkwardNames() {
    static const std::vector<std::string> names = {
        "caf\xE9 latin-1.png",                 // not UTF-8
        std::string(251, 'x') + ".png",        // 255 bytes, the longest a name may be
        "two\nlines.png",
        "-dash.png",
        "F\xC3\xAAte de l'\xC3\xA9t\xC3\xA9 1987.png",  // spaces and letters beyond ASCII
    };
    return names;
}

// A photo of the 255-byte scan is cut to fit: 248 x's and "_01.jpg".
std::set<std::string> AwkwardPhotos() {
    std::set<std::string> photos;
    for (const std::string& n : AwkwardNames()) {
        std::string base = n.substr(0, n.rfind('.'));
        if (base.size() > 248) base.resize(248);
        photos.insert(base + "_01.jpg"), photos.insert(base + "_02.jpg");
    }
    return photos;
}

TEST(Names, AnyNameTheFilesystemAllowsWorksUnattended) {
    testing_support::ScratchDir dir;
    const std::string root = dir / "work";
    MakeWorkFolder(root);
    uint32_t seed = 40;
    for (const std::string& n : AwkwardNames()) AddScan(root, n, seed += 2);
    BatchOptions o;
    o.folder = root;
    o.jobs = 2;
    testing::internal::CaptureStderr();
    const BatchSummary s = RunBatch(o);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(BatchExitStatus(s), 0) << said;
    EXPECT_EQ(s.done, 5);
    EXPECT_TRUE(Visible(root + "/Input").empty());
    EXPECT_EQ(All(root + "/Used"), std::set<std::string>(AwkwardNames().begin(), AwkwardNames().end()));
    EXPECT_EQ(All(root + "/Output"), AwkwardPhotos());
    // One line per scan, whatever its name holds.
    EXPECT_NE(said.find("scancut: two\\nlines.png: done, 2 photos\n"), std::string::npos) << said;
    EXPECT_NE(said.find("scancut: caf\\xE9 latin-1.png: done"), std::string::npos) << said;
    // The report is JSON (UTF-8) and still gives each name's bytes.
    const nlohmann::json report = nlohmann::json::parse(ReadWholeFile(root + "/Report/report.json"));
    bool sawBytes = false;
    for (const nlohmann::json& r : report.at("scans"))
        if (r.contains("file_bytes")) {
            sawBytes = true;
            EXPECT_EQ(r.at("file"), "caf\xEF\xBF\xBD latin-1.png");
            EXPECT_EQ(r.at("file_bytes"), platform::Hex("caf\xE9 latin-1.png"));
        }
    EXPECT_TRUE(sawBytes);
    std::set<std::string> recorded;
    for (const ScanRecord& r : ReadRecords(root + "/Report")) {
        recorded.insert(r.file);
        EXPECT_EQ(r.status, "done") << platform::Printable(r.file);
        EXPECT_EQ(r.usedName, "Used/" + r.file);
    }
    EXPECT_EQ(recorded, std::set<std::string>(AwkwardNames().begin(), AwkwardNames().end()));
}

TEST(Names, AnyNameTheFilesystemAllowsWorksInTheWindow) {
    testing_support::ScratchDir dir;
    const std::string root = dir / "work";
    MakeWorkFolder(root);
    uint32_t seed = 40;
    for (const std::string& n : AwkwardNames()) AddScan(root, n, seed += 2);
    EXPECT_EQ(InChild([&] { return WindowRun(root); }), 0);
    EXPECT_TRUE(Visible(root + "/Input").empty());
    EXPECT_EQ(All(root + "/Used"), std::set<std::string>(AwkwardNames().begin(), AwkwardNames().end()));
    EXPECT_EQ(All(root + "/Output"), AwkwardPhotos());
}

TEST(Names, PrintedOnOneLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain name.png", "plain name.png"},
        {"two\nlines.png", "two\\nlines.png"},
        {"tab\there\r.png", "tab\\there\\r.png"},
        {"caf\xE9.png", "caf\\xE9.png"},
        {"F\xC3\xAAte.png", "F\xC3\xAAte.png"},
        {"bell\x07 back\\slash", "bell\\x07 back\\\\slash"},
        {"cut \xC3", "cut \\xC3"},
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(platform::Printable(name), shown);
}

// ---------------------------------------------------------------------------
// Claims as leases
// ---------------------------------------------------------------------------

void SetAge(const std::string& path, int seconds) {
    timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

int DeadPid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return int(pid);
}

TEST(Leases, AClaimIsStaleWhenItsHolderIsGoneOrStoppedRenewingIt) {
    struct Case {
        const char* name;
        std::string holder;
        int age;  // seconds; negative: a time in the future
        Claims::Result expected;
    };
    const std::string here = platform::HostName(), space = platform::ProcessSpace();
    ASSERT_FALSE(space.empty());
    auto holder = [&](int pid, const std::string& in) { return here + " " + std::to_string(pid) + " " + in + " 0123abcd"; };
    const Case cases[] = {
        {"another host, renewed", "elsewhere 4242 boot/1 run", 0, Claims::Result::Busy},
        {"another host, not renewed for a lease", "elsewhere 4242 boot/1 run", 120, Claims::Result::Claimed},
        {"this host, holder alive", holder(getppid(), space), 0, Claims::Result::Busy},
        {"this host, holder alive but silent for a lease", holder(getppid(), space), 120, Claims::Result::Claimed},
        {"this host, holder gone", holder(DeadPid(), space), 0, Claims::Result::Claimed},
        {"this host, an earlier process with this pid", holder(getpid(), space), 0, Claims::Result::Claimed},
        // A container or a cloned machine: its pids mean nothing here.
        {"this host name, another process space, renewed", holder(DeadPid(), "otherboot/4026531836"), 0,
         Claims::Result::Busy},
        {"this host name, no process space told, renewed", here + " " + std::to_string(DeadPid()), 0,
         Claims::Result::Busy},
        {"a clock ahead", "elsewhere 4242 boot/1 run", -3600, Claims::Result::Busy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::ScratchDir dir;
        Claims claims(dir.path(), 60);
        const std::string path = dir / (platform::NameKey("page.png") + ".claim");
        WriteWholeFile(path, c.holder + "\n");
        SetAge(path, c.age);
        std::string why;
        EXPECT_EQ(claims.Claim("page.png", &why), c.expected);
        const std::string now = ReadWholeFile(path);
        if (c.expected == Claims::Result::Claimed) {
            EXPECT_EQ(now.rfind(here + " " + std::to_string(getpid()) + " " + space + " ", 0), 0u) << now;
            EXPECT_TRUE(claims.Held("page.png"));
        } else {
            EXPECT_EQ(now, c.holder + "\n") << "left as it was";
            EXPECT_FALSE(claims.Held("page.png"));
        }
    }
    // A claim whose time is in the future is taken once it has been seen
    // unchanged here for a lease.
    {
        testing_support::ScratchDir dir;
        Claims claims(dir.path(), 0.3);
        const std::string path = dir / (platform::NameKey("page.png") + ".claim");
        WriteWholeFile(path, "elsewhere 4242 boot/1 run\n");
        SetAge(path, -3600);
        std::string why;
        EXPECT_EQ(claims.Claim("page.png", &why), Claims::Result::Busy);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(claims.Claim("page.png", &why), Claims::Result::Claimed);
    }
    // The holder's renewal keeps its claim young.
    testing_support::ScratchDir dir;
    Claims claims(dir.path(), 60);
    std::string why;
    ASSERT_EQ(claims.Claim("page.png", &why), Claims::Result::Claimed);
    const std::string path = dir / (platform::NameKey("page.png") + ".claim");
    SetAge(path, 50);
    claims.Refresh();
    EXPECT_LT(platform::SecondsSinceModified(platform::IdentityOf(path)), 5.0);
    claims.Release("page.png");
    EXPECT_FALSE(FileExists(path));
    // Taken over while this process was held up: no longer held, and its
    // release leaves the new holder's claim alone.
    ASSERT_EQ(claims.Claim("page.png", &why), Claims::Result::Claimed);
    platform::RemoveFile(path, nullptr);
    WriteWholeFile(path, "elsewhere 4242 boot/1 run\n");
    EXPECT_FALSE(claims.Held("page.png"));
    claims.Refresh();
    claims.Release("page.png");
    EXPECT_EQ(ReadWholeFile(path), "elsewhere 4242 boot/1 run\n");
    // At the end of a run the claims of killed processes go; live ones and
    // this process's stay.
    const std::string dead = dir / (platform::NameKey("done-by-a-killed-run.png") + ".claim");
    WriteWholeFile(dead, holder(DeadPid(), space) + "\n");
    ASSERT_EQ(claims.Claim("mine.png", &why), Claims::Result::Claimed);
    claims.Sweep();
    EXPECT_FALSE(FileExists(dead));
    EXPECT_TRUE(FileExists(path));
    EXPECT_TRUE(claims.Held("mine.png"));
}

// A work folder with six small scans; their names.
std::vector<std::string> SixScans(const std::string& root) {
    MakeWorkFolder(root);
    std::vector<std::string> scans;
    for (int k = 0; k < 6; ++k) {
        scans.push_back("scan" + std::to_string(k) + ".png");
        AddScan(root, scans.back(), 70 + 2 * k, 2);
    }
    return scans;
}

bool AnyClaim(const std::string& root) {
    for (const std::string& n : All(ClaimsFolder(root)))
        if (n.size() > 6 && n.compare(n.size() - 6, 6, ".claim") == 0) return true;
    return false;
}

// Until a process working on `root` has claimed a scan (30 s at most).
void WaitForAClaim(const std::string& root) {
    for (int waited = 0; waited < 30000 && !AnyClaim(root); waited += 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The real program: one killed mid-run, its claims taken over by the next;
// a claim another host keeps renewing is left to it (exit 3); once that
// host stops renewing, the next run takes the scan over.
TEST(Leases, ADeadProcessesClaimsAreTakenOverAndLiveOnesReported) {
    ASSERT_FALSE(ProgramBinary().empty());
    testing_support::ScratchDir dir;
    const std::string root = dir / "work";
    const std::vector<std::string> scans = SixScans(root);
    const pid_t first = Spawn({ProgramBinary(), "--batch", "--jobs", "1", "--lease", "3", root}, dir / "first.log");
    WaitForAClaim(root);
    kill(first, SIGKILL);
    EXPECT_EQ(WaitExit(first), -SIGKILL);
    EXPECT_TRUE(AnyClaim(root)) << "killed while holding a claim";

    // Another host holds the last scan and keeps renewing its claim.
    const std::string claim = ClaimsFolder(root) + "/" + platform::NameKey(scans.back()) + ".claim";
    platform::RemoveFile(claim, nullptr);
    WriteWholeFile(claim, "elsewhere 4242\n");
    std::atomic<bool> renewing{true};
    std::thread renewer([&] {
        while (renewing) {
            platform::TouchFile(claim);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    const pid_t second = Spawn({ProgramBinary(), "--batch", "--lease", "3", root}, dir / "second.log");
    const int secondExit = WaitExit(second);
    renewing = false;
    renewer.join();
    const std::string said = ReadWholeFile(dir / "second.log");
    EXPECT_EQ(secondExit, 3) << said;
    EXPECT_NE(said.find("1 left to other processes"), std::string::npos) << said;
    EXPECT_EQ(Visible(root + "/Input"), std::set<std::string>{scans.back()});

    // The other host is gone: its claim expires and this run finishes it.
    const pid_t third = Spawn({ProgramBinary(), "--batch", "--lease", "3", root}, dir / "third.log");
    EXPECT_EQ(WaitExit(third), 0) << ReadWholeFile(dir / "third.log");
    ExpectEachOnce(root, scans);
    EXPECT_TRUE(All(ClaimsFolder(root)).empty());
}

// A process stopped past its lease while another takes its scans over, then
// continued: it names, files and records nothing more of them, never removes
// the other's claim, and the other's records stand. A scan neither could
// finish (the stopped one held its journal) is done by the next run.
TEST(Leases, AProcessThatLostItsClaimLeavesTheScanToTheNewHolder) {
    ASSERT_FALSE(ProgramBinary().empty());
    testing_support::ScratchDir dir;
    const std::string root = dir / "work";
    const std::vector<std::string> scans = SixScans(root);
    const pid_t first = Spawn({ProgramBinary(), "--batch", "--jobs", "1", "--lease", "2", root}, dir / "first.log");
    WaitForAClaim(root);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    kill(first, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const pid_t second = Spawn({ProgramBinary(), "--batch", "--lease", "2", root}, dir / "second.log");
    const int secondExit = WaitExit(second);
    kill(first, SIGCONT);
    const int firstExit = WaitExit(first);
    const std::string firstSaid = ReadWholeFile(dir / "first.log");
    EXPECT_EQ(firstExit, 0) << firstSaid;
    EXPECT_EQ(firstSaid.find("failed:"), std::string::npos) << firstSaid;
    EXPECT_TRUE(secondExit == 0 || secondExit == 1) << ReadWholeFile(dir / "second.log");
    for (const ScanRecord& r : ReadRecords(root + "/Report")) {
        const bool inInput = FileExists(root + "/Input/" + r.file);
        EXPECT_EQ(r.status == "done", !inInput) << r.file << ": the record says what became of it";
    }
    if (!All(root + "/Input").empty()) {
        const pid_t third = Spawn({ProgramBinary(), "--batch", root}, dir / "third.log");
        EXPECT_EQ(WaitExit(third), 0) << ReadWholeFile(dir / "third.log");
    }
    ExpectEachOnce(root, scans);
    EXPECT_TRUE(All(ClaimsFolder(root)).empty());
}

// ---------------------------------------------------------------------------
// Low memory
// ---------------------------------------------------------------------------

TEST(LowMemory, UnattendedItIsAFailureToRetry) {
    if (kAddressSanitizer) GTEST_SKIP() << "a limit on address space does not go with the address sanitizer";
    ASSERT_FALSE(ProgramBinary().empty());
    testing_support::ScratchDir dir;
    const std::string root = dir / "work";
    MakeWorkFolder(root);
    // 6000 × 8000 RGB: 144 MB once read, more than the limit allows.
    const auto scan = testing_support::Filled(6000, 8000, platform::Layout::Rgb, 0xFFEEECE6);
    ASSERT_TRUE(platform::WritePng(*scan, root + "/Input/big.png", 1, nullptr));
    const pid_t pid = Spawn({ProgramBinary(), "--batch", root}, dir / "run.log", "ulimit -v 150000");
    EXPECT_EQ(WaitExit(pid), 1) << ReadWholeFile(dir / "run.log");
    ScanRecord r;
    ASSERT_TRUE(ReadRecord(root + "/Report", "big.png", &r));
    EXPECT_EQ(r.status, "failed");
    EXPECT_NE(r.reason.find("out of memory"), std::string::npos) << r.reason;
    EXPECT_TRUE(FileExists(root + "/Input/big.png"));
}

TEST(LowMemory, TheWindowPassesOverAScanItCannotShowOnce) {
    testing_support::ScratchDir dir;
    const std::string root = dir / "work";
    MakeWorkFolder(root);
    AddScan(root, "a.png", 11, 2);
    const std::string log = dir / "window.log";
    const int ended = InChild([&] {
        if (!std::freopen(log.c_str(), "w", stderr)) return 126;
        std::setvbuf(stderr, nullptr, _IONBF, 0);
        testing_support::InstallFakeClock();
        Session session;
        session.folders = platform::WorkFolders::Under(root);
        StartUp(session);
        for (int frames = 0; frames < 10 && !session.current.Preview; ++frames) RunFrame(session);
        if (!session.current.Scan) return 10;
        // The scan is in memory; from now on no picture buffer can be had
        // (the ceiling every buffer of the program is held to).
        session.current.Preview.reset();
        platform::SetMaxPixelBufferBytes(1024);
        for (int frames = 0; frames < 200 && !session.QuitFlag; ++frames) RunFrame(session);
        return session.QuitFlag == 1 ? 0 : 13;
    });
    const std::string said = ReadWholeFile(log);
    EXPECT_EQ(ended, 0) << said;
    size_t lines = 0;
    for (size_t at = 0; (at = said.find("no memory for the preview", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << said;
    EXPECT_TRUE(FileExists(root + "/Input/a.png")) << "passed over, not filed";
}

// ---------------------------------------------------------------------------
// The report folder
// ---------------------------------------------------------------------------

TEST(ReportFolder, OneThatCannotBeUsedStopsTheRunBeforeAnyClaim) {
    ASSERT_FALSE(ProgramBinary().empty());
    testing_support::ScratchDir dir;
    const std::string root = dir / "work";
    MakeWorkFolder(root);
    AddScan(root, "a.png", 11);
    WriteWholeFile(dir / "a file", "not a folder");
    struct Case {
        std::string report;
        const char* reason;
    };
    const Case cases[] = {
        {dir / "missing/parent/Report", "No such file or directory"},
        {dir / "a file", "a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        const pid_t pid = Spawn({ProgramBinary(), "--batch", "--report", c.report, root}, dir / "run.log");
        EXPECT_EQ(WaitExit(pid), 2);
        const std::string said = ReadWholeFile(dir / "run.log");
        EXPECT_EQ(said.rfind("scancut: report folder: ", 0), 0u) << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        EXPECT_EQ(Visible(root + "/Input"), std::set<std::string>{"a.png"});
        EXPECT_FALSE(fs::exists(dir / "missing"));
    }
    // A missing report folder whose parent exists is made.
    const pid_t pid = Spawn({ProgramBinary(), "--batch", "--report", dir / "new report", root}, dir / "run.log");
    EXPECT_EQ(WaitExit(pid), 0) << ReadWholeFile(dir / "run.log");
    EXPECT_TRUE(FileExists(dir / "new report/report.json"));
}

}  // namespace
