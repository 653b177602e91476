// Claims: several unattended processes (on one machine or on several over a
// shared filesystem) share one folder's work by claiming each scan before
// reading it, with a file created exclusively in the claims folder (named by
// the scan name's key) that names the claimant's host, process, process
// space and run. A claim is a lease: its holder touches it every few seconds
// while it works, and a claim not touched for the lease period is stale on
// any host and is taken over. A claim seen unchanged here for a lease is
// stale too, whatever its time says (a clock ahead, a copied folder). In the
// holder's own process space a claim whose process is gone is stale at once;
// a pid from another space (a container, a cloned machine) is judged by the
// lease alone.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "platform/files.h"

// Where the claims on the work folder `folder` live: a hidden folder beside
// its Input/.
std::string ClaimsFolder(const std::string& folder);

class Claims {
public:
    Claims(std::string claimsDir, double leaseSeconds = 60);
    enum class Result { Claimed, Busy, Failed };
    Result Claim(const std::string& scanFile, std::string* why);
    // Whether this process still holds the scan's claim: the file it made,
    // still saying so. One taken over while this process was stopped is not,
    // and every irreversible step asks first.
    bool Held(const std::string& scanFile) const;
    // Removes the claim, only while it is still this process's.
    void Release(const std::string& scanFile);
    // Touches every claim held, so that none of them expires.
    void Refresh();
    // Removes the stale claims left in the folder (by killed processes whose
    // scans are finished, or by ones that will be taken over anyway).
    void Sweep();
    double Lease() const { return lease_; }

private:
    using Steady = std::chrono::steady_clock;
    std::string Path(const std::string& scanFile) const;
    bool HeldAt(const std::string& path) const;
    // Moves a stale claim out of the way; false when another taker won it.
    bool MoveAsideIfStale(const std::string& path, bool* stale);
    bool Stale(const std::string& path, const std::string& content, const platform::FileIdentity& seen);
    std::string dir_;
    std::string host_, space_;
    int pid_;
    std::string mine_;  // what this process's claims say
    double lease_;
    mutable std::mutex mutex_;  // guards held_ and watched_
    std::map<std::string, platform::FileIdentity> held_;  // claim path: the file this process made
    // Claims of others as first seen in this state, and when (here).
    std::map<std::string, std::pair<platform::FileIdentity, Steady::time_point>> watched_;
};
