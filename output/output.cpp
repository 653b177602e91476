#include "output/output.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "output/attempt.h"
#include "output/straighten.h"
#include "platform/codecs.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/lossless.h"
#include "platform/tags.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/threads.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "photo pixels are assembled as 32-bit words in R, G, B, A memory order");

namespace {

const char kHeadline[] = "Extracting and Saving photos";
constexpr float kStatusX = 100, kStatusY = 100;
constexpr int kFilingPauseMs = 250;

// One scan pixel of C bytes as the photo's R, G, B, A bytes in one word.
template <int C>
inline uint32_t LoadRgba(const uint8_t* p) {
    if constexpr (C == 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    } else if constexpr (C == 3) {
        return 0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    } else {
        return 0xFF000000u | uint32_t(p[0]) * 0x010101u;
    }
}

inline void Store(uint8_t* row, int x, uint32_t v) { std::memcpy(row + 4 * size_t(x), &v, 4); }

// Each copy below reads the scan along a row (step ±1 pixel) into photo rows
// (orientations 1 and 3) or photo columns (2 and 4). `src` points at the
// first pixel read; `step` is +1 or -1.
template <int C>
void ScalarRun(const uint8_t* src, int step, uint8_t* out, int n) {
    if (C == 4 && step > 0) {
        std::memcpy(out, src, 4 * size_t(n));
        return;
    }
    for (int i = 0; i < n; ++i) Store(out, i, LoadRgba<C>(src + C * step * i));
}

#if defined(__x86_64__) || defined(__i386__)
#define SCANCUT_SSSE3 1

// Four consecutive scan pixels as four RGBA words in one register: the pixel
// at p and the three after it (Step = 1) or before it (Step = -1). The load
// covers 16 bytes; for C = 3 that is two pixels more than needed beyond the
// far end (forward) or before the near end (backward), which the callers
// keep inside the scan row.
template <int C, int Step>
__attribute__((target("ssse3"))) inline __m128i Load4(const uint8_t* p) {
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
    if constexpr (C == 4) {
        if constexpr (Step > 0) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 12)), 0x1B);
    } else if constexpr (C == 3) {
        if constexpr (Step > 0) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            return _mm_or_si128(_mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1)), alpha);
        }
        // Bytes p − 13 .. p + 2: pixel p at 13, p − 3 at 4.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 13));
        return _mm_or_si128(_mm_shuffle_epi8(v, _mm_setr_epi8(13, 14, 15, -1, 10, 11, 12, -1, 7, 8, 9, -1, 4, 5, 6, -1)), alpha);
    } else {
        uint32_t g;
        std::memcpy(&g, Step > 0 ? p : p - 3, 4);
        const __m128i v = _mm_cvtsi32_si128(int(g));
        const __m128i order = Step > 0 ? _mm_setr_epi8(0, 0, 0, -1, 1, 1, 1, -1, 2, 2, 2, -1, 3, 3, 3, -1)
                                       : _mm_setr_epi8(3, 3, 3, -1, 2, 2, 2, -1, 1, 1, 1, -1, 0, 0, 0, -1);
        return _mm_or_si128(_mm_shuffle_epi8(v, order), alpha);
    }
}

// Pixels a run may start from with Load4 without leaving the row: forward
// needs 4 pixels (6 for C = 3) from the start, backward 4 (6) up to it.
template <int C>
constexpr int kLoadReach = C == 3 ? 6 : 4;

template <int C, int Step>
__attribute__((target("ssse3"))) void VectorRun(const uint8_t* row, int col, uint8_t* out, int n,
                                                int rowWidth) {
    int i = 0;
    if (Step > 0) {
        for (; i + 4 <= n && col + i + kLoadReach<C> <= rowWidth; i += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), Load4<C, 1>(row + C * (col + i)));
    } else {
        for (; i + 4 <= n && col - i - kLoadReach<C> + 1 >= 0; i += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), Load4<C, -1>(row + C * (col - i)));
    }
    ScalarRun<C>(row + C * (col + Step * i), Step, out + 4 * i, n - i);
}

