// Palette loading in step with the vertical retrace, the retrace waits, the
// screen clear between files and the timed fades.
#include <cstring>

#include "../base/base.h"
#include "../base/display_state.h"
#include "../base/playback.h"
#include "../host/machine.h"
#include "../input/input.h"
#include "display.h"

uint8_t stdlut[768], zrolut[768];
uint8_t canOutSB = 0xFF;
uint32_t scancnt = 0;
uint8_t optlut = 0, fadein = 0;
uint32_t showtime = 0;

// Each wait gives up for good on its own first time-out.
static int vwait_inactive_hardware = 0;
static int vwaitend_inactive_hardware = 0;

void reset_palette_state() {
    memset(stdlut, 0, sizeof stdlut);
    memset(zrolut, 0, sizeof zrolut);
    canOutSB = 0xFF;
    scancnt = 0;
    optlut = fadein = 0;
    showtime = 0;
    vwait_inactive_hardware = vwaitend_inactive_hardware = 0;
}

void OutSB(uint16_t port, const uint8_t* data, unsigned count) { host::M().outsb(port, data, count); }

// Reads the retrace bit (3DAh bit 3) while it reads `bit`, each read counted
// down from `timeout` as in `while (bit_read == bit) if (--timeout == 0) ...`;
// false when the count runs out. The machine makes the reads in bulk.
static bool poll_while(bool bit, long& timeout) {
    bool ended = false;
    uint32_t n = host::M().poll_retrace_while(bit, uint32_t(timeout), ended);
    if (!ended) {
        timeout = 0;
        return false;
    }
    timeout -= long(n) - 1;
    return true;
}

void VWait() {
    if (vwait_inactive_hardware) return;
    long timeout = 100000;
    if (!poll_while(true, timeout) || !poll_while(false, timeout)) vwait_inactive_hardware = 1;
}

void VWaitEnd() {
    if (vwaitend_inactive_hardware) return;
    long timeout = 100000;
    if (!poll_while(false, timeout) || !poll_while(true, timeout)) vwaitend_inactive_hardware = 1;
}

int TestVGA() {
    auto& m = host::M();
    uint8_t table[768];
    VWaitEnd();
    // Reads in the display period: while (!retrace && n < 2^30) n++.
    bool ended = false;
    uint32_t polls = m.poll_retrace_while(false, (1u << 30) + 1, ended);
    scancnt = ended ? polls - 1 : (1u << 30);
    for (int j = 5; j >= 1; j--) {
        table[0] = table[1] = table[2] = 0;
        for (int i = 3; i < 768; i++) table[i] = uint8_t((i + j) & 0x0F);
        VWait();
        m.outp(0x3C8, 0);
        OutSB(0x3C9, table, 768);
        m.outp(0x3C7, 0);
        for (int i = 0; i < 768; i++)
            if (m.inp(0x3C9) != table[i]) return 0;
    }
    return 1;
}

void BlastLUT(const uint8_t* lut, int doVWait) {
    auto& m = host::M();
    if (canOutSB == 0xFF) canOutSB = uint8_t(TestVGA());
    if (doVWait) VWait();
    m.outp(0x3C8, 0);
    if (canOutSB) {
        OutSB(0x3C9, lut, 768);
    } else {
        for (int i = 0; i < 768; i++) m.outp(0x3C9, lut[i]);
    }
}

void SetPalette() {
    BlastLUT(stdlut, 1);
    optlut = 0;
}

void Fill_Screen() {
    ScrFillStr f{};
    f.xr = int16_t(driver_xres - 1);
    f.yt = int16_t(driver_yres - 1);
    ScrFill(&f);
}

void Clear_Screen() {
    BlastLUT(zrolut, 1);
    Fill_Screen();
}

void DoFadeIn(const uint8_t* lut) {
    uint8_t t[768];
    int n = int(Fadein * 70.0);
    if (n < 1) n = 1;
    for (int i = 1; i <= n; i++) {
        for (int k = 0; k < 768; k++) t[k] = uint8_t(uint32_t(lut[k]) * uint32_t(i) / uint32_t(n));
        BlastLUT(t, 1);
        int c = Get_Runtime_Command(2);
        if (c == CMD_BACK || c == CMD_QUIT) {
            BlastLUT(zrolut, 1);
            return;
        }
        if (c == CMD_FORWARD) {
            BlastLUT(lut, 1);
            return;
        }
    }
}

void DoFadeOut(int fadeout) {
    auto& m = host::M();
    uint8_t palette[768], t[768];
    m.outp(0x3C7, 0);
    for (int i = 0; i < 768; i++) {
        if (i == 0 || i == 256 || i == 512) VWait();
        palette[i] = m.inp(0x3C9);
    }
    int n = int(fadeout * 70.0);
    if (n < 1) n = 1;
    for (int i = n; i >= 1; i--) {
        for (int k = 0; k < 768; k++)
            t[k] = uint8_t(uint32_t(palette[k]) * uint32_t(i) / uint32_t(n));
        BlastLUT(t, 1);
        if (Get_Runtime_Command(2) != CMD_NONE) {
            BlastLUT(zrolut, 1);
            return;
        }
    }
}
