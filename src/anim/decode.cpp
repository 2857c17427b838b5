// FLI/FLC chunk decoders: palettes, run-length and delta pictures, drawn
// through the banked video window with centring and horizontal clipping.
#include "../base/display_state.h"
#include "../base/records.h"
#include "../display/display.h"
#include "../memory/memory.h"
#include "decode.h"
#include "runs.h"

#include <algorithm>
#include <cstring>

// ---- the source window ----------------------------------------------------

// Lowers the source by 48 KB within the page window: the conventional block
// is simply seen 48 KB further on; expanded memory maps the next pages in,
// and the window's start may move with them (the driver can show it in
// place), so the reader keeps its offset from that start.
static void slide_window(ChunkReader& r) {
    if (dos_memory_flag) {
        r.wstart += 0xC000;
        r.wend += 0xC000;
    } else {
        const uint8_t* base = next_EMS_page();
        r.p = base + (r.p - r.wstart - 0xC000);
        r.wstart = base;
        r.wend = base + 0x10000;
    }
}

void ChunkReader::line_end() {
    if (sliding && p - wstart >= 0xC000) slide_window(*this);
}

// A read that would run past the window: only a line longer than 16 KB of
// data gets here; the window slides in mid-line instead of reading past it.
bool ChunkReader::slide_for(uint32_t n) {
    while (uint32_t(wend - p) < n) {
        if (!sliding || p - wstart < 0xC000 || n > 0x4000) {
            bad = true;
            return false;
        }
        slide_window(*this);
    }
    return true;
}

// ---- window-crossing routines ---------------------------------------------

static inline void next_window(VideoPos& v) {
    SelectPage(last_page + int(pagesize >> pageshift));
    v.dst = video_window();
    v.left = pagesize;
}

// Runs op(dst, count, done) over n bytes, split once where the window ends.
// A run that ends exactly at the window's end leaves the next window chosen.
template <class Op>
static inline void page_op(VideoPos& v, uint32_t n, Op&& op) {
    if (v.left > n) {
        op(v.dst, n, 0u);
        v.dst += n;
        v.left -= n;
        return;
    }
    uint32_t first = v.left;
    op(v.dst, first, 0u);
    next_window(v);
    uint32_t rest = n - first;
    if (rest) {
        op(v.dst, rest, first);
        v.dst += rest;
        v.left -= rest;
    }
}

void PageFill(VideoPos& v, uint32_t n, uint8_t value1) {
    page_op(v, n, [&](uint8_t* d, uint32_t c, uint32_t) { memset(d, value1, c); });
}

void PageCopy(VideoPos& v, uint32_t n, const uint8_t* src) {
    page_op(v, n, [&](uint8_t* d, uint32_t c, uint32_t done) { memcpy(d, src + done, c); });
}

void PageFillWords(VideoPos& v, uint32_t n, uint16_t pattern, int phase) {
    page_op(v, n, [&](uint8_t* d, uint32_t c, uint32_t done) {
        uint8_t b[2] = {uint8_t(pattern), uint8_t(pattern >> 8)};
        uint32_t ph = (uint32_t(phase) + done) & 1;
        uint32_t i = 0;
        if (ph && c) d[i++] = b[1];
        // Whole words from here on start with the low byte.
        uint32_t pairs = (c - i) / 2;
        if (b[0] == b[1]) {
            memset(d + i, b[0], pairs * 2);
        } else {
            for (uint32_t k = 0; k < pairs; k++) memcpy(d + i + 2 * k, b, 2);
        }
        i += pairs * 2;
        if (i < c) d[i] = b[0];
    });
}

void PageCopyWords(VideoPos& v, uint32_t n, const uint8_t* src) {
    // Moving words or bytes gives the same pixels; the split is what matters.
    PageCopy(v, n, src);
}

void PageSkip(VideoPos& v, uint32_t n) {
    page_op(v, n, [](uint8_t*, uint32_t, uint32_t) {});
}

// ---- palettes --------------------------------------------------------------

