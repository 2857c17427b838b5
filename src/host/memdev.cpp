// The XMS driver and the far heap of conventional memory.
#include "memdev.h"

#include "poison.h"
#include "spares.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace host {

namespace {

// The page size is asked of the system once and kept; block sizes and guard pages are measured in
// it.
size_t host_page() {
    static const size_t p = size_t(sysconf(_SC_PAGESIZE));
    return p;
}

// Rounds n up to a multiple of `to`: round_up(5000, 4096) is 8192, and 0 stays 0.
size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

}  // namespace

// ---- XMS ----------------------------------------------------------------------

namespace {
constexpr uint8_t XMS_OUT_OF_MEMORY = 0xA0, XMS_NO_HANDLES = 0xA1, XMS_BAD_HANDLE = 0xA2,
                  XMS_BAD_SRC_HANDLE = 0xA3, XMS_BAD_SRC_OFFSET = 0xA4, XMS_BAD_DST_HANDLE = 0xA5,
                  XMS_BAD_DST_OFFSET = 0xA6, XMS_BAD_LENGTH = 0xA7, XMS_NOT_INSTALLED = 0x80;
// Slot 0 is kept for conventional memory, so at most 31 blocks can be allocated at once.
constexpr int kXmsHandles = 32;
}  // namespace

struct Xms::Impl {
    bool installed = false;
    uint32_t free_kb = 0;
    uint8_t error = 0;
    struct Block {
        bool used = false;
        uint32_t kb = 0;
        uint8_t* mem = nullptr;
        size_t map_len = 0;
    };
    std::vector<Block> blocks;   // index = handle; 0 is conventional memory

    // Null for handle 0, a handle past the table or a free slot, so free_block and move turn each
    // of these away as a bad handle.
    Block* block(uint16_t h) {
        if (h == 0 || h >= blocks.size() || !blocks[h].used) return nullptr;
        return &blocks[h];
    }
};

// With xms_kb of 0 or less the driver stays uninstalled with an empty table. The size is capped at
// FFFFh KB because the sizes are reported in 16 bits: 100000 KB becomes 65535.
Xms::Xms(Machine&, const Config& cfg) : d_(new Impl) {
    if (cfg.xms_kb <= 0) return;
    d_->installed = true;
    d_->free_kb = uint32_t(cfg.xms_kb > 0xFFFF ? 0xFFFF : cfg.xms_kb);
    d_->blocks.resize(kXmsHandles);
}

Xms::~Xms() {
    for (auto& b : d_->blocks)
        if (b.mem) munmap(b.mem, b.map_len);
    delete d_;
}

bool Xms::installed() const { return d_->installed; }

uint16_t Xms::query_free(uint16_t& total_kb) {
    if (!d_->installed) {
        d_->error = XMS_NOT_INSTALLED;
        total_kb = 0;
        return 0;
    }
    total_kb = uint16_t(d_->free_kb);
    // Each block is a mapping of its own, so free memory never fragments.
    return uint16_t(d_->free_kb);   // no fragmentation: the largest block is all of it
}

// Takes the lowest free handle. A zero-KB block takes a handle but maps nothing. With 4 KB pages,
// 3 KB maps 4096 bytes. MAP_NORESERVE means untouched pages cost nothing.
uint16_t Xms::allocate(uint16_t kb, uint16_t& handle) {
    if (!d_->installed) {
        d_->error = XMS_NOT_INSTALLED;
        return 0;
    }
    if (kb > d_->free_kb) {
        d_->error = XMS_OUT_OF_MEMORY;
        return 0;
    }
    for (uint16_t h = 1; h < d_->blocks.size(); h++) {
        auto& b = d_->blocks[h];
        if (b.used) continue;
        b = {};
        b.used = true;
        b.kb = kb;
        if (kb) {
            b.map_len = round_up(size_t(kb) * 1024, host_page());
            void* p = mmap(nullptr, b.map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                           -1, 0);
            if (p == MAP_FAILED) {
                // The slot is reset so that it stays free after a failed mapping.
                b = {};
                d_->error = XMS_OUT_OF_MEMORY;
                return 0;
            }
            b.mem = static_cast<uint8_t*>(p);
        }
        d_->free_kb -= kb;
        handle = h;
        return 1;
    }
    d_->error = XMS_NO_HANDLES;
    return 0;
}

// On an uninstalled driver the table is empty, so this fails with a bad handle rather than
// not-installed.
uint16_t Xms::free_block(uint16_t handle) {
    auto* b = d_->block(handle);
    if (!b) {
        d_->error = XMS_BAD_HANDLE;
        return 0;
    }
    if (b->mem) munmap(b->mem, b->map_len);
    d_->free_kb += b->kb;
    *b = {};
    return 1;
}

