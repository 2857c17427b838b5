// The movie and picture records that memory, the movie players and the
// picture driver hand to one another: the FLI/FLC file, frame and chunk
// records, the FLC decoder context, the frame record, the RUX frame header
// and the picture-reader descriptor.
#pragma once

#include <cstdint>

#include "base.h"

#pragma pack(push, 1)
struct fli_header_str {
    int32_t size;
    uint16_t magic;      // AF11h
    uint16_t frames;
    uint16_t width;
    uint16_t height;
    uint16_t depth;
    uint16_t flags;
    uint16_t speed;      // 1/70 s
    uint8_t fill[110];
};
using fli_header = fli_header_str;

struct flc_header_str {
    int32_t size;
    uint16_t magic;      // AF12h
    uint16_t frames;
    uint16_t width;
    uint16_t height;
    uint16_t depth;
    uint16_t flags;
    int32_t speed;       // ms
    uint8_t reserved1[2];
    uint32_t create_date;
    uint32_t creator;
    uint32_t update_date;
    uint32_t updater;
    uint16_t aspect_x;
    uint16_t aspect_y;
    uint8_t reserved2[38];
    int32_t oframe1;
    int32_t oframe2;
    uint8_t reserved3[40];
};
using flc_header = flc_header_str;

struct fli_frame_str {
    int32_t size;
    uint16_t magic;      // F1FAh
    uint16_t chunks;
    uint8_t fill[8];
};
using fli_frame = fli_frame_str;
using flc_frame_str = fli_frame_str;
using flc_frame = fli_frame_str;

struct fli_chunk_str {
    int32_t size;
    uint16_t type;
};
using fli_chunk = fli_chunk_str;
using flc_chunk_str = fli_chunk_str;
using flc_chunk = fli_chunk_str;
#pragma pack(pop)

static_assert(sizeof(fli_header) == 128);
static_assert(sizeof(flc_header) == 128);
static_assert(sizeof(fli_frame) == 16);
static_assert(sizeof(fli_chunk) == 6);

constexpr uint16_t FLI_MAGIC = 0xAF11, FLC_MAGIC = 0xAF12, FRAME_MAGIC = 0xF1FA,
                   PREFIX_MAGIC = 0xF100;

struct LoadFLCStr {
    int16_t skip_x;
    int16_t movie_height;
    int16_t movie_width;
    vmBytePtr (*next_EMS_page)();
    vmBytePtr (*goto_EMS_address)(uint32_t addr);
    vmBytePtr buf1;
    vmBytePtr buf2;
    uint32_t curpos;
    int16_t movie_y_start;
    int16_t movie_y_end;
    int16_t movie_x_start;
    int16_t movie_x_end;
    int16_t movie_y_offset;
    int16_t delay;
    int16_t result;
    int16_t flag;
};
using LoadFLCStrP = LoadFLCStr*;

struct saverec {
    vmBytePtr buf1;
    vmBytePtr buf2;
    int16_t flag;
    uint32_t curpos;
    uint16_t result;
    uint16_t delay;
    uint32_t length;     // bytes of the frame present at buf1, its header included
};

#pragma pack(push, 1)
struct frameheader_str {
    uint16_t time;   // kinds 0-3: 30 ms stamp; kinds 4-6: ms to the next frame
    uint16_t type;   // bits 0-7 kind, bit 14 direct/timed, bit 15 palette at the end
    uint16_t len;    // data bytes behind the header, palette included
};
using frameheader = frameheader_str;
#pragma pack(pop)
static_assert(sizeof(frameheader) == 6);

struct showImageStr;
using ImageReader = void (*)(showImageStr* params);
struct showImageStr {
    ImageReader read_image;
    char* pbuf;
    char* image_path;
    unsigned image_handle;
    unsigned EMS_handle;
    int width;
    int height;
};

// Little-endian reads from movie data.
inline uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t rd32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
