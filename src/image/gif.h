// GIF reader and writer share one module's state: the descriptors, the bit
// buffer, the code-size state and the LZW table pointers.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
struct lscreen_str {
    uint16_t width;
    uint16_t height;
    uint8_t field;
    uint8_t bground;
    uint8_t aspect;
};
struct idesc_str {
    uint16_t left;
    uint16_t top;
    uint16_t width;
    uint16_t height;
    uint8_t field;
};
#pragma pack(pop)
static_assert(sizeof(lscreen_str) == 7 && sizeof(idesc_str) == 9);

extern lscreen_str lscreen;
extern idesc_str idesc;

extern int gifhandle;
extern const char* gifnam;
extern uint8_t buf[259];
extern int bitpos, bitleft;
extern int codesize, mask, clearcode, endcode, mincode, nvc;
extern int cur_y;

// LZW tables: null where the current user has no such table.
extern uint16_t* child;
extern uint16_t* shade;
extern uint16_t* sib;
extern uint16_t* stack;
extern uint16_t* sp;

// A new table: the code size and first codes for `bits`-bit literals;
// ResetTables also clears the tables (the writer's search tree).
void ResetTables(int bits);
void ResetCodes(int bits);