static int decode_palette(ChunkReader& r, uint8_t* lut, int shift) {
    uint16_t packets = r.u16();
    uint32_t pos = 0;
    for (uint32_t i = 0; i < packets && !r.bad; i++) {
        pos += r.u8();
        uint32_t n = r.u8();
        if (n == 0) n = 256;
        // A packet that would run past entry 255 is not a palette.
        if (pos + n > 256) return -1;
        const uint8_t* c = r.take(3 * n);
        if (!c) return -1;
        uint8_t* d = lut + 3 * pos;
        if (shift)
            for (uint32_t k = 0; k < 3 * n; k++) d[k] = uint8_t(c[k] >> shift);
        else
            memcpy(d, c, 3 * n);
        pos += n;
    }
    return r.bad ? -1 : 0;
}

int DecodeFLI_Color(ChunkReader& r, uint8_t* lut) { return decode_palette(r, lut, 0); }
int DecodeFLC_Color(ChunkReader& r, uint8_t* lut) { return decode_palette(r, lut, 0); }
int DecodeFLC_Color256(ChunkReader& r, uint8_t* lut) { return decode_palette(r, lut, 2); }

// ---- short runs ----------------------------------------------------------

// Short runs go in whole 16-byte loads and stores: a store that runs past
// the run's end puts back the bytes that were there.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));
static inline Bytes16 load16(const uint8_t* p) {
    Bytes16 v;
    memcpy(&v, p, 16);
    return v;
}

// The item at p, byte or little-endian word, repeated across 16 bytes: built
// in a register (two 8-byte stores read back as one 16-byte load would wait
// for the stores to land).
typedef uint16_t Words8 __attribute__((vector_size(16)));
template <uint32_t Unit>
static inline Bytes16 repeated(const uint8_t* p) {
    if constexpr (Unit == 2)
        return (Bytes16)(Words8{} + rd16(p));
    else
        return Bytes16{} + p[0];
}

// The mask of a run's first 16 bytes, and where its last 16 start, by the
// run's length up to 32 (a table spares the compares on every run).
struct HeadMasks {
    alignas(16) uint8_t m[33][16];
    uint8_t tail[33];
    constexpr HeadMasks() : m(), tail() {
        for (int n = 0; n <= 32; n++) {
            for (int i = 0; i < 16; i++) m[n][i] = i < n ? 255 : 0;
            tail[n] = uint8_t(n < 16 ? 0 : n - 16);
        }
    }
};
static constexpr HeadMasks kHeadMasks{};

// A run of at most 32 bytes with no branch on its length: the run's last 16
// bytes are stored first (for a run shorter than 16, 16 from its start, over
// bytes the merged store then puts back), then its first 16 merged under the
// run's length with `old`, the 16 bytes at d as they were before the stores
// of the run before this one. `head` holds the run's first 16 bytes, `tail`
// its last 16; 16 bytes may be written at d.
static inline void put32(uint8_t* d, Bytes16 old, Bytes16 head, Bytes16 tail, uint32_t n) {
    uint32_t t = kHeadMasks.tail[n];
    Bytes16 m = load16(kHeadMasks.m[n]);
    memcpy(d + t, &tail, 16);
    head = (head & m) | (old & ~m);
    memcpy(d, &head, 16);
}

// A literal run of 33 to 64 bytes: its first 32 bytes and its last 32, in
// overlapping pieces, where the loop of copy_run mispredicts its end.
static inline void copy64(uint8_t* d, const uint8_t* s, uint32_t n) {
    Bytes16 a = load16(s), b = load16(s + 16), c = load16(s + n - 32), e = load16(s + n - 16);
    memcpy(d, &a, 16);
    memcpy(d + 16, &b, 16);
    memcpy(d + n - 32, &c, 16);
    memcpy(d + n - 16, &e, 16);
}

// The bytes a decoder may read straight from the source: up to the chunk's
// end or the window's, whichever comes first.
static inline const uint8_t* readable_end(const ChunkReader& r) {
    return r.p + std::min<uintptr_t>(r.left, uintptr_t(r.wend - r.p));
}

