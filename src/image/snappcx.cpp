// PCX snapshot: the whole screen as a 256-colour, one-plane, run-length
// coded PCX version 5 file with the DAC's palette at its end.
#include <cstring>

#include "../base/base.h"
#include "../base/display_state.h"
#include "../display/display.h"
#include "../memory/memory.h"
#include "image.h"
#include "snap.h"

namespace {

uint8_t rowbuf[65536];

void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

}  // namespace

int SnapPCX(const char* nam, vmBytePtr image, vmBytePtr buff, uint32_t buffSize) {
    int f = snap_create(nam);
    if (f < 0) return -1;
    WritePCX(f, nam, image, buff, buffSize);
    farclose(f);
    return 0;
}

void WritePCX(int f, const char* fName, vmBytePtr /*image*/, vmBytePtr buffer, uint32_t buffsize) {
    SetPage(0, nullptr);
    if (farseek(f, 0, 0) == -1) Error(15, fName);
    // A far buffer reaches 64 KB from its start.
    uint32_t cap = buffsize > 65536 ? 65536 : buffsize;
    const uint32_t row_most = 2u * driver_xres;
    // The header, one row and the palette must fit.
    if (cap < 128 || cap < row_most || cap < 769) Error(15, fName);

    uint8_t* b = buffer;
    memset(b, 0, 128);
    // Other programs refuse a first byte other than 0Ah.
    b[0] = 0x0A;
    b[1] = 5;
    b[2] = 1;
    b[3] = 8;
    put16(b + 8, uint16_t(driver_xres - 1));
    put16(b + 10, uint16_t(driver_yres - 1));
    put16(b + 12, driver_xres);
    put16(b + 14, driver_yres);
    b[65] = 1;
    put16(b + 66, driver_xres);
    uint32_t size = 128;

    auto flush = [&] {
        if (!snap_write(f, buffer, size)) Error(15, fName);
        size = 0;
    };

    for (uint32_t r = 0; r < driver_yres; r++) {
        if (size + row_most > cap) flush();
        snap_read_row(r * pagewidth, rowbuf);
        uint8_t* q = buffer + size;
        unsigned t = 0;
        uint8_t o = 0;
        auto emit = [&] {
            if (t == 1 && (o & 0xC0) != 0xC0) {
                *q++ = o;
            } else {
                *q++ = uint8_t(0xC0 | t);
                *q++ = o;
            }
        };
        for (unsigned x = 0; x < driver_xres; x++) {
            uint8_t s = rowbuf[x];
            if (s == o) {
                if (++t == 63) {
                    emit();
                    t = 0;
                }
            } else {
                if (t > 0) emit();
                o = s;
                t = 1;
            }
        }
        if (t > 0) emit();
        size = uint32_t(q - buffer);
    }

    if (size + 769 > cap) flush();
    uint8_t* q = buffer + size;
    *q++ = 12;
    snap_read_dac(q);
    size += 769;
    flush();
}
