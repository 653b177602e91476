// Faithful photos: the scan's EXIF and XMP carried into every photo (fitted
// to the photo: upright, its own size, no thumbnail), in both formats and
// both ways of cutting; a damaged block left out without failing the photo;
// the date the prints were taken; and, unattended, the report of lossless
// cuts and photos in the scan's own format.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <exiv2/exiv2.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <tiffio.h>
#include <turbojpeg.h>

#include "batch/batch.h"
#include "intake/intake.h"
#include "output/output.h"
#include "platform/codecs.h"
#include "platform/tags.h"
#include "report/records.h"
#include "tests/support.h"
#include "tools/jpeg_encode.h"
#include "tools/scan_maker.h"

namespace fs = std::filesystem;
using testing_support::ReadWholeFile;
using testing_support::WriteWholeFile;

namespace {

// Draws a synthetic page with two prints, stores it as JPEG, PNG or TIFF in a scratch folder, runs
// it through the extraction code and reads the photos back to check pixels and tags. Helpers build
// the scan's bytes and tags; the Photos fixture owns the Input, Output and Used folders, and its
// Cut reads a scan and extracts two fixed boxes. Expected numbers follow from those boxes and the
// 800 by 1000 page, so they must change together. Loops that reuse a scan's name empty the folders
// after each round and write the scan again. One test runs RunBatch on folders of its own instead.
constexpr int kW = 800, kH = 1000;

// Each print is given as left, top, width and height, while the boxes cut later are left, top,
// right and bottom: 60 + 300 and 80 + 330 give the first box's 360 and 410, and 440 + 300 and 560
// + 360 give the second's 740 and 920.
platform::PixelBufferPtr Page() {
    return scanmaker::MakeScan(kW, kH, platform::Layout::Rgb, {{60, 80, 300, 330, 7}, {440, 560, 300, 360, 8}});
}

// The buffer is sized for the raw pixels, 800 * 1000 * 3 = 2,400,000 bytes for the page, and only
// the first out.size bytes of it are the JPEG. fullChroma decides the block grid a lossless cut
// must keep to: 8 pixels with full chroma, 16 with the default 4:2:0.
std::string JpegBytes(const platform::PixelBuffer& scan, bool fullChroma = false) {
    scanmaker::JpegOut out;
    out.bytes.resize(size_t(scan.width) * scan.height * 3);
    scanmaker::CompressJpeg(scan.data, scan.width, scan.height, 3, scan.stride, 90, fullChroma, &out);
    return std::string(reinterpret_cast<const char*>(out.bytes.data()), out.size);
}

// The scan's EXIF: what a scanner writes, a rotation and a thumbnail.
Exiv2::ExifData ScannerExif() {
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = "ScanCo";
    exif["Exif.Image.Model"] = "Flatbed 9000";
    exif["Exif.Image.Software"] = "ScanCo Capture 2";
    exif["Exif.Image.Artist"] = "The Family Archive";
    exif["Exif.Image.Copyright"] = "(c) The Family Archive";
    exif["Exif.Image.ImageDescription"] = "Album 3, page 12";
    exif["Exif.Image.DateTime"] = "2026:11:02 10:20:30";
    exif["Exif.Photo.DateTimeOriginal"] = "2026:11:02 10:20:30";
    // The cast makes Exiv2 store a SHORT, the type EXIF prescribes for orientation. The value
    // differs from 1 on purpose, so a photo that merely copied the tag would fail the check for
    // "1".
    exif["Exif.Image.Orientation"] = uint16_t(6);
    const auto thumb = testing_support::Filled(32, 24, platform::Layout::Rgb, 0xFF807060);
    const std::string jpeg = JpegBytes(*thumb);
    // The thumbnail is a real 32 by 24 JPEG, so that its absence from the photos shows it was
    // dropped and not that there was nothing to carry over.
    Exiv2::ExifThumb(exif).setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(jpeg.data()), long(jpeg.size()));
    return exif;
}

// Writes the scan with tags into Input/.
void WriteTaggedScan(const std::string& path, bool png) {
    const auto page = Page();
    // A fatal assertion returns from this helper only, and the calling test goes on; it also
    // requires the helper to return void.
    if (png) ASSERT_TRUE(platform::WritePng(*page, path, 1, nullptr));
    else WriteWholeFile(path, JpegBytes(*page));
    auto image = Exiv2::ImageFactory::open(path);
    image->readMetadata();
    // Exiv2 replaces the file's whole EXIF set here and rewrites just the metadata on
    // writeMetadata, so the compressed pixels stay those written above.
    image->setExifData(ScannerExif());
    Exiv2::XmpData xmp;
    xmp["Xmp.dc.title"] = "Summer 1987";
    image->setXmpData(xmp);
    image->writeMetadata();
}

// Width and height stay 0 when the photo could not be read, which is what the damaged-block test
// relies on to tell a readable photo.
struct Tags {
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    int width = 0, height = 0;
};

