// The real binary in a real window under Xvfb: a movie played with K leaves
// on screen exactly the last picture the capture wrote (scaled, 4:3 for
// 320 x 200), a key or the close button ends the hold, and Esc or the close
// button stops a movie that is still playing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "test_display_support.h"
#include "test_movies_writer.h"
#include "test_pictures_writer.h"

#ifdef VIMBREL_TEST_X11
#include <X11/Xlib.h>
#endif

namespace {

using vt::slurp;

using vt::fs::path;

// A movie whose neighbouring pixels differ (across, on every other row;
// down, everywhere), so a picture scaled or placed one pixel off shows.
vt::MovieSpec detailed_movie(bool flc, int w, int h, int n, int32_t speed) {
    vt::MovieSpec m;
    m.flc = flc;
    m.width = w;
    m.height = h;
    m.speed = speed;
    std::array<uint8_t, 768> pal{};
    for (int i = 0; i < 256; i++) {
        pal[3 * i] = uint8_t(i & 63);
        pal[3 * i + 1] = uint8_t((i * 5 + 17) & 63);
        pal[3 * i + 2] = uint8_t(63 - (i >> 2));
    }
    m.palettes.push_back(pal);
    for (int k = 0; k < n; k++) {
        std::vector<uint8_t> f(size_t(w) * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // Frame k moves the pattern in one band of rows only, and
                // every other row is in runs of 4: an FLI frame stays under 64 KB.
                int phase = (y * 4 / h == k % 4) ? k * 11 : 0;
                int v = y % 2 ? (x / 4) * 13 + y * 5 + phase : x * 7 + y * 3 + phase;
                f[size_t(y) * w + x] = uint8_t(1 + v % 250);
            }
        m.frames.push_back(std::move(f));
    }
    return m;
}

// The window's close button, as a window manager reports it: WM_DELETE_WINDOW.
bool press_close_button(const std::string& display, unsigned long win) {
#ifdef VIMBREL_TEST_X11
    ::Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = win;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", 0);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", 0));
    e.xclient.data.l[1] = CurrentTime;
    Status ok = XSendEvent(d, win, 0, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
    return ok != 0;
#else
    (void)display;
    (void)win;
    return false;
#endif
}

struct WindowE2E : ::testing::Test {
    std::unique_ptr<vt::Xvfb> x;
    vt::TempDir tmp;
    pid_t pid = -1;

