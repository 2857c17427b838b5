// Pictures: the readers' refusals and statuses on damaged input, and what the
// real program shows for pictures of each format, placed, held, stepped
// through and kept, read back from the frame capture on the virtual clock.
#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "test_display_support.h"
#include "test_pictures_writer.h"

namespace {

using vt::Picture;

const std::string kEOF = "Unexpected End of File: %s\n";
const std::string kBad = "Bad or Corrupted File: %s\n";
const std::string kPCX = "Unsupported PCX image - must be Version 5 VGA.  %s\n";
const std::string kTGA = "Unsupported Targa image - must be 8 bit uncompressed.\n";
const std::string kMem = ".FLC file too large for available EMS memory.\n";

std::string with_path(std::string msg, const std::string& path) {
    size_t at = msg.find("%s");
    if (at != std::string::npos) msg.replace(at, 2, path);
    return msg;
}
std::string cut(const std::string& s, size_t n) { return s.substr(0, n); }
std::string patch(std::string s, size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) s[at++] = char(b);
    return s;
}

// A GIF of one image whose LZW data is given code by code (9-bit codes,
// minimum code size 8), in one sub-block; `tail` follows the data.
std::string gif_codes(int w, int h, const std::vector<int>& codes, const std::string& tail = std::string(1, '\0') + ";",
                      int min_size = 8) {
    Picture p = vt::pattern(w, h);
    std::string s = vt::gif_file(w, h, p.pal, {});
    s.pop_back();  // the trailer
    s += char(0x2C);
    vt::put16(s, 0);
    vt::put16(s, 0);
    vt::put16(s, uint32_t(w));
    vt::put16(s, uint32_t(h));
    s += char(0);
    s += char(min_size);
    std::string bytes;
    uint32_t acc = 0;
    int n = 0;
    for (int c : codes) {
        acc |= uint32_t(c) << n;
        n += 9;
        while (n >= 8) {
            bytes += char(acc & 0xFF);
            acc >>= 8;
            n -= 8;
        }
    }
    if (n) bytes += char(acc);
    s += char(bytes.size());
    return s + bytes + tail;
}