// A photo's tags as the program's own readers find them.
Tags ReadTags(const std::string& path) {
    platform::ImageMetadata meta;
    std::string why;
    // The reader is picked by the last four characters, so anything but ".png" and ".tif" is read
    // as JPEG. The same rule is used in Cut.
    const std::string ext = path.size() > 4 ? path.substr(path.size() - 4) : "";
    const auto pixels = ext == ".png"   ? platform::ReadPng(path, &why, nullptr, &meta)
                        : ext == ".tif" ? platform::ReadTiff(path, &why, nullptr, &meta)
                                        : platform::ReadJpeg(path, &why, nullptr, &meta);
    Tags t;
    // EXPECT and not ASSERT, because a function that returns a value cannot use a fatal assertion.
    // After a failed read the caller gets whatever tags were found and a size of 0 by 0.
    EXPECT_TRUE(pixels) << path << ": " << why;
    if (pixels) t.width = pixels->width, t.height = pixels->height;
    // An empty block means the photo carries none; it is skipped, and the lookups in Value then
    // give an empty string.
    if (!meta.exif.empty()) Exiv2::ExifParser::decode(t.exif, meta.exif.data(), uint32_t(meta.exif.size()));
    if (!meta.xmp.empty()) Exiv2::XmpParser::decode(t.xmp, meta.xmp);
    return t;
}

// Sizes are compared first, so that b is never read outside its bounds when the two differ. Alpha
// takes part in the comparison as well, since whole ARGB values are compared.
bool SamePixels(const platform::PixelBuffer& a, const platform::PixelBuffer& b) {
    if (a.width != b.width || a.height != b.height) return false;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (platform::ReadArgb(a, x, y) != platform::ReadArgb(b, x, y)) return false;
    return true;
}

// Looks the key up with findKey because operator[] would add a missing key. A missing tag gives
// "", which lets a test assert absence by comparing with an empty string; a tag that is present
// but empty looks the same.
std::string Value(const Exiv2::ExifData& exif, const char* key) {
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    return it == exif.end() ? "" : it->toString();
}

std::string Value(const Exiv2::XmpData& xmp, const char* key) {
    const auto it = xmp.findKey(Exiv2::XmpKey(key));
    return it == xmp.end() ? "" : it->toString();
}

// Gives each test a fresh scratch directory with the three work folders. folders_ holds paths and
// no open handles, so tests may delete and recreate the folders midway and go on using it.
class Photos : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake clock goes in before any extraction, so that no test depends on the time it is
        // run.
        testing_support::InstallFakeClock();
        for (const char* d : {"Input", "Output", "Used"}) fs::create_directories(dir_ / d);
        folders_ = platform::WorkFolders::Under(dir_.path());
    }
    // Cuts the two prints (the second turned: its right edge up) of `name`.
    ExtractionResult Cut(const std::string& name, const ExtractOptions& options) {
        // Reads the scan with the reader for its extension, then hands pixels, file identity and
        // metadata to ExtractPhotos. The pixel buffer is moved into the call, so it cannot be used
        // afterwards. Failures to write show up in the returned result, which callers must check
        // before indexing it.
        std::string why;
        platform::FileIdentity id;
        platform::ImageMetadata meta;
        const std::string path = folders_.input + name;
        const std::string ext = name.size() > 4 ? name.substr(name.size() - 4) : "";
        platform::PixelBufferPtr scan = ext == ".png"   ? platform::ReadPng(path, &why, &id, &meta)
                                        : ext == ".tif" ? platform::ReadTiff(path, &why, &id, &meta)
                                                        : platform::ReadJpeg(path, &why, &id, &meta);
        EXPECT_TRUE(scan) << why;
        // The last number is the orientation: 1 leaves a print as it lies, 2 turns it so that its
        // right edge becomes the top. The second print's 300 by 360 box therefore gives a photo
        // 360 wide and 300 high, unless a lossless cut widens it.
        const std::vector<PhotoBox> boxes = {{60, 80, 360, 410, 1}, {440, 560, 740, 920, 2}};
        platform::QuietStatus status;
        // The stem is the name up to its last dot, "page" for "page.jpg", so names passed to Cut
        // need an extension.
        return ::ExtractPhotos(std::move(scan), boxes, ScanSource{name, name.substr(0, name.rfind('.')), id, meta},
                               folders_, status, options);
    }
    testing_support::ScratchDir dir_;
    platform::WorkFolders folders_;
};

