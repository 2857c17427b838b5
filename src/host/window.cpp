// The window: SDL on the main thread, the program on its own thread. They
// meet only in the front end below: the picture published at each retrace,
// and the keys, clicks and close requests the window collected.
#include "window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "framelog.h"
#include "frontend.h"
#include "vga.h"
#ifdef VIMBREL_XSHM
#include "window_x11.h"
#endif

#if __has_include(<X11/Xlib.h>)
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#define VIMBREL_XLIB_HEADERS 1
#endif

namespace host {

uint16_t bios_key_for(int sym, unsigned mod) {
    bool numlock = mod & KMOD_NUM;
    switch (sym) {
    case SDLK_RETURN: case SDLK_KP_ENTER: return key::Enter;
    case SDLK_ESCAPE: return key::Esc;
    case SDLK_BACKSPACE: return key::Backspace;
    case SDLK_TAB: return key::Tab;
    case SDLK_LEFT: return key::Left;
    case SDLK_RIGHT: return key::Right;
    case SDLK_UP: return key::Up;
    case SDLK_DOWN: return key::Down;
    case SDLK_HOME: return 0x4700;
    case SDLK_END: return 0x4F00;
    case SDLK_PAGEUP: return 0x4900;
    case SDLK_PAGEDOWN: return 0x5100;
    case SDLK_INSERT: return 0x5200;
    case SDLK_DELETE: return 0x5300;
    }
    if (numlock) return 0;  // the digits arrive as text
    switch (sym) {
    case SDLK_KP_4: return key::Left;
    case SDLK_KP_6: return key::Right;
    case SDLK_KP_8: return key::Up;
    case SDLK_KP_2: return key::Down;
    case SDLK_KP_7: return 0x4700;
    case SDLK_KP_1: return 0x4F00;
    case SDLK_KP_9: return 0x4900;
    case SDLK_KP_3: return 0x5100;
    case SDLK_KP_0: return 0x5200;
    case SDLK_KP_PERIOD: return 0x5300;
    }
    return 0;
}

int window_size_for(int w, int h, const Config& cfg, int desk_w, int desk_h, int& ow, int& oh) {
    int bw = w, bh = h;
    if (!cfg.square_pixels && ((w == 320 && h == 200) || (w == 640 && h == 400))) bh = w * 3 / 4;
    int s = cfg.scale;
    if (s <= 0) {
        s = std::min(desk_w * 9 / 10 / bw, desk_h * 9 / 10 / bh);
    } else if (bw * s > desk_w || bh * s > desk_h) {
        s = std::min(desk_w / bw, desk_h / bh);  // the largest that fits
    }
    if (s < 1) s = 1;
    ow = bw * s;
    oh = bh * s;
    return s;
}

namespace {

bool window_manager_runs(void* display);
int x_events_read(void* display);

// One picture on its way from the program to the window.
struct Picture {
    PictureBuffer pix;
    int w = 0, h = 0;
    uint8_t rgb[768] = {};
    bool text = true;  // text mode: the window shows black
    int frame = 0;     // as the capture numbers it; 0 for a picture shown before
    int64_t time = 0;  // on the program's clock
};

// Pictures queued beyond this many, the window has fallen far behind: the
// oldest are dropped (and logged so) rather than shown late.
constexpr size_t kMaxQueued = 16;

std::atomic<unsigned long> our_window{0};
std::atomic<bool> window_destroyed{false};

#ifndef VIMBREL_XSHM
// Without Xlib to build with, SDL's window surface is the only way.
struct PixelTarget {
    uint8_t* pixels = nullptr;
    int w = 0, h = 0, pitch = 0, bpp = 0;
};
struct XShmWindow {
    bool begin(int, int, PixelTarget&) { return false; }
    void put(int, int, int, int) {}
};
uint32_t pack_rgb(const PixelTarget&, uint8_t, uint8_t, uint8_t) { return 0; }
#endif

// The window keeps one size whatever the mode: every picture is scaled into
// it at its shape on a monitor, letterboxed. Drawn by the CPU, scaled and
// coloured in one pass, only the lines that changed since the last picture:
// a GPU renderer (or Mesa's llvmpipe without one) costs more per frame than
// that, and seconds to start. On X11 the pixels go through shared-memory
// images of our own (window_x11.h), drawn by the program's thread as each
// picture comes, so that a picture wakes no other thread; elsewhere, or
// where the server cannot share memory, through SDL's window surface on the
// main thread.
struct Screen {
    const Config& cfg;
    SDL_Window* win = nullptr;
    unsigned long xid = 0;       // its X11 window, 0 elsewhere
    int xfd = -1;                // the X11 display connection
    void* x_display = nullptr;   // its Display, null elsewhere
    SDL_Rect windowed{};         // where the window was before full screen
    bool fullscreen = false;

