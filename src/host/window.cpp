// The window: SDL on the main thread, the program on its own thread. They
// meet only in the front end below: the picture published at each retrace,
// and the keys, clicks and close requests the window collected.
#include "window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "capture.h"
#include "frontend.h"
#include "vga.h"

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

class SdlFrontEnd : public FrontEnd {
public:
    explicit SdlFrontEnd(uint32_t wake) : wake_(wake) {}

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
    void present(const uint8_t* pixels, int w, int h, const uint8_t* rgb) override {
        std::lock_guard<std::mutex> g(mu_);
        pix_.assign(pixels, pixels + size_t(w) * size_t(h));
        w_ = w;
        h_ = h;
        memcpy(rgb_, rgb, 768);
        text_ = false;
        publish();
    }
    void present_text_mode() override {
        std::lock_guard<std::mutex> g(mu_);
        text_ = true;
        publish();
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
    // Takes the picture published since the last call; false if none.
    bool take(std::vector<uint8_t>& pix, int& w, int& h, uint8_t* rgb, bool& text) {
        std::lock_guard<std::mutex> g(mu_);
        if (!dirty_) return false;
        dirty_ = false;
        text = text_;
        if (!text_) {
            pix.swap(pix_);
            w = w_;
            h = h_;
            memcpy(rgb, rgb_, 768);
        }
        return true;
    }
    bool graphics_shown() {
        std::lock_guard<std::mutex> g(mu_);
        return !text_;
    }

private:
    void publish() {
        if (!dirty_) {
            SDL_Event e{};
            e.type = wake_;
            SDL_PushEvent(&e);
        }
        dirty_ = true;
    }
    std::mutex mu_;
    uint32_t wake_;
    std::vector<uint16_t> keys_;
    int clicks_[2] = {0, 0};
    bool brk_ = false;
    std::vector<uint8_t> pix_;
    int w_ = 0, h_ = 0;
    uint8_t rgb_[768] = {};
    bool text_ = true;
    bool dirty_ = false;
};

// True when `ren` draws through OpenGL and the GL driver is a software
// rasteriser. The renderer's context is current on this thread.
bool gl_without_gpu(SDL_Renderer* ren) {
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(ren, &info) != 0 || !info.name || strncmp(info.name, "opengl", 6) != 0)
        return false;
    using GetString = const unsigned char* (*)(unsigned);
    auto get = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    if (!get) return false;
    const char* r = reinterpret_cast<const char*>(get(0x1F01));  // GL_RENDERER
    if (!r) return false;
    return strstr(r, "llvmpipe") || strstr(r, "softpipe") || strstr(r, "Software Rasterizer");
}

struct Screen {
    const Config& cfg;
    SDL_Window* win = nullptr;
    SDL_Renderer* ren = nullptr;
    SDL_Texture* tex = nullptr;
    int w = 0, h = 0;        // picture size
    int scale_noted = 0;     // the clamped scale last reported
    bool text = true;
    std::vector<uint8_t> pix;
    std::vector<uint32_t> argb;
    uint8_t rgb[768] = {};

    // Without a GPU the picture goes straight into the window's own
    // surface, scaled and coloured in one pass, and only the lines that
    // changed since the last picture are redrawn and sent.
    bool direct = false;
    SDL_Surface* surf = nullptr;  // the surface the layout below was made for
    int surf_w = 0, surf_h = 0;
    bool full = true;             // everything to draw again (new layout, exposed)
    SDL_Rect dst{};
    std::vector<int> xmap, ymap;  // window column/line -> picture column/line
    std::vector<uint8_t> shown;   // the picture last drawn
    uint8_t shown_rgb[768] = {};
    bool shown_text = true;

    // With VIMBREL_WINDOW_IDS=FILE the X11 id of the window is appended to
    // FILE whenever SDL creates or replaces it, so that tests which shoot or
    // press the window address the one shown now, not one SDL dropped.
    const char* id_log = getenv("VIMBREL_WINDOW_IDS");
    unsigned long id_logged = 0;

    explicit Screen(const Config& c) : cfg(c) {}
    ~Screen() {
        if (tex) SDL_DestroyTexture(tex);
        if (ren) SDL_DestroyRenderer(ren);
        if (win) SDL_DestroyWindow(win);
    }

