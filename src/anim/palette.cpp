// Palette, retrace and fades (placeholder).
#include "../player/vimbrel.h"

// zrolut is loaded before each frame while fadein is set; Transition fades to stdlut when optlut
// is 0.
uint8_t stdlut[768], zrolut[768];
uint8_t canOutSB = 0xFF;
// Polls per display period for beam_wait; while it is 0, beam_wait returns right after VWaitEnd.
uint32_t scancnt = 0;
uint8_t optlut = 0, fadein = 0;
void BlastLUT(const uint8_t*, int) {}
void OutSB(uint16_t, const uint8_t*, unsigned) {}
int TestVGA() { return 1; }
void VWait() {}
void VWaitEnd() {}
void SetPalette() {}
void Clear_Screen() {}
void DoFadeIn(const uint8_t*) {}
void DoFadeOut(int) {}
