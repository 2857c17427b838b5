// A script run as `VIMBREL S.TXT`. Beside it in the work folder: two more
// scripts to LINK to (one links back), a small FLC and a small FLI movie.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::enter_work_folder();  // the script names its files relative to it
    fz::put_file("M.FLC", fz::small_movie(true));
    fz::put_file("M.FLI", fz::small_movie(false));
    fz::put_file("A.TXT", "M.FLC L1 H0.01\r\n# the end\r\n");
    fz::put_file("B.TXT", "M.FLI L1\nLINK S\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    fz::put_file("S.TXT", data, size);
    fz::run_program(fz::headless(2), {"S.TXT"});
    return 0;
}
