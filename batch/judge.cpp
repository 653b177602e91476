#include "batch/judge.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

struct Rgb {
    int r, g, b;
};

template <platform::Layout L>
inline Rgb PixelAt(const uint8_t* row, int x) {
    if constexpr (L == platform::Layout::Grey) {
        return Rgb{row[x], row[x], row[x]};
    } else {
        const uint8_t* p = row + size_t(x) * size_t(platform::BytesPerPixel(L));
        return Rgb{p[0], p[1], p[2]};
    }
}

inline bool IsBackground(const Rgb& p, const Background& bg) {
    return !(FarFromBackground(p.r, bg.r) | FarFromBackground(p.g, bg.g) | FarFromBackground(p.b, bg.b));
}

// Pixel x of a scan row, with the detection's own test.
template <platform::Layout L>
inline bool NotPage(const uint8_t* row, int x, const Background& bg) {
    constexpr int C = static_cast<int>(L);
    return platform::FarFromPage<C>(row + size_t(x) * C, bg.r, bg.g, bg.b);
}

// Calls f(pixel) for a sample of the outer band: every pixel of it on small
// scans, a regular grid of about 200000 on large ones.
template <platform::Layout L, typename F>
void ForBand(const platform::PixelBuffer& scan, F&& f) {
    const int w = scan.width, h = scan.height;
    const int band = std::max(4, std::min(w, h) / 50);
    const double area = 2.0 * band * (w + h);
    const int step = std::max(1, int(area / 200000.0 + 0.5));
    for (int y = 0; y < h; y += step) {
        const uint8_t* row = scan.Row(y);
        const bool edgeRow = y < band || y >= h - band;
        if (edgeRow) {
            for (int x = 0; x < w; x += step) f(PixelAt<L>(row, x));
        } else {
            for (int x = 0; x < std::min(band, w); x += step) f(PixelAt<L>(row, x));
            for (int x = std::max(w - band, band); x < w; x += step) f(PixelAt<L>(row, x));
        }
    }
}

template <platform::Layout L>
BackgroundEstimate Estimate(const platform::PixelBuffer& scan) {
    // The most frequent colour, 16 levels a channel, then the mean of the
    // samples near it, twice, to settle between neighbouring levels.
    std::vector<uint32_t> bins(16 * 16 * 16, 0);
    ForBand<L>(scan, [&](const Rgb& p) { ++bins[size_t((p.r >> 4) << 8 | (p.g >> 4) << 4 | (p.b >> 4))]; });
    const size_t peak = size_t(std::max_element(bins.begin(), bins.end()) - bins.begin());
    Background centre{int(peak >> 8 & 15) * 16 + 8, int(peak >> 4 & 15) * 16 + 8, int(peak & 15) * 16 + 8};
    for (int pass = 0; pass < 2; ++pass) {
        double sr = 0, sg = 0, sb = 0;
        uint64_t n = 0;
        ForBand<L>(scan, [&](const Rgb& p) {
            if (std::abs(p.r - centre.r) > 16 || std::abs(p.g - centre.g) > 16 || std::abs(p.b - centre.b) > 16) return;
            sr += p.r, sg += p.g, sb += p.b, ++n;
        });
        if (n == 0) break;
        centre = Background{int(sr / n + 0.5), int(sg / n + 0.5), int(sb / n + 0.5)};
    }
    uint64_t near = 0, all = 0;
    ForBand<L>(scan, [&](const Rgb& p) {
        near += IsBackground(p, centre);
        ++all;
    });
    return BackgroundEstimate{centre, all ? double(near) / double(all) : 0.0};
}

// True when the lines flagged as gaps include one with print on both sides.
// The box itself may reach past its print (by up to the start square of the
// growth) with page colour, so gaps at its ends do not count.
bool GapBetweenContent(const std::vector<char>& gap) {
    size_t first = 0, last = gap.size();
    while (first < gap.size() && gap[first]) ++first;
    while (last > first && gap[last - 1]) --last;
    for (size_t k = first; k < last; ++k)
        if (gap[k]) return true;
    return false;
}

