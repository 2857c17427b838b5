// Display costs: a retrace with capture on and nothing changed, a 640x480
// picture handed to the front end, and the CPU an idle hold uses in a real
// window (run with --benchmark_filter=IdleHold under an X server; it
// reports CPU per second of wall time as a counter).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench_support.h"
#include "host/frontend.h"
#include "host/machine.h"
#include "host/vga.h"
#include "host/window.h"
#include "base/base.h"
#include "base/display_state.h"
#include "display/display.h"
#include "input/input.h"

namespace {

struct Setup {
    std::unique_ptr<host::Machine> m;
    std::string dir;
    explicit Setup(bool capture, uint16_t mode) {
        host::Config c;
        c.headless = true;
        if (capture) {
            char t[] = "/tmp/vimbrel-bench-XXXXXX";
            dir = mkdtemp(t);
            c.capture_dir = dir;
        }
        m = std::make_unique<host::Machine>(c);
        host::set_machine(m.get());
        reset_display_state();
        ScrOpen();
        VGASetMode(mode);
        for (uint32_t a = 0; a < uint32_t(driver_xres) * driver_yres; a += 1024) {
            uint32_t left;
            vmBytePtr p = SetPage(a, &left);
            for (int i = 0; i < 1024; i++) p[i] = uint8_t(a / 1024 + i);
        }
        m->wait(100000000);
    }
    ~Setup() {
        host::set_machine(nullptr);
        m.reset();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};

// One retrace seen fresh (the program ran) with nothing changed on screen.
void RetraceUnchanged(benchmark::State& st) {
    Setup s(st.range(0) != 0, uint16_t(st.range(1)));
    int64_t t = s.m->now();
    for (auto _ : st) {
        t = s.m->vga().next_retrace_start(t);
        s.m->vga().on_retrace(t, true);
    }
}
BENCHMARK(RetraceUnchanged)->Args({0, 0x13})->Args({1, 0x13})->Args({1, 0x4101})->Args({1, 0x4107});

// One poll of the input status register on the virtual clock.
void PollRetraceBit(benchmark::State& st) {
    Setup s(false, 0x13);
    for (auto _ : st) benchmark::DoNotOptimize(s.m->inp(0x3DA));
}
BENCHMARK(PollRetraceBit);

// A changed 640x480 picture: compared, kept and presented to a front end
// that copies it, as the window's does.
struct CopyFrontEnd : host::FrontEnd {
    std::vector<uint8_t> pix;
    uint8_t rgb[768];
    void drain_input(host::Machine&) override {}
    void present(host::PictureBuffer p, int w, int h, const uint8_t* c, int, int64_t) override {
        pix.assign(p->begin(), p->begin() + size_t(w) * h);
        memcpy(rgb, c, 768);
    }
    void present_text_mode() override {}
};
void Present640x480(benchmark::State& st) {
    Setup s(false, 0x4101);
    CopyFrontEnd fe;
    s.m->attach_front_end(&fe);
    int64_t t = s.m->now();
    uint8_t v = 0;
    for (auto _ : st) {
        SelectPage(0);
        video_window()[0] = ++v;  // a change, so the picture goes out
        t = s.m->vga().next_retrace_start(t);
        s.m->vga().on_retrace(t, true);
    }
    s.m->attach_front_end(nullptr);
}
BENCHMARK(Present640x480);

// A real window holding a picture for two seconds of wall time: CPU used
// by both threads, per second.
void IdleHold(benchmark::State& st) {
    if (!getenv("DISPLAY")) {
        vb::cannot_run(st, "IdleHold", "no display (DISPLAY is not set); run it under Xvfb");
        return;
    }
    for (auto _ : st) {
        host::Config c;
        host::Machine m(c);
        host::set_machine(&m);
        reset_display_state();
        rusage r0, r1;
        auto w0 = std::chrono::steady_clock::now();
        double wall = 0;
        host::run_with_window(m, [&] {
            ScrOpen();
            VGASetMode(0x13);
            m.delay_ms(500);
            getrusage(RUSAGE_SELF, &r0);
            w0 = std::chrono::steady_clock::now();
            DelaySec(2.0f, 1);  // the program's own hold
            getrusage(RUSAGE_SELF, &r1);
            wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
            ScrClose();
            return 0;
        });
        auto secs = [](const timeval& t) { return double(t.tv_sec) + t.tv_usec / 1e6; };
        double cpu = secs(r1.ru_utime) + secs(r1.ru_stime) - secs(r0.ru_utime) - secs(r0.ru_stime);
        st.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
        host::set_machine(nullptr);
    }
}
BENCHMARK(IdleHold)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