    // What follows is the drawing's: held while drawing, from either thread.
    std::mutex mu;
    bool gone = false;           // destroyed from outside: never touched again
    std::unique_ptr<XShmWindow> xshm;  // null: SDL's surface
    int win_w = 0, win_h = 0;    // the window's size, for xshm
    Picture cur;                 // the picture shown

    SDL_Surface* surf = nullptr;  // the surface the layout below was made for
    int surf_w = 0, surf_h = 0;
    bool full = true;             // everything to draw again (new layout, exposed)
    SDL_Rect dst{};
    int map_w = 0, map_h = 0;     // picture size the maps were made for
    std::vector<int> xmap, ymap;  // window column/line -> picture column/line
    PictureBuffer shown;          // the picture last drawn
    uint8_t shown_rgb[768] = {};
    bool shown_text = true;
    uint32_t lut[256] = {};       // the window's pixel for each index
    uint8_t lut_rgb[768] = {};    // ... of this palette
    const void* lut_format = nullptr;  // ... in this format (SDL's, or xshm's)

    explicit Screen(const Config& c) : cfg(c) {}
    ~Screen() {
        xshm.reset();  // its connection goes before the window
        if (win && !gone) SDL_DestroyWindow(win);
    }

    bool open() {
        SDL_DisplayMode dm{};
        int dw = 1024, dh = 768;
        if (SDL_GetDesktopDisplayMode(0, &dm) == 0) {
            dw = dm.w;
            dh = dm.h;
        }
        int ww, wh;
        int s = window_size_for(320, 200, cfg, dw, dh, ww, wh);
        if (cfg.scale > 0 && s != cfg.scale)
            fprintf(stderr, "vimbrel: --scale %d does not fit 320 x 200 on the %d x %d screen; using %d\n",
                    cfg.scale, dw, dh, s);
        win = SDL_CreateWindow("Vimbrel", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, ww, wh,
                               SDL_WINDOW_RESIZABLE);
        if (!win) return false;
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
#ifdef SDL_VIDEO_DRIVER_X11
        if (SDL_GetWindowWMInfo(win, &info) && info.subsystem == SDL_SYSWM_X11) {
            xid = info.info.x11.window;
#ifdef VIMBREL_XLIB_HEADERS
            xfd = ConnectionNumber(info.info.x11.display);
            x_display = info.info.x11.display;
#endif
        }
#endif
#ifdef VIMBREL_XSHM
        std::string why;
        const char* name = nullptr;  // SDL's is $DISPLAY's unless told
#ifdef VIMBREL_XLIB_HEADERS
        if (x_display) name = DisplayString(static_cast<Display*>(x_display));
#endif
        if (xid) xshm = XShmWindow::open(name, xid, why);
#endif
        log_window_id();
        if (cfg.fullscreen) set_fullscreen(true);
        redraw();
        return true;
    }

