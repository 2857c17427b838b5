// A stray access one byte outside what the program may touch in the stand-in's
// memory (a far heap block, an EMS page, the video memory of the mode) is
// reported by the sanitizer build, or faults at a guard page in any build.
#include "host/memdev.h"
#include "host/poison.h"
#include "host/vga.h"
#include "test_support.h"

namespace {

struct Stray {
    const char* name;
    bool guard_page;  // lands on an inaccessible page (faults in every build)
    int inside;       // a neighbour the program may use
    std::function<volatile uint8_t*(host::Machine&)> where;
};

void PrintTo(const Stray& c, std::ostream* os) { *os << c.name; }

// Each case sets the machine up and returns the first byte past what it may use.
const Stray kStrays[] = {
    {"PastFarHeapBlock", true, -1, [](host::Machine& m) { return m.heap().alloc(1000) + 1000; }},
    {"BeforeFarHeapBlock", false, 1, [](host::Machine& m) { return m.heap().alloc(1000) - 1; }},
    {"PastEmsPage", false, -1,
     [](host::Machine& m) {
         uint16_t h;
         m.ems().allocate(2, h);
         m.ems().map_page(0, 0, h);  // physical page 1 stays unmapped
         return m.ems().page_frame() + host::Ems::kPage;
     }},
    {"PastEmsFrame", true, -1,
     [](host::Machine& m) {
         uint16_t h;
         m.ems().allocate(4, h);
         for (uint8_t p = 0; p < 4; p++) m.ems().map_page(p, p, h);
         return m.ems().page_frame() + 4 * host::Ems::kPage;
     }},
    {"PastEmsWindowInThePool", false, -1,
     [](host::Machine& m) {
         uint16_t h;
         uint8_t st[4];
         m.ems().allocate(8, h);
         return m.ems().map_window(h, 2, st) + 4 * host::Ems::kPage;
     }},
    {"BeforeEmsWindowInThePool", false, 1,
     [](host::Machine& m) {
         uint16_t h;
         uint8_t st[4];
         m.ems().allocate(8, h);
         return m.ems().map_window(h, 2, st) - 1;
     }},
    {"PastMode13h", false, -1,
     [](host::Machine& m) {
         m.vga().bios_set_mode(0x13);
         return m.vga().window() + 320 * 200;
     }},
    {"PastVesaScreen", false, -1,
     [](host::Machine& m) {
         m.vga().vbe_set_mode(0x101);  // 640 x 480: the screen ends 45056 bytes into bank 4
         m.vga().vbe_window(0, 4);
         return m.vga().window() + (640 * 480 - 4 * 65536);
     }},
    {"PastVideoWindow", true, -1,
     [](host::Machine& m) {
         m.vga().vbe_set_mode(0x101);
         return m.vga().window() + 65536;
     }},
};

class StrayAccess : public testing::TestWithParam<Stray> {};

TEST_P(StrayAccess, IsReported) {
    const Stray& s = GetParam();
    if (!host::kPoisoning && !s.guard_page) GTEST_SKIP() << "needs the sanitizer build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A machine before, that did the same and ended, hands its memory on:
    // the marks must be right on memory used before too.
    {
        vt::Fixture used;
        volatile uint8_t* q = s.where(*used.m);
        q[s.inside] = 6;
    }
    vt::Fixture f;
    volatile uint8_t* p = s.where(*f.m);
    // The byte just before is the program's and stays quiet.
    p[s.inside] = 5;
    EXPECT_EQ(p[s.inside], 5);
    const char* report = host::kPoisoning ? "AddressSanitizer" : "";
    EXPECT_DEATH(p[0] = 1, report) << "write";
    EXPECT_DEATH((void)p[0], report) << "read";
}

INSTANTIATE_TEST_SUITE_P(Guards, StrayAccess, testing::ValuesIn(kStrays),
                         [](const auto& i) { return std::string(i.param.name); });

// Moving the marks with the window: the same bank that ends the screen in
// one mode is all screen in a larger one, and a host copy of the window
// (the capture, a bank switch) never trips them.
TEST(Guards, MarksFollowTheModeAndTheBank) {
    vt::Fixture f;
    auto& v = f.m->vga();
    v.vbe_set_mode(0x101);
    v.vbe_window(0, 4);
    v.window()[640 * 480 - 4 * 65536 - 1] = 7;  // the last pixel of the screen
    v.vbe_window(0, 0);
    EXPECT_EQ(v.vram()[640 * 480 - 1], 7);
    v.vbe_set_mode(0x103);  // 800 x 600: bank 4 is whole
    v.vbe_window(0, 4);
    v.window()[65535] = 9;
    v.bios_set_mode(0x13);
    v.window()[63999] = 3;
    std::vector<uint8_t> pix;
    int w, h;
    uint16_t mode;
    uint8_t dac[768];
    ASSERT_TRUE(v.current_picture(pix, w, h, mode, dac));
    EXPECT_EQ(pix[63999], 3);
}

}  // namespace
