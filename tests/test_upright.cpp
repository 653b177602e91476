// Which edge of a photo is its top: real photographs (from Debian's packages)
// laid as prints in four turns, and the unattended run that writes them
// upright unless told not to.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "app/frame.h"
#include "batch/batch.h"
#include "platform/codecs.h"
#include "platform/window.h"
#include "tests/support.h"
#include "tools/scan_maker.h"
#include "upright/upright.h"

namespace {

using platform::PixelBufferPtr;

PixelBufferPtr ReadPhoto(const std::string& path) {
    std::string why;
    PixelBufferPtr p = scanmaker::ReadPhoto(path, &why);
    EXPECT_TRUE(p) << path << ": " << why << " (scripts/install_deps.sh --tests installs it)";
    return p;
}

// The photo printed `times` its size: halved, a print at about 150 dpi
// (and a quicker test); enlarged, a 600-dpi print.
PixelBufferPtr Sized(const platform::PixelBuffer& p, double times) {
    return platform::ResizeBilinear(p, int(p.width * times + 0.5), int(p.height * times + 0.5));
}

const char* const Astronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

}  // namespace

// Each photo in each of the four turns it can lie in: the turn that stands
// it upright, by the cue expected (a page of a book by its lines), or left
// as laid and "not sure" where nothing tells (gravel seen from above). A
// face is found whether the print is large (found on the small first copy)
// or small (a face 45 pixels tall, too small for its eyes to be seen). In
// black and white, a bird on a trunk before a pale blur is no sky over
// ground (without the blue of a sky the scene must win by more), and the
// veins of a dragonfly's wing are no face. A page gone yellow and flat is
// still read.
TEST(Upright, EachPhotoInFourTurns) {
    struct Case {
        const char* path;
        const char* cue;
        double times;
        enum { AsIs, Grey, Faded } look = AsIs;
    };
    const Case cases[] = {
        {Astronaut, "faces", 1},
        {Astronaut, "faces", 5},
        {Astronaut, "faces", 0.5},
        {"/usr/share/backgrounds/mate/nature/Dune.jpg", "sky", 0.5},
        {"/usr/share/backgrounds/mate/nature/Storm.jpg", "sky", 0.5},
        {"/usr/lib/python3/dist-packages/skimage/data/gravel.png", "not sure", 1},
        {"/usr/lib/python3/dist-packages/skimage/data/page.png", "text", 1},
        {"/usr/lib/python3/dist-packages/skimage/data/page.png", "text", 1, Case::Faded},
        {"/usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg", "not sure", 0.25, Case::Grey},
        {"/usr/share/backgrounds/Dragonfly_by_Bolly.jpg", "not sure", 1, Case::Grey},
    };
    ASSERT_TRUE(FacesAvailable()) << "the face detector's model (Debian opencv-data) is missing";
    for (const Case& c : cases) {
        PixelBufferPtr photo = ReadPhoto(c.path);
        ASSERT_TRUE(photo);
        if (c.times != 1) photo = Sized(*photo, c.times);
        if (c.look == Case::Grey) photo = scanmaker::GreyCopy(*photo);
        if (c.look == Case::Faded) photo = scanmaker::FadedCopy(*photo);
        for (int laid = 1; laid <= 4; ++laid) {
            int box[4];
            const int side = std::max(photo->width, photo->height) + 80;
            const PixelBufferPtr scan = scanmaker::LayPhoto(*photo, laid, side, side, 40, 40, box);
            ASSERT_TRUE(scan);
            const UprightJudgement j = JudgeUpright(*scan, box[0], box[1], box[2], box[3]);
            SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.times) + (c.look == Case::Grey ? " in grey" : c.look == Case::Faded ? " faded" : "") + " laid " +
                         std::to_string(laid));
            EXPECT_EQ(j.cue, c.cue);
            const bool sure = std::string(c.cue) != "not sure";
            EXPECT_EQ(j.sure, sure);
            EXPECT_EQ(j.orientation, sure ? laid : 1);
            if (sure) {
                EXPECT_GT(j.confidence, 0.0);
            }
        }
    }
}

// A box too small to judge is left as laid.
TEST(Upright, TooSmallIsNotSure) {
    const PixelBufferPtr scan = scanmaker::MakeScan(100, 100, platform::Layout::Rgb, {{10, 10, 6, 6, 3}});
    const UprightJudgement j = JudgeUpright(*scan, 10, 10, 16, 16);
    EXPECT_FALSE(j.sure);
    EXPECT_EQ(j.orientation, 1);
    EXPECT_EQ(j.cue, "not sure");
}

