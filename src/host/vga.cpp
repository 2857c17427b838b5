#include "vga.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "capture.h"
#include "framelog.h"
#include "sink.h"
#include "frontend.h"
#include "poison.h"
#include "spares.h"

namespace host {

namespace {

constexpr uint32_t k64K = 65536;
constexpr size_t kGuard = 4096;

struct VesaMode {
    uint16_t number;  // VBE number
    int w, h;
};

// The standard VBE numbers of the 8-bit resolutions; others get numbers from
// 120h on, in list order.
uint16_t standard_number(int w, int h) {
    if (w == 640 && h == 400) return 0x100;
    if (w == 640 && h == 480) return 0x101;
    if (w == 800 && h == 600) return 0x103;
    if (w == 1024 && h == 768) return 0x105;
    if (w == 1280 && h == 1024) return 0x107;
    return 0;
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, uint16_t(v));
    put16(p + 2, uint16_t(v >> 16));
}

// What the planar two-page layout uses of a plane: 2 x 16000 bytes.
constexpr size_t kPlanePages = 32768;

// Offsets in the video BIOS segment C000h.
constexpr uint16_t kRomOem = 0x0000, kRomWinFunc = 0x0040, kRomModes = 0x0100;

// Views of video memory the program may hold at once: every bank a mode
// uses, and some to spare for the positions a 4 KB granularity gives.
constexpr int kViews = 32;
constexpr size_t kViewsLen = kGuard + kViews * (k64K + kGuard);

// Zeroes shared video memory by giving its pages back: pages never touched
// cost nothing, and the planes of a planar movie are mostly never touched.
void zero_shared(uint8_t* p, size_t n) {
    if (madvise(p, n, MADV_REMOVE) != 0) memset(p, 0, n);
}
// The same for private memory (the planar window).
void zero_private(uint8_t* p, size_t n) {
    if (madvise(p, n, MADV_DONTNEED) != 0) memset(p, 0, n);
}

// Copies of a picture go to buffers another thread read last: stored
// past the cache (no reading of what they held), 64 bytes at a time. dst
// is 16-byte aligned; the caller fences before handing the copy over.
#if defined(__SSE2__)
inline bool put64_if_same(uint8_t* dst, const uint8_t* src, const uint8_t* old, bool check) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
    __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
    if (check) {
        __m128i eq = _mm_and_si128(
            _mm_and_si128(_mm_cmpeq_epi8(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(old))),
                          _mm_cmpeq_epi8(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(old + 16)))),
            _mm_and_si128(_mm_cmpeq_epi8(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(old + 32))),
                          _mm_cmpeq_epi8(e, _mm_loadu_si128(reinterpret_cast<const __m128i*>(old + 48)))));
        if (_mm_movemask_epi8(eq) != 0xFFFF) return false;
    }
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), e);
    return true;
}
#endif

// Copies src into dst for as long as it equals old; returns how far that
// went (n when all of it is equal).
size_t copy_while_same(uint8_t* dst, const uint8_t* src, const uint8_t* old, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 64 <= n; i += 64)
        if (!put64_if_same(dst + i, src + i, old + i, true)) return i;
#else
    for (; i + 64 <= n && memcmp(src + i, old + i, 64) == 0; i += 64) memcpy(dst + i, src + i, 64);
    if (i + 64 <= n) return i;
#endif
    if (memcmp(src + i, old + i, n - i) != 0) return i;
    memcpy(dst + i, src + i, n - i);
    return n;
}

void copy_rest(uint8_t* dst, const uint8_t* src, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 64 <= n; i += 64) put64_if_same(dst + i, src + i, nullptr, false);
#endif
    memcpy(dst + i, src + i, n - i);
}

void stores_done() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// A machine's video memory, kept zeroed for the next one of the same size.
struct SpareMemory {
    size_t linear_size;
    uint8_t* linear;
    uint8_t* region;     // guards around a read-write window
    uint8_t* views;
    std::array<int64_t, kViews> view_off;
};
// Never destroyed: a machine may end after static destructors ran.
SparePool<SpareMemory>& spares() {
    static auto* p = new SparePool<SpareMemory>(4);
    return *p;
}

}  // namespace

struct Vga::Impl {
    Machine& m;
    Config cfg;

    // ---- timing: retraces start at base + floor(k * 1e9 / hz), k >= 0 ------
    int64_t base = 0;
    int hz = 70;
    int64_t len = 0;                   // retrace length
    mutable int64_t c_start = 0, c_next = 0;  // cached period [c_start, c_next)

    // ---- DAC and registers ----------------------------------------------
    uint8_t dac[768] = {};
    unsigned dac_w = 0, dac_r = 0;
    uint8_t seq_idx = 0, seq[8] = {};
    uint8_t gc_idx = 0, gc[16] = {};
    uint8_t crtc_idx = 0, crtc[64] = {};
    bool attr_data = false;            // flip-flop: next write to 3C0h is data
    bool display_on = true;            // palette address source bit
    uint16_t shown_start = 0;
    int64_t display_due = -1;          // end of a retrace whose frame is due

