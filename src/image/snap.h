// Snapshot writers: what they share, and their inner steps for the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>

#include "../base/base.h"
#include "../base/display_state.h"
#include "../display/display.h"
#include "../host/dos.h"
#include "../host/machine.h"
#include "../memory/memory.h"

// The palette on the screen, as 8-bit levels: each 6-bit DAC value moved to
// the top of its byte.
inline void snap_read_dac(uint8_t lut[768]) {
    auto& m = host::M();
    m.outp(0x3C7, 0);
    for (int i = 0; i < 768; i++) lut[i] = uint8_t(m.inp(0x3C9) << 2);
}

// One screen row (driver_xres bytes from its own scan-line start) into `row`,
// in at most two pieces when it crosses the end of the video window.
inline void snap_read_row(uint32_t addr, uint8_t* row) {
    uint32_t left = 0;
    vmBytePtr p = SetPage(addr, &left);
    if (left >= driver_xres) {
        memcpy(row, p, driver_xres);
    } else {
        memcpy(row, p, left);
        memcpy(row + left, SetPage(addr + left, nullptr), driver_xres - left);
    }
}

// Writes all `n` bytes in pieces the far write can report on (a count of
// 65535 means failure): false on a short write, such as a full disk.
inline bool snap_write(int f, const void* data, uint32_t n) {
    auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        unsigned piece = n > 32767 ? 32767 : unsigned(n);
        if (farwrite(f, const_cast<uint8_t*>(p), piece) != piece) return false;
        p += piece;
        n -= piece;
    }
    return true;
}

// Creates the file empty (an old one is truncated) and opens it again for
// reading and writing: the handle, or -1.
inline int snap_create(const char* name) {
    int e = 0;
    int fd = host::dos_create(name, e);
    if (fd < 0) return -1;
    host::dos_close(fd, e);
    return faropen(name, 2);
}

// ---- TGA -------------------------------------------------------------------
// The output buffer is set up by SnapTGA; TargaOutSetup does that alone.
void TargaOutSetup(int f, vmBytePtr buff, uint32_t buffSize);
void ScrWriteTargaHdr(int f, const char* fName);
void ScrWriteTargaLn(int f, const char* fName, const uint8_t* where, int count);
void WriteTargaBuf(int f, const char* fName, const uint8_t* where, unsigned bytes);

// ---- GIF -------------------------------------------------------------------
void EncodeGIF();
// The same codes for any picture: `height` rows of `width` indices (at most
// 65536) from next_row, the data sub-blocks to `out`. Uses the LZW tables
// child, shade and sib, which the caller sets.
void EncodeGIFRows(int width, int height, const std::function<void(uint8_t*)>& next_row,
                   void (*out)(const void*, uint32_t));
void PutBits(int code);

// ---- PCX -------------------------------------------------------------------
void WritePCX(int f, const char* fName, vmBytePtr image, vmBytePtr buffer, uint32_t buffsize);
