#include "deflate.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace host {

namespace {

static_assert(std::endian::native == std::endian::little, "match_len reads words as little-endian");

constexpr uint32_t kMatch = 0x80000000u;
constexpr size_t kMaxMatch = 258;
constexpr size_t kMaxDistance = 32768;
constexpr uint64_t kAdlerBase = 65521;

// Length codes 257 to 285 and distance codes 0 to 29: the first value each
// stands for and the extra bits after it.
constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,    65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order the code-length code's lengths are sent in.
constexpr uint8_t kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct LenCodes {
    uint8_t of[kMaxMatch + 1] = {};
    constexpr LenCodes() {
        for (int c = 0; c < 29; c++) {
            int top = c == 28 ? 258 : kLenBase[c + 1] - 1;
            for (int l = kLenBase[c]; l <= top; l++) of[l] = uint8_t(c);
        }
    }
};
constexpr LenCodes kLenCode;

int dist_code(size_t d) {
    int c = 0;
    while (c < 29 && kDistBase[c + 1] <= d) c++;
    return c;
}

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// How many bytes from a equal those from b, up to max.
size_t match_len(const uint8_t* a, const uint8_t* b, size_t max) {
    size_t k = 0;
#if defined(__SSE2__)
    for (; k + 16 <= max; k += 16) {
        unsigned eq = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k)),
                                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k)))));
        if (eq != 0xFFFF) return k + size_t(std::countr_one(eq));
    }
#endif
    while (k + 8 <= max) {
        uint64_t x, y;
        memcpy(&x, a + k, 8);
        memcpy(&y, b + k, 8);
        if (x != y) return k + size_t(std::countr_zero(x ^ y) >> 3);
        k += 8;
    }
    while (k < max && a[k] == b[k]) k++;
    return k;
}

#if defined(__SSE2__)
// The first `len` (at most 16) of the 16 bytes at p added to the Adler-32
// sums, unreduced: s1 gains their sum, s2 len times s1 and each byte as
// often as the bytes from it to the end.
inline void adler16(uint64_t& s1, uint64_t& s2, const uint8_t* p, unsigned len) {
    static const uint8_t keep[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const __m128i zero = _mm_setzero_si128();
    __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep + 16 - len)));
    __m128i sad = _mm_sad_epu8(v, zero);
    uint32_t sum = uint32_t(_mm_cvtsi128_si32(sad)) + uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(sad, 8)));
    __m128i w = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(v, zero), _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9)),
                              _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1)));
    w = _mm_add_epi32(w, _mm_shuffle_epi32(w, 0x4E));
    w = _mm_add_epi32(w, _mm_shuffle_epi32(w, 0xB1));
    // Weights 16 down to 1 count each byte 16 - len times too often.
    uint32_t weighted = uint32_t(_mm_cvtsi128_si32(w)) - (16 - len) * sum;
    s2 += len * s1 + weighted;
    s1 += sum;
}
#endif

// n bytes at p added to the Adler-32 sums, unreduced.
void adler_add(uint64_t& s1, uint64_t& s2, const uint8_t* p, size_t n) {
    size_t k = 0;
#if defined(__SSE2__)
    for (; k + 16 <= n; k += 16) adler16(s1, s2, p + k, 16);
#endif
    for (; k < n; k++) {
        s1 += p[k];
        s2 += s1;
    }
}

// A tree of one code is incomplete, which inflate refuses for some trees:
// every tree gets two codes at least.
void two_at_least(uint32_t* freq, int n) {
    int used = 0;
    for (int s = 0; s < n; s++) used += freq[s] != 0;
    for (int s = 0; used < 2 && s < n; s++)
        if (!freq[s]) {
            freq[s] = 1;
            used++;
        }
}

// Huffman code lengths for n symbols, none longer than limit; a symbol of
// frequency 0 gets none.
void code_lengths(const uint32_t* freq, int n, int limit, uint8_t* len) {
    constexpr int kMost = 286;
    std::fill(len, len + n, uint8_t(0));
    int order[kMost];
    int m = 0;
    for (int s = 0; s < n; s++)
        if (freq[s]) order[m++] = s;
    if (m == 0) return;
    if (m == 1) {
        len[order[0]] = 1;
        return;
    }
    std::sort(order, order + m, [&](int a, int b) { return freq[a] != freq[b] ? freq[a] < freq[b] : a < b; });
    // Two queues: the leaves by weight, and the joined nodes as they are
    // made, whose weights never decrease.
    uint64_t w[2 * kMost];
    int parent[2 * kMost], depth[2 * kMost];
    for (int k = 0; k < m; k++) w[k] = freq[order[k]];
    int leaf = 0, node = m, made = m;
    auto lightest = [&] { return leaf < m && (node >= made || w[leaf] <= w[node]) ? leaf++ : node++; };
    while (made < 2 * m - 1) {
        int a = lightest(), b = lightest();
        w[made] = w[a] + w[b];
        parent[a] = parent[b] = made;
        made++;
    }
    depth[made - 1] = 0;
    for (int k = made - 2; k >= 0; k--) depth[k] = depth[parent[k]] + 1;
    // Codes longer than the limit are cut to it, which oversubscribes the
    // code; each step then takes one code off the longest length and moves
    // a shorter one a length down, until the code is complete again.
    int count[kMost + 1] = {};
    for (int k = 0; k < m; k++) count[std::min(depth[k], limit)]++;
    uint64_t total = 0;
    for (int l = 1; l <= limit; l++) total += uint64_t(count[l]) << (limit - l);
    while (total > (uint64_t(1) << limit)) {
        count[limit]--;
        for (int l = limit - 1; l > 0; l--)
            if (count[l]) {
                count[l]--;
                count[l + 1] += 2;
                break;
            }
        total--;
    }
    // The rarest symbols get the longest codes.
    int k = 0;
    for (int l = limit; l >= 1; l--)
        for (int c = count[l]; c > 0; c--) len[order[k++]] = uint8_t(l);
}

