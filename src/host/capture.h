// Frame capture (--capture DIR): every picture the screen showed, as
// DIR/NNNNNN.png (8-bit indexed, the DAC palette widened to 8 bits as
// (v << 2) | (v >> 4)) and one line per picture in DIR/frames.tsv:
//
//   frame<TAB>time_ms<TAB>width<TAB>height<TAB>mode<TAB>file      (header)
//   1<TAB>14.285<TAB>320<TAB>200<TAB>13<TAB>000001.png
//
// frame counts from 1; time_ms is the clock time at which the display of
// the frame that first showed the picture starts (the end of its retrace),
// in milliseconds with three decimals
// (truncated to the microsecond); mode is upper-case hex without prefix, as
// the program numbers its modes: 13 for mode 13h, 99 for mode 13h with
// chain-4 off (the planar two-page layout), 4000h plus the VBE number for
// a VESA mode (4101 for VBE mode 101h).
//
// The PNGs are compressed and written on threads of their own while the
// program runs on, files and lines in the order shown: a picture reaches
// the disk shortly after it was shown, and every one has by the end of
// flush().
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace host {

// 6-bit DAC levels to 8-bit PNG levels.
void dac_to_rgb(const uint8_t* dac768, uint8_t* rgb768);

// The PNG the capture writes for a picture: 8-bit indexed, a 256-entry
// palette, no filter, one IDAT chunk (see deflate.h).
std::vector<uint8_t> indexed_png(const uint8_t* pixels, int width, int height, const uint8_t* rgb768);

// Writes indexed_png to `path`; false on failure (errno says why).
bool write_indexed_png(const std::string& path, const uint8_t* pixels, int width, int height,
                       const uint8_t* rgb768);

// Exit status of a run whose capture could not be written (a full disk).
constexpr int kCaptureFailed = 74;

class Capture {
public:
    // Creates DIR when needed and starts frames.tsv; throws std::runtime_error,
    // also when DIR already holds a capture (frames.tsv or NNNNNN.png).
    // workers: compressing threads (-1: as the machine's cores allow; 0:
    // every picture compressed and written within write()).
    explicit Capture(const std::string& dir, int workers = -1);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // A picture or frames.tsv that cannot be written ends the run: a
    // message naming the file, then ProgramExit{kCaptureFailed}, from this
    // or a later write() or flush(). Nothing more is written after that.
    void write(int64_t time_ns, int width, int height, uint16_t mode, const uint8_t* pixels,
               const uint8_t* dac768);
    // The same for pixels that stay unchanged while held: no copy.
    void write(int64_t time_ns, int width, int height, uint16_t mode,
               std::shared_ptr<const std::vector<uint8_t>> pixels, const uint8_t* dac768);
    // Writes every picture still being compressed.
    void flush();
    int frames() const { return count_; }

private:
    struct Impl;
    [[noreturn]] void fail(const std::string& file);
    void check();  // fails when a picture could not be written
    void write(int64_t time_ns, int width, int height, uint16_t mode, const uint8_t* pixels,
               std::shared_ptr<const std::vector<uint8_t>> held, const uint8_t* dac768);
    std::string dir_;
    bool failed_ = false;
    FILE* tsv_ = nullptr;
    int count_ = 0;
    std::unique_ptr<Impl> d_;
};

}  // namespace host
