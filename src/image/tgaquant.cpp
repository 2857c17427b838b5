// Palette for true-colour pictures: exact when the picture has at most 256
// colours at the DAC's 6-bit levels; otherwise median cut over the distinct colours, fitted to the
// DAC's 6-bit levels. Each distinct colour is matched to a palette entry
// once, and pixels reach it through their colour's number.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "image.h"

namespace {

struct Colour {
    uint32_t rgb;  // r << 16 | g << 8 | b
    uint32_t id;   // number in order of first appearance
    uint32_t n;    // pixels of this colour
};
int ch(uint32_t rgb, int c) { return int((rgb >> (16 - 8 * c)) & 0xFF); }

// A 6-bit level as the screen shows it in 8 bits.
int shown(int v6) { return (v6 << 2) | (v6 >> 4); }
// The 6-bit level shown nearest to v8 (the lower of two equally near).
int to6(double v8) {
    int best = 0;
    double bd = 1e9;
    int around = int(v8 / 4);
    for (int v = std::max(0, around - 2); v <= std::min(63, around + 2); v++) {
        double d = (shown(v) - v8) * (shown(v) - v8);
        if (d < bd) bd = d, best = v;
    }
    return best;
}

// Pixel count, sums and sums of squares per channel, exact in integers.
struct Stats {
    uint64_t n = 0, s[3] = {}, q[3] = {};
    void add(const Colour& c) {
        n += c.n;
        for (int k = 0; k < 3; k++) {
            uint64_t v = uint64_t(ch(c.rgb, k));
            s[k] += v * c.n;
            q[k] += v * v * c.n;
        }
    }
};

struct Box {
    uint32_t lo, hi;  // range in the colour list
    int axis;         // channel of the largest spread
    Stats st;
};

// Squared error about the mean; sets the axis.
double spread(Box& b) {
    double err = 0, best = -1;
    for (int c = 0; c < 3; c++) {
        double s = double(b.st.s[c]);
        double var = double(b.st.q[c]) - s * s / double(b.st.n);
        err += var;
        if (var > best) best = var, b.axis = c;
    }
    return b.hi - b.lo < 2 ? 0 : err;
}

// Median cut in a cheap form: the box of the largest error is cut at the
// mean of its widest channel, in one pass with no sort.
std::vector<Box> cut_boxes(std::vector<Colour>& cs) {
    std::vector<Box> boxes(1);
    boxes.reserve(256);
    std::vector<double> err;
    err.reserve(256);
    boxes[0].lo = 0;
    boxes[0].hi = uint32_t(cs.size());
    for (const Colour& c : cs) boxes[0].st.add(c);
    err.push_back(spread(boxes[0]));
    while (boxes.size() < 256) {
        size_t at = size_t(std::max_element(err.begin(), err.end()) - err.begin());
        if (err[at] <= 0) break;
        Box b = boxes[at];
        int shift = 16 - 8 * b.axis;
        // A box of two or more levels on its widest channel has colours on
        // both sides of its mean.
        uint32_t lim = uint32_t(b.st.s[b.axis] / b.st.n);
        Colour *first = cs.data() + b.lo, *last = cs.data() + b.hi;
        Colour* mid = std::partition(first, last, [&](const Colour& c) { return (c.rgb >> shift & 0xFF) <= lim; });
        if (mid == first || mid == last) {
            // Only where rounding made a flat channel look widest.
            err[at] = 0;
            continue;
        }
        uint32_t cut = b.lo + uint32_t(mid - first);
        Box l{b.lo, cut, 0, {}}, r{cut, b.hi, 0, {}};
        // The smaller part is summed, the other is the rest.
        bool small_left = cut - b.lo <= b.hi - cut;
        Box& small = small_left ? l : r;
        Box& big = small_left ? r : l;
        for (uint32_t i = small.lo; i < small.hi; i++) small.st.add(cs[i]);
        big.st.n = b.st.n - small.st.n;
        for (int k = 0; k < 3; k++) big.st.s[k] = b.st.s[k] - small.st.s[k], big.st.q[k] = b.st.q[k] - small.st.q[k];
        err[at] = spread(l);
        boxes[at] = l;
        err.push_back(spread(r));
        boxes.push_back(r);
    }
    return boxes;
}

// Exact nearest palette entry for the colours of each box. A colour of box
// k lies within reach r of entry k, so an entry nearer than entry k lies
// within 2r of entry k: only those are tried, found by a walk outwards from
// entry k along the channel in which the palette spreads most.
class Nearest {
public:
    explicit Nearest(const std::vector<std::array<int, 3>>& pal) : pos_(pal.size()) {
        double best = -1;
        for (int c = 0; c < 3; c++) {
            double s = 0, q = 0;
            for (const auto& e : pal) s += e[size_t(c)], q += double(e[size_t(c)]) * e[size_t(c)];
            double var = q - s * s / double(pal.size());
            if (var > best) best = var, axis_ = c;
        }
        for (size_t k = 0; k < pal.size(); k++)
            es_.push_back({pal[k][size_t(axis_)], pal[k][0], pal[k][1], pal[k][2], int(k)});
        std::sort(es_.begin(), es_.end(),
                  [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.index < b.index; });
        for (size_t i = 0; i < es_.size(); i++) pos_[size_t(es_[i].index)] = int(i);
    }
    // Entries that may be nearer than entry k to colours within squared
    // distance reach of it.
    void near(int k, int reach) {
        cand_.clear();
        int start = pos_[size_t(k)], n = int(es_.size());
        const Entry p = es_[size_t(start)];
        int bd = 4 * reach;  // (2r) squared
        auto try_entry = [&](const Entry& e) {
            int dk = (e.key - p.key) * (e.key - p.key);
            if (dk > bd) return false;
            int d = (e.r - p.r) * (e.r - p.r) + (e.g - p.g) * (e.g - p.g) + (e.b - p.b) * (e.b - p.b);
            if (d <= bd) cand_.push_back({e, d});
            return true;
        };
        for (int i = start + 1; i < n && try_entry(es_[size_t(i)]); i++) {}
        for (int i = start - 1; i >= 0 && try_entry(es_[size_t(i)]); i--) {}
        own_ = p;
        std::sort(cand_.begin(), cand_.end(), [](const Cand& a, const Cand& b) {
            return a.d != b.d ? a.d < b.d : a.e.index < b.e.index;
        });
    }
    int operator()(int r, int g, int b) const {
        int best = own_.index;
        int bd = (own_.r - r) * (own_.r - r) + (own_.g - g) * (own_.g - g) + (own_.b - b) * (own_.b - b);
        // An entry nearer than entry k is less than twice as far from it.
        int limit = 4 * bd;
        for (const Cand& c : cand_) {
            if (c.d >= limit) break;
            const Entry& e = c.e;
            int d = (e.r - r) * (e.r - r) + (e.g - g) * (e.g - g) + (e.b - b) * (e.b - b);
            if (d < bd) bd = d, best = e.index;
        }
        return best;
    }

private:
    struct Entry {
        int key, r, g, b, index;
    };
    int axis_ = 0;
    std::vector<Entry> es_;  // by key, the value of channel axis_
    std::vector<int> pos_;   // place of each entry in es_
    struct Cand {
        Entry e;
        int d;  // from entry k, squared
    };
    std::vector<Cand> cand_;  // by distance from entry k
    Entry own_{};
};

// The distinct colours of a picture, numbered in order of first appearance.
// A slot holds a colour and its number, so a look-up reads one place.
class ColourTable {
public:
    ColourTable() { grow(12); }
    uint32_t add(uint32_t rgb) {
        size_t i = (rgb * 2654435761u) >> (32 - bits_), m = slots_.size() - 1;
        while (uint32_t(slots_[i]) != rgb) {
            if (slots_[i] == kEmpty) return insert(i, rgb);
            i = (i + 1) & m;
        }
        return uint32_t(slots_[i] >> 32);
    }
    std::vector<uint32_t> colours;  // by number

private:
    // No 24-bit colour; any number of a colour has its top bits clear.
    static constexpr uint64_t kEmpty = ~uint64_t(0);
    std::vector<uint64_t> slots_;  // number << 32 | colour
    int bits_ = 0;
    uint32_t insert(size_t i, uint32_t rgb) {
        uint32_t id = uint32_t(colours.size());
        slots_[i] = uint64_t(id) << 32 | rgb;
        colours.push_back(rgb);
        if (colours.size() * 2 > slots_.size()) grow(bits_ + 1);
        return id;
    }
    void grow(int bits) {
        slots_.assign(size_t(1) << bits, kEmpty);
        bits_ = bits;
        size_t m = slots_.size() - 1;
        for (size_t id = 0; id < colours.size(); id++) {
            uint32_t rgb = colours[id];
            size_t i = (rgb * 2654435761u) >> (32 - bits_);
            while (slots_[i] != kEmpty) i = (i + 1) & m;
            slots_[i] = uint64_t(id) << 32 | rgb;
        }
    }
};

}  // namespace

