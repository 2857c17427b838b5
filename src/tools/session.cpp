/*
 * Runs the player's entry point headless on a virtual clock, either in this process or in a forked
 * child, so that a crash or exit cannot end the caller. The child sends its stdout and stderr
 * through one pipe and, through another, a report: status, end time in virtual ns, then the
 * caller's text. The parent reads both pipes, reaps the child and parses the report; a run killed
 * by a signal or that wrote no report is marked died.
 */
#include "session.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "../host/vga.h"
#include "../driver/driver.h"

namespace tools {

// Forces a non-realtime headless run that ends when keys run out, with a time limit of 3600 when
// none is set; a ProgramExit from the entry point or the final capture flush becomes the status.
RunEnd run_headless(host::Config cfg, const std::vector<std::string>& args) {
    cfg.headless = true;
    cfg.realtime = false;
    cfg.end_when_keys_run_out = true;
    if (cfg.time_limit == 0) cfg.time_limit = 3600;
    std::vector<std::string> words = {"VIMBREL"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (auto& s : words) av.push_back(s.data());
    av.push_back(nullptr);

    RunEnd r;
    auto m = std::make_unique<host::Machine>(cfg);
    host::set_machine(m.get());
    try {
        r.status = vimbrel_main(int(av.size() - 1), av.data());
    } catch (const host::ProgramExit& e) {
        r.status = e.code;
    }
    try {
        m->vga().flush_capture();
    } catch (const host::ProgramExit& e) {
        r.status = e.code;
    }
    r.end_ns = m->now();
    fflush(stdout);
    host::set_machine(nullptr);
    return r;
}

namespace {

void read_fd(int fd, std::string& out) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) out.append(buf, size_t(n));
        else if (n == 0 || errno != EINTR) break;
    }
}

}  // namespace

ChildRun run_in_child(const host::Config& cfg, const std::vector<std::string>& args,
                      std::string (*report)(const RunEnd&), const std::string& dir) {
    ChildRun c;
    int out[2], rep[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    if (pipe(rep) != 0) {
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("pipe failed");
    }
    // Flushed before the fork so that buffered text is not written twice, once by each process.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        close(out[0]);
        close(rep[0]);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[1]);
        // A failed chdir exits without a report, which the parent reads as died with status -1.
        if (!dir.empty() && chdir(dir.c_str()) != 0) {
            perror(dir.c_str());
            _exit(1);
        }
        RunEnd r = run_headless(cfg, args);
        std::string bytes = report ? report(r) : std::string();
        char head[64];
        int n = snprintf(head, sizeof head, "%d %lld\n", r.status, (long long)r.end_ns);
        std::string all = std::string(head, size_t(n)) + bytes;
        for (size_t done = 0; done < all.size();) {
            ssize_t w = write(rep[1], all.data() + done, all.size() - done);
            if (w <= 0 && errno != EINTR) break;
            if (w > 0) done += size_t(w);
        }
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    // Closing the write ends lets each read see end of file once the child exits.
    close(out[1]);
    close(rep[1]);
    // The output first: the child may fill that pipe before it reports.
    read_fd(out[0], c.output);
    std::string all;
    read_fd(rep[0], all);
    close(out[0]);
    close(rep[0]);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(ws) || all.empty()) {
        c.died = true;
        c.end.status = WIFSIGNALED(ws) ? WTERMSIG(ws) : -1;
        return c;
    }
    long long end = 0;
    int status = 0, used = 0;
    // %n marks where the head line ends; what follows is the caller's report text.
    if (sscanf(all.c_str(), "%d %lld\n%n", &status, &end, &used) >= 2) {
        c.end.status = status;
        c.end.end_ns = end;
        c.report = all.substr(size_t(used));
    }
    return c;
}

}  // namespace tools
