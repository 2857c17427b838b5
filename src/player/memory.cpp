// Expanded, extended and conventional memory (placeholder).
#include "vimbrel.h"

int dos_memory_flag = 0;
uint32_t dos_memory_avail = 0;
vmBytePtr dos_memory = nullptr, tbuf = nullptr, tbuf1 = nullptr;
uint16_t EMS_segment = 0;
unsigned EMS_handle = 0, current_page = 0;
uint32_t frame_offset = 0;
int XMS_Driver_Present = 0;
unsigned XMS_Size = 0, XMS_Handle = 0;
// Every call answers 0 or null without allocating; Malloc_all_EMS leaves *pages_gotten as it was.
int Init_Memory() { return 0; }
int Malloc_EMS(unsigned) { return 0; }
int Malloc_all_EMS(int*) { return 0; }
// The only call here with an effect: it clears EMS_handle.
void Free_EMS(int) { EMS_handle = 0; }
void Free_XMS(int) {}
vmBytePtr EMS_Pointer(int, uint32_t) { return nullptr; }
// Each page-window call gives null, whatever page or address it is asked for.
vmBytePtr initial_EMS_pages() { return nullptr; }
vmBytePtr advance_EMS_pages(int) { return nullptr; }
vmBytePtr next_EMS_page() { return nullptr; }
vmBytePtr goto_EMS_address(uint32_t) { return nullptr; }
vmBytePtr ems_window_start() { return nullptr; }
void Transfer_to_XMS(vmBytePtr, uint32_t, uint32_t) {}
void Transfer_from_XMS(uint32_t, vmBytePtr, uint32_t) {}
void reset_memory_state() {}