    // ---- memory -----------------------------------------------------------
    // linear: [0, 64K) the VGA's CPU window, [64K, 64K + vram + 64K) banked
    // memory (the slack keeps a window near the end backed). It is a shared
    // mapping; the window the program writes through is a second mapping of
    // the same memory, between guard pages: one view per window position,
    // made once, so that moving the window copies and remaps nothing.
    size_t linear_size = 0;
    uint32_t vram_size = 0;
    uint8_t* linear = nullptr;         // all of video memory
    int fd = -1;                       // its memfd, when this machine made one
    uint8_t* views = nullptr;          // guard, view, guard, view, ... guard
    int64_t view_off[kViews];          // offset in linear each view shows, or -1
    uint64_t view_used[kViews] = {};   // when each was last chosen
    bool view_fill[kViews] = {};       // to be faulted in when first handed out
    uint64_t view_clock = 0;
    uint8_t* region = nullptr;         // guard, planar window, guard
    uint8_t* pwin = nullptr;           // the window with chain-4 off
    uint8_t* win = nullptr;            // the window the program sees now
    int64_t win_off = -1;              // offset in linear the window stands for
    mutable size_t written_lo = SIZE_MAX, written_hi = 0;  // all of linear ever handed out
    // Planes and shadow follow linear in the memfd; they come zeroed and
    // take no memory until used: most runs never go unchained.
    uint8_t* plane_mem = nullptr;      // planes, then shadow
    uint8_t (*planes)[k64K] = nullptr;
    bool window_is_plane = false;      // the window is a view of src_plane
    uint8_t* shadow = nullptr;         // window as loaded (planar layout)
    bool planes_written = false;       // planes may hold something but zeros
    bool plane_mem_used = false;       // planes or shadow were ever written
    // The planar window and its shadow hold zeros: true until a plane with
    // something in it is loaded (what the CPU writes there is found by
    // flush_window, which marks the planes written, before any load).
    bool window_zero = true;
    // The program asked for the planar window since a register last moved
    // it: only then can the window differ from its shadow.
    bool pwin_taken = false;
    uint8_t* plane_view[4] = {};       // each plane's last view
    int src_plane = 0;                 // plane the window was loaded from
    bool window_by_mask = false;       // last select was a one-plane map mask
    // The part of the window beyond the mode's memory is marked for the
    // sanitizer while the program runs; the host's own accesses unmark it.
    uint32_t marked_from = k64K;
    int host_depth = 0;

    // ---- modes ------------------------------------------------------------
    uint8_t bios_mode = 3;
    const VesaMode* vesa = nullptr;    // current VESA mode
    std::vector<VesaMode> modes;
    std::vector<uint8_t> rom;
    uint32_t gran = 65536;

    // ---- capture and window -------------------------------------------------
    std::unique_ptr<Capture> cap;
    bool have_last = false;
    int last_w = 0, last_h = 0;
    uint16_t last_mode = 0;
    std::shared_ptr<std::vector<uint8_t>> last_pix = std::make_shared<std::vector<uint8_t>>();
    // Buffers for last_pix: one the window still shows is never written.
    std::vector<std::shared_ptr<std::vector<uint8_t>>> pix_pool;
    uint8_t last_dac[768] = {};
    bool fe_stale = true;              // the front end shows something else
    int pictures = 0;                  // pictures shown, as the capture numbers them

    explicit Impl(Machine& mm, const Config& c) : m(mm), cfg(c) {}

    // Where the mode's memory ends in the window as the program sees it.
    uint32_t mode_end_in_window() const {
        if (vesa) {
            int64_t end = int64_t(vesa->w) * vesa->h, pos = win_off - k64K;
            return uint32_t(std::clamp<int64_t>(end - pos, 0, k64K));
        }
        if (bios_mode == 0x13 && chain4()) return 320 * 200;
        return k64K;  // planar pages use all of it; text mode leaves it alone
    }
    void host_enter() {
        if (host_depth++ == 0 && marked_from < k64K) {
            unpoison(win + marked_from, k64K - marked_from);
            marked_from = k64K;
        }
    }
    void host_leave() {
        if (--host_depth == 0 && kPoisoning && cfg.mark_beyond_screen) {
            marked_from = mode_end_in_window();
            poison(win + marked_from, k64K - marked_from);
        }
    }
    struct HostAccess {
        Impl& d;
        explicit HostAccess(Impl& i) : d(i) { d.host_enter(); }
        ~HostAccess() { d.host_leave(); }
    };

    // -------------------------------------------------------------------------
    int64_t start_of(int64_t k) const { return base + k * 1000000000 / hz; }
    // c_next is start_of(c_k + 1), c_rem the remainder of that division:
    // the period after it follows by adding, without dividing again.
    mutable int64_t c_k = -1, c_rem = 0;
    void locate(int64_t t) const {
        if (c_k >= 0 && t >= c_next) {
            int64_t q = 1000000000 / hz, r = 1000000000 % hz;
            int64_t rem = c_rem + r;
            int64_t next = c_next + q + (rem >= hz);
            if (t < next) {
                c_k++;
                c_start = c_next;
                c_next = next;
                c_rem = rem >= hz ? rem - hz : rem;
                return;
            }
        }
        int64_t k = (t - base) * hz / 1000000000;
        while (k > 0 && start_of(k) > t) k--;
        while (start_of(k + 1) <= t) k++;
        c_k = k;
        c_start = start_of(k);
        c_next = start_of(k + 1);
        c_rem = (k + 1) * 1000000000 % hz;
    }
    void set_timing(int new_hz) {
        if (new_hz == hz) return;
        hz = new_hz;
        base = m.now_;
        len = (1000000000 / hz) / 20;
        c_start = c_next = 0;
        c_k = -1;
        m.reschedule();
    }

