// The planar two-page layout, the four RUX decoders at the edges of their
// streams, the frame loader's refusals and the writer's time fields, in-process
// on a fresh machine.
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "anim/rux.h"
#include "ruxenc/ruxenc.h"
#include "host/vga.h"
#include "test_rux_support.h"

namespace {

host::Vga& vga() { return host::M().vga(); }

void reg(uint16_t port, uint8_t idx, uint8_t v) {
    host::M().outp(port, idx);
    host::M().outp(uint16_t(port + 1), v);
}

// Mode 13h, then the planar layout with page 0 shown.
struct Planar : testing::Test {
    vt::Fixture fx;
    void SetUp() override {
        ScrOpen();
        VGASetMode(0x13);
        SetMode4();
    }
    // Pixel (x, y) of the page at plane offset `page`.
    std::vector<uint8_t> page_picture(uint16_t page) {
        const uint8_t* pl[4];
        for (int p = 0; p < 4; p++) pl[p] = vga().plane(p);
        std::vector<uint8_t> out(64000);
        for (int y = 0; y < 200; y++)
            for (int x = 0; x < 320; x++) out[y * 320 + x] = pl[x & 3][page + y * 80 + (x >> 2)];
        return out;
    }
    void fill_page(uint16_t page, const std::function<uint8_t(int plane, int k)>& f) {
        for (int p = 0; p < 4; p++) {
            reg(0x3C4, 2, uint8_t(1 << p));
            for (int k = 0; k < 16000; k++) video_window()[page + k] = f(p, k);
        }
    }
};

std::vector<uint8_t> test_picture(int seed) {
    std::vector<uint8_t> v(64000);
    for (int i = 0; i < 64000; i++) v[i] = uint8_t((i * 7 + i / 320 * 3 + seed * 31) & 0xFF);
    return v;
}

}  // namespace

// ---- the planar layout ---------------------------------------------------------

TEST(PlanarLayout, SetMode4ShowsABlackPage0AndPage1KeepsItsLeftovers) {
    vt::Fixture fx;
    ScrOpen();
    VGASetMode(0x13);
    auto old = test_picture(1);
    memcpy(video_window(), old.data(), 64000);
    showtime = 12345;
    SetMode4();
    EXPECT_EQ(curMode, 0x99);
    EXPECT_EQ(showtime, 0u);
    EXPECT_EQ(vga().crtc_start(), 0);
    for (int p = 0; p < 4; p++) {
        const uint8_t* pl = vga().plane(p);
        for (int k = 0; k < 16000; k++) ASSERT_EQ(pl[k], 0) << p << " " << k;
        // The mode 13h bytes from 16000 on stay in the planes (chain-4 kept
        // byte a in plane a & 3 at offset a & ~3).
        for (int a = 16000; a < 32000; a += 4) ASSERT_EQ(pl[a], old[a + p]) << a;
    }
    // Without a palette of the movie the standard one is loaded.
    EXPECT_EQ(memcmp(vga().dac(), stdlut, 768), 0);
}

TEST(PlanarLayout, AfterABlackMode13hScreenBothPagesAreBlack) {
    vt::Fixture fx;
    ScrOpen();
    VGASetMode(0x13);
    SetMode4();
    auto a = test_picture(7);
    Transition(a.data(), nullptr, 1);  // page 1 drawn and shown
    Transition(a.data(), nullptr, 1);  // page 0 too
    // The next movie: mode 13h again, black, then the planar layout.
    VGASetMode(0x13);
    SetMode4();
    for (int p = 0; p < 4; p++)
        for (int k = 0; k < 65536; k++) ASSERT_EQ(vga().plane(p)[k], 0) << p << " " << k;
}

TEST_F(Planar, TransitionFillsTheHiddenPageAndTheNextOneTheOther) {
    auto a = test_picture(2), b = test_picture(3);
    Transition(a.data(), nullptr, 1);
    // Linear byte 5 (column 5 of line 0) is byte 1 of page 1 in plane 1;
    // linear byte 323 (column 3 of line 1) is byte 80 in plane 3.
    EXPECT_EQ(vga().plane(1)[16000 + 1], a[5]);
    EXPECT_EQ(vga().plane(3)[16000 + 80], a[323]);
    EXPECT_EQ(vga().crtc_start(), 16000);
    EXPECT_EQ(vga().shown_start(), 16000);  // the flip was waited for
    EXPECT_EQ(page_picture(16000), a);
    // A planar image goes to page 0.
    rux::Bytes pb = rux::to_planar(b.data());
    Transition(pb.data(), nullptr, 0);
    EXPECT_EQ(vga().shown_start(), 0);
    EXPECT_EQ(page_picture(0), b);
    EXPECT_EQ(page_picture(16000), a);
}

