// The SDL2 window front end.
#pragma once

#include <cstdint>
#include <functional>

#include "machine.h"

namespace host {

// Runs `program` on its own thread while the main thread drives the window.
// Returns the program's exit status.
int run_with_window(Machine& m, const std::function<int()>& program);

// The BIOS key (scan code << 8 | character) for a key the window saw that
// produces no text (arrows, Enter, Esc, the keypad without Num Lock...);
// 0 when the key gives none. `sdl_mod` is SDL's modifier state.
uint16_t bios_key_for(int sdl_keycode, unsigned sdl_mod);

// The window's inner size for a picture of w x h (the window opens at the
// size for 320 x 200 and keeps it): 320 x 200 and 640 x 400
// are shown at 4:3 unless square pixels are asked for; `scale` 0 picks the
// largest whole multiple that fits the desktop comfortably, and a scale
// larger than the desktop is brought down to the largest that fits.
// Returns the scale used.
int window_size_for(int w, int h, const Config& cfg, int desk_w, int desk_h, int& out_w,
                    int& out_h);

}  // namespace host
