// Expanded, extended and conventional memory: the choice of memory mode, the
// work buffers, movie and picture memory, the 64 KB page window over it and
// the copies to and from the extended-memory block.
#include <cstring>

#include "../base/base.h"
#include "../host/machine.h"
#include "../host/memdev.h"
#include "memory.h"
#include "memory_internal.h"

int dos_memory_flag = 0;
uint32_t dos_memory_avail = 0;
vmBytePtr dos_memory = nullptr, tbuf = nullptr, tbuf1 = nullptr;
uint16_t EMS_segment = 0;
unsigned EMS_handle = 0, current_page = 0;
uint32_t frame_offset = 0;
int XMS_Driver_Present = 0;
unsigned XMS_Size = 0, XMS_Handle = 0;
unsigned* image_EMS_handle = nullptr;

// The XMS driver's move request.
#pragma pack(push, 1)
struct XMS_Structure {
    uint32_t move_size;
    uint16_t source_handle;
    uint32_t source_offset;
    uint16_t dest_handle;
    uint32_t dest_offset;
};
#pragma pack(pop)
static_assert(sizeof(XMS_Structure) == 16);

static XMS_Structure EMM;
static vmBytePtr ems_frame = nullptr;   // EMS_segment:0000 in expanded-memory mode
static vmBytePtr window_base = nullptr; // where the page window's first page is seen

void reset_memory_state() {
    dos_memory_flag = 0;
    dos_memory_avail = 0;
    dos_memory = tbuf = tbuf1 = nullptr;
    EMS_segment = 0;
    EMS_handle = 0;
    current_page = 0;
    frame_offset = 0;
    XMS_Driver_Present = 0;
    XMS_Size = XMS_Handle = 0;
    EMM = {};
    ems_frame = window_base = nullptr;
    reset_preload_state();
}

// Next paragraph boundary at or after p.
static vmBytePtr paragraph(vmBytePtr p) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return p + ((16 - (a & 15)) & 15);
}

int Init_Memory() {
    auto& m = host::M();
    auto& heap = m.heap();

    // What stays for the program's own heap and stack. A heap smaller than
    // that leaves nothing (rather than wrapping round to 4 GB).
    unsigned long left = heap.coreleft();
    dos_memory_avail = left > 20000 ? uint32_t(left - 20000) : 0;

    char name[8];
    m.ems().device_name(name);
    if (memcmp(name, "EMMXXXX0", 8) == 0 && m.ems().get_status() == 0) {
        uint16_t seg = 0, free_pages = 0, total = 0;
        if (m.ems().get_page_frame(seg) != 0) return 3;
        EMS_segment = seg;
        if (m.ems().get_unallocated(free_pages, total) != 0) return 3;
        if (uint32_t(free_pages) * kEmsPage >= dos_memory_avail) {
            ems_frame = window_base = m.ems().page_frame();
            vmBytePtr a = heap.alloc(65552);
            if (!a) return 1;
            vmBytePtr b = heap.alloc(65552);
            if (!b) return 1;
            tbuf = paragraph(a);
            tbuf1 = paragraph(b);
            return 0;
        }
    }

    // Conventional-memory mode: the largest block the heap gives.
    vmBytePtr block = nullptr;
    while (dos_memory_avail > 0 && !(block = heap.alloc(dos_memory_avail)))
        dos_memory_avail = dos_memory_avail > 16 ? dos_memory_avail - 16 : 0;
    if (!block || dos_memory_avail < 150000) return 1;
    dos_memory = paragraph(block);
    dos_memory_avail -= 16;
    tbuf = dos_memory;
    tbuf1 = dos_memory = tbuf + 65536;
    dos_memory_avail -= 65536;
    dos_memory_flag = 1;
    EMS_segment = heap.segment_of(dos_memory);

    auto& xms = m.xms();
    if (!xms.installed()) return 0;
    XMS_Driver_Present = 1;
    uint16_t total_kb = 0, handle = 0;
    XMS_Size = xms.query_free(total_kb);
    if (xms.allocate(uint16_t(XMS_Size), handle) != 1) XMS_Driver_Present = 0;
    XMS_Handle = handle;
    return 0;
}

int Malloc_EMS(unsigned pages) {
    if (dos_memory_flag) return uint64_t(pages) * kEmsPage <= dos_memory_avail ? 1 : 0;
    // BX holds 16 bits: a larger request cannot be met (and must not wrap).
    if (pages > 0xFFFF) return 0;
    uint16_t handle = 0;
    if (host::M().ems().allocate(uint16_t(pages), handle) != 0) return 0;
    return handle;
}

