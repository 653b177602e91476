#include "batch/claims.h"

#include <cstdio>
#include <sstream>

#include "platform/files.h"
#include "platform/system.h"

Claims::Claims(std::string claimsDir)
    : dir_(std::move(claimsDir)), host_(platform::HostName()), pid_(platform::ProcessId()) {}

std::string Claims::Path(const std::string& scanFile) const { return dir_ + "/" + scanFile + ".claim"; }

Claims::Result Claims::Claim(const std::string& scanFile, std::string* why) {
    const std::string path = Path(scanFile);
    const std::string mine = host_ + " " + std::to_string(pid_) + "\n";
    std::string failed;  // why the last attempt could not create the claim, when it was not taken
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string reason;
        if (platform::CreateNewFile(
                platform::OnlyName(path), [&](FILE* f) { return std::fputs(mine.c_str(), f) >= 0; }, false,
                nullptr, &reason))
            return Result::Claimed;
        if (!platform::IdentityOf(path).known) {
            // Released between the attempt and this look (its holder has just
            // finished it), or the folder cannot be written: try again.
            failed = reason;
            continue;
        }
        failed.clear();
        // Taken: by a living process, or left by one that is gone.
        std::string content;
        if (platform::FilePtr f = platform::OpenRegularFile(path, nullptr, nullptr)) {
            char buffer[512];
            content.assign(buffer, std::fread(buffer, 1, sizeof buffer - 1, f.get()));
        }
        std::istringstream fields(content);
        std::string host;
        int pid = 0;
        fields >> host >> pid;
        const bool stale = !content.empty() && host == host_ && (pid == pid_ || !platform::ProcessAlive(pid));
        if (!stale) return Result::Busy;
        // Only one of several takers gets to move the stale claim aside.
        const std::string aside = path + "." + std::to_string(pid_) + ".stale";
        if (std::rename(path.c_str(), aside.c_str()) != 0) return Result::Busy;
        platform::RemoveFile(aside, nullptr);
    }
    if (failed.empty()) return Result::Busy;
    if (why) *why = failed;
    return Result::Failed;
}

void Claims::Release(const std::string& scanFile) { platform::RemoveFile(Path(scanFile), nullptr); }
