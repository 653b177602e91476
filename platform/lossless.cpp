/*
 * Cuts boxes out of a JPEG's compressed data and puts metadata into finished JPEG bytes.
 * OpenLosslessSource loads the whole file and its block size into a LosslessSource, which
 * CutLosslessly then only reads. Cutting takes up to two steps: a single tjTransform call crops
 * the accepted boxes together, then a box with a turn goes through Transform on its own crop.
 * Refusals come back as text, per photo or through `why`. InsertSegments shares no state with the
 * rest.
 */
#include "platform/lossless.h"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>

namespace platform {

namespace {

struct TjFree {
    void operator()(void* h) const { tjDestroy(h); }
};
using Transformer = std::unique_ptr<void, TjFree>;

std::string TjWhy(tjhandle h) { return tjGetErrorStr2(h); }

// One transform of `in`; the output in `out`.
bool Transform(tjhandle h, const uint8_t* in, size_t size, tjtransform* t, std::vector<uint8_t>* out,
               std::string* why) {
    // Null and zero let TurboJPEG allocate the output itself, so it must go back through tjFree,
    // on failure too.
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    if (tjTransform(h, in, (unsigned long)size, 1, &buffer, &length, t, 0) != 0) {
        *why = TjWhy(h);
        if (buffer) tjFree(buffer);
        return false;
    }
    out->assign(buffer, buffer + length);
    tjFree(buffer);
    return true;
}

}  // namespace

// `source` is written only after the last check, so a false return leaves it as it was.
bool OpenLosslessSource(const std::string& path, const FileIdentity& expected, LosslessSource* source,
                        std::string* why) {
    FileIdentity read;
    FilePtr f = OpenRegularFile(path, &read, why);
    if (!f) return false;
    // An identity that is not known skips the comparison.
    if (expected.known && read != expected) {
        *why = "the scan changed since it was read";
        return false;
    }
    std::vector<uint8_t> bytes(size_t(std::max<off_t>(read.size, 0)));
    if (std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
        *why = "the scan cannot be read again";
        return false;
    }
    Transformer h(tjInitTransform());
    if (!h) {
        *why = "no lossless transformer";
        return false;
    }
    int width = 0, height = 0, subsamp = 0, colourspace = 0;
    if (tjDecompressHeader3(h.get(), bytes.data(), (unsigned long)bytes.size(), &width, &height, &subsamp,
                            &colourspace) != 0) {
        *why = TjWhy(h.get());
        return false;
    }
    // The value indexes tjMCUWidth and tjMCUHeight below, so it must lie within those tables.
    if (subsamp < 0 || subsamp >= TJ_NUMSAMP) {
        *why = "a sampling the lossless transform does not take";
        return false;
    }
    source->bytes = std::move(bytes);
    source->width = width, source->height = height;
    source->blockW = tjMCUWidth[subsamp], source->blockH = tjMCUHeight[subsamp];
    source->subsampling = subsamp;
    return true;
}

std::vector<LosslessPhoto> CutLosslessly(const LosslessSource& s, const std::vector<LosslessCut>& cuts,
                                         bool keepMarkers) {
    std::vector<LosslessPhoto> photos(cuts.size());
    Transformer h(tjInitTransform());
    const int copy = keepMarkers ? 0 : TJXOPT_COPYNONE;
    // With step 16, 37 goes down to 32 and up to 48; a multiple of the step stays as it is.
    auto down = [](int v, int step) { return v - v % step; };
    auto up = [](int v, int step) { return (v + step - 1) / step * step; };
    // The crops of every box that can be cut, in one pass over the file.
    std::vector<tjtransform> crops;
    // which[i] is the index in `cuts` and `photos` of crops[i]. The two part ways once a box is
    // refused: with box 1 of three refused, it holds 0 and 2.
    std::vector<size_t> which;
    for (size_t k = 0; k < cuts.size(); ++k) {
        const LosslessCut& c = cuts[k];
        LosslessPhoto& p = photos[k];
        if (!h) {
            p.why = "no lossless transformer";
            continue;
        }
        if (c.left < 0 || c.top < 0 || c.right > s.width || c.bottom > s.height || c.left >= c.right ||
            c.top >= c.bottom) {
            p.why = "the box reaches past the scan";
            continue;
        }
        p.left = down(c.left, s.blockW), p.top = down(c.top, s.blockH);
        p.right = c.right, p.bottom = c.bottom;
        if (c.turns % 4) {
            // A turn moves the right and bottom edges to the front: they
            // must be whole blocks too, which the scan's own edge may not be.
            p.right = up(c.right, s.blockW), p.bottom = up(c.bottom, s.blockH);
            // In a scan 1000 wide with 16-pixel blocks, a right edge of 995 rounds up to 1008 and
            // is refused.
            if (p.right > s.width || p.bottom > s.height) {
                p.why = "the turn would need a partial block at the scan's edge";
                continue;
            }
        }
        tjtransform crop{};
        crop.r = tjregion{p.left, p.top, p.right - p.left, p.bottom - p.top};
        crop.op = TJXOP_NONE;
        crop.options = TJXOPT_CROP | copy;
        crops.push_back(crop);
        which.push_back(k);
    }
    // This also covers a missing transformer, since no crop was added then; below, h is not null.
    if (crops.empty()) return photos;
    // Each output in a buffer of its worst-case size from the start: growing
    // one copies it over and over.
    std::vector<unsigned char*> buffers(crops.size(), nullptr);
    std::vector<unsigned long> sizes(crops.size(), 0);
    for (size_t i = 0; i < crops.size(); ++i) {
        sizes[i] = tjBufSize(crops[i].r.w, crops[i].r.h, s.subsampling);
        buffers[i] = tjAlloc(int(sizes[i]));
    }
    // One result stands for the whole batch: if it fails, every crop in it gets the same reason.
    // On success `sizes` holds the real lengths instead of the worst case.
    const bool cropped = tjTransform(h.get(), s.bytes.data(), (unsigned long)s.bytes.size(), int(crops.size()),
                                     buffers.data(), sizes.data(), crops.data(), TJFLAG_NOREALLOC) == 0;
    const std::string cropWhy = cropped ? "" : TjWhy(h.get());
    for (size_t i = 0; i < crops.size(); ++i) {
        LosslessPhoto& p = photos[which[i]];
        // C++ keeps the sign in a remainder, so this brings negative turns into 0 to 3: -1 becomes
        // 3.
        const int turns = ((cuts[which[i]].turns % 4) + 4) % 4;
        if (!cropped || !buffers[i]) {
            p.why = cropWhy;
        } else if (turns == 0) {
            p.jpeg.assign(buffers[i], buffers[i] + sizes[i]);
            p.ok = true;
        } else {
            tjtransform turn{};
            turn.op = turns == 1 ? TJXOP_ROT90 : turns == 2 ? TJXOP_ROT180 : TJXOP_ROT270;
            // TJXOPT_PERFECT makes the turn fail rather than leave partial blocks unturned. `copy`
            // is repeated so that this second pass treats markers as the first did.
            turn.options = TJXOPT_PERFECT | copy;
            p.ok = Transform(h.get(), buffers[i], sizes[i], &turn, &p.jpeg, &p.why);
        }
        if (buffers[i]) tjFree(buffers[i]);
    }
    return photos;
}

void InsertSegments(std::vector<uint8_t>* jpeg, const ImageMetadata& meta) {
    std::vector<uint8_t>& b = *jpeg;
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return;
    // Where the new segments go: 2, just past the start marker, or 20 after a JFIF segment of
    // stored length 16, which leaves out its two marker bytes.
    size_t at = 2;
    // After a JFIF segment, which must come first.
    if (b.size() > at + 4 && b[at] == 0xFF && b[at + 1] == 0xE0) at += 2 + (size_t(b[at + 2]) << 8 | b[at + 3]);
    if (at > b.size()) return;
    std::vector<uint8_t> added;
    auto segment = [&](uint8_t marker, const std::vector<uint8_t>& body) {
        // The stored length counts its own two bytes and has 16 bits, so a body may have at most
        // 65533.
        const size_t length = body.size() + 2;
        added.insert(added.end(), {0xFF, marker, uint8_t(length >> 8), uint8_t(length & 0xFF)});
        added.insert(added.end(), body.begin(), body.end());
    };
    for (const std::vector<uint8_t>& s : TagSegments(meta)) segment(0xE1, s);
    // The profile in numbered chunks, as every reader expects it.
    constexpr size_t kChunk = 65533 - 14;
    // Rounded up: 100000 bytes make two chunks, of 65519 and 34481; an empty profile makes none.
    const size_t chunks = (meta.icc.size() + kChunk - 1) / kChunk;
    // Number and count are one byte each, so a profile needing more than 255 chunks is left out
    // whole.
    for (size_t k = 0; k < chunks && chunks < 256; ++k) {
        static const char kName[] = "ICC_PROFILE";
        // sizeof counts the closing zero: 12 bytes, and the two counters make the 14 that kChunk
        // sets aside.
        std::vector<uint8_t> body(kName, kName + sizeof kName);
        body.push_back(uint8_t(k + 1));
        body.push_back(uint8_t(chunks));
        const size_t from = k * kChunk, to = std::min(meta.icc.size(), from + kChunk);
        body.insert(body.end(), meta.icc.begin() + long(from), meta.icc.begin() + long(to));
        segment(0xE2, body);
    }
    b.insert(b.begin() + long(at), added.begin(), added.end());
}

}  // namespace platform
