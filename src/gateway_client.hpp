#pragma once
// The gateway connection: a WebSocket with mutual TLS over which the platform asks for files of
// the current project folder.
#include <string>

#include "app_state.hpp"

namespace orvel {

void run_gateway_client(std::string url, std::string cert, std::string key, std::string ca,
                        WorkingDirCell working_dir);

}  // namespace orvel
