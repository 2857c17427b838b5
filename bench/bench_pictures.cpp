// Picture decoding: each reader on a corpus file into picture memory, on a
// fresh headless machine (bench/bench_pictures.sh sets VIMBREL_CORPUS and
// puts the times beside ImageMagick's and Pillow's).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/machine.h"
#include "base/records.h"
#include "display/display.h"
#include "driver/driver.h"
#include "image/image.h"
#include "memory/memory.h"

namespace {

// VIMBREL_CORPUS overrides the default folder, which is relative to the working directory: with it
// unset, "gif/iss634.gif" becomes "../shared/corpus/gif/iss634.gif".
std::string corpus_file(const char* rel) {
    const char* c = std::getenv("VIMBREL_CORPUS");
    return std::string(c ? c : "../shared/corpus") + "/" + rel;
}

// Each benchmark gets a new headless machine with driver, display and memory state reset; every
// iteration opens, reads, closes and frees the reader's EMS handle, so iterations do not
// accumulate memory.
void read_path(benchmark::State& state, ImageReader reader, const std::string& path) {
    host::Config cfg;
    cfg.headless = true;
    auto m = std::make_unique<host::Machine>(cfg);
    host::set_machine(m.get());
    reset_driver_state();
    reset_display_state();
    reset_memory_state();
    // When memory cannot be set up the benchmark is skipped and no iteration is timed.
    if (Init_Memory() != 0) {
        state.SkipWithError("no memory");
        return;
    }
    // image_path takes a mutable char pointer, so a copy of the path supplies one.
    std::string name = path;
    for (auto _ : state) {
        showImageStr s{};
        s.image_path = name.data();
        int f = faropen(path.c_str(), 0);
        if (f < 0) {
            state.SkipWithError("file not found");
            break;
        }
        s.image_handle = unsigned(f);
        reader(&s);
        farclose(f);
        Free_EMS(int(s.EMS_handle));
        benchmark::DoNotOptimize(tbuf[0]);
    }
    host::set_machine(nullptr);
}

void read_picture(benchmark::State& state, ImageReader reader, const char* rel) {
    read_path(state, reader, corpus_file(rel));
}

// Every GIF, PCX and TGA of the corpus as read_corpus/DIR/NAME, for
// bench/bench_peers.py.
const bool corpus_registered = [] {
    namespace fs = std::filesystem;
    // Runs at static initialisation, before main calls Initialize; a missing directory only sets
    // ec, so a missing corpus registers nothing here.
    std::vector<std::string> rels;
    for (const char* dir : {"gif", "pcx", "tga"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(corpus_file(dir), ec))
            if (e.is_regular_file()) rels.push_back(std::string(dir) + "/" + e.path().filename().string());
    }
    // Directory order is unspecified, so sorting keeps benchmark names and order the same from run
    // to run.
    std::sort(rels.begin(), rels.end());
    for (const auto& rel : rels) {
        // The reader comes from the first three characters: "pcx/mask.pcx" picks ReadPCX, and
        // anything not gif or pcx gets ReadTGA.
        ImageReader r = rel.compare(0, 3, "gif") == 0 ? ReadGIF : rel.compare(0, 3, "pcx") == 0 ? ReadPCX : ReadTGA;
        std::string path = corpus_file(rel.c_str());
        benchmark::RegisterBenchmark(("read_corpus/" + rel).c_str(),
                                     [r, path](benchmark::State& st) { read_path(st, r, path); })
            ->Unit(benchmark::kMicrosecond);
    }
    return true;
}();

}  // namespace

// Fixed cases; a missing file skips the case with "file not found" rather than failing
// registration.
BENCHMARK_CAPTURE(read_picture, gif_iss634, ReadGIF, "gif/iss634.gif")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_picture, gif_test_colors, ReadGIF, "gif/test.colors.gif")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_picture, pcx_allegro, ReadPCX, "pcx/allegro.pcx")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_picture, tga_p_16, ReadTGA, "tga/p_16.tga")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_picture, tga_SR_DATA, ReadTGA, "tga/SR_DATA.TGA")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_picture, pcx_mask, ReadPCX, "pcx/mask.pcx")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_picture, pcx_pil184, ReadPCX, "pcx/pil184.pcx")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_picture, tga_SR_RGB, ReadTGA, "tga/SR_RGB.TGA")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_picture, tga_cbw8, ReadTGA, "tga/cbw8.tga")->Unit(benchmark::kMicrosecond);