// A row or column across the box, with print on both sides of it, that is
// page colour for at least 90 % of its length: two prints laid close together
// and joined by a shadow, a strip of tape or a corner, grown into one box.
template <platform::Layout L>
bool HasGap(const platform::PixelBuffer& scan, const PhotoBox& box, const Background& bg) {
    const int l = std::max(box.left, 0), t = std::max(box.top, 0);
    const int r = std::min(box.right, scan.width - 1), b = std::min(box.bottom, scan.height - 1);
    if (r - l < 8 || b - t < 8) return false;
    // Non-background pixels a gap line may hold: dust, noise and whatever
    // joins the two prints.
    auto allowed = [](int length) { return std::max(2, length / 10); };
    // Every second line: a gap between two prints is wider than one pixel.
    constexpr int Step = 2;
    std::vector<char> gap(size_t((b - t) / Step + 1));
    for (int y = t; y <= b; y += Step) {
        const uint8_t* row = scan.Row(y);
        int far = 0;
        const int limit = allowed(r - l + 1);
        for (int x = l; x <= r && far <= limit; ++x) far += NotPage<L>(row, x, bg);
        gap[size_t((y - t) / Step)] = far <= limit;
    }
    if (GapBetweenContent(gap)) return true;
    // Columns row by row, so that the scan is read along its rows: a column
    // is settled as print once it has more than its allowance, which for a
    // print's columns happens within the first tenth of the rows.
    const int limit = allowed(b - t + 1);
    std::vector<int> far(size_t(r - l + 1), 0);
    std::vector<int> open;
    for (int x = l; x <= r; x += Step) open.push_back(x);
    for (int y = t; y <= b && !open.empty(); ++y) {
        const uint8_t* row = scan.Row(y);
        size_t kept = 0;
        for (const int x : open) {
            int& f = far[size_t(x - l)];
            f += NotPage<L>(row, x, bg);
            if (f <= limit) open[kept++] = x;
        }
        open.resize(kept);
    }
    gap.assign(size_t((r - l) / Step + 1), 0);
    for (int x = l; x <= r; x += Step) gap[size_t((x - l) / Step)] = far[size_t(x - l)] <= limit;
    return GapBetweenContent(gap);
}

bool Overlap(const PhotoBox& a, const PhotoBox& b) {
    return a.left <= b.right && b.left <= a.right && a.top <= b.bottom && b.top <= a.bottom;
}

template <typename R, typename F>
R ByLayout(const platform::PixelBuffer& scan, F&& f) {
    switch (scan.layout) {
        case platform::Layout::Grey: return f(std::integral_constant<platform::Layout, platform::Layout::Grey>());
        case platform::Layout::Rgb: return f(std::integral_constant<platform::Layout, platform::Layout::Rgb>());
        case platform::Layout::Rgba: break;
    }
    return f(std::integral_constant<platform::Layout, platform::Layout::Rgba>());
}

}  // namespace

BackgroundEstimate EstimateBackground(const platform::PixelBuffer& scan) {
    if (scan.width <= 0 || scan.height <= 0 || !scan.data) return BackgroundEstimate{};
    return ByLayout<BackgroundEstimate>(scan, [&](auto layout) { return Estimate<decltype(layout)::value>(scan); });
}

std::string ReviewReason(const platform::PixelBuffer& scan, Background background, bool estimated,
                         double uniformity, const std::vector<PhotoBox>& boxes) {
    if (estimated && uniformity < MinUniformity) {
        char text[160];
        std::snprintf(text, sizeof text, "the page's edge is not one even colour (only %.0f %% near %d,%d,%d)",
                      uniformity * 100, background.r, background.g, background.b);
        return text;
    }
    if (boxes.empty()) return "no photo found";
    const double page = double(scan.width) * double(scan.height);
    for (size_t i = 0; i < boxes.size(); ++i) {
        const PhotoBox& b = boxes[i];
        if (double(b.right - b.left) * double(b.bottom - b.top) >= MaxBoxShare * page)
            return "a box covers almost the whole page";
    }
    for (size_t i = 0; i < boxes.size(); ++i)
        for (size_t j = i + 1; j < boxes.size(); ++j)
            if (Overlap(boxes[i], boxes[j]))
                return "boxes " + std::to_string(i + 1) + " and " + std::to_string(j + 1) + " overlap";
    for (size_t i = 0; i < boxes.size(); ++i) {
        const bool gap = ByLayout<bool>(scan, [&](auto layout) { return HasGap<decltype(layout)::value>(scan, boxes[i], background); });
        if (gap) return "box " + std::to_string(i + 1) + " holds two prints (a band of page colour runs across it)";
    }
    return "";
}
