// TGA reader: colour-mapped, grey and true-colour pictures, raw or
// run-length encoded, in any origin. Grey is shown on a grey ramp; true
// colour (16, 24 or 32 bits, alpha ignored) through a palette of its own
// colours.
#include <algorithm>
#include <cstring>
#include <vector>

#include "../base/base.h"
#include "../base/records.h"
#include "../memory/memory.h"
#include "image.h"
#include "tga.h"

namespace {

tga_header_str tga_header;
tgabufrec in;
uint8_t lastpix[4];
int bpp = 1;  // bytes per pixel of the file's data

// 0, or 1 when the file ends first.
int readbuf(uint8_t* where, unsigned bytes) {
    while (bytes > in.bufleft) {
        if (where) std::memcpy(where, in.buf1, in.bufleft);
        if (where) where += in.bufleft;
        bytes -= in.bufleft;
        unsigned n = farread(in.handle, in.buf, in.bufsize);
        if (n == 0 || n == 0xFFFF) {
            in.bufleft = 0;
            return 1;
        }
        in.bufleft = n;
        in.buf1 = in.buf;
    }
    if (where) std::memcpy(where, in.buf1, bytes);
    in.buf1 += bytes;
    in.bufleft -= bytes;
    return 0;
}

// A run's pixel `n` times.
void repeat(uint8_t* where, int n) {
    if (bpp == 1) {
        std::memset(where, lastpix[0], size_t(n));
        return;
    }
    for (int i = 0; i < n; i++, where += bpp) std::memcpy(where, lastpix, size_t(bpp));
}

// `pixels` pixels of decoded data; 0, or 50 when the file ends early.
// Packets may run on from one row into the next.
int readline(uint8_t* where, int pixels) {
    // Types 9, 10 and 11 are run-length encoded.
    if (!(tga_header.imagetype & 8)) return readbuf(where, unsigned(pixels * bpp)) ? 50 : 0;
    unsigned ubpp = unsigned(bpp);
    while (pixels > 0) {
        if (in.repcnt == 0 && in.blkcnt == 0) {
            uint8_t b;
            if (in.bufleft > ubpp) {
                // The packet's header and a run's pixel are in the buffer.
                b = *in.buf1++;
                in.bufleft--;
                if (b & 0x80) {
                    std::memcpy(lastpix, in.buf1, ubpp);
                    in.buf1 += ubpp;
                    in.bufleft -= ubpp;
                }
            } else {
                if (readbuf(&b, 1)) return 50;
                if ((b & 0x80) && readbuf(lastpix, ubpp)) return 50;
            }
            if (b & 0x80)
                in.repcnt = (b & 0x7F) + 1;
            else
                in.blkcnt = b + 1;
        }
        int n;
        if (in.repcnt) {
            n = std::min(pixels, in.repcnt);
            repeat(where, n);
            in.repcnt -= n;
        } else {
            n = std::min(pixels, in.blkcnt);
            unsigned k = unsigned(n) * ubpp;
            if (k <= in.bufleft) {
                std::memcpy(where, in.buf1, k);
                in.buf1 += k;
                in.bufleft -= k;
            } else if (readbuf(where, k)) {
                return 50;
            }
            in.blkcnt -= n;
        }
        where += n * bpp;
        pixels -= n;
    }
    return 0;
}

// A colour-map entry of 15, 16, 24 or 32 bits as DAC levels.
void map_entry(const uint8_t* e, int size, uint8_t* rgb) {
    if (size <= 16) {
        unsigned v = e[0] | (e[1] << 8);
        unsigned r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
        rgb[0] = uint8_t((r * 255 / 31) >> 2);
        rgb[1] = uint8_t((g * 255 / 31) >> 2);
        rgb[2] = uint8_t((b * 255 / 31) >> 2);
    } else {
        rgb[0] = e[2] >> 2;
        rgb[1] = e[1] >> 2;
        rgb[2] = e[0] >> 2;
    }
}

// One row of 16- or 32-bit true colour or 16-bit grey as stored in picture
// memory: true colour as 3 bytes, blue first; grey as its level.
void to_memory(const uint8_t* in, uint8_t* out, int width, bool truecolour) {
    for (int x = 0; x < width; x++, in += bpp) {
        if (!truecolour) {
            *out++ = in[0];
        } else if (bpp == 2) {
            unsigned v = in[0] | (in[1] << 8);
            *out++ = uint8_t((v & 31) * 255 / 31);
            *out++ = uint8_t(((v >> 5) & 31) * 255 / 31);
            *out++ = uint8_t(((v >> 10) & 31) * 255 / 31);
        } else {
            *out++ = in[0];
            *out++ = in[1];
            *out++ = in[2];
        }
    }
}

}  // namespace