TEST_F(Planar, TransitionLoadsOrFadesInThePaletteOrLeavesIt) {
    uint8_t lut[768];
    for (int i = 0; i < 768; i++) lut[i] = uint8_t(i % 64);
    auto a = test_picture(4);
    optlut = 1;
    Transition(a.data(), lut, 1);
    EXPECT_EQ(memcmp(vga().dac(), lut, 768), 0);
    optlut = 0;
    Transition(a.data(), lut, 1);
    EXPECT_EQ(memcmp(vga().dac(), lut, 768), 0);  // left alone
    fadein = 1;
    Fadein = 0.1f;
    Transition(a.data(), lut, 1);
    EXPECT_EQ(memcmp(vga().dac(), stdlut, 768), 0);  // faded in to the standard palette
}

TEST_F(Planar, SnapshotBracketShowsTheLinearPictureAndRestoresEverything) {
    auto a = test_picture(5), b = test_picture(6);
    Transition(a.data(), nullptr, 1);
    Transition(b.data(), nullptr, 1);  // page 0 shown: b; page 1: a
    std::vector<uint8_t> planes[4];
    for (int p = 0; p < 4; p++) planes[p].assign(vga().plane(p), vga().plane(p) + 65536);
    std::vector<uint8_t> b1(65536), b2(64000);
    saverec rec{};
    rec.buf1 = b1.data();
    rec.buf2 = b2.data();
    RemapPlane1(&rec);
    EXPECT_EQ(curMode, 0x13);
    EXPECT_EQ(std::vector<uint8_t>(video_window(), video_window() + 64000), b);
    RemapPlane4(&rec);
    EXPECT_EQ(curMode, 0x99);
    EXPECT_EQ(vga().crtc_start(), 0);
    for (int p = 0; p < 4; p++)
        EXPECT_TRUE(std::equal(planes[p].begin(), planes[p].end(), vga().plane(p))) << "plane " << p;
    // In the linear layout the bracket changes nothing.
    VGASetMode(0x13);
    memcpy(video_window(), a.data(), 64000);
    RemapPlane1(&rec);
    EXPECT_EQ(buf_start, NO_PLANAR);
    RemapPlane4(&rec);
    EXPECT_EQ(curMode, 0x13);
    EXPECT_EQ(std::vector<uint8_t>(video_window(), video_window() + 64000), a);
}

// ---- the streams at their edges --------------------------------------------------

namespace {

struct Stream {
    std::vector<uint8_t> b;
    Stream& w(uint16_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
        return *this;
    }
    Stream& words(uint32_t n, const std::function<uint16_t(uint32_t)>& f) {
        for (uint32_t i = 0; i < n; i++) w(f(i));
        return *this;
    }
    Stream& c(std::initializer_list<int> bytes) {
        for (int v : bytes) b.push_back(uint8_t(v));
        return *this;
    }
    Stream& n(uint32_t count, uint8_t v) {
        b.insert(b.end(), count, v);
        return *this;
    }
};
uint16_t word_of(const std::vector<uint8_t>& d, uint32_t i) { return uint16_t(d[2 * i] | (d[2 * i + 1] << 8)); }

struct LinearCase {
    const char* name;
    bool delta;
    Stream s;
    bool ok;
    std::function<void(const std::vector<uint8_t>&)> check;  // output; words start as their index
};

}  // namespace

