#include "batch/batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "batch/claims.h"
#include "batch/judge.h"
#include "report/records.h"
#include "intake/intake.h"
#include "output/attempt.h"
#include "platform/codecs.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/status.h"
#include "platform/system.h"
#include "platform/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Progress on standard error: a bar redrawn in place on a terminal, one
// line per scan otherwise. Lines of several workers never mix.
class Progress {
public:
    Progress(int total, bool terminal, bool shown)
        : total_(total), terminal_(terminal), shown_(shown), start_(Clock::now()) {}

    void Finished(const ScanRecord& r) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++finished_;
        if (!shown_) return;
        std::string line;
        if (r.status == "done" || r.status == WouldBeDone) {
            if (!terminal_) line = platform::Printable(r.file) + ": " + r.status + ", " + std::to_string(r.photos.size()) + " photos";
        } else {
            line = platform::Printable(r.file) + ": " + (r.status == "review" ? "kept for review" : r.status) +
                   (r.reason.empty() ? "" : ": " + r.reason);
        }
        std::string out;
        if (terminal_) out += "\r\033[K";
        if (!line.empty()) out += "scancut: " + line + "\n";
        if (terminal_) out += Bar();
        platform::WriteError(out);
    }
    void End() {
        if (terminal_ && shown_) platform::WriteError("\r\033[K");
    }

private:
    std::string Bar() const {
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        const double rate = seconds > 0 ? finished_ / seconds : 0;
        constexpr int width = 30;
        const int filled = total_ ? width * finished_ / total_ : width;
        char text[160];
        const double left = rate > 0 ? (total_ - finished_) / rate : 0;
        std::snprintf(text, sizeof text, "[%s%s] %d/%d  %.2f scans/s  %.0f s left", std::string(size_t(filled), '#').c_str(),
                      std::string(size_t(width - filled), '.').c_str(), finished_, total_, rate, left);
        return text;
    }

    std::mutex mutex_;
    const int total_;
    const bool terminal_, shown_;
    const Clock::time_point start_;
    int finished_ = 0;
};

// Scans read at once stay within a memory budget: a worker waits before
// reading a scan whose pixels would take the run past it (one scan is always
// let through, however large).
class MemoryBudget {
public:
    explicit MemoryBudget(uint64_t bytes) : budget_(bytes) {}
    void Take(uint64_t bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= budget_ || platform::StopRequested(); });
        used_ += bytes;
    }
    void Give(uint64_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            used_ -= std::min(used_, bytes);
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const uint64_t budget_;
    uint64_t used_ = 0;
};

struct Run {
    const BatchOptions& options;
    platform::WorkFolders folders;
    std::string reportDir;
    std::vector<std::string> scans;  // image entries of Input/, in listing order
    std::atomic<size_t> next{0};
    Claims claims;
    Progress progress;
    MemoryBudget memory;
    std::mutex mutex;  // guards summary and passedOver
    BatchSummary summary;
    std::vector<std::string> passedOver;  // claimed by others when their turn came
    bool spareCore = false;  // fewer workers than cores: a scan's photos may be encoded two at a time
    bool readAhead = false;  // fewer workers than cores: the next scan read while this one is worked on
};

// A claimed scan, read.
struct Taken {
    std::string name;
    platform::PixelBufferPtr scan;
    std::string why;
    platform::FileIdentity identity;
    platform::ImageMetadata metadata;
    uint64_t memory = 0;  // taken from the budget for it
};

void Count(Run& run, const ScanRecord& record) {
    std::lock_guard<std::mutex> lock(run.mutex);
    BatchSummary& s = run.summary;
    if (record.status == "done" || record.status == WouldBeDone) ++s.done, s.photos += int(record.photos.size());
    else if (record.status == "review") ++s.review;
    else if (record.status == "unreadable") ++s.unreadable;
    else ++s.failed;
}

