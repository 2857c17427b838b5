// RUX writer: greedy run/literal/skip coding of the linear streams, the
// planar ones coded for the least work in the player, and the choice of
// kind per frame from a model of what the player holds when the frame
// comes: the linear frame buffer, the two planar pages, the screen.
#include "ruxenc.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <sstream>

namespace rux {

namespace {

constexpr uint32_t kImage = 64000, kWords = 32000, kPlane = 16000;
constexpr uint32_t kMaxLen = 65536 - 12;

void put16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
uint16_t word_at(const uint8_t* p, uint32_t i) { return uint16_t(p[2 * i] | (p[2 * i + 1] << 8)); }

// Equal words from i on, at most `max`.
uint32_t word_run(const uint8_t* img, uint32_t i, uint32_t end, uint32_t max) {
    uint32_t n = 1;
    uint16_t w = word_at(img, i);
    while (i + n < end && n < max && word_at(img, i + n) == w) n++;
    return n;
}

void literal_words(Bytes& out, const uint8_t* img, uint32_t from, uint32_t n, uint16_t control) {
    put16(out, control);
    out.insert(out.end(), img + 2 * from, img + 2 * (from + n));
}

}  // namespace

Bytes to_planar(const uint8_t* linear) {
    Bytes out(kImage);
    for (int p = 0; p < 4; p++)
        for (uint32_t k = 0; k < kPlane; k++) out[p * kPlane + k] = linear[4 * k + p];
    return out;
}

Bytes to_linear(const uint8_t* planar) {
    Bytes out(kImage);
    for (int p = 0; p < 4; p++)
        for (uint32_t k = 0; k < kPlane; k++) out[4 * k + p] = planar[p * kPlane + k];
    return out;
}

Bytes EncodeRLL(const uint8_t* img) {
    Bytes out;
    uint32_t i = 0;
    while (i < kWords) {
        uint32_t r = word_run(img, i, kWords, 32768);
        if (r >= 3) {
            put16(out, 0x8000 | (r - 1));
            put16(out, word_at(img, i));
            i += r;
            continue;
        }
        uint32_t n = 0;
        while (i + n < kWords && n < 32768 && word_run(img, i + n, kWords, 3) < 3) n++;
        literal_words(out, img, i, n, uint16_t(n - 1));
        i += n;
    }
    return out;
}

Bytes EncodeDelta(const uint8_t* ref, const uint8_t* img) {
    Bytes out;
    auto same = [&](uint32_t i) { return word_at(ref, i) == word_at(img, i); };
    uint32_t i = 0;
    while (i < kWords) {
        if (same(i)) {
            uint32_t n = 1;
            while (i + n < kWords && n < 0x3FFF && same(i + n)) n++;
            put16(out, 0xC000 | n);
            i += n;
            continue;
        }
        uint32_t r = word_run(img, i, kWords, 0x3FFF);
        if (r >= 3) {
            put16(out, 0x8000 | r);
            put16(out, word_at(img, i));
            i += r;
            continue;
        }
        // A literal runs on through single unchanged words.
        uint32_t n = 0;
        while (i + n < kWords && n < 0x7FFF) {
            if (same(i + n) && (i + n + 1 >= kWords || same(i + n + 1))) break;
            if (word_run(img, i + n, kWords, 3) >= 3) break;
            n++;
        }
        literal_words(out, img, i, n, uint16_t(n));
        i += n;
    }
    return out;
}

namespace {

// What a planar stream costs the player, in quarters of a cycle. Each
// control byte waits for the one before it to be decoded, so an operation
// costs about the same whatever it writes up to a 16-byte step; longer ones
// add a step per 16 bytes; the stream's bytes are read and copied on their
// way to the decoder. Writing a few unchanged bytes again, or a short run as
// literal bytes, thus costs less than the operations it saves.
struct Weights {
    uint32_t op, step, byte;
};
constexpr Weights kPlayer{48, 8, 2};
constexpr Weights kSmallest{0, 0, 1};  // bytes only, for a record that must fit

uint32_t steps(uint32_t n) { return (n + 15) / 16; }

// The cheapest operations for one plane of `len` bytes, found backwards
// from the end: best(i) is the cost of coding bytes i.. . The operations
// that can start at i are literals of 1..max_lit bytes, runs of
// 1..max_run equal bytes and, with a reference, skips over unchanged bytes
// (1..64, or whole 64-byte blocks up to 4096: the longest, or one or two).
// Of equal costs the first kind in that order wins, then the shortest.
// Only the costs are worked out backwards; the operations are picked going
// forwards, at the bytes where one starts.
enum class Op : uint8_t { Literal, Run, Skip, LongSkip };
struct Choice {
    Op op;
    uint16_t n;
};

using Cost = uint64_t;
constexpr Cost kNone = UINT64_MAX;
constexpr Cost kFar = UINT64_MAX / 4;  // past the plane: dearer than anything, yet a few steps may be added

class PlaneCoder {
public:
    void setup(bool delta_stream, const Weights& weights) {
        delta = delta_stream;
        max_lit = delta ? 64 : 128;
        max_run = delta ? 64 : 127;
        w = weights;
        fold = w.byte > 0;
    }