TEST(RuxStreams, LinearRunsLiteralsAndSkipsAtTheirEdges) {
    auto all = [](uint16_t v) {
        return [v](const std::vector<uint8_t>& d) {
            for (uint32_t i = 0; i < 32000; i++) ASSERT_EQ(word_of(d, i), v) << i;
        };
    };
    auto unchanged = [](const std::vector<uint8_t>& d) {
        for (uint32_t i = 0; i < 32000; i++) ASSERT_EQ(word_of(d, i), uint16_t(i)) << i;
    };
    std::vector<LinearCase> cases = {
        {"RLL run of 32000 words", false, Stream().w(0xFCFF).w(0x1234), true, all(0x1234)},
        {"RLL run of 32768 words overruns", false, Stream().w(0xFFFF).w(0x1234), false, {}},
        {"RLL literal of 32000 words", false, Stream().w(0x7CFF).words(32000, [](uint32_t i) { return uint16_t(~i); }),
         true,
         [](const std::vector<uint8_t>& d) {
             for (uint32_t i = 0; i < 32000; i++) ASSERT_EQ(word_of(d, i), uint16_t(~i));
         }},
        {"RLL literal of 32768 words overruns", false,
         Stream().w(0x7FFF).words(32768, [](uint32_t) { return 0; }), false, {}},
        {"RLL 8000h writes once, 0000h copies one word", false,
         Stream().w(0x8000).w(0xBEEF).w(0x0000).w(0xCAFE).w(0x8000 | 31997).w(0x0101), true,
         [](const std::vector<uint8_t>& d) {
             EXPECT_EQ(word_of(d, 0), 0xBEEF);
             EXPECT_EQ(word_of(d, 1), 0xCAFE);
             EXPECT_EQ(word_of(d, 2), 0x0101);
             EXPECT_EQ(word_of(d, 31999), 0x0101);
         }},
        {"RLL stream ends before the picture", false, Stream().w(0x8000).w(1), false, {}},
        {"RLL value word missing", false, Stream().w(0xFCFF), false, {}},
        // The zero run takes 5555h with it; read as a control it would be a
        // literal far past the picture.
        {"Delta zero run and zero literal, skips of 16383 and 15617", true,
         Stream().w(0x8000).w(0x5555).w(0x0000).w(0xFFFF).w(0xC000 | 15617), true, unchanged},
        {"Delta run of 16383 then a literal to the end", true,
         Stream().w(0xBFFF).w(0x7777).w(15617).words(15617, [](uint32_t i) { return uint16_t(i + 1); }), true,
         [](const std::vector<uint8_t>& d) {
             EXPECT_EQ(word_of(d, 0), 0x7777);
             EXPECT_EQ(word_of(d, 16382), 0x7777);
             EXPECT_EQ(word_of(d, 16383), 1);
             EXPECT_EQ(word_of(d, 31999), 15617);
         }},
        {"Delta literal of 32767 overruns", true, Stream().w(0x7FFF).words(32767, [](uint32_t) { return 0; }), false,
         {}},
        {"Delta run past the end", true, Stream().w(0xC000 | 15999).w(0xC000 | 15999).w(0x8003).w(1), false, {}},
        {"Delta skip past the end ends the picture", true, Stream().w(0xFFFF).w(0xFFFF), true, unchanged},
        {"Delta stream ends before the picture", true, Stream().w(0xC000 | 100), false, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> d(64000);
        for (uint32_t i = 0; i < 32000; i++) d[2 * i] = uint8_t(i), d[2 * i + 1] = uint8_t(i >> 8);
        std::vector<uint8_t> s = c.s.b;  // exactly its size: a read past it is caught
        ChunkReader r = ChunkReader::flat(s.data(), uint32_t(s.size()));
        int rc = c.delta ? DecodeDelta(r, d.data()) : DecodeRLL(r, d.data());
        EXPECT_EQ(rc == 0, c.ok);
        if (c.ok && c.check) c.check(d);
    }
}

namespace {

struct PlanarCase {
    const char* name;
    bool delta;
    Stream s;
    bool ok;
    // Plane p, byte k of the hidden page after decoding; before, it held
    // (k + p) & 0xFF.
    std::function<uint8_t(int p, int k)> want;
};

// One plane's stream repeated for all four planes.
Stream four(const Stream& plane) {
    Stream s;
    for (int i = 0; i < 4; i++) s.b.insert(s.b.end(), plane.b.begin(), plane.b.end());
    return s;
}

}  // namespace

TEST_F(Planar, PlanarRunsLiteralsAndSkipsAtTheirEdges) {
    auto before = [](int p, int k) { return uint8_t((k + p) & 0xFF); };
    // 00h takes its value byte, 7Fh repeats 127, 80h copies 128, FFh copies 1;
    // then runs to exactly 16000.
    Stream rll;
    rll.c({0x00, 0x44, 0x7F, 0x55, 0x80});
    for (int i = 0; i < 128; i++) rll.c({i});
    rll.c({0xFF, 0x99});
    for (int i = 0; i < 123; i++) rll.c({0x7F, 0x66});
    rll.c({123, 0x66});
    // 00h skips 1, 3Fh 64, 40h 64, 7Fh 4096; 80h runs 1, BFh 64; C0h copies
    // 1, FFh 64; then skips to exactly 16000.
    Stream d4;
    d4.c({0x00, 0x3F, 0x40, 0x7F, 0x80, 0x11, 0xBF, 0x22, 0xC0, 0x33, 0xFF}).n(64, 0x44);
    d4.c({0x7F, 0x7F, 0x40 | 52, 60});
    std::vector<PlanarCase> cases = {
        {"RLL4 every control byte", false, four(rll), true,
         [](int, int k) -> uint8_t {
             if (k < 127) return 0x55;
             if (k < 255) return uint8_t(k - 127);
             if (k == 255) return 0x99;
             return 0x66;
         }},
        {"RLL4 run past the plane", false, four(Stream().n(1, 0x7F).n(1, 1)).c({0x7F, 1}), false, {}},
        {"RLL4 stream ends inside a plane", false, Stream().c({0x7F, 1}), false, {}},
        {"Delta4 every control byte", true, four(d4), true,
         [&](int p, int k) -> uint8_t {
             if (k < 4225) return before(p, k);
             if (k == 4225) return 0x11;
             if (k < 4290) return 0x22;
             if (k == 4290) return 0x33;
             if (k < 4355) return 0x44;
             return before(p, k);
         }},
        {"Delta4 long skips past the end end the plane", true, four(Stream().n(4, 0x7F)), true, before},
        {"Delta4 run past the plane", true, four(Stream().n(3, 0x7F).c({0x40 | 56, 0x20, 0xBF, 1})), false, {}},
        {"Delta4 literal past the data", true, Stream().c({0xFF, 1, 2}), false, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fill_page(16000, before);
        std::vector<uint8_t> s = c.s.b;
        ChunkReader r = ChunkReader::flat(s.data(), uint32_t(s.size()));
        int rc = c.delta ? DecodeDelta4(r) : DecodeRLL4(r);
        EXPECT_EQ(rc == 0, c.ok);
        // Shown only when whole.
        EXPECT_EQ(vga().crtc_start(), c.ok ? 16000 : 0);
        if (!c.ok) continue;
        for (int p = 0; p < 4; p++) {
            const uint8_t* pl = vga().plane(p);
            for (int k = 0; k < 16000; k++) ASSERT_EQ(pl[16000 + k], c.want(p, k)) << p << " " << k;
        }
        // Page 0 is left as SetMode4 cleared it.
        for (int p = 0; p < 4; p++) ASSERT_EQ(vga().plane(p)[15999], 0);
    }
}

namespace {

// A plane's stream of mostly short operations, as movies have them, that ends
// exactly at 16000 (delta streams may also end by skipping past it). Sparse
// delta streams skip much of the plane in long skips; dense ones are frames
// that change much of the picture in small pieces. A tail stream has its
// short operations only in the last few hundred bytes of the plane, where
// the decoder's fast loops hand over to exact operations.
std::vector<uint8_t> random_plane_stream(bool delta, bool sparse, std::mt19937& rng, bool tail = false) {
    std::vector<uint8_t> out;
    auto draw = [&](uint32_t below) { return uint32_t(rng() % below); };
    auto pick = [&](uint32_t most) {  // half 1 to 16, else up to `most`, often `most`
        return draw(2) ? 1 + draw(16) : draw(4) ? 1 + draw(most) : most;
    };
    uint32_t pos = 0;
    for (uint32_t to = tail ? 15700 + draw(200) : 0; pos < to;) {
        uint32_t n = std::min(to - pos, 64u);
        if (delta)
            out.push_back(uint8_t(n - 1));
        else
            out.insert(out.end(), {uint8_t(n), uint8_t(rng())});
        pos += n;
    }
    while (pos < 16000) {
        uint32_t left = 16000 - pos, kind = draw(4);
        if (left <= (delta ? 64u : 128u) && draw(2)) {  // a literal up to the plane's end
            out.push_back(delta ? uint8_t(0xC0 | (left - 1)) : uint8_t(-int(left)));
            for (uint32_t i = 0; i < left; i++) out.push_back(uint8_t(rng()));
            break;
        }
        if (delta) {
            uint32_t n = std::min(pick(64), left);
            if (draw(sparse ? 4 : 32) == 0) {  // a long skip, maybe past the end
                uint32_t k = sparse ? 1 + draw(64) : 1 + draw(3);
                out.push_back(uint8_t(0x40 | (k - 1)));
                pos += k * 64;
            } else if (kind < 2) {  // a short skip, maybe past the end
                out.push_back(uint8_t(pick(64) - 1));
                pos += out.back() + 1u;
            } else if (kind == 2) {
                out.insert(out.end(), {uint8_t(0x80 | (n - 1)), uint8_t(rng())});
                pos += n;
            } else {
                out.push_back(uint8_t(0xC0 | (n - 1)));
                for (uint32_t i = 0; i < n; i++) out.push_back(uint8_t(rng()));
                pos += n;
            }
        } else if (kind < 2) {
            uint32_t n = std::min(pick(127), left);
            if (draw(16) == 0) n = 0;
            out.insert(out.end(), {uint8_t(n), uint8_t(rng())});
            pos += n;
        } else {
            uint32_t n = std::min(pick(128), left);
            out.push_back(uint8_t(-int(n)));
            for (uint32_t i = 0; i < n; i++) out.push_back(uint8_t(rng()));
            pos += n;
        }
    }
    return out;
}

// One plane's stream applied to its page byte by byte; the end of the stream.
size_t reference_plane(bool delta, const std::vector<uint8_t>& s, size_t i, uint8_t* page) {
    uint32_t pos = 0;
    while (pos < 16000) {
        uint8_t c = s[i++];
        if (!delta) {
            int8_t sc = int8_t(c);
            if (sc >= 0) {
                for (int k = 0; k < sc; k++) page[pos++] = s[i];
                i++;
            } else {
                for (int k = 0; k < -sc; k++) page[pos++] = s[i++];
            }
            continue;
        }
        uint32_t n = (c & 0x3Fu) + 1;
        switch (c >> 6) {
        case 0: pos += n; break;
        case 1: pos += 64 * n; break;
        case 2:
            for (uint32_t k = 0; k < n; k++) page[pos++] = s[i];
            i++;
            break;
        default:
            for (uint32_t k = 0; k < n; k++) page[pos++] = s[i++];
        }
    }
    return i;
}

}  // namespace

TEST_F(Planar, PlanarStreamsOfManyShortOperationsMatchASimpleDecoding) {
    std::mt19937 rng(23);  // 32-bit draws
    for (int round = 0; round < 24; round++) {
        bool delta = round % 2;
        SCOPED_TRACE(round);
        std::vector<uint8_t> s;
        for (int p = 0; p < 4; p++) {
            auto one = random_plane_stream(delta, round % 4 == 1, rng, round >= 16);
            s.insert(s.end(), one.begin(), one.end());
        }
        // Every byte of the planes known, the shown page and past both pages
        // included: nothing but the hidden page may change.
        std::vector<uint8_t> want[4];
        for (int p = 0; p < 4; p++) {
            reg(0x3C4, 2, uint8_t(1 << p));
            for (int k = 0; k < 65536; k++) video_window()[k] = uint8_t(rng());
            want[p].assign(video_window(), video_window() + 65536);
        }
        uint16_t hidden = uint16_t(16000 - vga().crtc_start());
        size_t at = 0;
        for (int p = 0; p < 4; p++) at = reference_plane(delta, s, at, want[p].data() + hidden);
        ASSERT_EQ(at, s.size());
        ChunkReader r = ChunkReader::flat(s.data(), uint32_t(s.size()));
        ASSERT_EQ(delta ? DecodeDelta4(r) : DecodeRLL4(r), 0);
        EXPECT_EQ(vga().crtc_start(), hidden);
        for (int p = 0; p < 4; p++)
            for (int k = 0; k < 65536; k++) ASSERT_EQ(vga().plane(p)[k], want[p][k]) << p << " " << k;
    }
}

// The writer folds short skips and runs into literals where that saves the
// player operations: whatever it folds, each plane's stream must give back
// exactly its own 16000 bytes, the bytes at the planes' ends included.
TEST(RuxWriterStreams, PlanarStreamsGiveBackEveryPlaneExactly) {
    std::mt19937 rng(5);
    std::vector<uint8_t> ref(64000);
    for (auto& b : ref) b = uint8_t(rng());
    auto changed = [&](std::function<void(std::vector<uint8_t>&)> change) {
        std::vector<uint8_t> img = ref;
        change(img);
        return img;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> img;
    } cases[] = {
        {"unchanged", ref},
        {"noise", changed([&](auto& v) { for (auto& b : v) b = uint8_t(rng()); })},
        // Changed bytes between gaps of 1 to 6 unchanged ones, and at the
        // first and last bytes of every plane, with long unchanged stretches.
        {"scattered", changed([&](auto& v) {
             for (uint32_t p = 0; p < 4; p++) {
                 uint32_t at = p * 16000;
                 for (uint32_t i : {0u, 1u, 3u, 15993u, 15996u, 15999u}) v[at + i] ^= 0x55;
                 for (uint32_t i = 100 + 37 * p; i < (p == 2 ? 4000u : 15990u); i += 1 + rng() % 6) v[at + i] ^= 1;
             }
         })},
        // Runs of 1 to 140 equal bytes, some across the planes' ends.
        {"runs", changed([&](auto& v) {
             for (uint32_t i = 0; i < 64000;) {
                 uint32_t n = std::min<uint32_t>(1 + rng() % 140, 64000 - i);
                 std::fill_n(v.begin() + i, n, uint8_t(rng() % 4 ? rng() : v[i]));
                 i += n;
             }
         })},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool delta : {false, true}) {
            auto s = delta ? rux::EncodeDelta4(ref.data(), c.img.data()) : rux::EncodeRLL4(c.img.data());
            std::vector<uint8_t> page = delta ? ref : std::vector<uint8_t>(64000);
            size_t at = 0;
            for (int p = 0; p < 4; p++) at = reference_plane(delta, s, at, page.data() + 16000 * p);
            EXPECT_EQ(at, s.size()) << delta;
            EXPECT_TRUE(page == c.img) << delta;
        }
    }
}

namespace {

// The planar coding by the plain search: from the end, at every byte, every
// operation that can start there (literals, runs, skips, block skips; each
// from the shortest); the first of the least cost is kept.
std::vector<uint8_t> plain_planar(const uint8_t* ref, const uint8_t* planes, uint64_t op, uint64_t step,
                                  uint64_t byte, uint64_t& total) {
    const bool delta = ref != nullptr;
    const uint32_t max_lit = delta ? 64 : 128, max_run = delta ? 64 : 127;
    std::vector<uint8_t> out;
    total = 0;
    for (int p = 0; p < 4; p++) {
        const uint8_t* s = planes + 16000 * p;
        const uint8_t* a = delta ? ref + 16000 * p : nullptr;
        std::vector<uint64_t> best(16001, 0);
        std::vector<std::pair<int, uint32_t>> pick(16000);
        uint32_t run = 0, same = 0;
        for (uint32_t i = 16000; i-- > 0;) {
            run = i + 1 < 16000 && s[i + 1] == s[i] ? run + 1 : 1;
            same = a && a[i] == s[i] ? same + 1 : 0;
            uint64_t c = UINT64_MAX;
            auto offer = [&](int kind, uint32_t n, uint64_t v) {
                if (v < c) c = v, pick[i] = {kind, n};
            };
            for (uint32_t n = 1; n <= std::min(max_lit, 16000 - i); n++)
                offer(0, n, op + byte + step * ((n + 15) / 16) + byte * n + best[i + n]);
            if (run > 1)
                for (uint32_t n = 1; n <= std::min({max_run, run, 16000 - i}); n++)
                    offer(1, n, op + 2 * byte + step * ((n + 15) / 16) + best[i + n]);
            for (uint32_t n = 1; n <= std::min(64u, same); n++) offer(2, n, op + step + byte + best[i + n]);
            uint32_t longest = std::min(64u, same / 64);
            for (uint32_t k : {1u, 2u, longest - 1, longest})
                if (k >= 1 && k <= longest) offer(3, k, op + step + byte + best[i + 64 * k]);
            best[i] = c;
        }
        total += best[0];
        for (uint32_t i = 0; i < 16000;) {
            auto [kind, n] = pick[i];
            switch (kind) {
            case 0:
                out.push_back(delta ? uint8_t(0xC0 | (n - 1)) : uint8_t(256 - n));
                out.insert(out.end(), s + i, s + i + n);
                i += n;
                break;
            case 1:
                out.push_back(delta ? uint8_t(0x80 | (n - 1)) : uint8_t(n));
                out.push_back(s[i]);
                i += n;
                break;
            case 2:
                out.push_back(uint8_t(n - 1));
                i += n;
                break;
            default:
                out.push_back(uint8_t(0x40 | (n - 1)));
                i += 64 * n;
            }
        }
    }
    return out;
}

}  // namespace

// The writer's search takes short cuts (unchanged stretches costed from their
// ends, whole classes of lengths at once): it must still find the plain
// search's stream, byte for byte, whatever the operations cost.
TEST(RuxWriterStreams, PlanarCodingIsTheFirstCheapestOfThePlainSearch) {
    std::mt19937 rng(11);
    std::vector<uint8_t> ref(64000);
    for (auto& b : ref) b = uint8_t(rng() % 3 ? 7 : rng() % 4);  // long runs, some breaks
    // Changed bytes leaving unchanged stretches of about 1, 64 and 4096 bytes
    // and their multiples, a byte short or over; plane 3 all but unchanged,
    // plane 2 with runs carried across the stretches' ends.
    std::vector<uint8_t> stretches = ref;
    uint32_t at = 0;
    for (uint32_t gap : {0u, 1u, 2u, 63u, 64u, 65u, 127u, 128u, 129u, 191u, 4095u, 4096u, 4097u, 4159u, 4160u,
                         4161u, 4223u, 5000u}) {
        at += gap;
        if (at >= 16000) break;
        stretches[at++] ^= 0x10;
    }
    for (uint32_t k = 0; k < 8; k++) stretches[16000 + k * 1990 + rng() % 64] ^= 1;
    for (uint32_t k = 32000; k < 48000; k += 500 + rng() % 300)
        std::fill_n(stretches.begin() + k, 40, uint8_t(7));
    stretches[63999] ^= 1;
    std::vector<uint8_t> noise(64000);
    for (auto& b : noise) b = uint8_t(rng() % 4 ? rng() : 7);
    struct Weights {
        uint32_t op, step, byte;
    } player{48, 8, 2}, bytes{0, 0, 1}, costly_op{100, 1, 3}, costly_step{1, 20, 1}, free_bytes{10, 4, 0};
    struct Case {
        const char* name;
        const std::vector<uint8_t>* img;
        bool delta;
        Weights w;
    } cases[] = {
        {"stretches", &stretches, true, player},      {"stretches", &stretches, true, bytes},
        {"stretches", &stretches, true, costly_op},   {"stretches", &stretches, true, free_bytes},
        {"stretches", &stretches, false, player},     {"noise", &noise, true, player},
        {"noise", &noise, false, costly_step},        {"noise", &noise, false, bytes},
        {"unchanged", &ref, true, player},            {"unchanged", &ref, true, costly_step},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.delta ? " delta " : " run-length ") + std::to_string(c.w.op) + "," +
                     std::to_string(c.w.step) + "," + std::to_string(c.w.byte));
        const uint8_t* r = c.delta ? ref.data() : nullptr;
        uint64_t want_cost = 0, cost = 0;
        std::vector<uint8_t> want = plain_planar(r, c.img->data(), c.w.op, c.w.step, c.w.byte, want_cost);
        EXPECT_TRUE(rux::EncodePlanar(r, c.img->data(), c.w.op, c.w.step, c.w.byte, &cost) == want);
        EXPECT_EQ(cost, want_cost);
    }
}

