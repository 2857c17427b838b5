// The frame timer: BIOS ticks in the high word, the PIT's progress through
// the current tick in the low word; 1,193,182 counts per second.
#include "../host/machine.h"
#include "input.h"

uint32_t Get_Timer() {
    auto& m = host::M();
    uint16_t dx = uint16_t(m.bios_ticks());
    m.outp(0x43, 0x06);
    uint16_t lo = m.inp(0x40);
    uint16_t hi = m.inp(0x40);
    uint16_t count = uint16_t(lo | (hi << 8));
    return (uint32_t(dx) << 16) | uint16_t(0 - count);
}