    // Without a window manager nobody honours a full-screen request: the
    // window then covers the screen itself, without borders.
    void set_fullscreen(bool on) {
        if (gone || on == fullscreen) return;
        if (window_manager_runs(x_display)) {
            SDL_SetWindowFullscreen(win, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
        } else if (on) {
            SDL_GetWindowPosition(win, &windowed.x, &windowed.y);
            SDL_GetWindowSize(win, &windowed.w, &windowed.h);
            SDL_Rect b{0, 0, 1024, 768};
            SDL_GetDisplayBounds(std::max(0, SDL_GetWindowDisplayIndex(win)), &b);
            SDL_SetWindowBordered(win, SDL_FALSE);
            SDL_SetWindowPosition(win, b.x, b.y);
            SDL_SetWindowSize(win, b.w, b.h);
        } else {
            SDL_SetWindowBordered(win, SDL_TRUE);
            SDL_SetWindowSize(win, windowed.w, windowed.h);
            SDL_SetWindowPosition(win, windowed.x, windowed.y);
        }
        fullscreen = on;
        redraw();
    }

    // Where a w x h picture goes in an ow x oh window: its shape on a
    // monitor, as large as fits, centred.
    SDL_Rect fit(int w, int h, int ow, int oh) const {
        int aw = w, ah = h;
        if (!cfg.square_pixels && ((w == 320 && h == 200) || (w == 640 && h == 400))) ah = w * 3 / 4;
        int dw = ow, dh = int(int64_t(ow) * ah / aw);
        if (dh > oh) {
            dh = oh;
            dw = int(int64_t(oh) * aw / ah);
        }
        return SDL_Rect{(ow - dw) / 2, (oh - dh) / 2, dw, dh};
    }

    // The window was opened, exposed or resized (main thread): everything
    // again, at its size now.
    void redraw() {
        std::lock_guard<std::mutex> g(mu);
        if (win) SDL_GetWindowSize(win, &win_w, &win_h);
        full = true;
        draw();
    }

    // Marks the window destroyed from outside (main thread).
    void lose() {
        std::lock_guard<std::mutex> g(mu);
        gone = true;
    }

    // With VIMBREL_WINDOW_IDS=FILE the window's X11 id is appended to FILE
    // when it opens, so that tests which shoot or press the window address
    // it rather than search for it.
    void log_window_id() {
        const char* log = getenv("VIMBREL_WINDOW_IDS");
        if (!log || !*log || !xid) return;
        if (FILE* f = fopen(log, "a")) {
            fprintf(f, "%lu\n", xid);
            fclose(f);
        }
    }

    // Draws `cur`, with `mu` held; true when something went to the window.
    bool draw() {
        if (!win || gone || window_destroyed) return false;
        SDL_Surface* s = nullptr;
        int ow = win_w, oh = win_h;
        if (!xshm) {
            // SDL hands out a new surface after a resize or a fullscreen switch.
            s = SDL_GetWindowSurface(win);
            if (!s) return false;
            if (s != surf) full = true;
            surf = s;
            ow = s->w;
            oh = s->h;
        }
        if (ow != surf_w || oh != surf_h) {
            surf_w = ow;
            surf_h = oh;
            full = true;
        }
        const int w = cur.w, h = cur.h;
        bool picture = !cur.text && w > 0 && h > 0 && cur.pix && cur.pix->size() >= size_t(w) * size_t(h);
        if (picture == shown_text) full = true;
        if (picture && (w != map_w || h != map_h)) full = true;
        if (full && picture) {
            dst = fit(w, h, surf_w, surf_h);
            map_w = w;
            map_h = h;
            xmap.resize(size_t(std::max(dst.w, 0)));
            ymap.resize(size_t(std::max(dst.h, 0)));
            // Nearest neighbour, sampled at each window pixel's centre.
            for (int x = 0; x < dst.w; x++) xmap[x] = int((2 * int64_t(x) + 1) * w / (2 * int64_t(dst.w)));
            for (int y = 0; y < dst.h; y++) ymap[y] = int((2 * int64_t(y) + 1) * h / (2 * int64_t(dst.h)));
        }
        if (picture && !full && memcmp(cur.rgb, shown_rgb, 768) != 0) full = true;

        // The picture lines that differ from what the window shows.
        const uint8_t* pix = picture ? cur.pix->data() : nullptr;
        int first = 0, last = h - 1;
        if (picture && !full) {
            if (shown == cur.pix) return true;  // the same picture again
            const uint8_t* old = shown->data();
            while (first <= last && memcmp(&pix[size_t(first) * w], &old[size_t(first) * w], w) == 0) first++;
            while (last >= first && memcmp(&pix[size_t(last) * w], &old[size_t(last) * w], w) == 0) last--;
            if (first > last) return true;  // what the window shows already
        } else if (!picture && !full) {
            return true;  // still black
        }

        // An xshm image keeps nothing from one update to the next: it holds
        // what is sent, and the window the rest.
        PixelTarget t;
        if (s) {
            if (SDL_MUSTLOCK(s) && SDL_LockSurface(s) != 0) return false;
            t.pixels = static_cast<uint8_t*>(s->pixels);
            t.w = s->w;
            t.h = s->h;
            t.pitch = s->pitch;
            t.bpp = s->format->BytesPerPixel;
        } else if (!xshm->begin(surf_w, surf_h, t)) {
            return false;
        }
        const int bpp = t.bpp;
        if (full) {
            // Black around the picture (all of it without one).
            SDL_Rect pic = picture ? dst : SDL_Rect{0, 0, 0, 0};
            SDL_Rect border[4] = {{0, 0, surf_w, pic.y},
                                  {0, pic.y + pic.h, surf_w, surf_h - pic.y - pic.h},
                                  {0, pic.y, pic.x, pic.h},
                                  {pic.x + pic.w, pic.y, surf_w - pic.x - pic.w, pic.h}};
            if (!picture) border[0].h = surf_h, border[1].h = border[2].h = border[3].h = 0;
            for (const SDL_Rect& b : border) {
                if (b.w <= 0 || b.h <= 0) continue;
                if (s) SDL_FillRect(s, &b, SDL_MapRGB(s->format, 0, 0, 0));
                else
                    for (int y = b.y; y < b.y + b.h; y++)
                        memset(t.pixels + size_t(y) * t.pitch + size_t(b.x) * bpp, 0, size_t(b.w) * bpp);
            }
        }
        int y0 = 0, y1 = -1;  // window lines drawn
        if (picture && dst.w > 0 && dst.h > 0) {
            // Most pictures keep the palette: its pixels are kept.
            const void* format = s ? static_cast<const void*>(s->format) : static_cast<const void*>(xshm.get());
            if (format != lut_format || memcmp(cur.rgb, lut_rgb, 768) != 0) {
                for (int i = 0; i < 256; i++) {
                    const uint8_t* c = &cur.rgb[3 * i];
                    lut[i] = s ? SDL_MapRGB(s->format, c[0], c[1], c[2]) : pack_rgb(t, c[0], c[1], c[2]);
                }
                memcpy(lut_rgb, cur.rgb, 768);
                lut_format = format;
            }
            uint8_t* base = t.pixels + size_t(dst.x) * bpp;
            const size_t row_bytes = size_t(dst.w) * bpp;
            int prev = -1;
            for (int y = 0; y < dst.h; y++) {
                int sy = ymap[y];
                if (sy < first || sy > last) continue;
                if (y0 > y1) y0 = y;
                y1 = y;
                uint8_t* out = base + size_t(dst.y + y) * t.pitch;
                if (sy == prev) {  // the line above shows the same picture line
                    memcpy(out, out - t.pitch, row_bytes);
                    continue;
                }
                prev = sy;
                const uint8_t* in = &pix[size_t(sy) * w];
                switch (bpp) {
                case 4: {
                    uint32_t* o = reinterpret_cast<uint32_t*>(out);
                    for (int x = 0; x < dst.w; x++) o[x] = lut[in[xmap[x]]];
                    break;
                }
                case 2: {
                    uint16_t* o = reinterpret_cast<uint16_t*>(out);
                    for (int x = 0; x < dst.w; x++) o[x] = uint16_t(lut[in[xmap[x]]]);
                    break;
                }
                case 3:
                    for (int x = 0; x < dst.w; x++) {
                        uint32_t v = lut[in[xmap[x]]];
                        memcpy(out + 3 * x, &v, 3);  // little-endian: the low three bytes
                    }
                    break;
                default:
                    for (int x = 0; x < dst.w; x++) out[x] = uint8_t(lut[in[xmap[x]]]);
                    break;
                }
            }
        }
        if (s && SDL_MUSTLOCK(s)) SDL_UnlockSurface(s);

        SDL_Rect r{0, 0, surf_w, surf_h};
        if (!full) r = y0 <= y1 ? SDL_Rect{dst.x, dst.y + y0, dst.w, y1 - y0 + 1} : SDL_Rect{};
        if (xshm) xshm->put(r.x, r.y, r.w, r.h);  // nothing for an empty one
        else if (full || y0 > y1) SDL_UpdateWindowSurface(win);
        else SDL_UpdateWindowSurfaceRects(win, &r, 1);
        full = false;
        shown_text = !picture;
        if (picture) {
            shown = cur.pix;
            memcpy(shown_rgb, cur.rgb, 768);
        }
        return true;
    }
};

class SdlFrontEnd : public FrontEnd {
public:
    SdlFrontEnd(Machine& m, uint32_t wake) : m_(m), wake_(wake) {}

