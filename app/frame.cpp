#include "app/frame.h"

#include <vector>

#include "app/edit.h"
#include "app/screen.h"
#include "app/status.h"
#include "detect/detect.h"
#include "detect/pages.h"
#include "intake/intake.h"
#include "output/output.h"
#include "platform/system.h"
#include "platform/text.h"
#include "report/records.h"
#include "upright/upright.h"
#include "platform/window.h"

namespace {

constexpr int kButtonLeft = 1, kButtonRight = 2;
constexpr int kKeyEsc = 27, kKeySpace = 32, kKeyS = 83, kKeyF4 = 115, kKeyF1 = 112, kKeySlash = 191, kKeyShift = 16;
constexpr uint64_t kFrameMs = 16;  // the shortest frame while a scan is shown
constexpr int kIdleRedrawMs = 500;  // the longest wait for input
constexpr float FailureTextX = 100, FailureTextY = 100;
constexpr int FailureShownMs = 2000;
constexpr float EndTextY = 340;
constexpr int EndShownMs = 2000;  // the last screen

// The folder a work folder laid out as FOLDER/Input, FOLDER/Output and
// FOLDER/Used sits in, or a plain FOLDER of scans with FOLDER/Output and
// FOLDER/Used in it, with its slash ("" for another layout).
std::string WorkRoot(const platform::WorkFolders& f) {
    const platform::WorkFolders inside = platform::WorkFolders::Inside(f.input);
    if (!f.input.empty() && f.input.back() == '/' && f.output == inside.output && f.used == inside.used) return f.input;
    const std::string tail = "Input/";
    if (f.input.size() < tail.size() || f.input.compare(f.input.size() - tail.size(), tail.size(), tail) != 0) return "";
    return f.input.substr(0, f.input.size() - tail.size());
}

// The folder holding Input/, Output/ and Used/ ("." for another layout).
std::string WorkFolderOf(const platform::WorkFolders& f) {
    const std::string root = WorkRoot(f);
    return root.empty() ? std::string(".") : root.substr(0, root.size() - 1);
}

// Its Report/, when the unattended mode made one there ("" when not).
std::string ReportFolderOf(const platform::WorkFolders& f) {
    const std::string report = WorkFolderOf(f) + "/Report";
    return platform::IsFolder(report + "/scans") ? report : "";
}

// A scan filed in the window that the unattended mode kept for review is
// done now: its record says so, with its photos (written before the scan
// leaves Input/), and the report page shows what is left.
ScanRecord DoneRecord(const Session& s, const std::string& report, const std::string& file,
                      const std::vector<std::array<int, 2>>& sizes, const std::vector<std::vector<PhotoBox>>& pages,
                      const ExtractionResult& result) {
    ScanRecord r;
    ReadRecord(report, file, &r);
    r.file = file;
    r.status = "done";
    r.reason.clear();
    r.concerns.clear();
    r.size[0] = sizes[0][0], r.size[1] = sizes[0][1];
    const Background colour = s.CurrentBackground();
    r.background[0] = colour.r, r.background[1] = colour.g, r.background[2] = colour.b;
    r.photos.clear();
    const bool several = pages.size() > 1;
    r.pages = several ? int(pages.size()) : 0;
    if (several) r.laterPages.resize(pages.size() - 1);
    for (size_t k = 0; k < pages.size(); ++k) {
        if (k > 0) r.laterPages[k - 1].size[0] = sizes[k][0], r.laterPages[k - 1].size[1] = sizes[k][1];
        for (const PhotoBox& b : pages[k]) r.photos.push_back(BoxRecord(b, several ? int(k) + 1 : 0));
    }
    AddOutcome(r, result, WorkFolderOf(s.folders), s.extract.lossless);
    return r;
}

void WriteRecordAndReport(const std::string& report, const std::string& work, const ScanRecord& r) {
    std::string why;
    if (!WriteRecord(report, r, &why)) platform::ReportFailure(RecordPath(report, r.file), "not written: " + why);
    if (!WriteReport(report, work, &why)) platform::ReportFailure(report, "report not written: " + why);
}

// Attempts a crash interrupted are taken back, or finished with their
// records when their scans were filed.
void SettleEarlierAttempts(const Session& s, const std::string& onlyScan = "") {
    const std::vector<FinishedAttempt> finished = SettleAttempts(s.folders, onlyScan);
    const std::string report = ReportFolderOf(s.folders);
    if (report.empty() || finished.empty()) return;
    RecordFinished(report, WorkFolderOf(s.folders), finished);
    std::string why;
    if (!WriteReport(report, WorkFolderOf(s.folders), &why)) platform::ReportFailure(report, "report not written: " + why);
}

void BuildPreview(ScanState& scan) {
    int pw = 0, ph = 0;
    PreviewSize(scan.Scan->width, scan.Scan->height, &pw, &ph);
    platform::PixelBufferPtr resized = platform::ResizeBilinear(*scan.Scan, pw, ph);
    scan.Preview.reset();
    if (resized) scan.Preview = platform::CreateImage(*resized);
    if (scan.Preview) return;
    // Passed over like an unreadable file, once: the next frame takes the
    // next entry instead of trying again.
    platform::ReportFailure(scan.ScanFile, "passed over: no memory for the preview");
    scan.Scan.reset();
    platform::ReclaimMemory();
}

// A scan the unattended mode kept for review opens with the boxes it
// proposed, numbered as its reasons number them and turned as it turned
// them, and the places it doubted outlined; the person fixes what is wrong.
// The search asked for again and the photos go as that run's did. A record
// of another picture (the file replaced since) is not used; one that
// proposed no box leaves the scan to be searched as any other.
void TakeRecordedBoxes(ScanState& cur, const ScanRecord& record) {
    // A file of several pages: the shown page's own boxes and places.
    const int page = cur.Pages > 1 ? cur.Page : 0;
    if (cur.Pages > 1 && record.pages != cur.Pages) return;
    const int* size = page > 1 ? record.laterPages.size() >= size_t(page - 1) ? record.laterPages[size_t(page - 2)].size : nullptr
                               : record.size;
    if (!size || size[0] != cur.Scan->width || size[1] != cur.Scan->height) return;
    for (const ConcernRecord& c : record.concerns) {
        if (c.page != page) continue;
        const ContentPlace place{c.place[0], c.place[1], c.place[2], c.place[3]};
        if (place.right > place.left && place.bottom > place.top) cur.LeftOver.push_back(place);
    }
    if (record.search == "full" || record.search == "grid")
        cur.RecordSearch = record.search == "full" ? SearchMode::Full : SearchMode::Grid;
    if (record.straighten >= 0) cur.RecordStraighten = record.straighten == 1;
    std::vector<PhotoRecord> photos;
    for (const PhotoRecord& p : record.photos)
        if (p.page == page) photos.push_back(p);
    if (photos.empty()) return;
    cur.FromRecord = cur.BoxesGiven = true;
    cur.RecordBackground = Background{record.background[0], record.background[1], record.background[2]};
    // Slots fill from the highest down and photos are numbered by slot: the
    // last box goes in first.
    for (auto p = photos.rbegin(); p != photos.rend(); ++p) {
        const int before = cur.Regions.UsedCount();
        cur.Regions.StoreRegion(p->box[0], p->box[1], p->box[2], p->box[3]);
        if (cur.Regions.UsedCount() == before) continue;  // no free slot, or no box
        int slot = 0;
        while (slot < RegionSlots && !cur.Regions.SlotUsed(slot)) ++slot;
        for (int o = 1; o < p->orientation && o < 4; ++o) cur.Regions.TurnRegion(slot);
        if (!p->upright.empty()) cur.Upright[size_t(slot)] = UprightNote{cur.Regions[slot], p->upright};
    }
}

// Each box the search found gets its "TOP" marker at the edge its picture
// shows to be the top, where one wins clearly (a click turns it as ever).
void JudgeUprightBoxes(ScanState& cur) {
    for (int slot = 0; slot < RegionSlots; ++slot) {
        if (!cur.Regions.SlotUsed(slot)) continue;
        const Box& b = cur.Regions[slot];
        const UprightJudgement j = JudgeUpright(*cur.Scan, b.left, b.top, b.right, b.bottom);
        if (j.sure)
            while (cur.Regions[slot].orientation != j.orientation) cur.Regions.TurnRegion(slot);
        cur.Upright[size_t(slot)] = UprightNote{cur.Regions[slot], j.cue};
    }
}

// A scan (or a file's next page) about to be shown starts with no box,
// nothing outlined, no history and nothing asked.
void FreshBoxes(ScanState& cur) {
    cur.Regions.FreeAllRegions();
    cur.Angles = {};
    cur.Upright = {};
    cur.LeftOver.clear();
    ForgetBoxHistory(cur);
    cur.FileEmptyAsked = false;
    cur.FromRecord = false;
    cur.BoxesGiven = false;
}

// The unattended mode's record of the scan shown, when it kept the scan for
// review (and there is a report beside the folders).
bool KeptRecord(const Session& s, ScanRecord* record) {
    const std::string report = s.current.Scan ? ReportFolderOf(s.folders) : std::string();
    return !report.empty() && ReadRecord(report, s.current.ScanFile, record) && record->status == "review";
}

// Clean-up, a fresh window, every slot freed, then one listing entry. The
// entry is taken first and its scan read beside the clean-up's pause (the
// previous scan is gone by then: one scan in memory at a time), so that it is
// ready when the loading screens show; a file changed meanwhile is read again.
void TakeNextEntry(Session& s, platform::StatusReport& status) {
    ScanState& cur = s.current;
    cur.Preview.reset();
    cur.Scan.reset();
    std::string name;
    if (!s.Requeue.empty()) name = s.Requeue.front(), s.Requeue.pop_front();
    else name = s.InputListing ? s.InputListing->Next() : std::string();  // empty: the end
    if (ScanKindOf(name) != ScanKind::None) ++s.ScanIndex;
    ReadAhead ahead(name, s.folders);
    CleanUp(cur.Scan, status);
    OpenWorkWindow();
    FreshBoxes(cur);
    LoadedScan loaded = LoadEntry(name, s.folders, status, &ahead);
    // An unreadable file is said in the panel of the next scan shown (and
    // on the last screen) as well as on standard error: a person who started
    // the program from a menu sees no terminal. No pause: a folder of many
    // such files passes at once.
    if (loaded.outcome == LoadOutcome::Unreadable) {
        s.PassedOver.push_back(platform::Printable(name) + ": " + loaded.why);
        ++s.UnreadableCount;
    }
    // An entry that gives no scan leaves no name behind for the extraction.
    cur.Scan = std::move(loaded.Scan);
    cur.ScanFile = cur.Scan ? loaded.ScanFile : std::string();
    cur.ScanBase = cur.Scan ? loaded.ScanBase : std::string();
    cur.ScanIdentity = cur.Scan ? loaded.identity : platform::FileIdentity();
    cur.ScanMetadata = std::move(loaded.metadata);
    cur.ReviewReason.clear();
    cur.RecordSearch.reset();
    cur.RecordStraighten.reset();
    cur.Page = 1, cur.Pages = cur.Scan ? std::max(1, cur.ScanMetadata.pages) : 1;
    cur.PageBoxes.clear(), cur.PageSizes.clear();
    // A scan taken back comes with the boxes it was cut with (a file of
    // several pages is searched again from its first).
    if (cur.Scan && !s.restoreFor.empty() && s.restoreFor == cur.ScanFile && cur.Pages == 1) {
        cur.Regions = s.lastFiling.regions;
        cur.BoxesGiven = true;
    }
    s.restoreFor.clear();
    ScanRecord record;
    if (KeptRecord(s, &record)) {
        cur.ReviewReason = record.reason;
        if (!cur.BoxesGiven) TakeRecordedBoxes(cur, record);
    }
    if (loaded.outcome == LoadOutcome::EndOfListing) s.QuitFlag = 1, s.ListingEnded = true;
}

// F1 or ? opens the help over the scan; the next key closes it and does
// nothing else. True while the help is shown, and in the frame that closes
// it: the commands wait.
bool HelpKeys(Session& s) {
    const bool asked = platform::KeyDown(kKeyF1) || (platform::KeyDown(kKeySlash) && platform::KeyDown(kKeyShift));
    if (s.HelpState == 0) {
        if (!asked) s.HelpLatch = 0;
        if (!asked || s.HelpLatch) return false;
        s.HelpState = 1;
        return true;
    }
    if (s.HelpState == 1) {
        if (!platform::AnyKeyDown()) s.HelpState = 2;
        return true;
    }
    if (platform::AnyKeyDown()) {
        s.HelpState = 0;
        // The closing key acts no further while it is held.
        s.HelpLatch = 1, s.ClickLatch = 1, s.UndoLatch = 1;
        s.QuitLatch = platform::KeyDown(kKeyEsc) || platform::KeyDown(kKeyF4);
    }
    return true;
}

// Command 1: a left press in the Crop zone asks for the extraction of step 9.
void CropPress(Session& s) {
    if (PointerInCropZone() && platform::ButtonDown(kButtonLeft) && s.ClickLatch == 0) {
        s.ClickLatch = 1;
        s.CropRequested = 1;
    }
}

// Commands 2 and 3: turn the box under the pointer, or grow one there.
void LeftButton(Session& s, platform::StatusReport& status) {
    if (!platform::ButtonDown(kButtonLeft) || s.UnsetFlag) return;
    if (s.HoverSlot >= 0 && s.ClickLatch == 0) {
        s.ClickLatch = 1;
        s.PickedSlot = s.HoverSlot;
        RememberBoxes(s.current, s.current.Regions);
        s.current.Regions.TurnRegion(s.HoverSlot);
    }
    // A pointer left of or above the window (reported only while a button is
    // held) maps to a point off the scan, and growing from there would read
    // outside it; only points on the scan and the "beyond the preview" point
    // are grown from.
    const bool onScan = s.PointerScanX >= 0 && s.PointerScanY >= 0;
    const bool beyond = s.PointerScanX == BeyondPreview && s.PointerScanY == BeyondPreview;
    if (s.HoverSlot == -1 && s.ClickLatch == 0 && (onScan || beyond)) {
        const RegionTable before = s.current.Regions;
        FindPhotoAt(*s.current.Scan, s.CurrentBackground(), s.PointerScanX, s.PointerScanY, s.current.Regions,
                    status);
        // Only a box that was stored is a change to undo.
        if (s.current.Regions.UsedCount() != before.UsedCount()) RememberBoxes(s.current, before);
        s.ClickLatch = 1;
    }
}

// Commands 4 and 5: pick the background colour, or remove the box.
void RightButton(Session& s, platform::StatusReport& status) {
    if (!platform::ButtonDown(kButtonRight)) return;
    const platform::PixelBuffer& scan = *s.current.Scan;
    if (s.HoverSlot < 0 && s.PickedSlot < 0 && s.ClickLatch == 0 && s.PointerScanX > 0 && s.PointerScanY > 0 &&
        s.PointerScanX < scan.width && s.PointerScanY < scan.height) {
        const uint32_t argb = platform::ReadArgb(scan, s.PointerScanX, s.PointerScanY);
        s.BackgroundR = int((argb >> 16) & 0xFF);
        s.BackgroundG = int((argb >> 8) & 0xFF);
        s.BackgroundB = int(argb & 0xFF);
        SearchScan(s, status);
    }
    if (s.HoverSlot >= 0 && s.ClickLatch == 0) {
        s.ClickLatch = 1;
        RememberBoxes(s.current, s.current.Regions);
        s.current.Regions.FreeRegion(s.HoverSlot);
        s.PickedSlot = -1;
    }
}

// Command 6: the latch frees only when every action input is up.
void LatchRelease(Session& s) {
    if (platform::ButtonDown(kButtonLeft)) return;
    if (platform::ButtonDown(kButtonRight)) return;
    if (platform::KeyDown(kKeyS)) return;
    if (platform::KeyDown(kKeySpace)) return;
    s.ClickLatch = 0;
}

// A page of the file shown cannot be read (or the file changed since its
// first page was): said as a failure, the file stays in Input/, and the
// next frame takes the next entry.
void PageUnreadable(Session& s, platform::StatusReport& status, int page, const std::string& why) {
    ScanState& cur = s.current;
    const std::string what = "page " + platform::Decimal(page) + " cannot be read: " + why;
    platform::ReportFailure(s.folders.input + cur.ScanFile, what);
    ++s.Failures;
    status.PlainText();
    status.Screen(FailureTextX, FailureTextY, "Photos not written: " + what,
                  platform::Printable(cur.ScanFile) + " stays in Input/");
    status.Pause(FailureShownMs);
    cur.ScanFile.clear();
}

// S on a page of a file of several that is not its last: the page's boxes
// are kept and the next page is shown in its place, to be boxed as a scan of
// its own. A page that cannot be read (or a file changed since its first
// page was read) leaves the file in Input/, said as a failure.
void NextPage(Session& s, platform::StatusReport& status, std::vector<PhotoBox> boxes) {
    ScanState& cur = s.current;
    cur.PageBoxes.push_back(std::move(boxes));
    cur.PageSizes.push_back({cur.Scan->width, cur.Scan->height});
    cur.Preview.reset();
    cur.Scan.reset();
    std::string why;
    platform::ImageMetadata meta;
    platform::PixelBufferPtr page = ReadPageOf(s.folders.input + cur.ScanFile, ScanKindOf(cur.ScanFile),
                                               cur.ScanIdentity, cur.Page + 1, &meta, &why);
    if (!page) return PageUnreadable(s, status, cur.Page + 1, why);
    cur.Scan = std::move(page);
    cur.ScanMetadata = std::move(meta);
    ++cur.Page;
    FreshBoxes(cur);
    ScanRecord record;
    if (KeptRecord(s, &record)) TakeRecordedBoxes(cur, record);
    if (!s.BackgroundUnset() && !cur.BoxesGiven) SearchScan(s, status);
}

// Command 7. Without a scan loaded (an entry that gave none, or the end of
// the listing) there is nothing to cut or file; the press is still latched,
// so that a key held through such frames does not cut the next scan unseen.
void ExtractCommand(Session& s, platform::StatusReport& status) {
    const bool key = platform::KeyDown(kKeyS) || platform::KeyDown(kKeySpace);
    if (!((key && s.ClickLatch == 0) || s.CropRequested == 1)) return;
    s.ClickLatch = 1;
    ScanState& cur = s.current;
    if (!cur.Scan) return;
    std::vector<PhotoBox> boxes;
    for (const Box& b : cur.Regions.UsedBoxes()) boxes.push_back(PhotoBox{b.left, b.top, b.right, b.bottom, b.orientation});
    // No boxes (the colour not picked yet, or every box removed): the panel
    // asks, and only a second press files the scan without photos.
    if (boxes.empty() && !cur.FileEmptyAsked) {
        cur.FileEmptyAsked = true;
        return;
    }
    if (cur.Page < cur.Pages) return NextPage(s, status, std::move(boxes));
    ExtractOptions options = s.extract;
    options.straighten = s.Straightening();
    const Background colour = s.CurrentBackground();
    options.background[0] = colour.r, options.background[1] = colour.g, options.background[2] = colour.b;
    std::vector<std::vector<PhotoBox>> pages = cur.PageBoxes;
    std::vector<std::array<int, 2>> sizes = cur.PageSizes;
    pages.push_back(boxes);
    sizes.push_back({cur.Scan->width, cur.Scan->height});
    ScanSource source{cur.ScanFile, cur.ScanBase, cur.ScanIdentity, cur.ScanMetadata};
    if (cur.Pages > 1) {
        // The last page's S writes every page's photos, a page in memory at
        // a time from the first, and files the file once.
        const std::string path = s.folders.input + cur.ScanFile;
        const ScanKind kind = ScanKindOf(cur.ScanFile);
        const platform::FileIdentity identity = cur.ScanIdentity;
        auto read = [path, kind, identity](int page, platform::ImageMetadata* meta, std::string* why) {
            return ReadPageOf(path, kind, identity, page, meta, why);
        };
        cur.Preview.reset();
        cur.Scan.reset();
        std::string why;
        cur.Scan = read(1, &source.metadata, &why);
        if (!cur.Scan) return PageUnreadable(s, status, 1, why);
        source.page = 1;
        for (int page = 2; page <= cur.Pages; ++page) {
            LaterPage later;
            later.page = page;
            later.boxes = pages[size_t(page) - 1];
            later.read = [read, page](platform::ImageMetadata* meta, std::string* why) { return read(page, meta, why); };
            source.laterPages.push_back(std::move(later));
        }
    }
    SettleEarlierAttempts(s, cur.ScanFile);
    // With a report beside the folders, the scan's record says "done" before
    // the scan leaves Input/, and says again what it said if the filing fails.
    const std::string report = ReportFolderOf(s.folders);
    ScanRecord before;
    const bool hadRecord = !report.empty() && ReadRecord(report, cur.ScanFile, &before);
    bool recorded = false;
    auto beforeRemoval = [&](const ExtractionResult& filed) {
        if (report.empty()) return true;
        WriteRecordAndReport(report, WorkFolderOf(s.folders), DoneRecord(s, report, cur.ScanFile, sizes, pages, filed));
        recorded = true;
        return true;
    };
    const RegionTable regionsCut = cur.Regions;
    const std::string fileCut = cur.ScanFile, baseCut = cur.ScanBase;
    const ExtractionResult result =
        ExtractPhotos(std::move(cur.Scan), pages.front(), source, s.folders, status, options, beforeRemoval);
    cur.Preview.reset();
    s.PassedOver.clear();  // said while this scan was shown
    s.lastFiling.valid = result.filed;
    if (result.filed) {
        // Kept so that Ctrl+Z on the next scan, before it is touched, can
        // take this filing back.
        LastFiling& last = s.lastFiling;
        last.filed = FiledScan{fileCut, baseCut, 0, result.usedName, platform::IdentityOf(result.usedName), result.written, {}};
        for (const std::string& photo : result.written) last.filed.photoIds.push_back(platform::IdentityOf(photo));
        last.regions = cur.Pages == 1 ? regionsCut : RegionTable();
        last.background[0] = s.BackgroundR, last.background[1] = s.BackgroundG, last.background[2] = s.BackgroundB;
        last.report = recorded ? report : std::string();
        last.hadRecord = hadRecord, last.before = before;
        ++s.ScansFiled;
    }
    s.PhotosWritten += int(result.written.size());
    if (recorded && !result.filed) {
        if (hadRecord) WriteRecordAndReport(report, WorkFolderOf(s.folders), before);
        else platform::RemoveFile(RecordPath(report, cur.ScanFile), nullptr);
    }
    // A failure is shown, not only written to standard error, and makes the
    // run end with status 1; the scan stays in Input/.
    if (!result.failure.empty()) {
        ++s.Failures;
        status.PlainText();
        status.Screen(FailureTextX, FailureTextY, result.failure, platform::Printable(cur.ScanFile) + " stays in Input/");
        status.Pause(FailureShownMs);
    }
}

// Ctrl+Z on a scan not yet touched, right after the one before it was
// filed: that filing is taken back (its photos removed, the scan returned to
// Input/ and its record to what it said), and it is shown again with its
// boxes; the scan that was shown comes after it.
void TakeBackLastFiling(Session& s, platform::StatusReport& status) {
    LastFiling& last = s.lastFiling;
    ScanState& cur = s.current;
    // A later page of a file shown: its earlier pages' S touched it.
    const bool touched = !cur.Undo.empty() || !cur.Redo.empty() || last.background[0] != s.BackgroundR || last.background[1] != s.BackgroundG ||
                         last.background[2] != s.BackgroundB || cur.Page > 1;
    if (!last.valid || touched || !cur.Scan) return;
    last.valid = false;
    std::string why;
    if (!TakeBackFiling(s.folders, last.filed, &why)) {
        ++s.Failures;
        status.PlainText();
        status.Screen(FailureTextX, FailureTextY, "The last scan cannot be taken back: " + why,
                      platform::Printable(last.filed.scanFile) + " stays filed");
        status.Pause(FailureShownMs);
        return;
    }
    if (!last.report.empty()) {
        if (last.hadRecord) WriteRecordAndReport(last.report, WorkFolderOf(s.folders), last.before);
        else {
            platform::RemoveFile(RecordPath(last.report, last.filed.scanFile), nullptr);
            std::string ignored;
            WriteReport(last.report, WorkFolderOf(s.folders), &ignored);
        }
    }
    --s.ScansFiled;
    s.PhotosWritten -= int(last.filed.photos.size());
    s.ScanIndex -= 2;  // both are counted again as they come back
    s.Requeue.push_front(cur.ScanFile);
    s.Requeue.push_front(last.filed.scanFile);
    s.restoreFor = last.filed.scanFile;
    cur.Preview.reset();
    cur.Scan.reset();
}

}  // namespace

