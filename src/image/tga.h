// The TGA file header and the buffered-file record, shared by the TGA
// reader and the TGA snapshot writer.
#pragma once

#include <cstdint>

#pragma pack(push, 1)
struct tga_header_str {
    uint8_t idsize, maptype, imagetype;
    uint8_t mo0, mo1, ml0, ml1, mapsize;  // colour map: first entry, length, entry bits
    uint16_t xorg, yorg, width, height;
    uint8_t pixsize, bits;
};
#pragma pack(pop)
static_assert(sizeof(tga_header_str) == 18);

// A file read or written through a buffer; `repcnt` and `blkcnt` are the run
// and the raw packet in progress.
struct tgabufrec {
    int handle;
    uint8_t* buf;
    uint8_t* buf1;
    unsigned bufsize;
    unsigned bufleft;
    int repcnt;
    int blkcnt;
};
