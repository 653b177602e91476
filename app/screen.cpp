/*
 * Draws the work screen into the window and, on the way, works out session values that later steps
 * of the frame read. DrawWorkScreen turns the window pointer into a scan point, then DrawBoxes
 * tests that point against each used box to set HoverSlot, which DrawPanel reads for its "upright"
 * line. Boxes stay in scan pixels; a single scale, the smaller of the two fits, takes them to the
 * window and the pointer back. Colour, scale, rotation and line width set on the platform carry
 * over to later draws, so a routine sets what it depends on before drawing.
 */
#include "app/screen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "output/straighten.h"
#include "platform/text.h"
#include "platform/window.h"

namespace {

constexpr int kBoxLineWidth = 2;
constexpr float kMarkerScale = 2.0f;
constexpr int kShadowInset = 2;
constexpr float kPromptOffset = 16;

// Window position of a scan coordinate: the product in double precision
// from the 32-bit scale, truncated toward zero.
int ToWindow(int scanCoordinate, float s) { return int(double(scanCoordinate) * double(s)); }

struct Marker {
    float rotation;
    bool right, bottom;  // which corner of the box is marked
};

// Draws the text twice, black first and white on top, so it stays readable on light and dark
// scans. The black copy is moved into the box from the marked corner: orientation 3 takes the
// bottom right corner, turns by 180 and shifts the shadow by -2, -2. It leaves the scale and
// rotation changed; DrawBoxes puts them back.
void DrawMarker(int orientation, int x1, int y1, int x2, int y2) {
    static const Marker kMarkers[4] = {
        {0, false, false}, {90, true, false}, {180, true, true}, {270, false, true}};
    // Keeps the table index within 0 to 3; a box with another orientation gets no marker.
    if (orientation < 1 || orientation > 4) return;
    const Marker& m = kMarkers[orientation - 1];
    const int x = m.right ? x2 : x1, y = m.bottom ? y2 : y1;
    const int inX = m.right ? -kShadowInset : kShadowInset, inY = m.bottom ? -kShadowInset : kShadowInset;
    platform::SetScale(kMarkerScale, kMarkerScale);
    platform::SetColor(0, 0, 0);
    platform::SetRotation(m.rotation);
    DrawLabel(float(x + inX), float(y + inY), "TOP");
    platform::SetColor(255, 255, 255);
    DrawLabel(float(x), float(y), "TOP");
}

// Whether two boxes lie in the same place (their turns aside).
bool SamePlace(const Box& a, const Box& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The turn straightening will give the box's print, e.g. "2.3°", or "?"
// when it cannot be measured (the photo is then written as it lies).
const std::string& AngleText(Session& session, int slot) {
    // The slot's entry is a cache: measuring reads the scan's pixels, and this runs for each box
    // in each frame. The returned reference points into that entry, so its text changes when the
    // slot is measured again.
    ShownAngle& shown = session.current.Angles[size_t(slot)];
    const Box& box = session.current.Regions[slot];
    const Background colour = session.CurrentBackground();
    const bool same = SamePlace(shown.box, box) && shown.background[0] == colour.r && shown.background[1] == colour.g &&
                      shown.background[2] == colour.b;
    // An empty text means the slot was never measured. A result of "?" is kept too, so a box that
    // cannot be measured is not tried again each frame.
    if (same && !shown.text.empty()) return shown.text;
    const Tilt tilt = MeasureTilt(*session.current.Scan, box.left, box.top, box.right, box.bottom, colour.r, colour.g, colour.b);
    char text[32] = "?";
    if (tilt.measured) {
        // The turn undoes the tilt, hence the opposite sign: a tilt of -2.3 shows as 2.3. A tilt
        // smaller than MinStraightenAngle shows as 0.0.
        const double turn = std::fabs(tilt.angle) < MinStraightenAngle ? 0.0 : -tilt.angle;
        // Adding 0.0 makes a negative zero a plain one, so it does not print with a minus sign.
        // The two bytes after the number are the degree sign in UTF-8.
        std::snprintf(text, sizeof text, "%.1f\xC2\xB0", turn + 0.0);
    }
    shown.box = box;
    shown.background[0] = colour.r, shown.background[1] = colour.g, shown.background[2] = colour.b;
    shown.text = text;
    return shown.text;
}

// The four sides of a rectangle, corners included.
void DrawOutline(float x1, float y1, float x2, float y2) {
    platform::DrawLine(x1, y1, x2, y1);
    platform::DrawLine(x1, y1, x1, y2);
    platform::DrawLine(x2, y1, x2, y2);
    platform::DrawLine(x1, y2, x2, y2);
}

// Beside the marker, unrotated, in the marker's colours.
void DrawAngle(const std::string& text, int orientation, int x1, int y1, int x2, int y2) {
    // Counts characters, not bytes: the degree sign takes two bytes but one cell. "2.3°" is 5
    // bytes and 4 cells; "?" is 1 and 1.
    const int cells = int(text.size()) - (text.size() > 2 && text[text.size() - 2] == '\xC2' ? 1 : 0);
    // At scale 2 a cell is 16 by 32 pixels, so "2.3°" is 64 wide and 32 high, and `top` is 48, the
    // length of the three letters of "TOP". The offsets below start from that length so that the
    // two texts do not overlap.
    const int w = int(kMarkerScale) * 8 * cells, h = int(kMarkerScale) * 16, top = int(kMarkerScale) * 8 * 3;
    int x = x1 + top + 8, y = y1;                                            // right of "TOP" on the top edge
    if (orientation == 2) x = x2 - w, y = y1 + top + 4;                      // below it on the right edge
    if (orientation == 3) x = x2 - top - 8 - w, y = y2 - h;                  // left of it on the bottom edge
    if (orientation == 4) x = x1, y = y2 - top - 4 - h;                      // above it on the left edge
    platform::SetScale(kMarkerScale, kMarkerScale);
    platform::SetRotation(0);
    platform::SetColor(0, 0, 0);
    platform::DrawText(float(x + kShadowInset), float(y + kShadowInset), text);
    platform::SetColor(255, 255, 255);
    platform::DrawText(float(x), float(y), text);
}

// Needs PointerScanX and PointerScanY of this frame. Where boxes overlap, each of them under the
// pointer turns green, but HoverSlot ends as the highest slot, since later slots overwrite earlier
// ones.
void DrawBoxes(Session& session, float s) {
    session.HoverSlot = -1;
    const RegionTable& regions = session.current.Regions;
    for (int j = 0; j < RegionSlots; ++j) {
        const Box& box = regions[j];
        platform::SetColor(0, 0, 180);
        if (box.inUse && InsideBox(session.PointerScanX, session.PointerScanY, box)) {
            session.HoverSlot = j;
            platform::SetColor(0, 180, 0);
        }
        if (!box.inUse) continue;
        platform::SetScale(1, 1);
        platform::SetLineWidth(kBoxLineWidth);
        const int x1 = ToWindow(box.left, s), x2 = ToWindow(box.right, s);
        const int y1 = ToWindow(box.top, s), y2 = ToWindow(box.bottom, s);
        DrawOutline(x1, y1, x2, y2);
        DrawMarker(box.orientation, x1, y1, x2, y2);
        if (session.Straightening()) DrawAngle(AngleText(session, j), box.orientation, x1, y1, x2, y2);
        // DrawMarker may leave the text turned by up to 270 degrees and at double size; without
        // this reset the next texts would be drawn that way.
        platform::SetScale(1, 1);
        platform::SetRotation(0);
    }
}

}  // namespace

// A 1600 by 1200 scan gives 800 / 1600 = 0.5 and 768 / 1200 = 0.64, so the result is 0.5. Both
// sizes must be above zero.
float OverlayScaleOf(int width, int height) {
    const float a = ViewWidth / float(width), b = ViewHeight / float(height);
    return a >= b ? b : a;
}

void PreviewSize(int w, int h, int* pw, int* ph) {
    // The side that limits the scale gets its full length and the other follows by integer
    // division, rounded down. For 1000 by 2000 the ratios are 0.8 and 0.384, so height limits and
    // the preview is 384 by 768. For 10000 by 5 the height comes to 0 and is raised to 1 below.
    if (ViewWidth / float(w) >= ViewHeight / float(h)) {
        *pw = w * 768 / h;
        *ph = 768;
    } else {
        *pw = 800;
        *ph = h * 800 / w;
    }
    // A scan far wider than high (or the reverse) would round to nothing.
    *pw = std::max(*pw, 1);
    *ph = std::max(*ph, 1);
}

bool PointerInCropZone() { return platform::PointerX() > CropZoneX && platform::PointerY() > CropZoneY; }

void DrawLabel(float x, float y, const std::string& text) { platform::DrawText(x, y, text); }

// Scan and Preview are used without a test, so both must exist when this is called. The scan point
// has to be set before DrawBoxes, which derives HoverSlot from it.
void DrawWorkScreen(Session& session) {
    const platform::PixelBuffer& scan = *session.current.Scan;
    const int w = scan.width, h = scan.height;
    const float s = OverlayScaleOf(w, h);
    platform::SetColor(255, 255, 255);
    platform::SetScale(1, 1);
    platform::DrawImage(*session.current.Preview, 0, 0);

    // The reverse of ToWindow: at scale 0.5, window x 150 is scan x 300. Several scan pixels share
    // a window pixel on a reduced scan, so not every scan pixel can be reached this way.
    session.PointerScanX = int(double(platform::PointerX()) / double(s));
    session.PointerScanY = int(double(platform::PointerY()) / double(s));
    // One coordinate beyond the preview discards both. The test is strict, so a pointer exactly on
    // the far edge passes: at scale 0.5 and width 1600, window x 800 gives 1600, one past the last
    // column. Code that reads pixels at this point must check the range itself, as DrawMagnifier
    // does.
    if (double(platform::PointerX()) > double(s) * w || double(platform::PointerY()) > double(s) * h)
        session.PointerScanX = session.PointerScanY = BeyondPreview;

    DrawBoxes(session, s);
    // Content the boxes leave out (full search): a red outline, so the
    // person sees what is left on the page.
    if (!session.current.LeftOver.empty()) {
        platform::SetScale(1, 1);
        platform::SetLineWidth(kBoxLineWidth);
        platform::SetColor(230, 0, 0);
        for (const ContentPlace& p : session.current.LeftOver) {
            const int x1 = ToWindow(p.left, s), x2 = ToWindow(p.right, s), y1 = ToWindow(p.top, s), y2 = ToWindow(p.bottom, s);
            DrawOutline(x1, y1, x2, y2);
        }
    }

    platform::SetScale(2, 2);
    platform::SetColor(255, 255, 255);
    platform::DrawText(TextColumn, PointerTextY,
                       platform::Decimal(session.PointerScanX) + "," + platform::Decimal(session.PointerScanY));
    platform::DrawText(TextColumn, SizeTextY, platform::Decimal(w) + "," + platform::Decimal(h));
    // Refreshed in each drawn frame for the commands that follow. The flag is set even while the
    // help is open; only the prompt is held back then.
    session.UnsetFlag = session.ColourMissing();
    if (session.UnsetFlag && session.HelpState == 0)
        platform::DrawText(float(platform::PointerX()) + kPromptOffset, float(platform::PointerY()) + kPromptOffset,
                           "Select Background Colour");
}

// With no colour picked and none recorded for the scan, this shows the unset marker colour 123,
// 45, 67 itself.
void DrawBackgroundSwatch(const Session& session) {
    const Background colour = session.CurrentBackground();
    platform::SetColor(colour.r, colour.g, colour.b);
    platform::SetScale(1, 1);
    platform::DrawFilledRect(SwatchX, SwatchY, SwatchSide, SwatchSide);
}

void DrawCropLabel() {
    platform::SetScale(3, 3);
    platform::SetColor(255, 255, 255);
    if (PointerInCropZone()) platform::SetColor(120, 120, 255);
    DrawLabel(TextColumn, CropLabelY, "Crop");
}

void DrawHelp() {
    static const char* const kLines[] = {
        "Right click on the page      pick the background colour; the scan is searched",
        "Left click on a photo        grow a box there",
        "Left click on a box          turn its TOP marker to the next edge",
        "Right click on a box         remove it",
        "Ctrl + drag                  draw a new box, or move a box or one of its edges",
        "Ctrl+Z / Ctrl+Shift+Z        undo / redo the last change of the boxes",
        "M (held)                     magnify the scan around the pointer",
        "S, Space or Crop             write the boxes as photos and file the scan",
        "                             (no boxes: press S twice to file it without photos)",
        "F1 or ?                      this help",
        "Esc or F4                    quit",
    };
    platform::SetScale(1, 1);
    platform::SetRotation(0);
    platform::SetAlpha(1);
    platform::SetColor(200, 200, 200);
    // The larger light rectangle shows 2 pixels around the dark one drawn over it, which makes the
    // frame.
    platform::DrawFilledRect(18, 118, 784, 364);
    platform::SetColor(24, 24, 28);
    platform::DrawFilledRect(20, 120, 780, 360);
    platform::SetColor(255, 255, 255);
    platform::SetScale(2, 2);
    platform::DrawText(40, 136, "Keys and mouse");
    platform::SetScale(1, 1);
    // Eleven lines, 22 pixels apart, bring y from 184 to 426, and the closing line stands at 438.
    // The dark panel ends at 480, so there is room for one more line before it must grow.
    float y = 184;
    for (const char* line : kLines) platform::DrawText(40, y, line), y += 22;
    platform::SetColor(255, 190, 60);
    platform::DrawText(40, y + 12, "Press any key to go back to the scan.");
}

// Copies 96 by 96 scan pixels around the pointer into a 288 by 288 image, each as a 3 by 3 block,
// and draws the box edges over it. The image is built anew in each frame while the key is down; if
// it cannot be created, nothing is drawn.
void DrawMagnifier(const Session& session) {
    constexpr int kKeyM = 77, kHalf = 48, kZoom = 3, kSide = 2 * kHalf * kZoom;
    if (!session.current.Scan) return;  // gone in this frame (a filing taken back)
    const platform::PixelBuffer& scan = *session.current.Scan;
    const int px = session.PointerScanX, py = session.PointerScanY;
    // The lower bounds also turn away BeyondPreview, which is -100.
    if (!platform::KeyDown(kKeyM) || px < 0 || py < 0 || px >= scan.width || py >= scan.height) return;
    platform::PixelBufferPtr lens = platform::CreatePixelBuffer(kSide, kSide, platform::Layout::Rgba);
    if (!lens) return;
    const int x0 = px - kHalf, y0 = py - kHalf;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            // Lens columns 144 to 146 all give 144 / 3 = 48, so sx equals px: the pointer's own
            // pixel fills the block that starts at 144.
            const int sx = x0 + x / kZoom, sy = y0 + y / kZoom;
            const bool on = sx >= 0 && sy >= 0 && sx < scan.width && sy < scan.height;
            // The alpha byte is forced to opaque, whatever the scan holds. Places outside the scan
            // become dark grey, so near a scan's border the lens keeps its size and centre.
            platform::WriteArgb(*lens, x, y, on ? 0xFF000000u | platform::ReadArgb(scan, sx, sy) : 0xFF202020u);
        }
    platform::ImagePtr image = platform::CreateImage(*lens);
    if (!image) return;
    // Beside the pointer, on the side with room, inside the preview.
    const int wx = platform::PointerX(), wy = platform::PointerY();
    // Right of the pointer if it fits, else left. At x 400 the lens would end at 712, within 800,
    // and starts at 424; at x 600 it would end at 912, so it starts at 288.
    const int lx = std::max(0, std::min(int(ViewWidth) - kSide, wx + 24 + kSide > int(ViewWidth) ? wx - 24 - kSide : wx + 24));
    // Centred on the pointer's height and held between 0 and 480: at y 100 the centred value is
    // -44 and becomes 0.
    const int ly = std::max(0, std::min(int(ViewHeight) - kSide, wy - kSide / 2));
    platform::SetScale(1, 1);
    platform::SetRotation(0);
    platform::SetAlpha(1);
    platform::SetColor(255, 255, 255);
    platform::DrawImage(*image, float(lx), float(ly));
    // The boxes' edges that pass through it, clipped to it.
    platform::SetLineWidth(1);
    platform::SetColor(0, 0, 180);
    // Scan to window through the lens: with the pointer on column 200, x0 is 152, and a box edge
    // at 210 lies (210 - 152) * 3 = 174 pixels from the lens's left side.
    auto toLens = [&](int v, int from, int at) { return at + (v - from) * kZoom; };
    auto clip = [](int v, int lo, int hi) { return std::max(lo, std::min(hi, v)); };
    for (const Box& b : session.current.Regions.UsedBoxes()) {
        const int l = toLens(b.left, x0, lx), r = toLens(b.right, x0, lx), t = toLens(b.top, y0, ly), bo = toLens(b.bottom, y0, ly);
        const int cl = clip(l, lx, lx + kSide - 1), cr = clip(r, lx, lx + kSide - 1);
        const int ct = clip(t, ly, ly + kSide - 1), cb = clip(bo, ly, ly + kSide - 1);
        // An edge is drawn only if its own line falls within the lens; its ends are clipped to the
        // lens. When the box lies wholly to one side, both ends clip to the same value and the
        // second test drops the line.
        if (t >= ly && t < ly + kSide && cr > cl) platform::DrawLine(float(cl), float(t), float(cr), float(t));
        if (bo >= ly && bo < ly + kSide && cr > cl) platform::DrawLine(float(cl), float(bo), float(cr), float(bo));
        if (l >= lx && l < lx + kSide && cb > ct) platform::DrawLine(float(l), float(ct), float(l), float(cb));
        if (r >= lx && r < lx + kSide && cb > ct) platform::DrawLine(float(r), float(ct), float(r), float(cb));
    }
    // The pointer's own scan pixel, and the lens's frame.
    platform::SetColor(255, 0, 0);
    // The pointer's block covers cx to cx + 2, so the outline from cx - 1 to cx + 3 runs around it
    // and leaves the pixel visible.
    const int cx = lx + kHalf * kZoom, cy = ly + kHalf * kZoom;
    DrawOutline(float(cx - 1), float(cy - 1), float(cx + kZoom), float(cy + kZoom));
    platform::SetColor(255, 255, 255);
    DrawOutline(float(lx), float(ly), float(lx + kSide - 1), float(ly + kSide - 1));
}

