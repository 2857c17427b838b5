// RUX playback against FLI and FLC playback of the same pictures: the whole
// player, headless on the virtual clock (waits cost no wall time), one movie
// of 48 frames a run. The rate counter is frames decoded and shown per
// second of CPU.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/test_movies_writer.h"
#include "ruxenc/ruxenc.h"
#include "bench_support.h"
#include "host/machine.h"
#include "anim/rux.h"
#include "display/display.h"
#include "driver/driver.h"
#include "input/input.h"
#include "memory/memory.h"

namespace {

constexpr int kFrames = 48;

// A textured background, a band that scrolls and a ball that circles:
// parts of each picture change, as in most movies.
std::vector<rux::Picture> pictures() {
    std::vector<rux::Picture> out;
    std::array<uint8_t, 768> pal{};
    for (int i = 0; i < 256; i++) {
        pal[3 * i] = uint8_t((i * 3) & 63);
        pal[3 * i + 1] = uint8_t((i / 4) & 63);
        pal[3 * i + 2] = uint8_t((255 - i) / 4);
    }
    for (int k = 0; k < kFrames; k++) {
        rux::Picture p;
        p.dac = pal;
        p.pixels.resize(64000);
        double cx = 160 + 100 * std::cos(k * 2 * M_PI / kFrames), cy = 100 + 60 * std::sin(k * 2 * M_PI / kFrames);
        for (int y = 0; y < 200; y++)
            for (int x = 0; x < 320; x++) {
                uint8_t v = uint8_t((x / 8 + y / 8) % 2 ? 40 + (x ^ y) % 16 : 90 + (x * y) % 8);
                if (y >= 80 && y < 110) v = uint8_t(160 + ((x + 4 * k) / 5) % 40);
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < 400) v = 250;
                p.pixels[size_t(y) * 320 + x] = v;
            }
        out.push_back(std::move(p));
    }
    return out;
}

struct Files {
    std::filesystem::path dir;
    Files() {
        char t[] = "/tmp/vimbrel-bench-rux-XXXXXX";
        dir = mkdtemp(t);
    }
    ~Files() { std::filesystem::remove_all(dir); }
    std::string write(const std::string& name, const std::string& data) {
        std::ofstream(dir / name, std::ios::binary) << data;
        return (dir / name).string();
    }
};

Files& files() {
    static Files f;
    return f;
}

std::string movie_file(int which) {
    static std::vector<std::string> paths;
    if (paths.empty()) {
        auto pics = pictures();
        vt::MovieSpec fli, flc;
        fli.flc = false;
        fli.speed = 0;
        flc.speed = 0;
        for (auto& p : pics) {
            fli.frames.push_back(p.pixels);
            flc.frames.push_back(p.pixels);
        }
        fli.palettes.push_back(pics[0].dac);
        flc.palettes.push_back(pics[0].dac);
        paths.push_back(files().write("M.FLI", vt::write_movie(fli)));
        paths.push_back(files().write("M.FLC", vt::write_movie(flc)));
        // Every frame a whole picture (BRUN), to set beside the full kinds.
        std::string full = vt::write_movie(flc);
        std::string head = full.substr(0, 128), body;
        for (size_t i = 0; i <= pics.size(); i++) {
            const auto& p = pics[i % pics.size()];
            std::vector<std::string> chunks;
            if (i == 0) chunks.push_back(vt::chunk(4, vt::palette_payload(p.dac, true)));
            chunks.push_back(vt::chunk(15, vt::brun_payload(p.pixels, 320, 200)));
            body += vt::frame_record(chunks);
        }
        vt::set32(head, 0, uint32_t(128 + body.size()));
        paths.push_back(files().write("MFULL.FLC", head + body));
        const std::vector<std::vector<uint16_t>> kinds = {
            {0}, {1}, {0, 2}, {5}, {6}, {5, 4}, {4, 5, 6},
            {0x4000}, {0x4001}, {0x4000, 0x4002}, {0x4005}, {0x4006}, {0x4005, 0x4004}};
        for (size_t i = 0; i < kinds.size(); i++) {
            rux::Options o;
            o.kinds = kinds[i];
            o.frame_ms = 0;
            rux::Bytes b = rux::EncodeMovie(pics, o);
            paths.push_back(files().write("M" + std::to_string(i) + ".RUX", std::string(b.begin(), b.end())));
        }
    }
    return paths[size_t(which)];
}

// The program's exit status (0 when it returned).
int play(const std::string& path) {
    host::Config c;
    c.headless = true;
    host::Machine m(c);
    host::set_machine(&m);
    reset_driver_state();
    reset_command_state();
    reset_display_state();
    reset_rux_state();
    reset_memory_state();
    reset_params_state();
    reset_script_state();
    std::string a0 = "vimbrel", a1 = path, a2 = "L1", a3 = "X320", a4 = "Y200";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    int status = 0;
    try {
        vimbrel_main(5, argv);
    } catch (const host::ProgramExit& e) {
        status = e.code;
    }
    host::set_machine(nullptr);
    return status;
}

void Movie(benchmark::State& st) {
    std::string path = movie_file(int(st.range(0)));
    if (int status = play(path)) {
        std::string why = "the movie ended with status " + std::to_string(status);
        vb::cannot_run(st, "Movie", why.c_str());
        return;
    }
    for (auto _ : st) play(path);
    st.counters["frames_per_s"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
    st.SetLabel(std::filesystem::path(path).filename().string());
}
// 0 FLI, 1 FLC (deltas after the first frame), 2 FLC (every frame whole);
// RUX: 3 kind 0, 4 kind 1, 5 kinds 0+2, 6 kind 5, 7 kind 6, 8 kinds 5+4,
// 9 kinds 4-6, 10 4000h, 11 4001h, 12 4000h+4002h, 13 4005h, 14 4006h,
// 15 4005h+4004h.
BENCHMARK(Movie)->DenseRange(0, 15)->Unit(benchmark::kMillisecond);

}  // namespace
