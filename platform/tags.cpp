/*
 * Carries EXIF and XMP between scans, photos and TIFF files by decoding a block with Exiv2,
 * changing its keys and encoding it again. ExifOfTiff yields a raw block of the kind
 * FitTagsToPhoto rewrites, and PutExifInTiff merges such a block into a finished TIFF. The
 * functions that use Exiv2 hold ExivLock from start to end; the mutex is not recursive, so none of
 * them may call another. Exiv2's exceptions are caught inside and become a note, a default, an
 * empty block or a reason.
 */
#include "platform/tags.h"

#include <exiv2/exiv2.hpp>

#include <cstdio>
#include <mutex>

namespace platform {

namespace {

// A JPEG segment holds at most 65533 bytes after its length, less the name.
constexpr size_t kLargestExif = 65533 - 6;
// That makes 65504 bytes for XMP and 65527 for EXIF; FitTagsToPhoto drops an encoded block above
// its limit whole.
constexpr size_t kLargestXmp = 65533 - 29;

// Exiv2 keeps state of its own (its XMP toolkit, its log): one user at a time.
std::mutex& ExivLock() {
    static std::mutex lock;
    static std::once_flag ready;
    // Runs before any caller can take the lock, and once even if several threads arrive together.
    // Muting keeps Exiv2's own warnings off standard error.
    std::call_once(ready, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
    });
    return lock;
}

// 2000 and 2024 are leap years, 1900 is not.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

bool ValidTakenDate(const std::string& date) {
    // Month and day start at 1, so a shorter date passes the range checks below with the parts it
    // lacks.
    int y = 0, m = 1, d = 1;
    // Converted only when something follows the number: "198x" reads 198 and then 'x', giving 2
    // conversions instead of 1.
    char tail = 0;
    const size_t n = date.size();
    if (n == 4) {
        if (std::sscanf(date.c_str(), "%4d%c", &y, &tail) != 1) return false;
    } else if (n == 7) {
        if (date[4] != '-' || std::sscanf(date.c_str(), "%4d-%2d%c", &y, &m, &tail) != 2) return false;
    } else if (n == 10) {
        if (date[4] != '-' || date[7] != '-' || std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3)
            return false;
    } else {
        return false;
    }
    // sscanf skips blanks and accepts signs, so " 987" or "+987" would have passed the counts
    // above.
    for (char c : date)
        if (c != '-' && (c < '0' || c > '9')) return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes the table. 1987-02-29 then fails against 28, while
    // 1988-02-29 passes with the leap day.
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    return d <= days[m - 1] + (m == 2 && LeapYear(y) ? 1 : 0);
}

void FitTagsToPhoto(ImageMetadata* meta, int width, int height, const std::string& date, bool keepScanTags,
                    std::vector<std::string>* notes) {
    std::lock_guard<std::mutex> lock(ExivLock());
    if (!keepScanTags) meta->exif.clear(), meta->xmp.clear();
    // With nothing to carry over and no date, the photo gets no blocks at all, not even an
    // orientation.
    if (meta->exif.empty() && meta->xmp.empty() && date.empty()) return;
    Exiv2::ExifData exif;
    if (!meta->exif.empty()) {
        try {
            Exiv2::ExifParser::decode(exif, meta->exif.data(), uint32_t(meta->exif.size()));
        } catch (const Exiv2::AnyError& e) {
            // Decoding may have filled part of the set before it failed. Only this block is given
            // up; the XMP is still tried.
            exif.clear();
            notes->push_back(std::string("the scan's EXIF block is damaged (") + e.what() + "): left out");
        }
    }
    Exiv2::XmpData xmp;
    if (!meta->xmp.empty()) {
        try {
            // Exiv2 reports a bad packet by return value or by exception; throwing here brings
            // both to one handler.
            if (Exiv2::XmpParser::decode(xmp, meta->xmp) != 0) throw Exiv2::Error(Exiv2::kerErrorMessage, "unreadable");
        } catch (const Exiv2::AnyError& e) {
            xmp.clear();
            notes->push_back(std::string("the scan's XMP packet is damaged (") + e.what() + "): left out");
        }
    }
    try {
        // XMP alone does not call for an EXIF block, but a date does, since DateTimeOriginal needs
        // a place.
        if (!exif.empty() || !date.empty()) {
            // The thumbnail pictures the whole scan, not the photo cut from it.
            Exiv2::ExifThumb(exif).erase();
            // The casts pick the stored EXIF type: a short for the orientation, longs for the
            // dimensions.
            exif["Exif.Image.Orientation"] = uint16_t(1);
            exif["Exif.Photo.PixelXDimension"] = uint32_t(width);
            exif["Exif.Photo.PixelYDimension"] = uint32_t(height);
            // Indexing would create a missing key, so the look-up comes first: a block without
            // ImageWidth does not gain one.
            if (exif.findKey(Exiv2::ExifKey("Exif.Image.ImageWidth")) != exif.end()) {
                exif["Exif.Image.ImageWidth"] = uint32_t(width);
                exif["Exif.Image.ImageLength"] = uint32_t(height);
            }
        }
        if (!date.empty()) {
            // Relies on a date that passed ValidTakenDate. EXIF has no partial dates, so "1987-06"
            // becomes "1987:06:01 00:00:00".
            const std::string month = date.size() >= 7 ? date.substr(5, 2) : "01";
            const std::string day = date.size() >= 10 ? date.substr(8, 2) : "01";
            exif["Exif.Photo.DateTimeOriginal"] = date.substr(0, 4) + ":" + month + ":" + day + " 00:00:00";
            // XMP dates carry their own precision: 1987, 1987-06, 1987-06-15.
            xmp["Xmp.exif.DateTimeOriginal"] = date;
            xmp["Xmp.photoshop.DateCreated"] = date;
        }
        Exiv2::Blob blob;
        if (!exif.empty()) Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
        // With no tags the blob is still empty, and this clears whatever block the scan had.
        meta->exif.assign(blob.begin(), blob.end());
        if (meta->exif.size() > kLargestExif) {
            notes->push_back("the EXIF block is too large to embed (" + std::to_string(meta->exif.size()) +
                             " bytes): left out");
            meta->exif.clear();
        }
        std::string packet;
        // Leaving out the packet wrapper also leaves out its padding, which would count against
        // the size limit.
        if (!xmp.empty() && Exiv2::XmpParser::encode(packet, xmp, Exiv2::XmpParser::omitPacketWrapper) != 0) packet.clear();
        meta->xmp = packet;
        if (meta->xmp.size() > kLargestXmp) {
            notes->push_back("the XMP packet is too large to embed (" + std::to_string(meta->xmp.size()) +
                             " bytes): left out");
            meta->xmp.clear();
        }
    } catch (const Exiv2::AnyError& e) {
        notes->push_back(std::string("the tags cannot be written (") + e.what() + "): left out");
        // Both go, since the failure may have come before either was replaced, and the scan's own
        // orientation and size would be wrong for the photo.
        meta->exif.clear(), meta->xmp.clear();
    }
}

int ExifOrientation(const std::vector<uint8_t>& block) {
    if (block.empty()) return 1;
    std::lock_guard<std::mutex> lock(ExivLock());
    try {
        Exiv2::ExifData exif;
        Exiv2::ExifParser::decode(exif, block.data(), uint32_t(block.size()));
        const auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (it == exif.end() || it->count() < 1) return 1;
        const long v = long(it->toLong(0));
        // Values outside 1 to 8, such as 0 or 9, are read as upright.
        return v >= 1 && v <= 8 ? int(v) : 1;
    } catch (const Exiv2::AnyError&) {
        return 1;
    }
}

std::vector<uint8_t> ExifOfTiff(const std::string& path) {
    std::lock_guard<std::mutex> lock(ExivLock());
    try {
        auto image = Exiv2::ImageFactory::open(path);
        if (!image.get()) return {};
        image->readMetadata();
        // A TIFF's own directory holds its layout (strips, samples,
        // compression) among the tags: only what describes the scan is kept.
        static const char* const kImageKeys[] = {"Exif.Image.Make", "Exif.Image.Model", "Exif.Image.Software",
                                                 "Exif.Image.Artist", "Exif.Image.Copyright",
                                                 "Exif.Image.ImageDescription", "Exif.Image.DateTime"};
        Exiv2::ExifData kept;
        for (const Exiv2::Exifdatum& d : image->exifData()) {
            const std::string key = d.key();
            // The Photo and GPSInfo groups are taken whole; from the main directory only the keys
            // listed above pass.
            bool wanted = d.groupName() == "Photo" || d.groupName() == "GPSInfo";
            for (const char* k : kImageKeys) wanted = wanted || key == k;
            if (wanted) kept.add(d);
        }
        if (kept.empty()) return {};
        Exiv2::Blob blob;
        Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, kept);
        return std::vector<uint8_t>(blob.begin(), blob.end());
    } catch (const Exiv2::AnyError&) {
        return {};
    }
}

