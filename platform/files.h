// Folder listing and the file operations of filing a scan. Writes that
// replace a file go through a temporary file in the same folder and a rename,
// so a failure never leaves a half-written file under a final name and never
// destroys the file that was there.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// The three folders a run works on, each named with its trailing slash.
struct WorkFolders {
    std::string input = "Input/";
    std::string output = "Output/";
    std::string used = "Used/";
    // Input/, Output/ and Used/ inside `root`.
    static WorkFolders Under(const std::string& root) {
        const std::string r = root.empty() || root.back() == '/' ? root : root + "/";
        return WorkFolders{r + "Input/", r + "Output/", r + "Used/"};
    }
};

// One owner per open file, closed on every way out.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The entries of one folder in the system's order, "." and ".." included;
// the empty name once exhausted, and at once when the folder could not be
// opened (Opened() tells which, for the diagnostic line).
class Listing {
public:
    explicit Listing(const std::string& path);
    ~Listing();
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    bool Opened() const;
    std::string Next();

private:
    void* dir_;  // DIR*
};

// Calls write(file) on a fresh temporary file beside `path`; when write
// returns true and the data reached the file (flushed, and fsync'ed when
// `durable`), renames it over `path`. Otherwise removes the temporary file
// and leaves `path` as it was. `why` receives a short reason on failure.
bool ReplaceFile(const std::string& path, const std::function<bool(FILE*)>& write,
                 bool durable, std::string* why);

// A durable copy in two steps, so that the slow part can run beside other
// work: the constructor copies src into a temporary file beside dst and
// flushes it to disk; Commit renames it over dst and flushes the folder.
// A copy not committed leaves nothing behind.
class StagedCopy {
public:
    StagedCopy(const std::string& src, const std::string& dst);
    ~StagedCopy();
    StagedCopy(const StagedCopy&) = delete;
    StagedCopy& operator=(const StagedCopy&) = delete;
    // False, with the reason of the copy or of the rename, when dst did not
    // receive the complete copy; dst is then as it was.
    bool Commit(std::string* why);

private:
    std::string dst_, temp_, why_;  // temp_ empty: nothing (left) to commit
};

// Copies src to dst durably in one go: a StagedCopy committed at once.
bool CopyFileDurably(const std::string& src, const std::string& dst, std::string* why);

// Removes a file (no permission change is needed to unlink a read-only file).
bool RemoveFile(const std::string& path, std::string* why);

}  // namespace platform
