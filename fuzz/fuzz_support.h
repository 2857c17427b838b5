// What every fuzz target shares: a private folder to work in, and the program
// run in process on a fresh stand-in machine, its exit caught.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/machine.h"

namespace fz {

// Once per process: makes a work folder and sends the program's console
// output to /dev/null.
void init();
// The work folder made the current directory, for targets whose input names
// files relative to it. libFuzzer must then be given absolute paths.
void enter_work_folder();

// A file's path in the work folder.
std::string work_path(const std::string& name);
// Writes a file into the work folder; its path.
std::string put_file(const std::string& name, const uint8_t* data, size_t size);
std::string put_file(const std::string& name, const std::string& data);

// A headless machine on the virtual clock that ends a run after `limit`
// virtual seconds (a hold waiting for a key that never comes).
host::Config headless(double limit);

// The memory layouts a movie can be played from: EMS, conventional memory,
// XMS through a conventional buffer, one frame at a time, and two display
// variants (4 KB window granularity, no VESA modes).
constexpr int kLayouts = 6;
host::Config layout(int k, double limit);

// `cfg` with scripted input: `events` holds lines "SECONDS EVENT" (the
// --input format), written to a file in the work folder.
host::Config with_input(host::Config cfg, const std::string& events);

// Removes every file of the work folder but those named (snapshots a run
// left there would otherwise pile up).
void clear_work_folder(const std::vector<std::string>& keep);

// Runs `VIMBREL args...` on a fresh machine; the exit status, or 0 when the
// program returned.
int run_program(const host::Config& cfg, const std::vector<std::string>& args);

// Same, with `body` in place of the program's main after the start-up steps
// (Init_Memory, Init_Mouse, ScrOpen).
template <class F>
int run_started(const host::Config& cfg, F body);

// Installs a fresh machine and resets every module's globals.
struct FreshMachine {
    explicit FreshMachine(const host::Config& cfg);
    ~FreshMachine();
    host::Machine* m;
};

// The small movies the script target's lines can name (M.FLC, M.FLI).
std::string small_movie(bool flc);

}  // namespace fz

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

template <class F>
int fz::run_started(const host::Config& cfg, F body) {
    FreshMachine fm(cfg);
    try {
        if (int r = Init_Memory()) Error(r, nullptr);
        if (int r = Init_Mouse()) Error(r, nullptr);
        ScrOpen();
        body();
        ScrClose();
    } catch (const host::ProgramExit& e) {
        return e.code;
    }
    return 0;
}
