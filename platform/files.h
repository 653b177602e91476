// Folder listing and the file operations of filing a scan. Every file is
// written through a temporary file in the same folder that takes its final
// name only when complete, so a failure never leaves a half-written file
// under a final name. The program's own files never replace anything: they
// take the first free name of a series. Temporary files are locked while
// their writer lives, so that leftovers of a crash can be told apart and
// removed.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace platform {

// The three folders a run works on, each named with its trailing slash.
struct WorkFolders {
    std::string input = "Input/";
    std::string output = "Output/";
    std::string used = "Used/";
    // Input/, Output/ and Used/ inside `root`.
    static WorkFolders Under(const std::string& root) {
        const std::string r = root.empty() || root.back() == '/' ? root : root + "/";
        const WorkFolders beside;
        return WorkFolders{r + beside.input, r + beside.output, r + beside.used};
    }
    // A plain folder of scans: `root` itself, with Output/ and Used/ inside.
    static WorkFolders Inside(const std::string& root) {
        const std::string r = root.empty() || root.back() == '/' ? root : root + "/";
        const WorkFolders beside;
        return WorkFolders{r, r + beside.output, r + beside.used};
    }
};

// "" when the three folders are three different folders, whatever links
// lead to them (those that do not exist yet cannot be the same); else what
// is wrong, such as "Used is Input". A scan filed into a folder that is its
// own would be removed as its own copy.
std::string FoldersShared(const WorkFolders& folders);

// One owner per open file, closed on every way out.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The entries of one folder in natural name order ("." and ".." first, then
// "scan2" before "scan10", as a file manager shows them); the empty name
// once exhausted, and at once when the folder could not be opened (Opened()
// tells which, for the diagnostic line). Entries that arrive while it is
// read (a scanner still saving into the folder) follow, each once, before
// the end.
class Listing {
public:
    explicit Listing(const std::string& path);
    ~Listing();
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    bool Opened() const;
    std::string Next();

private:
    bool Read();  // the entries not yet given, sorted; false when there are none
    std::string path_;
    bool opened_ = false, ended_ = false;
    std::vector<std::string> pending_;
    size_t next_ = 0;
    std::unordered_set<std::string> given_;
};

using FileWriter = std::function<bool(FILE*)>;

// Names to try for a new file, in order: names(0), names(1), ...; an empty
// name ends the series.
using NameSeries = std::function<std::string(int k)>;
// The series of one name only.
NameSeries OnlyName(const std::string& path);

// Where an encoder's output goes: write(file) is called on a fresh file, and
// the sink gives it its final name. False, with a reason, when it did not.
using FileSink = std::function<bool(const FileWriter& write, std::string* why)>;

// `sink` with each file it makes no wider than `mode` (permission bits): a
// photo of a private scan stays private. A mode of 0777 changes nothing.
FileSink NarrowedSink(FileSink sink, unsigned mode);

// Calls write(file) on a fresh temporary file beside `path`; when write
// returns true and the data reached the file (flushed, and fsync'ed when
// `durable`), renames it over `path`. Otherwise removes the temporary file
// and leaves `path` as it was. `why` receives a short reason on failure.
bool ReplaceFile(const std::string& path, const FileWriter& write, bool durable, std::string* why);

// Like ReplaceFile, but the file takes the first name of `names` that does
// not exist yet (an exclusive create: nothing is ever replaced), reported in
// `created` (and its place in the series in `taken`). With `durable` the file
// and then its folder entry are on disk when this returns true.
bool CreateNewFile(const NameSeries& names, const FileWriter& write, bool durable, std::string* created,
                   std::string* why, int* taken = nullptr);