// One packet's run of n bytes (a count c of units) at d, its data at q + 2,
// stored in whole pieces: `old` is what the 16 bytes at d held before the
// stores of the packet before; 16 bytes and the source's longest packet and
// 16 bytes more may be read and written.
template <uint32_t Unit>
static inline void put_packet(uint8_t* d, const uint8_t* q, int8_t c, uint32_t n, Bytes16 old) {
    if (c > 0) {
        if (n <= 32)
            put32(d, old, load16(q + 2), load16(q + 2 + kHeadMasks.tail[n]), n);
        else if (n <= 64)
            copy64(d, q + 2, n);
        else
            copy_run(d, q + 2, n);
    } else if (c < 0) {
        if (n <= 32) {
            Bytes16 v = repeated<Unit>(q + 2);
            put32(d, old, v, v, n);
        } else {
            fill_run(d, Unit == 2 ? word_pattern(rd16(q + 2)) : byte_pattern(q[2]), n);
        }
    }
}

// Packets k..count-1 of a line from q, with no check of the source: each
// packet, at its longest, and 16 bytes more lie before `end` (checked
// before each packet where CheckEnd, else by the caller). Runs that would
// end past `last` are left to the checked path. Positions run from `line`;
// x is where the last run ended. False when a run stopped it.
template <uint32_t Unit, bool CheckEnd>
static inline bool fast_runs(uint8_t* line, const uint8_t*& q, const uint8_t* end, uint32_t last, uint32_t count,
                             uint32_t& k, uint32_t& x) {
    constexpr uint32_t kLongest = 2 + 127 * Unit + 16;
    uint32_t at = x + q[0];
    Bytes16 old = load16(line + std::min(at, last));
    for (;;) {
        int8_t c = int8_t(q[1]);
        uint32_t n;
        const uint8_t* next;
        // Each kind finds the next packet on its own, in one step: a fill's
        // place is known before its count byte is read (the branch is
        // foreseen), so only a literal holds up the finding of the packet
        // after it.
        if (c > 0) {
            n = Unit * uint8_t(c);
            if (at + n > last) return false;
            next = q + 2 + n;
        } else if (c < 0) [[likely]] {
            n = Unit * uint8_t(-c);
            if (at + n > last) return false;
            next = q + 2 + Unit;
        } else {
            n = 0;
            if (at > last) return false;
            next = q + 2;
        }
        // The next packet's old bytes are read before this one's stores:
        // read after them, where a store still in flight covers part of
        // them, the read would wait for it. Runs never overlap, so what
        // this one stores past its end is what was there.
        uint32_t at_next = at + n + next[0];
        Bytes16 old_next = load16(line + std::min(at_next, last));
        put_packet<Unit>(line + at, q, c, n, old);
        q = next;
        x = at + n;
        if (++k == count || (CheckEnd && uint32_t(end - q) <= kLongest)) return true;
        at = at_next;
        old = old_next;
    }
}

// Delta packets (skip, signed count, data) drawn straight from the source
// while whole packets lie before its end; from the packet `k` where one may
// not, the checked reads take over. Unit 2: SS2's word runs, 1: LC's byte
// runs. Positions run from `line` and end at w; `room` bytes from `line` may
// be written over with what they hold. False when a run passes w (or a
// skip does, where SkipChecked).
template <uint32_t Unit, bool SkipChecked>
static bool direct_runs(ChunkReader& r, uint8_t* line, uint32_t w, uint32_t room, uint32_t count, uint32_t& packet,
                        uint32_t& pos) {
    // Locals: a store through `line` might otherwise be one to a reference.
    uint32_t k = packet, x = pos;
    const uint8_t* q = r.p;
    const uint8_t* end = readable_end(r);
    bool ok = true;
    // While the longest packet and 16 bytes more lie before the end, and a
    // run ends 16 bytes before `room` does, one check of the run's end
    // covers the reads and writes; runs of up to 32 bytes go without a
    // branch on their length (mispredicted, it costs more than the work).
    // Anything else is left to the loop after this one, which checks each
    // read and write.
    constexpr uint32_t kLongest = 2 + 127 * Unit + 16;
    const uint32_t fast_end = std::min(w, room >= 16 ? room - 16 : 0);
    if (k < count && uint32_t(end - q) > kLongest) fast_runs<Unit, true>(line, q, end, fast_end, count, k, x);
    for (; k < count && end - q >= 2 + int32_t(Unit); k++) {
        uint32_t at = x + q[0];
        int8_t c = int8_t(q[1]);
        uint32_t n = Unit * uint32_t(c < 0 ? -c : c);
        uint32_t size = 2 + (c > 0 ? n : c < 0 ? Unit : 0);
        if (uint32_t(end - q) < size) break;
        if (at + n > w && (c != 0 || SkipChecked)) {
            ok = false;
            break;
        }
        if (c > 0)
            copy_run(line + at, q + 2, n);
        else if (c < 0)
            fill_run(line + at, Unit == 2 ? word_pattern(rd16(q + 2)) : byte_pattern(q[2]), n);
        q += size;
        x = at + n;
    }
    r.left -= uint32_t(q - r.p);
    r.p = q;
    packet = k;
    pos = x;
    return ok;
}

