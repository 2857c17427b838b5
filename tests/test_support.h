// Shared helpers for the tests: a fresh machine per test, running the program
// in-process with its exit caught, and running the real binary headless.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/machine.h"
#include "anim/anim.h"
#include "anim/rux.h"
#include "base/base.h"
#include "base/display_state.h"
#include "base/playback.h"
#include "base/records.h"
#include "display/display.h"
#include "driver/driver.h"
#include "image/image.h"
#include "input/input.h"
#include "memory/memory.h"

namespace vt {

namespace fs = std::filesystem;

// A whole file as bytes; empty when it cannot be read.
std::string slurp(const fs::path& p);
// In a forked child: becomes the program with these arguments.
[[noreturn]] void exec_binary(const std::vector<std::string>& args);

// Resets the program's globals and installs a new machine.
struct Fixture {
    std::unique_ptr<host::Machine> m;
    explicit Fixture(host::Config cfg = headless()) { reset(cfg); }
    ~Fixture() { host::set_machine(nullptr); }
    static host::Config headless() {
        host::Config c;
        c.headless = true;
        return c;
    }
    void reset(host::Config cfg) {
        host::set_machine(nullptr);
        m.reset();
        m = std::make_unique<host::Machine>(cfg);
        host::set_machine(m.get());
        reset_driver_state();
        reset_command_state();
        reset_display_state();
        reset_rux_state();
        reset_memory_state();
        reset_params_state();
        reset_script_state();
    }
};

// A headless machine with the given memory drivers and conventional memory.
inline host::Config memory_config(long ems_kb, long xms_kb, long dos_kb) {
    host::Config c = Fixture::headless();
    c.ems_kb = ems_kb;
    c.xms_kb = xms_kb;
    c.dos_memory_kb = dos_kb;
    return c;
}

// Runs f; returns the exit status it ended with, or -1 when it returned.
inline int exit_status_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const host::ProgramExit& e) {
        return e.code;
    }
    return -1;
}

// Captures stdout while f runs.
inline std::string stdout_of(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Captures stderr (the program's messages) while f runs.
inline std::string stderr_of(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

// A temporary directory, removed at the end.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/vimbrel-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path operator/(const std::string& s) const { return path / s; }
    void write(const std::string& name, const std::string& data) const;
};

// Changes the working directory for the lifetime of the object.
struct ChDir {
    fs::path old;
    explicit ChDir(const fs::path& p) : old(fs::current_path()) { fs::current_path(p); }
    ~ChDir() { fs::current_path(old); }
};

struct RunResult {
    int status;
    std::string out;
    std::string err;
};
// Runs the real binary with the given arguments (host options included).
RunResult run_binary(const std::vector<std::string>& args, const fs::path& cwd = {});
// Starts the real binary without waiting, its output going to `out` and
// `err`; with `display` set it runs there (DISPLAY); `env` is set in its
// environment. Returns its pid.
pid_t spawn_binary(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& out,
                   const fs::path& err, const std::string& display = {},
                   const std::vector<std::pair<std::string, std::string>>& env = {});

// The shared corpus: $VIMBREL_CORPUS when set, else ../shared/corpus beside
// the project; an empty path when it is not there. Tests that need it fail
// then (CORPUS_OR_FAIL), they do not skip.
fs::path corpus_dir();
#define CORPUS_OR_FAIL(var)                                                                       \
    auto var = vt::corpus_dir();                                                                  \
    ASSERT_FALSE(var.empty()) << "the shared corpus is missing: put it at ../shared/corpus beside " \
                                 "the project or set VIMBREL_CORPUS"


// ---- a real display for the window tests ----------------------------------

// An Xvfb server of its own (1024 x 768, 24 bits) on a free display number;
// ok() is false when none could be started.
struct Xvfb {
    pid_t pid = -1;
    int display = -1;
    // `options` go on Xvfb's command line (e.g. -extension MIT-SHM).
    explicit Xvfb(const std::vector<std::string>& options = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    bool ok() const { return display >= 0; }
    std::string name() const { return ":" + std::to_string(display); }
};

// Runs a shell command; its exit status, or -1 when it did not exit.
int sh(const std::string& cmd);

// A binary PPM (what `import ... ppm:FILE` writes).
struct Ppm {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * w + x) * 3]; }
};
bool read_ppm(const fs::path& p, Ppm& out);

// Waits until `done()` holds, looking every 50 ms; false when it still does
// not after `seconds`. The time-outs of these waits only catch hangs: they
// are generous, and no test measures anything with them.
bool wait_until(const std::function<bool()>& done, int seconds);

// Waits for a child with a time limit: its exit status (128 + signal when
// killed), or -1 on time-out, after which the child is killed.
int wait_child(pid_t pid, int seconds);

bool wait_for_file(const fs::path& p, int seconds);

// Starts the binary with a pty as its terminal; `fd` is the master side.
pid_t spawn_on_pty(const std::vector<std::string>& args, int& fd);

// Reads what a terminal (the master side of a pty) shows into `seen` until
// `what` is in it, the other side closes, or `ms` pass; whether it came.
bool read_pty_until(int fd, std::string& seen, const std::string& what, int ms);

// The window a player shows now: the last X11 id its front end logged to
// `log` (VIMBREL_WINDOW_IDS); 0 before it logged any.
unsigned long logged_window(const fs::path& log);
// The ids of the visible windows of players on `display` (xdotool): titled
// "Vimbrel", or "NAME - Vimbrel" once a file shows.
std::vector<unsigned long> vimbrel_windows(const std::string& display);
// The logged window when it is on the screen, else 0.
unsigned long visible_logged_window(const std::string& display, const fs::path& log);

}  // namespace vt