    // Costs `plane` (and, with a reference, skips where it equals ref);
    // returns the cost of the whole plane.
    Cost plan(const uint8_t* reference, const uint8_t* plane, uint32_t n) {
        ref = reference;
        s = plane;
        len = n;
        const size_t stride = len + 1 + kPad;
        store.resize(stride * 2 * (kLevels + kClassLevels - 1));
        Cost* row = store.data();
        for (uint32_t k = 0; k < kLevels; k++, row += 2 * stride) {
            t.b[k] = row;
            t.l[k] = row + stride;
        }
        t.bc[0] = t.b[kLevels - 1];
        t.lc[0] = t.l[kLevels - 1];
        for (uint32_t k = 1; k < kClassLevels; k++, row += 2 * stride) {
            t.bc[k] = row;
            t.lc[k] = row + stride;
        }
        for (Cost* r = store.data(); r < store.data() + store.size(); r += stride) std::fill(r + len + 1, r + stride, kFar);
        t.step = w.step;
        t.byte = w.byte;
        run.resize(len + 1);
        same.resize(len + 1);
        zones.clear();
        Cost cost = delta ? plan_as<true>() : plan_as<false>();
        zone_at = zones.size();
        return cost;
    }

    // The first cheapest operation at byte i of the plane last planned; i
    // goes up from call to call. The cheapest class of lengths first, as
    // the costs were found, then its first length of that cost.
    Choice choose(uint32_t i) {
        while (zone_at > 0 && zones[zone_at - 1].e <= i) zone_at--;
        if (zone_at > 0 && zones[zone_at - 1].s <= i && zones[zone_at - 1].e - i >= 64)
            return choose_deep(zones[zone_at - 1], i);
        const uint32_t left = len - i, from = fold ? std::min(same[i], 64u) + 1 : 1;
        const Cost lit_base = Cost(w.op) + w.byte, run_base = Cost(w.op) + 2 * w.byte;
        Cost cost = kNone;
        Op op = Op::Literal;
        uint32_t lo = 1, hi = 1;
        auto offer = [&](Op o, uint32_t a, uint32_t z, Cost c) {
            if (c < cost) {
                cost = c;
                op = o;
                lo = a;
                hi = z;
            }
        };
        auto classes = [&](Op o, uint32_t first, uint32_t most, Cost* const* table, Cost base, Cost step) {
            for (uint32_t c = (first - 1) / 16 * 16 + 1; c <= most; c += 16) {
                uint32_t a = std::max(c, first), z = std::min(c + 15, most);
                if (a <= z) offer(o, a, z, base + step * steps(z) + least(table, i + a, i + z));
            }
        };
        classes(Op::Literal, from, std::min(max_lit, left), t.l, lit_base - Cost(w.byte) * i, w.step);
        if (run[i] > 1) classes(Op::Run, from, std::min({max_run, run[i], left}), t.b, run_base, w.step);
        if (same[i]) {
            classes(Op::Skip, 1, std::min(64u, same[i]), t.b, skip_cost(), 0);
            uint32_t longest = std::min(64u, same[i] / 64);
            for (uint32_t k : {1u, 2u, longest - 1, longest})
                if (k >= 1 && k <= longest) offer(Op::LongSkip, k, k, skip_cost() + t.b[0][i + 64 * k]);
        }
        for (uint32_t n = lo;; n++) {
            const Cost* b = t.b[0];
            Cost c = op == Op::Literal ? lit_base + Cost(w.step) * steps(n) + Cost(w.byte) * n + b[i + n]
                     : op == Op::Run   ? run_base + Cost(w.step) * steps(n) + b[i + n]
                     : op == Op::Skip  ? skip_cost() + b[i + n]
                                       : skip_cost() + b[i + 64 * n];
            if (c == cost || n == hi) return Choice{op, uint16_t(n)};
        }
    }

private:
    // Level k of a table: the least of the 2^k entries from each byte on.
    // Lengths in one 16-byte step class cost the same but for what follows;
    // the class levels hold the least of 2^k whole classes from each byte
    // on, each class a step dearer than the one before. Any run of lengths
    // then costs a few look-ups.
    static constexpr uint32_t kLevels = 5, kClassLevels = 4, kPad = 16 * 8 + 16;
    struct Tables {
        Cost* b[kLevels];  // best(j)
        Cost* l[kLevels];  // best(j) + byte * j, which a literal's own bytes then cost uniformly
        Cost* bc[kClassLevels];  // [0] is the last level
        Cost* lc[kClassLevels];
        Cost step, byte;
    };

