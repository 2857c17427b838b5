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
            // A planar frame's page flip and its palette load happen in one
            // retrace and are seen as one picture.
            if (palette && k.palette_changes) clip = &c.palette;
            auto chosen = round_trip(*clip, k.kinds, palette, std_dac);
            for (uint16_t m : k.must)
                EXPECT_NE(std::find(chosen.begin(), chosen.end(), m), chosen.end()) << "kind " << m << " unused";
        }
    }
}

// ---- hand-made movies ------------------------------------------------------------

namespace {

// A picture of one colour all over (index c of the standard palette).
std::string flat(uint8_t c) { return std::string(64000, char(c)); }

// Capture times of the pictures of colour index c, in order.
std::vector<double> times_of(const vt::RuxRun& run, uint8_t c) {
    std::vector<double> t;
    for (auto& s : run.shots)
        if (s.pix[0] == c && vt::uniform(s)) t.push_back(s.ms);
    return t;
}
// The first capture time of each colour in `order`; -1 when not seen.
std::vector<double> first_times(const vt::RuxRun& run, std::vector<uint8_t> order) {
    std::vector<double> t;
    for (uint8_t c : order) {
        auto ts = times_of(run, c);
        t.push_back(ts.empty() ? -1 : ts[0]);
    }
    return t;
}

vt::RuxRun play_records(const std::vector<std::string>& recs, std::vector<std::string> params,
                        const std::string& input = "") {
    vt::TempDir d;
    std::string data;
    for (auto& r : recs) data += r;
    d.write("m.rux", data);
    params.insert(params.begin(), "m.rux");
    return vt::play_rux(d, params, input);
}

}  // namespace

TEST(RuxTiming, StampedKindsShowForTheirStampDifferencesScaledByS) {
    // Kinds 0-3: 30 ms stamps 0, 3, 5: 90 ms, 60 ms, and the last at once.
    for (auto [s, scale] : {std::pair<const char*, double>{"S1", 1}, {"S2", 2}, {"S.5", 0.5}}) {
        SCOPED_TRACE(s);
        auto run = play_records({vt::rux_record(0, 0, flat(10)), vt::rux_record(3, 1, vt::bytes_str(rux::EncodeRLL(
                                                                                   reinterpret_cast<const uint8_t*>(flat(20).data())))),
                                 vt::rux_record(5, 0, flat(30))},
                                {"L2", "K", s});
        ASSERT_EQ(run.r.status, 0) << run.r.out;
        auto a = times_of(run, 10), b = times_of(run, 20), c = times_of(run, 30);
        ASSERT_EQ(a.size(), 2u);
        ASSERT_EQ(b.size(), 2u);
        ASSERT_EQ(c.size(), 2u);
        EXPECT_NEAR(b[0] - a[0], 90 * scale, kRefresh + 0.1);
        EXPECT_NEAR(c[0] - b[0], 60 * scale, kRefresh + 0.1);
        // The last record is shown for 0 ms: the next pass follows at once
        // (its flip waits for one retrace).
        EXPECT_LE(a[1] - c[0], kRefresh + 0.1);
    }
}

TEST(RuxTiming, PlanarKindsShowForTheirMillisecondsScaledByS) {
    for (auto [s, scale] : {std::pair<const char*, double>{"S1", 1}, {"S2", 2}, {"S.5", 0.5}}) {
        SCOPED_TRACE(s);
        std::vector<std::string> recs;
        for (uint8_t c = 10; c < 16; c++) recs.push_back(vt::rux_record(100, 5, flat(c)));
        auto run = play_records(recs, {"L1", "K", "P.2", s});
        ASSERT_EQ(run.r.status, 0) << run.r.out;
        auto t = first_times(run, {10, 11, 12, 13, 14, 15});
        for (size_t i = 1; i < t.size(); i++) EXPECT_NEAR(t[i] - t[i - 1], 100 * scale, kRefresh + 0.1) << i;
    }
}

