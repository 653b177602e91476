#include "app/frame.h"

#include "app/screen.h"
#include "app/state.h"
#include "detect/detect.h"
#include "detect/regions.h"
#include "intake/intake.h"
#include "output/output.h"
#include "platform/system.h"
#include "platform/window.h"

int ClickLatch = 0;
int CropRequested = 0;

namespace {

constexpr int kButtonLeft = 1, kButtonRight = 2;
constexpr int kKeyEsc = 27, kKeySpace = 32, kKeyS = 83, kKeyF4 = 115;
const char* const kInputFolderName = "Input";

void BuildPreview() {
    int pw = 0, ph = 0;
    PreviewSize(Scan->width, Scan->height, &pw, &ph);
    platform::PixelBufferPtr resized = platform::ResizeBilinear(*Scan, pw, ph);
    Preview.reset();
    if (resized) Preview = platform::CreateImage(*resized);
    if (!Preview) platform::ReportFailure(ScanFile, "no memory for the preview");
}

// Command 1: a left press in the Crop zone asks for the extraction of step 9.
void CropPress() {
    if (PointerInCropZone() && platform::ButtonDown(kButtonLeft) && ClickLatch == 0) {
        ClickLatch = 1;
        CropRequested = 1;
    }
}

// Commands 2 and 3: turn the box under the pointer, or grow one there.
void LeftButton() {
    if (!platform::ButtonDown(kButtonLeft) || UnsetFlag) return;
    if (HoverSlot >= 0 && ClickLatch == 0) {
        ClickLatch = 1;
        PickedSlot = HoverSlot;
        TurnRegion(HoverSlot);
    }
    // A pointer left of or above the window (reported only while a button is
    // held) maps to a point off the scan, and growing from there would read
    // outside it; only points on the scan and the "beyond the preview" point
    // are grown from.
    const bool onScan = PointerScanX >= 0 && PointerScanY >= 0;
    const bool beyond = PointerScanX == -100 && PointerScanY == -100;
    if (HoverSlot == -1 && ClickLatch == 0 && (onScan || beyond)) {
        FindPhotoAt(PointerScanX, PointerScanY);
        ClickLatch = 1;
    }
}

// Commands 4 and 5: pick the background colour, or remove the box.
void RightButton() {
    if (!platform::ButtonDown(kButtonRight)) return;
    if (HoverSlot < 0 && PickedSlot < 0 && ClickLatch == 0 && PointerScanX > 0 && PointerScanY > 0 &&
        PointerScanX < Scan->width && PointerScanY < Scan->height) {
        const uint32_t argb = platform::ReadArgb(*Scan, PointerScanX, PointerScanY);
        BackgroundR = int((argb >> 16) & 0xFF);
        BackgroundG = int((argb >> 8) & 0xFF);
        BackgroundB = int(argb & 0xFF);
        GridSearch();
    }
    if (HoverSlot >= 0 && ClickLatch == 0) {
        ClickLatch = 1;
        FreeRegion(HoverSlot);
        PickedSlot = -1;
    }
}

// Command 6: the latch frees only when every action input is up.
void LatchRelease() {
    if (platform::ButtonDown(kButtonLeft)) return;
    if (platform::ButtonDown(kButtonRight)) return;
    if (platform::KeyDown(kKeyS)) return;
    if (platform::KeyDown(kKeySpace)) return;
    ClickLatch = 0;
}

// Command 7.
void ExtractCommand() {
    const bool key = platform::KeyDown(kKeyS) || platform::KeyDown(kKeySpace);
    if ((key && ClickLatch == 0) || CropRequested == 1) {
        ClickLatch = 1;
        ExtractPhotos();
    }
}

}  // namespace

void PreviewSize(int w, int h, int* pw, int* ph) {
    if (ViewWidth / float(w) >= ViewHeight / float(h)) {
        *pw = w * 768 / h;
        *ph = 768;
    } else {
        *pw = 800;
        *ph = h * 800 / w;
    }
}

void OpenWorkWindow() { platform::OpenWindow(WindowWidth, WindowHeight, 0, 60, 0); }

void StartUp() {
    if (!platform::OpenWindow(WindowWidth, WindowHeight, 0, 60, 0))
        platform::ReportFailure("window", "cannot be opened; nothing will be shown");
    for (int& entry : Regions) entry = 0;
    InputListing = std::make_unique<platform::Listing>(kInputFolderName);
    if (!InputListing->Opened()) platform::ReportFailure(kInputFolderName, "folder cannot be listed");
    ClickLatch = 0;
    QuitFlag = 0;
}

void RunFrame() {
    platform::Clear();
    CropRequested = 0;
    platform::SetColor(255, 255, 255);
    platform::SetAlpha(1);
    DrawLabel(1100, 10, Preview ? "0" : "1");

    if (!Scan) {
        LoadNextScan();
        if (Scan && !BackgroundUnset()) GridSearch();
    }
    if (Scan && !Preview) BuildPreview();
    if (Preview) {
        CropPress();
        DrawWorkScreen();
        LeftButton();
        RightButton();
        DrawBackgroundSwatch();
    }
    DrawCropLabel();
    LatchRelease();
    ExtractCommand();
    platform::PresentImmediate();
    if (platform::KeyDown(kKeyEsc) || platform::KeyDown(kKeyF4)) QuitFlag = 1;
}

void ShutDown() {
    CleanUp();
    InputListing.reset();
}

int FrameLoop() {
    StartUp();
    do {
        RunFrame();
    } while (QuitFlag != 1);
    ShutDown();
    return 0;
}
