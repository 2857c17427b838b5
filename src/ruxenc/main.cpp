// ruxenc: writes a RUX movie from 320 x 200 indexed PNG pictures, or from an
// FLI/FLC movie played headless through the player's frame capture.
#include <fcntl.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ruxenc.h"

namespace fs = std::filesystem;

static const char* kUsage =
    "usage: ruxenc [OPTIONS] OUT.RUX PICTURE.png ...\n"
    "       ruxenc [OPTIONS] OUT.RUX --movie MOVIE.FLC\n"
    "\n"
    "Each picture becomes one frame of the allowed kinds that gives it back\n"
    "exactly: planar run-length and delta frames coded to play fastest, other\n"
    "kinds the smallest.\n"
    "  --kinds K      linear (0,1,2), planar (4,5,6, the default), direct\n"
    "                 (4000,4001,4002), timed (4004,4005,4006), or a comma list\n"
    "                 of kinds in hex\n"
    "  --ms N         display time of a frame in milliseconds (default 70, or\n"
    "                 with --movie each picture's own time)\n"
    "  --fps F        the same as a frame rate\n"
    "  --no-palette   no palettes: the movie plays in the standard colours\n"
    "  --movie FILE   the pictures a 320 x 200 FLI/FLC movie shows, in order and\n"
    "                 for as long as it shows them, taken from one headless\n"
    "                 pass of vimbrel (next to this program)\n"
    "At the end one line tells the frames, the kinds used (hex), the size and\n"
    "the playing time.\n";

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

// Every pixel black on the screen: the mode set before a movie's first frame.
static bool all_black(const rux::Picture& p) {
    for (uint8_t i : p.pixels)
        if (p.dac[3 * i] || p.dac[3 * i + 1] || p.dac[3 * i + 2]) return false;
    return true;
}

// A folder of our own under the temporary directory, removed with
// everything in it however the program leaves.
struct TempFolder {
    fs::path path;
    ~TempFolder() { remove(); }
    void remove() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
        path.clear();
    }
};
static TempFolder temp;

// Ctrl-C, a hang-up or a kill while the player runs: the player is stopped
// too, and the folder goes before this program ends.
static volatile sig_atomic_t stop_signal = 0;
static void on_signal(int sig) { stop_signal = sig; }
static constexpr int kStops[] = {SIGINT, SIGTERM, SIGHUP};

[[noreturn]] static void stop_by_signal() {
    temp.remove();
    signal(stop_signal, SIG_DFL);
    raise(stop_signal);
    _exit(128 + stop_signal);
}

struct MovieHeader {
    bool known = false;        // an FLI or FLC header was read
    int width = 0, height = 0;
    double frame_ms = 0;       // the delay between frames
};

// The movie's size and speed from its header. Anything unusual is left to
// the player to report.
static MovieHeader read_header(const std::string& movie) {
    MovieHeader h;
    uint8_t b[20];
    FILE* f = fopen(movie.c_str(), "rb");
    if (!f) return h;
    bool got = fread(b, 1, sizeof b, f) == sizeof b;
    fclose(f);
    if (!got) return h;
    auto rd16 = [&](int at) { return unsigned(b[at] | b[at + 1] << 8); };
    unsigned magic = rd16(4);
    if (magic != 0xAF11 && magic != 0xAF12) return h;
    h.known = true;
    h.width = int(rd16(8));
    h.height = int(rd16(10));
    if (magic == 0xAF11) {
        h.frame_ms = rd16(16) * 1000.0 / 70;
    } else {
        int32_t ms = int32_t(rd16(16) | rd16(18) << 16);
        h.frame_ms = ms > 0 ? std::min(ms, 65535) : 0;
    }
    return h;
}

struct Captured {
    rux::Picture pic;
    double ms = 0;   // when the monitor began to show it
};

// Plays the movie once through the player, headless, and reads back every
// picture its capture wrote.
static bool capture_movie(const std::string& movie, std::vector<Captured>& shots, std::string& err) {
    fs::path self = fs::read_symlink("/proc/self/exe");
    fs::path player = self.parent_path() / "vimbrel";
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "ruxenc-XXXXXX").string();
    if (ec || !mkdtemp(tmpl.data())) {
        err = "cannot make a temporary folder";
        return false;
    }
    temp.path = tmpl;
    struct Handlers {
        Handlers() {
            struct sigaction sa {};
            sa.sa_handler = on_signal;   // no SA_RESTART: the wait below returns
            for (int sig : kStops) sigaction(sig, &sa, nullptr);
        }
        ~Handlers() {
            for (int sig : kStops) signal(sig, SIG_DFL);
            if (stop_signal) stop_by_signal();
        }
    } handlers;

    std::string cap = (temp.path / "cap").string(), said = (temp.path / "player.txt").string();
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execl(player.c_str(), player.c_str(), "--headless", "--capture", cap.c_str(), "--", movie.c_str(), "L1", "K",
              "X320", "Y200", static_cast<char*>(nullptr));
        fprintf(stderr, "cannot run %s: %s\n", player.c_str(), strerror(errno));
        _exit(127);
    }
    if (pid < 0) {
        err = "cannot start " + player.string();
        return false;
    }
    int st = 0;
    for (;;) {
        if (stop_signal) kill(pid, SIGTERM);
        if (waitpid(pid, &st, 0) >= 0) break;
        if (errno != EINTR) {
            err = "lost the player";
            return false;
        }
    }
    if (stop_signal) stop_by_signal();
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        // The player's own words, as it would have printed them.
        std::ifstream in(said);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::ostringstream e;
        e << "cannot take the pictures of " << movie << ": ";
        if (WIFSIGNALED(st)) e << "the player ended on signal " << WTERMSIG(st);
        else e << "the player ended with status " << WEXITSTATUS(st);
        if (!text.empty()) e << ":\n" << text;
        err = e.str();
        return false;
    }
    std::ifstream tsv(temp.path / "cap" / "frames.tsv");
    std::string line;
    std::getline(tsv, line);
    while (std::getline(tsv, line)) {
        if (stop_signal) stop_by_signal();
        std::istringstream ls(line);
        std::string fr, t, w, h, mode, file;
        ls >> fr >> t >> w >> h >> mode >> file;
        if (w != "320" || h != "200") continue;
        Captured c;
        c.ms = strtod(t.c_str(), nullptr);
        if (!read_png((temp.path / "cap" / file).string(), c.pic, err)) return false;
        shots.push_back(std::move(c));
    }
    temp.remove();
    return true;
}

