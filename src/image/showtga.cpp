// TGA reader: colour-mapped pictures, raw or run-length encoded, in either
// origin; 24-bit true colour shown through a palette of its own colours.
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
uint8_t lastpix[3];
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

// `pixels` pixels of decoded data; 0, or 50 when the file ends early.
// Packets may run on from one row into the next.
int readline(uint8_t* where, int pixels) {
    uint8_t type = tga_header.imagetype;
    if (type == 1 || type == 2) return readbuf(where, unsigned(pixels * bpp)) ? 50 : 0;
    while (pixels > 0) {
        if (in.repcnt == 0 && in.blkcnt == 0) {
            uint8_t b;
            if (readbuf(&b, 1)) return 50;
            if (b & 0x80) {
                in.repcnt = (b & 0x7F) + 1;
                if (readbuf(lastpix, unsigned(bpp))) return 50;
            } else {
                in.blkcnt = b + 1;
            }
        }
        int n;
        if (in.repcnt) {
            n = std::min(pixels, in.repcnt);
            for (int i = 0; i < n; i++) std::memcpy(where + i * bpp, lastpix, size_t(bpp));
            in.repcnt -= n;
        } else {
            n = std::min(pixels, in.blkcnt);
            if (readbuf(where, unsigned(n * bpp))) return 50;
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
    int d = (h.pixsize + (h.bits & 0x0F)) & ~7;
    if (d != 8 && d != 24) Error(12, nullptr);
    if (!mapped && !truecolour) Error(12, nullptr);
    // Colour-mapped data is one byte a pixel and needs its map; true colour
    // is three bytes a pixel.
    if (mapped && (h.pixsize != 8 || h.maptype != 1)) Error(12, nullptr);
    if (truecolour && h.pixsize != 24) Error(12, nullptr);
    int mapsize = h.mapsize;
    if (h.maptype == 1 && mapsize != 15 && mapsize != 16 && mapsize != 24 && mapsize != 32)
        Error(12, nullptr);
    bpp = h.pixsize / 8;

    params->width = h.width;
    params->height = h.height;
    if (h.width == 0 || h.height == 0) Error(12, nullptr);
    unsigned pages = pic_pages(uint64_t(h.width) * h.height * unsigned(bpp));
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

    bool top = h.bits & 0x20, rightorigin = h.bits & 0x10;
    uint32_t rowbytes = uint32_t(h.width) * uint32_t(bpp);
    std::vector<uint8_t> row(rowbytes);
    for (int y = 0; y < h.height; y++) {
        if (readline(row.data(), h.width)) Error(11, path);
        if (rightorigin)
            for (int a = 0, b = h.width - 1; a < b; a++, b--)
                std::swap_ranges(row.begin() + a * bpp, row.begin() + (a + 1) * bpp, row.begin() + b * bpp);
        int dest = top ? y : h.height - 1 - y;
        pic_write(handle, uint32_t(dest) * rowbytes, row.data(), rowbytes);
    }

    if (truecolour) tga_quantise(handle, h.width, h.height, lut);
    std::memcpy(tbuf, lut, 768);
}
