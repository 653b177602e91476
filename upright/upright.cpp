#include "upright/upright.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <tesseract/baseapi.h>
#include <tesseract/osdetect.h>

namespace {

constexpr int FaceSide = 800;         // the copy faces are looked for in: its long side, in pixels
constexpr int SceneSide = 200;        // and the smaller one the scene is judged on
constexpr int FaceCoarseSide = 300;   // a first look at a copy this size finds the larger faces for a fraction of the work
constexpr int FaceCoarseEnough = 4;    // detections a turn's faces gather there to win (fewer positions, fewer detections)
constexpr int FaceLeast = 24;         // pixels: the smallest face asked for (the model's window)
constexpr int FaceNeighbours = 4;     // detections a face must gather to count
constexpr double FaceScaleStep = 1.2; // between the sizes faces are looked for at (1.1 found no face more, at twice the cost)
constexpr double FaceWins = 3.0;      // the best turn's faces outweigh every other turn's this many times
constexpr int FaceEnough = 6;         // and gather at least this many detections in all
constexpr int EyeFaceWidth = 96;      // a face's upper half is looked at this wide for an eye
constexpr int EyeLeast = 12;          // pixels there: the smallest eye
constexpr int EyeNeighbours = 3;      // detections an eye must gather
constexpr int SecondLeast = 14;       // detections beyond which the second face model confirms a face (faces gave it 24 to 61,
                                      // a leaf and a dragonfly's wing 10, a carved dome's face none)
constexpr double BandShare = 0.25;    // of the photo's height: its top and bottom bands
constexpr double SkySure = 0.32;      // the scene's score the best turn must reach
constexpr double SkyMargin = 0.35;    // and its lead over the next best
constexpr double SkyGreyMargin = 0.5; // that lead in a black-and-white photo, where no blue tells a sky from a pale wall
constexpr double Colourless = 12;     // mean colourfulness (0..255) under which a photo is black and white
constexpr double SkyPlain = 0.45;     // a scene this plain (its lead 0.5) is judged before faces are looked for
constexpr double SkyPlainMargin = 0.5;
constexpr int TextSide = 800;         // the copy text lines are read in: its long side (up or down to it)
constexpr double TextSure = 2.0;      // the orientation's confidence the text reader must give (scenery gives under 1)
constexpr double PaperShare = 0.4;    // of a document's pixels: its paper, light
constexpr double InkLeast = 0.01;     // and its ink, dark: between these shares
constexpr double InkMost = 0.35;
constexpr double InkBelow = 0.7;      // ink: darker than this much of the mean (a yellowed clipping's ink is no darker)
constexpr double DocumentGrey = 40;   // a document's mean colourfulness at most (printed text is black on white or cream)

// The detectors' models, from Debian's opencv-data (the face model, or where
// SCANCUT_FACE_MODEL points).
std::string ModelPath(const char* kind, const char* file) {
    if (const char* given = std::getenv("SCANCUT_FACE_MODEL"); given && std::string(kind) == "lbpcascades") return given;
    for (const char* root : {"/usr/share/opencv4/", "/usr/share/opencv/"}) {
        const std::string path = std::string(root) + kind + "/" + file;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            std::fclose(f);
            return path;
        }
    }
    return "";
}

// One detector of each kind per thread: a cascade keeps working state of its own.
struct Detectors {
    std::unique_ptr<cv::CascadeClassifier> faces, eyes, second;
};
Detectors& ThreadDetectors() {
    thread_local Detectors d;
    thread_local bool tried = false;
    if (!tried) {
        tried = true;
        // The LBP model of a 24-pixel window: it finds faces half the size
        // the "improved" one's 45-pixel window does, and turned none wrongly.
        static const std::string facePath = ModelPath("lbpcascades", "lbpcascade_frontalface.xml");
        static const std::string eyePath = ModelPath("haarcascades", "haarcascade_eye.xml");
        static const std::string secondPath = ModelPath("haarcascades", "haarcascade_frontalface_alt2.xml");
        d.faces = std::make_unique<cv::CascadeClassifier>();
        d.eyes = std::make_unique<cv::CascadeClassifier>();
        d.second = std::make_unique<cv::CascadeClassifier>();
        if (facePath.empty() || !d.faces->load(facePath)) d.faces.reset();
        if (eyePath.empty() || !d.eyes->load(eyePath)) d.eyes.reset();
        if (secondPath.empty() || !d.second->load(secondPath)) d.second.reset();
    }
    return d;
}
cv::CascadeClassifier* Faces() { return ThreadDetectors().faces.get(); }

