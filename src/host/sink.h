// Where a tool takes the pictures a run shows: the same pictures, at the same
// clock times, that the frame capture writes.
#pragma once

#include <cstdint>

namespace host {

class FrameSink {
public:
    virtual ~FrameSink() = default;
    // A picture that differs from the last one, shown from clock time t_ns.
    // pixels: width x height indices; dac: 768 six-bit levels. It may end
    // the run by throwing ProgramExit.
    virtual void picture(int64_t t_ns, int width, int height, uint16_t mode, const uint8_t* pixels,
                         const uint8_t* dac) = 0;
};

}  // namespace host
