// GIF reader. The module's LZW state is shared with the GIF writer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "../base/base.h"
#include "../base/records.h"
#include "../memory/memory.h"
#include "gif.h"
#include "image.h"

lscreen_str lscreen;
idesc_str idesc;

int gifhandle = -1;
const char* gifnam = nullptr;
uint8_t buf[259];
int bitpos = 0, bitleft = 0;
int codesize = 0, mask = 0, clearcode = 0, endcode = 0, mincode = 0, nvc = 0;
int cur_y = 0;

uint16_t* child = nullptr;
uint16_t* shade = nullptr;
uint16_t* sib = nullptr;
uint16_t* stack = nullptr;
uint16_t* sp = nullptr;

void ResetTables(int bits) {
    if (child) std::memset(child, 0, 4096 * sizeof(uint16_t));
    if (sib) std::memset(sib, 0, 4096 * sizeof(uint16_t));
    if (shade) std::memset(shade, 0, 4096 * sizeof(uint16_t));
    ResetCodes(bits);
}

void ResetCodes(int bits) {
    codesize = bits + 1;
    mask = (1 << codesize) - 1;
    clearcode = 1 << bits;
    endcode = clearcode + 1;
    mincode = nvc = clearcode + 2;
    sp = stack;
}

// ---- reader ------------------------------------------------------------------

static unsigned GIF_EMS_handle = 0;
static uint8_t* giflut = nullptr;

// tbuf holds the palette, the decoding tables, the string lengths (at
// 25600) and, from 36864 on, the file's read buffer.
static constexpr unsigned kLenAt = 25600, kInAt = 36864, kInSize = 65536 - kInAt;
static uint16_t* length = nullptr;  // pixels in the string of each entry
static uint8_t* inbuf = nullptr;
static unsigned inpos = 0, inlen = 0;

static int cur_x = 0, right = 0;
static int img_w = 0, img_h = 0, img_row = 0;  // rows of the image delivered so far
static std::vector<uint8_t> rowbuf;              // one image row, then stored
static bool data_ended = false;                  // a 0-length sub-block met inside the data

[[noreturn]] static void gif_eof() { Error(13, gifnam); }
[[noreturn]] static void gif_bad() { Error(14, gifnam); }

static bool refill() {
    unsigned n = farread(gifhandle, inbuf, kInSize);
    if (n == 0 || n == 0xFFFF) return false;
    inpos = 0;
    inlen = n;
    return true;
}

static int gif_byte() {
    if (inpos == inlen && !refill()) return -1;
    return inbuf[inpos++];
}

static bool gif_read(void* dst, unsigned n) {
    auto* d = static_cast<uint8_t*>(dst);
    while (n) {
        if (inpos == inlen && !refill()) return false;
        unsigned k = std::min(n, inlen - inpos);
        std::memcpy(d, inbuf + inpos, k);
        inpos += k;
        d += k;
        n -= k;
    }
    return true;
}

// Sub-blocks up to and including the 0-length one.
static void skip_subblocks() {
    for (;;) {
        int n = gif_byte();
        if (n < 0) gif_eof();
        if (n == 0) return;
        for (int i = 0; i < n; i++)
            if (gif_byte() < 0) gif_eof();
    }
}

void ReadLUT(int bits) {
    unsigned mapbytes = 3u << (bits + 1);
    if (!gif_read(giflut, mapbytes)) gif_eof();
    // Entries the table does not list are black, not what the buffer held.
    std::memset(giflut + mapbytes, 0, 768 - mapbytes);
    for (unsigned i = 0; i < mapbytes; i++) giflut[i] >>= 2;
}

// The next code; a 0-length sub-block (data ended without its end code)
// sets data_ended and yields the end code.
int GetBits(int bits) {
    if (bits > bitleft) {
        int at = 0;
        if (bitleft != 0) {
            buf[0] = buf[bitpos / 8];
            buf[1] = buf[bitpos / 8 + 1];
            at = (bitleft + 7) / 8;
        }
        bitpos %= 8;
        int n = gif_byte();
        if (n < 0) gif_eof();
        if (n == 0) {
            data_ended = true;
            return endcode;
        }
        if (!gif_read(buf + at, unsigned(n))) gif_eof();
        bitleft += 8 * n;
        if (bits > bitleft) return GetBits(bits);  // a tiny sub-block: take the next too
    }
    int p = bitpos / 8, o = bitpos % 8;
    bitpos += bits;
    bitleft -= bits;
    int code;
    if (o == 0)
        code = buf[p] | (buf[p + 1] << 8);
    else
        code = (buf[p] >> o) | (buf[p + 1] << (8 - o)) | (buf[p + 2] << (16 - o));
    return code & mask;
}

