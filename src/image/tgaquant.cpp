// Palette for true-colour pictures: exact when the picture has at most 256
// colours; otherwise median cut refined by a few rounds of k-means, fitted
// to the DAC's 6-bit levels.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "image.h"

namespace {

struct Colour {
    uint32_t rgb;    // r << 16 | g << 8 | b
    uint32_t count;
};
int ch(uint32_t rgb, int c) { return int((rgb >> (16 - 8 * c)) & 0xFF); }

// A 6-bit level as the screen shows it in 8 bits.
int shown(int v6) { return (v6 << 2) | (v6 >> 4); }
// Levels more than two steps from v8 / 4 are always farther than those
// within; the first nearest wins, as when every level is tried.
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

struct Box {
    size_t lo, hi;  // range in the colour list
    double err;     // weighted squared error about the mean
    int axis;
    double n, s[3], q[3];  // pixels, and their sums and sums of squares per channel
};

// The sums are of whole numbers well below 2^53, so they are exact in any
// order, and a part of a box is the box less the other part.
Box finish_box(size_t lo, size_t hi, double n, const double* s, const double* q) {
    Box b{lo, hi, 0, 0, n, {s[0], s[1], s[2]}, {q[0], q[1], q[2]}};
    double best = -1;
    for (int c = 0; c < 3; c++) {
        double var = q[c] - s[c] * s[c] / n;
        b.err += var;
        if (var > best) best = var, b.axis = c;
    }
    if (hi - lo < 2) b.err = 0;
    return b;
}

void add_colour(const Colour& c, double& n, double* s, double* q) {
    for (int k = 0; k < 3; k++) {
        double v = ch(c.rgb, k);
        s[k] += v * c.count;
        q[k] += v * v * c.count;
    }
    n += c.count;
}

Box make_box(std::vector<Colour>& cs, size_t lo, size_t hi) {
    double n = 0, s[3] = {}, q[3] = {};
    for (size_t i = lo; i < hi; i++) add_colour(cs[i], n, s, q);
    return finish_box(lo, hi, n, s, q);
}

using Centre = std::array<double, 3>;

// Nearest-centre search. The answer is the centre a walk over the centres
// sorted by red would give: the walk starts at the closest red level, goes
// outwards alternately up and down, and keeps the first of equally near
// centres. That walk is slow (every centre in a slab of red is tried), so
// the centres are found through a grid of 16-level cells around a first
// guess, and the walk's order only settles equal distances.
struct Finder {
    static constexpr int kCells = 16, kWidth = 16;
    std::vector<int> pos;            // place of each centre in red order
    int mid_of[256];                 // where the walk starts, by red level
    std::vector<int> start;          // grid: first entry of each cell
    // The centres, cell by cell.
    std::vector<double> x, y, z;
    std::vector<int> which;
    const std::vector<Centre>& cs;

    static int cell(double v) { return std::min(kCells - 1, std::max(0, int(v) / kWidth)); }
    static int cell_index(int r, int g, int b) { return (r * kCells + g) * kCells + b; }

    explicit Finder(const std::vector<Centre>& centres) : pos(centres.size()), cs(centres) {
        std::vector<int> slot(centres.size());
        for (size_t k = 0; k < centres.size(); k++) slot[k] = int(k);
        std::sort(slot.begin(), slot.end(),
                  [&](int a, int b) { return centres[size_t(a)][0] < centres[size_t(b)][0]; });
        for (size_t i = 0; i < slot.size(); i++) pos[size_t(slot[i])] = int(i);
        size_t below = 0;
        for (int r = 0; r < 256; r++) {
            while (below < slot.size() && centres[size_t(slot[below])][0] < double(r)) below++;
            mid_of[r] = int(below);
        }
        start.assign(kCells * kCells * kCells + 1, 0);
        std::vector<int> at(centres.size());
        for (size_t k = 0; k < centres.size(); k++) {
            const Centre& c = centres[k];
            at[k] = cell_index(cell(c[0]), cell(c[1]), cell(c[2]));
            start[size_t(at[k]) + 1]++;
        }
        for (size_t i = 1; i < start.size(); i++) start[i] += start[i - 1];
        x.resize(centres.size());
        y.resize(centres.size());
        z.resize(centres.size());
        which.resize(centres.size());
        std::vector<int> fill(start.begin(), start.end() - 1);
        for (size_t k = 0; k < centres.size(); k++) {
            const Centre& c = centres[k];
            size_t e = size_t(fill[size_t(at[k])]++);
            x[e] = c[0];
            y[e] = c[1];
            z[e] = c[2];
            which[e] = int(k);
        }
    }

    // Step of the walk at which centre k is tried, for a colour of red r.
    int rank(int k, int r) const {
        int p = pos[size_t(k)], m = mid_of[r];
        return p >= m ? 2 * (p - m) : 2 * (m - 1 - p) + 1;
    }