// Canonical codes, bit-reversed: deflate sends a code's first bit first.
void make_codes(const uint8_t* len, int n, uint16_t* code) {
    int per_len[16] = {};
    for (int s = 0; s < n; s++) per_len[len[s]]++;
    per_len[0] = 0;
    int next[16] = {};
    for (int b = 1, c = 0; b < 16; b++) {
        c = (c + per_len[b - 1]) << 1;
        next[b] = c;
    }
    for (int s = 0; s < n; s++) {
        if (!len[s]) continue;
        int c = next[len[s]]++, r = 0;
        for (int b = 0; b < len[s]; b++) r |= ((c >> b) & 1) << (len[s] - 1 - b);
        code[s] = uint16_t(r);
    }
}

// Bits go out first bit first, up to 56 at a time; every put stores 8
// bytes (no branch on how full the word is), so the caller makes room for
// 8 bytes past the end.
struct Bits {
    uint8_t* p;
    uint64_t acc = 0;
    int n = 0;  // bits in acc, fewer than 8 between puts
    void put(uint64_t v, int bits) {
        acc |= v << n;
        n += bits;
        memcpy(p, &acc, 8);
        p += n >> 3;
        acc >>= n & ~7;
        n &= 7;
    }
    void end() {
        for (; n > 0; n -= 8, acc >>= 8) *p++ = uint8_t(acc);
        n = 0;
    }
};

}  // namespace

size_t RowDeflater::compress(const uint8_t* d, size_t n, size_t stride, std::vector<uint8_t>& out) {
    // The symbols, and how often each occurs.
    uint32_t lf[286] = {}, df[30] = {};
    // Left uninitialised: a picture uses the first few of its n places.
    if (room_ < n) {
        syms_.reset(new uint32_t[n]);
        room_ = n;
    }
    uint32_t* sym = syms_.get();
    uint32_t* const first = sym;
    const bool rows = stride > 1 && stride <= kMaxDistance;
    const int row_code = rows ? dist_code(stride) : 0;
    // The Adler-32 of the data as it goes: a run of one value in one step.
    uint64_t s1 = 1, s2 = 0;
    size_t unreduced = 0;
    auto literal = [&](uint8_t v) {
        *sym++ = v;
        lf[v]++;
        s1 += v;
        s2 += s1;
        if (++unreduced >= 4096) {
            s1 %= kAdlerBase;
            s2 %= kAdlerBase;
            unreduced = 0;
        }
    };
    if (n) literal(d[0]);
    for (size_t i = 1; i < n;) {
        const size_t max = std::min(kMaxMatch, n - i);
        const uint8_t* q = d + i;
#if defined(__SSE2__)
        // Sixteen places at once: where no run and no repeat of the row
        // above starts among the first fourteen, they are all literals.
        if (max >= 16) {
            __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            unsigned same = unsigned(_mm_movemask_epi8(
                _mm_cmpeq_epi8(here, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 1)))));
            unsigned starts = same & same >> 1 & same >> 2;
            if (rows && i >= stride) {
                unsigned up = unsigned(_mm_movemask_epi8(
                    _mm_cmpeq_epi8(here, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q - stride)))));
                starts |= up & up >> 1 & up >> 2;
            }
            int lits = starts & 0x3FFF ? std::countr_zero(starts) : 14;
            if (lits) {
                for (int k = 0; k < lits; k++) {
                    *sym++ = q[k];
                    lf[q[k]]++;
                }
                adler16(s1, s2, q, unsigned(lits));
                unreduced += size_t(lits);
                if (unreduced >= 4096) {
                    s1 %= kAdlerBase;
                    s2 %= kAdlerBase;
                    unreduced = 0;
                }
                i += size_t(lits);
                continue;
            }
        }
