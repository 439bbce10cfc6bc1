#pragma once
// The timing every benchmark shares: milliseconds since a start, and the median of runs; and the
// tiny size every benchmark runs at when ORVEL_BENCH_TINY=1 (scripts/test runs each one so, to
// see that it still runs to the end: its figures then mean nothing).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace orvel::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// True under ORVEL_BENCH_TINY=1: sizes and runs as small as still go through every step.
inline bool tiny() {
    const char* value = std::getenv("ORVEL_BENCH_TINY");
    return value != nullptr && std::string_view(value) == "1";
}

// A new empty folder of its own under the system's temporary folder (the process id in its name,
// so that two runs at once do not share it).
inline std::filesystem::path fresh_folder(std::string_view name) {
    auto folder = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace orvel::bench
