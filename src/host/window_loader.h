// Opens the window front end, which lives in a module of its own
// (libvimbrel-window.so beside the binary) so that a headless run never
// loads SDL and the libraries it pulls in.
#pragma once

#include <functional>

#include "machine.h"

namespace host {

// As run_with_window (window.h), after loading the module; status 2 with a
// message when it cannot be loaded.
int run_with_window_module(Machine& m, const std::function<int()>& program);

}  // namespace host
