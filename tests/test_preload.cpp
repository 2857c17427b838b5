// Movie preloading and frame fetch on small generated FLC movies: the three
// outcomes byte for byte, the page arithmetic of the layout, damaged files,
// and the user's back and quit while a movie loads.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/records.h"
#include "host/memdev.h"
#include "memory/memory_internal.h"
#include "test_support.h"

namespace {

// ---- a tiny FLC writer ----------------------------------------------------------

void put16(std::string& s, size_t at, uint16_t v) {
    s[at] = char(v);
    s[at + 1] = char(v >> 8);
}
void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) s[at + i] = char(v >> (8 * i));
}

struct Movie {
    std::string bytes;
    uint32_t header_size = 128;           // file offset of frame 1
    std::vector<uint32_t> offsets;        // file offset of every frame
    std::vector<uint32_t> sizes;          // including the ring frame
    uint32_t oframe2() const { return offsets.at(1); }
};

// Frames of the given sizes (the last one is the ring frame), their bodies
// filled with noise; a prefix record of `prefix` bytes when nonzero.
Movie make_flc(const std::vector<uint32_t>& sizes, uint32_t prefix = 0, unsigned seed = 1) {
    Movie m;
    m.sizes = sizes;
    m.bytes.assign(128, '\0');
    put16(m.bytes, 4, 0xAF12);
    put16(m.bytes, 6, uint16_t(sizes.size() - 1));
    put16(m.bytes, 8, 320);
    put16(m.bytes, 10, 200);
    put16(m.bytes, 12, 8);
    put32(m.bytes, 16, 70);
    if (prefix) {
        std::string p(prefix, '\x77');
        put32(p, 0, prefix);
        put16(p, 4, 0xF100);
        m.bytes += p;
    }
    m.header_size = 128 + prefix;
    std::mt19937 rng(seed);
    for (uint32_t sz : sizes) {
        m.offsets.push_back(uint32_t(m.bytes.size()));
        std::string f(sz, '\0');
        for (auto& c : f) c = char(rng());
        put32(f, 0, sz);
        put16(f, 4, 0xF1FA);
        put16(f, 6, 0);
        m.bytes += f;
    }
    put32(m.bytes, 0, uint32_t(m.bytes.size()));
    put32(m.bytes, 80, m.header_size);
    if (sizes.size() > 1) put32(m.bytes, 84, m.offsets[1]);
    return m;
}

// Frame sizes (ring frame included) whose total is exactly `length`.
std::vector<uint32_t> sizes_totalling(uint32_t length, uint32_t frame = 9000) {
    std::vector<uint32_t> s;
    while (length > frame + 16) {
        s.push_back(frame);
        length -= frame;
    }
    s.push_back(length);
    return s;
}


// A machine with memory set up and a movie file open.
struct Loader {
    vt::Fixture fx;
    vt::TempDir dir;
    int f = -1;
    explicit Loader(host::Config c) : fx(c) { EXPECT_EQ(Init_Memory(), 0); }
    ~Loader() {
        if (f >= 0) farclose(f);
    }
    void open(const Movie& m) { open_bytes(m.bytes); }
    void open_bytes(const std::string& bytes) {
        if (f >= 0) farclose(f);
        dir.write("movie.flc", bytes);
        f = faropen((dir / "movie.flc").c_str(), 0);
        ASSERT_GE(f, 0);
    }
    void open_path(const std::string& path) {
        if (f >= 0) farclose(f);
        f = faropen(path.c_str(), 0);
        ASSERT_GE(f, 0);
    }
    // Takes expanded memory away until `left` pages remain free.
    void leave_ems_pages(uint16_t left) {
        uint16_t free_pages = 0, total = 0, h = 0;
        fx.m->ems().get_unallocated(free_pages, total);
        if (free_pages > left) {
            ASSERT_EQ(fx.m->ems().allocate(free_pages - left, h), 0);
        }
    }
    uint16_t ems_free() {
        uint16_t free_pages = 0, total = 0;
        fx.m->ems().get_unallocated(free_pages, total);
        return free_pages;
    }
};

// n bytes of movie memory from addr, read through the page window.
std::string movie_memory(uint32_t addr, uint32_t n) {
    std::string out;
    while (n) {
        uint32_t piece = std::min<uint32_t>(n, 16384);
        vmBytePtr p = goto_EMS_address(addr);
        out.append(reinterpret_cast<const char*>(p), piece);
        addr += piece;
        n -= piece;
    }
    return out;
}

