// On the real clock (a window, or --realtime) the program runs on the
// virtual clock's timeline, held to wall time: the same pictures at the
// same times, the retrace waits neither giving up nor spinning, and a host
// that falls far behind resynchronises once.
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/vga.h"
#include "test_display_support.h"
#include "test_movies_writer.h"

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
        EXPECT_TRUE(m.vga().in_retrace(m.now())) << i;
    }
    int64_t t1 = m.now();
    double c1 = cpu_seconds();
    // Twenty retraces at 70 Hz on the program's clock, as on the virtual one.
    EXPECT_EQ((t1 - t0 + 500000) / (1000000000 / 70), 20);
    EXPECT_LT(c1 - c0, 0.5 * double(t1 - t0) / 1e9);
    VWaitEnd();
    EXPECT_FALSE(m.vga().in_retrace(m.now()));
    // The display period counts as about a microsecond a read, as on a PC.
    canOutSB = 0xFF;
    TestVGA();
    EXPECT_GT(double(scancnt), 1e6 / 70 * 0.9);
    EXPECT_LT(double(scancnt), 1e6 / 70 * 1.1);
}

// The lines of a frame log, split at tabs, without the header; `header`
// gets that.
std::vector<std::vector<std::string>> read_log(const vt::fs::path& p, std::string& header) {
    std::ifstream in(p);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    std::getline(in, header);
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::istringstream ls(line);
        std::string c;
        while (std::getline(ls, c, '\t')) cells.push_back(c);
        if (!line.empty() && line.back() == '\t') cells.push_back("");
        rows.push_back(cells);
    }
    return rows;
}

// A host that falls further behind than it can catch up (here: the program
// computing for 0.6 s without waiting) resynchronises once and logs it.
TEST(RealClock, FallingFarBehindResynchronisesOnceAndSaysSo) {
    vt::TempDir tmp;
    auto cfg = vt::Fixture::headless();
    cfg.realtime = true;
    cfg.frame_log = (tmp / "log").string();
    {
        vt::Fixture fx(cfg);
        auto& m = host::M();
        m.start_clock();
        m.wait(20000000);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        m.wait(20000000);
        m.wait(200000000);
    }
    std::string header;
    auto rows = read_log(tmp / "log", header);
    EXPECT_EQ(header, "frame\ttime_ms\twall_ms");
    int resyncs = 0;
    for (auto& r : rows)
        if (!r.empty() && r[0] == "resync") {
            resyncs++;
            ASSERT_EQ(r.size(), 3u);
            // Stamped when it happened: after the 20 ms waited before the stop.
            EXPECT_GE(std::stod(r[1]), 20.0);
            EXPECT_GE(std::stod(r[2]), 600.0);
        }
    EXPECT_EQ(resyncs, 1) << vt::slurp(tmp / "log");
}

struct SameAsVirtual : ::testing::TestWithParam<bool> {};

// A movie with keys (stop, two single steps, play on, faster) played with
// --realtime gives the capture of the virtual clock, picture for picture and
// time_ms for time_ms; the frame log lists the same pictures, each reaching
// the capture no earlier than its time.
TEST_P(SameAsVirtual, CaptureAndFrameLog) {
    bool flc = GetParam();
    vt::TempDir tmp;
    std::string movie = flc ? "M.FLC" : "M.FLI";
    tmp.write(movie, vt::write_movie(vt::simple_movie(flc, 24, 320, 200, flc ? 40 : 3)));
    tmp.write("keys.txt", "0.35 key s\n0.5 key a\n0.6 key a\n0.8 key Enter\n0.9 key +\n");
    auto run = [&](const std::string& cap, std::vector<std::string> host_opts) {
        host_opts.insert(host_opts.end(), {"--headless", "--input", "keys.txt", "--capture", cap,
                                           "--frame-log", cap + ".log", movie, "L1"});
        auto r = vt::run_binary(host_opts, tmp.path);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    run("virtual", {});
    run("real", {"--realtime"});
    std::string vh, rh;
    auto v = vt::read_frames(tmp / "virtual", &vh);
    auto r = vt::read_frames(tmp / "real", &rh);
    ASSERT_GT(v.size(), 20u);
    EXPECT_EQ(vt::slurp(tmp / "virtual" / "frames.tsv"), vt::slurp(tmp / "real" / "frames.tsv"));
    for (size_t i = 0; i < std::min(v.size(), r.size()); i++)
        EXPECT_EQ(vt::slurp(tmp / "virtual" / v[i].file), vt::slurp(tmp / "real" / r[i].file)) << v[i].file;

    for (const char* which : {"virtual", "real"}) {
        std::string header;
        auto log = read_log(tmp / (std::string(which) + ".log"), header);
        EXPECT_EQ(header, "frame\ttime_ms\twall_ms");
        size_t k = 0;
        // wall_ms is the host's clock: only its form is checked here; how
        // it follows time_ms is bench/bench_pacing.sh's to measure.
        for (auto& row : log) {
            ASSERT_EQ(row.size(), 3u) << which;
            if (row[0] == "resync") continue;  // a very busy machine
            ASSERT_LT(k, v.size()) << which;
            EXPECT_EQ(row[0], std::to_string(v[k].frame)) << which;
            EXPECT_EQ(row[1], v[k].time_ms) << which;
            EXPECT_NE(row[2].find_first_of("0123456789"), std::string::npos) << which << ": " << row[2];
            k++;
        }
        EXPECT_EQ(k, v.size()) << which;
    }
}

INSTANTIATE_TEST_SUITE_P(RealClock, SameAsVirtual, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "Flc" : "Fli"); });

}  // namespace
