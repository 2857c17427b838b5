// The capture's PNGs hold what was shown, read back by libpng (and by zlib,
// its check value included): indices and palette exactly, whatever the
// compressor made of them (runs, rows repeating the row above, literals,
// codes cut to fit 15 bits, the compressed rows of the picture before when
// only the palette changed) and however many threads compress; files and
// frames.tsv come in the order shown.
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "host/capture.h"
#include "test_display_support.h"

namespace {

struct Pic {
    int w, h;
    std::vector<uint8_t> px;
    std::vector<uint8_t> dac;
};

// What a capture meets: a small movie in the middle of a black 640 x 480
// screen, fades (the palette alone), noise, a change of size, a screen of
// one colour; and what the compressor must get right at its edges.
std::vector<Pic> pictures() {
    std::mt19937 rng(23);
    std::vector<uint8_t> grey(768), red(768, 0);
    for (int i = 0; i < 768; i++) grey[i] = uint8_t((i / 3) & 63);
    for (int i = 0; i < 256; i++) red[3 * i] = uint8_t(i & 63);
    std::vector<Pic> out;
    auto movie = [&](int seed, const std::vector<uint8_t>& dac) {
        Pic p{640, 480, std::vector<uint8_t>(640 * 480, 0), dac};
        std::mt19937 r{uint32_t(seed)};
        for (int y = 180; y < 300; y++)
            for (int x = 240; x < 400; x++) p.px[size_t(y) * 640 + size_t(x)] = uint8_t(r() % 7 + (x + y) % 3);
        return p;
    };
    out.push_back(Pic{640, 480, std::vector<uint8_t>(640 * 480, 0), grey});
    for (int i = 1; i <= 6; i++) out.push_back(movie(i, grey));
    out.push_back(movie(6, red));   // a fade: the same pixels
    out.push_back(movie(6, grey));  // and back
    out.push_back(movie(7, grey));
    Pic noise{320, 200, std::vector<uint8_t>(320 * 200), grey};
    for (auto& v : noise.px) v = uint8_t(rng());
    out.push_back(noise);
    noise.px[320 * 199] ^= 1;  // the last row alone
    out.push_back(noise);
    out.push_back(Pic{320, 200, std::vector<uint8_t>(320 * 200, 200), red});
    // Index k about fib(k) times, scattered: Huffman codes deeper than 15
    // bits, cut to fit.
    Pic fib{640, 400, {}, grey};
    for (uint32_t k = 1, a = 1, b = 1; fib.px.size() + a <= 640 * 400; k++, std::swap(a, b), b += a)
        fib.px.insert(fib.px.end(), a, uint8_t(k));
    fib.px.resize(640 * 400, 0);
    std::shuffle(fib.px.begin(), fib.px.end(), rng);
    out.push_back(fib);
    // Vertical stripes: every row repeats the one above.
    Pic stripes{1280, 1024, std::vector<uint8_t>(1280 * 1024), grey};
    for (size_t i = 0; i < stripes.px.size(); i++) stripes.px[i] = uint8_t((i % 1280) * 7 % 251);
    out.push_back(stripes);
    // One column; rows too wide for a match one row back; one pixel.
    Pic column{1, 300, std::vector<uint8_t>(300), grey};
    for (int y = 0; y < 300; y++) column.px[size_t(y)] = uint8_t(y / 7);
    out.push_back(column);
    Pic wide{40000, 2, std::vector<uint8_t>(80000, 3), grey};
    wide.px[40001] = 4;
    out.push_back(wide);
    out.push_back(Pic{1, 1, {7}, red});
    // Rows repeating the row above in pieces of every length, between
    // noise and runs of one value: the check value over each kind of piece.
    Pic mixed{333, 90, std::vector<uint8_t>(333 * 90), grey};
    for (size_t x = 0; x < 333; x++) mixed.px[x] = uint8_t(rng());
    for (size_t y = 1; y < 90; y++) {
        uint8_t* r = mixed.px.data() + y * 333;
        std::copy(r - 333, r, r);
        for (size_t x = rng() % 20; x < 333; x += 1 + rng() % 300) {
            size_t len = std::min<size_t>(1 + rng() % 40, 333 - x);
            uint8_t v = uint8_t(rng());
            for (size_t k = 0; k < len; k++) r[x + k] = y % 3 ? uint8_t(rng()) : v;
        }
    }
    out.push_back(mixed);
    for (int i = 8; i <= 10; i++) out.push_back(movie(i, red));
    return out;
}

void expect_shows(const vt::fs::path& file, const Pic& want) {
    SCOPED_TRACE(file.filename().string());
    vt::Png p;
    ASSERT_TRUE(vt::read_png(file, p));
    EXPECT_EQ(p.w, want.w);
    EXPECT_EQ(p.h, want.h);
    EXPECT_EQ(p.color_type, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(p.bit_depth, 8);
    EXPECT_TRUE(p.pix == want.px);
    uint8_t rgb[768];
    host::dac_to_rgb(want.dac.data(), rgb);
    EXPECT_EQ(p.rgb, std::vector<uint8_t>(rgb, rgb + 768));
    // The zlib stream as zlib reads it, its check value included.
    std::ifstream f(file, std::ios::binary);
    std::vector<uint8_t> png((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> z;
    for (size_t at = 8; at + 12 <= png.size();) {
        size_t len = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3];
        ASSERT_LE(at + 12 + len, png.size());
        if (memcmp(&png[at + 4], "IDAT", 4) == 0) z.insert(z.end(), png.begin() + ptrdiff_t(at + 8), png.begin() + ptrdiff_t(at + 8 + len));
        at += 12 + len;
    }
    std::vector<uint8_t> rows(size_t(want.w + 1) * size_t(want.h) + 1);
    uLongf got = uLongf(rows.size());
    ASSERT_EQ(uncompress(rows.data(), &got, z.data(), uLong(z.size())), Z_OK);
    ASSERT_EQ(got, rows.size() - 1);
    for (int y = 0; y < want.h; y++) {
        const uint8_t* r = rows.data() + size_t(y) * size_t(want.w + 1);
        ASSERT_EQ(r[0], 0);
        ASSERT_EQ(memcmp(r + 1, want.px.data() + size_t(y) * size_t(want.w), size_t(want.w)), 0) << "row " << y;
    }
}

TEST(CapturePng, ShowsEachPictureInTheOrderShown) {
    std::vector<Pic> pics = pictures();
    for (int workers : {0, 1, 3}) {
        SCOPED_TRACE(workers);
        vt::TempDir d;
        {
            host::Capture cap((d / "cap").string(), workers);
            for (size_t i = 0; i < pics.size(); i++)
                cap.write(int64_t(i) * 1000000, pics[i].w, pics[i].h, 0x4101, pics[i].px.data(), pics[i].dac.data());
            cap.flush();
            EXPECT_EQ(cap.frames(), int(pics.size()));
        }
        auto frames = vt::read_frames(d / "cap");
        ASSERT_EQ(frames.size(), pics.size());
        for (size_t i = 0; i < pics.size(); i++) {
            char name[32];
            snprintf(name, sizeof name, "%06zu.png", i + 1);
            EXPECT_EQ(frames[i].file, name);
            EXPECT_EQ(frames[i].time_ms, std::to_string(i) + ".000");
            expect_shows(d / "cap" / name, pics[i]);
        }
    }
}

// Pictures still being compressed when the capture ends without flush() are
// written all the same.
TEST(CapturePng, TheEndWritesWhatIsStillBeingCompressed) {
    std::vector<Pic> pics = pictures();
    vt::TempDir d;
    {
        host::Capture cap((d / "cap").string(), 2);
        for (size_t i = 0; i < pics.size(); i++)
            cap.write(int64_t(i) * 1000000, pics[i].w, pics[i].h, 0x13, pics[i].px.data(), pics[i].dac.data());
    }
    auto frames = vt::read_frames(d / "cap");
    ASSERT_EQ(frames.size(), pics.size());
    expect_shows(d / "cap" / frames.back().file, pics.back());
}

}  // namespace