// 4 × 4 pixels: four scan rows, four pixels along each, written transposed
// into four photo rows.
template <int C, int Step>
__attribute__((target("ssse3"))) inline void Transpose4(const uint8_t* const* rows, size_t offset,
                                                        uint8_t* const* outs, size_t outOffset) {
    const __m128i a = Load4<C, Step>(rows[0] + offset), b = Load4<C, Step>(rows[1] + offset);
    const __m128i c = Load4<C, Step>(rows[2] + offset), d = Load4<C, Step>(rows[3] + offset);
    const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
    const __m128i cd0 = _mm_unpacklo_epi32(c, d), cd1 = _mm_unpackhi_epi32(c, d);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(outs[0] + outOffset), _mm_unpacklo_epi64(ab0, cd0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(outs[1] + outOffset), _mm_unpackhi_epi64(ab0, cd0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(outs[2] + outOffset), _mm_unpacklo_epi64(ab1, cd1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(outs[3] + outOffset), _mm_unpackhi_epi64(ab1, cd1));
}

bool HaveSsse3() {
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}
#endif

// Rows copied per band: a band of scan rows stays in the cache.
constexpr int kRowBand = 64;

// One scan row, from column col0 on, read forwards (step +1) or backwards
// into a photo row of xn pixels.
template <int C>
void CopyRow(const platform::PixelBuffer& scan, const uint8_t* row, int col0, int step, uint8_t* out,
             int xn, bool vector) {
#ifdef SCANCUT_SSSE3
    if (vector) {
        if (step > 0)
            VectorRun<C, 1>(row, col0, out, xn, scan.width);
        else
            VectorRun<C, -1>(row, col0, out, xn, scan.width);
        return;
    }
#else
    (void)scan, (void)vector;
#endif
    ScalarRun<C>(row + size_t(C) * size_t(col0), step, out, xn);
}

// Orientations 1 and 3: photo row y is one scan row read forwards (o1) or
// backwards (o3).
template <int C>
void CopyRows(const platform::PixelBuffer& scan, platform::PixelBuffer& photo, int xn, int yn,
              int col0, int row0, int step, platform::RowProgress* ready) {
    bool vector = false;
#ifdef SCANCUT_SSSE3
    // Forward RGBA rows are a plain memcpy in ScalarRun.
    vector = HaveSsse3() && !(C == 4 && step > 0);
#endif
    for (int y0 = 0; y0 < yn; y0 += kRowBand) {
        const int ye = std::min(yn, y0 + kRowBand);
        for (int y = y0; y < ye; ++y)
            CopyRow<C>(scan, scan.Row(row0 + step * y), col0, step, photo.Row(y), xn, vector);
        if (ready) ready->Publish(ye);
    }
}

// Orientations 2 and 4: photo row y is one scan column, photo column x one
// scan row, so the copy is a transpose. Tiles of 128 × 128 keep the pieces
// of scan rows and photo rows being worked on in the cache (smaller tiles
// measured slower: more partly used cache lines); inside a tile, blocks of
// 4 × 4 pixels are turned in registers.
constexpr int kTile = 128;

template <int C>
void ScalarTile(const uint8_t* const* rows, int x0, int xs, int xe, int y0, int ye, int col0,
                int colStep, uint8_t* const* outs) {
    for (int x = xs; x < xe; ++x)
        for (int y = y0; y < ye; ++y)
            Store(outs[y - y0], x, LoadRgba<C>(rows[x - x0] + size_t(C) * size_t(col0 + colStep * y)));
}

#ifdef SCANCUT_SSSE3
template <int C, int Step>
__attribute__((target("ssse3"))) void VectorTile(const platform::PixelBuffer& scan,
                                                 const uint8_t* const* rows, int x0, int xe, int y0,
                                                 int ye, int col0, uint8_t* const* outs) {
    int x = x0;
    for (; x + 4 <= xe; x += 4) {
        int y = y0;
        for (; y + 4 <= ye; y += 4) {
            const int col = col0 + Step * y;
            const bool inside = Step > 0 ? col + kLoadReach<C> <= scan.width : col - kLoadReach<C> + 1 >= 0;
            if (!inside) break;
            Transpose4<C, Step>(rows + (x - x0), size_t(C) * size_t(col), outs + (y - y0), 4 * size_t(x));
        }
        for (; y < ye; ++y) {
            const size_t col = size_t(C) * size_t(col0 + Step * y);
            for (int k = x; k < x + 4; ++k) Store(outs[y - y0], k, LoadRgba<C>(rows[k - x0] + col));
        }
    }
    ScalarTile<C>(rows, x0, x, xe, y0, ye, col0, Step, outs);
}
#endif

template <int C>
void CopyTurnedTile(const platform::PixelBuffer& scan, const uint8_t* const* rows, int x0, int xe,
                    int y0, int ye, int col0, int colStep, uint8_t* const* outs) {
#ifdef SCANCUT_SSSE3
    if (HaveSsse3()) {
        if (colStep > 0)
            VectorTile<C, 1>(scan, rows, x0, xe, y0, ye, col0, outs);
        else
            VectorTile<C, -1>(scan, rows, x0, xe, y0, ye, col0, outs);
        return;
    }
#endif
    ScalarTile<C>(rows, x0, x0, xe, y0, ye, col0, colStep, outs);
}

template <int C>
void CopyTurned(const platform::PixelBuffer& scan, platform::PixelBuffer& photo, int xn, int yn,
                int col0, int colStep, int row0, int rowStep, platform::RowProgress* ready) {
    const uint8_t* rows[kTile];
    uint8_t* outs[kTile];
    // A band of photo rows at a time, filled tile by tile from left to
    // right, so each photo row is written front to back.
    for (int y0 = 0; y0 < yn; y0 += kTile) {
        const int ye = std::min(yn, y0 + kTile);
        for (int y = y0; y < ye; ++y) outs[y - y0] = photo.Row(y);
        for (int x0 = 0; x0 < xn; x0 += kTile) {
            const int xe = std::min(xn, x0 + kTile);
            for (int x = x0; x < xe; ++x) rows[x - x0] = scan.Row(row0 + rowStep * x);
            CopyTurnedTile<C>(scan, rows, x0, xe, y0, ye, col0, colStep, outs);
        }
        if (ready) ready->Publish(ye);
    }
}

template <int C>
void CopyPhoto(const platform::PixelBuffer& scan, platform::PixelBuffer& photo, const PhotoCut& cut,
               platform::RowProgress* ready) {
    const int xn = cut.xn, yn = cut.yn, l = cut.l, t = cut.t, r = cut.r, b = cut.b;
    switch (cut.orientation) {
        case 2: CopyTurned<C>(scan, photo, xn, yn, r, -1, t, +1, ready); break;  // (R − y, T + x)
        case 3: CopyRows<C>(scan, photo, xn, yn, r, b, -1, ready); break;        // (R − x, B − y)
        case 4: CopyTurned<C>(scan, photo, xn, yn, l, +1, b, -1, ready); break;  // (L + y, B − x)
        default: CopyRows<C>(scan, photo, xn, yn, l, t, +1, ready); break;       // (L + x, T + y)
    }
}

// One photo, cut out of the scan: its buffer lives as long as the job. An
// upright photo that lies wholly inside the scan is not copied at all: the
// writers read the scan's rows in place, which gives the same file. A turned
// one is cut on a second thread while the encoder takes its rows as they are
// finished.
class PhotoJob {
public:
    PhotoJob(const platform::PixelBuffer& scan, const PhotoBox& box, const ExtractOptions& options,
             PhotoOutcome* outcome) {
        const bool upright = box.orientation < 2 || box.orientation > 4;
        if (options.straighten && Straighten(scan, box, options, upright, outcome)) return;
        if (upright && scan.data) {
            photo_ = platform::ViewOf(scan, box.left, box.top, box.right - box.left, box.bottom - box.top);
            if (photo_) return;
        }
        PhotoCut cut;
        photo_ = NewPhoto(scan, box.left, box.top, box.right, box.bottom, box.orientation, &cut);
        if (!photo_) return;
        if (!options.cutBeside) {
            FillPhoto(scan, *photo_, cut);
            return;
        }
        FillBeside([&scan, cut](platform::PixelBuffer& photo, platform::RowProgress* ready) {
            FillPhoto(scan, photo, cut, ready);
        });
    }
    PhotoJob(const PhotoJob&) = delete;
    PhotoJob& operator=(const PhotoJob&) = delete;
    ~PhotoJob() { turning_.reset(); }  // the turn ends before its buffer goes

    const platform::PixelBuffer* Photo() const { return photo_.get(); }
    // Rows ready for the writer while the photo is still being turned; null
    // when it is complete already.
    const platform::RowProgress* Ready() const { return turning_ ? &ready_ : nullptr; }

private:
    // The print measured, turned straight and cropped to itself, then turned
    // by its orientation. False (the photo then cut as without straightening)
    // when it measures below the least angle worth a resampling, or cannot be
    // measured (the reason goes to `outcome`).
    bool Straighten(const platform::PixelBuffer& scan, const PhotoBox& box, const ExtractOptions& o, bool upright,
                    PhotoOutcome* outcome) {
        const Tilt tilt = MeasureTilt(scan, box.left, box.top, box.right, box.bottom, o.background[0], o.background[1],
                                      o.background[2]);
        if (!tilt.measured) {
            outcome->note = tilt.why;
            return false;
        }
        if (std::fabs(tilt.angle) < MinStraightenAngle) return false;
        if (upright) {
            // Turned beside the writer, which takes the rows as they are
            // finished: the turn costs little more than the encoding alone.
            photo_ = NewStraightPhoto(tilt);
            if (!photo_) return false;
            FillBeside([&scan, tilt](platform::PixelBuffer& photo, platform::RowProgress* ready) {
                TurnStraight(scan, photo, tilt, ready);
            });
        } else {
            platform::PixelBufferPtr straight = StraightenPrint(scan, tilt);
            if (!straight) return false;
            photo_ = CutPhoto(*straight, 0, 0, straight->width, straight->height, box.orientation);
            if (!photo_) return false;
        }
        // Turned back against the way it lay: the turn applied, clockwise.
        outcome->angle = -tilt.angle;
        return true;
    }

    // Fills photo_ on a second thread, the rows published to ready_ as they
    // are finished, for the writer to take.
    void FillBeside(std::function<void(platform::PixelBuffer&, platform::RowProgress*)> fill) {
        platform::PixelBuffer& photo = *photo_;
        turning_ = std::make_unique<platform::BackgroundTask>(
            [this, &photo, fill = std::move(fill)] { fill(photo, &ready_); });
    }

    platform::PixelBufferPtr photo_;
    platform::RowProgress ready_;
    std::unique_ptr<platform::BackgroundTask> turning_;  // last: fills photo_ (cut or turn), reports to ready_
};

// The scan's durable copy into Used/, made beside the photo writing or when
// it is committed. A byte-identical copy already under the scan's name (left
// by a run that stopped between the copy and the delete) serves as it is.
class Filing {
public:
    Filing(const std::string& from, const std::string& usedFolder, const std::string& scanFile,
           const platform::FileIdentity& expected, bool beside)
        : from_(from), usedFolder_(usedFolder), scanFile_(scanFile), expected_(expected) {
        if (beside) task_ = std::make_unique<platform::BackgroundTask>([this] { Stage(); });
    }
    Filing(const Filing&) = delete;
    Filing& operator=(const Filing&) = delete;
    ~Filing() { task_.reset(); }  // the copy ends before copy_ goes

    // The copy's name in `created`; false with a reason when there is none.
    bool Commit(std::string* created, std::string* why) {
        Wait();
        if (existing_) {
            *created = usedFolder_ + scanFile_;
            return true;
        }
        return copy_->Commit(UsedSeries(usedFolder_, scanFile_), created, why);
    }
    // Whether the copy was there already (it is not this attempt's to take back).
    bool Existing() {
        Wait();
        return existing_;
    }
    // The source as it was copied (or found already copied).
    platform::FileIdentity Source() {
        Wait();
        return existing_ ? existingSource_ : copy_->Source();
    }

private:
    void Wait() {
        if (task_) task_->Wait();
        else if (!staged_) Stage();
    }
    void Stage() {
        staged_ = true;
        const std::string dst = usedFolder_ + scanFile_;
        existingSource_ = platform::IdentityOf(from_);
        if ((!expected_.known || existingSource_ == expected_) && platform::SameContent(from_, dst)) {
            existing_ = true;
            return;
        }
        copy_ = std::make_unique<platform::StagedCopy>(from_, dst, expected_);
    }
    const std::string from_, usedFolder_, scanFile_;
    const platform::FileIdentity expected_;
    bool staged_ = false, existing_ = false;
    platform::FileIdentity existingSource_;
    std::unique_ptr<platform::StagedCopy> copy_;
    std::unique_ptr<platform::BackgroundTask> task_;
};

// Photos flushed to disk each on a thread of its own while the next photo is
// cut and encoded; Finish waits for all of them and then for their folder.
class PhotoSyncs {
public:
    void Add(const std::string& path) {
        auto sync = std::make_unique<Sync>();
        Sync* s = sync.get();
        s->task = std::make_unique<platform::BackgroundTask>([s, path] { s->ok = platform::SyncFile(path, &s->why); });
        syncs_.push_back(std::move(sync));
    }
    // False, with the first reason, when any photo did not reach the disk.
    bool Finish(const std::string& folder, std::string* why) {
        bool ok = true;
        for (auto& s : syncs_) {
            s->task.reset();
            if (!s->ok && ok) *why = s->why;
            ok = ok && s->ok;
        }
        if (!syncs_.empty() && ok) ok = platform::SyncFolder(folder, why);
        syncs_.clear();
        return ok;
    }
    ~PhotoSyncs() {
        for (auto& s : syncs_) s->task.reset();
    }

private:
    struct Sync {
        bool ok = false;
        std::string why;
        std::unique_ptr<platform::BackgroundTask> task;  // last: writes the two above
    };
    std::vector<std::unique_ptr<Sync>> syncs_;
};

// The filing of the scan `source` names; none when it names no scan.
std::unique_ptr<Filing> FilingOf(const ScanSource& source, const platform::WorkFolders& folders, bool beside) {
    if (source.file.empty()) return nullptr;
    return std::make_unique<Filing>(folders.input + source.file, folders.used, source.file, source.identity, beside);
}

std::string PhotoLine(int number, const char* what) { return "Photo " + platform::Decimal(number) + " : " + what; }

// How far a filing got.
struct Filed {
    bool copied = false;   // the copy in Used/ has its name
    bool fresh = false;    // ... and this attempt made it
    bool removed = false;  // the scan left Input/
    std::string created;
};

// The filing of ExtractPhotos with the copy already under way (or not). The
// scan is filed only when every photo was written: otherwise it stays in
// Input/ for another attempt. The journal notes the copy's name as it takes
// it; `beforeRemoval` runs between the copy and the removal.
Filed FileScan(platform::PixelBufferPtr scan, const ScanSource& source, const platform::WorkFolders& folders,
               Filing* filing, const std::function<bool()>& photosWritten, platform::StatusReport& status,
               std::string* failure, Attempt* attempt = nullptr,
               const std::function<bool(const std::string&)>& beforeRemoval = {}) {
    status.Screen(kStatusX, kStatusY, kHeadline, "Moving Original File");
    // The photos reach the disk during the pause; only then may the copy
    // take its name.
    status.Pause(kFilingPauseMs);
    const bool photosOk = photosWritten();
    const std::string from = folders.input + source.file;
    std::string why;
    Filed f;
    if (!filing) {
        // With no scan named there is nothing to file.
    } else if (!photosOk) {
        platform::ReportFailure(from, "left in Input/: not every photo of it could be written");
    } else {
        const bool noted = !attempt || attempt->Filing(&why);
        f.copied = noted && filing->Commit(&f.created, &why);
        if (!f.copied) {
            platform::ReportFailure(from, "not filed into Used/: " + why);
            if (failure) *failure = "Scan not filed into Used/: " + why;
        } else {
            f.fresh = !filing->Existing();
            platform::CrashPoint("copied");
            if (attempt && !attempt->Filed(f.created, &why))
                platform::ReportFailure(from, "its journal could not note the copy: " + why);
            if (f.created != folders.used + source.file)
                platform::ReportFailure(from, "filed as " + f.created + ": " + folders.used + source.file + " is taken");
        }
    }
    // Only a complete, durable copy of this very file allows the original to go.
    if (f.copied && beforeRemoval && !beforeRemoval(f.created)) {
        // The scan leaves Input/ only with its record on disk.
        platform::ReportFailure(from, "not removed from Input/: its record could not be written");
        if (failure) *failure = "Scan not filed: its record could not be written";
    } else if (f.copied) {
        platform::CrashPoint("recorded");
        const platform::FileIdentity read = source.identity.known ? source.identity : filing->Source();
        f.removed = platform::RemoveFileIfSame(from, read, &why);
        if (!f.removed) {
            platform::ReportFailure(from, "copied into Used/ as " + f.created + " but not removed: " + why);
            if (failure) *failure = "Scan not removed from Input/: " + why;
        } else {
            platform::SyncFolder(folders.input, nullptr);
            platform::CrashPoint("deleted");
        }
    }
    status.Screen(kStatusX, kStatusY, kHeadline, "Cleaning Up");
    scan.reset();
    platform::ReclaimMemory();
    status.PacedPresent();
    return f;
}

}  // namespace

platform::PixelBufferPtr NewPhoto(const platform::PixelBuffer& scan, int left, int top, int right,
                                  int bottom, int orientation, PhotoCut* cut) {
    // The size comes from the box as stored, before it is clamped.
    int64_t width = int64_t(right) - left, height = int64_t(bottom) - top;
    if (orientation == 2 || orientation == 4) std::swap(width, height);
    if (orientation < 1 || orientation > 4) orientation = 1;
    if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX) return nullptr;
    platform::PixelBufferPtr photo =
        platform::CreatePixelBuffer(int(width), int(height), platform::Layout::Rgba);
    if (!photo) return nullptr;

    const int w = scan.width, h = scan.height;
    auto clamp = [](int v, int last) { return v < 0 ? 0 : (v > last ? last : v); };
    const int l = clamp(left, w - 1), r = clamp(right, w - 1);
    const int t = clamp(top, h - 1), b = clamp(bottom, h - 1);

    // Every mapping walks from its reference edges in one direction per
    // photo axis, so the pixels whose source lies in the scan form the
    // top-left xn × yn corner of the photo. For a box that keeps
    // 0 ≤ L < R ≤ W and 0 ≤ T < B ≤ H that is the whole photo; anything
    // beyond (a box out of bounds) is left black and transparent.
    int64_t xLast, yLast;  // last photo column and row that stay inside the scan
    switch (orientation) {
        case 2: xLast = h - 1 - t, yLast = r; break;
        case 3: xLast = r, yLast = b; break;
        case 4: xLast = b, yLast = w - 1 - l; break;
        default: xLast = w - 1 - l, yLast = h - 1 - t; break;
    }
    if (w <= 0 || h <= 0 || !scan.data) xLast = yLast = -1;
    const int xn = int(std::clamp<int64_t>(xLast + 1, 0, width));
    const int yn = int(std::clamp<int64_t>(yLast + 1, 0, height));
    if (xn < width || yn < height) std::memset(photo->data, 0, photo->bytes);
    *cut = PhotoCut{orientation, xn, yn, l, t, r, b};
    return photo;
}

