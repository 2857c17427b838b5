// The LIM expanded-memory manager: a memfd of 16 KB pages shown through a
// 64 KB page frame of four shared mappings.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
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

[[noreturn]] void fatal(const char* what) {
    if (errno == ENOMEM) throw std::bad_alloc();  // the runner says so and ends the run
    perror(what);
    abort();
}

// A driver's frame region (all inaccessible) and page buffers, kept for the
// next driver. Its memfd is not: a descriptor held between machines would be
// one the program's files cannot have.
struct SpareDriver {
    uint8_t* region;
    void* buf;
};
// Never destroyed: a machine may end after static destructors ran.
SparePool<SpareDriver>& spare_drivers() {
    static auto* p = new SparePool<SpareDriver>(4);
    return *p;
}

}  // namespace

// A physical page either shows nothing (inaccessible), or holds a copy of
// its logical page in memory of its own, or, while its logical page is shown
// in more than one physical page, is a shared mapping of the memfd so that
// the two are one memory. Copies are what make mapping cheap: moving 16 KB
// costs far less than remapping (a TLB shootdown, then a page fault per 4 KB
// on the next touch). A copied page goes back to the memfd when it leaves the
// frame, and moves within the frame when it only changes physical page. The
// memfd is read and written with pread/pwrite, so its pages are never mapped
// but while shown twice.
struct Ems::Impl {
    enum Mode : uint8_t { NONE, COPY, SHARED };
    bool installed = false;
    bool fail41 = false, fail42 = false;
    int fd = -1;
    uint8_t* region = nullptr;   // guard, frame, guard
    size_t region_len = 0;
    uint8_t* frame = nullptr;
    uint16_t total = 0;
    std::vector<uint16_t> free_list;   // memfd pages not owned by a handle
    struct Handle {
        bool used = false;
        std::vector<uint16_t> pages;   // logical page -> memfd page
    };
    std::vector<Handle> handles;
    int shown[4] = {-1, -1, -1, -1};   // memfd page in each physical page
    Mode mode[4] = {NONE, NONE, NONE, NONE};
    uint16_t shown_handle[4] = {0, 0, 0, 0}, shown_logical[4] = {0, 0, 0, 0};
    struct Buffers {
        // Each copied page as the memfd holds it: a page nobody wrote to
        // needs no writing back.
        uint8_t as_stored[4][kPage];
        uint8_t moving[4][2][kPage];   // pages changing physical page
    };
    Buffers* buf = nullptr;   // kept with the memfd: too big to allocate each time
    std::vector<bool> filled;          // memfd pages that may hold data (else zeros)

    uint8_t* slot(int phys) const { return frame + size_t(phys) * kPage; }
    void write_back(int phys) {
        if (memcmp(slot(phys), buf->as_stored[phys], kPage) == 0) return;
        if (pwrite(fd, slot(phys), kPage, off_t(shown[phys]) * kPage) != ssize_t(kPage)) fatal("ems: write");
        filled[size_t(shown[phys])] = true;
    }
    void read_in(int phys, int page) {
        if (!filled[size_t(page)])
            memset(slot(phys), 0, kPage);
        else if (pread(fd, slot(phys), kPage, off_t(page) * kPage) != ssize_t(kPage))
            fatal("ems: read");
        memcpy(buf->as_stored[phys], slot(phys), kPage);
    }

