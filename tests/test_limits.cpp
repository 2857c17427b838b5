// Resource limits and signals end a run with a message and a status, and
// leave nothing half-written: a file-size limit at start and while
// capturing, running out of memory, SIGTERM and SIGHUP as Ctrl-C, and a
// script going round for ever with no key left to come.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <random>
#include <set>

#include "test_display_support.h"
#include "test_movies_writer.h"

namespace {

namespace fs = vt::fs;
using vt::slurp;

// Pictures that do not compress: each some 64 KB of PNG.
std::string noisy_movie(int frames) {
    vt::MovieSpec m = vt::simple_movie(true, frames, 320, 200, 70);
    std::mt19937 rng(11);
    for (auto& f : m.frames)
        for (auto& px : f) px = uint8_t(rng());
    return vt::write_movie(m);
}

// Runs the binary in `cwd` under a file-size limit of `bytes`, with SIGXFSZ
// as a shell leaves it (its default kills the process). Its output goes
// through pipes, which the limit does not cut.
vt::RunResult run_with_fsize(const std::vector<std::string>& args, const fs::path& cwd, long bytes) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return {-1, "", ""};
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_DFL);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        rlimit r{rlim_t(bytes), rlim_t(bytes)};
        if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(126);
        vt::exec_binary(args);
    }
    close(out[1]);
    close(err[1]);
    auto drain = [](int fd) {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
        close(fd);
        return s;
    };
    std::string e = drain(err[0]), o = drain(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), o, e};
}

// Every picture in the folder is listed in frames.tsv, whole, and the other
// way round.
void expect_capture_whole(const fs::path& cap) {
    std::set<std::string> listed, present;
    for (auto& f : vt::read_frames(cap)) {
        listed.insert(f.file);
        vt::Png p;
        EXPECT_TRUE(vt::read_png(cap / f.file, p)) << f.file;
    }
    for (auto& e : fs::directory_iterator(cap))
        if (e.path().extension() == ".png") present.insert(e.path().filename().string());
    EXPECT_EQ(listed, present);
    std::string tsv = slurp(cap / "frames.tsv");
    EXPECT_TRUE(!tsv.empty() && tsv.back() == '\n') << "a cut-off line in frames.tsv";
}

struct FsizeCase {
    const char* name;
    long bytes;
    std::vector<std::string> options;  // host options before --capture cap
    int status;
    const char* says;
    bool capture_left;  // a capture folder (whole) is left
};

void PrintTo(const FsizeCase& c, std::ostream* os) { *os << c.name; }

struct FileSizeLimit : testing::TestWithParam<FsizeCase> {};