void FillPhoto(const platform::PixelBuffer& scan, platform::PixelBuffer& photo, const PhotoCut& cut,
               platform::RowProgress* ready) {
    if (cut.xn > 0 && cut.yn > 0) {
        switch (scan.layout) {
            case platform::Layout::Grey: CopyPhoto<1>(scan, photo, cut, ready); break;
            case platform::Layout::Rgb: CopyPhoto<3>(scan, photo, cut, ready); break;
            case platform::Layout::Rgba: CopyPhoto<4>(scan, photo, cut, ready); break;
        }
    }
    // Rows past the scan were cleared when the photo was made.
    if (ready) ready->Publish(photo.height);
}

platform::PixelBufferPtr CutPhoto(const platform::PixelBuffer& scan, int left, int top, int right,
                                  int bottom, int orientation) {
    PhotoCut cut;
    platform::PixelBufferPtr photo = NewPhoto(scan, left, top, right, bottom, orientation, &cut);
    if (photo) FillPhoto(scan, *photo, cut);
    return photo;
}

namespace {

// The longest file name the filesystems we meet allow, in bytes.
constexpr size_t kMaxFileName = 255;

// `stem` cut (between characters) so that stem + tail fits in a file name:
// a scan whose name is already that long still gets photos and copies.
std::string Fitted(const std::string& stem, const std::string& tail) {
    if (stem.size() + tail.size() <= kMaxFileName) return stem + tail;
    size_t keep = tail.size() < kMaxFileName ? kMaxFileName - tail.size() : 0;
    while (keep > 0 && (uint8_t(stem[keep]) & 0xC0) == 0x80) --keep;
    return stem.substr(0, keep) + tail;
}

}  // namespace

