// The process start on the host's side: host options, the stand-in machine,
// the window or the headless run, and the program's exit status.
#pragma once

#include <string>
#include <vector>

namespace host {

// The program's own entry, given its DOS-style command line.
using ProgramMain = int (*)(int argc, char** argv);

// The tools (--info, --export): the host options and the words after them;
// the process exit status.
struct Config;
using ToolMain = int (*)(const Config& cfg, const std::vector<std::string>& words);

// Runs the program on a machine made from the host options in argv, or the
// tool the options ask for; the process exit status.
int start(int argc, char** argv, ProgramMain program_main, ToolMain tool_main = nullptr);

}  // namespace host