    uint8_t* view_at(int i) const { return views + kGuard + size_t(i) * (k64K + kGuard); }
    size_t view_index(const uint8_t* v) const { return size_t(v - views - kGuard) / (k64K + kGuard); }
    // The view of linear at off, made (or an old one moved) when there is
    // none yet.
    // `fill`: fault the view's pages in at once when the program first takes
    // the window (one it draws all over); a plane's page uses half of it,
    // and the rest is left to fault in if it is ever touched.
    uint8_t* view_of(int64_t off, bool fill = true) {
        int pick = 0;
        for (int i = 0; i < kViews; i++) {
            if (view_off[i] == off) {
                view_used[i] = ++view_clock;
                return view_at(i);
            }
            if (view_used[i] < view_used[pick]) pick = i;
        }
        uint8_t* at = view_at(pick);
        // A second mapping of the same shared pages. Memory handed on by
        // another machine has no descriptor any more: its pages are mapped
        // again from linear.
        void* r = fd >= 0 ? mmap(at, k64K, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, off_t(off))
                          : mremap(linear + off, 0, k64K, MREMAP_MAYMOVE | MREMAP_FIXED, at);
        if (r == MAP_FAILED) throw std::runtime_error("cannot map the video window");
        view_fill[pick] = fill;
        view_off[pick] = off;
        view_used[pick] = ++view_clock;
        return at;
    }
    // Shows the program the window its registers select: the view at
    // win_off, or the planar window. Whatever the program may write through
    // counts as written.
    void select_window() {
        uint8_t* want = pwin;
        if (!planar()) {
            want = view_of(win_off);
            written_lo = std::min(written_lo, size_t(win_off));
            written_hi = std::max(written_hi, size_t(win_off) + k64K);
        } else if (window_is_plane) {
            want = plane_window(src_plane);
            planes_written = true;
        }
        if (want == win) return;
        // A window left behind is no one's: a pointer kept into it is a stray.
        if (win) poison(win, k64K);
        unpoison(want, k64K);
        win = want;
    }
    // The window as the program takes it: a view to fill is filled in at
    // once rather than a fault at a time (a window never taken, such as the
    // text mode's at start, is never faulted in).
    uint8_t* hand_out() {
        if (win && win != pwin) {
            size_t i = view_index(win);
            if (view_fill[i]) madvise(win, k64K, MADV_POPULATE_WRITE);
            view_fill[i] = false;
        }
        return win;
    }
    // The view of plane p. A player switches planes several times a frame:
    // the view it had last is checked first, before the search of them all.
    uint8_t* plane_window(int p) {
        int64_t off = int64_t(planes[p] - linear);
        if (uint8_t* v = plane_view[p]) {
            size_t i = view_index(v);
            if (view_off[i] == off) {
                view_used[i] = ++view_clock;
                return v;
            }
        }
        uint8_t* v = view_of(off, false);
        // The two pages of the planar layout, faulted in at once.
        madvise(v, kPlanePages, MADV_POPULATE_WRITE);
        plane_view[p] = v;
        return v;
    }
    void map_window(int64_t off) {
        win_off = off;
        select_window();
    }
    // Zeroes linear[from, to). What was never written is zero already, and
    // leaving it untouched spares a page fault per 4 KB; so are the memfd's
    // holes, pages never touched at all.
    void clear_linear(size_t from, size_t to) {
        size_t a = std::max(from, written_lo), b = std::min(to, written_hi);
        while (a < b) {
            size_t data = a, hole = b;
            if (fd >= 0) {
                off_t d = lseek(fd, off_t(a), SEEK_DATA);
                if (d < 0 && errno == ENXIO) break;   // holes to the end
                if (d >= 0) {
                    off_t h = lseek(fd, d, SEEK_HOLE);
                    data = std::min(b, size_t(d));
                    hole = h < 0 ? b : std::clamp(size_t(h), data, b);
                }
            }
            memset(linear + data, 0, hole - data);
            a = hole;
        }
        if (from <= written_lo && written_hi <= to) {
            written_lo = SIZE_MAX, written_hi = 0;
            select_window();   // the window is still the program's
        }
    }

    void dac_write(uint8_t v) {
        dac[dac_w] = v & 63;
        dac_w = dac_w == 767 ? 0 : dac_w + 1;
    }

    bool vga_graphics() const { return !vesa && bios_mode == 0x13; }
    bool chain4() const { return seq[4] & 0x08; }
    bool planar() const { return vga_graphics() && !chain4(); }
    uint16_t crtc_start_reg() const { return uint16_t((crtc[0x0C] << 8) | crtc[0x0D]); }