struct BadCase {
    const char* name;
    const char* file;
    std::string data;
    int status;
    std::string message;  // %s: the file's name
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

std::vector<BadCase> bad_cases() {
    Picture p = vt::pattern(40, 30);
    std::string gif = vt::gif_file(p), pcx = vt::pcx_file(p), tga = vt::tga_file(p), rle = vt::tga_file(p, 9);
    std::string huge_gif = patch(gif, 6, {0xFF, 0xFF, 0xFF, 0xFF});
    // Pixels of 1 and a black palette: every byte of the data is one pixel.
    Picture flat{40, 60, std::vector<uint8_t>(40 * 60, 1), std::vector<uint8_t>(768, 0)};
    std::string fpcx = vt::pcx_file(flat);
    // The data cut short, the palette block intact: 1269 bytes for 2400 pixels.
    std::string pcx_short = fpcx.substr(0, 128 + 500) + fpcx.substr(fpcx.size() - 769);
    // Row 0 as a run of 2, 37 pixels, then a run of 3 that crosses its end.
    std::string pcx_runover = fpcx.substr(0, 128) + "\xC2\x07" + std::string(37, '\x01') + "\xC3\x07" +
                              fpcx.substr(128 + 40);
    // 16 colours in 4 planes of 5 bytes a line; big enough that a look for
    // a palette block at its end finds the file's own bytes.
    Picture q = vt::pattern(64, 40, 16);
    std::string few = vt::pcx_few_file(q, 1, 4);
    // Row 0 as one run of 33 bytes: the line holds 4 x 8.
    std::string few_runover = few.substr(0, 128) + "\xE1\x00" + few.substr(128);
    std::vector<uint8_t> rgb(40 * 30 * 3);
    for (size_t i = 0; i < rgb.size(); i++) rgb[i] = uint8_t(i * 7);
    std::string pcx24 = vt::pcx_rgb_file(40, 30, rgb);
    std::string grey = vt::tga_head(3, 40, 30, 8, 0) + std::string(1200, '\x40');
    std::string tga16 = vt::tga_head(10, 40, 30, 16, 0x21);
    for (int i = 0; i < 30; i++) tga16 += std::string("\x87\x12\x34\x1F", 4) + std::string(64, '\x11');
    return {
        {"GifEmpty", "A.GIF", "", 13, kEOF},
        {"GifSignature", "A.GIF", "GIX" + gif.substr(3), 14, kBad},
        {"GifShortHeader", "A.GIF", cut(gif, 5), 13, kEOF},
        {"GifShortScreen", "A.GIF", cut(gif, 10), 13, kEOF},
        {"GifShortTable", "A.GIF", cut(gif, 13 + 400), 13, kEOF},
        {"GifShortData", "A.GIF", cut(gif, gif.size() - 40), 13, kEOF},
        {"GifNoTrailer", "A.GIF", cut(gif, gif.size() - 1), 13, kEOF},
        {"GifStrayBlock", "A.GIF", gif.substr(0, gif.size() - 1) + "\x99;", 14, kBad},
        {"GifZeroWidth", "A.GIF", patch(gif, 6, {0, 0}), 14, kBad},
        {"GifHuge", "A.GIF", huge_gif, 2, kMem},
        {"GifCodeSize12", "A.GIF", gif_codes(2, 1, {}, "\x00;", 12), 14, kBad},
        {"GifCodeSize0", "A.GIF", gif_codes(2, 1, {}, "\x00;", 0), 14, kBad},
        // After clear and one literal, 258 is the entry being made; 300 lies beyond.
        {"GifCodeBeyondNext", "A.GIF", gif_codes(4, 1, {256, 5, 300, 257}), 14, kBad},
        {"GifFirstCodeNotLiteral", "A.GIF", gif_codes(4, 1, {256, 258, 257}), 14, kBad},
        // The data stops (0 block) with 3 of 4 pixels delivered.
        {"GifDataEndsEarly", "A.GIF", gif_codes(4, 1, {256, 1, 2, 3}), 13, kEOF},
        {"PcxEmpty", "A.PCX", "", 15, kEOF},
        {"PcxNoPaletteBlock", "A.PCX", patch(pcx, pcx.size() - 769, {11}), 17, kPCX},
        {"PcxVersion4", "A.PCX", patch(pcx, 1, {4}), 17, kPCX},
        {"PcxNotRunLength", "A.PCX", patch(pcx, 2, {0}), 17, kPCX},
        {"Pcx4BitsTwoPlanes", "A.PCX", patch(patch(pcx, 3, {4}), 65, {2}), 17, kPCX},
        {"PcxTwoEightBitPlanes", "A.PCX", patch(pcx, 65, {2}), 17, kPCX},
        {"PcxFewFivePlanes", "A.PCX", patch(few, 65, {5}), 17, kPCX},
        {"PcxFewVersion1", "A.PCX", patch(few, 1, {1}), 17, kPCX},
        {"PcxFewNotRunLength", "A.PCX", patch(few, 2, {0}), 17, kPCX},
        {"PcxFewLinesShorterThanWidth", "A.PCX", patch(few, 66, {7, 0}), 16, kBad},
        {"PcxFewRunCrossesLineEnd", "A.PCX", few_runover, 16, kBad},
        {"PcxFewTruncated", "A.PCX", cut(few, few.size() - 30), 15, kEOF},
        {"PcxFewHuge", "A.PCX", patch(few, 8, {0xFF, 0xFF, 0xFF, 0xFF}), 2, kMem},
        {"PcxRgbVersion4", "A.PCX", patch(pcx24, 1, {4}), 17, kPCX},
        {"PcxRgbFourPlanes", "A.PCX", patch(pcx24, 65, {4}), 17, kPCX},
        {"PcxRgbLinesShorterThanWidth", "A.PCX", patch(pcx24, 66, {39, 0}), 16, kBad},
        {"PcxRgbTruncated", "A.PCX", cut(pcx24, pcx24.size() - 1), 15, kEOF},
        {"PcxLinesShorterThanWidth", "A.PCX", patch(pcx, 66, {39, 0}), 16, kBad},
        {"PcxRunCrossesRowEnd", "A.PCX", pcx_runover, 16, kBad},
        {"PcxTruncatedData", "A.PCX", pcx_short, 15, kEOF},
        {"PcxMaxBelowMin", "A.PCX", patch(pcx, 4, {50, 0}), 16, kBad},
        {"PcxHuge", "A.PCX", patch(pcx, 8, {0xFF, 0xFF, 0xFF, 0xFF}), 2, kMem},
        {"TgaShortHeader", "A.TGA", cut(tga, 17), 11, kEOF},
        {"TgaSixteenBitPixels", "A.TGA", patch(tga, 16, {16}), 12, kTGA},
        {"TgaTrueColourEightBits", "A.TGA", patch(tga, 2, {2}), 12, kTGA},
        {"TgaTrueColourFifteenBits", "A.TGA", patch(tga16, 16, {15}), 12, kTGA},
        {"TgaGreyTwentyFourBits", "A.TGA", patch(grey, 16, {24}), 12, kTGA},
        {"TgaGreyShort", "A.TGA", cut(grey, grey.size() - 1), 11, kEOF},
        {"TgaSixteenBitShortRunLength", "A.TGA", cut(tga16, tga16.size() - 3), 11, kEOF},
        {"TgaSixteenBitHuge", "A.TGA", patch(tga16, 12, {0xFF, 0xFF, 0xFF, 0xFF}), 2, kMem},
        {"TgaEightBitMapEntries", "A.TGA", patch(tga, 7, {8}), 12, kTGA},
        {"TgaMappedWithoutMap", "A.TGA", patch(tga, 1, {0}), 12, kTGA},
        {"TgaZeroWidth", "A.TGA", patch(tga, 12, {0, 0}), 12, kTGA},
        {"TgaShortMap", "A.TGA", cut(tga, 18 + 300), 11, kEOF},
        {"TgaShortPixels", "A.TGA", cut(tga, tga.size() - 1), 11, kEOF},
        {"TgaShortRunLength", "A.TGA", cut(rle, rle.size() - 3), 11, kEOF},
        {"TgaHuge", "A.TGA", patch(tga, 12, {0xFF, 0xFF, 0xFF, 0xFF}), 2, kMem},
    };
}

class PictureErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(PictureErrors, EndWithTheReadersStatusAndMessage) {
    const BadCase& c = GetParam();
    vt::TempDir dir;
    dir.write(c.file, c.data);
    auto r = vt::run_in_process(dir.path, c.file);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, with_path(c.message, c.file));
}

INSTANTIATE_TEST_SUITE_P(Readers, PictureErrors, ::testing::ValuesIn(bad_cases()),
                         [](const auto& i) { return std::string(i.param.name); });

// The same refusals with the picture in conventional memory.
TEST(PictureErrors, ConventionalMemoryRefusesWhatDoesNotFit) {
    vt::TempDir dir;
    Picture p = vt::pattern(700, 800);  // 560,000 bytes: more than is left
    dir.write("BIG.GIF", vt::gif_file(p));
    auto r = vt::run_in_process(dir.path, "BIG.GIF", vt::memory_config(0, 0, 560));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, ".FLC file too large for available DOS memory.\n");
}

// ---- what the program shows -------------------------------------------------

struct Capture {
    vt::RunResult r;
    std::vector<vt::FrameLine> frames;
    std::vector<vt::Png> png;
    double ms(size_t i) const { return std::stod(frames[i].time_ms); }
};

Capture show(const vt::TempDir& dir, std::vector<std::string> args, const std::string& input = "",
             std::vector<std::string> host = {}) {
    // A folder holding a capture is refused: each run starts a fresh one.
    vt::fs::remove_all(dir / "cap");
    std::vector<std::string> a = {"--headless", "--capture", (dir / "cap").string(), "--time-limit", "600"};
    if (!input.empty()) {
        dir.write("input.txt", input);
        a.push_back("--input");
        a.push_back((dir / "input.txt").string());
    }
    a.insert(a.end(), host.begin(), host.end());
    a.insert(a.end(), args.begin(), args.end());
    Capture c{vt::run_binary(a, dir.path), vt::read_frames(dir / "cap"), {}};
    for (auto& f : c.frames) {
        c.png.emplace_back();
        vt::read_png(dir / "cap" / f.file, c.png.back());
    }
    return c;
}

