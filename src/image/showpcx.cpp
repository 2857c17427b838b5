// PCX reader: run-length encoded files of 256 colours in one plane with the
// palette block at the end; 2, 4, 8 or 16 colours (1 bit in 1 to 4 planes,
// or 2 or 4 bits in one plane) with the header's palette, monochrome as
// black and white; and 24-bit colour in three planes, shown through a
// palette of its own colours.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../base/base.h"
#include "../base/records.h"
#include "../memory/memory.h"
#include "image.h"

static constexpr unsigned clutBuffSize = 32767;

namespace {

enum class Kind { Vga, Few, Rgb, Other };

// What the header describes; files of other kinds keep the 256-colour
// reader's checks and statuses.
Kind kind_of(const uint8_t* h) {
    int version = h[1], bits = h[3], planes = h[65];
    if (h[2] != 1) return Kind::Other;
    if (bits == 8 && version == 5) return planes == 1 ? Kind::Vga : planes == 3 ? Kind::Rgb : Kind::Other;
    bool few = (bits == 1 && planes >= 1 && planes <= 4) || ((bits == 2 || bits == 4) && planes == 1);
    // Version 1 was never written.
    return few && version <= 5 && version != 1 ? Kind::Few : Kind::Other;
}

}  // namespace

void ReadPCX(showImageStr* params) {
    const char* path = params->image_path;
    int f = int(params->image_handle);
    auto eof = [&] { Error(15, path); };

    if (farseek(f, 0, SEEK_SET) == -1) eof();
    unsigned got = farread(f, tbuf, clutBuffSize);
    if (got == 0xFFFF || got < 128) eof();
    uint8_t h[128];
    std::memcpy(h, tbuf, 128);
    Kind kind = kind_of(h);
    if (kind == Kind::Other || kind == Kind::Vga) {
        // The 256-colour palette block, looked for before the header counts.
        if (farseek(f, -769, SEEK_END) == -1) eof();
        if (farread(f, tbuf, 1) != 1) eof();
        if (tbuf[0] != 12 || kind == Kind::Other) Error(17, path);
        if (farseek(f, 0, SEEK_SET) == -1) eof();
        got = farread(f, tbuf, clutBuffSize);
        if (got == 0xFFFF || got < 128) eof();
    }

    int bits = h[3], planes = h[65];
    auto word = [&](int at) { return int(h[at] | (h[at + 1] << 8)); };
    int width = word(8) - word(4) + 1, height = word(10) - word(6) + 1;
    params->width = width;
    params->height = height;
    if (width <= 0 || height <= 0) Error(16, path);
    // True colour is kept as 3 bytes a pixel until its palette is fitted.
    int mbpp = kind == Kind::Rgb ? 3 : 1;
    unsigned pages = pic_pages(uint64_t(width) * uint64_t(height) * unsigned(mbpp));
    params->EMS_handle = pages ? unsigned(Malloc_EMS(pages)) : 0;
    if (params->EMS_handle == 0) Error(2, nullptr);
    int handle = int(params->EMS_handle);
    // Lines padded beyond the width (rounded up to even) are read and the
    // padding dropped; shorter lines cannot hold the picture.
    int bytes = word(66);
    if (int64_t(bytes) * 8 < int64_t(width) * bits) Error(16, path);
    // A line holds every plane, one after the other; runs may pass from one
    // plane to the next but not beyond the line.
    int line = bytes * planes;

    const uint8_t* clutBuffP = tbuf + 128;
    unsigned clutBuffLeft = got - 128;
    auto next = [&]() -> uint8_t {
        if (clutBuffLeft == 0) {
            unsigned n = farread(f, tbuf, clutBuffSize);
            if (n == 0 || n == 0xFFFF) eof();
            clutBuffP = tbuf;
            clutBuffLeft = n;
        }
        clutBuffLeft--;
        return *clutBuffP++;
    };

    // 64 bytes of slack: a piece is stored as 64 bytes without a branch on
    // its length, and the pieces after it write over the surplus.
    std::vector<uint8_t> raw(static_cast<size_t>(line) + 64);
    std::vector<uint8_t> row(kind == Kind::Vga ? 0 : size_t(width) * size_t(mbpp));
    for (int v = 0; v < height; v++) {
        int fh = 0;
        while (fh < line) {
            int t = 1;
            uint8_t s;
            if (clutBuffLeft >= 2) {
                // Both bytes a piece may take are in the buffer.
                unsigned run = (clutBuffP[0] & 0xC0) == 0xC0;
                t = run ? clutBuffP[0] & 0x3F : 1;
                s = clutBuffP[run];
                clutBuffP += 1 + run;
                clutBuffLeft -= 1 + run;
            } else {
                s = next();
                if ((s & 0xC0) == 0xC0) {
                    t = s & 0x3F;
                    s = next();
                }
            }
            // A run that crosses the line end is a broken file.
            if (t > line - fh) Error(16, path);
            std::memset(raw.data() + fh, s, 64);
            fh += t;
        }
        const uint8_t* src = raw.data();
        if (kind == Kind::Rgb) {
            // Red, green and blue planes; picture memory holds blue first.
            for (int x = 0; x < width; x++) {
                row[3 * size_t(x)] = src[2 * bytes + x];
                row[3 * size_t(x) + 1] = src[bytes + x];
                row[3 * size_t(x) + 2] = src[x];
            }
            src = row.data();
        } else if (kind == Kind::Few) {
            // Plane p gives bit p of each pixel; within a plane, pixels fill
            // a byte from its top bits down.
            int per = 8 / bits, mask = (1 << bits) - 1;
            for (int x = 0; x < width; x++) {
                int byte = x / per, shift = 8 - bits * (x % per + 1), c = 0;
                for (int p = 0; p < planes; p++) c |= ((src[p * bytes + byte] >> shift) & mask) << p;
                row[size_t(x)] = uint8_t(c);
            }
            src = row.data();
        }
        pic_write(handle, uint32_t(v) * uint32_t(width) * uint32_t(mbpp), src, uint32_t(width) * uint32_t(mbpp));
    }

    if (kind == Kind::Vga) {
        if (farseek(f, -768, SEEK_END) == -1) eof();
        if (farread(f, tbuf, 768) != 768) eof();
        for (int i = 0; i < 768; i++) tbuf[i] >>= 2;
        return;
    }
    uint8_t lut[768] = {};
    if (kind == Kind::Rgb) {
        tga_quantise(handle, width, height, lut);
    } else if (bits * planes == 1) {
        // Monochrome: 1 is white, whatever the header's palette says.
        std::memset(lut + 3, 63, 3);
    } else {
        for (int i = 0; i < 48; i++) lut[i] = h[16 + i] >> 2;
    }
    std::memcpy(tbuf, lut, 768);
}
