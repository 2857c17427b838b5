// Small GIF, PCX and TGA writers for the tests, and a way to show a picture
// with the real program in-process on a fresh machine (exit status 0 when
// the program ends normally).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_movies_writer.h"
#include "test_support.h"

namespace vt {

struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> px;   // w * h indices, top row first
    std::vector<uint8_t> pal;  // 8-bit levels, 3 an entry
};

// A picture whose pixel (x, y) is (x * 3 + y * 5) & 0xFF, with a palette
// that tells the indices apart.
inline Picture pattern(int w, int h, int colours = 256) {
    Picture p{w, h, {}, {}};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) p.px.push_back(uint8_t(((x * 3 + y * 5) & 0xFF) % colours));
    for (int i = 0; i < colours; i++) {
        p.pal.push_back(uint8_t(i * 4 + 1));
        p.pal.push_back(uint8_t(255 - i));
        p.pal.push_back(uint8_t(i * 16 + 3));
    }
    return p;
}

// LZW data with a clear code before every `clear - 2` literals, so that the
// code width never grows. Sub-blocks of 255 bytes, the 0 block at the end.
inline std::string gif_data(const std::vector<uint8_t>& px, int bits, bool end_code = true) {
    int clear = 1 << bits, width = bits + 1;
    std::vector<int> codes;
    for (size_t i = 0; i < px.size(); i++) {
        if (i % size_t(clear - 2) == 0) codes.push_back(clear);
        codes.push_back(px[i]);
    }
    if (end_code) codes.push_back(clear + 1);
    std::string bytes;
    uint32_t acc = 0;
    int nacc = 0;
    for (int c : codes) {
        acc |= uint32_t(c) << nacc;
        nacc += width;
        while (nacc >= 8) {
            bytes += char(acc & 0xFF);
            acc >>= 8;
            nacc -= 8;
        }
    }
    if (nacc) bytes += char(acc & 0xFF);
    std::string out(1, char(bits));
    for (size_t i = 0; i < bytes.size(); i += 255) {
        std::string blk = bytes.substr(i, 255);
        out += char(blk.size());
        out += blk;
    }
    return out + std::string(1, '\0');
}

struct GifImage {
    int left = 0, top = 0;
    Picture pic;            // pal empty: no local table
    bool interlaced = false;
};

// Rows in the order an interlaced image sends them.
inline std::vector<uint8_t> interlace(const Picture& p) {
    std::vector<uint8_t> out;
    for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
        for (int y = start; y < p.h; y += step)
            out.insert(out.end(), p.px.begin() + long(y) * p.w, p.px.begin() + long(y + 1) * p.w);
    return out;
}

// The size field n of a colour table: 2^(n + 1) entries hold `entries`.
inline int table_bits(size_t entries) {
    int n = 0;
    while ((size_t(2) << n) < entries) n++;
    return n;
}

inline std::string gif_file(int sw, int sh, const std::vector<uint8_t>& global, const std::vector<GifImage>& images,
                            uint8_t background = 0, const std::string& before_images = "") {
    std::string s = "GIF89a";
    put16(s, uint32_t(sw));
    put16(s, uint32_t(sh));
    int gbits = table_bits(global.size() / 3);
    s += char(global.empty() ? 0 : 0x80 | gbits);
    s += char(background);
    s += char(0);
    auto table = [](const std::vector<uint8_t>& t, int bits) {
        std::string o(t.begin(), t.end());
        o.resize(size_t(3) << (bits + 1), '\0');
        return o;
    };
    if (!global.empty()) s += table(global, gbits);
    s += before_images;
    for (auto& im : images) {
        s += char(0x2C);
        put16(s, uint32_t(im.left));
        put16(s, uint32_t(im.top));
        put16(s, uint32_t(im.pic.w));
        put16(s, uint32_t(im.pic.h));
        int lbits = table_bits(im.pic.pal.size() / 3);
        s += char((im.pic.pal.empty() ? 0 : 0x80 | lbits) | (im.interlaced ? 0x40 : 0));
        if (!im.pic.pal.empty()) s += table(im.pic.pal, lbits);
        s += gif_data(im.interlaced ? interlace(im.pic) : im.pic.px, 8);
    }
    return s + ";";
}

inline std::string gif_file(const Picture& p) { return gif_file(p.w, p.h, p.pal, {{0, 0, {p.w, p.h, p.px, {}}}}); }

// Version 5, 8 bits, one plane, run-length rows of `bpl` bytes (the padding
// 0), the 256-colour palette block.
inline std::string pcx_file(const Picture& p, int bpl = 0, uint8_t version = 5, uint8_t planes = 1) {
    if (!bpl) bpl = p.w;
    std::string s(128, '\0');
    s[0] = 0x0A;
    s[1] = char(version);
    s[2] = 1;
    s[3] = 8;
    auto set16 = [&](size_t at, int v) {
        s[at] = char(v & 0xFF);
        s[at + 1] = char((v >> 8) & 0xFF);
    };
    set16(8, p.w - 1);
    set16(10, p.h - 1);
    s[65] = char(planes);
    set16(66, bpl);
    for (int y = 0; y < p.h; y++) {
        for (int x = 0; x < bpl; x++) {
            uint8_t v = x < p.w ? p.px[size_t(y) * p.w + x] : 0;
            if ((v & 0xC0) == 0xC0) s += char(0xC1);
            s += char(v);
        }
    }
    s += char(12);
    std::string pal(p.pal.begin(), p.pal.end());
    pal.resize(768, '\0');
    return s + pal;
}