std::string file_frame(const Movie& m, size_t i) {
    std::string s = m.bytes.substr(m.offsets[i], m.sizes[i]);
    s.resize(m.sizes[i], '\0');   // a missing pad byte reads as 0
    return s;
}

// Plays the frames back as the FLC player fetches them: frames 1 to the ring
// frame, then frames 2 to `extra` + 1 of the next pass. Checks each one.
void walk_frames(Loader& L, const Movie& m, size_t extra = 2) {
    size_t n = m.sizes.size();
    uint32_t curpos = 0;
    size_t idx = 0;
    for (size_t shown = 0; shown < n + extra; shown++) {
        SCOPED_TRACE("frame record " + std::to_string(idx));
        if (single_frame) frame_offset = curpos;
        vmBytePtr p = goto_EMS_address(curpos);
        ASSERT_EQ(rd16(p + 4), 0xF1FA);
        ASSERT_EQ(movie_memory(curpos, m.sizes[idx]), file_frame(m, idx));
        curpos += m.sizes[idx];
        idx++;
        if (idx == n) {   // after the ring frame the movie goes on with frame 2
            idx = 1;
            if (!single_frame) {
                curpos = m.oframe2() - FLC_header_size;
            } else {
                curpos = m.oframe2();
                if (use_XMS_flag)
                    XMS_Play_Offset = m.oframe2() - FLC_header_size;
                else
                    ASSERT_EQ(farseek(L.f, long(m.oframe2()), 0), long(m.oframe2()));
            }
        }
        if (single_frame && shown + 1 < n + extra) {
            ASSERT_EQ(load_movie_frame(L.f), 0);
        }
    }
}

// ---- the header scan and the layout ---------------------------------------------

TEST(Preload, HeaderSizeWithAndWithoutPrefix) {
    for (uint32_t prefix : {0u, 200u}) {
        SCOPED_TRACE(prefix);
        Loader L(vt::memory_config(4096, 0, 400));
        Movie m = make_flc({3000, 70000, 1234, 3000}, prefix);
        L.open(m);
        ASSERT_EQ(load_EMS_pages(L.f), 0);
        EXPECT_EQ(FLC_header_size, 128 + prefix);
        EXPECT_EQ(single_frame, 0);
        EXPECT_EQ(movie_memory(0, uint32_t(m.bytes.size()) - m.header_size), m.bytes.substr(m.header_size));
    }
}

TEST(Preload, ReservesFourSparePages) {
    for (uint32_t length : {3 * 16384u, 3 * 16384u + 1, 16384u}) {
        SCOPED_TRACE(length);
        Loader L(vt::memory_config(4096, 0, 400));
        L.open(make_flc(sizes_totalling(length)));
        ASSERT_EQ(load_EMS_pages(L.f), 0);
        EXPECT_EQ(L.fx.m->ems().pages_of(uint16_t(EMS_handle)), (length + 16383) / 16384 + 4);
    }
}

TEST(Preload, BodiesAreReadInPiecesOf48K) {
    struct Case {
        uint32_t body;
        unsigned pieces;
    } cases[] = {{49152, 1}, {49153, 2}, {98304, 2}, {98305, 3}, {10, 1}};
    for (auto c : cases) {
        SCOPED_TRACE(c.body);
        Loader L(vt::memory_config(4096, 0, 400));
        Movie m = make_flc({16 + c.body, 16});
        L.open(m);
        unsigned before = preload_body_reads;
        ASSERT_EQ(load_EMS_pages(L.f), 0);
        EXPECT_EQ(preload_body_reads - before, c.pieces);   // the ring frame has no body
        walk_frames(L, m, 0);
    }
}

// A frame header as late as the last bytes of the window's first page, with a
// 48 KB body behind it: read from there, the body would run past the 64 KB
// page frame (into its guard), or end so late that the next frame header
// would. Every such placement loads byte for byte.
TEST(Preload, LateFrameHeadersStayInsideTheWindow) {
    for (uint32_t at = 0x3FE0; at <= 0x3FFF; at++) {
        SCOPED_TRACE(at);
        Loader L(vt::memory_config(4096, 0, 400));
        Movie m = make_flc({at, 16 + 0xC000, 16 + 0xC000 + 300, 70001, at});
        L.open(m);
        ASSERT_EQ(load_EMS_pages(L.f), 0);
        ASSERT_EQ(single_frame, 0);
        walk_frames(L, m, 1);
    }
}

