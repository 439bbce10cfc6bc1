// Status, enrolment and account commands.
#include "commands.hpp"
#include "config.hpp"
#include "env.hpp"
#include "server.hpp"
#include "text.hpp"

namespace orvel::commands {

Result<Json> get_status(CommandCall& call) {
    AppState& state = call.state();
    SortedJson status;
    auto dir = state.working_dir->get();
    // A folder name can hold arbitrary bytes while JSON text has to be UTF-8, so the path is
    // cleaned before it goes in.
    status["working_dir"] = dir ? SortedJson(to_valid_utf8(dir->string())) : SortedJson(nullptr);
    status["port"] = LOCAL_SERVICE_PORT;
    // Enrolled means no more than that the state holds a platform client at this moment; nothing
    // is asked of the platform.
    status["enrolled"] = state.platform.get() != nullptr;
    status["version"] = state.version;
    auto url = env::get("AUTH_PROXY_URL");
    status["auth_proxy_url"] = url ? SortedJson(*url) : SortedJson(nullptr);
    return Json(status);
}

Result<Json> get_last_username(CommandCall& call) {
    auto name = load_config(call.state().config_dir).last_username;
    return name ? Json(*name) : Json(nullptr);
}

}  // namespace orvel::commands