    // Unchained: bytes the CPU changed in the window go to the planes of the
    // map mask; then the window shows the plane last selected.
    void flush_window() {
        if (!planar()) return;
        if (window_is_plane) return;   // written straight into the plane
        if (!pwin_taken) return;       // not the program's since it was loaded
        // The window holds the source plane as loaded (shadow). One compare
        // of it all first: far cheaper than one per block.
        if (memcmp(pwin, shadow, k64K) == 0) return;
        uint8_t mask = seq[2] & 0x0F;
        constexpr uint32_t kBlock = 256;
        for (uint32_t o = 0; o < k64K; o += kBlock) {
            if (memcmp(pwin + o, shadow + o, kBlock) == 0) continue;
            planes_written = true;
            for (uint32_t i = o; i < o + kBlock; i++) {
                if (pwin[i] == shadow[i]) continue;
                for (int p = 0; p < 4; p++)
                    if (mask & (1 << p)) planes[p][i] = pwin[i];
            }
        }
        load_window();
    }
    // Called after flush_window: the window shows the plane the registers
    // select. With the map mask on that plane alone the window is a view of
    // the plane itself (nothing to copy or compare); otherwise it is memory
    // of its own, and a shadow tells what the CPU changed.
    void load_window() {
        plane_mem_used = true;
        uint8_t mask = seq[2] & 0x0F;
        if (window_by_mask && (mask == 1 || mask == 2 || mask == 4 || mask == 8))
            src_plane = mask == 1 ? 0 : mask == 2 ? 1 : mask == 4 ? 2 : 3;
        else
            src_plane = gc[4] & 3;
        window_is_plane = mask == 1u << src_plane;
        select_window();
        // Planes of zeros into a window and shadow of zeros (as when a
        // planar movie sets its layout up): nothing to copy.
        if (!window_is_plane && (planes_written || !window_zero)) {
            memcpy(pwin, planes[src_plane], k64K);
            memcpy(shadow, pwin, k64K);
            window_zero = !planes_written;
        }
    }
    // Chain-4 puts CPU byte a in plane a & 3 at plane offset a & ~3; the
    // chained CPU window is linear[0, 64K).
    void scatter_to_planes() {
        // Planes of zeros and a black mode 13h screen (as every RUX movie
        // starts): nothing to move, and the planes' memory is not touched
        // before it is drawn on.
        if (!planes_written && (no_data(0, k64K) || all_zero(linear, k64K))) return;
        planes_written = true;
        plane_mem_used = true;
        for (uint32_t a = 0; a < k64K; a++) planes[a & 3][a & ~3u] = linear[a];
    }
    // linear[from, to) is holes of the memfd, never touched: zeros that
    // reading would fault in one page at a time.
    bool no_data(size_t from, size_t to) const {
        if (fd < 0) return false;
        off_t d = lseek(fd, off_t(from), SEEK_DATA);
        return d < 0 ? errno == ENXIO : size_t(d) >= to;
    }
    static bool all_zero(const uint8_t* p, size_t n) {
        uint64_t any = 0;
        for (size_t i = 0; i < n; i += 8) {
            uint64_t v;
            memcpy(&v, p + i, 8);
            any |= v;
        }
        return any == 0;
    }
    void gather_from_planes() {
        for (uint32_t a = 0; a < k64K; a++) linear[a] = planes[a & 3][a & ~3u];
    }

    // Sequencer and graphics controller data: these writes may move the
    // window's bytes. Apart from the port dispatch, which the index ports
    // and the palette go through many times a frame.
    __attribute__((noinline)) void seq_write(uint8_t v) {
        HostAccess host(*this);
        if (seq_idx == 2) {
            flush_window();  // what was written went to the old planes
            pwin_taken = false;
            seq[2] = v;
            window_by_mask = true;
            if (planar()) load_window();
        } else if (seq_idx == 4) {
            bool was_planar = planar();
            if (was_planar) flush_window();
            pwin_taken = false;
            seq[4] = v;
            select_window();
            if (vga_graphics()) {
                if (!was_planar && planar()) {
                    scatter_to_planes();
                    load_window();
                } else if (was_planar && !planar()) {
                    gather_from_planes();
                }
            }
            if (!planar()) window_is_plane = false;
        } else {
            seq[seq_idx] = v;
        }
    }
    __attribute__((noinline)) void gc_write(uint8_t v) {
        HostAccess host(*this);
        if (gc_idx == 4) {
            flush_window();
            pwin_taken = false;
            gc[4] = v & 3;
            window_by_mask = false;
            if (planar()) load_window();
        } else {
            gc[gc_idx] = v;
        }
    }

    void reset_registers(bool mode13) {
        memset(seq, 0, sizeof seq);
        memset(gc, 0, sizeof gc);
        memset(crtc, 0, sizeof crtc);
        seq[2] = 0x0F;
        seq[4] = mode13 ? 0x0E : 0x02;
        crtc[0x13] = mode13 ? 40 : 40;
        crtc[0x14] = mode13 ? 0x40 : 0x1F;
        crtc[0x17] = 0xA3;
        shown_start = 0;
        attr_data = false;
        display_on = true;
        window_by_mask = false;
        window_is_plane = false;
    }

