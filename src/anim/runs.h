// Copies and fills of runs of any length, exact to the byte: delta runs are
// mostly a few bytes long, where a library call costs more than the copy.
#pragma once

#include <cstdint>
#include <cstring>

// A short run goes as two overlapping loads and stores of the widest type
// that fits.
template <class T>
inline void ends_of(uint8_t* d, const uint8_t* s, uint32_t n) {
    T a, b;
    memcpy(&a, s, sizeof a);
    memcpy(&b, s + n - sizeof b, sizeof b);
    memcpy(d, &a, sizeof a);
    memcpy(d + n - sizeof b, &b, sizeof b);
}

inline void copy_run(uint8_t* d, const uint8_t* s, uint32_t n) {
    if (n >= 16) {
        // Longer runs in 16-byte steps, the last one overlapping.
        uint8_t b[16];
        memcpy(b, s + n - 16, 16);
        for (uint32_t i = 0; i + 16 < n; i += 16) {
            uint8_t a[16];
            memcpy(a, s + i, 16);
            memcpy(d + i, a, 16);
        }
        memcpy(d + n - 16, b, 16);
    } else if (n >= 8) {
        ends_of<uint64_t>(d, s, n);
    } else if (n >= 4) {
        ends_of<uint32_t>(d, s, n);
    } else if (n >= 2) {
        ends_of<uint16_t>(d, s, n);
    } else if (n) {
        *d = *s;
    }
}

// Fills n bytes with the 8 bytes of pat repeated. A pattern of period 2
// needs an even n: the overlapping last store then keeps the phase.
inline void fill_run(uint8_t* d, uint64_t pat, uint32_t n) {
    uint8_t a[16];
    memcpy(a, &pat, 8);
    memcpy(a + 8, &pat, 8);
    if (n < 16) {
        copy_run(d, a, n);
        return;
    }
    for (uint32_t i = 0; i + 16 < n; i += 16) memcpy(d + i, a, 16);
    memcpy(d + n - 16, a, 16);
}

inline uint64_t byte_pattern(uint8_t v) { return v * 0x0101010101010101ull; }
// Little-endian stores of this give the word's low byte first.
inline uint64_t word_pattern(uint16_t w) { return w * 0x0001000100010001ull; }
