// The planar two-page layout of mode 13h: chain-4 off, two pages of 16000
// bytes a plane, the shown one picked by the CRTC start address. Frames are
// drawn out of sight and shown with one register change at the retrace.
#include <cstring>

#include "../base/base.h"
#include "../base/display_state.h"
#include "../base/records.h"
#include "../display/display.h"
#include "../host/machine.h"
#include "../memory/memory.h"
#include "rux.h"

uint16_t buf_start = NO_PLANAR;

void reset_planar_state() { buf_start = NO_PLANAR; }

namespace {

constexpr uint16_t SEQ = 0x3C4, GC = 0x3CE, CRTC = 0x3D4;
constexpr uint32_t kRetracePolls = 100000;

void reg(uint16_t port, uint8_t idx, uint8_t v) {
    auto& m = host::M();
    m.outp(port, idx);
    m.outp(uint16_t(port + 1), v);
}

uint16_t start_address() {
    auto& m = host::M();
    m.outp(CRTC, 0x0C);
    uint16_t hi = m.inp(CRTC + 1);
    m.outp(CRTC, 0x0D);
    uint16_t lo = m.inp(CRTC + 1);
    return uint16_t((hi << 8) | lo);
}

void set_start(uint16_t a) {
    reg(CRTC, 0x0C, uint8_t(a >> 8));
    reg(CRTC, 0x0D, uint8_t(a));
}

// Polls 3DAh while the retrace bit reads `bit`; gives up after 100000 polls
// so a retrace bit that never changes cannot hang the player.
void retrace_while(bool bit) {
    bool ended = false;
    host::M().poll_retrace_while(bit, kRetracePolls, ended);
}

void display(bool on) {
    auto& m = host::M();
    m.inp(0x3DA);  // the attribute controller's flip-flop to index
    m.outp(0x3C0, on ? 0x20 : 0x00);
}

// The layouts are switched with the display blanked, right after a retrace
// has ended, and the display comes back on once the next retrace has begun:
// the monitor takes the new start address over at that retrace's start and
// shows the switched screen from its end, with no frame of the blanked or
// half-switched screen in between.
void blank_after_retrace() {
    retrace_while(false);
    retrace_while(true);
    display(false);
}
void display_on_at_retrace() {
    retrace_while(false);
    display(true);
}

void planar_registers() {
    reg(SEQ, 4, 0x06);
    reg(CRTC, 0x14, 0x00);
    reg(CRTC, 0x17, 0xE3);
    reg(SEQ, 2, 0x00);
}

}  // namespace

void ClearPlane4() {
    set_start(0);
    for (uint8_t mask : {1, 2, 4, 8}) {
        reg(SEQ, 2, mask);
        memset(video_window(), 0, RUX_PLANE);
    }
}

void SetMode4() {
    static const uint8_t black[768] = {};
    BlastLUT(black, 0);
    planar_registers();
    ClearPlane4();
    if (!optlut && !fadein) SetPalette();
    showtime = 0;
    curMode = PLANAR_MODE;
}

uint16_t HiddenPage4(vmBytePtr* page) {
    // Only 0 and 16000 are ever written; anything else is treated as page 0
    // so the hidden page always lies inside the window.
    uint16_t hidden = start_address() == 0 ? uint16_t(RUX_PLANE) : 0;
    if (page) *page = video_window() + hidden;
    return hidden;
}

void FlipPage4(uint16_t offset) {
    retrace_while(true);
    reg(CRTC, 0x0D, uint8_t(offset));
    reg(CRTC, 0x0C, uint8_t(offset >> 8));
}

void Transition(const uint8_t* s1, const uint8_t* lut, uint8_t encode) {
    uint16_t hidden = HiddenPage4(nullptr);
    for (int i = 0; i < 4; i++) {
        reg(SEQ, 2, uint8_t(1 << i));
        vmBytePtr page = video_window() + hidden;   // looked up after the register write
        if (encode) {
            const uint8_t* s = s1 + i;
            for (uint32_t k = 0; k < RUX_PLANE; k++) page[k] = s[4 * k];
        } else {
            memcpy(page, s1, RUX_PLANE);
            s1 += RUX_PLANE;
        }
    }
    retrace_while(true);
    reg(CRTC, 0x0C, uint8_t(hidden >> 8));
    reg(CRTC, 0x0D, uint8_t(hidden));
    if (fadein) {
        DoFadeIn(optlut ? lut : stdlut);
    } else if (optlut) {
        BlastLUT(lut, 1);
    } else {
        // Without a palette to load, still wait for the retrace that takes
        // the new start address over: the next frame must not be drawn into
        // the page that is still on the screen.
        retrace_while(false);
    }
}

void RemapPlane1(saverec* p) {
    if (curMode != PLANAR_MODE) {
        buf_start = NO_PLANAR;
        return;
    }
    buf_start = start_address();
    uint32_t from = buf_start == RUX_PLANE ? RUX_PLANE : 0;
    for (int plane = 0; plane < 4; plane++) {
        reg(GC, 4, uint8_t(plane));
        const uint8_t* src = video_window() + from;
        for (uint32_t i = 0; i < RUX_PLANE; i++) p->buf1[4 * i + plane] = src[i];
    }
    blank_after_retrace();
    reg(SEQ, 4, 0x0E);
    reg(CRTC, 0x14, 0x40);
    reg(CRTC, 0x17, 0xA3);
    reg(SEQ, 2, 0x0F);
    set_start(0);
    MovSW(video_window(), p->buf2, int(RUX_IMAGE / 2));
    MovSW(p->buf1, video_window(), int(RUX_IMAGE / 2));
    display_on_at_retrace();
    curMode = 0x13;
}

void RemapPlane4(saverec* p) {
    if (buf_start == NO_PLANAR) return;
    blank_after_retrace();
    MovSW(p->buf2, video_window(), int(RUX_IMAGE / 2));
    planar_registers();
    set_start(buf_start);
    display_on_at_retrace();
    curMode = PLANAR_MODE;
}
