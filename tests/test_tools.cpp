// The tools' own pieces: the file probe on damaged files, the thumbnail's
// choice of picture and its scaling.
#include <fstream>

#include "test_support.h"
#include "tools/probe.h"
#include "tools/thumbnail.h"

namespace {

// Every cut-off length of real files: the probe reads nothing beyond the
// end (the sanitizer build checks) and still names the format.
TEST(Probe, CutOffFilesReadNothingBeyondTheirEnd) {
    CORPUS_OR_FAIL(corpus);
    auto dir = vt::fs::path(testing::TempDir()) / "probe_cut";
    vt::fs::create_directories(dir);
    for (const char* name : {"flc/2422.FLC", "fli/a.fli", "gif/porsche.gif", "pcx/SETUP.PCX",
                             "tga/ccm8.tga"}) {
        std::string bytes = vt::slurp(corpus / name);
        ASSERT_FALSE(bytes.empty()) << name;
        auto path = dir / vt::fs::path(name).filename();
        for (size_t n = 0; n < bytes.size(); n += 1 + n / 8) {
            std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(n));
            nlohmann::json j = tools::probe_file(path.string());
            EXPECT_EQ(j.value("bytes", size_t(0)), n) << name;
        }
        nlohmann::json whole = tools::probe_file((corpus / name).string());
        EXPECT_FALSE(whole.contains("truncated")) << name;
    }
}

TEST(Probe, MovieFacts) {
    CORPUS_OR_FAIL(corpus);
    auto j = tools::probe_file((corpus / "fli/a.fli").string());
    EXPECT_EQ(j["format"], "FLI");
    EXPECT_EQ(j["frames"], 384);
    EXPECT_EQ(j["ring_frame"], true);
    EXPECT_EQ(j["empty_frames"], 211);
    EXPECT_EQ(j["palette_frames"], nlohmann::json({1, 275, 276}));
    EXPECT_EQ(j["speed"]["unit"], "1/70 s");
    EXPECT_DOUBLE_EQ(j["fps"].get<double>(), 14.0);
    auto p = tools::probe_file((corpus / "flc/2422.FLC").string());
    EXPECT_EQ(p["prefix_bytes"], 2778);
    EXPECT_EQ(p["chunks"]["18 PSTAMP"], 1);
}

// Pictures of one 8 x 8 screen: index i everywhere but `lit` pixels of 1.
std::vector<uint8_t> screen(int lit) {
    std::vector<uint8_t> p(64, 0);
    for (int i = 0; i < lit; i++) p[size_t(i)] = 1;
    return p;
}

TEST(Thumbnail, PassesOverBlackFramesAndFadesToTheFirstVariedPicture) {
    uint8_t black[768] = {}, lit[768] = {};
    lit[3] = lit[4] = lit[5] = 63;  // index 1 white
    tools::PictureChooser c(0, 0, false);
    auto p = screen(32);
    c.picture(0, 8, 8, 0x13, p.data(), black);   // a black screen (two indices, one colour)
    EXPECT_FALSE(c.found);
    p = screen(2);
    c.picture(1, 8, 8, 0x13, p.data(), lit);     // nearly all black
    EXPECT_FALSE(c.found);
    p = screen(20);
    c.picture(2, 8, 8, 0x13, p.data(), lit);     // a picture
    EXPECT_TRUE(c.found);
    p = screen(40);
    c.picture(3, 8, 8, 0x13, p.data(), lit);     // later ones do not replace it
    EXPECT_EQ(c.rgb[3 * 30], 0);
    EXPECT_EQ(c.rgb[3 * 19], 255);
}

TEST(Thumbnail, KeepsTheMostVariedWhenNoneIsVariedEnough) {
    uint8_t lit[768] = {};
    lit[3] = lit[4] = lit[5] = 63;
    tools::PictureChooser c(0, 0, false);
    for (int n : {1, 4, 2}) {
        auto p = screen(n);
        c.picture(n, 8, 8, 0x13, p.data(), lit);
    }
    EXPECT_FALSE(c.found);
    EXPECT_EQ(c.rgb[3 * 3], 255);  // the picture with 4 lit pixels
}

TEST(Thumbnail, OnlyTheFilesPartOfTheScreenCounts) {
    uint8_t lit[768] = {};
    lit[3] = 63;
    tools::PictureChooser c(2, 2, false);  // a 2 x 2 file in the middle of 8 x 8
    std::vector<uint8_t> p(64, 1);
    p[27] = p[28] = p[35] = p[36] = 0;  // the middle is all one colour
    c.picture(0, 8, 8, 0x13, p.data(), lit);
    EXPECT_FALSE(c.found);
    p[27] = 1;
    c.picture(1, 8, 8, 0x13, p.data(), lit);
    EXPECT_TRUE(c.found);
    EXPECT_EQ(c.x0, 3);
    EXPECT_EQ(c.cw, 2);
}

TEST(Thumbnail, FitsAtTheMonitorsAspect) {
    struct Case {
        int w, h, cw, ch, size, ow, oh;
    } cases[] = {{320, 200, 320, 200, 128, 128, 96}, {640, 400, 640, 400, 100, 100, 75},
                 {640, 480, 320, 200, 128, 128, 96}, {640, 480, 128, 128, 64, 64, 64},
                 {640, 480, 160, 120, 256, 256, 192}, {800, 600, 40, 100, 50, 20, 50}};
    for (auto& k : cases) {
        std::vector<uint8_t> rgb(size_t(k.w) * k.h * 3, 0);
        int ow, oh;
        tools::fit_picture(rgb, k.w, k.h, (k.w - k.cw) / 2, (k.h - k.ch) / 2, k.cw, k.ch, k.size, ow, oh);
        EXPECT_EQ(ow, k.ow) << k.w << "x" << k.h << " part " << k.cw << "x" << k.ch;
        EXPECT_EQ(oh, k.oh) << k.w << "x" << k.h << " part " << k.cw << "x" << k.ch;
    }
    // Box filtering: a 2 x 2 checker of black and white is grey at 1 x 1.
    std::vector<uint8_t> checker = {0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0};
    int ow, oh;
    auto one = tools::fit_picture(checker, 2, 2, 0, 0, 2, 2, 1, ow, oh);
    EXPECT_EQ(ow, 1);
    EXPECT_EQ(one[0], 128);
}

}  // namespace
