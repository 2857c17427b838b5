// Chunk decoders: palettes, window crossing, clipping, and malformed data
// that must end in the format's own error, never a read or write outside.
#include <cstring>
#include <fstream>
#include <random>

#include "anim/decode.h"
#include "host/vga.h"
#include "test_movies_writer.h"
#include "test_support.h"

namespace {

// A payload in a buffer of exactly its size, so a read past it is caught.
struct Payload {
    std::vector<uint8_t> b;
    explicit Payload(std::vector<uint8_t> v) : b(std::move(v)) {}
    ChunkReader reader() { return ChunkReader::flat(b.data(), uint32_t(b.size())); }
};

// The program in-process on a fresh machine: status of the run.
int run_program(std::vector<std::string> args, double time_limit = 120) {
    host::Config c = vt::Fixture::headless();
    c.time_limit = time_limit;
    vt::Fixture fx(c);
    std::vector<char*> av;
    std::string prog = "vimbrel";
    av.push_back(prog.data());
    for (auto& a : args) av.push_back(a.data());
    int st = vt::exit_status_of([&] { vimbrel_main(int(av.size()), av.data()); });
    return st == -1 ? 0 : st;
}

const uint8_t* vram() { return host::M().vga().vram(); }

}  // namespace

TEST(Palette, PacketsSkipAndStoreAndNeverPassEntry255) {
    vt::Fixture fx;
    uint8_t lut[768];
    memset(lut, 0x2A, sizeof lut);
    Payload p({2, 0, 2, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 1, 10, 11, 12});
    auto r = p.reader();
    ASSERT_EQ(DecodeFLC_Color(r, lut), 0);
    EXPECT_EQ(lut[6], 1);
    EXPECT_EQ(lut[14], 9);
    EXPECT_EQ(lut[15], 0x2A);  // entry 5 untouched
    EXPECT_EQ(lut[18], 10);
    EXPECT_EQ(lut[3], 0x2A);

    std::vector<uint8_t> all = {1, 0, 0, 0};
    for (int i = 0; i < 256; i++) all.insert(all.end(), {255, 4, 3});
    Payload q(all);
    auto r2 = q.reader();
    ASSERT_EQ(DecodeFLC_Color256(r2, lut), 0);
    EXPECT_EQ(lut[765], 63);
    EXPECT_EQ(lut[766], 1);
    EXPECT_EQ(lut[767], 0);

    Payload bad({1, 0, 250, 10, 1, 2, 3});
    auto r3 = bad.reader();
    EXPECT_NE(DecodeFLI_Color(r3, lut), 0);
    Payload shortp({1, 0, 0, 2, 1, 2, 3});
    auto r4 = shortp.reader();
    EXPECT_NE(DecodeFLI_Color(r4, lut), 0);
}

// 640 x 480 with 64 KB windows: movie line 102 starts at offset 65280; a run
// of 100 from column 200 writes 56 bytes at the end of window 0 and 44 at the
// start of window 1. With 4 KB granularity the next window is 16 pages on.
TEST(WindowCrossing, RunsAndWordRunsSplitAtTheWindowEnd) {
    for (int gran : {64, 4}) {
        SCOPED_TRACE(gran);
        host::Config c = vt::Fixture::headless();
        c.window_granularity_kb = gran;
        vt::Fixture fx(c);
        ScrOpen();
        VGASetMode(mode_640x480x8);
        ASSERT_EQ(driver_xres, 640);
        LoadFLCStr ctx{};
        place_movie(ctx, 640, 480);
        // An SS2 chunk: skip to line 102, one packet at column 248: a run of
        // 6 words AB, crossing the window end after 8 bytes.
        std::vector<uint8_t> ss2 = {1, 0};
        uint16_t skip = uint16_t(-102);
        ss2.insert(ss2.end(), {uint8_t(skip), uint8_t(skip >> 8), 1, 0, 248, uint8_t(-6), 0xA, 0xB});
        Payload p(ss2);
        auto r = p.reader();
        ASSERT_EQ(DecodeFLC_SS2(&ctx, r), DECODE_OK);
        const uint8_t* v = vram();
        uint32_t at = 102 * 640 + 248;
        EXPECT_EQ(at + 8, 65536u);
        std::vector<uint8_t> got(v + at, v + at + 12);
        std::vector<uint8_t> want = {0xA, 0xB, 0xA, 0xB, 0xA, 0xB, 0xA, 0xB, 0xA, 0xB, 0xA, 0xB};
        EXPECT_EQ(got, want);
        EXPECT_EQ(v[at - 1], 0);
        EXPECT_EQ(v[at + 12], 0);
        // A whole-width COPY of a 640 x 480 movie lands linearly, window
        // after window.
        std::vector<uint8_t> copy(640 * 480);
        for (size_t i = 0; i < copy.size(); i++) copy[i] = uint8_t(i * 7 + i / 640);
        Payload cp(copy);
        auto r2 = cp.reader();
        ASSERT_EQ(DecodeFLC_Copy(&ctx, r2), DECODE_OK);
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), vram()));
    }
}