int Malloc_all_EMS(int* pages_gotten) {
    if (dos_memory_flag) {
        *pages_gotten = int((dos_memory_avail + kEmsPage - 1) / kEmsPage);
        return 1;
    }
    auto& ems = host::M().ems();
    uint16_t free_pages = 0, total = 0, handle = 0;
    ems.get_unallocated(free_pages, total);
    *pages_gotten = free_pages;
    if (ems.allocate(free_pages, handle) != 0) return 0;
    return handle;
}

void Free_EMS(int handle) {
    if (dos_memory_flag || handle == 0) return;
    host::M().ems().deallocate(uint16_t(handle));
    EMS_handle = 0;
}

void Free_XMS(int handle) { host::M().xms().free_block(uint16_t(handle)); }

// Shows logical pages page to page + 3 in the window; returns its start,
// which the driver may place on the pages themselves rather than the frame.
static vmBytePtr show_window(unsigned page) {
    if (dos_memory_flag) return dos_memory + uint32_t(page) * kEmsPage;
    // Function 44h for physical pages 0 to 3, in one go.
    uint8_t status[4];
    window_base = host::M().ems().map_window(uint16_t(EMS_handle), uint16_t(page), status);
    return window_base;
}

vmBytePtr EMS_Pointer(int handle, uint32_t pos) {
    if (dos_memory_flag) return dos_memory + pos;
    auto& ems = host::M().ems();
    uint16_t page = uint16_t(pos / kEmsPage);
    uint32_t offset = pos % kEmsPage;
    ems.map_page(0, page, uint16_t(handle));
    if (kEmsPage - offset < 1024) ems.map_page(1, uint16_t(page + 1), uint16_t(handle));
    window_base = ems_frame;
    return ems_frame + offset;
}

vmBytePtr initial_EMS_pages() {
    current_page = 0;
    return show_window(0);
}

vmBytePtr advance_EMS_pages(int pages) {
    current_page = uint16_t(current_page + pages);
    return show_window(current_page);
}

vmBytePtr next_EMS_page() { return advance_EMS_pages(3); }

vmBytePtr goto_EMS_address(uint32_t addr) {
    addr -= frame_offset;
    current_page = uint16_t(addr / kEmsPage);
    return show_window(current_page) + addr % kEmsPage;
}

vmBytePtr ems_window_start() {
    if (dos_memory_flag) return dos_memory + uint32_t(current_page) * kEmsPage;
    return window_base;
}

// ---- extended memory ---------------------------------------------------------

static void xms_move(vmBytePtr dos_addr) {
    auto& xms = host::M().xms();
    xms.move(EMM.move_size, EMM.source_handle, EMM.source_handle ? nullptr : dos_addr, EMM.source_offset,
             EMM.dest_handle, EMM.dest_handle ? nullptr : dos_addr, EMM.dest_offset);
}

static uint32_t real_mode_address(vmBytePtr p) {
    uint16_t seg = host::M().heap().segment_of(p);
    return uint32_t(seg) << 16;
}

// The driver moves even lengths only. An odd length moves its last byte
// through a word-sized bounce buffer: the word of the block that holds it is
// read, patched and written back, so no byte outside the request changes.
static uint8_t bounce[2];

static uint32_t tail_word(uint32_t at) {
    uint64_t block = uint64_t(XMS_Size) * 1024;
    return (uint64_t(at) + 2 <= block || at == 0) ? at : at - 1;
}

static void word_from_xms(uint32_t at) {
    EMM = {2, uint16_t(XMS_Handle), at, 0, real_mode_address(bounce)};
    xms_move(bounce);
}

static void word_to_xms(uint32_t at) {
    EMM = {2, 0, real_mode_address(bounce), uint16_t(XMS_Handle), at};
    xms_move(bounce);
}

void Transfer_to_XMS(vmBytePtr dos_addr, uint32_t XMS_addr, uint32_t size) {
    uint32_t even = size & ~1u;
    if (even) {
        EMM = {even, 0, real_mode_address(dos_addr), uint16_t(XMS_Handle), XMS_addr};
        xms_move(dos_addr);
    }
    if (size & 1) {
        uint32_t last = XMS_addr + even;
        uint32_t w = tail_word(last);
        word_from_xms(w);
        bounce[last - w] = dos_addr[even];
        word_to_xms(w);
    }
}

void Transfer_from_XMS(uint32_t XMS_addr, vmBytePtr dos_addr, uint32_t size) {
    uint32_t even = size & ~1u;
    if (even) {
        EMM = {even, uint16_t(XMS_Handle), XMS_addr, 0, real_mode_address(dos_addr)};
        xms_move(dos_addr);
    }
    if (size & 1) {
        uint32_t last = XMS_addr + even;
        uint32_t w = tail_word(last);
        bounce[0] = bounce[1] = 0;
        word_from_xms(w);
        dos_addr[even] = bounce[last - w];
    }
}
