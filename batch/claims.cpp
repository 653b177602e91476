#include "batch/claims.h"

#include <cstdio>
#include <random>
#include <sstream>

#include "platform/hash.h"
#include "platform/system.h"

namespace {

std::string RunId() {
    std::random_device random;
    char id[17];
    std::snprintf(id, sizeof id, "%08x%08x", unsigned(random()), unsigned(random()));
    return id;
}

std::string ReadClaim(const std::string& path, platform::FileIdentity* id) {
    std::string content;
    if (platform::FilePtr f = platform::OpenRegularFile(path, id, nullptr)) {
        char buffer[512];
        content.assign(buffer, std::fread(buffer, 1, sizeof buffer - 1, f.get()));
    }
    return content;
}

bool SameFile(const platform::FileIdentity& a, const platform::FileIdentity& b) {
    return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

bool SameState(const platform::FileIdentity& a, const platform::FileIdentity& b) {
    return SameFile(a, b) && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec;
}

}  // namespace

std::string ClaimsFolder(const std::string& folder) { return folder + "/.scancut/claims"; }

Claims::Claims(std::string claimsDir, double leaseSeconds)
    : dir_(std::move(claimsDir)),
      host_(platform::HostName()),
      space_(platform::ProcessSpace()),
      pid_(platform::ProcessId()),
      lease_(leaseSeconds) {
    // Host names hold no spaces; a space that cannot be told is written "-".
    mine_ = host_ + " " + std::to_string(pid_) + " " + (space_.empty() ? "-" : space_) + " " + RunId() + "\n";
}

std::string Claims::Path(const std::string& scanFile) const {
    return dir_ + "/" + platform::NameKey(scanFile) + ".claim";
}

bool Claims::Stale(const std::string& path, const std::string& content, const platform::FileIdentity& seen) {
    if (platform::SecondsSinceModified(seen) > lease_) return true;
    {
        // Unchanged here for a whole lease: its holder stopped touching it,
        // whatever time its clock gave it.
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Steady::now();
        auto w = watched_.find(path);
        if (w == watched_.end() || !SameState(w->second.first, seen)) {
            watched_[path] = {seen, now};
        } else if (std::chrono::duration<double>(now - w->second.second).count() > lease_) {
            return true;
        }
    }
    std::istringstream fields(content);
    std::string host, space;
    int pid = 0;
    fields >> host >> pid >> space;
    // Only within this very process space does a pid say anything.
    if (content.empty() || host != host_ || space_.empty() || space != space_) return false;
    if (pid == pid_) return content != mine_;  // an earlier process that had this pid
    return !platform::ProcessAlive(pid);
}

bool Claims::MoveAsideIfStale(const std::string& path, bool* stale) {
    platform::FileIdentity seen;
    const std::string content = ReadClaim(path, &seen);
    if (!seen.known) return *stale = true;  // gone already: as good as released
    *stale = Stale(path, content, seen);
    if (!*stale) return true;
    // Only one of several takers gets to move the stale claim aside; one
    // that finds it has moved a fresh claim instead puts it back.
    const std::string aside = path + "." + std::to_string(pid_) + ".stale";
    if (std::rename(path.c_str(), aside.c_str()) != 0) return false;
    const platform::FileIdentity moved = platform::IdentityOf(aside);
    if (!SameFile(moved, seen)) {
        platform::RenameNoReplace(aside, path);
        platform::RemoveFile(aside, nullptr);
        return false;
    }
    platform::RemoveFile(aside, nullptr);
    return true;
}

void Claims::Sweep() {
    platform::Listing listing(dir_);
    for (std::string name = listing.Next(); !name.empty(); name = listing.Next()) {
        if (name.size() < 7 || name.compare(name.size() - 6, 6, ".claim") != 0) continue;
        const std::string path = dir_ + "/" + name;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (held_.count(path)) continue;
        }
        bool stale = false;
        MoveAsideIfStale(path, &stale);
    }
}

Claims::Result Claims::Claim(const std::string& scanFile, std::string* why) {
    const std::string path = Path(scanFile);
    std::string failed;  // why the last attempt could not create the claim, when it was not taken
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string reason;
        if (platform::CreateNewFile(
                platform::OnlyName(path), [&](FILE* f) { return std::fputs(mine_.c_str(), f) >= 0; }, false,
                nullptr, &reason)) {
            const platform::FileIdentity made = platform::IdentityOf(path);
            std::lock_guard<std::mutex> lock(mutex_);
            held_[path] = made;
            watched_.erase(path);
            return Result::Claimed;
        }
        if (!platform::IdentityOf(path).known) {
            // Released between the attempt and this look (its holder has just
            // finished it), or the folder cannot be written: try again.
            failed = reason;
            continue;
        }
        failed.clear();
        // Taken: by a living holder, or left by one that is gone or stopped
        // touching it.
        bool stale = false;
        if (!MoveAsideIfStale(path, &stale) || !stale) return Result::Busy;
    }
    if (failed.empty()) return Result::Busy;
    if (why) *why = failed;
    return Result::Failed;
}

bool Claims::HeldAt(const std::string& path) const {
    platform::FileIdentity made;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto h = held_.find(path);
        if (h == held_.end()) return false;
        made = h->second;
    }
    platform::FileIdentity now;
    const std::string content = ReadClaim(path, &now);
    return SameFile(now, made) && content == mine_;
}

bool Claims::Held(const std::string& scanFile) const { return HeldAt(Path(scanFile)); }

void Claims::Release(const std::string& scanFile) {
    const std::string path = Path(scanFile);
    // A claim another process took over is its own: it stays.
    if (HeldAt(path)) platform::RemoveFile(path, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    held_.erase(path);
}

void Claims::Refresh() {
    std::map<std::string, platform::FileIdentity> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held = held_;
    }
    for (const auto& [path, made] : held)
        if (SameFile(platform::IdentityOf(path), made)) platform::TouchFile(path);
}