// The picture centred on the screen, framed with colour 0 or cropped, and
// its colours at the DAC's levels.
void expect_shown(const vt::Png& s, const Picture& p) {
    int sx = p.w > s.w ? (p.w - s.w) / 2 : 0, ox = p.w > s.w ? 0 : (s.w - p.w) / 2;
    int sy = p.h > s.h ? (p.h - s.h) / 2 : 0, oy = p.h > s.h ? 0 : (s.h - p.h) / 2;
    int nx = std::min(p.w, s.w), ny = std::min(p.h, s.h);
    int bad = 0;
    for (int y = 0; y < s.h && bad < 5; y++)
        for (int x = 0; x < s.w && bad < 5; x++) {
            bool in = x >= ox && x < ox + nx && y >= oy && y < oy + ny;
            uint8_t want = in ? p.px[size_t(y - oy + sy) * p.w + size_t(x - ox + sx)] : 0;
            uint8_t got = s.pix[size_t(y) * s.w + x];
            if (got != want) {
                ADD_FAILURE() << "(" << x << "," << y << ") index " << int(got) << ", expected " << int(want);
                bad++;
            }
            if (in && got == want)
                for (int c = 0; c < 3; c++)
                    if ((s.rgb[3 * got + c] >> 2) != (p.pal[3 * size_t(want) + c] >> 2) && bad < 5) {
                        ADD_FAILURE() << "colour " << int(want) << " channel " << c;
                        bad++;
                    }
        }
}

struct Layout {
    const char* name;
    int w, h;
    std::string params;
    int screen_w, screen_h;
    std::vector<std::string> host = {};
};

void PrintTo(const Layout& c, std::ostream* os) { *os << c.name; }

class Placement : public ::testing::TestWithParam<Layout> {};

// 320 x 200 in 640 x 480 sits at (160, 140) with bars round it; 640 x 480 in
// mode 13h shows its middle; one column narrower leaves a one-column bar on
// the right; wider than 1024 is cropped in pieces the page window holds;
// the same from conventional memory, and with 4 KB video windows.
TEST_P(Placement, CentredFramedOrCropped) {
    const Layout& l = GetParam();
    for (const char* file : {"P.GIF", "P.PCX", "P.TGA"}) {
        SCOPED_TRACE(file);
        vt::TempDir dir;
        Picture p = vt::pattern(l.w, l.h);
        std::string f = file;
        dir.write(file, f.ends_with("GIF") ? vt::gif_file(p) : f.ends_with("PCX") ? vt::pcx_file(p) : vt::tga_file(p));
        std::vector<std::string> args = {file, "P1"};
        if (!l.params.empty()) args.push_back(l.params);
        if (l.params == "X320") args.push_back("Y200");
        auto c = show(dir, args, "", l.host);
        ASSERT_EQ(c.r.status, 0) << c.r.err;
        ASSERT_FALSE(c.png.empty());
        const vt::Png& s = c.png.back();
        ASSERT_EQ(s.w, l.screen_w);
        ASSERT_EQ(s.h, l.screen_h);
        expect_shown(s, p);
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, Placement,
                         ::testing::Values(Layout{"Small", 320, 200, "", 640, 480},
                                           Layout{"LargeInMode13h", 640, 480, "X320", 320, 200},
                                           Layout{"OneNarrower", 639, 480, "", 640, 480},
                                           Layout{"WiderThan1024", 1500, 20, "", 640, 480},
                                           Layout{"OddSizes", 23, 41, "", 640, 480},
                                           Layout{"ConventionalMemory", 1100, 300, "", 640, 480, {"--ems", "0"}},
                                           Layout{"SmallWindows", 700, 500, "", 640, 480,
                                                  {"--window-granularity", "4"}}),
                         [](const auto& i) { return std::string(i.param.name); });

// Reader details: a later image over an earlier one with the last table,
// the background where no image lies, interlaced rows in place, images
// reaching past the screen cut off, a full LZW table decoded on.
TEST(GifReader, ImagesLandWhereTheFileSaysOnTheBackground) {
    vt::TempDir dir;
    Picture base = vt::pattern(50, 40, 16);
    Picture sub = vt::pattern(12, 9, 16);
    for (auto& v : sub.px) v = uint8_t(15 - v);
    Picture inter = vt::pattern(7, 13, 16);
    Picture edge = vt::pattern(20, 20, 16);
    Picture local = vt::pattern(1, 1, 16);
    for (auto& v : local.pal) v = uint8_t(255 - v);
    Picture screen{60, 50, std::vector<uint8_t>(60 * 50, 3), local.pal};
    auto put = [&](const Picture& q, int x0, int y0) {
        for (int y = 0; y < q.h; y++)
            for (int x = 0; x < q.w; x++)
                if (x0 + x < screen.w && y0 + y < screen.h) screen.px[size_t(y0 + y) * screen.w + x0 + x] = q.px[size_t(y) * q.w + x];
    };
    put(base, 0, 0);
    put(sub, 10, 20);
    put(inter, 52, 2);
    put(edge, 50, 40);
    put(local, 59, 49);
    std::string gce = std::string("\x21\xF9\x04\x01\x00\x00\x05\x00", 8) + "\x21\xFE\x03" "abc" + std::string(1, '\0');
    Picture localpic = local;
    dir.write("M.GIF", vt::gif_file(60, 50, base.pal,
                                    {{0, 0, {50, 40, base.px, {}}},
                                     {10, 20, {12, 9, sub.px, {}}},
                                     {52, 2, {7, 13, inter.px, {}}, true},
                                     {50, 40, {20, 20, edge.px, {}}},
                                     {61, 3, {5, 5, std::vector<uint8_t>(25, 9), {}}},  // beside the screen
                                     {2, 60000, {5, 5, std::vector<uint8_t>(25, 9), {}}},  // far below it
                                     {59, 49, localpic}},
                                    3, gce));
    auto c = show(dir, {"M.GIF", "P1"});
    ASSERT_EQ(c.r.status, 0) << c.r.err;
    ASSERT_FALSE(c.png.empty());
    expect_shown(c.png.back(), screen);
}

// An image whose data ends (end code) before its last pixel: a first image
// leaves the background in the rest, a later one leaves what lay under it.
// A file without images shows the background.
TEST(GifReader, EarlyEndCodesAndNoImagesShowTheBackground) {
    Picture pal = vt::pattern(1, 1, 16);
    std::vector<uint8_t> first(15), second(15);
    for (int i = 0; i < 15; i++) first[size_t(i)] = uint8_t(i % 5), second[size_t(i)] = uint8_t(10 + i % 3);
    Picture full = vt::pattern(10, 4, 16);
    struct Case {
        const char* name;
        std::vector<vt::GifImage> images;
        std::vector<uint8_t> want;
    };
    auto expect = [&](const std::vector<uint8_t>& under, const std::vector<uint8_t>& part) {
        std::vector<uint8_t> v = under;
        std::copy(part.begin(), part.end(), v.begin());
        return v;
    };
    std::vector<uint8_t> bg(40, 7);
    Case cases[] = {
        {"FirstImage", {{0, 0, {10, 4, first, {}}}}, expect(bg, first)},
        {"OverAnother", {{0, 0, full}, {0, 0, {10, 4, second, {}}}}, expect(full.px, second)},
        {"NoImage", {}, bg},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.name);
        vt::TempDir dir;
        dir.write("E.GIF", vt::gif_file(10, 4, pal.pal, k.images, 7));
        auto c = show(dir, {"E.GIF", "P1"});
        ASSERT_EQ(c.r.status, 0) << c.r.err;
        expect_shown(c.png.back(), Picture{10, 4, k.want, pal.pal});
    }
}

