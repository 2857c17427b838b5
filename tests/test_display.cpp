// Display: the mode table, mode setting and restoring, banked video memory,
// palette loads, retrace waits and fades, and the frame capture.
#include <cstring>
#include <fstream>
#include <functional>

#include "base/records.h"
#include "host/capture.h"
#include "host/poison.h"
#include "host/vga.h"
#include "test_display_support.h"

namespace {

using vt::fs::path;

host::Config cfg_with(std::vector<std::pair<int, int>> vesa = {{640, 400}, {640, 480}, {800, 600},
                                                              {1024, 768}, {1280, 1024}},
                      int gran = 64) {
    host::Config c = vt::Fixture::headless();
    c.vesa = std::move(vesa);
    c.window_granularity_kb = gran;
    return c;
}

host::Vga& vga() { return host::M().vga(); }

// Clock time of retrace k at refresh hz (from a timeline starting at 0).
int64_t retrace_ns(int64_t k, int hz = 70) { return k * 1000000000 / hz; }
// The end of that retrace, when the display of its frame starts.
int64_t shown_ns(int64_t k, int hz = 70) { return retrace_ns(k, hz) + (1000000000 / hz) / 20; }

std::string ms(int64_t ns) {
    char b[32];
    snprintf(b, sizeof b, "%lld.%03lld", (long long)(ns / 1000000), (long long)(ns / 1000 % 1000));
    return b;
}

// ---- the mode table ---------------------------------------------------------------

struct TableCase {
    const char* name;
    std::vector<std::pair<int, int>> vesa;
    std::vector<std::tuple<int, int, uint16_t>> want;  // after entry 0
    uint16_t want_640x480;
};

TEST(DisplayModes, TableFromTheVesaList) {
    const TableCase cases[] = {
        {"none", {}, {}, 0x13},
        {"default",
         {{640, 400}, {640, 480}, {800, 600}, {1024, 768}, {1280, 1024}},
         {{640, 400, 0x4100}, {640, 480, 0x4101}, {800, 600, 0x4103}, {1024, 768, 0x4105},
          {1280, 1024, 0x4107}},
         0x4101},
        // The second 640x480 gets another number and is not entered.
        {"duplicate", {{640, 480}, {800, 600}, {640, 480}}, {{640, 480, 0x4101}, {800, 600, 0x4103}}, 0x4101},
        // First of a resolution wins even when its number is not the lowest.
        {"duplicate oem", {{1000, 700}, {1000, 700}}, {{1000, 700, 0x4120}}, 0x13},
        {"vesa 320x200", {{320, 200}, {640, 480}}, {{640, 480, 0x4101}}, 0x4101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vt::Fixture fx(cfg_with(c.vesa));
        ScrOpen();
        ASSERT_EQ(vesa_modes, int(1 + c.want.size()));
        EXPECT_EQ(mode_xres[0], 320);
        EXPECT_EQ(mode_yres[0], 200);
        EXPECT_EQ(mode_bits[0], 8);
        EXPECT_EQ(mode_number[0], 0x13);
        for (size_t i = 0; i < c.want.size(); i++) {
            EXPECT_EQ(mode_xres[i + 1], std::get<0>(c.want[i]));
            EXPECT_EQ(mode_yres[i + 1], std::get<1>(c.want[i]));
            EXPECT_EQ(mode_bits[i + 1], 8);
            EXPECT_EQ(mode_number[i + 1], std::get<2>(c.want[i]));
        }
        EXPECT_EQ(mode_640x480x8, c.want_640x480);
        EXPECT_EQ(curMode, -1);
        EXPECT_TRUE(vga().text_mode());  // ScrOpen sets no mode
    }
}

TEST(DisplayModes, TableStopsAt32Entries) {
    std::vector<std::pair<int, int>> list;
    for (int i = 0; i < 40; i++) list.push_back({400 + 8 * i, 300});
    vt::Fixture fx(cfg_with(list));
    ScrOpen();
    EXPECT_EQ(vesa_modes, 32);
    EXPECT_EQ(mode_xres[31], 400 + 8 * 30);  // the 31st listed mode
}

TEST(DisplayModes, ModeexistsComparesResolutionAndDepth) {
    vt::Fixture fx(cfg_with());
    ScrOpen();
    uint8_t rec[256] = {};
    auto set = [&](int w, int h, int bits) {
        rec[18] = uint8_t(w), rec[19] = uint8_t(w >> 8);
        rec[20] = uint8_t(h), rec[21] = uint8_t(h >> 8);
        rec[25] = uint8_t(bits);
    };
    set(640, 480, 8);
    EXPECT_EQ(modeexists(rec), 1);
    set(640, 480, 16);
    EXPECT_EQ(modeexists(rec), 0);
    set(320, 200, 8);
    EXPECT_EQ(modeexists(rec), 1);
    set(640, 350, 8);
    EXPECT_EQ(modeexists(rec), 0);
}

TEST(DisplayModes, StdlutIsTheColourCube) {
    vt::Fixture fx;
    ScrOpen();
    const struct { int i, r, g, b; } want[] = {
        {0x00, 0, 0, 0}, {0xFF, 63, 63, 63}, {0xE0, 63, 0, 0}, {0x1C, 0, 63, 0},
        {0x03, 0, 0, 63}, {0x20, 9, 0, 0}, {0x01, 0, 0, 21}, {0x04, 0, 9, 0},
    };
    for (auto& w : want) {
        SCOPED_TRACE(w.i);
        EXPECT_EQ(stdlut[3 * w.i], w.r);
        EXPECT_EQ(stdlut[3 * w.i + 1], w.g);
        EXPECT_EQ(stdlut[3 * w.i + 2], w.b);
    }
    for (int i = 0; i < 768; i++) ASSERT_EQ(zrolut[i], 0);
}

TEST(DisplayModes, ScrOpenRecordsModeAndActiveDisplay) {
    vt::Fixture fx;
    vga().bios_set_mode(0x07);
    vga().equipment_byte() = 0x35;  // monochrome adapter active
    ScrOpen();
    EXPECT_EQ(oldMode, 7);
    EXPECT_EQ(oldActive, 0x30);
    EXPECT_EQ(vga().equipment_byte(), 0x15);  // the VGA is made active
    VGASetMode(0x4101);
    ScrClose();
    EXPECT_EQ(vga().bios_get_mode(), 7);
    EXPECT_EQ(vga().equipment_byte(), 0x35);
}

TEST(DisplayModes, VGASetModeWithANewMode) {
    struct Case {
        uint16_t mode;
        int gran;
        int w, h, hz;
        uint8_t shift;
        uint16_t mask;
        bool winfunc;
    } cases[] = {
        {0x13, 64, 320, 200, 70, 16, 0xFFFF, false},
        {0x4100, 64, 640, 400, 70, 16, 0xFFFF, true},
        {0x4101, 64, 640, 480, 60, 16, 0xFFFF, true},
        {0x4105, 4, 1024, 768, 60, 12, 0x0FFF, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.mode);
        vt::Fixture fx(cfg_with({{640, 400}, {640, 480}, {800, 600}, {1024, 768}}, c.gran));
        ScrOpen();
        showtime = 1234;
        VGASetMode(c.mode);
        EXPECT_EQ(curMode, c.mode);
        EXPECT_FALSE(vga().text_mode());
        EXPECT_EQ(vga().vbe_mode(), c.mode == 0x13 ? 0 : c.mode & 0xBFFF);
        EXPECT_EQ(vga().refresh_hz(), c.hz);
        EXPECT_EQ(driver_xres, c.w);
        EXPECT_EQ(driver_yres, c.h);
        EXPECT_EQ(pagewidth, c.w);
        EXPECT_EQ(pagesize, 65536u);
        EXPECT_EQ(pageshift, c.shift);
        EXPECT_EQ(pagemask, c.mask);
        EXPECT_EQ(write_seg, 0xA000);
        EXPECT_EQ(write_win, 0);
        EXPECT_EQ(read_win, 0);
        EXPECT_EQ(WinFunc, c.winfunc);
        EXPECT_EQ(last_page, -1);
        EXPECT_EQ(showtime, 0u);
        EXPECT_EQ(memcmp(vga().dac(), stdlut, 768), 0);
    }
}

TEST(DisplayModes, VGASetModeWithAnUnknownModeKeepsTheResolution) {
    vt::Fixture fx(cfg_with());
    ScrOpen();
    VGASetMode(0x4101);
    VGASetMode(0x13);
    VGASetMode(0x4177);  // not in the table
    EXPECT_EQ(driver_xres, 320);
    EXPECT_EQ(driver_yres, 200);
}

TEST(DisplayModes, VGASetModeWithTheModeAlreadySetClearsInstead) {
    struct Case {
        const char* name;
        uint8_t opt, fade;
        bool want_std;
    } cases[] = {{"plain", 0, 0, true}, {"optlut", 1, 0, false}, {"fadein", 0, 1, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Mode 13h: a BIOS mode set would clear the bytes behind the screen too.
        vt::Fixture fx;
        ScrOpen();
        VGASetMode(0x13);
        host::unpoison(video_window(), 65536);  // the bytes behind the screen, on purpose
        memset(video_window(), 7, 65536);
        optlut = c.opt;
        fadein = c.fade;
        VGASetMode(0x13);
        for (int i = 0; i < 64000; i++) ASSERT_EQ(video_window()[i], 0) << i;
        host::unpoison(video_window(), 65536);
        EXPECT_EQ(video_window()[64000], 7);  // no BIOS mode set happened
        EXPECT_EQ(memcmp(vga().dac(), c.want_std ? stdlut : zrolut, 768), 0);
        EXPECT_EQ(last_page, -1);
    }
    // A banked mode: the clear leaves the window where the fill ended.
    vt::Fixture fx(cfg_with());
    ScrOpen();
    VGASetMode(0x4101);
    SelectPage(2);
    memset(video_window(), 9, 65536);
    VGASetMode(0x4101);
    EXPECT_EQ(vga().window_offset(), 4u * 65536);  // the last page of 640x480
    for (uint32_t i = 0; i < 640u * 480; i++) ASSERT_EQ(vga().vram()[i], 0) << i;
}

TEST(DisplayModes, ScrCloseRestoresTheStartModeUnlessKeep) {
    {
        vt::Fixture fx;
        ScrOpen();
        VGASetMode(0x13);
        ScrClose();
        EXPECT_TRUE(vga().text_mode());
        EXPECT_EQ(vga().bios_get_mode(), 3);
    }
    {
        vt::Fixture fx;
        ScrOpen();
        VGASetMode(0x4101);
        Keep = 1;
        ScrClose();
        Keep = 0;
        EXPECT_FALSE(vga().text_mode());
        EXPECT_EQ(vga().vbe_mode(), 0x101);
    }
    {
        // No mode was ever set: not even the equipment byte is touched.
        vt::Fixture fx;
        vga().bios_set_mode(0x07);
        ScrOpen();
        vga().equipment_byte() = 0x25;
        ScrClose();
        EXPECT_EQ(vga().equipment_byte(), 0x25);
        EXPECT_EQ(vga().bios_get_mode(), 7);
    }
}

// ---- banked video memory ---------------------------------------------------------------

struct Banked : ::testing::Test {
    vt::Fixture fx;
    void open(int gran, uint16_t mode = 0x4101) {
        fx.reset(cfg_with({{640, 400}, {640, 480}, {800, 600}, {1024, 768}, {1280, 1024}}, gran));
        ScrOpen();
        VGASetMode(mode);
    }
};

TEST_F(Banked, Row102At64KGranularity) {
    open(64);
    uint32_t left = 0;
    vmBytePtr p = SetPage(102u * 640, &left);
    EXPECT_EQ(102u * 640, 65280u);
    EXPECT_EQ(last_page, 0);
    EXPECT_EQ(p, video_window() + 65280);
    EXPECT_EQ(left, 256u);
    ScrFillStr f{0, int16_t(479 - 102), 639, int16_t(479 - 102), 0x5A, 0, 0, 0, 0};
    ScrFill(&f);
    EXPECT_EQ(last_page, 1);
    const uint8_t* v = vga().vram();
    for (uint32_t a = 0; a < 640u * 480; a++)
        ASSERT_EQ(v[a], (a >= 65280 && a < 65280 + 640) ? 0x5A : 0) << a;
}

TEST_F(Banked, Address70000At4KGranularity) {
    open(4);
    uint32_t left = 0;
    vmBytePtr p = SetPage(70000, &left);
    EXPECT_EQ(last_page, 17);
    EXPECT_EQ(p, video_window() + 368);
    EXPECT_EQ(left, 65168u);
    EXPECT_EQ(vga().window_offset(), 17u * 4096);
    memset(p, 0x33, left);  // the whole rest of the window is usable
    EXPECT_EQ(vga().vram()[70000], 0x33);
    EXPECT_EQ(vga().vram()[70000 + 65167], 0x33);
    EXPECT_EQ(vga().vram()[70000 + 65168], 0);
    // SetPage with no `left` only positions the window.
    p = SetPage(4096u * 40 + 5, nullptr);
    EXPECT_EQ(last_page, 40);
    EXPECT_EQ(p, video_window() + 5);
}

TEST_F(Banked, SelectPageMovesTheWindowOnlyOnAChange) {
    open(64);
    SelectPage(3);
    EXPECT_EQ(vga().window_offset(), 3u * 65536);
    last_page = 1;  // pretend: the cache decides, not the hardware
    SelectPage(1);
    EXPECT_EQ(vga().window_offset(), 3u * 65536);
    SelectPage(2);
    EXPECT_EQ(vga().window_offset(), 2u * 65536);
    // Mode 13h has no window function: only last_page changes.
    VGASetMode(0x13);
    SelectPage(5);
    EXPECT_EQ(last_page, 5);
    EXPECT_EQ(vga().window_offset(), 0u);
}

TEST_F(Banked, MovieSetPageVisibleRowsOnly) {
    for (int gran : {64, 4}) {
        SCOPED_TRACE(gran);
        open(gran);
        LoadFLCStr p{};
        p.movie_y_start = 10;
        p.movie_y_end = 300;
        p.movie_y_offset = 50;
        p.movie_x_start = -8;
        SelectPage(0);
        video_bytes_left = 1234;
        EXPECT_EQ(MovieSetPage(&p, 9), nullptr);
        EXPECT_EQ(MovieSetPage(&p, 301), nullptr);
        EXPECT_EQ(last_page, 0);
        EXPECT_EQ(video_bytes_left, 1234);
        // Movie row 100 is screen row 140: address 89608.
        uint32_t addr = 140u * 640 + 8;
        vmBytePtr r = MovieSetPage(&p, 100);
        EXPECT_EQ(last_page, int(addr >> pageshift));
        EXPECT_EQ(r, video_window() + (addr & pagemask));
        EXPECT_EQ(video_bytes_left, uint16_t(65536 - (addr & pagemask)));
        // A wider movie (x_start > 0) starts at column 0.
        p.movie_x_start = 16;
        r = MovieSetPage(&p, 10);
        EXPECT_EQ(r, video_window() + ((50u * 640) & pagemask));
    }
    // A row starting at a window start leaves the full 64 KB, read as 0.
    open(64);
    LoadFLCStr p{};
    p.movie_y_end = 479;
    p.movie_x_start = -256;
    vmBytePtr row = MovieSetPage(&p, 102);   // the window follows the bank
    EXPECT_EQ(row, video_window());
    EXPECT_EQ(last_page, 1);
    EXPECT_EQ(video_bytes_left, 0);
}

TEST_F(Banked, ScrFillCoversEveryModeWhole) {
    const uint16_t modes[] = {0x13, 0x4100, 0x4101, 0x4103, 0x4105, 0x4107};
    for (int gran : {64, 4}) {
        for (uint16_t mode : modes) {
            SCOPED_TRACE(testing::Message() << "gran " << gran << " mode " << std::hex << mode);
            open(gran, mode);
            ScrFillStr f{0, 0, int16_t(driver_xres - 1), int16_t(driver_yres - 1), 0x1C7, 0, 0, 0, 0};
            ScrFill(&f);
            std::vector<uint8_t> pix;
            int w, h;
            uint16_t m;
            uint8_t dac[768];
            ASSERT_TRUE(vga().current_picture(pix, w, h, m, dac));
            EXPECT_EQ(w, driver_xres);
            EXPECT_EQ(h, driver_yres);
            for (size_t i = 0; i < pix.size(); i++) ASSERT_EQ(pix[i], 0xC7) << i;
            if (mode != 0x13) {
                EXPECT_EQ(vga().vram()[size_t(w) * h], 0);  // nothing beyond
            }
        }
    }
}

TEST_F(Banked, ScrFillRectangleRowsCountFromTheBottom) {
    open(64, 0x13);
    ScrFillStr f{10, 0, 19, 1, 5, 0, 0, 0, 0};  // the two bottom rows
    ScrFill(&f);
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 320; x++)
            ASSERT_EQ(video_window()[y * 320 + x], (y >= 198 && x >= 10 && x <= 19) ? 5 : 0) << x << "," << y;
    ScrFillStr none{0, 5, 319, 4, 9, 0, 0, 0, 0};  // yt below yb
    ScrFill(&none);
    EXPECT_EQ(video_window()[195 * 320], 0);
    EXPECT_EQ(video_window()[194 * 320], 0);
}

using BankedDeathTest = Banked;
TEST_F(BankedDeathTest, StrayingPastTheWindowIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    open(64);
    volatile uint8_t* w = video_window();
    EXPECT_DEATH(w[65536] = 1, "");
    EXPECT_DEATH((void)w[-1], "");
}

// ---- palette and retrace ---------------------------------------------------------------------

host::Config dac_config(bool drops_block_output) {
    host::Config c = vt::Fixture::headless();
    c.dac_drops_block_output = drops_block_output;
    return c;
}

TEST(DisplayPalette, BlastLUTTestsTheDacOnce) {
    for (bool drops : {false, true}) {
        SCOPED_TRACE(drops);
        vt::Fixture fx(dac_config(drops));
        ScrOpen();
        VGASetMode(0x13);  // the first load tests the DAC
        EXPECT_EQ(canOutSB, drops ? 0 : 1);
        EXPECT_EQ(memcmp(vga().dac(), stdlut, 768), 0);
        // scancnt: polls at 1 us each from a retrace end to the next start.
        int64_t gap_us = (1000000000 / 70 - (1000000000 / 70) / 20) / 1000;
        EXPECT_NEAR(double(scancnt), double(gap_us), 2.0);
        uint8_t lut[768];
        for (int i = 0; i < 768; i++) lut[i] = uint8_t((i * 7) & 63);
        BlastLUT(lut, 1);
        EXPECT_EQ(memcmp(vga().dac(), lut, 768), 0);
        EXPECT_EQ(canOutSB, drops ? 0 : 1);
    }
}

// Block output to the DAC from an entry in mid-table: six bits of each
// byte, on past entry 255 to entry 0; a DAC that drops block output keeps
// every second byte.
TEST(DisplayPalette, BlockOutputRunsOnFromTheWriteIndexAndWraps) {
    for (bool drops : {false, true}) {
        SCOPED_TRACE(drops);
        vt::Fixture fx(dac_config(drops));
        ScrOpen();
        VGASetMode(0x13);
        std::vector<uint8_t> before(vga().dac(), vga().dac() + 768), data(800);
        for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 37 + 200);
        fx.m->outp(0x3C8, 250);
        fx.m->outsb(0x3C9, data.data(), unsigned(data.size()));
        std::vector<uint8_t> want = before;
        size_t at = 750;
        for (size_t i = 0; i < data.size(); i += drops ? 2 : 1, at = (at + 1) % 768) want[at] = data[i] & 63;
        EXPECT_EQ(std::vector<uint8_t>(vga().dac(), vga().dac() + 768), want);
        // The write index goes on from there.
        fx.m->outp(0x3C9, 1);
        EXPECT_EQ(vga().dac()[at], 1);
    }
}

TEST(DisplayPalette, BlastLUTWithoutWaitWritesAtOnce) {
    vt::Fixture fx;
    ScrOpen();
    VGASetMode(0x13);
    fx.m->wait(3000000);
    int64_t t0 = fx.m->now();
    BlastLUT(zrolut, 0);
    EXPECT_EQ(fx.m->now(), t0);
    EXPECT_EQ(memcmp(vga().dac(), zrolut, 768), 0);
    int64_t s = vga().next_retrace_start(t0);
    BlastLUT(stdlut, 1);
    EXPECT_GE(fx.m->now(), s);
    EXPECT_LT(fx.m->now(), s + 2000);
}

TEST(DisplayPalette, VWaitAndVWaitEndMeetTheRetraceEdges) {
    vt::Fixture fx;
    ScrOpen();
    VGASetMode(0x4101);  // 60 Hz
    int64_t period = 1000000000 / 60, len = period / 20;
    fx.m->wait(5000000);
    int64_t s = vga().next_retrace_start(fx.m->now());
    VWait();
    int64_t t = fx.m->now();
    EXPECT_TRUE(vga().in_retrace(t));
    EXPECT_GE(t, s);
    EXPECT_LT(t, s + 2000);  // within two polls of the start
    VWaitEnd();
    t = fx.m->now();
    EXPECT_FALSE(vga().in_retrace(t));
    EXPECT_GE(t, s + len);
    EXPECT_LT(t, s + len + 2000);
    // Already in a retrace: VWait waits for the next one.
    int64_t s2 = vga().next_retrace_start(t);
    EXPECT_NEAR(double(s2 - s), double(period), 1.0);
    fx.m->wait_until(s2 + 10000);
    VWait();
    EXPECT_GE(fx.m->now(), s2 + period - 1);
    EXPECT_LT(fx.m->now(), s2 + period + 2000);
}

TEST(DisplayPalette, WaitsGiveUpForGoodOnAStuckRetraceBit) {
    host::Config c = vt::Fixture::headless();
    c.retrace_stuck = true;
    vt::Fixture fx(c);
    int64_t t0 = fx.m->now();
    VWait();
    EXPECT_EQ(fx.m->now() - t0, 100000 * host::Machine::kPollNs);
    t0 = fx.m->now();
    VWait();
    EXPECT_EQ(fx.m->now(), t0);
    VWaitEnd();  // its own budget: one poll ends its first phase at once
    EXPECT_EQ(fx.m->now() - t0, 100001 * host::Machine::kPollNs);
    t0 = fx.m->now();
    VWaitEnd();
    EXPECT_EQ(fx.m->now(), t0);
    // Palette loads still work, unsynchronised.
    ScrOpen();
    VGASetMode(0x13);
    EXPECT_EQ(memcmp(vga().dac(), stdlut, 768), 0);
}

// The retrace schedule is base + floor(k * 1e9 / hz) for every k, however far
// the clock goes at a time, at 70 Hz (mode 13h) and 60 Hz (VESA).
TEST(DisplayTiming, RetracesKeepTheirScheduleStepByStepAndInJumps) {
    for (uint16_t mode : {uint16_t(0x13), uint16_t(0x101)}) {
        vt::Fixture fx;
        fx.m->wait(1234567);
        if (mode == 0x13) vga().bios_set_mode(mode);
        else ASSERT_EQ(vga().vbe_set_mode(mode), 0x4F);
        int hz = vga().refresh_hz();
        int64_t base = vga().next_retrace_start(-1);  // 0 when the rate stayed
        auto start_of = [&](int64_t k) { return base + k * 1000000000 / hz; };
        for (int64_t k = 0; k < 3000; k++) {
            ASSERT_EQ(vga().next_retrace_start(start_of(k)), start_of(k + 1)) << mode << " " << k;
            ASSERT_EQ(vga().last_retrace_start(start_of(k + 1) - 1), start_of(k)) << mode << " " << k;
        }
        for (int64_t k : {int64_t(5), int64_t(4000), int64_t(4001), int64_t(123457), int64_t(9)}) {
            EXPECT_EQ(vga().next_retrace_start(start_of(k) - 1), start_of(k)) << mode << " " << k;
            EXPECT_EQ(vga().last_retrace_start(start_of(k) + 1), start_of(k)) << mode << " " << k;
        }
        if (base > 0) {
            EXPECT_EQ(vga().last_retrace_start(base - 1), -1);
        }
    }
}

// A machine no one watches runs a long wait in one step; one with a capture
// runs each retrace. Both end with the same latched start, the same frame
// due and a scripted key delivered at its own time.
TEST(DisplayTiming, AnUnwatchedWaitEndsAsAWatchedOne) {
    vt::TempDir tmp;
    tmp.write("in.txt", "1.2345 key a\n");
    struct Seen {
        uint16_t shown;
        bool in_retrace;
        size_t keys_before, keys_at;
        int64_t next;
    };
    auto run = [&](bool watched) {
        auto cfg = vt::Fixture::headless();
        cfg.input_file = (tmp / "in.txt").string();
        if (watched) cfg.capture_dir = (tmp / "cap").string();
        vt::Fixture fx(cfg);
        vga().bios_set_mode(0x13);
        fx.m->wait(3000000);
        fx.m->outp(0x3D4, 0x0C);
        fx.m->outp(0x3D5, 0x3E);
        fx.m->outp(0x3D4, 0x0D);
        fx.m->outp(0x3D5, 0x80);
        Seen s{};
        fx.m->wait_until(1234500000 - 1);
        s.keys_before = fx.m->kbd_count();
        fx.m->wait_until(1234500000);
        s.keys_at = fx.m->kbd_count();
        // Just inside a retrace, and after its frame.
        int64_t r = vga().next_retrace_start(2000000000);
        fx.m->wait_until(r + 1);
        s.shown = vga().shown_start();
        s.in_retrace = vga().in_retrace(fx.m->now());
        s.next = vga().next_retrace_start(fx.m->now());
        fx.m->wait_until(r + 20000000);
        return s;
    };
    Seen quiet = run(false), watched = run(true);
    for (const Seen& s : {quiet, watched}) {
        EXPECT_EQ(s.shown, 0x3E80);
        EXPECT_TRUE(s.in_retrace);
        EXPECT_EQ(s.keys_before, 0u);
        EXPECT_EQ(s.keys_at, 1u);
    }
    EXPECT_EQ(quiet.next, watched.next);
}

// ---- fades, seen through the capture ---------------------------------------------------------

struct Captured : ::testing::Test {
    vt::TempDir tmp;
    vt::Fixture fx;
    path dir = tmp / "cap";
    uint8_t lut[768];

