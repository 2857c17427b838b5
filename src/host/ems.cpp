// The LIM expanded-memory manager: a pool of 16 KB pages shown through a
// 64 KB page frame of four physical pages.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "memdev.h"
#include "poison.h"
#include "spares.h"

namespace host {

namespace {

constexpr int kHandles = 255;   // handle 0 belongs to the system
constexpr size_t kGuard = 4096;
constexpr size_t kPopulateMost = 1024;   // pages: 16 MB
constexpr size_t kKeepMost = 256;        // pages: 4 MB kept resident when freed
constexpr size_t kHuge = size_t(2) << 20;  // a transparent huge page

[[noreturn]] void fatal(const char* what) {
    if (errno == ENOMEM) throw std::bad_alloc();  // the runner says so and ends the run
    perror(what);
    abort();
}

// A driver's frame region (all inaccessible), kept for the next driver.
struct SpareDriver {
    uint8_t* region;
};
// Never destroyed: a machine may end after static destructors ran.
SparePool<SpareDriver>& spare_drivers() {
    static auto* p = new SparePool<SpareDriver>(4);
    return *p;
}

}  // namespace

// The pool is private memory of our own (`park`), its huge pages advised to
// come whole where a handle takes much of them: a movie's handle of a few MB
// is then a handful of faults at start and one unmap at the end, where 4 KB
// pages of shared memory cost several ms each way. A small handle (a short
// movie, a picture) stays in 4 KB pages: a huge page would zero 2 MB for it.
// The program sees the pool only through the frame.
// Remapping the frame's pages is a kernel round trip of some 20 us (unmap,
// TLB flush, populate), far more than copying 16 KB, and a movie moves its
// window a page at a time, so the frame is private memory holding copies: a
// physical page whose logical page changes is first written back, if its
// bytes differ from the logical page (a byte compare: only a write through
// the frame makes them differ, and the host cannot see writes otherwise),
// then filled from the new one; a page that only moves to another physical
// page is moved as it is. A logical page shown in two physical pages must be
// one memory, which copies are not:
// while any page is shown twice, the frame is shared mappings of `scratch`,
// four pages of shared memory, each holding one shown page's bytes, which go
// back to the pool when the mapping changes. Either way an unmapped physical
// page is inaccessible.
// The page window (four logical pages of one handle in physical pages 0 to
// 3) is a movie's way through its memory, moved at every frame: where its
// pages lie side by side in the pool, the program is pointed at the pool
// itself and nothing is copied (`direct`). The frame then shows nothing, so
// a pointer kept from it faults, and in sanitizer builds the pool pages on
// either side of the window are marked, as the frame's guards would be.
struct Ems::Impl {
    bool installed = false;
    bool fail41 = false, fail42 = false;
    uint8_t* region = nullptr;   // guard, frame, guard
    size_t region_len = 0;
    uint8_t* frame = nullptr;
    uint8_t* park = nullptr;     // the pool, aligned to huge pages
    size_t park_len = 0;
    uint8_t* scratch = nullptr;  // shared, made when a page is first shown twice
    int held[4] = {-1, -1, -1, -1};    // pool page whose bytes each scratch page holds
    uint16_t total = 0;
    std::vector<uint16_t> free_list;   // pool pages not owned by a handle
    std::vector<bool> stale;           // a free pool page still holding a freed handle's bytes
    std::vector<bool> huge;            // each huge page of the pool advised to come whole
    struct Handle {
        bool used = false;
        std::vector<uint16_t> pages;   // logical page -> pool page
    };
    std::vector<Handle> handles;
    int shown[4] = {-1, -1, -1, -1};   // pool page in each physical page
    uint16_t shown_handle[4] = {0, 0, 0, 0}, shown_logical[4] = {0, 0, 0, 0};
    bool copies = true;                // the frame holds copies, not mappings
    bool direct = false;               // shown[] is seen in the pool, the frame is empty
    bool open[4] = {false, false, false, false};   // a copy's page is accessible

    uint8_t* slot(int phys) const { return frame + size_t(phys) * kPage; }
    uint8_t* parked(int page) const { return park + size_t(page) * kPage; }