platform::NameSeries UsedSeries(const std::string& usedFolder, const std::string& scanFile) {
    const size_t dot = scanFile.rfind('.');
    const std::string stem = dot == std::string::npos ? scanFile : scanFile.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : scanFile.substr(dot);
    return [=](int k) -> std::string {
        if (k == 0) return usedFolder + scanFile;
        if (k >= 100000) return "";
        return usedFolder + Fitted(stem, "-" + std::to_string(k + 1) + ext);
    };
}

std::string PageBase(const std::string& base, int page) { return page > 0 ? base + "_p" + std::to_string(page) : base; }

std::string PhotoFileName(const std::string& base, int number, int format, const std::string& outputFolder) {
    // Two digits as always; a series continued past 99 keeps all of its.
    const std::string digits = number > 99 ? platform::Decimal(number) : platform::LastChars("00" + platform::Decimal(number), 2);
    return outputFolder + Fitted(base, "_" + digits + (format == 1 ? ".png" : format == TiffFormat ? ".tif" : ".jpg"));
}

bool WritePhoto(const platform::PixelBuffer& photo, const platform::FileSink& sink, int format, std::string* why,
                int quality, const platform::ImageMetadata* meta, const platform::RowProgress* ready) {
    if (format == 1) return platform::WritePng(photo, sink, 5, why, meta, ready);
    if (format == TiffFormat) return platform::WriteTiff(photo, sink, why, meta, ready);
    return platform::WriteJpeg(photo, sink, quality, why, meta, ready);
}

