// Memory and file access: far file I/O and block moves, expanded, extended
// and conventional memory behind the page window, and movie preloading.
#pragma once

#include <cstdint>

#include "../base/base.h"

// ---- far file I/O and block moves -----------------------------------------
unsigned farread(int handle, vmPtr data, unsigned count);
unsigned farwrite(int handle, vmPtr data, unsigned count);
long farseek(int handle, long offset, int fromwhere);
int faropen(const char* name, int access);
int farclose(int fd);
void MovSB(const void* from, void* to, int count);
void StoSB(void* to, int count, unsigned char value1);
void MovSW(const void* from, void* to, int count);
void StoSW(void* to, int count, unsigned value1);
extern int dos_errno;                // the DOS error of the last failed call

// ---- expanded, extended and conventional memory ------------------------------
extern int dos_memory_flag;
extern uint32_t dos_memory_avail;
extern vmBytePtr dos_memory;
extern vmBytePtr tbuf, tbuf1;
extern uint16_t EMS_segment;
extern unsigned EMS_handle;
extern unsigned current_page;
extern uint32_t frame_offset;
extern int XMS_Driver_Present;
extern unsigned XMS_Size;
extern unsigned XMS_Handle;
extern unsigned* image_EMS_handle;   // the picture's block while one is held
int Init_Memory();
int Malloc_EMS(unsigned pages);
int Malloc_all_EMS(int* pages_gotten);
void Free_EMS(int handle);
void Free_XMS(int handle);
vmBytePtr EMS_Pointer(int handle, uint32_t pos);
vmBytePtr initial_EMS_pages();
vmBytePtr advance_EMS_pages(int pages);
vmBytePtr next_EMS_page();
vmBytePtr goto_EMS_address(uint32_t addr);
vmBytePtr ems_window_start();        // the page window's first byte now
void Transfer_to_XMS(vmBytePtr dos_addr, uint32_t XMS_addr, uint32_t size);
void Transfer_from_XMS(uint32_t XMS_addr, vmBytePtr dos_addr, uint32_t size);
void reset_memory_state();

// ---- movie preloading ---------------------------------------------------------
extern int single_frame;
extern int use_XMS_flag;
extern uint32_t FLC_header_size;
extern uint32_t XMS_Play_Offset;
int load_EMS_pages(int movie_file);
int load_XMS_pages(int movie_file);
int load_movie_frame(int movie_file);