    // ---- the picture --------------------------------------------------------
    bool layout(int& w, int& h, uint16_t& mode) const {
        if (vesa) {
            w = vesa->w;
            h = vesa->h;
            mode = uint16_t(0x4000 | vesa->number);
            return true;
        }
        if (bios_mode != 0x13) return false;
        w = 320;
        h = 200;
        mode = chain4() ? 0x13 : 0x99;
        return true;
    }
    // Linear pixels straight from memory, or null when they must be built.
    const uint8_t* direct_source() const {
        if (!display_on) return nullptr;
        if (vesa) return linear + k64K;
        if (chain4() && shown_start == 0) return linear;
        return nullptr;
    }
    void build(uint8_t* out, int w, int h) const {
        size_t n = size_t(w) * size_t(h);
        if (!display_on) {
            memset(out, 0, n);
            return;
        }
        if (const uint8_t* src = direct_source()) {
            memcpy(out, src, n);
            return;
        }
        if (chain4()) {
            uint32_t s = uint32_t(shown_start) * 4;
            for (size_t i = 0; i < n; i++) out[i] = linear[(s + i) & 0xFFFF];
            return;
        }
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                out[size_t(y) * w + x] = planes[x & 3][(shown_start + y * 80 + (x >> 2)) & 0xFFFF];
    }
    const uint8_t* shown_dac() const {
        static const uint8_t black[768] = {};
        return display_on ? dac : black;
    }
    // Whether the picture a viewer sees now (pixels through the DAC) differs
    // from the last one kept; keeps it if so. Palette entries no pixel uses
    // do not count.
    bool update_last() {
        int w, h;
        uint16_t mode;
        if (!layout(w, h, mode)) return false;
        size_t n = size_t(w) * size_t(h);
        const uint8_t* d = shown_dac();
        const uint8_t* src = direct_source();
        thread_local std::vector<uint8_t> tmp;
        if (!src) {
            tmp.resize(n);
            build(tmp.data(), w, h);
            src = tmp.data();
        }
        // The compare and the copy in one pass as far as the pixels agree:
        // a new picture mostly differs in part of the screen only.
        std::shared_ptr<std::vector<uint8_t>> into = free_buffer();
        into->resize(n);
        uint8_t* dst = into->data();
        size_t copied = 0;
        bool changed = true, same_pix = false;
        if (have_last && w == last_w && h == last_h && mode == last_mode) {
            const uint8_t* old = last_pix->data();
            bool same_pal = memcmp(d, last_dac, 768) == 0;
            // A palette change (a fade) mostly leaves the pixels as they
            // were: a compare alone, where a copy would go to waste.
            if (same_pal)
                copied = copy_while_same(dst, src, old, n);
            else
                copied = memcmp(src, old, n) == 0 ? n : 0;
            same_pix = copied == n;
            if (same_pix && same_pal) return false;
            bool differs = false;
            if (same_pix) {
                // Only the palette changed: does a pixel show a changed entry?
                bool moved[256];
                for (int c = 0; c < 256; c++) moved[c] = memcmp(d + 3 * c, last_dac + 3 * c, 3) != 0;
                for (size_t i = 0; i < n && !differs; i++) differs = moved[src[i]];
            } else {
                // Pixels keeping their index keep their colour when the
                // palette is the same: only changed indices are looked up.
                constexpr size_t kRun = 64;
                for (size_t i = same_pal ? copied : 0; i < n && !differs;) {
                    if (same_pal && i + kRun <= n && memcmp(src + i, old + i, kRun) == 0) {
                        i += kRun;
                        continue;
                    }
                    size_t end = std::min(n, i + kRun);
                    for (; i < end && !differs; i++)
                        differs = src[i] != old[i] || !same_pal
                                      ? memcmp(d + 3 * src[i], last_dac + 3 * old[i], 3) != 0
                                      : false;
                }
            }
            changed = differs;
        }
        // A picture that looks the same as the last one (a palette entry no
        // pixel uses changed) is kept all the same, so that the retraces
        // after it need not look again. Pixels the same are shared.
        if (!same_pix) {
            copy_rest(dst + copied, src + copied, n - copied);
            last_pix = std::move(into);
        }
        stores_done();
        last_w = w;
        last_h = h;
        last_mode = mode;
        memcpy(last_dac, d, 768);
        have_last = true;
        return changed;
    }
    std::shared_ptr<std::vector<uint8_t>> free_buffer() {
        for (auto& b : pix_pool)
            if (b.use_count() == 1) {
                // The other thread's last use of it happened before.
                std::atomic_thread_fence(std::memory_order_acquire);
                return b;
            }
        auto b = std::make_shared<std::vector<uint8_t>>();
        if (pix_pool.size() < 32) pix_pool.push_back(b);
        return b;
    }
    // The picture kept last goes to the viewer: the capture, the frame log
    // and the window (which logs it itself when it has drawn it).
    void show(int64_t t, bool changed) {
        int frame = 0;
        if (changed) {
            frame = ++pictures;
            if (cap) cap->write(t, last_w, last_h, last_mode, last_pix, last_dac);
            if (cfg.sink) cfg.sink->picture(t, last_w, last_h, last_mode, last_pix->data(), last_dac);
            if (!m.fe_ && m.frame_log()) m.frame_log()->picture(frame, t, m.wall_now());
        }
        if (!m.fe_ || !(changed || fe_stale)) return;
        uint8_t rgb[768];
        dac_to_rgb(last_dac, rgb);
        m.fe_->present(last_pix, last_w, last_h, rgb, frame, t);
        fe_stale = false;
    }
};

Vga::Vga(Machine& m, const Config& cfg) : d_(new Impl(m, cfg)), m_(m) {
    try {
        init();
    } catch (...) {
        release();
        throw;
    }
}

