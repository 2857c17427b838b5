#include "thumbnail.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../host/capture.h"
#include "../host/machine.h"
#include "probe.h"
#include "session.h"

namespace tools {

void PictureChooser::picture(int64_t, int pw, int ph, uint16_t, const uint8_t* pixels, const uint8_t* dac) {
    if (found) return;
    uint8_t pal[768];
    host::dac_to_rgb(dac, pal);
    int pcw = cw_ > 0 ? std::min(cw_, pw) : pw, pch = ch_ > 0 ? std::min(ch_, ph) : ph;
    int px0 = (pw - pcw) / 2, py0 = (ph - pch) / 2;
    // Pixels of each colour (as the monitor shows it) in the part.
    uint32_t per_index[256] = {};
    for (int y = py0; y < py0 + pch; y++)
        for (int x = px0; x < px0 + pcw; x++) per_index[pixels[size_t(y) * pw + x]]++;
    std::vector<std::pair<uint32_t, uint32_t>> colours;  // rgb, count
    for (int c = 0; c < 256; c++) {
        if (!per_index[c]) continue;
        uint32_t key = uint32_t(pal[3 * c]) << 16 | uint32_t(pal[3 * c + 1]) << 8 | pal[3 * c + 2];
        auto it = std::find_if(colours.begin(), colours.end(), [&](auto& e) { return e.first == key; });
        if (it == colours.end()) colours.push_back({key, per_index[c]});
        else it->second += per_index[c];
    }
    uint32_t top = 0;
    for (auto& e : colours) top = std::max(top, e.second);
    double share = double(top) / (double(pcw) * pch);
    if (share >= best_ && have()) return;
    best_ = share;
    found = share < 0.9;
    w = pw, h = ph, x0 = px0, y0 = py0, cw = pcw, ch = pch;
    size_t n = size_t(pw) * size_t(ph);
    rgb.resize(n * 3);
    for (size_t i = 0; i < n; i++) memcpy(&rgb[3 * i], pal + 3 * pixels[i], 3);
    if (found && stop_) throw host::ProgramExit{0};
}

std::vector<uint8_t> fit_picture(const std::vector<uint8_t>& rgb, int w, int h, int x0, int y0, int cw,
                                 int ch, int size, int& ow, int& oh) {
    // Width over height as a monitor shows the part: a 320 x 200 or 640 x
    // 400 screen fills a 4:3 monitor, and a movie of that size was made for one.
    bool tall = (h == 200 || h == 400) || (cw == 320 && ch == 200) || (cw == 640 && ch == 400);
    double pixel_aspect = tall ? 5.0 / 6.0 : 1.0;
    double dw = cw * pixel_aspect, dh = ch;
    if (dw >= dh) {
        ow = size;
        oh = std::max(1, int(std::lround(size * dh / dw)));
    } else {
        oh = size;
        ow = std::max(1, int(std::lround(size * dw / dh)));
    }
    std::vector<uint8_t> out(size_t(ow) * oh * 3);
    for (int y = 0; y < oh; y++) {
        // The source rows and columns this pixel covers (at least one).
        int sy0 = y0 + int(int64_t(y) * ch / oh), sy1 = std::max(sy0 + 1, y0 + int(int64_t(y + 1) * ch / oh));
        for (int x = 0; x < ow; x++) {
            int sx0 = x0 + int(int64_t(x) * cw / ow), sx1 = std::max(sx0 + 1, x0 + int(int64_t(x + 1) * cw / ow));
            unsigned sum[3] = {0, 0, 0}, n = 0;
            for (int sy = sy0; sy < sy1; sy++)
                for (int sx = sx0; sx < sx1; sx++, n++)
                    for (int k = 0; k < 3; k++) sum[k] += rgb[(size_t(sy) * w + sx) * 3 + k];
            for (int k = 0; k < 3; k++) out[(size_t(y) * ow + x) * 3 + k] = uint8_t((sum[k] + n / 2) / n);
        }
    }
    return out;
}

namespace {
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}
}  // namespace

bool write_rgb_png(const std::string& path, const uint8_t* rgb, int w, int h) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        fclose(f);
        errno = errno ? errno : EIO;
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < h; y++) png_write_row(png, const_cast<png_bytep>(rgb + size_t(y) * w * 3));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    bool ok = fflush(f) == 0 && !ferror(f);
    return fclose(f) == 0 && ok;
}

int thumbnailer_main(int argc, char** argv) {
    const char* usage = "usage: vimbrel-thumbnailer -s SIZE INPUT OUTPUT.png\n";
    long size = 128;
    int i = 1;
    if (i + 1 < argc && strcmp(argv[i], "-s") == 0) {
        char* end = nullptr;
        size = strtol(argv[i + 1], &end, 10);
        if (!*argv[i + 1] || *end || size < 1 || size > 4096) {
            fprintf(stderr, "vimbrel-thumbnailer: bad size '%s'\n%s", argv[i + 1], usage);
            return 2;
        }
        i += 2;
    }
    if (argc - i != 2) {
        fputs(usage, stderr);
        return 2;
    }
    std::string input = argv[i], output = argv[i + 1];
    // The run goes from the input's folder (a long path is no file
    // specification); the output is named from here.
    if (output[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return 1;
        output = std::string(cwd) + "/" + output;
    }
    size_t slash = input.find_last_of('/');
    std::string name = input.substr(slash == std::string::npos ? 0 : slash + 1);
    if (slash != std::string::npos && chdir(input.substr(0, slash + 1).c_str()) != 0) {
        fprintf(stderr, "vimbrel-thumbnailer: %s: %s\n", input.c_str(), strerror(errno));
        return 1;
    }
    nlohmann::json facts = probe_file(name);
    // Only the file's own part of the screen counts: no black frame round a
    // small movie or picture.
    int fw = 0, fh = 0;
    if (facts.contains("width") && facts["width"].is_number() && facts.contains("height")) {
        fw = facts["width"].get<int>();
        fh = facts["height"].get<int>();
    }
    PictureChooser chooser(fw, fh, true);
    host::Config cfg;
    cfg.sink = &chooser;
    cfg.key_end_quietly = true;
    // Named alone, a movie plays one pass and the run ends where it would
    // loop, its last picture shown (with L1 the screen would go back to text
    // before the monitor showed a last frame drawn after its retrace).
    std::vector<std::string> args = {name};
    // The program's own messages are no thumbnail's business.
    fflush(stdout);
    int saved = dup(1);
    if (FILE* null = freopen("/dev/null", "w", stdout)) (void)null;
    RunEnd r = run_headless(cfg, args);
    fflush(stdout);
    if (saved >= 0) {
        dup2(saved, 1);
        close(saved);
    }
    if (!chooser.have()) {
        fprintf(stderr, "vimbrel-thumbnailer: %s shows nothing (status %d)\n", input.c_str(), r.status);
        return 1;
    }
    int ow, oh;
    auto out = fit_picture(chooser.rgb, chooser.w, chooser.h, chooser.x0, chooser.y0, chooser.cw,
                           chooser.ch, int(size), ow, oh);
    if (!write_rgb_png(output, out.data(), ow, oh)) {
        fprintf(stderr, "vimbrel-thumbnailer: cannot write %s: %s\n", output.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace tools