namespace {

// One photo cut (or turned) and encoded into a file of its own that has no
// name yet: the names are given out in box order afterwards.
struct EncodedPhoto {
    PhotoOutcome outcome;
    bool buffer = false;  // false: no photo buffer could be had
    bool ok = false;
    std::string why;
    platform::StagedFile file;
    int64_t size = 0;
    std::string digest;  // of the staged file, for the attempt's journal
};

// Where a photo's file goes: a file of its own beside `stagePath`, without
// its name yet.
platform::FileSink StageSink(const std::string& stagePath, EncodedPhoto* out, unsigned mode) {
    return platform::NarrowedSink(
        [stagePath, out](const platform::FileWriter& write, std::string* why) {
            out->file = platform::StagedFile(stagePath, write, false);
            if (!out->file.Staged() && why) *why = out->file.Why();
            return out->file.Staged();
        },
        mode);
}

// The staged file's size and digest, for the attempt's journal.
void TakeDigest(EncodedPhoto* out, bool digest) {
    if (out->ok && digest && !out->file.Digest(&out->digest, &out->size)) {
        out->ok = false;
        out->why = "cannot be read back";
    }
}

// The scan's metadata fitted to one photo: its tags say its size, stand it
// upright and carry the date given. What cannot be carried is said once, for
// the first photo.
platform::ImageMetadata PhotoMetadata(const platform::ImageMetadata& scan, int width, int height,
                                      const ExtractOptions& options, bool say) {
    platform::ImageMetadata meta = scan;
    std::vector<std::string> notes;
    platform::FitTagsToPhoto(&meta, width, height, options.date, options.keepMetadata, &notes);
    if (say)
        for (const std::string& note : notes) platform::ReportFailure("metadata", note);
    return meta;
}

// A lossless photo's bytes into a file beside `stagePath`.
void StageLossless(const platform::LosslessPhoto& lossless, const PhotoBox& box, const std::string& stagePath,
                   EncodedPhoto* out, bool digest, const platform::ImageMetadata* meta, const ExtractOptions& options,
                   bool say) {
    out->buffer = true;
    out->outcome.lossless = true;
    out->outcome.box[0] = lossless.left, out->outcome.box[1] = lossless.top;
    out->outcome.box[2] = lossless.right, out->outcome.box[3] = lossless.bottom;
    const bool across = LosslessTurns(box.orientation) % 2 == 1;
    out->outcome.width = across ? lossless.bottom - lossless.top : lossless.right - lossless.left;
    out->outcome.height = across ? lossless.right - lossless.left : lossless.bottom - lossless.top;
    std::vector<uint8_t> bytes = lossless.jpeg;
    if (meta) {
        platform::ImageMetadata fitted = PhotoMetadata(*meta, out->outcome.width, out->outcome.height, options, say);
        // Still the scan's inks: its own profile, not the one its pixels
        // were read into.
        if (meta->adobeInks) fitted.icc = meta->storedIcc;
        platform::InsertSegments(&bytes, fitted);
    }
    out->ok = StageSink(stagePath, out, options.photoMode)(
        [&](FILE* f) { return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(); }, &out->why);
    TakeDigest(out, digest);
}

// The box [l, r) × [t, b) of a 16-bit picture (clamped to it), turned
// clockwise by the box's quarter turns; empty when nothing is left.
platform::DeepImage CutDeep(const platform::DeepImage& scan, const PhotoBox& box) {
    platform::DeepImage photo;
    const int l = std::max(0, box.left), t = std::max(0, box.top);
    const int r = std::min(scan.width, box.right), b = std::min(scan.height, box.bottom);
    if (r <= l || b <= t) return photo;
    const int turns = LosslessTurns(box.orientation), c = scan.channels;
    const bool across = turns % 2 == 1;
    photo.width = across ? b - t : r - l, photo.height = across ? r - l : b - t, photo.channels = c;
    photo.samples.resize(size_t(photo.width) * photo.height * c);
    for (int y = 0; y < photo.height; ++y)
        for (int x = 0; x < photo.width; ++x) {
            int sx = l + x, sy = t + y;
            if (turns == 1) sx = l + y, sy = b - 1 - x;
            if (turns == 2) sx = r - 1 - x, sy = b - 1 - y;
            if (turns == 3) sx = r - 1 - y, sy = t + x;
            std::memcpy(&photo.samples[(size_t(y) * photo.width + x) * c], &scan.samples[(size_t(sy) * scan.width + sx) * c],
                        sizeof(uint16_t) * c);
        }
    return photo;
}

// A photo of a 16-bit PNG or TIFF scan at 16 bits, in its format, into a
// file beside `stagePath`.
void StageDeep(const platform::DeepImage& scan, const PhotoBox& box, const std::string& stagePath, EncodedPhoto* out,
               bool digest, const platform::ImageMetadata* meta, const ExtractOptions& options, bool say) {
    const platform::DeepImage photo = CutDeep(scan, box);
    out->buffer = !photo.samples.empty();
    if (!out->buffer) return;
    out->outcome.width = photo.width, out->outcome.height = photo.height;
    platform::ImageMetadata fitted;
    if (meta) fitted = PhotoMetadata(*meta, photo.width, photo.height, options, say);
    const platform::FileSink sink = StageSink(stagePath, out, options.photoMode);
    out->ok = options.format == TiffFormat ? platform::WriteDeepTiff(photo, sink, &out->why, meta ? &fitted : nullptr)
                                           : platform::WriteDeepPng(photo, sink, &out->why, meta ? &fitted : nullptr);
    TakeDigest(out, digest);
}

// Encodes the photo of `job` into a file beside `stagePath`.
void Encode(const PhotoJob& job, const std::string& stagePath, const ExtractOptions& options,
            const platform::ImageMetadata* scanMeta, EncodedPhoto* out, bool digest, bool say) {
    out->buffer = job.Photo() != nullptr;
    if (!out->buffer) return;
    out->outcome.width = job.Photo()->width, out->outcome.height = job.Photo()->height;
    platform::ImageMetadata fitted;
    const platform::ImageMetadata* meta = nullptr;
    if (scanMeta) {
        fitted = PhotoMetadata(*scanMeta, out->outcome.width, out->outcome.height, options, say);
        meta = &fitted;
    }
    out->ok = WritePhoto(*job.Photo(), StageSink(stagePath, out, options.photoMode), options.format, &out->why, options.quality, meta,
                         job.Ready());
    TakeDigest(out, digest);
}

// The next photo, cut and encoded on a thread of its own while the one
// before it is.
struct PhotoAhead {
    EncodedPhoto encoded;
    std::unique_ptr<platform::BackgroundTask> task;  // last: fills `encoded`
};

// The journal's line for a photo about to take its name (none without a journal).
bool Journal(Attempt* attempt, bool journal, int number, int page, const PhotoBox& box, const EncodedPhoto& photo,
             std::string* why) {
    if (!journal) return true;
    AttemptPhoto p;
    p.number = number, p.page = page, p.box = box, p.size = photo.size, p.digest = photo.digest;
    if (attempt->Staging(p, why)) return true;
    *why = "its journal cannot be written: " + *why;
    return false;
}

// The box walk; each photo written is handed to `syncs` to reach the disk.
// With `encodeAhead`, photo n + 1 is cut and encoded while photo n is: two
// photos' memory at most. The screens come in the same order either way, and
// each photo takes its name only after the one before it.
int WritePhotos(const platform::PixelBuffer& scan, const std::vector<PhotoBox>& boxes, const std::string& scanBase,
                const platform::WorkFolders& folders, platform::StatusReport& status, const ExtractOptions& options,
                std::vector<std::string>* written, bool* allWritten, PhotoSyncs& syncs,
                const platform::ImageMetadata* meta = nullptr, std::vector<PhotoOutcome>* outcomes = nullptr,
                std::string* firstFailure = nullptr, Attempt* attempt = nullptr,
                const std::vector<platform::LosslessPhoto>* lossless = nullptr,
                const platform::DeepImage* deep = nullptr, int page = 0) {
    const bool journal = attempt && attempt->Active();
    auto losslessOf = [&](int number) -> const platform::LosslessPhoto* {
        if (!lossless || size_t(number) > lossless->size()) return nullptr;
        const platform::LosslessPhoto& p = (*lossless)[size_t(number) - 1];
        return p.ok ? &p : nullptr;
    };
    const int count = int(boxes.size());
    const bool encodeAhead = options.encodeAhead && platform::CoreCount() > 1;
    auto stagePath = [&](int number) { return PhotoFileName(scanBase, number, options.format, folders.output); };
    std::unique_ptr<PhotoAhead> ahead;  // photo `number + 1`, under way
    int taken = 0;  // the highest file number this scan's photos have taken
    bool all = true;
    for (int number = 1; number <= count; ++number) {
        const PhotoBox& box = boxes[size_t(number) - 1];
        status.Screen(kStatusX, kStatusY, kHeadline, PhotoLine(number, "Cropping"));
        std::unique_ptr<PhotoAhead> mine = std::move(ahead);
        if (encodeAhead && number < count) {
            ahead = std::make_unique<PhotoAhead>();
            PhotoAhead* next = ahead.get();
            const PhotoBox nextBox = boxes[size_t(number)];
            const std::string path = stagePath(number + 1);
            const platform::LosslessPhoto* cut = losslessOf(number + 1);
            next->task = std::make_unique<platform::BackgroundTask>([&scan, &options, meta, next, nextBox, path, journal, cut,
                                                                     deep] {
                if (cut) return StageLossless(*cut, nextBox, path, &next->encoded, journal, meta, options, false);
                if (deep) return StageDeep(*deep, nextBox, path, &next->encoded, journal, meta, options, false);
                PhotoJob job(scan, nextBox, options, &next->encoded.outcome);
                Encode(job, path, options, meta, &next->encoded, journal, false);
            });
        }
        EncodedPhoto here;
        EncodedPhoto* photo = &here;
        if (mine) {
            status.Screen(kStatusX, kStatusY, kHeadline, PhotoLine(number, "Saving"));
            mine->task.reset();
            photo = &mine->encoded;
        } else if (const platform::LosslessPhoto* cut = losslessOf(number)) {
            status.Screen(kStatusX, kStatusY, kHeadline, PhotoLine(number, "Saving"));
            StageLossless(*cut, box, stagePath(number), &here, journal, meta, options, number == 1);
        } else if (deep) {
            status.Screen(kStatusX, kStatusY, kHeadline, PhotoLine(number, "Saving"));
            StageDeep(*deep, box, stagePath(number), &here, journal, meta, options, number == 1);
        } else {
            // The previous photo's job is gone: one photo's memory here.
            PhotoJob job(scan, box, options, &here.outcome);
            status.Screen(kStatusX, kStatusY, kHeadline, PhotoLine(number, "Saving"));
            Encode(job, stagePath(number), options, meta, &here, journal, number == 1);
        }
        if (outcomes) outcomes->push_back(photo->outcome);
        // Names already taken (by an earlier scan of the same name) are never
        // replaced: the photo continues the series with the next free number.
        const int first = std::max(number, taken + 1);
        const std::string name = PhotoFileName(scanBase, first, options.format, folders.output);
        auto series = [&](int k) {
            return k < 100000 ? PhotoFileName(scanBase, first + k, options.format, folders.output) : std::string();
        };
        std::string created, why = photo->why;
        int k = 0;  // the place in the series the photo took
        if (!photo->buffer) {
            platform::ReportFailure(name, "not written: no photo buffer (an empty box, or out of memory)");
            if (firstFailure && firstFailure->empty()) *firstFailure = "no memory for a photo";
            all = false;
        } else if (!photo->ok || !Journal(attempt, journal, number, page, box, *photo, &why) ||
                   !photo->file.Commit(series, &created, &why, &k)) {
            platform::ReportFailure(name, "not written: " + why);
            if (firstFailure && firstFailure->empty()) *firstFailure = why;
            all = false;
        } else {
            platform::CrashPoint("photo-named");
            if (journal) attempt->Named(number, created, page);
            taken = first + k;
            if (created != PhotoFileName(scanBase, number, options.format, folders.output))
                platform::ReportFailure(created, "written under this name: the photo's own name is taken");
            if (written) written->push_back(created);
            if (options.durable) syncs.Add(created);
        }
    }
    if (allWritten) *allWritten = all;
    return count;
}

bool FinishSyncs(PhotoSyncs& syncs, const platform::WorkFolders& folders, std::string* firstFailure = nullptr) {
    std::string why;
    if (syncs.Finish(folders.output, &why)) return true;
    platform::ReportFailure(folders.output, "photos not flushed to disk: " + why);
    if (firstFailure && firstFailure->empty()) *firstFailure = "not flushed to disk: " + why;
    return false;
}

}  // namespace

