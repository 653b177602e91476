// Straightening and keeping the scan's metadata: generated prints laid at
// known angles on pages with noise, dust and a lid shadow; a torn print; the
// least angle; resolution and colour profile through every reader and
// writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "report/records.h"
#include "detect/detect.h"
#include "output/output.h"
#include "output/straighten.h"
#include "platform/codecs.h"
#include "tests/support.h"
#include "tools/grid_boxes.h"
#include "tools/scan_maker.h"

using platform::Layout;
using platform::PixelBufferPtr;
using testing_support::ReadWholeFile;
using testing_support::WriteWholeFile;

namespace {

constexpr int kW = 1400, kH = 1100;
// Page colour given to the grid search, to the tilt measurement and to PageShare. MakeTiltedScan
// is not given it, so it has to match the page that the generator paints.
const Background kPage{238, 236, 230};

// The box the grid search grows around the print.
PhotoBox BoxAround(const platform::PixelBuffer& scan) {
    const std::vector<PhotoBox> boxes = scanmaker::GridBoxes(scan, kPage);
    // back() on an empty vector is undefined, so a search that finds nothing yields a box of one
    // pixel at the origin, and the caller's check of tilt.measured has to report it.
    if (boxes.empty()) return PhotoBox{0, 0, 0, 0, 1};
    // A little page around the fitted box, so that every side's edge is seen.
    PhotoBox b = boxes.back();
    // Edges are inclusive, so the clamps stop at 0 and at size minus 1: on a page 1400 wide, left
    // 1 becomes 0 and right 1398 becomes 1399, not 1400.
    b.left = std::max(0, b.left - 2), b.top = std::max(0, b.top - 2);
    b.right = std::min(scan.width - 1, b.right + 2), b.bottom = std::min(scan.height - 1, b.bottom + 2);
    return b;
}

struct Measured {
    double residual;  // degrees
    double wedges;    // share of the photo in page colour
    double area;      // photo area over the picture's
};

// Takes one print through scan, box, tilt and straightened photo, and measures the outcome against
// the values the print was made with.
Measured StraightenOne(const scanmaker::TiltedPrint& print, const scanmaker::PageFaults& faults) {
    PixelBufferPtr scan = scanmaker::MakeTiltedScan(kW, kH, Layout::Rgb, {print}, {}, faults);
    const PhotoBox box = BoxAround(*scan);
    const Tilt tilt = MeasureTilt(*scan, box.left, box.top, box.right, box.bottom, kPage.r, kPage.g, kPage.b);
    // A fatal ASSERT needs a function that returns void, so this one records the failure and goes
    // on; a null photo from StraightenPrint is handled below.
    EXPECT_TRUE(tilt.measured) << tilt.why;
    // Wedges start at 1 and area at 0, both far outside the limits, so a null photo fails the test
    // instead of passing with unset values.
    Measured m{std::fabs(tilt.angle - print.angle), 1, 0};
    PixelBufferPtr photo = StraightenPrint(*scan, tilt);
    if (!photo) return m;
    m.wedges = scanmaker::PageShare(*photo, kPage);
    // The margin is taken off both sides, as the photo is expected to hold the picture without its
    // border: 760 x 560 with margin 18 leaves 724 x 524.
    const double pictureArea = double(print.width - 2 * print.margin) * double(print.height - 2 * print.margin);
    m.area = double(photo->width) * photo->height / pictureArea;
    return m;
}

TEST(Straighten, PrintsAtKnownAnglesComeOutStraight) {
    const double angles[] = {0.3, -0.3, 1.0, -1.5, 2.5, -4.0, 5.5, -8.0};
    std::vector<double> residuals;
    int k = 0;
    for (double angle : angles) {
        for (int margin : {0, 18}) {
            SCOPED_TRACE("angle " + std::to_string(angle) + ", margin " + std::to_string(margin));
            const scanmaker::TiltedPrint print{kW / 2.0 + 30, kH / 2.0 - 20, 760, 560, angle, uint32_t(300 + k++), margin};
            const Measured m = StraightenOne(print, scanmaker::PageFaults{120, true, {}});
            EXPECT_LE(m.residual, 0.25);
            EXPECT_LE(m.wedges, 0.005);
            // The two area limits complete the wedge limit, since cutting deep into the picture
            // would also remove page colour. For 760 x 560 without margin, 425600 pixels, the
            // photo must keep at least 408576 and may have at most 434112.
            EXPECT_GE(m.area, 0.96);
            EXPECT_LE(m.area, 1.02);
            residuals.push_back(m.residual);
        }
    }
    // nth_element puts at index 8 of the 16 residuals the value that sorting would place there,
    // the upper of the two middle ones; the rest need not be in order. The limit of 0.1 is
    // stricter than the 0.25 for a single print, so at most seven prints may exceed 0.1.
    std::nth_element(residuals.begin(), residuals.begin() + long(residuals.size() / 2), residuals.end());
    EXPECT_LE(residuals[residuals.size() / 2], 0.1) << "median residual tilt";
}

// The photo shows the picture upright: each pixel against the picture's own.
TEST(Straighten, ThePhotoIsThePictureUpright) {
    const scanmaker::TiltedPrint print{700, 540, 700, 500, 3.0, 77, 0};
    PixelBufferPtr scan = scanmaker::MakeTiltedScan(kW, kH, Layout::Rgb, {print});
    const PhotoBox box = BoxAround(*scan);
    const Tilt tilt = MeasureTilt(*scan, box.left, box.top, box.right, box.bottom, kPage.r, kPage.g, kPage.b);
    ASSERT_TRUE(tilt.measured) << tilt.why;
    PixelBufferPtr photo = StraightenPrint(*scan, tilt);
    ASSERT_TRUE(photo);
    // The photo starts about 1.5 pixels inside the print.
    EXPECT_LT(scanmaker::MeanDifferenceFromPrint(*photo, print, 1.5, 7), 14.0) << "mean difference per channel";
}

// Its three straight sides agree and the torn one does not fit a line: the
// print is measured by the sides that are whole.
TEST(Straighten, ATornPrintIsMeasuredByItsWholeSides) {
    // The closing true tears the print. Its angle is still the known 2.0, so the measurement can
    // be held to 0.1 degrees, tighter than the 0.25 allowed for a single print above.
    const scanmaker::TiltedPrint torn{700, 540, 700, 500, 2.0, 91, 0, true};
    PixelBufferPtr scan = scanmaker::MakeTiltedScan(kW, kH, Layout::Rgb, {torn});
    const PhotoBox box = BoxAround(*scan);
    const Tilt tilt = MeasureTilt(*scan, box.left, box.top, box.right, box.bottom, kPage.r, kPage.g, kPage.b);
    ASSERT_TRUE(tilt.measured) << tilt.why;
    EXPECT_NEAR(tilt.angle, 2.0, 0.1);
}

// Through the extraction: a torn print and one lying square are written
// exactly as without straightening; a tilted one is turned.
TEST(Straighten, ExtractionWritesUnmeasurableAndSquarePrintsAsToday) {
    testing_support::ScratchDir dir;
    testing_support::InFolder here(dir.path());
    for (const char* f : {"Input", "Output", "Used"}) std::filesystem::create_directory(f);
    const std::vector<scanmaker::TiltedPrint> prints = {
        {330, 300, 420, 380, 0.0, 5, 0}, {1000, 300, 420, 380, 0.0, 6, 0, true}, {680, 830, 500, 300, 4.0, 7, 0}};
    PixelBufferPtr scan = scanmaker::MakeTiltedScan(kW, kH, Layout::Rgb, prints);
    platform::QuietStatus quiet;
    const std::vector<PhotoBox> boxes = scanmaker::GridBoxes(*scan, kPage);
    ASSERT_EQ(boxes.size(), 3u);
    std::vector<std::string> plain, straight;
    // Declared outside the loop so that after it result holds the outcomes of the second run, the
    // one with straightening on; the first run leaves the bytes of its files in plain.
    ExtractionResult result;
    for (bool on : {false, true}) {
        // ExtractPhotos takes over the buffer it is given, so each run gets its own copy and scan
        // stays intact for the second. Size and layout are the same, so scan->bytes fit.
        PixelBufferPtr copy = platform::CreatePixelBuffer(scan->width, scan->height, scan->layout);
        std::copy(scan->data, scan->data + scan->bytes, copy->data);
        ExtractOptions options;
        options.straighten = on;
        options.copyBeside = false;
        WriteWholeFile("Input/page.png", "stand-in");
        const std::string base = on ? "on" : "off";
        result = ExtractPhotos(std::move(copy), boxes, ScanSource{"page.png", base, {}, {}}, platform::WorkFolders(),
                               quiet, options);
        ASSERT_EQ(result.written.size(), 3u);
        // Files are appended in slot order in both runs, so index k means the same print in plain,
        // straight and result.outcomes.
        for (const std::string& f : result.written) (on ? straight : plain).push_back(ReadWholeFile(f));
    }
    // Slot order: the grid search stores from slot 50 down, so the boxes come
    // in the reverse of their finding; tell them apart by their outcomes.
    int turned = 0, square = 0, torn = 0;
    // The counts after the loop matter as much as the checks in it: if straightening did nothing,
    // all three prints would take the square branch and pass, and turned would stay 0.
    for (size_t k = 0; k < 3; ++k) {
        const PhotoOutcome& o = result.outcomes[k];
        if (!o.note.empty()) {
            ++torn;
            EXPECT_TRUE(plain[k] == straight[k]) << "a torn print is written as without straightening";
        } else if (o.angle == 0.0) {
            ++square;
            EXPECT_TRUE(plain[k] == straight[k]) << "below 0.05 degrees: byte for byte as today";
        } else {
            ++turned;
            // The sign is opposite to the print's angle: a print made at +4 is brought upright by
            // a turn of -4.
            EXPECT_NEAR(o.angle, -4.0, 0.25) << "the turn applied, clockwise";
            EXPECT_FALSE(plain[k] == straight[k]);
        }
    }
    // The torn print lies square: measured by its whole sides, it is written
    // as it lies, like the square one.
    EXPECT_EQ(turned, 1);
    EXPECT_EQ(square, 2);
    EXPECT_EQ(torn, 0);
}

// ---------------------------------------------------------------------------
// Metadata
// ---------------------------------------------------------------------------

// The smallest well-formed profile: an RGB display profile's header with the
// D50 white point, and an empty tag table.
std::vector<uint8_t> FakeProfile(size_t size = 132) {
    // The default of 132 bytes is the 128-byte header and a 4-byte tag count, left at zero. Sizes
    // under 80 would put the writes below outside the vector.
    std::vector<uint8_t> icc(size, 0);
    // The header's first field is the profile's own length, big-endian: 3000 is 0x0BB8 and gives
    // 0, 0, 0x0B, 0xB8. A reader can compare it with the bytes it really has.
    icc[0] = uint8_t(size >> 24), icc[1] = uint8_t(size >> 16), icc[2] = uint8_t(size >> 8), icc[3] = uint8_t(size);
    icc[8] = 4, icc[9] = 0x20;  // version 4.2
    // Three four-letter fields in a row: display class, RGB data and XYZ connection space, padded
    // with a space where needed. copy_n takes 12 characters and so leaves out the terminating
    // zero.
    std::copy_n("mntrRGB XYZ ", 12, icc.begin() + 12);
    std::copy_n("acsp", 4, icc.begin() + 36);
    const uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
    // The white point takes bytes 68 to 79, the range that the refused profile further down sets
    // to zero.
    std::copy_n(d50, 12, icc.begin() + 68);
    // Changing bytes after the tag count let a comparison notice lost or shifted data; the count
    // at 128 to 131 stays zero.
    for (size_t i = 132; i < size; ++i) icc[i] = uint8_t(i * 7);
    return icc;
}

TEST(Metadata, ResolutionAndProfileGoFromEveryScanIntoEveryPhoto) {
    testing_support::ScratchDir dir;
    testing_support::InFolder here(dir.path());
    for (const char* f : {"Input", "Output", "Used"}) std::filesystem::create_directory(f);
    PixelBufferPtr scan = scanmaker::MakeScan(600, 400, Layout::Rgb, {{50, 50, 300, 200, 3}});
    platform::ImageMetadata meta;
    meta.dpiX = 600, meta.dpiY = 600;
    meta.icc = FakeProfile(3000);
    struct Case {
        const char* scanName;
        int format;
    } cases[] = {{"a.jpg", 0}, {"b.jpg", 1}, {"c.png", 0}, {"d.png", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scanName) + " into " + (c.format ? "PNG" : "JPEG"));
        const std::string path = std::string("Input/") + c.scanName;
        const bool png = std::string(c.scanName).find(".png") != std::string::npos;
        ASSERT_TRUE(png ? platform::WritePng(*scan, platform::ReplacingSink(path), 5, nullptr, &meta)
                        : platform::WriteJpeg(*scan, platform::ReplacingSink(path), 95, nullptr, &meta));
        platform::ImageMetadata read;
        PixelBufferPtr back = png ? platform::ReadPng(path, nullptr, nullptr, &read) : platform::ReadJpeg(path, nullptr, nullptr, &read);
        ASSERT_TRUE(back);
        EXPECT_EQ(read.dpiX, 600);
        EXPECT_EQ(read.icc, meta.icc);
        const std::string base = std::string(c.scanName).substr(0, 1);
        for (bool keep : {false, true}) {
            ExtractOptions options;
            options.keepMetadata = keep;
            options.format = c.format;
            PixelBufferPtr copy = platform::CreatePixelBuffer(back->width, back->height, back->layout);
            std::copy(back->data, back->data + back->bytes, copy->data);
            platform::QuietStatus quiet;
            WriteWholeFile("Input/x.jpg", "stand-in");
            // The source carries read, what came back from the scan file, and not meta, so the
            // test follows the metadata along its whole way. The box lies one pixel outside the
            // print, which covers 50 to 349 by 50 to 249.
            const ExtractionResult r = ExtractPhotos(std::move(copy), {{49, 49, 350, 250, 1}},
                                                     ScanSource{"x.jpg", base + (keep ? "keep" : "plain"), {}, read},
                                                     platform::WorkFolders(), quiet, options);
            ASSERT_EQ(r.written.size(), 1u);
            EXPECT_EQ(r.resolutionKept, keep);
            EXPECT_EQ(r.profileKept, keep);
            platform::ImageMetadata photo;
            PixelBufferPtr p = c.format ? platform::ReadPng(r.written[0], nullptr, nullptr, &photo)
                                        : platform::ReadJpeg(r.written[0], nullptr, nullptr, &photo);
            ASSERT_TRUE(p);
            EXPECT_EQ(photo.dpiX, keep ? 600 : 0);
            EXPECT_EQ(photo.dpiY, keep ? 600 : 0);
            EXPECT_EQ(photo.icc, keep ? meta.icc : std::vector<uint8_t>());
        }
        // The pixels are the same with and without the metadata.
        const std::string ext = c.format ? ".png" : ".jpg";
        PixelBufferPtr kept = c.format ? platform::ReadPng("Output/" + base + "keep_01" + ext, nullptr)
                                       : platform::ReadJpeg("Output/" + base + "keep_01" + ext, nullptr);
        PixelBufferPtr plain = c.format ? platform::ReadPng("Output/" + base + "plain_01" + ext, nullptr)
                                        : platform::ReadJpeg("Output/" + base + "plain_01" + ext, nullptr);
        ASSERT_TRUE(kept && plain);
        EXPECT_TRUE(std::equal(kept->data, kept->data + kept->bytes, plain->data));
    }
}

