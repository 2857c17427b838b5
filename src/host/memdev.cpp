// Placeholder memory drivers: no EMS, no XMS, a far heap from malloc.
#include "memdev.h"

#include <cstdlib>

namespace host {

struct Ems::Impl {};
Ems::Ems(Machine&, const Config&) : d_(nullptr) {}
Ems::~Ems() {}
bool Ems::installed() const { return false; }
void Ems::device_name(char out[8]) const { for (int i = 0; i < 8; i++) out[i] = 0; }
uint8_t Ems::get_status() { return 0x80; }
uint8_t Ems::get_page_frame(uint16_t&) { return 0x80; }
uint8_t Ems::get_unallocated(uint16_t&, uint16_t&) { return 0x80; }
uint8_t Ems::allocate(uint16_t, uint16_t&) { return 0x80; }
uint8_t Ems::map_page(uint8_t, uint16_t, uint16_t) { return 0x80; }
uint8_t Ems::deallocate(uint16_t) { return 0x80; }
uint8_t* Ems::page_frame() { return nullptr; }

struct Xms::Impl {};
Xms::Xms(Machine&, const Config&) : d_(nullptr) {}
Xms::~Xms() {}
bool Xms::installed() const { return false; }
uint16_t Xms::query_free(uint16_t& t) { t = 0; return 0; }
uint16_t Xms::allocate(uint16_t, uint16_t&) { return 0; }
uint16_t Xms::free_block(uint16_t) { return 0; }
uint16_t Xms::move(uint32_t, uint16_t, uint8_t*, uint32_t, uint16_t, uint8_t*, uint32_t) { return 0; }

struct FarHeap::Impl { unsigned long left; };
FarHeap::FarHeap(Machine&, const Config& c) : d_(new Impl{(unsigned long)c.dos_memory_kb * 1024}) {}
FarHeap::~FarHeap() { delete d_; }
unsigned long FarHeap::coreleft() const { return d_->left; }
uint8_t* FarHeap::alloc(unsigned long n) { return (uint8_t*)calloc(1, n); }
void FarHeap::free(uint8_t* p) { ::free(p); }

}  // namespace host