void SearchScan(Session& s, platform::StatusReport& status) {
    ScanState& cur = s.current;
    cur.LeftOver.clear();
    ForgetBoxHistory(cur);  // the search's result is the bottom of the undo stack
    cur.Upright = {};
    if (s.CurrentSearch() == SearchMode::Grid) {
        GridSearch(*cur.Scan, s.CurrentBackground(), cur.Regions, status);
        if (s.extract.upright) JudgeUprightBoxes(cur);
        return;
    }
    const PageModel page = EstimatePage(*cur.Scan, s.CurrentBackground());
    const int dpi = SensibleDpi(cur.Scan->width, cur.Scan->height, cur.ScanMetadata.dpiX, nullptr);
    const SearchOutcome found = FullSearch(*cur.Scan, page, dpi, cur.Regions, status);
    // A sheet that could not be searched is outlined as what the boxes leave out.
    cur.LeftOver = found.leftOver;
    cur.LeftOver.insert(cur.LeftOver.end(), found.unsearched.begin(), found.unsearched.end());
    if (s.extract.upright) JudgeUprightBoxes(cur);
}

void OpenWorkWindow() { platform::OpenWindow(WindowWidth, WindowHeight, 0, 60, 0); }

void StartUp(Session& s) {
    if (!platform::OpenWindow(WindowWidth, WindowHeight, 0, 60, 0))
        platform::ReportFailure("window", "cannot be opened; nothing will be shown");
    s.current.Regions = RegionTable();
    // Leftovers of a run that was killed while writing; a living writer's
    // files are locked and stay.
    for (const std::string& folder : {s.folders.output, s.folders.used})
        for (const std::string& removed : platform::RemoveStaleTemporaries(folder))
            platform::ReportFailure(removed, "removed: an unfinished file left by an earlier run");
    // The report's too, when this folder has one the window keeps.
    if (const std::string report = ReportFolderOf(s.folders); !report.empty()) RemoveUnfinishedReportFiles(report);
    SettleEarlierAttempts(s);
    s.InputListing = std::make_unique<platform::Listing>(s.folders.input);
    if (!s.InputListing->Opened()) platform::ReportFailure(s.folders.input, "folder cannot be listed");
    // The panel's "scan 3 of 40": the scan entries as the listing starts.
    s.ScanCount = CountScanEntries(s.folders.input), s.ScanIndex = 0;
    s.ClickLatch = 0;
    s.QuitFlag = 0;
}

