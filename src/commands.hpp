#pragma once
// Command bodies, grouped by the module that owns the work. The dispatcher's table points at
// them; a body receives its extracted arguments and the application state.
#include "dispatcher.hpp"

namespace orvel::commands {

// status and enrolment
Result<Json> get_status(CommandCall& call);
Result<Json> get_last_username(CommandCall& call);

// opening with the system
Result<Json> open_project_folder(CommandCall& call);
Result<Json> open_project_file(CommandCall& call);
Result<Json> open_tutorials(CommandCall& call);
// The tutorial pages' address for the platform address in AUTH_PROXY_URL.
Result<std::string> tutorials_address(std::optional<int64_t> tuto);

// device key
Result<Json> device_key_remembered(CommandCall& call);
Result<Json> forget_device_key(CommandCall& call);

}  // namespace orvel::commands
