#include "batch/batch.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "batch/claims.h"
#include "batch/judge.h"
#include "report/records.h"
#include "intake/intake.h"
#include "platform/files.h"
#include "platform/status.h"
#include "platform/system.h"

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
            if (!terminal_) line = r.file + ": " + r.status + ", " + std::to_string(r.photos.size()) + " photos";
        } else {
            line = r.file + ": " + (r.status == "review" ? "kept for review" : r.status) +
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

struct Run {
    const BatchOptions& options;
    platform::WorkFolders folders;
    std::string reportDir;
    std::vector<std::string> scans;  // image entries of Input/, in listing order
    std::atomic<size_t> next{0};
    Claims claims;
    Progress progress;
    std::mutex mutex;  // guards summary
    BatchSummary summary;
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
};

// One scan from claim to record. The record is written whatever happened.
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
    if (!scan) {
        record.status = "unreadable";
        record.reason = why;
    } else {
        record.size[0] = scan->width, record.size[1] = scan->height;
        const ScanVerdict verdict = JudgeReadScan(*scan, metadata, o);
        const Background bg = verdict.background;
        record.background[0] = bg.r, record.background[1] = bg.g, record.background[2] = bg.b;
        // Found boxes keep orientation 1, as the interactive program's search
        // leaves them.
        const std::vector<PhotoBox>& boxes = verdict.boxes;
        for (const PhotoBox& b : boxes) {
            PhotoRecord p;
            p.box[0] = b.left, p.box[1] = b.top, p.box[2] = b.right, p.box[3] = b.bottom;
            p.orientation = b.orientation;
            record.photos.push_back(p);
        }
        for (const Concern& c : verdict.concerns) {
            ConcernRecord k;
            k.reason = c.reason;
            for (int i = 0; i < 4; ++i) k.place[i] = c.place[i];
            record.concerns.push_back(k);
        }
        record.reason = verdict.Reason();
        record.status = record.reason.empty() ? "done" : "review";
        record.thumbnail = WriteThumbnail(run.reportDir, *scan, record.photos, name, record.concerns);
        const std::string base = ScanBaseOf(name, kind);
        if (record.status == "done" && o.dryRun) {
            // Nothing is written or moved: the record says what would be.
            record.status = WouldBeDone;
            for (size_t k = 0; k < record.photos.size(); ++k)
                record.photos[k].file = RelativeTo(PhotoFileName(base, int(k) + 1, o.extract.format, run.folders.output), o.folder);
        } else if (record.status == "done") {
            platform::QuietStatus status;
            ExtractOptions extract = o.extract;
            extract.background[0] = bg.r, extract.background[1] = bg.g, extract.background[2] = bg.b;
            extract.encodeAhead = extract.encodeAhead && run.spareCore;
            const ExtractionResult result = ExtractPhotos(std::move(scan), boxes, ScanSource{name, base, identity, metadata},
                                                          run.folders, status, extract);
            if (result.photosFailed || !result.filed) {
                record.status = "failed";
                record.reason = result.photosFailed ? "not every photo could be written; the scan stays in Input/"
                                                    : "the photos were written but the scan could not be filed";
            }
            for (size_t k = 0; k < record.photos.size(); ++k)
                record.photos[k].file = k < result.written.size() ? RelativeTo(result.written[k], o.folder) : "";
            record.usedName = RelativeTo(result.usedName, o.folder);
            for (size_t k = 0; k < record.photos.size() && k < result.outcomes.size(); ++k) {
                record.photos[k].angle = result.outcomes[k].angle;
                record.photos[k].note = result.outcomes[k].note;
            }
            record.resolutionKept = result.resolutionKept;
            record.profileKept = result.profileKept;
        }
    }
    std::string reason;
    if (!WriteRecord(run.reportDir, record, &reason))
        platform::ReportFailure(RecordPath(run.reportDir, name), "not written: " + reason);
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        BatchSummary& s = run.summary;
        if (record.status == "done" || record.status == WouldBeDone) ++s.done, s.photos += int(record.photos.size());
        else if (record.status == "review") ++s.review;
        else if (record.status == "unreadable") ++s.unreadable;
        else ++s.failed;
    }
    run.progress.Finished(record);
}