void tga_quantise(int handle, int width, int height, uint8_t* lut) {
    uint32_t w = uint32_t(width);
    // The colours are read in one pass and the indices written in another:
    // the page window then moves forward only.
    uint32_t npix = w * uint32_t(height);
    ColourTable table;
    std::vector<uint32_t> ids(npix);  // each pixel's colour number
    {
        std::vector<uint8_t> row(size_t(w) * 3);
        uint32_t last = ~0u, last_id = 0;  // no 24-bit colour
        for (int y = 0; y < height; y++) {
            pic_read(handle, uint32_t(y) * w * 3, row.data(), w * 3);
            const uint8_t* p = row.data();
            uint32_t* id = &ids[size_t(y) * w];
            // Neighbours are often of one colour: it is looked up once.
            for (uint32_t x = 0; x < w; x++, p += 3) {
                uint32_t rgb = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
                if (rgb != last) last = rgb, last_id = table.add(rgb);
                id[x] = last_id;
            }
        }
    }

    size_t ncolours = table.colours.size();
    std::vector<Colour> cs(ncolours);
    for (size_t i = 0; i < ncolours; i++) cs[i] = {table.colours[i], uint32_t(i), 0};

    // Each colour's palette index, by number.
    std::vector<uint8_t> index(ncolours, 0);
    std::memset(lut, 0, 768);
    // Colours as the DAC shows them, 6 bits a channel: when at most 256,
    // the palette is those levels, in ascending order. A bit a level marks
    // those met.
    auto level = [](uint32_t rgb) { return uint32_t((rgb >> 6 & 0x3F000) | (rgb >> 4 & 0xFC0) | (rgb >> 2 & 0x3F)); };
    std::vector<uint64_t> seen(size_t(1) << 12, 0);
    std::vector<uint32_t> levels;
    for (size_t i = 0; i < ncolours && levels.size() <= 256; i++) {
        uint32_t l = level(cs[i].rgb);
        uint64_t bit = uint64_t(1) << (l & 63);
        if (seen[l >> 6] & bit) continue;
        seen[l >> 6] |= bit;
        levels.push_back(l);
    }
    if (levels.size() <= 256) {
        std::sort(levels.begin(), levels.end());
        for (size_t k = 0; k < levels.size(); k++) {
            lut[3 * k] = uint8_t(levels[k] >> 12);
            lut[3 * k + 1] = uint8_t(levels[k] >> 6 & 0x3F);
            lut[3 * k + 2] = uint8_t(levels[k] & 0x3F);
        }
        for (size_t i = 0; i < ncolours; i++)
            index[cs[i].id] = uint8_t(std::lower_bound(levels.begin(), levels.end(), level(cs[i].rgb)) - levels.begin());
    } else {
        // Pixels of each colour, which weigh the cuts.
        for (uint32_t id : ids) cs[id].n++;
        std::vector<Box> boxes = cut_boxes(cs);
        // The palette as the screen shows it: each box's mean at the
        // nearest shown level, which is the level of least squared error.
        std::vector<std::array<int, 3>> pal(boxes.size());
        for (size_t k = 0; k < boxes.size(); k++)
            for (int c = 0; c < 3; c++) {
                int v6 = to6(double(boxes[k].st.s[c]) / double(boxes[k].st.n));
                lut[3 * k + size_t(c)] = uint8_t(v6);
                pal[k][size_t(c)] = shown(v6);
            }
        Nearest nearest(pal);
        for (size_t k = 0; k < boxes.size(); k++) {
            const std::array<int, 3>& p = pal[k];
            int reach = 0;
            for (size_t i = boxes[k].lo; i < boxes[k].hi; i++) {
                int d = 0;
                for (int c = 0; c < 3; c++) {
                    int e = ch(cs[i].rgb, c) - p[size_t(c)];
                    d += e * e;
                }
                reach = std::max(reach, d);
            }
            nearest.near(int(k), reach);
            for (size_t i = boxes[k].lo; i < boxes[k].hi; i++) {
                uint32_t rgb = cs[i].rgb;
                index[cs[i].id] = uint8_t(nearest(ch(rgb, 0), ch(rgb, 1), ch(rgb, 2)));
            }
        }
    }

    std::vector<uint8_t> out(w);
    for (int y = 0; y < height; y++) {
        const uint32_t* id = &ids[size_t(y) * w];
        for (uint32_t x = 0; x < w; x++) out[x] = index[id[x]];
        pic_write(handle, uint32_t(y) * w, out.data(), w);
    }
}
