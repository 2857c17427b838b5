// ruxenc: writes a RUX movie from 320 x 200 indexed PNG pictures, or from an
// FLI/FLC movie played headless through the player's frame capture.
#include <png.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ruxenc.h"

namespace fs = std::filesystem;

static const char* kUsage =
    "usage: ruxenc [OPTIONS] OUT.RUX PICTURE.png ...\n"
    "       ruxenc [OPTIONS] OUT.RUX --movie MOVIE.FLC\n"
    "\n"
    "Each picture becomes one frame in the smallest of the allowed kinds that\n"
    "gives it back exactly.\n"
    "  --kinds K      linear (0,1,2), planar (4,5,6, the default), direct\n"
    "                 (4000,4001,4002), timed (4004,4005,4006), or a comma list\n"
    "                 of kinds in hex\n"
    "  --ms N         display time of a frame in milliseconds (default 70)\n"
    "  --fps F        the same as a frame rate\n"
    "  --no-palette   no palettes: the movie plays in the standard colours\n"
    "  --movie FILE   the pictures an FLI/FLC movie shows, in order, taken from\n"
    "                 one headless pass of vimbrel (next to this program)\n";

static bool read_png(const std::string& path, rux::Picture& out, std::string& err) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        err = "cannot open " + path;
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(f);
        err = "cannot read " + path;
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    bool ok = png_get_image_width(png, info) == 320 && png_get_image_height(png, info) == 200 &&
              png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE && png_get_bit_depth(png, info) == 8;
    if (ok) {
        png_colorp pal = nullptr;
        int n = 0;
        png_get_PLTE(png, info, &pal, &n);
        out.dac.fill(0);
        for (int i = 0; i < n && i < 256; i++) {
            out.dac[3 * i] = uint8_t(pal[i].red >> 2);
            out.dac[3 * i + 1] = uint8_t(pal[i].green >> 2);
            out.dac[3 * i + 2] = uint8_t(pal[i].blue >> 2);
        }
        out.pixels.assign(64000, 0);
        for (int y = 0; y < 200; y++) png_read_row(png, out.pixels.data() + 320 * y, nullptr);
        png_read_end(png, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    if (!ok) err = path + ": not a 320 x 200 picture of 8-bit palette indices";
    return ok;
}

// Every pixel black on the screen: the mode set and palette load before a
// movie's first frame.
static bool all_black(const rux::Picture& p) {
    for (uint8_t i : p.pixels)
        if (p.dac[3 * i] || p.dac[3 * i + 1] || p.dac[3 * i + 2]) return false;
    return true;
}

static bool capture_movie(const std::string& movie, std::vector<std::string>& pngs, fs::path& tmp,
                          std::string& err) {
    fs::path self = fs::read_symlink("/proc/self/exe");
    fs::path player = self.parent_path() / "vimbrel";
    char tmpl[] = "/tmp/ruxenc-XXXXXX";
    if (!mkdtemp(tmpl)) {
        err = "cannot make a temporary folder";
        return false;
    }
    tmp = tmpl;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        std::string cap = (tmp / "cap").string();
        execl(player.c_str(), player.c_str(), "--headless", "--capture", cap.c_str(), movie.c_str(), "L1", "K",
              "X320", "Y200", static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        err = "playing " + movie + " with " + player.string() + " failed";
        return false;
    }
    std::ifstream tsv(tmp / "cap" / "frames.tsv");
    std::string line;
    std::getline(tsv, line);
    while (std::getline(tsv, line)) {
        std::istringstream ls(line);
        std::string fr, t, w, h, mode, file;
        ls >> fr >> t >> w >> h >> mode >> file;
        if (w == "320" && h == "200") pngs.push_back((tmp / "cap" / file).string());
    }
    return true;
}

int main(int argc, char** argv) {
    rux::Options opt;
    std::string out, movie;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "ruxenc: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "--kinds") {
            std::string v = value();
            if (!rux::parse_kinds(v, opt.kinds)) {
                fprintf(stderr, "ruxenc: bad kinds '%s'\n", v.c_str());
                return 2;
            }
        } else if (a == "--ms" || a == "--fps") {
            std::string v = value();
            char* end = nullptr;
            double d = strtod(v.c_str(), &end);
            if (*end || !(d > 0)) {
                fprintf(stderr, "ruxenc: bad value for %s: '%s'\n", a.c_str(), v.c_str());
                return 2;
            }
            double ms = a == "--ms" ? d : 1000.0 / d;
            if (ms > 65535) ms = 65535;
            opt.frame_ms = uint32_t(ms + 0.5);
        } else if (a == "--no-palette") {
            opt.palette = false;
        } else if (a == "--movie") {
            movie = value();
        } else if (a.rfind("--", 0) == 0) {
            fprintf(stderr, "ruxenc: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        } else if (out.empty()) {
            out = a;
        } else {
            inputs.push_back(a);
        }
    }
    if (out.empty() || (inputs.empty() == movie.empty())) {
        fputs(kUsage, stderr);
        return 2;
    }

    std::string err;
    fs::path tmp;
    if (!movie.empty() && !capture_movie(movie, inputs, tmp, err)) {
        fprintf(stderr, "ruxenc: %s\n", err.c_str());
        return 1;
    }
    std::vector<rux::Picture> frames;
    for (auto& p : inputs) {
        rux::Picture pic;
        if (!read_png(p, pic, err)) {
            fprintf(stderr, "ruxenc: %s\n", err.c_str());
            return 1;
        }
        // The captured mode set before the movie's first frame is no frame.
        if (!movie.empty() && frames.empty() && all_black(pic)) continue;
        frames.push_back(std::move(pic));
    }
    if (!tmp.empty()) {
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
    try {
        rux::Bytes data = rux::EncodeMovie(frames, opt);
        std::ofstream f(out, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        if (!f) {
            fprintf(stderr, "ruxenc: cannot write %s\n", out.c_str());
            return 1;
        }
    } catch (const rux::EncodeError& e) {
        fprintf(stderr, "ruxenc: %s\n", e.what());
        return 1;
    }
    return 0;
}