    void open(const std::string& input = "") {
        host::Config c = vt::Fixture::headless();
        c.capture_dir = dir.string();
        if (!input.empty()) {
            tmp.write("in.txt", input);
            c.input_file = (tmp / "in.txt").string();
        }
        fx.reset(c);
        for (int i = 0; i < 768; i++) lut[i] = uint8_t((i * 5 + i / 3) & 63);
        lut[765] = lut[766] = lut[767] = 63;
        ScrOpen();
    }
    // Mode 13h, black palette, a picture using every index.
    void picture() {
        fadein = 1;
        VGASetMode(0x13);
        fadein = 0;
        BlastLUT(zrolut, 1);  // the DAC test runs while the screen is blank
        for (int i = 0; i < 64000; i++) video_window()[i] = uint8_t(i);
    }
    std::vector<std::vector<uint8_t>> palettes(const std::vector<vt::FrameLine>& fr) {
        std::vector<std::vector<uint8_t>> out;
        for (auto& f : fr) {
            vt::Png p;
            EXPECT_TRUE(vt::read_png(dir / f.file, p));
            out.push_back(vt::dac_levels(p));
        }
        return out;
    }
    void reg(uint16_t port, uint8_t idx, uint8_t v) {
        fx.m->outp(port, idx);
        fx.m->outp(uint16_t(port + 1), v);
    }
    std::vector<uint8_t> scaled(const uint8_t* base, int i, int n) {
        std::vector<uint8_t> t(768);
        for (int k = 0; k < 768; k++) t[k] = uint8_t(base[k] * i / n);
        return t;
    }
};

TEST_F(Captured, FadeInStepsOneRetraceEachEndingOnTheTarget) {
    open();
    picture();
    Fadein = 0.5f;  // 35 steps
    DoFadeIn(lut);
    Fadein = 0;
    fx.m->wait(100000000);
    vga().flush_capture();
    auto fr = vt::read_frames(dir);
    auto pals = palettes(fr);
    // The first frame is the black picture, then one frame per step.
    ASSERT_EQ(fr.size(), 36u);
    EXPECT_EQ(pals[0], std::vector<uint8_t>(768, 0));
    int64_t first = -1;
    for (int i = 1; i <= 35; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pals[i], scaled(lut, i, 35));
        // Consecutive retraces: each step lasts one period.
        if (i == 1) {
            first = int64_t(std::stod(fr[1].time_ms) * 1000 + 0.5);
        } else {
            int64_t us = int64_t(std::stod(fr[i].time_ms) * 1000 + 0.5);
            EXPECT_NEAR(double(us - first), (i - 1) * 1e6 / 70, 1.5);
        }
    }
    EXPECT_EQ(pals[35], std::vector<uint8_t>(lut, lut + 768));
    EXPECT_EQ(memcmp(vga().dac(), lut, 768), 0);
}