TEST(Preload, ConventionalBlockHoldsTheMovieOnlyWithFourSparePages) {
    // 400 KB of far heap: 409600 - 20000 - 16 - 65536 bytes of movie memory,
    // 19 whole pages: 15 for the movie and the four spare ones.
    for (uint32_t length : {15 * 16384u, 15 * 16384u + 1}) {
        SCOPED_TRACE(length);
        Loader L(vt::memory_config(0, 0, 400));
        ASSERT_EQ(dos_memory_avail, 324048u);
        Movie m = make_flc(sizes_totalling(length));
        L.open(m);
        ASSERT_EQ(load_EMS_pages(L.f), 0);
        EXPECT_EQ(single_frame, length == 15 * 16384u ? 0 : 1);
        EXPECT_EQ(use_XMS_flag, 0);
        walk_frames(L, m);
    }
}

// ---- the three outcomes, byte for byte ---------------------------------------------

TEST(Preload, EveryOutcomeHoldsWhatTheFileHolds) {
    // Odd sizes, bodies beyond 48 KB and tiny frames; 300 KB in all.
    std::vector<uint32_t> sizes = {16, 70001, 49169, 5, 49168, 12345, 16, 65000, 3333, 33};
    sizes[3] = 300000;
    uint32_t sum = 0;
    for (auto s : sizes) sum += s;
    sizes[3] = 300000 - (sum - 300000);
    struct Case {
        const char* what;
        long ems_kb, xms_kb, dos_kb;
        uint16_t ems_left;   // pages of EMS left free before loading
        int single, xms;
    } cases[] = {
        {"whole, expanded memory", 4096, 0, 400, 0xFFFF, 0, 0},
        {"whole, conventional memory", 0, 4096, 560, 0xFFFF, 0, 0},
        {"whole in extended memory", 0, 4096, 200, 0xFFFF, 1, 1},
        {"from disk, conventional memory", 0, 0, 200, 0xFFFF, 1, 0},
        {"from disk, XMS too small", 0, 200, 200, 0xFFFF, 1, 0},
        {"from disk, expanded memory", 4096, 0, 400, 5, 1, 0},
    };
    Movie m = make_flc(sizes, 200, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Loader L(vt::memory_config(c.ems_kb, c.xms_kb, c.dos_kb));
        if (c.ems_left != 0xFFFF) L.leave_ems_pages(c.ems_left);
        L.open(m);
        ASSERT_EQ(load_EMS_pages(L.f), 0);
        EXPECT_EQ(single_frame, c.single);
        EXPECT_EQ(use_XMS_flag, c.xms);
        EXPECT_EQ(FLC_header_size, 328u);
        if (c.xms) {
            EXPECT_EQ(XMS_Play_Offset, m.sizes[0]);
        }
        // The file stands at the frame after the last one loaded.
        uint32_t next = c.single ? m.offsets[1] : uint32_t(m.bytes.size());
        EXPECT_EQ(farseek(L.f, 0, 1), long(next));
        walk_frames(L, m, 3);
    }
}

TEST(Preload, FrameWithoutItsPadByteAndWithoutRingFrame) {
    CORPUS_OR_FAIL(dir);
    std::string path = (dir / "flc" / "hopper.fli").string();
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bytes.size(), 16909u);
    std::string frame1 = bytes.substr(128) + '\0';
    struct Case {
        const char* what;
        long ems_kb, xms_kb, dos_kb;
        int single, xms;
    } cases[] = {
        {"whole, expanded memory", 4096, 0, 400, 0, 0},
        {"whole, conventional memory", 0, 0, 400, 0, 0},
        {"extended memory", 0, 4096, 175, 1, 1},
        {"from disk", 0, 0, 175, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Loader L(vt::memory_config(c.ems_kb, c.xms_kb, c.dos_kb));
        L.open_path(path);
        ASSERT_EQ(load_EMS_pages(L.f), 0);
        EXPECT_EQ(single_frame, c.single);
        EXPECT_EQ(use_XMS_flag, c.xms);
        EXPECT_EQ(movie_memory(0, 16782), frame1);
        if (!c.single) {
            // Where the ring frame would be there is no frame header at all.
            EXPECT_EQ(movie_memory(16782, 16), std::string(16, '\0'));
        }
    }
}

// ---- damaged files -------------------------------------------------------------------

