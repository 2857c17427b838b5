// Scripts that cycle without showing a file (LINK A -> B -> A, LINK to
// itself, a bare LOOP) must still see the clock move, so that the time limit
// and Esc end them promptly instead of after minutes of wall time.
#include <chrono>

#include "test_support.h"

namespace {

struct CycleCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* start;
};

const CycleCase kCycles[] = {
    {"LinkPingPong", {{"A.TXT", "LINK B\n"}, {"B.TXT", "LINK A\n"}}, "A.TXT"},
    {"LinkSelf", {{"SELF.TXT", "# round and round\nLINK SELF\n"}}, "SELF"},
    {"BareLoop", {{"SPIN.TXT", "LOOP\n"}}, "SPIN.TXT"},
};

class ScriptCycle : public testing::TestWithParam<CycleCase> {};

// Runs the binary and returns its status and the wall time it took; a run
// still going after a minute counts as hung.
std::pair<int, double> timed_run(const std::vector<std::string>& args, const vt::TempDir& d) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = vt::spawn_binary(args, d.path, d / "out", d / "err");
    int st = vt::wait_child(pid, 60);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {st, s};
}

TEST_P(ScriptCycle, TimeLimitEndsItWithin5Seconds) {
    vt::TempDir d;
    for (auto& [n, text] : GetParam().files) d.write(n, text);
    auto [st, s] = timed_run({"--headless", "--time-limit", "30", GetParam().start}, d);
    EXPECT_EQ(st, 124);
    EXPECT_LT(s, 5.0) << "wall seconds to reach a 30 s limit";
}

TEST_P(ScriptCycle, EscEndsItWithin5Seconds) {
    vt::TempDir d;
    for (auto& [n, text] : GetParam().files) d.write(n, text);
    d.write("keys.txt", "20 key Esc\n");
    auto [st, s] = timed_run({"--headless", "--time-limit", "60", "--input", (d / "keys.txt").string(),
                              GetParam().start},
                             d);
    EXPECT_EQ(st, 0);  // a quit between script lines is a normal end
    EXPECT_LT(s, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Cycles, ScriptCycle, testing::ValuesIn(kCycles),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
