// The benchmarks' verdict: each figure with a limit ends its line with "ok" or "OVER", and a benchmark
// with a figure over its limit ends with exit code 1 (`./run bench` lists those lines and fails). Not a
// benchmark itself.
#pragma once

namespace bench {

inline bool& AnyOver() {
    static bool over = false;
    return over;
}

// The word that ends a figure's line; an OVER is remembered for the exit code.
inline const char* Verdict(bool withinLimit) {
    if (!withinLimit) AnyOver() = true;
    return withinLimit ? "ok" : "OVER";
}

// What main returns once every figure is printed: 1 when one was over its limit.
inline int ExitCode() { return AnyOver() ? 1 : 0; }

}  // namespace bench
