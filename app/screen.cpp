#include "app/screen.h"

#include <algorithm>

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

void DrawMarker(int orientation, int x1, int y1, int x2, int y2) {
    static const Marker kMarkers[4] = {
        {0, false, false}, {90, true, false}, {180, true, true}, {270, false, true}};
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
        platform::DrawLine(x1, y1, x2, y1);
        platform::DrawLine(x1, y1, x1, y2);
        platform::DrawLine(x2, y1, x2, y2);
        platform::DrawLine(x1, y2, x2, y2);
        DrawMarker(box.orientation, x1, y1, x2, y2);
        platform::SetScale(1, 1);
        platform::SetRotation(0);
    }
}

}  // namespace

float OverlayScaleOf(int width, int height) {
    const float a = ViewWidth / float(width), b = ViewHeight / float(height);
    return a >= b ? b : a;
}

void PreviewSize(int w, int h, int* pw, int* ph) {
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

void DrawWorkScreen(Session& session) {
    const platform::PixelBuffer& scan = *session.current.Scan;
    const int w = scan.width, h = scan.height;
    const float s = OverlayScaleOf(w, h);
    platform::SetColor(255, 255, 255);
    platform::SetScale(1, 1);
    platform::DrawImage(*session.current.Preview, 0, 0);

    session.PointerScanX = int(double(platform::PointerX()) / double(s));
    session.PointerScanY = int(double(platform::PointerY()) / double(s));
    if (double(platform::PointerX()) > double(s) * w || double(platform::PointerY()) > double(s) * h)
        session.PointerScanX = session.PointerScanY = BeyondPreview;

    DrawBoxes(session, s);

    platform::SetScale(2, 2);
    platform::SetColor(255, 255, 255);
    platform::DrawText(TextColumn, PointerTextY,
                       platform::Decimal(session.PointerScanX) + "," + platform::Decimal(session.PointerScanY));
    platform::DrawText(TextColumn, SizeTextY, platform::Decimal(w) + "," + platform::Decimal(h));
    session.UnsetFlag = session.BackgroundUnset();
    if (session.UnsetFlag)
        platform::DrawText(float(platform::PointerX()) + kPromptOffset, float(platform::PointerY()) + kPromptOffset,
                           "Select Background Colour");
}

void DrawBackgroundSwatch(const Session& session) {
    platform::SetColor(session.BackgroundR, session.BackgroundG, session.BackgroundB);
    platform::SetScale(1, 1);
    platform::DrawFilledRect(SwatchX, SwatchY, SwatchSide, SwatchSide);
}

void DrawCropLabel() {
    platform::SetScale(3, 3);
    platform::SetColor(255, 255, 255);
    if (PointerInCropZone()) platform::SetColor(120, 120, 255);
    DrawLabel(TextColumn, CropLabelY, "Crop");
}
