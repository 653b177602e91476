// The unattended mode: every scan of a folder's Input/ read, searched (the
// full search unless the grid search is asked for), judged, and either
// written and filed exactly as the interactive program would (done) or left
// in Input/ for a person (review), on several workers at once, with no
// window.
#pragma once

#include <cstdint>
#include <string>

#include "batch/judge.h"
#include "detect/detect.h"
#include "output/output.h"

struct BatchOptions {
    std::string folder = ".";   // holds Input/, Output/ and Used/
    bool here = false;          // the scans lie in `folder` itself, beside Output/ and Used/
    int jobs = 1;               // workers; each holds one scan at a time
    bool autoBackground = true;  // estimate each scan's background, or use `background`
    Background background{238, 236, 230};
    std::string reportDir;      // default: folder/Report
    bool dryRun = false;        // search and report; write and move nothing
    ExtractOptions extract;
    SearchMode search = SearchMode::Full;  // unattended, every part of the page is searched
    bool progress = true;       // progress and summary on standard error
    // With fewer workers than cores, each reads its next scan while it works
    // on the current one (it can be turned off to measure what it gains).
    bool readAhead = true;
    double lease = 60;          // seconds a claim lives untouched (see claims.h)
    // Bytes the scans read at once may take (decoded, with their photos);
    // 0: half of the machine's memory.
    uint64_t memoryBudget = 0;
    // With shardCount > 0, only the scans whose name falls in shard
    // shardIndex (1..shardCount) are worked on and recorded.
    int shardIndex = 0, shardCount = 0;
};

// Where the scans, the photos and the filed scans of a run go.
platform::WorkFolders BatchFolders(const BatchOptions& options);

// The shard (1..count) a scan's name belongs to: the first 16 hex digits of
// the SHA-256 of its bytes as a number, modulo count, plus one. The same on
// every machine and in every run.
int ShardOf(const std::string& name, int count);

// The shard of an array task from its scheduler's environment: Slurm's
// SLURM_ARRAY_TASK_ID, _MIN, _STEP (default 1) and _COUNT, or, with `count`
// given (> 0), Kubernetes' JOB_COMPLETION_INDEX (from 0). False with the
// reason when the environment names no task.
bool ShardFromEnvironment(int count, int* index, int* total, std::string* why);

// The report folder rebuilt from every record, touching no scan.
struct ReportSummary {
    int records = 0;
    int unrecorded = 0;  // scans in Input/ with no record yet
    std::string failure;  // why the report could not be written
};
ReportSummary RebuildReport(const std::string& folder, const std::string& reportDir);

struct BatchSummary {
    int total = 0;  // scans (image entries) in Input/ when the run began
    int done = 0, review = 0, unreadable = 0, failed = 0, skipped = 0;
    int notScans = 0;  // files in Input/ that are not scans this program reads
    int leftToOthers = 0;  // still claimed by another process when this one ended
    std::string setupFailure;  // why nothing could be started (the report folder)
    std::string reportFailure;  // why the report's files could not be written at the end
    int photos = 0;
    bool stopped = false;  // SIGINT or SIGTERM
    double seconds = 0;
};

// The background (estimated or given), the search and the judgement of one
// scan as read, with what its reader said about it.
ScanVerdict JudgeReadScan(const platform::PixelBuffer& scan, const platform::ImageMetadata& metadata,
                          const BatchOptions& options);

// Runs the whole folder. Progress goes to standard error: a bar on a
// terminal, otherwise one line per scan.
BatchSummary RunBatch(const BatchOptions& options);

// 0 when every scan was done or kept for review (unreadable ones included)
// here or by another process, 1 when any write or move failed (or no memory
// could be had), 2 when the report folder cannot be used, 3 when scans are
// still claimed by other processes, 130 when stopped by a signal.
int BatchExitStatus(const BatchSummary& summary);
