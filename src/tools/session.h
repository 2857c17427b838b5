// Runs the program's own command line on a headless stand-in PC on the
// virtual clock, for the tools that look at what a run shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../host/machine.h"

namespace tools {

struct RunEnd {
    int status = 0;
    int64_t end_ns = 0;  // the clock when the program ended
};

// In this process: args are the program's words (file specification and
// parameters). Messages go where the program prints them.
RunEnd run_headless(host::Config cfg, const std::vector<std::string>& args);

// The same in a child process, its output collected: a file that crashes or
// hangs the player cannot take the caller with it. `report` runs in the
// child after the program ended and returns bytes handed back in `report`.
struct ChildRun {
    RunEnd end;
    std::string output;   // what the program printed, both streams
    std::string report;
    bool died = false;    // killed by a signal (its number in end.status)
};
// `dir`, when given, is the child's working folder.
ChildRun run_in_child(const host::Config& cfg, const std::vector<std::string>& args,
                      std::string (*report)(const RunEnd&), const std::string& dir = "");

}  // namespace tools
