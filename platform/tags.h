// A photo's EXIF and XMP, made from its scan's: the scan's date, scanner,
// software, artist, copyright and description stay; the orientation is 1
// (the pixels are upright already), the pixel dimensions are the photo's and
// the embedded thumbnail goes. A date the prints were taken can be given.
#pragma once

#include <string>
#include <vector>

#include "platform/codecs.h"

namespace platform {

// A date as YYYY, YYYY-MM or YYYY-MM-DD (a real day); false otherwise.
bool ValidTakenDate(const std::string& date);

// Rewrites meta->exif and meta->xmp (as read from the scan, or empty) for a
// photo of width × height. With `keepScanTags` false the scan's blocks are
// dropped first. With `date`, EXIF DateTimeOriginal is that date (the
// missing parts the first of the month or year) and XMP gets it at the
// precision given. A block that cannot be read, or that would be too large
// to embed, is left out with its reason in `notes`; this never fails.
void FitTagsToPhoto(ImageMetadata* meta, int width, int height, const std::string& date, bool keepScanTags,
                    std::vector<std::string>* notes);

// The EXIF orientation (1 to 8) of an EXIF block as read from a file; 1 when
// there is none or it cannot be read.
int ExifOrientation(const std::vector<uint8_t>& exif);

// The EXIF of a TIFF file as a block of its own (what describes the scan:
// scanner, software, dates, artist, copyright, description; not the file's
// layout); empty when it has none or it cannot be read.
std::vector<uint8_t> ExifOfTiff(const std::string& path);

// Adds an EXIF block (as FitTagsToPhoto makes it) to a TIFF file held in
// memory: its tags go into the file's first directory and EXIF directory,
// the file's own layout and pixels untouched. False with a reason.
bool PutExifInTiff(std::vector<uint8_t>* tiff, const std::vector<uint8_t>& exif, std::string* why);

}  // namespace platform
