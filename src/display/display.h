// Display: adapter modes, banked video memory, palette, retrace and fades.
// The state a mode leaves behind is shared: base/display_state.h.
#pragma once

#include <cstdint>

#include "../base/base.h"

struct LoadFLCStr;

// ---- adapter detection and display modes ------------------------------------
extern int mode_xres[32], mode_yres[32];
extern uint8_t mode_bits[32];
extern uint16_t mode_number[32];
extern int vesa_modes;
extern int oldMode, oldActive;

void ScrOpen();
void ScrClose();
void GetVESAinfo();
int modeexists(const uint8_t* ModeInfo);
void VGASetMode(uint16_t mode);
void VESA_Setup(uint16_t mode);
void SetDispMode(uint16_t mode);
int GetActiveDisp();
void SetActiveDisp(int display);
void SetVGAActive();
void reset_display_state();          // also resets the bank and palette state

// ---- banked video memory ------------------------------------------------------
struct ScrFillStr {
    int16_t xl, yb, xr, yt;
    uint16_t r, g, b, t, flags;
};
void SelectPage(int w);
vmBytePtr SetPage(uint32_t addr, uint32_t* left);
vmBytePtr MovieSetPage(LoadFLCStr* p, int y);
void ScrFill(ScrFillStr* params);
vmBytePtr video_window();            // A000h:0000
void reset_bank_state();

// ---- palette, retrace and fades ------------------------------------------------
extern uint8_t stdlut[768], zrolut[768];
extern uint8_t canOutSB;
extern uint32_t scancnt;
extern uint8_t optlut;
extern uint8_t fadein;
extern uint32_t showtime;            // frame-timer count at which the next frame is due
void BlastLUT(const uint8_t* lut, int doVWait);
void OutSB(uint16_t port, const uint8_t* data, unsigned count);
int TestVGA();
void VWait();
void VWaitEnd();
void SetPalette();
void Fill_Screen();                  // every pixel colour 0, the palette as it is
void Clear_Screen();                 // black palette, then Fill_Screen
void DoFadeIn(const uint8_t* lut);
void DoFadeOut(int fadeout);
void reset_palette_state();