    // An unchanged stretch [s, e) whose bytes from 64 before its end back
    // are only ever skipped: a literal or a run no longer than the skip that
    // could take its place costs more than that skip (when bytes cost
    // anything). Their costs follow from the last 64 bytes' without being
    // worked out one by one. From x >= 64 bytes before the end, nothing
    // reaches the last 64 in fewer than n = ceil(floor(x / 64) / 64) skips,
    // and n skips of whole blocks reach x mod 64 before the end. Nothing
    // else is cheaper: costs there only fall towards the end (a literal or
    // a run from further back can be shortened from nearer on), and each is
    // at most a skip dearer than any nearer the end.
    struct Zone {
        uint32_t s, e;
    };

    // A skip is charged an operation, a step and its byte. The player's fast
    // loop no longer writes a step for a skip, but cheaper skips measured no
    // faster (smaller files only), so the model and the files stay as they are.
    Cost skip_cost() const { return Cost(w.op) + w.step + w.byte; }

    Cost deep_cost(const Zone& z, uint32_t j) const {
        uint32_t x = z.e - j;
        return (x / 64 + 63) / 64 * skip_cost() + t.b[0][z.e - x % 64];
    }

    // Within a stretch, 64 bytes or more before its end: skips only.
    Choice choose_deep(const Zone& z, uint32_t i) const {
        auto at = [&](uint32_t j) { return z.e - j >= 64 ? deep_cost(z, j) : t.b[0][j]; };
        Cost cost = kNone;
        Choice pick{Op::Skip, 1};
        auto offer = [&](Op op, uint32_t n, Cost c) {
            if (c < cost) {
                cost = c;
                pick = Choice{op, uint16_t(n)};
            }
        };
        for (uint32_t n = 1; n <= 64; n++) offer(Op::Skip, n, at(i + n));
        uint32_t longest = std::min(64u, (z.e - i) / 64);
        for (uint32_t k : {1u, 2u, longest - 1, longest})
            if (k >= 1 && k <= longest) offer(Op::LongSkip, k, at(i + 64 * k));
        return pick;
    }