// A page's boxes, doubts and notes into its file's record (page 0: a file
// of one page; a later page's reasons say which page they are about).
void AddPage(ScanRecord& record, const ScanVerdict& verdict, int page) {
    const std::string on = page > 1 ? "page " + std::to_string(page) + ": " : "";
    // Found boxes keep orientation 1, as the interactive program's search
    // leaves them, unless they were judged upright in another turn.
    for (size_t i = 0; i < verdict.boxes.size(); ++i) {
        record.photos.push_back(BoxRecord(verdict.boxes[i], page));
        if (i < verdict.upright.size()) {
            record.photos.back().upright = verdict.upright[i].cue;
            record.photos.back().uprightConfidence = verdict.upright[i].confidence;
        }
    }
    for (const Concern& c : verdict.concerns) {
        ConcernRecord k;
        k.reason = on + c.reason;
        for (int i = 0; i < 4; ++i) k.place[i] = c.place[i];
        k.page = page;
        record.concerns.push_back(k);
    }
    for (const std::string& note : verdict.notes) record.notes.push_back(on + note);
}

// A later page's size and picture (its boxes and places drawn), for its
// file's record.
ScanRecord::PageView PageViewOf(const std::string& reportDir, const platform::PixelBuffer& pixels,
                                const ScanVerdict& verdict, const std::string& name, int page, unsigned mode) {
    ScanRecord::PageView view;
    view.size[0] = pixels.width, view.size[1] = pixels.height;
    ScanRecord alone;
    AddPage(alone, verdict, page);
    // Keyed by a name no file can have: the scan's name and its page.
    view.thumbnail = WriteThumbnail(reportDir, pixels, alone.photos, name + "/page " + std::to_string(page),
                                    alone.concerns, mode);
    return view;
}