    // Options for the test's Xvfb.
    virtual std::vector<std::string> server_options() const { return {}; }
    void SetUp() override {
        if (vt::sh("command -v Xvfb >/dev/null 2>&1") != 0) GTEST_SKIP() << "no Xvfb";
        x = std::make_unique<vt::Xvfb>(server_options());
        ASSERT_TRUE(x->ok()) << "Xvfb is there but does not start";
        // Installed together by tools/setup.sh; missing ones are a broken setup.
        ASSERT_EQ(vt::sh("command -v xdotool >/dev/null && command -v import >/dev/null"), 0)
            << "xdotool or ImageMagick missing (tools/setup.sh installs them)";
    }
    void TearDown() override {
        // A test that stopped half-way leaves the player running.
        if (pid > 0) {
            if (alive()) kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    void start(const std::string& movie, const std::vector<std::string>& params,
               const std::vector<std::string>& host_options = {}) {
        std::vector<std::string> args = host_options;
        args.insert(args.end(), {"--capture", (tmp / "cap").string(), movie});
        args.insert(args.end(), params.begin(), params.end());
        pid = vt::spawn_binary(args, tmp.path, tmp / "out", tmp / "err", x->name(),
                               {{"VIMBREL_WINDOW_IDS", (tmp / "window-ids").string()}});
    }
    // The window the player shows now. SDL may replace a window when it
    // sets up drawing or goes full screen, so every use asks again.
    unsigned long shown_window() const { return vt::logged_window(tmp / "window-ids"); }
    bool alive() const {
        int st;
        return waitpid(pid, &st, WNOHANG) == 0;
    }
    // Waits until the window the player shows is on the screen; 0 when it
    // ended first.
    unsigned long window(int seconds = 120) {
        unsigned long id = 0;
        vt::wait_until([&] { return (id = vt::visible_logged_window(x->name(), tmp / "window-ids")) || !alive(); },
                       seconds);
        return id;
    }
    // Waits until the capture's latest picture is `want`: the movie has
    // reached its end (the capture writes only pictures that changed).
    bool wait_last_capture_is(const vt::Png& want, int seconds = 120) {
        return vt::wait_until(
            [&] {
                auto frames = vt::read_frames(tmp / "cap");
                vt::Png p;
                return !frames.empty() && vt::read_png(tmp / "cap" / frames.back().file, p) &&
                       p.pix == want.pix && p.rgb == want.rgb;
            },
            seconds);
    }
    // Takes screenshots of the window shown until `ok` accepts one; false
    // after `seconds`. `s` is the last one taken.
    bool wait_shot(vt::Ppm& s, const std::function<bool(const vt::Ppm&)>& ok, int seconds = 120) {
        path shot = tmp / "shot.ppm";
        return vt::wait_until(
            [&] {
                return vt::sh("timeout 60 import -display " + x->name() + " -window " +
                              std::to_string(shown_window()) + " -depth 8 ppm:" + shot.string() + " 2>>" +
                              (tmp / "import.err").string()) == 0 &&
                       vt::read_ppm(shot, s) && ok(s);
            },
            seconds);
    }
    void key(const std::string& name) {
        std::string d = "DISPLAY=" + x->name() + " timeout 60 xdotool ";
        // No window manager: keys go to the window under the pointer, and
        // --sync waits until the focus has moved there.
        vt::sh(d + "mousemove 512 384 windowfocus --sync " + std::to_string(shown_window()) + " >/dev/null 2>&1");
        vt::sh(d + "key " + name);
    }
    void finish(const std::string& how) {
        if (how == "close") {
            ASSERT_TRUE(press_close_button(x->name(), shown_window()));
        } else if (how == "click") {
            vt::sh("DISPLAY=" + x->name() + " timeout 60 xdotool mousemove 512 384 click 1");
        } else {
            key(how);
        }
    }
};

struct HoldCase {
    const char* name;
    bool flc;
    int w, h;
    int32_t speed;
    const char* end;  // an xdotool key, "click" or "close"
    std::vector<std::string> host_options = {};
    bool fullscreen = false;
    int scale = 0;              // the scale the window must have; 0: the default
    const char* note = nullptr;  // expected on stderr
    std::vector<std::string> server_options = {};  // the X server's
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

struct HeldPicture : WindowE2E, ::testing::WithParamInterface<HoldCase> {
    std::vector<std::string> server_options() const override { return GetParam().server_options; }
};

// The held picture is the last one captured, scaled by nearest neighbour to
// the window; the hold lasts until a key, a click or the close button.
TEST_P(HeldPicture, IsTheLastCaptureUntilAKeyOrClose) {
    const HoldCase& c = GetParam();
#ifndef VIMBREL_TEST_X11
    if (std::string(c.end) == "close") GTEST_SKIP() << "built without Xlib";
#endif
    std::string movie = c.flc ? "MOVIE.FLC" : "MOVIE.FLI";
    tmp.write(movie, vt::write_movie(detailed_movie(c.flc, c.w, c.h, 4, c.speed)));

    // The same run headless on the virtual clock: the picture it ends on.
    auto ref = vt::run_binary({"--headless", "--capture", (tmp / "ref").string(), movie, "K", "L1"}, tmp.path);
    ASSERT_EQ(ref.status, 0) << ref.out << ref.err;
    auto ref_frames = vt::read_frames(tmp / "ref");
    ASSERT_FALSE(ref_frames.empty());
    vt::Png want;
    ASSERT_TRUE(vt::read_png(tmp / "ref" / ref_frames.back().file, want));

    start(movie, {"K", "L1"}, c.host_options);
    ASSERT_NE(window(), 0u) << "no window; stderr: " << slurp(tmp / "err");
    // Playing in real time ends on the same picture as the virtual clock.
    ASSERT_TRUE(wait_last_capture_is(want)) << "the movie did not end on the headless run's picture";
    auto frames = vt::read_frames(tmp / "cap");
    vt::Png cap;
    ASSERT_TRUE(vt::read_png(tmp / "cap" / frames.back().file, cap));
    ASSERT_EQ(cap.w, c.w);
    ASSERT_EQ(cap.h, c.h);

    // Where the picture goes: a monitor's shape (320 x 200 at 4:3), as large
    // as the window allows.
    int aspect_h = (c.w == 320 && c.h == 200) ? 240 : c.h;
    int win_w, win_h;
    if (c.fullscreen) {
        win_w = 1024, win_h = 768;  // the whole screen, no window manager needed
    } else {
        int scale = c.scale ? c.scale : std::min(1024 * 9 / 10 / c.w, 768 * 9 / 10 / aspect_h);
        win_w = c.w * scale, win_h = aspect_h * scale;
    }
    int dst_w = win_w, dst_h = int(int64_t(win_w) * aspect_h / c.w);
    if (dst_h > win_h) dst_h = win_h, dst_w = int(int64_t(win_h) * c.w / aspect_h);
    int dst_x = (win_w - dst_w) / 2, dst_y = (win_h - dst_h) / 2;

    // Every source pixel, sampled at its centre in the window.
    int bad = 0;
    std::string first_bad;
    auto shows_picture = [&](const vt::Ppm& s) {
        if (s.w != win_w || s.h != win_h) {
            first_bad = "window " + std::to_string(s.w) + "x" + std::to_string(s.h);
            return false;
        }
        bad = 0;
        for (int y = 0; y < c.h; y++)
            for (int xx = 0; xx < c.w; xx++) {
                int sx = dst_x + int((2 * xx + 1) * int64_t(dst_w) / (2 * c.w));
                int sy = dst_y + int((2 * y + 1) * int64_t(dst_h) / (2 * c.h));
                const uint8_t* want_rgb = &cap.rgb[3 * cap.pix[size_t(y) * c.w + xx]];
                const uint8_t* got = s.at(sx, sy);
                if (got[0] != want_rgb[0] || got[1] != want_rgb[1] || got[2] != want_rgb[2]) {
                    if (!bad++) first_bad = "pixel " + std::to_string(xx) + "," + std::to_string(y);
                }
            }
        return bad == 0;
    };
    vt::Ppm s;
    EXPECT_TRUE(wait_shot(s, shows_picture))
        << bad << " pixels differ; first: " << first_bad << slurp(tmp / "import.err");
    if (c.note) {
        EXPECT_NE(slurp(tmp / "err").find(c.note), std::string::npos) << slurp(tmp / "err");
    }

    // Still held; then the key or the close button ends it.
    ASSERT_TRUE(alive());
    finish(c.end);
    EXPECT_EQ(vt::wait_child(pid, 120), 0) << slurp(tmp / "err");
    pid = -1;
}

INSTANTIATE_TEST_SUITE_P(Movies, HeldPicture,
                         ::testing::Values(HoldCase{"Fli320x200_Enter", false, 320, 200, 5, "Return"},
                                           HoldCase{"Flc640x480_Close", true, 640, 480, 70, "close"},
                                           HoldCase{"Fli320x200_Click", false, 320, 200, 5, "click"},
                                           // Without a window manager: the whole screen.
                                           HoldCase{"Fullscreen320x200", false, 320, 200, 5, "Return",
                                                    {"--fullscreen"}, true},
                                           HoldCase{"Fullscreen640x480", true, 640, 480, 70, "close",
                                                    {"--fullscreen"}, true},
                                           // Too large for 1024 x 768: the largest that fits.
                                           HoldCase{"ScaleClamped", false, 320, 200, 5, "Return",
                                                    {"--scale", "16"}, false, 3,
                                                    "vimbrel: --scale 16 does not fit 320 x 200 on the "
                                                    "1024 x 768 screen; using 3\n"},
                                           // A server that cannot share memory: SDL's window
                                           // surface draws instead.
                                           HoldCase{"NoSharedMemory", false, 320, 200, 5, "Return", {}, false,
                                                    0, nullptr, {"-extension", "MIT-SHM"}},
                                           HoldCase{"NoSharedMemoryFullscreen", true, 640, 480, 70, "close",
                                                    {"--fullscreen"}, true, 0, nullptr,
                                                    {"-extension", "MIT-SHM"}}),
                         [](const auto& i) { return std::string(i.param.name); });

struct StopWhilePlaying : WindowE2E, ::testing::WithParamInterface<const char*> {};

// Esc, or the close button acting as Esc, stops a long movie at once, and
// the window goes with it.
TEST_P(StopWhilePlaying, EndsTheProgram) {
    std::string how = GetParam();
#ifndef VIMBREL_TEST_X11
    if (how == "close") GTEST_SKIP() << "built without Xlib";
#endif
    // 20 frames of one second each, played 100 times over.
    tmp.write("LONG.FLI", vt::write_movie(vt::simple_movie(false, 20, 320, 200, 70)));
    start("LONG.FLI", {"L100"});
    ASSERT_NE(window(), 0u) << "no window; stderr: " << slurp(tmp / "err");
    ASSERT_TRUE(vt::wait_for_file(tmp / "cap" / "000001.png", 120)) << "nothing shown";
    ASSERT_TRUE(alive());
    finish(how);
    EXPECT_EQ(vt::wait_child(pid, 120), 0) << slurp(tmp / "err");
    pid = -1;
    EXPECT_TRUE(vt::vimbrel_windows(x->name()).empty());
}

INSTANTIATE_TEST_SUITE_P(Keys, StopWhilePlaying, ::testing::Values("Escape", "close"),
                         [](const auto& i) { return std::string(i.param); });

// Whether screenshot `s` of a win_w x win_h window shows captured picture
// `cap` as the window draws it: a monitor's shape (320 x 200 at 4:3), as
// large as fits, centred, each window pixel the picture pixel under its
// centre. `why` says what differs.
bool shows_scaled(const vt::Png& cap, const vt::Ppm& s, int win_w, int win_h, std::string& why) {
    if (s.w != win_w || s.h != win_h) {
        why = "window " + std::to_string(s.w) + "x" + std::to_string(s.h);
        return false;
    }
    int aspect_h = (cap.w == 320 && cap.h == 200) ? 240 : cap.h;
    int dw = win_w, dh = int(int64_t(win_w) * aspect_h / cap.w);
    if (dh > win_h) dh = win_h, dw = int(int64_t(win_h) * cap.w / aspect_h);
    int dx = (win_w - dw) / 2, dy = (win_h - dh) / 2;
    int bad = 0;
    for (int y = 0; y < dh; y++)
        for (int x = 0; x < dw; x++) {
            int px = int((2 * int64_t(x) + 1) * cap.w / (2 * int64_t(dw)));
            int py = int((2 * int64_t(y) + 1) * cap.h / (2 * int64_t(dh)));
            const uint8_t* want = &cap.rgb[3 * cap.pix[size_t(py) * cap.w + px]];
            const uint8_t* got = s.at(dx + x, dy + y);
            if ((got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) && !bad++)
                why = "window pixel " + std::to_string(dx + x) + "," + std::to_string(dy + y);
        }
    if (bad) why = std::to_string(bad) + " pixels differ, first " + why;
    return bad == 0;
}

// One window size from start to end: a 320 x 200 picture, a 640 x 480 movie
// and an 800 x 600 picture, each held until a key, all scaled into the same
// 640 x 480 window (the default on a 1024 x 768 screen), each as captured.
TEST_F(WindowE2E, KeepsItsSizeAcrossModes) {
    tmp.write("SMALL.PCX", vt::pcx_file(vt::pattern(320, 200)));
    tmp.write("MOVIE.FLC", vt::write_movie(detailed_movie(true, 640, 480, 4, 20)));
    tmp.write("LARGE.PCX", vt::pcx_file(vt::pattern(800, 600)));
    tmp.write("SHOW.TXT", "SMALL.PCX P X320 Y200\nMOVIE.FLC P L1\nLARGE.PCX P X800 Y600\n");
    start("SHOW.TXT", {});
    ASSERT_NE(window(), 0u) << "no window; stderr: " << slurp(tmp / "err");
    const std::pair<int, int> sizes[] = {{320, 200}, {640, 480}, {800, 600}};
    for (size_t i = 0; i < 3; i++) {
        auto [w, h] = sizes[i];
        std::string why;
        // The window shows the capture's latest picture, of this size.
        auto ok = [&](const vt::Ppm& s) {
            auto frames = vt::read_frames(tmp / "cap");
            vt::Png cap;
            if (frames.empty() || frames.back().w != w ||
                !vt::read_png(tmp / "cap" / frames.back().file, cap)) {
                why = "no " + std::to_string(w) + "x" + std::to_string(h) + " picture captured yet";
                return false;
            }
            return shows_scaled(cap, s, 640, 480, why);
        };
        vt::Ppm s;
        ASSERT_TRUE(wait_shot(s, ok)) << w << "x" << h << ": " << why << slurp(tmp / "import.err");
        ASSERT_TRUE(alive());
        if (i + 1 == 3) {
            key("Return");
            break;
        }
        // Enter pressed while the next file still loads is taken as a
        // command and used up, and the hold that follows waits on: press
        // again until the next picture comes.
        int next_w = sizes[i + 1].first;
        auto moved_on = [&] {
            auto frames = vt::read_frames(tmp / "cap");
            return !frames.empty() && frames.back().w == next_w;
        };
        for (int tries = 0; tries < 8 && !moved_on(); tries++) {
            key("Return");
            vt::wait_until(moved_on, 15);
        }
        ASSERT_TRUE(moved_on()) << "Enter did not end the " << w << "x" << h << " hold";
    }
    EXPECT_EQ(vt::wait_child(pid, 120), 0) << slurp(tmp / "err");
    pid = -1;
}

// Alt+Enter and F11 switch between the window and the whole screen (no
// window manager here: the window covers it itself) and back, with the
// picture kept; neither is a key for the program, so the hold goes on.
TEST_F(WindowE2E, AltEnterAndF11ToggleFullScreen) {
    tmp.write("MOVIE.FLI", vt::write_movie(detailed_movie(false, 320, 200, 4, 5)));
    start("MOVIE.FLI", {"K", "L1"});
    ASSERT_NE(window(), 0u) << "no window; stderr: " << slurp(tmp / "err");
    for (auto [keys, w, h] : {std::tuple{"alt+Return", 1024, 768}, std::tuple{"alt+Return", 640, 480},
                              std::tuple{"F11", 1024, 768}, std::tuple{"F11", 640, 480}}) {
        key(keys);
        std::string why;
        auto ok = [&](const vt::Ppm& s) {
            auto frames = vt::read_frames(tmp / "cap");
            vt::Png cap;
            if (frames.empty() || !vt::read_png(tmp / "cap" / frames.back().file, cap)) return false;
            return shows_scaled(cap, s, w, h, why);
        };
        vt::Ppm s;
        ASSERT_TRUE(wait_shot(s, ok)) << keys << " to " << w << "x" << h << ": " << why;
        ASSERT_TRUE(alive()) << keys << " ended the hold";
    }
    finish("Return");
    EXPECT_EQ(vt::wait_child(pid, 120), 0) << slurp(tmp / "err");
    pid = -1;
}

struct DestroyedFromOutside : WindowE2E, ::testing::WithParamInterface<bool> {};

// A window another client destroys (xdotool windowclose) ends the run as
// the close button does: status 0, while a movie plays or a picture is held.
TEST_P(DestroyedFromOutside, EndsLikeTheCloseButton) {
    bool held = GetParam();
    tmp.write("M.FLI", vt::write_movie(vt::simple_movie(false, 4, 320, 200, held ? 5 : 70)));
    start("M.FLI", held ? std::vector<std::string>{"K", "L1"} : std::vector<std::string>{"L100"});
    unsigned long win = window();
    ASSERT_NE(win, 0u) << "no window; stderr: " << slurp(tmp / "err");
    ASSERT_TRUE(vt::wait_for_file(tmp / "cap" / (held ? "000004.png" : "000001.png"), 120)) << "nothing shown";
    ASSERT_EQ(vt::sh("DISPLAY=" + x->name() + " timeout 60 xdotool windowclose " + std::to_string(win)), 0);
    EXPECT_EQ(vt::wait_child(pid, 120), 0) << slurp(tmp / "err");
    pid = -1;
    EXPECT_EQ(slurp(tmp / "err"), "");
}

INSTANTIATE_TEST_SUITE_P(Window, DestroyedFromOutside, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "Holding" : "Playing"); });

// A display that cannot be opened is an error naming it, never a show that
// plays where nobody sees it.
TEST(NoDisplay, IsAnErrorNamingTheDisplay) {
    // A display number nothing serves.
    int n = 99;
    while (vt::fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
           vt::fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        n++;
    std::string display = ":" + std::to_string(n);
    vt::TempDir tmp;
    tmp.write("M.FLI", vt::write_movie(vt::simple_movie(false, 4)));
    pid_t pid = vt::spawn_binary({"--capture", "cap", "M.FLI", "L1"}, tmp.path, tmp / "out", tmp / "err", display);
    EXPECT_EQ(vt::wait_child(pid, 120), 2);
    std::string err = slurp(tmp / "err");
    EXPECT_NE(err.find("vimbrel: cannot open X display " + display + ": "), std::string::npos) << err;
    EXPECT_NE(err.find("--headless"), std::string::npos) << err;
    EXPECT_TRUE(vt::read_frames(tmp / "cap").empty()) << "played unseen";
}

}  // namespace
