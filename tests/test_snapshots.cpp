// Snapshot writers: the bytes of the TGA, GIF and PCX files written from the
// screen, read back by decoders of the tests' own, in every kind of mode.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "host/vga.h"
#include "image/gif.h"
#include "image/snap.h"
#include "test_support.h"

namespace {

using vt::slurp;

using Bytes = std::vector<uint8_t>;

// A headless host offering these VESA sizes. A smaller gran, in KB, makes the window move more
// often, so writers cross window ends more often.
host::Config vesa_cfg(int gran = 64) {
    host::Config c = vt::Fixture::headless();
    c.vesa = {{640, 400}, {640, 480}, {800, 600}, {1024, 768}, {1280, 1024}, {1600, 1200}};
    c.window_granularity_kb = gran;
    return c;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The screen the writers see: `img` (driver_xres x driver_yres) painted row
// by row at its scan-line addresses, and `pal` on the DAC.
void paint(const Bytes& img, const Bytes& pal) {
    // Each row starts at y * pagewidth, which can exceed the row width. The screen is reached only
    // through a window: SetPage maps an address and reports in left how many bytes remain before
    // the window ends, so one row can take two or more copies.
    for (uint32_t y = 0; y < driver_yres; y++) {
        uint32_t addr = y * pagewidth;
        for (uint32_t x = 0; x < driver_xres;) {
            uint32_t left = 0;
            vmBytePtr p = SetPage(addr + x, &left);
            uint32_t n = std::min<uint32_t>(left, driver_xres - x);
            memcpy(p, &img[size_t(y) * driver_xres + x], n);
            x += n;
        }
    }
    // Loads all 256 entries of the 6-bit palette from index 0.
    BlastLUT(pal.data(), 0);
}

Bytes test_palette() {
    Bytes pal(768);
    // Levels are masked to 6 bits, the DAC's range; the files are expected to hold them shifted up
    // by 2.
    for (int i = 0; i < 768; i++) pal[size_t(i)] = uint8_t((i * 7 + i / 3) & 63);
    return pal;
}

// A picture with long runs, short runs and noise, different on every row.
Bytes busy_picture(int w, int h, uint32_t seed = 1) {
    // A linear congruential generator seeded per case gives the noise. The three kinds of area
    // make the writers produce long runs, short runs and raw data.
    Bytes img(size_t(w) * h);
    uint32_t s = seed;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            s = s * 1103515245u + 12345u;
            uint8_t v;
            if ((x / 37 + y / 11) % 3 == 0) v = uint8_t(y);               // runs along the row
            else if ((x / 13) % 2) v = uint8_t((x ^ y) & 0xCF);          // stripes
            else v = uint8_t(s >> 16);                                    // noise
            img[size_t(y) * w + x] = v;
        }
    return img;
}

// ---- independent readers ----------------------------------------------------------

struct Picture {
    int w = 0, h = 0;
    Bytes pix;   // indices, top row first
    Bytes pal;   // 8-bit levels, red green blue
};

// A type 9 TGA with a colour map of 24-bit entries.
bool read_tga(const Bytes& f, Picture& out) {
    // Accepts only the header the writer must produce: a colour-mapped, run-length coded image
    // with 256 map entries of 24 bits and 8 bits per pixel. Any other header is rejected rather
    // than read.
    if (f.size() < 18 + 768) return false;
    if (f[0] != 0 || f[1] != 1 || f[2] != 9 || f[5] != 0 || f[6] != 1 || f[7] != 24 || f[16] != 8 ||
        f[17] != 0)
        return false;
    out.w = f[12] | f[13] << 8;
    out.h = f[14] | f[15] << 8;
    out.pal.resize(768);
    for (int i = 0; i < 256; i++)
        for (int c = 0; c < 3; c++) out.pal[size_t(3 * i + c)] = f[size_t(18 + 3 * i + 2 - c)];
    out.pix.assign(size_t(out.w) * out.h, 0);
    size_t p = 18 + 768;
    for (int row = 0; row < out.h; row++) {
        // File rows run from the bottom, so file row 0 fills the last picture row.
        uint8_t* d = &out.pix[size_t(out.h - 1 - row) * out.w];
        int x = 0;
        while (x < out.w) {  // packets never cross rows
            if (p >= f.size()) return false;
            uint8_t hd = f[p++];
            // The low 7 bits hold the count minus one and the high bit marks a run. For example,
            // 0x81 is a run of 2 and 0x7F is 128 raw bytes.
            int n = (hd & 0x7F) + 1;
            if (x + n > out.w) return false;
            if (hd & 0x80) {
                if (p >= f.size()) return false;
                memset(d + x, f[p++], size_t(n));
            } else {
                if (p + size_t(n) > f.size()) return false;
                memcpy(d + x, &f[p], size_t(n));
                p += size_t(n);
            }
            x += n;
        }
    }
    // Any byte after the last packet makes the file invalid.
    return p == f.size();
}

bool read_pcx(const Bytes& f, Picture& out) {
    if (f.size() < 128 + 769 || f[0] != 0x0A || f[1] != 5 || f[2] != 1 || f[3] != 8 || f[65] != 1)
        return false;
    auto w16 = [&](size_t at) { return f[at] | f[at + 1] << 8; };
    // Width and height come from the inclusive bounds: 0 to 639 gives 640. Bytes per line must
    // equal the width, so no padding is allowed.
    out.w = w16(8) - w16(4) + 1;
    out.h = w16(10) - w16(6) + 1;
    if (w16(66) != out.w) return false;
    out.pix.assign(size_t(out.w) * out.h, 0);
    // The last 769 bytes are the marker 12 and the 768-byte palette, so the image data must end
    // exactly there.
    size_t p = 128, end = f.size() - 769;
    for (int y = 0; y < out.h; y++) {
        int x = 0;
        while (x < out.w) {  // runs never cross rows
            if (p >= end) return false;
            int n = 1;
            uint8_t b = f[p++];
            // A byte with both top bits set gives a count in its low 6 bits, at most 63, and the
            // next byte is the value. Any value of 0xC0 or above must therefore be written as a
            // run, even a run of 1.
            if ((b & 0xC0) == 0xC0) {
                n = b & 0x3F;
                if (p >= end) return false;
                b = f[p++];
            }
            if (x + n > out.w) return false;
            memset(&out.pix[size_t(y) * out.w + size_t(x)], b, size_t(n));
            x += n;
        }
    }
    if (p != end || f[end] != 12) return false;
    out.pal.assign(f.end() - 768, f.end());
    return true;
}

struct GifFile {
    Picture pic;
    std::vector<size_t> blocks;                   // sub-block lengths
    std::vector<std::pair<int, int>> codes;       // code, width read
    // Any set bit between the end code and the end of the data clears this.
    bool trailing_zero = true;                    // bits after the end code
};

// A plain GIF decoder: screen and image descriptors, global table, LZW with
// the usual code-width rules.
bool read_gif(const Bytes& f, GifFile& g) {
    // Only the GIF87a signature and the one screen flags byte the writer emits are accepted.
    if (f.size() < 13 + 768 + 11 || memcmp(f.data(), "GIF87a", 6) != 0) return false;
    int sw = f[6] | f[7] << 8, sh = f[8] | f[9] << 8;
    if (f[10] != 0xD7 || f[11] != 0 || f[12] != 0) return false;
    g.pic.pal.assign(f.begin() + 13, f.begin() + 13 + 768);
    size_t p = 13 + 768;
    if (f[p] != 0x2C) return false;
    auto w16 = [&](size_t at) { return f[at] | f[at + 1] << 8; };
    // The single image must cover the whole screen from 0,0 and have no local colour table.
    if (w16(p + 1) != 0 || w16(p + 3) != 0 || w16(p + 5) != sw || w16(p + 7) != sh || f[p + 9] != 0)
        return false;
    // Minimum code size 8 puts clear at 256, end at 257 and the first free code at 258, with codes
    // starting at 9 bits.
    if (f[p + 10] != 8) return false;
    p += 11;
    Bytes data;
    // The sub-blocks are joined into one bit stream. A zero length ends them, and only the 0x3B
    // trailer may follow.
    for (;;) {
        if (p >= f.size()) return false;
        size_t n = f[p++];
        if (n == 0) break;
        if (p + n > f.size()) return false;
        g.blocks.push_back(n);
        data.insert(data.end(), f.begin() + long(p), f.begin() + long(p + n));
        p += n;
    }
    if (p + 1 != f.size() || f[p] != 0x3B) return false;

    g.pic.w = sw;
    g.pic.h = sh;
    // Each table entry stores its prefix code, last byte, first byte and length, up to 4096 codes.
    // Codes 0 to 255 are single pixels.
    std::vector<uint16_t> prefix(4096), suffix(4096), len(4096);
    std::vector<uint8_t> first(4096);
    for (int i = 0; i < 256; i++) {
        suffix[size_t(i)] = uint16_t(i);
        first[size_t(i)] = uint8_t(i);
        len[size_t(i)] = 1;
    }
    size_t bit = 0, total = data.size() * 8;
    int width = 9, next = 258, prev = -1;
    Bytes str(4096);
    while (true) {
        if (bit + size_t(width) > total) return false;
        int code = 0;
        // Codes are packed from the least significant bit of each byte.
        for (int i = 0; i < width; i++, bit++)
            if (data[bit / 8] >> (bit % 8) & 1) code |= 1 << i;
        g.codes.push_back({code, width});
        if (code == 256) {
            width = 9;
            next = 258;
            prev = -1;
            continue;
        }
        if (code == 257) break;
        int c = code;
        // prev < 0 marks the first code after a clear, which must be a single pixel and adds no
        // entry.
        if (prev < 0) {
            if (code > 255) return false;
        } else {
            // A code equal to next is the string not yet in the table: prev followed by prev's
            // first byte. Once 4096 entries exist, no entry is added and such a code is invalid.
            if (code > next || (code == next && next >= 4096)) return false;
            if (next < 4096) {
                int k = code == next ? prev : code;
                prefix[size_t(next)] = uint16_t(prev);
                suffix[size_t(next)] = first[size_t(k)];
                first[size_t(next)] = first[size_t(prev)];
                len[size_t(next)] = uint16_t(len[size_t(prev)] + 1);
                next++;
                // The width grows when next reaches the next power of two. After entry 511 is
                // added, next is 512 and codes become 10 bits, up to 12.
                if (next == (1 << width) && width < 12) width++;
            }
        }
        size_t n = len[size_t(c)];
        // The prefix chain gives the string from its end, so it is filled in backwards.
        for (size_t i = n; i-- > 0;) {
            str[i] = uint8_t(suffix[size_t(c)]);
            c = prefix[size_t(c)];
        }
        // Data that would decode more pixels than the screen holds is rejected.
        if (g.pic.pix.size() + n > size_t(sw) * sh) return false;
        g.pic.pix.insert(g.pic.pix.end(), str.begin(), str.begin() + long(n));
        prev = code;
    }
    for (; bit < total; bit++)
        if (data[bit / 8] >> (bit % 8) & 1) g.trailing_zero = false;
    return g.pic.pix.size() == size_t(sw) * sh;
}

// 6-bit DAC levels shifted to 8 bits: 63 becomes 252.
Bytes pal8(const Bytes& pal6) {
    Bytes v;
    for (uint8_t c : pal6) v.push_back(uint8_t(c << 2));
    return v;
}

struct Snap : ::testing::Test {
    vt::Fixture fx;
    vt::TempDir dir;
    // 65552 bytes is the default work buffer handed to each writer; the TGA row and small-buffer
    // tests vary the size.
    Bytes work = Bytes(65552);
    // The host is reset with the VESA list before ScrOpen and VGASetMode, so the mode numbers used
    // exist.
    void open(uint16_t mode, int gran = 64) {
        fx.reset(vesa_cfg(gran));
        ScrOpen();
        VGASetMode(mode);
    }
    std::string path(const char* name) { return (dir / name).string(); }
    Bytes snap(int (*writer)(const char*, vmBytePtr, vmBytePtr, uint32_t), const char* name,
               uint32_t size = 65552) {
        EXPECT_EQ(writer(path(name).c_str(), video_window(), work.data(), size), 0);
        return bytes_of(slurp(dir / name));
    }
};

// ---- TGA -------------------------------------------------------------------------

// One row coded by ScrWriteTargaLn, as it lands in the file.
Bytes tga_row(const Bytes& row, uint32_t bufsize = 65552) {
    // Codes a single row on its own, with no header. TargaOutSetup sets up the buffer,
    // ScrWriteTargaLn codes the row, and WriteTargaBuf with no data flushes what is left, so the
    // file holds only the row's packets.
    vt::TempDir d;
    std::string p = (d / "row.tga").string();
    int f = snap_create(p.c_str());
    EXPECT_GE(f, 0);
    Bytes b(bufsize);
    TargaOutSetup(f, b.data(), bufsize);
    ScrWriteTargaLn(f, p.c_str(), row.data(), int(row.size()));
    WriteTargaBuf(f, p.c_str(), nullptr, 0);
    farclose(f);
    return bytes_of(slurp(p));
}

Bytes rep(std::initializer_list<Bytes> parts) {
    Bytes v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}
Bytes times(const Bytes& b, int n) {
    Bytes v;
    for (int i = 0; i < n; i++) v.insert(v.end(), b.begin(), b.end());
    return v;
}

TEST(SnapTga, RowPackets) {
    vt::Fixture fx;
    Bytes alternating(640);
    for (size_t i = 0; i < 640; i++) alternating[i] = i % 2 ? 0x22 : 0x11;
    Bytes raw128 = rep({{0x7F}, Bytes(alternating.begin(), alternating.begin() + 128)});
    Bytes distinct(130);
    for (size_t i = 0; i < 130; i++) distinct[i] = uint8_t(i);
    struct Case {
        const char* name;
        Bytes row, want;
    } cases[] = {
        {"640 equal: five runs", Bytes(640, 9), times({0xFF, 9}, 5)},
        {"640 alternating: five raw blocks", alternating, times(raw128, 5)},
        {"a a b", {7, 7, 8}, {0x81, 7, 0x00, 8}},
        {"a b b", {7, 8, 8}, {0x00, 7, 0x81, 8}},
        {"lone pixel", {0}, {0x00, 0}},
        {"run of 129", Bytes(129, 3), {0xFF, 3, 0x00, 3}},
        {"run of 130", Bytes(130, 3), {0xFF, 3, 0x81, 3}},
        {"130 different", distinct,
         rep({{0x7F}, Bytes(distinct.begin(), distinct.begin() + 128), {0x01, 128, 129}})},
        {"raw then run", {1, 2, 3, 3, 3, 4}, {0x01, 1, 2, 0x82, 3, 0x00, 4}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tga_row(c.row), c.want);
        // With a 7-byte buffer the writer must flush many times mid-row, and the bytes must come
        // out the same.
        EXPECT_EQ(tga_row(c.row, 7), c.want);  // the buffer filled and written many times
    }
    // 640 alternating pixels make five raw packets of one header and 128 bytes each: 5 × 129 =
    // 645.
    EXPECT_EQ(tga_row(alternating).size(), 645u);
}

TEST_F(Snap, TgaFileLayout) {
    // Every pixel is 0x40 except the bottom row, which counts 0 to 319 modulo 256.
    open(0x13);
    Bytes img(320 * 200, 0x40);
    for (int x = 0; x < 320; x++) img[size_t(199) * 320 + x] = uint8_t(x);  // the bottom row
    Bytes pal = test_palette();
    paint(img, pal);
    Bytes f = snap(SnapTGA, "a.tga");
    ASSERT_GE(f.size(), 18u + 768);
    const Bytes hdr = {0, 1, 9, 0, 0, 0, 1, 24, 0, 0, 0, 0, 0x40, 1, 200, 0, 8, 0};
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 18), hdr);
    for (int i = 0; i < 256; i++) {  // blue, green, red
        // Entries are written blue first, each level shifted from 6 to 8 bits.
        EXPECT_EQ(f[size_t(18 + 3 * i)], pal[size_t(3 * i + 2)] << 2);
        EXPECT_EQ(f[size_t(18 + 3 * i + 1)], pal[size_t(3 * i + 1)] << 2);
        EXPECT_EQ(f[size_t(18 + 3 * i + 2)], pal[size_t(3 * i)] << 2);
    }
    // The bottom row comes first: 0..255 then 256..319 (mod 256) as raw
    // blocks; then 199 rows of runs 128, 128, 64.
    size_t p = 18 + 768;
    EXPECT_EQ(f[p], 0x7F);
    EXPECT_EQ(f[p + 1], 0);
    EXPECT_EQ(f[p + 129], 0x7F);
    EXPECT_EQ(f[p + 130], 128);
    EXPECT_EQ(f[p + 258], 63);
    EXPECT_EQ(f[p + 259], 0);
    // This skips the bottom row's packets, which are two of 129 bytes and one of 1 plus 64.
    p += 258 + 65;
    // 320 pixels split into runs of 128, 128 and 64, with headers 0x80 plus the count minus one.
    const Bytes runs = {0xFF, 0x40, 0xFF, 0x40, 0xBF, 0x40};
    EXPECT_EQ(Bytes(f.begin() + long(p), f.end()), times(runs, 199));
}

