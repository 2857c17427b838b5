// GIF reader. The module's LZW state is shared with the GIF writer.
#include <cstring>

#include "gif.h"

lscreen_str lscreen;
idesc_str idesc;

int gifhandle = -1;
const char* gifnam = nullptr;
uint8_t buf[259];
int bitpos = 0, bitleft = 0;
int codesize = 0, mask = 0, clearcode = 0, endcode = 0, mincode = 0, nvc = 0;
int cur_y = 0;

uint16_t* child = nullptr;
uint16_t* shade = nullptr;
uint16_t* sib = nullptr;
uint16_t* stack = nullptr;
uint16_t* sp = nullptr;

void ResetTables(int bits) {
    if (child) std::memset(child, 0, 4096 * sizeof(uint16_t));
    if (sib) std::memset(sib, 0, 4096 * sizeof(uint16_t));
    if (shade) std::memset(shade, 0, 4096 * sizeof(uint16_t));
    codesize = bits + 1;
    mask = (1 << codesize) - 1;
    clearcode = 1 << bits;
    endcode = clearcode + 1;
    mincode = nvc = clearcode + 2;
    sp = stack;
}
