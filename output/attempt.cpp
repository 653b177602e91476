#include "output/attempt.h"

#include <sstream>

#include "platform/hash.h"
#include "platform/system.h"

namespace {

constexpr char kHeader[] = "scancut attempt 1";
constexpr char kSuffix[] = ".attempt";

// Names go into the journal as hex: any bytes a file name may hold.
std::string PhotoLine(const AttemptPhoto& p) {
    std::ostringstream line;
    line << "stage " << p.number << ' ' << p.box.left << ' ' << p.box.top << ' ' << p.box.right << ' ' << p.box.bottom
         << ' ' << p.box.orientation << ' ' << p.size << ' ' << p.digest;
    // A page only where there are pages: a single page's line reads as it always has.
    if (p.page > 0) line << ' ' << p.page;
    line << '\n';
    return line.str();
}

std::string NamedLine(int number, const std::string& name, int page) {
    return "named " + std::to_string(number) + ' ' + platform::Hex(name) + (page > 0 ? ' ' + std::to_string(page) : "") +
           '\n';
}

std::string NameOnly(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The file at `path` is byte for byte the photo the attempt wrote.
bool IsThePhoto(const std::string& path, const AttemptPhoto& p) {
    std::string hex;
    int64_t size = -1;
    return platform::IdentityOf(path).size == p.size && platform::FileDigest(path, &hex, &size) && size == p.size &&
           hex == p.digest;
}

// Where the photo went: the name it is known to have taken, or else the
// first file of its series from its own number on that is the photo (a crash
// between taking the name and noting it).
std::string FindPhoto(const platform::WorkFolders& folders, const AttemptState& state, const AttemptPhoto& p) {
    if (!p.name.empty()) {
        const std::string path = folders.output + p.name;
        return IsThePhoto(path, p) ? path : "";
    }
    for (int n = p.number; n < p.number + 100000; ++n) {
        const std::string path = PhotoFileName(PageBase(state.base, p.page), n, state.format, folders.output);
        if (!platform::IdentityOf(path).known) return "";
        if (IsThePhoto(path, p)) return path;
    }
    return "";
}

// The copy in Used/ that a crash between its naming and the journal's line
// left unnoted: the first of the scan's series that holds the scan's bytes.
std::string FindCopy(const platform::WorkFolders& folders, const AttemptState& state) {
    const platform::NameSeries series = UsedSeries(folders.used, state.scanFile);
    for (int k = 0;; ++k) {
        const std::string path = series(k);
        if (path.empty() || !platform::IdentityOf(path).known) return "";
        if (platform::SameContent(folders.input + state.scanFile, path)) return path;
    }
}

}  // namespace

constexpr const char* kEmptyBase = "-";

std::string AttemptPath(const platform::WorkFolders& folders, const std::string& scanFile) {
    return folders.output + "." + platform::NameKey(scanFile) + kSuffix;
}

std::string AttemptText(const AttemptState& s) {
    std::string text = std::string(kHeader) + "\n";
    text += "scan " + platform::Hex(s.scanFile) + ' ' + std::to_string(s.scanSize) + '\n';
    // A scan named only ".jpg" has an empty base; "-" stands for it, so that
    // the line still reads back as two fields.
    text += "base " + (s.base.empty() ? std::string(kEmptyBase) : platform::Hex(s.base)) + ' ' + std::to_string(s.format) + '\n';
    for (const AttemptPhoto& p : s.photos) {
        text += PhotoLine(p);
        if (!p.name.empty()) text += NamedLine(p.number, p.name, p.page);
    }
    if (s.filing) text += "filing\n";
    if (!s.usedName.empty()) text += "used " + platform::Hex(s.usedName) + '\n';
    return text;
}

bool ParseAttempt(const std::string& text, AttemptState* state) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return false;
    AttemptState s;
    bool scan = false, base = false;
    // A line cut short by a crash is the last one and is ignored.
    while (std::getline(in, line)) {
        if (in.eof()) break;
        std::istringstream f(line);
        std::string key, hex;
        f >> key;
        if (key == "scan") {
            scan = bool(f >> hex >> s.scanSize) && platform::FromHex(hex, &s.scanFile) && !s.scanFile.empty();
        } else if (key == "base") {
            base = bool(f >> hex >> s.format) && (hex == kEmptyBase ? (s.base.clear(), true) : platform::FromHex(hex, &s.base));
        } else if (key == "stage") {
            AttemptPhoto p;
            if (f >> p.number >> p.box.left >> p.box.top >> p.box.right >> p.box.bottom >> p.box.orientation >> p.size >>
                p.digest) {
                if (!(f >> p.page)) p.page = 0;
                s.photos.push_back(p);
            }
        } else if (key == "named") {
            int number = 0, page = 0;
            std::string name;
            if (f >> number >> hex && platform::FromHex(hex, &name)) {
                if (!(f >> page)) page = 0;
                for (AttemptPhoto& p : s.photos)
                    if (p.number == number && p.page == page) p.name = name;
            }
        } else if (key == "filing") {
            s.filing = true;
        } else if (key == "used") {
            if (f >> hex) platform::FromHex(hex, &s.usedName);
        }
    }
    if (!scan) return false;
    if (!base) {
        // An unreadable stem line (an older writer's empty stem): the stem is
        // the scan's name less its extension, as the photos were named.
        const size_t dot = s.scanFile.rfind('.');
        s.base = dot == std::string::npos ? s.scanFile : s.scanFile.substr(0, dot);
        s.format = PhotoFormatFor(SameFormat, s.scanFile);
        // A guess, but a safe one: a photo is only ever taken back when its
        // bytes are the ones the journal's digest names.
    }
    *state = std::move(s);
    return true;
}