// ---- FLI pictures: 320 x 200 straight into A000h:0000 -----------------------

static constexpr uint32_t kFliPixels = 64000;

int DecodeFLI_Brun(ChunkReader& r) {
    uint8_t* scr = video_window();
    uint32_t pos = 0;
    for (int line = 0; line < 200; line++) {
        uint8_t packets = r.u8();
        for (unsigned k = 0; k < packets; k++) {
            int8_t c = r.s8();
            if (c >= 0) {
                uint8_t v = r.u8();
                if (r.bad || pos + uint32_t(c) > kFliPixels) return -1;
                memset(scr + pos, v, size_t(c));
                pos += uint32_t(c);
            } else {
                uint32_t n = uint32_t(-c);
                const uint8_t* s = r.take(n);
                if (!s || pos + n > kFliPixels) return -1;
                memcpy(scr + pos, s, n);
                pos += n;
            }
        }
        if (r.bad) return -1;
    }
    return 0;
}

int DecodeFLI_LC(ChunkReader& r) {
    uint8_t* scr = video_window();
    uint32_t y0 = r.u16(), lines = r.u16();
    if (r.bad || y0 + lines > 200) return -1;
    uint32_t start = 320 * y0;
    uint32_t l = 0, packets = 0, k = 0, pos = 0;
    bool inside = false;  // stopped within line l, at packet k
    // Line after line in one loop, where lines of a few short packets are
    // the usual case; a line that lies whole before the end, each packet at
    // its longest, goes without a check of the source per packet. The rest
    // (the last packets, and a run that reaches the screen's last 16 bytes
    // or passes it) goes through the checked reads below.
    {
        constexpr uint32_t kLongest = 2 + 127 + 16;
        constexpr uint32_t kLast = kFliPixels - 16;
        const uint8_t* q = r.p;
        const uint8_t* end = readable_end(r);
        for (; l < lines; l++, start += 320) {
            if (uint32_t(end - q) <= 1 + kLongest) break;
            packets = q[0];
            q++;
            pos = start;
            k = 0;
            if (!packets) continue;
            bool ran = uint32_t(end - q) > packets * kLongest ? fast_runs<1, false>(scr, q, end, kLast, packets, k, pos)
                                                              : fast_runs<1, true>(scr, q, end, kLast, packets, k, pos);
            if (!ran || k < packets) {
                inside = true;
                break;
            }
        }
        r.left -= uint32_t(q - r.p);
        r.p = q;
    }
    for (; l < lines; l++, start += 320) {
        if (!inside) {
            packets = r.u8();
            pos = start;
            k = 0;
            if (!direct_runs<1, false>(r, scr, kFliPixels, kFliPixels, packets, k, pos)) return -1;
        }
        inside = false;
        for (; k < packets; k++) {
            pos += r.u8();
            int8_t c = r.s8();
            if (c > 0) {
                const uint8_t* s = r.take(uint32_t(c));
                if (!s || pos + uint32_t(c) > kFliPixels) return -1;
                memcpy(scr + pos, s, size_t(c));
                pos += uint32_t(c);
            } else if (c < 0) {
                uint32_t n = uint32_t(-c);
                uint8_t v = r.u8();
                if (r.bad || pos + n > kFliPixels) return -1;
                memset(scr + pos, v, n);
                pos += n;
            }
        }
        if (r.bad) return -1;
    }
    return 0;
}

int DecodeFLI_Black() {
    StoSW(video_window(), 32000, 0);
    return 0;
}

int DecodeFLI_Copy(ChunkReader& r) {
    const uint8_t* s = r.left >= kFliPixels ? r.p : nullptr;
    if (!s || uint32_t(r.wend - r.p) < kFliPixels) return -1;
    MovSW(s, video_window(), 32000);
    r.p += kFliPixels;
    r.left -= kFliPixels;
    return 0;
}

