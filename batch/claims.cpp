#include "batch/claims.h"

#include <cstdio>
#include <sstream>

#include "platform/files.h"
#include "platform/hash.h"
#include "platform/system.h"

Claims::Claims(std::string claimsDir, double leaseSeconds)
    : dir_(std::move(claimsDir)), host_(platform::HostName()), pid_(platform::ProcessId()), lease_(leaseSeconds) {}

std::string Claims::Path(const std::string& scanFile) const {
    return dir_ + "/" + platform::NameKey(scanFile) + ".claim";
}

bool Claims::Stale(const std::string& content, double age) const {
    if (age > lease_) return true;
    std::istringstream fields(content);
    std::string host;
    int pid = 0;
    fields >> host >> pid;
    return !content.empty() && host == host_ && (pid == pid_ || !platform::ProcessAlive(pid));
}

Claims::Result Claims::Claim(const std::string& scanFile, std::string* why) {
    const std::string path = Path(scanFile);
    const std::string mine = host_ + " " + std::to_string(pid_) + "\n";
    std::string failed;  // why the last attempt could not create the claim, when it was not taken
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string reason;
        if (platform::CreateNewFile(
                platform::OnlyName(path), [&](FILE* f) { return std::fputs(mine.c_str(), f) >= 0; }, false,
                nullptr, &reason)) {
            std::lock_guard<std::mutex> lock(mutex_);
            held_.insert(path);
            return Result::Claimed;
        }
        const platform::FileIdentity seen = platform::IdentityOf(path);
        if (!seen.known) {
            // Released between the attempt and this look (its holder has just
            // finished it), or the folder cannot be written: try again.
            failed = reason;
            continue;
        }
        failed.clear();
        // Taken: by a living holder, or left by one that is gone or stopped
        // touching it.
        std::string content;
        if (platform::FilePtr f = platform::OpenRegularFile(path, nullptr, nullptr)) {
            char buffer[512];
            content.assign(buffer, std::fread(buffer, 1, sizeof buffer - 1, f.get()));
        }
        if (!Stale(content, platform::SecondsSinceModified(seen))) return Result::Busy;
        // Only one of several takers gets to move the stale claim aside; one
        // that finds it has moved a fresh claim instead puts it back.
        const std::string aside = path + "." + std::to_string(pid_) + ".stale";
        if (std::rename(path.c_str(), aside.c_str()) != 0) return Result::Busy;
        const platform::FileIdentity moved = platform::IdentityOf(aside);
        if (moved.inode != seen.inode || moved.device != seen.device) {
            platform::RenameNoReplace(aside, path);
            platform::RemoveFile(aside, nullptr);
            return Result::Busy;
        }
        platform::RemoveFile(aside, nullptr);
    }
    if (failed.empty()) return Result::Busy;
    if (why) *why = failed;
    return Result::Failed;
}

void Claims::Release(const std::string& scanFile) {
    const std::string path = Path(scanFile);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.erase(path);
    }
    platform::RemoveFile(path, nullptr);
}

void Claims::Refresh() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& path : held_) platform::TouchFile(path);
}