// The text reader's orientation detection, one per thread; null when its
// data (Debian tesseract-ocr-osd) is missing.
tesseract::TessBaseAPI* TextReader() {
    thread_local std::unique_ptr<tesseract::TessBaseAPI> reader;
    thread_local bool tried = false;
    if (!tried) {
        tried = true;
        auto api = std::make_unique<tesseract::TessBaseAPI>();
        // Its own messages ("Too few characters") are not ours to print.
        api->SetVariable("debug_file", "/dev/null");
        if (api->Init(nullptr, "osd") == 0) {
            api->SetPageSegMode(tesseract::PSM_OSD_ONLY);
            reader = std::move(api);
        }
    }
    return reader.get();
}

// The mean colourfulness of an RGB image: its channels' spread, 0..255.
double Colourfulness(const cv::Mat& rgb) {
    double colour = 0;
    for (int y = 0; y < rgb.rows; ++y)
        for (int x = 0; x < rgb.cols; ++x) {
            const cv::Vec3b p = rgb.at<cv::Vec3b>(y, x);
            colour += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
        }
    return colour / std::max<double>(1, double(rgb.rows) * rgb.cols);
}

// Whether the picture looks like printed text (a clipping, a letter, a
// page): mostly light paper, a little dark ink, and hardly any colour.
// Only then is the text reader asked: on scenery it finds lines in texture.
bool LooksLikeDocument(const cv::Mat& rgb) {
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    const double mean = cv::mean(grey)[0];
    int paper = 0, ink = 0;
    for (int y = 0; y < grey.rows; ++y)
        for (int x = 0; x < grey.cols; ++x) {
            const int v = grey.at<uint8_t>(y, x);
            paper += v >= mean && v >= 150;
            ink += v < mean * InkBelow;
        }
    const double n = double(grey.rows) * grey.cols;
    return paper >= PaperShare * n && ink >= InkLeast * n && ink <= InkMost * n && Colourfulness(rgb) <= DocumentGrey;
}

// The box as a small RGB copy.
cv::Mat SmallCopy(const platform::PixelBuffer& scan, int left, int top, int right, int bottom, int side) {
    left = std::clamp(left, 0, scan.width), right = std::clamp(right, 0, scan.width);
    top = std::clamp(top, 0, scan.height), bottom = std::clamp(bottom, 0, scan.height);
    const int w = right - left, h = bottom - top;
    if (w < 8 || h < 8) return cv::Mat();
    const int bpp = platform::BytesPerPixel(scan.layout);
    const cv::Mat whole(scan.height, scan.width, CV_8UC(bpp), scan.data, scan.stride);
    const cv::Mat box = whole(cv::Rect(left, top, w, h));
    const double scale = std::min(1.0, double(side) / std::max(w, h));
    // Every k-th pixel first, down to about twice the copy's size (a box of
    // a 600-dpi print holds tens of millions of bytes), then averaged.
    const cv::Size size(std::max(1, int(w * scale + 0.5)), std::max(1, int(h * scale + 0.5)));
    const cv::Mat* from = &box;
    cv::Mat thinned;
    if (scale < 0.25) {
        cv::resize(box, thinned, cv::Size(size.width * 2, size.height * 2), 0, 0, cv::INTER_NEAREST);
        from = &thinned;
    }
    cv::Mat small;
    cv::resize(*from, small, size, 0, 0, cv::INTER_AREA);
    cv::Mat rgb;
    if (bpp == 1) cv::cvtColor(small, rgb, cv::COLOR_GRAY2RGB);
    else if (bpp == 4) cv::cvtColor(small, rgb, cv::COLOR_RGBA2RGB);
    else rgb = small;
    return rgb;
}

