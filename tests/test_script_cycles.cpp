// Scripts that cycle without showing a file (LINK A -> B -> A, LINK to
// itself, a bare LOOP) must still see the clock move, so that the time limit
// and Esc end them after a bounded number of passes instead of spinning for
// minutes. How long that takes in wall time is bench/bench_cycles.sh's.
#include <ostream>

#include "host/dos.h"
#include "test_support.h"

namespace {

struct CycleCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* start;
    int lines_per_pass;  // script lines one pass of the cycle reads
};

void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }

const CycleCase kCycles[] = {
    {"LinkPingPong", {{"A.TXT", "LINK B\n"}, {"B.TXT", "LINK A\n"}}, "A.TXT", 2},
    {"LinkSelf", {{"SELF.TXT", "# round and round\nLINK SELF\n"}}, "SELF", 2},
    {"BareLoop", {{"SPIN.TXT", "LOOP\n"}}, "SPIN.TXT", 1},
};

std::string cycle_name(const testing::TestParamInfo<CycleCase>& i) { return i.param.name; }

// ---- the real binary ---------------------------------------------------------

class ScriptCycle : public testing::TestWithParam<CycleCase> {
protected:
    vt::TempDir d;
    void SetUp() override {
        for (auto& [n, text] : GetParam().files) d.write(n, text);
    }
    // Runs the binary headless with these keys; a run still going after four
    // minutes (far beyond any busy machine) counts as hung.
    int run(const std::string& keys, const std::string& limit) {
        d.write("keys.txt", keys);
        pid_t pid = vt::spawn_binary({"--headless", "--time-limit", limit, "--input", (d / "keys.txt").string(),
                                      GetParam().start},
                                     d.path, d / "out", d / "err");
        return vt::wait_child(pid, 240);
    }
    std::string err() const { return vt::slurp(d / "err"); }
};

// A key still to come keeps the run going: only the clock can end it.
TEST_P(ScriptCycle, TimeLimitEndsIt) {
    EXPECT_EQ(run("90 key Esc\n", "30"), 124) << err();
    EXPECT_EQ(err(), "vimbrel: time limit of 30 s reached\n");
}

TEST_P(ScriptCycle, EscEndsIt) {
    EXPECT_EQ(run("20 key Esc\n", "60"), 0) << err();  // a quit between script lines is a normal end
    EXPECT_EQ(err(), "");
}

INSTANTIATE_TEST_SUITE_P(Cycles, ScriptCycle, testing::ValuesIn(kCycles), cycle_name);

// ---- in process: the passes counted -----------------------------------------

class CyclePass : public testing::TestWithParam<CycleCase> {
protected:
    vt::TempDir d;
    std::unique_ptr<vt::ChDir> cd;
    void SetUp() override {
        for (auto& [n, text] : GetParam().files) d.write(n, text);
        cd = std::make_unique<vt::ChDir>(d.path);
    }
    // Runs the cycle; its exit status (-1 when it returned) and the passes it
    // made, counted by the script lines it read.
    std::pair<int, uint64_t> run(host::Config cfg) {
        vt::Fixture fx(cfg);
        char line[128];
        snprintf(line, sizeof line, "%s", GetParam().start);
        uint64_t before = host::text_lines_read();
        int st = vt::exit_status_of([&] { DoCmdLn(line, 0); });
        // (After the time limit the clock is not read again: that would end
        // the run a second time.)
        if (st == -1) end_ms = double(fx.m->now()) / 1e6;
        return {st, (host::text_lines_read() - before) / uint64_t(GetParam().lines_per_pass)};
    }
    double end_ms = 0;
};

// A pass costs at least a millisecond of the program's clock: a time limit
// of T seconds is reached in at most 1000 T passes.
TEST_P(CyclePass, CostsAtLeastAMillisecond) {
    host::Config cfg = vt::Fixture::headless();
    cfg.time_limit = 0.2;
    auto [st, passes] = run(cfg);
    EXPECT_EQ(st, 124);
    EXPECT_GE(passes, 10u) << "the script did not go round";
    EXPECT_LE(passes, 200u) << "passes to reach a limit of 0.2 s";
}

// Esc is seen at the first line after it: within a LINK's 2 ms, the dearest
// line of a cycle.
TEST_P(CyclePass, EscIsSeenWithinOnePass) {
    vt::TempDir keys;
    keys.write("keys.txt", "0.15 key Esc\n");
    host::Config cfg = vt::Fixture::headless();
    cfg.time_limit = 60;
    cfg.input_file = (keys / "keys.txt").string();
    auto [st, passes] = run(cfg);
    EXPECT_EQ(st, -1);  // returned: a quit between lines
    EXPECT_GE(end_ms, 150);
    EXPECT_LT(end_ms, 153) << "ms on the program's clock";
    EXPECT_LE(passes, 151u);  // 150 ms of passes, and the line that sees the key
}

INSTANTIATE_TEST_SUITE_P(Cycles, CyclePass, testing::ValuesIn(kCycles), cycle_name);

}  // namespace
