// The RUX frame loader: waits until the frame is due, draws it by its kind
// into the linear frame buffer, the hidden planar page or the mode 13h
// screen, and shows it with its palette or fade-in.
#include <cstring>

#include "../base/display_state.h"
#include "../base/records.h"
#include "../display/display.h"
#include "../host/machine.h"
#include "../input/input.h"
#include "decode.h"
#include "rux.h"

namespace {

constexpr uint32_t kCountsPerMs = 1192;   // 149 x 8
constexpr uint32_t kTimedGap = 68;        // about 57 us of timer counts
constexpr uint32_t kRetracePolls = 100000;

uint32_t t1 = 0;  // timer count at the end of the last timed planar frame

// The planar layout comes with the first planar frame. Its display time
// counts from the end of the set-up, so the next frame waits for it as for
// every other instead of following at once.
void planar_setup(uint16_t time) {
    if (curMode != PLANAR_MODE) {
        SetMode4();
        showtime = Get_Timer() + uint32_t(time) * kCountsPerMs;
    } else if (fadein) {
        BlastLUT(zrolut, 1);
    }
}

// Until a retrace has begun: a flip written before it is now in effect.
void until_retrace() {
    bool ended = false;
    host::M().poll_retrace_while(false, kRetracePolls, ended);
}

// Kind 4002h without a palette: a stream that starts by skipping an
// unchanged top part is drawn once the beam has passed that part and a
// quarter of the screen more.
void delta_beam_wait(uint16_t w) {
    uint32_t n = (w >> 14) == 3 ? (uint32_t(w & 0x3FFF) + 8000) * scancnt / 32000 : 0;
    VWaitEnd();
    if (n == 0) return;
    bool ended = false;
    host::M().poll_retrace_while(false, n, ended);
}

}  // namespace

void reset_rux_state() {
    t1 = 0;
    reset_planar_state();
}

void LoadRUX(saverec* p) {
    const uint8_t* hdr = p->buf1;
    uint16_t time = rd16(hdr), type = rd16(hdr + 2), len = rd16(hdr + 4);
    const uint8_t* s = hdr + 6;
    uint8_t* d = p->buf2;
    p->result = 0;

    uint32_t t0 = wait_for_showtime();
    showtime = t0 + uint32_t(time) * kCountsPerMs;

    // A record refused for its kind or its data is refused when it is due,
    // so the frame before it is seen for its time.
    optlut = (type & RUX_PALETTE) ? 1 : 0;
    const uint8_t* lut = nullptr;
    uint32_t payload = len;
    if (optlut) {
        if (len < 768) return;
        lut = s + len - 768;
        payload = len - 768u;
    }
    const uint8_t* fade_to = optlut ? lut : stdlut;

    ChunkReader r = ChunkReader::flat(s, payload);
    uint16_t kind = type & RUX_KIND_MASK;
    switch (kind) {
    case 0: case 1: case 2:
        if (kind == 0 && payload < RUX_IMAGE) return;
        planar_setup(time);
        if (kind == 0) memcpy(d, s, RUX_IMAGE);
        else if ((kind == 1 ? DecodeRLL(r, d) : DecodeDelta(r, d)) != 0) return;
        Transition(d, lut, 1);
        break;
    case 3:
        host::M().delay_ms(time);
        break;
    case 4: case 6:
        planar_setup(time);
        if ((kind == 4 ? DecodeDelta4(r) : DecodeRLL4(r)) != 0) return;
        until_retrace();
        if (fadein) DoFadeIn(fade_to);
        else if (optlut) BlastLUT(lut, 0);
        break;
    case 5: case 0x4005:
        if (payload < RUX_IMAGE) return;
        planar_setup(time);
        Transition(s, lut, 0);
        break;
    case 0x4000: case 0x4001: case 0x4002: {
        if (kind == 0x4000 && payload < RUX_IMAGE) return;
        if (kind == 0x4002 && payload < 2) return;
        if (fadein) BlastLUT(zrolut, 1);
        else if (optlut) BlastLUT(lut, 1);
        else if (kind == 0x4002) delta_beam_wait(rd16(s));
        else VWaitEnd();
        uint8_t* screen = video_window();
        if (kind == 0x4000) memcpy(screen, s, RUX_IMAGE);
        else if ((kind == 0x4001 ? DecodeRLL(r, screen) : DecodeDelta(r, screen)) != 0) return;
        if (fadein) DoFadeIn(fade_to);
        break;
    }
    case 0x4004: case 0x4006:
        planar_setup(time);
        if (!fadein && optlut) BlastLUT(lut, 1);
        if (uint32_t(Get_Timer() - t1) < kTimedGap) VWaitEnd();
        if ((kind == 0x4004 ? DecodeDelta4(r) : DecodeRLL4(r)) != 0) return;
        t1 = Get_Timer();
        if (fadein) DoFadeIn(fade_to);
        break;
    default:
        return;
    }
    p->result = 1;
}
