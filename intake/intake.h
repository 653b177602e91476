// Scan intake: one entry of the Input listing per request, recognised as a
// PNG or JPEG scan by its extension and read. An entry that is no image or
// cannot be read gives no scan; the reason of a failed read goes to standard
// error and into the result, the screen stays quiet.
#pragma once

#include <memory>
#include <string>

#include "platform/codecs.h"
#include "platform/files.h"
#include "platform/pixels.h"
#include "platform/status.h"

enum class ScanKind { None, Png, Jpeg, Tiff };

// By the lower-cased name's last 4 (".png", ".jpg", ".tif") or 5 (".jpeg",
// ".tiff") characters.
ScanKind ScanKindOf(const std::string& name);
// The entries of `folder` that name a scan (by extension), now.
int CountScanEntries(const std::string& folder);

// The name with the case variants of its kind's extension removed, each
// variant in one left-to-right pass (other case mixtures stay).
std::string ScanBaseOf(const std::string& name, ScanKind kind);

// What one request of the listing gave.
enum class LoadOutcome {
    Loaded,       // a scan: Scan, ScanFile and ScanBase are set
    NotAScan,     // an entry without an image extension (".", "..", folders, other files)
    Unreadable,   // an image name whose file could not be read; `why` says why
    EndOfListing  // the listing is exhausted
};

struct LoadedScan {
    LoadOutcome outcome = LoadOutcome::EndOfListing;
    platform::PixelBufferPtr Scan;
    std::string ScanFile;  // the entry's name, for a scan or an unreadable image
    std::string ScanBase;  // ScanFile without its image extension
    platform::FileIdentity identity;  // of the file the scan was read from
    platform::ImageMetadata metadata;  // its resolution and colour profile
    std::string why;
};

// Reads `path` as a scan of `kind`; nullptr with a reason when it cannot.
// Only regular files are read (a FIFO named like a scan never blocks). A
// file of several pages gives page `page` (from 1); metadata->pages says
// how many it has.
platform::PixelBufferPtr ReadScanFile(const std::string& path, ScanKind kind, std::string* why,
                                      platform::FileIdentity* identity = nullptr,
                                      platform::ImageMetadata* metadata = nullptr, int page = 1);

// Page `page` of the very file read before as `identity` (its first page):
// nullptr with a reason when it cannot be read or the file has changed.
platform::PixelBufferPtr ReadPageOf(const std::string& path, ScanKind kind, const platform::FileIdentity& identity,
                                    int page, platform::ImageMetadata* metadata, std::string* why);

// An entry's scan read on a thread of its own, ahead of the time its loading
// screens show, so that it is ready when the pauses before them end.
class ReadAhead {
public:
    ReadAhead(const std::string& name, const platform::WorkFolders& folders);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    // The result, once the read has finished (a scan or why not).
    LoadedScan Take();

private:
    struct Work;
    std::unique_ptr<Work> work_;
};

// Takes the next entry of `listing` (the listing of `folders.input`) and
// reads it when it names a scan, with the loading status screens and the
// pause after every read attempt.
LoadedScan LoadNextScan(platform::Listing& listing, const platform::WorkFolders& folders,
                        platform::StatusReport& status);
// The same for an entry already taken from the listing. With `ahead` (read
// ahead for this very entry) its result serves when the file is still the
// one it read; otherwise, or when it could not read it, the file is read now,
// as if nothing had been read ahead.
LoadedScan LoadEntry(const std::string& name, const platform::WorkFolders& folders, platform::StatusReport& status,
                     ReadAhead* ahead = nullptr);

// Releases the scan (if any) with the clean-up status screens and pause, and
// hands freed memory back before the next scan is read.
void CleanUp(platform::PixelBufferPtr& scan, platform::StatusReport& status);
