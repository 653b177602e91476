// What the unattended mode tells afterwards: one record per scan, written on
// its own as the scan is finished (so that several processes and several
// runs add to one report), and the report built from all records: a JSON
// file and a page with a thumbnail of each scan. The window keeps them true
// for the scans it files.
#pragma once

#include <string>
#include <vector>

#include "output/attempt.h"
#include "output/output.h"
#include "platform/pixels.h"

struct PhotoRecord {
    std::string file;  // as written (or, in a dry run, as it would be), relative to the working folder
    // left, top, right, bottom in scan pixels: left and top the photo's first
    // column and row, right and bottom one past its last
    int box[4] = {0, 0, 0, 0};
    int size[2] = {0, 0};  // the photo's width and height as written (0: not written)
    int lossless = -1;     // with --lossless: 1 cut from the compressed data, 0 written the ordinary way
    int orientation = 1;
    double angle = 0.0;  // degrees clockwise the print was turned to stand straight
    std::string note;    // why it was not straightened, when that was asked for
    int page = 0;        // of a file of several pages: the page it is on (from 1)
    // How its turn was chosen by what it shows: "faces", "text", "sky" or
    // "not sure" (left as laid); empty when it was not judged.
    std::string upright;
    double uprightConfidence = 0.0;
};

// A box's record before it is written: its place, its turn and its page.
PhotoRecord BoxRecord(const PhotoBox& box, int page = 0);

// Something a person should look at, and where (scan pixels; all 0: the
// whole scan).
struct ConcernRecord {
    std::string reason;
    int place[4] = {0, 0, 0, 0};
    int page = 0;  // of a file of several pages: the page the place is on
};

// The status a dry run records for a scan it would have done.
constexpr const char* WouldBeDone = "would be done";

struct ScanRecord {
    std::string file;    // the scan's listed name
    std::string status;  // "done", "review", "unreadable", "failed", or in a dry run "would be done"
    std::string reason;
    int size[2] = {0, 0};
    int background[3] = {0, 0, 0};
    std::vector<PhotoRecord> photos;
    std::vector<ConcernRecord> concerns;  // why it was kept for review, each with its place
    std::vector<std::string> notes;       // what the judgement did that does not keep the scan
    std::string thumbnail;  // relative to the report folder, or empty
    std::string usedName;   // where the scan was filed, relative to the working folder
    bool resolutionKept = false, profileKept = false;  // in its photos
    // How the scan was searched and cut when it was judged ("full" or "grid";
    // empty, and -1, in records from before they were kept), so that the
    // window fixes it the same way.
    std::string search;
    int straighten = -1;
    // A file of several pages: how many (0 for one), and the size and
    // thumbnail of each page after the first (`size`, `background` and
    // `thumbnail` are the first's).
    int pages = 0;
    struct PageView {
        std::string thumbnail;
        int size[2] = {0, 0};
    };
    std::vector<PageView> laterPages;
};

// JSON strings are UTF-8: a name that is not is written with U+FFFD in
// place of each bad byte, and its bytes as hex beside it ("file_bytes",
// "used_bytes"), from which reading restores it.
std::string RecordToJson(const ScanRecord& record);
// False when `json` is not a record.
bool RecordFromJson(const std::string& json, ScanRecord* record);

// `path` relative to the working folder the records name their files from
// (with or without its trailing slash); a path outside it as it is.
std::string RelativeTo(const std::string& path, const std::string& folder);

// The report folder's parts: records and thumbnails are named by the scan
// name's key (any name fits, whatever its length or bytes).
std::string RecordPath(const std::string& reportDir, const std::string& scanFile);
std::string ThumbnailName(const std::string& scanFile);

// The record of `scanFile` in reportDir/scans/, when there is a readable one.
bool ReadRecord(const std::string& reportDir, const std::string& scanFile, ScanRecord* record);

// Writes `record` into reportDir/scans/ atomically and durably.
bool WriteRecord(const std::string& reportDir, const ScanRecord& record, std::string* why);
// The record of a scan whose attempt a crash interrupted after its filing.
ScanRecord FinishedRecord(const FinishedAttempt& attempt, const std::string& workFolder);
// Makes sure each such scan has a record (a line for each that cannot be
// written).
void RecordFinished(const std::string& reportDir, const std::string& workFolder,
                    const std::vector<FinishedAttempt>& finished);
// What the extraction gives, into a record whose photos hold their boxes:
// each photo's file, turn, size and (with `lossless` asked) how it was cut,
// and where the scan went. Names are relative to `workFolder`.
void AddOutcome(ScanRecord& record, const ExtractionResult& result, const std::string& workFolder, bool lossless);
// Writes `record` unless the scan already has a record saying "done".
bool EnsureRecord(const std::string& reportDir, const ScanRecord& record, std::string* why);
// Creates the report folder's parts and removes temporaries a killed writer
// left in them; false with the reason when the folder cannot be used.
bool PrepareReportFolder(const std::string& reportDir, std::string* why);
// Removes the unfinished files a killed writer left in the report folder
// (its own unlocked temporaries, nothing else), each with a line.
void RemoveUnfinishedReportFiles(const std::string& reportDir);
// A small JPEG of the scan with its boxes drawn (red) and the places of its
// concerns (blue), into reportDir/thumbs/;
// gives its name relative to reportDir, or "" when it could not be made.
// Its file is no wider than `mode`, the scan's own permission bits.
std::string WriteThumbnail(const std::string& reportDir, const platform::PixelBuffer& scan,
                           const std::vector<PhotoRecord>& photos, const std::string& scanFile,
                           const std::vector<ConcernRecord>& concerns = {}, unsigned mode = 0777);
// Every record in reportDir/scans/, review first, then the others by name.
std::vector<ScanRecord> ReadRecords(const std::string& reportDir);
// report.json and index.html from every record, each written atomically.
// `workFolder` is where the photos' and scans' relative names start. After a
// dry run both say so at the top.
// `notScans`: the files in Input/ that are not scans this program reads,
// listed on the page and in report.json.
bool WriteReport(const std::string& reportDir, const std::string& workFolder, std::string* why, bool dryRun = false,
                 const std::vector<std::string>& notScans = {});