TEST(Preload, DamagedFilesEndInAStatus) {
    Movie good = make_flc({3000, 60000, 2500, 3000});
    struct Damage {
        const char* what;
        std::string bytes;
        int whole, disk;   // status held whole / played from disk
    };
    auto with_size = [&](size_t frame, uint32_t v) {
        std::string b = good.bytes;
        put32(b, good.offsets[frame], v);
        return b;
    };
    std::string prefix_short = make_flc({3000, 3000}, 200).bytes;
    put32(prefix_short, 128, 3);
    std::string no_frames = good.bytes.substr(0, 128);
    std::string short_header_size = good.bytes;
    put32(short_header_size, 0, uint32_t(good.bytes.size()) - 100);
    std::string cut_header = good.bytes.substr(0, good.offsets[1] + 7);
    Damage cases[] = {
        {"frame size 0", with_size(1, 0), 25, 0},
        {"frame size 15", with_size(0, 15), 25, 25},
        {"negative frame size", with_size(0, 0x80000010u), 25, 25},
        {"frame beyond the file's length", with_size(1, 0x7FFFFFF0), 25, 0},
        {"ring frame 2 bytes longer than the file", with_size(3, 3002), 25, 0},
        {"frames longer than the header says", short_header_size, 25, 0},
        {"file cut inside a body", good.bytes.substr(0, good.offsets[1] + 100), 25, 0},
        {"file cut inside a frame header", cut_header, 25, 0},
        {"first frame cut", good.bytes.substr(0, 1000), 25, 25},
        {"no frames at all", no_frames, 25, 25},
        {"prefix shorter than its header", prefix_short, 25, 25},
    };
    struct Mode {
        const char* what;
        long ems_kb, xms_kb, dos_kb;
        bool disk;
    } modes[] = {
        {"expanded memory", 4096, 0, 400, false},
        {"conventional memory", 0, 0, 400, false},
        {"extended memory", 0, 4096, 175, false},
        {"from disk", 0, 0, 175, true},
    };
    for (const auto& mode : modes) {
        for (const auto& d : cases) {
            SCOPED_TRACE(std::string(mode.what) + ": " + d.what);
            Loader L(vt::memory_config(mode.ems_kb, mode.xms_kb, mode.dos_kb));
            uint16_t free_before = L.ems_free();
            L.open_bytes(d.bytes);
            int r = load_EMS_pages(L.f);
            int want = mode.disk ? d.disk : d.whole;
            if (mode.disk && want == 0) {
                // Frame 1 is sound; the damage shows when its turn comes.
                ASSERT_EQ(r, 0);
                int fetched = 0;
                for (int i = 0; i < 4 && (fetched = load_movie_frame(L.f)) == 0; i++) {}
                EXPECT_TRUE(fetched == 25 || fetched == 2) << fetched;
            } else {
                EXPECT_EQ(r, want);
            }
            if (r == 25) {
                EXPECT_EQ(L.ems_free(), free_before);   // released at once
            }
        }
    }
}

TEST(Preload, HeaderSizeBelowItsOwnLengthPlaysFromDisk) {
    for (int32_t size : {0, 100, -5}) {
        SCOPED_TRACE(size);
        Loader L(vt::memory_config(4096, 4096, 400));
        Movie m = make_flc({3000, 70000, 3000});
        put32(m.bytes, 0, uint32_t(size));
        L.open(m);
        ASSERT_EQ(load_EMS_pages(L.f), 0);
        EXPECT_EQ(single_frame, 1);
        walk_frames(L, m, 1);
    }
}

TEST(Preload, MalformedCorpusMoviesEndInAStatus) {
    CORPUS_OR_FAIL(dir);
    std::vector<std::string> files;
    for (auto& e : std::filesystem::directory_iterator(dir / "malformed" / "fli_oob")) files.push_back(e.path());
    files.push_back(dir / "malformed" / "fli_overflow.fli");
    files.push_back(dir / "flc" / "specular.flc");
    std::sort(files.begin(), files.end());
    for (long dos_kb : {400L, 175L}) {
        for (const auto& path : files) {
            SCOPED_TRACE(path);
            Loader L(vt::memory_config(0, dos_kb == 175 ? 4096 : 0, dos_kb));
            L.open_path(path);
            int r = load_EMS_pages(L.f);
            EXPECT_TRUE(r == 0 || r == 2 || r == 25) << r;
            for (int i = 0; r == 0 && single_frame && i < 5; i++) {
                r = load_movie_frame(L.f);
                EXPECT_TRUE(r == 0 || r == 2 || r == 25) << r;
            }
        }
    }
}