std::string ShortenedName(const std::string& name, size_t cells) {
    // Lengths are counted in bytes. Below 5 cells the name comes back whole, so the limit does not
    // hold there; from 5 on, at least one byte remains on each side of the dots.
    if (name.size() <= cells || cells < 5) return name;
    // Three cells go to the dots and the front gets the odd one: for 30 cells, 27 are kept, 14 in
    // front and 13 behind. The loops below move both cuts outward only, so the result can get
    // shorter but not longer.
    const size_t keep = cells - 3, head = (keep + 1) / 2, tail = keep - head;
    // Cut between characters, not inside a UTF-8 sequence.
    size_t h = head, t = name.size() - tail;
    while (h > 0 && (uint8_t(name[h]) & 0xC0) == 0x80) --h;
    while (t < name.size() && (uint8_t(name[t]) & 0xC0) == 0x80) ++t;
    return name.substr(0, h) + "..." + name.substr(t);
}

// Blocks from kHelpY down share one running `y`: each message that applies pushes the following
// ones and the list of keys further down. HoverSlot must already be that of this frame for the
// "upright" line to fit the pointer.
void DrawPanel(const Session& session) {
    constexpr float kNameY = 140, kCountY = 160, kDateY = 180, kHelpY = 210, kLine = 18;
    constexpr size_t kCells = 30;  // 8-pixel cells from the text column to the window's edge
    static const char* const kHelp[] = {
        "right click page: colour", "click: grow / turn", "right click box: remove", "Ctrl+drag: draw / move",
        "Ctrl+Z: undo",             "Ctrl+Shift+Z: redo", "M (held): magnify",       "S, Space: Crop",
        "F1, ?: help",              "Esc, F4: quit",
    };
    platform::SetScale(1, 1);
    platform::SetRotation(0);
    platform::SetColor(255, 255, 255);
    platform::DrawText(TextColumn, kNameY, ShortenedName(platform::Printable(session.current.ScanFile), kCells));
    if (session.ScanCount > 0)
        platform::DrawText(TextColumn, kCountY, "scan " + platform::Decimal(std::min(session.ScanIndex, session.ScanCount)) +
                                                    " of " + platform::Decimal(session.ScanCount) +
                                                    (session.current.Pages > 1
                                                         ? ", page " + platform::Decimal(session.current.Page) + " of " +
                                                               platform::Decimal(session.current.Pages)
                                                         : std::string()));
    // The date every photo will carry, so that a wrong --date shows at once.
    if (!session.extract.date.empty()) platform::DrawText(TextColumn, kDateY, "taken " + session.extract.date);
    float y = kHelpY;
    // A text in lines of the panel's width, broken at spaces.
    auto wrapped = [&](const std::string& text, size_t most) {
        // Draws at most `most` lines and drops the rest of the text without a sign, so a longer
        // message needs a higher limit.
        for (size_t at = 0, lines = 0; at < text.size() && lines < most; ++lines) {
            size_t end = std::min(text.size(), at + kCells);
            if (end < text.size()) {
                // The search includes position `end`, so a word that ends exactly at 30 cells
                // stays whole. Without a space after `at` the text is cut hard at 30; requiring
                // the space to lie beyond `at` means each pass moves on.
                const size_t space = text.rfind(' ', end);
                if (space != std::string::npos && space > at) end = space;
            }
            platform::DrawText(TextColumn, y, text.substr(at, end - at));
            y += kLine;
            // Skips the one space the line was broken at, so the next line does not start with it.
            at = end < text.size() && text[end] == ' ' ? end + 1 : end;
        }
        y += kLine;
    };
    // A file cut short shows grey where its rows are missing: a box grown
    // there would write grey.
    if (session.current.ScanMetadata.damagedFromRow >= 0) {
        platform::SetColor(255, 190, 60);
        wrapped("The file is damaged: rows " + platform::Decimal(session.current.ScanMetadata.damagedFromRow) +
                    ".. are missing and shown grey.",
                4);
    }
    if (!session.PassedOver.empty()) {
        platform::SetColor(255, 190, 60);
        std::string said = "Could not be read, left in place: " + session.PassedOver.back();
        // The newest name is shown and the others are only counted: with three files it says "(and
        // 2 more before it)".
        if (session.PassedOver.size() > 1)
            said += " (and " + platform::Decimal(long(session.PassedOver.size()) - 1) + " more before it)";
        wrapped(said, 5);
    }
    // The box count is tested as well, so the message goes away as soon as a box exists, even if
    // the flag is still set.
    if (session.current.FileEmptyAsked && session.current.Regions.UsedCount() == 0) {
        platform::SetColor(255, 190, 60);
        const ScanState& cur = session.current;
        // Before a file's last page, S goes on to the next page instead.
        wrapped(cur.Page < cur.Pages ? "No photos marked: press S again to go on to page " + platform::Decimal(cur.Page + 1) +
                                           " without photos"
                                     : std::string("No photos marked: press S again to file this scan without photos"),
                4);
    }
    // How the boxes got their "TOP" markers: the one under the pointer, else
    // all of them counted by cue.
    {
        const ScanState& cur = session.current;
        // A note counts only while its box has the place it was judged at. Moving or resizing the
        // box silences it; a changed orientation does not, as SamePlace leaves that out.
        auto judged = [&](int slot) {
            const UprightNote& n = cur.Upright[size_t(slot)];
            return cur.Regions.SlotUsed(slot) && !n.cue.empty() && SamePlace(n.box, cur.Regions[slot]);
        };
        std::string line;
        if (session.HoverSlot >= 0 && session.HoverSlot < RegionSlots && judged(session.HoverSlot)) {
            line = "upright: " + cur.Upright[size_t(session.HoverSlot)].cue;
        } else {
            int faces = 0, text = 0, sky = 0, unsure = 0;
            for (int slot = 0; slot < RegionSlots; ++slot)
                if (judged(slot)) {
                    // Whatever is not one of the three named cues is counted as not sure, a cue
                    // text unknown here included.
                    const std::string& cue = cur.Upright[size_t(slot)].cue;
                    (cue == "faces" ? faces : cue == "text" ? text : cue == "sky" ? sky : unsure)++;
                }
            std::string parts;
            // Parts with a zero count are left out, so two faces and one unsure box give "2 by
            // faces, 1 not sure".
            auto part = [&](int n, const char* what) {
                if (n > 0) parts += (parts.empty() ? "" : ", ") + platform::Decimal(n) + " " + what;
            };
            part(faces, "by faces"), part(text, "by text"), part(sky, "by sky"), part(unsure, "not sure");
            if (!parts.empty()) line = "upright: " + parts;
        }
        if (!line.empty()) {
            platform::SetColor(200, 220, 255);
            wrapped(line, 2);
        }
    }
    if (!session.current.ReviewReason.empty()) {
        // Why the unattended mode kept it.
        platform::SetColor(255, 190, 60);
        platform::DrawText(TextColumn, y, "kept for review:");
        y += kLine;
        wrapped(session.current.ReviewReason, 8);
    }
    platform::SetColor(150, 150, 150);
    for (const char* line : kHelp) platform::DrawText(TextColumn, y, line), y += kLine;
}
