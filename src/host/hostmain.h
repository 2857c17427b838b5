// The process start on the host's side: host options, the stand-in machine,
// the window or the headless run, and the program's exit status.
#pragma once

namespace host {

// The program's own entry, given its DOS-style command line.
using ProgramMain = int (*)(int argc, char** argv);

// Runs the program on a machine made from the host options in argv; the
// process exit status.
int start(int argc, char** argv, ProgramMain program_main);

}  // namespace host
