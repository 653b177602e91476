/*
 * Turns names from the Input/ listing into decoded, upright scans in memory. The name's ending
 * picks the kind and the kind picks the decoder. LoadNextScan hands the next name to LoadEntry,
 * which reads it through ReadScanFile and describes the outcome in a LoadedScan. A ReadAhead can
 * do the same read beforehand on another thread, and LoadEntry takes its result while the file's
 * identity still matches. CleanUp ends a scan's use by emptying the caller's pointer.
 */
#include "intake/intake.h"

#include <utility>

#include "platform/codecs.h"
#include "platform/system.h"
#include "platform/tags.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace {

const char* const kLoadingPixmap = "Loading Pixmap.. Please Wait..";
const char* const kLoadingImage = "Loading Image.. Please Wait..";
const char* const kCleaningUp = "Cleaning Up.... Please Wait..";
constexpr float kStatusX = 100, kStatusY = 100;
constexpr int kAfterLoadPauseMs = 150;
constexpr int kCleanUpPauseMs = 250;

// Removal order matters: each variant gets one pass over what the previous
// one left.
const char* const kPngVariants[] = {".png", ".PNG", ".Png"};
const char* const kJpegVariants[] = {".jpg", ".JPG", ".Jpg", ".jpeg", ".JPEG", ".JPeg", ".Jpeg"};
// The four-letter ending first: ".tif" would leave the "f" of ".tiff".
const char* const kTiffVariants[] = {".tiff", ".TIFF", ".Tiff", ".tif", ".TIF", ".Tif"};

}  // namespace

ScanKind ScanKindOf(const std::string& name) {
    const std::string lower = platform::LowerCase(name);
    if (platform::LastChars(lower, 4) == ".png") return ScanKind::Png;
    // The last four characters of "a.jpeg" are "jpeg", without the dot, so the longer ending needs
    // a test of its own.
    if (platform::LastChars(lower, 4) == ".jpg" || platform::LastChars(lower, 5) == ".jpeg")
        return ScanKind::Jpeg;
    if (platform::LastChars(lower, 4) == ".tif" || platform::LastChars(lower, 5) == ".tiff") return ScanKind::Tiff;
    return ScanKind::None;
}

int CountScanEntries(const std::string& folder) {
    int n = 0;
    platform::Listing listing(folder);
    // An empty name ends the listing. The test goes by name alone, so a folder called "x.png"
    // counts too.
    for (std::string name = listing.Next(); !name.empty(); name = listing.Next()) n += ScanKindOf(name) != ScanKind::None;
    return n;
}

std::string ScanBaseOf(const std::string& name, ScanKind kind) {
    std::string base = name;
    if (kind == ScanKind::Png)
        for (const char* v : kPngVariants) base = platform::ReplaceAll(base, v, "");
    if (kind == ScanKind::Jpeg)
        for (const char* v : kJpegVariants) base = platform::ReplaceAll(base, v, "");
    if (kind == ScanKind::Tiff)
        for (const char* v : kTiffVariants) base = platform::ReplaceAll(base, v, "");
    return base;
}

platform::PixelBufferPtr ReadScanFile(const std::string& path, ScanKind kind, std::string* why,
                                      platform::FileIdentity* identity, platform::ImageMetadata* metadata, int page) {
    platform::ImageMetadata own;
    // The orientation and damage fields are needed below even when the caller wants no metadata.
    platform::ImageMetadata* meta = metadata ? metadata : &own;
    if (page != 1 && kind != ScanKind::Tiff) {
        if (why) *why = "it has no page " + std::to_string(page);
        return nullptr;
    }
    // Whatever is neither Png nor Tiff goes to the JPEG reader, None included; LoadEntry and
    // ReadAhead turn None away before they call.
    platform::PixelBufferPtr scan = kind == ScanKind::Png    ? platform::ReadPng(path, why, identity, meta)
                                    : kind == ScanKind::Tiff ? platform::ReadTiff(path, why, identity, meta, page)
                                                             : platform::ReadJpeg(path, why, identity, meta);
    if (!scan && why && why->empty()) *why = "cannot be read";
    if (!scan) return scan;
    // A scan stored turned (its EXIF says how) is shown, searched and cut as
    // every viewer shows it.
    if (meta->orientation == 1) meta->orientation = platform::ExifOrientation(meta->exif);
    if (meta->orientation != 1) {
        platform::PixelBufferPtr upright = platform::UprightCopy(*scan, meta->orientation);
        if (!upright) {
            // As a decoder's own shortage: the scan stays for the next run.
            if (why) *why = "out of memory";
            return nullptr;
        }
        // meta->orientation keeps the stored value although the pixels now stand upright:
        // LosslessCuts and ExtractPhotos need it to map boxes and 16-bit samples between the
        // stored and the upright picture.
        scan = std::move(upright);
        // Orientations 5 to 8 exchange rows and columns: a scan stored as 6 at 300 × 600 dpi
        // becomes 600 × 300.
        if (meta->orientation >= 5) std::swap(meta->dpiX, meta->dpiY);
        // Missing rows of the stored picture are no longer rows at its
        // bottom: the whole of it is in doubt.
        if (meta->damagedFromRow >= 0 && meta->orientation >= 3) meta->damagedFromRow = 0;
    }
    return scan;
}