// ---- PCX -------------------------------------------------------------------------

TEST_F(Snap, PcxRows) {
    open(0x4101);
    ASSERT_EQ(driver_xres, 640);
    // 0xC5 must be escaped as a run of 1 because both its top bits are set, while 0x12 is written
    // as it is.
    Bytes lone(640, 0);
    lone[0] = 1;
    lone[1] = 0xC5;
    lone[2] = 2;
    lone[3] = 0x12;
    lone[4] = 3;
    Bytes pairC5(640, 0xC5);
    struct Case {
        const char* name;
        Bytes row, want;
    } cases[] = {
        {"colour 5", Bytes(640, 5), rep({times({0xFF, 5}, 10), {0xCA, 5}})},
        // 635 zeros: ten runs of 63 and one of 5.
        {"lone C5h and 12h", lone, rep({{1, 0xC1, 0xC5, 2, 0x12, 3}, times({0xFF, 0}, 10), {0xC5, 0}})},
        {"zeros from the start", Bytes(640, 0), rep({times({0xFF, 0}, 10), {0xCA, 0}})},
        {"C5h everywhere", pairC5, rep({times({0xFF, 0xC5}, 10), {0xCA, 0xC5}})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes img;
        for (int y = 0; y < 480; y++) img.insert(img.end(), c.row.begin(), c.row.end());
        Bytes pal = test_palette();
        paint(img, pal);
        Bytes f = snap(SnapPCX, "a.pcx");
        // 128 header bytes, then 480 identical rows, then the 769-byte marker and palette.
        ASSERT_EQ(f.size(), 128 + 480 * c.want.size() + 769);
        const Bytes hdr = {0x0A, 5, 1, 8, 0, 0, 0, 0, 0x7F, 2, 0xDF, 1, 0x80, 2, 0xE0, 1};
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 16), hdr);
        EXPECT_EQ(Bytes(f.begin() + 16, f.begin() + 65), Bytes(49, 0));
        EXPECT_EQ(f[65], 1);
        EXPECT_EQ(f[66], 0x80);
        EXPECT_EQ(f[67], 2);
        EXPECT_EQ(Bytes(f.begin() + 68, f.begin() + 128), Bytes(60, 0));
        for (int y = 0; y < 480; y++)
            ASSERT_EQ(Bytes(f.begin() + long(128 + y * c.want.size()), f.begin() + long(128 + (y + 1) * c.want.size())),
                      c.want)
                << "row " << y;
        EXPECT_EQ(f[f.size() - 769], 12);
        EXPECT_EQ(Bytes(f.end() - 768, f.end()), pal8(pal));
    }
}

