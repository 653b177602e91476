#include "app/screen.h"

#include "app/state.h"
#include "detect/regions.h"
#include "platform/text.h"
#include "platform/window.h"

float OverlayScale = 1.0f;
int PointerScanX = -100, PointerScanY = -100;
bool UnsetFlag = true;

namespace {

constexpr int kBoxLineWidth = 2;
constexpr float kMarkerScale = 2.0f;
constexpr int kShadowInset = 2;
constexpr int kCropZoneX = 1024, kCropZoneY = 700;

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

void DrawBoxes(float s) {
    HoverSlot = -1;
    for (int j = 0; j < RegionSlots; ++j) {
        const int* slot = Regions + 10 * j;
        platform::SetColor(0, 0, 180);
        if (InsideBox(PointerScanX, PointerScanY, slot[FieldLeft], slot[FieldTop], slot[FieldRight],
                      slot[FieldBottom]) &&
            slot[FieldLeft] >= 0) {
            HoverSlot = 10 * j;
            platform::SetColor(0, 180, 0);
        }
        if (slot[FieldLeft] < 0) continue;
        platform::SetScale(1, 1);
        platform::SetLineWidth(kBoxLineWidth);
        const int x1 = ToWindow(slot[FieldLeft], s), x2 = ToWindow(slot[FieldRight], s);
        const int y1 = ToWindow(slot[FieldTop], s), y2 = ToWindow(slot[FieldBottom], s);
        platform::DrawLine(x1, y1, x2, y1);
        platform::DrawLine(x1, y1, x1, y2);
        platform::DrawLine(x2, y1, x2, y2);
        platform::DrawLine(x1, y2, x2, y2);
        DrawMarker(slot[FieldOrientation], x1, y1, x2, y2);
        platform::SetScale(1, 1);
        platform::SetRotation(0);
    }
}

}  // namespace

float OverlayScaleOf(int width, int height) {
    const float a = ViewWidth / float(width), b = ViewHeight / float(height);
    return a >= b ? b : a;
}

bool PointerInCropZone() { return platform::PointerX() > kCropZoneX && platform::PointerY() > kCropZoneY; }

void DrawLabel(float x, float y, const std::string& text) { platform::DrawText(x, y, text); }

void DrawWorkScreen() {
    const int w = Scan->width, h = Scan->height;
    const float s = OverlayScaleOf(w, h);
    OverlayScale = s;
    platform::SetColor(255, 255, 255);
    platform::SetScale(1, 1);
    platform::DrawImage(*Preview, 0, 0);

    PointerScanX = int(double(platform::PointerX()) / double(s));
    PointerScanY = int(double(platform::PointerY()) / double(s));
    if (double(platform::PointerX()) > double(s) * w || double(platform::PointerY()) > double(s) * h)
        PointerScanX = PointerScanY = -100;

    DrawBoxes(s);

    platform::SetScale(2, 2);
    platform::SetColor(255, 255, 255);
    platform::DrawText(1024, 56, platform::Decimal(PointerScanX) + "," + platform::Decimal(PointerScanY));
    platform::DrawText(1024, 72, platform::Decimal(w) + "," + platform::Decimal(h));
    UnsetFlag = BackgroundUnset();
    if (UnsetFlag)
        platform::DrawText(float(platform::PointerX() + 16), float(platform::PointerY() + 16),
                           "Select Background Colour");
}

void DrawBackgroundSwatch() {
    platform::SetColor(BackgroundR, BackgroundG, BackgroundB);
    platform::SetScale(1, 1);
    platform::DrawFilledRect(1248, 32, 16, 16);
}

void DrawCropLabel() {
    platform::SetScale(3, 3);
    platform::SetColor(255, 255, 255);
    if (PointerInCropZone()) platform::SetColor(120, 120, 255);
    DrawLabel(1024, 700, "Crop");
}