    // Makes the physical pages show want[] (pool page or -1).
    void show(const int want[4]) {
        leave_direct();
        unpoison(frame, 4 * kPage);
        bool twice = false;
        for (int i = 0; i < 4; i++)
            for (int j = i + 1; j < 4; j++) twice |= want[i] >= 0 && want[i] == want[j];
        if (twice) {
            if (copies) to_mappings();
            map(want);
        } else {
            if (!copies) to_copies();
            copy(want);
        }
        // Unmapped pages fault anyway; the marks make the report name the byte.
        for (int i = 0; i < 4; i++)
            if (shown[i] < 0) poison(slot(i), kPage);
    }

    // The pool pages either side of a direct window, marked or cleared.
    void guard_direct(bool on) const {
        if (!kPoisoning) return;
        int first = shown[0], end = shown[3] + 1;
        if (first > 0) (on ? poison : unpoison)(parked(first - 1), kPage);
        if (size_t(end) < park_len / kPage) (on ? poison : unpoison)(parked(end), kPage);
    }
    // Shows want[] (four pool pages in a row) in the pool itself. Coming
    // from the frame, its copies go back first and it is closed.
    void show_direct(const int want[4]) {
        if (direct) {
            guard_direct(false);
        } else {
            unpoison(frame, 4 * kPage);
            if (!copies) to_copies();   // scratch back to the pool, the frame closed
            for (int i = 0; i < 4; i++) {
                write_back(i);
                protect(i, false);
            }
            poison(frame, 4 * kPage);
            direct = true;
        }
        for (int i = 0; i < 4; i++) shown[i] = want[i];
        guard_direct(true);
    }
    // Back to the frame, which shows nothing yet: the pool holds every byte.
    void leave_direct() {
        if (!direct) return;
        guard_direct(false);
        direct = false;
        for (int& s : shown) s = -1;
    }
    bool in_a_row(const int want[4]) const {
        for (int i = 0; i < 4; i++)
            if (want[i] < 0 || want[i] != want[0] + i) return false;
        return true;
    }

