// The program's icon, drawn once from one description into an SVG and into
// PNGs of any size: a light page with three photos on it, one turned.
//
//   make_icon OUT.svg             the scalable icon
//   make_icon OUT.png SIZE        the same at SIZE × SIZE pixels
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/codecs.h"
#include "platform/pixels.h"

namespace {

// In a 256 × 256 frame: a rectangle (centre, size, turn in degrees) with a
// fill and a sky band (the top third of a photo), or a plain one.
struct Shape {
    double cx, cy, w, h, angle;
    uint32_t fill, sky;  // sky 0: none
};

const std::vector<Shape> kShapes = {
    {128, 128, 200, 236, 0, 0xFFF4F1E8, 0},      // the page
    {88, 78, 104, 76, 0, 0xFF2E6B3A, 0xFF6FA8DC},  // a landscape
    {172, 112, 64, 92, 0, 0xFF8E3B46, 0xFFF2C14E},  // a portrait
    {126, 188, 112, 72, -12, 0xFF3B5998, 0xFF9FC5E8},  // the turned one
};
constexpr uint32_t kEdge = 0xFF5A5A5A;

std::string Hex(uint32_t argb) {
    char s[8];
    std::snprintf(s, sizeof s, "#%06X", argb & 0xFFFFFF);
    return s;
}

void WriteSvg(const std::string& path) {
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"256\" height=\"256\" viewBox=\"0 0 256 256\">\n";
    for (const Shape& s : kShapes) {
        out << "  <g transform=\"rotate(" << s.angle << " " << s.cx << " " << s.cy << ")\">\n";
        out << "    <rect x=\"" << s.cx - s.w / 2 << "\" y=\"" << s.cy - s.h / 2 << "\" width=\"" << s.w << "\" height=\""
            << s.h << "\" fill=\"" << Hex(s.fill) << "\" stroke=\"" << Hex(kEdge) << "\" stroke-width=\"3\"/>\n";
        if (s.sky)
            out << "    <rect x=\"" << s.cx - s.w / 2 + 1.5 << "\" y=\"" << s.cy - s.h / 2 + 1.5 << "\" width=\"" << s.w - 3
                << "\" height=\"" << (s.h - 3) / 3 << "\" fill=\"" << Hex(s.sky) << "\"/>\n";
        out << "  </g>\n";
    }
    out << "</svg>\n";
}

// The colour at (x, y) of the 256 frame, or 0 outside every shape.
uint32_t ColourAt(double x, double y) {
    uint32_t c = 0;
    for (const Shape& s : kShapes) {
        const double a = s.angle * 3.14159265358979323846 / 180.0;
        const double dx = x - s.cx, dy = y - s.cy;
        const double u = dx * std::cos(a) + dy * std::sin(a), v = -dx * std::sin(a) + dy * std::cos(a);
        const double hw = s.w / 2 + 1.5, hh = s.h / 2 + 1.5;
        if (std::fabs(u) > hw || std::fabs(v) > hh) continue;
        if (std::fabs(u) > hw - 3 || std::fabs(v) > hh - 3) c = kEdge;
        else if (s.sky && v < -s.h / 2 + 1.5 + (s.h - 3) / 3) c = s.sky;
        else c = s.fill;
    }
    return c;
}

bool WritePng(const std::string& path, int size) {
    platform::PixelBufferPtr b = platform::CreatePixelBuffer(size, size, platform::Layout::Rgba);
    if (!b) return false;
    constexpr int n = 4;  // samples a side
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            double r = 0, g = 0, bl = 0, a = 0;
            for (int sy = 0; sy < n; ++sy)
                for (int sx = 0; sx < n; ++sx) {
                    const uint32_t c = ColourAt((x + (sx + 0.5) / n) * 256.0 / size, (y + (sy + 0.5) / n) * 256.0 / size);
                    if (!c) continue;
                    r += c >> 16 & 255, g += c >> 8 & 255, bl += c & 255, a += 1;
                }
            const uint32_t alpha = uint32_t(a * 255 / (n * n) + 0.5);
            const uint32_t argb = a ? alpha << 24 | uint32_t(r / a + 0.5) << 16 | uint32_t(g / a + 0.5) << 8 | uint32_t(bl / a + 0.5) : 0;
            platform::WriteArgb(*b, x, y, argb);
        }
    std::string why;
    return platform::WritePng(*b, path, 9, &why);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2) {
        WriteSvg(argv[1]);
        return 0;
    }
    if (argc == 3) return WritePng(argv[1], std::atoi(argv[2])) ? 0 : 1;
    std::fprintf(stderr, "usage: make_icon OUT.svg | make_icon OUT.png SIZE\n");
    return 2;
}