// Claims the next scan of the listing that can be had and reads it. False
// when the listing is done or a stop was asked for.
bool TakeNext(Run& run, Taken* taken) {
    for (;;) {
        if (platform::StopRequested()) return false;
        const size_t k = run.next.fetch_add(1);
        if (k >= run.scans.size()) return false;
        const std::string& name = run.scans[k];
        std::string why;
        const Claims::Result claim = run.options.dryRun ? Claims::Result::Claimed : run.claims.Claim(name, &why);
        if (claim == Claims::Result::Busy) {
            std::lock_guard<std::mutex> lock(run.mutex);
            ++run.summary.skipped;
            continue;
        }
        if (claim == Claims::Result::Failed) {
            platform::ReportFailure(name, "cannot be claimed: " + why);
            std::lock_guard<std::mutex> lock(run.mutex);
            ++run.summary.failed;
            continue;
        }
        // Another process may have finished it between our listing and our
        // claim (its record tells); a scan that vanished otherwise is
        // recorded as unreadable.
        const bool gone = !platform::IdentityOf(run.folders.input + name).known;
        if (gone && platform::IdentityOf(RecordPath(run.reportDir, name)).known) {
            {
                std::lock_guard<std::mutex> lock(run.mutex);
                ++run.summary.skipped;
            }
            if (!run.options.dryRun) run.claims.Release(name);
            continue;
        }
        taken->name = name;
        taken->scan = ReadScanFile(run.folders.input + name, ScanKindOf(name), &taken->why, &taken->identity,
                                   &taken->metadata);
        return true;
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
        const std::string name = current.name;
        ProcessScan(run, std::move(current));
        if (!run.options.dryRun) run.claims.Release(name);
        if (ahead.joinable()) ahead.join();
        else haveNext = TakeNext(run, &next);
        if (!haveNext) return;
        if (platform::StopRequested()) {
            if (!run.options.dryRun) run.claims.Release(next.name);
            return;
        }
        current = std::move(next);
    }
}

void MakeFolder(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
}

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
    return JudgeScan(scan, in);
}

BatchSummary RunBatch(const BatchOptions& options) {
    const auto start = Clock::now();
    const std::string reportDir = options.reportDir.empty() ? options.folder + "/Report" : options.reportDir;
    for (const char* sub : {"/scans", "/thumbs", "/claims"}) MakeFolder(reportDir + sub);
    const platform::WorkFolders folders = platform::WorkFolders::Under(options.folder);
    if (!options.dryRun)
        for (const std::string& folder : {folders.output, folders.used})
            for (const std::string& removed : platform::RemoveStaleTemporaries(folder))
                platform::ReportFailure(removed, "removed: an unfinished file left by an earlier run");
    std::vector<std::string> scans;
    platform::Listing listing(folders.input);
    if (!listing.Opened()) platform::ReportFailure(folders.input, "folder cannot be listed");
    for (std::string name = listing.Next(); !name.empty(); name = listing.Next())
        if (ScanKindOf(name) != ScanKind::None) scans.push_back(name);

    Run run{options, folders, reportDir, scans, {}, Claims(reportDir + "/claims"),
            Progress(int(scans.size()), platform::ErrorIsTerminal(), options.progress), {}, {}};
    run.summary.total = int(scans.size());
    const int jobs = std::max(1, std::min(options.jobs, int(scans.size())));
    run.spareCore = jobs < platform::CoreCount();
    run.readAhead = run.spareCore && options.readAhead;
    std::vector<std::thread> workers;
    for (int k = 1; k < jobs; ++k) workers.emplace_back([&run] { Worker(run); });
    Worker(run);
    for (std::thread& t : workers) t.join();
    run.progress.End();

    std::string why;
    if (!WriteReport(reportDir, options.folder, &why, options.dryRun))
        platform::ReportFailure(reportDir, "report not written: " + why);
    BatchSummary summary = run.summary;
    summary.stopped = platform::StopRequested();
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    char line[256];
    if (options.dryRun)
        std::snprintf(line, sizeof line,
                      "scancut: dry run: %d would be done, %d kept for review, %d unreadable, %d failed, would write %d "
                      "photos, %.1f s%s\n",
                      summary.done, summary.review, summary.unreadable, summary.failed, summary.photos, summary.seconds,
                      summary.stopped ? " (stopped)" : "");
    else
        std::snprintf(line, sizeof line,
                      "scancut: %d done, %d kept for review, %d unreadable, %d failed, %d photos written, %.1f s%s\n",
                      summary.done, summary.review, summary.unreadable, summary.failed, summary.photos, summary.seconds,
                      summary.stopped ? " (stopped)" : "");
    if (options.progress) platform::WriteError(line);
    return summary;
}

int BatchExitStatus(const BatchSummary& s) {
    if (s.stopped) return 130;
    return s.failed ? 1 : 0;
}
