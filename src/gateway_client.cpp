#include "gateway_client.hpp"

namespace orvel {

void run_gateway_client(std::string, std::string, std::string, std::string, WorkingDirCell) {
    // The gateway connection is not part of this build yet.
}

}  // namespace orvel
