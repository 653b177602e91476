// Claims: several unattended processes (on one machine or on several over a
// shared filesystem) share one folder's work by claiming each scan before
// reading it, with a file created exclusively in Report/claims/ (named by
// the scan name's key) that names the claimant's host and process. A claim
// is a lease: its holder touches it every few seconds while it works, and a
// claim not touched for the lease period is stale on any host and is taken
// over; on the holder's own host a claim whose process is gone is stale at
// once.
#pragma once

#include <mutex>
#include <set>
#include <string>

class Claims {
public:
    Claims(std::string claimsDir, double leaseSeconds = 60);
    enum class Result { Claimed, Busy, Failed };
    Result Claim(const std::string& scanFile, std::string* why);
    void Release(const std::string& scanFile);
    // Touches every claim held, so that none of them expires.
    void Refresh();
    double Lease() const { return lease_; }

private:
    std::string Path(const std::string& scanFile) const;
    bool Stale(const std::string& content, double age) const;
    std::string dir_;
    std::string host_;
    int pid_;
    double lease_;
    std::mutex mutex_;  // guards held_
    std::set<std::string> held_;
};