// The copy as the photo of orientation o is written (the marked edge on top).
cv::Mat Turned(const cv::Mat& m, int orientation) {
    cv::Mat out;
    switch (orientation) {
        case 2: cv::rotate(m, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
        case 3: cv::rotate(m, out, cv::ROTATE_180); break;
        case 4: cv::rotate(m, out, cv::ROTATE_90_CLOCKWISE); break;
        default: out = m;
    }
    return out;
}

// Whether a face found stands as a face does: an eye in its upper half.
// Leaves and bark fool a face detector now and then; they show no eye.
bool HasEye(cv::CascadeClassifier& eyes, const cv::Mat& grey, const cv::Rect& face) {
    const cv::Rect upper = cv::Rect(face.x, face.y, face.width, face.height * 11 / 20) & cv::Rect(0, 0, grey.cols, grey.rows);
    if (upper.width < 4 || upper.height < 4) return false;
    cv::Mat look;
    const double grow = double(EyeFaceWidth) / upper.width;
    cv::resize(grey(upper), look, cv::Size(), grow, grow, grow > 1 ? cv::INTER_LINEAR : cv::INTER_AREA);
    std::vector<cv::Rect> found;
    eyes.detectMultiScale(look, found, 1.1, EyeNeighbours, 0, cv::Size(EyeLeast, EyeLeast));
    return !found.empty();
}

// Whether a face is found by a second, differently made face model as well,
// in the same place at about its size, gathering detections enough: leaves,
// bark and carved stone seldom fool both.
bool SecondSees(cv::CascadeClassifier& second, const cv::Mat& grey, const cv::Rect& face) {
    const int pad = face.width / 2;
    const cv::Rect around =
        cv::Rect(face.x - pad, face.y - pad, face.width + 2 * pad, face.height + 2 * pad) & cv::Rect(0, 0, grey.cols, grey.rows);
    std::vector<cv::Rect> found;
    const int least = std::max(20, face.width * 2 / 3);
    second.detectMultiScale(grey(around), found, 1.1, SecondLeast, 0, cv::Size(least, least),
                            cv::Size(face.width * 3 / 2, face.height * 3 / 2));
    return !found.empty();
}

// Detections gathered by the faces standing upright in the image: those the
// second model finds strongly too. Asking the first model's faces for an eye
// in their upper half missed small, blurred and shaded eyes, and let a
// dragonfly's wing and a marble dome through in black and white; it stays
// for when the second model cannot be loaded.
int FaceWeight(const Detectors& d, const cv::Mat& grey) {
    std::vector<cv::Rect> found;
    std::vector<int> hits;
    d.faces->detectMultiScale(grey, found, hits, FaceScaleStep, FaceNeighbours, 0, cv::Size(FaceLeast, FaceLeast));
    int weight = 0;
    for (size_t i = 0; i < found.size() && i < hits.size(); ++i) {
        const bool stands = d.second ? SecondSees(*d.second, grey, found[i]) : !d.eyes || HasEye(*d.eyes, grey, found[i]);
        if (stands) weight += hits[i];
    }
    return weight;
}

// The turn whose upright faces win clearly in the image, 0..3 (the
// orientation less one), or -1; its confidence beside it.
int FacesWin(const Detectors& d, const cv::Mat& equalized, int enough, double* confidence) {
    std::array<int, 4> weight{};
    for (int o = 1; o <= 4; ++o) weight[size_t(o - 1)] = FaceWeight(d, Turned(equalized, o));
    const int upright = int(std::max_element(weight.begin(), weight.end()) - weight.begin());
    int others = 0;
    for (int k = 0; k < 4; ++k)
        if (k != upright) others = std::max(others, weight[size_t(k)]);
    if (weight[size_t(upright)] < enough || weight[size_t(upright)] < FaceWins * others) return -1;
    *confidence = 1.0 - double(others) / weight[size_t(upright)];
    return upright;
}

struct Band {
    double light = 0, blue = 0, detail = 0;
};

Band BandOf(const cv::Mat& rgb, const cv::Mat& detail, int y0, int y1) {
    Band b;
    const cv::Rect r(0, y0, rgb.cols, y1 - y0);
    const cv::Scalar m = cv::mean(rgb(r));
    b.light = 0.299 * m[0] + 0.587 * m[1] + 0.114 * m[2];
    b.blue = m[2] - 0.5 * (m[0] + m[1]);
    b.detail = cv::mean(detail(r))[0];
    return b;
}

// How much the image looks lit from above: a lighter, bluer, plainer top
// (sky, a ceiling's light) over a darker, busier bottom (ground, floor,
// shadows). About -1..1; the same scene upside down scores the opposite.
double SkyScore(const cv::Mat& rgb) {
    cv::Mat grey, dx, dy, detail;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    cv::Sobel(grey, dx, CV_32F, 1, 0);
    cv::Sobel(grey, dy, CV_32F, 0, 1);
    cv::magnitude(dx, dy, detail);
    const int band = std::max(1, int(rgb.rows * BandShare));
    const Band top = BandOf(rgb, detail, 0, band), bottom = BandOf(rgb, detail, rgb.rows - band, rgb.rows);
    const double light = (top.light - bottom.light) / 128.0;
    const double blue = std::clamp((top.blue - bottom.blue) / 40.0, -1.0, 1.0);
    const double busy = (bottom.detail - top.detail) / (bottom.detail + top.detail + 1e-6);
    return 0.4 * light + 0.3 * blue + 0.3 * busy;
}

}  // namespace

bool FacesAvailable() { return Faces() != nullptr; }

