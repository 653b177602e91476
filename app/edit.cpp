#include "app/edit.h"

#include <algorithm>
#include <cstdlib>

#include "app/screen.h"
#include "platform/window.h"

namespace {

constexpr int kButtonLeft = 1;
constexpr int kKeyCtrl = 17, kKeyShift = 16, kKeyZ = 90;
constexpr int kGrabPx = 6;  // window pixels from an edge that grab it
constexpr int kMinDrawn = 2;  // scan pixels a side: smaller is a slip, not a box
constexpr size_t kMaxHistory = 200;

// Which edges of a box a press at window point (wx, wy) grabs (EdgeLeft |
// EdgeTop | ...), 0 for none.
int GrabbedEdges(const Box& b, float s, int wx, int wy) {
    const int x1 = int(double(b.left) * s), x2 = int(double(b.right) * s);
    const int y1 = int(double(b.top) * s), y2 = int(double(b.bottom) * s);
    if (wx < x1 - kGrabPx || wx > x2 + kGrabPx || wy < y1 - kGrabPx || wy > y2 + kGrabPx) return 0;
    int edges = 0;
    if (std::abs(wx - x1) <= kGrabPx) edges |= EdgeLeft;
    else if (std::abs(wx - x2) <= kGrabPx) edges |= EdgeRight;
    if (std::abs(wy - y1) <= kGrabPx) edges |= EdgeTop;
    else if (std::abs(wy - y2) <= kGrabPx) edges |= EdgeBottom;
    return edges;
}

// The highest slot with an edge under the pointer (as RegionAt prefers the
// highest), or -1.
int SlotToGrab(const Session& s, float scale, int wx, int wy, int* edges) {
    for (int j = RegionSlots - 1; j >= 0; --j) {
        const Box& b = s.current.Regions[j];
        if (!b.inUse) continue;
        if (const int e = GrabbedEdges(b, scale, wx, wy)) {
            *edges = e;
            return j;
        }
    }
    return -1;
}

Box Normalised(int l, int t, int r, int b) {
    Box box;
    box.left = std::min(l, r), box.right = std::max(l, r);
    box.top = std::min(t, b), box.bottom = std::max(t, b);
    return box;
}

void DrawRect(const Box& b, float s) {
    const float x1 = float(int(double(b.left) * s)), x2 = float(int(double(b.right) * s));
    const float y1 = float(int(double(b.top) * s)), y2 = float(int(double(b.bottom) * s));
    platform::DrawLine(x1, y1, x2, y1);
    platform::DrawLine(x1, y1, x1, y2);
    platform::DrawLine(x2, y1, x2, y2);
    platform::DrawLine(x1, y2, x2, y2);
}

void DrawEdges(const Box& b, int edges, float s) {
    const float x1 = float(int(double(b.left) * s)), x2 = float(int(double(b.right) * s));
    const float y1 = float(int(double(b.top) * s)), y2 = float(int(double(b.bottom) * s));
    if (edges & EdgeLeft) platform::DrawLine(x1, y1, x1, y2);
    if (edges & EdgeRight) platform::DrawLine(x2, y1, x2, y2);
    if (edges & EdgeTop) platform::DrawLine(x1, y1, x2, y1);
    if (edges & EdgeBottom) platform::DrawLine(x1, y2, x2, y2);
}

// The pointer in scan pixels, held to the scan.
void PointerOnScan(const Session& s, int* x, int* y) {
    const platform::PixelBuffer& scan = *s.current.Scan;
    const float scale = OverlayScaleOf(scan.width, scan.height);
    *x = std::min(std::max(int(double(platform::PointerX()) / double(scale)), 0), scan.width);
    *y = std::min(std::max(int(double(platform::PointerY()) / double(scale)), 0), scan.height);
}

}  // namespace

void RememberBoxes(ScanState& scan, const RegionTable& before) {
    scan.Undo.push_back(before);
    if (scan.Undo.size() > kMaxHistory) scan.Undo.erase(scan.Undo.begin());
    scan.Redo.clear();
}

