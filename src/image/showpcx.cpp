// PCX reader: run-length encoded files of 256 colours in one plane with the
// palette block at the end; 2, 4, 8 or 16 colours (1 bit in 1 to 4 planes,
// or 2 or 4 bits in one plane) with the header's palette, monochrome as
// black and white; and 24-bit colour in three planes, shown through a
// palette of its own colours.
#include <algorithm>
#include <bit>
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

// Pixel k (0 to 7) of a 1-bit byte in byte k of the word, from the top bit
// down; a 2- or 4-bit byte's pixels likewise in the low bytes.
struct Spread {
    uint64_t one[256];
    uint32_t two[256];
    uint16_t four[256];
    Spread() {
        for (int b = 0; b < 256; b++) {
            one[b] = two[b] = four[b] = 0;
            for (int k = 0; k < 8; k++) one[b] |= uint64_t((b >> (7 - k)) & 1) << (8 * k);
            for (int k = 0; k < 4; k++) two[b] |= uint32_t((b >> (6 - 2 * k)) & 3) << (8 * k);
            for (int k = 0; k < 2; k++) four[b] |= uint16_t(((b >> (4 - 4 * k)) & 15) << (8 * k));
        }
    }
};
const Spread spread;
static_assert(std::endian::native == std::endian::little, "the spread words are stored a byte a pixel");

// One line of a few-colour file as indices. Plane p gives bit p of each
// pixel; within a plane, pixels fill a byte from its top bits down. `out`
// has room for the width rounded up to 8; the planes' bytes cover it (the
// header check makes a plane's bytes hold the width).
void expand_few(const uint8_t* src, int bytes, int bits, int planes, int width, uint8_t* out) {
    int n = (width * bits + 7) / 8;  // bytes of a plane that hold pixels
    if (bits == 1 && planes == 1) {
        for (int k = 0; k < n; k++) std::memcpy(out + 8 * k, &spread.one[src[k]], 8);
    } else if (bits == 1) {
        for (int k = 0; k < n; k++) {
            uint64_t w = 0;
            for (int p = 0; p < planes; p++) w |= spread.one[src[p * bytes + k]] << p;
            std::memcpy(out + 8 * k, &w, 8);
        }
    } else if (bits == 2) {
        for (int k = 0; k < n; k++) std::memcpy(out + 4 * k, &spread.two[src[k]], 4);
    } else {
        for (int k = 0; k < n; k++) std::memcpy(out + 2 * k, &spread.four[src[k]], 2);
    }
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
    // A read stops short only at the end of the file. Knowing how much is
    // left spares the reads that would find nothing more.
    constexpr uint32_t kUnknown = UINT32_MAX;
    uint32_t unread = got < clutBuffSize ? 0 : kUnknown;
    // The 256-colour palette block with its marker byte, looked for before
    // the header counts.
    uint8_t block[769];
    if (kind == Kind::Other || kind == Kind::Vga) {
        if (unread == 0) {
            if (got < sizeof block) eof();
            std::memcpy(block, tbuf + got - sizeof block, sizeof block);
        } else {
            long at = farseek(f, -long(sizeof block), SEEK_END);
            if (at == -1) eof();
            if (farread(f, block, sizeof block) != sizeof block) eof();
            if (farseek(f, long(got), SEEK_SET) == -1) eof();
            unread = uint32_t(at) + sizeof block - got;
        }
        if (block[0] != 12 || kind == Kind::Other) Error(17, path);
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
            if (unread == 0) eof();
            unsigned n = farread(f, tbuf, std::min<uint32_t>(clutBuffSize, unread));
            if (n == 0 || n == 0xFFFF) eof();
            if (unread != kUnknown) unread -= n;
            if (n < clutBuffSize) unread = 0;
            clutBuffP = tbuf;
            clutBuffLeft = n;
        }
        clutBuffLeft--;
        return *clutBuffP++;
    };

    // 64 bytes of slack: a piece is stored as 16 bytes, or 64 when longer,
    // and the pieces after it write over the surplus.
    std::vector<uint8_t> raw(static_cast<size_t>(line) + 64);
    // Few colours expand a byte at a time: room for the width rounded up.
    std::vector<uint8_t> row(kind == Kind::Vga ? 0 : size_t(width) * size_t(mbpp) + 8);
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
            std::memset(raw.data() + fh, s, 16);
            if (t > 16) std::memset(raw.data() + fh + 16, s, 48);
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
            expand_few(src, bytes, bits, planes, width, row.data());
            src = row.data();
        }
        pic_write(handle, uint32_t(v) * uint32_t(width) * uint32_t(mbpp), src, uint32_t(width) * uint32_t(mbpp));
    }

    if (kind == Kind::Vga) {
        for (int i = 0; i < 768; i++) tbuf[i] = block[1 + i] >> 2;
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