// ---- GIF -------------------------------------------------------------------------

TEST_F(Snap, GifBlackScreen) {
    open(0x13);
    Bytes pal = test_palette();
    paint(Bytes(320 * 200, 0), pal);
    Bytes f = snap(SnapGIF, "a.gif");
    GifFile g;
    ASSERT_TRUE(read_gif(f, g));
    EXPECT_EQ(g.pic.w, 320);
    EXPECT_EQ(g.pic.h, 200);
    // An all-black screen decodes to all zeros and must still carry the full 8-bit palette.
    EXPECT_EQ(g.pic.pix, Bytes(320 * 200, 0));
    EXPECT_EQ(g.pic.pal, pal8(pal));
    // Clear, pixel 0, then each code the string before it and one more 0.
    ASSERT_GE(g.codes.size(), 4u);
    EXPECT_EQ(g.codes[0], std::make_pair(256, 9));
    EXPECT_EQ(g.codes[1].first, 0);
    // On an all-zero screen each data code is the previous string plus one more 0, so code i names
    // entry 256 + i. The last data code and the end code are left out of the check.
    for (size_t i = 2; i + 2 < g.codes.size(); i++) ASSERT_EQ(g.codes[i].first, int(256 + i)) << i;
    EXPECT_EQ(g.codes.back().first, 257);
    EXPECT_TRUE(g.trailing_zero);
    // 64000 pixels: strings of 1 to 357 pixels and one of the 97 left.
    EXPECT_EQ(g.codes.size(), 1u + 358 + 1);
}