// ---- memory too small ------------------------------------------------------------

TEST(Preload, NotEvenOneFrameFits) {
    struct Case {
        const char* what;
        long ems_kb, xms_kb, dos_kb;
        uint16_t ems_left;
        const char* message;
    } cases[] = {
        {"expanded memory", 4096, 0, 400, 1, ".FLC file too large for available EMS memory.\n"},
        {"no expanded memory left", 4096, 0, 400, 0, ".FLC file too large for available EMS memory.\n"},
        {"conventional memory", 0, 0, 200, 0xFFFF, ".FLC file too large for available DOS memory.\n"},
        {"extended memory", 0, 4096, 200, 0xFFFF, ".FLC file too large for available DOS memory.\n"},
    };
    Movie m = make_flc({3000, 130000, 3000});
    Movie first_too_big = make_flc({130000, 3000, 3000});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Loader L(vt::memory_config(c.ems_kb, c.xms_kb, c.dos_kb));
        if (c.ems_left != 0xFFFF) L.leave_ems_pages(c.ems_left);
        L.open(c.ems_left == 1 ? first_too_big : m);
        int r = load_EMS_pages(L.f);
        if (r == 0) {
            ASSERT_EQ(single_frame, 1);
            r = load_movie_frame(L.f);
        }
        EXPECT_EQ(r, 2);
        std::string out = vt::stderr_of([&] { EXPECT_EQ(vt::exit_status_of([&] { Error(r, "movie.flc"); }), 2); });
        EXPECT_EQ(out, c.message);
    }
}

// ---- back and quit while loading ----------------------------------------------------------

TEST(Preload, BackAndQuitWhileLoading) {
    // 3000 small frames: polling after each moves the virtual clock on a
    // little, so a key pressed 4 ms in arrives in the middle of the load.
    std::vector<uint32_t> sizes(3000, 40);
    Movie m = make_flc(sizes);
    struct Case {
        const char* what;
        const char* key;
        long ems_kb, xms_kb, dos_kb;
        int status;
    } cases[] = {
        {"quit, expanded memory", "Esc", 4096, 0, 400, 28},
        {"back, expanded memory", "Left", 4096, 0, 400, 27},
        {"back with Backspace, conventional memory", "Backspace", 0, 0, 400, 27},
        {"quit, extended memory", "q", 0, 4096, 170, 28},
        {"back, extended memory", "Left", 0, 4096, 170, 27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vt::TempDir keys;
        keys.write("keys.txt", std::string("0.004 key ") + c.key + "\n");
        host::Config cfg = vt::memory_config(c.ems_kb, c.xms_kb, c.dos_kb);
        cfg.input_file = (keys / "keys.txt").string();
        Loader L(cfg);
        L.open(m);
        Pause = 3;
        Fadeout = 2;
        EXPECT_EQ(load_EMS_pages(L.f), c.status);
        long pos = farseek(L.f, 0, 1);
        EXPECT_GT(pos, 128 + 40 * 100);                    // well into the movie
        EXPECT_LT(pos, long(m.bytes.size()) - 40 * 100);   // and stopped early
        EXPECT_GE(L.fx.m->now(), 4000000);
        if (c.status == 27) {
            EXPECT_EQ(rewindFlag, 1);
            bool xms = c.xms_kb != 0;
            EXPECT_EQ(Pause, xms ? 0.0f : 3.0f);
            EXPECT_EQ(Fadeout, xms ? 0.0f : 2.0f);
        } else {
            EXPECT_EQ(abortFlag, 1);
        }
    }
}

TEST(Preload, ForwardIsIgnoredWhileLoading) {
    std::vector<uint32_t> sizes(3000, 40);
    Movie m = make_flc(sizes);
    vt::TempDir keys;
    keys.write("keys.txt", "0.004 key Right\n0.004 mouse right\n");
    host::Config cfg = vt::memory_config(4096, 0, 400);
    cfg.input_file = (keys / "keys.txt").string();
    Loader L(cfg);
    L.open(m);
    EXPECT_EQ(load_EMS_pages(L.f), 0);
    EXPECT_EQ(single_frame, 0);
    EXPECT_EQ(farseek(L.f, 0, 1), long(m.bytes.size()));
}

}  // namespace
