// Adapter detection and display modes (placeholder).
#include "vimbrel.h"

uint16_t videoMode = 0x13, mode_640x480x8 = 0x13;
int curMode = -1;
uint16_t driver_xres = 1024, driver_yres = 768, pagewidth = 1024;
uint32_t pagesize = 65536;
uint8_t pageshift = 16;
uint16_t pagemask = 0xFFFF, write_seg = 0xA000;
int write_win = 0, read_win = 0;
bool WinFunc = false;
// Only entry 0 is set, to 320 by 200 with 8 bits as mode 0x13; the rest are zero, and vesa_modes
// counts just that entry.
int mode_xres[32] = {320}, mode_yres[32] = {200};
uint8_t mode_bits[32] = {8};
uint16_t mode_number[32] = {0x13};
int vesa_modes = 1;
int oldMode = 3, oldActive = 0;

void ScrOpen() {}
void ScrClose() {}
void GetVESAinfo() {}
int modeexists(const uint8_t*) { return 0; }
// Records the mode in curMode; every other call here does nothing, and modeexists always answers
// 0.
void VGASetMode(uint16_t mode) { curMode = mode; }
void VESA_Setup(uint16_t) {}
void SetDispMode(uint16_t) {}
int GetActiveDisp() { return 0; }
void SetActiveDisp(int) {}
void SetVGAActive() {}
void reset_display_state() {}