TEST_F(Snap, GifFullTableStartsAgainAt9Bits) {
    open(0x4101);
    Bytes img = busy_picture(640, 480);
    Bytes pal = test_palette();
    paint(img, pal);
    Bytes f = snap(SnapGIF, "a.gif");
    GifFile g;
    ASSERT_TRUE(read_gif(f, g));
    EXPECT_EQ(g.pic.pix, img);
    // Every clear after the first comes in 12 bits, with 9-bit codes behind.
    int clears = 0;
    // The first clear at 9 bits and the end code are skipped; only the clears sent after the table
    // filled up are checked.
    for (size_t i = 1; i + 1 < g.codes.size(); i++) {
        if (g.codes[i].first != 256) continue;
        clears++;
        EXPECT_EQ(g.codes[i].second, 12) << i;
        EXPECT_EQ(g.codes[i + 1].second, 9) << i;
    }
    EXPECT_GE(clears, 5);
    // Every sub-block but the last holds 255 bytes.
    for (size_t i = 0; i + 1 < g.blocks.size(); i++) ASSERT_EQ(g.blocks[i], 255u);
    EXPECT_LE(g.blocks.back(), 255u);
    EXPECT_TRUE(g.trailing_zero);
}

// A screen whose compressed data ends exactly on a sub-block boundary: the
// first `noisy` pixels noise, the rest black.
Bytes boundary_picture(int noisy) {
    Bytes img(320 * 200, 0);
    uint32_t s = 7;
    for (int i = 0; i < noisy; i++) {
        s = s * 1103515245u + 12345u;
        img[size_t(i)] = uint8_t(s >> 16);
    }
    return img;
}

