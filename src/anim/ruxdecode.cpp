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

// Run-length streams are mostly short runs and literals in no order a branch
// could learn. The fast loop writes whole 16-byte steps, a run's value or
// the literal's bytes, with no branch on the kind or the count: a step may
// run up to 15 bytes past the operation, and the next operation, which
// starts where this one ended, writes over that. It stops 128 bytes before
// the plane's end, so no step runs past the page; exact operations finish
// the plane.
constexpr uint32_t kStep = 16, kLongestRun = 128;
constexpr uint32_t kStepsEnd = RUX_PLANE - kLongestRun;

uint64_t ld64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

void st64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

// Run-length operations while the stream has room for the longest (a code
// and 128 bytes) in one piece: no read needs checking on its own.
const uint8_t* rll4_run(const uint8_t* q, const uint8_t* stop, vmBytePtr page, uint32_t& pos) {
    uint32_t at = pos;
    while (q < stop && at <= kStepsEnd) {
        int32_t c = int8_t(*q++);
        uint32_t lit = uint32_t(c >> 31);                  // all ones for a literal
        uint64_t run = uint64_t(int64_t(int32_t(~lit)));  // all ones for a run
        uint32_t n = (uint32_t(c) ^ lit) - lit;
        uint64_t fill = uint64_t(*q) * 0x0101010101010101u;
        uint8_t* d = page + at;
        for (uint32_t i = 0; i < n; i += kStep) {
            st64(d + i, (ld64(q + i) & ~run) | (fill & run));
            st64(d + i + 8, (ld64(q + i + 8) & ~run) | (fill & run));
        }
        q += 1 + ((n - 1) & lit);
        at += n;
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

// Dense delta streams (a large part of the picture changes in small
// operations) go through a fast loop in 16-byte steps like the run-length
// one's, looked up rather than branched on. A skip there writes one step of
// the plane's old bytes (kept in `old` before the plane was decoded) over
// what the step before it ran over. It stops 64 bytes before the plane's end.
struct Delta4Op {
    uint16_t advance;  // position
    uint8_t steps;     // bytes written, rounded up to steps (a skip: one step of old bytes)
    uint8_t take;      // stream bytes behind the control byte
    uint8_t lit;       // 1: copied from the stream, else from `old`
    uint8_t run;       // 1: the byte behind the control byte
};

constexpr std::array<Delta4Op, 256> delta4_ops() {
    std::array<Delta4Op, 256> t{};
    for (uint32_t c = 0; c < 256; c++) {
        uint32_t n = (c & 0x3F) + 1, kind = c >> 6;
        t[c].advance = uint16_t(kind == 1 ? n * 64 : n);
        t[c].steps = uint8_t(kind >= 2 ? n : 1);
        t[c].take = uint8_t(kind == 3 ? n : kind == 2 ? 1 : 0);
        t[c].lit = kind == 3;
        t[c].run = kind == 2;
    }
    return t;
}

constexpr std::array<Delta4Op, 256> kDelta4 = delta4_ops();
constexpr uint32_t kDeltaStepsEnd = RUX_PLANE - 64;

const uint8_t* delta4_steps(const uint8_t* q, const uint8_t* stop, vmBytePtr page, const uint8_t* old, uint32_t& pos) {
    uint32_t at = pos;
    while (q < stop && at <= kDeltaStepsEnd) {
        Delta4Op o = kDelta4[*q++];
        uintptr_t from = uintptr_t(old + at);
        from += (uintptr_t(q) - from) & (uintptr_t(0) - o.lit);
        const uint8_t* src = reinterpret_cast<const uint8_t*>(from);
        uint64_t run = uint64_t(0) - o.run;
        uint64_t fill = (uint64_t(*q) * 0x0101010101010101u) & run;
        uint8_t* d = page + at;
        uint32_t i = 0;
        do {
            st64(d + i, (ld64(src + i) & ~run) | fill);
            st64(d + i + 8, (ld64(src + i + 8) & ~run) | fill);
            i += kStep;
        } while (i < o.steps);
        q += o.take;
        at += o.advance;
    }
    // What the last step ran over, as it was: the exact operations that
    // follow may skip it.
    if (at < RUX_PLANE) memcpy(page + at, old + at, std::min(kStep, RUX_PLANE - at));
    pos = at;
    return q;
}

// `old`: the plane's bytes before, for the fast loop of dense streams; null
// for the others.
int delta4_plane(ChunkReader& s, vmBytePtr page, const uint8_t* old) {
    constexpr uint32_t kLongest = 65;
    uint32_t pos = 0;
    while (pos < RUX_PLANE) {
        uint32_t room = std::min(s.left, uint32_t(s.wend - s.p));
        if (old && room > kLongest && pos <= kDeltaStepsEnd) {
            const uint8_t* q = delta4_steps(s.p, s.p + (room - kLongest), page, old, pos);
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

// A delta frame of at least this many bytes takes the fast loop: copying the
// planes' old bytes costs less than the operations save.
constexpr uint32_t kDenseDelta = 8192;

// Planes 0 to 3 into the hidden page, each behind its own map mask; the page
// is shown only when all four streams were whole.
int decode_planes(ChunkReader& s, bool delta) {
    static uint8_t old[RUX_PLANE];
    bool dense = delta && s.left >= kDenseDelta;
    uint16_t hidden = HiddenPage4(nullptr);
    for (int k = 0; k < 4; k++) {
        map_mask(uint8_t(1 << k));
        // The window is looked up again after each register write: the
        // host may show each plane at an address of its own.
        uint8_t* page = video_window() + hidden;
        if (dense) memcpy(old, page, RUX_PLANE);
        if ((delta ? delta4_plane(s, page, dense ? old : nullptr) : rll4_plane(s, page)) != 0) return -1;
    }
    FlipPage4(hidden);
    return 0;
}

}  // namespace

int DecodeRLL4(ChunkReader& s) { return decode_planes(s, false); }

int DecodeDelta4(ChunkReader& s) { return decode_planes(s, true); }