// The unattended run writes a portrait laid sideways upright and says why in
// its record; a photo whose top cannot be told (gravel) is written as laid
// and listed on the review page for a person to turn. With the judge turned
// off every photo is written as it lies.
TEST(Upright, BatchWritesPhotosUprightUnlessTurnedOff) {
    PixelBufferPtr photo = ReadPhoto(Astronaut);
    ASSERT_TRUE(photo);
    // A portrait print: the astronaut's upper 512 × 400.
    PixelBufferPtr portrait = platform::CreatePixelBuffer(400, 512, platform::Layout::Rgb);
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 400; ++x) {
            const uint32_t c = platform::ReadArgb(*photo, x + 56, y);
            uint8_t* d = portrait->Row(y) + size_t(x) * 3;
            d[0] = uint8_t(c >> 16), d[1] = uint8_t(c >> 8), d[2] = uint8_t(c);
        }
    for (const bool upright : {true, false}) {
        SCOPED_TRACE(upright ? "judged" : "--upright off");
        testing_support::ScratchDir dir;
        const std::string root = dir / "work";
        testing_support::MakeWorkFolder(root);
        int box[4];
        // Laid on its side, its top to the left.
        const PixelBufferPtr scan = scanmaker::LayPhoto(*portrait, 4, 1000, 700, 60, 100, box);
        const PixelBufferPtr gravel = Sized(*ReadPhoto("/usr/lib/python3/dist-packages/skimage/data/gravel.png"), 0.5);
        for (int y = 0; y < gravel->height; ++y)
            std::copy(gravel->Row(y), gravel->Row(y) + size_t(gravel->width) * 3, scan->Row(200 + y) + size_t(680) * 3);
        ASSERT_TRUE(platform::WritePng(*scan, root + "/Input/sideways.png", 1, nullptr));
        BatchOptions o;
        o.folder = root;
        o.extract.upright = upright;
        o.progress = false;
        const BatchSummary s = RunBatch(o);
        ASSERT_EQ(s.done, 1) << testing_support::ReadWholeFile(root + "/Report/report.json");
        ASSERT_EQ(s.photos, 2);
        const nlohmann::json report = nlohmann::json::parse(testing_support::ReadWholeFile(root + "/Report/report.json"));
        const nlohmann::json& p = report.at("scans").at(0).at("photos").at(0);
        EXPECT_EQ(p.at("orientation").get<int>(), upright ? 4 : 1);
        if (upright) {
            EXPECT_EQ(p.at("upright").get<std::string>(), "faces");
            EXPECT_GT(p.at("upright_confidence").get<double>(), 0.0);
        } else {
            EXPECT_FALSE(p.contains("upright"));
        }
        const nlohmann::json& g = report.at("scans").at(0).at("photos").at(1);
        EXPECT_EQ(g.at("orientation").get<int>(), 1);
        const std::string page = testing_support::ReadWholeFile(root + "/Report/index.html");
        const std::string listed = "Written as laid: which edge is the top was not clear";
        EXPECT_EQ(page.find(listed) != std::string::npos, upright);
        if (upright) {
            EXPECT_EQ(g.at("upright").get<std::string>(), "not sure");
            const std::string gravelFile = g.at("file").get<std::string>();
            EXPECT_NE(page.find(gravelFile.substr(gravelFile.rfind('/') + 1), page.find(listed)), std::string::npos);
        }
        std::string why;
        const PixelBufferPtr written = platform::ReadJpeg(root + "/" + p.at("file").get<std::string>(), &why);
        ASSERT_TRUE(written) << why;
        // Upright it is the portrait it is; as laid, on its side.
        EXPECT_EQ(written->width, upright ? 400 : 512);
        EXPECT_EQ(written->height, upright ? 512 : 400);
    }
}

// In the window with the judge on, the search's box of a portrait laid
// sideways gets its "TOP" marker at the portrait's top; a click turns it on
// as ever. Without it the marker stays on the box's top edge.
TEST(Upright, WindowPlacesTheMarkerAndAClickTurnsIt) {
    PixelBufferPtr photo = ReadPhoto(Astronaut);
    ASSERT_TRUE(photo);
    for (const bool upright : {true, false}) {
        SCOPED_TRACE(upright ? "--upright" : "without it");
        testing_support::InstallFakeClock();
        testing_support::ScratchDir dir;
        testing_support::MakeWorkFolder(dir.path());
        int box[4];
        // The astronaut laid with its top to the left, on a 1000 × 800 page.
        const PixelBufferPtr scan = scanmaker::LayPhoto(*photo, 4, 1000, 800, 250, 150, box);
        ASSERT_TRUE(platform::WritePng(*scan, dir / "Input/sideways.png", 1, nullptr));
        testing_support::InFolder in(dir.path());
        Session session;
        session.extract.upright = upright;
        StartUp(session);
        for (int i = 0; i < 5 && !session.current.Preview; ++i) RunFrame(session);
        ASSERT_TRUE(session.current.Preview);
        // Right click on the page (scan 60, 60 at the overlay's scale 0.8).
        auto click = [&](int button, int x, int y) {
            platform::InjectPointerMove(int(x * 0.8 + 0.5), int(y * 0.8 + 0.5));
            platform::InjectButton(button, true);
            RunFrame(session);
            platform::InjectButton(button, false);
            RunFrame(session);
        };
        click(2, 60, 60);
        const int slot = session.current.Regions.RegionAt(500, 400);
        ASSERT_GE(slot, 0) << "the search found no box on the print";
        EXPECT_EQ(session.current.Regions[slot].orientation, upright ? 4 : 1);
        EXPECT_EQ(session.current.Upright[size_t(slot)].cue, upright ? "faces" : "");
        click(1, 500, 400);
        EXPECT_EQ(session.current.Regions[slot].orientation, upright ? 1 : 2);
        ShutDown(session);
    }
}
