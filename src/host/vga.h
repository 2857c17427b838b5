// The stand-in VGA with a VESA BIOS: DAC, input status, sequencer, graphics
// controller, CRTC, attribute controller, banked video memory, BIOS modes.
//
// Video memory seen by the program sits behind a 64 KB window with an
// inaccessible guard page on either side, so that code straying out of the
// window faults instead of being silently helped. The window is a view of
// the memory it shows: of the bank the window function chose in VESA modes,
// of the chain-4 memory in mode 13h, of one plane with chain-4 off when the
// map mask writes that plane alone. Its address therefore follows the bank
// and the plane: the program asks for window() again after moving it (or
// writing the map mask), and a window left behind is marked for the
// sanitizer. With chain-4 off and any other map mask it is memory of its
// own, whose writes reach the planes of the mask when the adapter is next
// touched (a register write, or a retrace someone looks at).
#pragma once

#include <cstdint>
#include <vector>

#include "machine.h"

namespace host {

class Vga {
public:
    Vga(Machine& m, const Config& cfg);
    ~Vga();
    Vga(const Vga&) = delete;
    Vga& operator=(const Vga&) = delete;

    // Ports 3C0h-3DAh.
    bool owns_port(uint16_t port) const { return port >= 0x3C0 && port <= 0x3DF; }
    uint8_t inp(uint16_t port);
    void outp(uint16_t port, uint8_t v);
    void outsb(uint16_t port, const uint8_t* data, unsigned count);

    // Retrace timeline (ns of the machine clock).
    int64_t next_retrace_start(int64_t t) const;  // first start strictly after t
    int64_t last_retrace_start(int64_t t) const;  // last start up to t, -1 for none
    bool in_retrace(int64_t t) const;
    // in_retrace(t), and a time after t before which that stays so.
    bool retrace_span(int64_t t, int64_t& until) const;
    // The monitor: at the start of a retrace the CRTC latches the display
    // start address; at its end the display period starts, and the picture
    // of that frame (pixels and palette as they are then) goes to the
    // capture and the window. on_retrace_start returns whether the latched
    // start changed; display_due is the end of the retrace whose frame is
    // still to show, or -1. `fresh` is false when nothing can differ: the
    // program has not run and no start was latched since the last frame.
    bool on_retrace_start(int64_t t);
    int64_t display_due() const;
    void on_display_start(int64_t t, bool fresh);
    // Someone sees each frame shown: the capture or a tool's sink.
    bool observed() const;
    // Both, for one retrace starting at t.
    void on_retrace(int64_t t, bool fresh);

    // BIOS (INT 10h).
    void bios_set_mode(uint16_t ax);     // AH=00h: AL mode
    uint8_t bios_get_mode() const;       // AH=0Fh
    uint8_t& equipment_byte() { return equip_; }
    // VBE: return AX (004Fh on success).
    uint16_t vbe_info(uint8_t* rec256);                     // 4F00h
    uint16_t vbe_mode_info(uint16_t mode, uint8_t* rec256);  // 4F01h
    uint16_t vbe_set_mode(uint16_t mode);                    // 4F02h
    // The mode's direct window function (BH=0, BL=window, DX=position).
    void vbe_window(uint8_t bl, uint16_t dx);
    // Far pointers the video BIOS hands out (segment C000h): the mode list of
    // 4F00h. Null for anything else.
    const uint8_t* bios_far(uint32_t segoff) const;

    // The CPU's view of video memory at A000h:0000 (64 KB window).
    uint8_t* window();
    void flush_capture();  // at exit: write a pending capture frame

    // ---- state for tests and the front end ---------------------------------
    int refresh_hz() const;
    bool text_mode() const;
    uint16_t vbe_mode() const;             // 0 outside VESA modes
    uint32_t window_offset() const;        // linear address shown at A000h:0000
    const uint8_t* dac() const;            // 768 six-bit levels
    const uint8_t* vram() const;           // banked memory, linear
    const uint8_t* plane(int p);           // VGA planes (window flushed first)
    uint16_t crtc_start() const;           // registers 0Ch/0Dh
    uint16_t shown_start() const;          // latched at the last retrace start
    // The picture a monitor shows now; false in text mode. `mode` is
    // spelled as the capture writes it (see capture.h).
    bool current_picture(std::vector<uint8_t>& pixels, int& w, int& h, uint16_t& mode,
                         uint8_t dac_out[768]);

private:
    void init();
    void release();
    struct Impl;
    Impl* d_;
    Machine& m_;
    uint8_t equip_ = 0x20;
};

}  // namespace host