// A stream that fills all 4096 entries and goes on without a clear code
// (as the corpus's 4095-codes.gif does) decodes on; each of its codes
// refers to an entry made before.
TEST(GifReader, FullTableDecodesOnUntilTheNextClear) {
    vt::TempDir dir;
    // Minimum code size 2: literals 0..3, clear 4, end 5. Sending literal
    // 1 again and again makes entries 6, 7, ... (strings of 1s); width grows
    // to 12 bits; once entry 4095 is made, literals go on without entries.
    std::vector<int> codes = {4};
    int n = 4200;
    for (int i = 0; i < n; i++) codes.push_back(i % 3);
    codes.push_back(5);
    std::string bits;
    uint32_t acc = 0;
    int nacc = 0, width = 3, nvc = 6;
    bool first = true;
    for (size_t i = 0; i < codes.size(); i++) {
        acc |= uint32_t(codes[i]) << nacc;
        nacc += width;
        while (nacc >= 8) {
            bits += char(acc & 0xFF);
            acc >>= 8;
            nacc -= 8;
        }
        if (codes[i] < 4) {
            if (!first && nvc < 4096) nvc++;
            first = false;
            if (nvc > (1 << width) - 1 && width < 12) width++;
        }
    }
    if (nacc) bits += char(acc);
    std::string s = "GIF87a";
    vt::put16(s, 4200);
    vt::put16(s, 1);
    s += std::string("\x81\x00\x00", 3);
    s += std::string("\x00\x00\x00\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF", 12);
    s += "\x2C";
    vt::put16(s, 0);
    vt::put16(s, 0);
    vt::put16(s, 4200);
    vt::put16(s, 1);
    s += char(0);
    s += char(2);
    for (size_t i = 0; i < bits.size(); i += 255) {
        std::string blk = bits.substr(i, 255);
        s += char(blk.size());
        s += blk;
    }
    s += std::string(1, '\0') + ";";
    dir.write("F.GIF", s);
    auto c = show(dir, {"F.GIF", "P1", "X1024", "Y768"});
    ASSERT_EQ(c.r.status, 0) << c.r.err;
    const vt::Png& sc = c.png.back();
    ASSERT_EQ(sc.w, 1024);
    // The screen shows columns 1588..2611 of the row, on row 383.
    for (int x = 0; x < 1024; x++) ASSERT_EQ(sc.pix[383 * 1024 + size_t(x)], (1588 + x) % 3) << x;
}

TEST(PcxReader, PaddedLinesDropTheirPadding) {
    vt::TempDir dir;
    Picture p = vt::pattern(37, 11);
    dir.write("O.PCX", vt::pcx_file(p, 38));
    auto c = show(dir, {"O.PCX", "P1"});
    ASSERT_EQ(c.r.status, 0) << c.r.err;
    expect_shown(c.png.back(), p);
}

struct FewKind {
    const char* name;
    int bits, planes, pad;
    uint8_t version;
};

void PrintTo(const FewKind& k, std::ostream* os) { *os << k.name; }

class PcxFewColours : public ::testing::TestWithParam<FewKind> {};

// 2 to 16 colours: each pixel's index from its bits in every plane, padded
// lines, runs that pass from one plane to the next; the header's palette,
// or black and white for monochrome whatever the header says.
TEST_P(PcxFewColours, IndicesAndTheHeadersPalette) {
    const FewKind& k = GetParam();
    vt::TempDir dir;
    Picture p = vt::pattern(37, 13, 1 << (k.bits * k.planes));
    dir.write("F.PCX", vt::pcx_few_file(p, k.bits, k.planes, k.pad, k.version));
    if (k.bits * k.planes == 1) p.pal = {0, 0, 0, 255, 255, 255};
    auto c = show(dir, {"F.PCX", "P1"});
    ASSERT_EQ(c.r.status, 0) << c.r.err;
    expect_shown(c.png.back(), p);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PcxFewColours,
                         ::testing::Values(FewKind{"Mono", 1, 1, 1, 2}, FewKind{"TwoPlanes", 1, 2, 0, 5},
                                           FewKind{"ThreePlanes", 1, 3, 2, 0}, FewKind{"FourPlanes", 1, 4, 1, 3},
                                           FewKind{"TwoBits", 2, 1, 1, 5}, FewKind{"FourBits", 4, 1, 0, 4}),
                         [](const auto& i) { return std::string(i.param.name); });

