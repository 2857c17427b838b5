// The stand-in VGA with a VESA BIOS: DAC, input status, sequencer, graphics
// controller, CRTC, attribute controller, banked video memory, BIOS modes.
#pragma once

#include <cstdint>
#include <vector>

#include "machine.h"

namespace host {

class Vga {
public:
    Vga(Machine& m, const Config& cfg);
    ~Vga();

    // Ports 3C0h-3DAh.
    bool owns_port(uint16_t port) const { return port >= 0x3C0 && port <= 0x3DF; }
    uint8_t inp(uint16_t port);
    void outp(uint16_t port, uint8_t v);
    void outsb(uint16_t port, const uint8_t* data, unsigned count);

    // Retrace timeline (ns of the machine clock).
    int64_t next_retrace_start(int64_t t) const;  // first start strictly after t
    bool in_retrace(int64_t t) const;
    // At the start of each retrace: capture and window. `fresh` is false when
    // the program has not run since the previous retrace (nothing can differ).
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

    // The CPU's view of video memory at A000h:0000 (64 KB window).
    uint8_t* window();
    void flush_capture();  // at exit: write a pending capture frame

private:
    struct Impl;
    Impl* d_;
    Machine& m_;
    uint8_t equip_ = 0x20;
};

}  // namespace host
