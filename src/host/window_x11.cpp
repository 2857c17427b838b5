#include "window_x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>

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
    XImage* img = nullptr;
    XShmSegmentInfo seg{};
    unsigned long serial = 0;  // the request that last sent it; 0: none pending
};

// Errors while the first image is attached: a server that cannot reach our
// memory (on another machine) refuses it.
bool attach_refused = false;
int note_refusal(Display*, XErrorEvent*) {
    attach_refused = true;
    return 0;
}

}  // namespace

uint32_t pack_rgb(const PixelTarget& t, uint8_t r, uint8_t g, uint8_t b) {
    return place(t.rmask, r) | place(t.gmask, g) | place(t.bmask, b);
}

struct XShmWindow::Impl {
    Display* d = nullptr;
    Window win = 0;
    GC gc = nullptr;
    Visual* visual = nullptr;
    int depth = 0;
    // Two, so that drawing the next update need not wait for the server to
    // have read the last one.
    Image images[2];
    int next = 0;
    int drawn = -1;  // the image begin() gave

    ~Impl() {
        for (Image& im : images) drop(im);
        if (gc) XFreeGC(d, gc);
        if (d) XCloseDisplay(d);
    }

    bool make(Image& im, int w, int h, bool first) {
        im.img = XShmCreateImage(d, visual, unsigned(depth), ZPixmap, nullptr, &im.seg, unsigned(w), unsigned(h));
        if (!im.img) return false;
        size_t size = size_t(im.img->bytes_per_line) * size_t(h);
        im.seg.shmid = shmget(IPC_PRIVATE, size ? size : 1, IPC_CREAT | 0600);
        if (im.seg.shmid < 0) {
            XDestroyImage(im.img);
            im.img = nullptr;
            return false;
        }
        im.seg.shmaddr = static_cast<char*>(shmat(im.seg.shmid, nullptr, 0));
        if (im.seg.shmaddr == reinterpret_cast<char*>(-1)) {
            shmctl(im.seg.shmid, IPC_RMID, nullptr);
            XDestroyImage(im.img);
            im.img = nullptr;
            return false;
        }
        im.img->data = im.seg.shmaddr;
        im.seg.readOnly = True;
        XErrorHandler was = first ? XSetErrorHandler(note_refusal) : nullptr;
        attach_refused = false;
        bool ok = XShmAttach(d, &im.seg);
        XSync(d, False);  // attached (or refused) before the segment is let go
        if (first) {
            XSetErrorHandler(was);
            ok = ok && !attach_refused;
        }
        // Removed once both sides detach, whatever happens to us.
        shmctl(im.seg.shmid, IPC_RMID, nullptr);
        if (!ok) {
            shmdt(im.seg.shmaddr);
            im.img->data = nullptr;
            XDestroyImage(im.img);
            im.img = nullptr;
            return false;
        }
        im.serial = 0;
        return true;
    }

    void drop(Image& im) {
        if (!im.img) return;
        XShmDetach(d, &im.seg);  // after the puts from it, in the server's order
        XFlush(d);
        shmdt(im.seg.shmaddr);
        im.img->data = nullptr;  // not Xlib's to free
        XDestroyImage(im.img);
        im.img = nullptr;
    }

    // Until the server has read `im`: its completion event (or an error for
    // its put) has normally come long before, and is only read here.
    void wait_read(Image& im) {
        if (!im.serial) return;
        if (LastKnownRequestProcessed(d) < im.serial) XEventsQueued(d, QueuedAfterReading);
        if (LastKnownRequestProcessed(d) < im.serial) XSync(d, False);
        while (XEventsQueued(d, QueuedAlready) > 0) {
            XEvent e;
            XNextEvent(d, &e);  // completions: nothing else is asked for here
        }
        im.serial = 0;
    }
};

XShmWindow::XShmWindow(std::unique_ptr<Impl> d) : d_(std::move(d)) {}
XShmWindow::~XShmWindow() = default;

std::unique_ptr<XShmWindow> XShmWindow::open(void* sdl_display, unsigned long window, std::string& why) {
    auto d = std::make_unique<Impl>();
    d->d = XOpenDisplay(XDisplayString(static_cast<Display*>(sdl_display)));
    if (!d->d) {
        why = "cannot open a second connection";
        return nullptr;
    }
    if (!XShmQueryExtension(d->d)) {
        why = "no MIT-SHM";
        return nullptr;
    }
    XWindowAttributes a{};
    // Pixels by masks, as SDL's surface takes them (a DirectColor window,
    // Xvfb's default, has a straight ramp from SDL).
    if (!XGetWindowAttributes(d->d, window, &a) || !a.visual ||
        (a.visual->c_class != TrueColor && a.visual->c_class != DirectColor)) {
        why = "not a window of colour masks";
        return nullptr;
    }
    d->win = window;
    d->visual = a.visual;
    d->depth = a.depth;
    XGCValues v{};
    v.graphics_exposures = False;
    d->gc = XCreateGC(d->d, window, GCGraphicsExposures, &v);
    Image& im = d->images[0];
    if (!d->make(im, std::max(a.width, 1), std::max(a.height, 1), true)) {
        why = "the server cannot share our memory";
        return nullptr;
    }
    const int native = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? LSBFirst : MSBFirst;
    if ((im.img->bits_per_pixel != 16 && im.img->bits_per_pixel != 32) || im.img->byte_order != native) {
        why = "pixels of " + std::to_string(im.img->bits_per_pixel) + " bits";
        return nullptr;
    }
    return std::unique_ptr<XShmWindow>(new XShmWindow(std::move(d)));
}

bool XShmWindow::begin(int w, int h, PixelTarget& out) {
    Impl& d = *d_;
    if (w <= 0 || h <= 0) return false;
    Image& im = d.images[d.next];
    d.wait_read(im);
    if (!im.img || im.img->width != w || im.img->height != h) {
        d.drop(im);
        if (!d.make(im, w, h, false)) return false;
    }
    d.drawn = d.next;
    d.next ^= 1;
    out.pixels = reinterpret_cast<uint8_t*>(im.img->data);
    out.w = w;
    out.h = h;
    out.pitch = im.img->bytes_per_line;
    out.bpp = im.img->bits_per_pixel / 8;
    out.rmask = uint32_t(im.img->red_mask);
    out.gmask = uint32_t(im.img->green_mask);
    out.bmask = uint32_t(im.img->blue_mask);
    return true;
}

void XShmWindow::put(int x, int y, int w, int h) {
    Impl& d = *d_;
    if (d.drawn < 0 || w <= 0 || h <= 0) return;
    Image& im = d.images[d.drawn];
    im.serial = NextRequest(d.d);
    XShmPutImage(d.d, d.win, d.gc, im.img, x, y, x, y, unsigned(w), unsigned(h), True);
    XFlush(d.d);
}

}  // namespace host
