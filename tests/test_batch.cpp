// The unattended mode: the background estimate, the review rules, whole runs
// over mixed folders (in-process and as the real program: two processes on
// one folder, an interrupted run), and the report page in a real browser.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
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
#include "batch/judge.h"
#include "report/records.h"
#include "platform/codecs.h"
#include "tests/support.h"
#include "tools/grid_boxes.h"
#include "tools/scan_maker.h"

// Allocation failure on demand: while armed, every allocation through new
// of at least this many bytes fails, as it does when memory runs out.
// AddressSanitizer brings its own allocator (and its own nothrow new), so
// under it the ceiling is not installed and the test that needs it skips.
static std::atomic<size_t> g_refuseFrom{0};
#ifndef __SANITIZE_ADDRESS__
#define SCANCUT_ALLOCATION_CEILING 1

void* operator new(size_t size) {
    const size_t from = g_refuseFrom.load(std::memory_order_relaxed);
    if (from && size >= from) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The pair frees what it allocated with malloc (GCC cannot see that pairing).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace fs = std::filesystem;
using platform::Layout;
using platform::PixelBufferPtr;
using testing_support::FileExists;
using testing_support::FillRect;
using testing_support::MakeWorkFolder;
using testing_support::ProgramBinary;
using testing_support::ReadWholeFile;
using testing_support::Spawn;
using testing_support::WaitExit;
using testing_support::WriteWholeFile;

namespace {

constexpr int kW = 800, kH = 1000;

// Two prints well inside an 800 × 1000 page; each covers a grid seed.
std::vector<scanmaker::Photo> TwoPrints(uint32_t seed) {
    return {{60, 80, 300, 330, seed}, {440, 560, 300, 360, seed + 1}};
}

PixelBufferPtr Page(const std::vector<scanmaker::Photo>& photos, scanmaker::Background bg = {}) {
    return scanmaker::MakeScan(kW, kH, Layout::Rgb, photos, bg);
}

std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
    return names;
}

void AddScan(const std::string& root, const std::string& name, const platform::PixelBuffer& scan) {
    ASSERT_TRUE(platform::WritePng(scan, root + "/Input/" + name, 1, nullptr)) << name;
}

void AddPages(const std::string& root, const std::string& name, const std::vector<PixelBufferPtr>& pages) {
    ASSERT_TRUE(testing_support::WriteTiffPages(root + "/Input/" + name, pages)) << name;
}

// The window's frames, S pressed on each scan (or page) shown a few frames
// after it appeared, until the listing ends; `seen` is told of every frame
// with a scan, and whether it is the first that shows it.
void PressSOnEachScan(Session& session, const std::function<void(const ScanState&, bool first)>& seen) {
    std::string shown;  // the scan and page of the frame before
    for (int frames = 0, since = 0; frames < 60 && !session.QuitFlag; ++frames, ++since) {
        RunFrame(session);
        const ScanState& cur = session.current;
        const std::string now = cur.Scan ? cur.ScanFile + "#" + std::to_string(cur.Page) : "";
        if (cur.Scan) seen(cur, now != shown);
        shown = now;
        if (cur.Scan && since >= 3) {
            platform::InjectKey(83, true);
            platform::InjectKey(83, false);
            since = -1;
        }
    }
}

std::vector<PhotoBox> Search(const platform::PixelBuffer& scan, Background bg) { return scanmaker::GridBoxes(scan, bg); }

std::map<std::string, nlohmann::json> ReportByFile(const std::string& reportDir) {
    const nlohmann::json report = nlohmann::json::parse(ReadWholeFile(reportDir + "/report.json"));
    std::map<std::string, nlohmann::json> byFile;
    for (const nlohmann::json& s : report.at("scans")) {
        EXPECT_EQ(byFile.count(s.at("file").get<std::string>()), 0u) << "listed twice: " << s.at("file");
        byFile[s.at("file").get<std::string>()] = s;
    }
    return byFile;
}

// ---------------------------------------------------------------------------
// Background estimate
// ---------------------------------------------------------------------------

TEST(EstimateBackground, FindsThePageColourDespitePrintsAtTheEdgesAndDust) {
    struct Case {
        const char* name;
        scanmaker::Background page;
        std::vector<scanmaker::Photo> photos;
        bool dust;
    };
    const Case cases[] = {
        {"clean light page", {}, TwoPrints(1), false},
        {"a print flush against one edge", {}, {{0, 100, 350, 600, 3}, {450, 500, 300, 400, 4}}, false},
        {"a print in a corner, against two edges", {}, {{0, 0, 420, 520, 5}, {480, 600, 300, 380, 6}}, false},
        {"dust and hairs", {}, TwoPrints(7), true},
        {"grey page", {150, 152, 149, 4}, TwoPrints(9), false},
        {"dark page", {28, 30, 34, 3}, TwoPrints(11), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PixelBufferPtr scan = Page(c.photos, c.page);
        if (c.dust) {
            for (int k = 0; k < 400; ++k) {
                const int x = (k * 7919) % kW, y = (k * 104729) % kH;
                FillRect(*scan, x, y, std::min(kW - 1, x + 2), std::min(kH - 1, y + 2), 0xFF202020);
            }
            FillRect(*scan, 0, 300, kW - 1, 301, 0xFF303030);  // a hair across the page
        }
        const BackgroundEstimate e = EstimateBackground(*scan);
        EXPECT_NEAR(e.colour.r, c.page.r, 2);
        EXPECT_NEAR(e.colour.g, c.page.g, 2);
        EXPECT_NEAR(e.colour.b, c.page.b, 2);
        EXPECT_GE(e.uniformity, MinUniformity);
        EXPECT_EQ(ReviewReason(*scan, e.colour, true, e.uniformity, Search(*scan, e.colour)), "");
    }
}

// ---------------------------------------------------------------------------
// Review rules: each on a scan that trips it and on a clean one that must not
// ---------------------------------------------------------------------------

TEST(ReviewReason, EachRuleTripsOnlyWhereItShould) {
    const Background page{238, 236, 230};
    struct Case {
        const char* name;
        std::function<PixelBufferPtr()> scan;
        bool estimate;                               // estimate the colour, or take `page`
        std::function<std::vector<PhotoBox>(const platform::PixelBuffer&)> boxes;  // default: the grid search
        std::string reason;                          // a piece of it; "" for a clean scan
    };
    const Case cases[] = {
        {"clean", [] { return Page(TwoPrints(21)); }, true, nullptr, ""},
        {"prints against the edges", [] { return Page({{0, 0, 380, 400, 22}, {500, 600, 300, 400, 23}}); }, true,
         nullptr, ""},
        {"a blank page", [] { return Page({}); }, true, nullptr, "no photo found"},
        {"a page the grid search takes whole", [] { return testing_support::Filled(kW, kH, Layout::Rgb, 0xFF404850); },
         false, nullptr, "a box covers almost the whole page"},
        {"a page shading from light to dark",
         [] {
             PixelBufferPtr s = Page(TwoPrints(24));
             for (int x = 0; x < kW; ++x) {
                 const uint32_t v = uint32_t(240 - 200 * x / kW);
                 FillRect(*s, x, 0, x, 40, 0xFF000000 | v << 16 | v << 8 | v);
                 FillRect(*s, x, kH - 41, x, kH - 1, 0xFF000000 | v << 16 | v << 8 | v);
                 if (x < 40 || x >= kW - 40) FillRect(*s, x, 0, x, kH - 1, 0xFF000000 | v << 16 | v << 8 | v);
             }
             return s;
         },
         true, nullptr, "not one even colour"},
        {"overlapping boxes", [] { return Page(TwoPrints(25)); }, true,
         [](const platform::PixelBuffer&) {
             return std::vector<PhotoBox>{{50, 50, 400, 400, 1}, {300, 300, 700, 700, 1}};
         },
         "boxes 1 and 2 overlap"},
        {"two prints joined by a strip of tape",
         [] {
             PixelBufferPtr s = Page({{100, 100, 560, 300, 26}, {100, 420, 560, 300, 27}});
             FillRect(*s, 300, 390, 340, 430, 0xFF505050);  // the tape over the 120-pixel gap
             return s;
         },
         true, nullptr, "holds two prints"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PixelBufferPtr scan = c.scan();
        const BackgroundEstimate e = c.estimate ? EstimateBackground(*scan) : BackgroundEstimate{page, 1.0};
        const std::vector<PhotoBox> boxes = c.boxes ? c.boxes(*scan) : Search(*scan, e.colour);
        const std::string reason = ReviewReason(*scan, e.colour, c.estimate, e.uniformity, boxes);
        if (c.reason.empty()) {
            EXPECT_EQ(reason, "");
        } else {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << "reason: " << reason;
        }
    }
}

// ---------------------------------------------------------------------------
// Whole runs, in-process
// ---------------------------------------------------------------------------

class BatchRun : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = dir_ / "work";
        MakeWorkFolder(root_);
    }
    BatchSummary Run(int jobs, bool dryRun = false, bool straighten = false) {
        BatchOptions o;
        o.folder = root_;
        o.jobs = jobs;
        o.dryRun = dryRun;
        o.extract.straighten = straighten;
        testing::internal::CaptureStderr();
        const BatchSummary s = RunBatch(o);
        said_ = testing::internal::GetCapturedStderr();
        return s;
    }
    // Clean scans, a blank page, a print beside a sticky note (no picture),
    // an unreadable file and a file that is no scan.
    void MixedFolder() {
        AddScan(root_, "clean1.png", *Page(TwoPrints(31)));
        AddScan(root_, "clean2.png", *Page(TwoPrints(33)));
        AddScan(root_, "blank.png", *Page({}));
        PixelBufferPtr note = Page({{100, 100, 560, 300, 35}});
        FillRect(*note, 300, 480, 520, 700, 0xFFF0E060);
        AddScan(root_, "note.png", *note);
        WriteWholeFile(root_ + "/Input/broken.jpg", "not a picture");
        WriteWholeFile(root_ + "/Input/notes.txt", "no scan");
    }
    // The window on the work folder (on a fake clock), with the lid's
    // colour already picked or not.
    void StartWindow(Session& session, bool colourPicked) {
        testing_support::InstallFakeClock();
        session.folders = platform::WorkFolders::Under(root_);
        if (colourPicked) session.BackgroundR = 238, session.BackgroundG = 236, session.BackgroundB = 230;
        StartUp(session);
    }
    testing_support::ScratchDir dir_;
    std::string root_, said_;
};

// With --here a plain folder of scans is worked as the window works it:
// Output/ and Used/ made inside it, the report beside them.
TEST_F(BatchRun, APlainFolderOfScansWithHere) {
    const std::string plain = dir_ / "plain";
    ASSERT_EQ(mkdir(plain.c_str(), 0777), 0);
    ASSERT_TRUE(platform::WritePng(*Page(TwoPrints(31)), plain + "/scan2.png", 1, nullptr));
    WriteWholeFile(plain + "/notes.txt", "no scan");
    BatchOptions o;
    o.folder = plain, o.here = true, o.progress = false;
    const BatchSummary s = RunBatch(o);
    EXPECT_EQ(BatchExitStatus(s), 0) << s.setupFailure;
    EXPECT_EQ(s.done, 1);
    EXPECT_EQ(Names(plain + "/Output"), (std::set<std::string>{"scan2_01.jpg", "scan2_02.jpg"}));
    EXPECT_EQ(Names(plain + "/Used"), (std::set<std::string>{"scan2.png"}));
    EXPECT_FALSE(FileExists(plain + "/scan2.png"));
    EXPECT_TRUE(FileExists(plain + "/notes.txt"));
    EXPECT_EQ(ReportByFile(plain + "/Report").at("scan2.png").at("used"), "Used/scan2.png");
}

TEST_F(BatchRun, MixedFolderDoesTheCleanScansAndKeepsTheOthers) {
    MixedFolder();
    const std::string blank = ReadWholeFile(root_ + "/Input/blank.png");
    const BatchSummary s = Run(2);
    EXPECT_EQ(BatchExitStatus(s), 0);
    EXPECT_EQ(s.total, 5);
    EXPECT_EQ(s.done, 2);
    EXPECT_EQ(s.review, 2);
    EXPECT_EQ(s.unreadable, 1);
    EXPECT_EQ(s.photos, 4);
    EXPECT_EQ(Names(root_ + "/Input"), (std::set<std::string>{"blank.png", "note.png", "broken.jpg", "notes.txt"}));
    EXPECT_EQ(ReadWholeFile(root_ + "/Input/blank.png"), blank) << "kept scans are untouched";
    EXPECT_EQ(Names(root_ + "/Used"), (std::set<std::string>{"clean1.png", "clean2.png"}));
    EXPECT_EQ(Names(root_ + "/Output"),
              (std::set<std::string>{"clean1_01.jpg", "clean1_02.jpg", "clean2_01.jpg", "clean2_02.jpg"}));
    const auto report = ReportByFile(root_ + "/Report");
    ASSERT_EQ(report.size(), 5u);
    EXPECT_EQ(report.at("clean1.png").at("status"), "done");
    EXPECT_EQ(report.at("clean1.png").at("size"), nlohmann::json({kW, kH}));
    EXPECT_EQ(report.at("clean1.png").at("background"), nlohmann::json({238, 236, 230}));
    const nlohmann::json& photo = report.at("clean1.png").at("photos").at(1);
    EXPECT_EQ(photo.at("file"), "Output/clean1_02.jpg");
    EXPECT_EQ(photo.at("orientation"), 1);
    EXPECT_EQ(photo.at("angle"), 0.0);
    EXPECT_EQ(report.at("blank.png").at("status"), "review");
    EXPECT_EQ(report.at("blank.png").at("reason"), "no photo found");
    EXPECT_EQ(report.at("note.png").at("status"), "review");
    EXPECT_EQ(report.at("note.png").at("reason"), "a box holds no picture (box 2)");  // the note lies below the print
    EXPECT_EQ(report.at("note.png").at("concerns").at(0).at("place"), nlohmann::json({300, 480, 521, 701}));
    EXPECT_EQ(report.at("broken.jpg").at("status"), "unreadable");
    EXPECT_FALSE(report.at("broken.jpg").at("reason").get<std::string>().empty());
    EXPECT_TRUE(FileExists(root_ + "/Report/index.html"));
    EXPECT_TRUE(Names(ClaimsFolder(root_)).empty()) << "every claim released";
    EXPECT_NE(said_.find("blank.png: kept for review: no photo found"), std::string::npos) << said_;
    // The file that is no scan is named, counted and listed.
    EXPECT_EQ(s.notScans, 1);
    EXPECT_NE(said_.find("notes.txt: not a scan this program reads"), std::string::npos) << said_;
    EXPECT_NE(said_.find("0 failed, 1 not scans,"), std::string::npos) << said_;
    {
        const nlohmann::json whole = nlohmann::json::parse(ReadWholeFile(root_ + "/Report/report.json"));
        EXPECT_EQ(whole.at("not_scans"), nlohmann::json({"notes.txt"}));
    }

    // The interactive program on the same folder afterwards meets only the
    // scans kept behind.
    Session session;
    StartWindow(session, false);
    std::set<std::string> shown;
    testing::internal::CaptureStderr();
    for (int frames = 0; frames < 30 && !session.QuitFlag; ++frames) {
        RunFrame(session);
        if (session.current.Scan) {
            shown.insert(session.current.ScanFile);
            session.current.Scan.reset();
            session.current.Preview.reset();
        }
    }
    testing::internal::GetCapturedStderr();
    ShutDown(session);
    EXPECT_EQ(shown, (std::set<std::string>{"blank.png", "note.png"}));
}

// The window opens a kept scan with the boxes the unattended mode proposed,
// in its order and turns, the doubted places outlined, and its page colour
// to work with: S writes what the report described. A scan kept with no box
// opens as any scan does.
TEST_F(BatchRun, TheWindowOpensAKeptScanWithTheBatchsBoxes) {
    MixedFolder();
    Run(1, false, true);
    const auto report = ReportByFile(root_ + "/Report");
    const nlohmann::json& note = report.at("note.png");
    ASSERT_EQ(note.at("status"), "review");
    ASSERT_EQ(note.at("photos").size(), 2u);
    Session session;
    StartWindow(session, false);
    testing::internal::CaptureStderr();
    std::vector<Box> noteBoxes, blankBoxes;
    std::vector<ContentPlace> outlined;
    bool blankColourMissing = false, noteColourMissing = true;
    // The run's choices, recorded, go with its scans: the window was started
    // with neither the full search nor straightening.
    bool noteStraightened = false, blankFull = false, noteFull = false;
    PressSOnEachScan(session, [&](const ScanState& cur, bool first) {
        if (cur.ScanFile == "note.png" && noteBoxes.empty()) {
            noteBoxes = cur.Regions.UsedBoxes(), outlined = cur.LeftOver, noteColourMissing = session.UnsetFlag;
            noteStraightened = session.Straightening(), noteFull = session.CurrentSearch() == SearchMode::Full;
        }
        if (cur.ScanFile == "blank.png" && first) {
            blankBoxes = cur.Regions.UsedBoxes(), blankColourMissing = session.UnsetFlag;
            blankFull = session.CurrentSearch() == SearchMode::Full;
        }
    });
    testing::internal::GetCapturedStderr();
    ShutDown(session);
    ASSERT_EQ(noteBoxes.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        const nlohmann::json& box = note.at("photos").at(k).at("box");
        EXPECT_EQ(noteBoxes[k].left, box.at(0).get<int>()) << "box " << k + 1;
        EXPECT_EQ(noteBoxes[k].top, box.at(1).get<int>()) << "box " << k + 1;
        EXPECT_EQ(noteBoxes[k].right, box.at(2).get<int>()) << "box " << k + 1;
        EXPECT_EQ(noteBoxes[k].bottom, box.at(3).get<int>()) << "box " << k + 1;
        EXPECT_EQ(noteBoxes[k].orientation, note.at("photos").at(k).at("orientation").get<int>());
    }
    ASSERT_EQ(outlined.size(), 1u);
    EXPECT_EQ(outlined[0].left, 300);
    EXPECT_EQ(outlined[0].top, 480);
    EXPECT_FALSE(noteColourMissing) << "the recorded page colour serves";
    EXPECT_TRUE(blankBoxes.empty());
    EXPECT_TRUE(blankColourMissing) << "a scan with no box asks for the colour as always";
    EXPECT_TRUE(noteStraightened);
    EXPECT_TRUE(noteFull);
    EXPECT_TRUE(blankFull) << "searched again as the run searched it";
    EXPECT_FALSE(session.Straightening()) << "the window's own choice past the recorded scans";
    // Filed with the batch's two boxes.
    EXPECT_EQ(ReportByFile(root_ + "/Report").at("note.png").at("status"), "done");
    EXPECT_TRUE(FileExists(root_ + "/Output/note_02.jpg"));
}

// A file of several pages is one scan of many: every page judged, all of
// them done or the whole file kept. Its photos are named by page, written in
// one attempt and the file filed once. Kept, the window shows it a page at a
// time, each with its own proposed boxes, and writes them all at the last
// page's S.
TEST_F(BatchRun, AFileOfSeveralPagesIsDoneWholeOrKeptWhole) {
    std::vector<PixelBufferPtr> album;
    album.push_back(Page(TwoPrints(41)));
    album.push_back(Page({{100, 100, 560, 300, 43}}));
    album.push_back(Page(TwoPrints(45)));
    AddPages(root_, "album.tif", album);
    std::vector<PixelBufferPtr> kept;
    kept.push_back(Page(TwoPrints(51)));
    kept.push_back(Page({{100, 100, 560, 300, 35}}));
    FillRect(*kept.back(), 300, 480, 520, 700, 0xFFF0E060);  // a note beside the print
    AddPages(root_, "kept.tif", kept);
    const BatchSummary s = Run(1);
    EXPECT_EQ(s.done, 1);
    EXPECT_EQ(s.review, 1);
    EXPECT_EQ(Names(root_ + "/Output"), (std::set<std::string>{"album_p1_01.jpg", "album_p1_02.jpg", "album_p2_01.jpg",
                                                                "album_p3_01.jpg", "album_p3_02.jpg"}));
    EXPECT_EQ(Names(root_ + "/Used"), (std::set<std::string>{"album.tif"}));
    auto report = ReportByFile(root_ + "/Report");
    EXPECT_EQ(report.at("album.tif").at("pages"), 3);
    EXPECT_EQ(report.at("album.tif").at("photos").at(2).at("page"), 2);
    const nlohmann::json& held = report.at("kept.tif");
    ASSERT_EQ(held.at("status"), "review");
    EXPECT_EQ(held.at("reason").get<std::string>().rfind("page 2: ", 0), 0u) << held.at("reason");
    EXPECT_TRUE(FileExists(root_ + "/Input/kept.tif"));
    ASSERT_EQ(held.at("later_pages").size(), 1u);
    const std::string secondPage = held.at("later_pages").at(0).at("thumbnail").get<std::string>();
    EXPECT_TRUE(FileExists(root_ + "/Report/" + secondPage));
    EXPECT_NE(ReadWholeFile(root_ + "/Report/index.html").find(secondPage), std::string::npos) << "each page shown";

    // A scan filed in the window just before: Ctrl+Z on the file's second
    // page is the file's (its first page's S touched it), never that filing's.
    AddScan(root_, "a_first.png", *Page(TwoPrints(61)));
    Session session;
    StartWindow(session, true);
    testing::internal::CaptureStderr();
    std::map<int, size_t> boxesOnPage;  // as each page was first shown
    PressSOnEachScan(session, [&](const ScanState& cur, bool first) {
        if (cur.ScanFile == "kept.tif" && first) {
            EXPECT_EQ(cur.Pages, 2);
            boxesOnPage[cur.Page] = cur.Regions.UsedBoxes().size();
            if (cur.Page == 2) platform::InjectKey(17, true), platform::InjectKey(90, true), platform::InjectKey(90, false),
                               platform::InjectKey(17, false);
        }
    });
    testing::internal::GetCapturedStderr();
    ShutDown(session);
    EXPECT_EQ(boxesOnPage, (std::map<int, size_t>{{1, 2}, {2, 2}}));
    report = ReportByFile(root_ + "/Report");
    EXPECT_EQ(report.at("kept.tif").at("status"), "done");
    EXPECT_EQ(report.at("kept.tif").at("photos").size(), 4u);
    for (const char* photo : {"kept_p1_01.jpg", "kept_p1_02.jpg", "kept_p2_01.jpg", "kept_p2_02.jpg"})
        EXPECT_TRUE(FileExists(root_ + "/Output/" + photo)) << photo;
    EXPECT_TRUE(FileExists(root_ + "/Used/kept.tif"));
    EXPECT_FALSE(FileExists(root_ + "/Input/kept.tif"));
    EXPECT_TRUE(FileExists(root_ + "/Used/a_first.png")) << "the filing before the file stays";
}

// Straightened, each page's prints are measured against that page's own
// colour: a black second page after a light first.
TEST_F(BatchRun, EachPageIsStraightenedAgainstItsOwnColour) {
    std::vector<PixelBufferPtr> pages;
    pages.push_back(scanmaker::MakeTiltedScan(kW, kH, Layout::Rgb, {{300, 350, 360, 280, 4.0, 71}}));
    pages.push_back(scanmaker::MakeTiltedScan(kW, kH, Layout::Rgb, {{400, 500, 360, 280, 5.0, 73}},
                                              scanmaker::Background{20, 20, 24, 3}));
    AddPages(root_, "tilted.tif", pages);
    const BatchSummary s = Run(1, false, true);
    ASSERT_EQ(s.done, 1) << said_;
    const nlohmann::json photos = ReportByFile(root_ + "/Report").at("tilted.tif").at("photos");
    ASSERT_EQ(photos.size(), 2u);
    for (const nlohmann::json& p : photos) {
        SCOPED_TRACE("page " + std::to_string(p.at("page").get<int>()));
        EXPECT_EQ(p.value("note", ""), "");
        EXPECT_GT(std::fabs(p.at("angle").get<double>()), 3.0);
    }
}

// A scan kept for review and then filed in the window is done in the
// report: its record says so, with its photos, and the page is rebuilt. The
// window showed why it had been kept.
TEST_F(BatchRun, TheReportStaysTrueAfterTheWindow) {
    MixedFolder();
    Run(2);
    ASSERT_EQ(ReportByFile(root_ + "/Report").at("note.png").at("status"), "review");
    Session session;
    StartWindow(session, true);
    testing::internal::CaptureStderr();
    std::string shownReason;
    // S on every scan shown (twice for the blank one, which has no box): the
    // note is cut as the person fixed it.
    PressSOnEachScan(session, [&](const ScanState& cur, bool) {
        if (cur.ScanFile == "note.png" && shownReason.empty()) shownReason = cur.ReviewReason;
    });
    testing::internal::GetCapturedStderr();
    ShutDown(session);
    EXPECT_EQ(shownReason, "a box holds no picture (box 2)");
    const auto report = ReportByFile(root_ + "/Report");
    const nlohmann::json& note = report.at("note.png");
    EXPECT_EQ(note.at("status"), "done");
    EXPECT_EQ(note.at("reason"), "");
    EXPECT_FALSE(note.contains("concerns"));
    ASSERT_GE(note.at("photos").size(), 1u);
    EXPECT_EQ(note.at("photos").at(0).at("file").get<std::string>().rfind("Output/note_", 0), 0u);
    EXPECT_TRUE(FileExists(root_ + "/" + note.at("photos").at(0).at("file").get<std::string>()));
    EXPECT_EQ(note.at("used"), "Used/note.png");
    const std::string html = ReadWholeFile(root_ + "/Report/index.html");
    EXPECT_EQ(html.find("<div class=\"name\">note.png</div><ul class=\"reason\">"), std::string::npos)
        << "no longer listed with a reason";
    EXPECT_NE(html.find("<div class=\"name\">note.png</div>"), std::string::npos) << "listed as done";
}

TEST_F(BatchRun, TwoJobsWriteTheSameFilesAsOne) {
    for (int k = 0; k < 6; ++k) AddScan(root_, "page" + std::to_string(k) + ".png", *Page(TwoPrints(40 + 2 * k)));
    fs::copy(root_, dir_ / "serial", fs::copy_options::recursive);
    const BatchSummary parallel = Run(2);
    EXPECT_EQ(parallel.done, 6);
    const std::string parallelRoot = root_;
    root_ = dir_ / "serial";
    const BatchSummary serial = Run(1);
    EXPECT_EQ(serial.done, 6);
    const std::set<std::string> photos = Names(parallelRoot + "/Output");
    EXPECT_EQ(photos.size(), 12u);
    EXPECT_EQ(Names(root_ + "/Output"), photos);
    for (const std::string& p : photos)
        EXPECT_TRUE(ReadWholeFile(parallelRoot + "/Output/" + p) == ReadWholeFile(root_ + "/Output/" + p)) << p;
}

TEST_F(BatchRun, DryRunWritesOnlyTheReport) {
    MixedFolder();
    const std::set<std::string> input = Names(root_ + "/Input");
    const BatchSummary s = Run(2, true);
    EXPECT_EQ(s.done, 2);
    EXPECT_EQ(Names(root_ + "/Input"), input);
    EXPECT_TRUE(Names(root_ + "/Output").empty());
    EXPECT_TRUE(Names(root_ + "/Used").empty());
    const auto report = ReportByFile(root_ + "/Report");
    EXPECT_EQ(report.at("clean2.png").at("photos").at(0).at("file"), "Output/clean2_01.jpg");
    // It says what it would do, nowhere what it did.
    EXPECT_EQ(report.at("clean2.png").at("status"), "would be done");
    EXPECT_EQ(nlohmann::json::parse(ReadWholeFile(root_ + "/Report/report.json")).at("dry_run"), true);
    EXPECT_NE(said_.find("clean2.png: would be done, 2 photos"), std::string::npos) << said_;
    EXPECT_NE(said_.find("would write 4 photos"), std::string::npos) << said_;
    EXPECT_EQ(said_.find("photos written"), std::string::npos) << said_;
    const std::string page = ReadWholeFile(root_ + "/Report/index.html");
    EXPECT_NE(page.find("Dry run: nothing was written or moved"), std::string::npos);
    EXPECT_EQ(page.find("clean2_01.jpg\""), std::string::npos) << "no link to a photo that does not exist";
    // A real run afterwards does the scans and says so.
    const BatchSummary real = Run(2);
    EXPECT_EQ(real.done, 2);
    EXPECT_EQ(ReportByFile(root_ + "/Report").at("clean2.png").at("status"), "done");
    EXPECT_FALSE(nlohmann::json::parse(ReadWholeFile(root_ + "/Report/report.json")).contains("dry_run"));
}

// A scan that is gone between the listing and its turn (here: a link whose
// target vanished) is unreadable; a full disk fails the scans it meets and
// leaves them where they were, with no partial file anywhere.
TEST_F(BatchRun, VanishedScanAndFullDisk) {
    testing_support::TmpfsMounts mounts;
    if (!mounts.Mount(root_ + "/Output", 24 << 10)) GTEST_SKIP() << "cannot mount a small filesystem here";
    AddScan(root_, "a.png", *Page(TwoPrints(51)));
    AddScan(root_, "b.png", *Page(TwoPrints(53)));
    const std::string a = ReadWholeFile(root_ + "/Input/a.png");
    fs::create_symlink(root_ + "/gone.png", root_ + "/Input/gone.png");
    const BatchSummary s = Run(1);
    EXPECT_EQ(BatchExitStatus(s), 1);
    EXPECT_EQ(s.unreadable, 1);
    EXPECT_EQ(s.done + s.failed, 2);
    EXPECT_GE(s.failed, 1);
    EXPECT_TRUE(Names(root_ + "/Output").empty() || s.done == 1) << "photos only of a scan that was filed";
    for (const std::string& n : Names(root_ + "/Output")) EXPECT_NE(n[0], '.') << "a temporary file was left: " << n;
    if (FileExists(root_ + "/Input/a.png")) {
        EXPECT_EQ(ReadWholeFile(root_ + "/Input/a.png"), a);
    }
    EXPECT_EQ(ReportByFile(root_ + "/Report").at("gone.png").at("status"), "unreadable");
}

// ---------------------------------------------------------------------------
// The real program
// ---------------------------------------------------------------------------

TEST(BatchProgram, TwoProcessesOnOneFolderDoEveryScanOnce) {
    ASSERT_FALSE(ProgramBinary().empty());
    testing_support::ScratchDir dir;
    const std::string root = dir / "work";
    MakeWorkFolder(root);
    for (int k = 0; k < 20; ++k) AddScan(root, "scan" + std::to_string(k) + ".png", *Page(TwoPrints(60 + 2 * k)));
    const pid_t first = Spawn({ProgramBinary(), "--batch", "--jobs", "1", root}, dir / "first.log");
    const pid_t second = Spawn({ProgramBinary(), "--batch", "--jobs", "1", root}, dir / "second.log");
    EXPECT_EQ(WaitExit(first), 0) << ReadWholeFile(dir / "first.log");
    EXPECT_EQ(WaitExit(second), 0) << ReadWholeFile(dir / "second.log");
    std::set<std::string> scans, photos;
    for (int k = 0; k < 20; ++k) {
        scans.insert("scan" + std::to_string(k) + ".png");
        photos.insert("scan" + std::to_string(k) + "_01.jpg");
        photos.insert("scan" + std::to_string(k) + "_02.jpg");
    }
    EXPECT_TRUE(Names(root + "/Input").empty());
    EXPECT_EQ(Names(root + "/Used"), scans) << "no scan filed twice (as -2)";
    EXPECT_EQ(Names(root + "/Output"), photos) << "no photo written twice (as _03)";
    const auto report = ReportByFile(root + "/Report");
    EXPECT_EQ(report.size(), 20u);
    for (const auto& [file, record] : report) EXPECT_EQ(record.at("status"), "done") << file;
}

TEST(BatchProgram, InterruptFinishesTheScanInHandAndLeavesTheRest) {
    ASSERT_FALSE(ProgramBinary().empty());
    testing_support::ScratchDir dir;
    const std::string root = dir / "work";
    MakeWorkFolder(root);
    std::map<std::string, std::string> bytes;
    for (int k = 0; k < 24; ++k) {
        const std::string name = "scan" + std::to_string(k) + ".png";
        AddScan(root, name, *scanmaker::MakeScan(1600, 2000, Layout::Rgb, scanmaker::FourPhotos(1600, 2000)));
        bytes[name] = ReadWholeFile(root + "/Input/" + name);
    }
    const pid_t pid = Spawn({ProgramBinary(), "--batch", "--jobs", "1", root}, dir / "run.log");
    // Once the first scan is recorded, stop the run.
    for (int waited = 0; waited < 30000 && Names(root + "/Report/scans").empty(); waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(pid, SIGINT);
    EXPECT_EQ(WaitExit(pid), 130) << ReadWholeFile(dir / "run.log");
    const std::set<std::string> used = Names(root + "/Used"), input = Names(root + "/Input");
    EXPECT_GE(used.size(), 1u);
    EXPECT_GE(input.size(), 1u) << "the run stopped early";
    EXPECT_EQ(used.size() + input.size(), 24u);
    for (const std::string& n : used) {
        EXPECT_TRUE(ReadWholeFile(root + "/Used/" + n) == bytes[n]) << n;
        const std::string base = n.substr(0, n.size() - 4);
        for (int p = 1; p <= 4; ++p) EXPECT_TRUE(FileExists(root + "/Output/" + base + "_0" + std::to_string(p) + ".jpg")) << n;
    }
    for (const std::string& n : input) EXPECT_TRUE(ReadWholeFile(root + "/Input/" + n) == bytes[n]) << n;
    EXPECT_EQ(Names(root + "/Output").size(), 4 * used.size()) << "no partial or temporary file";
    for (const std::string& n : Names(root + "/Used")) EXPECT_NE(n[0], '.');
    EXPECT_EQ(ReportByFile(root + "/Report").size(), used.size());
    // Run again: it picks up the rest.
    const pid_t again = Spawn({ProgramBinary(), "--batch", root}, dir / "again.log");
    EXPECT_EQ(WaitExit(again), 0);
    EXPECT_EQ(Names(root + "/Used").size(), 24u);
    EXPECT_EQ(ReportByFile(root + "/Report").size(), 24u);
}

// The page as a browser draws it: every thumbnail shows, with its red boxes;
// a kept scan's boxes carry their numbers and its picture opens the scan;
// the next step is the command for this folder; done scans show their
// photos, fetched as they scroll into view.
TEST(ReportPage, ThumbnailsRenderInAHeadlessBrowser) {
    const std::string browser = "/usr/bin/chromium-headless-shell";
    ASSERT_TRUE(FileExists(browser)) << "chromium-headless-shell is needed for this test";
    testing_support::ScratchDir dir;
    const std::string root = dir / "work";
    MakeWorkFolder(root);
    AddScan(root, "clean.png", *Page(TwoPrints(81)));
    AddScan(root, "blank.png", *Page({}));
    PixelBufferPtr note = Page({{100, 100, 560, 300, 35}});
    FillRect(*note, 300, 480, 520, 700, 0xFFF0E060);
    AddScan(root, "note.png", *note);
    BatchOptions o;
    o.folder = root;
    testing::internal::CaptureStderr();
    RunBatch(o);
    testing::internal::GetCapturedStderr();
    const std::string html = ReadWholeFile(root + "/Report/index.html");
    EXPECT_NE(html.find("<code>scancut &#39;" + root + "&#39;</code>"), std::string::npos) << "the next step for this folder";
    EXPECT_NE(html.find("href=\"../Input/note.png\""), std::string::npos) << "a kept scan's picture opens it";
    EXPECT_NE(html.find("<li>a box holds no picture (box 2)</li>"), std::string::npos);
    EXPECT_NE(html.find("<img class=\"ph\" loading=\"lazy\" src=\"../Output/clean_01.jpg\""), std::string::npos);
    const std::string shot = dir / "page.png";
    const std::string command = browser +
                                " --no-sandbox --disable-gpu --disable-background-networking --disable-component-update"
                                " --no-first-run --user-data-dir=" + (dir / "profile") +
                                " --window-size=1300,2400 --screenshot=" + shot + " file://" + root +
                                "/Report/index.html >" + (dir / "browser.log") + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadWholeFile(dir / "browser.log");
    std::string why;
    PixelBufferPtr page = platform::ReadPng(shot, &why);
    ASSERT_TRUE(page) << why;
    int red = 0, photo = 0;
    for (int y = 0; y < page->height; ++y)
        for (int x = 0; x < page->width; ++x) {
            const uint32_t p = platform::ReadArgb(*page, x, y);
            const int r = p >> 16 & 255, g = p >> 8 & 255, b = p & 255;
            red += r > 180 && g < 80 && b < 80;          // the boxes drawn into the thumbnails
            photo += r < 200 && g < 200 && b < 200 && std::abs(r - g) + std::abs(g - b) > 30;  // the prints' colours
        }
    EXPECT_GT(red, 300) << "the thumbnails with their boxes are not on the page";
    EXPECT_GT(photo, 2000);
    // The numbers' labels: solid red, where the boxes' lines are thin.
    int solid = 0;
    auto isRed = [&](int x, int y) {
        const uint32_t p = platform::ReadArgb(*page, x, y);
        return (p >> 16 & 255) > 180 && (p >> 8 & 255) < 80 && (p & 255) < 80;
    };
    for (int y = 2; y + 2 < page->height; ++y)
        for (int x = 2; x + 2 < page->width; ++x) {
            bool all = true;
            for (int dy = -2; dy <= 2 && all; ++dy)
                for (int dx = -2; dx <= 2 && all; ++dx) all = isRed(x + dx, y + dy);
            solid += all;
        }
    EXPECT_GT(solid, 40) << "no numbered boxes";
}

}  // namespace

// A scan leaves Input/ only with its record on disk, and a report that
// cannot be written is a failed run, not a success.
// Memory that runs out in the middle of the judgement fails that scan for a
// later run; the run goes on and exits 1, never aborts.
TEST_F(BatchRun, OutOfMemoryInTheJudgementFailsOnlyThatScan) {
#ifndef SCANCUT_ALLOCATION_CEILING
    GTEST_SKIP() << "no allocation ceiling under AddressSanitizer";
#endif
    AddScan(root_, "clean1.png", *Page(TwoPrints(31)));
    WriteWholeFile(root_ + "/Input/broken.jpg", "not a picture");
    g_refuseFrom = 256 << 10;
    const BatchSummary s = Run(1);
    g_refuseFrom = 0;
    EXPECT_EQ(BatchExitStatus(s), 1) << said_;
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(s.unreadable, 1);
    EXPECT_TRUE(std::filesystem::exists(root_ + "/Input/clean1.png"));
    EXPECT_TRUE(std::filesystem::is_empty(root_ + "/Output"));
    const auto report = ReportByFile(root_ + "/Report");
    EXPECT_EQ(report.at("clean1.png").at("status"), "failed");
    EXPECT_NE(report.at("clean1.png").at("reason").get<std::string>().find("out of memory"), std::string::npos);
    // With memory back, the next run does it.
    EXPECT_EQ(Run(1).done, 1);
}

// What the program makes from a scan is no wider than the scan: the copy in
// Used/ keeps its mode, photos and thumbnail are no wider.
TEST_F(BatchRun, FilesMadeFromAScanAreNoWiderThanIt) {
    for (const unsigned mode : {0600u, 0640u, 0644u}) {
        SCOPED_TRACE(mode);
        std::filesystem::remove_all(root_);
        MakeWorkFolder(root_);
        AddScan(root_, "clean1.png", *Page(TwoPrints(31)));
        ASSERT_EQ(chmod((root_ + "/Input/clean1.png").c_str(), mode), 0);
        const mode_t before = umask(022);
        const BatchSummary s = Run(1);
        umask(before);
        ASSERT_EQ(s.done, 1) << said_;
        auto modeOf = [](const std::string& path) {
            struct stat st {};
            EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
            return unsigned(st.st_mode) & 0777;
        };
        EXPECT_EQ(modeOf(root_ + "/Used/clean1.png"), mode);
        std::vector<std::string> made;
        for (const char* folder : {"/Output", "/Report/thumbs"})
            for (const auto& e : fs::directory_iterator(root_ + folder)) made.push_back(e.path());
        ASSERT_EQ(made.size(), 3u);
        for (const std::string& path : made) EXPECT_EQ(modeOf(path), mode & 0644) << path;
    }
}

TEST_F(BatchRun, RecordsThatCannotBeWrittenKeepTheScanAndFailTheRun) {
    for (const bool recordBlocked : {true, false}) {
        SCOPED_TRACE(recordBlocked ? "the scan's record cannot be written" : "the report page cannot be written");
        std::filesystem::remove_all(root_);
        MakeWorkFolder(root_);
        AddScan(root_, "clean1.png", *Page(TwoPrints(31)));
        std::filesystem::create_directories(recordBlocked ? RecordPath(root_ + "/Report", "clean1.png")
                                                          : root_ + "/Report/index.html");
        const BatchSummary s = Run(1);
        EXPECT_EQ(BatchExitStatus(s), 1) << said_;
        if (recordBlocked) {
            EXPECT_EQ(s.done, 0);
            EXPECT_TRUE(std::filesystem::exists(root_ + "/Input/clean1.png"));
            EXPECT_TRUE(std::filesystem::is_empty(root_ + "/Output"));
            EXPECT_TRUE(std::filesystem::is_empty(root_ + "/Used"));
        } else {
            EXPECT_EQ(s.done, 1);
            EXPECT_NE(said_.find("report not written"), std::string::npos) << said_;
        }
    }
}