void ReadTGA(showImageStr* params) {
    const char* path = params->image_path;
    in = {};
    in.handle = int(params->image_handle);
    in.buf = in.buf1 = tbuf;
    in.bufsize = 64000;
    if (readbuf(reinterpret_cast<uint8_t*>(&tga_header), sizeof tga_header)) Error(11, path);
    const tga_header_str& h = tga_header;

    uint8_t type = h.imagetype;
    bool mapped = type == 1 || type == 9;
    bool truecolour = type == 2 || type == 10;
    bool grey = type == 3 || type == 11;
    // Colour-mapped data is one byte a pixel and needs its map; true colour
    // is 16 (5 bits a channel), 24 or 32 bits; grey 8 bits, or 16 with
    // alpha. Attribute (alpha) bits are not shown.
    int p = h.pixsize;
    bool ok = (mapped && p == 8 && h.maptype == 1) || (truecolour && (p == 16 || p == 24 || p == 32)) ||
              (grey && (p == 8 || p == 16));
    if (!ok) Error(12, nullptr);
    int mapsize = h.mapsize;
    if (h.maptype == 1 && mapsize != 15 && mapsize != 16 && mapsize != 24 && mapsize != 32)
        Error(12, nullptr);
    bpp = p / 8;
    int mbpp = truecolour ? 3 : 1;  // bytes per pixel in picture memory

    params->width = h.width;
    params->height = h.height;
    if (h.width == 0 || h.height == 0) Error(12, nullptr);
    unsigned pages = pic_pages(uint64_t(h.width) * h.height * unsigned(mbpp));
    params->EMS_handle = pages ? unsigned(Malloc_EMS(pages)) : 0;
    if (params->EMS_handle == 0) Error(2, nullptr);
    int handle = int(params->EMS_handle);

    if (readbuf(nullptr, h.idsize)) Error(11, path);

    // The map: entry k is colour first + k; entries past 255 are read and
    // dropped, colours no entry gives are black.
    uint8_t lut[768] = {};
    if (h.maptype == 1) {
        unsigned first = h.mo0 | (h.mo1 << 8), maplen = h.ml0 | (h.ml1 << 8);
        unsigned esize = unsigned(mapsize + 7) / 8;
        uint8_t e[4];
        for (unsigned k = 0; k < maplen; k++) {
            if (readbuf(e, esize)) Error(11, path);
            if (mapped && first + k < 256) map_entry(e, mapsize, lut + 3 * (first + k));
        }
    }
    if (grey)
        for (int v = 0; v < 256; v++) std::memset(lut + 3 * v, v >> 2, 3);

    bool top = h.bits & 0x20, rightorigin = h.bits & 0x10;
    uint32_t rowbytes = uint32_t(h.width) * uint32_t(mbpp);
    // Pixels stored as the file holds them are read straight into the row.
    bool convert = bpp != mbpp;
    std::vector<uint8_t> filerow(convert ? size_t(h.width) * size_t(bpp) : 0), row(rowbytes);
    for (int y = 0; y < h.height; y++) {
        if (readline(convert ? filerow.data() : row.data(), h.width)) Error(11, path);
        if (convert) to_memory(filerow.data(), row.data(), h.width, truecolour);
        if (rightorigin)
            for (int a = 0, b = h.width - 1; a < b; a++, b--)
                std::swap_ranges(row.begin() + a * mbpp, row.begin() + (a + 1) * mbpp, row.begin() + b * mbpp);
        int dest = top ? y : h.height - 1 - y;
        pic_write(handle, uint32_t(dest) * rowbytes, row.data(), rowbytes);
    }

    if (truecolour) tga_quantise(handle, h.width, h.height, lut);
    std::memcpy(tbuf, lut, 768);
}