TEST_F(Photos, TheScansTagsAreFittedToEachPhotoInEveryWay) {
    struct Way {
        const char* name;
        bool pngScan;
        int format;
        bool lossless;
    };
    // Covers encoding from pixels, cutting from compressed data, converting to another format and
    // keeping the scan's format. Format 0 is JPEG and 1 is PNG; SameFormat follows the scan.
    const Way ways[] = {
        {"JPEG scan, JPEG photos, encoded", false, 0, false},
        {"JPEG scan, JPEG photos, lossless", false, 0, true},
        {"JPEG scan, PNG photos", false, 1, false},
        {"PNG scan, photos in its own format", true, SameFormat, false},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        const std::string scan = std::string("page") + (w.pngScan ? ".png" : ".jpg");
        WriteTaggedScan(folders_.input + scan, w.pngScan);
        ExtractOptions options;
        options.keepMetadata = true;
        options.format = w.format;
        options.lossless = w.lossless;
        // gtest allows one stderr capture at a time, so the captured text is fetched right after
        // the cut, before any assertion that could leave the test with the capture still open.
        testing::internal::CaptureStderr();
        const ExtractionResult result = Cut(scan, options);
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(result.filed) << said;
        // Fatal, because the loop below indexes written and outcomes up to 1.
        ASSERT_EQ(result.written.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            const std::string& photo = result.written[k];
            // PNG is expected when asked for, or when SameFormat meets a PNG scan; with the table
            // above the first two ways give .jpg and the last two .png.
            EXPECT_EQ(photo.substr(photo.size() - 4), w.format == 1 || (w.format == SameFormat && w.pngScan) ? ".png" : ".jpg");
            EXPECT_EQ(result.outcomes[k].lossless, w.lossless) << said;
            const Tags t = ReadTags(photo);
            EXPECT_EQ(Value(t.exif, "Exif.Image.Make"), "ScanCo");
            EXPECT_EQ(Value(t.exif, "Exif.Image.Model"), "Flatbed 9000");
            EXPECT_EQ(Value(t.exif, "Exif.Image.Software"), "ScanCo Capture 2");
            EXPECT_EQ(Value(t.exif, "Exif.Image.Artist"), "The Family Archive");
            EXPECT_EQ(Value(t.exif, "Exif.Image.Copyright"), "(c) The Family Archive");
            EXPECT_EQ(Value(t.exif, "Exif.Image.ImageDescription"), "Album 3, page 12");
            EXPECT_EQ(Value(t.exif, "Exif.Photo.DateTimeOriginal"), "2026:11:02 10:20:30");
            EXPECT_EQ(Value(t.exif, "Exif.Image.Orientation"), "1") << "the pixels are upright already";
            // Compared with the decoded size and not with a constant, because a lossless cut may
            // widen the box: 60 is not a multiple of 16, so the left edge has to move out to the
            // grid, to 48 at the nearest.
            EXPECT_EQ(Value(t.exif, "Exif.Photo.PixelXDimension"), std::to_string(t.width));
            EXPECT_EQ(Value(t.exif, "Exif.Photo.PixelYDimension"), std::to_string(t.height));
            EXPECT_EQ(Exiv2::ExifThumbC(t.exif).copy().size_, 0) << "no thumbnail of the whole page";
            // dc:title is a language alternative in XMP, so Exiv2 prints it with its default
            // language in front of the text.
            EXPECT_EQ(Value(t.xmp, "Xmp.dc.title"), "lang=\"x-default\" Summer 1987") << said;
        }
        // The next way writes and cuts a scan that may have the same name, so leftovers must not
        // count as its results.
        for (const char* d : {"Input", "Output", "Used"}) fs::remove_all(dir_ / d), fs::create_directories(dir_ / d);
    }
}

