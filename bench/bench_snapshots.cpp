// Snapshot writers: the time to save a 640 x 480 screen as GIF, PCX and TGA,
// and the size of the file. The picture comes from VIMBREL_BENCH_PICTURE
// (768 bytes of 6-bit palette, then 640 x 480 indices) or is made up.
// bench/bench_snapshots.sh runs this beside ImageMagick.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "host/machine.h"
#include "base/base.h"
#include "display/display.h"
#include "image/image.h"

namespace {

struct Screen {
    std::unique_ptr<host::Machine> m;
    std::string dir;
    std::vector<uint8_t> work = std::vector<uint8_t>(65552);
    Screen() {
        host::Config c;
        c.headless = true;
        m = std::make_unique<host::Machine>(c);
        host::set_machine(m.get());
        reset_display_state();
        ScrOpen();
        VGASetMode(0x4101);
        std::vector<uint8_t> pal(768), pix(640 * 480);
        const char* src = getenv("VIMBREL_BENCH_PICTURE");
        std::ifstream in(src ? src : "", std::ios::binary);
        if (!(src && in.read(reinterpret_cast<char*>(pal.data()), 768) &&
              in.read(reinterpret_cast<char*>(pix.data()), std::streamsize(pix.size())))) {
            // Bands of runs and gradients, as a rendered frame has them.
            for (size_t i = 0; i < 768; i++) pal[i] = uint8_t(i / 12);
            for (int y = 0; y < 480; y++)
                for (int x = 0; x < 640; x++)
                    pix[size_t(y) * 640 + x] = uint8_t((x / 40) * 16 + (y * y / 200 + x / 7) % 16);
        }
        for (uint32_t a = 0; a < pix.size();) {
            uint32_t left;
            vmBytePtr p = SetPage(a, &left);
            uint32_t n = std::min<uint32_t>(left, uint32_t(pix.size()) - a);
            memcpy(p, pix.data() + a, n);
            a += n;
        }
        BlastLUT(pal.data(), 0);
        char t[] = "/tmp/vimbrel-bench-XXXXXX";
        dir = mkdtemp(t);
    }
    ~Screen() {
        host::set_machine(nullptr);
        m.reset();
        std::filesystem::remove_all(dir);
    }
};

void Snap(benchmark::State& st, int (*writer)(const char*, vmBytePtr, vmBytePtr, uint32_t)) {
    Screen s;
    std::string path = s.dir + "/SNAP";
    for (auto _ : st) writer(path.c_str(), video_window(), s.work.data(), 65552);
    st.counters["bytes"] = double(std::filesystem::file_size(path));
}

void SnapGIF640x480(benchmark::State& st) { Snap(st, SnapGIF); }
void SnapPCX640x480(benchmark::State& st) { Snap(st, SnapPCX); }
void SnapTGA640x480(benchmark::State& st) { Snap(st, SnapTGA); }
BENCHMARK(SnapGIF640x480)->Unit(benchmark::kMillisecond);
BENCHMARK(SnapPCX640x480)->Unit(benchmark::kMillisecond);
BENCHMARK(SnapTGA640x480)->Unit(benchmark::kMillisecond);

}  // namespace
