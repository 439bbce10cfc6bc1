/*
 * Reads the wall clock as fractional seconds and hands out rising stamps by remembering the last
 * one given.
 */
#include "platform_clock.hpp"

#include <algorithm>
#include <chrono>

namespace orvel::test_peers {

double seconds_since_epoch() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

double PlatformClock::stamp() {
    last_ = std::max(seconds_since_epoch(), last_ + 0.001);
    return last_;
}

}  // namespace orvel::test_peers