TEST_F(Photos, ADamagedBlockIsLeftOutAndThePhotoStillWritten) {
    // An APP1 "Exif" segment whose TIFF structure is garbage, after SOI.
    std::string jpeg = JpegBytes(*Page());
    const std::string body = std::string("Exif\0\0", 6) + "II*\0\x08\0\0\0\xff\xff garbage that is no IFD";
    // A JPEG segment's length counts its own two bytes but not the two marker bytes, hence the +
    // 2. It is written high byte first on the next line.
    const size_t length = body.size() + 2;
    // Offset 2 is just past the FF D8 that starts the file, so the damaged block comes before
    // every other segment. The explicit length in std::string keeps the marker bytes as they are.
    jpeg.insert(2, std::string("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + body);
    WriteWholeFile(folders_.input + "page.jpg", jpeg);
    ExtractOptions options;
    options.keepMetadata = true;
    // Both ways of cutting have to cope on their own: encoding builds a new file from pixels,
    // while the lossless cut works on the compressed data that holds the damaged block.
    for (const bool lossless : {false, true}) {
        SCOPED_TRACE(lossless ? "lossless" : "encoded");
        options.lossless = lossless;
        testing::internal::CaptureStderr();
        const ExtractionResult result = Cut("page.jpg", options);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(result.filed) << said;
        EXPECT_EQ(result.written.size(), 2u);
        // The loss must be reported: a photo written without its tags and without this message
        // would fail here.
        EXPECT_NE(said.find("metadata: the scan's EXIF block is damaged"), std::string::npos) << said;
        for (const std::string& photo : result.written) EXPECT_TRUE(ReadTags(photo).width > 0);
        for (const char* d : {"Input", "Output", "Used"}) fs::remove_all(dir_ / d), fs::create_directories(dir_ / d);
        // The folders were just emptied, so the same damaged scan is put back for the next round.
        WriteWholeFile(folders_.input + "page.jpg", jpeg);
    }
}

TEST_F(Photos, TheDateThePrintsWereTakenAtItsPrecision) {
    struct Case {
        std::string date, exif;
        bool keep;
    };
    // EXIF has no way to give a year or month alone, so missing parts become 01 and midnight; XMP
    // keeps the date as typed. "1987-06" thus gives "1987:06:01 00:00:00" in EXIF and "1987-06" in
    // XMP. The case that keeps the scan's tags also proves that the given date wins over the
    // scan's own 2026 date.
    const Case cases[] = {
        {"1987", "1987:01:01 00:00:00", false},
        {"1987-06", "1987:06:01 00:00:00", true},
        {"1987-06-15", "1987:06:15 00:00:00", false},
    };
    for (const Case& c : cases)
        for (const int format : {0, 1}) {
            SCOPED_TRACE(c.date + (format ? ", PNG" : ", JPEG") + (c.keep ? ", scan's tags kept" : ""));
            WriteTaggedScan(folders_.input + "page.jpg", false);
            ExtractOptions options;
            options.date = c.date;
            options.keepMetadata = c.keep;
            options.format = format;
            testing::internal::CaptureStderr();
            const ExtractionResult result = Cut("page.jpg", options);
            // Fetched just to end the capture, which must be closed before the next round opens
            // one; the text itself is not checked.
            testing::internal::GetCapturedStderr();
            ASSERT_EQ(result.written.size(), 2u);
            const Tags t = ReadTags(result.written[0]);
            EXPECT_EQ(Value(t.exif, "Exif.Photo.DateTimeOriginal"), c.exif);
            EXPECT_EQ(Value(t.xmp, "Xmp.exif.DateTimeOriginal"), c.date);
            EXPECT_EQ(Value(t.exif, "Exif.Image.Make"), c.keep ? "ScanCo" : "") << "the scan's own tags only when kept";
            for (const char* d : {"Input", "Output", "Used"}) fs::remove_all(dir_ / d), fs::create_directories(dir_ / d);
        }
    // The pairs sit on the edges of the rule: 29 February exists in 1988 but not in 1987, month 13
    // is out of range, and a two-digit year, a slash, one-digit parts and an empty string are
    // refused.
    const std::pair<const char*, bool> dates[] = {{"1987", true},        {"1987-06", true},   {"1988-02-29", true},
                                                  {"1987-02-29", false}, {"1987-13", false},  {"87", false},
                                                  {"1987/06", false},    {"1987-6-1", false}, {"", false}};
    for (const auto& [date, ok] : dates) EXPECT_EQ(platform::ValidTakenDate(date), ok) << date;
}

// A 16-bit PNG scan's photos in its own format keep 16 bits per channel:
// every sample is the scan's, upright and turned.
TEST_F(Photos, ASixteenBitScansOwnFormatKeepsItsSixteenBits) {
    platform::DeepImage scan;
    scan.width = kW, scan.height = kH, scan.channels = 3;
    scan.samples.resize(size_t(kW) * kH * 3);
    // The sum reaches 799 * 61 + 999 * 257 + 2 * 4099 = 313,680 and wraps to 51,536 in 16 bits.
    // Neighbours differ in their low bytes, so a detour through 8 bits shows: the red sample at x
    // = 1, y = 0 is 61, which has nothing in its high byte.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) scan.samples[(size_t(y) * kW + x) * 3 + c] = uint16_t(x * 61 + y * 257 + c * 4099);
    for (const char* name : {"deep.png", "deep.tif"}) {
        SCOPED_TRACE(name);
        const bool tiff = std::string(name) == "deep.tif";
        std::string why;
        const platform::FileSink sink = platform::ReplacingSink(folders_.input + name);
        ASSERT_TRUE(tiff ? platform::WriteDeepTiff(scan, sink, &why) : platform::WriteDeepPng(scan, sink, &why)) << why;
        ExtractOptions options;
        options.format = SameFormat;
        testing::internal::CaptureStderr();
        const ExtractionResult result = Cut(name, options);
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(result.written.size(), 2u) << said;
        // Must repeat the boxes inside Cut, since the expected samples are looked up through them.
        const PhotoBox boxes[] = {{60, 80, 360, 410, 1}, {440, 560, 740, 920, 2}};
        for (size_t k = 0; k < 2; ++k) {
            platform::DeepImage photo;
            ASSERT_TRUE(tiff ? platform::ReadDeepTiff(result.written[k], {}, &photo, &why)
                             : platform::ReadDeepPng(result.written[k], {}, &photo, &why))
                << result.written[k] << ": " << why;
            const PhotoBox& b = boxes[k];
            // An odd number of quarter turns swaps the sides: the first photo must be 300 by 330,
            // the second, from a 300 by 360 box, 360 by 300.
            const int turns = LosslessTurns(b.orientation);
            ASSERT_EQ(photo.width, turns % 2 ? b.bottom - b.top : b.right - b.left);
            ASSERT_EQ(photo.height, turns % 2 ? b.right - b.left : b.bottom - b.top);
            // Mismatches are counted and asserted once; an assertion per sample would print up to
            // 297,000 failures for the first photo alone.
            int wrong = 0;
            for (int y = 0; y < photo.height; ++y)
                for (int x = 0; x < photo.width; ++x) {
                    // Turned three quarters clockwise: the box's right edge on top.
                    const int sx = turns ? b.right - 1 - y : b.left + x, sy = turns ? b.top + x : b.top + y;
                    for (int c = 0; c < 3; ++c)
                        wrong += photo.samples[(size_t(y) * photo.width + x) * 3 + c] != scan.samples[(size_t(sy) * kW + sx) * 3 + c];
                }
            EXPECT_EQ(wrong, 0) << result.written[k];
        }
    }
}

// Unattended: the report says which photos were cut losslessly and gives the
// widened box; photos in the scan's own format.
TEST(LosslessRun, TheReportTellsEachPhotosWay) {
    testing_support::ScratchDir dir;
    const std::string root = dir / "work";
    // The empty name creates the root itself; RunBatch gets that root and works on the folders
    // under it, which is why this test does without the fixture.
    for (const char* sub : {"", "/Input", "/Output", "/Used"}) fs::create_directories(root + sub);
    const auto page = Page();
    WriteWholeFile(root + "/Input/a.jpg", JpegBytes(*page));
    ASSERT_TRUE(platform::WritePng(*page, root + "/Input/b.png", 1, nullptr));
    BatchOptions o;
    o.folder = root;
    o.jobs = 1;
    // Lossless is asked for both scans, but only the JPEG can be cut from its compressed data; the
    // PNG has to fall back and say so, and that fallback still counts as success in the exit
    // status.
    o.extract.lossless = true;
    o.extract.format = SameFormat;
    testing::internal::CaptureStderr();
    const BatchSummary s = RunBatch(o);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(BatchExitStatus(s), 0) << said;
    EXPECT_NE(said.find("b_01.png: written the ordinary way, not losslessly: the photos are PNG"), std::string::npos) << said;
    // The records are read back from the report on disk, so this checks what was stored and not
    // only what the run held in memory.
    ScanRecord a, b;
    ASSERT_TRUE(ReadRecord(root + "/Report", "a.jpg", &a));
    ASSERT_TRUE(ReadRecord(root + "/Report", "b.png", &b));
    ASSERT_EQ(a.photos.size(), 2u);
    for (const PhotoRecord& p : a.photos) {
        EXPECT_EQ(p.lossless, 1);
        // The prints start at 60 and 440, neither a multiple of 16, so the recorded left edges
        // prove that the box really used is reported and not the one found.
        EXPECT_EQ(p.box[0] % 16, 0) << "widened to the block grid of a 4:2:0 scan";
        EXPECT_EQ(p.box[1] % 16, 0);
        // Size and box must agree after widening; width is compared with width, so a record of a
        // photo turned on its side would not pass unless its box were square.
        EXPECT_EQ(p.size[0], p.box[2] - p.box[0]);
        EXPECT_EQ(p.size[1], p.box[3] - p.box[1]);
        EXPECT_EQ(p.file.substr(p.file.size() - 4), ".jpg");
    }
    for (const PhotoRecord& p : b.photos) {
        EXPECT_EQ(p.lossless, 0);
        EXPECT_EQ(p.file.substr(p.file.size() - 4), ".png");
    }
    EXPECT_NE(ReadWholeFile(root + "/Report/report.json").find("\"lossless\": true"), std::string::npos);
}

}  // namespace

// A scan stored turned or mirrored, saying so in its EXIF orientation, is
// read upright and gives the photos its upright twin gives: pixel for pixel
// from a PNG, and from a JPEG cut losslessly, its twin's very blocks.
TEST_F(Photos, AScanStoredTurnedGivesThePhotosOfItsUprightTwin) {
    const platform::PixelBufferPtr upright = Page();
    // On the 8-pixel block grid, so that a lossless cut needs no widening.
    const std::vector<PhotoBox> boxes = {{64, 80, 360, 408, 1}, {440, 560, 736, 920, 2}};
    // Reads a scan from Input, extracts both boxes and returns the photos as pixels, because the
    // folders, the scan included, are emptied before it returns. An unreadable scan gives an empty
    // list, which the size check in expectSame then turns into a failure. The metadata it reads is
    // passed on to the extraction and is left with the caller.
    auto cut = [&](const std::string& name, const ExtractOptions& options, platform::ImageMetadata* read) {
        std::string why;
        platform::FileIdentity id;
        // Unlike Cut, this goes through ReadScanFile, whose pixels come back upright; the boxes
        // are therefore given in upright coordinates whatever way the file is stored.
        platform::PixelBufferPtr scan = ReadScanFile(folders_.input + name, ScanKindOf(name), &why, &id, read);
        EXPECT_TRUE(scan) << why;
        if (!scan) return std::vector<platform::PixelBufferPtr>{};
        // (A JPEG's pixels are its decoder's; its photos are compared.)
        if (ScanKindOf(name) == ScanKind::Png) {
            EXPECT_TRUE(SamePixels(*scan, *upright)) << name << " is not read upright";
        }
        platform::QuietStatus status;
        const ExtractionResult r = ::ExtractPhotos(std::move(scan), boxes,
                                                   ScanSource{name, name.substr(0, name.rfind('.')), id, *read}, folders_,
                                                   status, options);
        std::vector<platform::PixelBufferPtr> photos;
        for (size_t k = 0; k < r.written.size(); ++k) {
            EXPECT_EQ(r.outcomes[k].lossless, options.lossless) << name;
            const bool png = r.written[k].compare(r.written[k].size() - 4, 4, ".png") == 0;
            photos.push_back(png ? platform::ReadPng(r.written[k], &why) : platform::ReadJpeg(r.written[k], &why));
        }
        for (const char* d : {"Input", "Output", "Used"}) fs::remove_all(dir_ / d), fs::create_directories(dir_ / d);
        return photos;
    };
    // The fatal assertions leave only this lambda. The size check comes first so that want is not
    // indexed past its end.
    auto expectSame = [](const std::vector<platform::PixelBufferPtr>& got, const std::vector<platform::PixelBufferPtr>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < got.size(); ++k) {
            ASSERT_TRUE(got[k] && want[k]);
            EXPECT_TRUE(SamePixels(*got[k], *want[k])) << "photo " << k + 1;
        }
    };
    // Replaces the EXIF with the orientation alone and leaves the stored pixels as they are: the
    // tag has to describe how they already lie.
    auto tagOrientation = [](const std::string& path, int o) {
        auto image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        Exiv2::ExifData exif;
        exif["Exif.Image.Orientation"] = uint16_t(o);
        image->setExifData(exif);
        image->writeMetadata();
    };
    ExtractOptions png;
    png.format = SameFormat;
    platform::ImageMetadata meta;
    ASSERT_TRUE(platform::WritePng(*upright, folders_.input + "twin.png", 1, nullptr));
    const auto twin = cut("twin.png", png, &meta);
    // Orientation 1 is the twin itself, so the loop runs over the seven others, mirrored ones
    // included; a PNG is cut from pixels, so mirroring is no obstacle.
    for (int o = 2; o <= 8; ++o) {
        SCOPED_TRACE("PNG stored in orientation " + std::to_string(o));
        // The picture as a scanner stores it for that orientation.
        const bool across = o >= 5;
        const auto stored = platform::CreatePixelBuffer(across ? kH : kW, across ? kW : kH, platform::Layout::Rgb);
        for (int y = 0; y < stored->height; ++y)
            for (int x = 0; x < stored->width; ++x) {
                // Upright takes a stored position and the stored size and gives the place in the
                // upright picture. In orientation 6 the first stored row is the picture's right
                // edge, so stored (0, 0) takes its colour from upright (799, 0).
                const platform::Point u = platform::Upright(o, x, y, stored->width, stored->height);
                platform::WriteArgb(*stored, x, y, platform::ReadArgb(*upright, u.x, u.y));
            }
        ASSERT_TRUE(platform::WritePng(*stored, folders_.input + "page.png", 1, nullptr));
        tagOrientation(folders_.input + "page.png", o);
        platform::ImageMetadata read;
        expectSame(cut("page.png", png, &read), twin);
        // The metadata still tells how the file was stored although the pixels were turned; a
        // lossless cut, which works on the stored data, depends on that.
        EXPECT_EQ(read.orientation, o);
    }
    // JPEG: the stored file is the twin's data turned exactly.
    ExtractOptions lossless;
    lossless.lossless = true;
    // Full chroma gives 8-pixel blocks, and 800 and 1000 are both multiples of 8, so the whole
    // page can be turned exactly. With 4:2:0 the height would end in half a block, 1000 / 16 =
    // 62.5, and the perfect transform below would refuse it.
    WriteWholeFile(folders_.input + "twin.jpg", JpegBytes(*upright, true));
    // Must be read before the cut on the next line, which empties Input; storeTwin turns these
    // bytes later.
    const std::string twinBytes = ReadWholeFile(folders_.input + "twin.jpg");
    const auto twinJpeg = cut("twin.jpg", lossless, &meta);
    // The twin's data turned or mirrored exactly into page.jpg, which says
    // how it is stored.
    auto storeTwin = [&](int op, int orientation) {
        tjhandle h = tjInitTransform();
        tjtransform x{};
        x.op = op;
        // Makes the transform fail when edge blocks cannot be turned, instead of leaving them
        // unturned in the output.
        x.options = TJXOPT_PERFECT;
        unsigned char* out = nullptr;
        unsigned long size = 0;
        // With a null output pointer the library allocates the result, so it is copied to the file
        // before tjFree releases it. Buffer and handle are released on failure too, and the caller
        // asserts the returned flag.
        const bool ok = tjTransform(h, reinterpret_cast<const unsigned char*>(twinBytes.data()), twinBytes.size(), 1,
                                    &out, &size, &x, 0) == 0;
        if (ok) WriteWholeFile(folders_.input + "page.jpg", std::string(reinterpret_cast<const char*>(out), size));
        tjFree(out);
        tjDestroy(h);
        if (ok) tagOrientation(folders_.input + "page.jpg", orientation);
        return ok;
    };
    const struct {
        int orientation, op;
    } turned[] = {{3, TJXOP_ROT180}, {6, TJXOP_ROT270}, {8, TJXOP_ROT90}};
    // The operation is the inverse of the turn that sets the file upright: orientation 6 is shown
    // by turning it 90 degrees clockwise, so its data is the twin turned by 270, and 8 is the
    // other way round.
    for (const auto& t : turned) {
        SCOPED_TRACE("JPEG stored in orientation " + std::to_string(t.orientation));
        ASSERT_TRUE(storeTwin(t.op, t.orientation));
        platform::ImageMetadata read;
        const auto photos = cut("page.jpg", lossless, &read);
        expectSame(photos, twinJpeg);
    }
    // Mirrored data cannot be turned upright block for block: written the
    // ordinary way.
    {
        // Done without the cut lambda, which expects every photo to be lossless when lossless is
        // asked for; here the fallback is the expected result.
        ASSERT_TRUE(storeTwin(TJXOP_HFLIP, 2));
        std::string why;
        platform::ImageMetadata read;
        platform::FileIdentity id;
        platform::PixelBufferPtr scan = ReadScanFile(folders_.input + "page.jpg", ScanKind::Jpeg, &why, &id, &read);
        ASSERT_TRUE(scan) << why;
        platform::QuietStatus status;
        testing::internal::CaptureStderr();
        const ExtractionResult r =
            ::ExtractPhotos(std::move(scan), boxes, ScanSource{"page.jpg", "page", id, read}, folders_, status, lossless);
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r.written.size(), 2u);
        EXPECT_FALSE(r.outcomes[0].lossless);
        EXPECT_NE(said.find("the scan is stored mirrored"), std::string::npos) << said;
    }
}

