// Shared helpers for the tests: a fresh machine per test, running the program
// in-process with its exit caught, and running the real binary headless.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/machine.h"
#include "player/vimbrel.h"

namespace vt {

namespace fs = std::filesystem;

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
        reset_memory_state();
        reset_params_state();
        reset_script_state();
    }
};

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

// The shared corpus, or an empty path when it is not beside the project.
fs::path corpus_dir();

}  // namespace vt
