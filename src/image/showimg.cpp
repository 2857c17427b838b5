// Picture display: reads a picture into picture memory, completes the
// previous file's pending hold and fade-out, and draws the picture centred,
// cropped or framed. The picture's own hold and fade-out stay pending for the
// next file.
#include <algorithm>
#include <cstring>

#include "../base/base.h"
#include "../base/display_state.h"
#include "../base/playback.h"
#include "../base/records.h"
#include "../display/display.h"
#include "../host/machine.h"
#include "../input/input.h"
#include "../memory/memory.h"
#include "image.h"

unsigned pic_pages(uint64_t bytes) {
    uint64_t pages = (bytes + kPicPage - 1) / kPicPage;
    return pages > 0xFFFF ? 0 : unsigned(pages);
}

// The pointer to a page's first byte: EMS_Pointer then maps that page into
// physical page 0 alone, and the whole page is reachable from it. Asking at
// the byte itself near a page end would also map the next page into
// physical page 1, and the next piece, starting on that page, would show it
// in two physical pages at once, which costs the memory manager far more
// than moving a page.
static vmBytePtr page_pointer(int handle, uint32_t pos) {
    return EMS_Pointer(handle, pos - pos % kPicPage) + pos % kPicPage;
}

template <typename F>
static void pic_pieces(int handle, uint32_t pos, uint32_t n, F f) {
    uint32_t done = 0;
    while (done < n) {
        uint32_t at = pos + done;
        uint32_t piece = std::min(n - done, kPicPage - at % kPicPage);
        f(page_pointer(handle, at), done, piece);
        done += piece;
    }
}

void pic_write(int handle, uint32_t pos, const uint8_t* src, uint32_t n) {
    pic_pieces(handle, pos, n, [&](vmBytePtr p, uint32_t off, uint32_t k) { std::memcpy(p, src + off, k); });
}
void pic_fill(int handle, uint32_t pos, uint8_t v, uint32_t n) {
    pic_pieces(handle, pos, n, [&](vmBytePtr p, uint32_t, uint32_t k) { std::memset(p, v, k); });
}
void pic_read(int handle, uint32_t pos, uint8_t* dst, uint32_t n) {
    pic_pieces(handle, pos, n, [&](vmBytePtr p, uint32_t off, uint32_t k) { std::memcpy(dst + off, p, k); });
}

static void fill_bar(int x0, int y0, int x1, int y1) {
    if (x1 < x0 || y1 < y0) return;
    ScrFillStr f{};
    f.xl = int16_t(x0);
    f.xr = int16_t(x1);
    // ScrFill counts rows from the bottom of the screen.
    f.yb = int16_t(driver_yres - 1 - y1);
    f.yt = int16_t(driver_yres - 1 - y0);
    ScrFill(&f);
}

// Along one axis: the picture's first pixel shown, how many are shown and
// where they land. A picture larger than the screen is cropped about its
// centre, a smaller one centred.
struct Span {
    int skip, count, offset;
};
static Span place(int size, int screen) {
    if (size > screen) return {(size - screen) / 2, screen, 0};
    return {0, size, (screen - size) / 2};
}

void EMS_image_to_screen(int handle, int width, int height) {
    int xres = driver_xres, yres = driver_yres;
    Span sx = place(width, xres), sy = place(height, yres);
    int skip_x = sx.skip, width_x = sx.count, offset_x = sx.offset;
    int skip_y = sy.skip, width_y = sy.count, offset_y = sy.offset;

    fill_bar(0, offset_y, offset_x - 1, offset_y + width_y - 1);
    fill_bar(offset_x + width_x, offset_y, xres - 1, offset_y + width_y - 1);
    fill_bar(0, 0, xres - 1, offset_y - 1);
    fill_bar(0, offset_y + width_y, xres - 1, yres - 1);

    for (int y = skip_y; y < skip_y + width_y; y++) {
        uint32_t src = uint32_t(y) * uint32_t(width) + uint32_t(skip_x);
        uint32_t addr = uint32_t(y - skip_y + offset_y) * pagewidth + uint32_t(offset_x);
        // A row is copied in pieces that neither the page window nor the
        // video window splits; most rows are one piece.
        uint32_t done = 0, todo = uint32_t(width_x);
        while (done < todo) {
            uint32_t left = 0;
            vmBytePtr dst = SetPage(addr + done, &left);
            uint32_t piece = std::min({todo - done, left, kPicPage - (src + done) % kPicPage});
            MovSB(page_pointer(handle, src + done), dst, int(piece));
            done += piece;
        }
    }
}

int ShowImage(showImageStr* params) {
    auto& m = host::M();
    float save_Pause = Pause;
    int save_Fadeout = int(Fadeout);
    int8_t save_Keep = Keep;

    ParseParam(params->pbuf, mode_640x480x8);
    if (Pause == 0) Pause = 5.0f;

    int f = faropen(params->image_path, 0);
    if (f < 0) Error(5, params->image_path);
    params->image_handle = unsigned(f);
    params->EMS_handle = 0;
    // Error releases the picture's memory if a reader fails after allocating.
    image_EMS_handle = &params->EMS_handle;

    uint32_t start = m.bios_ticks();
    params->read_image(params);
    farclose(f);

    auto release = [&](int r) {
        Free_EMS(int(params->EMS_handle));
        params->EMS_handle = 0;
        image_EMS_handle = nullptr;
        return r;
    };
    if (Kill()) return release(-1);
    uint32_t end = m.bios_ticks();

    if (delayed_fade && save_Pause != 0) {
        float remaining = save_Pause - float(end - start) / 18.2f;
        if (remaining > 0) {
            int r = DelaySec(remaining, 1);
            if (r == CMD_BACK) {
                Fadeout = 0;
                Pause = 0;
                return release(0);
            }
            if (r == CMD_QUIT) return release(-1);
        }
        if (save_Fadeout != 0) {
            DoFadeOut(save_Fadeout);
            Clear_Screen();
        }
    }

    int c = Get_Runtime_Command(1);
    if (c == CMD_BACK) {
        Pause = 0;
        Fadeout = 0;
        return release(0);
    }
    if (c == CMD_QUIT) return release(-1);

    if (save_Keep == 0) VGASetMode(videoMode);
    BlastLUT(Fadein == 0 ? tbuf : zrolut, 1);
    VWait();
    EMS_image_to_screen(int(params->EMS_handle), params->width, params->height);
    release(0);
    if (Fadein != 0) DoFadeIn(tbuf);
    rewindCount = 2;

    c = Get_Runtime_Command(1);
    if (c == CMD_BACK) {
        Pause = 0;
        Fadeout = 0;
        return 0;
    }
    if (c == CMD_QUIT) return -1;
    return 0;
}
