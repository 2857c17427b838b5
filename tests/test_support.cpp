/*
 * Implements the shared test helpers: writing and reading test files, running the program binary
 * in a forked child with its output sent to files or to a pty, starting a private Xvfb server, and
 * polling waits with time limits. Every child becomes the binary through exec_binary, which
 * prefers VIMBREL_TEST_BIN over the built-in path. run_binary and wait_child turn a wait status
 * into one number, the exit code or 128 plus the signal. Xvfb learns its display number through a
 * pipe, and the window helpers check a logged window id against the windows xdotool finds visible.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vt {

void TempDir::write(const std::string& name, const std::string& data) const {
    // Parent folders are made first, so a name such as "movies/m.flc" works in a fresh directory;
    // the file is then truncated and written in binary.
    fs::create_directories((path / name).parent_path());
    std::ofstream(path / name, std::ios::binary) << data;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

pid_t spawn_binary(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& out,
                   const fs::path& err, const std::string& display,
                   const std::vector<std::pair<std::string, std::string>>& env) {
    // Flushing before fork keeps text already buffered in the test process from being written a
    // second time by the child.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // Status 127 marks a failure in the child before exec, the same status exec_binary uses
        // when execv fails.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
        if (!freopen("/dev/null", "r", stdin)) _exit(127);
        if (!display.empty()) {
            setenv("DISPLAY", display.c_str(), 1);
            // D-Bus and the X libraries SDL loads leave blocks behind at exit
            // that LeakSanitizer cannot attribute (their modules are unloaded
            // by then); the headless runs keep leak checking for our code.
            std::string asan = "detect_leaks=0";
            // Options the caller already set in ASAN_OPTIONS are kept, and detect_leaks=0 is
            // appended after them.
            if (const char* a = getenv("ASAN_OPTIONS")) asan = std::string(a) + ":" + asan;
            setenv("ASAN_OPTIONS", asan.c_str(), 1);
        }
        // These entries are set after DISPLAY and ASAN_OPTIONS, so they can replace either.
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        exec_binary(args);
    }
    return pid;
}

void exec_binary(const std::vector<std::string>& args) {
    std::vector<char*> av;
    // VIMBREL_TEST_BIN runs the same checks on another build of the program.
    const char* other = getenv("VIMBREL_TEST_BIN");
    std::string bin = other && *other ? other : VIMBREL_BIN;
    av.push_back(bin.data());
    // execv needs char* pointers; the copy gives writable strings whose buffers stay valid until
    // execv replaces the process.
    std::vector<std::string> copy = args;
    for (auto& a : copy) av.push_back(a.data());
    av.push_back(nullptr);
    execv(bin.c_str(), av.data());
    // Reached only when execv fails.
    _exit(127);
}

RunResult run_binary(const std::vector<std::string>& args, const fs::path& cwd) {
    TempDir t;
    fs::path out = t / "out", err = t / "err";
    pid_t pid = spawn_binary(args, cwd, out, err);
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal maps to 128 plus the signal number, e.g. SIGKILL (9) gives 137.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), slurp(out), slurp(err)};
}

fs::path corpus_dir() {
    std::vector<fs::path> cands;
    if (const char* e = getenv("VIMBREL_CORPUS")) cands.push_back(e);
    else cands.push_back(VIMBREL_CORPUS);  // ../shared/corpus beside the project
    // The README.md check tells a present corpus apart from a missing or empty folder.
    for (auto& c : cands)
        if (fs::exists(c / "README.md")) return c;
    return {};
}


Xvfb::Xvfb(const std::vector<std::string>& options) {
    int fds[2];
    // On failure pid and display keep -1, so ok() reports false.
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // With -displayfd Xvfb picks a free display number itself and writes it, ending in a
        // newline, to this descriptor.
        std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1024x768x24", "-nolisten",
                                         "tcp", "-br"};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("Xvfb", argv.data());
        _exit(127);
    }
    // The parent closes its write end so that read sees end of file if Xvfb exits without writing
    // a number.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return;
    }
    std::string num;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    // A busy machine may take its time; a minute means it is not coming.
    while (poll(&p, 1, 60000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    if (!num.empty()) display = std::stoi(num);
}

Xvfb::~Xvfb() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        // Waiting reaps the server so no zombie process remains.
        waitpid(pid, nullptr, 0);
    }
}

int sh(const std::string& cmd) {
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool read_ppm(const fs::path& p, Ppm& out) {
    std::ifstream in(p, std::ios::binary);
    std::string magic;
    int maxv = 0;
    in >> magic >> out.w >> out.h >> maxv;
    if (magic != "P6" || maxv != 255) return false;
    // Skips the single whitespace byte between the maximum value and the pixel data.
    in.get();
    out.rgb.resize(size_t(out.w) * out.h * 3);
    in.read(reinterpret_cast<char*>(out.rgb.data()), std::streamsize(out.rgb.size()));
    // False when the file holds fewer than w * h * 3 pixel bytes.
    return bool(in);
}

bool wait_until(const std::function<bool()>& done, int seconds) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int wait_child(pid_t pid, int seconds) {
    int st = 0;
    // WNOHANG makes waitpid return at once, so wait_until can check its deadline every 50 ms.
    if (wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, seconds))
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

pid_t spawn_on_pty(const std::vector<std::string>& args, int& fd) {
    fflush(stdout);
    fflush(stderr);
    // forkpty makes the pty the child's standard input, output, error and controlling terminal.
    pid_t pid = forkpty(&fd, nullptr, nullptr, nullptr);
    if (pid == 0) exec_binary(args);
    return pid;
}

bool read_pty_until(int fd, std::string& seen, const std::string& what, int ms) {
    // The budget counts 50 ms per round, so rounds where data arrives early still use up a full 50
    // ms of it.
    for (int waited = 0; waited < ms; waited += 50) {
        if (seen.find(what) != std::string::npos) return true;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            // A read of zero or less, such as after the child closes its side, ends the wait
            // early.
            if (n <= 0) break;
            seen.append(buf, size_t(n));
        }
    }
    return seen.find(what) != std::string::npos;
}

bool wait_for_file(const fs::path& p, int seconds) {
    return wait_until([&] { return fs::exists(p); }, seconds);
}

unsigned long logged_window(const fs::path& log) {
    std::ifstream in(log);
    unsigned long id = 0, v;
    while (in >> v) id = v;
    return id;
}

std::vector<unsigned long> vimbrel_windows(const std::string& display) {
    std::vector<unsigned long> ids;
    // timeout bounds a hung xdotool to a minute; the pattern matches visible window names ending
    // in "Vimbrel".
    std::string cmd = "DISPLAY=" + display + " timeout 60 xdotool search --onlyvisible --name 'Vimbrel$' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return ids;
    unsigned long id;
    while (fscanf(p, "%lu", &id) == 1) ids.push_back(id);
    pclose(p);
    return ids;
}

unsigned long visible_logged_window(const std::string& display, const fs::path& log) {
    unsigned long id = logged_window(log);
    if (!id) return 0;
    auto ids = vimbrel_windows(display);
    return std::find(ids.begin(), ids.end(), id) != ids.end() ? id : 0;
}

}  // namespace vt
