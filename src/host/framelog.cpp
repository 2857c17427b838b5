#include "framelog.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace host {

FrameLog::FrameLog(const std::string& path) : path_(path) {
    f_ = fopen(path.c_str(), "w");
    if (!f_) throw std::runtime_error("--frame-log: cannot write " + path + ": " + strerror(errno));
    fputs("frame\ttime_ms\twall_ms\n", f_);
    fflush(f_);
}

FrameLog::~FrameLog() {
    if (f_) fclose(f_);
}

void FrameLog::picture(int frame, int64_t time_ns, int64_t wall_ns) {
    char n[16];
    snprintf(n, sizeof n, "%d", frame);
    line(n, time_ns, wall_ns);
}

void FrameLog::resync(int64_t time_ns, int64_t wall_ns) { line("resync", time_ns, wall_ns); }

// Milliseconds with three decimals, truncated to the microsecond, as in
// frames.tsv. Flushed line by line, so a log can be watched while it grows.
void FrameLog::line(const char* first, int64_t time_ns, int64_t wall_ns) {
    std::lock_guard<std::mutex> g(mu_);
    if (failed_) return;
    long long t = time_ns / 1000, w = wall_ns / 1000;
    if (wall_ns >= 0)
        fprintf(f_, "%s\t%lld.%03lld\t%lld.%03lld\n", first, t / 1000, t % 1000, w / 1000, w % 1000);
    else
        fprintf(f_, "%s\t%lld.%03lld\t\n", first, t / 1000, t % 1000);
    if (fflush(f_) != 0 || ferror(f_)) {
        // A log is a measurement, not the show: the run goes on without it.
        fprintf(stderr, "vimbrel: cannot write %s: %s; frame log stopped\n", path_.c_str(), strerror(errno));
        failed_ = true;
    }
}

}  // namespace host
