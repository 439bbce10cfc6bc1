#include "server.hpp"

namespace orvel {

void run_local_server(std::optional<std::string>, WorkingDirCell) {
    // The loopback file service is not part of this build yet.
}

}  // namespace orvel