    // Makes the physical pages show want[] (memfd page or -1).
    void show(const int want[4]) {
        unpoison(frame, 4 * kPage);
        show_pages(want);
        // Unmapped pages fault anyway; the marks make the report name the byte.
        for (int i = 0; i < 4; i++)
            if (shown[i] < 0) poison(slot(i), kPage);
    }
    void show_pages(const int want[4]) {
        int count[4], from[4] = {-1, -1, -1, -1};
        for (int i = 0; i < 4; i++) {
            count[i] = 0;
            for (int j = 0; j < 4; j++) count[i] += want[i] >= 0 && want[j] == want[i];
        }
        // A copied page stays in the frame if it is to be copied again
        // (maybe elsewhere); otherwise its memory is the memfd's again.
        for (int j = 0; j < 4; j++) {
            if (mode[j] != COPY) continue;
            int to = -1;
            for (int i = 0; i < 4; i++)
                if (want[i] == shown[j] && count[i] == 1) to = i;
            if (to < 0) {
                write_back(j);
            } else {
                from[to] = j;
                if (to != j) {
                    memcpy(buf->moving[to][0], slot(j), kPage);
                    memcpy(buf->moving[to][1], buf->as_stored[j], kPage);
                }
            }
        }
        for (int i = 0; i < 4; i++) {
            void* at = slot(i);
            if (want[i] < 0) {
                if (mode[i] == COPY) {
                    if (mprotect(at, kPage, PROT_NONE) != 0) fatal("ems: unmap");
                } else if (mode[i] == SHARED) {
                    if (mmap(at, kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
                        fatal("ems: unmap");
                }
                mode[i] = NONE;
            } else if (count[i] > 1 || (mode[i] == SHARED && want[i] == shown[i])) {
                if (mode[i] != SHARED || want[i] != shown[i]) {
                    if (mmap(at, kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                             off_t(want[i]) * kPage) == MAP_FAILED)
                        fatal("ems: map");
                    mode[i] = SHARED;
                    filled[size_t(want[i])] = true;
                }
            } else if (from[i] != i) {
                if (mode[i] == NONE) {
                    if (mprotect(at, kPage, PROT_READ | PROT_WRITE) != 0) fatal("ems: map");
                } else if (mode[i] == SHARED) {
                    if (mmap(at, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                             0) == MAP_FAILED)
                        fatal("ems: map");
                }
                if (from[i] >= 0) {
                    memcpy(at, buf->moving[i][0], kPage);
                    memcpy(buf->as_stored[i], buf->moving[i][1], kPage);
                } else
                    read_in(i, want[i]);
                mode[i] = COPY;
            }
            shown[i] = want[i];
        }
    }
    bool valid(uint16_t h) const { return h < handles.size() && handles[h].used; }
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
    d_->fd = memfd_create("vimbrel-ems", MFD_CLOEXEC);
    if (d_->fd < 0) fatal("ems: memfd_create");
    // The pool is a file: a file-size limit (ulimit -f) below it refuses it.
    if (pages && ftruncate(d_->fd, off_t(pages) * kPage) != 0) {
        int e = errno;
        close(d_->fd);
        delete d_;
        if (e != EFBIG) {
            errno = e;
            fatal("ems: ftruncate");
        }
        throw std::runtime_error("the file-size limit (ulimit -f) is below the " + std::to_string(pages * 16) +
                                 " KB of expanded memory; give --ems with less, or --ems 0");
    }
    if (spare_drivers().take([](const SpareDriver&) { return true; }, spare)) {
        d_->region = spare.region;
        d_->buf = static_cast<Impl::Buffers*>(spare.buf);
    } else {
        d_->buf = new Impl::Buffers;
        void* r = mmap(nullptr, d_->region_len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (r == MAP_FAILED) fatal("ems: reserve frame");
        d_->region = static_cast<uint8_t*>(r);
    }
    d_->frame = d_->region + kGuard;
    poison(d_->frame, 4 * kPage);   // nothing mapped yet
    d_->free_list.reserve(size_t(pages));
    d_->filled.assign(size_t(pages), false);
    for (long p = pages - 1; p >= 0; p--) d_->free_list.push_back(uint16_t(p));
    d_->handles.resize(kHandles);
    d_->handles[0].used = true;   // the system handle, owning no pages
}

Ems::~Ems() {
    bool kept = false;
    if (d_->region) {
        unpoison(d_->frame, 4 * kPage);
        // Back to a frame that shows nothing. Copied pages keep their memory
        // behind PROT_NONE (a page is written whole before it is shown
        // again); shared ones leave the memfd.
        bool ok = true;
        for (int i = 0; i < 4 && ok; i++) {
            if (d_->mode[i] == Impl::COPY)
                ok = mprotect(d_->slot(i), kPage, PROT_NONE) == 0;
            else if (d_->mode[i] == Impl::SHARED)
                ok = mmap(d_->slot(i), kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
        }
        if (ok) kept = spare_drivers().keep({d_->region, d_->buf});
        if (!kept) munmap(d_->region, d_->region_len);
    }
    if (d_->fd >= 0) close(d_->fd);
    if (!kept) delete d_->buf;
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
    int want[4] = {d_->shown[0], d_->shown[1], d_->shown[2], d_->shown[3]};
    for (int k = 0; k < n; k++) {
        uint8_t& st = status[k];
        uint8_t ph = phys[k];
        if (!d_->installed) {
            st = ems_status::SOFTWARE;
        } else if (!d_->valid(handle)) {
            st = ems_status::BAD_HANDLE;
        } else if (ph > 3) {
            st = ems_status::BAD_PHYSICAL;
        } else if (logical[k] == 0xFFFF) {
            want[ph] = -1;
            st = ems_status::OK;
        } else if (logical[k] >= d_->handles[handle].pages.size()) {
            want[ph] = -1;
            st = ems_status::BAD_LOGICAL;
        } else {
            want[ph] = d_->handles[handle].pages[logical[k]];
            d_->shown_handle[ph] = handle;
            d_->shown_logical[ph] = logical[k];
            st = ems_status::OK;
        }
    }
    if (d_->installed) d_->show(want);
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
    d_->show(want);
    // Give the memory back to the system; the pages read as zeros later.
    // Runs of consecutive pages go back in one call.
    for (size_t i = 0; i < e.pages.size();) {
        size_t j = i + 1;
        while (j < e.pages.size() && e.pages[j] == e.pages[j - 1] + 1) j++;
        fallocate(d_->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(e.pages[i]) * kPage,
                  off_t(j - i) * kPage);
        i = j;
    }
    // Last page first, so that the next allocation takes them in the same
    // ascending order and its release punches one run, not a hole a page.
    for (auto p = e.pages.rbegin(); p != e.pages.rend(); ++p) {
        d_->filled[*p] = false;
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