// An 800-pixel-wide movie on a 640 screen shows columns 80..719; a 320 x 200
// movie on 640 x 480 sits at column 160, line 140.
TEST(Clipping, WideMoviesShowTheirMiddleNarrowOnesAreCentred) {
    vt::Fixture fx;
    ScrOpen();
    VGASetMode(mode_640x480x8);
    LoadFLCStr wide{};
    place_movie(wide, 800, 2);
    EXPECT_EQ(wide.skip_x, 80);
    // Line 0: run of 50 (col 0..49, off screen), run of 100 at 50 (screen
    // 0..69), 550 more pixels to column 700, then a 30-pixel literal at 700
    // (screen 620..639; its last 10 bytes passed over), then 70 to the end.
    std::vector<uint8_t> brun;
    for (int line = 0; line < 2; line++) {
        brun.insert(brun.end(), {0, 50, 1, 100, 2});
        for (int k = 0; k < 5; k++) brun.insert(brun.end(), {110, 3});
        std::vector<uint8_t> lit(30);
        for (int i = 0; i < 30; i++) lit[i] = uint8_t(100 + i);
        brun.push_back(uint8_t(-30));
        brun.insert(brun.end(), lit.begin(), lit.end());
        brun.insert(brun.end(), {70, 4});
    }
    Payload p(brun);
    auto r = p.reader();
    ASSERT_EQ(DecodeFLC_Brun(&wide, r), DECODE_OK);
    const uint8_t* v = vram();
    uint32_t row = uint32_t(wide.movie_y_offset) * 640;
    EXPECT_EQ(v[row + 0], 2);
    EXPECT_EQ(v[row + 69], 2);
    EXPECT_EQ(v[row + 70], 3);
    EXPECT_EQ(v[row + 619], 3);
    EXPECT_EQ(v[row + 620], 100);
    EXPECT_EQ(v[row + 639], 119);
    EXPECT_EQ(v[row - 1], 0);  // nothing before the movie
    EXPECT_EQ(v[row + 640 + 639], 119);  // line 1 is drawn the same way
    EXPECT_EQ(v[row + 2 * 640], 0);

    LoadFLCStr small{};
    place_movie(small, 320, 200);
    EXPECT_EQ(-small.movie_x_start, 160);
    EXPECT_EQ(small.movie_y_offset, 140);
}

// Data that breaks its own counts is refused, and nothing is read or written
// outside the chunk and the movie's area.
TEST(Malformed, DecodersRefuseOverrunsAndTruncation) {
    vt::Fixture fx;
    ScrOpen();
    VGASetMode(mode_640x480x8);
    LoadFLCStr ctx{};
    place_movie(ctx, 320, 200);
    struct C {
        const char* name;
        std::vector<uint8_t> data;
        int (*dec)(LoadFLCStrP, ChunkReader&);
    } cases[] = {
        {"BRUN run past the line", {0, 127, 1, 127, 1, 100, 1}, DecodeFLC_Brun},
        {"BRUN truncated", {0, uint8_t(-100), 1, 2}, DecodeFLC_Brun},
        {"LC lines past the movie", {190, 0, 20, 0, 0}, DecodeFLC_LC},
        {"LC literal past the line", {0, 0, 1, 0, 1, 250, 100}, DecodeFLC_LC},
        {"SS2 line past the movie", {1, 0, 0x38, 0xFF, 0, 0}, DecodeFLC_SS2},
        {"SS2 word run past the line", {1, 0, 1, 0, 255, uint8_t(-100), 1, 1}, DecodeFLC_SS2},
        {"SS2 truncated opcode", {1, 0, 1}, DecodeFLC_SS2},
        {"COPY too short", {1, 2, 3}, DecodeFLC_Copy},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Payload p(c.data);
        auto r = p.reader();
        EXPECT_EQ(c.dec(&ctx, r), DECODE_BAD);
    }
    // FLI: the picture ends at 64000 bytes.
    VGASetMode(0x13);
    std::vector<uint8_t> fli_lc = {199, 0, 1, 0, 1, 255, 127};
    fli_lc.resize(fli_lc.size() + 127, 5);
    Payload p(fli_lc);
    auto r = p.reader();
    EXPECT_NE(DecodeFLI_LC(r), 0);
}

