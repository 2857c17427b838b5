// Headless runs on the virtual clock end once only a key could end them and
// the scripted input has none left, instead of looping for the virtual hour;
// and they start without loading any window library.
#include "test_display_support.h"
#include "test_movies_writer.h"

namespace {

struct EndCase {
    const char* name;
    std::vector<std::string> args;  // after the host options
    const char* input;              // --input script, or nullptr
    int status;
    int frames;                     // movie frames seen; -1: at least one
};

// Before the movie's first frame the monitor shows the mode's black screen,
// then black under the movie's palette (loaded in a retrace, before the
// frame's pixels are drawn).
constexpr int kLeadIn = 2;

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

struct HeadlessEnd : ::testing::TestWithParam<EndCase> {};

TEST_P(HeadlessEnd, EndsWhenOnlyAKeyCouldEndIt) {
    const EndCase& c = GetParam();
    vt::TempDir d;
    d.write("MOVIE.FLI", vt::write_movie(vt::simple_movie(false, 4)));
    d.write("FOREVER.TXT", "MOVIE.FLI\nLOOP\n");
    std::vector<std::string> args = {"--headless", "--capture", (d / "cap").string()};
    if (c.input) {
        d.write("in.txt", c.input);
        args.insert(args.end(), {"--input", (d / "in.txt").string()});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = vt::run_binary(args, d.path);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 124) {
        EXPECT_NE(r.err.find("only a key could end this"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("L1 plays a movie once"), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err, "");
    }
    auto frames = vt::read_frames(d / "cap");
    if (c.frames >= 0) {
        ASSERT_EQ(int(frames.size()), kLeadIn + c.frames);
        // The last picture is the movie's frame c.frames: its band of
        // colour c.frames (each band 40 rows) at the left edge.
        vt::Png last;
        ASSERT_TRUE(vt::read_png(d / "cap" / frames.back().file, last));
        EXPECT_EQ(last.pix[size_t(c.frames - 1) * 40 * last.w], c.frames);
    } else {
        EXPECT_FALSE(frames.empty());
    }
    // Never anywhere near the virtual hour.
    if (!frames.empty()) {
        EXPECT_LT(std::stod(frames.back().time_ms), 10000.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, HeadlessEnd,
    ::testing::Values(
        // One pass of a movie that would loop until a key: its four frames,
        // the last one shown as the monitor would go on showing it.
        EndCase{"LoopingMovie", {"MOVIE.FLI"}, nullptr, 124, 4},
        // Played once, the last frame is drawn and the mode left before the
        // next display period: the monitor never shows it.
        EndCase{"PlayedOnce", {"MOVIE.FLI", "L1"}, nullptr, 0, 3},
        EndCase{"HoldUntilKey", {"MOVIE.FLI", "L1", "H"}, nullptr, 124, 1},
        EndCase{"ScriptLoopingForEver", {"FOREVER.TXT"}, nullptr, 124, 4},
        // Keys still to come keep it going; Enter then ends it as usual.
        EndCase{"KeyStillToCome", {"MOVIE.FLI"}, "3.0 key Enter\n", 0, -1},
        // A stopped movie waits for its next key.
        EndCase{"StoppedMovie", {"MOVIE.FLI"}, "0.1 key S\n", 124, -1},
        // A key already waiting in the buffer ends the hold itself.
        EndCase{"KeyAlreadyPressed", {"MOVIE.FLI", "L1", "H"}, "0.0 key Enter\n", 0, 3}),
    [](const auto& i) { return std::string(i.param.name); });

// The one pass really is played out: the last picture comes a full pass
// after the first, not at the first frame.
TEST(HeadlessEnd, AKeyScriptThatRunsOutEndsAtTheNextPass) {
    vt::TempDir d;
    d.write("MOVIE.FLI", vt::write_movie(vt::simple_movie(false, 4)));
    d.write("in.txt", "2.0 key +\n");
    auto r = vt::run_binary({"--headless", "--input", (d / "in.txt").string(), "--capture",
                             (d / "cap").string(), "MOVIE.FLI"},
                            d.path);
    EXPECT_EQ(r.status, 124);
    auto frames = vt::read_frames(d / "cap");
    ASSERT_FALSE(frames.empty());
    double last = std::stod(frames.back().time_ms);
    EXPECT_GT(last, 2000.0);
    EXPECT_LT(last, 3000.0);
}

}  // namespace

namespace {

// A headless run loads no window libraries: SDL and what it pulls in are
// loaded only when a window opens (the window tests open one).
TEST(Startup, HeadlessLoadsNoWindowLibraries) {
    vt::TempDir d;
    d.write("MOVIE.FLI", vt::write_movie(vt::simple_movie(false, 2)));
    std::string cmd = "cd '" + d.path.string() + "' && LD_DEBUG=files " + VIMBREL_BIN +
                      " --headless MOVIE.FLI L1 >/dev/null 2>loaded";
    ASSERT_EQ(vt::sh(cmd), 0);
    std::ifstream in(d / "loaded");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string loaded = ss.str();
    ASSERT_NE(loaded.find("libpng"), std::string::npos) << "LD_DEBUG said nothing:\n" << loaded;
    for (const char* lib : {"libSDL2", "libX11", "libvimbrel-window", "libdbus", "libGL"})
        EXPECT_EQ(loaded.find(lib), std::string::npos) << lib << " loaded";
}

}  // namespace

namespace {

// The window module is looked for beside the binary; without it a window
// run says what is missing, and a headless run does not care.
TEST(Startup, WithoutTheWindowModule) {
    vt::TempDir d;
    d.write("MOVIE.FLI", vt::write_movie(vt::simple_movie(false, 2)));
    vt::fs::copy_file(VIMBREL_BIN, d / "vimbrel");
    vt::fs::permissions(d / "vimbrel", vt::fs::perms::owner_all);
    std::string run = "cd '" + d.path.string() + "' && ./vimbrel ";
    EXPECT_EQ(vt::sh(run + "--headless MOVIE.FLI L1 >/dev/null 2>&1"), 0);
    // The module is loaded before any display is opened.
    EXPECT_EQ(vt::sh("cd '" + d.path.string() + "' && DISPLAY=:987 ./vimbrel MOVIE.FLI L1 >/dev/null 2>err </dev/null"), 2);
    std::ifstream in(d / "err");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("vimbrel: cannot open a window:"), std::string::npos) << ss.str();
    EXPECT_NE(ss.str().find("libvimbrel-window.so"), std::string::npos) << ss.str();
}

}  // namespace
