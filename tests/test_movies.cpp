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
        {"FLI wrong magic", "m.fli", patch16(fli, 4, 0xAF12), 21, "Not a supported FLI format\n"},
        {"FLI 640 x 480", "m.fli", patch16(patch16(fli, 8, 640), 10, 480), 21, "Not a supported FLI format\n"},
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
        EXPECT_NE(p.r.out.find(msg), std::string::npos) << p.r.out;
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
        {"flc/hopper.fli", "hopper.fli", 21, "Not a supported FLI format\n"},
        {"flc/num3.fli", "num3.fli", 21, "Not a supported FLI format\n"},
        {"fli/malev2.fli", "malev2.fli", 22, "Bad or Corrupted File: malev2.fli\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.src);
        vt::TempDir d;
        vt::fs::copy_file(corpus / c.src, d / c.as);
        auto p = play(d, {c.as, "L1"});
        EXPECT_EQ(p.r.status, c.status);
        EXPECT_EQ(p.r.out, c.message);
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
