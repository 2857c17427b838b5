#include "capture.h"

#include <png.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace host {

void dac_to_rgb(const uint8_t* dac, uint8_t* rgb) {
    for (int i = 0; i < 768; i++) {
        uint8_t v = dac[i] & 63;
        rgb[i] = uint8_t((v << 2) | (v >> 4));
    }
}

bool write_indexed_png(const std::string& path, const uint8_t* pixels, int width, int height,
                       const uint8_t* rgb) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        fclose(f);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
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
    return fclose(f) == 0;
}

Capture::Capture(const std::string& dir) : dir_(dir) {
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create capture directory " + dir + ": " + strerror(errno));
    tsv_ = fopen((dir + "/frames.tsv").c_str(), "w");
    if (!tsv_) throw std::runtime_error("cannot write " + dir + "/frames.tsv: " + strerror(errno));
    fputs("frame\ttime_ms\twidth\theight\tmode\tfile\n", tsv_);
    fflush(tsv_);
}

Capture::~Capture() {
    if (tsv_) fclose(tsv_);
}

void Capture::write(int64_t t, int w, int h, uint16_t mode, const uint8_t* pixels,
                    const uint8_t* dac) {
    char name[32];
    snprintf(name, sizeof name, "%06d.png", ++count_);
    uint8_t rgb[768];
    dac_to_rgb(dac, rgb);
    if (!write_indexed_png(dir_ + "/" + name, pixels, w, h, rgb))
        fprintf(stderr, "vimbrel: cannot write %s/%s\n", dir_.c_str(), name);
    long long us = (long long)(t / 1000);
    fprintf(tsv_, "%d\t%lld.%03lld\t%d\t%d\t%X\t%s\n", count_, us / 1000, us % 1000, w, h,
            unsigned(mode), name);
    fflush(tsv_);
}

void Capture::flush() {
    if (tsv_) fflush(tsv_);
}

}  // namespace host