bool Attempt::StillHeld(std::string* why) {
    if (!lost_ && held_ && !held_()) lost_ = true;
    if (lost_ && why) *why = "another process took its claim over";
    return !lost_;
}

bool Attempt::Begin(const platform::WorkFolders& folders, const std::string& scanFile, int64_t scanSize,
                    const std::string& base, int format, std::string* why) {
    if (!StillHeld(why)) return false;
    AttemptState s;
    s.scanFile = scanFile, s.scanSize = scanSize, s.base = base, s.format = format;
    return log_.Create(AttemptPath(folders, scanFile), AttemptText(s), why);
}

bool Attempt::Staging(const AttemptPhoto& photo, std::string* why) {
    return StillHeld(why) && log_.Append(PhotoLine(photo), why, false);
}

bool Attempt::Sync(std::string* why) { return log_.Sync(why); }

void Attempt::Named(int number, const std::string& name, int page) {
    // Not needed for safety (the digest finds the photo), only a shortcut.
    log_.Append(NamedLine(number, NameOnly(name), page), nullptr, false);
}

bool Attempt::Filing(std::string* why) { return StillHeld(why) && log_.Append("filing\n", why, false); }

bool Attempt::Filed(const std::string& usedName, std::string* why) {
    // Lost in a power failure this line only makes the next start find the
    // scan gone from Input/ with its record made: the photos stay either way.
    return log_.Append("used " + platform::Hex(NameOnly(usedName)) + '\n', why, false);
}

void Attempt::End() {
    platform::CrashPoint("journal-removal");
    std::string why;
    if (log_.Held() && !log_.Remove(&why)) platform::ReportFailure("attempt journal", "not removed: " + why);
}