void Vga::release() {
    Impl& d = *d_;
    if (d.views) unpoison(d.views, kViewsLen);
    if (d.region) unpoison(d.region, kGuard + k64K + kGuard);
    bool kept = false;
    if (d.linear && d.views && d.region && spares().wanted()) {
        // Zero what was written and keep the lot for the next machine.
        zero_private(d.pwin, k64K);
        if (d.written_lo < d.written_hi) memset(d.linear + d.written_lo, 0, d.written_hi - d.written_lo);
        if (d.plane_mem_used || d.planes_written) zero_shared(d.plane_mem, 5 * k64K);
        SpareMemory m{d.linear_size, d.linear, d.region, d.views, {}};
        std::copy(std::begin(d.view_off), std::end(d.view_off), m.view_off.begin());
        kept = spares().keep(m);
    }
    // The memory lives on in its mappings; a descriptor held between
    // machines would be one the program's files cannot have.
    if (d.fd >= 0) close(d.fd);
    // The process ends with the last machine, and its memory with it.
    if (!kept && !last_machine()) {
        if (d.region) munmap(d.region, kGuard + k64K + kGuard);
        if (d.views) munmap(d.views, kViewsLen);
        if (d.linear) munmap(d.linear, d.linear_size + 5 * k64K);
    }
    delete d_;
    d_ = nullptr;
}

void Vga::init() {
    const Config& cfg = d_->cfg;
    Impl& d = *d_;
    d.len = (1000000000 / d.hz) / 20;
    d.gran = uint32_t(cfg.window_granularity_kb == 4 ? 4 : 64) * 1024;
    size_t largest = 256 * 1024;
    for (size_t i = 0; i < cfg.vesa.size(); i++) {
        auto [w, h] = cfg.vesa[i];
        uint16_t n = standard_number(w, h);
        for (auto& vm : d.modes)
            if (vm.number == n) n = 0;
        if (!n) n = uint16_t(0x120 + i);
        d.modes.push_back({n, w, h});
        largest = std::max(largest, size_t(w) * size_t(h));
    }
    d.vram_size = uint32_t((largest + k64K - 1) / k64K * k64K);
    d.linear_size = k64K + d.vram_size + k64K;

    d.rom.assign(kRomModes + 2 * (d.modes.size() + 1), 0);
    const char oem[] = "Vimbrel stand-in VGA";
    memcpy(&d.rom[kRomOem], oem, sizeof oem);
    d.rom[kRomWinFunc] = 0xCB;  // a far return, for the record
    for (size_t i = 0; i < d.modes.size(); i++) put16(&d.rom[kRomModes + 2 * i], d.modes[i].number);
    put16(&d.rom[kRomModes + 2 * d.modes.size()], 0xFFFF);

    SpareMemory spare;
    std::fill(std::begin(d.view_off), std::end(d.view_off), -1);
    if (spares().take([&](const SpareMemory& m) { return m.linear_size == d.linear_size; }, spare)) {
        d.linear = spare.linear;
        d.region = spare.region;
        d.views = spare.views;
        std::copy(spare.view_off.begin(), spare.view_off.end(), std::begin(d.view_off));
    } else {
        // Shared memory to view twice: a memfd, or where a file size limit
        // would refuse one (it counts), shared anonymous memory.
        size_t len = d.linear_size + 5 * k64K;
        rlimit fsize{};
        if (getrlimit(RLIMIT_FSIZE, &fsize) != 0 || fsize.rlim_cur == RLIM_INFINITY || fsize.rlim_cur >= len)
            d.fd = memfd_create("vimbrel-vram", MFD_CLOEXEC);
        if (d.fd >= 0 && ftruncate(d.fd, off_t(len)) != 0) {
            close(d.fd);
            d.fd = -1;
        }
        void* lin = d.fd >= 0 ? mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, d.fd, 0)
                              : mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE,
                                     -1, 0);
        if (lin != MAP_FAILED) d.linear = static_cast<uint8_t*>(lin);
        void* reg = mmap(nullptr, kGuard + k64K + kGuard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (reg != MAP_FAILED) d.region = static_cast<uint8_t*>(reg);
        void* vw = mmap(nullptr, kViewsLen, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (vw != MAP_FAILED) d.views = static_cast<uint8_t*>(vw);
        if (!d.linear || !d.region || !d.views)
            throw std::runtime_error("cannot map video memory");
        if (mprotect(d.region + kGuard, k64K, PROT_READ | PROT_WRITE) != 0)
            throw std::runtime_error("cannot map the video window");
    }
    d.pwin = d.region + kGuard;
    // Every window is no one's until shown.
    poison(d.views, kViewsLen);
    poison(d.pwin, k64K);
    d.plane_mem = d.linear + d.linear_size;
    d.planes = reinterpret_cast<uint8_t(*)[k64K]>(d.plane_mem);
    d.shadow = d.plane_mem + 4 * k64K;
    d.reset_registers(false);
    d.map_window(0);
    if (!cfg.capture_dir.empty()) d.cap = std::make_unique<Capture>(cfg.capture_dir);
}

Vga::~Vga() { release(); }

// ---- retrace ------------------------------------------------------------------

int64_t Vga::next_retrace_start(int64_t t) const {
    const Impl& d = *d_;
    if (t < d.base) return d.base;
    if (t < d.c_start || t >= d.c_next) d.locate(t);
    return d.c_next;
}

int64_t Vga::last_retrace_start(int64_t t) const {
    const Impl& d = *d_;
    if (t < d.base) return -1;
    if (t < d.c_start || t >= d.c_next) d.locate(t);
    return d.c_start;
}

bool Vga::in_retrace(int64_t t) const {
    const Impl& d = *d_;
    if (d.cfg.retrace_stuck) return true;
    if (t < d.base) return false;
    if (t < d.c_start || t >= d.c_next) d.locate(t);
    return t - d.c_start < d.len;
}

