// vimbrel --export OUT: the pictures a headless run shows, kept with their
// clock times, then written as an animated GIF (the program's own LZW
// encoder) or handed to the ffmpeg program as a constant-rate video.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../host/capture.h"
#include "../host/sink.h"
#include "../image/gif.h"
#include "../image/snap.h"
#include "probe.h"
#include "session.h"
#include "tools.h"

// Declared here so posix_spawn can hand ffmpeg this process's environment unchanged.
extern char** environ;

namespace tools {

namespace {

using Clock = std::chrono::steady_clock;

// One line on stderr, rewritten in place, once the work has taken a second.
class Progress {
public:
    // Silent for the first second after construction, then at most once every 200 ms; the carriage
    // return and the 70-column padding make each line overwrite the last, even a longer one.
    void say(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        auto now = Clock::now();
        if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(200))
            return;
        last_ = now;
        char line[160];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        fprintf(stderr, "\rvimbrel: %-70s", line);
        fflush(stderr);
        shown_ = true;
    }
    // Ends the rewritten line with a newline only if one was printed, so later error messages
    // start on a fresh line.
    void done() {
        if (shown_) fputc('\n', stderr);
        shown_ = false;
    }

private:
    // last_ starts at the clock's epoch, so the first call after the opening second always prints.
    Clock::time_point start_ = Clock::now(), last_{};
    bool shown_ = false;
};

// The pictures of the run, kept in an unnamed temporary file.
struct Picture {
    // Nanoseconds of the run's clock; the progress line divides it by 1e9 for seconds.
    int64_t t;
    int w, h;
    uint16_t mode;
    long offset;  // the DAC's 768 levels, then w x h indices
};

// Receives each picture from the headless run and appends it to the temporary file, so memory
// holds only the small index in pics. The writers then read the pictures back in order.
class Recorder : public host::FrameSink {
public:
    Recorder() : f_(tmpfile()) {}
    ~Recorder() override {
        if (f_) fclose(f_);
    }
    bool ok() const { return f_ && !failed_; }
    void picture(int64_t t, int w, int h, uint16_t mode, const uint8_t* pixels,
                 const uint8_t* dac) override {
        // After a failed write, ok() stays false and later pictures are dropped; export_main
        // checks ok() after the run and gives up.
        if (!ok()) return;
        // The offset is taken before writing, so it points at the DAC block that begins this
        // picture's record.
        long off = ftell(f_);
        if (fwrite(dac, 1, 768, f_) != 768 || fwrite(pixels, 1, size_t(w) * size_t(h), f_) != size_t(w) * size_t(h))
            failed_ = true;
        pics.push_back({t, w, h, mode, off});
        // progress must be set before the run starts, because it is used here without a null
        // check.
        progress->say("recording: %.1f s of the run, %zu pictures", double(t) / 1e9, pics.size());
    }
    // The picture's palette (as 8-bit levels) and its indices.
    bool load(const Picture& p, uint8_t rgb[768], std::vector<uint8_t>& pix) {
        uint8_t dac[768];
        pix.resize(size_t(p.w) * size_t(p.h));
        // The same stream was last written, and C requires a flush or a seek before reading from
        // it. Both are done here, so a load may follow any number of pictures.
        if (fflush(f_) != 0 || fseek(f_, p.offset, SEEK_SET) != 0 || fread(dac, 1, 768, f_) != 768 ||
            fread(pix.data(), 1, pix.size(), f_) != pix.size())
            return false;
        host::dac_to_rgb(dac, rgb);
        return true;
    }
    // ... centred on a W x H screen.
    bool screen(const Picture& p, int W, int H, uint8_t rgb[768], std::vector<uint8_t>& canvas);
    std::vector<Picture> pics;
    Progress* progress = nullptr;

private:
    FILE* f_;
    bool failed_ = false;
};

// ---- GIF ------------------------------------------------------------------

FILE* g_out = nullptr;
bool g_out_failed = false;
void out_bytes(const void* p, uint32_t n) {
    if (!g_out_failed && fwrite(p, 1, n, g_out) != n) g_out_failed = true;
}
void out_byte(uint8_t b) { out_bytes(&b, 1); }
void out_word(unsigned v) {
    out_byte(uint8_t(v));
    out_byte(uint8_t(v >> 8));
}

// A picture centred on the export's screen; outside it, the colour nearest
// to black.
void place(const Picture& p, const std::vector<uint8_t>& pix, const uint8_t* rgb, int W, int H,
           std::vector<uint8_t>& canvas) {
    // When the picture fills the screen, every cell is overwritten below, so the fill colour does
    // not matter.
    canvas.assign(size_t(W) * size_t(H), 0);
    if (p.w != W || p.h != H) {
        // The darkest colour is the one with the least sum of its three levels; with the strict
        // comparison, ties keep the lowest index.
        int best = 0, bestsum = 1 << 30;
        for (int c = 0; c < 256; c++) {
            int s = rgb[3 * c] + rgb[3 * c + 1] + rgb[3 * c + 2];
            if (s < bestsum) bestsum = s, best = c;
        }
        std::fill(canvas.begin(), canvas.end(), uint8_t(best));
    }
    // W and H are the largest sizes of the run, so the offsets are never negative. For example,
    // 320 x 200 on 640 x 400 starts at x 160, y 100.
    int x0 = (W - p.w) / 2, y0 = (H - p.h) / 2;
    for (int y = 0; y < p.h; y++) memcpy(&canvas[size_t(y + y0) * W + x0], &pix[size_t(y) * p.w], size_t(p.w));
}

bool Recorder::screen(const Picture& p, int W, int H, uint8_t rgb[768], std::vector<uint8_t>& canvas) {
    // Reused from picture to picture, so it is not reallocated for every load.
    thread_local std::vector<uint8_t> pix;
    if (!load(p, rgb, pix)) return false;
    place(p, pix, rgb, W, H, canvas);
    return true;
}

// Hundredths of a second from the first picture, rounded: each delay is the
// difference of two of these, so the rounding never adds up.
long centis(int64_t t, int64_t t0) { return long(std::llround(double(t - t0) / 1e7)); }

// Only called with at least one picture, since pics[0] is read unchecked. "x" in the mode fails if
// the file already exists, which keeps a file created since export_main's check.
int write_gif(Recorder& rec, int64_t end, int W, int H, const std::string& out, Progress& progress) {
    g_out = fopen(out.c_str(), "wbx");
    if (!g_out) {
        fprintf(stderr, "vimbrel: cannot create %s: %s\n", out.c_str(), strerror(errno));
        return 73;
    }
    g_out_failed = false;
    // The encoder's working tables are three blocks of 4096 entries taken from this one vector.
    // They are reached through the shared pointers set here, which must be cleared before the
    // vector is freed.
    std::vector<uint16_t> tables(3 * 4096 + 1);
    child = tables.data();
    shade = child + 4096;
    sib = child + 8192;
    stack = nullptr;

    const auto& pics = rec.pics;
    uint8_t global[768], rgb[768], prev_rgb[768];
    std::vector<uint8_t> canvas, prev;
    // Delays are measured from the first picture, so rounding in centis cannot drift.
    int64_t t0 = pics[0].t;
    bool ok = true;
    for (size_t i = 0; i < pics.size() && ok; i++) {
        const Picture& p = pics[i];
        if (!(ok = rec.screen(p, W, H, rgb, canvas))) break;
        if (i == 0) {
            memcpy(global, rgb, 768);
            out_bytes("GIF89a", 6);
            out_word(unsigned(W));
            out_word(unsigned(H));
            out_byte(0xF7);  // a global table of 256 entries, 8 bits a primary
            out_byte(0);
            out_byte(0);
            out_bytes(global, 768);
            // Loop for ever, as the movie would.
            out_bytes("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
        }
        // Only what changed on the screen, as colours: a palette change
        // redraws only the pixels whose colour it changed.
        int x0 = W, y0 = H, x1 = -1, y1 = -1;
        // The first picture is always written whole, because there is nothing on the GIF's screen
        // yet.
        if (i == 0) {
            x0 = y0 = 0, x1 = W - 1, y1 = H - 1;
        } else {
            for (int y = 0; y < H; y++) {
                const uint8_t* a = &canvas[size_t(y) * W];
                const uint8_t* b = &prev[size_t(y) * W];
                for (int x = 0; x < W; x++)
                    if (memcmp(rgb + 3 * a[x], prev_rgb + 3 * b[x], 3) != 0) {
                        x0 = std::min(x0, x), x1 = std::max(x1, x);
                        y0 = std::min(y0, y), y1 = std::max(y1, y);
                    }
            }
            if (x1 < 0) x0 = y0 = x1 = y1 = 0;  // same colours: one pixel keeps the count
        }
        // The last picture is held until end, which export_main stretches past the run's last
        // moment.
        int64_t next = i + 1 < pics.size() ? pics[i + 1].t : end;
        // For example, pictures at 0, 14.29 ms and 28.57 ms give 0, 1 and 3 hundredths, so the
        // delays are 1 and 2. Their sum matches the true 2.857 hundredths, rounded.
        long delay = centis(next, t0) - centis(p.t, t0);
        // The rectangle's indices; where the screen keeps its colour, an index
        // none of the changed pixels uses, made transparent, so that the
        // unchanged parts compress to runs.
        int rw = x1 - x0 + 1, rh = y1 - y0 + 1;
        std::vector<uint8_t> rect(size_t(rw) * rh);
        std::vector<bool> same(rect.size(), false);
        bool used[256] = {};
        for (int y = 0; y < rh; y++)
            for (int x = 0; x < rw; x++) {
                size_t at = size_t(y + y0) * W + size_t(x + x0), k = size_t(y) * rw + x;
                rect[k] = canvas[at];
                // Colours are compared, not indices, so an index that moved with an unchanged
                // colour still counts as the same.
                same[k] = i > 0 && memcmp(rgb + 3 * canvas[at], prev_rgb + 3 * prev[at], 3) == 0;
                if (!same[k]) used[rect[k]] = true;
            }
        int clear = -1;
        // The lowest index no changed pixel uses. The first picture never gets one, and if the
        // changed pixels use all 256, clear stays -1 and the rectangle is written opaque.
        for (int c = 0; c < 256 && clear < 0 && i > 0; c++)
            if (!used[c]) clear = c;
        if (clear >= 0)
            for (size_t k = 0; k < rect.size(); k++)
                if (same[k]) rect[k] = uint8_t(clear);
        out_bytes("\x21\xF9\x04", 3);
        // Bit 0 marks the transparent index as valid; the 04h part is the "do not dispose" method.
        out_byte(clear >= 0 ? 0x05 : 0x04);  // leave the frame in place
        // The delay field is 16 bits, so delays past about 655 seconds are cut to that.
        out_word(unsigned(std::clamp(delay, 0L, 65535L)));
        out_byte(uint8_t(clear >= 0 ? clear : 0));
        out_byte(0);
        out_byte(0x2C);
        out_word(unsigned(x0));
        out_word(unsigned(y0));
        out_word(unsigned(rw));
        out_word(unsigned(rh));
        // A local table of 256 entries follows only when this picture's colours differ from the
        // first picture's. The same palette reuses the global table.
        bool local = memcmp(rgb, global, 768) != 0;
        out_byte(local ? 0x87 : 0x00);
        if (local) out_bytes(rgb, 768);
        // The LZW minimum code size, which is 8 because indices use all 8 bits.
        out_byte(8);
        const uint8_t* row_at = rect.data();
        // The callback hands the encoder one rectangle row per call, top to bottom, advancing
        // row_at by rw each time.
        EncodeGIFRows(rw, rh,
                      [&](uint8_t* row) {
                          memcpy(row, row_at, size_t(rw));
                          row_at += rw;
                      },
                      out_bytes);
        // The zero-length block that ends the image data.
        out_byte(0);
        // After the swap, canvas holds the old previous screen; screen() overwrites it completely
        // on the next picture.
        prev.swap(canvas);
        memcpy(prev_rgb, rgb, 768);
        progress.say("writing GIF: picture %zu of %zu", i + 1, pics.size());
        ok = !g_out_failed;
    }
    child = shade = sib = nullptr;
    // The trailer is written even after a failure, since the file is about to be closed and
    // removed anyway.
    out_byte(0x3B);
    bool closed = fflush(g_out) == 0 && !ferror(g_out) && !g_out_failed;
    if (fclose(g_out) != 0) closed = false;
    g_out = nullptr;
    if (!ok || !closed) {
        // errno may be zero when the only failure was a short fwrite, so EIO stands in for the
        // message.
        fprintf(stderr, "vimbrel: cannot write %s: %s\n", out.c_str(), strerror(errno ? errno : EIO));
        unlink(out.c_str());
        return 74;
    }
    return 0;
}

// ---- video ------------------------------------------------------------------

bool find_program(const char* name, std::string& path) {
    // With PATH unset, only /usr/bin and /bin are searched.
    const char* env = getenv("PATH");
    std::string dirs = env ? env : "/usr/bin:/bin";
    size_t p = 0;
    // Using <= means a trailing colon still yields one last, empty entry, which is searched as the
    // current directory, like an empty entry anywhere else.
    while (p <= dirs.size()) {
        size_t c = dirs.find(':', p);
        std::string d = dirs.substr(p, c == std::string::npos ? std::string::npos : c - p);
        std::string f = (d.empty() ? "." : d) + "/" + name;
        if (access(f.c_str(), X_OK) == 0) {
            path = f;
            return true;
        }
        if (c == std::string::npos) break;
        p = c + 1;
    }
    return false;
}

// Any other combination gets H.264. A lossy .mkv takes the same arguments as .mp4 but without
// faststart, which moves the index to the front of an .mp4 so it can play before it fully loads.
std::vector<std::string> codec_args(const std::string& ext, bool lossless) {
    if (ext == ".webm")
        return lossless ? std::vector<std::string>{"-c:v", "libvpx-vp9", "-lossless", "1", "-pix_fmt", "gbrp"}
                        : std::vector<std::string>{"-c:v", "libvpx-vp9", "-b:v", "0", "-crf", "30",
                                                   "-pix_fmt", "yuv420p"};
    if (ext == ".mkv" && lossless) return {"-c:v", "ffv1", "-pix_fmt", "bgr0"};
    std::vector<std::string> a = lossless
        ? std::vector<std::string>{"-c:v", "libx264rgb", "-qp", "0", "-pix_fmt", "rgb24"}
        : std::vector<std::string>{"-c:v", "libx264", "-crf", "18", "-pix_fmt", "yuv420p"};
    if (ext == ".mp4") a.insert(a.end(), {"-movflags", "+faststart"});
    return a;
}

int write_video(Recorder& rec, int64_t end, int W, int H, int scale, bool square, bool lossless,
                const std::string& ffmpeg, const std::string& out, const std::string& ext,
                Progress& progress) {
    const auto& pics = rec.pics;
    // The monitor's own rate: every picture starts on a frame of the video.
    int fps = (pics[0].h == 200 || pics[0].h == 400) ? 70 : 60;
    int OW = W * scale, OH = H * scale;
    char size[32], rate[16];
    snprintf(size, sizeof size, "%dx%d", OW, OH);
    snprintf(rate, sizeof rate, "%d", fps);
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                                     "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", size,
                                     "-framerate", rate, "-i", "pipe:0"};
    // 320 x 200 and 640 x 400 pixels are taller than wide on a 4:3 monitor.
    if (!square && (H == 200 || H == 400)) args.insert(args.end(), {"-vf", "setsar=5/6"});
    for (auto& a : codec_args(ext, lossless)) args.push_back(a);
    // Never a second meaning for the name: no protocol, no option, no overwrite.
    args.insert(args.end(), {"-n", "file:" + out});
    std::vector<char*> av;
    // av points into args' strings, so args must outlive the spawn.
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);

