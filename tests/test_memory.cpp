// The memory drivers of the stand-in PC and the program's memory manager:
// the choice of memory mode, the page window and the extended-memory copies.
#include <algorithm>
#include <cstring>
#include <vector>

#include "host/dos.h"
#include "host/memdev.h"
#include "memory/memory_internal.h"
#include "test_support.h"

namespace {


// ---- the memory mode, chosen by main ---------------------------------------

struct SeenByPlayer {
    bool called;
    int dos_memory_flag;
    int xms_present;
    unsigned xms_size;
    uint32_t dos_memory_avail;
    uint16_t xms_free_kb;
    unsigned long heap_left;
    vmBytePtr tbuf, tbuf1, dos_memory;
};
SeenByPlayer seen;

int recording_player(char*, char*) {
    auto& m = host::M();
    uint16_t total = 0;
    seen.called = true;
    seen.dos_memory_flag = dos_memory_flag;
    seen.xms_present = XMS_Driver_Present;
    seen.xms_size = XMS_Size;
    seen.dos_memory_avail = dos_memory_avail;
    seen.xms_free_kb = m.xms().query_free(total);
    seen.heap_left = m.heap().coreleft();
    seen.tbuf = tbuf;
    seen.tbuf1 = tbuf1;
    seen.dos_memory = dos_memory;
    return 0;
}

// Runs main on one (empty) movie file with the recording player.
int run_main(vt::Fixture& fx, std::string* out = nullptr, unsigned long heap_taken = 0) {
    vt::TempDir dir;
    dir.write("m.flc", "");
    vt::ChDir cd(dir.path);
    players.flc = recording_player;
    seen = {};
    if (heap_taken) fx.m->heap().alloc(heap_taken);
    char a0[] = "vimbrel", a1[] = "m.flc";
    char* argv[] = {a0, a1, nullptr};
    int status = 0;
    std::string o = vt::stderr_of([&] {
        status = vt::exit_status_of([&] { vimbrel_main(2, argv); });
    });
    if (out) *out = o;
    return status;
}

TEST(MemoryMode, ChosenAtStartThroughMain) {
    struct Case {
        const char* what;
        long ems_kb, xms_kb;
        int conventional, xms;
    } cases[] = {
        {"no EMS, no XMS", 0, 0, 1, 0},
        {"EMS with 1 MB free against 400 KB", 1024, 4096, 0, 0},
        {"EMS with 256 KB free against 400 KB", 256, 4096, 1, 1},
        {"no EMS, XMS", 0, 2048, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vt::Fixture fx(vt::memory_config(c.ems_kb, c.xms_kb, 400));
        EXPECT_EQ(run_main(fx), -1);
        ASSERT_TRUE(seen.called);
        EXPECT_EQ(seen.dos_memory_flag, c.conventional);
        EXPECT_EQ(seen.xms_present, c.xms);
        ASSERT_NE(seen.tbuf, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(seen.tbuf) % 16, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(seen.tbuf1) % 16, 0u);
        if (c.conventional) {
            // One block: tbuf, then the movie area (which is tbuf1) 64 KB on.
            EXPECT_EQ(seen.dos_memory_avail, 400u * 1024 - 20000 - 16 - 65536);
            EXPECT_EQ(seen.tbuf1, seen.tbuf + 65536);
            EXPECT_EQ(seen.dos_memory, seen.tbuf1);
        } else {
            // Two separate 64 KB buffers from the far heap; the rest stays free.
            EXPECT_EQ(seen.dos_memory_avail, 400u * 1024 - 20000);
            EXPECT_EQ(seen.heap_left, 400ul * 1024 - 2 * 65552);
            EXPECT_EQ(dos_memory, nullptr);
        }
        if (c.xms) {
            EXPECT_EQ(seen.xms_size, unsigned(c.xms_kb));   // the largest block, all of it
            EXPECT_EQ(seen.xms_free_kb, 0);
        } else if (c.xms_kb) {
            EXPECT_EQ(seen.xms_free_kb, c.xms_kb);          // never touched
        }
        // The normal end gives the extended-memory block back.
        uint16_t total = 0;
        EXPECT_EQ(fx.m->xms().query_free(total), c.xms_kb);
    }
}

TEST(MemoryMode, TooLittleConventionalMemoryIsStatus1) {
    const std::string msg = "Requires at least 200K of DOS memory for operation.\n";
    // 167 KB less what is already taken leaves exactly this much far heap.
    struct Case {
        unsigned long heap_left;
        int status;
    } cases[] = {{169999, 1}, {170000, -1}, {20000, 1}, {100, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.heap_left);
        vt::Fixture fx(vt::memory_config(0, 0, 167));
        std::string out;
        int status = run_main(fx, &out, 167ul * 1024 - c.heap_left);
        EXPECT_EQ(status, c.status);
        if (c.status == 1) {
            EXPECT_EQ(out, msg);
            EXPECT_FALSE(seen.called);
        } else {
            EXPECT_TRUE(seen.called);
            EXPECT_EQ(seen.dos_memory_avail, 150000u - 16 - 65536);
        }
    }
}

TEST(MemoryMode, EmsManagerFailingIsStatus3) {
    for (int fn : {0x41, 0x42}) {
        SCOPED_TRACE(fn);
        host::Config c = vt::memory_config(1024, 1024, 400);
        c.ems_fail_41 = fn == 0x41;
        c.ems_fail_42 = fn == 0x42;
        vt::Fixture fx(c);
        std::string out;
        EXPECT_EQ(run_main(fx, &out), 3);
        EXPECT_EQ(out, "EMS manager failed to operate properly.  Reboot.\n");
        EXPECT_FALSE(seen.called);
    }
}

TEST(MemoryMode, RealBinaryRefusesASmallHeap) {
    vt::TempDir dir;
    dir.write("m.flc", "");
    auto r = vt::run_binary({"--headless", "--ems", "0", "--dos-memory", "166", "m.flc"}, dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Requires at least 200K of DOS memory for operation.\n");
    // Expanded memory smaller than the heap is passed over, not fatal.
    r = vt::run_binary({"--headless", "--ems", "16", "--xms", "0", "--dos-memory", "400", "m.flc"}, dir.path);
    EXPECT_NE(r.status, 1);
    EXPECT_NE(r.status, 3);
    EXPECT_EQ(r.err.find("DOS memory"), std::string::npos);
    EXPECT_EQ(r.err.find("EMS manager"), std::string::npos);
}

// ---- the EMS driver -----------------------------------------------------------

TEST(EmsDriver, FunctionsAndStatusCodes) {
    vt::Fixture fx(vt::memory_config(160, 0, 400));   // 10 pages
    auto& e = fx.m->ems();
    char name[8];
    e.device_name(name);
    EXPECT_EQ(std::string(name, 8), "EMMXXXX0");
    EXPECT_EQ(e.get_status(), 0);
    uint16_t seg = 0, free_pages = 0, total = 0, h = 0, h2 = 0;
    EXPECT_EQ(e.get_page_frame(seg), 0);
    EXPECT_EQ(seg, 0xD000);
    EXPECT_EQ(e.get_unallocated(free_pages, total), 0);
    EXPECT_EQ(free_pages, 10);
    EXPECT_EQ(total, 10);

    EXPECT_EQ(e.allocate(0, h), 0x89);
    EXPECT_EQ(e.allocate(11, h), 0x87);
    EXPECT_EQ(e.allocate(6, h), 0);
    EXPECT_NE(h, 0);
    EXPECT_EQ(e.allocate(5, h2), 0x88);
    EXPECT_EQ(e.allocate(4, h2), 0);
    EXPECT_NE(h2, h);
    e.get_unallocated(free_pages, total);
    EXPECT_EQ(free_pages, 0);

    EXPECT_EQ(e.map_page(0, 5, h), 0);
    EXPECT_EQ(e.map_page(0, 6, h), 0x8A);
    EXPECT_EQ(e.map_page(4, 0, h), 0x8B);
    EXPECT_EQ(e.map_page(0, 0, 77), 0x83);
    EXPECT_EQ(e.deallocate(77), 0x83);
    EXPECT_EQ(e.deallocate(h), 0);
    EXPECT_EQ(e.deallocate(h), 0x83);
    e.get_unallocated(free_pages, total);
    EXPECT_EQ(free_pages, 6);

    vt::Fixture none(vt::memory_config(0, 0, 400));
    none.m->ems().device_name(name);
    EXPECT_NE(std::string(name, 8), "EMMXXXX0");
}

TEST(EmsDriver, OneLogicalPageInTwoPhysicalPagesIsOneMemory) {
    vt::Fixture fx(vt::memory_config(1024, 0, 400));
    auto& e = fx.m->ems();
    uint16_t h = 0;
    ASSERT_EQ(e.allocate(4, h), 0);
    uint8_t* f = e.page_frame();
    ASSERT_EQ(e.map_page(0, 2, h), 0);
    ASSERT_EQ(e.map_page(3, 2, h), 0);
    f[100] = 0x5A;
    EXPECT_EQ(f[3 * 16384 + 100], 0x5A);
    f[3 * 16384 + 16383] = 0xA5;
    EXPECT_EQ(f[16383], 0xA5);
    // And the data stays with the logical page when it is shown elsewhere.
    ASSERT_EQ(e.map_page(0, 0, h), 0);
    ASSERT_EQ(e.map_page(1, 2, h), 0);
    EXPECT_EQ(f[16384 + 100], 0x5A);
    EXPECT_NE(f[100], 0x5A);
}

// Random mappings (single, in fours, unmapping, a page shown twice and
// undone again) with writes through the frame and file reads into it (read
// ahead or not), against a model of the logical pages: every mapped physical
// page always shows its logical page's latest bytes, wherever they were
// written, also after stretches with no writes through the frame.
TEST(EmsDriver, FrameAlwaysShowsTheLogicalPagesLatestBytes) {
    vt::Fixture fx(vt::memory_config(1024, 0, 400));
    vt::TempDir dir;
    std::string data(200000, 0);
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + (i >> 9));
    dir.write("f.rux", data);
    dir.write("f.dat", data);
    int err = 0;
    const int files[2] = {host::dos_open((dir / "f.rux").string().c_str(), 0, err),
                          host::dos_open((dir / "f.dat").string().c_str(), 0, err)};
    ASSERT_GE(files[0], 0);
    ASSERT_GE(files[1], 0);
    auto& e = fx.m->ems();
    constexpr uint32_t kPage = host::Ems::kPage;
    constexpr int kPages = 7;
    uint16_t h = 0;
    ASSERT_EQ(e.allocate(kPages, h), 0);
    std::vector<std::vector<uint8_t>> model(kPages, std::vector<uint8_t>(kPage, 0));
    int shows[4] = {-1, -1, -1, -1};
    uint8_t* f = e.page_frame();
    uint32_t seed = 12345;
    auto rnd = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int step = 0; step < 6000; step++) {
        bool quiet = step / 300 % 2 == 1;
        uint32_t what = rnd(10);
        if (what < 3) {
            uint8_t ph = uint8_t(rnd(4));
            uint16_t lg = rnd(8) == 0 ? 0xFFFF : uint16_t(rnd(kPages));
            ASSERT_EQ(e.map_page(ph, lg, h), 0);
            shows[ph] = lg == 0xFFFF ? -1 : lg;
        } else if (what < 5) {
            // The page window's move: four in a row, often one page on.
            uint16_t first = uint16_t(rnd(kPages - 3));
            const uint8_t phys[4] = {0, 1, 2, 3};
            const uint16_t lg[4] = {first, uint16_t(first + 1), uint16_t(first + 2), uint16_t(first + 3)};
            uint8_t st[4];
            e.map_pages(4, phys, lg, h, st);
            for (int i = 0; i < 4; i++) {
                ASSERT_EQ(st[i], 0);
                shows[i] = first + i;
            }
        } else if (what == 5) {
            // A file read into shown pages, maybe running on into the next.
            int ph = int(rnd(4));
            if (shows[ph] < 0) continue;
            uint32_t at = rnd(kPage), n = 1 + rnd(kPage - at);
            if (ph < 3 && shows[ph + 1] >= 0 && shows[ph + 1] != shows[ph] && rnd(2)) n += rnd(kPage);
            int fd = files[rnd(2)];
            long pos = long(rnd(uint32_t(data.size() - n)));
            ASSERT_EQ(host::dos_seek(fd, pos, 0, err), pos);
            ASSERT_EQ(host::dos_read(fd, f + ph * kPage + at, n, err), n);
            for (uint32_t k = 0; k < n; k++) {
                uint32_t a = ph * kPage + at + k;
                model[size_t(shows[a / kPage])][a % kPage] = uint8_t(data[size_t(pos) + k]);
            }
            // Shown twice: both views are one memory.
            for (int i = 0; i < 4; i++) {
                for (int j = 0; j < 4; j++) {
                    if (i != j && shows[i] >= 0 && shows[i] == shows[j]) {
                        ASSERT_EQ(memcmp(f + i * kPage, f + j * kPage, kPage), 0);
                    }
                }
            }
        } else if (!quiet) {
            int ph = int(rnd(4));
            if (shows[ph] < 0) continue;
            uint32_t at = rnd(kPage), n = 1 + rnd(what == 9 ? kPage - at : 8);
            for (uint32_t k = 0; k < n; k++) {
                uint8_t v = uint8_t(rnd(256));
                f[ph * kPage + at + k] = v;
                model[size_t(shows[ph])][at + k] = v;
            }
        }
        for (int ph = 0; ph < 4; ph++) {
            uint16_t hh = 0, lg = 0;
            ASSERT_EQ(e.mapping(ph, hh, lg), shows[ph] >= 0) << step;
            if (shows[ph] < 0) continue;
            ASSERT_EQ(lg, shows[ph]);
            ASSERT_EQ(memcmp(f + ph * kPage, model[size_t(lg)].data(), kPage), 0) << step << " phys " << ph;
        }
    }
    for (int fd : files) host::dos_close(fd, err);
}

// Pages come back zeroed whether the freed handle was small (its memory is
// kept and cleared when taken again) or big (handed back to the system), and
// whether its pages were last shown as copies or as shared mappings.
TEST(EmsDriver, FreedPagesReadAsZerosWhenTakenAgain) {
    struct Case {
        const char* name;
        uint16_t pages;
        bool shown_twice;
    };
    for (const Case& c : {Case{"small", 8, false}, Case{"small, shown twice", 8, true},
                          Case{"big", 300, false}, Case{"big, shown twice", 300, true}}) {
        SCOPED_TRACE(c.name);
        auto all_zero = [](const uint8_t* b, size_t n) { return std::all_of(b, b + n, [](uint8_t x) { return x == 0; }); };
        vt::Fixture fx(vt::memory_config(16 * 320, 0, 400));
        auto& e = fx.m->ems();
        uint16_t h = 0, keep = 0;
        ASSERT_EQ(e.allocate(1, keep), 0);   // a neighbour whose bytes must stay
        ASSERT_EQ(e.map_page(0, 0, keep), 0);
        memset(e.page_frame(), 0x5A, host::Ems::kPage);
        ASSERT_EQ(e.allocate(c.pages, h), 0);
        for (uint16_t p = 0; p < c.pages; p++) {
            ASSERT_EQ(e.map_page(uint8_t(1 + p % 3), p, h), 0);
            memset(e.page_frame() + (1 + p % 3) * host::Ems::kPage, 0xA0 + (p & 15), host::Ems::kPage);
        }
        if (c.shown_twice) {
            ASSERT_EQ(e.map_page(3, uint16_t(c.pages - 1), h), 0);
        }
        ASSERT_EQ(e.deallocate(h), 0);
        ASSERT_EQ(e.allocate(c.pages, h), 0);
        for (uint16_t p = 0; p < c.pages; p++) {
            ASSERT_EQ(e.map_page(uint8_t(1 + p % 3), p, h), 0);
            ASSERT_TRUE(all_zero(e.page_frame() + (1 + p % 3) * host::Ems::kPage, host::Ems::kPage)) << "page " << p;
        }
        ASSERT_EQ(e.map_page(1, 0xFFFF, h), 0);
        ASSERT_EQ(e.map_page(1, 0, keep), 0);
        EXPECT_EQ(e.page_frame()[host::Ems::kPage + 123], 0x5A);
    }
}

// Two pages each shown twice at once, written through either view; freeing
// one's handle leaves the other's bytes, and they follow it back to copies
// and into a double showing again.
TEST(EmsDriver, PagesShownTwiceKeepTheirBytesThroughFreesAndMoves) {
    vt::Fixture fx(vt::memory_config(1024, 0, 400));
    auto& e = fx.m->ems();
    constexpr uint32_t P = host::Ems::kPage;
    uint16_t keep = 0, h = 0;
    ASSERT_EQ(e.allocate(2, keep), 0);
    ASSERT_EQ(e.allocate(2, h), 0);
    const uint8_t phys[4] = {0, 1, 2, 3};
    uint8_t st[4];
    const uint16_t kk[2] = {0, 0}, hh[2] = {0, 0};
    e.map_pages(2, phys, kk, keep, st);
    e.map_pages(2, phys + 2, hh, h, st);
    uint8_t* f = e.page_frame();
    f[10] = 1;
    f[3 * P + 20] = 2;
    f[P + 30] = 3;
    EXPECT_EQ(f[P + 10], 1);
    EXPECT_EQ(f[2 * P + 20], 2);
    EXPECT_EQ(f[30], 3);
    ASSERT_EQ(e.deallocate(h), 0);
    uint16_t hd = 0, lg = 0;
    EXPECT_FALSE(e.mapping(2, hd, lg));
    EXPECT_FALSE(e.mapping(3, hd, lg));
    EXPECT_EQ(f[P + 10], 1);
    f[P + 40] = 4;
    ASSERT_EQ(e.map_page(1, 1, keep), 0);   // shown once: copies again
    EXPECT_EQ(f[10], 1);
    EXPECT_EQ(f[30], 3);
    EXPECT_EQ(f[40], 4);
    EXPECT_EQ(f[P + 10], 0);
    f[P + 5] = 7;
    ASSERT_EQ(e.map_page(2, 0, keep), 0);
    ASSERT_EQ(e.map_page(3, 1, keep), 0);   // both pages twice again
    EXPECT_EQ(f[2 * P + 40], 4);
    EXPECT_EQ(f[3 * P + 5], 7);
    ASSERT_EQ(e.map_page(0, 1, keep), 0);   // page 0 once, page 1 three times
    EXPECT_EQ(f[5], 7);
    EXPECT_EQ(f[2 * P + 30], 3);
    ASSERT_EQ(e.allocate(2, h), 0);          // the freed pages come back zeroed
    e.map_pages(2, phys + 2, hh, h, st);
    EXPECT_EQ(f[2 * P + 20], 0);
    EXPECT_EQ(f[3 * P + 20], 0);
    ASSERT_EQ(e.map_page(2, 0, keep), 0);
    EXPECT_EQ(f[2 * P + 10], 1);
}

TEST(EmsDriverDeathTest, StrayingOutsideTheMappedFrameFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto touch = [](int which) {
        vt::Fixture fx(vt::memory_config(1024, 0, 400));
        auto& e = fx.m->ems();
        uint16_t h = 0;
        e.allocate(8, h);
        for (int i = 0; i < 4; i++) e.map_page(uint8_t(i), uint16_t(i), h);
        volatile uint8_t* f = e.page_frame();
        if (which == 0) (void)f[65536];           // behind the frame
        if (which == 1) {
            e.map_page(2, 0xFFFF, h);             // unmapped physical page
            (void)f[2 * 16384 + 5];
        }
        if (which == 2) {
            e.map_page(1, 99, h);                 // a page the handle does not own
            (void)f[16384];
        }
        if (which == 3) {
            e.deallocate(h);                      // freed pages are gone
            (void)f[0];
        }
        if (which == 5) {
            e.map_page(3, 0, h);                  // page 0 shown twice, then
            e.map_page(2, 0xFFFF, h);             // an unmapped page beside it
            (void)f[2 * 16384 + 7];
        }
        if (which == 6) {
            e.map_page(3, 0, h);                  // and when it is shown once again
            e.map_page(3, 0xFFFF, h);
            (void)f[3 * 16384 + 7];
        }
        if (which == 7) {
            e.map_page(1, 0xFFFF, h);             // a write into an unmapped page
            f[16384 + 9] = 1;
        }
        if (which == 8) f[-1] = 1;                // a write before the frame
        if (which == 9) {
            uint8_t st[4];
            e.map_window(h, 0, st);               // the window seen in the pool:
            (void)f[5];                           // the frame shows nothing
        }
        if (which == 4) {
            volatile uint8_t* b = fx.m->heap().alloc(70001);
            (void)b[70001];                       // behind a far-heap block
        }
        fprintf(stderr, "survived\n");
        _exit(0);
    };
    for (int w = 0; w < 10; w++) EXPECT_DEATH(touch(w), "") << w;
}

// ---- the page window ----------------------------------------------------------

// Fills a handle's pages so that every byte tells its address.
uint8_t pattern(uint32_t a) { return uint8_t(a ^ (a >> 8) ^ (a >> 16) ^ 0x5C); }

struct EmsModeFixture : vt::Fixture {
    int handle = 0;
    EmsModeFixture() : vt::Fixture(vt::memory_config(1024, 0, 400)) {
        EXPECT_EQ(Init_Memory(), 0);
        EXPECT_EQ(dos_memory_flag, 0);
        handle = Malloc_EMS(12);
        EXPECT_NE(handle, 0);
        auto& e = m->ems();
        for (uint16_t p = 0; p < 12; p++) {
            e.map_page(0, p, uint16_t(handle));
            for (uint32_t i = 0; i < 16384; i++) e.page_frame()[i] = pattern(p * 16384 + i);
        }
    }
    uint16_t logical_in(int phys) {
        uint16_t h = 0, l = 0xFFFF;
        if (!m->ems().mapping(phys, h, l)) return 0xFFFF;
        return l;
    }
};

TEST(PageWindow, EmsPointerGivesAtLeast1024ContinuousBytes) {
    EmsModeFixture fx;
    auto& e = fx.m->ems();
    e.map_page(1, 9, uint16_t(fx.handle));
    // 1024 bytes left in the page: only page 0 is remapped.
    vmBytePtr p = EMS_Pointer(fx.handle, 15360);
    EXPECT_EQ(p, e.page_frame() + 15360);
    EXPECT_EQ(fx.logical_in(0), 0);
    EXPECT_EQ(fx.logical_in(1), 9);
    for (uint32_t i = 0; i < 1024; i++) ASSERT_EQ(p[i], pattern(15360 + i)) << i;
    // One byte left: the next logical page follows in physical page 1.
    for (uint32_t pos : {16383u, 5 * 16384u + 16000u}) {
        p = EMS_Pointer(fx.handle, pos);
        EXPECT_EQ(p, e.page_frame() + pos % 16384);
        EXPECT_EQ(fx.logical_in(0), pos / 16384);
        EXPECT_EQ(fx.logical_in(1), pos / 16384 + 1);
        for (uint32_t i = 0; i < 1024; i++) ASSERT_EQ(p[i], pattern(pos + i)) << i;
    }
}

TEST(PageWindow, PositioningAndSliding) {
    EmsModeFixture fx;
    EMS_handle = unsigned(fx.handle);
    // The window may be shown where its pages lie, not in the frame: what
    // counts is its start and the bytes seen from there.
    vmBytePtr p = goto_EMS_address(49152 + 100);
    EXPECT_EQ(p, ems_window_start() + 100);
    EXPECT_EQ(current_page, 3u);
    for (int i = 0; i < 4; i++) EXPECT_EQ(fx.logical_in(i), 3 + i);
    for (uint32_t i = 0; i < 65536 - 100; i++) ASSERT_EQ(p[i], pattern(49152 + 100 + i)) << i;

    // The frame offset counts addresses from the held frame.
    frame_offset = 1000000;
    p = goto_EMS_address(1000000 + 16384 * 2 + 7);
    EXPECT_EQ(p, ems_window_start() + 7);
    EXPECT_EQ(current_page, 2u);
    EXPECT_EQ(*p, pattern(16384 * 2 + 7));
    frame_offset = 0;

    // A byte C000h into the window is, after a slide, that much less from
    // the new start, wherever the window is seen.
    vmBytePtr start = initial_EMS_pages();
    EXPECT_EQ(start, ems_window_start());
    uint32_t off = 0xC000 + 300;
    uint8_t expect = start[off];
    vmBytePtr moved = next_EMS_page();
    EXPECT_EQ(moved, ems_window_start());
    EXPECT_EQ(current_page, 3u);
    EXPECT_EQ(moved[off - 0xC000], expect);
    vmBytePtr later = advance_EMS_pages(2);
    EXPECT_EQ(current_page, 5u);
    EXPECT_EQ(later[0], pattern(5 * 16384));
}

// Bytes written through the window in the pool and through the frame are
// one memory: each sees the other's, and a handle whose pages do not lie
// side by side is shown in the frame.
TEST(PageWindow, WindowInThePoolAndTheFrameAgree) {
    EmsModeFixture fx;
    auto& e = fx.m->ems();
    EMS_handle = unsigned(fx.handle);
    vmBytePtr w = goto_EMS_address(16384 * 4);
    EXPECT_NE(w, e.page_frame());   // twelve fresh pages lie in a row
    w[5] = 0xA1;
    w[3 * 16384 + 16383] = 0xA2;
    vmBytePtr q = EMS_Pointer(fx.handle, 16384 * 4 + 5);
    EXPECT_EQ(q, e.page_frame() + 5);
    EXPECT_EQ(*q, 0xA1);
    *q = 0xB1;
    EXPECT_EQ(*EMS_Pointer(fx.handle, 16384 * 7 + 16383), 0xA2);
    w = goto_EMS_address(16384 * 3);
    EXPECT_EQ(w[16384 + 5], 0xB1);
    EXPECT_EQ(ems_window_start(), w);

    // Freed and taken again, the pages read as zeros through the window.
    Free_EMS(fx.handle);
    EMS_handle = unsigned(Malloc_EMS(12));
    ASSERT_NE(EMS_handle, 0u);
    w = goto_EMS_address(16384 * 4);
    EXPECT_EQ(w[5], 0);
    EXPECT_EQ(w[16384 + 5], 0);

    // Pages 0 and 1 of a handle, then two pages of another, then the rest.
    uint16_t a = 0, b = 0, c = 0;
    ASSERT_EQ(e.allocate(2, a), 0);
    ASSERT_EQ(e.allocate(2, b), 0);
    ASSERT_EQ(e.deallocate(a), 0);
    ASSERT_EQ(e.allocate(5, c), 0);
    uint8_t st[4];
    for (uint16_t l = 0; l < 5; l++) {
        e.map_page(0, l, c);
        memset(e.page_frame(), 0x30 + l, 16384);
    }
    uint8_t* f = e.map_window(c, 0, st);
    EXPECT_EQ(f, e.page_frame());
    for (int i = 0; i < 4; i++) EXPECT_EQ(f[i * 16384 + 77], 0x30 + i) << i;
    f = e.map_window(c, 2, st);   // a page past the handle's end: the frame
    EXPECT_EQ(f, e.page_frame());
    EXPECT_EQ(st[3], host::ems_status::BAD_LOGICAL);
    EXPECT_EQ(f[2 * 16384], 0x34);
}

TEST(PageWindow, ConventionalModeIsPlainAddressing) {
    vt::Fixture fx(vt::memory_config(0, 0, 400));
    ASSERT_EQ(Init_Memory(), 0);
    ASSERT_EQ(dos_memory_flag, 1);
    EXPECT_EQ(Malloc_EMS(unsigned(dos_memory_avail / 16384)), 1);
    EXPECT_EQ(Malloc_EMS(unsigned(dos_memory_avail / 16384) + 1), 0);
    int pages = 0;
    EXPECT_EQ(Malloc_all_EMS(&pages), 1);
    EXPECT_EQ(pages, int((dos_memory_avail + 16383) / 16384));
    EXPECT_EQ(EMS_Pointer(1, 16383), dos_memory + 16383);
    EXPECT_EQ(goto_EMS_address(49152 + 100), dos_memory + 49152 + 100);
    EXPECT_EQ(ems_window_start(), dos_memory + 49152);
    // After a slide the same address stays valid: only the window start moves.
    EXPECT_EQ(initial_EMS_pages(), dos_memory);
    EXPECT_EQ(next_EMS_page(), dos_memory + 0xC000);
    EXPECT_EQ(ems_window_start(), dos_memory + 0xC000);
    EMS_handle = 1;
    Free_EMS(1);
    EXPECT_EQ(EMS_handle, 1u);   // nothing to release
}

TEST(PageWindow, FreeEms) {
    EmsModeFixture fx;
    auto& e = fx.m->ems();
    uint16_t free_before = 0, total = 0;
    e.get_unallocated(free_before, total);
    EMS_handle = unsigned(fx.handle);
    Free_EMS(0);
    EXPECT_EQ(EMS_handle, unsigned(fx.handle));
    EXPECT_EQ(e.pages_of(uint16_t(fx.handle)), 12);
    int other = Malloc_EMS(1);
    ASSERT_NE(other, 0);
    Free_EMS(other);   // any nonzero handle leaves EMS_handle at 0
    EXPECT_EQ(EMS_handle, 0u);
    EXPECT_EQ(e.pages_of(uint16_t(fx.handle)), 12);
    Free_EMS(fx.handle);
    uint16_t free_after = 0;
    e.get_unallocated(free_after, total);
    EXPECT_EQ(free_after, free_before + 12);
}

TEST(PageWindow, MallocAllEms) {
    EmsModeFixture fx;   // 64 pages, 12 taken
    int pages = 0;
    int h = Malloc_all_EMS(&pages);
    EXPECT_NE(h, 0);
    EXPECT_EQ(pages, 52);
    EXPECT_EQ(fx.m->ems().pages_of(uint16_t(h)), 52);
    EXPECT_EQ(Malloc_all_EMS(&pages), 0);   // nothing left
    EXPECT_EQ(pages, 0);
}

// ---- extended memory ----------------------------------------------------------

TEST(ExtendedMemory, DriverChecksLengthsAndBounds) {
    vt::Fixture fx(vt::memory_config(0, 64, 400));
    auto& x = fx.m->xms();
    ASSERT_TRUE(x.installed());
    uint16_t total = 0, h = 0;
    EXPECT_EQ(x.query_free(total), 64);
    EXPECT_EQ(x.allocate(65, h), 0);
    EXPECT_EQ(x.last_error(), 0xA0);
    EXPECT_EQ(x.allocate(64, h), 1);
    EXPECT_EQ(x.query_free(total), 0);
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(x.move(3, 0, buf, 0, h, nullptr, 0), 0);
    EXPECT_EQ(x.last_error(), 0xA7);
    EXPECT_EQ(x.move(8, 0, buf, 0, h, nullptr, 65536 - 6), 0);
    EXPECT_EQ(x.move(8, 0, buf, 0, 9, nullptr, 0), 0);
    EXPECT_EQ(x.last_error(), 0xA5);
    EXPECT_EQ(x.move(8, h, nullptr, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(x.last_error(), 0xA6);
    EXPECT_EQ(x.move(8, 0, buf, 0, h, nullptr, 65536 - 8), 1);
    EXPECT_EQ(x.free_block(h), 1);
    EXPECT_EQ(x.free_block(h), 0);
    EXPECT_EQ(x.query_free(total), 64);
}

TEST(ExtendedMemory, OddTransfersMoveExactlyTheirBytes) {
    vt::Fixture fx(vt::memory_config(0, 64, 400));
    ASSERT_EQ(Init_Memory(), 0);
    ASSERT_EQ(XMS_Driver_Present, 1);
    ASSERT_EQ(XMS_Size, 64u);
    const uint32_t end = 64 * 1024;
    std::vector<uint8_t> src(2001), back(2003);
    for (size_t i = 0; i < src.size(); i++) src[i] = uint8_t(i * 7 + 1);
    // Surround every target with known bytes, then write odd pieces at odd and
    // even offsets, the last one ending at the very end of the block.
    std::vector<uint8_t> fill(end, 0xEE);
    Transfer_to_XMS(fill.data(), 0, end);
    struct Piece {
        uint32_t at, size;
    } pieces[] = {{0, 1}, {10, 1}, {101, 7}, {1000, 2001}, {end - 1, 1}, {end - 2001, 2001}};
    for (auto pc : pieces) {
        SCOPED_TRACE(pc.at);
        Transfer_to_XMS(src.data(), pc.at, pc.size);
        std::fill(back.begin(), back.end(), 0x11);
        Transfer_from_XMS(pc.at, back.data() + 1, pc.size);
        EXPECT_EQ(back[0], 0x11);
        EXPECT_EQ(back[pc.size + 1], 0x11);
        EXPECT_TRUE(std::equal(src.begin(), src.begin() + pc.size, back.begin() + 1));
        // The neighbours in extended memory are untouched.
        uint8_t nb[2] = {0, 0};
        if (pc.at >= 1) {
            Transfer_from_XMS(pc.at - 1, nb, 1);
            EXPECT_EQ(nb[0], 0xEE);
        }
        if (pc.at + pc.size < end) {
            Transfer_from_XMS(pc.at + pc.size, nb, 1);
            EXPECT_EQ(nb[0], 0xEE);
        }
        Transfer_to_XMS(fill.data(), 0, end);
    }
}

}  // namespace
