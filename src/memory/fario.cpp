// Far file I/O and block moves.
#include <cerrno>
#include <cstring>

#include "../base/base.h"
#include "../host/dos.h"
#include "memory.h"

// Holds the code of the last failing call; calls that succeed leave it unchanged.
int dos_errno = 0;

static void set_error(int e) {
    dos_errno = e;
    errno = e;  // the DOS code, untranslated
}

unsigned farread(int handle, vmPtr data, unsigned count) {
    int e = 0;
    // The count is cut to 16 bits, so 0x10005 asks for 5 bytes.
    unsigned n = host::dos_read(handle, data, count & 0xFFFF, e);
    // 0xFFFF with e still zero is taken as a count and returned without setting an error.
    if (n == 0xFFFF && e) set_error(e);
    return n;
}

unsigned farwrite(int handle, vmPtr data, unsigned count) {
    int e = 0;
    unsigned n = host::dos_write(handle, data, count & 0xFFFF, e);
    if (n == 0xFFFF && e) set_error(e);
    return n;
}

long farseek(int handle, long offset, int fromwhere) {
    int e = 0;
    long r = host::dos_seek(handle, offset, fromwhere, e);
    if (r == -1) set_error(e);
    return r;
}

int faropen(const char* name, int access) {
    int e = 0;
    int fd = host::dos_open(name, access, e);
    if (fd < 0) set_error(e);
    return fd;
}

int farclose(int fd) {
    int e = 0;
    // Any nonzero answer from the host becomes -1.
    if (host::dos_close(fd, e) != 0) {
        set_error(e);
        return -1;
    }
    return 0;
}

// Copies run upwards one unit at a time, so an overlapping copy to a higher
// address repeats the source, as the string instructions do.
void MovSB(const void* from, void* to, int count) {
    // The count is cut to 16 bits: -1 becomes 65535 and 65536 becomes 0, which copies nothing.
    unsigned n = uint16_t(count);
    auto* s = static_cast<const uint8_t*>(from);
    auto* d = static_cast<uint8_t*>(to);
    // Example: from p to p+1 with count 4, each step copies the byte just written, so p[0] fills
    // p[1] to p[4].
    if (d > s && d < s + n) {
        for (unsigned i = 0; i < n; i++) d[i] = s[i];
    } else if (n) {
        memmove(d, s, n);
    }
}

void StoSB(void* to, int count, unsigned char value1) {
    unsigned n = uint16_t(count);
    if (n) memset(to, value1, n);
}

void MovSW(const void* from, void* to, int count) {
    unsigned n = uint16_t(count);
    auto* s = static_cast<const uint8_t*>(from);
    auto* d = static_cast<uint8_t*>(to);
    // The overlap test uses the byte length 2n; a copy to s+2 repeats the first word throughout.
    if (d > s && d < s + 2 * n) {
        for (unsigned i = 0; i < n; i++) {
            uint8_t lo = s[2 * i], hi = s[2 * i + 1];
            d[2 * i] = lo;
            d[2 * i + 1] = hi;
        }
    } else if (n) {
        memmove(d, s, 2 * size_t(n));
    }
}

void StoSW(void* to, int count, unsigned value1) {
    unsigned n = uint16_t(count);
    auto* d = static_cast<uint8_t*>(to);
    uint8_t lo = uint8_t(value1), hi = uint8_t(value1 >> 8);
    // Screens are cleared with equal bytes: one memset.
    if (lo == hi) {
        if (n) memset(d, lo, 2 * size_t(n));
        return;
    }
    // Each word is stored low byte first: 0x1F20 writes 20 then 1F.
    for (unsigned i = 0; i < n; i++) {
        d[2 * i] = lo;
        d[2 * i + 1] = hi;
    }
}