    // Everything the loop reads is copied to locals: what it stores cannot
    // change them.
    template <bool Delta>
    Cost plan_as() {
        const Tables tb = t;
        const uint8_t *const p = s, *const r = ref;
        const uint32_t n = len, lit_max = max_lit, run_max = max_run;
        const bool folds = fold;
        const Cost lit_base = Cost(w.op) + w.byte, run_base = Cost(w.op) + 2 * w.byte, skip = skip_cost();
        uint32_t *const runs = run.data(), *const sames = same.data();
        put<Delta>(tb, n, 0);
        runs[n] = sames[n] = 0;
        uint32_t rn = 0, sm = 0;
        for (uint32_t i = n; i-- > 0;) {
            rn = i + 1 < n && p[i + 1] == p[i] ? std::min(rn + 1, run_max) : 1;
            sm = Delta && r[i] == p[i] ? sm + 1 : 0;
            runs[i] = rn;
            sames[i] = sm;
            if (Delta && folds && sm >= 64) {
                i = deep_stretch<Delta>(i);
                rn = runs[i];
                continue;
            }
            const uint32_t left = n - i, from = folds ? std::min(sm, 64u) + 1 : 1;
            Cost cost = kNone;
            uint32_t most = std::min(lit_max, left);
            if (from <= most) cost = lengths<Delta>(tb.l, tb.lc, tb.step, i, from, most) + lit_base - tb.byte * i;
            if (rn > 1) {
                most = std::min(rn, left);
                if (from <= most) cost = std::min(cost, lengths<Delta>(tb.b, tb.bc, tb.step, i, from, most) + run_base);
            }
            if (Delta && sm) {
                uint32_t a = i + 1, z = i + std::min(64u, sm);
                Cost m = kNone;
                for (; a + 15 <= z; a += 16) m = std::min(m, tb.b[4][a]);
                if (a <= z) m = std::min(m, least(tb.b, a, z));
                if (sm >= 64) {  // only where literals and runs are not folded
                    uint32_t longest = std::min(64u, sm / 64);
                    for (uint32_t k : {1u, 2u, longest - 1, longest})
                        if (k >= 1 && k <= longest) m = std::min(m, tb.b[0][i + 64 * k]);
                }
                cost = std::min(cost, skip + m);
            }
            put<Delta>(tb, i, cost);
        }
        return tb.b[0][0];
    }

    // The stretch whose first deep byte, going backwards, is i: its deep
    // bytes are costed only where bytes before it can reach. Returns its
    // first byte.
    template <bool Delta>
    uint32_t deep_stretch(uint32_t i) {
        Zone z{i, i + 64};
        uint32_t j = i;
        uint64_t x, y;
        while (j >= 8 && (memcpy(&x, ref + j - 8, 8), memcpy(&y, s + j - 8, 8), x == y)) j -= 8;
        while (j > 0 && ref[j - 1] == s[j - 1]) j--;
        z.s = j;
        for (j = std::min(i, z.s + 63) + 1; j-- > z.s;) put<Delta>(t, j, deep_cost(z, j));
        // The bytes before see runs from the stretch's first byte on.
        uint32_t n = 1;
        while (z.s + n < len && n < max_run && s[z.s + n] == s[z.s]) n++;
        run[z.s] = n;
        same[z.s] = z.e - z.s;
        zones.push_back(z);
        return z.s;
    }

    static Cost least(Cost* const* table, uint32_t a, uint32_t z) {
        uint32_t k = uint32_t(std::bit_width(z - a + 1)) - 1;
        return std::min(table[k][a], table[k][z + 1 - (1u << k)]);
    }

    // The least of step * steps(n) + table[0][i + n] for n in from..most.
    template <bool Delta>
    [[gnu::always_inline]] static Cost lengths(Cost* const* table, Cost* const* classes, Cost step, uint32_t i,
                                               uint32_t from, uint32_t most) {
        constexpr uint32_t kWhole = Delta ? 4 : 8;  // classes of the longest literal
        constexpr uint32_t kTop = Delta ? 2 : 3;
        if (from == 1 && most == 16 * kWhole) return step + classes[kTop][i + 1];
        uint32_t c0 = (from - 1) / 16, c1 = (most - 1) / 16;
        if (c0 == c1) return step * (c0 + 1) + least(table, i + from, i + most);
        Cost m = kNone;
        if ((from - 1) % 16) {
            m = step * (c0 + 1) + least(table, i + from, i + 16 * (c0 + 1));
            c0++;
        }
        if (most % 16) {
            m = std::min(m, step * (c1 + 1) + least(table, i + 16 * c1 + 1, i + most));
            if (c1-- == c0) return m;
        }
        uint32_t count = c1 - c0 + 1, k = uint32_t(std::bit_width(count)) - 1, extra = count - (1u << k);
        uint32_t j = i + 16 * c0 + 1;
        return std::min(m, step * (c0 + 1) + std::min(classes[k][j], step * extra + classes[k][j + 16 * extra]));
    }

