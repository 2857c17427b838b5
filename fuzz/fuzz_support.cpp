/*
 * Keeps one work folder per process, in /dev/shm when possible and otherwise /tmp, writes fuzz
 * inputs into it, builds host configurations for the memory layouts, and runs the program's main
 * on a fresh machine. init must run first, because work_path, put_file and clear_work_folder all
 * build paths from g_work, which stays empty until then. run_program makes a FreshMachine, which
 * installs the machine as current and resets each module's state, then calls vimbrel_main and
 * turns a ProgramExit into its code.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../tests/test_movies_writer.h"

namespace fz {

namespace {
// Absolute folder path; the empty string means init has not run yet.
std::string g_work;
}

void init() {
    // Later calls return at once, so every entry point may call init freely.
    if (!g_work.empty()) return;
    // Each run writes its input there: memory is cheaper than a disk.
    char tmpl[] = "/dev/shm/vimbrel-fuzz-XXXXXX";
    char fallback[] = "/tmp/vimbrel-fuzz-XXXXXX";
    // mkdtemp fills the template in place, so whichever array succeeded now holds the created
    // path.
    bool in_memory = mkdtemp(tmpl) != nullptr;
    if (!in_memory && !mkdtemp(fallback)) {
        perror("fuzz work folder");
        abort();
    }
    g_work = in_memory ? tmpl : fallback;
    // At exit the folder is emptied, then removed; rmdir fails on a folder that still has entries.
    atexit([] {
        clear_work_folder({});
        rmdir(g_work.c_str());
    });
    // Standard output goes to /dev/null from here on; standard error is left alone.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
}

void enter_work_folder() {
    init();
    if (chdir(g_work.c_str()) != 0) abort();
}

std::string work_path(const std::string& name) { return g_work + "/" + name; }

std::string put_file(const std::string& name, const uint8_t* data, size_t size) {
    std::string p = work_path(name);
    // Written over in place, then cut to size: truncating first frees the
    // file's blocks only for the next input to take them again.
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) abort();
    // pwrite may write less than asked, so the loop resumes at the offset already written; a zero
    // or failed write aborts.
    for (size_t done = 0; done < size;) {
        ssize_t n = pwrite(fd, data + done, size - done, off_t(done));
        if (n <= 0) abort();
        done += size_t(n);
    }
    if (ftruncate(fd, off_t(size)) != 0) abort();
    close(fd);
    return p;
}

std::string put_file(const std::string& name, const std::string& data) {
    return put_file(name, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

host::Config headless(double limit) {
    host::Config c;
    c.headless = true;
    c.time_limit = limit;
    c.ems_kb = 2048;  // inputs are at most 64 KB; a smaller driver starts faster
    return c;
}

host::Config layout(int k, double limit) {
    host::Config c = headless(limit);
    // Any k maps onto one of the kLayouts cases; case 0 keeps the defaults from headless.
    switch (k % kLayouts) {
    case 0: break;                                   // EMS
    case 1: c.ems_kb = 0; c.xms_kb = 0; break;       // conventional memory
    case 2: c.ems_kb = 0; c.dos_memory_kb = 200; c.xms_kb = 4096; break;  // XMS
    case 3: c.ems_kb = 0; c.xms_kb = 0; c.dos_memory_kb = 250; break;     // frame by frame
    case 4: c.window_granularity_kb = 4; break;
    case 5: c.vesa.clear(); c.ems_kb = 64; break;    // no VESA, too little EMS
    }
    return c;
}

host::Config with_input(host::Config cfg, const std::string& events) {
    cfg.input_file = put_file("INPUT.TXT", events);
    return cfg;
}

void clear_work_folder(const std::vector<std::string>& keep) {
    DIR* d = opendir(g_work.c_str());
    if (!d) abort();
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        bool kept = false;
        // A name is kept only if it matches an entry exactly; an empty keep list deletes every
        // file.
        for (auto& k : keep) kept = kept || k == n;
        if (!kept) unlink(work_path(n).c_str());
    }
    closedir(d);
}

FreshMachine::FreshMachine(const host::Config& cfg) {
    host::set_machine(nullptr);
    m = new host::Machine(cfg);
    host::set_machine(m);
    reset_driver_state();
    reset_command_state();
    reset_display_state();
    reset_rux_state();
    reset_memory_state();
    reset_params_state();
    reset_script_state();
}

FreshMachine::~FreshMachine() {
    host::set_machine(nullptr);
    delete m;
}

// For args {"S.TXT"} the vector holds "VIMBREL", "S.TXT", then nullptr, giving argc 2; fm removes
// the machine on either return path.
int run_program(const host::Config& cfg, const std::vector<std::string>& args) {
    FreshMachine fm(cfg);
    std::vector<std::string> a = {"VIMBREL"};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    try {
        return vimbrel_main(int(av.size() - 1), av.data());
    } catch (const host::ProgramExit& e) {
        return e.code;
    }
}

std::string small_movie(bool flc) { return vt::write_movie(vt::simple_movie(flc, 2)); }

}  // namespace fz
