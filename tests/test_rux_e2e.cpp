// RUX movies end to end: real pictures (corpus movies decoded by FFmpeg)
// written with the RUX writer, played by the real binary headless with
// frame capture, and compared picture by picture, index and DAC level.
#include <algorithm>
#include <fstream>
#include <random>
#include <set>

#include "anim/rux.h"
#include "test_rux_support.h"

namespace {

using vt::fs::path;

constexpr double kRefresh = 1000.0 / 70;

// The palette change of a.fli between frames 274 and 276 is loaded inside
// the retrace that shows the new page; only a capture that takes its
// picture at the end of the retrace sees the two as one picture.
// TODO: true once the capture models the monitor (lands with issue 9).
constexpr bool kCaptureAtRetraceEnd = false;

std::vector<uint8_t> standard_palette() {
    vt::Fixture fx;
    ScrOpen();
    return std::vector<uint8_t>(stdlut, stdlut + 768);
}

struct Clips {
    std::vector<rux::Picture> steady;   // eos_TEST.FLC 0-9: one palette
    std::vector<rux::Picture> palette;  // a.fli 268-279: new palettes at 274 and 275
    std::vector<rux::Picture> mixed;    // steady, one picture noise: no stream beats a full frame
};

const Clips& clips() {
    static Clips c = [] {
        Clips k;
        vt::TempDir d;
        k.steady = vt::ffmpeg_frames("flc/eos_TEST.FLC", 0, 10, d / "eos");
        k.palette = vt::ffmpeg_frames("fli/a.fli", 268, 12, d / "a");
        k.mixed = k.steady;
        if (k.mixed.size() == 10) {
            std::mt19937 rng(7);
            for (auto& v : k.mixed[4].pixels) v = uint8_t(rng());
        }
        return k;
    }();
    return c;
}

// What the screen must show for each picture, with or without palettes.
std::vector<vt::Shot> expected(const std::vector<rux::Picture>& in, bool palette,
                               const std::vector<uint8_t>& std_dac) {
    std::vector<vt::Shot> out;
    for (auto& p : in) {
        vt::Shot s;
        s.pix = p.pixels;
        s.dac = palette ? std::vector<uint8_t>(p.dac.begin(), p.dac.end()) : std_dac;
        if (!out.empty() && out.back().pix == s.pix && out.back().dac == s.dac) continue;
        out.push_back(std::move(s));
    }
    return out;
}

// Plays `frames` written in `kinds` and checks the capture shows exactly
// those pictures in order. The kinds the writer chose are returned.
std::vector<uint16_t> round_trip(const std::vector<rux::Picture>& frames, std::vector<uint16_t> kinds, bool palette,
                                 const std::vector<uint8_t>& std_dac, std::vector<std::string> params = {"L1", "K", "P.1"}) {
    rux::Options opt;
    opt.kinds = std::move(kinds);
    opt.palette = palette;
    opt.frame_ms = 60;
    std::vector<uint16_t> chosen;
    rux::Bytes data = rux::EncodeMovie(frames, opt, &chosen);
    vt::TempDir d;
    d.write("m.rux", std::string(data.begin(), data.end()));
    params.insert(params.begin(), "m.rux");
    auto run = vt::play_rux(d, params);
    EXPECT_EQ(run.r.status, 0) << run.r.out << run.r.err;
    auto want = expected(frames, palette, std_dac);
    auto got = vt::movie_shots(run.shots, frames[0], want[0].dac);
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < std::min(got.size(), want.size()); i++) {
        EXPECT_TRUE(got[i].pix == want[i].pix) << "indices of picture " << i + 1;
        EXPECT_TRUE(got[i].dac == want[i].dac) << "DAC levels of picture " << i + 1;
    }
    return chosen;
}

}  // namespace

TEST(RuxRoundTrip, EveryKindWithAndWithoutPalettesGivesBackThePictures) {
    const Clips& c = clips();
    ASSERT_EQ(c.steady.size(), 10u);
    ASSERT_EQ(c.palette.size(), 12u);
    auto std_dac = standard_palette();
    struct Case {
        std::vector<uint16_t> kinds;
        const std::vector<rux::Picture>* clip;
        std::set<uint16_t> must;  // kinds the writer has to have used
        bool palette_changes;     // the palette clip, where palettes are on
    };
    std::vector<Case> cases = {
        {{0}, &c.steady, {0}, true},
        {{1}, &c.steady, {1}, true},
        {{0, 2}, &c.steady, {0, 2}, true},
        {{0, 1, 2}, &c.mixed, {0, 1, 2}, false},
        {{5}, &c.steady, {5}, true},
        {{6}, &c.steady, {6}, true},
        // Planar deltas are coded against the picture two frames back.
        {{5, 4}, &c.steady, {5, 4}, true},
        {{4, 5, 6}, &c.mixed, {4, 5, 6}, false},
        {{0x4000}, &c.steady, {0x4000}, true},
        {{0x4001}, &c.steady, {0x4001}, true},
        {{0x4000, 0x4002}, &c.steady, {0x4000, 0x4002}, true},
        {{0x4000, 0x4001, 0x4002}, &c.mixed, {0x4000, 0x4001, 0x4002}, false},
        // The timed kinds load a palette before they draw: one palette here.
        {{0x4005}, &c.steady, {0x4005}, false},
        {{0x4006}, &c.steady, {0x4006}, false},
        {{0x4005, 0x4004}, &c.steady, {0x4005, 0x4004}, false},
    };
    for (auto& k : cases) {
        for (bool palette : {true, false}) {
            std::string name;
            for (auto v : k.kinds) name += std::to_string(v) + " ";
            SCOPED_TRACE(name + (palette ? "with palettes" : "without palettes"));
            const auto* clip = k.clip;
            bool directly_drawn = k.kinds[0] >= 0x4000 && k.kinds[0] <= 0x4002;
            if (palette && k.palette_changes && (kCaptureAtRetraceEnd || directly_drawn)) clip = &c.palette;
            auto chosen = round_trip(*clip, k.kinds, palette, std_dac);
            for (uint16_t m : k.must)
                EXPECT_NE(std::find(chosen.begin(), chosen.end(), m), chosen.end()) << "kind " << m << " unused";
        }
    }
}
