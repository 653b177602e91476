// Photo output: cutting each used box out of the scan turned upright by its
// orientation, writing it into Output/, and filing the scan into Used/.
// Failures are quiet on screen but reported on standard error, and never
// leave a half-written file under a final name or lose the scan.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/codecs.h"
#include "platform/files.h"
#include "platform/pixels.h"
#include "platform/status.h"
#include "platform/threads.h"

// 1 selects PNG (zlib level 5), TiffFormat TIFF (Deflate), anything else
// JPEG (quality 100).
constexpr int SaveFormat = 0;
// The photos in the scan's own format: PNG from a PNG scan, JPEG from a JPEG
// scan, TIFF from a TIFF scan.
constexpr int SameFormat = 2;
constexpr int TiffFormat = 3;
// The format a scan's photos take (SameFormat resolved by its name).
int PhotoFormatFor(int format, const std::string& scanFile);

// Photo size from the stored box (swapped for orientations 2 and 4), the box
// clamped to the scan, and the copy for orientation o (outside 1..4 counts as
// 1). Gives a new RGBA buffer, or nullptr when it cannot be allocated.
platform::PixelBufferPtr CutPhoto(const platform::PixelBuffer& scan, int left, int top, int right,
                                  int bottom, int orientation);

// CutPhoto in two steps: NewPhoto makes the buffer (cleared where the box
// reaches past the scan) and the plan of the copy, FillPhoto copies.
struct PhotoCut {
    int orientation = 1;
    int xn = 0, yn = 0;          // the photo's top-left part that comes from the scan
    int l = 0, t = 0, r = 0, b = 0;  // the box clamped to the scan
};
platform::PixelBufferPtr NewPhoto(const platform::PixelBuffer& scan, int left, int top, int right,
                                  int bottom, int orientation, PhotoCut* cut);
// With `ready`, each band of finished rows is published to it.
void FillPhoto(const platform::PixelBuffer& scan, platform::PixelBuffer& photo, const PhotoCut& cut,
               platform::RowProgress* ready = nullptr);

// One box to cut: scan pixels, left and top the first column and row, right
// and bottom one past the last (the photo is right − left by bottom − top
// before it is turned), and the orientation (1 to 4) of
// the edge that becomes the photo's top.
struct PhotoBox {
    int left, top, right, bottom, orientation;
};

// The clockwise quarter turns that stand a box of orientation o upright (the
// marked edge becomes the top): 1 none, 2 (the right edge) three, 3 two, 4 one.
inline int LosslessTurns(int orientation) { return orientation >= 1 && orientation <= 4 ? (5 - orientation) % 4 : 0; }

// How the extraction writes.
struct ExtractOptions {
    int format = SaveFormat;  // 1 PNG, TiffFormat TIFF, SameFormat the scan's own, anything else JPEG
    int quality = 100;        // JPEG quality
    // The scan's resolution, colour profile, EXIF and XMP go into each photo
    // (the tags fitted to the photo: see platform/tags.h).
    bool keepMetadata = false;
    // Each print measured and written straight, cropped to the print, before
    // its orientation is applied; `background` is the page colour the box
    // was found against.
    bool straighten = false;
    int background[3] = {238, 236, 230};
    // The scan's copy into Used/ made on a thread of its own while the
    // photos are written (it can be turned off to measure what it gains).
    bool copyBeside = true;
    // A turned photo (orientation 2 to 4, or a box reaching past the scan)
    // cut on a second thread while the encoder takes its rows.
    bool cutBeside = true;
    bool durable = true;      // each photo flushed to disk before the scan's copy takes its name
    // The next photo cut and encoded on a thread of its own while this one is,
    // when the machine has a second core (a caller that keeps every core busy
    // otherwise turns it off).
    bool encodeAhead = true;
    // A JPEG photo of a JPEG scan cut from the scan's compressed data (see
    // platform/lossless.h), where that can be done exactly; otherwise
    // written the ordinary way, with a line saying why.
    bool lossless = false;
    // Each photo's top judged from what its picture shows (faces, sky) and
    // its box turned so, where one turn wins clearly; else left as laid.
    // The command line turns it on for the unattended mode.
    bool upright = false;
    // YYYY, YYYY-MM or YYYY-MM-DD: when the prints were taken, written into
    // every photo's EXIF DateTimeOriginal and XMP.
    std::string date;
    // The photos' files are no wider than this (permission bits); set from
    // the scan's own mode when it is extracted.
    unsigned photoMode = 0777;
};

// A page of a file of several pages after the one whose pixels are handed
// over: its number, its boxes, and how its pixels and tags are read when its
// turn comes (one page in memory at a time). nullptr with a reason when
// they cannot be.
struct LaterPage {
    int page = 2;
    std::vector<PhotoBox> boxes;
    // The page colour its boxes were found against, for straightening
    // (-1: the one the options give).
    int background[3] = {-1, -1, -1};
    std::function<platform::PixelBufferPtr(platform::ImageMetadata* meta, std::string* why)> read;
};

