// Palette for true-colour pictures: exact when the picture has at most 256
// colours; otherwise median cut refined by a few rounds of k-means, fitted
// to the DAC's 6-bit levels.
#include <algorithm>
#include <array>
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
int to6(double v8) {
    int best = 0;
    double bd = 1e9;
    for (int v = 0; v < 64; v++) {
        double d = (shown(v) - v8) * (shown(v) - v8);
        if (d < bd) bd = d, best = v;
    }
    return best;
}

struct Box {
    size_t lo, hi;  // range in the colour list
    double err;     // weighted squared error about the mean
    int axis;
};

Box make_box(std::vector<Colour>& cs, size_t lo, size_t hi) {
    double n = 0, s[3] = {}, q[3] = {};
    for (size_t i = lo; i < hi; i++) {
        for (int c = 0; c < 3; c++) {
            double v = ch(cs[i].rgb, c);
            s[c] += v * cs[i].count;
            q[c] += v * v * cs[i].count;
        }
        n += cs[i].count;
    }
    Box b{lo, hi, 0, 0};
    double best = -1;
    for (int c = 0; c < 3; c++) {
        double var = q[c] - s[c] * s[c] / n;
        b.err += var;
        if (var > best) best = var, b.axis = c;
    }
    if (hi - lo < 2) b.err = 0;
    return b;
}

using Centre = std::array<double, 3>;

// Nearest-centre search over the centres sorted by red: the search walks
// out from the closest red level and stops once red alone is farther than
// the best match.
struct Finder {
    std::vector<Centre> sorted;
    std::vector<int> slot;  // index of each sorted centre
    explicit Finder(const std::vector<Centre>& cs) : slot(cs.size()) {
        for (size_t k = 0; k < cs.size(); k++) slot[k] = int(k);
        std::sort(slot.begin(), slot.end(), [&](int a, int b) { return cs[size_t(a)][0] < cs[size_t(b)][0]; });
        for (int k : slot) sorted.push_back(cs[size_t(k)]);
    }
    int operator()(const double* v) const {
        size_t n = sorted.size();
        size_t mid = size_t(std::lower_bound(sorted.begin(), sorted.end(), v[0],
                                             [](const Centre& c, double r) { return c[0] < r; }) -
                            sorted.begin());
        double bd = 1e18;
        size_t best = 0;
        auto test = [&](size_t k) {
            double d0 = sorted[k][0] - v[0];
            if (d0 * d0 >= bd) return false;
            double d1 = sorted[k][1] - v[1], d2 = sorted[k][2] - v[2];
            double d = d0 * d0 + d1 * d1 + d2 * d2;
            if (d < bd) bd = d, best = k;
            return true;
        };
        bool up = true, down = true;
        for (size_t i = 0; up || down; i++) {
            if (up) up = mid + i < n && test(mid + i);
            if (down) down = i < mid && test(mid - i - 1);
        }
        return slot[best];
    }
};

std::vector<Centre> fit(std::vector<Colour>& cs) {
    std::vector<Box> boxes{make_box(cs, 0, cs.size())};
    while (boxes.size() < 256) {
        auto it = std::max_element(boxes.begin(), boxes.end(),
                                   [](const Box& a, const Box& b) { return a.err < b.err; });
        if (it->err <= 0) break;
        Box b = *it;
        int axis = b.axis;
        std::sort(cs.begin() + long(b.lo), cs.begin() + long(b.hi),
                  [axis](const Colour& x, const Colour& y) { return ch(x.rgb, axis) < ch(y.rgb, axis); });
        double total = 0, run = 0;
        for (size_t i = b.lo; i < b.hi; i++) total += cs[i].count;
        size_t cut = b.lo + 1;
        for (size_t i = b.lo; i < b.hi - 1; i++) {
            run += cs[i].count;
            cut = i + 1;
            if (run >= total / 2) break;
        }
        *it = make_box(cs, b.lo, cut);
        boxes.push_back(make_box(cs, cut, b.hi));
    }
    std::vector<Centre> centres;
    for (auto& b : boxes) {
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
        for (auto& c : cs) {
            double v[3] = {double(ch(c.rgb, 0)), double(ch(c.rgb, 1)), double(ch(c.rgb, 2))};
            int k = nearest(v);
            for (int j = 0; j < 3; j++) sum[size_t(k)][j] += v[j] * c.count;
            n[size_t(k)] += c.count;
        }
        for (size_t k = 0; k < centres.size(); k++)
            if (n[k] > 0)
                for (int j = 0; j < 3; j++) centres[k][j] = sum[k][j] / n[k];
    }
    return centres;
}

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
    std::vector<uint32_t> all = image;
    std::sort(all.begin(), all.end());
    std::vector<Colour> cs;
    for (uint32_t v : all) {
        if (!cs.empty() && cs.back().rgb == v)
            cs.back().count++;
        else
            cs.push_back({v, 1});
    }
    std::vector<uint32_t>().swap(all);

    // The index of every distinct colour, in the sorted order of `keys`.
    std::vector<uint32_t> keys(cs.size());
    std::vector<uint8_t> index(cs.size());
    for (size_t i = 0; i < cs.size(); i++) keys[i] = cs[i].rgb;
    std::memset(lut, 0, 768);
    if (cs.size() <= 256) {
        for (size_t i = 0; i < cs.size(); i++) {
            index[i] = uint8_t(i);
            for (int c = 0; c < 3; c++) lut[3 * i + size_t(c)] = uint8_t(ch(cs[i].rgb, c) >> 2);
        }
    } else {
        std::vector<Colour> work = cs;
        std::vector<Centre> centres = fit(work);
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
        for (size_t i = 0; i < cs.size(); i++) {
            double v[3] = {double(ch(cs[i].rgb, 0)), double(ch(cs[i].rgb, 1)), double(ch(cs[i].rgb, 2))};
            index[i] = uint8_t(nearest(v));
        }
    }

    std::vector<uint8_t> out(w);
    for (int y = 0; y < height; y++) {
        for (uint32_t x = 0; x < w; x++) {
            uint32_t v = image[size_t(y) * w + x];
            out[x] = index[size_t(std::lower_bound(keys.begin(), keys.end(), v) - keys.begin())];
        }
        pic_write(handle, uint32_t(y) * w, out.data(), w);
    }
}