bool Vga::retrace_span(int64_t t, int64_t& until) const {
    const Impl& d = *d_;
    if (d.cfg.retrace_stuck) {
        until = INT64_MAX;
        return true;
    }
    if (t < d.base) {
        until = d.base;
        return false;
    }
    if (t < d.c_start || t >= d.c_next) d.locate(t);
    bool in = t - d.c_start < d.len;
    until = in ? d.c_start + d.len : d.c_next;
    return in;
}

bool Vga::on_retrace_start(int64_t t) {
    Impl& d = *d_;
    uint16_t was = d.shown_start;
    d.shown_start = d.crtc_start_reg();
    d.display_due = t + d.len;
    return d.shown_start != was;
}

int64_t Vga::display_due() const { return d_->display_due; }

void Vga::on_display_start(int64_t t, bool fresh) {
    Impl& d = *d_;
    Impl::HostAccess host(d);
    d.display_due = -1;
    // Written bytes reach the planes at the next register write anyway:
    // flushed here only for someone to look at them.
    if (!fresh || (!d.cap && !m_.fe_ && !d.cfg.sink && !m_.frame_log())) return;
    d.flush_window();
    int w, h;
    uint16_t mode;
    if (!d.layout(w, h, mode)) {
        if (m_.fe_ && !d.fe_stale) {
            m_.fe_->present_text_mode();
            d.fe_stale = true;
        }
        return;
    }
    d.show(t, d.update_last());
}

bool Vga::observed() const { return d_->cap || d_->cfg.sink; }

void Vga::on_retrace(int64_t t, bool fresh) {
    bool moved = on_retrace_start(t);
    on_display_start(d_->display_due, fresh || moved);
}

// At exit: the frame the monitor would show next, at the end of the retrace
// in progress or else of the next one.
void Vga::flush_capture() {
    Impl& d = *d_;
    Impl::HostAccess host(d);
    if (d.display_due < 0) on_retrace_start(next_retrace_start(m_.now_));
    int64_t t = d.display_due;
    d.display_due = -1;
    d.flush_window();
    int w, h;
    uint16_t mode;
    if (d.layout(w, h, mode)) {
        d.show(t, d.update_last());
    } else if (m_.fe_ && !d.fe_stale) {
        m_.fe_->present_text_mode();
        d.fe_stale = true;
    }
    if (d.cap) d.cap->flush();
}

bool Vga::current_picture(std::vector<uint8_t>& pixels, int& w, int& h, uint16_t& mode,
                          uint8_t dac_out[768]) {
    Impl& d = *d_;
    Impl::HostAccess host(d);
    d.flush_window();
    if (!d.layout(w, h, mode)) return false;
    pixels.resize(size_t(w) * size_t(h));
    d.build(pixels.data(), w, h);
    memcpy(dac_out, d.shown_dac(), 768);
    return true;
}

// ---- ports ------------------------------------------------------------------

uint8_t Vga::inp(uint16_t port) {
    Impl& d = *d_;
    switch (port) {
    case 0x3DA:
        d.attr_data = false;
        return in_retrace(m_.now_) ? 0x09 : 0x00;
    case 0x3C9: {
        uint8_t v = d.dac[d.dac_r];
        d.dac_r = (d.dac_r + 1) % 768;
        return v;
    }
    case 0x3C8: return uint8_t(d.dac_w / 3);
    case 0x3C4: return d.seq_idx;
    case 0x3C5: return d.seq[d.seq_idx];
    case 0x3CE: return d.gc_idx;
    case 0x3CF: return d.gc[d.gc_idx];
    case 0x3D4: return d.crtc_idx;
    case 0x3D5: return d.crtc[d.crtc_idx];
    case 0x3CC: return 0x63;
    }
    return 0xFF;
}

void Vga::outp(uint16_t port, uint8_t v) {
    Impl& d = *d_;
    switch (port) {
    case 0x3C9: d.dac_write(v); break;  // most of all port traffic: palettes
    case 0x3C8: d.dac_w = v * 3u; break;
    case 0x3C7: d.dac_r = v * 3u; break;
    case 0x3C4: d.seq_idx = v & 7; break;
    case 0x3C5: d.seq_write(v); break;
    case 0x3CE: d.gc_idx = v & 15; break;
    case 0x3CF: d.gc_write(v); break;
    case 0x3D4: d.crtc_idx = v & 0x3F; break;
    case 0x3D5: d.crtc[d.crtc_idx] = v; break;
    case 0x3C0:
        if (!d.attr_data) d.display_on = v & 0x20;
        d.attr_data = !d.attr_data;
        break;
    }
}

void Vga::outsb(uint16_t port, const uint8_t* data, unsigned count) {
    // A DAC too slow for block output loses every second byte.
    bool drop = port == 0x3C9 && count > 1 && d_->cfg.dac_drops_block_output;
    if (port == 0x3C9) {
        Impl& d = *d_;
        if (drop) {
            for (unsigned i = 0; i < count; i += 2) d.dac_write(data[i]);
            return;
        }
        // A palette at a time: up to the end of the table in one loop.
        while (count) {
            unsigned n = std::min(count, 768u - d.dac_w);
            uint8_t* __restrict out = d.dac + d.dac_w;
            const uint8_t* __restrict in = data;
            for (unsigned i = 0; i < n; i++) out[i] = in[i] & 63;
            d.dac_w = d.dac_w + n == 768 ? 0 : d.dac_w + n;
            data += n;
            count -= n;
        }
        return;
    }
    for (unsigned i = 0; i < count; i++) outp(port, data[i]);
}