// The scan being filed: its listed name, that name without the extension,
// and the identity of the file its pixels were read from (when known, only
// that very file is removed from Input/).
struct ScanSource {
    std::string file;
    std::string base;
    platform::FileIdentity identity;
    platform::ImageMetadata metadata;  // written into the photos with keepMetadata
    // A file of several pages: the page of the pixels handed over (its
    // photos are named base_pK_NN), and the pages written after it before
    // the file is filed, once. 0 and none for a file of one page.
    int page = 0;
    std::vector<LaterPage> laterPages{};
};

// The stem of a page's photos: "base_p2" for page 2, the base itself for a
// file of one page (page 0).
std::string PageBase(const std::string& base, int page);

// What was done to each photo.
struct PhotoOutcome {
    double angle = 0.0;  // degrees clockwise by which the print was turned straight
    std::string note;    // why it was not straightened, when it was asked to be
    int width = 0, height = 0;  // the photo as written
    bool lossless = false;       // cut from the compressed data
    int box[4] = {0, 0, 0, 0};   // with `lossless`: the box as cut (widened to the block grid)
};

struct ExtractionResult {
    int photos = 0;                    // photo numbers used, one per box
    std::vector<std::string> written;  // the photo files written (none when any failed)
    bool photosFailed = false;         // a photo could not be written: the others were removed
    bool filed = false;                // the scan is in Used/ and gone from Input/
    std::string usedName;              // the copy's path in Used/ (empty unless filed)
    std::vector<PhotoOutcome> outcomes;  // one per box, in order
    bool resolutionKept = false, profileKept = false;
    // What went wrong, in a line for the screen ("Photos not written:
    // Output/ is missing"); empty when the photos were written and the scan
    // filed, or when there was no scan to file.
    std::string failure;
    // The scan's claim was found taken over by another process before a
    // step that cannot be undone: this attempt stopped and took back what it
    // wrote; the scan is the other process's now.
    bool claimLost = false;
};

// outputFolder + base + "_" + two digits (all digits from 100 on) + ".png" or
// ".jpg"; a base too long for that to fit in 255 bytes is cut to fit.
std::string PhotoFileName(const std::string& base, int number, int format,
                          const std::string& outputFolder = "Output/");

// Where the scan's copy goes in Used/: its own name, or when that is taken
// "<name>-2.<ext>", "<name>-3.<ext>", ...
platform::NameSeries UsedSeries(const std::string& usedFolder, const std::string& scanFile);

// Status headline, every box cut and written in order (numbered from 1),
// then the scan filed from folders.input into folders.used. No file is ever
// replaced: a photo whose name is taken continues the series with the next
// free number, the scan's copy takes "<name>-2.<ext>" and so on (each such
// move is reported on standard error). When any photo fails, the photos of
// this attempt are removed and the scan stays in Input/. The scan is
// released at the "Cleaning Up" step.
// An attempt is journalled (see attempt.h): a crash at any point leaves
// either nothing of it, once the next start has taken it back, or the scan
// filed with all its photos. When the filing fails the photos are removed as
// well. `beforeRemoval` runs once the copy in Used/ has its name (in
// result.usedName) and before the scan leaves Input/: the moment a record
// of the scan must reach the disk. When it gives false (the record could not
// be written) the scan is not filed: it stays in Input/ and the attempt is
// taken back. `stillHeld`, when given, is asked before each step that
// cannot be undone (the journal begun, a photo named, the copy named); once
// it says no, the attempt is taken back and result.claimLost is set.
ExtractionResult ExtractPhotos(platform::PixelBufferPtr scan, const std::vector<PhotoBox>& boxes,
                               const ScanSource& source, const platform::WorkFolders& folders,
                               platform::StatusReport& status, const ExtractOptions& options = {},
                               const std::function<bool(const ExtractionResult&)>& beforeRemoval = {},
                               const std::function<bool()>& stillHeld = {});
// The box walk of ExtractPhotos without the headline and the filing. Gives
// the number of photos; the names written go to `written`, and whether all
// were to `allWritten`, when given.
int CutAndWritePhotos(const platform::PixelBuffer& scan, const std::vector<PhotoBox>& boxes,
                      const std::string& scanBase, const platform::WorkFolders& folders,
                      platform::StatusReport& status, const ExtractOptions& options = {},
                      std::vector<std::string>* written = nullptr, bool* allWritten = nullptr);
// One photo in the chosen format (1 PNG, otherwise JPEG) into a file sink.
bool WritePhoto(const platform::PixelBuffer& photo, const platform::FileSink& sink, int format, std::string* why,
                int quality = 100, const platform::ImageMetadata* meta = nullptr,
                const platform::RowProgress* ready = nullptr);
// The filing of ExtractPhotos on its own: a durable copy into folders.used,
// then the scan removed from folders.input. True when both happened.
bool MoveScanToUsed(platform::PixelBufferPtr scan, const ScanSource& source, const platform::WorkFolders& folders,
                    platform::StatusReport& status);