void ForgetBoxHistory(ScanState& scan) {
    scan.Undo.clear();
    scan.Redo.clear();
    scan.Drag = BoxDrag();
}

bool EditingWithCtrl(const Session& s) { return platform::KeyDown(kKeyCtrl) || s.current.Drag.active; }

void EditCommands(Session& s) {
    ScanState& cur = s.current;
    BoxDrag& drag = cur.Drag;
    const float scale = OverlayScaleOf(cur.Scan->width, cur.Scan->height);
    const int wx = platform::PointerX(), wy = platform::PointerY();
    int px = 0, py = 0;
    PointerOnScan(s, &px, &py);
    const bool down = platform::ButtonDown(kButtonLeft);
    platform::SetScale(1, 1);
    platform::SetRotation(0);
    platform::SetLineWidth(2);
    platform::SetColor(255, 210, 0);
    if (!drag.active) {
        const bool onPreview = s.PointerScanX != BeyondPreview || s.PointerScanY != BeyondPreview;
        int edges = 0;
        const int slot = SlotToGrab(s, scale, wx, wy, &edges);
        if (slot >= 0) DrawEdges(cur.Regions[slot], edges, scale);  // what a press would move
        if (!down || s.ClickLatch != 0 || s.UnsetFlag) return;
        s.ClickLatch = 1;
        if (slot >= 0) {
            drag = BoxDrag{true, slot, edges, px, py, cur.Regions[slot]};
        } else if (onPreview) {
            drag = BoxDrag{true, -1, 0, px, py, Box()};
        }
        return;
    }
    // A drag under way: its box follows the pointer until the button is up.
    Box now;
    if (drag.slot < 0) {
        now = Normalised(drag.fromX, drag.fromY, px, py);
    } else {
        const Box& o = drag.original;
        int l = o.left, t = o.top, r = o.right, b = o.bottom;
        if (drag.edges & EdgeLeft) l = px;
        if (drag.edges & EdgeRight) r = px;
        if (drag.edges & EdgeTop) t = py;
        if (drag.edges & EdgeBottom) b = py;
        now = Normalised(l, t, r, b);
    }
    DrawRect(now, scale);
    if (down) return;
    drag.active = false;
    if (now.right - now.left < kMinDrawn || now.bottom - now.top < kMinDrawn) return;
    if (drag.slot < 0) {
        // Into the box table like a grown box: the highest free slot, or
        // nowhere when every slot is used.
        if (cur.Regions.UsedCount() == RegionSlots) return;
        RememberBoxes(cur, cur.Regions);
        cur.Regions.StoreRegion(now.left, now.top, now.right, now.bottom);
    } else {
        const Box& o = drag.original;
        if (now.left == o.left && now.top == o.top && now.right == o.right && now.bottom == o.bottom) return;
        RememberBoxes(cur, cur.Regions);
        cur.Regions.MoveRegion(drag.slot, now.left, now.top, now.right, now.bottom);
    }
}

void UndoKeys(Session& s) {
    ScanState& cur = s.current;
    const bool z = platform::KeyDown(kKeyZ);
    if (!z) {
        s.UndoLatch = 0;
        return;
    }
    if (s.UndoLatch || !platform::KeyDown(kKeyCtrl)) return;
    s.UndoLatch = 1;
    std::vector<RegionTable>& from = platform::KeyDown(kKeyShift) ? cur.Redo : cur.Undo;
    std::vector<RegionTable>& to = platform::KeyDown(kKeyShift) ? cur.Undo : cur.Redo;
    // Past the search's result there is nothing to undo on this scan; the
    // frame may take the last filing back.
    if (from.empty()) {
        s.UndoPastStart = !platform::KeyDown(kKeyShift);
        return;
    }
    to.push_back(cur.Regions);
    cur.Regions = from.back();
    from.pop_back();
    cur.Drag = BoxDrag();
}
