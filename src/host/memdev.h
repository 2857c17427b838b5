// The stand-in memory drivers: LIM EMS (INT 67h), XMS (INT 2Fh / driver
// entry) and the far heap of conventional memory.
//
// EMS memory lives in private memory; each 16 KB physical page of the 64 KB
// page frame holds a copy of the logical page it shows, written back when the
// mapping changes, or (while a logical page is mapped into two physical
// pages) is a view of shared memory holding it, so that the page is one
// piece of memory seen twice, as on a real driver. Unmapped physical pages,
// and a page behind the frame, are inaccessible: code that strays outside
// what it mapped faults. The page window, four pages of a handle mapped in a
// row, may instead be seen where the pages lie (`map_window`).
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine.h"

namespace host {

// EMS status codes (AH).
namespace ems_status {
constexpr uint8_t OK = 0x00, SOFTWARE = 0x80, HARDWARE = 0x81, BAD_HANDLE = 0x83,
                  NO_HANDLES = 0x85, TOO_FEW_TOTAL = 0x87, TOO_FEW_FREE = 0x88, ZERO_PAGES = 0x89,
                  BAD_LOGICAL = 0x8A, BAD_PHYSICAL = 0x8B;
}

class Ems {
public:
    static constexpr uint32_t kPage = 16384;
    static constexpr uint16_t kFrameSegment = 0xD000;

    Ems(Machine& m, const Config& cfg);
    ~Ems();
    Ems(const Ems&) = delete;
    Ems& operator=(const Ems&) = delete;
    bool installed() const;
    // The 8 bytes at offset 0Ah of the INT 67h vector's segment.
    void device_name(char out[8]) const;
    // EMS functions; each returns AH (0 = success) and fills out-values.
    uint8_t get_status();                                   // 40h
    uint8_t get_page_frame(uint16_t& seg);                  // 41h
    uint8_t get_unallocated(uint16_t& free_pages, uint16_t& total);  // 42h
    uint8_t allocate(uint16_t pages, uint16_t& handle);     // 43h
    // 44h. Logical page FFFFh unmaps. A logical page the handle does not own
    // fails with 8Ah and leaves the physical page unmapped.
    uint8_t map_page(uint8_t phys, uint16_t logical, uint16_t handle);
    // 44h for each of n (physical, logical) pairs in turn, each status in
    // status[]. The frame shows only the end result: nothing can look at it
    // in between, and a page passing from one physical page to another never
    // has to be shown twice at once.
    void map_pages(int n, const uint8_t* phys, const uint16_t* logical, uint16_t handle, uint8_t* status);
    // 44h for physical pages 0 to 3 and logical pages first to first + 3,
    // each status in status[]; returns where the program sees physical page
    // 0. When the four are valid and side by side in the pool, that is the
    // pool itself, not the frame, and the frame shows nothing until the next
    // mapping through it: the window costs no copy as it moves.
    uint8_t* map_window(uint16_t handle, uint16_t first, uint8_t status[4]);
    uint8_t deallocate(uint16_t handle);                    // 45h
    uint8_t* page_frame();                                  // segment:0000
    uint16_t frame_segment() const { return kFrameSegment; }

    // For tests: the logical page (and its handle) shown in a physical page;
    // false when the physical page is unmapped.
    bool mapping(int phys, uint16_t& handle, uint16_t& logical) const;
    uint16_t pages_of(uint16_t handle) const;

private:
    struct Impl;
    Impl* d_;
};

class Xms {
public:
    Xms(Machine& m, const Config& cfg);
    ~Xms();
    Xms(const Xms&) = delete;
    Xms& operator=(const Xms&) = delete;
    bool installed() const;                      // INT 2Fh AX=4300h -> AL=80h
    uint16_t query_free(uint16_t& total_kb);     // 08h: AX = largest block KB
    uint16_t allocate(uint16_t kb, uint16_t& handle);  // 09h: AX=1 ok
    uint16_t free_block(uint16_t handle);              // 0Ah
    // 0Bh: handle 0 means conventional memory given by a host pointer. The
    // length must be even; offsets and lengths are checked against the blocks.
    uint16_t move(uint32_t size, uint16_t src_handle, uint8_t* src_ptr, uint32_t src_off,
                  uint16_t dst_handle, uint8_t* dst_ptr, uint32_t dst_off);
    uint8_t last_error() const;                  // BL after a failed call
private:
    struct Impl;
    Impl* d_;
};

class FarHeap {
public:
    FarHeap(Machine& m, const Config& cfg);
    ~FarHeap();
    FarHeap(const FarHeap&) = delete;
    FarHeap& operator=(const FarHeap&) = delete;
    unsigned long coreleft() const;              // farcoreleft
    // farmalloc; null on failure. Every block ends right at an inaccessible
    // page, so running off its end faults.
    uint8_t* alloc(unsigned long bytes);
    void free(uint8_t* p);                       // farfree
    // The real-mode segment that holds p (for the program's bookkeeping).
    uint16_t segment_of(const uint8_t* p) const;
private:
    struct Impl;
    Impl* d_;
};

}  // namespace host