void RunFrame(Session& s) {
    WindowStatus status;
    ScanState& cur = s.current;
    platform::BeginInputFrame();
    platform::Clear();
    s.CropRequested = 0;
    platform::SetColor(255, 255, 255);
    platform::SetAlpha(1);
    DrawLabel(PreviewIndicatorX, PreviewIndicatorY, cur.Preview ? "0" : "1");

    if (!cur.Scan) {
        TakeNextEntry(s, status);
        if (cur.Scan && !s.BackgroundUnset() && !cur.BoxesGiven) SearchScan(s, status);
    }
    if (cur.Scan && !cur.Preview) BuildPreview(cur);
    bool help = false;
    if (cur.Preview) {
        help = HelpKeys(s);
        if (!help) CropPress(s);
        DrawWorkScreen(s);
        if (!help) {
            // With Ctrl the left button draws and moves boxes instead.
            if (EditingWithCtrl(s)) EditCommands(s);
            else LeftButton(s, status);
            RightButton(s, status);
            UndoKeys(s);
            if (s.UndoPastStart) s.UndoPastStart = false, TakeBackLastFiling(s, status);
        }
        DrawBackgroundSwatch(s);
        DrawPanel(s);
        if (s.HelpState != 0) DrawHelp();
        else DrawMagnifier(s);
    }
    // A box drawn since S asked makes the question moot.
    if (cur.Regions.UsedCount() > 0) cur.FileEmptyAsked = false;
    DrawCropLabel();
    LatchRelease(s);
    if (!help) ExtractCommand(s, status);
    platform::PresentImmediate();
    // A folder dropped on the window is opened as the command line opens
    // one; anything else dropped is passed over.
    if (const std::string path = platform::TakeDroppedPath(); !path.empty() && platform::IsFolder(path))
        s.DroppedFolder = path, s.QuitFlag = 1;
    const bool quitKey = platform::KeyDown(kKeyEsc) || platform::KeyDown(kKeyF4);
    if (!quitKey) s.QuitLatch = 0;
    if (quitKey && !help && !s.QuitLatch) s.QuitFlag = 1;
}

