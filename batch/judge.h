// The unattended mode's own judgement of a scan: the background colour when
// none is given, the search, and every sign that its boxes may be wrong or
// incomplete, so that such a scan is kept for a person to look at.
#pragma once

#include <string>
#include <vector>

#include "detect/detect.h"
#include "detect/search.h"
#include "output/output.h"
#include "upright/upright.h"
#include "platform/pixels.h"

struct BackgroundEstimate {
    Background colour{0, 0, 0};
    double uniformity = 0;  // share of the outer band within the detection's tolerance of `colour`
};

// The dominant colour of the scan's outer band (about 2 % of its shorter side
// wide): prints that run into the edge, dust and noise take only a small part
// of the band and do not move it.
BackgroundEstimate EstimateBackground(const platform::PixelBuffer& scan);

// Below this share of the outer band matching the estimate, the estimate is
// not trusted. Prints laid against two or three edges still leave well over
// half of the band to the page.
constexpr double MinUniformity = 0.45;
// A box covering this share of the page or more is taken for a page with no
// background found.
constexpr double MaxBoxShare = 0.9;

// Why the scan should be looked at by a person, or "" when the boxes can be
// trusted. `estimated` tells whether `background` was estimated (with
// `uniformity`) or given.
std::string ReviewReason(const platform::PixelBuffer& scan, Background background, bool estimated,
                         double uniformity, const std::vector<PhotoBox>& boxes);

// One thing a person should look at, and where on the scan (left, top,
// right, bottom; all 0 when it concerns the whole scan).
struct Concern {
    std::string reason;
    int place[4] = {0, 0, 0, 0};
};

// What the unattended mode makes of one scan: the boxes to write, in slot
// order, and every concern (none: the boxes can be trusted).
struct ScanVerdict {
    std::vector<PhotoBox> boxes;
    std::vector<Concern> concerns;
    Background background{0, 0, 0};
    // What the judgement did that a person may want to know, without
    // keeping the scan (a stated resolution not trusted).
    std::vector<std::string> notes;
    // Which edge of each box's photo is its top, as judged from its picture
    // (one for each box, in order; empty when not asked for).
    std::vector<UprightJudgement> upright;
    std::string Reason() const;  // every concern's reason, joined
};

struct VerdictInput {
    Background background{238, 236, 230};
    bool estimated = true;
    double uniformity = 1.0;
    SearchMode search = SearchMode::Full;
    int dpi = 0;                // 0: the scan does not say
    int damagedFromRow = -1;    // the reader made up the rows from here on
    bool straighten = false;    // each print will be measured and turned
};

ScanVerdict JudgeScan(const platform::PixelBuffer& scan, const VerdictInput& in);

// Whether a box holds no photograph: its content flat (a note, a blank card,
// the grey a decoder fills a cut-off file with) or mostly of the page's
// colour (a label's text; but also a dim picture on a black page, which the
// caller tells by its paper's edges).
enum class Blank { No, Flat, MostlyPage };
Blank HoldsNoPicture(const platform::PixelBuffer& scan, const PhotoBox& box, const PageModel& page);

// Whether a print's border runs all round the box at its sides, unlike the
// page around it (by its pixels, or on average where the border is near the
// page's tolerance) and unlike the picture it frames.
bool FramedPrint(const platform::PixelBuffer& scan, const PhotoBox& box, const PageModel& page, int dpi);