TEST_F(Snap, GifDataEndingOnASubBlockBoundary) {
    open(0x13);
    // Found by trying: with this many noisy pixels the data is 8 x 255 bytes.
    constexpr int kNoisy = 1233;
    Bytes img = boundary_picture(kNoisy);
    paint(img, test_palette());
    Bytes f = snap(SnapGIF, "a.gif");
    GifFile g;
    ASSERT_TRUE(read_gif(f, g));
    EXPECT_EQ(g.pic.pix, img);
    ASSERT_FALSE(g.blocks.empty());
    for (size_t b : g.blocks) EXPECT_EQ(b, 255u);  // no empty or short last block
    // The last full block is followed by the terminator and the trailer.
    EXPECT_EQ(f[f.size() - 2], 0);
    EXPECT_EQ(f[f.size() - 1], 0x3B);
    // Counted back from the end are the trailer, the zero terminator and 255 data bytes, so this
    // byte is the last block's length.
    EXPECT_EQ(f[f.size() - 3 - 255], 0xFF);
}

TEST_F(Snap, GifWorkBufferTooSmall) {
    open(0x13);
    std::string out = vt::stderr_of([&] {
        // With only 24575 bytes of work buffer, the GIF writer ends the process with status 13 and
        // this message.
        int st = vt::exit_status_of([&] { SnapGIF(path("a.gif").c_str(), video_window(), work.data(), 24575); });
        EXPECT_EQ(st, 13);
    });
    EXPECT_EQ(out, "Unexpected End of File: " + path("a.gif") + "\n");
}