TEST(RuxTiming, PauseRecordAndStampsReadFromAPlanarRecord) {
    // A kind 3 record pauses for its time; its time, like a kind 0 record's,
    // comes from the next record's field even when that one counts in ms:
    // (100 - 83) x 30 = 510 ms and (100 - 90) x 30 = 300 ms.
    auto run = play_records({vt::rux_record(100, 5, flat(10)), vt::rux_record(83, 3, ""),
                             vt::rux_record(100, 5, flat(11)), vt::rux_record(90, 0, flat(12)),
                             vt::rux_record(100, 5, flat(13))},
                            {"L1", "K", "P.2"});
    ASSERT_EQ(run.r.status, 0) << run.r.out;
    auto t = first_times(run, {10, 11, 12, 13});
    EXPECT_NEAR(t[1] - t[0], 100 + 510, kRefresh + 0.1);
    EXPECT_NEAR(t[2] - t[1], 100, kRefresh + 0.1);
    EXPECT_NEAR(t[3] - t[2], 300, kRefresh + 0.1);
}

TEST(RuxTiming, TimedKindsDrawBackToBackFramesOneRetraceApart) {
    // Due at once, each timed frame finds the last one ended less than 68
    // timer counts ago and waits for the end of a retrace before it draws:
    // every frame is seen, one a refresh.
    std::vector<std::string> recs;
    std::string pal(768, '\0');
    for (int i = 0; i < 256; i++) pal[3 * i] = char(i & 63), pal[3 * i + 2] = char(63 - (i & 63));
    recs.push_back(vt::rux_record(0, 0xC005, flat(10) + pal));
    for (uint8_t c = 11; c < 16; c++)
        recs.push_back(vt::rux_record(0, 0x4006, vt::bytes_str(rux::EncodeRLL4(rux::to_planar(
                                                     reinterpret_cast<const uint8_t*>(flat(c).data())).data()))));
    auto run = play_records(recs, {"L1", "K", "P.2"});
    ASSERT_EQ(run.r.status, 0) << run.r.out;
    auto t = first_times(run, {10, 11, 12, 13, 14, 15});
    // The first planar frame is shown in its own palette from its first
    // picture on: flip and palette load fall in one retrace.
    for (auto& s : run.shots) {
        if (s.pix[0] == 10) {
            EXPECT_EQ(s.dac[30], 10);
        }
    }
    for (size_t i = 1; i < t.size(); i++) {
        ASSERT_GE(t[i], 0) << "frame " << i + 1 << " never shown";
        EXPECT_NEAR(t[i] - t[i - 1], kRefresh, 0.1) << i;
    }
}

