#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace platform {

namespace {

// A name must fit in NAME_MAX together with the dot and the random suffix.
constexpr size_t kMaxNameInTemp = 200;
constexpr size_t kCopyBlock = size_t(64) << 10;

void SetWhy(std::string* why, const std::string& reason) {
    if (why) *why = reason;
}

std::string ErrnoText(int err) { return std::strerror(err); }

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SyncFolder(const std::string& folder, std::string* why) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        SetWhy(why, "cannot open folder to sync it: " + ErrnoText(errno));
        return false;
    }
    // Some file systems cannot sync a folder at all; they have nothing to lose.
    const bool ok = fsync(fd) == 0 || errno == EINVAL;
    const int err = errno;
    close(fd);
    if (!ok) SetWhy(why, "folder not synced: " + ErrnoText(err));
    return ok;
}

// Writes and closes the temporary file; false with a reason when any byte
// may not have reached it. The file is closed on every way out, exceptions
// from `write` included.
bool FillAndClose(FilePtr file, const std::function<bool(FILE*)>& write, bool durable,
                  std::string* why) {
    bool ok = write(file.get());
    if (!ok) SetWhy(why, std::ferror(file.get()) ? ErrnoText(errno) : "writing was abandoned");
    if (ok && (std::fflush(file.get()) != 0 || std::ferror(file.get()))) {
        SetWhy(why, ErrnoText(errno));
        ok = false;
    }
    if (ok && durable && fsync(fileno(file.get())) != 0) {
        SetWhy(why, ErrnoText(errno));
        ok = false;
    }
    if (std::fclose(file.release()) != 0 && ok) {
        SetWhy(why, ErrnoText(errno));
        ok = false;
    }
    return ok;
}

// A temporary file's name, removed with the file unless kept.
class TempName {
public:
    TempName() = default;
    TempName(const TempName&) = delete;
    TempName& operator=(const TempName&) = delete;
    ~TempName() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    void Set(const std::string& path) { path_ = path; }
    std::string Keep() { return std::exchange(path_, std::string()); }

private:
    std::string path_;
};

// A new file beside `path` under a random name, created exclusively. Its
// mode is 0666 less the umask, which the kernel applies as for any file we
// create, so no thread has to read (and thereby change) the umask.
int CreateTemporary(const std::string& path, std::string* temp, std::string* why) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string folder = FolderOf(path);
    const std::string name = NameOf(path).substr(0, kMaxNameInTemp);
    for (int attempt = 0; attempt < 64; ++attempt) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) {
            SetWhy(why, "no random name: " + ErrnoText(errno));
            return -1;
        }
        std::string suffix;
        for (unsigned char r : random) suffix += kChars[r % (sizeof kChars - 1)];
        // Leading dot and ".tmp": never taken for a scan or a photo.
        const std::string t = folder + "/." + name + "." + suffix + ".tmp";
        const int fd = open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *temp = t;
            return fd;
        }
        if (errno != EEXIST) break;
    }
    SetWhy(why, ErrnoText(errno));
    return -1;
}

}  // namespace

Listing::Listing(const std::string& path) : dir_(opendir(path.c_str())) {}

Listing::~Listing() {
    if (dir_) closedir(static_cast<DIR*>(dir_));
}

bool Listing::Opened() const { return dir_ != nullptr; }

std::string Listing::Next() {
    if (!dir_) return std::string();
    const dirent* entry = readdir(static_cast<DIR*>(dir_));
    return entry ? std::string(entry->d_name) : std::string();
}

namespace {

// Creates a temporary file beside `path` and fills it; false (with no file
// left behind) when any of it failed. `temp` receives its name.
bool WriteTemporary(const std::string& path, const std::function<bool(FILE*)>& write,
                    bool durable, std::string* temp, std::string* why) {
    TempName name;
    std::string t;
    const int fd = CreateTemporary(path, &t, why);
    if (fd < 0) return false;
    name.Set(t);
    FilePtr file(fdopen(fd, "wb"));
    if (!file) {
        SetWhy(why, ErrnoText(errno));
        close(fd);
        return false;
    }
    if (!FillAndClose(std::move(file), write, durable, why)) return false;
    *temp = name.Keep();
    return true;
}

// Renames a filled temporary file over `path`; removes it when that fails.
bool CommitTemporary(const std::string& temp, const std::string& path, bool durable,
                     std::string* why) {
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        SetWhy(why, ErrnoText(errno));
        unlink(temp.c_str());
        return false;
    }
    // The new content is in place now; a failed folder sync only means the
    // rename might not survive a crash, which the caller must not rely on.
    return !durable || SyncFolder(FolderOf(path), why);
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::function<bool(FILE*)>& write,
                 bool durable, std::string* why) {
    std::string temp;
    return WriteTemporary(path, write, durable, &temp, why) &&
           CommitTemporary(temp, path, durable, why);
}

StagedCopy::StagedCopy(const std::string& src, const std::string& dst) : dst_(dst) {
    FilePtr in(std::fopen(src.c_str(), "rbe"));
    if (!in) {
        why_ = ErrnoText(errno);
        return;
    }
    std::string read_error;
    auto copy = [&](FILE* out) {
        std::vector<char> block(kCopyBlock);
        for (;;) {
            const size_t got = std::fread(block.data(), 1, block.size(), in.get());
            if (got > 0 && std::fwrite(block.data(), 1, got, out) != got) return false;
            if (got < block.size()) break;
        }
        if (std::ferror(in.get())) {
            read_error = "reading " + src + ": " + ErrnoText(errno);
            return false;
        }
        return true;
    };
    if (!WriteTemporary(dst, copy, true, &temp_, &why_) && !read_error.empty()) why_ = read_error;
}

StagedCopy::~StagedCopy() {
    if (!temp_.empty()) unlink(temp_.c_str());
}

bool StagedCopy::Commit(std::string* why) {
    if (temp_.empty()) {
        SetWhy(why, why_.empty() ? "nothing staged" : why_);
        return false;
    }
    const std::string temp = temp_;
    temp_.clear();  // renamed or removed by CommitTemporary either way
    return CommitTemporary(temp, dst_, true, why);
}

bool CopyFileDurably(const std::string& src, const std::string& dst, std::string* why) {
    StagedCopy copy(src, dst);
    return copy.Commit(why);
}

bool RemoveFile(const std::string& path, std::string* why) {
    if (unlink(path.c_str()) == 0) return true;
    SetWhy(why, ErrnoText(errno));
    return false;
}

}  // namespace platform
