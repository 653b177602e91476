#include "intake/intake.h"

#include "app/frame.h"
#include "app/state.h"
#include "app/status.h"
#include "detect/regions.h"
#include "platform/codecs.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/window.h"

namespace {

const char* const kLoadingPixmap = "Loading Pixmap.. Please Wait..";
const char* const kLoadingImage = "Loading Image.. Please Wait..";
const char* const kCleaningUp = "Cleaning Up.... Please Wait..";
const char* const kInputFolder = "Input/";
constexpr int kAfterLoadPauseMs = 150;
constexpr int kCleanUpPauseMs = 250;

// Removal order matters: each variant gets one pass over what the previous
// one left.
const char* const kPngVariants[] = {".png", ".PNG", ".Png"};
const char* const kJpegVariants[] = {".jpg", ".JPG", ".Jpg", ".jpeg", ".JPEG", ".JPeg", ".Jpeg"};

void ReadScan(const std::string& name, ScanKind kind) {
    ScanFile = name;
    ScanBase = ScanBaseOf(name, kind);
    ShowStatus(kLoadingPixmap);
    const std::string path = kInputFolder + name;
    std::string why;
    Scan = kind == ScanKind::Png ? platform::ReadPng(path, &why) : platform::ReadJpeg(path, &why);
    if (!Scan) platform::ReportFailure(path, why.empty() ? "cannot be read" : why);
    ShowStatus(kLoadingImage);
    platform::SleepMs(kAfterLoadPauseMs);
}

}  // namespace

ScanKind ScanKindOf(const std::string& name) {
    const std::string lower = platform::LowerCase(name);
    if (platform::LastChars(lower, 4) == ".png") return ScanKind::Png;
    if (platform::LastChars(lower, 4) == ".jpg" || platform::LastChars(lower, 5) == ".jpeg")
        return ScanKind::Jpeg;
    return ScanKind::None;
}

std::string ScanBaseOf(const std::string& name, ScanKind kind) {
    std::string base = name;
    if (kind == ScanKind::Png)
        for (const char* v : kPngVariants) base = platform::ReplaceAll(base, v, "");
    if (kind == ScanKind::Jpeg)
        for (const char* v : kJpegVariants) base = platform::ReplaceAll(base, v, "");
    return base;
}

void CleanUp() {
    ShowStatus(kCleaningUp);
    Preview.reset();
    Scan.reset();
    PhotoBuffer.reset();
    platform::Clear();
    platform::DrawText(100, 100, kCleaningUp);
    platform::PresentPaced();
    platform::SleepMs(kCleanUpPauseMs);
    platform::ReclaimMemory();
    ShowStatus(kCleaningUp);
}

void LoadNextScan() {
    CleanUp();
    OpenWorkWindow();
    FreeAllRegions();
    const std::string name = InputListing ? InputListing->Next() : std::string();
    const ScanKind kind = ScanKindOf(name);
    if (kind != ScanKind::None) ReadScan(name, kind);
    if (name.empty()) QuitFlag = 1;
}
