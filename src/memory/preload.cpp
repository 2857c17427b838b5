// Movie preloading and frame fetch: an FLC movie goes whole into movie
// memory, whole into extended memory, or is fetched from disk one frame at a
// time.
#include <algorithm>
#include <cstring>

#include "../base/base.h"
#include "../base/playback.h"
#include "../base/records.h"
#include "../input/input.h"
#include "memory.h"
#include "memory_internal.h"

int single_frame = 0, use_XMS_flag = 0;
uint32_t FLC_header_size = 128, XMS_Play_Offset = 0;

// What the header scan found. file_length counts from the first frame
// header; a header whose size is below its own length gives <= 0.
static int64_t file_length = 0;
static unsigned frames_to_load = 0;
// Single-frame playback: room for one frame at movie-memory address 0.
static uint64_t frame_room = 0;
// Bytes of the movie held in extended memory.
static uint32_t xms_loaded = 0;
unsigned preload_body_reads = 0;

void reset_preload_state() {
    single_frame = use_XMS_flag = 0;
    FLC_header_size = 128;
    XMS_Play_Offset = 0;
    file_length = 0;
    frames_to_load = 0;
    frame_room = 0;
    xms_loaded = 0;
    preload_body_reads = 0;
}

static constexpr int kFits = 0, kTooLarge = 2, kBad = 25;

// `got` is the count read, or ~0 after a DOS error.
static bool read_exact(int f, void* p, unsigned n, unsigned* got = nullptr) {
    unsigned r = farread(f, p, n);
    if (r == 0xFFFF && n != 0xFFFF) r = ~0u;
    if (got) *got = r;
    return r == n;
}

// Reads the 128-byte header's size and frame count and finds the first frame
// behind the header and an optional prefix record. Leaves the file there.
static int header_scan(int f) {
    uint8_t b[16];
    if (farseek(f, 0, 0) != 0 || !read_exact(f, b, 4)) return kBad;
    int32_t size = int32_t(rd32(b));
    if (farseek(f, 2, 1) == -1 || !read_exact(f, b, 2)) return kBad;
    frames_to_load = unsigned(rd16(b)) + 1;   // the ring frame too
    if (farseek(f, 128, 0) != 128 || !read_exact(f, b, 16)) return kBad;
    if (rd16(b + 4) == PREFIX_MAGIC) {
        int32_t prefix = int32_t(rd32(b));
        // A prefix shorter than its own header would send the scan backwards.
        if (prefix < 16 || prefix > 0x7FFFFFFF - 128) return kBad;
        file_length = int64_t(size) - (int64_t(prefix) + 128);
        if (farseek(f, prefix - 16, 1) == -1) return kBad;
        FLC_header_size = uint32_t(prefix) + 128;
    } else {
        file_length = int64_t(size) - 128;
        if (farseek(f, 128, 0) != 128) return kBad;
        FLC_header_size = 128;
    }
    return kFits;
}

// Reads a frame body of `body` bytes to cp1, which lies in the page window.
// Every piece starts in the window's first page and is at most 48 KB long,
// so it ends inside the window; the window slides as the pointer moves on.
// A final frame that lacks only its pad byte at the end of the file is taken
// as whole, the byte read as 0.
static int read_body(int f, vmBytePtr& cp1, uint32_t body) {
    uint32_t left = body;
    while (left > 0) {
        uint32_t off = uint32_t(cp1 - ems_window_start());
        if (off >= kEmsPage) {
            unsigned k = off / kEmsPage;
            cp1 = advance_EMS_pages(int(k)) + (off - k * kEmsPage);
        }
        uint32_t piece = std::min(left, kSlideBytes);
        unsigned got = 0;
        preload_body_reads++;
        if (!read_exact(f, cp1, piece, &got)) {
            if (!(got + 1 == piece && left == piece)) return kBad;
            cp1[got] = 0;
        }
        cp1 += piece;
        left -= piece;
    }
    return kFits;
}

// Moves the window on by whole pages so that cp1 lies in its first page.
static vmBytePtr settle(vmBytePtr cp1) {
    uint32_t off = uint32_t(cp1 - ems_window_start());
    if (off < kEmsPage) return cp1;
    unsigned k = off / kEmsPage;
    return advance_EMS_pages(int(k)) + (off - k * kEmsPage);
}

// A frame header read at the end of the file: the ring frame of a movie may
// be missing altogether (the file then ends after its last frame).
enum HeaderRead { kHeader, kNoRingFrame, kShortHeader };
static HeaderRead read_frame_header(int f, vmBytePtr at, bool ring) {
    unsigned got = 0;
    if (read_exact(f, at, 16, &got)) return kHeader;
    if (got == 0 && ring) {
        memset(at, 0, 16);   // nothing left over from an earlier movie
        return kNoRingFrame;
    }
    return kShortHeader;
}

static int poll_while_loading(bool from_xms) {
    int c = Get_Runtime_Command(1);
    if (c == CMD_BACK) {
        if (from_xms) {
            Pause = 0;
            Fadeout = 0;
        }
        rewindFlag = 1;
        return ANS_BACK;
    }
    if (c == CMD_QUIT) return ANS_QUIT;
    return 0;
}

// Whether the whole movie (frames back to back from address 0) could be held.
static bool preloadable() { return file_length > 0; }