TEST_F(Captured, ShortFadesAreOneStep) {
    open();
    picture();
    Fadein = 0.01f;
    DoFadeIn(lut);
    Fadein = 0;
    fx.m->wait(50000000);
    vga().flush_capture();
    auto fr = vt::read_frames(dir);
    ASSERT_EQ(fr.size(), 2u);
    EXPECT_EQ(palettes(fr)[1], std::vector<uint8_t>(lut, lut + 768));
    // DoFadeOut(0): one step at the current palette, nothing visible.
    DoFadeOut(0);
    fx.m->wait(50000000);
    vga().flush_capture();
    EXPECT_EQ(vt::read_frames(dir).size(), 2u);
    EXPECT_EQ(memcmp(vga().dac(), lut, 768), 0);
}

TEST_F(Captured, FadeOutStepsDownToOneNth) {
    open();
    picture();
    BlastLUT(lut, 1);
    fx.m->wait(30000000);
    vga().flush_capture();
    size_t before = vt::read_frames(dir).size();
    DoFadeOut(1);  // 70 steps, the first the current palette
    fx.m->wait(30000000);
    vga().flush_capture();
    auto fr = vt::read_frames(dir);
    ASSERT_EQ(fr.size(), before + 69);
    auto pals = palettes(fr);
    for (int i = 69; i >= 1; i--) EXPECT_EQ(pals[before + 69 - i], scaled(lut, i, 70)) << i;
}