    // v holds whole levels 0 to 255; guess is any centre.
    int operator()(const double* v, int guess) const {
        const Centre& g = cs[size_t(guess)];
        double g0 = g[0] - v[0], g1 = g[1] - v[1], g2 = g[2] - v[2];
        double bd = g0 * g0 + g1 * g1 + g2 * g2;
        int best = guess;
        int red = int(v[0]);
        // Every centre as near as the guess lies within reach on each axis;
        // the margin covers the rounding of the distances.
        double reach = std::sqrt(bd) * (1 + 1e-9) + 1e-9;
        int lo[3], hi[3];
        for (int a = 0; a < 3; a++) {
            lo[a] = cell(std::max(0.0, v[a] - reach));
            hi[a] = cell(std::min(255.0, v[a] + reach));
        }
        for (int r = lo[0]; r <= hi[0]; r++)
            for (int gr = lo[1]; gr <= hi[1]; gr++) {
                int row = cell_index(r, gr, 0);
                int first = start[size_t(row + lo[2])], last = start[size_t(row + hi[2] + 1)];
                // The nearest of the row without a branch: its distance, its
                // first entry, and whether another is as near.
                double m = 1e18;
                int at = first;
                bool tie = false;
                for (int e = first; e < last; e++) {
                    double d0 = x[size_t(e)] - v[0];
                    double d1 = y[size_t(e)] - v[1], d2 = z[size_t(e)] - v[2];
                    double d = d0 * d0 + d1 * d1 + d2 * d2;
                    bool lt = d < m;
                    tie = (tie | (d == m)) & !lt;
                    m = lt ? d : m;
                    at = lt ? e : at;
                }
                if (first == last || m > bd) continue;
                int k = which[size_t(at)];
                if (tie)
                    for (int e = first; e < last; e++) {
                        double d0 = x[size_t(e)] - v[0];
                        double d1 = y[size_t(e)] - v[1], d2 = z[size_t(e)] - v[2];
                        if (d0 * d0 + d1 * d1 + d2 * d2 == m && rank(which[size_t(e)], red) < rank(k, red))
                            k = which[size_t(e)];
                    }
                if (m < bd || rank(k, red) < rank(best, red)) bd = m, best = k;
            }
        return best;
    }
};

// By one channel, its shift fixed so that each comparison is cheap.
template <int Shift>
void sort_by(Colour* first, Colour* last) {
    std::sort(first, last,
              [](const Colour& x, const Colour& y) { return (x.rgb >> Shift & 0xFF) < (y.rgb >> Shift & 0xFF); });
}

// Also leaves in `near` the centre each colour went to in the last round.
std::vector<Centre> fit(std::vector<Colour>& cs, std::vector<int>& near) {
    std::vector<Box> boxes{make_box(cs, 0, cs.size())};
    while (boxes.size() < 256) {
        auto it = std::max_element(boxes.begin(), boxes.end(),
                                   [](const Box& a, const Box& b) { return a.err < b.err; });
        if (it->err <= 0) break;
        Box b = *it;
        int axis = b.axis;
        Colour *first = cs.data() + b.lo, *last = cs.data() + b.hi;
        if (axis == 0) sort_by<16>(first, last);
        else if (axis == 1) sort_by<8>(first, last);
        else sort_by<0>(first, last);
        double total = b.n, run = 0, s[3] = {}, q[3] = {};
        size_t cut = b.lo + 1;
        for (size_t i = b.lo; i < b.hi - 1; i++) {
            add_colour(cs[i], run, s, q);
            cut = i + 1;
            if (run >= total / 2) break;
        }
        double rs[3], rq[3];
        for (int k = 0; k < 3; k++) rs[k] = b.s[k] - s[k], rq[k] = b.q[k] - q[k];
        *it = finish_box(b.lo, cut, run, s, q);
        boxes.push_back(finish_box(cut, b.hi, total - run, rs, rq));
    }
    std::vector<Centre> centres;
    near.assign(cs.size(), 0);
    for (auto& b : boxes) {
        for (size_t i = b.lo; i < b.hi; i++) near[i] = int(centres.size());
        Centre c{};
        double n = 0;
        for (size_t i = b.lo; i < b.hi; i++) {
            for (int k = 0; k < 3; k++) c[k] += double(ch(cs[i].rgb, k)) * cs[i].count;
            n += cs[i].count;
        }
        for (auto& v : c) v /= n;
        centres.push_back(c);
    }
    // Refinement: each centre moves to the mean of the colours nearest it.
    for (int round = 0; round < 2; round++) {
        std::vector<Centre> sum(centres.size(), Centre{});
        std::vector<double> n(centres.size(), 0);
        Finder nearest(centres);
        // A colour's last centre is the first guess.
        for (size_t i = 0; i < cs.size(); i++) {
            const Colour& c = cs[i];
            double v[3] = {double(ch(c.rgb, 0)), double(ch(c.rgb, 1)), double(ch(c.rgb, 2))};
            int k = near[i] = nearest(v, near[i]);
            for (int j = 0; j < 3; j++) sum[size_t(k)][j] += v[j] * c.count;
            n[size_t(k)] += c.count;
        }
        for (size_t k = 0; k < centres.size(); k++)
            if (n[k] > 0)
                for (int j = 0; j < 3; j++) centres[k][j] = sum[k][j] / n[k];
    }
    return centres;
}

// The distinct colours of a picture, counted, and an index for each.
class ColourTable {
public:
    ColourTable() { grow(12); }
    void add(uint32_t rgb) {
        size_t i = find(rgb);
        if (keys_[i] == kEmpty) {
            keys_[i] = rgb;
            if (++size_ * 2 > keys_.size()) grow(bits_ + 1);
            i = find(rgb);
        }
        values_[i]++;
    }
    // Each distinct colour and its count, by ascending value.
    std::vector<Colour> colours() const {
        std::vector<Colour> cs, tmp(size_);
        cs.reserve(size_);
        for (size_t i = 0; i < keys_.size(); i++)
            if (keys_[i] != kEmpty) cs.push_back({keys_[i], values_[i]});
        // The values differ, so a radix sort, a byte at a time from the
        // lowest, gives the one order.
        for (int shift = 0; shift < 24; shift += 8) {
            size_t at[257] = {};
            for (const Colour& c : cs) at[(c.rgb >> shift & 0xFF) + 1]++;
            for (int i = 0; i < 256; i++) at[i + 1] += at[i];
            for (const Colour& c : cs) tmp[at[c.rgb >> shift & 0xFF]++] = c;
            cs.swap(tmp);
        }
        return cs;
    }
    // Counts give way to values set here (colours already added only).
    uint32_t& value(uint32_t rgb) { return values_[find(rgb)]; }

private:
    static constexpr uint32_t kEmpty = 0xFFFFFFFF;   // no 24-bit colour
    std::vector<uint32_t> keys_, values_;
    size_t size_ = 0;
    int bits_ = 0;
    size_t find(uint32_t rgb) const {
        size_t m = keys_.size() - 1, i = (rgb * 2654435761u) >> (32 - bits_);
        while (keys_[i] != kEmpty && keys_[i] != rgb) i = (i + 1) & m;
        return i;
    }
    void grow(int bits) {
        std::vector<uint32_t> k(size_t(1) << bits, kEmpty), v(size_t(1) << bits, 0);
        k.swap(keys_);
        v.swap(values_);
        bits_ = bits;
        for (size_t i = 0; i < k.size(); i++)
            if (k[i] != kEmpty) {
                size_t j = find(k[i]);
                keys_[j] = k[i];
                values_[j] = v[i];
            }
    }
};

}  // namespace

