// PCX reader: 256-colour, single-plane, run-length encoded version 5 files.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../base/base.h"
#include "../base/records.h"
#include "../memory/memory.h"
#include "image.h"

static constexpr unsigned clutBuffSize = 32767;

void ReadPCX(showImageStr* params) {
    const char* path = params->image_path;
    int f = int(params->image_handle);
    auto eof = [&] { Error(15, path); };

    // The 256-colour palette block, looked for before anything else.
    if (farseek(f, -769, SEEK_END) == -1) eof();
    if (farread(f, tbuf, 1) != 1) eof();
    if (tbuf[0] != 12) Error(17, path);

    if (farseek(f, 0, SEEK_SET) == -1) eof();
    unsigned got = farread(f, tbuf, clutBuffSize);
    if (got == 0xFFFF || got < 128) eof();
    const uint8_t* h = tbuf;
    if (h[1] != 5 || h[2] != 1 || h[3] != 8) Error(17, path);
    auto word = [&](int at) { return int(h[at] | (h[at + 1] << 8)); };
    int width = word(8) - word(4) + 1, height = word(10) - word(6) + 1;
    params->width = width;
    params->height = height;
    if (width <= 0 || height <= 0) Error(16, path);
    unsigned pages = pic_pages(uint64_t(width) * uint64_t(height));
    params->EMS_handle = pages ? unsigned(Malloc_EMS(pages)) : 0;
    if (params->EMS_handle == 0) Error(2, nullptr);
    int handle = int(params->EMS_handle);
    if (h[65] != 1) Error(17, path);
    // Lines padded beyond the width (odd widths rounded up to even) are read
    // and the padding dropped; shorter lines cannot hold the picture.
    int bytes = word(66);
    if (bytes < width) Error(16, path);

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
    std::vector<uint8_t> row(static_cast<size_t>(bytes) + 64);
    for (int v = 0; v < height; v++) {
        int fh = 0;
        while (fh < bytes) {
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
            // A run that crosses the row end is a broken file.
            if (t > bytes - fh) Error(16, path);
            std::memset(row.data() + fh, s, 64);
            fh += t;
        }
        pic_write(handle, uint32_t(v) * uint32_t(width), row.data(), uint32_t(width));
    }

    if (farseek(f, -768, SEEK_END) == -1) eof();
    if (farread(f, tbuf, 768) != 768) eof();
    for (int i = 0; i < 768; i++) tbuf[i] >>= 2;
}