// Device, inode, size and modification time: what tells whether a path still
// names the file that was read.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    unsigned mode = 0777;  // permission bits; not part of the identity
    bool known = false;
    bool operator==(const FileIdentity& o) const {
        return known && o.known && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
    bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

// The identity of the file `path` names (following symbolic links).
FileIdentity IdentityOf(const std::string& path);

// Whether `path` names a regular file (following symbolic links).
bool IsRegularFile(const std::string& path);

// Opens a file for reading only when it is a regular file (or a link to one):
// a FIFO, socket or device is refused without blocking. `id` receives the
// identity of what was opened.
FilePtr OpenRegularFile(const std::string& path, FileIdentity* id, std::string* why);

struct TempFile;

// A new file in two steps, so that the slow part (filling it) can run beside
// other work while the names are given out in order: the constructor calls
// write(file) on a fresh temporary file beside `path` (flushed, and fsync'ed
// when `durable`); Commit gives it its final name. A file not committed
// leaves nothing behind.
class StagedFile {
public:
    StagedFile();  // nothing staged
    StagedFile(const std::string& path, const FileWriter& write, bool durable);
    // Nothing staged, for a reason found before any writing (Why() and
    // Commit give it).
    static StagedFile Refused(const std::string& why);
    ~StagedFile();
    StagedFile(StagedFile&&) noexcept;
    StagedFile& operator=(StagedFile&&) noexcept;

    // Whether the file was filled; if not, Why() says what failed.
    bool Staged() const { return temp_ != nullptr; }
    const std::string& Why() const { return why_; }
    // SHA-256 (hex) and size of what was staged; false when nothing was.
    bool Digest(std::string* hex, int64_t* size) const;
    // The first free name of `names`, as CreateNewFile gives it.
    bool Commit(const NameSeries& names, std::string* created, std::string* why, int* taken = nullptr);
    // `path` itself, replacing what is there.
    bool Commit(std::string* why);

private:
    // The filled file, once: null (with the reason in `why`) when there is
    // none (left) to commit.
    std::unique_ptr<TempFile> Take(std::string* why);
    std::unique_ptr<TempFile> temp_;  // null: nothing (left) to commit
    std::string path_, why_;
    bool durable_ = false;
};

// A durable copy in two steps, so that the slow part can run beside other
// work: the constructor copies src into a temporary file in dst's folder and
// flushes it to disk (refusing a src that is not `expected`, when that is
// known); Commit gives it the first free name of `names` and flushes the
// folder. A copy not committed leaves nothing behind.
class StagedCopy {
public:
    StagedCopy(const std::string& src, const std::string& dst, const FileIdentity& expected = {});
    ~StagedCopy();
    StagedCopy(const StagedCopy&) = delete;
    StagedCopy& operator=(const StagedCopy&) = delete;
    // False, with the reason of the copy or of the naming, when no name
    // received the complete copy. `created` receives the name taken.
    bool Commit(const NameSeries& names, std::string* created, std::string* why);
    // Commit under dst itself, replacing what is there.
    bool Commit(std::string* why);
    // The identity of the source as copied.
    const FileIdentity& Source() const { return source_; }

private:
    StagedFile staged_;
    FileIdentity source_;
};

// Copies src to dst durably in one go: a StagedCopy committed at once.
bool CopyFileDurably(const std::string& src, const std::string& dst, std::string* why);

// True when both can be read and are two different files (not one file
// reached by two paths or a link) holding the same bytes.
bool SameContent(const std::string& a, const std::string& b);

// Removes a file (no permission change is needed to unlink a read-only file).
bool RemoveFile(const std::string& path, std::string* why);
// Removes `path` only while it still names the file `expected`; false with a
// reason otherwise.
bool RemoveFileIfSame(const std::string& path, const FileIdentity& expected, std::string* why);

// Seconds since the file was last modified (by this machine's clock).
double SecondsSinceModified(const FileIdentity& id);
// Sets a file's modification time to now; false when it cannot.
bool TouchFile(const std::string& path);
// Renames without replacing anything; false when `to` exists.
bool RenameNoReplace(const std::string& from, const std::string& to);

// Flushes a file's content to disk.
bool SyncFile(const std::string& path, std::string* why);
// Flushes a folder's entries to disk.
bool SyncFolder(const std::string& folder, std::string* why);

// A small journal file that its writer holds locked for as long as it lives,
// so that whoever finds it otherwise knows the writer is gone.
class LockedLog {
public:
    LockedLog() = default;
    ~LockedLog();  // the lock goes, the file stays
    LockedLog(const LockedLog&) = delete;
    LockedLog& operator=(const LockedLog&) = delete;
    // Creates `path`, which must not exist, holding `text`: complete and
    // locked before it has its name. Sync puts it on disk.
    bool Create(const std::string& path, const std::string& text, std::string* why);
    // Takes over an existing log whose writer is gone, giving its text; false
    // when a living writer holds it (or it cannot be opened).
    bool TakeOver(const std::string& path, std::string* text);
    // With `durable`, on disk before it returns.
    bool Append(const std::string& text, std::string* why, bool durable = true);
    // What was appended, on disk.
    bool Sync(std::string* why);
    // Removes the file and lets it go.
    bool Remove(std::string* why);
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::string path_;
};

// Removes the temporary files this program leaves behind when it is killed
// while writing (hidden, ending in six random characters and ".tmp") from
// `folder`, when no living writer holds them. Gives the names removed.
std::vector<std::string> RemoveStaleTemporaries(const std::string& folder);

}  // namespace platform