// Each pixel of the w x h true-colour picture `rgb` (3 bytes, red first),
// shown centred on `sc`, has its own colour at the DAC's levels.
void expect_exact_colours(const vt::Png& sc, const std::vector<uint8_t>& rgb, int w, int h) {
    int x0 = (sc.w - w) / 2, y0 = (sc.h - h) / 2, bad = 0;
    for (int y = 0; y < h && bad < 5; y++)
        for (int x = 0; x < w && bad < 5; x++) {
            uint8_t i = sc.pix[size_t(y0 + y) * sc.w + size_t(x0 + x)];
            for (int c = 0; c < 3; c++)
                if (sc.rgb[3 * size_t(i) + size_t(c)] >> 2 != rgb[3 * size_t(y * w + x) + size_t(c)] >> 2) {
                    ADD_FAILURE() << "(" << x << "," << y << ") channel " << c;
                    bad++;
                }
        }
}

// More than 256 colours, at most 256 at the DAC's levels: every pixel
// shown exactly, in 24- and 32-bit TGA and 24-bit PCX.
TEST(TrueColour, ColoursThatFitTheDacLevelsAreExact) {
    const int w = 48, h = 48;
    std::vector<uint8_t> rgb;
    std::set<uint32_t> eight, six;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // 6 levels a channel, each as 4 neighbouring 8-bit values.
            uint8_t r = uint8_t(40 * (x % 6) + (x + y) % 4), g = uint8_t(40 * (y % 6) + (x * 3 + y) % 4),
                    b = uint8_t(40 * ((x + 2 * y) / 3 % 6) + y % 4);
            rgb.insert(rgb.end(), {r, g, b});
            eight.insert(uint32_t(r << 16 | g << 8 | b));
            six.insert(uint32_t((r >> 2) << 16 | (g >> 2) << 8 | b >> 2));
        }
    ASSERT_GT(eight.size(), 256u);
    ASSERT_LE(six.size(), 256u);
    std::string t24 = vt::tga_head(2, w, h, 24, 0x20), t32 = vt::tga_head(10, w, h, 32, 0x28);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        t24 += std::string{char(rgb[i + 2]), char(rgb[i + 1]), char(rgb[i])};
        t32 += std::string{char(0x80), char(rgb[i + 2]), char(rgb[i + 1]), char(rgb[i]), char(i % 256)};
    }
    for (auto [name, data] : {std::pair{"T.TGA", t24}, {"R.TGA", t32}, {"P.PCX", vt::pcx_rgb_file(w, h, rgb)}}) {
        SCOPED_TRACE(name);
        vt::TempDir dir;
        dir.write(name, data);
        auto c = show(dir, {name, "P1"});
        ASSERT_EQ(c.r.status, 0) << c.r.err;
        expect_exact_colours(c.png.back(), rgb, w, h);
    }
}

// Grey is shown on a grey ramp, index = level, alpha dropped; 16-bit true
// colour spreads its 5-bit levels over 8 bits, the alpha bit ignored; both
// mirrored by a right-hand origin.
TEST(TgaReader, GreyAndSixteenBitTrueColour) {
    const int w = 20, h = 6;
    Picture grey{w, h, {}, {}};
    for (int v = 0; v < 256; v++) grey.pal.insert(grey.pal.end(), {uint8_t(v), uint8_t(v), uint8_t(v)});
    std::vector<uint8_t> rgb;
    std::string g8 = vt::tga_head(3, w, h, 8, 0x20), g16 = vt::tga_head(11, w, h, 16, 0x38),
                t16 = vt::tga_head(2, w, h, 16, 0x21);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t v = uint8_t(x * 13 + y * 40);
            grey.px.push_back(v);
            g8 += char(v);
            int mx = w - 1 - x;  // the file's column under a right-hand origin
            g16 += std::string{char(0x80), char(uint8_t(mx * 13 + y * 40)), char(0x55)};
            int r = x, gg = 31 - x, b = y * 5;
            t16 += char((gg << 5 | b) & 0xFF);
            t16 += char((0x80 | r << 2 | gg >> 3) & 0xFF);
            rgb.insert(rgb.end(), {uint8_t(r * 255 / 31), uint8_t(gg * 255 / 31), uint8_t(b * 255 / 31)});
        }
    for (auto [name, data] : {std::pair{"G.TGA", g8}, {"A.TGA", g16}}) {
        SCOPED_TRACE(name);
        vt::TempDir dir;
        dir.write(name, data);
        auto c = show(dir, {name, "P1"});
        ASSERT_EQ(c.r.status, 0) << c.r.err;
        expect_shown(c.png.back(), grey);
    }
    vt::TempDir dir;
    dir.write("C.TGA", t16);
    auto c = show(dir, {"C.TGA", "P1"});
    ASSERT_EQ(c.r.status, 0) << c.r.err;
    expect_exact_colours(c.png.back(), rgb, w, h);
}

// Both vertical origins, raw and run-length; a right-hand origin mirrors the
// rows back; a map that starts at entry 250 and runs past 255.
TEST(TgaReader, OriginsAndMapPlacement) {
    Picture p = vt::pattern(33, 17);
    for (auto [type, top] : {std::pair{1, false}, {1, true}, {9, false}, {9, true}}) {
        SCOPED_TRACE(type * 10 + top);
        vt::TempDir dir;
        dir.write("T.TGA", vt::tga_file(p, uint8_t(type), top));
        auto c = show(dir, {"T.TGA", "P1"});
        ASSERT_EQ(c.r.status, 0) << c.r.err;
        expect_shown(c.png.back(), p);
    }
    {
        vt::TempDir dir;
        Picture mirrored = p;
        for (int y = 0; y < p.h; y++)
            for (int x = 0; x < p.w; x++) mirrored.px[size_t(y) * p.w + x] = p.px[size_t(y) * p.w + (p.w - 1 - x)];
        dir.write("R.TGA", patch(vt::tga_file(mirrored, 1, true), 17, {0x30}));
        auto c = show(dir, {"R.TGA", "P1"});
        ASSERT_EQ(c.r.status, 0) << c.r.err;
        expect_shown(c.png.back(), p);
    }
    {
        vt::TempDir dir;
        Picture q = vt::pattern(8, 8, 6);
        for (auto& v : q.px) v = uint8_t(250 + v);
        std::vector<uint8_t> map(q.pal.begin(), q.pal.end());  // entries 250..255
        for (int i = 0; i < 44 * 3; i++) map.push_back(0x55);  // 44 more, dropped
        Picture file = q;
        file.pal = map;
        std::string s = patch(vt::tga_file(file), 3, {250, 0});
        q.pal.insert(q.pal.begin(), 250 * 3, 0);
        dir.write("M.TGA", s);
        auto c = show(dir, {"M.TGA", "P1"});
        ASSERT_EQ(c.r.status, 0) << c.r.err;
        expect_shown(c.png.back(), q);
    }
}