// A run-length frame is not worked out where it could not cost the player
// less than the delta frame: the kind chosen is still the cheaper one (delta
// on equal costs), or the plain planes where the stream is longer.
TEST(RuxWriterStreams, TheCheaperPlanarKindIsChosen) {
    std::mt19937 rng(17);
    std::vector<uint8_t> first(64000);
    for (uint32_t i = 0; i < 64000;) {
        uint32_t n = std::min<uint32_t>(1 + rng() % 12, 64000 - i);
        std::fill_n(first.begin() + i, n, uint8_t(rng() % 16));
        i += n;
    }
    int deltas = 0, runs = 0;
    // More and more lines drawn anew: the delta frame grows dearer past the
    // run-length one.
    for (uint32_t lines = 0; lines <= 200; lines += 8) {
        SCOPED_TRACE(lines);
        std::vector<uint8_t> next = first;
        for (uint32_t i = 0; i < 320 * lines; i++) next[i] = uint8_t(rng() % 3 ? next[i] ^ 1 : rng() % 16);
        rux::Picture a, b;
        a.pixels = first;
        b.pixels = next;
        rux::Options o;
        o.palette = false;
        std::vector<uint16_t> chosen;
        rux::EncodeMovie({a, a, b}, o, &chosen);  // the third frame finds the first on its page
        uint64_t delta_cost = 0, run_cost = 0;
        auto pa = rux::to_planar(first.data()), pb = rux::to_planar(next.data());
        auto delta = rux::EncodeDelta4(pa.data(), pb.data(), &delta_cost);
        auto run = rux::EncodeRLL4(pb.data(), &run_cost);
        uint16_t want = run_cost < delta_cost ? 6 : 4;
        if ((want == 6 ? run : delta).size() > 64000) want = 5;
        ASSERT_EQ(chosen.size(), 3u);
        EXPECT_EQ(chosen[2], want) << delta_cost << " " << run_cost;
        (want == 4 ? deltas : runs)++;
    }
    EXPECT_GT(deltas, 0);
    EXPECT_GT(runs, 0);
}