// Lines decoded in one loop while plenty of the chunk is left: a run that
// reaches the picture's last 16 bytes, or passes the line, leaves the loop
// midway and is drawn (or refused) exactly as the checked path does, with
// what came before it kept. The chunks carry padding so the loop is taken.
TEST(Malformed, RunsThatLeaveTheLineLoopMidway) {
    vt::Fixture fx;
    ScrOpen();
    VGASetMode(0x13);
    // FLI, lines 198 and 199; positions run on across the line end. Line
    // 198: literals at 63615 and 63873, then a fill at 63930..63989, which
    // ends within the last 16 bytes (or passes 64000); line 199: a literal
    // over part of it.
    for (bool past : {false, true}) {
        SCOPED_TRACE(past);
        uint8_t* v = host::M().vga().window();
        memset(v, 0, 64000);
        uint8_t fill = past ? 75 : 60;
        std::vector<uint8_t> lc = {198, 0, 2, 0, 3, 255, 3, 1, 2, 3, 255, 1, 4, 56, uint8_t(-int(fill)), 9, 1, 0, 2, 7, 8};
        lc.resize(lc.size() + 500, 0);
        Payload p(lc);
        auto r = p.reader();
        int st = DecodeFLI_LC(r);
        EXPECT_EQ(v[63615], 1);
        EXPECT_EQ(v[63617], 3);
        EXPECT_EQ(v[63618], 0);
        EXPECT_EQ(v[63873], 4);
        EXPECT_EQ(v[63874], 0);
        if (past) {
            EXPECT_NE(st, 0);
            EXPECT_EQ(v[63930], 0);
            EXPECT_EQ(v[63680], 0);
            continue;
        }
        ASSERT_EQ(st, 0);
        EXPECT_EQ(v[63929], 0);
        EXPECT_EQ(v[63930], 9);
        EXPECT_EQ(v[63989], 9);
        EXPECT_EQ(v[63990], 0);
        EXPECT_EQ(v[63680], 7);
        EXPECT_EQ(v[63681], 8);
    }

    // SS2, a 320 x 200 movie at 160,140 of 640 x 480: line 0 a literal;
    // line 1 a literal, then a fill past the line's end (the bytes after
    // it, read as words of a line, would draw at column 10 and end well).
    VGASetMode(mode_640x480x8);
    LoadFLCStr ctx{};
    place_movie(ctx, 320, 200);
    std::vector<uint8_t> ss2 = {2, 0, 1, 0, 4, 2, 1, 2, 3, 4, 2, 0, 0, 1, 5, 6, 255, uint8_t(-100), 1, 0, 10, 1, 0xAA, 0xBB};
    ss2.resize(ss2.size() + 800, 0);
    Payload p(ss2);
    auto r = p.reader();
    EXPECT_EQ(DecodeFLC_SS2(&ctx, r), DECODE_BAD);
    const uint8_t* v = vram();
    uint32_t row = 140 * 640 + 160;
    EXPECT_EQ(std::vector<uint8_t>(v + row + 3, v + row + 9), (std::vector<uint8_t>{0, 1, 2, 3, 4, 0}));
    row += 640;
    EXPECT_EQ(std::vector<uint8_t>(v + row, v + row + 3), (std::vector<uint8_t>{5, 6, 0}));
    EXPECT_EQ(v[row + 10], 0);
    EXPECT_EQ(v[row + 257], 0);
    EXPECT_EQ(v[row + 319], 0);
}

