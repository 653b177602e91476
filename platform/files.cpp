#include "platform/files.h"
#include "platform/hash.h"
#include "platform/text.h"

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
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

// Writes and closes the temporary file; false with a reason when any byte
// may not have reached it. The file is closed on every way out, exceptions
// from `write` included.
bool FillAndClose(FilePtr file, const FileWriter& write, bool durable, std::string* why) {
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

constexpr char kTempChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTempRandom = 6;
constexpr char kTempEnd[] = ".tmp";

// Hidden, a random part and ".tmp": never taken for a scan or a photo, and
// recognisable as ours.
bool IsTemporaryName(const std::string& name) {
    const size_t end = sizeof kTempEnd - 1;
    if (name.size() < 1 + 1 + kTempRandom + end || name[0] != '.') return false;
    if (name.compare(name.size() - end, end, kTempEnd) != 0) return false;
    const size_t r = name.size() - end - kTempRandom;
    if (name[r - 1] != '.') return false;
    for (size_t i = r; i < r + kTempRandom; ++i)
        if (!std::strchr(kTempChars, name[i]) || name[i] == '\0') return false;
    return true;
}

}  // namespace

// A temporary file: its name, and a lock on it held from its creation until
// it is renamed or removed, which tells a clean-up that its writer lives.
// Removed with the object unless it was given its final name.
struct TempFile {
    std::string path;
    int lockFd = -1;
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!path.empty()) unlink(path.c_str());
        if (lockFd >= 0) close(lockFd);
    }
    // The file has its final name: nothing to remove any more.
    void Named() {
        path.clear();
        if (lockFd >= 0) close(lockFd);
        lockFd = -1;
    }
};

namespace {

bool WriteAll(int fd, const std::string& text, std::string* why) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            SetWhy(why, ErrnoText(n < 0 ? errno : ENOSPC));
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool SyncFd(int fd, std::string* why) {
    if (fdatasync(fd) == 0) return true;
    SetWhy(why, "not flushed to disk: " + ErrnoText(errno));
    return false;
}

// A new, locked file beside `path` under a random name, created exclusively.
// Its mode is 0666 less the umask, which the kernel applies as for any file
// we create, so no thread has to read (and thereby change) the umask.
// Gives the descriptor to write through, or -1.
int CreateTemporary(const std::string& path, TempFile* temp, std::string* why) {
    const std::string folder = FolderOf(path);
    const std::string name = NameOf(path).substr(0, kMaxNameInTemp);
    for (int attempt = 0; attempt < 64; ++attempt) {
        unsigned char random[kTempRandom];
        if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) {
            SetWhy(why, "no random name: " + ErrnoText(errno));
            return -1;
        }
        std::string suffix;
        for (unsigned char r : random) suffix += kTempChars[r % (sizeof kTempChars - 1)];
        const std::string t = folder + "/." + name + "." + suffix + kTempEnd;
        const int fd = open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        temp->path = t;
        // The lock lives on in a second descriptor of the same open file
        // after the writer closes its own.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) temp->lockFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        return fd;
    }
    SetWhy(why, ErrnoText(errno));
    return -1;
}

// Creates a temporary file beside `path` and fills it; false (with no file
// left behind) when any of it failed.
bool WriteTemporary(const std::string& path, const FileWriter& write, bool durable, TempFile* temp,
                    std::string* why) {
    const int fd = CreateTemporary(path, temp, why);
    if (fd < 0) return false;
    FilePtr file(fdopen(fd, "wb"));
    if (!file) {
        SetWhy(why, ErrnoText(errno));
        close(fd);
        return false;
    }
    return FillAndClose(std::move(file), write, durable, why);
}

// Gives a filled temporary file the name `path` without replacing anything:
// renameat2 with RENAME_NOREPLACE, or a hard link where the filesystem
// lacks it. False with EEXIST in *err when the name is taken.
bool NameExclusively(const std::string& temp, const std::string& path, int* err) {
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        *err = errno;
        return false;
    }
    if (link(temp.c_str(), path.c_str()) != 0) {
        *err = errno;
        return false;
    }
    unlink(temp.c_str());
    return true;
}

