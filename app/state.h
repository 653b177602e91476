// The interactive program's state: the scan on screen and the run around it.
// The frame loop owns one Session for the whole run and passes it, or the
// parts of it they need, to the engine's subsystems.
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "detect/detect.h"
#include "detect/search.h"
#include "detect/regions.h"
#include "output/attempt.h"
#include "output/output.h"
#include "report/records.h"
#include "platform/files.h"
#include "platform/pixels.h"
#include "platform/window.h"

constexpr int WindowWidth = 1280, WindowHeight = 768;
constexpr float ViewWidth = 800.0f;   // the overlay scale fits the preview into
constexpr float ViewHeight = 768.0f;  // ViewWidth × ViewHeight

// 123, 45, 67 means no background colour has been picked yet.
constexpr int UnsetBackgroundR = 123, UnsetBackgroundG = 45, UnsetBackgroundB = 67;

// The scan point of a pointer beyond the preview.
constexpr int BeyondPreview = -100;

// With straightening on: the turn a slot's box will get, as shown beside its
// marker, kept until the box, the colour or the scan changes.
struct ShownAngle {
    Box box;
    int background[3] = {-1, -1, -1};
    std::string text;
};

// With the upright judge on: how a slot's box got its turn ("faces", "text",
// "sky" or "not sure"), kept while the box stays where it was judged.
struct UprightNote {
    Box box;
    std::string cue;
};

// A box being drawn or moved with Ctrl and the left button.
enum BoxEdges { EdgeLeft = 1, EdgeTop = 2, EdgeRight = 4, EdgeBottom = 8 };
struct BoxDrag {
    bool active = false;
    int slot = -1;       // the box being moved, or -1 for a new one
    int edges = 0;       // the edges it moves (BoxEdges)
    int fromX = 0, fromY = 0;  // where the drag began, scan pixels
    Box original;
};

// The scan being shown: pixels, preview, names and boxes. Scan and Preview
// exist together or not at all at the start of a frame.
struct ScanState {
    platform::PixelBufferPtr Scan;
    platform::ImagePtr Preview;
    std::string ScanFile;  // the listed name
    std::string ScanBase;  // ScanFile without its image extension
    platform::FileIdentity ScanIdentity;  // of the file read: only that one leaves Input/
    platform::ImageMetadata ScanMetadata;  // its resolution and colour profile
    RegionTable Regions;
    std::array<ShownAngle, RegionSlots> Angles;  // measured on this scan only
    std::array<UprightNote, RegionSlots> Upright;
    // With the full search: content the boxes leave out, outlined in red.
    std::vector<ContentPlace> LeftOver;
    // The box table before each change since the last search, and the
    // changes undone since the last change.
    std::vector<RegionTable> Undo, Redo;
    BoxDrag Drag;
    // Why the unattended mode kept this scan for review, from Report/.
    std::string ReviewReason;
    // S was pressed once with no boxes: the next S files the scan without
    // photos (a scan is never filed empty by one stray key).
    bool FileEmptyAsked = false;
    // The unattended mode's boxes were taken for this scan: the window does
    // not search it again, and until a colour is picked the page colour that
    // run estimated for it serves for growing and measuring.
    bool FromRecord = false;
    Background RecordBackground{0, 0, 0};
    // How that run searched and cut it, when its record says: a search asked
    // for again and the photos written go the same way.
    std::optional<SearchMode> RecordSearch;
    std::optional<bool> RecordStraighten;
    // Boxes given with the scan (the unattended mode's, or its own taken
    // back): not searched again.
    bool BoxesGiven = false;
    // A file of several pages is shown a page at a time: the page shown (from
    // 1) of how many, and the boxes and size of each page before it, taken
    // when S moved on from it. Its photos are written, and the file filed,
    // at the last page's S.
    int Page = 1, Pages = 1;
    std::vector<std::vector<PhotoBox>> PageBoxes;
    std::vector<std::array<int, 2>> PageSizes;
};

// The scan filed last, while Ctrl+Z can still take the filing back: until
// the scan shown after it is touched.
struct LastFiling {
    bool valid = false;
    FiledScan filed;
    RegionTable regions;  // its boxes, shown again when it comes back
    int background[3] = {0, 0, 0};  // the colour then: a pick since touches the next scan
    std::string report;   // the report folder whose record the filing wrote ("" none)
    bool hadRecord = false;
    ScanRecord before;    // that record before it
};

struct Session {
    platform::WorkFolders folders;
    std::unique_ptr<platform::Listing> InputListing;
    ScanState current;
    int BackgroundR = UnsetBackgroundR, BackgroundG = UnsetBackgroundG, BackgroundB = UnsetBackgroundB;
    int QuitFlag = 0;
    // The click latch turns a held button or key into one action.
    int ClickLatch = 0;
    int CropRequested = 0;  // a press in the Crop zone in this frame
    int HoverSlot = -1;     // slot under the pointer, -1 none
    int PickedSlot = -1;    // slot last turned by a click, -1 after a removal
    // Worked out by the work screen, read by the commands of the same frame.
    int PointerScanX = BeyondPreview, PointerScanY = BeyondPreview;
    bool UnsetFlag = true;
    ExtractOptions extract;
    SearchMode search = SearchMode::Grid;
    int Failures = 0;  // photos not written or scans not filed: the run ends with 1
    int UndoLatch = 0;  // Ctrl+Z acts once per press
    // The help over the scan: 0 hidden, 1 shown while the key that opened it
    // is still down, 2 shown until the next key. HelpLatch: the key that
    // closed it is still down (it does not open it again, nor act).
    int HelpState = 0, HelpLatch = 0, QuitLatch = 0;
    // For the last screen, once the listing is exhausted.
    bool ListingEnded = false;
    int ScansFiled = 0, PhotosWritten = 0, UnreadableCount = 0;
    LastFiling lastFiling;
    // A folder dropped on the window: the run on this folder ends so that
    // the program can open that one.
    std::string DroppedFolder;
    bool UndoPastStart = false;  // Ctrl+Z with nothing left to undo on this scan
    // Names to show before the listing goes on (a scan taken back, and the
    // one that was shown then); `restoreFor` gets its boxes back.
    std::deque<std::string> Requeue;
    std::string restoreFor;
    // Files passed over as unreadable since the last scan was filed: said in
    // the panel.
    std::vector<std::string> PassedOver;
    // For the side panel: the scan entries of Input/ at start, and how many
    // of them have been taken so far (the one shown is number ScanIndex).
    int ScanCount = 0, ScanIndex = 0;

    bool BackgroundUnset() const {
        return BackgroundR == UnsetBackgroundR && BackgroundG == UnsetBackgroundG && BackgroundB == UnsetBackgroundB;
    }
    // No colour to work with on the scan shown: none picked, and none
    // recorded for it.
    bool ColourMissing() const { return BackgroundUnset() && !current.FromRecord; }
    Background CurrentBackground() const {
        if (BackgroundUnset() && current.FromRecord) return current.RecordBackground;
        return Background{BackgroundR, BackgroundG, BackgroundB};
    }
    // The search and straightening for the scan shown: the run's that kept
    // it, as recorded, else the window's own.
    SearchMode CurrentSearch() const { return current.RecordSearch.value_or(search); }
    bool Straightening() const { return current.RecordStraighten.value_or(extract.straighten); }
};
