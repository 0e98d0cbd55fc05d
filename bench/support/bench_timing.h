#pragma once

#include <chrono>

namespace bench {

// The fastest of several runs: the least disturbed by whatever else the
// machine is doing, and so the fairest to set beside a baseline run the same way.
template <typename F>
double bestSeconds(int rounds, F body) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        body();
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (took.count() < best) best = took.count();
    }
    return best;
}

}  // namespace bench