// ---- the frame loader ---------------------------------------------------------

namespace {

struct Loaded {
    uint16_t result;
    std::vector<uint8_t> buf;
};

// LoadRUX on a record in a buffer of exactly its size.
uint16_t load(const std::string& record, std::vector<uint8_t>& linear) {
    std::vector<uint8_t> b(record.begin(), record.end());
    saverec rec{};
    rec.buf1 = b.data();
    rec.buf2 = linear.data();
    LoadRUX(&rec);
    return rec.result;
}

}  // namespace

TEST(RuxLoader, RefusedKindsAndMalformedRecordsChangeNothing) {
    vt::Fixture fx;
    ScrOpen();
    VGASetMode(0x13);
    std::vector<uint8_t> linear(64000);
    std::string image(64000, '\x07');
    std::string pal(768, '\x3F');
    struct C {
        const char* name;
        std::string rec;
    } cases[] = {
        {"kind 4003h", vt::rux_record(0, 0x4003, image)},
        {"kind 7", vt::rux_record(0, 7, image)},
        {"kind 4007h", vt::rux_record(0, 0x4007, image)},
        {"kind 0 short of a picture", vt::rux_record(0, 0, image.substr(0, 63999))},
        {"kind 5 short of a picture", vt::rux_record(0, 0x8005, image.substr(0, 100) + pal)},
        {"palette bit without a palette", vt::rux_record(0, 0x8006, std::string(700, '\x01'))},
        {"direct delta without a word", vt::rux_record(0, 0x4002, "")},
    };
    std::vector<uint8_t> dac(vga().dac(), vga().dac() + 768);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(c.rec, linear), 0);
        EXPECT_EQ(curMode, 0x13);
        EXPECT_EQ(std::vector<uint8_t>(vga().dac(), vga().dac() + 768), dac);
    }
    // Bits 8-13 are not part of the kind: 0105h is kind 5.
    EXPECT_EQ(load(vt::rux_record(0, 0x0105, image), linear), 1);
    EXPECT_EQ(curMode, 0x99);
}