    template <bool Delta>
    [[gnu::always_inline]] static void put(const Tables& tb, uint32_t i, Cost cost) {
        Cost* const* b = tb.b;
        Cost* const* l = tb.l;
        const Cost step = tb.step;
        Cost x = cost, y = cost + tb.byte * i;
        b[0][i] = x, l[0][i] = y;
        x = std::min(x, b[0][i + 1]), b[1][i] = x;
        y = std::min(y, l[0][i + 1]), l[1][i] = y;
        x = std::min(x, b[1][i + 2]), b[2][i] = x;
        y = std::min(y, l[1][i + 2]), l[2][i] = y;
        x = std::min(x, b[2][i + 4]), b[3][i] = x;
        y = std::min(y, l[2][i + 4]), l[3][i] = y;
        x = std::min(x, b[3][i + 8]), b[4][i] = x;
        y = std::min(y, l[3][i + 8]), l[4][i] = y;
        x = std::min(x, step + tb.bc[0][i + 16]), tb.bc[1][i] = x;
        y = std::min(y, step + tb.lc[0][i + 16]), tb.lc[1][i] = y;
        x = std::min(x, 2 * step + tb.bc[1][i + 32]), tb.bc[2][i] = x;
        y = std::min(y, 2 * step + tb.lc[1][i + 32]), tb.lc[2][i] = y;
        if (!Delta) {
            tb.bc[3][i] = std::min(x, 4 * step + tb.bc[2][i + 64]);
            tb.lc[3][i] = std::min(y, 4 * step + tb.lc[2][i + 64]);
        }
    }

