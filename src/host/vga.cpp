// Placeholder adapter: mode 13h memory only, retrace at 70 Hz.
#include "vga.h"

#include <cstring>

namespace host {

struct Vga::Impl {
    uint8_t mem[65536 * 4];
    uint8_t dac[768];
    int dac_w = 0, dac_r = 0;
    uint8_t mode = 3;
};

Vga::Vga(Machine& m, const Config&) : d_(new Impl()), m_(m) {}
Vga::~Vga() { delete d_; }

static constexpr int64_t kPeriod = 1000000000 / 70;

int64_t Vga::next_retrace_start(int64_t t) const { return (t < 0 ? 0 : (t / kPeriod + 1) * kPeriod); }
bool Vga::in_retrace(int64_t t) const { return t % kPeriod < kPeriod / 20; }
void Vga::on_retrace(int64_t, bool) {}

uint8_t Vga::inp(uint16_t port) {
    if (port == 0x3DA) return in_retrace(m_.now()) ? 0x08 : 0x00;
    if (port == 0x3C9) { uint8_t v = d_->dac[d_->dac_r % 768]; d_->dac_r = (d_->dac_r + 1) % 768; return v; }
    return 0xFF;
}
void Vga::outp(uint16_t port, uint8_t v) {
    if (port == 0x3C8) d_->dac_w = v * 3;
    else if (port == 0x3C7) d_->dac_r = v * 3;
    else if (port == 0x3C9) { d_->dac[d_->dac_w % 768] = v & 63; d_->dac_w = (d_->dac_w + 1) % 768; }
}
void Vga::outsb(uint16_t port, const uint8_t* data, unsigned count) {
    for (unsigned i = 0; i < count; i++) outp(port, data[i]);
}
void Vga::bios_set_mode(uint16_t ax) { d_->mode = uint8_t(ax); m_.reschedule(); }
uint8_t Vga::bios_get_mode() const { return d_->mode; }
uint16_t Vga::vbe_info(uint8_t*) { return 0x014F; }
uint16_t Vga::vbe_mode_info(uint16_t, uint8_t*) { return 0x014F; }
uint16_t Vga::vbe_set_mode(uint16_t) { return 0x014F; }
void Vga::vbe_window(uint8_t, uint16_t) {}
uint8_t* Vga::window() { return d_->mem; }
void Vga::flush_capture() {}

}  // namespace host
