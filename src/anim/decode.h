// Chunk decoders of the FLI/FLC formats and the routines that carry a run
// across the end of the banked video window. Internal to the movie modules.
#pragma once

#include <cstdint>

#include "../base/records.h"

// A bounded view of one chunk payload. Every byte a decoder reads comes
// through here, so a malformed chunk can never make it read past the chunk
// or past the memory window the chunk is seen through.
struct ChunkReader {
    const uint8_t* p = nullptr;     // next byte
    const uint8_t* wstart = nullptr;  // first byte of the window p lies in
    const uint8_t* wend = nullptr;    // first byte past that window
    uint32_t left = 0;              // payload bytes from p to the chunk's end
    bool sliding = false;           // the window is the movie-memory page window
    bool bad = false;               // the data broke its own counts

    // A reader over a payload that lies whole in one buffer.
    static ChunkReader flat(const uint8_t* p, uint32_t len) {
        ChunkReader r;
        r.p = r.wstart = p;
        r.wend = p + len;
        r.left = len;
        return r;
    }

    // Makes n bytes addressable at p; false (and `bad`) when the chunk ends
    // first.
    bool need(uint32_t n) {
        if (n > left) {
            bad = true;
            return false;
        }
        if (uint32_t(wend - p) < n && !slide_for(n)) return false;
        return true;
    }
    uint8_t u8() {
        if (!need(1)) return 0;
        left--;
        return *p++;
    }
    int8_t s8() { return int8_t(u8()); }
    uint16_t u16() {
        if (!need(2)) return 0;
        uint16_t v = rd16(p);
        p += 2;
        left -= 2;
        return v;
    }
    // Pointer to the next n bytes (n at most 16 KB), or null.
    const uint8_t* take(uint32_t n) {
        if (!need(n)) return nullptr;
        const uint8_t* q = p;
        p += n;
        left -= n;
        return q;
    }
    // End of a movie line: once the source has reached the window's last
    // 16 KB page, slide the window on by three pages.
    void line_end();

private:
    bool slide_for(uint32_t n);
};

// Where the next byte goes in the video window, and how many bytes are left
// from there to the window's end (a true count, 65536 for a whole window).
struct VideoPos {
    uint8_t* dst = nullptr;
    uint32_t left = 0;
};

void PageFill(VideoPos& v, uint32_t n, uint8_t value1);
void PageCopy(VideoPos& v, uint32_t n, const uint8_t* src);
void PageFillWords(VideoPos& v, uint32_t n, uint16_t pattern, int phase);
void PageCopyWords(VideoPos& v, uint32_t n, const uint8_t* src);
void PageSkip(VideoPos& v, uint32_t n);

// Palette decoders: 0, or -1 when the chunk is malformed.
int DecodeFLI_Color(ChunkReader& r, uint8_t* lut);
int DecodeFLC_Color(ChunkReader& r, uint8_t* lut);
int DecodeFLC_Color256(ChunkReader& r, uint8_t* lut);

// FLI picture decoders (320 x 200 at A000h:0000): 0, or -1 when malformed.
int DecodeFLI_Brun(ChunkReader& r);
int DecodeFLI_LC(ChunkReader& r);
int DecodeFLI_Black();
int DecodeFLI_Copy(ChunkReader& r);

// FLC picture decoders. 0 decoded; -1 an SS2 opcode that is not defined
// (the frame goes on); -2 malformed data (the frame is bad).
enum { DECODE_OK = 0, DECODE_UNDEFINED_OP = -1, DECODE_BAD = -2 };
int DecodeFLC_Brun(LoadFLCStrP ctx, ChunkReader& r);
int DecodeFLC_Copy(LoadFLCStrP ctx, ChunkReader& r);
int DecodeFLC_SS2(LoadFLCStrP ctx, ChunkReader& r);
int DecodeFLC_LC(LoadFLCStrP ctx, ChunkReader& r);
int DecodeFLC_Black(LoadFLCStrP ctx);

// Frame loaders' helpers shared with the tests.
void beam_wait(uint16_t first_line);
// Waits until showtime unless it is far ahead; the timer count then.
uint32_t wait_for_showtime();
// Fills the context's placement for a movie of w x h on the current screen.
void place_movie(LoadFLCStr& rec, uint16_t w, uint16_t h);

// The frame loaders.
void LoadFLI(saverec* p);
void LoadFLC(LoadFLCStrP p);