#endif
        size_t best = 0;
        uint32_t dist = 1;
        // Most literals fail at the first bytes: four compared at once.
        if (max >= 4) {
            uint32_t back = load32(q - 1);
            if (back == (back & 0xFF) * 0x01010101u) best = 3 + match_len(q + 3, q + 2, max - 3);
            if (rows && best < max && i >= stride && ((load32(q) ^ load32(q - stride)) & 0xFFFFFF) == 0) {
                size_t l = 3 + match_len(q + 3, q + 3 - stride, max - 3);
                if (l > best) {
                    best = l;
                    dist = uint32_t(stride);
                }
            }
        } else if (max == 3 && q[0] == q[-1] && q[1] == q[-1] && q[2] == q[-1]) {
            best = 3;
        }
        if (best < 3) {
            literal(*q);
            i++;
            continue;
        }
        *sym++ = kMatch | uint32_t(best) << 16 | dist;
        lf[257 + kLenCode.of[best]]++;
        df[dist == 1 ? 0 : row_code]++;
        if (dist == 1) {
            // One value throughout.
            uint64_t v = q[0];
            s2 += best * s1 + v * best * (best + 1) / 2;
            s1 += v * best;
        } else {
            adler_add(s1, s2, q, best);
        }
        s1 %= kAdlerBase;
        s2 %= kAdlerBase;
        unreduced = 0;
        i += best;
    }
    lf[256] = 1;  // the end of the block
    two_at_least(lf, 286);
    two_at_least(df, 30);
    uint8_t ll[286], dl[30];
    uint16_t lc[286], dc[30];
    code_lengths(lf, 286, 15, ll);
    code_lengths(df, 30, 15, dl);
    make_codes(ll, 286, lc);
    make_codes(dl, 30, dc);
    int nlit = 286, ndist = 30;
    while (nlit > 257 && !ll[nlit - 1]) nlit--;
    while (ndist > 1 && !dl[ndist - 1]) ndist--;

    // The code lengths, run-length coded: 16 repeats the last 3 to 6
    // times, 17 and 18 are 3 to 10 and 11 to 138 zeros.
    uint8_t seq[286 + 30];
    std::copy(ll, ll + nlit, seq);
    std::copy(dl, dl + ndist, seq + nlit);
    struct Item {
        uint8_t sym, extra;
    };
    Item items[286 + 30];
    int ni = 0, total = nlit + ndist;
    uint32_t cf[19] = {};
    auto item = [&](int sym, int extra) {
        items[ni++] = {uint8_t(sym), uint8_t(extra)};
        cf[sym]++;
    };
    for (int k = 0; k < total;) {
        uint8_t v = seq[k];
        int run = 1;
        while (k + run < total && seq[k + run] == v) run++;
        k += run;
        if (v == 0) {
            for (; run >= 11; run -= std::min(run, 138)) item(18, std::min(run, 138) - 11);
            if (run >= 3) {
                item(17, run - 3);
                run = 0;
            }
        } else {
            item(v, 0);
            run--;
            for (; run >= 3; run -= std::min(run, 6)) item(16, std::min(run, 6) - 3);
        }
        for (; run > 0; run--) item(v, 0);
    }
    two_at_least(cf, 19);
    uint8_t cl[19];
    uint16_t cc[19];
    code_lengths(cf, 19, 7, cl);
    make_codes(cl, 19, cc);
    int ncl = 19;
    while (ncl > 4 && !cl[kClOrder[ncl - 1]]) ncl--;

    // Room for the most a block can take: 48 bits a symbol, the code
    // lengths, the header and the check value.
    const uint32_t* end = sym;
    size_t room = size_t(end - first) * 6 + 1024;
    if (out.size() < room) out.resize(room);
    out[0] = 0x78;  // deflate, 32 KB window
    out[1] = 0x01;  // the fastest level; header check
    Bits b{out.data() + 2};
    b.put(1, 1);  // the last block
    b.put(2, 2);  // Huffman codes of its own
    b.put(uint32_t(nlit - 257), 5);
    b.put(uint32_t(ndist - 1), 5);
    b.put(uint32_t(ncl - 4), 4);
    for (int k = 0; k < ncl; k++) b.put(cl[kClOrder[k]], 3);
    static constexpr uint8_t kItemExtra[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
    for (int k = 0; k < ni; k++) {
        b.put(cc[items[k].sym], cl[items[k].sym]);
        if (kItemExtra[items[k].sym]) b.put(items[k].extra, kItemExtra[items[k].sym]);
    }
    for (const uint32_t* it = first; it < end; it++) {
        uint32_t s = *it;
        if (!(s & kMatch)) {
            b.put(lc[s], ll[s]);
            continue;
        }
        // A match in one put: length code, its extra bits, distance code,
        // its extra bits (48 bits at most).
        uint32_t len = (s >> 16) & 0x1FF, dist = s & 0xFFFF;
        int c = kLenCode.of[len], e = dist == 1 ? 0 : row_code;
        uint64_t v = lc[257 + c] | uint64_t(len - kLenBase[c]) << ll[257 + c];
        int bits = ll[257 + c] + kLenExtra[c];
        v |= (dc[e] | uint64_t(dist - kDistBase[e]) << dl[e]) << bits;
        b.put(v, bits + dl[e] + kDistExtra[e]);
    }
    b.put(lc[256], ll[256]);
    b.end();
    uint32_t a = uint32_t((s2 % kAdlerBase) << 16 | (s1 % kAdlerBase));
    for (int k = 3; k >= 0; k--) *b.p++ = uint8_t(a >> (8 * k));
    return size_t(b.p - out.data());
}

}  // namespace host