int load_XMS_pages(int movie_file) {
    uint32_t xms_offset = 0;
    unsigned frame_no = 1;
    int r = header_scan(movie_file);
    if (r) return r;
    if (!preloadable() || !XMS_Driver_Present) return 0;
    uint64_t k_needed = (uint64_t(file_length) + 1023) / 1024;
    if (XMS_Size < k_needed) return 0;
    use_XMS_flag = 1;
    uint64_t limit = std::min<uint64_t>(uint64_t(file_length) + 1, uint64_t(XMS_Size) * 1024);

    for (unsigned i = 0; i < frames_to_load; i++) {
        vmBytePtr frame_chunk = initial_EMS_pages();
        HeaderRead h = read_frame_header(movie_file, frame_chunk, i + 1 == frames_to_load);
        if (h == kNoRingFrame) break;
        if (h == kShortHeader) return kBad;
        int32_t size = int32_t(rd32(frame_chunk));
        if (size < 16) return kBad;
        if (xms_offset + uint64_t(uint32_t(size)) > limit) return kBad;
        if (uint32_t(size) > dos_memory_avail) return kTooLarge;
        vmBytePtr cp1 = frame_chunk + 16;
        if (read_body(movie_file, cp1, uint32_t(size) - 16)) return kBad;
        if (frame_no == 2) XMS_Play_Offset = xms_offset;
        Transfer_to_XMS(dos_memory, xms_offset, uint32_t(size));
        xms_offset += uint32_t(size);
        xms_loaded = xms_offset;
        frame_no++;
        if ((r = poll_while_loading(true))) return r;
    }
    initial_EMS_pages();
    return 0;
}

int load_EMS_pages(int movie_file) {
    use_XMS_flag = 0;
    xms_loaded = 0;
    frame_room = 0;
    int r = header_scan(movie_file);
    if (r) return r;

    uint64_t pages_needed = preloadable() ? (uint64_t(file_length) + kEmsPage - 1) / kEmsPage + 4 : 0;
    EMS_handle = pages_needed && pages_needed <= 0xFFFF ? unsigned(Malloc_EMS(unsigned(pages_needed))) : 0;
    unsigned count;
    // The end of the frames may not pass the movie's length from its header
    // (one byte more for a final frame without its pad byte).
    uint64_t limit;
    frame_offset = 0;
    if (EMS_handle) {
        single_frame = 0;
        count = frames_to_load;
        limit = uint64_t(file_length) + 1;
    } else {
        single_frame = 1;
        count = 1;
        int pages_gotten = 0;
        EMS_handle = unsigned(Malloc_all_EMS(&pages_gotten));
        if (!EMS_handle) return kTooLarge;
        frame_room = dos_memory_flag ? dos_memory_avail : uint64_t(pages_gotten) * kEmsPage;
        long first = farseek(movie_file, 0, 1);
        if ((r = load_XMS_pages(movie_file))) return r;
        if (farseek(movie_file, first, 0) != first) return kBad;
        limit = frame_room;
    }

    vmBytePtr frame_chunk = initial_EMS_pages();
    uint64_t addr = 0;   // movie-memory address of frame_chunk
    for (unsigned i = 0; i < count; i++) {
        HeaderRead h = read_frame_header(movie_file, frame_chunk, !single_frame && i + 1 == count);
        if (h == kNoRingFrame) break;
        if (h == kShortHeader) {
            Free_EMS(int(EMS_handle));
            return kBad;
        }
        int32_t size = int32_t(rd32(frame_chunk));
        if (size < 16) {
            Free_EMS(int(EMS_handle));
            return kBad;
        }
        if (addr + uint32_t(size) > limit) {
            if (single_frame) return kTooLarge;
            Free_EMS(int(EMS_handle));
            return kBad;
        }
        vmBytePtr cp1 = frame_chunk + 16;
        if (read_body(movie_file, cp1, uint32_t(size) - 16)) {
            Free_EMS(int(EMS_handle));
            return kBad;
        }
        addr += uint32_t(size);
        frame_chunk = settle(cp1);
        if ((r = poll_while_loading(false))) return r;
    }
    initial_EMS_pages();
    return 0;
}

int load_movie_frame(int movie_file) {
    vmBytePtr frame_chunk = initial_EMS_pages();
    if (use_XMS_flag) {
        if (uint64_t(XMS_Play_Offset) + 16 > xms_loaded) return kBad;
        Transfer_from_XMS(XMS_Play_Offset, frame_chunk, 16);
    } else if (!read_exact(movie_file, frame_chunk, 16)) {
        return kBad;
    }
    int32_t size = int32_t(rd32(frame_chunk));
    if (size < 16) return kBad;
    if (uint32_t(size) > frame_room) return kTooLarge;
    if (use_XMS_flag) {
        if (uint64_t(XMS_Play_Offset) + uint32_t(size) > xms_loaded) return kBad;
        Transfer_from_XMS(XMS_Play_Offset + 16, frame_chunk + 16, uint32_t(size) - 16);
        XMS_Play_Offset += uint32_t(size);
        return 0;
    }
    vmBytePtr cp1 = frame_chunk + 16;
    if (read_body(movie_file, cp1, uint32_t(size) - 16)) return kBad;
    initial_EMS_pages();
    return 0;
}
