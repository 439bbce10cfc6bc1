#pragma once
// The timing every benchmark shares: milliseconds since a start, and the median of runs.
#include <algorithm>
#include <chrono>
#include <vector>

namespace orvel::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace orvel::bench
