/*
 * Turns what is known of each scan into a JSON record in the report folder and builds the report's
 * two files, report.json and index.html, from those records. RecordToJson and RecordFromJson are
 * the two halves of one format, so a field changed in one has to change in the other. WriteReport
 * takes no records from its caller: it reads the scans folder again through ReadRecords, so
 * records have to be written before it runs, and the folders made by PrepareReportFolder before
 * that. State is shared only through these files. Photo and used-scan paths below the work folder
 * are stored relative to it, thumbnail names relative to the report folder.
 */
#include "report/records.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/codecs.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/system.h"
#include "platform/text.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Longest side of a thumbnail in pixels. The page's style sheet caps ordinary pictures at 320 px
// and kept ones at 570 px, so a larger value here also needs a change there.
constexpr int kThumbSide = 320;
constexpr int kKeptThumbSide = 560;  // a kept scan's, to be looked at closely
// Both colours are ARGB and appear again in the page's legend as #f00 and #0060ff; the legend
// explains the boxes only while the two places agree.
constexpr uint32_t kBoxColour = 0xFFFF0000;  // red: the page uses no red of its own
constexpr uint32_t kConcernColour = 0xFF0060FF;  // blue: what a person should look at

bool WriteText(const std::string& path, const std::string& text, std::string* why) {
    // A short write makes the callback return false, so ReplaceFile learns that the text is not
    // complete.
    return platform::ReplaceFile(
        path, [&](FILE* f) { return std::fwrite(text.data(), 1, text.size(), f) == text.size(); }, true, why);
}

// Gives "" when the file cannot be opened. Empty text is not valid JSON, so RecordFromJson refuses
// it and callers need no separate check.
std::string ReadText(const std::string& path) {
    std::string text;
    if (platform::FilePtr f = platform::OpenRegularFile(path, nullptr, nullptr)) {
        char buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0;) text.append(buffer, n);
    }
    return text;
}