void ShutDown(Session& s) {
    WindowStatus status;
    s.current.Preview.reset();
    CleanUp(s.current.Scan, status);
    s.InputListing.reset();
    platform::CloseWindow();
}

// The last screen's second line.
std::string LastScreenLine(const Session& s) {
    if (s.UnreadableCount == 0) return "No scans are left to show.";
    return platform::Decimal(s.UnreadableCount) + (s.UnreadableCount == 1 ? " file" : " files") +
           " could not be read; they stay where they are.";
}

int FrameLoop(const platform::WorkFolders& folders, const ExtractOptions& extract, SearchMode search,
              std::string* dropped) {
    Session session;
    session.folders = folders;
    session.extract = extract;
    session.search = search;
    StartUp(session);
    do {
        const uint64_t start = platform::NowMs();
        RunFrame(session);
        // A shown scan changes only through input: at most 60 frames a
        // second, and none at all while nothing happens (but a redraw now and
        // then). Frames without a scan go on at once to the next entry.
        if (session.current.Preview && session.QuitFlag != 1) platform::WaitForInput(start + kFrameMs, kIdleRedrawMs);
    } while (session.QuitFlag != 1);
    if (session.ListingEnded) {
        // The end of the folder is said, not only reached: what the run did.
        WindowStatus status;
        status.PlainText();
        const auto count = [](int n, const char* one, const char* many) {
            return platform::Decimal(n) + " " + (n == 1 ? one : many);
        };
        status.Screen(FailureTextX, EndTextY,
                      "Finished: " + count(session.ScansFiled, "scan", "scans") + " filed, " +
                          count(session.PhotosWritten, "photo", "photos") + " written",
                      LastScreenLine(session));
        status.Pause(EndShownMs);
    }
    ShutDown(session);
    if (dropped) *dropped = session.DroppedFolder;
    return session.Failures ? 1 : 0;
}
