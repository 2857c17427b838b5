// Writes small movies that use every chunk type the players know, as seeds
// for the movie targets (the real files of the shared corpus use only some):
//   make_fuzz_seeds DIR
// Each file starts with the targets' layout byte.
#include <cstdio>
#include <random>
#include <string>

#include "../tests/test_movies_writer.h"
#if __has_include("ruxenc/ruxenc.h")
#include "ruxenc/ruxenc.h"
#define HAVE_RUX 1
#endif

using namespace vt;

namespace {

std::string dir;

void put(const std::string& name, uint8_t layout, const std::string& movie) {
    std::string p = dir + "/" + name;
    FILE* f = fopen(p.c_str(), "wb");
    if (!f) {
        perror(p.c_str());
        exit(1);
    }
    fputc(layout, f);
    fwrite(movie.data(), 1, movie.size(), f);
    fclose(f);
}

// A header for frames already made: the writer's, with its records replaced.
std::string with_frames(bool flc, int w, int h, const std::vector<std::string>& recs) {
    MovieSpec m = simple_movie(flc, 1, w, h);
    m.ring = false;
    std::string out = write_movie(m).substr(0, 128);
    for (auto& r : recs) out += r;
    set32(out, 0, uint32_t(out.size()));
    out[6] = char(recs.size() & 0xFF);
    out[7] = char(recs.size() >> 8);
    if (flc) {
        set32(out, 80, 128);
        set32(out, 84, uint32_t(128 + recs[0].size()));
    }
    return out;
}

std::string raw(const std::vector<uint8_t>& px) { return std::string(px.begin(), px.end()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
        return 2;
    }
    dir = argv[1];
    std::mt19937 rnd(14);
    std::array<uint8_t, 768> pal{};
    for (int i = 0; i < 768; i++) pal[size_t(i)] = uint8_t(i * 7 % 64);

    // The writer's movies: palette, BRUN, then line deltas, and the ring frame.
    put("flc_320x200.flc", 0, write_movie(simple_movie(true, 3)));
    put("flc_160x120_xms.flc", 2, write_movie(simple_movie(true, 4, 160, 120, 0)));
    put("flc_64x40_frames.flc", 3, write_movie(simple_movie(true, 3, 64, 40)));
    put("flc_200x100_vesa.flc", 0x80 | 4, write_movie(simple_movie(true, 3, 200, 100)));
    put("fli_320x200.fli", 0, write_movie(simple_movie(false, 3)));
    put("fli_320x200_vesa.fli", 0x85, write_movie(simple_movie(false, 2)));

    // COPY, BLACK and 64-level palettes in an FLC.
    {
        int w = 64, h = 40;
        std::vector<uint8_t> a(size_t(w) * h), b(size_t(w) * h, 9);
        for (auto& v : a) v = uint8_t(rnd());
        put("flc_copy_black.flc", 1,
            with_frames(true, w, h,
                        {frame_record({chunk(11, palette_payload(pal, false)), chunk(16, raw(a))}),
                         frame_record({chunk(13, "")}), frame_record({chunk(12, lc_payload(std::vector<uint8_t>(a.size()), b, w, h))}),
                         frame_record({chunk(4, palette_payload(pal, true)), chunk(15, brun_payload(a, w, h))})}));
    }
    // COPY and BLACK in an FLI (its frames are always 320 x 200).
    {
        std::vector<uint8_t> a(64000), b(64000, 3);
        for (size_t i = 0; i < 3000; i++) a[i] = uint8_t(rnd());
        put("fli_black_lc.fli", 1,
            with_frames(false, 320, 200,
                        {frame_record({chunk(11, palette_payload(pal, false)), chunk(13, "")}),
                         frame_record({chunk(12, lc_payload(std::vector<uint8_t>(64000), a, 320, 200))}),
                         frame_record({chunk(15, brun_payload(b, 320, 200))})}));
        put("fli_copy.fli", 3, with_frames(false, 320, 200, {frame_record({chunk(16, raw(b))})}));
    }
    // A frame over 48 KB: the page window slides while it is decoded.
    {
        int w = 640, h = 480;
        std::vector<uint8_t> a(size_t(w) * h, 5);
        for (size_t i = 0; i < size_t(w) * 85; i++) a[i] = uint8_t(rnd());
        std::string big = with_frames(true, w, h, {frame_record({chunk(4, palette_payload(pal, true)), chunk(15, brun_payload(a, w, h))}),
                                                  frame_record({chunk(13, "")})});
        put("flc_big_frame_ems.flc", 0x80, big);
        put("flc_big_frame_dos.flc", 0x81, big);
    }
    // A line of over 16 KB of data (SS2 packets that copy nothing) running
    // past the end of the page window: it slides in mid-line.
    {
        std::vector<uint8_t> a(64000, 4);
        std::string ss2;
        put16(ss2, 2);
        for (int line = 0; line < 2; line++) {
            put16(ss2, 0x3FFF);
            ss2.append(2 * 0x3FFF, '\0');
        }
        std::string m = with_frames(true, 320, 200, {frame_record({chunk(4, palette_payload(pal, true)), chunk(15, brun_payload(a, 320, 200))}),
                                                     frame_record({chunk(7, ss2)})});
        put("flc_long_line_ems.flc", 0, m);
        put("flc_long_line_dos.flc", 1, m);
    }
#ifdef HAVE_RUX
    // RUX movies in each family of kinds: linear, planar, direct, timed.
    {
        std::vector<rux::Picture> frames(3);
        for (int k = 0; k < 3; k++) {
            frames[size_t(k)].pixels.assign(64000, uint8_t(10 + k));
            for (int y = 40 * k; y < 40 * k + 30; y++)
                for (int x = 0; x < 320; x++) frames[size_t(k)].pixels[size_t(y) * 320 + size_t(x)] = uint8_t(rnd());
            for (int i = 0; i < 768; i++) frames[size_t(k)].dac[size_t(i)] = uint8_t((i * (k + 3)) % 64);
        }
        const char* families[] = {"linear", "planar", "direct", "timed"};
        for (int f = 0; f < 4; f++) {
            rux::Options opt;
            if (!rux::parse_kinds(families[f], opt.kinds)) continue;
            rux::Bytes m = rux::EncodeMovie(frames, opt);
            put(std::string("rux_") + families[f] + ".rux", uint8_t(f), std::string(m.begin(), m.end()));
        }
        // Records the writer never makes: a pause, and whole planar pictures
        // (plain, and direct with a palette).
        auto rec = [](uint16_t time, uint16_t type, const std::string& data) {
            std::string r;
            put16(r, time);
            put16(r, type);
            put16(r, uint32_t(data.size()));
            return r + data;
        };
        std::string planes(64000, '\0');
        for (size_t i = 0; i < planes.size(); i++) planes[i] = char(i % 251);
        std::string pal(768, '\0');
        for (size_t i = 0; i < pal.size(); i++) pal[i] = char(i % 64);
        put("rux_pause_planar.rux", 0,
            rec(5, 3, "") + rec(10, 5, planes) + rec(15, 0x4005 | 0x8000, planes + pal) + rec(20, 3, ""));
    }
#endif
    return 0;
}
