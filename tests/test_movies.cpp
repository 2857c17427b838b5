// FLI/FLC players end to end: the real binary, headless on the virtual clock,
// with scripted keys and frame capture; timings from frames.tsv, exit statuses
// and messages.
#include <algorithm>
#include <fstream>
#include <tuple>
#include <sstream>

#include "test_display_support.h"
#include "test_movies_writer.h"
#include "test_support.h"

namespace {

using vt::fs::path;

struct Played {
    vt::RunResult r;
    std::vector<double> t;  // capture times, ms
    std::vector<std::string> files;
};

// Plays in `dir` with the given program arguments and scripted input.
Played play(const vt::TempDir& dir, std::vector<std::string> args, const std::string& input = "",
            std::vector<std::string> host = {}) {
    std::vector<std::string> a = {"--headless", "--capture", (dir / "cap").string(), "--time-limit", "600"};
    if (!input.empty()) {
        dir.write("input.txt", input);
        a.push_back("--input");
        a.push_back((dir / "input.txt").string());
    }
    a.insert(a.end(), host.begin(), host.end());
    a.insert(a.end(), args.begin(), args.end());
    Played p{vt::run_binary(a, dir.path), {}, {}};
    std::ifstream tsv(dir / "cap" / "frames.tsv");
    std::string line;
    std::getline(tsv, line);
    while (std::getline(tsv, line)) {
        std::istringstream ss(line);
        int n;
        double ms;
        int w, h;
        std::string mode, file;
        ss >> n >> ms >> w >> h >> mode >> file;
        p.t.push_back(ms);
        p.files.push_back(file);
    }
    return p;
}

// Capture times of the movie's own frames: those after the last picture that
// the mode set and the first palette load wrote (the first `skip` pictures).
std::vector<double> frame_times(const Played& p, size_t frames_seen) {
    if (p.t.size() < frames_seen) return {};
    return std::vector<double>(p.t.end() - long(frames_seen), p.t.end());
}

constexpr double kRefresh70 = 1000.0 / 70;

}  // namespace

// ---- refusals and errors ------------------------------------------------------

struct BadCase {
    const char* name;
    const char* file;     // name the movie is written under
    std::string data;
    int status;
    const char* message;  // %s stands for the path
};

static std::string truncate(std::string s, size_t n) { return s.substr(0, n); }
static std::string patch16(std::string s, size_t at, uint16_t v) {
    s[at] = char(v & 0xFF);
    s[at + 1] = char(v >> 8);
    return s;
}

