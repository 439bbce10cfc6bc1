/*
 * Reads the realtime clock once per call and folds whole seconds and nanoseconds into one double,
 * so results jump when the system time is set.
 */
#include "os/clock.hpp"

#include <ctime>

namespace orvel::os {

namespace {

timespec realtime() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

}  // namespace

double now_seconds() {
    timespec ts = realtime();
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double now_millis() {
    timespec ts = realtime();
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace orvel::os
