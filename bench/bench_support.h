// Benchmarks that cannot run here (no display, no corpus) say so, and the
// run then ends with a non-zero status instead of passing for a result.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>

namespace vb {

inline std::atomic<int>& unrunnable() {
    static std::atomic<int> n{0};
    return n;
}

inline void cannot_run(benchmark::State& st, const char* bench, const char* why) {
    fprintf(stderr, "vimbrel_bench: %s cannot run: %s\n", bench, why);
    st.SkipWithError(why);
    unrunnable()++;
}

}  // namespace vb