std::vector<FinishedAttempt> SettleAttempts(const platform::WorkFolders& folders, const std::string& onlyScan,
                                            bool goneOnly) {
    std::vector<FinishedAttempt> finished;
    std::vector<std::string> journals;
    if (!onlyScan.empty()) {
        journals.push_back(AttemptPath(folders, onlyScan));
    } else {
        platform::Listing listing(folders.output);
        const std::string suffix = kSuffix;
        for (std::string name = listing.Next(); !name.empty(); name = listing.Next())
            if (name.size() > suffix.size() + 1 && name[0] == '.' &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                journals.push_back(folders.output + name);
    }
    for (const std::string& path : journals) {
        platform::LockedLog log;
        std::string text;
        if (!platform::IdentityOf(path).known || !log.TakeOver(path, &text)) continue;  // none, or its writer lives
        AttemptState s;
        std::string why;
        if (!ParseAttempt(text, &s)) {
            platform::ReportFailure(path, "left as it is: not a journal this program can read; the scan it was "
                                          "written for stays in Input/ until it is gone (remove any photos of that "
                                          "scan from Output/ by hand, then remove this file)");
            continue;
        }
        const std::string scanPath = folders.input + s.scanFile;
        const platform::FileIdentity scanNow = platform::IdentityOf(scanPath);
        if (goneOnly && scanNow.known) continue;
        const bool inInput = scanNow.size == s.scanSize;
        std::string used = s.usedName.empty() ? "" : folders.used + s.usedName;
        if (used.empty() && s.filing && inInput) used = FindCopy(folders, s);
        if (!used.empty() && platform::IdentityOf(used).known) {
            // Finished but for the delete (or the journal's removal): the
            // photos stay, and the scan leaves Input/ when it is the copy's twin.
            FinishedAttempt f;
            f.state = s;
            f.usedPath = used;
            for (const AttemptPhoto& p : s.photos) f.photos.push_back(FindPhoto(folders, s, p));
            if (inInput && platform::SameContent(scanPath, used)) {
                if (platform::RemoveFile(scanPath, &why))
                    platform::ReportFailure(scanPath, "filed by an earlier run that stopped: removed from Input/");
                else
                    platform::ReportFailure(scanPath, "filed by an earlier run but not removed: " + why);
            }
            finished.push_back(std::move(f));
        } else if (inInput) {
            // Never finished: what it wrote goes, and the scan is done again.
            int removed = 0;
            for (const AttemptPhoto& p : s.photos) {
                const std::string photo = FindPhoto(folders, s, p);
                if (!photo.empty() && platform::RemoveFile(photo, &why)) ++removed;
            }
            platform::ReportFailure(scanPath, "an earlier attempt stopped before filing it: " +
                                                  std::to_string(removed) + " of its photos removed");
        }
        // A scan gone from Input/ with no copy in Used/ was taken away by
        // someone: its photos are all that is left of it and stay.
        if (!log.Remove(&why)) platform::ReportFailure(path, "not removed: " + why);
    }
    return finished;
}

bool TakeBackFiling(const platform::WorkFolders& folders, const FiledScan& filed, std::string* why) {
    const std::string back = folders.input + filed.scanFile;
    if (platform::IdentityOf(back).known) {
        if (why) *why = filed.scanFile + " is in Input/ again";
        return false;
    }
    if (!(platform::IdentityOf(filed.usedPath) == filed.used)) {
        if (why) *why = "its copy in Used/ is gone or changed";
        return false;
    }
    // The journal names the photos by their bytes before anything moves.
    Attempt attempt;
    if (!attempt.Begin(folders, filed.scanFile, filed.used.size, filed.base, filed.format, why)) return false;
    std::vector<bool> ours(filed.photos.size(), false);
    for (size_t k = 0; k < filed.photos.size(); ++k) {
        AttemptPhoto p;
        p.number = int(k) + 1;
        if (!(platform::IdentityOf(filed.photos[k]) == filed.photoIds[k]) ||
            !platform::FileDigest(filed.photos[k], &p.digest, &p.size))
            continue;  // changed since: not ours to remove
        p.name = NameOnly(filed.photos[k]);
        if (!attempt.Staging(p, why)) {
            attempt.End();
            return false;
        }
        // Named too: a page's photo is not in its scan's plain series.
        attempt.Named(p.number, p.name);
        ours[k] = true;
    }
    if (!attempt.Sync(why) || !platform::CopyFileDurably(filed.usedPath, back, why)) {
        attempt.End();
        return false;
    }
    // From here a crash leaves the scan in Input/ and the journal unfinished:
    // the next settling removes the photos.
    platform::CrashPoint("taken-back");
    std::string ignored;
    if (!platform::RemoveFileIfSame(filed.usedPath, filed.used, &ignored))
        platform::ReportFailure(filed.usedPath, "left in Used/ beside the scan taken back: " + ignored);
    for (size_t k = 0; k < filed.photos.size(); ++k)
        if (ours[k] && !platform::RemoveFileIfSame(filed.photos[k], filed.photoIds[k], &ignored))
            platform::ReportFailure(filed.photos[k], "not removed: " + ignored);
    attempt.End();
    return true;
}