// A TIFF scan's resolution, profile, EXIF and XMP are read as the other
// formats' are, and its photos (PNG, lossless as the scan) carry them.
TEST_F(Photos, ACmykScanCutLosslesslyGivesCmykPhotos) {
    // A CMYK scan (Adobe's marker, as scanner and prepress software write
    // them), cut from its compressed data: the photos stay CMYK, say so by
    // the same marker, and read to the scan's own colours in their boxes.
    const auto page = Page();
    std::vector<uint8_t> inks(size_t(kW) * kH * 4);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const uint32_t p = platform::ReadArgb(*page, x, y);
            uint8_t* k = &inks[(size_t(y) * kW + size_t(x)) * 4];
            // The page's red, green and blue serve as the first three inks, so the prints stay
            // recognisable. The fourth runs from 200 to 255 along the diagonals and starts again:
            // x + y = 55 gives 255, 56 gives 200, so it never overflows its byte.
            k[0] = uint8_t(p >> 16), k[1] = uint8_t(p >> 8), k[2] = uint8_t(p), k[3] = uint8_t(200 + (x + y) % 56);
        }
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // A pitch of 0 means tightly packed rows, 800 * 4 bytes here, and the null jpeg pointer lets
    // the library allocate the output. 4:4:4 keeps the block grid at 8 pixels.
    ASSERT_EQ(tjCompress2(tj, inks.data(), kW, 0, kH, TJPF_CMYK, &jpeg, &size, TJSAMP_444, 95, 0), 0);
    WriteWholeFile(folders_.input + "cmyk.jpg", std::string(reinterpret_cast<char*>(jpeg), size));
    tjFree(jpeg);
    tjDestroy(tj);
    std::string why;
    // The reference for the colour comparison, decoded by the same reader as the photos, so that
    // the JPEG loss of the first encoding is in both.
    const platform::PixelBufferPtr scan = platform::ReadJpeg(folders_.input + "cmyk.jpg", &why);
    ASSERT_TRUE(scan) << why;
    ExtractOptions options;
    options.lossless = true;
    options.keepMetadata = true;
    const ExtractionResult r = Cut("cmyk.jpg", options);
    ASSERT_EQ(r.written.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const PhotoOutcome& o = r.outcomes[i];
        EXPECT_TRUE(o.lossless);
        const std::string bytes = ReadWholeFile(r.written[i]);
        tjhandle d = tjInitDecompress();
        int w = 0, h = 0, sub = 0, space = 0;
        // Reads the header alone: the colour space stored in the file is what matters, and
        // ReadJpeg would already have turned the inks into RGB.
        ASSERT_EQ(tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(bytes.data()), (unsigned long)bytes.size(), &w, &h,
                                      &sub, &space),
                  0);
        tjDestroy(d);
        EXPECT_TRUE(space == TJCS_CMYK || space == TJCS_YCCK) << "four inks still, not RGB: " << space;
        const platform::PixelBufferPtr photo = platform::ReadJpeg(r.written[i], &why);
        ASSERT_TRUE(photo) << why;
        // The first box as it lies, to the level; the second turned a
        // quarter (its right edge up: the photo's row y is the box's column
        // right - 1 - y), where the decoder's integer transform rounds rows
        // and columns in the other order: within a few levels once the inks
        // are multiplied into RGB.
        const int within = i == 0 ? 0 : 6;
        int worst = 0;
        for (int y = 0; y < photo->height; ++y)
            for (int x = 0; x < photo->width; ++x) {
                // Uses the box from the outcome and not the one given to Cut, because the lossless
                // cut may widen it: 60 is not on the 8-pixel grid. With the given box the pixels
                // would be compared at an offset.
                const int sx = i == 0 ? o.box[0] + x : o.box[2] - 1 - y, sy = i == 0 ? o.box[1] + y : o.box[1] + x;
                const uint32_t a = platform::ReadArgb(*photo, x, y), b = platform::ReadArgb(*scan, sx, sy);
                // Steps through blue, green and red and leaves alpha out. The channels are cast to
                // int before subtracting, since an unsigned difference would wrap instead of going
                // negative.
                for (int c = 0; c < 24; c += 8) worst = std::max(worst, std::abs(int(a >> c & 255) - int(b >> c & 255)));
            }
        EXPECT_LE(worst, within);
    }
}

