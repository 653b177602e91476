// Straightening: a print laid on the glass at a slight angle is measured
// inside its box (the first print pixel along every row and column from each
// side, a robust line through each side's points, the sides' consensus) and
// written upright, cropped to the print itself.
#pragma once

#include <string>

#include "platform/pixels.h"
#include "platform/threads.h"

// Below this many degrees a print is left as it is: no resampling at all.
constexpr double MinStraightenAngle = 0.05;

struct Tilt {
    bool measured = false;  // the sides that fit a line agree on one angle
    double angle = 0.0;     // degrees clockwise of the print on the scan
    std::string why;        // when not measured
    // The print in its own upright frame (u = x cos a + y sin a,
    // v = -x sin a + y cos a, in scan pixels): its first and last pixels.
    double u0 = 0, u1 = 0, v0 = 0, v1 = 0;
};

// Measures the print in the box left..right × top..bottom (inclusive, as the
// region table holds it) against the page colour r, g, b, with the same
// non-background test as the detection. The sides may disagree by at most
// `spread` degrees (a print scanned a little out of square, in keystone,
// still has one tilt to judge it by, though not one to turn it by exactly).
constexpr double SquareSpread = 0.5;
Tilt MeasureTilt(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int r, int g, int b,
                 double spread = SquareSpread);

// The print turned upright by the measured angle (bilinear: a sharper filter
// rings at the print's edges and in its grain, and a turn of a few degrees
// loses less to bilinear's softness than to a second resampling), cropped to
// the print less the one pixel at each edge that the resampling mixes with
// the page. An RGBA buffer, or nullptr when it cannot be had.
platform::PixelBufferPtr StraightenPrint(const platform::PixelBuffer& scan, const Tilt& tilt);

// StraightenPrint in two steps, so that a writer can encode the rows while
// they are turned: the buffer (its pixels not yet set), then the turn, rows
// in order, each band of rows published to `ready`.
platform::PixelBufferPtr NewStraightPhoto(const Tilt& tilt);
void TurnStraight(const platform::PixelBuffer& scan, platform::PixelBuffer& photo, const Tilt& tilt,
                  platform::RowProgress* ready);