platform::PixelBufferPtr ReadPageOf(const std::string& path, ScanKind kind, const platform::FileIdentity& identity,
                                    int page, platform::ImageMetadata* metadata, std::string* why) {
    platform::FileIdentity id;
    // The identity comes from this read itself, so the comparison is about the file the pixels
    // came from. By then `metadata` may be filled, even when the result is nullptr.
    platform::PixelBufferPtr pixels = ReadScanFile(path, kind, why, &id, metadata, page);
    // A page of another file is no page of this one.
    if (pixels && !(id == identity)) {
        pixels.reset();
        if (why) *why = "the file changed since it was read";
    }
    return pixels;
}

// Members are destroyed in reverse order, so the task ends while `result`, which it writes through
// a raw pointer, still exists.
struct ReadAhead::Work {
    LoadedScan result;
    std::unique_ptr<platform::BackgroundTask> task;  // last: fills `result`
};

ReadAhead::ReadAhead(const std::string& name, const platform::WorkFolders& folders) : work_(new Work) {
    const ScanKind kind = ScanKindOf(name);
    // Without a task, Take gives a default LoadedScan with no pixels, and LoadEntry goes on by
    // itself.
    if (name.empty() || kind == ScanKind::None) return;
    Work* w = work_.get();
    const std::string path = folders.input + name;
    w->task = std::make_unique<platform::BackgroundTask>([w, path, kind] {
        // The outcome and the two names stay unset here; LoadEntry fills them in.
        w->result.Scan = ReadScanFile(path, kind, &w->result.why, &w->result.identity, &w->result.metadata);
    });
}

ReadAhead::~ReadAhead() { work_->task.reset(); }

LoadedScan ReadAhead::Take() {
    // Ending the task waits for the read, so nothing writes to the result while it is moved out.
    // The move makes this good for one call.
    work_->task.reset();
    return std::move(work_->result);
}

LoadedScan LoadNextScan(platform::Listing& listing, const platform::WorkFolders& folders,
                        platform::StatusReport& status) {
    return LoadEntry(listing.Next(), folders, status);
}

LoadedScan LoadEntry(const std::string& name, const platform::WorkFolders& folders, platform::StatusReport& status,
                     ReadAhead* ahead) {
    LoadedScan result;
    // A default LoadedScan already says EndOfListing.
    if (name.empty()) return result;  // EndOfListing
    const ScanKind kind = ScanKindOf(name);
    if (kind == ScanKind::None) {
        result.outcome = LoadOutcome::NotAScan;
        return result;
    }
    status.Screen(kStatusX, kStatusY, kLoadingPixmap);
    const std::string path = folders.input + name;
    if (ahead) {
        // Take comes before the identity check, so a change made during the read is noticed as
        // well.
        LoadedScan early = ahead->Take();
        // Still the file that was read: it serves. Changed, gone, or not
        // readable then: read it now, as without reading ahead.
        if (early.Scan && platform::IdentityOf(path) == early.identity) result = std::move(early);
    }
    if (!result.Scan) {
        result.why.clear();
        result.Scan = ReadScanFile(path, kind, &result.why, &result.identity, &result.metadata);
    }
    // Set after the early result was moved in, which would have overwritten them, and set for an
    // unreadable image too.
    result.ScanFile = name;
    result.ScanBase = ScanBaseOf(name, kind);
    result.outcome = result.Scan ? LoadOutcome::Loaded : LoadOutcome::Unreadable;
    if (!result.Scan) platform::ReportFailure(path, result.why);
    status.Screen(kStatusX, kStatusY, kLoadingImage);
    status.Pause(kAfterLoadPauseMs);
    return result;
}

void CleanUp(platform::PixelBufferPtr& scan, platform::StatusReport& status) {
    status.Screen(kStatusX, kStatusY, kCleaningUp);
    // The pixels must be freed before ReclaimMemory, or there would be nothing of theirs to hand
    // back. With no scan the screens and the pause still run.
    scan.reset();
    status.PacedScreen(kStatusX, kStatusY, kCleaningUp);
    status.Pause(kCleanUpPauseMs);
    platform::ReclaimMemory();
    status.Screen(kStatusX, kStatusY, kCleaningUp);
}
