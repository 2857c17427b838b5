// Helpers for the display tests: reading captured frames back.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace vt {

// Holds a decoded PNG: `pix` gets one byte per pixel, row by row with `w` bytes a row, and `rgb`
// gets the palette's red, green and blue bytes in order.
struct Png {
    int w = 0, h = 0;
    int color_type = -1, bit_depth = 0;
    std::vector<uint8_t> pix;      // indices
    std::vector<uint8_t> rgb;      // palette, 3 bytes an entry
};

inline bool read_png(const fs::path& path, Png& out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng jumps back here on any read error after this point: the structs are freed, the file
    // is closed and false is returned, leaving `out` possibly half filled.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    out.w = int(png_get_image_width(png, info));
    out.h = int(png_get_image_height(png, info));
    out.color_type = png_get_color_type(png, info);
    out.bit_depth = png_get_bit_depth(png, info);
    png_colorp pal = nullptr;
    int n = 0;
    // Without a palette `n` stays 0, so `rgb` ends up empty.
    png_get_PLTE(png, info, &pal, &n);
    out.rgb.clear();
    for (int i = 0; i < n; i++) {
        out.rgb.push_back(pal[i].red);
        out.rgb.push_back(pal[i].green);
        out.rgb.push_back(pal[i].blue);
    }
    // Each row is read straight into `pix` at offset y * w; a 320 x 200 capture fills 64000 bytes.
    out.pix.assign(size_t(out.w) * out.h, 0);
    for (int y = 0; y < out.h; y++) png_read_row(png, out.pix.data() + size_t(y) * out.w, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    return true;
}

struct FrameLine {
    int frame;
    std::string time_ms;
    int w, h;
    std::string mode, file;
};

// frames.tsv without its header line; `header` receives that line.
inline std::vector<FrameLine> read_frames(const fs::path& dir, std::string* header = nullptr) {
    std::ifstream in(dir / "frames.tsv");
    std::string line;
    std::vector<FrameLine> out;
    // A missing or empty file gives an empty result and leaves `header` unchanged.
    if (!std::getline(in, line)) return out;
    if (header) *header = line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        FrameLine f;
        std::string w, h, fr;
        std::getline(ls, fr, '\t');
        std::getline(ls, f.time_ms, '\t');
        std::getline(ls, w, '\t');
        std::getline(ls, h, '\t');
        std::getline(ls, f.mode, '\t');
        std::getline(ls, f.file, '\t');
        // std::stoi throws on a field that is not a number, so one bad line ends the whole read
        // with an exception.
        f.frame = std::stoi(fr);
        f.w = std::stoi(w);
        f.h = std::stoi(h);
        out.push_back(f);
    }
    return out;
}

// The 6-bit DAC levels a captured palette stands for.
inline std::vector<uint8_t> dac_levels(const Png& p) {
    std::vector<uint8_t> v;
    // Dropping the low two bits undoes level << 2 | level >> 4: level 45 is stored as 182, and 182
    // >> 2 gives 45.
    for (uint8_t c : p.rgb) v.push_back(uint8_t(c >> 2));
    return v;
}

}  // namespace vt