// Run-length files larger than the read buffer, with short packets that
// run on from row to row: the buffer's end falls on a packet header, inside
// a raw packet and inside a run's pixel as the ID field moves the data, in
// 8-bit grey and 24-bit true colour.
TEST(TgaReader, PacketsCrossingTheReadBuffer) {
    const int w = 300, h = 250;
    for (int pixsize : {8, 24}) {
        int bpp = pixsize / 8;
        std::vector<uint8_t> level(size_t(w) * h);
        std::string data;
        auto put = [&](uint8_t v) {
            if (bpp == 1) {
                data += char(v);
            } else {  // blue, green, red at the DAC's levels
                data += std::string{char(4 * (v / 64 * 16)), char(4 * (v * 7 % 64)), char(4 * (v % 64))};
            }
        };
        for (size_t at = 0, k = 0; at < level.size(); k++) {
            size_t n = std::min<size_t>(1 + k * 5 % 4, level.size() - at);
            if (k % 3 == 0) {
                uint8_t v = uint8_t(k * 11 % 200);
                data += char(0x80 | (n - 1));
                put(v);
                std::fill_n(level.begin() + long(at), n, v);
            } else {
                data += char(n - 1);
                for (size_t i = 0; i < n; i++) {
                    level[at + i] = uint8_t((at + i) * 13 % 200);
                    put(level[at + i]);
                }
            }
            at += n;
        }
        ASSERT_GT(data.size(), 64000u);
        for (int idsize = 0; idsize < 6; idsize++) {
            SCOPED_TRACE(pixsize * 100 + idsize);
            std::string s = vt::tga_head(pixsize == 8 ? 11 : 10, w, h, uint8_t(pixsize), 0x20);
            s[0] = char(idsize);
            s += std::string(size_t(idsize), 'i') + data;
            vt::TempDir dir;
            dir.write("R.TGA", s);
            auto c = show(dir, {"R.TGA", "P1"});
            ASSERT_EQ(c.r.status, 0) << c.r.err;
            if (bpp == 1) {
                Picture grey{w, h, level, {}};
                for (int v = 0; v < 256; v++) grey.pal.insert(grey.pal.end(), {uint8_t(v), uint8_t(v), uint8_t(v)});
                expect_shown(c.png.back(), grey);
            } else {
                std::vector<uint8_t> rgb;
                for (uint8_t v : level)
                    rgb.insert(rgb.end(), {uint8_t(4 * (v % 64)), uint8_t(4 * (v * 7 % 64)), uint8_t(4 * (v / 64 * 16))});
                expect_exact_colours(c.png.back(), rgb, w, h);
            }
        }
    }
}

// True colour with few colours gets them exactly; a colour map in such a
// file is passed over.
TEST(TgaReader, TrueColourWithFewColoursIsExact) {
    vt::TempDir dir;
    std::string s;
    // A map of 3 entries of 16 bits, from entry 0.
    s += std::string("\x00\x01\x0A\x00\x00\x03\x00\x10", 8) + std::string(4, '\0');
    vt::put16(s, 16);
    vt::put16(s, 4);
    s += char(24);
    s += char(0x20);
    s += std::string(6, '\x7F');
    // Run-length: per row, 8 pixels of one colour, then 8 raw ones.
    for (int y = 0; y < 4; y++) {
        s += char(0x87);
        s += std::string{char(y * 60), char(200), char(7)};
        s += char(7);
        for (int x = 0; x < 8; x++) s += std::string{char(x * 30), char(y * 40 + 1), char(255)};
    }
    dir.write("T.TGA", s);
    auto c = show(dir, {"T.TGA", "P1"});
    ASSERT_EQ(c.r.status, 0) << c.r.err;
    const vt::Png& sc = c.png.back();
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 16; x++) {
            uint8_t i = sc.pix[size_t(238 + y) * sc.w + 312 + x];
            int b = x < 8 ? y * 60 : (x - 8) * 30, g = x < 8 ? 200 : y * 40 + 1, r = x < 8 ? 7 : 255;
            EXPECT_EQ(sc.rgb[3 * i] >> 2, r >> 2);
            EXPECT_EQ(sc.rgb[3 * i + 1] >> 2, g >> 2);
            EXPECT_EQ(sc.rgb[3 * i + 2] >> 2, b >> 2);
        }
}

// Each pixel of the w x h true-colour picture `rgb`, shown at (x0, y0) of the
// screen `sc`, is a palette entry no other is nearer to, and equal colours
// share one entry; the number of distinct colours.
size_t expect_nearest_palette_colours(const vt::Png& sc, const std::vector<uint8_t>& rgb, int w, int h, int x0,
                                      int y0) {
    auto dist = [&](int i, const uint8_t* px) {
        int d = 0;
        for (int k = 0; k < 3; k++) {
            int e = sc.rgb[3 * size_t(i) + size_t(k)] - px[k];
            d += e * e;
        }
        return d;
    };
    std::map<uint32_t, uint8_t> entry;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint8_t* px = &rgb[3 * size_t(y * w + x)];
            uint8_t i = sc.pix[size_t(y0 + y) * sc.w + size_t(x0 + x)];
            int nearest = dist(0, px);
            for (int k = 1; k < 256; k++) nearest = std::min(nearest, dist(k, px));
            EXPECT_EQ(dist(i, px), nearest) << x << "," << y;
            if (testing::Test::HasFailure()) return entry.size();
            auto [it, fresh] = entry.emplace(uint32_t(px[0]) << 16 | px[1] << 8 | px[2], i);
            EXPECT_EQ(it->second, i) << x << "," << y;
            if (testing::Test::HasFailure()) return entry.size();
        }
    return entry.size();
}