    int fd[2];
    if (pipe(fd) != 0) return 74;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // ffmpeg reads the frames from its stdin, and it must not keep the write end open. Otherwise
    // it would never see end-of-file once close(fd[1]) runs below.
    posix_spawn_file_actions_adddup2(&fa, fd[0], 0);
    posix_spawn_file_actions_addclose(&fa, fd[1]);
    pid_t pid;
    int e = posix_spawn(&pid, ffmpeg.c_str(), &fa, nullptr, av.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fd[0]);
    if (e != 0) {
        close(fd[1]);
        fprintf(stderr, "vimbrel: cannot run %s: %s\n", ffmpeg.c_str(), strerror(e));
        return 69;
    }
    // A dead ffmpeg would otherwise kill this process with SIGPIPE. With the signal ignored, write
    // fails instead and the loop stops; the old handler comes back after the wait.
    auto old_pipe = signal(SIGPIPE, SIG_IGN);
    uint8_t rgb[768];
    std::vector<uint8_t> canvas, frame(size_t(OW) * OH * 3);
    int64_t t0 = pics[0].t;
    // The video frame a moment falls on, rounded; at 70 fps, a picture at 0.5 s lands on frame 35.
    auto index = [&](int64_t t) { return long(std::llround(double(t - t0) * fps / 1e9)); };
    bool ok = true;
    // The last picture always gets at least one frame, even when end rounds to the same frame as
    // it does.
    long written = 0, total = std::max(index(end), index(pics.back().t) + 1);
    for (size_t i = 0; i < pics.size() && ok; i++) {
        const Picture& p = pics[i];
        if (!(ok = rec.screen(p, W, H, rgb, canvas))) break;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const uint8_t* c = rgb + 3 * canvas[size_t(y) * W + x];
                // Each pixel becomes a scale x scale block; at scale 2, pixel (1,0) fills bytes
                // from 6 to 11 of rows 0 and 1.
                for (int sy = 0; sy < scale; sy++) {
                    uint8_t* d = &frame[(size_t(y * scale + sy) * OW + size_t(x) * scale) * 3];
                    for (int sx = 0; sx < scale; sx++, d += 3) memcpy(d, c, 3);
                }
            }
        // Each picture repeats until the next one's frame. A picture whose next one rounds to an
        // already written frame gets no frames at all, so the later picture wins.
        long until = i + 1 < pics.size() ? index(pics[i + 1].t) : total;
        for (; written < until && ok; written++) {
            size_t done = 0;
            while (done < frame.size()) {
                // A pipe may take less than a full frame, so the remainder is retried. An
                // interrupted call is simply repeated, and any other error, or a write of zero
                // bytes, ends the export.
                ssize_t n = write(fd[1], frame.data() + done, frame.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ok = false;
                    break;
                }
                done += size_t(n);
            }
            progress.say("writing video: frame %ld of %ld", written + 1, total);
        }
    }
    // Closing the write end gives ffmpeg end-of-file, so it finishes the file before the wait
    // returns.
    close(fd[1]);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    signal(SIGPIPE, old_pipe);
    if (!ok || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
        fprintf(stderr, "vimbrel: ffmpeg could not write %s\n", out.c_str());
        return 69;
    }
    return 0;
}

