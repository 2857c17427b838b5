#include "capture.h"

#include <png.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "machine.h"

namespace host {

void dac_to_rgb(const uint8_t* dac, uint8_t* rgb) {
    for (int i = 0; i < 768; i++) {
        uint8_t v = dac[i] & 63;
        rgb[i] = uint8_t((v << 2) | (v >> 4));
    }
}

namespace {

// libpng reports through these instead of printing to stderr; the caller
// says once which file could not be written.
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

bool is_capture_file(const std::string& name) {
    if (name == "frames.tsv") return true;
    if (name.size() != 10 || name.compare(6, 4, ".png") != 0) return false;
    for (int i = 0; i < 6; i++)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

}  // namespace

// What libpng and zlib allocate for one picture is the same for the next of
// the same size: blocks freed go on a list and come back on the next asks
// of the same size, so a run of pictures costs no allocation and glibc
// never hands the memory back to the system between them. The file is put
// together in memory and written with one call.
struct PngScratch {
    struct Block {
        size_t n;
        void* p;
    };
    std::vector<Block> spare;
    std::vector<uint8_t> out;

    ~PngScratch() {
        for (auto& b : spare) free(b.p);
    }
    // Each block carries its size in front.
    static constexpr size_t kHead = alignof(std::max_align_t);
    void* take(size_t n) {
        for (size_t i = 0; i < spare.size(); i++) {
            if (spare[i].n != n) continue;
            void* p = spare[i].p;
            spare[i] = spare.back();
            spare.pop_back();
            return static_cast<uint8_t*>(p) + kHead;
        }
        void* p = malloc(n + kHead);
        if (!p) return nullptr;
        *static_cast<size_t*>(p) = n;
        return static_cast<uint8_t*>(p) + kHead;
    }
    void give(void* user) {
        if (!user) return;
        void* p = static_cast<uint8_t*>(user) - kHead;
        spare.push_back({*static_cast<size_t*>(p), p});
    }
    static png_voidp png_take(png_structp png, png_alloc_size_t n) {
        return static_cast<PngScratch*>(png_get_mem_ptr(png))->take(n);
    }
    static void png_give(png_structp png, png_voidp p) {
        static_cast<PngScratch*>(png_get_mem_ptr(png))->give(p);
    }
    static void png_put(png_structp png, png_bytep data, size_t n) {
        auto* s = static_cast<PngScratch*>(png_get_io_ptr(png));
        bool ok = true;
        try {
            s->out.insert(s->out.end(), data, data + n);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        if (!ok) png_error(png, "out of memory");
    }
    static void png_flush(png_structp) {}
};

namespace {

bool write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            int e = w < 0 ? errno : ENOSPC;
            close(fd);
            errno = e;
            return false;
        }
        done += size_t(w);
    }
    return close(fd) == 0;
}

}  // namespace

bool write_indexed_png(PngScratch& scratch, const std::string& path, const uint8_t* pixels, int width,
                       int height, const uint8_t* rgb) {
    png_structp png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet, &scratch,
                                                PngScratch::png_take, PngScratch::png_give);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        errno = ENOMEM;
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        errno = ENOMEM;
        return false;
    }
    scratch.out.clear();
    png_set_write_fn(png, &scratch, PngScratch::png_put, PngScratch::png_flush);
    // Fast settings: a capture is written at every changed retrace.
    png_set_compression_level(png, 1);
    png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color pal[256];
    for (int i = 0; i < 256; i++) pal[i] = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
    png_set_PLTE(png, info, pal, 256);
    png_write_info(png, info);
    for (int y = 0; y < height; y++)
        png_write_row(png, const_cast<png_bytep>(pixels + size_t(y) * size_t(width)));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return write_all(path, scratch.out);
}

bool write_indexed_png(const std::string& path, const uint8_t* pixels, int width, int height,
                       const uint8_t* rgb) {
    PngScratch scratch;
    return write_indexed_png(scratch, path, pixels, width, height, rgb);
}

Capture::Capture(const std::string& dir) : dir_(dir), scratch_(std::make_unique<PngScratch>()) {
    bool created = mkdir(dir.c_str(), 0777) == 0;
    if (!created && errno != EEXIST)
        throw std::runtime_error("cannot create capture folder " + dir + ": " + strerror(errno));
    // One folder, one run: pictures of two runs side by side would pass for
    // one capture.
    if (DIR* d = opendir(dir.c_str())) {
        std::string found;
        while (dirent* e = readdir(d))
            if (is_capture_file(e->d_name)) {
                found = e->d_name;
                break;
            }
        closedir(d);
        if (!found.empty())
            throw std::runtime_error(dir + " already holds a capture (" + found +
                                     "); give a new or empty folder");
    }
    std::string tsv = dir + "/frames.tsv";
    tsv_ = fopen(tsv.c_str(), "w");
    if (!tsv_) throw std::runtime_error("cannot write " + tsv + ": " + strerror(errno));
    fputs("frame\ttime_ms\twidth\theight\tmode\tfile\n", tsv_);
    if (fflush(tsv_) != 0) {
        std::string why = strerror(errno);
        __fpurge(tsv_);
        fclose(tsv_);
        tsv_ = nullptr;
        unlink(tsv.c_str());  // no capture begun, none left behind
        if (created) rmdir(dir.c_str());
        throw std::runtime_error("cannot write " + tsv + ": " + why);
    }
}

Capture::~Capture() {
    if (tsv_) fclose(tsv_);
}

void Capture::fail(const std::string& file) {
    int e = errno;
    failed_ = true;
    fprintf(stderr, "vimbrel: cannot write %s/%s: %s; capture stopped\n", dir_.c_str(),
            file.c_str(), strerror(e ? e : EIO));
    throw ProgramExit{kCaptureFailed};
}

void Capture::write(int64_t t, int w, int h, uint16_t mode, const uint8_t* pixels,
                    const uint8_t* dac) {
    if (failed_) return;
    char name[32];
    snprintf(name, sizeof name, "%06d.png", ++count_);
    uint8_t rgb[768];
    dac_to_rgb(dac, rgb);
    std::string path = dir_ + "/" + name;
    errno = 0;
    if (!write_indexed_png(*scratch_, path, pixels, w, h, rgb)) {
        int e = errno;
        unlink(path.c_str());  // a cut-off picture is no picture
        errno = e;
        fail(name);
    }
    long long us = (long long)(t / 1000);
    long listed = ftell(tsv_);
    errno = 0;
    fprintf(tsv_, "%d\t%lld.%03lld\t%d\t%d\t%X\t%s\n", count_, us / 1000, us % 1000, w, h,
            unsigned(mode), name);
    if (fflush(tsv_) != 0 || ferror(tsv_)) {
        // frames.tsv lists exactly the pictures left: without a whole line
        // the picture goes, and so does the part of the line written.
        int e = errno;
        __fpurge(tsv_);
        if (listed >= 0) (void)!ftruncate(fileno(tsv_), listed);
        unlink(path.c_str());
        errno = e;
        fail("frames.tsv");
    }
}

void Capture::flush() {
    if (!tsv_ || failed_) return;
    errno = 0;
    if (fflush(tsv_) != 0 || ferror(tsv_)) {
        __fpurge(tsv_);
        fail("frames.tsv");
    }
}

}  // namespace host