int CutAndWritePhotos(const platform::PixelBuffer& scan, const std::vector<PhotoBox>& boxes,
                      const std::string& scanBase, const platform::WorkFolders& folders,
                      platform::StatusReport& status, const ExtractOptions& options,
                      std::vector<std::string>* written, bool* allWritten) {
    PhotoSyncs syncs;
    bool all = true;
    const int number = WritePhotos(scan, boxes, scanBase, folders, status, options, written, &all, syncs);
    all = FinishSyncs(syncs, folders) && all;
    if (allWritten) *allWritten = all;
    return number;
}

namespace {

// Whether a file stored in EXIF orientation `o` is only turned (then its
// blocks can be turned upright exactly), and by how many clockwise quarter
// turns it is stood upright.
bool StoredTurned(int o) { return o == 1 || o == 3 || o == 6 || o == 8; }
int QuarterTurns(int o) { return o == 6 ? 1 : o == 3 ? 2 : o == 8 ? 3 : 0; }

// The lossless cuts of a scan's boxes, one per box; a box that cannot be cut
// exactly (and every box, when the scan cannot be) is written the ordinary
// way, with a line saying why.
std::vector<platform::LosslessPhoto> LosslessCuts(const std::vector<PhotoBox>& boxes, const ScanSource& source,
                                                  const platform::WorkFolders& folders, const ExtractOptions& options) {
    std::vector<platform::LosslessPhoto> cuts(boxes.size());
    std::string why;
    platform::LosslessSource scan;
    if (options.format == 1) why = "the photos are PNG";
    else if (options.format == TiffFormat) why = "the photos are TIFF";
    else if (PhotoFormatFor(SameFormat, source.file) != 0) why = "not a JPEG scan";
    else if (options.straighten) why = "a straightened print is resampled";
    else if (!StoredTurned(source.metadata.orientation)) why = "the scan is stored mirrored";
    // A CMYK scan's photos cut from its data stay CMYK, saying so by the
    // same marker; one without it would be read inverted once cut.
    else if (!source.metadata.colour.empty() && !source.metadata.adobeInks)
        why = "its colours were converted (" + source.metadata.colour + ")";
    else if (!platform::OpenLosslessSource(folders.input + source.file, source.identity, &scan, &why)) {}
    else {
        // The boxes are on the scan as it stands upright; the compressed data
        // is stored as the file has it, turned by its orientation.
        const int o = source.metadata.orientation;
        const bool across = o == 6 || o == 8;
        const int uprightW = across ? scan.height : scan.width, uprightH = across ? scan.width : scan.height;
        const int back = o == 6 ? 8 : o == 8 ? 6 : o;  // stands the upright scan as stored
        auto stored = [&](int l, int t, int r, int b, int fromW, int fromH, int how) {
            const platform::Point a = platform::Upright(how, l, t, fromW, fromH);
            const platform::Point z = platform::Upright(how, r - 1, b - 1, fromW, fromH);
            return std::array<int, 4>{std::min(a.x, z.x), std::min(a.y, z.y), std::max(a.x, z.x) + 1, std::max(a.y, z.y) + 1};
        };
        std::vector<platform::LosslessCut> wanted;
        for (const PhotoBox& b : boxes) {
            const std::array<int, 4> r = stored(b.left, b.top, b.right, b.bottom, uprightW, uprightH, back);
            wanted.push_back({r[0], r[1], r[2], r[3], (LosslessTurns(b.orientation) + QuarterTurns(o)) % 4});
        }
        // The markers the photo carries are put in afresh (its tags must
        // say the photo's size and stand it upright).
        cuts = platform::CutLosslessly(scan, wanted, false);
        for (platform::LosslessPhoto& c : cuts) {
            if (!c.ok) continue;
            const std::array<int, 4> r = stored(c.left, c.top, c.right, c.bottom, scan.width, scan.height, o);
            c.left = r[0], c.top = r[1], c.right = r[2], c.bottom = r[3];
        }
    }
    for (size_t k = 0; k < cuts.size(); ++k) {
        if (cuts[k].ok) continue;
        if (cuts[k].why.empty()) cuts[k].why = why;
        platform::ReportFailure(PhotoFileName(source.base, int(k) + 1, options.format, folders.output),
                                "written the ordinary way, not losslessly: " + cuts[k].why);
    }
    return cuts;
}

}  // namespace