// ---- all three: every mode, window crossings, long scan lines ----------------------

struct ModeCase {
    const char* name;
    // 0 stands for the 1600 × 1200 mode, whose number is looked up in the host's list after
    // ScrOpen.
    uint16_t mode;  // 0: the 1600 x 1200 mode
    int gran;
    uint16_t stride;  // scan line longer than the row; 0: as the mode says
};

TEST_F(Snap, EveryWriterReproducesTheScreen) {
    const ModeCase modes[] = {
        {"320x200", 0x13, 64, 0},
        {"640x480", 0x4101, 64, 0},  // row 102 crosses the window end
        {"800x600 4K", 0x4103, 4, 0},
        {"800x600", 0x4103, 64, 0},
        {"640x480 in 1024-byte lines", 0x4101, 64, 1024},
        {"800x600 in 1000-byte lines", 0x4103, 4, 1000},
        {"1600x1200: rows wider than 1280", 0, 64, 0},
    };
    for (auto& m : modes) {
        SCOPED_TRACE(m.name);
        uint16_t mode = m.mode;
        if (mode == 0) {
            fx.reset(vesa_cfg(m.gran));
            ScrOpen();
            for (int i = 0; i < vesa_modes; i++)
                if (mode_xres[i] == 1600) mode = mode_number[i];
            ASSERT_NE(mode, 0);
        }
        if (m.stride) {
            // Scan lines longer than the host's: memory past its screen is used.
            host::Config c = vesa_cfg(m.gran);
            c.mark_beyond_screen = false;
            fx.reset(c);
            ScrOpen();
            VGASetMode(mode);
            // pagewidth is set after VGASetMode, so paint and every writer step through the longer
            // scan lines.
            pagewidth = m.stride;
        } else {
            open(mode, m.gran);
        }
        int w = driver_xres, h = driver_yres;
        // The seed differs per case, so each mode gets its own picture.
        Bytes img = busy_picture(w, h, uint32_t(w + m.gran + m.stride));
        Bytes pal = test_palette();
        if (m.stride) {
            // What lies between the row's end and the next scan line is not
            // part of the picture.
            for (uint32_t a = 0; a < uint32_t(m.stride) * uint32_t(h); a += 0x8000) {
                uint32_t left;
                memset(SetPage(a, &left), 0xEE, std::min<uint32_t>(left, 0x8000));
            }
        }
        paint(img, pal);

        Picture t, p;
        GifFile g;
        ASSERT_TRUE(read_tga(snap(SnapTGA, "a.tga"), t));
        ASSERT_TRUE(read_pcx(snap(SnapPCX, "a.pcx"), p));
        ASSERT_TRUE(read_gif(snap(SnapGIF, "a.gif"), g));
        for (const Picture* q : {&t, &p, &g.pic}) {
            EXPECT_EQ(q->w, w);
            EXPECT_EQ(q->h, h);
            // Each decoder must give back the painted picture exactly, along with the palette in
            // 8-bit levels.
            EXPECT_TRUE(q->pix == img);
            EXPECT_EQ(q->pal, pal8(pal));
        }
        // The screen and the palette are only read.
        Bytes dac(768);
        // The DAC still holds the painted palette after all three writers.
        memcpy(dac.data(), host::M().vga().dac(), 768);
        EXPECT_EQ(dac, pal);
    }
}