// The movie's frames and how long each was on the screen. The black mode set
// before the first frame is no frame (a movie's own black frames are). Nor is a palette change seen alone: the
// player loads a frame's palette at a retrace and draws its pixels after it,
// so the monitor shows the new colours on the old pixels for one refresh.
// That refresh is counted to the picture before it.
static void movie_frames(const std::vector<Captured>& shots, double last_ms, std::vector<rux::Picture>& frames,
                         std::vector<double>& durations) {
    const double refresh = 1000.0 / 70;
    std::vector<double> starts;
    for (size_t i = 0; i < shots.size(); i++) {
        const rux::Picture& p = shots[i].pic;
        if (i == 0 && all_black(p)) continue;
        if (i > 0 && i + 1 < shots.size()) {
            const rux::Picture& before = shots[i - 1].pic;
            const rux::Picture& after = shots[i + 1].pic;
            bool palette_alone = p.pixels == before.pixels && p.dac != before.dac;
            bool drawn_next = after.dac == p.dac && after.pixels != p.pixels;
            if (palette_alone && drawn_next && shots[i + 1].ms - shots[i].ms < refresh + 0.5) continue;
        }
        frames.push_back(p);
        starts.push_back(shots[i].ms);
    }
    for (size_t k = 0; k < starts.size(); k++)
        durations.push_back(k + 1 < starts.size() ? starts[k + 1] - starts[k] : last_ms);
}

// "4 x89, 5 x1": the kinds written, in hex, with their counts.
static std::string kinds_used(const std::vector<uint16_t>& chosen) {
    std::map<uint16_t, unsigned> n;
    for (uint16_t k : chosen) n[k]++;
    std::string s;
    char buf[32];
    for (auto& [k, c] : n) {
        snprintf(buf, sizeof buf, "%s%X x%u", s.empty() ? "" : ", ", unsigned(k), c);
        s += buf;
    }
    return s;
}

int main(int argc, char** argv) {
    rux::Options opt;
    std::string out, movie;
    std::vector<std::string> inputs;
    bool timed = false;   // --ms or --fps given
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
            timed = true;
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
    std::vector<rux::Picture> frames;
    try {
        rux::check_kinds(opt.kinds);
    } catch (const rux::EncodeError& e) {
        fprintf(stderr, "ruxenc: %s\n", e.what());
        return 2;
    }
    if (!movie.empty()) {
        MovieHeader h = read_header(movie);
        if (h.known && (h.width != 320 || h.height != 200)) {
            fprintf(stderr, "ruxenc: %s is %d x %d; RUX movies are 320 x 200\n", movie.c_str(), h.width, h.height);
            return 1;
        }
        std::vector<Captured> shots;
        if (!capture_movie(movie, shots, err)) {
            temp.remove();
            fprintf(stderr, "ruxenc: %s\n", err.c_str());
            return 1;
        }
        movie_frames(shots, h.frame_ms, frames, opt.durations_ms);
        // The player counts 1192 timer ticks to its millisecond (149 x 8),
        // 0.1% short of the timer's 1193.182: the times are stretched by as
        // much, so that the pictures keep their places to the end of a
        // long movie.
        for (double& d : opt.durations_ms) d *= 1193.182 / 1192;
        if (timed) opt.durations_ms.clear();
    }
    for (auto& p : inputs) {
        rux::Picture pic;
        if (!read_png(p, pic, err)) {
            fprintf(stderr, "ruxenc: %s\n", err.c_str());
            return 1;
        }
        frames.push_back(std::move(pic));
    }
    try {
        std::vector<uint16_t> chosen;
        std::vector<uint32_t> shown;
        rux::Bytes data = rux::EncodeMovie(frames, opt, &chosen, &shown);
        std::ofstream f(out, std::ios::binary);
        f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        f.close();
        if (!f) {
            fprintf(stderr, "ruxenc: cannot write %s\n", out.c_str());
            return 1;
        }
        uint64_t ms = 0;
        for (uint32_t t : shown) ms += t;
        printf("%s: %zu frames (kinds %s), %zu bytes, %.2f s\n", out.c_str(), chosen.size(),
               kinds_used(chosen).c_str(), data.size(), double(ms) / 1000);
    } catch (const rux::EncodeError& e) {
        fprintf(stderr, "ruxenc: %s\n", e.what());
        return 1;
    }
    return 0;
}