TEST(RuxLoader, TheFirstPlanarFrameKeepsItsDueTime) {
    vt::Fixture fx;
    ScrOpen();
    VGASetMode(0x13);
    std::vector<uint8_t> linear(64000);
    ASSERT_EQ(load(vt::rux_record(500, 5, std::string(64000, '\x02')), linear), 1);
    // Due 500 ms after the planar set-up, which cleared the due time.
    uint32_t after = Get_Timer();
    EXPECT_GT(showtime, after + 480 * 1192);
    EXPECT_LE(showtime, after + 500 * 1192);
}

// The time the player turns each record's field into, but the last's: kinds
// 0-3 the next stamp less their own times 30, in 16 bits; the others their
// own field.
static std::vector<uint32_t> shown_ms(const rux::Bytes& m) {
    std::vector<uint32_t> heads, out;
    for (size_t at = 0; at + 6 <= m.size(); at += 6 + (m[at + 4] | m[at + 5] << 8)) heads.push_back(uint32_t(at));
    auto rd = [&](size_t at) { return uint16_t(m[at] | m[at + 1] << 8); };
    for (size_t i = 0; i + 1 < heads.size(); i++)
        out.push_back((rd(heads[i] + 2) & 0xFF) < 4 ? uint16_t((rd(heads[i + 1]) - rd(heads[i])) * 30)
                                                    : rd(heads[i]));
    return out;
}