// ---- BIOS ---------------------------------------------------------------------

void Vga::bios_set_mode(uint16_t ax) {
    Impl& d = *d_;
    Impl::HostAccess host(d);
    uint8_t mode = ax & 0x7F;
    bool clear = !(ax & 0x80);
    d.vesa = nullptr;
    d.bios_mode = mode;
    d.reset_registers(mode == 0x13);
    d.map_window(0);
    if (clear) {
        d.clear_linear(0, k64K);
        if (d.planes_written) zero_shared(d.plane_mem, 4 * k64K);
        d.planes_written = false;
    }
    memset(d.dac, 0, sizeof d.dac);  // this BIOS loads no default palette
    d.dac_w = d.dac_r = 0;
    d.set_timing(mode == 0x11 || mode == 0x12 ? 60 : 70);
}

uint8_t Vga::bios_get_mode() const {
    return d_->vesa ? uint8_t(d_->vesa->number) : d_->bios_mode;
}

uint16_t Vga::vbe_info(uint8_t* rec) {
    memset(rec, 0, 256);
    memcpy(rec, "VESA", 4);
    put16(rec + 4, 0x0102);
    put32(rec + 6, 0xC0000000u | kRomOem);
    put32(rec + 14, 0xC0000000u | kRomModes);
    put16(rec + 18, uint16_t(d_->vram_size / k64K));
    return 0x004F;
}

uint16_t Vga::vbe_mode_info(uint16_t mode, uint8_t* rec) {
    mode &= 0x1FF;
    for (auto& vm : d_->modes) {
        if (vm.number != mode) continue;
        memset(rec, 0, 256);
        put16(rec + 0, 0x001B);  // supported, extended info, colour, graphics
        rec[2] = 0x07;           // window A exists, readable, writable
        rec[3] = 0x00;
        put16(rec + 4, uint16_t(d_->gran / 1024));
        put16(rec + 6, 64);
        put16(rec + 8, 0xA000);
        put16(rec + 10, 0);
        put32(rec + 12, 0xC0000000u | kRomWinFunc);
        put16(rec + 16, uint16_t(vm.w));
        put16(rec + 18, uint16_t(vm.w));
        put16(rec + 20, uint16_t(vm.h));
        rec[22] = 8;
        rec[23] = 16;
        rec[24] = 1;
        rec[25] = 8;
        rec[26] = 1;
        rec[27] = 4;
        rec[28] = 0;
        return 0x004F;
    }
    return 0x014F;
}

uint16_t Vga::vbe_set_mode(uint16_t bx) {
    Impl& d = *d_;
    Impl::HostAccess host(d);
    bool clear = !(bx & 0x8000);
    if (bx & 0x4000) return 0x014F;  // no linear frame buffer
    uint16_t mode = bx & 0x1FF;
    if (mode < 0x100) {
        bios_set_mode(uint16_t(mode | (clear ? 0 : 0x80)));
        return 0x004F;
    }
    for (auto& vm : d.modes) {
        if (vm.number != mode) continue;
        d.vesa = &vm;
        d.bios_mode = 0xFF;
        d.reset_registers(false);
        d.map_window(k64K);
        if (clear) {
            d.clear_linear(k64K, k64K + d.vram_size);
        }
        memset(d.dac, 0, sizeof d.dac);
        d.dac_w = d.dac_r = 0;
        d.set_timing((vm.w == 640 && vm.h == 400) || (vm.w == 320 && vm.h == 200) ? 70 : 60);
        return 0x004F;
    }
    return 0x014F;
}

void Vga::vbe_window(uint8_t bl, uint16_t dx) {
    Impl& d = *d_;
    Impl::HostAccess host(d);
    if (!d.vesa || bl != 0) return;  // window B does not exist
    uint32_t pos = uint32_t(dx) * d.gran % d.vram_size;
    d.map_window(int64_t(k64K) + pos);
}

const uint8_t* Vga::bios_far(uint32_t segoff) const {
    uint16_t seg = uint16_t(segoff >> 16), off = uint16_t(segoff);
    if (seg != 0xC000 || off >= d_->rom.size()) return nullptr;
    return &d_->rom[off];
}

uint8_t* Vga::window() {
    if (d_->win == d_->pwin) d_->pwin_taken = true;
    return d_->hand_out();
}

// ---- state ----------------------------------------------------------------------

int Vga::refresh_hz() const { return d_->hz; }
bool Vga::text_mode() const { return !d_->vesa && d_->bios_mode != 0x13; }
uint16_t Vga::vbe_mode() const { return d_->vesa ? d_->vesa->number : 0; }
uint32_t Vga::window_offset() const { return d_->vesa ? uint32_t(d_->win_off - k64K) : 0; }
const uint8_t* Vga::dac() const { return d_->dac; }
const uint8_t* Vga::vram() const {
    return d_->linear + k64K;
}
const uint8_t* Vga::plane(int p) {
    Impl::HostAccess host(*d_);
    d_->flush_window();
    return d_->planes[p & 3];
}
uint16_t Vga::crtc_start() const { return d_->crtc_start_reg(); }
uint16_t Vga::shown_start() const { return d_->shown_start; }

}  // namespace host
