#include "window_x11.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

uint32_t place(uint32_t mask, uint8_t c) {
    if (!mask) return 0;
    int shift = __builtin_ctz(mask);
    int bits = __builtin_popcount(mask);
    uint32_t v = bits >= 8 ? uint32_t(c) << (bits - 8) : uint32_t(c) >> (8 - bits);
    return (v << shift) & mask;
}

// One image the server reads from our memory.
struct Image {
    xcb_shm_seg_t seg = 0;
    uint8_t* mem = nullptr;
    int w = 0, h = 0, pitch = 0;
    bool pending = false;  // sent, and the server not known to be done with it
    uint32_t seq = 0;      // the request that sent it
};

// Sequence numbers wrap: `a` is at or after `b`.
bool at_or_after(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }

}  // namespace

uint32_t pack_rgb(const PixelTarget& t, uint8_t r, uint8_t g, uint8_t b) {
    return place(t.rmask, r) | place(t.gmask, g) | place(t.bmask, b);
}

// Plain XCB rather than Xlib: sending an image is then one poll and one
// write, where Xlib's flush also reads the connection, twice, every time.
struct XShmWindow::Impl {
    xcb_connection_t* c = nullptr;
    xcb_window_t win = 0;
    xcb_gcontext_t gc = 0;
    uint8_t depth = 0;
    int bytes_per_pixel = 0, pad_bytes = 4;
    uint32_t rmask = 0, gmask = 0, bmask = 0;
    // Three, and the server's word that it is done asked for every other
    // time: by the time an image comes round again, the word that covers it
    // has come, and been read in passing while sending the one before.
    static constexpr int kImages = 3;
    Image images[kImages];
    int next = 0;
    bool ask = true;     // for a completion with the next put
    int drawn = -1;      // the image begin() gave
    uint32_t done = 0;   // the server has handled every request up to this one
    bool done_known = false;

    ~Impl() {
        if (!c) return;
        for (Image& im : images) drop(im);
        if (gc) xcb_free_gc(c, gc);
        xcb_disconnect(c);
    }

    // Every image at w x h, the server attached to each before the
    // segments are let go (or refusing: a server on another machine cannot
    // reach our memory). One round trip for all: a size made while playing
    // delays one picture once.
    bool make_all(int w, int h) {
        xcb_void_cookie_t attach[kImages];
        int ids[kImages];
        bool ok = true;
        for (int i = 0; i < kImages; i++) {
            Image& im = images[i];
            ids[i] = -1;
            wait_read(im);
            drop(im);
            im.w = w;
            im.h = h;
            im.pitch = (w * bytes_per_pixel + pad_bytes - 1) / pad_bytes * pad_bytes;
            ids[i] = shmget(IPC_PRIVATE, size_t(im.pitch) * size_t(h), IPC_CREAT | 0600);
            void* mem = ids[i] >= 0 ? shmat(ids[i], nullptr, 0) : reinterpret_cast<void*>(-1);
            if (mem == reinterpret_cast<void*>(-1)) {
                if (ids[i] >= 0) shmctl(ids[i], IPC_RMID, nullptr);
                ids[i] = -1;
                ok = false;
                continue;
            }
            im.mem = static_cast<uint8_t*>(mem);
            // Its pages now, not while a picture is due.
            memset(im.mem, 0, size_t(im.pitch) * size_t(h));
            im.seg = xcb_generate_id(c);
            attach[i] = xcb_shm_attach_checked(c, im.seg, uint32_t(ids[i]), 1);
        }
        for (int i = 0; i < kImages; i++) {
            if (ids[i] < 0) continue;
            xcb_generic_error_t* e = xcb_request_check(c, attach[i]);
            shmctl(ids[i], IPC_RMID, nullptr);  // gone once both sides detach, whatever happens to us
            if (e) {
                free(e);
                shmdt(images[i].mem);
                images[i].mem = nullptr;
                ok = false;
            }
        }
        if (!ok)
            for (Image& im : images) drop(im);
        return ok;
    }

    void drop(Image& im) {
        if (!im.mem) return;
        xcb_shm_detach(c, im.seg);  // after the puts from it, in the server's order
        xcb_flush(c);
        shmdt(im.mem);
        im.mem = nullptr;
        im.pending = false;
    }

    // A completion or an error says the server has handled its request and
    // every one before (requests are handled in order).
    void note(xcb_generic_event_t* e) {
        if (!done_known || at_or_after(e->full_sequence, done)) done = e->full_sequence;
        done_known = true;
        free(e);
    }
    bool read_by_server(const Image& im) const { return done_known && at_or_after(done, im.seq); }