    // ---- program thread ----------------------------------------------------
    void drain_input(Machine& m) override {
        std::lock_guard<std::mutex> g(mu_);
        for (uint16_t k : keys_) m.kbd_push(k);
        keys_.clear();
        for (int b = 0; b < 2; b++)
            for (; clicks_[b]; clicks_[b]--) m.mouse_press(b);
        if (brk_) m.request_break();
        brk_ = false;
    }
    void present(PictureBuffer pixels, int w, int h, const uint8_t* rgb, int frame, int64_t t) override {
        if (direct_) {
            std::lock_guard<std::mutex> g(direct_->mu);
            Picture& p = direct_->cur;
            p.pix = std::move(pixels);
            p.w = w;
            p.h = h;
            memcpy(p.rgb, rgb, 768);
            p.text = false;
            bool shown = direct_->draw();
            if (frame > 0 && m_.frame_log()) m_.frame_log()->picture(frame, t, shown ? m_.wall_now() : -1);
            std::lock_guard<std::mutex> g2(mu_);
            last_text_ = false;
            return;
        }
        std::lock_guard<std::mutex> g(mu_);
        Picture& p = push();
        p.pix = std::move(pixels);
        p.w = w;
        p.h = h;
        memcpy(p.rgb, rgb, 768);
        p.text = false;
        p.frame = frame;
        p.time = t;
    }
    void present_text_mode() override {
        if (direct_) {
            std::lock_guard<std::mutex> g(direct_->mu);
            direct_->cur.pix.reset();
            direct_->cur.text = true;
            direct_->draw();
            std::lock_guard<std::mutex> g2(mu_);
            last_text_ = true;
            return;
        }
        std::lock_guard<std::mutex> g(mu_);
        Picture& p = push();
        p.pix.reset();
        p.text = true;
        p.frame = 0;
        last_text_ = true;
    }
    void showing(const char* name) override {
        std::lock_guard<std::mutex> g(mu_);
        title_ = name;
        title_new_ = true;
        wake();
    }