TEST_F(Snap, SmallBuffersGiveTheSameFiles) {
    open(0x4101);
    paint(busy_picture(640, 480), test_palette());
    Bytes tga = snap(SnapTGA, "a.tga"), pcx = snap(SnapPCX, "a.pcx");
    // Buffers from 1 byte upward must give byte-for-byte the same files as the default buffer.
    EXPECT_EQ(snap(SnapTGA, "b.tga", 1), tga);
    EXPECT_EQ(snap(SnapTGA, "c.tga", 1000), tga);
    // In the worst case each of the 640 pixels takes two bytes, which is 1280.
    EXPECT_EQ(snap(SnapPCX, "b.pcx", 1280), pcx);  // one worst-case row
    EXPECT_EQ(snap(SnapPCX, "c.pcx", 5000), pcx);
    // Bigger than a far buffer reaches: no more than 64 KB is used.
    Bytes big(200000, 0xAB);
    EXPECT_EQ(SnapPCX(path("d.pcx").c_str(), video_window(), big.data(), uint32_t(big.size())), 0);
    EXPECT_EQ(bytes_of(slurp(dir / "d.pcx")), pcx);
    // Everything past the first 65536 bytes still holds 0xAB, so the writer used no more than
    // that.
    EXPECT_EQ(Bytes(big.begin() + 65536, big.end()), Bytes(200000 - 65536, 0xAB));
}