TEST(RuxWriterTimes, EveryFrameButTheLastIsShownForAboutItsTime) {
    std::vector<rux::Picture> frames(3);
    for (size_t i = 0; i < frames.size(); i++) frames[i].pixels.assign(64000, uint8_t(i));
    for (const char* kinds : {"linear", "planar"})
        for (uint32_t ms : {1u, 70u, 65519u, 65520u, 65535u, 70000u}) {
            SCOPED_TRACE(std::string(kinds) + " " + std::to_string(ms));
            rux::Options opt;
            ASSERT_TRUE(rux::parse_kinds(kinds, opt.kinds));
            opt.frame_ms = ms;
            auto t = shown_ms(rux::EncodeMovie(frames, opt));
            ASSERT_EQ(t.size(), 2u);
            // A time field holds at most 65535 ms.
            for (uint32_t v : t) EXPECT_NEAR(double(v), double(std::min(ms, 65535u)), 29.0);
        }
}

// Each picture's own time: every frame starts within half a step of where
// the times before it put it, however many frames came before, in kinds of
// whole milliseconds, of 30 ms steps, and both mixed.
TEST(RuxWriterTimes, RoundingNeverAddsUpOverAMovie) {
    std::vector<rux::Picture> frames(60);
    std::vector<double> durations;
    for (size_t i = 0; i < frames.size(); i++) {
        frames[i].pixels.assign(64000, uint8_t(i));
        if (i % 7 == 3) frames[i].pixels[i * 100] = 1;   // a delta now and then
        durations.push_back(i % 10 == 9 ? 1142.857 : 3000.0 / 70);
    }
    struct Case {
        const char* kinds;
        double half_step;
    } cases[] = {{"planar", 0.5}, {"linear", 15}, {"direct", 15}, {"0,2,4,5", 15}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.kinds);
        rux::Options opt;
        ASSERT_TRUE(rux::parse_kinds(c.kinds, opt.kinds));
        opt.durations_ms = durations;
        std::vector<uint32_t> told;
        auto t = shown_ms(rux::EncodeMovie(frames, opt, nullptr, &told));
        ASSERT_EQ(t.size(), frames.size() - 1);
        double want = 0, got = 0;
        for (size_t i = 0; i < t.size(); i++) {
            EXPECT_EQ(told[i], t[i]) << "frame " << i + 1;
            want += durations[i];
            got += t[i];
            EXPECT_LE(std::abs(got - want), c.half_step + 1e-6) << "frame " << i + 2 << " starts at " << got;
        }
    }
}