// Where transmitted row t of an interlaced image of h rows is shown.
static int interlaced_row(int t, int h) {
    int n1 = (h + 7) / 8, n2 = (h + 3) / 8, n3 = (h + 1) / 4;
    if (t < n1) return t * 8;
    t -= n1;
    if (t < n2) return 4 + t * 8;
    t -= n2;
    if (t < n3) return 2 + t * 4;
    t -= n3;
    return 1 + t * 2;
}

// The background goes under the first image that leaves part of the
// screen uncovered, or under rows an image left unwritten; a first image
// that covers the screen is not written twice.
static bool filled = false;
static void fill_background() {
    if (filled) return;
    filled = true;
    pic_fill(int(GIF_EMS_handle), 0, lscreen.bground, uint32_t(lscreen.width) * lscreen.height);
}

// Stores the next row of the image, its first `count` pixels (from the row
// buffer unless given).
static void store_row(int count, const uint8_t* px = nullptr) {
    int y = idesc.top + ((idesc.field & 0x40) ? interlaced_row(img_row, img_h) : img_row);
    img_row++;
    if (y >= lscreen.height || idesc.left >= lscreen.width) return;
    int n = std::min(count, lscreen.width - idesc.left);
    pic_write(int(GIF_EMS_handle), uint32_t(y) * lscreen.width + idesc.left, px ? px : rowbuf.data(), uint32_t(n));
}

// Decoded pixels are collected here and passed on to the rows in runs.
// While they are here, a string met again is copied from where it was last
// written instead of being unwound along its prefixes.
static constexpr size_t kPend = 1 << 20;
// Left uninitialised: only what a picture fills is ever read, and a small
// picture touches a page or two of it.
static std::unique_ptr<uint8_t[]> pend;
static size_t npend = 0;
static uint64_t pend_base = 0;  // pixels of the image passed on before pend[0]
static uint64_t* where = nullptr;  // per entry: where its string was last written
static uint64_t last_start = 0;    // where put_string wrote

static void flush_pixels() {
    const uint8_t* p = pend.get();
    size_t n = npend;
    pend_base += npend;
    npend = 0;
    while (n && img_row < img_h) {  // pixels past the image's last row are dropped
        size_t k = std::min(n, size_t(right + 1 - cur_x));
        if (k == size_t(img_w)) {  // a whole row here: stored from here
            store_row(img_w, p);
            p += k;
            n -= k;
            cur_y++;
            continue;
        }
        std::memcpy(rowbuf.data() + (cur_x - idesc.left), p, k);
        p += k;
        n -= k;
        cur_x += int(k);
        if (cur_x > right) {
            store_row(img_w);
            cur_x = idesc.left;
            cur_y++;
        }
    }
}

void PutCol(unsigned char col) {
    pend[npend++] = col;
    if (npend >= kPend) flush_pixels();
}

// Writes the string of `code` to the pixels; returns its first pixel.
static inline int put_string(int code) {
    size_t n = length[code];
    if (npend + n > kPend) flush_pixels();
    last_start = pend_base + npend;
    uint8_t* out = pend.get() + npend;
    npend += n;
    if (code < mincode) {
        *out = uint8_t(code);
        return code;
    }
    // The string is found here again next time, even once older pixels
    // have been passed on: a long string is unwound at most once a flush.
    uint64_t was = where[code];
    where[code] = last_start;
    if (was >= pend_base) {
        std::memcpy(out, pend.get() + (was - pend_base), n);
        return out[0];
    }
    uint8_t* q = out + n;  // last pixel first, along the prefixes
    while (code >= mincode) {
        *--q = uint8_t(shade[code]);
        code = child[code];
    }
    *--q = uint8_t(code);
    return code;
}

