// The stand-in memory drivers: LIM EMS (INT 67h), XMS (INT 2Fh / driver
// entry) and the far heap of conventional memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine.h"

namespace host {

class Ems {
public:
    Ems(Machine& m, const Config& cfg);
    ~Ems();
    bool installed() const;
    // The 8 bytes at offset 0Ah of the INT 67h vector's segment.
    void device_name(char out[8]) const;
    // EMS functions; each returns AH (0 = success) and fills out-values.
    uint8_t get_status();                                   // 40h
    uint8_t get_page_frame(uint16_t& seg);                  // 41h
    uint8_t get_unallocated(uint16_t& free_pages, uint16_t& total);  // 42h
    uint8_t allocate(uint16_t pages, uint16_t& handle);     // 43h
    uint8_t map_page(uint8_t phys, uint16_t logical, uint16_t handle);  // 44h
    uint8_t deallocate(uint16_t handle);                    // 45h
    uint8_t* page_frame();                                  // segment:0000
    uint16_t frame_segment() const { return 0xD000; }
private:
    struct Impl;
    Impl* d_;
};

class Xms {
public:
    Xms(Machine& m, const Config& cfg);
    ~Xms();
    bool installed() const;                      // INT 2Fh AX=4300h -> AL=80h
    uint16_t query_free(uint16_t& total_kb);     // 08h: AX = largest block KB
    uint16_t allocate(uint16_t kb, uint16_t& handle);  // 09h: AX=1 ok
    uint16_t free_block(uint16_t handle);              // 0Ah
    // 0Bh: handle 0 means conventional memory given by a host pointer.
    uint16_t move(uint32_t size, uint16_t src_handle, uint8_t* src_ptr, uint32_t src_off,
                  uint16_t dst_handle, uint8_t* dst_ptr, uint32_t dst_off);
private:
    struct Impl;
    Impl* d_;
};

class FarHeap {
public:
    FarHeap(Machine& m, const Config& cfg);
    ~FarHeap();
    unsigned long coreleft() const;              // farcoreleft
    uint8_t* alloc(unsigned long bytes);         // farmalloc; null on failure
    void free(uint8_t* p);                       // farfree
private:
    struct Impl;
    Impl* d_;
};

}  // namespace host