// Every malformed corpus file ends in its format's status; so does every
// mutation of a small movie (bytes changed, the file cut short).
TEST(Malformed, CorpusAndMutatedFilesEndInTheirStatus) {
    CORPUS_OR_FAIL(corpus);
    vt::TempDir d;
    vt::ChDir cd(d.path);
    auto status_ok = [](int st, bool flc) {
        return flc ? (st == 0 || st == 23 || st == 24 || st == 25 || st == 2)
                   : (st == 0 || st == 20 || st == 21 || st == 22);
    };
    std::vector<vt::fs::path> files = {corpus / "malformed" / "fli_overflow.fli"};
    for (auto& e : vt::fs::directory_iterator(corpus / "malformed" / "fli_oob"))
        if (e.path().extension() == ".fli") files.push_back(e.path());
    for (auto& f : files) {
        SCOPED_TRACE(f.filename().string());
        std::ifstream in(f, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), {});
        // Named .fli: FLC data is played as FLC, ending as it does under an
        // FLC name; anything else needs a 320 x 200 FLI header. FLI data
        // with its header mended to 320 x 200 reaches the FLI decoders.
        d.write("m.fli", data);
        int as_fli = run_program({"m.fli", "L1"});
        if (data.size() >= 6 && uint8_t(data[4]) == 0x12 && uint8_t(data[5]) == 0xAF) {
            d.write("m.flc", data);
            int st = run_program({"m.flc", "L1"});
            EXPECT_TRUE(status_ok(st, true)) << st;
            EXPECT_EQ(as_fli, st);
        } else {
            EXPECT_EQ(as_fli, 21);
        }
        if (data.size() >= 12 && !(uint8_t(data[4]) == 0x12 && uint8_t(data[5]) == 0xAF)) {
            std::string m = data;
            m[8] = char(320 & 0xFF), m[9] = char(320 >> 8), m[10] = char(200), m[11] = 0;
            d.write("m.fli", m);
            int st = run_program({"m.fli", "L1"});
            EXPECT_TRUE(status_ok(st, false)) << st;
        }
    }
    // Mutations of generated movies, with a fixed seed.
    std::mt19937 rng(1234);
    for (bool flc : {false, true}) {
        auto spec = vt::simple_movie(flc, 4, flc ? 200 : 320, flc ? 150 : 200, 1);
        std::string good = vt::write_movie(spec);
        for (int k = 0; k < 60; k++) {
            std::string m = good;
            if (k % 4 == 3) {
                m.resize(128 + rng() % (m.size() - 128));
            } else {
                int n = 1 + int(rng() % 6);
                for (int j = 0; j < n; j++) m[128 + rng() % (m.size() - 128)] = char(rng());
            }
            const char* name = flc ? "x.flc" : "x.fli";
            d.write(name, m);
            int st = run_program({name, "L2"});
            EXPECT_TRUE(status_ok(st, flc)) << (flc ? "FLC" : "FLI") << " mutation " << k << ": " << st;
        }
    }
}