    // ---- main thread -----------------------------------------------------------
    void key(uint16_t k) {
        std::lock_guard<std::mutex> g(mu_);
        keys_.push_back(k);
    }
    void click(int b) {
        std::lock_guard<std::mutex> g(mu_);
        clicks_[b]++;
    }
    void request_break() {
        std::lock_guard<std::mutex> g(mu_);
        brk_ = true;
    }
    // The pictures published since the last call, oldest first.
    void take(std::deque<Picture>& out) {
        std::lock_guard<std::mutex> g(mu_);
        out.swap(queue_);
        woken_ = false;
    }
    bool take_title(std::string& t) {
        std::lock_guard<std::mutex> g(mu_);
        if (!title_new_) return false;
        title_new_ = false;
        t = title_;
        return true;
    }
    // Pictures are drawn on the program's thread as they come, into `scr`,
    // which can draw without the main thread.
    void draw_into(Screen* scr) { direct_ = scr; }
    // Wake-ups go to `efd` from now on.
    void wake_through(int efd) {
        std::lock_guard<std::mutex> g(mu_);
        efd_ = efd;
    }
    // The program has ended.
    void notify() {
        std::lock_guard<std::mutex> g(mu_);
        woken_ = false;
        wake();
    }
    bool graphics_shown() {
        std::lock_guard<std::mutex> g(mu_);
        return !last_text_;
    }

private:
    Picture& push() {
        if (queue_.size() >= kMaxQueued) {
            Picture& old = queue_.front();
            if (old.frame > 0 && m_.frame_log()) m_.frame_log()->picture(old.frame, old.time, -1);
            queue_.pop_front();
        }
        queue_.emplace_back();
        wake();
        last_text_ = false;
        return queue_.back();
    }
    // One wake-up for any number of pictures: the window takes them all.
    // Through an eventfd where the window waits on its display connection
    // itself: SDL's own wake-up is a round trip through the display server.
    void wake() {
        if (woken_) return;
        woken_ = true;
        if (efd_ >= 0) {
            uint64_t one = 1;
            ssize_t n = write(efd_, &one, sizeof one);
            (void)n;  // the counter is far from full: one write per wake-up
            return;
        }
        SDL_Event e{};
        e.type = wake_;
        SDL_PushEvent(&e);
    }
    Machine& m_;
    Screen* direct_ = nullptr;
    std::mutex mu_;
    uint32_t wake_;
    int efd_ = -1;
    std::vector<uint16_t> keys_;
    int clicks_[2] = {0, 0};
    bool brk_ = false;
    std::deque<Picture> queue_;
    bool woken_ = false;
    bool last_text_ = true;
    std::string title_;
    bool title_new_ = false;
};

#ifdef VIMBREL_XLIB_HEADERS
using XErrorHandlerFn = int (*)(Display*, XErrorEvent*);
using SetXErrorHandler = XErrorHandlerFn (*)(XErrorHandlerFn);
void* xlib = nullptr;
SetXErrorHandler set_x_error_handler = nullptr;
XErrorHandlerFn previous_x_error_handler = nullptr;
using EventsQueued = int (*)(Display*, int);
EventsQueued events_queued = nullptr;  // looked up once: asked before every wait
#endif
#ifdef VIMBREL_XLIB_HEADERS
// SDL wakes its event wait by sending an event to the window from a second
// connection, also from inside the wait when it queues the click or close
// that ends the program; the server may take that after the window was
// destroyed on the first. Xlib's default handler would then exit(1). Nor
// does a window that another client destroyed (xdotool windowclose) end the
// run that way: it counts as the close button.
int tolerate_stale_wakeups(Display* d, XErrorEvent* e) {
    if (e->error_code == BadWindow && e->request_code == X_SendEvent) return 0;
    if ((e->error_code == BadWindow || e->error_code == BadDrawable) && our_window != 0 &&
        e->resourceid == our_window) {
        window_destroyed = true;
        return 0;
    }
    return previous_x_error_handler ? previous_x_error_handler(d, e) : 0;
}
#endif

// Before SDL_Init: SDL records the handler it finds and puts it back before
// it closes its connections, where the error surfaces. The module may be
// built without linking Xlib; it takes the library SDL is about to load, if
// there is one.
void install_x_error_handler() {
#ifdef VIMBREL_XLIB_HEADERS
    const char* display = getenv("DISPLAY");
    if (!display || !*display) return;
    xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!xlib) return;
    events_queued = reinterpret_cast<EventsQueued>(dlsym(xlib, "XEventsQueued"));
    set_x_error_handler = reinterpret_cast<SetXErrorHandler>(dlsym(xlib, "XSetErrorHandler"));
    if (set_x_error_handler) previous_x_error_handler = set_x_error_handler(tolerate_stale_wakeups);
#endif
}

// Puts back the handler found, so that a later SDL_Init never records ours.
void remove_x_error_handler() {
#ifdef VIMBREL_XLIB_HEADERS
    if (set_x_error_handler) set_x_error_handler(previous_x_error_handler);
    set_x_error_handler = nullptr;
    previous_x_error_handler = nullptr;
    events_queued = nullptr;
    if (xlib) dlclose(xlib);
    xlib = nullptr;
#endif
}

// A window manager owns the WM_S0 selection (ICCCM). Elsewhere than on X11
// there always is one.
bool window_manager_runs(void* display) {
#ifdef VIMBREL_XLIB_HEADERS
    if (!display || !xlib) return true;
    using InternAtom = Atom (*)(Display*, const char*, Bool);
    using GetSelectionOwner = Window (*)(Display*, Atom);
    auto intern = reinterpret_cast<InternAtom>(dlsym(xlib, "XInternAtom"));
    auto owner = reinterpret_cast<GetSelectionOwner>(dlsym(xlib, "XGetSelectionOwner"));
    if (!intern || !owner) return true;
    Display* d = static_cast<Display*>(display);
    return owner(d, intern(d, "WM_S0", False)) != None;
#else
    (void)display;
    return true;
#endif
}

// Events Xlib has read from the connection and not handed out yet.
int x_events_read(void* display) {
#ifdef VIMBREL_XLIB_HEADERS
    if (display && events_queued) return events_queued(static_cast<Display*>(display), QueuedAlready);
#else
    (void)display;
#endif
    return 1;  // not known: ask
}

// SDL falls back to drivers that show nothing (offscreen, dummy) when no
// display answers: a run would then play unseen. Only a driver the user
// named in SDL_VIDEODRIVER may be one of those.
bool shows_something(const char* driver) {
    if (getenv("SDL_VIDEODRIVER")) return true;
    return driver && (strcmp(driver, "x11") == 0 || strcmp(driver, "wayland") == 0);
}

void no_display(const char* why) {
    const char* x = getenv("DISPLAY");
    const char* wl = getenv("WAYLAND_DISPLAY");
    std::string names;
    if (wl && *wl) names = std::string("Wayland display ") + wl;
    if (x && *x) names += (names.empty() ? "" : " or ") + std::string("X display ") + x;
    if (names.empty()) names = "a display";
    fprintf(stderr, "vimbrel: cannot open %s%s%s; --headless plays without a window\n", names.c_str(),
            why && *why ? ": " : "", why ? why : "");
}

}  // namespace

int run_with_window(Machine& m, const std::function<int()>& program) {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    // The window's surface is drawn by the CPU and sent as is (see Screen).
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // Desktop effects may keep compositing a window that plays a movie.
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // Only X named: SDL need not try Wayland first (which also says so on
    // stderr).
    const char* wl = getenv("WAYLAND_DISPLAY");
    if (!getenv("SDL_VIDEODRIVER") && (!wl || !*wl)) SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    install_x_error_handler();
    bool up = SDL_Init(SDL_INIT_VIDEO) == 0;
    std::string why = up ? "" : SDL_GetError();
    if (!up || !shows_something(SDL_GetCurrentVideoDriver())) {
        no_display(("no display server answers there" + (why.empty() ? "" : " (" + why + ")")).c_str());
        SDL_Quit();
        remove_x_error_handler();
        return 2;
    }
    uint32_t wake = SDL_RegisterEvents(1);
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    int code = 0;
    {
        SdlFrontEnd fe(m, wake);
        Screen scr(m.config());
        if (!scr.open()) {
            fprintf(stderr, "vimbrel: cannot open a window: %s\n", SDL_GetError());
            SDL_Quit();
            remove_x_error_handler();
            return 2;
        }
        our_window = scr.xid;
        int efd = scr.xfd >= 0 ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1;
        if (efd >= 0) fe.wake_through(efd);
        if (efd >= 0) wake_on_break(efd);
        if (scr.xshm) fe.draw_into(&scr);
        window_destroyed = false;
        m.attach_front_end(&fe);
        std::atomic<bool> done{false};
        std::thread worker([&] {
            // The program's clock starts with the window up and its thread
            // running, so that the first pictures are not owed the time the
            // window took to open, nor a busy machine's wait for the thread.
            m.start_clock();
            code = program();
            // The last picture reaches the window too. The binary catches
            // what its own code throws: the module has a C++ runtime of its own.
            int last = run_program([&] {
                m.vga().flush_capture();
                return -1;
            });
            if (last >= 0) code = last;  // the last picture could not be captured
            done = true;
            fe.notify();
        });
        SDL_StartTextInput();

        bool holding = false, quit = false;
        std::deque<Picture> todo;
        auto refresh = [&] {
            std::string title;
            if (fe.take_title(title) && !scr.gone) SDL_SetWindowTitle(scr.win, (title + " - Vimbrel").c_str());
            fe.take(todo);
            // Every picture in turn: the display shows the newest at each of
            // its refreshes.
            while (!todo.empty()) {
                std::lock_guard<std::mutex> g(scr.mu);
                std::swap(scr.cur, todo.front());
                bool shown = scr.draw();
                if (scr.cur.frame > 0 && m.frame_log())
                    m.frame_log()->picture(scr.cur.frame, scr.cur.time, shown ? m.wall_now() : -1);
                todo.pop_front();
            }
        };
        // The close button, or the window gone.
        auto closed = [&] {
            if (holding) quit = true;
            else fe.key(key::Esc);  // acts as Esc
        };
        bool pump = true;  // the display connection may have something
        while (!quit) {
            refresh();
            // Events after drawing: the last call on the display connection
            // before the wait below has read everything it had. A wake-up
            // for a picture alone asks the connection nothing.
            SDL_Event e;
            bool any = false;
            while (pump && SDL_PollEvent(&e)) {
                any = true;
                switch (e.type) {
                case SDL_QUIT:
                    closed();
                    break;
                case SDL_KEYDOWN: {
                    SDL_Keycode sym = e.key.keysym.sym;
                    unsigned mod = e.key.keysym.mod;
                    if ((mod & KMOD_CTRL) && (sym == SDLK_c || sym == SDLK_PAUSE)) {
                        fe.request_break();
                        if (holding) quit = true;
                        break;
                    }
                    if (sym == SDLK_F11 || ((mod & KMOD_ALT) && (sym == SDLK_RETURN || sym == SDLK_KP_ENTER))) {
                        if (!e.key.repeat) scr.set_fullscreen(!scr.fullscreen);
                        break;
                    }
                    // A modifier alone puts nothing in the BIOS buffer: no key
                    // yet (it may begin Alt+Enter).
                    bool modifier = (sym >= SDLK_LCTRL && sym <= SDLK_RGUI) || sym == SDLK_CAPSLOCK ||
                                    sym == SDLK_NUMLOCKCLEAR || sym == SDLK_SCROLLLOCK || sym == SDLK_MODE;
                    if (holding && !modifier) {
                        quit = true;
                        break;
                    }
                    if (uint16_t k = bios_key_for(sym, mod)) fe.key(k);
                    break;
                }
                case SDL_TEXTINPUT:
                    if (holding) break;
                    for (const char* c = e.text.text; *c; c++)
                        if (*c >= 32 && *c < 127) fe.key(key::from_char(*c));
                    break;
                case SDL_MOUSEBUTTONDOWN:
                    if (holding) quit = true;
                    else if (e.button.button == SDL_BUTTON_LEFT) fe.click(0);
                    else if (e.button.button == SDL_BUTTON_RIGHT) fe.click(1);
                    break;
                case SDL_WINDOWEVENT:
                    if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
                        closed();
                    } else if (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                               e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                        scr.redraw();
                    }
                    break;
                case SDL_SYSWMEVENT:
#if defined(SDL_VIDEO_DRIVER_X11) && defined(VIMBREL_XLIB_HEADERS)
                    if (e.syswm.msg->subsystem == SDL_SYSWM_X11 &&
                        e.syswm.msg->msg.x11.event.type == DestroyNotify &&
                        e.syswm.msg->msg.x11.event.xdestroywindow.window == scr.xid)
                        window_destroyed = true;
#endif
                    break;
                }
            }
            if (window_destroyed && !scr.gone) {
                scr.lose();
                closed();
            }
            if (holding && m.break_requested()) quit = true;
            if (done && !holding) {
                worker.join();
                refresh();
                // Signals (Ctrl-C and others) and the time limit (124) end as Ctrl-Break: the
                // window closes whatever was shown. With K the last picture stays
                // until a key, a click or the close button.
                bool broke = is_signal_status(code) || code == 124 || code == kCaptureFailed ||
                             m.break_requested();
                if (!broke && !scr.gone && !scr.cur.text && fe.graphics_shown()) holding = true;
                else quit = true;
                continue;
            }
            // Until an event, a picture, the end of the program or a signal
            // (a Ctrl-C in the terminal while a picture is held); through
            // SDL, which a signal does not wake, a tenth of a second at most.
            if (any) continue;  // what they did may have queued more
            if (efd >= 0) {
                // Drawing waits for the server's reply, and Xlib keeps the
                // events that came before it: those would not wake a poll.
                pump = x_events_read(scr.x_display) > 0;
                if (pump) continue;
                pollfd p[2] = {{scr.xfd, POLLIN, 0}, {efd, POLLIN, 0}};
                int r = poll(p, 2, -1);
                pump = r <= 0 || (p[0].revents & POLLIN);
                if (r > 0 && (p[1].revents & POLLIN)) {
                    uint64_t n;
                    ssize_t got = read(efd, &n, sizeof n);
                    (void)got;
                }
            } else {
                SDL_WaitEventTimeout(nullptr, 100);
            }
        }
        if (!done) worker.join();
        m.attach_front_end(nullptr);
        SDL_StopTextInput();
        wake_on_break(-1);
        if (efd >= 0) close(efd);
    }
    SDL_Quit();  // errors about a window destroyed from outside come as late as here
    our_window = 0;
    remove_x_error_handler();
    return code;
}

}  // namespace host
