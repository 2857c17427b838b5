// The real binary: help pages, host options, start-up refusals, and
// repeatability.
#include <algorithm>
#include <fstream>
#include <poll.h>
#include <csignal>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace {

// The pages as printed one after another, where no key is waited for: each
// prompt ends its line.
std::string all_pages() {
    std::string s;
    for (auto p : usage) s += s.empty() ? std::string(p) : "\n" + std::string(p);
    return s;
}

TEST(Cli, HelpPagesWithoutArguments) {
    auto r = vt::run_binary({"--headless"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, all_pages());
    // Fixed lines of the pages, as the users know them.
    for (const char* line : {
             "Usage: [Path]VIMBREL [Path]FILENAME.ext [Hn In Pn On K Ln Rn Xn Yn Sn]\n",
             "     affect on images\nIn   IN provides",
             "LINK f  Exits the current script file and starts executing script 'f'.\n\n(PRESS ANY KEY TO CONTINUE)",
             "0    Resets the backback to default.\n",
             "of the current movie with the frame number appended. If the name is too\n",
             "If you have enough memory, Vimbrel will load your movie into RAM for faster\n"
             "playback. Otherwise, it will play from disk.\n\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(r.out.back(), '\n');
}

// On a terminal the pages clear the screen and wait for a key before pages
// 2, 3 and 4, not after page 4.
TEST(Cli, HelpPagesWaitForKeysOnATerminal) {
    int fd;
    pid_t pid = vt::spawn_on_pty({"--headless"}, fd);
    ASSERT_GE(pid, 0);
    std::string seen;
    auto read_until = [&](const std::string& what, int ms) { return vt::read_pty_until(fd, seen, what, ms); };
    for (int page = 1; page <= 3; page++) {
        ASSERT_TRUE(read_until("(PRESS ANY KEY TO CONTINUE)", 5000)) << page;
        // Nothing of the next page before the key.
        EXPECT_FALSE(read_until(page == 1 ? "Ln   LOOP" : page == 2 ? "Control the playback" : "Microsoft", 300));
        seen.clear();
        ASSERT_EQ(write(fd, "x", 1), 1);
    }
    EXPECT_TRUE(read_until("England", 5000));
    EXPECT_NE(seen.find("\033[2J"), std::string::npos);  // the screen was cleared
    int st = 0;
    waitpid(pid, &st, 0);
    close(fd);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// The help pages are text: no display is needed, and none is asked for.
TEST(Cli, HelpPagesNeedNoDisplay) {
    std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    std::string wayland = getenv("WAYLAND_DISPLAY") ? getenv("WAYLAND_DISPLAY") : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    auto r = vt::run_binary({});
    auto movie = vt::run_binary({"movie.fli"});
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    if (!wayland.empty()) setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, all_pages());
    EXPECT_EQ(r.err, "");
    // A movie still needs one.
    EXPECT_EQ(movie.status, 2);
    EXPECT_NE(movie.err.find("--headless"), std::string::npos);
}

// Ctrl-C while a help page waits for its key ends the program at once.
TEST(Cli, CtrlCOnAHelpPageEndsTheProgram) {
    int fd;
    pid_t pid = vt::spawn_on_pty({}, fd);
    ASSERT_GE(pid, 0);
    std::string seen;
    ASSERT_TRUE(vt::read_pty_until(fd, seen, "(PRESS ANY KEY TO CONTINUE)", 120000)) << seen;
    ASSERT_EQ(write(fd, "\x03", 1), 1);  // the terminal's interrupt character
    int status = vt::wait_child(pid, 120);
    seen.clear();
    vt::read_pty_until(fd, seen, "(PRESS ANY KEY TO CONTINUE)", 200);
    close(fd);
    EXPECT_EQ(status, 130);
    EXPECT_EQ(seen.find("Ln   LOOP"), std::string::npos) << "the page turned instead";
}

// Host options after the file specification, and -h, get a hint instead of
// a file error.
TEST(Cli, MisplacedOptionsGetAHint) {
    vt::TempDir d;
    d.write("MOVIE.FLI", "x");
    struct Case {
        std::vector<std::string> args;
        const char* hint;
    } cases[] = {
        {{"MOVIE.FLI", "--headless"}, "host options such as --headless go before the file specification"},
        {{"--headless", "MOVIE.FLI", "L1", "--capture", "c"}, "such as --capture go before"},
        {{"-help"}, "run vimbrel alone for the help pages, or vimbrel -h"},
        {{"-HELP"}, "vimbrel -h for the host options"},
        {{"--headless", "-?"}, "-? is not an option"},
    };
    for (auto& c : cases) {
        auto r = vt::run_binary(c.args, d.path);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_NE(r.err.find(c.hint), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // After -- everything is the program's own: the usual parameter error.
    auto r = vt::run_binary({"--headless", "--", "MOVIE.FLI", "--x"}, d.path);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err.rfind("Unknown file parameter: ", 0), 0u) << r.err;
}

TEST(Cli, NoMouseDriverRefusesBeforeAnythingIsShown) {
    vt::TempDir d;
    d.write("A.FLI", "x");
    auto r = vt::run_binary({"--headless", "--no-mouse", "--capture", (d / "cap").string(), "A"}, d.path);
    EXPECT_EQ(r.status, 26);
    EXPECT_EQ(r.err, "Cannot initialize mouse\n");
    EXPECT_FALSE(std::filesystem::exists(d / "cap" / "000001.png"));
}

TEST(Cli, FatalStatusesReachTheExitCode) {
    vt::TempDir d;
    d.write("N.BMP", "x");
    auto r = vt::run_binary({"--headless", "missing", "H2"}, d.path);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "File not found: missing.*\n");
    r = vt::run_binary({"--headless", "n.bmp"}, d.path);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, "Unsupported file type: .bmp\nPlease enter a .RUX, .FLI, .TXT, .TGA, .GIF, .PCX, or .FLC file.\n");
}

TEST(Cli, HostOptionErrorsAreUsageErrors) {
    struct Case { std::vector<std::string> args; } cases[] = {
        {{"--bogus"}}, {{"--scale"}}, {{"--scale", "0"}}, {{"--vesa", "640x"}}, {{"--vesa", "10x10"}},
        {{"--window-granularity", "8"}}, {{"--ems", "-1"}}, {{"--dos-memory", "9999"}},
        {{"--headless", "--input", "/nonexistent/in.txt", "x"}},
    };
    for (auto& c : cases) {
        auto r = vt::run_binary(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_FALSE(r.err.empty()) << c.args[0];
        EXPECT_TRUE(r.out.empty()) << c.args[0];
    }
    EXPECT_EQ(vt::run_binary({"--help"}).status, 0);
    EXPECT_EQ(vt::run_binary({"--version"}).out, "vimbrel 3.0.1\n");
}

TEST(Cli, BadInputScriptsAreRefusedWithTheirLine) {
    vt::TempDir d;
    for (const char* bad : {"1.0 key NoSuchKey\n", "x key Enter\n", "1.0 dance\n", "-1 key Enter\n",
                            "1.0 mouse middle\n", "1.0\n"}) {
        d.write("in.txt", std::string("# ok\n0.5 key Enter\n") + bad);
        auto r = vt::run_binary({"--headless", "--input", (d / "in.txt").string(), "x"});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("line 3"), std::string::npos) << bad << r.err;
    }
}

TEST(Cli, ManyAndLongArgumentsNeverCrash) {
    vt::TempDir d;
    d.write("A.FLI", "x");
    std::vector<std::string> args = {"--headless", "A.FLI"};
    for (int i = 0; i < 200; i++) args.push_back("K");
    auto r = vt::run_binary(args, d.path);
    EXPECT_NE(r.status, 134);
    EXPECT_LT(r.status, 128);
    r = vt::run_binary({"--headless", std::string(5000, 'x')}, d.path);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, "File not found: " + std::string(79, 'x') + ".*\n");
}

TEST(Cli, SameRunGivesTheSameOutput) {
    vt::TempDir d;
    d.write("B.BMP", "x");
    auto a = vt::run_binary({"--headless", "*.*", "H2"}, d.path);
    auto b = vt::run_binary({"--headless", "*.*", "H2"}, d.path);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.err, b.err);
}

}  // namespace