// One scan from claim to record. The record is written whatever happened;
// for a scan done, before the scan leaves Input/.
void ProcessScan(Run& run, Taken taken) {
    const BatchOptions& o = run.options;
    const std::string& name = taken.name;
    ScanRecord record;
    record.file = name;
    const ScanKind kind = ScanKindOf(name);
    std::string& why = taken.why;
    platform::FileIdentity& identity = taken.identity;
    platform::ImageMetadata& metadata = taken.metadata;
    platform::PixelBufferPtr scan = std::move(taken.scan);
    bool recorded = false;
    // Another process took the claim over while this one was held up (a
    // stopped process, a lease too short): the scan is its now.
    bool dropped = false;
    // The judgement's working memory grows with the scan; running out of it
    // fails this scan for a later run, as running out while reading does.
    ScanVerdict verdict;
    if (scan) {
        try {
            verdict = JudgeReadScan(*scan, metadata, o);
        } catch (const std::bad_alloc&) {
            scan.reset();
            why = "out of memory";
        }
    }
    // The pages after the first of a file of several: each judged as a scan
    // of its own, read in turn beside the first and let go once its boxes,
    // doubts and picture are taken; the file is done only when every page is.
    const int pages = scan && metadata.pages > 1 ? metadata.pages : 0;
    std::vector<ScanVerdict> later;
    std::vector<ScanRecord::PageView> views;
    bool retry = why == "out of memory";  // this run's failure, not the file's
    for (int k = 2; scan && k <= pages; ++k) {
        std::string pageWhy;
        platform::ImageMetadata meta;
        platform::PixelBufferPtr pixels;
        try {
            pixels = ReadPageOf(run.folders.input + name, kind, identity, k, &meta, &pageWhy);
            if (pixels) {
                later.push_back(JudgeReadScan(*pixels, meta, o));
                views.push_back(PageViewOf(run.reportDir, *pixels, later.back(), name, k, identity.mode));
            }
        } catch (const std::bad_alloc&) {
            pixels.reset();
            pageWhy = "out of memory";
        }
        if (!pixels) {
            scan.reset();
            retry = pageWhy == "out of memory" || pageWhy == "the file changed since it was read";
            why = "page " + std::to_string(k) + ": " + pageWhy;
        }
    }
    if (!scan) {
        // No memory is this run's failure, to be tried again; anything else
        // is the file's.
        record.status = retry ? "failed" : "unreadable";
        record.reason = retry ? why + "; it stays in Input/ for the next run" : why;
    } else {
        record.size[0] = scan->width, record.size[1] = scan->height;
        const Background bg = verdict.background;
        record.background[0] = bg.r, record.background[1] = bg.g, record.background[2] = bg.b;
        record.pages = pages;
        AddPage(record, verdict, pages > 1 ? 1 : 0);
        record.search = o.search == SearchMode::Grid ? "grid" : "full";
        record.straighten = o.extract.straighten ? 1 : 0;
        try {
            record.thumbnail = WriteThumbnail(run.reportDir, *scan, record.photos, name, record.concerns, identity.mode);
        } catch (const std::bad_alloc&) {
            record.thumbnail.clear();  // the record goes without its picture
        }
        for (size_t k = 0; k < later.size(); ++k) {
            AddPage(record, later[k], int(k) + 2);
            record.laterPages.push_back(views[k]);
        }
        record.reason.clear();
        for (const ConcernRecord& c : record.concerns) record.reason += (record.reason.empty() ? "" : "; ") + c.reason;
        record.status = record.reason.empty() ? "done" : "review";
        const std::string base = ScanBaseOf(name, kind);
        if (record.status == "done" && o.dryRun) {
            // Nothing is written or moved: the record says what would be.
            record.status = WouldBeDone;
            int number = 0, page = -1;  // numbered within each page
            for (PhotoRecord& p : record.photos) {
                number = p.page == page ? number + 1 : 1, page = p.page;
                p.file = RelativeTo(PhotoFileName(PageBase(base, p.page), number, PhotoFormatFor(o.extract.format, name),
                                                  run.folders.output),
                                    o.folder);
            }
        } else if (record.status == "done") {
            platform::QuietStatus status;
            ExtractOptions extract = o.extract;
            extract.background[0] = bg.r, extract.background[1] = bg.g, extract.background[2] = bg.b;
            extract.encodeAhead = extract.encodeAhead && run.spareCore;
            // The record is on disk before the scan leaves Input/: a crash
            // anywhere leaves either no filing or a record.
            auto beforeRemoval = [&](const ExtractionResult& filed) {
                if (!run.claims.Held(name)) return !(dropped = true);
                ScanRecord done = record;
                AddOutcome(done, filed, o.folder, o.extract.lossless);
                std::string reason;
                recorded = WriteRecord(run.reportDir, done, &reason);
                if (!recorded) platform::ReportFailure(RecordPath(run.reportDir, name), "not written: " + reason);
                return recorded;
            };
            ScanSource source{name, base, identity, metadata};
            if (pages > 1) source.page = 1;
            for (size_t k = 0; k < later.size(); ++k) {
                LaterPage page;
                page.page = int(k) + 2;
                page.boxes = later[k].boxes;
                const Background& colour = later[k].background;
                page.background[0] = colour.r, page.background[1] = colour.g, page.background[2] = colour.b;
                page.read = [&run, &name, &identity, kind, p = page.page](platform::ImageMetadata* meta, std::string* why) {
                    return ReadPageOf(run.folders.input + name, kind, identity, p, meta, why);
                };
                source.laterPages.push_back(std::move(page));
            }
            const ExtractionResult result = ExtractPhotos(std::move(scan), verdict.boxes, source, run.folders, status,
                                                          extract, beforeRemoval, [&] { return run.claims.Held(name); });
            dropped = dropped || result.claimLost;
            if (result.photosFailed || !result.filed) {
                record.status = "failed";
                record.reason = result.photosFailed ? "not every photo could be written; the scan stays in Input/"
                                                    : "the scan could not be filed; its photos were removed and it stays in Input/";
                recorded = false;
            }
            AddOutcome(record, result, o.folder, o.extract.lossless);
        }
    }
    if (!o.dryRun && !recorded && (dropped || !run.claims.Held(name))) {
        platform::ReportFailure(name, "left to the process that took its claim over");
        std::lock_guard<std::mutex> lock(run.mutex);
        ++run.summary.skipped;
        return;
    }
    // A scan that has left Input/ done keeps its record: what went wrong
    // here (another process finished it meanwhile) does not undo that.
    ScanRecord before;
    if (!recorded && record.status != "done" && !platform::IdentityOf(run.folders.input + name).known &&
        ReadRecord(run.reportDir, name, &before) && before.status == "done") {
        Count(run, before);
        return;
    }
    std::string reason;
    if (!recorded && !WriteRecord(run.reportDir, record, &reason)) {
        // A scan whose record is not on disk has not been dealt with.
        platform::ReportFailure(RecordPath(run.reportDir, name), "not written: " + reason);
        record.status = "failed";
    }
    Count(run, record);
    run.progress.Finished(record);
}