TEST_F(Photos, ATiffScansTagsAreCarriedIntoItsPhotos) {
    const auto page = Page();
    const std::string path = folders_.input + "page.tif";
    {
        // TIFFSetField takes variable arguments and cannot convert them, so the casts must match
        // each tag's type. The layout tags have to be set before the first scanline, and the file
        // is closed before Exiv2 opens it below.
        TIFF* t = TIFFOpen(path.c_str(), "w");
        ASSERT_TRUE(t);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(kW));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(kH));
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0f);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0f);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        for (int y = 0; y < kH; ++y) ASSERT_GE(TIFFWriteScanline(t, page->Row(y), uint32_t(y), 0), 0);
        TIFFClose(t);
    }
    {
        auto image = Exiv2::ImageFactory::open(path);
        image->readMetadata();
        Exiv2::ExifData exif = ScannerExif();
        // The orientation is dropped because this scan is read through ReadScanFile, which would
        // turn the page and break the comparison with it. erase needs a valid position, which
        // ScannerExif guarantees by setting the tag.
        exif.erase(exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation")));
        // Tags are added one by one to those already read. In a TIFF the same directory also
        // describes the image itself, so swapping in a whole new set, as for the JPEG and PNG
        // scans, could lose the tags that locate the pixels.
        for (const auto& d : exif) image->exifData()[d.key()] = d.value();
        Exiv2::XmpData xmp;
        xmp["Xmp.dc.title"] = "Summer 1987";
        image->setXmpData(xmp);
        image->writeMetadata();
    }
    std::string why;
    platform::FileIdentity id;
    platform::ImageMetadata meta;
    platform::PixelBufferPtr scan = ReadScanFile(path, ScanKind::Tiff, &why, &id, &meta);
    ASSERT_TRUE(scan) << why;
    EXPECT_TRUE(SamePixels(*scan, *page));
    EXPECT_EQ(meta.dpiX, 300);
    EXPECT_EQ(meta.orientation, 1);
    ExtractOptions options;
    options.keepMetadata = true;
    options.format = SameFormat;
    platform::QuietStatus status;
    const ExtractionResult r = ::ExtractPhotos(std::move(scan), {{60, 80, 360, 410, 1}}, ScanSource{"page.tif", "page", id, meta},
                                               folders_, status, options);
    ASSERT_EQ(r.written.size(), 1u);
    // The scan's own format: a TIFF photo, its pixels the box's exactly.
    EXPECT_EQ(r.written[0].substr(r.written[0].size() - 4), ".tif");
    const Tags t = ReadTags(r.written[0]);
    EXPECT_EQ(Value(t.exif, "Exif.Image.Make"), "ScanCo");
    EXPECT_EQ(Value(t.exif, "Exif.Photo.DateTimeOriginal"), "2026:11:02 10:20:30");
    // 360 - 60 from the single upright box; the decoded photo must be 300 by 330 as well.
    EXPECT_EQ(Value(t.exif, "Exif.Photo.PixelXDimension"), "300");
    EXPECT_EQ(Value(t.xmp, "Xmp.dc.title"), "lang=\"x-default\" Summer 1987");
    platform::ImageMetadata photoMeta;
    const platform::PixelBufferPtr photo = platform::ReadTiff(r.written[0], &why, nullptr, &photoMeta);
    ASSERT_TRUE(photo) << why;
    ASSERT_EQ(photo->width, 300);
    ASSERT_EQ(photo->height, 330);
    bool same = true;
    // Alpha is masked off and the page is read at the box's corner, 60 and 80. Both loops stop at
    // the first difference.
    for (int y = 0; y < photo->height && same; ++y)
        for (int x = 0; x < photo->width && same; ++x)
            same = (platform::ReadArgb(*photo, x, y) & 0xFFFFFF) == (platform::ReadArgb(*page, 60 + x, 80 + y) & 0xFFFFFF);
    EXPECT_TRUE(same);
    EXPECT_EQ(photoMeta.dpiX, 300);
    // Asked for, from a JPEG scan too, with the date the prints were taken.
    WriteTaggedScan(folders_.input + "album.jpg", false);
    ExtractOptions tiff;
    tiff.format = TiffFormat;
    tiff.keepMetadata = true;
    // The scan's tags are kept here as well, so its own 2026 date must give way to this one while
    // its model stays.
    tiff.date = "1987-06";
    const ExtractionResult fromJpeg = Cut("album.jpg", tiff);
    ASSERT_EQ(fromJpeg.written.size(), 2u);
    for (const std::string& w : fromJpeg.written) EXPECT_EQ(w.substr(w.size() - 4), ".tif");
    const Tags turned = ReadTags(fromJpeg.written[1]);
    EXPECT_EQ(turned.width, 360);  // the second box turned: its right edge up
    EXPECT_EQ(Value(turned.exif, "Exif.Photo.DateTimeOriginal"), "1987:06:01 00:00:00");
    EXPECT_EQ(Value(turned.exif, "Exif.Image.Model"), "Flatbed 9000");
}