TEST(MovieErrors, EachRefusalEndsWithItsStatusAndMessage) {
    std::string fli = vt::write_movie(vt::simple_movie(false, 3));
    std::string flc = vt::write_movie(vt::simple_movie(true, 3, 320, 200, 50));
    size_t f1 = 128 + vt::rd32_of(fli, 128);     // FLI frame 2
    size_t c1 = 128 + vt::rd32_of(flc, 128);     // FLC frame 2
    std::vector<BadCase> cases = {
        {"FLI short header", "m.fli", truncate(fli, 100), 20, "Unexpected End of File: %s\n"},
        {"FLI header without a frame", "m.fli", truncate(fli, 128 + 8), 20, "Unexpected End of File: %s\n"},
        {"FLI frame cut short", "m.fli", truncate(fli, f1 - 100), 20, "Unexpected End of File: %s\n"},
        {"FLC short header", "m.flc", truncate(flc, 127), 23, "Unexpected End of File: %s\n"},
        {"FLI wrong magic", "m.fli", patch16(fli, 4, 0xAF13), 21, "Not a supported FLI format: %s\n"},
        {"FLI 640 x 480", "m.fli", patch16(patch16(fli, 8, 640), 10, 480), 21, "Not a supported FLI format: %s\n"},
        // FLC data under an .fli name goes to the FLC player and its checks.
        {"FLC named .fli without frames", "m.fli", patch16(flc, 6, 0), 24, "Not a supported FLC format\n"},
        {"FLC wrong magic", "m.flc", patch16(flc, 4, 0xAF11), 24, "Not a supported FLC format\n"},
        {"FLC without frames", "m.flc", patch16(flc, 6, 0), 24, "Not a supported FLC format\n"},
        {"FLI frame magic", "m.fli", patch16(fli, f1 + 4, 0xF5FA), 22, "Bad or Corrupted File: %s\n"},
        {"FLC frame magic", "m.flc", patch16(flc, c1 + 4, 0xF5FA), 25, "Bad or Corrupted File: %s\n"},
        // Chunk type 4 (256-level palette) is an FLC chunk only.
        {"FLI refused chunk", "m.fli", patch16(fli, 128 + 16 + 4, 4), 22, "Bad or Corrupted File: %s\n"},
        {"FLC unknown chunk", "m.flc", patch16(flc, 128 + 16 + 4, 99), 25, "Bad or Corrupted File: %s\n"},
        // A chunk of size 0 would be dispatched again and again.
        {"FLC chunk size 0", "m.flc", patch16(patch16(flc, 128 + 16, 0), 128 + 18, 0), 25,
         "Bad or Corrupted File: %s\n"},
        {"FLI chunk size 0", "m.fli", patch16(patch16(fli, 128 + 16, 0), 128 + 18, 0), 22,
         "Bad or Corrupted File: %s\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        vt::TempDir d;
        d.write(c.file, c.data);
        auto p = play(d, {c.file, "L1"});
        EXPECT_EQ(p.r.status, c.status);
        char msg[256];
        snprintf(msg, sizeof msg, c.message, c.file);
        EXPECT_NE(p.r.err.find(msg), std::string::npos) << p.r.err;
    }
}

TEST(MovieErrors, CorpusFilesRefusedWithTheirStatus) {
    CORPUS_OR_FAIL(corpus);
    struct C {
        const char* src;
        const char* as;
        int status;
        const char* message;
    } cases[] = {
        {"flc/specular.flc", "specular.flc", 24, "Not a supported FLC format\n"},
        {"flc/specular.flc", "specular.fli", 24, "Not a supported FLC format\n"},
        {"fli/malev2.fli", "malev2.fli", 22, "Bad or Corrupted File: malev2.fli\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.src);
        vt::TempDir d;
        vt::fs::copy_file(corpus / c.src, d / c.as);
        auto p = play(d, {c.as, "L1"});
        EXPECT_EQ(p.r.status, c.status);
        EXPECT_EQ(p.r.err, c.message);
    }
}

// FLC data named .fli is played by the FLC player, with its defaults: the
// same bytes under either name show the same pictures at the same times.
TEST(MovieErrors, FlcDataUnderAnFliNamePlaysAsFlc) {
    std::string flc = vt::write_movie(vt::simple_movie(true, 3, 320, 200, 50));
    struct C {
        std::vector<std::string> params;
        const char* mode;
    } cases[] = {{{}, "4101"}, {{"X320", "Y200"}, "13"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::vector<Played> runs;
        std::vector<std::string> tsv;
        std::vector<vt::Png> last(2);
        for (const char* name : {"m.fli", "m.flc"}) {
            vt::TempDir d;
            d.write(name, flc);
            std::vector<std::string> args = {name, "L1", "K"};
            args.insert(args.end(), c.params.begin(), c.params.end());
            runs.push_back(play(d, args));
            EXPECT_EQ(runs.back().r.status, 0) << name << ": " << runs.back().r.out;
            std::ifstream in(d / "cap" / "frames.tsv");
            std::stringstream ss;
            ss << in.rdbuf();
            tsv.push_back(ss.str());
            auto fr = vt::read_frames(d / "cap");
            ASSERT_FALSE(fr.empty());
            EXPECT_EQ(fr.back().mode, c.mode);
            ASSERT_TRUE(vt::read_png(d / "cap" / fr.back().file, last[tsv.size() - 1]));
        }
        EXPECT_EQ(tsv[0], tsv[1]);
        EXPECT_EQ(last[0].pix, last[1].pix);
        EXPECT_EQ(last[0].rgb, last[1].rgb);
        EXPECT_GE(runs[0].t.size(), 3u);
    }
}

// ---- timing on the virtual clock ----------------------------------------------

TEST(MovieTiming, FliFramesFollowTheSpeedInSeventieths) {
    vt::TempDir d;
    d.write("m.fli", vt::write_movie(vt::simple_movie(false, 6, 320, 200, 7)));
    auto p = play(d, {"m.fli", "L1", "K"});
    ASSERT_EQ(p.r.status, 0) << p.r.out;
    auto t = frame_times(p, 6);
    ASSERT_EQ(t.size(), 6u);
    for (size_t i = 1; i < t.size(); i++) EXPECT_NEAR(t[i] - t[i - 1], 7 * 1000.0 / 70, kRefresh70 + 0.1);
}

// S.7 on frames of 10/70 s gives 7/70 s: seven retraces apart, exactly.
TEST(MovieTiming, FliSpeedFactorGivesTheTenthsTyped) {
    vt::TempDir d;
    d.write("m.fli", vt::write_movie(vt::simple_movie(false, 6, 320, 200, 10)));
    auto p = play(d, {"m.fli", "L1", "K", "S.7"});
    ASSERT_EQ(p.r.status, 0) << p.r.out;
    auto t = frame_times(p, 6);
    ASSERT_EQ(t.size(), 6u);
    // (Frame 1 waits for its palette's retrace first, so it shows late.)
    for (size_t i = 2; i < t.size(); i++) EXPECT_NEAR(t[i] - t[i - 1], 7 * kRefresh70, 0.002) << i;
}

TEST(MovieTiming, FlcFramesFollowTheSpeedInMillisecondsScaledByS) {
    for (const char* s : {"S1", "S2", "S.5"}) {
        SCOPED_TRACE(s);
        double scale = s[1] == '.' ? 0.5 : (s[1] - '0');
        vt::TempDir d;
        d.write("m.flc", vt::write_movie(vt::simple_movie(true, 6, 320, 200, 120)));
        auto p = play(d, {"m.flc", "L1", "K", "X320", "Y200", s});
        ASSERT_EQ(p.r.status, 0) << p.r.out;
        auto t = frame_times(p, 6);
        ASSERT_EQ(t.size(), 6u);
        for (size_t i = 1; i < t.size(); i++) EXPECT_NEAR(t[i] - t[i - 1], 120 * scale, kRefresh70 + 0.1);
    }
}

// A delay times S beyond 32 bits is stored as the FPU's indefinite value,
// whose low 16 bits are 0: the frames follow as fast as they decode (one
// refresh apart), and nothing is undefined on the way.
TEST(MovieTiming, FlcDelayBeyond32BitsPlaysWithoutWaiting) {
    struct Case {
        int32_t speed;
        const char* s;
    };
    for (Case c : {Case{0x7FFFFFFF, "S1"}, Case{3000000, "S999"}}) {
        SCOPED_TRACE(c.s);
        vt::TempDir d;
        d.write("m.flc", vt::write_movie(vt::simple_movie(true, 6, 320, 200, c.speed)));
        auto p = play(d, {"m.flc", "L1", "K", "X320", "Y200", c.s});
        ASSERT_EQ(p.r.status, 0) << p.r.out;
        auto t = frame_times(p, 6);
        ASSERT_EQ(t.size(), 6u);
        for (size_t i = 1; i < t.size(); i++) EXPECT_LE(t[i] - t[i - 1], kRefresh70 + 0.1) << i;
    }
}

TEST(MovieTiming, FirstFlcFrameAtOnceAndFarDueTimesNotWaitedFor) {
    // A 3-second delay lies beyond 2.15 s: the next frame is not waited for.
    vt::TempDir d;
    d.write("slow.flc", vt::write_movie(vt::simple_movie(true, 3, 320, 200, 3000)));
    d.write("ok.flc", vt::write_movie(vt::simple_movie(true, 3, 320, 200, 2000)));
    auto slow = play(d, {"slow.flc", "L1", "K", "X320", "Y200"});
    ASSERT_EQ(slow.r.status, 0);
    auto t = frame_times(slow, 3);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_LT(t[2] - t[0], 3 * kRefresh70);
    vt::TempDir d2;
    d2.write("ok.flc", vt::write_movie(vt::simple_movie(true, 3, 320, 200, 2000)));
    auto ok = play(d2, {"ok.flc", "L1", "K", "X320", "Y200"});
    auto t2 = frame_times(ok, 3);
    ASSERT_EQ(t2.size(), 3u);
    EXPECT_NEAR(t2[1] - t2[0], 2000, kRefresh70 + 0.1);
    // The first frame follows the mode set without a wait.
    EXPECT_LT(t2[0], 300);
}

// ---- passes, holds and fades ---------------------------------------------------

// Frame pictures are told apart by the band each one draws: the capture's file
// names are enough to count, the times to measure the holds.
TEST(MoviePasses, LoopWithHeaderHoldAndPause) {
    vt::TempDir d;
    d.write("m.flc", vt::write_movie(vt::simple_movie(true, 3, 320, 200, 100)));
    auto p = play(d, {"m.flc", "L3", "H2", "P1", "K", "X320", "Y200"});
    ASSERT_EQ(p.r.status, 0) << p.r.out;
    // Three passes of three frames; the ring frame shows frame 1 again.
    auto t = frame_times(p, 9);
    ASSERT_EQ(t.size(), 9u);
    // Pass n: frame 1, a 2 s hold, frames 2 and 3, then (passes 1 and 2) a
    // 1 s pause before the ring frame starts the next pass.
    for (int pass = 0; pass < 3; pass++) {
        EXPECT_NEAR(t[3 * pass + 1] - t[3 * pass], 2000, 120) << "header hold, pass " << pass + 1;
        if (pass < 2) {
            EXPECT_NEAR(t[3 * pass + 3] - t[3 * pass + 2], 1000 + 100, 120) << "pause, pass " << pass + 1;
        }
    }
    // The third pass's pause is the deferred end: performed by main.
}

TEST(MoviePasses, RepeatHoldsOnlyOnce) {
    vt::TempDir d;
    d.write("m.flc", vt::write_movie(vt::simple_movie(true, 3, 320, 200, 100)));
    auto p = play(d, {"m.flc", "R3", "H2", "P1", "K", "X320", "Y200"});
    ASSERT_EQ(p.r.status, 0) << p.r.out;
    auto t = frame_times(p, 9);
    ASSERT_EQ(t.size(), 9u);
    EXPECT_NEAR(t[1] - t[0], 2000, 120);
    for (size_t i = 2; i < 9; i++) EXPECT_NEAR(t[i] - t[i - 1], 100, kRefresh70 + 0.1) << i;
}

TEST(MoviePasses, FadeOutBetweenPassesFadesBackIn) {
    vt::TempDir d;
    d.write("m.flc", vt::write_movie(vt::simple_movie(true, 3, 320, 200, 100)));
    auto p = play(d, {"m.flc", "L2", "O1", "K", "X320", "Y200"});
    ASSERT_EQ(p.r.status, 0) << p.r.out;
    // Follow the background colour (index 200, green level 55) through the
    // capture: full, a one-second fade to black between the passes, full
    // again for the second pass (a 0.01 s fade-in), and the deferred
    // fade-out of the last pass at the end.
    std::vector<int> green;
    for (auto& f : p.files) {
        vt::Png png;
        ASSERT_TRUE(vt::read_png(d / "cap" / f, png));
        uint8_t idx = png.pix.back();
        green.push_back(idx == 200 ? png.rgb[3 * idx + 1] : -1);
    }
    const int full = (55 << 2) | (55 >> 4);
    size_t first_dim = 0;
    while (first_dim < green.size() && green[first_dim] != full) first_dim++;
    while (first_dim < green.size() && green[first_dim] == full) first_dim++;
    ASSERT_LT(first_dim, green.size());
    size_t darkest = first_dim;
    while (darkest + 1 < green.size() && green[darkest + 1] <= green[darkest]) darkest++;
    EXPECT_EQ(green[darkest], 0);
    EXPECT_NEAR(p.t[darkest] - p.t[first_dim], 1000, 40);  // 70 steps, one a retrace
    bool visible_again = false;
    for (size_t i = darkest + 1; i < green.size(); i++) visible_again |= green[i] == full;
    EXPECT_TRUE(visible_again) << "the second pass stays black";
    EXPECT_LT(green.back(), full);  // the last pass fades out at the end
}

TEST(MoviePasses, SingleMovieLoopsUntilACommandButAWildcardPlaysOnce) {
    vt::TempDir d;
    d.write("m.flc", vt::write_movie(vt::simple_movie(true, 3, 320, 200, 100)));
    auto loops = play(d, {"m.flc", "X320", "Y200"}, "3.0 key Enter\n");
    EXPECT_EQ(loops.r.status, 0);
    EXPECT_GT(loops.t.size(), 25u);  // about 30 frames in 3 s
    EXPECT_GT(loops.t.back(), 2900);
    vt::TempDir d2;
    d2.write("m.flc", vt::write_movie(vt::simple_movie(true, 3, 320, 200, 100)));
    auto once = play(d2, {"m*.flc", "X320", "Y200"}, "3.0 key Enter\n");
    EXPECT_EQ(once.r.status, 0);
    EXPECT_LT(once.t.back(), 1000);
}

// A movie too big for the heap plays from disk (or from extended memory) one
// frame at a time. After the ring frame the second pass must go on from frame
// 2, read again from the file, exactly as a preloaded movie does.
TEST(MoviePasses, SecondPassIsTheSameInEveryMemoryLayout) {
    vt::MovieSpec m = vt::simple_movie(true, 5, 320, 200, 50);
    uint32_t seed = 12345;
    for (size_t k = 0; k < m.frames.size(); k++) {
        // Noise in most lines keeps every frame about 50 KB: 250 KB in all.
        for (size_t i = 0; i < m.frames[k].size() * 3 / 4; i++) {
            seed = seed * 1103515245u + 12345u;
            m.frames[k][i] = uint8_t(seed >> 16);
        }
    }
    const std::vector<std::pair<const char*, std::vector<std::string>>> layouts = {
        {"expanded memory", {}},
        {"conventional memory", {"--ems", "0"}},
        {"extended memory, frame by frame", {"--ems", "0", "--dos-memory", "200", "--xms", "16384"}},
        {"disk, frame by frame", {"--ems", "0", "--xms", "0", "--dos-memory", "200"}},
    };
    // The pictures each run showed, a repeat of the same picture counted once.
    auto pictures = [](const vt::TempDir& d, const Played& p) {
        std::vector<std::vector<uint8_t>> seen;
        for (auto& f : p.files) {
            vt::Png png;
            EXPECT_TRUE(vt::read_png(d / "cap" / f, png)) << f;
            if (seen.empty() || seen.back() != png.pix) seen.push_back(png.pix);
        }
        return seen;
    };
    std::vector<std::vector<uint8_t>> expected;
    for (auto& [name, host] : layouts) {
        SCOPED_TRACE(name);
        vt::TempDir d;
        d.write("m.flc", vt::write_movie(m));
        auto p = play(d, {"m.flc", "L2", "K", "X320", "Y200"}, "", host);
        ASSERT_EQ(p.r.status, 0) << p.r.out;
        auto seen = pictures(d, p);
        if (expected.empty()) {
            // Frames 1 to 5, the ring frame (frame 1 again), then 2 to 5.
            ASSERT_GE(seen.size(), 10u);
            std::vector<std::vector<uint8_t>> tail(seen.end() - 10, seen.end());
            // Compared whole, so a failure names the picture instead of printing it.
            for (int i = 0; i < 10; i++) EXPECT_TRUE(tail[size_t(i)] == m.frames[size_t(i % 5)]) << "picture " << i;
            expected = seen;
        } else {
            EXPECT_TRUE(seen == expected) << seen.size() << " pictures against " << expected.size();
        }
    }
}

// ---- keys ---------------------------------------------------------------------

TEST(MovieKeys, StopAdvanceResumeSkip) {
    vt::TempDir d;
    d.write("m.flc", vt::write_movie(vt::simple_movie(true, 20, 320, 200, 100)));
    d.write("n.flc", vt::write_movie(vt::simple_movie(true, 2, 320, 200, 100)));
    // Stop at about frame 3, three single steps, play on, then skip.
    auto p = play(d, {"?.flc", "K", "X320", "Y200"},
                  "0.25 key S\n1.0 key A\n2.0 key A\n3.0 key A\n4.0 key Enter\n4.45 key Enter\n");
    ASSERT_EQ(p.r.status, 0) << p.r.out;
    int in_stop = 0, after = 0;
    for (double t : p.t) {
        if (t > 0.35 * 1000 && t < 3.9 * 1000) in_stop++;
        if (t > 4.0 * 1000 && t < 4.45 * 1000) after++;
    }
    EXPECT_EQ(in_stop, 3);           // the three single steps
    EXPECT_GE(after, 3);             // playing again
    EXPECT_LE(after, 5);
}

TEST(MovieKeys, SpeedKeysStopAfterEightSteps) {
    // "+" ten times: 1/1.5^8 = 0.039 is the last step; "-" ten times: 25.6.
    for (auto [keys, expect, unit] : {std::tuple<char, double, int>{'+', 0.039, 100}, {'-', 25.63, 50}}) {
        SCOPED_TRACE(keys);
        vt::TempDir d;
        d.write("m.flc", vt::write_movie(vt::simple_movie(true, 12, 320, 200, unit)));
        std::string in = "0.01 text " + std::string(10, keys) + "\n";
        auto q = play(d, {"m.flc", "L1", "K", "X320", "Y200"}, in);
        ASSERT_EQ(q.r.status, 0);
        ASSERT_GE(q.t.size(), 6u);
        // Frame delay after the keys: the header's speed x Speed, truncated.
        double want = double(int(unit * expect));
        size_t n = q.t.size();
        EXPECT_NEAR(q.t[n - 1] - q.t[n - 2], std::max(want, kRefresh70), kRefresh70 + 0.1);
    }
}

TEST(MovieKeys, SnapshotKeysWhilePlayingDoNothing) {
    vt::TempDir d;
    d.write("m.flc", vt::write_movie(vt::simple_movie(true, 8, 320, 200, 100)));
    auto base = play(d, {"m.flc", "L1", "K", "X320", "Y200"});
    vt::TempDir d2;
    d2.write("m.flc", vt::write_movie(vt::simple_movie(true, 8, 320, 200, 100)));
    auto keyed = play(d2, {"m.flc", "L1", "K", "X320", "Y200"}, "0.15 key G\n0.25 key P\n0.35 key T\n");
    EXPECT_EQ(keyed.r.status, 0);
    EXPECT_EQ(keyed.t, base.t);
}

TEST(MovieKeys, BackspaceDuringHeaderHoldGoesBack) {
    vt::TempDir d;
    d.write("a.flc", vt::write_movie(vt::simple_movie(true, 3, 320, 200, 100)));
    d.write("b.flc", vt::write_movie(vt::simple_movie(true, 2, 320, 200, 100)));
    d.write("show.txt", "a.flc L1 X320 Y200\nb.flc L1 H X320 Y200\n");
    // b holds its first frame until a command; Backspace goes back to a, and
    // Esc during a's second showing quits.
    auto p = play(d, {"show.txt"}, "2.0 key Backspace\n2.15 key Esc\n");
    EXPECT_EQ(p.r.status, 0) << p.r.out;
    // a's frames are shown twice: before b and after the step back.
    ASSERT_FALSE(p.t.empty());
    EXPECT_GT(p.t.back(), 2000);
    EXPECT_LT(p.t.back(), 2400);
}

TEST(MovieKeys, EscDuringPreloadQuits) {
    vt::TempDir d;
    // 1500 small frames: loading polls the commands once a frame (a few
    // microseconds of clock each), so an Esc at 1 ms comes in the middle of
    // the load. The movie never reaches the screen and nothing is printed.
    auto m = vt::simple_movie(true, 1500, 64, 40, 100);
    d.write("big.flc", vt::write_movie(m));
    auto p = play(d, {"big.flc", "L1"}, "0.001 key Esc\n");
    EXPECT_EQ(p.r.status, 0);
    EXPECT_EQ(p.r.out, "");
    EXPECT_TRUE(p.t.empty());
    // The same movie without the key plays.
    vt::TempDir d2;
    d2.write("big.flc", vt::write_movie(m));
    auto q = play(d2, {"big.flc", "L1", "S.01"}, "");
    EXPECT_EQ(q.r.status, 0);
    EXPECT_FALSE(q.t.empty());
}

// ---- several movies: which was on the screen, and from when --------------------

namespace {

// A movie filled with colour c (each frame a little different), told apart in
// the capture by the colour at pixel 1000.
std::string solid_movie(bool flc, uint8_t c, int frames, int speed) {
    vt::MovieSpec m;
    m.flc = flc;
    m.speed = speed;
    std::array<uint8_t, 768> pal{};
    pal[3 * c] = 63;
    pal[3 * c + 1] = uint8_t(c & 63);
    m.palettes.push_back(pal);
    for (int k = 0; k < frames; k++) {
        std::vector<uint8_t> f(320 * 200, c);
        f[size_t(k)] = 0;
        m.frames.push_back(f);
    }
    return vt::write_movie(m);
}

struct Shown {
    std::string letters;         // movies seen, repeats collapsed
    std::vector<double> starts;  // time each was first seen, ms
};

Shown shown(const vt::TempDir& d, const Played& p) {
    Shown s;
    for (size_t i = 0; i < p.files.size(); i++) {
        vt::Png png;
        if (!vt::read_png(d / "cap" / p.files[i], png)) continue;
        uint8_t c = png.pix[1000];
        if (png.rgb[3 * c] == 0) continue;  // black: between movies
        char letter = char('A' + c / 10 - 1);
        if (s.letters.empty() || s.letters.back() != letter) {
            s.letters += letter;
            s.starts.push_back(p.t[i]);
        }
    }
    return s;
}

}  // namespace

// Commands pressed together at 0.5 s, while A plays (10 frames of 0.1 s
// each, the first shown at 129.285 ms). The FLI poll looks at the keyboard
// again after a command and takes a second command at once; the FLC poll
// leaves it, and B's preload takes it (a forward command means nothing
// there). Times are exact on the virtual clock: B's first frame is shown at
// the end of retrace 39.
TEST(MoviePoll, CommandsPressedTogether) {
    struct C {
        const char* name;
        bool flc;
        const char* input;
        const char* letters;
        const char* b_start;  // capture time of B's first picture
    } cases[] = {
        {"FLI one Enter", false, "0.5 key Enter\n", "ABC", "557.857"},
        {"FLI two Enters skip one file", false, "0.5 key Enter\n0.5 key Enter\n", "ABC", "557.857"},
        {"FLI Enter and right button skip one file", false, "0.5 key Enter\n0.5 mouse right\n", "ABC", "557.857"},
        {"FLI Enter and Esc quit", false, "0.5 key Enter\n0.5 key Esc\n", "A", nullptr},
        {"FLI Esc and Enter quit", false, "0.5 key Esc\n0.5 key Enter\n", "A", nullptr},
        {"FLC two Enters skip one file", true, "0.5 key Enter\n0.5 key Enter\n", "ABC", "557.857"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        vt::TempDir d;
        const char* ext = c.flc ? ".flc" : ".fli";
        int speed = c.flc ? 100 : 7;
        for (int i = 0; i < 3; i++)
            d.write(std::string(1, char('a' + i)) + ext, solid_movie(c.flc, uint8_t(10 * (i + 1)), 10, speed));
        auto p = play(d, {std::string("?") + ext, "X320", "Y200"}, c.input);
        EXPECT_EQ(p.r.status, 0) << p.r.out;
        auto s = shown(d, p);
        EXPECT_EQ(s.letters, c.letters);
        ASSERT_EQ(s.starts.size(), s.letters.size());
        EXPECT_NEAR(s.starts[0], 129.285, 0.0005);
        if (!c.b_start) {
            // Quit at the first poll after the keys: nothing more is shown.
            EXPECT_LT(p.t.back(), 500);
            continue;
        }
        ASSERT_EQ(s.starts.size(), 3u);
        EXPECT_NEAR(s.starts[1], std::stod(c.b_start), 0.0005);
        // B plays whole: its ten frames take about a second before C starts.
        EXPECT_NEAR(s.starts[2] - s.starts[1], 1000, 100);
    }
}

// Holds typed as numbers that a float stores as 1000.0 stay timed holds of
// 999 s; P without a number holds until a command. A (3 frames of 0.1 s,
// the last shown at 314.999 ms) pauses before B starts; B's first picture
// shows at the end of the retrace after the hold, exactly on the virtual
// clock.
TEST(MovieHolds, TypedHoldsNear1000AreTimed) {
    struct C {
        const char* pause;
        const char* input;
        int status;
        const char* b_start;  // capture time of B's first picture, ms
        const char* says = "";  // on stderr
    } cases[] = {
        {"P999.99997", "", 0, "999386.428"},
        {"P1000", "", 0, "999386.428"},
        {"P999.5", "", 0, "999886.428"},
        {"P", "1500 key Enter\n", 0, "1500114.999"},
        // A key still to come: still holding at the time limit.
        {"P", "2500 key Enter\n", 124, nullptr, "time limit of 2000 s reached"},
        // No key to come: the headless run ends the hold at once.
        {"P", "", 124, nullptr, "only a key could end this"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.pause) + " " + c.input);
        vt::TempDir d;
        d.write("a.fli", solid_movie(false, 10, 3, 7));
        d.write("b.fli", solid_movie(false, 20, 3, 7));
        d.write("show.txt", std::string("a L1 ") + c.pause + "\nb L1\n");
        auto p = play(d, {"show.txt"}, c.input, {"--time-limit", "2000"});
        EXPECT_EQ(p.r.status, c.status) << p.r.out;
        EXPECT_NE(p.r.err.find(c.says), std::string::npos) << p.r.err;
        auto s = shown(d, p);
        ASSERT_EQ(s.letters, c.b_start ? "AB" : "A");
        ASSERT_GE(p.t.size(), 3u);
        size_t a_last = c.b_start ? p.t.size() - 4 : p.t.size() - 1;  // B shows 3 pictures
        EXPECT_NEAR(p.t[a_last], 314.999, 0.0005);
        if (c.b_start) {
            EXPECT_NEAR(s.starts[1], std::stod(c.b_start), 0.0005);
        }
    }
}
