// Banked video memory (placeholder).
#include "vimbrel.h"

int last_page = 0;
uint16_t video_bytes_left = 0;
// Only records the page; the page and window calls below give null.
void SelectPage(int w) { last_page = w; }
vmBytePtr SetPage(uint32_t, uint32_t*) { return nullptr; }
vmBytePtr MovieSetPage(LoadFLCStr*, int) { return nullptr; }
void ScrFill(ScrFillStr*) {}
vmBytePtr video_window() { return nullptr; }