// Escapes both kinds of quote as well, because the result also goes into attribute values such as
// alt and title. Each input character is looked at once, so the & of a replacement is not escaped
// again: a"b&c becomes a&quot;b&amp;c.
std::string Html(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// A relative link from the report folder, each path segment escaped.
std::string Link(const std::string& reportDir, const std::string& target) {
    std::error_code ec;
    // With the report in /w/Report, the target /w/Input/my scan.jpg gives ../Input/my%20scan.jpg,
    // which still works when /w is moved as a whole.
    fs::path rel = fs::relative(fs::absolute(target, ec), fs::absolute(reportDir, ec), ec);
    // Where no relative path can be formed, the link falls back to the absolute one.
    if (ec || rel.empty()) rel = fs::absolute(target, ec);
    std::string out;
    // Taken as unsigned bytes: isalnum must not get a negative value, and %02X must print two
    // digits. A percent sign in a name is escaped too, as %25, so a browser does not read it as
    // the start of an escape.
    for (unsigned char c : rel.generic_string()) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') out += char(c);
        else {
            // Room for the percent sign, two hex digits and the closing zero.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// A path as one word for a POSIX shell, whatever it holds.
std::string ShellWord(const std::string& text) {
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote in the text closes the word, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Order of the report's sections, and the index into WriteReport's counts and headings. Every
// other status, "done" and the dry run's WouldBeDone among them, falls into the last group, 3.
int Rank(const std::string& status) {
    if (status == "review") return 0;
    if (status == "failed") return 1;
    if (status == "unreadable") return 2;
    return 3;
}

// Outlines a box two pixels thick, the second pixel inside the first. Corners are inclusive and
// may lie outside the picture, since put drops such pixels: with x2 = 320 on a picture 320 wide,
// column 320 is dropped and column 319 still shows the edge.
void DrawRect(platform::PixelBuffer& b, int x1, int y1, int x2, int y2, uint32_t colour = kBoxColour) {
    auto put = [&](int x, int y) {
        if (x >= 0 && y >= 0 && x < b.width && y < b.height) platform::WriteArgb(b, x, y, colour);
    };
    for (int k = 0; k < 2; ++k) {
        for (int x = x1; x <= x2; ++x) put(x, y1 + k), put(x, y2 - k);
        for (int y = y1; y <= y2; ++y) put(x1 + k, y), put(x2 - k, y);
    }
}

// `text` under `key`, and its bytes under key + "_bytes" when it is not UTF-8.
void PutName(json& j, const std::string& key, const std::string& text) {
    // File names are bytes and need not be UTF-8, which JSON text must be. The readable form is
    // for people; the hex form lets GetName return the exact name.
    bool changed = false;
    j[key] = platform::Utf8Text(text, &changed);
    if (changed) j[key + "_bytes"] = platform::Hex(text);
}

// Reverse of PutName: the exact bytes win over the readable text, and "" stands for an absent key.
// The contains test has to come before the index, because operator[] on a const json requires the
// key to exist. A value that is not a string throws, which RecordFromJson catches.
std::string GetName(const json& j, const std::string& key) {
    std::string bytes;
    if (j.contains(key + "_bytes") && j[key + "_bytes"].is_string() &&
        platform::FromHex(j[key + "_bytes"].get<std::string>(), &bytes))
        return bytes;
    return j.value(key, "");
}

// Records named before names were keyed, read and replaced as they come.
std::string LegacyRecordPath(const std::string& reportDir, const std::string& scanFile) {
    return reportDir + "/scans/" + scanFile + ".json";
}

}  // namespace

PhotoRecord BoxRecord(const PhotoBox& b, int page) {
    PhotoRecord p;
    // Boxes are stored as left, top, right, bottom throughout the records; DrawRect and the page's
    // box numbers rely on that order.
    p.box[0] = b.left, p.box[1] = b.top, p.box[2] = b.right, p.box[3] = b.bottom;
    p.orientation = b.orientation;
    p.page = page;
    return p;
}

// Fields that hold no information are left out instead of being written as empty: a negative
// lossless or straighten means not known, and page or pages 0 means not given. Size, background
// and photos are always written, because RecordFromJson demands them.
std::string RecordToJson(const ScanRecord& r) {
    json photos = json::array();
    for (const PhotoRecord& p : r.photos) {
        json photo = json::object();
        PutName(photo, "file", p.file);
        photo["box"] = {p.box[0], p.box[1], p.box[2], p.box[3]};
        if (p.size[0] > 0) photo["size"] = {p.size[0], p.size[1]};
        photo["orientation"] = p.orientation;
        photo["angle"] = p.angle;
        if (p.lossless >= 0) photo["lossless"] = p.lossless == 1;
        if (!p.note.empty()) photo["note"] = p.note;
        if (p.page > 0) photo["page"] = p.page;
        if (!p.upright.empty()) {
            photo["upright"] = p.upright;
            // Kept to two decimals: 0.8765 is stored as 0.88, so a record read back may differ
            // slightly from the one written.
            photo["upright_confidence"] = std::round(p.uprightConfidence * 100.0) / 100.0;
        }
        photos.push_back(photo);
    }
    json j = json::object();
    PutName(j, "file", r.file);
    j.update(json{{"status", r.status},
              {"reason", r.reason},
              {"size", {r.size[0], r.size[1]}},
              {"background", {r.background[0], r.background[1], r.background[2]}},
              {"photos", photos}});
    if (!r.concerns.empty()) {
        json concerns = json::array();
        for (const ConcernRecord& c : r.concerns) {
            json concern = {{"reason", c.reason}, {"place", {c.place[0], c.place[1], c.place[2], c.place[3]}}};
            if (c.page > 0) concern["page"] = c.page;
            concerns.push_back(concern);
        }
        j["concerns"] = concerns;
    }
    if (r.pages > 0) j["pages"] = r.pages;
    if (!r.laterPages.empty()) {
        json views = json::array();
        for (const ScanRecord::PageView& v : r.laterPages)
            views.push_back({{"thumbnail", v.thumbnail}, {"size", {v.size[0], v.size[1]}}});
        j["later_pages"] = views;
    }
    if (!r.notes.empty()) j["notes"] = r.notes;
    if (!r.search.empty()) j["search"] = r.search;
    if (r.straighten >= 0) j["straighten"] = r.straighten == 1;
    if (!r.thumbnail.empty()) j["thumbnail"] = r.thumbnail;
    if (!r.usedName.empty()) PutName(j, "used", r.usedName);
    if (r.status == "done") {
        j["resolution_kept"] = r.resolutionKept;
        j["profile_kept"] = r.profileKept;
    }
    // The replace handler matters for text that did not go through PutName, such as reasons and
    // notes: by default dump throws on bytes that are not UTF-8, here they become replacement
    // characters.
    return j.dump(2, ' ', false, json::error_handler_t::replace);
}

// Overwrites *r field by field, so after a false return it may be half filled and must not be
// used. Keys read with value() may be absent and take a default; those read with at() must be
// there, or the whole record is refused.
bool RecordFromJson(const std::string& text, ScanRecord* r) {
    // Parsing without exceptions: broken text gives a discarded value, tested on the next line,
    // before the try block begins.
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("file") || !j["file"].is_string()) return false;
    try {
        r->file = GetName(j, "file");
        r->status = j.value("status", "");
        r->reason = j.value("reason", "");
        r->thumbnail = j.value("thumbnail", "");
        r->usedName = GetName(j, "used");
        r->resolutionKept = j.value("resolution_kept", false);
        r->profileKept = j.value("profile_kept", false);
        r->search = j.value("search", "");
        // Three states: 1 yes, 0 no, -1 when the record does not say.
        r->straighten = j.contains("straighten") ? (j.at("straighten").get<bool>() ? 1 : 0) : -1;
        const json& size = j.at("size");
        r->size[0] = size.at(0).get<int>(), r->size[1] = size.at(1).get<int>();
        const json& bg = j.at("background");
        for (int k = 0; k < 3; ++k) r->background[k] = bg.at(size_t(k)).get<int>();
        // The lists are emptied first because *r may hold an earlier record; ReadRecord, for one,
        // passes the same object for both paths it tries.
        r->photos.clear();
        for (const json& p : j.at("photos")) {
            PhotoRecord photo;
            photo.file = GetName(p, "file");
            for (int k = 0; k < 4; ++k) photo.box[k] = p.at("box").at(size_t(k)).get<int>();
            if (p.contains("size"))
                for (int k = 0; k < 2; ++k) photo.size[k] = p.at("size").at(size_t(k)).get<int>();
            photo.orientation = p.at("orientation").get<int>();
            photo.angle = p.at("angle").get<double>();
            photo.note = p.value("note", "");
            if (p.contains("lossless")) photo.lossless = p.at("lossless").get<bool>() ? 1 : 0;
            photo.page = p.value("page", 0);
            photo.upright = p.value("upright", "");
            photo.uprightConfidence = p.value("upright_confidence", 0.0);
            r->photos.push_back(photo);
        }
        r->notes.clear();
        if (j.contains("notes"))
            for (const json& n : j.at("notes")) r->notes.push_back(n.get<std::string>());
        r->concerns.clear();
        if (j.contains("concerns"))
            for (const json& c : j.at("concerns")) {
                ConcernRecord k;
                k.reason = c.at("reason").get<std::string>();
                for (int i = 0; i < 4; ++i) k.place[i] = c.at("place").at(size_t(i)).get<int>();
                k.page = c.value("page", 0);
                r->concerns.push_back(k);
            }
        r->pages = j.value("pages", 0);
        r->laterPages.clear();
        if (j.contains("later_pages"))
            for (const json& v : j.at("later_pages")) {
                ScanRecord::PageView view;
                view.thumbnail = v.value("thumbnail", "");
                for (int k = 0; k < 2; ++k) view.size[k] = v.at("size").at(size_t(k)).get<int>();
                r->laterPages.push_back(view);
            }
    } catch (const json::exception&) {
        // Reached when a required key is absent, an array is too short or a value has the wrong
        // type.
        return false;
    }
    return true;
}

std::string RelativeTo(const std::string& path, const std::string& folder) {
    if (folder.empty()) return path;
    // The slash at the end stops a mere common beginning from matching: under /work,
    // /work/Output/a.jpg becomes Output/a.jpg, but /workshop/a.jpg stays whole. The comparison is
    // of text only, so a path spelt differently from the folder is returned unchanged.
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

std::string RecordPath(const std::string& reportDir, const std::string& scanFile) {
    return reportDir + "/scans/" + platform::NameKey(scanFile) + ".json";
}

// Relative to the report folder, the form in which WriteThumbnail returns it and the page links
// it.
std::string ThumbnailName(const std::string& scanFile) { return "thumbs/" + platform::NameKey(scanFile) + ".jpg"; }

// Tries the keyed path first, then the older one. The name inside the record must equal scanFile,
// so a record that belongs to another scan is not taken for this one. After false, *record may
// hold leftovers of a refused attempt.
bool ReadRecord(const std::string& reportDir, const std::string& scanFile, ScanRecord* record) {
    for (const std::string& path : {RecordPath(reportDir, scanFile), LegacyRecordPath(reportDir, scanFile)})
        if (platform::IdentityOf(path).known && RecordFromJson(ReadText(path), record) && record->file == scanFile)
            return true;
    return false;
}

bool WriteRecord(const std::string& reportDir, const ScanRecord& record, std::string* why) {
    // The new record is in place before the old-named one is removed, so a failed write leaves the
    // old one to be read.
    if (!WriteText(RecordPath(reportDir, record.file), RecordToJson(record) + "\n", why)) return false;
    const std::string legacy = LegacyRecordPath(reportDir, record.file);
    if (platform::IdentityOf(legacy).known) platform::RemoveFile(legacy, nullptr);
    return true;
}

// Rebuilds a done record from a finished attempt's saved state. Only the boxes, orientations and
// paths are filled in; angles, notes and sizes keep their defaults.
ScanRecord FinishedRecord(const FinishedAttempt& a, const std::string& workFolder) {
    ScanRecord r;
    r.file = a.state.scanFile;
    r.status = "done";
    for (size_t k = 0; k < a.state.photos.size(); ++k) {
        const AttemptPhoto& p = a.state.photos[k];
        PhotoRecord photo;
        // The written paths run parallel to the boxes; a box without a path gets an empty name.
        photo.file = k < a.photos.size() ? RelativeTo(a.photos[k], workFolder) : "";
        photo.box[0] = p.box.left, photo.box[1] = p.box.top, photo.box[2] = p.box.right, photo.box[3] = p.box.bottom;
        photo.orientation = p.box.orientation;
        r.photos.push_back(photo);
    }
    r.usedName = RelativeTo(a.usedPath, workFolder);
    return r;
}

void RecordFinished(const std::string& reportDir, const std::string& workFolder,
                    const std::vector<FinishedAttempt>& finished) {
    for (const FinishedAttempt& a : finished) {
        std::string why;
        // Goes through EnsureRecord so that a fuller done record already on disk is not replaced
        // by this sparser one. A failure is reported and the remaining attempts are still handled.
        if (!EnsureRecord(reportDir, FinishedRecord(a, workFolder), &why))
            platform::ReportFailure(RecordPath(reportDir, a.state.scanFile), "not written: " + why);
    }
}

// Matches photos to results by index, so record.photos must be in the order in which the
// extraction was given them. A photo without a written path gets an empty name and takes nothing
// from its outcome.
void AddOutcome(ScanRecord& record, const ExtractionResult& result, const std::string& workFolder, bool lossless) {
    for (size_t k = 0; k < record.photos.size(); ++k) {
        PhotoRecord& p = record.photos[k];
        p.file = k < result.written.size() ? RelativeTo(result.written[k], workFolder) : "";
        if (k < result.outcomes.size() && !p.file.empty()) {
            const PhotoOutcome& o = result.outcomes[k];
            p.angle = o.angle;
            p.note = o.note;
            p.size[0] = o.width, p.size[1] = o.height;
            // Recorded only when the caller passes lossless; otherwise the field keeps the value
            // it had.
            if (lossless) p.lossless = o.lossless ? 1 : 0;
            // For a photo cut losslessly the outcome's box replaces the proposed one, so the
            // record shows the box the extraction reports.
            if (o.lossless) std::copy(o.box, o.box + 4, p.box);
        }
    }
    record.usedName = RelativeTo(result.usedName, workFolder);
    record.resolutionKept = result.resolutionKept;
    record.profileKept = result.profileKept;
}

bool EnsureRecord(const std::string& reportDir, const ScanRecord& record, std::string* why) {
    ScanRecord existing;
    // Only a done record is left alone; one with another status, such as review or failed, is
    // replaced.
    if (ReadRecord(reportDir, record.file, &existing) && existing.status == "done") return true;
    return WriteRecord(reportDir, record, why);
}

bool PrepareReportFolder(const std::string& reportDir, std::string* why) {
    // The empty name stands for the report folder itself and comes first, so that it exists before
    // its subfolders.
    for (const char* sub : {"", "/scans", "/thumbs"})
        if (!platform::MakeFolder(reportDir + sub, why)) {
            // Puts the folder in front of MakeFolder's own reason, which is already in *why.
            if (why) *why = reportDir + sub + ": " + *why;
            return false;
        }
    RemoveUnfinishedReportFiles(reportDir);
    return true;
}

void RemoveUnfinishedReportFiles(const std::string& reportDir) {
    // The three folders into which the functions here write files.
    for (const char* sub : {"", "/scans", "/thumbs"})
        for (const std::string& removed : platform::RemoveStaleTemporaries(reportDir + sub))
            platform::ReportFailure(removed, "removed: an unfinished file left by an earlier run");
}

// Makes the scan's small picture with the photo boxes and places of concern drawn on it. Returns
// its name for the record, or "" on failure, which the page takes as no picture.
std::string WriteThumbnail(const std::string& reportDir, const platform::PixelBuffer& scan,
                           const std::vector<PhotoRecord>& photos, const std::string& scanFile,
                           const std::vector<ConcernRecord>& concerns, unsigned mode) {
    const int side = concerns.empty() ? kThumbSide : kKeptThumbSide;
    // Shrinks but never enlarges. A 1280 × 640 scan without concerns gets s = 0.25 and a 320 × 160
    // picture; with concerns s = 0.4375 and 560 × 280.
    const double s = std::min(1.0, double(side) / double(std::max(scan.width, scan.height)));
    // A very long, thin scan could round down to nothing: 6400 × 10 gives s = 0.05 and a height of
    // 0.5, which is raised to 1.
    const int w = std::max(1, int(scan.width * s)), h = std::max(1, int(scan.height * s));
    platform::PixelBufferPtr thumb = platform::ResizeBilinear(scan, w, h);
    if (!thumb) return "";
    // Boxes are in scan pixels, so they take the same factor as the picture. They are drawn after
    // the resize, which keeps the lines two pixels thick at any scale.
    for (const PhotoRecord& p : photos)
        DrawRect(*thumb, int(p.box[0] * s), int(p.box[1] * s), int(p.box[2] * s), int(p.box[3] * s));
    // Drawn after the photo boxes, so blue covers red where they meet. A concern whose place has
    // no area is listed in words but not drawn.
    for (const ConcernRecord& c : concerns)
        if (c.place[2] > c.place[0] && c.place[3] > c.place[1])
            DrawRect(*thumb, int(c.place[0] * s), int(c.place[1] * s), int(c.place[2] * s), int(c.place[3] * s),
                     kConcernColour);
    const std::string name = ThumbnailName(scanFile);
    std::string why;
    if (!platform::WriteJpeg(*thumb, platform::NarrowedSink(platform::ReplacingSink(reportDir + "/" + name), mode), 85,
                             &why))
        return "";
    return name;
}

std::vector<ScanRecord> ReadRecords(const std::string& reportDir) {
    std::vector<ScanRecord> records;
    platform::Listing listing(reportDir + "/scans");
    for (std::string name = listing.Next(); !name.empty(); name = listing.Next()) {
        // Takes names of at least one character before .json and passes over those that begin with
        // a dot.
        if (name.size() < 6 || name[0] == '.' || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        ScanRecord r;
        // A file that does not parse as a record is passed over, so one damaged record does not
        // stop the report.
        if (RecordFromJson(ReadText(reportDir + "/scans/" + name), &r)) records.push_back(std::move(r));
    }
    // A record under its old name beside its keyed one: the keyed one holds.
    std::stable_sort(records.begin(), records.end(), [](const ScanRecord& a, const ScanRecord& b) { return a.file < b.file; });
    // unique drops only neighbours, so the sort by file has to come before it; the sort by rank
    // follows once each scan is there once.
    records.erase(std::unique(records.begin(), records.end(),
                              [](const ScanRecord& a, const ScanRecord& b) { return a.file == b.file; }),
                  records.end());
    std::sort(records.begin(), records.end(), [](const ScanRecord& a, const ScanRecord& b) {
        const int ra = Rank(a.status), rb = Rank(b.status);
        return ra != rb ? ra < rb : a.file < b.file;
    });
    return records;
}

bool WriteReport(const std::string& reportDir, const std::string& workFolder, std::string* why, bool dryRun,
                 const std::vector<std::string>& notScans) {
    const std::vector<ScanRecord> records = ReadRecords(reportDir);
    json scans = json::array();
    // Goes through the record's own text, so an entry in report.json has the same fields and
    // omissions as the scan's file under scans.
    for (const ScanRecord& r : records) scans.push_back(json::parse(RecordToJson(r)));
    json report = json::object();
    if (dryRun) report["dry_run"] = true;
    report["scans"] = scans;
    if (!notScans.empty()) report["not_scans"] = notScans;
    // report.json is written first; if that fails, index.html is left untouched.
    if (!WriteText(reportDir + "/report.json", report.dump(2) + "\n", why)) return false;

    // Indexed by Rank: review, failed, unreadable, then everything else.
    int counts[4] = {0, 0, 0, 0};
    for (const ScanRecord& r : records) ++counts[Rank(r.status)];
    std::string page;
    page += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>scancut report</title>\n";
    page +=
        "<style>body{font-family:sans-serif;margin:1.5em;background:#f4f4f0;color:#222}"
        "h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.6em}"
        ".scans{display:flex;flex-wrap:wrap;gap:14px}"
        ".scan{background:#fff;border:1px solid #ccc;padding:8px;width:330px}"
        ".scan img{display:block;max-width:320px;max-height:320px;border:1px solid #ddd}"
        ".name{font-weight:bold;word-break:break-all;margin:4px 0}"
        ".reason{color:#8a5a00;margin:4px 0;padding-left:1.2em}.photos a{margin-right:6px}"
        ".scan.kept{width:580px}.scan.kept img{max-width:570px;max-height:570px}"
        ".thumb{position:relative;display:inline-block}"
        ".n{position:absolute;background:#e00;color:#fff;font:bold 14px sans-serif;padding:0 5px;border-radius:3px}"
        ".photos img.ph{display:inline-block;max-height:90px;max-width:140px;margin:2px;border:1px solid #ddd}"
        ".next{background:#fff8e0;border:1px solid #e0c060;padding:10px;margin:1em 0;line-height:1.6}"
        ".next code{background:#fff;padding:2px 6px;border:1px solid #ddd}"
        ".key{display:inline-block;width:14px;height:10px;border:2px solid}.key.box{border-color:#f00}"
        ".key.place{border-color:#0060ff}</style>\n</head><body>\n";
    page += "<h1>scancut report</h1>\n";
    if (dryRun) page += "<p class=\"dry\"><strong>Dry run: nothing was written or moved</strong></p>\n";
    page += "<p>" + std::to_string(counts[0]) + " kept for review, " + std::to_string(counts[1]) + " failed, " +
            std::to_string(counts[2]) + " unreadable, " + std::to_string(counts[3]) + (dryRun ? " would be done" : " done") +
            ".</p>\n";
    // What to do next, with the command for this very folder.
    std::error_code ec;
    const std::string folder = fs::absolute(workFolder, ec).lexically_normal().generic_string();
    // Normalising can leave a slash at the end: photos/. may become /data/photos/, shown as
    // /data/photos. The size test keeps the root folder / from becoming empty.
    const std::string shown = folder.size() > 1 && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
    // Where the scans lie: FOLDER/Input, or FOLDER itself when it was worked with --here.
    const bool plain = !platform::IsFolder(workFolder + "/Input");
    // Ends in a slash in both cases, because a record's file name is appended to it directly.
    const std::string inputDir = workFolder + (plain ? "/" : "/Input/");
    page += "<div class=\"next\"><strong>Next:</strong> ";
    // The first case that applies gives the main advice: a dry run, then scans to review, then
    // failed or unreadable ones. The hints on failed and unreadable files below are added on their
    // own, so they can also follow the advice to review.
    if (dryRun) {
        page += "nothing was changed; run without <code>--dry-run</code> to cut the scans.";
    } else if (counts[0] > 0) {
        // The path is quoted for the shell first and then escaped for HTML. The browser undoes the
        // outer step, so the command copied from the page is the quoted word.
        page += "open the " + std::to_string(counts[0]) + (counts[0] == 1 ? " scan" : " scans") +
                " kept for review in the window, fix what is wrong and press S:<br><code>scancut " + Html(ShellWord(shown)) +
                "</code><br>Each opens with the boxes shown here, numbered as its reasons number them.";
    } else if (counts[1] + counts[2] > 0) {
        page += "nothing is left to review.";
    } else {
        page += "nothing is left to do: every scan is done.";
    }
    if (!dryRun && counts[1] > 0)
        page += "<br>Failed scans stay where they were; run again to retry them:<br><code>scancut --batch " +
                std::string(plain ? "--here " : "") + Html(ShellWord(shown)) + "</code>";
    if (!dryRun && counts[2] > 0) page += "<br>Unreadable files stay where they were: replace each with a readable copy.";
    page += "</div>\n";
    // A written photo, small and linked to itself, fetched only as it
    // scrolls into view; its title says how its top was judged.
    auto thumb = [&](const PhotoRecord& p) {
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a.jpg stays whole while
        // Output/a.jpg gives a.jpg.
        const std::string base = p.file.substr(p.file.rfind('/') + 1);
        const std::string link = Link(reportDir, workFolder + "/" + p.file);
        return "<a href=\"" + link + "\"><img class=\"ph\" loading=\"lazy\" src=\"" + link + "\" alt=\"" + Html(base) +
               "\" title=\"" + Html(base) + (p.upright.empty() ? std::string() : ", upright: " + Html(p.upright)) + "\"></a>";
    };
    // Same order as Rank; sections without scans are skipped below.
    const char* headings[4] = {"Kept for review", "Failed", "Unreadable", dryRun ? "Would be done" : "Done"};
    for (int rank = 0; rank < 4; ++rank) {
        if (!counts[rank]) continue;
        page += "<h2>" + std::string(headings[rank]) + "</h2>\n";
        if (rank == 0)
            page += "<p class=\"legend\"><span class=\"key box\"></span> the photos proposed, numbered as the reasons "
                    "name them &nbsp; <span class=\"key place\"></span> the places the reasons point at &nbsp; "
                    "(a picture opens the whole scan)</p>\n";
        page += "<div class=\"scans\">\n";
        for (const ScanRecord& r : records) {
            if (Rank(r.status) != rank) continue;
            const bool kept = r.status == "review";
            page += kept ? "<div class=\"scan kept\">" : "<div class=\"scan\">";
            // One picture per page; a kept page's boxes numbered over it as
            // its reasons number them.
            auto picture = [&](const std::string& thumbnail, const int* size, int onPage) {
                // A scan whose thumbnail could not be made is still listed, with its name and
                // reasons only.
                if (thumbnail.empty()) return;
                const std::string img =
                    "<img src=\"" + Link(reportDir, reportDir + "/" + thumbnail) + "\" alt=\"" + Html(r.file) +
                    (onPage > 0 ? ", page " + std::to_string(onPage) : std::string()) + "\">";
                // Only kept scans get a link to the scan and numbered boxes; the others show the
                // plain picture.
                if (!kept) {
                    page += img;
                    return;
                }
                // The scan itself behind its picture, the boxes' numbers over it.
                page += "<a class=\"thumb\" href=\"" + Link(reportDir, inputDir + r.file) + "\">" + img;
                // Starts again at 1 for each page and counts only that page's boxes, in the order
                // of r.photos.
                int n = 0;
                // The size test prevents a division by zero when the record has no page size; the
                // numbers are then left out.
                for (size_t k = 0; k < r.photos.size() && size[0] > 0 && size[1] > 0; ++k) {
                    if (r.photos[k].page != onPage) continue;
                    char at[64];
                    // Percentages of the full page keep a number on its box at whatever size the
                    // picture is shown: a box at left 500, top 600 on a 2000 × 1200 page gives
                    // left:25.00%;top:50.00%.
                    std::snprintf(at, sizeof at, "left:%.2f%%;top:%.2f%%", 100.0 * r.photos[k].box[0] / size[0],
                                  100.0 * r.photos[k].box[1] / size[1]);
                    page += "<span class=\"n\" style=\"" + std::string(at) + "\">" + std::to_string(++n) + "</span>";
                }
                page += "</a>";
            };
            // In a scan of several pages photos are matched from page 1 on; otherwise page 0 is
            // asked for, so a single-page scan's photos must carry 0 to be numbered.
            picture(r.thumbnail, r.size, r.pages > 1 ? 1 : 0);
            // Later pages start at the second, so index 0 is page 2.
            for (size_t k = 0; k < r.laterPages.size(); ++k)
                picture(r.laterPages[k].thumbnail, r.laterPages[k].size, int(k) + 2);
            page += "<div class=\"name\">" + Html(r.file) + "</div>";
            // The list of concerns replaces the single reason; a kept scan without concerns still
            // shows its reason.
            if (kept && !r.concerns.empty()) {
                page += "<ul class=\"reason\">";
                for (const ConcernRecord& c : r.concerns) page += "<li>" + Html(c.reason) + "</li>";
                page += "</ul>";
            } else if (!r.reason.empty()) {
                page += "<div class=\"reason\">" + Html(r.reason) + "</div>";
            }
            if (r.size[0] > 0)
                page += "<div>" + std::to_string(r.size[0]) + " &times; " + std::to_string(r.size[1]) + " pixels" +
                        (r.pages > 1 ? ", " + std::to_string(r.pages) + " pages" : std::string()) + "</div>";
            // A scan with another status has only proposed boxes, so there are no photos to show.
            if (!r.photos.empty() && (r.status == "done" || r.status == WouldBeDone)) {
                page += "<div class=\"photos\">";
                for (const PhotoRecord& p : r.photos) {
                    const std::string base = p.file.substr(p.file.rfind('/') + 1);
                    // Photos a dry run only names do not exist: no link.
                    if (r.status == WouldBeDone) page += Html(base) + " ";
                    else
                        page += thumb(p);
                }
                page += "</div>";
            }
            page += "</div>\n";
        }
        page += "</div>\n";
    }
    // Photos written as they lay because no turn won clearly: listed so a
    // person can turn those that are not upright.
    std::string unsure;
    int unsureCount = 0;
    // Collected before the heading is written, because the heading's text needs the count. These
    // photos also appear under their own scans above.
    for (const ScanRecord& r : records) {
        if (r.status != "done") continue;
        for (const PhotoRecord& p : r.photos) {
            if (p.upright != "not sure" || p.file.empty()) continue;
            unsure += thumb(p);
            ++unsureCount;
        }
    }
    if (unsureCount > 0)
        page += "<h2>Written as laid: which edge is the top was not clear</h2>\n<p>" + std::to_string(unsureCount) +
                (unsureCount == 1 ? " photo was written as it lay" : " photos were written as they lay") +
                " on the glass (upright: not sure); turn any that are not upright.</p>\n"
                "<div class=\"photos\">" + unsure + "</div>\n";
    if (!notScans.empty()) {
        page += "<h2>Not scans this program reads</h2>\n<p>";
        for (const std::string& name : notScans) page += Html(name) + "<br>";
        page += "</p>\n";
    }
    page += "</body></html>\n";
    // Written last, so a true return means that both report files are in place.
    return WriteText(reportDir + "/index.html", page, why);
}