// Names the temporary the first free name of the series.
bool CommitNew(TempFile* temp, const NameSeries& names, bool durable, std::string* created, std::string* why,
               int* taken = nullptr) {
    for (int k = 0;; ++k) {
        const std::string path = names(k);
        if (path.empty()) {
            SetWhy(why, "every name of the series is taken");
            return false;
        }
        int err = 0;
        if (NameExclusively(temp->path, path, &err)) {
            temp->Named();
            if (created) *created = path;
            if (taken) *taken = k;
            // The new content is in place now; a failed folder sync only means
            // the name might not survive a crash, which the caller must know.
            return !durable || SyncFolder(FolderOf(path), why);
        }
        if (err != EEXIST) {
            SetWhy(why, ErrnoText(err));
            return false;
        }
    }
}

}  // namespace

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

bool SyncFile(const std::string& path, std::string* why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        SetWhy(why, ErrnoText(errno));
        return false;
    }
    const bool ok = fsync(fd) == 0;
    if (!ok) SetWhy(why, ErrnoText(errno));
    close(fd);
    return ok;
}

Listing::Listing(const std::string& path) : path_(path) { opened_ = Read(); }

Listing::~Listing() = default;

bool Listing::Opened() const { return opened_; }

bool Listing::Read() {
    DIR* dir = opendir(path_.c_str());
    if (!dir) return false;
    pending_.clear(), next_ = 0;
    while (const dirent* entry = readdir(dir)) {
        std::string name(entry->d_name);
        if (given_.insert(name).second) pending_.push_back(std::move(name));
    }
    closedir(dir);
    std::sort(pending_.begin(), pending_.end(), [](const std::string& a, const std::string& b) {
        const bool dotsA = a == "." || a == "..", dotsB = b == "." || b == "..";
        if (dotsA != dotsB) return dotsA;
        return NaturalLess(a, b);
    });
    return true;
}

std::string Listing::Next() {
    if (ended_) return std::string();
    if (next_ == pending_.size() && (!opened_ || !Read() || pending_.empty())) {
        ended_ = true;
        return std::string();
    }
    return pending_[next_++];
}

NameSeries OnlyName(const std::string& path) {
    return [path](int k) { return k == 0 ? path : std::string(); };
}

namespace {
// Names a filled temporary file `path`, replacing what is there.
bool CommitReplacing(TempFile* temp, const std::string& path, bool durable, std::string* why) {
    if (std::rename(temp->path.c_str(), path.c_str()) != 0) {
        SetWhy(why, ErrnoText(errno));
        return false;
    }
    temp->Named();
    return !durable || SyncFolder(FolderOf(path), why);
}
}  // namespace

StagedFile::StagedFile() = default;
StagedFile::~StagedFile() = default;
StagedFile::StagedFile(StagedFile&&) noexcept = default;
StagedFile& StagedFile::operator=(StagedFile&&) noexcept = default;

StagedFile::StagedFile(const std::string& path, const FileWriter& write, bool durable)
    : path_(path), durable_(durable) {
    auto temp = std::make_unique<TempFile>();
    if (WriteTemporary(path, write, durable, temp.get(), &why_)) temp_ = std::move(temp);
}

StagedFile StagedFile::Refused(const std::string& why) {
    StagedFile nothing;
    nothing.why_ = why;
    return nothing;
}

std::unique_ptr<TempFile> StagedFile::Take(std::string* why) {
    if (!temp_) SetWhy(why, why_.empty() ? "nothing staged" : why_);
    return std::move(temp_);  // named or removed by the caller either way
}

bool StagedFile::Commit(const NameSeries& names, std::string* created, std::string* why, int* taken) {
    const std::unique_ptr<TempFile> temp = Take(why);
    return temp && CommitNew(temp.get(), names, durable_, created, why, taken);
}

bool StagedFile::Commit(std::string* why) {
    const std::unique_ptr<TempFile> temp = Take(why);
    return temp && CommitReplacing(temp.get(), path_, durable_, why);
}

