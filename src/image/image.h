// Still pictures: the picture display driver, the TGA, GIF and PCX readers
// and snapshot writers, and the picture memory helpers they share.
#pragma once

#include <cstdint>

#include "../base/base.h"
#include "../base/records.h"

int ShowImage(showImageStr* params);
void EMS_image_to_screen(int handle, int width, int height);

void ReadTGA(showImageStr* params);
void ReadGIF(showImageStr* params);
void ReadPCX(showImageStr* params);

// Picture memory is reached through the page window, which holds at least
// the rest of the current 16 KB page; these move bytes in such pieces, so a
// row of any width is safe.
constexpr uint32_t kPicPage = 16384;
void pic_write(int handle, uint32_t pos, const uint8_t* src, uint32_t n);
void pic_fill(int handle, uint32_t pos, uint8_t v, uint32_t n);
void pic_read(int handle, uint32_t pos, uint8_t* dst, uint32_t n);

// Pages for `bytes` bytes of picture; 0 when the request cannot be met at
// all (more than the 16-bit page count the memory manager takes).
unsigned pic_pages(uint64_t bytes);

// Turns a true-colour picture (3 bytes a pixel, blue first) in picture
// memory into palette indices in place, one byte a pixel, and sets `lut`:
// its own colours when it has at most 256, otherwise a fitted palette.
void tga_quantise(int handle, int width, int height, uint8_t* lut);

// Snapshot writers: the screen into a file through the buffer `buf`; 0, or
// -1 when the file cannot be created. Other failures are fatal.
int SnapTGA(const char* path, vmBytePtr screen, vmBytePtr buf, uint32_t bufsize);
int SnapGIF(const char* path, vmBytePtr screen, vmBytePtr buf, uint32_t bufsize);
int SnapPCX(const char* path, vmBytePtr screen, vmBytePtr buf, uint32_t bufsize);
