// Scripts with real movies: the real binary, headless on the virtual clock;
// which movie was on the screen is read back from the capture.
#include <fstream>

#include "test_display_support.h"
#include "test_movies_writer.h"

namespace {

// A one-frame FLI filled with colour `c`, whose palette makes c visible.
std::string solid_movie(uint8_t c, int frames = 1) {
    vt::MovieSpec m;
    m.flc = false;
    m.speed = 7;  // 0.1 s
    std::array<uint8_t, 768> pal{};
    pal[3 * c] = 63;
    pal[3 * c + 1] = uint8_t(c & 63);
    m.palettes.push_back(pal);
    for (int k = 0; k < frames; k++) {
        std::vector<uint8_t> f(320 * 200, c);
        f[size_t(k)] = 0;  // every frame differs a little
        m.frames.push_back(f);
    }
    return vt::write_movie(m);
}

struct ScriptRun {
    vt::RunResult r;
    std::string shown;  // the movies seen, one letter each, repeats collapsed
};

ScriptRun run_script(const vt::TempDir& d, const std::string& spec, const std::string& input = "") {
    vt::fs::remove_all(d / "cap");  // a capture folder takes one run
    std::vector<std::string> a = {"--headless", "--capture", (d / "cap").string()};
    if (!input.empty()) {
        d.write("in.txt", input);
        a.push_back("--input");
        a.push_back((d / "in.txt").string());
    }
    a.push_back(spec);
    ScriptRun s{vt::run_binary(a, d.path), ""};
    for (auto& f : vt::read_frames(d / "cap")) {
        vt::Png p;
        if (!vt::read_png(d / "cap" / f.file, p)) continue;
        uint8_t c = p.pix[1000];
        if (p.rgb[3 * c] == 0) continue;  // black: between movies
        char letter = char('A' + c / 10 - 1);
        if (s.shown.empty() || s.shown.back() != letter) s.shown += letter;
    }
    return s;
}

struct ScriptE2E : ::testing::Test {
    vt::TempDir d;
    void SetUp() override {
        // Two frames each: a movie's last frame is drawn during a display
        // period and the next file clears it before the monitor shows it.
        d.write("A.FLI", solid_movie(10, 2));
        d.write("B.FLI", solid_movie(20, 2));
        d.write("C.FLI", solid_movie(30, 3));
    }
};

TEST_F(ScriptE2E, LoopShowsEarlierLinesAgainWithLfOrCrLf) {
    for (std::string eol : {"\n", "\r\n"}) {
        d.write("SHOW.TXT", "# a show\n" + std::string("A") + eol + "b.fli" + eol + "  " + eol + "C # last" + eol +
                                "LOOP 2");  // no line end after the last line
        auto s = run_script(d, "SHOW.TXT");
        EXPECT_EQ(s.r.status, 0) << s.r.out;
        EXPECT_EQ(s.shown, "ABCABC") << (eol.size() == 2 ? "CR LF" : "LF");
    }
}

TEST_F(ScriptE2E, LinkContinuesWithAnotherScript) {
    d.write("SHOW.TXT", "A\nlink next\nB\n");
    d.write("NEXT.TXT", "C\n");
    auto s = run_script(d, "show");
    EXPECT_EQ(s.r.status, 0) << s.r.out;
    EXPECT_EQ(s.shown, "AC");
}

// Backspace during the movie of line 3 goes back to line 1.
TEST_F(ScriptE2E, BackspaceDuringAMovieStepsBackTwoLines) {
    d.write("SHOW.TXT", "A\nB\nC H\n");
    // C holds its first frame until a command: step back, then quit at the
    // second hold.
    auto s = run_script(d, "SHOW.TXT", "1.5 key Backspace\n4.0 key Esc\n");
    EXPECT_EQ(s.r.status, 0) << s.r.out;
    EXPECT_EQ(s.shown, "ABCABC");
}

TEST_F(ScriptE2E, FatalErrorNamesTheScriptLine) {
    d.write("SHOW.TXT", "C\n\n# comment\nB Z9\n");
    auto s = run_script(d, "SHOW.TXT");
    EXPECT_EQ(s.r.status, 7);
    EXPECT_EQ(s.r.err, "SHOW.TXT at line 4 - Unknown file parameter: Z9\nEnter VIMBREL for help screen.\n");
    EXPECT_EQ(s.shown, "C");
}

TEST_F(ScriptE2E, EscBetweenLinesEndsTheShow) {
    d.write("SHOW.TXT", "A P2\nB\nC\n");
    // Esc during A's deferred pause, which B performs before it changes the
    // screen: B quits; nothing after A is shown.
    auto s = run_script(d, "SHOW.TXT", "1.0 key Esc\n");
    EXPECT_EQ(s.r.status, 0) << s.r.out;
    EXPECT_EQ(s.shown, "A");
}

}  // namespace