TEST_P(FileSizeLimit, EndsWithAMessageAndNothingHalfWritten) {
    const FsizeCase& c = GetParam();
    vt::TempDir d;
    d.write("NOISE.FLC", noisy_movie(8));
    std::vector<std::string> args = {"--headless"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"--capture", "cap", "NOISE.FLC", "L1"});
    auto r = run_with_fsize(args, d.path, c.bytes);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fs::exists(d / "cap"), c.capture_left);
    if (c.capture_left) expect_capture_whole(d / "cap");
    // The movie is as it was, and nothing else was written beside it.
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(d.path)) names.insert(e.path().filename().string());
    names.erase("cap");
    EXPECT_EQ(names, std::set<std::string>{"NOISE.FLC"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileSizeLimit,
    testing::Values(
        // The 32 MB of expanded memory are no file: the limit leaves them be.
        FsizeCase{"AtStartExpandedMemoryIsNoFile", 1 << 20, {"--time-limit", "0.01"}, 124, "time limit", true},
        FsizeCase{"AtStartSmallerExpandedMemoryFits", 1 << 20, {"--ems", "512", "--time-limit", "0.01"}, 124,
                  "time limit", true},
        // frames.tsv cannot even take its header.
        FsizeCase{"AtStartCaptureList", 20, {"--ems", "0"}, 2, "vimbrel: cannot write cap/frames.tsv: File too large\n",
                  false},
        // As on a full disk: the picture being written goes.
        FsizeCase{"DuringTheCapture", 40000, {"--ems", "0"}, 74, "vimbrel: cannot write cap/", true}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- out of memory -----------------------------------------------------------------------------

// However deep in the host an allocation fails, the run ends with a message
// and a status rather than an abort.
TEST(OutOfMemory, EndsTheRunWithAMessage) {
    vt::Fixture fx;
    int status = 0;
    std::string err = vt::stderr_of([&] {
        status = host::run_program([]() -> int { throw std::bad_alloc(); });
    });
    EXPECT_EQ(status, host::kOutOfMemory);
    EXPECT_EQ(err, "vimbrel: out of memory; the run cannot go on\n");
    // Exits of the program go through as before.
    EXPECT_EQ(host::run_program([]() -> int { throw host::ProgramExit{13}; }), 13);
    EXPECT_EQ(host::run_program([] { return 0; }), 0);
}

// ---- signals -----------------------------------------------------------------------------------

struct SignalCase {
    const char* name;
    int sig;
    int status;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

struct Signals : testing::TestWithParam<SignalCase> {};

// A help page waits for its key with echo off; the signal ends the program
// and gives the terminal its echo back.
TEST_P(Signals, RestoreTheTerminalOnAHelpPage) {
    int fd;
    pid_t pid = vt::spawn_on_pty({}, fd);
    ASSERT_GE(pid, 0);
    std::string seen;
    ASSERT_TRUE(vt::read_pty_until(fd, seen, "(PRESS ANY KEY TO CONTINUE)", 120000)) << seen;
    // The page turns off echo once it waits.
    termios t{};
    ASSERT_TRUE(vt::wait_until([&] { return tcgetattr(fd, &t) == 0 && !(t.c_lflag & ECHO); }, 120))
        << "echo still on";
    kill(pid, GetParam().sig);
    EXPECT_EQ(vt::wait_child(pid, 30), GetParam().status);
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO);
    EXPECT_TRUE(t.c_lflag & ICANON);
    close(fd);
}

// A headless capture stopped by the signal: every picture it left is whole
// and listed.
TEST_P(Signals, LeaveAWholeCapture) {
    vt::TempDir d;
    d.write("NOISE.FLC", noisy_movie(4));
    // On the real clock the movie loops until the signal comes.
    pid_t pid = vt::spawn_binary({"--headless", "--realtime", "--ems", "0", "--capture", "cap", "NOISE.FLC"}, d.path,
                                 d / "out", d / "err");
    ASSERT_TRUE(vt::wait_for_file(d / "cap" / "000004.png", 60));
    kill(pid, GetParam().sig);
    EXPECT_EQ(vt::wait_child(pid, 60), GetParam().status) << slurp(d / "err");
    EXPECT_EQ(slurp(d / "err"), "");
    expect_capture_whole(d / "cap");
}

INSTANTIATE_TEST_SUITE_P(Cases, Signals,
                         testing::Values(SignalCase{"Interrupt", SIGINT, 130}, SignalCase{"Terminate", SIGTERM, 143},
                                         SignalCase{"HangUp", SIGHUP, 129}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- scripts going round for ever --------------------------------------------------------------

struct CycleCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* start;
    int movie_passes;  // times MOVIE.FLI was shown before the end
};

void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }

struct ScriptGoingRound : testing::TestWithParam<CycleCase> {};

// Headless with no input left, only a key could end these: they end at
// once, at the first step that goes round again, with 124.
TEST_P(ScriptGoingRound, EndsAtOnceWith124) {
    const CycleCase& c = GetParam();
    vt::TempDir d;
    d.write("MOVIE.FLI", vt::write_movie(vt::simple_movie(false, 3)));
    for (auto& [n, text] : c.files) d.write(n, text);
    auto r = vt::run_binary({"--headless", "--capture", "cap", c.start}, d.path);
    EXPECT_EQ(r.status, 124);
    const std::string at = "vimbrel: stopped at ";
    ASSERT_EQ(r.err.rfind(at, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("a script going round for ever"), std::string::npos) << r.err;
    double stopped = std::stod(r.err.substr(at.size()));
    // The movie's frames last 5/70 s; the lead-in is two frames of black.
    auto frames = vt::read_frames(d / "cap");
    if (c.movie_passes == 0) {
        EXPECT_LT(stopped, 0.1);
        EXPECT_TRUE(frames.empty());
    } else {
        EXPECT_LT(stopped, 0.5 * c.movie_passes + 0.5);
        EXPECT_GT(stopped, 0.1 * c.movie_passes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptGoingRound,
    testing::Values(CycleCase{"LinkPingPong", {{"A.TXT", "LINK B\n"}, {"B.TXT", "LINK A\n"}}, "A.TXT", 0},
                    CycleCase{"LinkSelf", {{"SELF.TXT", "# round and round\nLINK SELF\n"}}, "SELF", 0},
                    CycleCase{"LinkSelfSpelledOtherwise", {{"SELF.TXT", "LINK ./self.txt\n"}}, "SELF.TXT", 0},
                    CycleCase{"BareLoop", {{"SPIN.TXT", "LOOP\n"}}, "SPIN.TXT", 0},
                    CycleCase{"LinkChainShowingAMovie",
                              {{"A.TXT", "MOVIE.FLI\nLINK B\n"}, {"B.TXT", "LINK C\n"}, {"C.TXT", "LINK A\n"}},
                              "A.TXT", 1}),
    [](const auto& i) { return std::string(i.param.name); });

// A chain that ends is no cycle, and keys still to come keep a cycle going.
TEST(ScriptGoingRound, ChainsThatEndAndKeysToCome) {
    vt::TempDir d;
    d.write("MOVIE.FLI", vt::write_movie(vt::simple_movie(false, 3)));
    d.write("A.TXT", "MOVIE.FLI\nLINK B\n");
    d.write("B.TXT", "MOVIE.FLI\nLINK C\n");
    d.write("C.TXT", "MOVIE.FLI\n");
    auto r = vt::run_binary({"--headless", "A.TXT"}, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    d.write("C.TXT", "MOVIE.FLI\nLINK A\n");
    d.write("keys.txt", "2.0 key Esc\n");
    r = vt::run_binary({"--headless", "--input", "keys.txt", "--capture", "cap", "A.TXT"}, d.path);
    EXPECT_EQ(r.status, 0) << r.err;  // Esc is a normal end
    auto frames = vt::read_frames(d / "cap");
    ASSERT_FALSE(frames.empty());
    // Still going round at the Esc, 2 s into the program's clock: frames.tsv times
    // are the virtual clock of the headless run, not wall time.
    EXPECT_GT(std::stod(frames.back().time_ms), 1500.0);
}

}  // namespace
