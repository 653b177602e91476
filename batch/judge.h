// The unattended mode's own judgement of a scan: the background colour when
// none is given, and the signs that the grid search may have gone wrong, so
// that such a scan is kept for a person to look at.
#pragma once

#include <string>
#include <vector>

#include "detect/detect.h"
#include "output/output.h"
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