namespace {

// Ctrl-C acts as Ctrl-Break: the display is restored and the run ends at
// once, whatever the program is doing.
TEST(Cli, CtrlCEndsTheRunAtOnce) {
    vt::TempDir d;
    d.write("SPIN.TXT", "LOOP\n");  // replays nothing, for ever
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(d.path.c_str()) != 0) _exit(127);
        if (!freopen("/dev/null", "w", stdout)) _exit(127);
        execl(VIMBREL_BIN, VIMBREL_BIN, "--headless", "--realtime", "SPIN", (char*)nullptr);
        _exit(127);
    }
    // Wait until the program has its Ctrl-C handler in place.
    auto catches_sigint = [pid] {
        std::ifstream st("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(st, line))
            if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
        return 0ull;
    };
    ASSERT_TRUE(vt::wait_until([&] { return catches_sigint() != 0; }, 120)) << "no SIGINT handler";
    kill(pid, SIGINT);
    // "At once", with room for a busy machine.
    EXPECT_EQ(vt::wait_child(pid, 120), 130);
}

TEST(Cli, TimeLimitEndsAVirtualRun) {
    vt::TempDir d;
    d.write("SPIN.TXT", "LOOP\n");
    auto r = vt::run_binary({"--headless", "--time-limit", "0.2", "SPIN"}, d.path);
    EXPECT_EQ(r.status, 124);
}

}  // namespace
