// A print is a rectangle of paper: where it lies on a page its edge is a
// straight step all along each side (a white border on white paper still
// shows one, from the paper's thickness and its thin shadow), at the same
// place along the side. A picture's own pale sky or white tent meeting the
// page makes no such line.
#pragma once

#include "platform/pixels.h"

// The share (0..1) of the side `side` (0 top, 1 bottom, 2 left, 3 right) of
// the box left, top (inclusive), right, bottom (one past) along which the
// colour steps across the side within a millimetre or two of it, all at one
// offset from it: the paper's edge. The tenth at each end (rounded or
// deckled corners) is not looked at.
double PaperEdgeShare(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side, int dpi);

// A side along which this share shows the paper's edge.
constexpr double PaperEdgeHolds = 0.7;