TEST_F(Captured, CommandDuringAFadeEndsItAndStaysPending) {
    struct Case {
        const char* name;
        std::string input;
        bool fade_in;
        int want_cmd;
        bool want_target;  // else black
    } cases[] = {
        {"forward in fade-in", "0.2 key Right\n", true, CMD_FORWARD, true},
        {"click forward", "0.2 mouse right\n", true, CMD_FORWARD, true},
        {"back in fade-in", "0.2 key Left\n", true, CMD_BACK, false},
        {"quit in fade-in", "0.2 key Esc\n", true, CMD_QUIT, false},
        {"forward in fade-out", "0.2 key Enter\n", false, CMD_FORWARD, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        vt::fs::remove_all(dir);
        open(c.input);
        picture();
        if (!c.fade_in) BlastLUT(lut, 1);
        int64_t t0 = fx.m->now();
        Fadein = 2.0f;
        if (c.fade_in) DoFadeIn(lut);
        else DoFadeOut(2);
        Fadein = 0;
        // Ended soon after the command, not after two seconds.
        EXPECT_LT(fx.m->now() - t0, 300000000);
        EXPECT_GT(fx.m->now(), 200000000);
        EXPECT_EQ(memcmp(vga().dac(), c.want_target ? lut : zrolut, 768), 0);
        EXPECT_EQ(Get_Runtime_Command(1), c.want_cmd);
        EXPECT_EQ(Get_Runtime_Command(1), CMD_NONE);
        fx.m->wait(30000000);
        vga().flush_capture();
        auto fr = vt::read_frames(dir);
        ASSERT_FALSE(fr.empty());
        auto pals = palettes(fr);
        EXPECT_EQ(pals.back(), c.want_target ? std::vector<uint8_t>(lut, lut + 768)
                                             : std::vector<uint8_t>(768, 0));
        reset_command_state();
        abortFlag = rewindFlag = 0;
    }
}

// ---- capture format -----------------------------------------------------------------------

TEST_F(Captured, FormatOfTheFramesAndTheList) {
    open();
    EXPECT_TRUE(vt::fs::exists(dir / "frames.tsv"));
    fx.m->wait(100000000);  // text mode: nothing
    vga().flush_capture();
    std::string header;
    EXPECT_TRUE(vt::read_frames(dir, &header).empty());
    EXPECT_EQ(header, "frame\ttime_ms\twidth\theight\tmode\tfile");
    EXPECT_FALSE(vt::fs::exists(dir / "000001.png"));

    // The mode set at 100 ms (retrace 7): the DAC test runs at retraces 8 to
    // 13 on a blank screen, which the first frame shows at the end of
    // retrace 8; stdlut is loaded at 14 and shows nothing new (entry 0 is
    // black); the next palette is loaded in retrace 15 and the pixels right
    // after it, so the frame of retrace 15 shows both.
    VGASetMode(0x13);
    uint8_t pal[768] = {};
    pal[3] = 1, pal[4] = 32, pal[5] = 63;  // levels 1, 32, 63 become 4, 130, 255
    BlastLUT(pal, 1);
    video_window()[0] = 1;
    video_window()[64000 - 1] = 1;
    fx.m->wait(50000000);
    // A VESA mode at 60 Hz: its retraces start at the mode set.
    int64_t vesa_at = fx.m->now();
    VGASetMode(0x4101);
    fx.m->wait(50000000);
    ScrClose();
    fx.m->wait(50000000);
    vga().flush_capture();

    std::ifstream in(dir / "frames.tsv", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string want = "frame\ttime_ms\twidth\theight\tmode\tfile\n";
    auto line = [&](int n, int64_t t, int w, int h, const char* mode) {
        char b[128];
        snprintf(b, sizeof b, "%d\t%s\t%d\t%d\t%s\t%06d.png\n", n, ms(t).c_str(), w, h, mode, n);
        want += b;
    };
    line(1, shown_ns(8), 320, 200, "13");
    line(2, shown_ns(15), 320, 200, "13");
    line(3, vesa_at + shown_ns(0, 60), 640, 480, "4101");
    EXPECT_EQ(ss.str(), want);

    vt::Png p;
    ASSERT_TRUE(vt::read_png(dir / "000002.png", p));
    EXPECT_EQ(p.color_type, PNG_COLOR_TYPE_PALETTE);
    EXPECT_EQ(p.bit_depth, 8);
    EXPECT_EQ(p.w, 320);
    EXPECT_EQ(p.h, 200);
    ASSERT_EQ(p.rgb.size(), 768u);
    EXPECT_EQ(p.rgb[3], 4);
    EXPECT_EQ(p.rgb[4], 130);
    EXPECT_EQ(p.rgb[5], 255);
    EXPECT_EQ(p.pix[0], 1);
    EXPECT_EQ(p.pix[63999], 1);
    EXPECT_EQ(p.pix[1], 0);
}

TEST_F(Captured, UnchangedPicturesAreNotWrittenAgain) {
    open();
    picture();
    BlastLUT(lut, 1);
    fx.m->wait(1000000000);  // a second of the same picture
    vga().flush_capture();
    size_t n = vt::read_frames(dir).size();
    EXPECT_EQ(n, 2u);  // black, then the palette
    video_window()[100] ^= 0xFF;
    fx.m->wait(20000000);
    video_window()[100] ^= 0xFF;  // back as it was: the last written
    fx.m->wait(20000000);
    vga().flush_capture();
    EXPECT_EQ(vt::read_frames(dir).size(), n + 2);
}

// What counts is what a viewer sees: a palette entry no pixel shows, or a
// pixel moved to an index of the same colour, makes no picture, however
// many retraces follow; the picture written next holds the pixels and the
// palette as they are then.
TEST_F(Captured, ChangesNoViewerSeesMakeNoPicture) {
    open();
    picture();
    for (int i = 0; i < 64000; i++) video_window()[i] = uint8_t(i % 100);
    BlastLUT(lut, 1);
    fx.m->wait(20000000);
    vga().flush_capture();
    size_t n = vt::read_frames(dir).size();
    std::vector<uint8_t> other(lut, lut + 768);
    other[3 * 200] ^= 1;                                     // no pixel shows 200
    std::copy(lut + 3 * 5, lut + 3 * 6, other.begin() + 3 * 201);  // 201 looks as 5 does
    BlastLUT(other.data(), 1);
    fx.m->wait(100000000);
    vga().flush_capture();
    EXPECT_EQ(vt::read_frames(dir).size(), n);
    video_window()[5] = 201;
    fx.m->wait(100000000);
    vga().flush_capture();
    EXPECT_EQ(vt::read_frames(dir).size(), n);
    video_window()[6] = 200;  // now seen
    fx.m->wait(20000000);
    vga().flush_capture();
    auto fr = vt::read_frames(dir);
    ASSERT_EQ(fr.size(), n + 1);
    vt::Png p;
    ASSERT_TRUE(vt::read_png(dir / fr.back().file, p));
    std::vector<uint8_t> want(64000);
    for (int i = 0; i < 64000; i++) want[size_t(i)] = uint8_t(i % 100);
    want[5] = 201;
    want[6] = 200;
    EXPECT_TRUE(p.pix == want);
    EXPECT_EQ(vt::dac_levels(p), other);
    // The palette alone, then back: two pictures of the same pixels.
    BlastLUT(lut, 1);
    fx.m->wait(20000000);
    BlastLUT(other.data(), 1);
    fx.m->wait(20000000);
    vga().flush_capture();
    fr = vt::read_frames(dir);
    ASSERT_EQ(fr.size(), n + 3);
    for (size_t k = n + 1; k < n + 3; k++) {
        ASSERT_TRUE(vt::read_png(dir / fr[k].file, p));
        EXPECT_TRUE(p.pix == want);
        EXPECT_EQ(vt::dac_levels(p), k == n + 1 ? std::vector<uint8_t>(lut, lut + 768) : other);
    }
}

TEST_F(Captured, PlanarPageAtTheStartAddress) {
    open();
    VGASetMode(0x13);
    auto& m = *fx.m;
    auto reg = [&](uint16_t port, uint8_t idx, uint8_t v) {
        m.outp(port, idx);
        m.outp(uint16_t(port + 1), v);
    };
    for (int i = 0; i < 64000; i++) video_window()[i] = uint8_t(i % 251);  // chain-4 picture
    reg(0x3C4, 4, 0x06);
    reg(0x3D4, 0x14, 0x00);
    reg(0x3D4, 0x17, 0xE3);
    // Chain-4 put byte a in plane a & 3 at offset a & ~3.
    EXPECT_EQ(vga().plane(1)[4], uint8_t(5 % 251));
    EXPECT_EQ(vga().plane(3)[320], uint8_t(323 % 251));
    // Draw page 1 (offset 16000) plane by plane: pixel (x, y) = (x + y) & 0xFF.
    for (int p = 0; p < 4; p++) {
        reg(0x3C4, 2, uint8_t(1 << p));
        for (int k = 0; k < 16000; k++) {
            int x = 4 * (k % 80) + p, y = k / 80;
            video_window()[16000 + k] = uint8_t(x + y);
        }
    }
    reg(0x3C4, 2, 0x00);
    video_window()[16000] = 0xEE;  // map mask 0: written nowhere
    // The start address is taken over at the next retrace.
    reg(0x3D4, 0x0C, 16000 >> 8);
    reg(0x3D4, 0x0D, 16000 & 0xFF);
    EXPECT_EQ(vga().shown_start(), 0);
    m.wait(30000000);
    EXPECT_EQ(vga().shown_start(), 16000);
    // Reading a plane back through the read map select.
    reg(0x3CE, 4, 2);
    EXPECT_EQ(video_window()[16000 + 1], uint8_t(4 + 2));
    vga().flush_capture();
    auto fr = vt::read_frames(dir);
    ASSERT_FALSE(fr.empty());
    EXPECT_EQ(fr.back().mode, "99");
    vt::Png p;
    ASSERT_TRUE(vt::read_png(dir / fr.back().file, p));
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 320; x++) ASSERT_EQ(p.pix[y * 320 + x], uint8_t(x + y)) << x << "," << y;
    // Back to chain-4: the linear picture written before is intact.
    reg(0x3C4, 4, 0x0E);
    // (page 1 shares its plane offsets with chain-4 bytes 16000 to 31999).
    for (int i = 0; i < 16000; i += 97) ASSERT_EQ(video_window()[i], uint8_t(i % 251)) << i;
}

// With chain-4 off and a map mask of several planes the window is memory of
// its own: what the CPU writes there reaches every plane of the mask at the
// next register write, also when a retrace someone looks at came between
// (the window stays the program's across it).
TEST_F(Captured, PlanarWritesReachEveryPlaneOfTheMask) {
    open();
    VGASetMode(0x13);
    reg(0x3C4, 4, 0x06);
    reg(0x3C4, 2, 0x05);  // planes 0 and 2
    uint8_t* w = video_window();
    w[100] = 0xAB;
    fx.m->wait(30000000);  // a retrace, captured
    w[101] = 0xAC;
    reg(0x3C4, 2, 0x0A);  // planes 1 and 3
    video_window()[200] = 0xCD;
    reg(0x3C4, 2, 0x00);
    for (int p = 0; p < 4; p++) {
        bool even = p % 2 == 0;
        EXPECT_EQ(vga().plane(p)[100], even ? 0xAB : 0) << p;
        EXPECT_EQ(vga().plane(p)[101], even ? 0xAC : 0) << p;
        EXPECT_EQ(vga().plane(p)[200], even ? 0 : 0xCD) << p;
    }
    // Read back through the read map select, with no plane written since.
    reg(0x3CE, 4, 3);
    EXPECT_EQ(video_window()[200], 0xCD);
    EXPECT_EQ(video_window()[100], 0);
}

// A frame holds what the monitor puts out when its display period starts:
// the start address latched when its retrace began, the pixels and the
// palette as they are when the retrace ends.
TEST_F(Captured, EachFrameIsThePictureAtTheStartOfItsDisplay) {
    open();
    picture();
    BlastLUT(lut, 1);
    auto& m = *fx.m;
    m.wait(30000000);
    const int64_t len = (1000000000 / 70) / 20;
    auto reg = [&](uint16_t port, uint8_t idx, uint8_t v) {
        m.outp(port, idx);
        m.outp(uint16_t(port + 1), v);
    };
    uint8_t lut2[768];
    for (int i = 0; i < 768; i++) lut2[i] = uint8_t(63 - lut[i]);
    // Each step starts in a display period; `act` runs there, and the new
    // frames are those the next 30 ms show.
    struct Step {
        const char* name;
        std::function<void()> act;
        int retraces_on;  // the new picture shows at the end of this retrace after t
        std::function<void(const vt::Png&)> check;
    };
    // Page 0 of the planar layout, as its planes hold it.
    auto page = [&](uint16_t start) {
        std::vector<uint8_t> out(64000);
        for (int y = 0; y < 200; y++)
            for (int x = 0; x < 320; x++) out[size_t(y) * 320 + x] = vga().plane(x & 3)[start + y * 80 + (x >> 2)];
        return out;
    };
    std::vector<Step> steps = {
        {"pixels drawn in the display period show at the next frame", [&] { video_window()[5] = 200; }, 1,
         [&](const vt::Png& p) {
             EXPECT_EQ(p.pix[5], 200);
             EXPECT_EQ(vt::dac_levels(p), std::vector<uint8_t>(lut, lut + 768));
         }},
        {"a palette loaded in the retrace shows with the pixels drawn before it",
         [&] {
             video_window()[6] = 201;
             BlastLUT(lut2, 1);
             EXPECT_TRUE(vga().in_retrace(m.now()));
         },
         1,
         [&](const vt::Png& p) {
             EXPECT_EQ(p.pix[6], 201);
             EXPECT_EQ(vt::dac_levels(p), std::vector<uint8_t>(lut2, lut2 + 768));
         }},
        {"to planar: the same picture in the other layout",
         [&] {
             reg(0x3C4, 4, 0x06);
             reg(0x3D4, 0x14, 0x00);
             reg(0x3D4, 0x17, 0xE3);
         },
         1, [&](const vt::Png& p) { EXPECT_EQ(p.pix, page(0)); }},
        {"a flip and a palette load in one retrace show as one picture",
         [&] {
             for (int pl = 0; pl < 4; pl++) {
                 reg(0x3C4, 2, uint8_t(1 << pl));
                 for (int k = 0; k < 16000; k++) video_window()[16000 + k] = uint8_t(3 * (4 * (k % 80) + pl) + k / 80);
             }
             reg(0x3D4, 0x0C, 16000 >> 8);
             reg(0x3D4, 0x0D, 16000 & 0xFF);
             BlastLUT(lut, 1);
         },
         1,
         [&](const vt::Png& p) {
             for (int y = 0; y < 200; y += 7)
                 for (int x = 0; x < 320; x += 3) ASSERT_EQ(p.pix[y * 320 + x], uint8_t(3 * x + y)) << x << "," << y;
             EXPECT_EQ(vt::dac_levels(p), std::vector<uint8_t>(lut, lut + 768));
         }},
        {"a start address written in a retrace waits for the next one",
         [&] {
             VWait();
             reg(0x3D4, 0x0C, 0);
             reg(0x3D4, 0x0D, 0);
         },
         2, [&](const vt::Png& p) { EXPECT_EQ(p.pix, page(0)); }},
    };
    // Black, then the palette; then one picture a step. Pictures reach the
    // disk from the capture's own threads.
    size_t n0 = 2;
    for (auto& st : steps) {
        SCOPED_TRACE(st.name);
        VWaitEnd();
        int64_t t = m.now();
        ASSERT_FALSE(vga().in_retrace(t));
        st.act();
        m.wait(30000000);
        ASSERT_TRUE(vt::wait_until([&] { return vt::read_frames(dir).size() > n0; }, 60));
        auto fr = vt::read_frames(dir);
        ASSERT_EQ(fr.size(), n0 + 1);
        n0++;
        int64_t r = t;
        for (int k = 0; k < st.retraces_on; k++) r = vga().next_retrace_start(r);
        EXPECT_EQ(fr.back().time_ms, ms(r + len));
        vt::Png p;
        ASSERT_TRUE(vt::read_png(dir / fr.back().file, p));
        st.check(p);
    }
    vga().flush_capture();
    EXPECT_EQ(vt::read_frames(dir).size(), n0);
}

TEST_F(Captured, DisplayBlankedShowsBlack) {
    open();
    picture();
    BlastLUT(lut, 1);
    fx.m->wait(30000000);
    fx.m->inp(0x3DA);
    fx.m->outp(0x3C0, 0x00);
    fx.m->wait(30000000);
    fx.m->inp(0x3DA);
    fx.m->outp(0x3C0, 0x20);
    fx.m->wait(30000000);
    vga().flush_capture();
    auto fr = vt::read_frames(dir);
    ASSERT_EQ(fr.size(), 4u);
    vt::Png p;
    ASSERT_TRUE(vt::read_png(dir / fr[2].file, p));
    EXPECT_EQ(vt::dac_levels(p), std::vector<uint8_t>(768, 0));
    ASSERT_TRUE(vt::read_png(dir / fr[3].file, p));
    EXPECT_EQ(vt::dac_levels(p), std::vector<uint8_t>(lut, lut + 768));
}

TEST(DisplayCapture, SameRunTwiceGivesIdenticalFiles) {
    auto run = [](const path& dir) {
        host::Config c = vt::Fixture::headless();
        c.capture_dir = dir.string();
        vt::Fixture fx(c);
        ScrOpen();
        VGASetMode(0x4101);
        for (int row = 0; row < 480; row += 3) {
            ScrFillStr f{int16_t(row % 600), int16_t(row), int16_t(row % 600 + 39), int16_t(row + 2),
                         uint16_t(row), 0, 0, 0, 0};
            ScrFill(&f);
            if (row % 30 == 0) fx.m->wait(15000000);
        }
        Fadein = 0.2f;
        DoFadeIn(stdlut);
        Fadein = 0;
        DoFadeOut(0);
        fx.m->wait(100000000);
        ScrClose();
        vga().flush_capture();
    };
    vt::TempDir a, b;
    run(a / "c");
    run(b / "c");
    std::vector<std::string> names;
    for (auto& e : vt::fs::directory_iterator(a / "c")) names.push_back(e.path().filename());
    EXPECT_GT(names.size(), 10u);
    for (auto& n : names) {
        SCOPED_TRACE(n);
        std::ifstream fa(a / "c" / n, std::ios::binary), fb(b / "c" / n, std::ios::binary);
        std::stringstream sa, sb;
        sa << fa.rdbuf();
        sb << fb.rdbuf();
        ASSERT_TRUE(vt::fs::exists(b / "c" / n));
        EXPECT_TRUE(sa.str() == sb.str());
    }
}

TEST(DisplayCapture, UnwritableDirectoryIsReported) {
    host::Config c = vt::Fixture::headless();
    c.capture_dir = "/proc/no/such/dir";
    EXPECT_THROW(host::Machine m(c), std::runtime_error);
}

}  // namespace