// What came of trying to take one scan.
enum class Take { Taken, Busy, Passed };

// Claims `name` and reads it. Busy: another process holds it. Passed: it
// cannot be claimed (counted as failed), or another process has finished it
// (counted as skipped).
Take ClaimAndRead(Run& run, const std::string& name, Taken* taken) {
    std::string why;
    const Claims::Result claim = run.options.dryRun ? Claims::Result::Claimed : run.claims.Claim(name, &why);
    if (claim == Claims::Result::Busy) return Take::Busy;
    if (claim == Claims::Result::Failed) {
        platform::ReportFailure(name, "cannot be claimed: " + why);
        std::lock_guard<std::mutex> lock(run.mutex);
        ++run.summary.failed;
        return Take::Passed;
    }
    // An earlier attempt at it that a crash interrupted is settled first.
    if (!run.options.dryRun) RecordFinished(run.reportDir, run.options.folder, SettleAttempts(run.folders, name));
    // Another process may have finished it between our listing and our
    // claim (its record tells); a scan that vanished otherwise is recorded
    // as unreadable.
    const bool gone = !platform::IdentityOf(run.folders.input + name).known;
    if (gone && platform::IdentityOf(RecordPath(run.reportDir, name)).known) {
        {
            std::lock_guard<std::mutex> lock(run.mutex);
            ++run.summary.skipped;
        }
        if (!run.options.dryRun) run.claims.Release(name);
        return Take::Passed;
    }
    taken->name = name;
    // The scan, its photos and the encoders' rows: about twice its pixels.
    taken->memory = 2 * platform::DecodedBytes(run.folders.input + name);
    run.memory.Take(taken->memory);
    taken->scan = ReadScanFile(run.folders.input + name, ScanKindOf(name), &taken->why, &taken->identity,
                               &taken->metadata);
    return Take::Taken;
}

// The scan in hand worked on, then let go.
void Finish(Run& run, Taken taken) {
    const std::string name = taken.name;
    const uint64_t memory = taken.memory;
    ProcessScan(run, std::move(taken));
    run.memory.Give(memory);
    if (!run.options.dryRun) run.claims.Release(name);
}

// Claims the next scan of the listing that can be had and reads it. False
// when the listing is done or a stop was asked for.
bool TakeNext(Run& run, Taken* taken) {
    for (;;) {
        if (platform::StopRequested()) return false;
        const size_t k = run.next.fetch_add(1);
        if (k >= run.scans.size()) return false;
        const std::string& name = run.scans[k];
        const Take take = ClaimAndRead(run, name, taken);
        if (take == Take::Taken) return true;
        if (take == Take::Busy) {
            std::lock_guard<std::mutex> lock(run.mutex);
            ++run.summary.skipped;
            run.passedOver.push_back(name);
        }
    }
}

// With a core to spare, the next scan is claimed and read while this one is
// judged and written (two scans in memory); a stop lets the scan in hand
// finish and gives the one read ahead back untouched.
void Worker(Run& run) {
    Taken current;
    if (!TakeNext(run, &current)) return;
    for (;;) {
        Taken next;
        bool haveNext = false;
        std::thread ahead;
        if (run.readAhead) ahead = std::thread([&] { haveNext = TakeNext(run, &next); });
        Finish(run, std::move(current));
        if (ahead.joinable()) ahead.join();
        else haveNext = TakeNext(run, &next);
        if (!haveNext) return;
        if (platform::StopRequested()) {
            next.scan.reset();
            run.memory.Give(next.memory);
            if (!run.options.dryRun) run.claims.Release(next.name);
            return;
        }
        current = std::move(next);
    }
}

