// The journal of one attempt at a scan, so that an attempt is all or nothing
// across a crash. It is written into Output/ before the first photo takes its
// name and names, before each photo takes its name, the photo's number, box,
// size and digest; then the scan's copy in Used/. It goes when the scan has
// left Input/ or the attempt was rolled back. Its writer holds it locked, so
// a journal found unlocked belongs to an attempt that died.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "output/output.h"
#include "platform/files.h"

struct AttemptPhoto {
    int number = 0;          // the photo's own number in the series
    int page = 0;            // of a file of several pages: the page it was cut from (its name says so)
    PhotoBox box{0, 0, 0, 0, 1};
    int64_t size = 0;
    std::string digest;      // SHA-256 of the file's bytes
    std::string name;        // the name it took in Output/ (empty: not known to have taken one)
};

// What a journal says.
struct AttemptState {
    std::string scanFile;     // the scan's name in Input/
    int64_t scanSize = -1;    // its size when it was read
    std::string base;         // the photos' name stem
    int format = 0;
    std::vector<AttemptPhoto> photos;
    bool filing = false;      // the copy was about to take its name
    std::string usedName;     // the copy's name in Used/, once it has one
};

// The journal's path for a scan: hidden, keyed by the scan's name.
std::string AttemptPath(const platform::WorkFolders& folders, const std::string& scanFile);

std::string AttemptText(const AttemptState& state);
bool ParseAttempt(const std::string& text, AttemptState* state);

// The writer's side.
class Attempt {
public:
    bool Begin(const platform::WorkFolders& folders, const std::string& scanFile, int64_t scanSize,
               const std::string& base, int format, std::string* why);
    // Before the photo takes its name. A crash of the process cannot lose
    // the line; Sync puts the lines on disk before the photos' names are
    // flushed (the folder's flush carries the journal's name too).
    bool Staging(const AttemptPhoto& photo, std::string* why);
    bool Sync(std::string* why);
    // After: the name it took.
    void Named(int number, const std::string& name, int page = 0);
    // The copy in Used/ is about to take its name, and has taken it.
    bool Filing(std::string* why);
    bool Filed(const std::string& usedName, std::string* why);
    // The attempt is over (finished or rolled back).
    void End();
    bool Active() const { return log_.Held(); }
    // Asked before Begin, Staging and Filing: once it says no, each of them
    // fails and Lost() is true.
    void Guard(std::function<bool()> held) { held_ = std::move(held); }
    bool Lost() const { return lost_; }

private:
    bool StillHeld(std::string* why);
    platform::LockedLog log_;
    std::function<bool()> held_;
    bool lost_ = false;
};

// An attempt found finished (its scan is in Used/): the front end makes sure
// the scan has its record.
struct FinishedAttempt {
    AttemptState state;
    std::vector<std::string> photos;  // paths, in box order (empty where a photo's name is not known)
    std::string usedPath;
};

// Settles every journal in Output/ whose writer is gone (or only the one of
// `onlyScan`, when given). An attempt whose copy in Used/ has its name is
// finished: the scan leaves Input/ (only when it is still the file that was
// read) and its photos stay. Otherwise, when the scan is still in Input/, the
// photos it names that are byte for byte what it wrote are removed. Each
// action is reported on standard error. With `goneOnly`, only journals whose
// scan has left Input/ are settled (the others wait for their scan's claim).
std::vector<FinishedAttempt> SettleAttempts(const platform::WorkFolders& folders, const std::string& onlyScan = "",
                                            bool goneOnly = false);

// What one filing left behind, for taking it back at once.
struct FiledScan {
    std::string scanFile;  // its name in Input/
    std::string base;      // the photos' name stem
    int format = 0;
    std::string usedPath;  // its copy in Used/
    platform::FileIdentity used;                // that copy as filed
    std::vector<std::string> photos;            // the photos written, in box order
    std::vector<platform::FileIdentity> photoIds;  // each as written
};

// Takes a filing back: the scan returns to Input/ from its copy in Used/ and
// the photos it wrote go, through an attempt journal, so that a crash on
// the way leaves either the filing or the scan in Input/ with its photos
// removed by the next settling. A photo or copy changed since it was
// written is left alone. False with a reason (and nothing changed) when the
// copy is gone or changed, or Input/ holds that name again.
bool TakeBackFiling(const platform::WorkFolders& folders, const FiledScan& filed, std::string* why);