// ---- FLC pictures ------------------------------------------------------------

namespace {

// One movie line on its way to the screen. Movie columns lo..hi-1 are the
// visible ones; the write position stands at movie column `wcol`.
struct LineOut {
    LoadFLCStrP ctx;
    VideoPos v;
    bool vis = false;
    int32_t width, lo, hi, wcol = 0;
    uint32_t room = 0;  // bytes from the line's start to the window's end or the screen's
    // The window as the last line found it: while that page is still the
    // one selected, a line in it needs no call to find its window. Only this
    // decoder moves the window meanwhile, and it finds the line again (and
    // so this) whenever it goes back.
    uint8_t* win = nullptr;
    int win_page = -1;
    const uint32_t screen_end = uint32_t(driver_yres - 1) * pagewidth + driver_xres;

    explicit LineOut(LoadFLCStrP c) : ctx(c), width(c->movie_width) {
        if (width > int32_t(driver_xres)) {
            lo = c->skip_x;
            hi = lo + driver_xres;
        } else {
            lo = 0;
            hi = width;
        }
    }
    void start(int y) {
        vis = y >= ctx->movie_y_start && y <= ctx->movie_y_end;
        if (!vis) return;
        uint32_t addr = uint32_t(y - ctx->movie_y_start + ctx->movie_y_offset) * pagewidth +
                        uint32_t(std::max<int32_t>(0, -ctx->movie_x_start));
        uint32_t offset = addr & pagemask;
        if (!win || win_page != last_page || win_page != int(uint16_t(addr >> pageshift))) {
            win = MovieSetPage(ctx, y) - offset;
            win_page = last_page;
        }
        v.dst = win + offset;
        uint16_t left = uint16_t(pagesize - offset);
        v.left = left ? left : 65536u;
        wcol = lo;
        // Past the screen's last pixel the window may be no one's.
        room = std::min(v.left, screen_end - addr);
    }
    // The start of the line when all of it shows and lies inside the video
    // window with room to spare (so no run meets the window's end), else null.
    // Runs written straight there need no bookkeeping: span() skips from the
    // line's start to wherever the next run goes.
    uint8_t* whole() const { return vis && lo == 0 && hi == width && v.left > uint32_t(width) ? v.dst : nullptr; }
    // Calls op(v, first byte of the packet that shows, count) for the part of
    // movie columns x..x+n-1 that is on the screen.
    template <class Op>
    void span(int32_t x, uint32_t n, Op&& op) {
        if (!vis) return;
        int32_t a = std::max(x, lo), b = std::min(x + int32_t(n), hi);
        if (a >= b) return;
        if (a > wcol) PageSkip(v, uint32_t(a - wcol));
        op(v, uint32_t(a - x), uint32_t(b - a));
        wcol = b;
    }
    void fill(int32_t x, uint32_t n, uint8_t val) {
        span(x, n, [&](VideoPos& w, uint32_t, uint32_t c) { PageFill(w, c, val); });
    }
    void copy(int32_t x, uint32_t n, const uint8_t* s) {
        span(x, n, [&](VideoPos& w, uint32_t off, uint32_t c) { PageCopy(w, c, s + off); });
    }
    void fill_words(int32_t x, uint32_t n, uint16_t pat) {
        span(x, n, [&](VideoPos& w, uint32_t off, uint32_t c) { PageFillWords(w, c, pat, int(off & 1)); });
    }
    void copy_words(int32_t x, uint32_t n, const uint8_t* s) {
        span(x, n, [&](VideoPos& w, uint32_t off, uint32_t c) { PageCopyWords(w, c, s + off); });
    }
};

}  // namespace

int DecodeFLC_Brun(LoadFLCStrP ctx, ChunkReader& r) {
    LineOut out(ctx);
    const int32_t w = ctx->movie_width;
    for (int y = 0; y < ctx->movie_height; y++) {
        out.start(y);
        r.u8();  // the packet count is not trusted; the width ends the line
        int32_t x = 0;
        while (x < w) {
            int8_t c = r.s8();
            if (c >= 0) {
                uint8_t val = r.u8();
                if (r.bad || x + c > w) return DECODE_BAD;
                out.fill(x, uint32_t(c), val);
                x += c;
            } else {
                uint32_t n = uint32_t(-c);
                const uint8_t* s = r.take(n);
                if (!s || x + int32_t(n) > w) return DECODE_BAD;
                out.copy(x, n, s);
                x += int32_t(n);
            }
        }
        if (r.bad) return DECODE_BAD;
        r.line_end();
    }
    return DECODE_OK;
}

