#pragma once
// The loopback file service on 127.0.0.1:8765.
#include <optional>
#include <string>

#include "app_state.hpp"

namespace orvel {

inline constexpr int LOCAL_SERVICE_PORT = 8765;

void run_local_server(std::optional<std::string> write_token, WorkingDirCell working_dir);

}  // namespace orvel