// A true-colour picture of more than 256 colours, many of them equally far
// from two palette colours: every pixel shows as a palette colour no other
// is nearer, and equal pixels show as the same entry.
TEST(TgaReader, RichTrueColourShowsEachPixelAsANearestPaletteColour) {
    vt::TempDir dir;
    const int w = 64, h = 40;
    std::string s = std::string("\x00\x00\x02", 3) + std::string(9, '\0');
    vt::put16(s, w);
    vt::put16(s, h);
    s += char(24);
    s += char(0x20);
    std::vector<uint8_t> rgb;
    uint32_t seed = 12345;
    for (int i = 0; i < w * h; i++) {
        seed = seed * 1103515245 + 12345;
        // Levels 17 apart in two channels, a ramp in the third.
        uint8_t r = uint8_t((seed >> 16) % 16 * 17), g = uint8_t((seed >> 20) % 16 * 17), b = uint8_t(i % w * 4);
        rgb.insert(rgb.end(), {r, g, b});
        s += std::string{char(b), char(g), char(r)};
    }
    dir.write("R.TGA", s);
    auto c = show(dir, {"R.TGA", "P1"});
    ASSERT_EQ(c.r.status, 0) << c.r.err;
    EXPECT_GT(expect_nearest_palette_colours(c.png.back(), rgb, w, h, 288, 220), 256u);
}

// The same over several pages of picture memory (rows cross page ends) and
// thousands of colours of a smooth ramp, upside down (bottom-left origin).
TEST(TgaReader, LargeRichTrueColourShowsEachPixelAsANearestPaletteColour) {
    vt::TempDir dir;
    const int w = 300, h = 90;
    std::string s = std::string("\x00\x00\x02", 3) + std::string(9, '\0');
    vt::put16(s, w);
    vt::put16(s, h);
    s += char(24);
    s += char(0x00);
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t* px = &rgb[3 * size_t(y * w + x)];
            px[0] = uint8_t(x * 255 / (w - 1));
            px[1] = uint8_t(y * 255 / (h - 1));
            px[2] = uint8_t((x + 3 * y) % 256);
        }
    for (int y = h - 1; y >= 0; y--)
        for (int x = 0; x < w; x++) {
            const uint8_t* px = &rgb[3 * size_t(y * w + x)];
            s += std::string{char(px[2]), char(px[1]), char(px[0])};
        }
    dir.write("L.TGA", s);
    auto c = show(dir, {"L.TGA", "P1"});
    ASSERT_EQ(c.r.status, 0) << c.r.err;
    const vt::Png& sc = c.png.back();
    EXPECT_GT(expect_nearest_palette_colours(sc, rgb, w, h, (int(sc.w) - w) / 2, (int(sc.h) - h) / 2), 8192u);
}

// ---- holds, keys and modes on the virtual clock -------------------------------

// A picture of one colour: index `c`, shown as red level `c`.
std::string solid_gif(uint8_t c, int w = 64, int h = 48) {
    Picture p{w, h, std::vector<uint8_t>(size_t(w) * h, c), std::vector<uint8_t>(768, 0)};
    p.pal[3 * c] = uint8_t(c * 4);
    return vt::gif_file(p);
}

// A two-frame FLI of colour `c`, shown as red level `c` (its last frame
// differs in one pixel).
std::string solid_fli(uint8_t c) {
    vt::MovieSpec m;
    m.flc = false;
    m.speed = 7;
    std::array<uint8_t, 768> pal{};
    pal[3 * c] = c;
    m.palettes.push_back(pal);
    m.frames.push_back(std::vector<uint8_t>(320 * 200, c));
    m.frames.push_back(m.frames[0]);
    m.frames[1][0] = 0;
    return vt::write_movie(m);
}

// What each captured frame shows at the screen's centre: the index there
// when its colour is at full strength, 0 for black, -1 for a dimmed colour
// (a fade under way).
std::vector<int> centres(const Capture& c) {
    std::vector<int> out;
    for (auto& p : c.png) {
        uint8_t i = p.pix[size_t(p.h / 2) * p.w + p.w / 2];
        int red = p.rgb[3 * i] >> 2;
        out.push_back(red == 0 ? 0 : red == i ? i : -1);
    }
    return out;
}
// The time of the first frame showing `what`, or -1.
double first(const Capture& c, int what) {
    auto v = centres(c);
    for (size_t i = 0; i < v.size(); i++)
        if (v[i] == what) return c.ms(i);
    return -1;
}
// The distinct things shown, in order, black between them left out.
std::vector<int> sequence(const Capture& c) {
    std::vector<int> out;
    for (int v : centres(c))
        if (v > 0 && (out.empty() || out.back() != v)) out.push_back(v);
    return out;
}

constexpr double kFrame60 = 1000.0 / 60;
// From the end of a hold to the next picture on the screen: the mode set,
// the palette load at a retrace and the wait for the next one.
constexpr double kShowLatency = 5 * kFrame60;
// Holds and key polls go in tenths of a second.
constexpr double kPoll = 100;

struct PictureHolds : ::testing::Test {
    vt::TempDir dir;
    void SetUp() override {
        dir.write("A.GIF", solid_gif(20));
        dir.write("B.GIF", solid_gif(30));
        dir.write("C.GIF", solid_gif(40));
        dir.write("M.FLI", solid_fli(50));
    }
};