int DecodeFLC_Copy(LoadFLCStrP ctx, ChunkReader& r) {
    LineOut out(ctx);
    const int32_t w = ctx->movie_width;
    if (uint64_t(r.left) < uint64_t(w) * uint32_t(ctx->movie_height)) return DECODE_BAD;
    for (int y = 0; y < ctx->movie_height; y++) {
        out.start(y);
        // Pieces of at most 16 KB keep every read inside the page window.
        for (int32_t x = 0; x < w;) {
            uint32_t n = uint32_t(std::min<int32_t>(w - x, 0x4000));
            const uint8_t* s = r.take(n);
            if (!s) return DECODE_BAD;
            out.copy(x, n, s);
            x += int32_t(n);
            r.line_end();
        }
    }
    return DECODE_OK;
}

// SS2 lines of packets alone, from line y on, while each one shows whole
// inside the video window with 16 bytes to spare: one loop then, the line
// found by stepping down from the one before, with no check per read
// while the line lies whole before the source's end, each packet at its
// longest. Stops before a line that is anything else (it has other words,
// reaches the window's end, or is malformed), leaving it to the checked
// path; a line that stops midway (near the source's end too) is given back
// whole, to be drawn again (its runs put down the same bytes). The lines
// done.
static uint32_t ss2_whole_lines(LineOut& out, ChunkReader& r, uint32_t lines, int32_t& y, int32_t h) {
    constexpr uint32_t kLongest = 2 + 254 + 16;
    const uint32_t w = uint32_t(out.width);
    out.start(y);
    uint8_t* line = out.whole();
    if (!line) return 0;
    int64_t room = out.room;
    const int32_t last_y = std::min<int32_t>(h - 1, out.ctx->movie_y_end);
    const uint8_t* q = r.p;
    const uint8_t* end = readable_end(r);
    uint32_t done = 0;
    for (; done < lines && y <= last_y && room >= int64_t(w) + 16; done++, y++, line += pagewidth, room -= pagewidth) {
        if (end - q < 2) break;
        uint32_t op = rd16(q);
        if (op >= 0x4000 || uint32_t(end - q) <= 2 + kLongest) break;
        const uint8_t* p = q + 2;
        uint32_t k = 0, x = 0;
        if (op) {
            bool ran = uint32_t(end - p) > op * kLongest ? fast_runs<2, false>(line, p, end, w, op, k, x)
                                                         : fast_runs<2, true>(line, p, end, w, op, k, x);
            if (!ran || k < op) break;
        }
        q = p;
        if (r.sliding && q - r.wstart >= 0xC000) {
            r.left -= uint32_t(q - r.p);
            r.p = q;
            r.line_end();
            q = r.p;
            end = readable_end(r);
        }
    }
    r.left -= uint32_t(q - r.p);
    r.p = q;
    return done;
}

