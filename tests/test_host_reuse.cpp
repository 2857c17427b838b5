// A machine made after others ended (their memory is handed on) starts as a
// fresh one would: video memory, planes, EMS pages and far heap blocks all
// zero; and two machines at once never share memory.
#include "host/memdev.h"
#include "host/vga.h"
#include "test_support.h"

#include <algorithm>

namespace {

bool all_zero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// Dirties everything a machine owns: every bank of the largest mode, the
// planes and the window of an unchained mode, copied and shared EMS pages,
// far heap blocks of several sizes (some freed).
void scribble(host::Machine& m) {
    auto& v = m.vga();
    ASSERT_EQ(v.vbe_set_mode(0x107), 0x004F);  // 1280 x 1024
    for (uint16_t bank = 0; bank < 21; bank++) {
        v.vbe_window(0, bank);
        memset(v.window(), 0xA5, 65536);
    }
    v.bios_set_mode(0x13);
    m.outp(0x3C4, 4);
    m.outp(0x3C5, 0x06);  // unchained
    memset(v.window(), 0x5A, 65536);
    m.outp(0x3C4, 2);
    m.outp(0x3C5, 0x03);  // another map mask: the window is written back and reloaded
    memset(v.window(), 0x3C, 65536);
    m.outp(0x3C8, 0);
    for (int i = 0; i < 768; i++) m.outp(0x3C9, 63);

    auto& e = m.ems();
    uint16_t h, h2;
    ASSERT_EQ(e.allocate(8, h), 0);
    ASSERT_EQ(e.allocate(2, h2), 0);
    for (uint16_t p = 0; p < 8; p++) {
        ASSERT_EQ(e.map_page(uint8_t(p % 4), p, h), 0);
        memset(e.page_frame() + (p % 4) * host::Ems::kPage, 0xE0 + p, host::Ems::kPage);
    }
    ASSERT_EQ(e.map_page(0, 0, h2), 0);
    ASSERT_EQ(e.map_page(1, 0, h2), 0);  // one page shown twice
    memset(e.page_frame(), 0xEE, host::Ems::kPage);
    ASSERT_EQ(e.deallocate(h2), 0);
    ASSERT_EQ(e.map_page(2, 3, h), 0);

    for (unsigned long n : {1000ul, 4096ul, 70000ul, 1000ul}) {
        uint8_t* b = m.heap().alloc(n);
        ASSERT_NE(b, nullptr);
        memset(b, 0xC3, n);
        if (n == 4096) m.heap().free(b);
    }
}

void expect_fresh(host::Machine& m) {
    auto& v = m.vga();
    EXPECT_TRUE(all_zero(v.window(), 65536));
    ASSERT_EQ(v.vbe_set_mode(0x107 | 0x8000), 0x004F);  // keeps memory as it is
    EXPECT_TRUE(all_zero(v.vram(), 1280 * 1024));
    for (uint16_t bank = 0; bank < 21; bank++) {
        v.vbe_window(0, bank);
        EXPECT_TRUE(all_zero(v.window(), 65536)) << "bank " << bank;
    }
    v.bios_set_mode(0x93);
    m.outp(0x3C4, 4);
    m.outp(0x3C5, 0x06);
    for (int p = 0; p < 4; p++) EXPECT_TRUE(all_zero(v.plane(p), 65536)) << "plane " << p;

    auto& e = m.ems();
    uint16_t h, free_pages, total;
    ASSERT_EQ(e.get_unallocated(free_pages, total), 0);
    EXPECT_EQ(free_pages, total);
    ASSERT_EQ(e.allocate(total, h), 0);
    for (uint16_t p = 0; p < total; p++) {
        ASSERT_EQ(e.map_page(uint8_t(p % 4), p, h), 0);
        if (p % 4 == 3) {
            EXPECT_TRUE(all_zero(e.page_frame(), 4 * host::Ems::kPage)) << "page " << p;
        }
    }
    ASSERT_EQ(e.map_page(0, 1, h), 0);
    ASSERT_EQ(e.map_page(1, 1, h), 0);  // shared
    EXPECT_TRUE(all_zero(e.page_frame(), host::Ems::kPage));
    ASSERT_EQ(e.deallocate(h), 0);

    for (unsigned long n : {1000ul, 4096ul, 70000ul, 1000ul}) {
        uint8_t* b = m.heap().alloc(n);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(all_zero(b, n)) << n << " bytes";
    }
}

TEST(HostReuse, AMachineAfterOthersStartsZeroed) {
    vt::Fixture f(vt::memory_config(512, 0, 560));
    for (int round = 0; round < 3; round++) {
        scribble(*f.m);
        f.reset(vt::memory_config(512, 0, 560));
        expect_fresh(*f.m);
    }
}

// A mode set that clears zeroes every byte written, whether the pages
// around it were ever touched or not, on fresh memory and on memory handed on.
TEST(HostReuse, AClearingModeSetZeroesWritesAmongUntouchedPages) {
    host::Config cfg = vt::memory_config(512, 0, 560);
    for (bool handed_on : {false, true}) {
        SCOPED_TRACE(handed_on ? "handed on" : "fresh");
        vt::Fixture f(cfg);
        if (handed_on) {
            scribble(*f.m);
            f.reset(cfg);
        }
        auto& v = f.m->vga();
        ASSERT_EQ(v.vbe_set_mode(0x101), 0x004F);   // 640 x 480: banks 0 to 4
        v.vbe_window(0, 1);
        memset(v.window() + 5000, 0x11, 70);       // one page of bank 1
        v.vbe_window(0, 3);
        memset(v.window(), 0x33, 65536);           // all of bank 3
        v.vbe_window(0, 4);
        v.window()[640 * 480 - 4 * 65536 - 1] = 0x44;   // the last byte
        v.bios_set_mode(0x13);
        memset(v.window(), 0x13, 64000);
        ASSERT_EQ(v.vbe_set_mode(0x101 | 0x8000), 0x004F);   // kept
        EXPECT_EQ(v.vram()[65536 + 5000], 0x11);
        EXPECT_EQ(v.vram()[640 * 480 - 1], 0x44);
        ASSERT_EQ(v.vbe_set_mode(0x101), 0x004F);   // cleared
        EXPECT_TRUE(all_zero(v.vram(), 640 * 480));
        v.bios_set_mode(0x13);
        EXPECT_TRUE(all_zero(v.window(), 64000));
    }
}

TEST(HostReuse, TwoMachinesAtOnceShareNothing) {
    host::Config cfg = vt::memory_config(512, 0, 560);
    { vt::Fixture warm(cfg); scribble(*warm.m); }   // leaves memory to hand on
    host::Machine a(cfg), b(cfg);
    EXPECT_NE(a.vga().window(), b.vga().window());
    EXPECT_NE(a.ems().page_frame(), b.ems().page_frame());
    scribble(a);
    expect_fresh(b);
    host::set_machine(nullptr);
}

}  // namespace
