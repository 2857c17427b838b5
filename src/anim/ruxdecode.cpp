// The RUX frame decoders: run-length and delta streams over a linear
// 320 x 200 picture in 16-bit words, and over the hidden planar page plane by
// plane in bytes. Every count is checked against the picture or plane, and
// every read against the record's data.
#include <algorithm>
#include <cstring>

#include "../base/base.h"
#include "../display/display.h"
#include "../host/machine.h"
#include "decode.h"
#include "rux.h"

namespace {

constexpr uint32_t kWords = RUX_IMAGE / 2;

void fill_words(uint8_t* d, uint32_t n, uint16_t v) {
    uint8_t lo = uint8_t(v), hi = uint8_t(v >> 8);
    if (lo == hi) {
        memset(d, lo, 2 * size_t(n));
        return;
    }
    for (uint32_t i = 0; i < n; i++) {
        d[2 * i] = lo;
        d[2 * i + 1] = hi;
    }
}

void map_mask(uint8_t mask) {
    auto& m = host::M();
    m.outp(0x3C4, 2);
    m.outp(0x3C5, mask);
}

}  // namespace

int DecodeRLL(ChunkReader& s, uint8_t* d) {
    uint32_t pos = 0;  // words
    while (pos < kWords) {
        uint16_t c = s.u16();
        uint32_t n = uint32_t(c & 0x7FFF) + 1;
        if (s.bad || n > kWords - pos) return -1;
        if (c & 0x8000) {
            uint16_t v = s.u16();
            if (s.bad) return -1;
            fill_words(d + 2 * pos, n, v);
        } else {
            const uint8_t* src = s.take(2 * n);
            if (!src) return -1;
            memcpy(d + 2 * pos, src, 2 * size_t(n));
        }
        pos += n;
    }
    return 0;
}

int DecodeDelta(ChunkReader& s, uint8_t* d) {
    uint32_t pos = 0;  // words
    while (pos < kWords) {
        uint16_t c = s.u16();
        if (s.bad) return -1;
        switch (c >> 14) {
        case 3:  // skip; one that runs past the end only ends the picture
            pos += c & 0x3FFF;
            break;
        case 2: {  // run; a run of 0 still takes its value word
            uint32_t n = c & 0x3FFF;
            uint16_t v = s.u16();
            if (s.bad || n > kWords - pos) return -1;
            fill_words(d + 2 * pos, n, v);
            pos += n;
            break;
        }
        default: {  // literal
            uint32_t n = c & 0x7FFF;
            if (n > kWords - pos) return -1;
            const uint8_t* src = s.take(2 * n);
            if (!src) return -1;
            memcpy(d + 2 * pos, src, 2 * size_t(n));
            pos += n;
            break;
        }
        }
    }
    return 0;
}

namespace {

// Run-length operations while the stream has room for the longest (a code
// and 128 bytes) in one piece: no read needs checking on its own.
const uint8_t* rll4_run(const uint8_t* q, const uint8_t* stop, vmBytePtr page, uint32_t& pos, bool& bad) {
    while (q < stop && pos < RUX_PLANE) {
        int8_t c = int8_t(*q++);
        uint32_t n = c >= 0 ? uint32_t(c) : uint32_t(-int(c));
        if (n > RUX_PLANE - pos) {
            bad = true;
            return q;
        }
        if (c >= 0) {
            memset(page + pos, *q++, n);
        } else {
            memcpy(page + pos, q, n);
            q += n;
        }
        pos += n;
    }
    return q;
}

// One plane's part of the hidden page; 0, or -1 when the stream breaks.
int rll4_plane(ChunkReader& s, vmBytePtr page) {
    constexpr uint32_t kLongest = 129;
    uint32_t pos = 0;
    while (pos < RUX_PLANE) {
        uint32_t room = std::min(s.left, uint32_t(s.wend - s.p));
        if (room > kLongest) {
            bool bad = false;
            const uint8_t* q = rll4_run(s.p, s.p + (room - kLongest), page, pos, bad);
            s.left -= uint32_t(q - s.p);
            s.p = q;
            if (bad) return -1;
            continue;
        }
        int8_t c = s.s8();
        if (s.bad) return -1;
        if (c >= 0) {
            uint8_t v = s.u8();  // a run of 0 writes nothing but takes its value
            if (s.bad || uint32_t(c) > RUX_PLANE - pos) return -1;
            memset(page + pos, v, size_t(c));
            pos += uint32_t(c);
        } else {
            uint32_t n = uint32_t(-int(c));
            if (n > RUX_PLANE - pos) return -1;
            const uint8_t* src = s.take(n);
            if (!src) return -1;
            memcpy(page + pos, src, n);
            pos += n;
        }
    }
    return 0;
}

// Delta operations while the stream has room for the longest (a code and 64
// bytes) in one piece: no read needs checking on its own.
const uint8_t* delta4_run(const uint8_t* q, const uint8_t* stop, vmBytePtr page, uint32_t& pos, bool& bad) {
    while (q < stop && pos < RUX_PLANE) {
        uint8_t c = *q++;
        uint32_t n = uint32_t(c & 0x3F) + 1;
        switch (c >> 6) {
        case 3:
            if (n > RUX_PLANE - pos) {
                bad = true;
                return q;
            }
            memcpy(page + pos, q, n);
            q += n;
            pos += n;
            break;
        case 2:
            if (n > RUX_PLANE - pos) {
                bad = true;
                return q;
            }
            memset(page + pos, *q++, n);
            pos += n;
            break;
        case 1: pos += n * 64; break;
        default: pos += n; break;
        }
    }
    return q;
}

int delta4_plane(ChunkReader& s, vmBytePtr page) {
    constexpr uint32_t kLongest = 65;
    uint32_t pos = 0;
    while (pos < RUX_PLANE) {
        uint32_t room = std::min(s.left, uint32_t(s.wend - s.p));
        if (room > kLongest) {
            bool bad = false;
            const uint8_t* q = delta4_run(s.p, s.p + (room - kLongest), page, pos, bad);
            s.left -= uint32_t(q - s.p);
            s.p = q;
            if (bad) return -1;
            continue;
        }
        uint8_t c = s.u8();
        if (s.bad) return -1;
        uint32_t n = uint32_t(c & 0x3F) + 1;
        switch (c >> 6) {
        case 3: {
            if (n > RUX_PLANE - pos) return -1;
            const uint8_t* src = s.take(n);
            if (!src) return -1;
            memcpy(page + pos, src, n);
            pos += n;
            break;
        }
        case 2: {
            uint8_t v = s.u8();
            if (s.bad || n > RUX_PLANE - pos) return -1;
            memset(page + pos, v, n);
            pos += n;
            break;
        }
        case 1:  // skips past the plane's end only end the plane
            pos += n * 64;
            break;
        default:
            pos += n;
            break;
        }
    }
    return 0;
}

// Planes 0 to 3 into the hidden page, each behind its own map mask; the page
// is shown only when all four streams were whole.
template <typename Plane>
int decode_planes(ChunkReader& s, Plane plane) {
    uint16_t hidden = HiddenPage4(nullptr);
    for (int k = 0; k < 4; k++) {
        map_mask(uint8_t(1 << k));
        // The window is looked up again after each register write: the
        // host may show each plane at an address of its own.
        if (plane(s, video_window() + hidden) != 0) return -1;
    }
    FlipPage4(hidden);
    return 0;
}

}  // namespace

int DecodeRLL4(ChunkReader& s) { return decode_planes(s, rll4_plane); }

int DecodeDelta4(ChunkReader& s) { return decode_planes(s, delta4_plane); }