int DecodeFLC_SS2(LoadFLCStrP ctx, ChunkReader& r) {
    LineOut out(ctx);
    const int32_t w = ctx->movie_width, h = ctx->movie_height;
    uint32_t lines = r.u16();
    int32_t y = 0;
    const bool whole_width = out.lo == 0 && out.hi == w;
    for (uint32_t i = 0; i < lines; i++) {
        if (whole_width && y < h) {
            i += ss2_whole_lines(out, r, lines - i, y, h);
            if (i == lines) break;
        }
        bool has_last = false;
        uint8_t last = 0;
        uint16_t op;
        for (;;) {
            op = r.u16();
            if (r.bad) return DECODE_BAD;
            uint16_t kind = op & 0xC000;
            if (kind == 0xC000) {
                y += -int16_t(op);
                if (y > h) y = h;  // already past the movie; keeps y small
            } else if (kind == 0x8000) {
                last = uint8_t(op);
                has_last = true;
            } else if (kind == 0x4000) {
                return DECODE_UNDEFINED_OP;
            } else {
                break;
            }
        }
        if (y >= h) return DECODE_BAD;
        out.start(y);
        int32_t x = 0;
        uint32_t k = 0;
        if (uint8_t* line = out.whole()) {
            uint32_t ux = 0;
            if (!direct_runs<2, true>(r, line, uint32_t(w), out.room, op, k, ux)) return DECODE_BAD;
            x = int32_t(ux);
        }
        for (; k < op; k++) {
            x += r.u8();
            int8_t c = r.s8();
            if (c > 0) {
                uint32_t n = 2u * uint32_t(c);
                const uint8_t* s = r.take(n);
                if (!s || x + int32_t(n) > w) return DECODE_BAD;
                out.copy_words(x, n, s);
                x += int32_t(n);
            } else if (c < 0) {
                uint32_t n = 2u * uint32_t(-c);
                uint16_t pat = r.u16();
                if (r.bad || x + int32_t(n) > w) return DECODE_BAD;
                out.fill_words(x, n, pat);
                x += int32_t(n);
            } else if (r.bad || x > w) {
                return DECODE_BAD;
            }
        }
        if (has_last) {
            // The last column may lie behind the write position: find the
            // line again.
            out.start(y);
            out.fill(w - 1, 1, last);
        }
        r.line_end();
        y++;
    }
    return DECODE_OK;
}

int DecodeFLC_LC(LoadFLCStrP ctx, ChunkReader& r) {
    LineOut out(ctx);
    const int32_t w = ctx->movie_width;
    int32_t y = r.u16();
    uint32_t lines = r.u16();
    if (r.bad || y + int64_t(lines) > ctx->movie_height) return DECODE_BAD;
    for (uint32_t i = 0; i < lines; i++, y++) {
        uint8_t packets = r.u8();
        if (packets) out.start(y);
        int32_t x = 0;
        uint32_t k = 0;
        if (uint8_t* line = packets ? out.whole() : nullptr) {
            uint32_t ux = 0;
            if (!direct_runs<1, true>(r, line, uint32_t(w), out.room, packets, k, ux)) return DECODE_BAD;
            x = int32_t(ux);
        }
        for (; k < packets; k++) {
            x += r.u8();
            int8_t c = r.s8();
            if (c > 0) {
                const uint8_t* s = r.take(uint32_t(c));
                if (!s || x + c > w) return DECODE_BAD;
                out.copy(x, uint32_t(c), s);
                x += c;
            } else if (c < 0) {
                uint32_t n = uint32_t(-c);
                uint8_t val = r.u8();
                if (r.bad || x + int32_t(n) > w) return DECODE_BAD;
                out.fill(x, n, val);
                x += int32_t(n);
            } else if (x > w) {
                return DECODE_BAD;
            }
        }
        if (r.bad) return DECODE_BAD;
        r.line_end();
    }
    return DECODE_OK;
}

// A black frame clears the movie's own picture, whatever its size and
// whatever the mode: 64000 bytes at A000h:0000 would be the wrong area of a
// larger movie, or of a banked mode.
int DecodeFLC_Black(LoadFLCStrP ctx) {
    LineOut out(ctx);
    for (int y = 0; y < ctx->movie_height; y++) {
        out.start(y);
        out.fill(0, uint32_t(ctx->movie_width), 0);
    }
    return DECODE_OK;
}

// ---- placement ----------------------------------------------------------------

void place_movie(LoadFLCStr& rec, uint16_t w, uint16_t h) {
    int32_t xres = driver_xres, yres = driver_yres;
    rec.movie_width = int16_t(w);
    rec.movie_height = int16_t(h);
    if (w > xres) {
        rec.skip_x = rec.movie_x_start = int16_t((w - xres) / 2);
    } else {
        rec.skip_x = 0;
        rec.movie_x_start = int16_t(-((xres - w) / 2));
    }
    if (h > yres) {
        rec.movie_y_start = int16_t((h - yres) / 2);
        rec.movie_y_end = int16_t(rec.movie_y_start + yres - 1);
        rec.movie_y_offset = 0;
    } else {
        rec.movie_y_start = 0;
        rec.movie_y_end = int16_t(yres - 1);
        rec.movie_y_offset = int16_t((yres - h) / 2);
    }
}
