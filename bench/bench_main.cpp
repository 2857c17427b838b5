// The benchmarks' main: as Google Benchmark's own, but a benchmark that
// could not run makes the exit status non-zero.
#include "bench_support.h"

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (int n = vb::unrunnable().load()) {
        fprintf(stderr, "vimbrel_bench: %d benchmark%s could not run\n", n, n == 1 ? "" : "s");
        return 1;
    }
    return 0;
}
