// GIF snapshot: the whole screen as a GIF87a file with the DAC's palette,
// compressed with LZW over child and sibling lists of the string table.
#include <cstring>
#include <functional>

#include "../base/base.h"
#include "../base/display_state.h"
#include "../memory/memory.h"
#include "gif.h"
#include "image.h"
#include "snap.h"

namespace {

// One screen row; the screen is read a whole row at a time.
uint8_t pix[65536];

// The extensions of the single pixels, indexed by pixel: their lists would
// hold up to 256 entries each, walked for nearly every pixel of a busy
// screen. 0 = none. The entries set since the table was last cleared are
// listed, so that a clear unsets those alone.
uint16_t first_ext[256][256];
uint16_t* first_set[4096];
int nfirst_set = 0;

void clear_first_ext() {
    for (int i = 0; i < nfirst_set; i++) *first_set[i] = 0;
    nfirst_set = 0;
}

// The file goes out in pieces as large as the part of the caller's buffer
// the string table leaves, not a write per data block.
uint8_t* out = nullptr;
uint32_t out_cap = 0, out_n = 0;

void gif_flush() {
    if (out_n && !snap_write(gifhandle, out, out_n)) Error(13, gifnam);
    out_n = 0;
}

void snap_out(const void* p, uint32_t n) {
    if (n > out_cap - out_n) gif_flush();
    if (n > out_cap) {
        if (!snap_write(gifhandle, p, n)) Error(13, gifnam);
        return;
    }
    memcpy(out + out_n, p, n);
    out_n += n;
}

// Where the codes go: the snapshot file, or what EncodeGIFRows was given.
void (*gif_out)(const void* p, uint32_t n) = snap_out;

void gif_write(const void* p, uint32_t n) { gif_out(p, n); }

void gif_byte(uint8_t b) { gif_write(&b, 1); }

}  // namespace

void PutBits(int code) {
    int p = bitpos / 8, o = bitpos % 8;
    // The bytes from the current one on are zero: merge into the partial
    // byte, set the ones behind it.
    uint32_t v = uint32_t(code) << o;
    buf[p] |= uint8_t(v);
    buf[p + 1] |= uint8_t(v >> 8);
    buf[p + 2] = uint8_t(v >> 16);
    buf[p + 3] = 0;
    bitpos += codesize;
    if (bitpos >= 2040) {
        uint8_t block[256];
        block[0] = 0xFF;
        memcpy(block + 1, buf, 255);
        gif_write(block, sizeof block);
        memmove(buf, buf + 255, 4);
        bitpos -= 2040;
    }
}

void EncodeGIF() {
    uint32_t scrAddr = 0;
    EncodeGIFRows(driver_xres, driver_yres,
                  [&](uint8_t* row) {
                      snap_read_row(scrAddr, row);
                      scrAddr += pagewidth;
                  },
                  snap_out);
}

void EncodeGIFRows(int width, int height, const std::function<void(uint8_t*)>& next_row,
                   void (*out)(const void*, uint32_t)) {
    gif_out = out;
    bitpos = 0;
    buf[0] = buf[1] = 0;
    ResetTables(8);
    nfirst_set = 0;
    memset(first_ext, 0, sizeof first_ext);
    PutBits(clearcode);

    next_row(pix);
    const uint8_t* p = pix;
    const uint8_t* pe = pix + width - 1;
    cur_y = height - 2;
    int color = *p++;
    int parent = color;
    for (;;) {
        if (p > pe) {
            if (cur_y < 0) break;
            cur_y--;
            // A string goes on across the row end.
            next_row(pix);
            p = pix;
        }
        color = *p++;
        if (parent < 256) {
            uint16_t& e = first_ext[parent][color];
            if (e != 0) {
                parent = e;
            } else {
                e = uint16_t(nvc);
                first_set[nfirst_set++] = &e;
                shade[nvc] = uint16_t(color);
                PutBits(parent);
                parent = color;
                nvc++;
            }
        } else if (int son = child[parent]; son == 0) {
            child[parent] = uint16_t(nvc);
            shade[nvc] = uint16_t(color);
            PutBits(parent);
            parent = color;
            nvc++;
        } else if (shade[son] == color) {
            parent = son;
        } else {
            int bro = son;
            for (;;) {
                int next = sib[bro];
                if (next == 0) {
                    sib[bro] = uint16_t(nvc);
                    shade[nvc] = uint16_t(color);
                    PutBits(parent);
                    parent = color;
                    nvc++;
                    break;
                }
                bro = next;
                if (shade[bro] == color) {
                    parent = bro;
                    break;
                }
            }
        }
        if (nvc > mask + 1) {
            if (codesize < 12) {
                codesize++;
                mask = 2 * mask + 1;
            } else {
                // Entry 4096 went into shade[4096], the unused sib[0].
                PutBits(clearcode);
                ResetTables(8);
                clear_first_ext();
            }
        }
    }
    PutBits(parent);
    PutBits(endcode);
    if (bitpos != 0) {
        int n = bitpos / 8 + 1;
        gif_byte(uint8_t(n));
        gif_write(buf, uint32_t(n));
    }
    gif_out = snap_out;
}

int SnapGIF(const char* fname, vmBytePtr /*image*/, vmBytePtr buff, uint32_t buffSize) {
    gifnam = fname;
    gifhandle = snap_create(fname);
    if (gifhandle < 0) Error(13, fname);
    if (buffSize < 24576) Error(13, fname);
    child = reinterpret_cast<uint16_t*>(buff);
    shade = child + 4096;
    sib = child + 8192;
    stack = nullptr;
    out = buff + 24576;
    out_cap = (buffSize > 65536 ? 65536 : buffSize) - 24576;   // a far buffer reaches 64 KB
    out_n = 0;

    gif_write("GIF87a", 6);
    lscreen.width = driver_xres;
    lscreen.height = driver_yres;
    lscreen.field = 0xD7;
    lscreen.bground = 0;
    lscreen.aspect = 0;
    gif_write(&lscreen, sizeof lscreen);
    uint8_t clut[768];
    snap_read_dac(clut);
    gif_write(clut, sizeof clut);

    gif_byte(0x2C);
    idesc.left = 0;
    idesc.top = 0;
    idesc.width = driver_xres;
    idesc.height = driver_yres;
    idesc.field = 0;
    gif_write(&idesc, sizeof idesc);
    gif_byte(8);

    EncodeGIF();

    const uint8_t tail[2] = {0x00, 0x3B};
    gif_write(tail, 2);
    gif_flush();
    farclose(gifhandle);
    gifhandle = -1;
    return 0;
}