UprightJudgement JudgeUpright(const platform::PixelBuffer& scan, int left, int top, int right, int bottom) {
    UprightJudgement j;
    j.cue = "not sure";
    const cv::Mat small = SmallCopy(scan, left, top, right, bottom, FaceSide);
    if (small.empty()) return j;

    // The scene first (it is cheap): the turn that puts the light, blue,
    // plain part on top. A scene that plain (a sky over a landscape, a
    // building against the sky) needs no faces looked for, the judge's
    // dearest part; it turned no photo wrongly in the measured set.
    cv::Mat scene;
    const double shrink = std::min(1.0, double(SceneSide) / std::max(small.cols, small.rows));
    cv::resize(small, scene, cv::Size(std::max(1, int(small.cols * shrink + 0.5)), std::max(1, int(small.rows * shrink + 0.5))),
               0, 0, cv::INTER_AREA);
    std::array<double, 4> sky{};
    for (int o = 1; o <= 4; ++o) sky[size_t(o - 1)] = SkyScore(Turned(scene, o));
    std::array<int, 4> order{0, 1, 2, 3};
    std::sort(order.begin(), order.end(), [&](int a, int b) { return sky[size_t(a)] > sky[size_t(b)]; });
    const double best = sky[size_t(order[0])], next = sky[size_t(order[1])];
    const double skyMargin = Colourfulness(scene) < Colourless ? SkyGreyMargin : SkyMargin;
    auto byScene = [&] {
        j.orientation = order[0] + 1, j.sure = true, j.cue = "sky";
        j.confidence = std::clamp(best - next, 0.0, 1.0);
        return j;
    };
    if (best >= SkyPlain && best - next >= SkyPlainMargin) return byScene();

    cv::Mat grey;
    cv::cvtColor(small, grey, cv::COLOR_RGB2GRAY);

    // Faces stand upright in one turn only. The detector's work grows with
    // the square of the copy's side over the smallest face, so large faces
    // are looked for first on a copy of 300 pixels (a portrait is decided
    // there); the smaller ones on the full copy.
    if (Faces()) {
        const Detectors& d = ThreadDetectors();
        int upright = -1;
        if (std::max(grey.cols, grey.rows) > FaceCoarseSide * 2) {
            cv::Mat coarse, coarseEqualized;
            const double c = double(FaceCoarseSide) / std::max(grey.cols, grey.rows);
            cv::resize(grey, coarse, cv::Size(), c, c, cv::INTER_AREA);
            cv::equalizeHist(coarse, coarseEqualized);
            upright = FacesWin(d, coarseEqualized, FaceCoarseEnough, &j.confidence);
        }
        if (upright < 0) {
            cv::Mat equalized;
            cv::equalizeHist(grey, equalized);
            upright = FacesWin(d, equalized, FaceEnough, &j.confidence);
        }
        if (upright >= 0) {
            j.orientation = upright + 1, j.sure = true, j.cue = "faces";
            return j;
        }
    }

    // Else text: the way its lines read. The reader wants letters a dozen
    // pixels or more tall, so a small photo is enlarged for it.
    if (tesseract::TessBaseAPI* reader = TextReader(); reader && LooksLikeDocument(scene)) {
        cv::Mat sized;
        const double grow = double(TextSide) / std::max(grey.cols, grey.rows);
        cv::resize(grey, sized, cv::Size(), grow, grow, grow > 1 ? cv::INTER_CUBIC : cv::INTER_AREA);
        // Its orientation is the quarter turns clockwise the text lies by
        // (-1 where it is not sure); as many counter-clockwise stand it upright.
        auto read = [&](const cv::Mat& m, double* confidence) {
            reader->SetImage(m.data, m.cols, m.rows, 1, int(m.step));
            tesseract::OSResults os;
            const bool done = reader->DetectOS(&os);
            reader->Clear();
            const auto& r = os.best_result;
            *confidence = r.oconfidence;
            return done && r.oconfidence >= TextSure && r.orientation_id >= 0 && r.orientation_id <= 3 ? r.orientation_id : -1;
        };
        double confidence = 0, again = 0;
        const int lies = read(sized, &confidence);
        // Text reads as sure in every turn; rows of stones or bricks read as
        // lines of a script in some turns only. So it is read once more a
        // quarter turn on, and must be read the same way.
        if (lies >= 0) {
            cv::Mat quarter;
            cv::rotate(sized, quarter, cv::ROTATE_90_CLOCKWISE);
            if (read(quarter, &again) == (lies + 1) % 4) {
                j.orientation = lies + 1, j.sure = true, j.cue = "text";
                j.confidence = std::clamp(std::min(confidence, again) / 10.0, 0.0, 1.0);
                return j;
            }
        }
    }

    // Else the scene, at its own thresholds.
    if (best >= SkySure && best - next >= skyMargin) return byScene();
    j.confidence = std::clamp(best - next, 0.0, 1.0);
    return j;
}