bool StagedFile::Digest(std::string* hex, int64_t* size) const {
    return temp_ && FileDigest(temp_->path, hex, size);
}

LockedLog::~LockedLog() {
    if (fd_ >= 0) close(fd_);
}

bool LockedLog::Create(const std::string& path, const std::string& text, std::string* why) {
    TempFile temp;
    const int fd = CreateTemporary(path, &temp, why);
    if (fd < 0) return false;
    bool ok = temp.lockFd >= 0;
    if (!ok) SetWhy(why, "cannot be locked");
    ok = ok && WriteAll(fd, text, why);
    int err = 0;
    if (ok && !NameExclusively(temp.path, path, &err)) {
        SetWhy(why, ErrnoText(err));
        ok = false;
    }
    if (!ok) {
        close(fd);
        return false;
    }
    temp.Named();  // its lock lives on in `fd`
    fd_ = fd, path_ = path;
    return true;
}

bool LockedLog::Sync(std::string* why) {
    if (fd_ < 0) {
        SetWhy(why, "no journal");
        return false;
    }
    return SyncFd(fd_, why);
}

bool LockedLog::TakeOver(const std::string& path, std::string* text) {
    const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 24) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    // Removed by its writer (or another taker) between the open and the lock.
    struct stat now;
    if (stat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
        close(fd);
        return false;
    }
    std::string out(size_t(st.st_size), '\0');
    if (pread(fd, out.data(), out.size(), 0) != ssize_t(out.size())) {
        close(fd);
        return false;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = fd, path_ = path;
    *text = std::move(out);
    return true;
}

bool LockedLog::Append(const std::string& text, std::string* why, bool durable) {
    if (fd_ < 0) {
        SetWhy(why, "no journal");
        return false;
    }
    if (lseek(fd_, 0, SEEK_END) < 0) {
        SetWhy(why, ErrnoText(errno));
        return false;
    }
    return WriteAll(fd_, text, why) && (!durable || SyncFd(fd_, why));
}

bool LockedLog::Remove(std::string* why) {
    if (fd_ < 0) return true;
    const bool ok = RemoveFile(path_, why);
    close(fd_);
    fd_ = -1;
    return ok;
}

bool ReplaceFile(const std::string& path, const FileWriter& write, bool durable, std::string* why) {
    return StagedFile(path, write, durable).Commit(why);
}

bool CreateNewFile(const NameSeries& names, const FileWriter& write, bool durable, std::string* created,
                   std::string* why, int* taken) {
    const std::string first = names(0);
    if (first.empty()) {
        SetWhy(why, "no name");
        return false;
    }
    return StagedFile(first, write, durable).Commit(names, created, why, taken);
}

namespace {
FileIdentity IdentityFrom(const struct stat& st) {
    FileIdentity id;
    id.device = st.st_dev, id.inode = st.st_ino, id.size = st.st_size, id.modified = st.st_mtim;
    id.mode = unsigned(st.st_mode) & 0777;
    id.known = true;
    return id;
}
}  // namespace

FileIdentity IdentityOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return FileIdentity();
    return IdentityFrom(st);
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

FilePtr OpenRegularFile(const std::string& path, FileIdentity* id, std::string* why) {
    // O_NONBLOCK: opening a FIFO with no writer would wait for one forever.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        SetWhy(why, ErrnoText(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool folder = S_ISDIR(st.st_mode);
        close(fd);
        SetWhy(why, folder ? ErrnoText(EISDIR) : "not a regular file");
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FilePtr file(fdopen(fd, "rb"));
    if (!file) {
        SetWhy(why, ErrnoText(errno));
        close(fd);
        return nullptr;
    }
    if (id) *id = IdentityFrom(st);
    return file;
}

