#pragma once
// Precise system time.
#include <cstdint>

namespace orvel::os {

// Seconds since 1970 with a fraction (clock_gettime(CLOCK_REALTIME)).
double now_seconds();
// Milliseconds since 1970 with a fraction.
double now_millis();

}  // namespace orvel::os