// The checks run in a fixed order: installed, even length, conventional pointers, then each handle
// and its bounds. The sums are taken in 64 bits so that an offset plus a size cannot wrap. For a 1
// KB block, offset 1000 with size 24 is accepted, but size 26 fails with a bad length.
uint16_t Xms::move(uint32_t size, uint16_t src_handle, uint8_t* src_ptr, uint32_t src_off,
                   uint16_t dst_handle, uint8_t* dst_ptr, uint32_t dst_off) {
    if (!d_->installed) {
        d_->error = XMS_NOT_INSTALLED;
        return 0;
    }
    if (size & 1) {
        d_->error = XMS_BAD_LENGTH;
        return 0;
    }
    const uint8_t* from = src_ptr;
    uint8_t* to = dst_ptr;
    // Handle 0 addresses conventional memory; there has to be some.
    if (!src_handle && !src_ptr) {
        d_->error = XMS_BAD_SRC_OFFSET;
        return 0;
    }
    if (!dst_handle && !dst_ptr) {
        d_->error = XMS_BAD_DST_OFFSET;
        return 0;
    }
    if (src_handle) {
        auto* b = d_->block(src_handle);
        if (!b) {
            d_->error = XMS_BAD_SRC_HANDLE;
            return 0;
        }
        uint64_t len = uint64_t(b->kb) * 1024;
        if (src_off > len) {
            d_->error = XMS_BAD_SRC_OFFSET;
            return 0;
        }
        if (uint64_t(src_off) + size > len) {
            d_->error = XMS_BAD_LENGTH;
            return 0;
        }
        from = b->mem + src_off;
    }
    if (dst_handle) {
        auto* b = d_->block(dst_handle);
        if (!b) {
            d_->error = XMS_BAD_DST_HANDLE;
            return 0;
        }
        uint64_t len = uint64_t(b->kb) * 1024;
        if (dst_off > len) {
            d_->error = XMS_BAD_DST_OFFSET;
            return 0;
        }
        if (uint64_t(dst_off) + size > len) {
            d_->error = XMS_BAD_LENGTH;
            return 0;
        }
        to = b->mem + dst_off;
    }
    // The copy is skipped for size 0, where a zero-KB block's mem is null. memmove is used because
    // source and destination may lie in the same block.
    if (size) memmove(to, from, size);
    return 1;
}

uint8_t Xms::last_error() const { return d_->error; }

// ---- far heap -------------------------------------------------------------------

namespace {
// Where the heap starts in the modelled 640 KB of conventional memory.
constexpr uint32_t kHeapBaseLinear = 0x10000;
}  // namespace

namespace {
// A freed block's mapping (guard page included), its read-write part zeroed.
struct SpareBlock {
    uint8_t* base;
    size_t map_len;
};
// Never destroyed: a machine may end after static destructors ran.
SparePool<SpareBlock>& spare_blocks() {
    // Up to 64 freed mappings are shared by all machines; the pool's mutex guards take and keep.
    static auto* p = new SparePool<SpareBlock>(64);
    return *p;
}
// Blocks up to this size are kept; a bigger one is rare and costs memory.
constexpr size_t kMaxSpareBlock = 1 << 20;

// Unmarks the slack before the user's bytes and zeroes only the read-write pages; the guard stays
// inaccessible. keep can still refuse after wanted said yes, and the block is then unmapped.
void release_block(uint8_t* base, size_t map_len, const uint8_t* user) {
    unpoison(base, size_t(user - base));
    if (map_len <= kMaxSpareBlock && spare_blocks().wanted()) {
        memset(base, 0, map_len - host_page());
        if (spare_blocks().keep({base, map_len})) return;
    }
    // The process ends with the last machine, and its memory with it.
    if (!last_machine()) munmap(base, map_len);
}
}  // namespace

// `left` counts bytes as the program asked for them. `next_linear` only grows, so freed addresses
// are never handed out again. Blocks are keyed by user pointer for free and segment_of.
struct FarHeap::Impl {
    unsigned long left = 0;
    uint32_t next_linear = kHeapBaseLinear;
    struct Block {
        uint8_t* base;
        size_t map_len;
        unsigned long size;
        uint32_t linear;
    };
    std::map<const uint8_t*, Block> blocks;   // by user pointer
};

FarHeap::FarHeap(Machine&, const Config& cfg) : d_(new Impl) {
    d_->left = cfg.dos_memory_kb > 0 ? (unsigned long)cfg.dos_memory_kb * 1024 : 0;
}

FarHeap::~FarHeap() {
    for (auto& [p, b] : d_->blocks) release_block(b.base, b.map_len, p);
    delete d_;
}

unsigned long FarHeap::coreleft() const { return d_->left; }

// With 4 KB pages, 5000 bytes map 8192 read-write bytes plus one guard page. The user pointer is
// base+3192, so the last byte sits just before the guard. A spare block is reused only when its
// length matches exactly.
uint8_t* FarHeap::alloc(unsigned long n) {
    if (n == 0 || n > d_->left) return nullptr;
    size_t rw = round_up(n, host_page());
    size_t len = rw + host_page();
    SpareBlock spare;
    uint8_t* base;
    if (spare_blocks().take([&](const SpareBlock& b) { return b.map_len == len; }, spare)) {
        base = spare.base;
    } else {
        void* p = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        base = static_cast<uint8_t*>(p);
        if (mprotect(base, rw, PROT_READ | PROT_WRITE) != 0) {
            munmap(base, len);
            return nullptr;
        }
    }
    uint8_t* user = base + rw - n;   // the block ends where the guard begins
    poison(base, rw - n);            // and the slack before it is no one's
    d_->blocks[user] = {base, len, n, d_->next_linear};
    // Linear addresses advance in 16-byte paragraphs: 5000 bytes take 5008.
    d_->next_linear += uint32_t(round_up(n, 16));
    d_->left -= n;
    return user;
}

// A pointer that is not a live block, including null or one already freed, is ignored.
void FarHeap::free(uint8_t* p) {
    auto it = d_->blocks.find(p);
    if (it == d_->blocks.end()) return;
    d_->left += it->second.size;
    release_block(it->second.base, it->second.map_len, p);
    d_->blocks.erase(it);
}

// Finds the block with the greatest user pointer not above p. One byte past the end still counts.
// For linear 10000h and offset 5000, the segment is 1138h; a pointer before every block gives 0.
uint16_t FarHeap::segment_of(const uint8_t* p) const {
    auto it = d_->blocks.upper_bound(p);
    if (it == d_->blocks.begin()) return 0;
    --it;
    const auto& b = it->second;
    uint64_t off = uint64_t(p - it->first);
    if (off > b.size) return 0;
    return uint16_t((b.linear + off) >> 4);
}

}  // namespace host
