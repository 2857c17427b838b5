// Drawing into an X11 window through MIT-SHM images on a display connection
// of our own. SDL's window surface sends its image and then waits for the
// server to answer, every frame, and its connection is the one the main
// thread waits on for input. Here the image goes out without a round trip,
// from whichever thread has a picture, and the server's word that it is done
// with an image is read only when that image is wanted again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace host {

// Where a frame is drawn: `h` lines of `w` pixels, `bpp` bytes each (2 or 4,
// the host's byte order), `pitch` bytes apart; a pixel is its colours'
// top bits placed under the masks.
struct PixelTarget {
    uint8_t* pixels = nullptr;
    int w = 0, h = 0, pitch = 0, bpp = 0;
    uint32_t rmask = 0, gmask = 0, bmask = 0;
};

// The pixel for an 8-bit colour under `t`'s masks.
uint32_t pack_rgb(const PixelTarget& t, uint8_t r, uint8_t g, uint8_t b);

class XShmWindow {
public:
    // For `window` on X display `display` (null: $DISPLAY); null, with the
    // reason in `why`, where the server cannot share memory with us (no
    // MIT-SHM, a remote server) or the window's pixels are not 16 or 32 bits
    // under colour masks.
    static std::unique_ptr<XShmWindow> open(const char* display, unsigned long window, std::string& why);
    ~XShmWindow();
    XShmWindow(const XShmWindow&) = delete;
    XShmWindow& operator=(const XShmWindow&) = delete;

    // An image of w x h the server no longer reads, to draw the next update
    // into. Its pixels are left from an older update: draw all of what
    // put() sends. False when no image of that size can be made.
    bool begin(int w, int h, PixelTarget& out);
    // Sends the rectangle of the image begin() gave to the same place in the
    // window.
    void put(int x, int y, int w, int h);

private:
    struct Impl;
    explicit XShmWindow(std::unique_ptr<Impl> d);
    std::unique_ptr<Impl> d_;
};

}  // namespace host
