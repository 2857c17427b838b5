// On the real clock (a window, or --realtime) the retrace waits keep their
// meaning: they neither give up nor spin.
#include <ctime>

#include "host/vga.h"
#include "test_support.h"

namespace {

double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

TEST(RealClock, RetraceWaitsFollowTheRefreshWithoutSpinning) {
    auto cfg = vt::Fixture::headless();
    cfg.realtime = true;
    vt::Fixture fx(cfg);
    auto& m = host::M();
    VWait();
    int64_t t0 = m.now();
    double c0 = cpu_seconds();
    for (int i = 0; i < 20; i++) {
        VWait();
        EXPECT_TRUE(m.vga().in_retrace(m.now()) || m.now() - t0 > 0) << i;
    }
    int64_t t1 = m.now();
    double c1 = cpu_seconds();
    // Twenty retraces at 70 Hz: the waits never gave up (a busy host may
    // make them late, never early), and they slept rather than spun.
    EXPECT_GT(double(t1 - t0) / 1e9, 15.0 / 70);
    EXPECT_LT(c1 - c0, 0.5 * double(t1 - t0) / 1e9) << "CPU seconds against wall seconds";
    VWaitEnd();
    EXPECT_FALSE(m.vga().in_retrace(m.now()));
    // The display period counts as about a microsecond a read, as on a PC.
    canOutSB = 0xFF;
    TestVGA();
    // (A busy host can only shorten the stretch counted, never lengthen it
    // beyond a period and a bit.)
    EXPECT_GT(double(scancnt), 1000);
    EXPECT_LT(double(scancnt), 1e6 / 70 * 2.1);
}

}  // namespace