TEST(Metadata, ADamagedProfileIsDroppedWithALine) {
    std::string why;
    EXPECT_TRUE(platform::IccProfileUsable(FakeProfile(), &why)) << why;
    std::vector<uint8_t> wrongSize = FakeProfile(400);
    // 400 is 0x190, so the last length byte goes from 0x90 to 0x91 and the header claims 401 bytes
    // while the vector holds 400.
    wrongSize[3] ^= 1;
    std::vector<uint8_t> noSignature = FakeProfile();
    noSignature[36] = 'x';
    // The other two fail by size: 40 bytes cannot hold the 128-byte header, and the profile of 5
    // MiB is built like the usable one, so its size has to rule it out.
    for (const auto& bad : {wrongSize, noSignature, std::vector<uint8_t>(40, 0), FakeProfile(size_t(5) << 20)})
        EXPECT_FALSE(platform::IccProfileUsable(bad, &why));

    testing_support::ScratchDir dir;
    testing_support::InFolder here(dir.path());
    for (const char* f : {"Input", "Output", "Used"}) std::filesystem::create_directory(f);
    WriteWholeFile("Input/x.jpg", "stand-in");
    platform::ImageMetadata meta;
    meta.dpiX = meta.dpiY = 300;
    meta.icc = noSignature;
    ExtractOptions options;
    options.keepMetadata = true;
    platform::QuietStatus quiet;
    // gtest allows one capture at a time, so this one is read out before the second starts further
    // down.
    testing::internal::CaptureStderr();
    const ExtractionResult r =
        ExtractPhotos(scanmaker::MakeScan(300, 200, Layout::Rgb, {{20, 20, 200, 150, 4}}), {{19, 19, 221, 171, 1}},
                      ScanSource{"x.jpg", "x", {}, meta}, platform::WorkFolders(), quiet, options);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.filed);
    // Resolution and profile are decided separately: a bad profile must not cost the photo its 300
    // dpi or keep the scan from being filed.
    EXPECT_TRUE(r.resolutionKept);
    EXPECT_FALSE(r.profileKept);
    EXPECT_NE(said.find("colour profile damaged: written without it"), std::string::npos) << said;
    platform::ImageMetadata photo;
    ASSERT_TRUE(platform::ReadJpeg("Output/x_01.jpg", nullptr, nullptr, &photo));
    EXPECT_EQ(photo.dpiX, 300);
    EXPECT_TRUE(photo.icc.empty());

    // A profile the PNG library refuses (no D50 white point) is left out of
    // a PNG photo; the photo is written all the same.
    platform::ImageMetadata refused;
    refused.icc = FakeProfile();
    std::fill(refused.icc.begin() + 68, refused.icc.begin() + 80, 0);
    testing::internal::CaptureStderr();
    PixelBufferPtr small = scanmaker::MakeScan(40, 30, Layout::Rgba, {});
    EXPECT_TRUE(platform::WritePng(*small, platform::ReplacingSink("refused.png"), 5, nullptr, &refused));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("refused by the PNG writer"), std::string::npos);
    ASSERT_TRUE(platform::ReadPng("refused.png", nullptr, nullptr, &photo));
    EXPECT_TRUE(photo.icc.empty());
}

