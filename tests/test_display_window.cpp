// The real window under Xvfb: what it shows agrees with the capture of the
// same run, keys and clicks reach the program, K keeps the last picture up
// until a key, and Ctrl-C closes it.
#include <SDL.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "host/vga.h"
#include "host/window.h"
#include "test_display_support.h"

namespace {

using vt::fs::path;
using vt::Ppm;
using vt::read_ppm;
using vt::sh;
using vt::wait_child;
using vt::wait_for_file;
using vt::Xvfb;

void sigint_to_machine(int sig) { host::signal_break(sig); }

// Runs `program` in a child process with a real window on `display`, which
// logs its window ids to `ids`; the child never returns. Its exit status is
// the program's.
pid_t spawn_window(const std::string& display, const path& ids, const host::Config& cfg,
                   std::function<int(host::Machine&)> program) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    setenv("DISPLAY", display.c_str(), 1);
    setenv("VIMBREL_WINDOW_IDS", ids.c_str(), 1);
    struct sigaction sa {};
    sa.sa_handler = sigint_to_machine;
    sigaction(SIGINT, &sa, nullptr);
    int code = 99;
    {
        host::Machine m(cfg);
        host::set_machine(&m);
        reset_driver_state();
        reset_command_state();
        reset_display_state();
        reset_rux_state();
        reset_memory_state();
        m.set_break_handler(handlerStub);
        code = host::run_with_window(m, [&]() -> int {
            try {
                return program(m);
            } catch (const host::ProgramExit& e) {
                return e.code;
            }
        });
        host::set_machine(nullptr);
    }
    _exit(code);  // no test teardown in the child
}

// Mode 13h, 16 x 10 blocks of 20 x 20 in 160 distinct, non-black colours.
void draw_blocks(uint8_t pal[768]) {
    ScrOpen();
    VGASetMode(0x13);
    for (int i = 0; i < 256; i++) {
        pal[3 * i] = uint8_t(8 + (i * 5) % 56);
        pal[3 * i + 1] = uint8_t(8 + (i * 11) % 56);
        pal[3 * i + 2] = uint8_t(8 + (i * 3) % 56);
    }
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 320; x++) video_window()[y * 320 + x] = uint8_t(1 + (y / 20) * 16 + x / 20);
    BlastLUT(pal, 1);
}