// The scans passed over because another process held them: each is waited
// for until it is finished (gone from Input/, or recorded since this run
// began) or its claim expires, when it is taken over and done here. What is
// still claimed after a lease period is left to the others and counted.
void FinishPassedOver(Run& run, double secondsRunning) {
    std::vector<std::string> pending;
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        pending.swap(run.passedOver);
    }
    const uint64_t deadline = platform::NowMs() + uint64_t(run.options.lease * 1000) + 1000;
    while (!pending.empty() && !platform::StopRequested()) {
        std::vector<std::string> still;
        for (const std::string& name : pending) {
            // Recorded since this run began (the clocks of the hosts sharing
            // the folder agree, as the leases need anyway).
            const platform::FileIdentity record = platform::IdentityOf(RecordPath(run.reportDir, name));
            const bool recorded = record.known && platform::SecondsSinceModified(record) <= secondsRunning + 1.0;
            if (!platform::IdentityOf(run.folders.input + name).known || recorded) continue;  // finished by another
            Taken taken;
            const Take take = ClaimAndRead(run, name, &taken);
            if (take == Take::Busy) {
                still.push_back(name);
                continue;
            }
            // Counted as passed over when it was; now it is counted for what it is.
            {
                std::lock_guard<std::mutex> lock(run.mutex);
                --run.summary.skipped;
            }
            if (take == Take::Taken) Finish(run, std::move(taken));
        }
        pending.swap(still);
        if (pending.empty() || platform::NowMs() > deadline) break;
        platform::SleepMs(500);
    }
    std::lock_guard<std::mutex> lock(run.mutex);
    run.summary.leftToOthers = int(pending.size());
}

// Touches the run's claims while it works.
class ClaimKeeper {
public:
    explicit ClaimKeeper(Claims& claims) : claims_(claims), thread_([this] { Keep(); }) {}
    ~ClaimKeeper() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void Keep() {
        const auto every = std::chrono::milliseconds(int64_t(std::clamp(claims_.Lease() / 6, 0.2, 5.0) * 1000));
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, every, [&] { return stop_; })) claims_.Refresh();
    }
    Claims& claims_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;  // last: runs Keep
};

}  // namespace

ScanVerdict JudgeReadScan(const platform::PixelBuffer& scan, const platform::ImageMetadata& metadata,
                          const BatchOptions& o) {
    BackgroundEstimate estimate{o.background, 1.0};
    if (o.autoBackground) estimate = EstimateBackground(scan);
    VerdictInput in;
    in.background = estimate.colour;
    in.estimated = o.autoBackground;
    in.uniformity = estimate.uniformity;
    in.search = o.search;
    in.dpi = metadata.dpiX;
    in.damagedFromRow = metadata.damagedFromRow;
    in.straighten = o.extract.straighten;
    ScanVerdict v = JudgeScan(scan, in);
    // Each photo's top from what it shows: the box's turn where one wins
    // clearly, else as laid.
    if (o.extract.upright)
        for (PhotoBox& b : v.boxes) {
            v.upright.push_back(JudgeUpright(scan, b.left, b.top, b.right, b.bottom));
            if (v.upright.back().sure) b.orientation = v.upright.back().orientation;
        }
    // What reading did to the stored picture, for the report.
    if (metadata.orientation != 1)
        v.notes.push_back("stored turned (EXIF orientation " + std::to_string(metadata.orientation) + "): read upright");
    if (!metadata.colour.empty()) v.notes.push_back(metadata.colour);
    return v;
}