// Delta chunks of random packets (runs of every length, skips, repeated
// words) against what the packets say, also cut short at random: every
// packet wholly in the data is drawn, nothing after, and a cut chunk is
// refused. The lines are drawn straight from the data while whole packets
// lie before its end and through the checked reads after that, in windows
// that hold the line and across a window end, on the screen's last lines
// (where nothing past the screen may be touched, not even to store back
// what it held) and for a movie narrower than the screen.
TEST(DeltaChunks, EveryPacketInTheDataIsDrawnAndNothingElse) {
    enum Kind { kSs2, kLc, kFliLc };
    struct Mode {
        bool vesa;
        int w, h;    // the screen
        int mw, mh;  // the movie
    };
    std::mt19937 rng(77);
    for (Kind kind : {kSs2, kLc, kFliLc}) {
        for (Mode md : {Mode{false, 320, 200, 320, 200}, Mode{true, 640, 480, 640, 480},
                        Mode{false, 320, 200, 160, 120}}) {
            if (kind == kFliLc && md.mw != 320) continue;
            for (int round = 0; round < 40; round++) {
                SCOPED_TRACE(testing::Message() << "kind " << kind << " screen " << md.w << " movie " << md.mw << " round " << round);
                vt::Fixture fx(vt::Fixture::headless());
                ScrOpen();
                VGASetMode(md.vesa ? mode_640x480x8 : 0x13);
                ASSERT_EQ(driver_xres, md.w);
                LoadFLCStr ctx{};
                place_movie(ctx, uint16_t(md.mw), uint16_t(md.mh));
                const uint32_t pixels = uint32_t(driver_xres * driver_yres);
                // Where the movie's pixel (x, y) is on the screen.
                auto at_screen = [&](int y, int x) {
                    if (kind == kFliLc) return uint32_t(y * 320 + x);
                    return uint32_t((y - ctx.movie_y_start + ctx.movie_y_offset) * int(pagewidth) +
                                    std::max(0, -int(ctx.movie_x_start)) + x);
                };
                // Mode 13h is its window; a VESA mode's memory is seen whole.
                const uint8_t* mem = md.vesa ? vram() : host::M().vga().window();
                std::vector<uint8_t> screen(mem, mem + pixels);
                // The chunk, and for each packet the byte that completes it
                // and what it draws.
                struct Draw {
                    size_t end;
                    uint32_t at;
                    std::vector<uint8_t> px;
                };
                std::vector<uint8_t> data;
                std::vector<Draw> draws;
                auto put16 = [&](uint32_t v) { data.insert(data.end(), {uint8_t(v), uint8_t(v >> 8)}); };
                // Lines near window 0's end (640 x 480: line 102 crosses it),
                // or the movie's last ones.
                int first = round % 4 >= 2 ? md.mh - 6 : md.w == 640 ? 100 : int(rng() % (md.mh - 50));
                int lines = 6;
                if (kind == kSs2) {
                    put16(uint32_t(lines));
                } else if (kind == kLc) {
                    put16(uint32_t(first));
                    put16(uint32_t(lines));
                } else {
                    put16(uint32_t(first));
                    put16(uint32_t(lines));
                }
                for (int l = 0; l < lines; l++) {
                    int y = first + l;
                    if (kind == kSs2 && l == 0 && first > 0) put16(uint32_t(-first) & 0xFFFF);
                    size_t count_at = data.size();
                    if (kind == kSs2) {
                        put16(0);
                    } else {
                        data.push_back(0);
                    }
                    int x = 0, packets = 0;
                    while (packets < 255) {
                        int skip = int(rng() % (rng() % 4 ? 6 : 200));
                        bool words = kind == kSs2;
                        int unit = words ? 2 : 1;
                        int most = std::min(127, (md.mw - x - skip) / unit);
                        if (most < 1) break;
                        int count = 1 + int(rng() % std::min(most, rng() % 3 ? 12 : 127));
                        bool fill = rng() % 3 == 0;
                        x += skip;
                        data.push_back(uint8_t(skip));
                        data.push_back(uint8_t(fill ? -count : count));
                        uint32_t n = uint32_t(count * unit);
                        Draw d{0, at_screen(y, x), std::vector<uint8_t>(n)};
                        if (fill) {
                            uint8_t a = uint8_t(rng()), b = words ? uint8_t(rng()) : a;
                            data.push_back(a);
                            if (words) data.push_back(b);
                            for (uint32_t i = 0; i < n; i++) d.px[i] = i % 2 ? b : a;
                        } else {
                            for (uint32_t i = 0; i < n; i++) data.push_back(d.px[i] = uint8_t(rng()));
                        }
                        d.end = data.size();
                        draws.push_back(std::move(d));
                        x += int(n);
                        packets++;
                    }
                    if (kind == kSs2) {
                        data[count_at] = uint8_t(packets);
                        data[count_at + 1] = 0;
                    } else {
                        data[count_at] = uint8_t(packets);
                    }
                }
                size_t cut = round % 2 ? 4 + rng() % (data.size() - 4) : data.size();
                for (auto& d : draws) {
                    ASSERT_LE(d.at + d.px.size(), pixels);
                    if (d.end <= cut) std::copy(d.px.begin(), d.px.end(), screen.begin() + d.at);
                }
                Payload p(std::vector<uint8_t>(data.begin(), data.begin() + long(cut)));
                auto r = p.reader();
                int st = kind == kSs2 ? DecodeFLC_SS2(&ctx, r) : kind == kLc ? DecodeFLC_LC(&ctx, r) : DecodeFLI_LC(r);
                EXPECT_EQ(st != 0, cut < data.size());
                auto diff = std::mismatch(screen.begin(), screen.end(), mem);
                ASSERT_EQ(diff.first, screen.end()) << "first wrong pixel at " << (diff.first - screen.begin());
            }
        }
    }
}