// The unattended mode with both options, on a folder of tilted scans that
// carry a resolution and a profile: straight photos that carry them too, and
// a report that says so.
TEST(Metadata, BatchWritesStraightPhotosWithTheScansResolutionAndProfile) {
    testing_support::ScratchDir dir;
    const std::string root = dir / "work";
    for (const char* sub : {"", "/Input", "/Output", "/Used"}) std::filesystem::create_directories(root + sub);
    platform::ImageMetadata meta;
    meta.dpiX = meta.dpiY = 300;
    meta.icc = FakeProfile(700);
    const scanmaker::TiltedPrint print{700, 540, 700, 500, 3.0, 505, 0};
    PixelBufferPtr scan = scanmaker::MakeTiltedScan(kW, kH, Layout::Rgb, {print});
    ASSERT_TRUE(platform::WriteJpeg(*scan, platform::ReplacingSink(root + "/Input/tilted.jpg"), 95, nullptr, &meta));
    BatchOptions o;
    o.folder = root;
    o.progress = false;
    o.extract.straighten = true;
    o.extract.keepMetadata = true;
    const BatchSummary s = RunBatch(o);
    ASSERT_EQ(s.done, 1);
    platform::ImageMetadata photoMeta;
    PixelBufferPtr photo = platform::ReadJpeg(root + "/Output/tilted_01.jpg", nullptr, nullptr, &photoMeta);
    ASSERT_TRUE(photo);
    // About 1.5 pixels are cut at each side, so 700 x 500 becomes 697 x 497, with 3 pixels of
    // tolerance.
    EXPECT_NEAR(photo->width, 697, 3);
    EXPECT_NEAR(photo->height, 497, 3);
    EXPECT_EQ(photoMeta.dpiX, 300);
    EXPECT_EQ(photoMeta.icc, meta.icc);
    const std::string report = ReadWholeFile(root + "/Report/report.json");
    EXPECT_NE(report.find("\"resolution_kept\": true"), std::string::npos) << report;
    EXPECT_NE(report.find("\"profile_kept\": true"), std::string::npos) << report;
    ScanRecord record;
    ASSERT_TRUE(RecordFromJson(ReadWholeFile(RecordPath(root + "/Report", "tilted.jpg")), &record));
    ASSERT_EQ(record.photos.size(), 1u);
    // The record keeps the turn applied, so the sign is again opposite to the print's 3.0.
    EXPECT_NEAR(record.photos[0].angle, -3.0, 0.25);
}

}  // namespace
