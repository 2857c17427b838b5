#include "window_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

namespace host {

// The module's entry, exported with C linkage (window_module.cpp).
using RunWithWindow = int (*)(Machine&, const std::function<int()>&);

int run_with_window_module(Machine& m, const std::function<int()>& program) {
    // Beside the binary, wherever it was started from.
    std::string dir = ".";
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = 0;
        dir = self;
        dir = dir.substr(0, dir.rfind('/'));
    }
    std::string path = dir + "/libvimbrel-window.so";
#ifdef VIMBREL_MODULE_FROM_BIN
    // Installed: in the library folder, at the same place from any prefix.
    if (access(path.c_str(), F_OK) != 0) path = dir + "/" VIMBREL_MODULE_FROM_BIN "/libvimbrel-window.so";
#endif
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        fprintf(stderr, "vimbrel: cannot open a window: %s\n", dlerror());
        return 2;
    }
    auto run = reinterpret_cast<RunWithWindow>(dlsym(h, "vimbrel_run_with_window"));
    if (!run) {
        fprintf(stderr, "vimbrel: cannot open a window: %s has no entry\n", path.c_str());
        return 2;
    }
    // The module stays loaded: the program thread may still be unwinding
    // through nothing of it, but SDL's own threads may outlive the call.
    return run(m, program);
}

}  // namespace host