    bool ensure(int pw, int ph) {
        int ww, wh;
        SDL_DisplayMode dm{};
        int dw = 1024, dh = 768;
        if (SDL_GetDesktopDisplayMode(0, &dm) == 0) {
            dw = dm.w;
            dh = dm.h;
        }
        int s = window_size_for(pw, ph, cfg, dw, dh, ww, wh);
        if (cfg.scale > 0 && s != cfg.scale && !cfg.fullscreen && s != scale_noted) {
            fprintf(stderr, "vimbrel: --scale %d does not fit %d x %d on the %d x %d screen; using %d\n",
                    cfg.scale, pw, ph, dw, dh, s);
            scale_noted = s;
        }
        if (!win) {
            Uint32 flags = 0;
            int x = SDL_WINDOWPOS_CENTERED, y = SDL_WINDOWPOS_CENTERED;
            if (cfg.fullscreen) {
                // Without a window manager nobody honours the full-screen
                // request: the window must already cover the screen itself.
                flags = SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_BORDERLESS;
                x = y = 0;
                ww = dw;
                wh = dh;
            }
            win = SDL_CreateWindow("Vimbrel", x, y, ww, wh, flags);
            if (!win) return false;
            ren = SDL_CreateRenderer(win, -1, 0);
            SDL_RendererInfo info{};
            if (!ren || gl_without_gpu(ren) ||
                (SDL_GetRendererInfo(ren, &info) == 0 && (info.flags & SDL_RENDERER_SOFTWARE))) {
                // OpenGL rasterised on the CPU (Mesa's llvmpipe, e.g. under
                // Xvfb or without a GPU driver) costs a core's quarter at 70
                // frames a second, and SDL's software renderer still clears,
                // converts and scales every frame in separate passes; writing
                // the window's shared-memory surface directly costs a fraction.
                if (ren) SDL_DestroyRenderer(ren);
                ren = nullptr;
                SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
                direct = true;
            }
        } else if (pw != w || ph != h) {
            if (!cfg.fullscreen) {
                SDL_SetWindowSize(win, ww, wh);
                SDL_SetWindowPosition(win, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
            }
        }
        if (direct) {
            if (pw != w || ph != h) full = true;
            w = pw;
            h = ph;
            return true;
        }
        if (!tex || pw != w || ph != h) {
            if (tex) SDL_DestroyTexture(tex);
            tex = SDL_CreateTexture(ren, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, pw, ph);
            if (!tex) return false;
            w = pw;
            h = ph;
        }
        return true;
    }

    void upload() {
        if (direct) return;  // drawn from `pix` directly
        uint32_t lut[256];
        for (int i = 0; i < 256; i++)
            lut[i] = 0xFF000000u | (uint32_t(rgb[3 * i]) << 16) | (uint32_t(rgb[3 * i + 1]) << 8) |
                     rgb[3 * i + 2];
        argb.resize(pix.size());
        for (size_t i = 0; i < pix.size(); i++) argb[i] = lut[pix[i]];
        SDL_UpdateTexture(tex, nullptr, argb.data(), w * 4);
    }

    // Where the picture goes in an ow x oh window: its shape on a monitor,
    // as large as fits, centred.
    SDL_Rect fit(int ow, int oh) const {
        int aw = w, ah = h;
        if (!cfg.square_pixels && ((w == 320 && h == 200) || (w == 640 && h == 400))) ah = w * 3 / 4;
        int dw = ow, dh = int(int64_t(ow) * ah / aw);
        if (dh > oh) {
            dh = oh;
            dw = int(int64_t(oh) * aw / ah);
        }
        return SDL_Rect{(ow - dw) / 2, (oh - dh) / 2, dw, dh};
    }

    void draw() {
        if (direct) return draw_direct();
        if (!ren) return;
        SDL_SetRenderDrawColor(ren, 0, 0, 0, 255);
        SDL_RenderClear(ren);
        if (!text && tex) {
            int ow, oh;
            SDL_GetRendererOutputSize(ren, &ow, &oh);
            SDL_Rect dst = fit(ow, oh);
            SDL_RenderCopy(ren, tex, nullptr, &dst);
        }
        SDL_RenderPresent(ren);
    }

    // The window was exposed or resized: everything again.
    void redraw() {
        full = true;
        draw();
    }

    void log_window_id() {
#if defined(SDL_VIDEO_DRIVER_X11)
        if (!id_log || !*id_log || !win) return;
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!SDL_GetWindowWMInfo(win, &info) || info.subsystem != SDL_SYSWM_X11) return;
        unsigned long id = info.info.x11.window;
        if (id == id_logged) return;
        id_logged = id;
        if (FILE* f = fopen(id_log, "a")) {
            fprintf(f, "%lu\n", id);
            fclose(f);
        }
#endif
    }

