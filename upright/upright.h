// Which edge of a photo is its top, judged from the picture alone: faces
// found in each of the four turns, else the lines of a text it shows, else
// the scene (sky and light at the top, ground and detail at the bottom). A photo is turned only when one turn wins
// clearly; otherwise it is left as laid and said to be "not sure".
#pragma once

#include <string>

#include "platform/pixels.h"

struct UprightJudgement {
    // The box orientation that stands the photo upright: 1 as laid, 2 the
    // right edge is the top, 3 the bottom edge, 4 the left edge (as the
    // window's "TOP" marker counts them).
    int orientation = 1;
    bool sure = false;
    std::string cue;          // "faces", "text" or "sky" when sure, "not sure" otherwise
    double confidence = 0.0;  // 0..1: how clearly the chosen turn won
};

// Judges the box left..right × top..bottom of `scan` (clamped to it). Works
// on a small copy of the box, so it costs less than writing the photo.
UprightJudgement JudgeUpright(const platform::PixelBuffer& scan, int left, int top, int right, int bottom);

// Whether faces can be looked for (the face detector's model was found);
// without it only the scene is judged.
bool FacesAvailable();