BatchSummary RunBatch(const BatchOptions& options) {
    const auto start = Clock::now();
    const std::string reportDir = options.reportDir.empty() ? options.folder + "/Report" : options.reportDir;
    BatchSummary failed;
    if (!PrepareReportFolder(reportDir, &failed.setupFailure)) return failed;
    // Claims live with the work, not with a report: every process on this
    // folder sees them, whatever its --report.
    const std::string claimsDir = ClaimsFolder(options.folder);
    if (!options.dryRun) {
        for (const std::string& f : {options.folder + "/.scancut", claimsDir})
            if (!platform::MakeFolder(f, &failed.setupFailure)) {
                failed.setupFailure = f + ": " + failed.setupFailure;
                return failed;
            }
        for (const std::string& removed : platform::RemoveStaleTemporaries(claimsDir))
            platform::ReportFailure(removed, "removed: an unfinished file left by an earlier run");
    }

    const platform::WorkFolders folders = BatchFolders(options);
    std::vector<std::string> scans;
    platform::Listing listing(folders.input);
    if (!listing.Opened()) platform::ReportFailure(folders.input, "folder cannot be listed");
    // Files that are not scans are named once, by the first shard only.
    std::vector<std::string> notScans;
    const bool first = options.shardCount <= 0 || options.shardIndex == 1;
    for (std::string name = listing.Next(); !name.empty(); name = listing.Next()) {
        if (ScanKindOf(name) == ScanKind::None) {
            if (first && name[0] != '.' && platform::IsRegularFile(folders.input + name)) notScans.push_back(name);
            continue;
        }
        if (options.shardCount <= 0 || ShardOf(name, options.shardCount) == options.shardIndex) scans.push_back(name);
    }
    std::sort(notScans.begin(), notScans.end());
    if (options.progress)
        for (const std::string& name : notScans) platform::WriteError("scancut: " + name + ": not a scan this program reads\n");

    const uint64_t budget = options.memoryBudget ? options.memoryBudget : platform::PhysicalMemory() / 2;
    Run run{options, folders, reportDir, scans, {}, Claims(claimsDir, options.lease),
            Progress(int(scans.size()), platform::ErrorIsTerminal(), options.progress),
            MemoryBudget(budget ? budget : uint64_t(1) << 31), {}, {}, {}};
    run.summary.total = int(scans.size());
    run.summary.notScans = int(notScans.size());
    if (!options.dryRun) {
        // A folder laid out by hand may lack them: made, as the window does.
        for (const std::string& folder : {folders.output, folders.used})
            if (!platform::MakeFolder(folder, &run.summary.setupFailure)) {
                run.summary.setupFailure = folder + ": " + run.summary.setupFailure;
                return run.summary;
            }
        for (const std::string& folder : {folders.output, folders.used})
            for (const std::string& removed : platform::RemoveStaleTemporaries(folder))
                platform::ReportFailure(removed, "removed: an unfinished file left by an earlier run");
        // Attempts a crash interrupted whose scans have left Input/; the
        // others are settled when their scans are claimed.
        RecordFinished(reportDir, options.folder, SettleAttempts(folders, "", true));
    }
    // More workers than cores would only hold more scans in memory.
    if (options.jobs > platform::CoreCount() && options.progress)
        platform::WriteError("scancut: " + std::to_string(platform::CoreCount()) + " workers, one per core (--jobs " +
                             std::to_string(options.jobs) + ")\n");
    const int jobs = std::max(1, std::min({options.jobs, int(scans.size()), platform::CoreCount()}));
    run.spareCore = jobs < platform::CoreCount();
    run.readAhead = run.spareCore && options.readAhead;
    {
        std::unique_ptr<ClaimKeeper> keeper;
        if (!options.dryRun) keeper = std::make_unique<ClaimKeeper>(run.claims);
        std::vector<std::thread> workers;
        for (int k = 1; k < jobs; ++k) workers.emplace_back([&run] { Worker(run); });
        Worker(run);
        for (std::thread& t : workers) t.join();
        if (!options.dryRun) FinishPassedOver(run, std::chrono::duration<double>(Clock::now() - start).count());
        if (!options.dryRun) run.claims.Sweep();
    }
    run.progress.End();

    std::string why;
    BatchSummary summary = run.summary;
    if (!WriteReport(reportDir, options.folder, &why, options.dryRun, notScans)) {
        platform::ReportFailure(reportDir, "report not written: " + why);
        summary.reportFailure = why;
    }
    summary.stopped = platform::StopRequested();
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    char line[320];
    std::string others =
        summary.leftToOthers ? ", " + std::to_string(summary.leftToOthers) + " left to other processes" : "";
    if (summary.notScans) others += ", " + std::to_string(summary.notScans) + " not scans";
    if (options.dryRun)
        std::snprintf(line, sizeof line,
                      "scancut: dry run: %d would be done, %d kept for review, %d unreadable, %d failed%s, would write %d "
                      "photos, %.1f s%s\n",
                      summary.done, summary.review, summary.unreadable, summary.failed, others.c_str(), summary.photos, summary.seconds,
                      summary.stopped ? " (stopped)" : "");
    else
        std::snprintf(line, sizeof line,
                      "scancut: %d done, %d kept for review, %d unreadable, %d failed%s, %d photos written, %.1f s%s\n",
                      summary.done, summary.review, summary.unreadable, summary.failed, others.c_str(), summary.photos,
                      summary.seconds, summary.stopped ? " (stopped)" : "");
    if (options.progress) platform::WriteError(line);
    return summary;
}

