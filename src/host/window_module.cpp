// The entry of the window module (libvimbrel-window.so), found by name by
// window_loader.cpp.
#include "window.h"

extern "C" __attribute__((visibility("default"))) int vimbrel_run_with_window(
    host::Machine& m, const std::function<int()>& program) {
    return host::run_with_window(m, program);
}
