// The capture's PNGs are the ones libpng makes with the same settings, byte
// for byte, whatever the compressor skips (the rows a kept state holds, the
// whole stream when only the palette changed) and however many threads
// compress; files and frames.tsv come in the order shown.
#include <random>

#include "host/capture.h"
#include "test_display_support.h"

namespace {

void put(png_structp png, png_bytep data, size_t n) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), n);
}
void no_flush(png_structp) {}

// libpng at level 1, no filter: the writer before it had its own.
std::string libpng_bytes(const std::vector<uint8_t>& px, int w, int h, const uint8_t* rgb) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return "libpng failed";
    }
    png_set_write_fn(png, &out, put, no_flush);
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color pal[256];
    for (int i = 0; i < 256; i++) pal[i] = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
    png_set_PLTE(png, info, pal, 256);
    png_write_info(png, info);
    for (int y = 0; y < h; y++) png_write_row(png, const_cast<png_bytep>(px.data() + size_t(y) * size_t(w)));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

struct Pic {
    int w, h;
    std::vector<uint8_t> px;
    std::vector<uint8_t> dac;
};

// What a capture meets: a small movie in the middle of a black 640 x 480
// screen (the same top rows every time), fades (the palette alone), a
// picture changing at the top, noise over several IDAT chunks, a change of
// size, a screen of one colour.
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
    for (int i = 1; i <= 12; i++) out.push_back(movie(i, grey));
    out.push_back(movie(12, red));   // a fade: the same pixels
    out.push_back(movie(12, grey));  // and back
    out.push_back(movie(13, grey));
    Pic top = movie(14, grey);
    top.px[5] = 9;  // the border changes at the top
    out.push_back(top);
    for (int i = 15; i <= 18; i++) out.push_back(movie(i, grey));
    Pic noise{320, 200, std::vector<uint8_t>(320 * 200), grey};
    for (auto& v : noise.px) v = uint8_t(rng());
    out.push_back(noise);
    noise.px[320 * 199] ^= 1;  // the last row alone
    out.push_back(noise);
    out.push_back(Pic{320, 200, std::vector<uint8_t>(320 * 200, 200), red});
    for (int i = 19; i <= 22; i++) out.push_back(movie(i, red));
    return out;
}

TEST(CapturePng, SameBytesAsLibpngInTheOrderShown) {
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
            uint8_t rgb[768];
            host::dac_to_rgb(pics[i].dac.data(), rgb);
            EXPECT_TRUE(vt::slurp(d / "cap" / name) == libpng_bytes(pics[i].px, pics[i].w, pics[i].h, rgb))
                << "picture " << i + 1;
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
    vt::Png last;
    ASSERT_TRUE(vt::read_png(d / "cap" / frames.back().file, last));
    EXPECT_EQ(last.pix, pics.back().px);
}

}  // namespace
