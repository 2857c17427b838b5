// The SDL2 window front end.
#pragma once

#include <functional>

#include "machine.h"

namespace host {

// Runs `program` on its own thread while the main thread drives the window.
// Returns the program's exit status.
int run_with_window(Machine& m, const std::function<int()>& program);

}  // namespace host
