// The frame log (--frame-log FILE): when each picture the monitor showed
// reached the viewer, on both clocks. Tab-separated, a header line:
//
//   frame<TAB>time_ms<TAB>wall_ms
//   1<TAB>14.285<TAB>131.207
//
// frame and time_ms are those of the capture (frames.tsv); wall_ms is the
// host's clock, from the start of the run, when the picture reached the
// window or, headless, the capture. A picture the window had to drop has an
// empty wall_ms. Where the host fell so far behind the program's clock that
// it resynchronised, a line `resync<TAB>time_ms<TAB>wall_ms` says when.
// Written from the program thread and the window's thread alike.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace host {

class FrameLog {
public:
    // Creates or truncates `path`; throws std::runtime_error when it cannot.
    explicit FrameLog(const std::string& path);
    ~FrameLog();
    FrameLog(const FrameLog&) = delete;
    FrameLog& operator=(const FrameLog&) = delete;

    // wall_ns < 0: the picture never reached the window.
    void picture(int frame, int64_t time_ns, int64_t wall_ns);
    void resync(int64_t time_ns, int64_t wall_ns);

private:
    void line(const char* first, int64_t time_ns, int64_t wall_ns);
    std::mutex mu_;
    std::string path_;
    FILE* f_ = nullptr;
    bool failed_ = false;
};

}  // namespace host
