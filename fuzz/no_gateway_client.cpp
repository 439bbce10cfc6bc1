// The fuzz build leaves the gateway connection out (its coroutines do not build with clang 14).
// Start-up code still names its thread body; no fuzz target ever starts it.
#include <cstdio>

#include "files/gateway_client.hpp"

namespace orvel {

void run_gateway_client(std::string, std::string, std::string, std::string, WorkingDirCell) {
    std::fputs("gateway : absente de la compilation de fuzzing\n", stderr);
}

}  // namespace orvel
