// Claims: several unattended processes (on one machine or on several over a
// shared filesystem) share one folder's work by claiming each scan before
// reading it, with a file created exclusively in Report/claims/ that names
// the claimant's host and process.
#pragma once

#include <string>

class Claims {
public:
    explicit Claims(std::string claimsDir);
    enum class Result { Claimed, Busy, Failed };
    // Claims the scan. A claim of a process of this host that no longer runs
    // is taken over; a claim of another host is respected.
    Result Claim(const std::string& scanFile, std::string* why);
    void Release(const std::string& scanFile);

private:
    std::string Path(const std::string& scanFile) const;
    std::string dir_;
    std::string host_;
    int pid_;
};