std::string lower_ext(const std::string& path) {
    std::string e = program_extension(path);
    // The cast to uint8_t keeps bytes above 127 from reaching tolower as negative values.
    for (char& c : e) c = char(tolower(uint8_t(c)));
    return e;
}

// How long a movie's last frame stays before the movie would go on: its
// frame delay (none for a picture or a script).
int64_t last_frame_ns(const std::vector<std::string>& args) {
    // Only a single named file can be probed; a pattern that expands to several, or to none, adds
    // no time.
    if (args.empty()) return 0;
    std::vector<std::string> files = expand_spec(args[0]);
    if (files.size() != 1) return 0;
    nlohmann::json j = probe_file(files[0]);
    if (!j.contains("speed") || !j["speed"]["value"].is_number()) return 0;
    double v = j["speed"]["value"].get<double>();
    // With "ms" the value is milliseconds; otherwise it counts seventieths of a second, so 5 gives
    // 5e9 / 70, about 71.4 ms.
    return j["speed"]["unit"] == "ms" ? int64_t(v * 1e6) : int64_t(v * 1e9 / 70);
}

}  // namespace

int export_main(host::Config cfg, const std::vector<std::string>& args) {
    const std::string out = cfg.export_path;
    std::string ext = lower_ext(out);
    bool gif = ext == ".gif";
    if (!gif && ext != ".mp4" && ext != ".webm" && ext != ".mkv") {
        fprintf(stderr, "vimbrel: --export writes .gif, .mp4, .webm or .mkv, not '%s'\n", out.c_str());
        return 2;
    }
    if (args.empty()) {
        fprintf(stderr, "vimbrel: --export needs a file to play\n");
        return 2;
    }
    struct stat st {};
    // lstat also finds a dangling symbolic link, so nothing is written through one.
    if (lstat(out.c_str(), &st) == 0) {
        fprintf(stderr, "vimbrel: %s already exists; remove it or give another name\n", out.c_str());
        return 73;
    }
    std::string ffmpeg;
    if (!gif && !find_program("ffmpeg", ffmpeg)) {
        fprintf(stderr, "vimbrel: writing %s needs the ffmpeg program (Debian: apt-get install ffmpeg)\n",
                ext.c_str());
        return 69;
    }
    Progress progress;
    Recorder rec;
    rec.progress = &progress;
    if (!rec.ok()) {
        fprintf(stderr, "vimbrel: cannot make a temporary file: %s\n", strerror(errno));
        return 74;
    }
    // cfg is this function's own copy, so the sink and quiet-end settings do not reach the caller.
    cfg.sink = &rec;
    cfg.key_end_quietly = true;  // one pass of a looping movie is the export
    RunEnd r = run_headless(cfg, args);
    // Status 124 from the run counts as a normal end of the export.
    if (r.status == 124) r.status = 0;
    if (!rec.ok()) {
        progress.done();
        fprintf(stderr, "vimbrel: cannot keep the pictures in a temporary file: %s\n", strerror(errno));
        return 74;
    }
    if (rec.pics.empty()) {
        progress.done();
        if (r.status == 0) fprintf(stderr, "vimbrel: the run showed nothing; %s not written\n", out.c_str());
        // The run's own failure status is kept when there is one; otherwise the empty run itself
        // is the failure.
        return r.status ? r.status : 1;
    }
    // The last picture stays until the run ends, and a movie's last frame
    // one frame delay longer, until the next pass would start: so a loop
    // keeps the movie's pace.
    int64_t last = rec.pics.back().t;
    // The later of two limits: the run's end plus the movie's last delay, or one 70th of a second
    // (14285714 ns in integers) past the last picture. This keeps the last picture from getting a
    // zero delay.
    int64_t end = std::max(r.end_ns + last_frame_ns(args), last + int64_t(1000000000 / 70));
    int W = 0, H = 0;
    // Each dimension's maximum is taken separately, so the screen can be larger than every single
    // picture.
    for (auto& p : rec.pics) W = std::max(W, p.w), H = std::max(H, p.h);
    int rc;
    if (gif) {
        rc = write_gif(rec, end, W, H, out, progress);
    } else {
        // Without a set scale, screens under 400 lines are doubled, so 320 x 200 becomes 640 x
        // 400.
        int scale = cfg.scale > 0 ? cfg.scale : (H < 400 ? 2 : 1);
        rc = write_video(rec, end, W, H, scale, cfg.square_pixels, cfg.lossless, ffmpeg, out, ext, progress);
    }
    progress.done();
    // A writing error takes precedence; otherwise the run's own status is returned.
    return rc ? rc : r.status;
}

}  // namespace tools
