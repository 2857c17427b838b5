// TGA snapshot: the whole screen as a run-length coded, colour-mapped TGA,
// bottom row first, each row coded on its own.
#include <cstring>

#include "../base/base.h"
#include "../base/display_state.h"
#include "../display/display.h"
#include "../memory/memory.h"
#include "image.h"
#include "snap.h"
#include "tga.h"

namespace {

// Holds the buffer's fill state between calls, along with the run (repcnt) and raw-packet (blkcnt)
// counts of the row being coded.
tgabufrec out;
// A row that crosses the end of the video window is put together here.
uint8_t internalBuf[65536];

}  // namespace

void TargaOutSetup(int f, vmBytePtr buff, uint32_t buffSize) {
    out.handle = f;
    out.buf = out.buf1 = buff;
    // The counts are 16 bits wide.
    out.bufsize = out.bufleft = buffSize > 65535 ? 65535u : unsigned(buffSize);
    out.repcnt = out.blkcnt = 0;
}

void WriteTargaBuf(int f, const char* fName, const uint8_t* where, unsigned bytes) {
    // A count of zero is the final flush: only the filled part, bufsize minus bufleft bytes, goes
    // out.
    if (bytes == 0) {
        if (!snap_write(f, out.buf, out.bufsize - out.bufleft)) Error(11, fName);
        out.buf1 = out.buf;
        out.bufleft = out.bufsize;
        return;
    }
    // Needs a buffer size above zero. A buffer left exactly full is written by the next call,
    // whose count then exceeds the zero room.
    while (bytes > out.bufleft) {
        memcpy(out.buf1, where, out.bufleft);
        if (!snap_write(f, out.buf, out.bufsize)) Error(11, fName);
        where += out.bufleft;
        bytes -= out.bufleft;
        out.buf1 = out.buf;
        out.bufleft = out.bufsize;
    }
    memcpy(out.buf1, where, bytes);
    out.buf1 += bytes;
    out.bufleft -= bytes;
}

void ScrWriteTargaHdr(int f, const char* fName) {
    tga_header_str h{};
    h.maptype = 1;
    // Type 9 is run-length coded and colour-mapped. ml0 stays 0, so the map length reads as 256 in
    // little-endian order.
    h.imagetype = 9;
    h.ml1 = 1;  // 256 entries
    // Entries of blue, green, red: 32-bit entries with an alpha of 0 are
    // shown transparent or refused by other programs.
    h.mapsize = 24;
    h.width = driver_xres;
    h.height = driver_yres;
    h.pixsize = 8;
    h.bits = 0;  // origin bottom left
    if (!snap_write(f, &h, sizeof h)) Error(11, fName);

    uint8_t lut[768], map[768];
    snap_read_dac(lut);
    // The DAC gives red, green, blue, but TGA stores blue first, so bytes 0 and 2 swap.
    for (int i = 0; i < 256; i++) {
        map[3 * i] = lut[3 * i + 2];
        map[3 * i + 1] = lut[3 * i + 1];
        map[3 * i + 2] = lut[3 * i];
    }
    if (!snap_write(f, map, sizeof map)) Error(11, fName);
}

static void emit_run(int f, const char* fName, int n, uint8_t pix) {
    // The high bit marks a run, and the low bits hold n - 1: n = 2 gives 129 (81h). n runs from 2
    // to 128.
    uint8_t p[2] = {uint8_t(n + 127), pix};
    WriteTargaBuf(f, fName, p, 2);
}

static void emit_raw(int f, const char* fName, const uint8_t* from, int n) {
    // With the high bit clear, n literal pixels follow, 1 to 128 of them.
    uint8_t h = uint8_t(n - 1);
    WriteTargaBuf(f, fName, &h, 1);
    WriteTargaBuf(f, fName, from, unsigned(n));
}

void ScrWriteTargaLn(int f, const char* fName, const uint8_t* where, int count) {
    uint8_t lastpix = 0;
    out.repcnt = out.blkcnt = 0;
    // Example: pixels 5, 7, 7 give a raw packet 00h 05h when the second 7 arrives, then a run 81h
    // 07h at the end. The start value of lastpix is never compared.
    for (int i = 0; i < count; i++) {
        uint8_t pix = where[i];
        if (out.repcnt > 0) {
            if (pix != lastpix || out.repcnt == 128) {
                emit_run(f, fName, out.repcnt, lastpix);
                out.repcnt = 0;
                out.blkcnt = 1;
            } else {
                out.repcnt++;
            }
        } else if (out.blkcnt > 0) {
            if (pix == lastpix) {
                // The last two pixels start a run.
                if (out.blkcnt > 1) emit_raw(f, fName, where + i - out.blkcnt, out.blkcnt - 1);
                out.blkcnt = 0;
                out.repcnt = 2;
            } else if (out.blkcnt == 128) {
                emit_raw(f, fName, where + i - 128, 128);
                out.blkcnt = 1;
            } else {
                out.blkcnt++;
            }
        } else {
            out.blkcnt = 1;
        }
        lastpix = pix;
    }
    if (out.repcnt > 0) emit_run(f, fName, out.repcnt, lastpix);
    else if (out.blkcnt > 0) emit_raw(f, fName, where + count - out.blkcnt, out.blkcnt);
    out.repcnt = out.blkcnt = 0;
}

int SnapTGA(const char* fName, vmBytePtr /*image*/, vmBytePtr buff, uint32_t buffSize) {
    int f = snap_create(fName);
    if (f < 0) return -1;
    if (buffSize == 0) Error(11, fName);
    TargaOutSetup(f, buff, buffSize);
    ScrWriteTargaHdr(f, fName);
    // The header puts the origin bottom left, so rows go out from the last one up.
    for (int row = driver_yres - 1; row >= 0; row--) {
        uint32_t addr = uint32_t(row) * pagewidth;
        uint32_t left = 0;
        const uint8_t* p = SetPage(addr, &left);
        // A row wholly inside the video window is coded where it lies. Only a row that crosses the
        // window's end is copied.
        if (left < driver_xres) {
            snap_read_row(addr, internalBuf);
            p = internalBuf;
        }
        ScrWriteTargaLn(f, fName, p, driver_xres);
    }
    WriteTargaBuf(f, fName, nullptr, 0);
    farclose(f);
    return 0;
}