TEST_F(Snap, ExistingFileIsReplaced) {
    open(0x13);
    paint(Bytes(320 * 200, 3), test_palette());
    for (const char* name : {"a.tga", "a.gif", "a.pcx"}) {
        SCOPED_TRACE(name);
        dir.write(name, std::string(300000, 'x'));
        // The writer is picked from the third character of the name.
        auto writer = name[2] == 't' ? SnapTGA : name[2] == 'g' ? SnapGIF : SnapPCX;
        Bytes f = snap(writer, name);
        // The old 300000-byte file must not survive: the new file is smaller than 10000 bytes and
        // does not start with 'x'.
        EXPECT_LT(f.size(), 10000u);
        EXPECT_NE(f[0], 'x');
    }
}

TEST_F(Snap, FileThatCannotBeCreated) {
    open(0x13);
    std::string p = (dir / "no" / "such" / "A1.TGA").string();
    EXPECT_EQ(SnapTGA(p.c_str(), video_window(), work.data(), 65552), -1);
    EXPECT_EQ(SnapPCX(p.c_str(), video_window(), work.data(), 65552), -1);
    // The GIF writer knows no "cannot create" answer: it ends the program.
    std::string out = vt::stderr_of([&] {
        EXPECT_EQ(vt::exit_status_of([&] { SnapGIF(p.c_str(), video_window(), work.data(), 65552); }), 13);
    });
    EXPECT_EQ(out, "Unexpected End of File: " + p + "\n");
    // No directory of the path is created on the way.
    EXPECT_FALSE(vt::fs::exists(dir / "no"));
}

}  // namespace