    bool delta = false, fold = false;
    uint32_t max_lit = 0, max_run = 0;
    Weights w{};
    const uint8_t *ref = nullptr, *s = nullptr;
    uint32_t len = 0;
    std::vector<Cost> store;
    Tables t{};
    std::vector<uint32_t> run, same;  // equal bytes (at most max_run), unchanged bytes from each byte on
    std::vector<Zone> zones;          // latest first
    size_t zone_at = 0;
};

// Both planar streams, plane after plane; `cost` receives the player's cost.
Bytes planar_stream(const uint8_t* ref, const uint8_t* planar, bool delta, const Weights& w, uint64_t* cost) {
    // The tables are kept from call to call: a movie plans two streams a frame.
    thread_local PlaneCoder pc;
    pc.setup(delta, w);
    Bytes out;
    uint64_t total = 0;
    for (int p = 0; p < 4; p++) {
        const uint8_t* a = ref ? ref + p * kPlane : nullptr;
        const uint8_t* s = planar + p * kPlane;
        total += pc.plan(a, s, kPlane);
        for (uint32_t i = 0; i < kPlane;) {
            Choice c = pc.choose(i);
            switch (c.op) {
            case Op::Literal:
                out.push_back(delta ? uint8_t(0xC0 | (c.n - 1)) : uint8_t(-int(c.n)));
                out.insert(out.end(), s + i, s + i + c.n);
                i += c.n;
                break;
            case Op::Run:
                out.push_back(delta ? uint8_t(0x80 | (c.n - 1)) : uint8_t(c.n));
                out.push_back(s[i]);
                i += c.n;
                break;
            case Op::Skip:
                out.push_back(uint8_t(c.n - 1));
                i += c.n;
                break;
            case Op::LongSkip:
                out.push_back(uint8_t(0x40 | (c.n - 1)));
                i += 64 * c.n;
                break;
            }
        }
    }
    if (cost) *cost = total;
    return out;
}

// No run-length stream costs less: each operation writes at most 128
// bytes and takes two stream bytes or more, and each 16 bytes it writes
// take a step.
uint64_t rll4_floor(const Weights& w) {
    return 4 * ((kPlane + 127) / 128 * (uint64_t(w.op) + 2 * w.byte) + uint64_t(w.step) * steps(kPlane));
}

// Nor one of these planes: a stretch of r equal bytes is written as r
// literal bytes, or as runs of up to 127, each two bytes and an operation.
uint64_t rll4_floor(const uint8_t* planar, const Weights& w) {
    const uint64_t run_cost = uint64_t(w.op) + 2 * w.byte;
    uint64_t total = 4 * uint64_t(w.step) * steps(kPlane);
    for (int p = 0; p < 4; p++) {
        const uint8_t* s = planar + p * kPlane;
        for (uint32_t i = 0, j; i < kPlane; i = j) {
            for (j = i + 1; j < kPlane && s[j] == s[i];) j++;
            total += std::min(uint64_t(w.byte) * (j - i), run_cost * ((j - i + 126) / 127));
        }
    }
    return total;
}

}  // namespace

Bytes EncodeRLL4(const uint8_t* planar, uint64_t* cost) { return planar_stream(nullptr, planar, false, kPlayer, cost); }

Bytes EncodeDelta4(const uint8_t* ref, const uint8_t* planar, uint64_t* cost) {
    return planar_stream(ref, planar, true, kPlayer, cost);
}

Bytes EncodePlanar(const uint8_t* ref, const uint8_t* planar, uint32_t op, uint32_t step, uint32_t byte,
                   uint64_t* cost) {
    return planar_stream(ref, planar, ref != nullptr, Weights{op, step, byte}, cost);
}

namespace {

bool is_planar(uint16_t k) {
    return k == 0 || k == 1 || k == 2 || k == 4 || k == 5 || k == 6 || (k >= 0x4004 && k <= 0x4006);
}
bool is_direct(uint16_t k) { return k >= 0x4000 && k <= 0x4002; }

// What the player holds when a frame comes. Nothing is known at the start
// of a pass: the next pass finds the last pass's leftovers there.
struct Model {
    std::optional<Bytes> linear;    // linear frame buffer (kinds 0-2)
    std::optional<Bytes> pages[2];  // planar pages
    int shown = 0;
    std::optional<Bytes> screen;    // mode 13h screen (direct kinds)
};

}  // namespace

void check_kinds(const std::vector<uint16_t>& kinds) {
    bool planar = false, direct = false;
    for (uint16_t k : kinds) {
        if (is_planar(k)) {
            planar = true;
        } else if (is_direct(k)) {
            direct = true;
        } else {
            std::ostringstream e;
            e << "kind not written by the encoder: " << std::hex << std::uppercase << k;
            throw EncodeError(e.str());
        }
    }
    if (planar && direct) throw EncodeError("direct kinds (4000-4002) cannot share a movie with planar ones");
    if (!planar && !direct) throw EncodeError("no kinds to choose from");
}

Bytes EncodeMovie(const std::vector<Picture>& frames, const Options& opt, std::vector<uint16_t>* chosen,
                  std::vector<uint32_t>* shown_ms) {
    if (frames.empty()) throw EncodeError("no pictures to encode");
    check_kinds(opt.kinds);
    if (!opt.durations_ms.empty() && opt.durations_ms.size() != frames.size())
        throw EncodeError("one display time is needed for each picture");

    struct Rec {
        uint16_t kind;
        Bytes data;
        bool pal;
    };
    std::vector<Rec> recs;
    Model m;
    const std::array<uint8_t, 768>* last_pal = nullptr;
    for (size_t f = 0; f < frames.size(); f++) {
        const Picture& pic = frames[f];
        if (pic.pixels.size() != kImage) throw EncodeError("a picture is not 320 x 200");
        const uint8_t* img = pic.pixels.data();
        Bytes planar_img = to_planar(img);
        int hidden = 1 - m.shown;
        bool pal = opt.palette && (!last_pal || *last_pal != pic.dac);
        uint32_t pal_len = pal ? 768 : 0;

        // The planar streams compete by what they cost the player; a kind
        // of another family only by size, and only when it is smaller.
        std::optional<Rec> best, stream;
        uint64_t stream_cost = 0;
        auto consider = [&](uint16_t kind, Bytes&& data) {
            if (data.size() + pal_len > kMaxLen) return;
            if (!best || data.size() < best->data.size()) best = Rec{kind, std::move(data), pal};
        };
        auto consider_stream = [&](uint16_t kind, const uint8_t* ref) {
            if (!ref && stream &&
                (rll4_floor(kPlayer) >= stream_cost || rll4_floor(planar_img.data(), kPlayer) >= stream_cost))
                return;  // it could not win
            uint64_t cost = 0;
            Bytes data = planar_stream(ref, planar_img.data(), ref != nullptr, kPlayer, &cost);
            if (data.size() + pal_len > kMaxLen) {
                data = planar_stream(ref, planar_img.data(), ref != nullptr, kSmallest, nullptr);
                cost = UINT64_MAX;
                if (data.size() + pal_len > kMaxLen) return;
            }
            if (!stream || cost < stream_cost) {
                stream = Rec{kind, std::move(data), pal};
                stream_cost = cost;
            }
        };
        for (uint16_t k : opt.kinds) {
            switch (k) {
            case 0: case 0x4000: consider(k, Bytes(img, img + kImage)); break;
            case 5: case 0x4005: consider(k, Bytes(planar_img)); break;
            case 1: case 0x4001: consider(k, EncodeRLL(img)); break;
            case 6: case 0x4006: consider_stream(k, nullptr); break;
            case 2:
                if (m.linear) consider(k, EncodeDelta(m.linear->data(), img));
                break;
            case 0x4002:
                if (m.screen) consider(k, EncodeDelta(m.screen->data(), img));
                break;
            case 4: case 0x4004:
                if (m.pages[hidden]) consider_stream(k, m.pages[hidden]->data());
                break;
            }
        }
        if (stream && (!best || stream->data.size() <= best->data.size())) best = std::move(stream);
        if (!best) {
            std::ostringstream e;
            e << "picture " << f + 1 << " fits none of the kinds asked for";
            throw EncodeError(e.str());
        }
        uint16_t k = best->kind;
        if (k <= 2) m.linear = Bytes(img, img + kImage);
        if (is_direct(k)) {
            m.screen = Bytes(img, img + kImage);
        } else {
            m.pages[hidden] = std::move(planar_img);
            m.shown = hidden;
        }
        if (pal) last_pal = &pic.dac;
        recs.push_back(std::move(*best));
    }

    // How long the player shows each record. Every frame is meant to start
    // at the sum of the display times before it; each one's time is rounded
    // from where the movie then stands, so rounding never adds up over the
    // movie. The planar kinds count in whole milliseconds, at most 65535;
    // kinds 0-3 in steps of 30 ms, at most 2184 steps (the player works a
    // stamps' difference times 30 out in 16 bits), and the last record of
    // the file is shown for none.
    size_t n = recs.size();
    auto stamped = [&](size_t i) { return (recs[i].kind & 0xFF) < 4; };
    std::vector<uint32_t> shown(n);
    double due = 0;      // where the next frame is meant to start
    uint64_t at = 0;     // where it starts with the times so far
    for (size_t i = 0; i < n; i++) {
        due += opt.durations_ms.empty() ? double(opt.frame_ms) : std::max(0.0, opt.durations_ms[i]);
        double want = std::max(0.0, due - double(at));
        if (!stamped(i)) shown[i] = uint32_t(std::min(want + 0.5, 65535.0));
        else if (i + 1 < n) shown[i] = 30 * uint32_t(std::min(want / 30 + 0.5, 2184.0));
        at += shown[i];
    }
    // Time fields, worked from the end: a stamped record's stamp lies its
    // steps before the next record's field, whatever that record's kind.
    std::vector<uint16_t> time(n);
    bool all_stamped = true;
    for (size_t i = n; i-- > 0;) {
        if (!stamped(i)) {
            time[i] = uint16_t(shown[i]);
            all_stamped = false;
        } else {
            time[i] = i + 1 < n ? uint16_t(time[i + 1] - shown[i] / 30) : 0;
        }
    }
    if (all_stamped) {
        uint16_t base = time[0];
        for (auto& t : time) t = uint16_t(t - base);
    }

    Bytes out;
    for (size_t i = 0; i < n; i++) {
        const Rec& r = recs[i];
        uint16_t type = uint16_t(r.kind | (r.pal ? 0x8000 : 0));
        put16(out, time[i]);
        put16(out, type);
        put16(out, uint32_t(r.data.size() + (r.pal ? 768 : 0)));
        out.insert(out.end(), r.data.begin(), r.data.end());
        if (r.pal) out.insert(out.end(), frames[i].dac.begin(), frames[i].dac.end());
        if (chosen) chosen->push_back(r.kind);
        if (shown_ms) shown_ms->push_back(shown[i]);
    }
    return out;
}

bool parse_kinds(const std::string& text, std::vector<uint16_t>& out) {
    out.clear();
    if (text == "linear") out = {0, 1, 2};
    else if (text == "planar") out = {4, 5, 6};
    else if (text == "direct") out = {0x4000, 0x4001, 0x4002};
    else if (text == "timed") out = {0x4004, 0x4005, 0x4006};
    if (!out.empty()) return true;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        char* end = nullptr;
        unsigned long v = strtoul(item.c_str(), &end, 16);
        if (item.empty() || *end || v > 0xFFFF) return false;
        out.push_back(uint16_t(v));
    }
    return !out.empty();
}

}  // namespace rux
