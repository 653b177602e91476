// Photos cut out of a JPEG file's compressed data, without decoding and
// encoding its pixels: libjpeg-turbo's lossless transform crops whole
// blocks and turns them by quarter turns exactly. The photo keeps the
// file's quantisation tables and sampling.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/codecs.h"
#include "platform/files.h"

namespace platform {

// A box to cut: scan pixels, right and bottom one past the last, and the
// clockwise quarter turns (0 to 3) that stand the photo upright.
struct LosslessCut {
    int left = 0, top = 0, right = 0, bottom = 0;
    int turns = 0;
};

struct LosslessPhoto {
    bool ok = false;
    std::string why;            // when not: why it cannot be cut exactly
    std::vector<uint8_t> jpeg;  // the photo's file
    // The box as cut: widened outward to the file's block grid where a
    // crop must start on it (left, top) or a turn needs whole blocks (right,
    // bottom); never by a whole block or more.
    int left = 0, top = 0, right = 0, bottom = 0;
};

// The file's block size (8 or 16 each way), and false with the reason when
// the file cannot be cut losslessly at all (not a JPEG, arithmetic-coded, a
// colour space the transform does not take, changed since it was read).
struct LosslessSource {
    std::vector<uint8_t> bytes;
    int width = 0, height = 0, blockW = 8, blockH = 8;
    int subsampling = 0;  // as the transform names it
};
bool OpenLosslessSource(const std::string& path, const FileIdentity& expected, LosslessSource* source,
                        std::string* why);

// Every box cut in one pass over the file's data. With `keepMarkers` the
// file's own APPn and COM markers are copied (its profile, its EXIF),
// otherwise none. A box that cannot be cut exactly (a turn that would need a
// partial block at the scan's edge, a box outside the scan) comes back not
// ok with the reason.
std::vector<LosslessPhoto> CutLosslessly(const LosslessSource& source, const std::vector<LosslessCut>& cuts,
                                         bool keepMarkers);

// Puts `meta`'s EXIF and XMP (APP1) and colour profile (APP2 ICC_PROFILE)
// into a JPEG file's bytes, after its start and its JFIF segment.
void InsertSegments(std::vector<uint8_t>* jpeg, const ImageMetadata& meta);

}  // namespace platform