void tga_quantise(int handle, int width, int height, uint8_t* lut) {
    uint32_t w = uint32_t(width), npix = w * uint32_t(height);
    // The colours are taken out in one pass and the indices written back in
    // another: the page window then moves forward only.
    std::vector<uint32_t> image(npix);
    {
        std::vector<uint8_t> row(size_t(w) * 3);
        for (int y = 0; y < height; y++) {
            pic_read(handle, uint32_t(y) * w * 3, row.data(), w * 3);
            for (uint32_t x = 0; x < w; x++)
                image[size_t(y) * w + x] =
                    uint32_t(row[3 * x + 2]) << 16 | uint32_t(row[3 * x + 1]) << 8 | row[3 * x];
        }
    }
    ColourTable table;
    for (uint32_t v : image) table.add(v);
    std::vector<Colour> cs = table.colours();

    // From here on the table gives each colour its palette index.
    std::memset(lut, 0, 768);
    if (cs.size() <= 256) {
        for (size_t i = 0; i < cs.size(); i++) {
            table.value(cs[i].rgb) = uint32_t(i);
            for (int c = 0; c < 3; c++) lut[3 * i + size_t(c)] = uint8_t(ch(cs[i].rgb, c) >> 2);
        }
    } else {
        std::vector<Colour> work = cs;
        std::vector<int> near;
        std::vector<Centre> centres = fit(work, near);
        // The palette as the screen shows it, and each colour's nearest entry.
        std::vector<Centre> pal;
        for (size_t k = 0; k < centres.size(); k++) {
            Centre p{};
            for (int c = 0; c < 3; c++) {
                int v6 = to6(centres[k][size_t(c)]);
                lut[3 * k + size_t(c)] = uint8_t(v6);
                p[size_t(c)] = shown(v6);
            }
            pal.push_back(p);
        }
        Finder nearest(pal);
        for (size_t i = 0; i < work.size(); i++) {
            uint32_t rgb = work[i].rgb;
            double v[3] = {double(ch(rgb, 0)), double(ch(rgb, 1)), double(ch(rgb, 2))};
            table.value(rgb) = uint32_t(nearest(v, near[i]));
        }
    }

    std::vector<uint8_t> out(w);
    for (int y = 0; y < height; y++) {
        for (uint32_t x = 0; x < w; x++) out[x] = uint8_t(table.value(image[size_t(y) * w + x]));
        pic_write(handle, uint32_t(y) * w, out.data(), w);
    }
}