struct WindowTest : ::testing::Test {
    std::unique_ptr<Xvfb> x;
    vt::TempDir tmp;
    void SetUp() override {
        if (sh("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "no Xvfb";
        x = std::make_unique<Xvfb>();
        ASSERT_TRUE(x->ok()) << "Xvfb is there but does not start";
    }
    host::Config cfg() const {
        host::Config c;
        c.capture_dir = (tmp / "cap").string();
        return c;
    }
    path ids() const { return tmp / "window-ids"; }
    // Waits for the child's window on the screen and moves the focus there
    // (no window manager: keys go to the window under the pointer, once the
    // focus is seen there).
    void focus_window() {
        unsigned long id = 0;
        ASSERT_TRUE(vt::wait_until([&] { return (id = vt::visible_logged_window(x->name(), ids())) != 0; }, 120))
            << "no window";
        std::string d = "DISPLAY=" + x->name() + " timeout 60 xdotool ";
        sh(d + "mousemove 512 384");
        sh(d + "windowfocus --sync " + std::to_string(id) + " >/dev/null 2>&1");
    }
};

TEST_F(WindowTest, ShowsWhatTheCaptureWroteAndHoldsWithKeep) {
    if (sh("command -v import >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ImageMagick import";
    path shot = tmp / "shot.ppm";
    std::string disp = x->name();
    pid_t pid = spawn_window(disp, ids(), cfg(), [&](host::Machine& m) {
        uint8_t pal[768];
        draw_blocks(pal);
        // The window takes a moment to appear: shoot until it is all there.
        std::string tmp_shot = (tmp / "s.ppm").string();
        for (int attempt = 0; attempt < 240; attempt++) {  // a minute at most
            m.delay_ms(250);
            if (sh("import -display " + disp + " -window root -depth 8 ppm:" + tmp_shot) != 0) return 90;
            Ppm s;
            if (!read_ppm(tmp_shot, s)) return 91;
            // All there, and in the final palette: a shot between the
            // pixels and the palette shows other colours.
            size_t lit = 0, first_colour = 0;
            for (size_t i = 0; i + 2 < s.rgb.size(); i += 3) {
                lit += (s.rgb[i] | s.rgb[i + 1] | s.rgb[i + 2]) != 0;
                bool same = true;
                for (int c = 0; c < 3; c++) same &= s.rgb[i + c] == uint8_t(pal[3 + c] << 2 | pal[3 + c] >> 4);
                first_colour += same;
            }
            if (lit == 640u * 480 && first_colour > 0) break;
        }
        if (sh("mv " + tmp_shot + " " + shot.string()) != 0) return 92;
        Keep = 1;  // the picture stays after the program ends
        ScrClose();
        std::ofstream((tmp / "ended").string()) << "1";
        return 0;
    });
    ASSERT_TRUE(wait_for_file(shot, 120)) << "no screenshot";
    ASSERT_TRUE(wait_for_file(tmp / "ended", 120));
    // The program has ended; the window is still up, waiting for a key.
    EXPECT_NE(vt::visible_logged_window(disp, ids()), 0u) << "window closed without a key";
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << "window closed without a key";
    focus_window();
    sh("DISPLAY=" + disp + " timeout 60 xdotool key space");
    EXPECT_EQ(wait_child(pid, 120), 0);

    auto frames = vt::read_frames(tmp / "cap");
    ASSERT_FALSE(frames.empty());
    vt::Png cap;
    ASSERT_TRUE(vt::read_png(tmp / "cap" / frames.back().file, cap));
    ASSERT_EQ(cap.w, 320);
    ASSERT_EQ(cap.h, 200);
    Ppm s;
    ASSERT_TRUE(read_ppm(shot, s));
    // The window: the box of non-black pixels on the black root.
    int x0 = s.w, y0 = s.h, x1 = -1, y1 = -1;
    for (int y = 0; y < s.h; y++)
        for (int xx = 0; xx < s.w; xx++) {
            const uint8_t* p = s.at(xx, y);
            if (p[0] | p[1] | p[2]) {
                x0 = std::min(x0, xx), y0 = std::min(y0, y);
                x1 = std::max(x1, xx), y1 = std::max(y1, y);
            }
        }
    ASSERT_GE(x1, 0) << "nothing shown";
    // 320 x 200 at 4:3, twice the size on a 1024 x 768 desktop.
    EXPECT_EQ(x1 - x0 + 1, 640);
    EXPECT_EQ(y1 - y0 + 1, 480);
    for (int by = 0; by < 10; by++)
        for (int bx = 0; bx < 16; bx++) {
            int cx = bx * 20 + 10, cy = by * 20 + 10;
            uint8_t idx = cap.pix[size_t(cy) * 320 + cx];
            const uint8_t* want = &cap.rgb[3 * idx];
            const uint8_t* got = s.at(x0 + cx * 640 / 320, y0 + cy * 480 / 200);
            EXPECT_EQ(got[0], want[0]) << bx << "," << by;
            EXPECT_EQ(got[1], want[1]) << bx << "," << by;
            EXPECT_EQ(got[2], want[2]) << bx << "," << by;
        }
}

TEST_F(WindowTest, KeysAndClicksReachTheProgram) {
    if (sh("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
    path ready = tmp / "ready", got = tmp / "got";
    pid_t pid = spawn_window(x->name(), ids(), cfg(), [&](host::Machine& m) {
        uint8_t pal[768];
        draw_blocks(pal);
        m.delay_ms(200);
        std::ofstream(ready.string()) << "1";
        std::ofstream out(got.string());
        for (int i = 0; i < 4; i++) out << std::hex << m.kbd_read() << "\n";
        int clicks = 0;
        for (int i = 0; i < 1200 && clicks == 0; i++) {  // a minute at most
            m.delay_ms(50);
            clicks = m.mouse_presses(1);
        }
        out << "right " << clicks << "\n";
        ScrClose();  // text mode: the window closes with the program
        return 0;
    });
    ASSERT_TRUE(wait_for_file(ready, 120));
    focus_window();
    std::string d = "DISPLAY=" + x->name() + " timeout 60 xdotool ";
    sh(d + "key Right");
    sh(d + "key KP_Right");  // keypad 6, Num Lock off
    sh(d + "key Return");
    sh(d + "type q");
    sh(d + "click 3");
    EXPECT_EQ(wait_child(pid, 120), 0);
    std::ifstream in(got);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "4d00\n4d00\n1c0d\n1071\nright 1\n");
}

TEST_F(WindowTest, CtrlCClosesTheWindowEvenWithKeep) {
    path ready = tmp / "ready";
    pid_t pid = spawn_window(x->name(), ids(), cfg(), [&](host::Machine& m) {
        uint8_t pal[768];
        draw_blocks(pal);
        Keep = 1;
        std::ofstream(ready.string()) << "1";
        for (;;) m.delay_ms(100);
        return 0;
    });
    ASSERT_TRUE(wait_for_file(ready, 120));
    kill(pid, SIGINT);  // the handler is in place before the program starts
    EXPECT_EQ(wait_child(pid, 120), 130);
}

TEST(WindowSize, AspectAndScale) {
    host::Config c;
    int w, h;
    host::window_size_for(320, 200, c, 1920, 1080, w, h);
    EXPECT_EQ(w, 320 * 4);
    EXPECT_EQ(h, 240 * 4);
    host::window_size_for(640, 400, c, 1024, 768, w, h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    host::window_size_for(640, 480, c, 800, 600, w, h);  // never below 1
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    c.square_pixels = true;
    c.scale = 3;
    host::window_size_for(320, 200, c, 1024, 768, w, h);
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 600);
    // Too large for the screen: the largest whole scale that fits.
    c.square_pixels = false;
    c.scale = 8;
    EXPECT_EQ(host::window_size_for(320, 200, c, 1024, 768, w, h), 3);
    EXPECT_EQ(w, 960);
    EXPECT_EQ(h, 720);
    EXPECT_EQ(host::window_size_for(1280, 1024, c, 1024, 768, w, h), 1);  // never below 1
}

TEST(WindowKeys, BiosCodesForKeysWithoutText) {
    EXPECT_EQ(host::bios_key_for(SDLK_KP_6, 0), 0x4D00);
    EXPECT_EQ(host::bios_key_for(SDLK_KP_6, KMOD_NUM), 0);  // a "6" arrives as text
    EXPECT_EQ(host::bios_key_for(SDLK_KP_4, 0), 0x4B00);
    EXPECT_EQ(host::bios_key_for(SDLK_RIGHT, KMOD_NUM), 0x4D00);
    EXPECT_EQ(host::bios_key_for(SDLK_RETURN, 0), 0x1C0D);
    EXPECT_EQ(host::bios_key_for(SDLK_KP_ENTER, 0), 0x1C0D);
    EXPECT_EQ(host::bios_key_for(SDLK_ESCAPE, 0), 0x011B);
    EXPECT_EQ(host::bios_key_for(SDLK_BACKSPACE, 0), 0x0E08);
    EXPECT_EQ(host::bios_key_for(SDLK_a, 0), 0);
}

}  // namespace