int LoadGIF1() {
    int bits = gif_byte();
    if (bits < 0) gif_eof();
    // Literals and the two control codes must fit the 4096 table slots.
    if (bits < 1 || bits > 11) gif_bad();
    bitpos = bitleft = 0;
    data_ended = false;
    cur_x = idesc.left;
    right = idesc.left + idesc.width - 1;
    cur_y = idesc.top;
    img_w = idesc.width;
    img_h = idesc.width ? idesc.height : 0;
    img_row = 0;
    npend = 0;
    pend_base = 0;
    if (!pend) pend.reset(new uint8_t[kPend + 4097]);
    static uint64_t where_table[4096];
    where = where_table;
    for (int i = 0; i < 4096; i++) length[i] = 1;

    int newcode, oldcode = 0, code, color = 0;
    for (;;) {  // start of a table
        // An entry is read only once made, so the tables are not cleared.
        ResetCodes(bits);
        do newcode = GetBits(codesize);
        while (newcode == clearcode);
        if (newcode == endcode) break;
        if (newcode > clearcode) gif_bad();  // no string to refer to yet
        color = oldcode = newcode;
        uint64_t prev_start = pend_base + npend;
        PutCol(uint8_t(color));
        bool cleared = false;
        while (!cleared) {
            code = newcode = GetBits(codesize);
            if (code == clearcode) {
                cleared = true;
                break;
            }
            if (code == endcode) goto done;
            if (code > nvc || (code == nvc && nvc == 4096)) gif_bad();
            if (code == nvc) {
                // The entry being made: the previous string and its own
                // first pixel.
                put_string(oldcode);
                PutCol(uint8_t(color));
            } else {
                color = put_string(code);
            }
            // A full table goes on decoding without new entries until the
            // next clear code.
            // The new entry's string is the previous one and the first
            // pixel after it, as written just now.
            if (nvc < 4096) {
                shade[nvc] = uint16_t(color);
                child[nvc] = uint16_t(oldcode);
                length[nvc] = uint16_t(length[oldcode] + 1);
                where[nvc] = prev_start;
                nvc++;
            }
            prev_start = last_start;
            oldcode = newcode;
            if (nvc > mask && codesize < 12) {
                codesize++;
                mask = 2 * mask + 1;
            }
        }
    }
done:
    flush_pixels();
    // Data that stops short of its end code is accepted only when the
    // image is complete.
    if (data_ended && img_row < img_h) gif_eof();
    if (img_row < img_h) {
        // Ended early (an end code before the last pixel): the rows not
        // received show the background, a partial row as far as it came.
        int got = cur_x - idesc.left;
        if (filled) {
            store_row(got);
        } else {
            std::memset(rowbuf.data() + got, lscreen.bground, size_t(img_w - got));
            store_row(img_w);
            std::memset(rowbuf.data(), lscreen.bground, size_t(img_w));
            while (img_row < img_h) store_row(img_w);
        }
    }
    filled = true;  // every byte now holds an image's pixel or the background
    if (!data_ended) skip_subblocks();  // the rest of the data after the end code
    return 0;
}

void ReadGIF(showImageStr* params) {
    giflut = tbuf;
    child = reinterpret_cast<uint16_t*>(tbuf + 768);
    sib = nullptr;
    shade = child + 4096;
    stack = shade + 4096;
    sp = stack;
    length = reinterpret_cast<uint16_t*>(tbuf + kLenAt);
    inbuf = tbuf + kInAt;
    inpos = inlen = 0;
    gifnam = params->image_path;
    gifhandle = int(params->image_handle);
    GIF_EMS_handle = 0;

    char header[6];
    if (!gif_read(header, 6)) gif_eof();
    if (std::memcmp(header, "GIF", 3) != 0) gif_bad();
    if (!gif_read(&lscreen, sizeof lscreen)) gif_eof();
    std::memset(giflut, 0, 768);
    if (lscreen.field & 0x80) ReadLUT(lscreen.field & 7);

    params->width = lscreen.width;
    params->height = lscreen.height;
    if (lscreen.width == 0 || lscreen.height == 0) gif_bad();
    unsigned pages = pic_pages(uint64_t(lscreen.width) * lscreen.height);
    GIF_EMS_handle = pages ? unsigned(Malloc_EMS(pages)) : 0;
    if (GIF_EMS_handle == 0) Error(2, nullptr);
    params->EMS_handle = GIF_EMS_handle;
    filled = false;

    for (;;) {
        int b = gif_byte();
        if (b < 0) gif_eof();
        switch (b) {
        case 0x2C:
            if (!gif_read(&idesc, sizeof idesc)) gif_eof();
            if (idesc.field & 0x80) ReadLUT(idesc.field & 7);
            if (rowbuf.size() < idesc.width) rowbuf.resize(idesc.width);
            if (idesc.left != 0 || idesc.top != 0 || idesc.width < lscreen.width || idesc.height < lscreen.height)
                fill_background();
            LoadGIF1();
            break;
        case 0x21:
            if (gif_byte() < 0) gif_eof();
            skip_subblocks();
            break;
        case 0x3B:
            fill_background();  // a file without images
            return;
        case 0x00: break;
        default: gif_bad();
        }
    }
}
