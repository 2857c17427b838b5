// What the machine needs from a window front end. The window lives on the
// main thread; these calls come from the program thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace host {

class Machine;

// A picture's indices, shared and never changed once handed out.
using PictureBuffer = std::shared_ptr<const std::vector<uint8_t>>;

struct FrontEnd {
    virtual ~FrontEnd() = default;
    // Move keys, mouse presses and the close button seen by the window into
    // the machine's devices (kbd_push, mouse_press, request_break...).
    virtual void drain_input(Machine& m) = 0;
    // A picture at the end of a retrace: indices, and the palette as 8-bit
    // RGB; `frame` numbers it as the capture does (0: a picture shown
    // before, back after text mode), `time_ns` is its time on the program's
    // clock.
    virtual void present(PictureBuffer pixels, int width, int height, const uint8_t* rgb768, int frame,
                         int64_t time_ns) = 0;
    // Text mode is back (the window shows black).
    virtual void present_text_mode() = 0;
    // The program goes on to show the file `name` (the window's title).
    virtual void showing(const char* name) { (void)name; }
};

}  // namespace host
