// FLI/FLC frame loaders: wait for the frame's due time, walk its chunks and
// hand each to its decoder, load the palette in step with the retrace.
#include <cstring>

#include "../base/records.h"
#include "../display/display.h"
#include "../host/machine.h"
#include "../host/vga.h"
#include "../input/input.h"
#include "../memory/memory.h"
#include "decode.h"

static constexpr uint32_t kFarAhead = 2560000;   // about 2.15 s of timer counts
static constexpr uint32_t kFliUnit = 17045;      // counts per 1/70 s
static constexpr uint32_t kFlcUnit = 1193;       // counts per millisecond
static constexpr double kTimerHz = 1193182.0;

// Reads the timer until it reaches showtime, unless showtime is far ahead or
// already past. Instead of spinning on the timer, the wait sleeps for the
// time still to go, so a real-time run does not burn a core.
uint32_t wait_for_showtime() {
    auto& m = host::M();
    uint32_t t0 = Get_Timer();
    if (uint32_t(showtime - t0) < kFarAhead) {
        while (t0 < showtime) {
            int64_t ns = int64_t(double(showtime - t0) * 1e9 / kTimerHz);
            m.wait(ns > host::Machine::kPollNs ? ns : host::Machine::kPollNs);
            t0 = Get_Timer();
        }
    }
    return t0;
}

// Lets the beam get about 50 lines below the first changed line before a
// line delta is drawn: at most cnt polls of the input status register, ended
// early by a retrace. The polls are counted as time: cnt polls take as long
// as cnt / scancnt of a display period.
void beam_wait(uint16_t first_line) {
    uint32_t cnt = first_line == 0 ? 0 : uint32_t(scancnt * (uint32_t(first_line) + 50u) / 200u);
    VWaitEnd();
    if (cnt == 0) return;
    auto& m = host::M();
    auto& vga = m.vga();
    int64_t now = m.now();
    if (vga.in_retrace(now)) return;
    int64_t next = vga.next_retrace_start(now);
    int64_t until = now + int64_t(cnt) * host::Machine::kPollNs;
    m.wait_until(until < next ? until : next);
}

// The palette step after a colour chunk.
static void palette_step(const uint8_t* lut) {
    if (!fadein) BlastLUT(lut, 1);
}

// Checks one chunk header at offset `off` of a frame of `len` bytes; the
// chunk must lie whole inside the frame.
static bool chunk_fits(uint32_t off, uint32_t len, uint32_t size) {
    return off + 6 <= len && size >= 6 && size <= len - off;
}

void LoadFLI(saverec* p) {
    static uint8_t lut[768];

    if (fadein) BlastLUT(zrolut, 1);
    uint32_t t0 = wait_for_showtime();
    showtime = t0 + uint32_t(p->delay) * kFliUnit;

    p->result = 0;
    const uint8_t* frame = p->buf1;
    uint32_t len = p->length;
    if (len < 16) return;
    uint16_t nc = rd16(frame + 6);
    uint32_t off = 16;
    while (nc != 0) {
        if (off + 6 > len) return;
        uint32_t size = rd32(frame + off);
        uint16_t type = rd16(frame + off + 4);
        if (!chunk_fits(off, len, size)) return;
        ChunkReader r = ChunkReader::flat(frame + off + 6, size - 6);
        int rc;
        switch (type) {
        case 11:
            rc = DecodeFLI_Color(r, lut);
            if (rc == 0) palette_step(lut);
            break;
        case 12:
            if (r.left < 2) return;
            beam_wait(rd16(r.p));
            rc = DecodeFLI_LC(r);
            break;
        case 13:
            VWaitEnd();
            rc = DecodeFLI_Black();
            break;
        case 15:
            VWaitEnd();
            rc = DecodeFLI_Brun(r);
            break;
        case 16:
            VWaitEnd();
            rc = DecodeFLI_Copy(r);
            break;
        default:
            return;
        }
        if (rc != 0) return;
        off += size;
        nc--;
    }
    if (fadein) DoFadeIn(lut);
    p->result = 1;
}

void LoadFLC(LoadFLCStrP p) {
    static uint8_t lut[768];

    if (fadein) BlastLUT(zrolut, 1);
    uint32_t t0 = (p->flag & 1) ? Get_Timer() : wait_for_showtime();
    showtime = t0 + uint32_t(int32_t(p->delay)) * kFlcUnit;

    p->result = 0;
    uint32_t len = rd32(p->buf1);
    uint16_t nc = rd16(p->buf1 + 6);
    if (int32_t(len) < 16) return;
    uint32_t off = 16;
    while (nc != 0) {
        if (off + 6 > len) return;
        uint8_t* chunk = goto_EMS_address(p->curpos + off);
        uint32_t size = rd32(chunk);
        uint16_t type = rd16(chunk + 4);
        if (!chunk_fits(off, len, size)) return;
        ChunkReader r;
        r.p = chunk + 6;
        r.wstart = ems_window_start();
        r.wend = r.wstart + 0x10000;
        r.left = size - 6;
        r.sliding = true;
        int rc = DECODE_OK;
        switch (type) {
        case 4:
            if (DecodeFLC_Color256(r, lut) != 0) return;
            palette_step(lut);
            break;
        case 7:
            VWaitEnd();
            rc = DecodeFLC_SS2(p, r);
            break;
        case 11:
            if (DecodeFLC_Color(r, lut) != 0) return;
            palette_step(lut);
            break;
        case 12:
            if (r.left < 2) return;
            beam_wait(rd16(r.p));
            rc = DecodeFLC_LC(p, r);
            break;
        case 13:
            VWaitEnd();
            rc = DecodeFLC_Black(p);
            break;
        case 15:
            VWaitEnd();
            rc = DecodeFLC_Brun(p, r);
            break;
        case 16:
            VWaitEnd();
            rc = DecodeFLC_Copy(p, r);
            break;
        case 18:
            break;
        default:
            return;
        }
        if (rc == DECODE_BAD) return;
        off += size;
        nc--;
    }
    if (fadein) DoFadeIn(lut);
    p->result = 1;
}
