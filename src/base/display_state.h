// The display state the modes set and the banks, movies and pictures read.
// Owned (defined and set) by the display's mode setting.
#pragma once

#include <cstdint>

extern uint16_t videoMode;           // the mode for the next picture or FLC movie
extern uint16_t mode_640x480x8;
extern int curMode;                  // -1: none set yet
extern uint16_t driver_xres, driver_yres;
extern uint16_t pagewidth;
extern uint32_t pagesize;
extern uint8_t pageshift;
extern uint16_t pagemask;
extern uint16_t write_seg;
extern int write_win, read_win;
extern bool WinFunc;                 // the mode has a window function
extern int last_page;                // -1 forces the window to be reprogrammed
extern uint16_t video_bytes_left;