StagedCopy::StagedCopy(const std::string& src, const std::string& dst, const FileIdentity& expected) {
    std::string why;
    FilePtr in = OpenRegularFile(src, &source_, &why);
    if (!in) {
        staged_ = StagedFile::Refused(why);
        return;
    }
    if (expected.known && source_ != expected) {
        staged_ = StagedFile::Refused("changed since it was read");
        return;
    }
    std::string read_error;
    auto copy = [&](FILE* out) {
        // The copy is the scan: it keeps the scan's permissions.
        if (fchmod(fileno(out), source_.mode) != 0) {
            read_error = "setting the mode of the copy: " + ErrnoText(errno);
            return false;
        }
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
    staged_ = StagedFile(dst, copy, true);
    if (!staged_.Staged() && !read_error.empty()) staged_ = StagedFile::Refused(read_error);
}

StagedCopy::~StagedCopy() = default;

bool StagedCopy::Commit(const NameSeries& names, std::string* created, std::string* why) {
    return staged_.Commit(names, created, why);
}

bool StagedCopy::Commit(std::string* why) { return staged_.Commit(why); }

FileSink NarrowedSink(FileSink sink, unsigned mode) {
    if ((mode & 0777) == 0777) return sink;
    return [sink = std::move(sink), mode](const FileWriter& write, std::string* why) {
        return sink(
            [&](FILE* f) {
                struct stat st {};
                if (fstat(fileno(f), &st) != 0 || fchmod(fileno(f), st.st_mode & mode & 0777) != 0) return false;
                return write(f);
            },
            why);
    };
}

bool CopyFileDurably(const std::string& src, const std::string& dst, std::string* why) {
    StagedCopy copy(src, dst);
    return copy.Commit(why);
}

bool SameContent(const std::string& a, const std::string& b) {
    FileIdentity ia, ib;
    FilePtr fa = OpenRegularFile(a, &ia, nullptr), fb = OpenRegularFile(b, &ib, nullptr);
    if (!fa || !fb) return false;
    if (ia.device == ib.device && ia.inode == ib.inode) return false;  // one file: no copy at all
    std::vector<char> ba(kCopyBlock), bb(kCopyBlock);
    for (;;) {
        const size_t na = std::fread(ba.data(), 1, ba.size(), fa.get());
        const size_t nb = std::fread(bb.data(), 1, bb.size(), fb.get());
        if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) return false;
        if (na < ba.size()) return !std::ferror(fa.get()) && !std::ferror(fb.get());
    }
}

bool RemoveFile(const std::string& path, std::string* why) {
    if (unlink(path.c_str()) == 0) return true;
    SetWhy(why, ErrnoText(errno));
    return false;
}

double SecondsSinceModified(const FileIdentity& id) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec - id.modified.tv_sec) + 1e-9 * double(now.tv_nsec - id.modified.tv_nsec);
}

bool TouchFile(const std::string& path) { return utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0; }

bool RenameNoReplace(const std::string& from, const std::string& to) {
    int err = 0;
    return NameExclusively(from, to, &err);
}

bool RemoveFileIfSame(const std::string& path, const FileIdentity& expected, std::string* why) {
    if (IdentityOf(path) != expected) {
        SetWhy(why, "it is no longer the file that was read");
        return false;
    }
    return RemoveFile(path, why);
}

std::vector<std::string> RemoveStaleTemporaries(const std::string& folder) {
    std::vector<std::string> removed;
    Listing listing(folder);
    for (std::string name = listing.Next(); !name.empty(); name = listing.Next()) {
        if (!IsTemporaryName(name)) continue;
        const std::string path = (folder.empty() || folder.back() == '/' ? folder : folder + "/") + name;
        const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        struct stat st;
        // A living writer holds the lock; only a regular file of ours is removed.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            unlink(path.c_str()) == 0)
            removed.push_back(path);
        close(fd);
    }
    return removed;
}

std::string FoldersShared(const WorkFolders& folders) {
    const struct {
        const char* name;
        const std::string& path;
    } all[] = {{"Input", folders.input}, {"Output", folders.output}, {"Used", folders.used}};
    struct stat st[3];
    bool there[3];
    for (int i = 0; i < 3; ++i) there[i] = stat(all[i].path.c_str(), &st[i]) == 0;
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
            if (there[i] && there[j] && st[i].st_dev == st[j].st_dev && st[i].st_ino == st[j].st_ino)
                return std::string(all[j].name) + " is " + all[i].name;
    return "";
}

}  // namespace platform
