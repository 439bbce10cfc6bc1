// Vault commands whose whole work is done here.
#include "commands.hpp"
#include "vault.hpp"

namespace orvel::commands {

Result<Json> device_key_remembered(CommandCall& call) { return Json(orvel::device_key_remembered(call.state())); }

Result<Json> forget_device_key(CommandCall& call) { return Json(orvel::forget_device_key(call.state())); }

}  // namespace orvel::commands
