// Placeholder: runs the program without a window.
#include "window.h"

namespace host {
int run_with_window(Machine&, const std::function<int()>& program) { return program(); }
}  // namespace host
