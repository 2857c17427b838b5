// A movie or picture shown by the program as `VIMBREL M.FLC L1` (or .FLI,
// .RUX, .TGA, .GIF, .PCX). The first byte says how, the rest is the file:
//   bits 0-2  memory layout (fz::layout)
//   bit 3     fading in and out (I1 O1)
//   bit 4     two passes (L2) instead of one
//   bits 5-6  keys pressed while it plays: none, stop/step/speed keys,
//             a snapshot of a stopped frame, or the hold keys of a picture
//   bit 7     640 x 480 asked for (X640 Y480): centring and cropping
#include <cstdio>

#include "fuzz_support.h"

#ifndef FILE_NAME
#error "FILE_NAME must name the file, e.g. M.FLC"
#endif

namespace {
const char* const kKeys[4] = {
    "",
    "0.05 key S\n0.08 key A\n0.1 key A\n0.12 key +\n0.14 key -\n0.15 key 0\n0.2 key A\n0.6 key Enter\n",
    "0.04 key S\n0.06 key %c\n0.08 key A\n0.3 key Enter\n",
    "0.05 key Space\n0.1 key Backspace\n0.2 key K\n0.4 key Enter\n0.5 key Esc\n",
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fz::init();
    if (size < 1) return 0;
    int k = data[0];
    std::string path = fz::put_file(FILE_NAME, data + 1, size - 1);
    std::vector<std::string> args = {path, k & 0x10 ? "L2" : "L1"};
    if (k & 0x08) {
        args.push_back("I1");
        args.push_back("O1");
    }
    if (k & 0x80) {
        args.push_back("X640");
        args.push_back("Y480");
    }
    host::Config cfg = fz::layout(k & 7, 60);
    int keys = (k >> 5) & 3;
    if (keys) {
        // One snapshot a run, its kind from the layout: TGA, GIF or PCX.
        char events[128];
        snprintf(events, sizeof events, kKeys[keys], "TGP"[(k & 7) % 3]);
        cfg = fz::with_input(cfg, events);
    }
    fz::run_program(cfg, args);
    if (keys == 2) fz::clear_work_folder({FILE_NAME});
    return 0;
}
