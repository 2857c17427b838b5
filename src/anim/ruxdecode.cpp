// The RUX frame decoders: run-length and delta streams over a linear
// 320 x 200 picture in 16-bit words, and over the hidden planar page plane by
// plane in bytes. Every count is checked against the picture or plane, and
// every read against the record's data.
#include <algorithm>
#include <array>
#include <cstring>

#include "../base/base.h"
#include "../display/display.h"
#include "../host/machine.h"
#include "decode.h"
#include "rux.h"
#include "runs.h"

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

// Streams are mostly short operations in no order a branch could learn.
// The fast loops write whole 16-byte steps, with as few branches on the
// count as they can: a step may run past the operation's end, where the
// next operation, or the bytes put back behind it, write over it. They stop
// early enough that no step runs past the page; exact operations finish the
// plane.
constexpr uint32_t kStep = 16, kLongestRun = 128;
constexpr uint32_t kStepsEnd = RUX_PLANE - kLongestRun;

typedef uint8_t Bytes16 __attribute__((vector_size(16)));

Bytes16 ld16(const uint8_t* p) {
    Bytes16 v;
    memcpy(&v, p, 16);
    return v;
}

void st16(uint8_t* p, Bytes16 v) { memcpy(p, &v, 16); }

// Run-length operations while the stream has room for the longest (a code
// and 128 bytes) in one piece: no read needs checking on its own. Each
// writes 64 bytes, and 64 more when it is longer: operations follow each
// other without gaps, so the next one writes over what a step ran over.
const uint8_t* rll4_run(const uint8_t* q, const uint8_t* stop, vmBytePtr page, uint32_t& pos) {
    uint32_t at = pos;
    while (q < stop && at <= kStepsEnd) {
        int32_t c = int8_t(*q++);
        uint8_t* d = page + at;
        if (c < 0) {
            uint32_t n = uint32_t(-c);
            for (uint32_t i = 0; i < 64; i += kStep) st16(d + i, ld16(q + i));
            if (n > 64)
                for (uint32_t i = 64; i < 128; i += kStep) st16(d + i, ld16(q + i));
            q += n;
            at += n;
        } else {
            Bytes16 fill = Bytes16{} + *q++;
            for (uint32_t i = 0; i < 64; i += kStep) st16(d + i, fill);
            if (c > 64)
                for (uint32_t i = 64; i < 128; i += kStep) st16(d + i, fill);
            at += uint32_t(c);
        }
    }
    pos = at;
    return q;
}

// One plane's part of the hidden page; 0, or -1 when the stream breaks.
int rll4_plane(ChunkReader& s, vmBytePtr page) {
    constexpr uint32_t kLongest = 1 + kLongestRun;
    uint32_t pos = 0;
    while (pos < RUX_PLANE) {
        uint32_t room = std::min(s.left, uint32_t(s.wend - s.p));
        if (room > kLongest && pos <= kStepsEnd) {
            const uint8_t* q = rll4_run(s.p, s.p + (room - kLongest), page, pos);
            s.left -= uint32_t(q - s.p);
            s.p = q;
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
            copy_run(page + pos, q, n);
            q += n;
            pos += n;
            break;
        case 2:
            if (n > RUX_PLANE - pos) {
                bad = true;
                return q;
            }
            fill_run(page + pos, byte_pattern(*q++), n);
            pos += n;
            break;
        case 1: pos += n * 64; break;
        default: pos += n; break;
        }
    }
    return q;
}

constexpr std::array<uint16_t, 128> skip_lengths() {
    std::array<uint16_t, 128> t{};
    for (uint32_t c = 0; c < 128; c++) t[c] = uint16_t(c < 64 ? c + 1 : (c - 63) * 64);
    return t;
}

constexpr std::array<uint16_t, 128> kSkip = skip_lengths();
constexpr uint32_t kDeltaStepsEnd = RUX_PLANE - 80;

// Delta operations in steps too. A literal or run may write up to 15
// bytes past its end, where a skip may follow: the 16 bytes there are
// loaded before its steps and stored back after them, so that every
// operation leaves the page as the exact one would. This loop stops 80
// bytes before the plane's end (64 bytes of steps and 16 past).
const uint8_t* delta4_steps(const uint8_t* q, const uint8_t* stop, vmBytePtr page, uint32_t& pos) {
    uint32_t at = pos;
    // A run copies from its value repeated here: literals and runs share
    // one copy loop, and the stream's mix of the two costs no branch there.
    alignas(16) uint8_t repeated[64];
    while (q < stop && at <= kDeltaStepsEnd) {
        uint32_t c = *q++;
        if (c < 0x80) {
            at += kSkip[c];
            continue;
        }
        uint32_t n = (c & 0x3F) + 1;
        uint8_t* d = page + at;
        Bytes16 past = ld16(d + n);
        const uint8_t* src = q;
        uint32_t taken = n;
        if (c < 0xC0) {
            Bytes16 fill = Bytes16{} + *q;
            for (uint32_t i = 0; i < 64; i += kStep) st16(repeated + i, fill);
            src = repeated;
            taken = 1;
        }
        uint32_t i = 0;
        do {
            st16(d + i, ld16(src + i));
            i += kStep;
        } while (i < n);
        st16(d + n, past);
        q += taken;
        at += n;
    }
    pos = at;
    return q;
}

// One plane's part of the hidden page; 0, or -1 when the stream breaks.
int delta4_plane(ChunkReader& s, vmBytePtr page) {
    constexpr uint32_t kLongest = 65;
    uint32_t pos = 0;
    while (pos < RUX_PLANE) {
        uint32_t room = std::min(s.left, uint32_t(s.wend - s.p));
        if (room > kLongest && pos <= kDeltaStepsEnd) {
            const uint8_t* q = delta4_steps(s.p, s.p + (room - kLongest), page, pos);
            s.left -= uint32_t(q - s.p);
            s.p = q;
            continue;
        }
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
int decode_planes(ChunkReader& s, bool delta) {
    uint16_t hidden = HiddenPage4(nullptr);
    for (int k = 0; k < 4; k++) {
        map_mask(uint8_t(1 << k));
        // The window is looked up again after each register write: the
        // host may show each plane at an address of its own.
        uint8_t* page = video_window() + hidden;
        if ((delta ? delta4_plane(s, page) : rll4_plane(s, page)) != 0) return -1;
    }
    FlipPage4(hidden);
    return 0;
}

}  // namespace

int DecodeRLL4(ChunkReader& s) { return decode_planes(s, false); }

int DecodeDelta4(ChunkReader& s) { return decode_planes(s, true); }
