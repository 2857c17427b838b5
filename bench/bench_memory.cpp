// Cost of the page window and of preloading a large movie, against plain
// reads of the same file in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/machine.h"
#include "bench_support.h"
#include "base/base.h"
#include "memory/memory.h"

namespace {

std::string big_movie() {
    std::vector<std::string> dirs;
    if (const char* e = getenv("VIMBREL_CORPUS")) dirs.push_back(e);
    dirs.push_back("../shared/corpus");
    for (auto& d : dirs) {
        std::string p = d + "/flc/HWdopple.flc";
        if (std::filesystem::exists(p)) return p;
    }
    return {};
}

struct Machine {
    std::unique_ptr<host::Machine> m;
    Machine(long ems_kb, long xms_kb, long dos_kb) {
        host::Config c;
        c.headless = true;
        c.ems_kb = ems_kb;
        c.xms_kb = xms_kb;
        c.dos_memory_kb = dos_kb;
        m = std::make_unique<host::Machine>(c);
        host::set_machine(m.get());
        reset_memory_state();
        Init_Memory();
    }
    ~Machine() { host::set_machine(nullptr); }
};

// Modes: 0 expanded memory, 1 conventional memory (a heap large enough for
// the movie, beyond a real PC's 640 KB), 2 extended memory.
void BM_Preload(benchmark::State& state) {
    std::string path = big_movie();
    if (path.empty()) {
        vb::cannot_run(state, "BM_Preload", "the shared corpus is missing (../shared/corpus or VIMBREL_CORPUS)");
        return;
    }
    int mode = int(state.range(0));
    long ems = mode == 0 ? 8192 : 0, xms = mode == 2 ? 8192 : 0, dos = mode == 1 ? 8192 : 400;
    Machine mc(ems, xms, dos);
    for (auto _ : state) {
        int f = faropen(path.c_str(), 0);
        int r = load_EMS_pages(f);
        if (r) state.SkipWithError("load failed");
        Free_EMS(int(EMS_handle));
        farclose(f);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(path)));
}
BENCHMARK(BM_Preload)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_ReadFileRaw(benchmark::State& state) {
    std::string path = big_movie();
    if (path.empty()) {
        vb::cannot_run(state, "BM_ReadFileRaw", "the shared corpus is missing (../shared/corpus or VIMBREL_CORPUS)");
        return;
    }
    std::vector<char> buf(49152);
    for (auto _ : state) {
        int f = open(path.c_str(), O_RDONLY);
        while (read(f, buf.data(), buf.size()) > 0) {}
        close(f);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(std::filesystem::file_size(path)));
}
BENCHMARK(BM_ReadFileRaw)->Unit(benchmark::kMillisecond);

// One window positioning per chunk, as the frame loader does; addresses walk
// forward through a 4 MB movie in steps of a typical chunk.
void BM_WindowPosition(benchmark::State& state) {
    bool ems = state.range(0) == 0;
    Machine mc(ems ? 8192 : 0, 0, ems ? 400 : 8192);
    EMS_handle = unsigned(Malloc_EMS(260));
    uint32_t addr = 0;
    for (auto _ : state) {
        vmBytePtr p = goto_EMS_address(addr);
        benchmark::DoNotOptimize(*p);
        addr = (addr + 7001) % (256 * 16384);
    }
}
BENCHMARK(BM_WindowPosition)->Arg(0)->Arg(1);

}  // namespace