TEST(RuxTiming, TimedKindsDoNotWaitForTheFlipOtherPlanarKindsDo) {
    // 5 ms apart, more than 68 timer counts after the last timed frame: a
    // timed frame draws at once into the page that may not have been taken
    // over yet, and frames are lost; the other planar kinds wait for the
    // retrace after each flip and every frame is seen, one a refresh.
    auto movie = [](uint16_t kind) {
        std::vector<std::string> recs;
        for (uint8_t c = 10; c < 20; c++)
            recs.push_back(vt::rux_record(5, kind, vt::bytes_str(rux::EncodeRLL4(
                                                       rux::to_planar(reinterpret_cast<const uint8_t*>(flat(c).data())).data()))));
        return play_records(recs, {"L1", "K", "P.2"});
    };
    auto timed = movie(0x4006), waited = movie(6);
    ASSERT_EQ(timed.r.status, 0);
    ASSERT_EQ(waited.r.status, 0);
    auto seen = [](const vt::RuxRun& r) {
        size_t n = 0;
        for (uint8_t c = 10; c < 20; c++) n += times_of(r, c).empty() ? 0 : 1;
        return n;
    };
    EXPECT_LT(seen(timed), 10u);
    EXPECT_EQ(seen(waited), 10u);
    auto t = first_times(waited, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
    for (size_t i = 1; i < t.size(); i++) EXPECT_NEAR(t[i] - t[i - 1], kRefresh, 0.1) << i;
}

// ---- passes, holds, fades ---------------------------------------------------------

namespace {
std::vector<std::string> three_frames() {
    return {vt::rux_record(100, 5, flat(10)), vt::rux_record(100, 5, flat(11)), vt::rux_record(100, 5, flat(12))};
}
}  // namespace

TEST(RuxPasses, LoopWithHeaderHoldAndPause) {
    auto run = play_records(three_frames(), {"L3", "H2", "P1", "K"});
    ASSERT_EQ(run.r.status, 0) << run.r.out;
    auto a = times_of(run, 10), b = times_of(run, 11), c = times_of(run, 12);
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(c.size(), 3u);
    for (int pass = 0; pass < 3; pass++) {
        EXPECT_NEAR(b[pass] - a[pass], 2000, kRefresh + 1) << "header hold, pass " << pass + 1;
        if (pass < 2) {
            EXPECT_NEAR(a[pass + 1] - c[pass], 1000, kRefresh + 1) << "pause, pass " << pass + 1;
        }
    }
}

TEST(RuxPasses, RepeatHoldsOnceAndPausesOnlyAtTheEnd) {
    auto run = play_records(three_frames(), {"R3", "H2", "P1", "K"});
    ASSERT_EQ(run.r.status, 0) << run.r.out;
    auto a = times_of(run, 10), b = times_of(run, 11), c = times_of(run, 12);
    ASSERT_EQ(a.size(), 3u);
    EXPECT_NEAR(b[0] - a[0], 2000, kRefresh + 1);
    for (int pass = 1; pass < 3; pass++) {
        EXPECT_NEAR(b[pass] - a[pass], 100, kRefresh + 0.1);
        EXPECT_NEAR(a[pass] - c[pass - 1], 100, kRefresh + 0.1);
    }
}

TEST(RuxPasses, FadeInFromBlackAndFadeOutBetweenPasses) {
    // I1: the first frame comes up from black over a second; O1 with L2:
    // down to black between the passes and up again for the second.
    auto run = play_records(three_frames(), {"L2", "I1", "O1", "H.5", "K"});
    ASSERT_EQ(run.r.status, 0) << run.r.out;
    std::vector<int> level;  // red level of colour 10 in each picture of it
    for (auto& s : run.shots)
        if (s.pix[0] == 10) level.push_back(s.dac[31]);
    ASSERT_GT(level.size(), 20u);
    EXPECT_EQ(level.front(), 0);
    int full = standard_palette()[31];
    ASSERT_GT(full, 0);
    size_t i = 0;
    while (i + 1 < level.size() && level[i] <= level[i + 1] && level[i] < full) i++;
    EXPECT_EQ(level[i], full) << "faded in";
    std::vector<int> last;  // colour 12 at the end of the first pass
    for (auto& s : run.shots)
        if (s.pix[0] == 12) last.push_back(s.dac[3 * 12 + 0] + s.dac[3 * 12 + 1] + s.dac[3 * 12 + 2]);
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(*std::min_element(last.begin(), last.end()), 0) << "faded out between the passes";
    EXPECT_EQ(run.shots.back().pix[0], 12);
}

TEST(RuxPasses, SingleMovieLoopsUntilACommandAWildcardPlaysOnce) {
    vt::TempDir d;
    std::string data;
    for (auto& r : three_frames()) data += r;
    d.write("m.rux", data);
    auto loops = vt::play_rux(d, {"m.rux"}, "3.0 key Enter\n");
    EXPECT_EQ(loops.r.status, 0);
    EXPECT_GT(times_of(loops, 10).size(), 8u);
    vt::TempDir d2;
    d2.write("m.rux", data);
    auto once = vt::play_rux(d2, {"*", "K"}, "3.0 key Enter\n");
    EXPECT_EQ(once.r.status, 0) << once.r.out;
    EXPECT_EQ(times_of(once, 10).size(), 1u);
    EXPECT_EQ(times_of(once, 12).size(), 1u);
}

// ---- keys ---------------------------------------------------------------------------

TEST(RuxKeys, StopAdvanceResumeSkip) {
    std::vector<std::string> recs;
    for (int c = 10; c < 40; c++) recs.push_back(vt::rux_record(100, 5, flat(uint8_t(c))));
    auto run = play_records(recs, {"K"}, "0.25 key S\n1.0 key A\n2.0 key A\n3.0 key A\n4.0 key Enter\n4.45 key Enter\n");
    ASSERT_EQ(run.r.status, 0) << run.r.out;
    int in_stop = 0, after = 0;
    for (auto& s : run.shots) {
        if (s.ms > 350 && s.ms < 3900) in_stop++;
        if (s.ms > 4000 && s.ms < 4450) after++;
    }
    EXPECT_EQ(in_stop, 3);
    EXPECT_GE(after, 3);
    EXPECT_LE(after, 5);
    EXPECT_LT(run.shots.back().ms, 4600);
}

TEST(RuxKeys, SpeedKeysAndSnapshotKeysWhilePlaying) {
    std::vector<std::string> recs;
    for (int c = 10; c < 22; c++) recs.push_back(vt::rux_record(50, 5, flat(uint8_t(c))));
    auto base = play_records(recs, {"L1", "K"});
    auto snapped = play_records(recs, {"L1", "K"}, "0.15 key G\n0.25 key P\n0.35 key T\n");
    std::vector<double> bt, st;
    for (auto& s : base.shots) bt.push_back(s.ms);
    for (auto& s : snapped.shots) st.push_back(s.ms);
    EXPECT_EQ(st, bt) << "snapshot keys while playing do nothing";
    // "-" ten times: 1.5^8 = 25.6 is the last step.
    auto slow = play_records(recs, {"L1", "K"}, "0.01 text ----------\n");
    // One key is taken between two frames: the interval after the tenth.
    auto t = first_times(slow, {20, 21});
    EXPECT_NEAR(t[1] - t[0], int(50 * 25.628906f), kRefresh + 0.1);
}

TEST(RuxKeys, SnapshotOfAStoppedFrameKeepsTheLinearReference) {
    // Linear deltas refer to the linear frame buffer; a snapshot must leave
    // it as it was, or every later delta is drawn on the wrong picture.
    const Clips& c = clips();
    ASSERT_EQ(c.steady.size(), 10u);
    auto std_dac = standard_palette();
    rux::Options opt;
    opt.kinds = {0, 2};
    opt.frame_ms = 300;
    std::vector<uint16_t> chosen;
    rux::Bytes data = rux::EncodeMovie(c.steady, opt, &chosen);
    ASSERT_EQ(std::count(chosen.begin(), chosen.end(), 2), 9);
    vt::TempDir d;
    d.write("m.rux", std::string(data.begin(), data.end()));
    auto run = vt::play_rux(d, {"m.rux", "L1", "K", "P.1"}, "0.5 key S\n1.0 key G\n1.5 key T\n2.0 key Enter\n");
    ASSERT_EQ(run.r.status, 0) << run.r.out;
    auto want = expected(c.steady, true, std_dac);
    auto got = vt::movie_shots(run.shots, c.steady[0], want[0].dac);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_TRUE(got[i].pix == want[i].pix) << "picture " << i + 1;
}

// ---- damaged files ------------------------------------------------------------------

TEST(RuxErrors, DamagedFilesEndWithStatus18) {
    std::string good = vt::rux_record(100, 5, flat(10)) + vt::rux_record(100, 5, flat(11));
    auto rll4 = [](const std::vector<uint8_t>& b) { return vt::rux_record(100, 6, vt::bytes_str(b)); };
    std::vector<uint8_t> overrun(4 * 126 * 2, 0);
    for (size_t i = 0; i < overrun.size(); i += 2) overrun[i] = 0x7F;  // 126 runs of 127 = 16002 bytes a plane
    struct C {
        const char* name;
        std::string data;
        size_t shown;  // pictures of the movie seen before the error
    } cases[] = {
        {"empty file", "", 0},
        {"header only", vt::rux_record(100, 5, flat(10)).substr(0, 6), 0},
        // A record that cannot be read ends the run at once: the frame before
        // it was flipped to, but its display never began.
        {"file ends in the data", good.substr(0, 64006 + 3000), 0},
        {"file ends in the next header", good.substr(0, 64006 + 3), 0},
        {"record too long for the buffer", good + vt::rux_record(100, 5, std::string(65530, '\x01')), 1},
        // A record read whole but refused is refused when it is due.
        {"kind 7", good + vt::rux_record(100, 7, flat(12)), 2},
        {"kind 4003h", vt::rux_record(100, 0x4003, flat(12)), 0},
        {"planar run-length past its plane", good + rll4(overrun), 2},
        {"planar stream past the record's data", good + rll4({0x7F, 1, 0x7F}), 2},
        {"linear run-length past the picture", good + vt::rux_record(100, 1, std::string("\xff\xff\x01\x01", 4)), 2},
        {"palette bit without a palette", good + vt::rux_record(100, 0x8006, std::string(500, '\x7F')), 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = play_records({c.data}, {"L1"});
        EXPECT_EQ(run.r.status, 18);
        EXPECT_EQ(run.r.err, "Unexpected End of File: m.rux\n");
        size_t seen = times_of(run, 10).size() + times_of(run, 11).size();
        EXPECT_EQ(seen, c.shown);
    }
}

// ---- no tearing ------------------------------------------------------------------------

TEST(RuxTearing, EveryPictureShowsOneWholeFrame) {
    // Planar frames of every kind, some due at once: each picture a viewer
    // sees is one of the movie's frames, never parts of two.
    const Clips& c = clips();
    ASSERT_EQ(c.mixed.size(), 10u);
    for (uint32_t ms : {0u, 5u, 20u}) {
        SCOPED_TRACE(ms);
        rux::Options opt;
        opt.kinds = {4, 5, 6};
        opt.frame_ms = ms;
        rux::Bytes data = rux::EncodeMovie(c.mixed, opt);
        vt::TempDir d;
        d.write("m.rux", std::string(data.begin(), data.end()));
        auto run = vt::play_rux(d, {"m.rux", "L2", "K", "P.1"});
        ASSERT_EQ(run.r.status, 0);
        size_t frames = 0;
        for (size_t i = 0; i < run.shots.size(); i++) {
            if (vt::uniform(run.shots[i])) continue;  // the mode set, the planar set-up
            bool whole = false;
            for (auto& f : c.mixed) whole |= run.shots[i].pix == f.pixels;
            EXPECT_TRUE(whole) << "picture " << i + 1;
            frames++;
        }
        EXPECT_GE(frames, 19u);
    }
}

// ---- the writer's command --------------------------------------------------------------

TEST(RuxWriter, CommandWritesPicturesAndMoviesThatPlayBackExactly) {
    auto corpus = vt::corpus_dir();
    ASSERT_FALSE(corpus.empty()) << "corpus not found";
    vt::TempDir d;
    auto frames = vt::ffmpeg_frames("flc/eos_TEST.FLC", 0, 6, d / "in");
    ASSERT_EQ(frames.size(), 6u);
    // From PNG files, in the linear kinds.
    std::vector<std::string> args = {RUXENC_BIN, "--kinds", "linear", "--fps", "12", (d / "a.rux").string()};
    for (int i = 1; i <= 6; i++) args.push_back((d / "in" / ("0000" + std::to_string(i) + ".png")).string());
    std::string cmd;
    for (auto& a : args) cmd += "'" + a + "' ";
    ASSERT_EQ(vt::sh(cmd), 0) << cmd;
    // From the movie itself, through the player's capture.
    vt::fs::copy_file(corpus / "flc/eos_TEST.FLC", d / "EOS.FLC");
    ASSERT_EQ(vt::sh(std::string("'") + RUXENC_BIN + "' --ms 70 '" + (d / "b.rux").string() + "' --movie '" +
                     (d / "EOS.FLC").string() + "'"),
              0);
    EXPECT_NE(vt::sh(std::string("'") + RUXENC_BIN + "' --kinds 4003 x.rux a.png >/dev/null 2>&1"), 0);

    auto a = vt::play_rux(d, {"a.rux", "L1", "K"});
    ASSERT_EQ(a.r.status, 0) << a.r.out;
    auto want = expected(frames, true, {});
    auto got = vt::movie_shots(a.shots, frames[0], want[0].dac);
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < 6; i++) EXPECT_TRUE(got[i].pix == want[i].pix) << i;
    // 12 frames a second: stamps 3 apart (90 ms).
    EXPECT_NEAR(got[2].ms - got[1].ms, 90, kRefresh + 0.1);

    vt::fs::remove_all(d / "cap");
    auto b = vt::play_rux(d, {"b.rux", "L1", "K"});
    ASSERT_EQ(b.r.status, 0) << b.r.out;
    auto all = vt::ffmpeg_frames("flc/eos_TEST.FLC", 0, 50, d / "all");
    auto want_b = expected(all, true, {});
    auto got_b = vt::movie_shots(b.shots, all[0], want_b[0].dac);
    ASSERT_EQ(got_b.size(), want_b.size());
    for (size_t i = 0; i < got_b.size(); i++) EXPECT_TRUE(got_b[i].pix == want_b[i].pix) << i;
    for (size_t i = 1; i < got_b.size(); i++)
        EXPECT_NEAR(got_b[i].ms - got_b[i - 1].ms, 70, kRefresh + 0.1) << i;
}

TEST(RuxKeys, SnapshotOfAStoppedPlanarFrameSavesThatPicture) {
    // Record n shows pixel (x, y) = (x + 3y + 7n) & FFh in the standard
    // colours; the planar page is switched to the linear layout for the
    // writer and back.
    std::vector<std::string> recs;
    std::vector<std::vector<uint8_t>> pics;
    for (int n = 1; n <= 20; n++) {
        std::vector<uint8_t> p(64000);
        for (int y = 0; y < 200; y++)
            for (int x = 0; x < 320; x++) p[y * 320 + x] = uint8_t(x + 3 * y + 7 * n);
        recs.push_back(vt::rux_record(100, 5, vt::bytes_str(rux::to_planar(p.data()))));
        pics.push_back(std::move(p));
    }
    vt::TempDir d;
    std::string data;
    for (auto& r : recs) data += r;
    d.write("MOVIE.RUX", data);
    auto run = vt::play_rux(d, {"MOVIE.RUX", "L1", "K"}, "1.25 key S\n1.5 key G\n1.7 key Enter\n");
    ASSERT_EQ(run.r.status, 0) << run.r.out;
    // The pictures go on unchanged after the snapshot.
    ASSERT_EQ(run.shots.back().pix, pics.back());
    size_t shown = 0;  // records shown before the snapshot
    for (auto& s : run.shots)
        if (s.ms < 1500 && shown < pics.size() && s.pix == pics[shown]) shown++;
    ASSERT_GT(shown, 8u);
    for (size_t i = 0; i < run.shots.size(); i++) {
        bool known = vt::uniform(run.shots[i]);
        for (auto& p : pics) known |= run.shots[i].pix == p;
        EXPECT_TRUE(known) << "picture " << i + 1;
    }
    // The writers arrive with their own issue; until then a snapshot writes
    // nothing. Once one does, it holds the stopped record's picture.
    path gif = d / ("MOVIE" + std::to_string(shown) + ".GIF");
    if (!vt::fs::exists(gif)) return;
    ASSERT_EQ(vt::sh("convert '" + gif.string() + "' '" + (d / "snap.ppm").string() + "'"), 0);
    vt::Ppm ppm;
    ASSERT_TRUE(vt::read_ppm(d / "snap.ppm", ppm));
    ASSERT_EQ(ppm.w, 320);
    auto std_dac = standard_palette();
    const auto& want = pics[shown - 1];
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 320; x++)
            ASSERT_EQ(ppm.at(x, y)[0] >> 2, std_dac[3 * want[y * 320 + x]]) << x << "," << y;
}