    // Until the server has read `im`: its completion event (or an error for
    // its put) has normally come long before, often read in passing while
    // the last image was sent.
    void wait_read(Image& im) {
        if (!im.pending) return;
        while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c)) note(e);
        if (!read_by_server(im))
            while (xcb_generic_event_t* e = xcb_poll_for_event(c)) note(e);
        if (!read_by_server(im) && !xcb_connection_has_error(c)) {
            // A reply comes after everything asked before it.
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c)) note(e);
        }
        im.pending = false;
    }
};

XShmWindow::XShmWindow(std::unique_ptr<Impl> d) : d_(std::move(d)) {}
XShmWindow::~XShmWindow() = default;

std::unique_ptr<XShmWindow> XShmWindow::open(const char* display, unsigned long window, std::string& why) {
    auto d = std::make_unique<Impl>();
    d->c = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(d->c)) {
        xcb_disconnect(d->c);
        d->c = nullptr;
        why = "cannot open a second connection";
        return nullptr;
    }
    xcb_connection_t* c = d->c;
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (!shm || !shm->present) {
        why = "no MIT-SHM";
        return nullptr;
    }
    d->win = xcb_window_t(window);
    xcb_get_window_attributes_reply_t* attr =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, d->win), nullptr);
    xcb_get_geometry_reply_t* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, d->win), nullptr);
    xcb_visualid_t visual = attr ? attr->visual : 0;
    d->depth = geo ? geo->depth : 0;
    int w = geo ? std::max<int>(geo->width, 1) : 1, h = geo ? std::max<int>(geo->height, 1) : 1;
    free(attr);
    free(geo);
    // Pixels by masks, as SDL's surface takes them (a DirectColor window,
    // Xvfb's default, has a straight ramp from SDL).
    const xcb_setup_t* setup = xcb_get_setup(c);
    const xcb_visualtype_t* vt = nullptr;
    for (auto s = xcb_setup_roots_iterator(setup); s.rem && !vt; xcb_screen_next(&s))
        for (auto dp = xcb_screen_allowed_depths_iterator(s.data); dp.rem && !vt; xcb_depth_next(&dp))
            for (auto v = xcb_depth_visuals_iterator(dp.data); v.rem; xcb_visualtype_next(&v))
                if (v.data->visual_id == visual) {
                    vt = v.data;
                    break;
                }
    if (!vt || (vt->_class != XCB_VISUAL_CLASS_TRUE_COLOR && vt->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)) {
        why = "not a window of colour masks";
        return nullptr;
    }
    d->rmask = vt->red_mask;
    d->gmask = vt->green_mask;
    d->bmask = vt->blue_mask;
    int bits = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == d->depth) {
            bits = f.data->bits_per_pixel;
            d->pad_bytes = std::max(1, f.data->scanline_pad / 8);
        }
    const int native = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? XCB_IMAGE_ORDER_LSB_FIRST
                                                                  : XCB_IMAGE_ORDER_MSB_FIRST;
    if ((bits != 16 && bits != 32) || setup->image_byte_order != native) {
        why = "pixels of " + std::to_string(bits) + " bits";
        return nullptr;
    }
    d->bytes_per_pixel = bits / 8;
    d->gc = xcb_generate_id(c);
    uint32_t no = 0;
    xcb_create_gc(c, d->gc, d->win, XCB_GC_GRAPHICS_EXPOSURES, &no);
    if (!d->make_all(w, h)) {
        why = "the server cannot share our memory";
        return nullptr;
    }
    return std::unique_ptr<XShmWindow>(new XShmWindow(std::move(d)));
}

bool XShmWindow::begin(int w, int h, PixelTarget& out) {
    Impl& d = *d_;
    if (w <= 0 || h <= 0) return false;
    Image& im = d.images[d.next];
    if ((!im.mem || im.w != w || im.h != h) && !d.make_all(w, h)) return false;
    d.wait_read(im);
    d.drawn = d.next;
    d.next = (d.next + 1) % Impl::kImages;
    out.pixels = im.mem;
    out.w = w;
    out.h = h;
    out.pitch = im.pitch;
    out.bpp = d.bytes_per_pixel;
    out.rmask = d.rmask;
    out.gmask = d.gmask;
    out.bmask = d.bmask;
    return true;
}

void XShmWindow::put(int x, int y, int w, int h) {
    Impl& d = *d_;
    if (d.drawn < 0 || w <= 0 || h <= 0) return;
    Image& im = d.images[d.drawn];
    xcb_void_cookie_t ck =
        xcb_shm_put_image(d.c, d.win, d.gc, uint16_t(im.w), uint16_t(im.h), int16_t(x), int16_t(y), uint16_t(w),
                          uint16_t(h), int16_t(x), int16_t(y), d.depth, XCB_IMAGE_FORMAT_Z_PIXMAP, d.ask, im.seg, 0);
    d.ask = !d.ask;
    im.seq = ck.sequence;
    im.pending = true;
    xcb_flush(d.c);
}

}  // namespace host