bool PutExifInTiff(std::vector<uint8_t>* tiff, const std::vector<uint8_t>& block, std::string* why) {
    std::lock_guard<std::mutex> lock(ExivLock());
    try {
        Exiv2::ExifData exif;
        Exiv2::ExifParser::decode(exif, block.data(), uint32_t(block.size()));
        auto image = Exiv2::ImageFactory::open(tiff->data(), tiff->size());
        if (!image.get()) throw Exiv2::Error(Exiv2::kerErrorMessage, "not a TIFF");
        image->readMetadata();
        // The file's own directory says how its pixels lie: those tags stay
        // the file's, whatever the block says (a JPEG's EXIF has its own).
        Exiv2::ExifData& own = image->exifData();
        for (const Exiv2::Exifdatum& d : exif) {
            // A block's main-directory tag only fills a gap: an Artist the file lacks is added,
            // while its ImageWidth stays. Tags of the Photo group do replace the file's.
            if (d.groupName() == "Image" && own.findKey(Exiv2::ExifKey(d.key())) != own.end()) continue;
            // These groups describe other pictures, the thumbnail and further directories, whose
            // data does not come along.
            if (d.groupName() == "Thumbnail" || d.groupName() == "Image2" || d.groupName() == "Image3") continue;
            own[d.key()] = d.value();
        }
        image->writeMetadata();
        Exiv2::BasicIo& io = image->io();
        // Reading starts at the current position, which writing may have moved.
        io.seek(0, Exiv2::BasicIo::beg);
        std::vector<uint8_t> out(io.size());
        if (io.read(out.data(), out.size()) != long(out.size())) throw Exiv2::Error(Exiv2::kerErrorMessage, "short read");
        // The new file takes the old one's place only after it has been read back in full.
        tiff->swap(out);
        return true;
    } catch (const Exiv2::AnyError& e) {
        if (why) *why = std::string("its tags cannot be written (") + e.what() + ")";
        return false;
    }
}

}  // namespace platform