// A PCX of `p.pal.size() / 3` colours at most 16 (1 bit in `planes` planes,
// or `bits` bits in one plane) with the header's palette, each line's
// planes run-length coded as one stream, so runs reach across planes;
// `pad` more bytes a plane than the width needs.
inline std::string pcx_few_file(const Picture& p, int bits, int planes, int pad = 0, uint8_t version = 5) {
    int bpl = (p.w * bits + 7) / 8 + pad;
    std::string s(128, '\0');
    s[0] = 0x0A;
    s[1] = char(version);
    s[2] = 1;
    s[3] = char(bits);
    s[8] = char((p.w - 1) & 0xFF);
    s[9] = char((p.w - 1) >> 8);
    s[10] = char((p.h - 1) & 0xFF);
    s[11] = char((p.h - 1) >> 8);
    for (size_t i = 0; i < 48 && i < p.pal.size(); i++) s[16 + i] = char(p.pal[i]);
    s[65] = char(planes);
    s[66] = char(bpl & 0xFF);
    s[67] = char(bpl >> 8);
    for (int y = 0; y < p.h; y++) {
        std::string line(size_t(bpl) * size_t(planes), '\0');
        for (int pl = 0; pl < planes; pl++)
            for (int x = 0; x < p.w; x++) {
                int v = p.px[size_t(y) * p.w + x];
                if (planes > 1) v = v >> pl & 1;
                int at = x * bits;
                line[size_t(pl * bpl + at / 8)] = char(uint8_t(line[size_t(pl * bpl + at / 8)]) | v << (8 - bits - at % 8));
            }
        for (size_t i = 0; i < line.size();) {
            size_t n = 1;
            while (i + n < line.size() && line[i + n] == line[i] && n < 63) n++;
            if (n > 1 || (uint8_t(line[i]) & 0xC0) == 0xC0) s += char(0xC0 | n);
            s += line[i];
            i += n;
        }
    }
    return s;
}

// A 24-bit PCX: red, green and blue planes of `w` bytes, `rgb` 3 bytes a
// pixel, top row first, every byte a run of one.
inline std::string pcx_rgb_file(int w, int h, const std::vector<uint8_t>& rgb) {
    std::string s(128, '\0');
    s[0] = 0x0A;
    s[1] = 5;
    s[2] = 1;
    s[3] = 8;
    s[8] = char((w - 1) & 0xFF);
    s[9] = char((w - 1) >> 8);
    s[10] = char((h - 1) & 0xFF);
    s[11] = char((h - 1) >> 8);
    s[65] = 3;
    s[66] = char(w & 0xFF);
    s[67] = char(w >> 8);
    for (int y = 0; y < h; y++)
        for (int c = 0; c < 3; c++)
            for (int x = 0; x < w; x++) {
                s += char(0xC1);
                s += char(rgb[3 * (size_t(y) * w + x) + c]);
            }
    return s;
}

// A TGA header for a picture without a colour map.
inline std::string tga_head(uint8_t type, int w, int h, uint8_t pixsize, uint8_t descriptor) {
    std::string s(12, '\0');
    s[2] = char(type);
    put16(s, uint32_t(w));
    put16(s, uint32_t(h));
    s += char(pixsize);
    s += char(descriptor);
    return s;
}

// A colour-mapped TGA: type 1 (raw) or 9 (run-length, every pixel its own
// one-pixel raw packet), 24-bit map, bottom-left origin unless `top`.
inline std::string tga_file(const Picture& p, uint8_t type = 1, bool top = false) {
    std::string s;
    size_t entries = p.pal.size() / 3;
    s += char(0);
    s += char(1);
    s += char(type);
    put16(s, 0);
    put16(s, uint32_t(entries));
    s += char(24);
    put16(s, 0);
    put16(s, 0);
    put16(s, uint32_t(p.w));
    put16(s, uint32_t(p.h));
    s += char(8);
    s += char(top ? 0x20 : 0);
    for (size_t i = 0; i < entries; i++) {
        s += char(p.pal[3 * i + 2]);
        s += char(p.pal[3 * i + 1]);
        s += char(p.pal[3 * i]);
    }
    for (int r = 0; r < p.h; r++) {
        int y = top ? r : p.h - 1 - r;
        for (int x = 0; x < p.w; x++) {
            if (type == 9) s += char(0);
            s += char(p.px[size_t(y) * p.w + x]);
        }
    }
    return s;
}

struct Shown {
    int status;
    std::string err;  // the program's messages
};

// The program on its own command line, in-process on a fresh headless
// machine, in `dir`: the exit status (-1 for a normal return) and the text.
inline Shown run_in_process(const fs::path& dir, const std::string& cmdline, host::Config cfg = Fixture::headless()) {
    Fixture fx(cfg);
    ChDir cd(dir);
    std::vector<std::string> words = {"vimbrel"};
    size_t i = 0;
    while (i < cmdline.size()) {
        size_t j = cmdline.find(' ', i);
        if (j == std::string::npos) j = cmdline.size();
        if (j > i) words.push_back(cmdline.substr(i, j - i));
        i = j + 1;
    }
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    Shown s{-1, ""};
    s.err = stderr_of([&] { s.status = exit_status_of([&] { vimbrel_main(int(argv.size()), argv.data()); }); });
    if (s.status == -1) s.status = 0;  // main returned
    return s;
}

}  // namespace vt