    void write_back(int i) {
        if (shown[i] >= 0 && memcmp(slot(i), parked(shown[i]), kPage) != 0)
            memcpy(parked(shown[i]), slot(i), kPage);
    }
    void protect(int i, bool on) {
        if (open[i] == on) return;
        if (mprotect(slot(i), kPage, on ? PROT_READ | PROT_WRITE : PROT_NONE) != 0) fatal("ems: protect");
        open[i] = on;
    }
    void copy(const int want[4]) {
        // A page that stays in the frame but moves to another physical page
        // (the page window moving on) takes its bytes along, written or not,
        // when every such move goes the same way, so that taking them in
        // order never overwrites one still to be taken.
        int from[4] = {-1, -1, -1, -1};
        bool down = false, up = false;
        for (int i = 0; i < 4; i++) {
            if (want[i] < 0 || want[i] == shown[i]) continue;
            for (int j = 0; j < 4; j++)
                if (j != i && shown[j] == want[i]) {
                    from[i] = j;
                    (j > i ? down : up) = true;
                }
        }
        if (down && up)
            for (int& f : from) f = -1;
        bool moving[4] = {false, false, false, false};
        for (int i = 0; i < 4; i++)
            if (from[i] >= 0) moving[from[i]] = true;
        // Everything leaving goes back before anything comes in.
        for (int i = 0; i < 4; i++)
            if (want[i] != shown[i] && !moving[i]) write_back(i);
        for (int i = 0; i < 4; i++)
            if (want[i] >= 0 && want[i] != shown[i]) protect(i, true);
        for (int k = 0; k < 4; k++) {
            int i = up ? 3 - k : k;
            if (from[i] >= 0) memcpy(slot(i), slot(from[i]), kPage);
        }
        for (int i = 0; i < 4; i++) {
            if (want[i] == shown[i]) continue;
            if (want[i] >= 0 && from[i] < 0) memcpy(slot(i), parked(want[i]), kPage);
            if (want[i] < 0) protect(i, false);
        }
        for (int i = 0; i < 4; i++) shown[i] = want[i];
    }
    // A frame that shows nothing, as private memory or as nothing mapped.
    void blank(bool copying) {
        if (mmap(frame, 4 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
            fatal("ems: map");
        for (int i = 0; i < 4; i++) {
            shown[i] = -1;
            open[i] = false;
        }
        copies = copying;
    }
    void to_mappings() {
        for (int i = 0; i < 4; i++) write_back(i);
        blank(false);
    }
    void to_copies() {
        give_back_scratch();
        blank(true);
    }

    uint8_t* scratch_page(int s) const { return scratch + size_t(s) * kPage; }
    void give_back_scratch() {
        for (int s = 0; s < 4; s++) {
            if (held[s] >= 0) memcpy(parked(held[s]), scratch_page(s), kPage);
            held[s] = -1;
        }
    }
    // Shared mappings: each page shown takes the scratch page of the first
    // physical page showing it, and every physical page showing it is a view
    // of that one. Seldom used, so every change starts over from the pool.
    void map(const int want[4]) {
        if (!scratch) {
            void* r = mmap(nullptr, 4 * kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
            if (r == MAP_FAILED) fatal("ems: map scratch");
            scratch = static_cast<uint8_t*>(r);
        }
        give_back_scratch();
        for (int i = 0; i < 4; i++) {
            int s = 0;
            while (s < i && want[s] != want[i]) s++;
            if (want[i] >= 0 && s == i) {
                memcpy(scratch_page(s), parked(want[i]), kPage);
                held[s] = want[i];
            }
            // A view of a shared mapping, not a copy of it: old size 0.
            void* r = want[i] < 0
                          ? mmap(slot(i), kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)
                          : mremap(scratch_page(s), 0, kPage, MREMAP_MAYMOVE | MREMAP_FIXED, slot(i));
            if (r == MAP_FAILED) fatal("ems: map");
            shown[i] = want[i];
        }
    }
    // Advises the huge pages that runs of the handle's pages cover a
    // quarter of or more: zeroing the rest costs about what faulting a
    // quarter in 4 KB pages does, and reading the handle misses the TLB less.
    void advise_huge(const std::vector<uint16_t>& pages) {
#ifdef MADV_HUGEPAGE
        constexpr size_t per = kHuge / kPage;
        for (size_t i = 0; i < pages.size();) {
            size_t j = i + 1;
            while (j < pages.size() && pages[j] == pages[j - 1] + 1) j++;
            size_t first = pages[i], end = size_t(pages[j - 1]) + 1;
            for (size_t h = first / per; h * per < end && h < huge.size(); h++) {
                size_t covered = std::min(end, (h + 1) * per) - std::max(first, h * per);
                if (huge[h] || covered * 4 < per) continue;
                madvise(park + h * kHuge, kHuge, MADV_HUGEPAGE);
                huge[h] = true;
            }
            i = j;
        }
#else
        (void)pages;
#endif
    }
    // A handle of a few MB (a movie's or a picture's memory) is filled
    // before long: its pages come in at once, in runs, rather than by a
    // fault every 4 KB. Whatever takes all the memory gets it as it goes.
    void populate(const std::vector<uint16_t>& pages) {
#ifdef MADV_POPULATE_WRITE
        if (pages.size() > kPopulateMost) return;
        for (size_t i = 0; i < pages.size();) {
            size_t j = i + 1;
            while (j < pages.size() && pages[j] == pages[j - 1] + 1) j++;
            madvise(parked(pages[i]), (j - i) * kPage, MADV_POPULATE_WRITE);   // an old kernel: faults as before
            i = j;
        }
#else
        (void)pages;
#endif
    }
    // Pages of a handle being freed leave the frame unwritten: their bytes
    // are about to be thrown away.
    void drop(const int want[4]) {
        for (int i = 0; i < 4; i++) {
            if (want[i] >= 0 || shown[i] < 0) continue;
            if (!copies) {
                for (int& p : held)
                    if (p == shown[i]) p = -1;
                continue;
            }
            protect(i, false);
            shown[i] = -1;
        }
    }
    void clear_stale(const std::vector<uint16_t>& pages) {
        for (size_t i = 0; i < pages.size();) {
            if (!stale[pages[i]]) {
                i++;
                continue;
            }
            size_t j = i + 1;
            while (j < pages.size() && stale[pages[j]] && pages[j] == pages[j - 1] + 1) j++;
            memset(parked(pages[i]), 0, (j - i) * kPage);
            for (size_t k = i; k < j; k++) stale[pages[k]] = false;
            i = j;
        }
    }
    bool valid(uint16_t h) const { return h < handles.size() && handles[h].used; }
    // What 44h for each (physical, logical) pair makes the physical pages
    // show: want[] from what they show now, a status per pair.
    void plan(int n, const uint8_t* phys, const uint16_t* logical, uint16_t handle, uint8_t* status,
              int want[4]) {
        for (int i = 0; i < 4; i++) want[i] = shown[i];
        for (int k = 0; k < n; k++) {
            uint8_t& st = status[k];
            uint8_t ph = phys[k];
            if (!installed) {
                st = ems_status::SOFTWARE;
            } else if (!valid(handle)) {
                st = ems_status::BAD_HANDLE;
            } else if (ph > 3) {
                st = ems_status::BAD_PHYSICAL;
            } else if (logical[k] == 0xFFFF) {
                want[ph] = -1;
                st = ems_status::OK;
            } else if (logical[k] >= handles[handle].pages.size()) {
                want[ph] = -1;
                st = ems_status::BAD_LOGICAL;
            } else {
                want[ph] = handles[handle].pages[logical[k]];
                shown_handle[ph] = handle;
                shown_logical[ph] = logical[k];
                st = ems_status::OK;
            }
        }
    }
};

Ems::Ems(Machine&, const Config& cfg) : d_(new Impl) {
    long pages = cfg.ems_kb / 16;
    if (cfg.ems_kb <= 0) return;
    if (pages > 0xFFFF) pages = 0xFFFF;
    d_->installed = true;
    d_->fail41 = cfg.ems_fail_41;
    d_->fail42 = cfg.ems_fail_42;
    d_->total = uint16_t(pages);
    d_->region_len = kGuard + 4 * kPage + kGuard;
    SpareDriver spare;
    if (pages) {
        // Reserved a huge page over and trimmed, so that huge pages fit it
        // from its start. Where they are not to be had, 4 KB pages serve.
        d_->park_len = size_t(pages) * kPage;
        size_t over = d_->park_len + kHuge;
        void* r = mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (r == MAP_FAILED) {
            int e = errno;
            delete d_;
            errno = e;
            fatal("ems: map the pool");
        }
        auto* base = static_cast<uint8_t*>(r);
        auto* park = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) + kHuge - 1) & ~(kHuge - 1));
        if (park > base) munmap(base, size_t(park - base));
        munmap(park + d_->park_len, size_t(base + over - (park + d_->park_len)));
        d_->park = park;
        d_->huge.assign(d_->park_len / kHuge, false);
    }
    if (spare_drivers().take([](const SpareDriver&) { return true; }, spare)) {
        d_->region = spare.region;
    } else {
        void* r = mmap(nullptr, d_->region_len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (r == MAP_FAILED) fatal("ems: reserve frame");
        d_->region = static_cast<uint8_t*>(r);
    }
    d_->frame = d_->region + kGuard;
    poison(d_->frame, 4 * kPage);   // nothing mapped yet
    d_->free_list.reserve(size_t(pages));
    d_->stale.assign(size_t(pages), false);
    for (long p = pages - 1; p >= 0; p--) d_->free_list.push_back(uint16_t(p));
    d_->handles.resize(kHandles);
    d_->handles[0].used = true;   // the system handle, owning no pages
}

Ems::~Ems() {
    bool kept = false;
    d_->leave_direct();
    if (d_->region) unpoison(d_->frame, 4 * kPage);
    if (d_->region && spare_drivers().wanted()) {
        // Back to a frame that shows nothing; scratch views leave it.
        bool ok = mmap(d_->frame, 4 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
                  MAP_FAILED;
        if (ok) kept = spare_drivers().keep({d_->region});
    }
    // The process ends with the last machine, and its memory with it.
    bool unmap = !last_machine();
    if (d_->region && !kept && unmap) munmap(d_->region, d_->region_len);
    if (d_->park && unmap) munmap(d_->park, d_->park_len);
    if (d_->scratch && unmap) munmap(d_->scratch, 4 * kPage);
    delete d_;
}

bool Ems::installed() const { return d_->installed; }

void Ems::device_name(char out[8]) const {
    if (d_->installed)
        memcpy(out, "EMMXXXX0", 8);
    else
        memset(out, 0, 8);   // the vector points at the BIOS's dummy handler
}

uint8_t Ems::get_status() { return d_->installed ? ems_status::OK : ems_status::SOFTWARE; }

uint8_t Ems::get_page_frame(uint16_t& seg) {
    if (!d_->installed || d_->fail41) return ems_status::SOFTWARE;
    seg = kFrameSegment;
    return ems_status::OK;
}

uint8_t Ems::get_unallocated(uint16_t& free_pages, uint16_t& total) {
    if (!d_->installed || d_->fail42) return ems_status::SOFTWARE;
    free_pages = uint16_t(d_->free_list.size());
    total = d_->total;
    return ems_status::OK;
}

uint8_t Ems::allocate(uint16_t pages, uint16_t& handle) {
    if (!d_->installed) return ems_status::SOFTWARE;
    if (pages == 0) return ems_status::ZERO_PAGES;
    if (pages > d_->total) return ems_status::TOO_FEW_TOTAL;
    if (pages > d_->free_list.size()) return ems_status::TOO_FEW_FREE;
    for (uint16_t h = 1; h < d_->handles.size(); h++) {
        auto& e = d_->handles[h];
        if (e.used) continue;
        e.used = true;
        e.pages.clear();
        for (uint16_t i = 0; i < pages; i++) {
            e.pages.push_back(d_->free_list.back());
            d_->free_list.pop_back();
        }
        if (d_->direct) d_->guard_direct(false);   // a page beside the window may be cleared
        d_->clear_stale(e.pages);
        if (d_->direct) d_->guard_direct(true);
        d_->advise_huge(e.pages);
        d_->populate(e.pages);
        handle = h;
        return ems_status::OK;
    }
    return ems_status::NO_HANDLES;
}

uint8_t Ems::map_page(uint8_t phys, uint16_t logical, uint16_t handle) {
    uint8_t status = 0;
    map_pages(1, &phys, &logical, handle, &status);
    return status;
}

void Ems::map_pages(int n, const uint8_t* phys, const uint16_t* logical, uint16_t handle, uint8_t* status) {
    int want[4];
    d_->plan(n, phys, logical, handle, status, want);
    if (d_->installed) d_->show(want);
}

uint8_t* Ems::map_window(uint16_t handle, uint16_t first, uint8_t status[4]) {
    static constexpr uint8_t phys[4] = {0, 1, 2, 3};
    const uint16_t logical[4] = {first, uint16_t(first + 1), uint16_t(first + 2), uint16_t(first + 3)};
    int want[4];
    d_->plan(4, phys, logical, handle, status, want);
    if (!d_->installed) return d_->frame;
    if (!d_->in_a_row(want)) {
        d_->show(want);
        return d_->frame;
    }
    d_->show_direct(want);
    return d_->parked(want[0]);
}

uint8_t Ems::deallocate(uint16_t handle) {
    if (!d_->installed) return ems_status::SOFTWARE;
    if (!d_->valid(handle)) return ems_status::BAD_HANDLE;
    auto& e = d_->handles[handle];
    int want[4];
    for (int i = 0; i < 4; i++) {
        want[i] = d_->shown[i];
        for (uint16_t p : e.pages)
            if (want[i] == p) want[i] = -1;
    }
    // A direct window of another handle stays as it is.
    if (!d_->direct || !std::equal(want, want + 4, d_->shown)) {
        d_->leave_direct();
        d_->drop(want);
        d_->show(want);
    }
    // Freed pages read as zeros when next allocated. A big handle's memory
    // goes back to the system now, in runs of consecutive pages; a small
    // one's stays and is cleared when it is taken again, which costs less
    // than faulting fresh pages in.
    bool give_back = e.pages.size() > kKeepMost;
    for (size_t i = 0; i < e.pages.size();) {
        size_t j = i + 1;
        while (j < e.pages.size() && e.pages[j] == e.pages[j - 1] + 1) j++;
        if (give_back) madvise(d_->parked(e.pages[i]), (j - i) * kPage, MADV_DONTNEED);   // reads as zeros
        for (size_t k = i; k < j; k++) d_->stale[e.pages[k]] = !give_back;
        i = j;
    }
    // Last page first, so that the next allocation takes them in the same
    // ascending order and its release punches one run, not a hole a page.
    for (auto p = e.pages.rbegin(); p != e.pages.rend(); ++p) {
        d_->free_list.push_back(*p);
    }
    e.pages.clear();
    if (handle != 0) e.used = false;
    return ems_status::OK;
}

uint8_t* Ems::page_frame() { return d_->frame; }

bool Ems::mapping(int phys, uint16_t& handle, uint16_t& logical) const {
    if (phys < 0 || phys > 3 || d_->shown[phys] < 0) return false;
    handle = d_->shown_handle[phys];
    logical = d_->shown_logical[phys];
    return true;
}

uint16_t Ems::pages_of(uint16_t handle) const {
    return d_->valid(handle) ? uint16_t(d_->handles[handle].pages.size()) : 0;
}

}  // namespace host