int ShardOf(const std::string& name, int count) {
    if (count <= 1) return 1;
    return int(std::strtoull(platform::NameKey(name).c_str(), nullptr, 16) % uint64_t(count)) + 1;
}

bool ShardFromEnvironment(int count, int* index, int* total, std::string* why) {
    auto number = [](const char* name, long long* value) {
        const char* text = std::getenv(name);
        if (!text || !*text) return false;
        char* end = nullptr;
        *value = std::strtoll(text, &end, 10);
        return *end == '\0';
    };
    long long id = 0, low = 0, step = 1, n = 0;
    if (count > 0 && number("JOB_COMPLETION_INDEX", &id)) {
        if (id < 0 || id >= count) {
            *why = "JOB_COMPLETION_INDEX " + std::to_string(id) + " is not below " + std::to_string(count);
            return false;
        }
        *index = int(id) + 1, *total = count;
        return true;
    }
    if (number("SLURM_ARRAY_TASK_ID", &id) && number("SLURM_ARRAY_TASK_MIN", &low)) {
        if (!number("SLURM_ARRAY_TASK_STEP", &step) || step < 1) step = 1;
        if (count > 0) n = count;
        else if (!number("SLURM_ARRAY_TASK_COUNT", &n)) n = 0;
        const long long k = (id - low) / step;
        if (n < 1 || id < low || (id - low) % step != 0 || k >= n) {
            *why = "SLURM_ARRAY_TASK_ID " + std::to_string(id) + " does not name one of " + std::to_string(n) + " tasks";
            return false;
        }
        *index = int(k) + 1, *total = int(n);
        return true;
    }
    *why = count > 0 ? "neither JOB_COMPLETION_INDEX nor SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_MIN are set"
                     : "SLURM_ARRAY_TASK_ID, SLURM_ARRAY_TASK_MIN and SLURM_ARRAY_TASK_COUNT are not all set "
                       "(with Kubernetes, give the count: --shard auto/N)";
    return false;
}

platform::WorkFolders BatchFolders(const BatchOptions& options) {
    return options.here ? platform::WorkFolders::Inside(options.folder) : platform::WorkFolders::Under(options.folder);
}

ReportSummary RebuildReport(const std::string& folder, const std::string& reportDir) {
    ReportSummary summary;
    if (!PrepareReportFolder(reportDir, &summary.failure)) return summary;
    if (!WriteReport(reportDir, folder, &summary.failure)) return summary;
    summary.failure.clear();
    summary.records = int(ReadRecords(reportDir).size());
    // A folder worked with --here holds its scans itself.
    platform::Listing listing(platform::IsFolder(folder + "/Input") ? platform::WorkFolders::Under(folder).input : folder);
    for (std::string name = listing.Next(); !name.empty(); name = listing.Next()) {
        ScanRecord r;
        if (ScanKindOf(name) != ScanKind::None && !ReadRecord(reportDir, name, &r)) ++summary.unrecorded;
    }
    return summary;
}

int BatchExitStatus(const BatchSummary& s) {
    if (!s.setupFailure.empty()) return 2;
    if (s.stopped) return 130;
    if (s.failed || !s.reportFailure.empty()) return 1;
    return s.leftToOthers ? 3 : 0;
}
