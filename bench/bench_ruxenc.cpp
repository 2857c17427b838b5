// The RUX writer's planar coding, in process: a movie of pictures that
// change in parts (a band, a ball), one that changes almost everywhere, and
// one whose pictures barely change. The rate counter is pictures encoded per
// second of CPU.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "ruxenc/ruxenc.h"

namespace {

constexpr int kFrames = 24;

enum Movie { Parts, Everywhere, Barely };

std::vector<rux::Picture> pictures(Movie which) {
    std::mt19937 rng(3);
    std::vector<rux::Picture> out;
    for (int k = 0; k < kFrames; k++) {
        rux::Picture p;
        for (int i = 0; i < 256; i++) p.dac[3 * i] = uint8_t(i / 4);
        p.pixels.resize(64000);
        double cx = 160 + 100 * std::cos(k * 2 * M_PI / kFrames), cy = 100 + 60 * std::sin(k * 2 * M_PI / kFrames);
        for (int y = 0; y < 200; y++)
            for (int x = 0; x < 320; x++) {
                uint8_t v = uint8_t((x / 8 + y / 8) % 2 ? 40 + (x ^ y) % 16 : 90 + (x * y) % 8);
                if (which == Parts && y >= 80 && y < 110) v = uint8_t(160 + ((x + 4 * k) / 5) % 40);
                if (which == Everywhere) v = uint8_t(v + (rng() % 4 ? 0 : rng() % 8) + k);
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < (which == Barely ? 9 : 400)) v = 250;
                p.pixels[size_t(y) * 320 + x] = v;
            }
        out.push_back(std::move(p));
    }
    return out;
}

void Encode(benchmark::State& st) {
    auto pics = pictures(Movie(st.range(0)));
    rux::Options o;
    size_t bytes = 0;
    for (auto _ : st) bytes = rux::EncodeMovie(pics, o).size();
    st.counters["pictures_per_s"] = benchmark::Counter(double(kFrames), benchmark::Counter::kIsIterationInvariantRate);
    st.counters["bytes"] = double(bytes);
    st.SetLabel(st.range(0) == Parts ? "parts change" : st.range(0) == Everywhere ? "changes everywhere" : "barely changes");
}
// 0 parts change, 1 changes everywhere, 2 barely changes.
BENCHMARK(Encode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