    void draw_direct() {
        if (!win) return;
        // SDL hands out a new surface after a resize or a fullscreen switch.
        SDL_Surface* s = SDL_GetWindowSurface(win);
        if (!s) return;
        bool picture = !text && w > 0 && h > 0 && pix.size() >= size_t(w) * size_t(h);
        if (s != surf || s->w != surf_w || s->h != surf_h) {
            surf = s;
            surf_w = s->w;
            surf_h = s->h;
            full = true;
        }
        if (picture != !shown_text) full = true;
        if (full && picture) {
            dst = fit(surf_w, surf_h);
            xmap.resize(size_t(std::max(dst.w, 0)));
            ymap.resize(size_t(std::max(dst.h, 0)));
            // Nearest neighbour, sampled at each window pixel's centre.
            for (int x = 0; x < dst.w; x++) xmap[x] = int((2 * int64_t(x) + 1) * w / (2 * int64_t(dst.w)));
            for (int y = 0; y < dst.h; y++) ymap[y] = int((2 * int64_t(y) + 1) * h / (2 * int64_t(dst.h)));
        }
        if (picture && !full && memcmp(rgb, shown_rgb, 768) != 0) full = true;

        // The picture lines that differ from what the window shows.
        int first = 0, last = h - 1;
        if (picture && !full) {
            while (first <= last && memcmp(&pix[size_t(first) * w], &shown[size_t(first) * w], w) == 0) first++;
            while (last >= first && memcmp(&pix[size_t(last) * w], &shown[size_t(last) * w], w) == 0) last--;
            if (first > last) return;  // nothing changed
        } else if (!picture && !full) {
            return;  // still black
        }

        if (SDL_MUSTLOCK(s) && SDL_LockSurface(s) != 0) return;
        const int bpp = s->format->BytesPerPixel;
        if (full) SDL_FillRect(s, nullptr, SDL_MapRGB(s->format, 0, 0, 0));
        int y0 = 0, y1 = -1;  // window lines drawn
        if (picture && dst.w > 0 && dst.h > 0) {
            uint32_t lut[256];
            for (int i = 0; i < 256; i++) lut[i] = SDL_MapRGB(s->format, rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
            uint8_t* base = static_cast<uint8_t*>(s->pixels) + size_t(dst.x) * bpp;
            const size_t row_bytes = size_t(dst.w) * bpp;
            int prev = -1;
            for (int y = 0; y < dst.h; y++) {
                int sy = ymap[y];
                if (sy < first || sy > last) continue;
                if (y0 > y1) y0 = y;
                y1 = y;
                uint8_t* out = base + size_t(dst.y + y) * s->pitch;
                if (sy == prev) {  // the line above shows the same picture line
                    memcpy(out, out - s->pitch, row_bytes);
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
        if (SDL_MUSTLOCK(s)) SDL_UnlockSurface(s);

        if (full || y0 > y1) {
            SDL_UpdateWindowSurface(win);
        } else {
            SDL_Rect r{dst.x, dst.y + y0, dst.w, y1 - y0 + 1};
            SDL_UpdateWindowSurfaceRects(win, &r, 1);
        }
        full = false;
        shown_text = !picture;
        if (picture) {
            shown.assign(pix.begin(), pix.begin() + size_t(w) * size_t(h));
            memcpy(shown_rgb, rgb, 768);
        }
    }
};

#ifdef VIMBREL_XLIB_HEADERS
using XErrorHandlerFn = int (*)(Display*, XErrorEvent*);
using SetXErrorHandler = XErrorHandlerFn (*)(XErrorHandlerFn);
void* xlib = nullptr;
SetXErrorHandler set_x_error_handler = nullptr;
XErrorHandlerFn previous_x_error_handler = nullptr;

// SDL wakes its event wait by sending an event to the window from a second
// connection, also from inside the wait when it queues the click or close
// that ends the program; the server may take that after the window was
// destroyed on the first. Xlib's default handler would then exit(1).
int tolerate_stale_wakeups(Display* d, XErrorEvent* e) {
    if (e->error_code == BadWindow && e->request_code == X_SendEvent) return 0;
    return previous_x_error_handler ? previous_x_error_handler(d, e) : 0;
}
#endif

// Before SDL_Init: SDL records the handler it finds and puts it back before
// it closes its connections, where the error surfaces. The module does not
// link Xlib; it takes the library SDL is about to load, if there is one.
void install_x_error_handler() {
#ifdef VIMBREL_XLIB_HEADERS
    const char* display = getenv("DISPLAY");
    if (!display || !*display) return;
    xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!xlib) return;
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
    if (xlib) dlclose(xlib);
    xlib = nullptr;
#endif
}

}  // namespace

int run_with_window(Machine& m, const std::function<int()>& program) {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    install_x_error_handler();
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "vimbrel: cannot open a window: %s\n", SDL_GetError());
        remove_x_error_handler();
        return 2;
    }
    uint32_t wake = SDL_RegisterEvents(1);
    int code = 0;
    {
        SdlFrontEnd fe(wake);
        Screen scr(m.config());
        m.attach_front_end(&fe);
        std::atomic<bool> done{false};
        std::thread worker([&] {
            code = program();
            try {
                m.vga().flush_capture();  // the last picture reaches the window too
            } catch (const ProgramExit& e) {
                code = e.code;  // the last picture could not be captured
            }
            done = true;
            SDL_Event e{};
            e.type = wake;
            SDL_PushEvent(&e);
        });
        SDL_StartTextInput();

        bool holding = false, quit = false;
        auto refresh = [&] {
            bool text;
            int pw = 0, ph = 0;
            if (!fe.take(scr.pix, pw, ph, scr.rgb, text)) return;
            scr.text = text;
            if (!text) {
                if (!scr.ensure(pw, ph)) {
                    fprintf(stderr, "vimbrel: cannot open a window: %s\n", SDL_GetError());
                    return;
                }
                scr.upload();
            }
            scr.draw();
            scr.log_window_id();
        };
        while (!quit) {
            SDL_Event e;
            if (SDL_WaitEventTimeout(&e, 100)) {
                do {
                    switch (e.type) {
                    case SDL_QUIT:
                        if (holding) quit = true;
                        else fe.key(key::Esc);  // the close button acts as Esc
                        break;
                    case SDL_KEYDOWN: {
                        SDL_Keycode sym = e.key.keysym.sym;
                        unsigned mod = e.key.keysym.mod;
                        if ((mod & KMOD_CTRL) && (sym == SDLK_c || sym == SDLK_PAUSE)) {
                            fe.request_break();
                            if (holding) quit = true;
                            break;
                        }
                        if (holding) {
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
                            if (holding) quit = true;
                            else fe.key(key::Esc);
                        } else if (e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                                   e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                            scr.redraw();
                            scr.log_window_id();
                        }
                        break;
                    }
                } while (SDL_PollEvent(&e));
            }
            refresh();
            if (holding && m.break_requested()) quit = true;
            if (done && !holding) {
                worker.join();
                refresh();
                // Ctrl-C (130) and the time limit (124) end as Ctrl-Break: the
                // window closes whatever was shown. With K the last picture stays
                // until a key, a click or the close button.
                bool broke = code == 130 || code == 124 || code == kCaptureFailed ||
                             m.break_requested();
                if (!broke && scr.win && !scr.text && fe.graphics_shown()) holding = true;
                else quit = true;
            }
        }
        if (!done) worker.join();
        m.attach_front_end(nullptr);
        SDL_StopTextInput();
    }
    SDL_Quit();
    remove_x_error_handler();
    return code;
}

}  // namespace host
