// Banked video memory: linear video addresses to a window position and an
// offset, the window moved only when it must, and rectangle fills.
#include "../base/base.h"
#include "../base/display_state.h"
#include "../base/records.h"
#include "../host/machine.h"
#include "../host/vga.h"
#include "../memory/memory.h"
#include "display.h"

// Caches the window last mapped, so a write that stays in one window makes no BIOS call;
// VGASetMode sets it to -1 so that the first access after a mode change always maps a window.
int last_page = 0;
// Bytes from the row start that MovieSetPage returns to the end of the window, so a decoder knows
// when it must move the window.
uint16_t video_bytes_left = 0;

void reset_bank_state() {
    last_page = 0;
    video_bytes_left = 0;
}

vmBytePtr video_window() { return host::M().vga().window(); }

// The cache is updated even when the mode reports no window function (mode 13h sets it to zero),
// and then no window is moved. When the read and write windows differ, both are moved to w so that
// reads and writes see the same bank.
void SelectPage(int w) {
    if (w == last_page) return;
    last_page = w;
    if (!WinFunc) return;
    auto& vga = host::M().vga();
    vga.vbe_window(uint8_t(write_win), uint16_t(w));
    if (read_win != write_win) vga.vbe_window(uint8_t(read_win), uint16_t(w));
}

// The bits above pageshift pick the window and the bits under pagemask give the offset. With
// pageshift 16, address 0x1A000 gives window 1 and offset 0xA000, and *left becomes pagesize -
// 0xA000 = 0x6000.
vmBytePtr SetPage(uint32_t addr, uint32_t* left) {
    int w = uint16_t(addr >> pageshift);
    if (w != last_page) SelectPage(w);
    uint16_t offset = uint16_t(addr & pagemask);
    if (left) *left = pagesize - offset;
    return video_window() + offset;
}

// Rows outside the movie return nullptr so the decoder can skip them. For example, with
// movie_y_start 10 and movie_y_offset 100, y 12 maps to screen row 102, and a negative
// movie_x_start moves the start right by its size.
vmBytePtr MovieSetPage(LoadFLCStr* p, int y) {
    if (y < p->movie_y_start || y > p->movie_y_end) return nullptr;
    int s = y - p->movie_y_start + p->movie_y_offset;
    uint32_t addr = uint32_t(s) * pagewidth;
    if (p->movie_x_start < 0) addr += uint32_t(-p->movie_x_start);
    int w = uint16_t(addr >> pageshift);
    if (w != last_page) SelectPage(w);
    uint16_t offset = uint16_t(addr & pagemask);
    video_bytes_left = uint16_t(pagesize - offset);
    return video_window() + offset;
}

// yt and yb count up from the bottom row: with driver_yres 768, yt 767 and yb 0 give rows 0 to
// 767. A span that crosses a window boundary is written in two parts, with the next window mapped
// for the second.
void ScrFill(ScrFillStr* params) {
    int top = driver_yres - 1 - params->yt;
    int bottom = driver_yres - 1 - params->yb;
    uint32_t addr = uint32_t(top) * pagewidth + uint32_t(params->xl);
    uint32_t count = uint32_t(params->xr - params->xl + 1);
    uint8_t colour = uint8_t(params->r);
    for (int row = top; row <= bottom; row++) {
        uint32_t left;
        vmBytePtr ptr = SetPage(addr, &left);
        if (left >= count) {
            StoSB(ptr, int(count), colour);
        } else {
            StoSB(ptr, int(left), colour);
            StoSB(SetPage(addr + left, nullptr), int(count - left), colour);
        }
        addr += pagewidth;
    }
}
