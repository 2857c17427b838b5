// A movie or picture shown by the program as `VIMBREL M.FLC L1` (or .FLI,
// .RUX, .TGA, .GIF, .PCX): the first byte picks the memory layout and the
// display parameters, the rest is the file.
#include "fuzz_support.h"

#ifndef FILE_NAME
#error "FILE_NAME must name the file, e.g. M.FLC"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fz::init();
    if (size < 1) return 0;
    int k = data[0];
    std::string path = fz::put_file(FILE_NAME, data + 1, size - 1);
    std::vector<std::string> args = {path, "L1"};
    // Every other seed asks for 640 x 480: centring and cropping in a VESA mode.
    if (k & 0x80) {
        args.push_back("X640");
        args.push_back("Y480");
    }
    fz::run_program(fz::layout(k & 0x7F, 60), args);
    return 0;
}
