// ParseParam on a parameter text, as a file's command line or script line
// hands it over, after the start-up that fills the mode table.
#include <cstring>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fz::init();
    if (size < 1 || size > 512) return 0;
    // The first byte picks the mode the file asks for by default.
    uint16_t mode = data[0] & 1 ? 0x4101 : 0x13;
    std::vector<char> text(data + 1, data + size);
    text.push_back(0);
    fz::run_started(fz::layout(data[0] >> 1, 10), [&] { ParseParam(text.data(), mode); });
    return 0;
}
