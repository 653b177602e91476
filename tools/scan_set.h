// A generated set of realistic scans for judging the unattended mode: paper
// texture, noise, blur, dust and hairs, JPEG and PNG at 200, 300 and 600 dpi,
// in the situations that trouble a search (prints between the grid's seeds
// and flush with the edges, touching and overlapping pairs, pale skies and
// white borders on a white page, dark and shading pages, tilted prints,
// notes, labels, tape, a cut-off file, a blank page), and what real pages
// show (fine-texture prints, white objects in prints, white borders,
// instant and ID prints on white, rounded and deckled corners, steep tilts in
// keystone, touching columns, the scanner's marks, album sheets and spreads,
// mount cards, a black page, a stale resolution). Each scan knows the
// true rectangle of every print on it.
#pragma once

#include <string>
#include <vector>

#include "tools/scan_maker.h"

namespace scanset {

struct Rect {
    int left, top, right, bottom;  // right and bottom one past
};

struct SetScan {
    std::string situation;
    std::string name;  // file name, with its extension
    int dpi = 300;
    bool jpeg = true;
    bool cutOff = false;  // the file ends early (a copy that did not finish)
    platform::PixelBufferPtr pixels;
    std::vector<Rect> prints;
};

// The situations, in the order the table lists them.
std::vector<std::string> Situations();
// Every scan of the set (rendered; about 80 scans), or those whose name
// holds `only`.
// `variant` other than 0 draws every scan with other pictures, noise and
// dust (the same layouts), to see that the figures hold beyond one drawing.
std::vector<SetScan> MakeSet(const std::string& only = "", uint32_t variant = 0);

// What the unattended mode made of one scan, judged against its prints.
struct Tally {
    int scans = 0, reviewedScans = 0, damagedDone = 0;
    int prints = 0, cut = 0, reviewed = 0, missed = 0, junk = 0;
    void Add(const Tally& t);
};

// Writes the scan as its file into `folder`, reads it back as the
// unattended mode does and judges it. `detail` receives a line on each print
// missed and each junk photo.
Tally JudgeOne(const SetScan& scan, const std::string& folder, std::string* detail);

double IoU(const Rect& a, const Rect& b);

}  // namespace scanset