int PhotoFormatFor(int format, const std::string& scanFile) {
    if (format != SameFormat) return format;
    const size_t dot = scanFile.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : platform::LowerCase(scanFile.substr(dot));
    return ext == ".png" ? 1 : ext == ".tif" || ext == ".tiff" ? TiffFormat : 0;
}

ExtractionResult ExtractPhotos(platform::PixelBufferPtr scan, const std::vector<PhotoBox>& boxes,
                               const ScanSource& source, const platform::WorkFolders& folders,
                               platform::StatusReport& status, const ExtractOptions& asked,
                               const std::function<bool(const ExtractionResult&)>& beforeRemoval,
                               const std::function<bool()>& stillHeld) {
    ExtractOptions options = asked;
    options.format = PhotoFormatFor(asked.format, source.file);
    options.photoMode &= source.identity.mode;  // 0777 when the scan's is not known
    ExtractionResult result;
    status.Screen(kStatusX, kStatusY, kHeadline);
    // The scan's copy into Used/ is made and flushed to disk while the photos
    // are written; it takes its final name only after them.
    const std::unique_ptr<Filing> filing = FilingOf(source, folders, options.copyBeside);
    bool all = scan != nullptr;
    PhotoSyncs syncs;
    // The scan's resolution and profile, when they are to be kept; a profile
    // that cannot be embedded is dropped, with a line, never fatal.
    // (Each page of a file of several keeps its own.)
    auto keptTags = [&](const platform::ImageMetadata& read) {
        platform::ImageMetadata kept;
        if (!options.keepMetadata) return kept;
        kept = read;
        kept.damagedFromRow = -1, kept.damage.clear();
        std::string why;
        if (!kept.icc.empty() && !platform::IccProfileUsable(kept.icc, &why)) {
            platform::ReportFailure(folders.input + source.file, why + ": written without it");
            kept.icc.clear();
        }
        if (!kept.storedIcc.empty() && !platform::IccProfileUsable(kept.storedIcc, &why)) kept.storedIcc.clear();
        return kept;
    };
    const platform::ImageMetadata meta = keptTags(source.metadata);
    if (options.keepMetadata) {
        result.resolutionKept = meta.dpiX > 0 && meta.dpiY > 0;
        result.profileKept = !meta.icc.empty();
    }
    std::string firstFailure;
    // An attempt at a named scan is journalled, so that a crash part way
    // leaves nothing twice: the next start takes back what it wrote.
    Attempt attempt;
    if (stillHeld) attempt.Guard(stillHeld);
    if (scan && filing) {
        std::string why;
        const int64_t size = source.identity.known ? int64_t(source.identity.size)
                                                    : int64_t(platform::IdentityOf(folders.input + source.file).size);
        if (!attempt.Begin(folders, source.file, size, source.base, options.format, &why)) {
            platform::ReportFailure(AttemptPath(folders, source.file), "not written: " + why);
            firstFailure = "its journal cannot be written: " + why;
            all = false;
        }
    }
    std::vector<platform::LosslessPhoto> lossless;
    if (scan && all && options.lossless && filing) lossless = LosslessCuts(boxes, source, folders, options);
    // A 16-bit PNG or TIFF scan's own format keeps its 16 bits.
    auto deepOf = [&](int page, int o) {
        platform::DeepImage deep;
        if (!(all && filing && asked.format == SameFormat && (options.format == 1 || options.format == TiffFormat)))
            return deep;
        std::string why;
        const std::string path = folders.input + source.file;
        if (!(options.format == 1 ? platform::ReadDeepPng(path, source.identity, &deep, &why)
                                  : platform::ReadDeepTiff(path, source.identity, &deep, &why, std::max(page, 1)))) {
            deep = {};
        } else if (o != 1) {
            // Stood upright as the scan's pixels were.
            platform::DeepImage upright = deep;
            if (o >= 5) std::swap(upright.width, upright.height);
            const size_t pixel = size_t(deep.channels) * 2;
            platform::UprightSamples(reinterpret_cast<const uint8_t*>(deep.samples.data()), size_t(deep.width) * pixel,
                                     deep.width, deep.height, pixel, o,
                                     reinterpret_cast<uint8_t*>(upright.samples.data()), size_t(upright.width) * pixel);
            deep = std::move(upright);
        }
        if (!deep.samples.empty() && options.straighten) {
            if (page <= 1) platform::ReportFailure(folders.input + source.file, "its photos are 8 bits per channel: --straighten");
            deep = {};
        }
        return deep;
    };
    const bool tagged = options.keepMetadata || !options.date.empty();
    if (scan && all) {
        const platform::DeepImage deep = deepOf(source.page, source.metadata.orientation);
        result.photos = WritePhotos(*scan, boxes, PageBase(source.base, source.page), folders, status, options,
                                    &result.written, &all, syncs, tagged ? &meta : nullptr, &result.outcomes,
                                    &firstFailure, &attempt, lossless.empty() ? nullptr : &lossless,
                                    deep.samples.empty() ? nullptr : &deep, source.page);
    } else if (scan) {
        result.photos = int(boxes.size());
    }
    // The pages after it, one in memory at a time: all of a file's photos
    // are one attempt, and the file is filed once, after its last page.
    for (const LaterPage& later : source.laterPages) {
        if (!scan || !all) break;
        std::string why;
        platform::ImageMetadata pageMeta;
        platform::PixelBufferPtr pixels = later.read ? later.read(&pageMeta, &why) : nullptr;
        if (!pixels) {
            const std::string what = "page " + std::to_string(later.page) + " cannot be read: " + (why.empty() ? "no reader" : why);
            platform::ReportFailure(folders.input + source.file, what);
            firstFailure = what;
            all = false;
            break;
        }
        const platform::ImageMetadata pageTags = keptTags(pageMeta);
        const platform::DeepImage deep = deepOf(later.page, pageMeta.orientation);
        ExtractOptions pageOptions = options;
        if (later.background[0] >= 0) std::copy(later.background, later.background + 3, pageOptions.background);
        bool pageAll = true;
        result.photos += WritePhotos(*pixels, later.boxes, PageBase(source.base, later.page), folders, status, pageOptions,
                                     &result.written, &pageAll, syncs, tagged ? &pageTags : nullptr, &result.outcomes,
                                     &firstFailure, &attempt, nullptr, deep.samples.empty() ? nullptr : &deep, later.page);
        all = all && pageAll;
    }
    auto rollBack = [&] {
        for (const std::string& photo : result.written) platform::RemoveFile(photo, nullptr);
        result.written.clear();
    };
    // Every photo and its folder entry are on disk before the copy takes its
    // name, and the copy before the original goes.
    auto photosWritten = [&] {
        std::string why;
        if (all && attempt.Active() && !attempt.Sync(&why)) {
            platform::ReportFailure(AttemptPath(folders, source.file), "not flushed to disk: " + why);
            firstFailure = "its journal cannot be written: " + why;
            all = false;
        }
        all = FinishSyncs(syncs, folders, &firstFailure) && all;
        if (!all) {
            // The next attempt starts clean: nothing of this one stays behind.
            rollBack();
            result.photosFailed = true;
            result.failure = "Photos not written: " +
                             (platform::IsFolder(folders.output) ? firstFailure : "Output/ is missing");
        }
        return all;
    };
    const Filed f = FileScan(std::move(scan), source, folders, filing.get(), photosWritten, status, &result.failure,
                             attempt.Active() ? &attempt : nullptr, [&](const std::string& used) {
                                 result.usedName = used;
                                 return !beforeRemoval || beforeRemoval(result);
                             });
    result.filed = f.copied && f.removed;
    if (filing && all && !result.filed) {
        // Not filed after all: the attempt is taken back whole, so that the
        // next one (the scan is still in Input/) writes nothing twice.
        if (f.copied && f.fresh) platform::RemoveFile(f.created, nullptr);
        rollBack();
        result.usedName.clear();
        platform::ReportFailure(folders.input + source.file, "its photos were removed; it stays in Input/");
    }
    result.claimLost = attempt.Lost();
    attempt.End();
    return result;
}

bool MoveScanToUsed(platform::PixelBufferPtr scan, const ScanSource& source, const platform::WorkFolders& folders,
                    platform::StatusReport& status) {
    const std::unique_ptr<Filing> filing = FilingOf(source, folders, false);
    const Filed f = FileScan(std::move(scan), source, folders, filing.get(), [] { return true; }, status, nullptr);
    return f.copied && f.removed;
}