// Without P a picture is held 5 seconds before the next one replaces it;
// the last one too, before its fade-out.
TEST_F(PictureHolds, DefaultHoldIsFiveSeconds) {
    dir.write("S.TXT", "A.GIF\nB.GIF O1\n");
    auto c = show(dir, {"S.TXT"});
    ASSERT_EQ(c.r.status, 0) << c.r.err;
    double a = first(c, 20), b = first(c, 30), fade = first(c, -1);
    ASSERT_GE(a, 0);
    EXPECT_GE(b - a, 5000);
    EXPECT_LE(b - a, 5000 + kShowLatency);
    // The fade's first darker palette comes after reading the DAC back.
    EXPECT_GE(fade - b, 5000);
    EXPECT_LE(fade - b, 5000 + kShowLatency + kFrame60);
}

// P alone holds until a key.
TEST_F(PictureHolds, PAloneHoldsUntilAKey) {
    auto c = show(dir, {"A.GIF", "P"}, "12 key Enter\n");
    ASSERT_EQ(c.r.status, 0) << c.r.err;
    dir.write("S.TXT", "A.GIF P\nB.GIF P1\n");
    c = show(dir, {"S.TXT"}, "12 key Enter\n");
    ASSERT_EQ(c.r.status, 0) << c.r.err;
    EXPECT_GE(first(c, 30), 12000);
    EXPECT_LE(first(c, 30), 12000 + kPoll + kShowLatency);
}

// K keeps the mode and the screen: the next picture is drawn over the old
// one, with its bars, in the old mode.
TEST_F(PictureHolds, KeepDrawsTheNextPictureInTheOldMode) {
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        dir.write("S.TXT", std::string("A.GIF X320 Y200 P1") + (keep ? " K" : "") + "\nB.GIF P1\n");
        auto c = show(dir, {"S.TXT"});
        ASSERT_EQ(c.r.status, 0) << c.r.err;
        ASSERT_EQ(sequence(c), (std::vector<int>{20, 30}));
        const vt::Png& last = c.png.back();
        EXPECT_EQ(last.w, keep ? 320 : 640);
        EXPECT_EQ(c.frames.back().mode, keep ? "13" : "4101");
        Picture b{64, 48, std::vector<uint8_t>(64 * 48, 30), std::vector<uint8_t>(768, 0)};
        b.pal[90] = 120;
        expect_shown(last, b);
    }
}

// A movie with O but no P ends on its last frame; the picture after it
// replaces it without the movie's fade-out. With P the fade-out is done.
TEST_F(PictureHolds, MovieFadeOutWithoutPauseIsDroppedBeforeAPicture) {
    dir.write("S.TXT", "M.FLI L1 O2\nA.GIF P1\n");
    auto c = show(dir, {"S.TXT"});
    ASSERT_EQ(c.r.status, 0) << c.r.err;
    auto v = centres(c);
    EXPECT_EQ(std::count(v.begin(), v.end(), -1), 0);
    EXPECT_EQ(sequence(c), (std::vector<int>{50, 20})) << testing::PrintToString(v) << c.frames.size();

    dir.write("S.TXT", "M.FLI L1 O2 P1\nA.GIF P1\n");
    c = show(dir, {"S.TXT"});
    ASSERT_EQ(c.r.status, 0) << c.r.err;
    v = centres(c);
    EXPECT_GT(std::count(v.begin(), v.end(), -1), 40);  // red 50 fading step by step
}

// Backspace during the pending hold: the next picture is neither drawn nor
// held, and the file after it follows at once.
TEST_F(PictureHolds, BackspaceDuringThePendingHold) {
    auto c = show(dir, {"*.GIF"}, "2 key Backspace\n");
    ASSERT_EQ(c.r.status, 0) << c.r.err;
    EXPECT_EQ(sequence(c), (std::vector<int>{20, 40}));
    EXPECT_GE(first(c, 40), 2000);
    EXPECT_LE(first(c, 40), 2000 + kPoll + kShowLatency);
}

// In scripts a step back while a picture is displayed goes to the line
// before it; before it reaches the screen, two lines back; during a movie,
// two lines back.
TEST_F(PictureHolds, ScriptsStepBackOverPicturesAndMovies) {
    struct Case {
        const char* script;
        const char* input;
        std::vector<int> shown;
    } cases[] = {
        // Back while A (line 2) is displayed, in its pending hold, which
        // the movie of line 3 performs: two lines back from line 3 is line 1.
        {"B.GIF P2\nA.GIF P2\nM.FLI L1 P1\nC.GIF P1\n", "3 key Backspace\n", {30, 20, 30, 20, 50, 40}},
        // Back during A's hold, taken by the picture of line 3 before it is
        // drawn: line 1 again.
        {"B.GIF P2\nA.GIF P2\nC.GIF P1\n", "3 key Backspace\n", {30, 20, 30, 20, 40}},
        // Back during the movie of line 2 (held by its P): line 1 again.
        {"A.GIF P1\nM.FLI L1 P3\nC.GIF P1\n", "2.5 key Backspace\n", {20, 50, 20, 50, 40}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.script);
        dir.write("S.TXT", k.script);
        auto c = show(dir, {"S.TXT"}, k.input);
        ASSERT_EQ(c.r.status, 0) << c.r.err;
        EXPECT_EQ(sequence(c), k.shown);
    }
}

// I fades the picture in from black: the palette rises in steps to the
// picture's own.
TEST_F(PictureHolds, FadeInRisesFromBlack) {
    auto c = show(dir, {"B.GIF", "I1", "P1"});
    ASSERT_EQ(c.r.status, 0) << c.r.err;
    auto v = centres(c);
    ASSERT_GT(v.size(), 20u);
    EXPECT_EQ(v.back(), 30);
    EXPECT_GT(std::count(v.begin(), v.end(), -1), 20);
    auto dim = std::find(v.begin(), v.end(), -1);
    EXPECT_EQ(std::find(v.begin(), dim, 30), dim);  // never at full strength before the fade
}

// Esc while a large picture is read: the program ends without changing the
// mode; the screen never leaves text mode.
TEST_F(PictureHolds, EscDuringALargeRead) {
    dir.write("BIG.GIF", vt::gif_file(vt::pattern(2000, 1500)));
    auto c = show(dir, {"BIG.GIF"}, "0 key Esc\n");
    EXPECT_EQ(c.r.status, 0);
    EXPECT_EQ(c.r.out, "");
    EXPECT_TRUE(c.frames.empty());
}

}  // namespace
