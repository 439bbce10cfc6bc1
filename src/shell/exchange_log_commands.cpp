// The exchange log as the page shows it.
#include "platform/exchange_log.hpp"
#include "shell/commands.hpp"

namespace orvel::commands {

Result<Json> exchange_log_entries(CommandCall&) {
    std::vector<ExchangeEntry> entries = snapshot_exchanges();
    Json out = Json::array();
    for (const auto& entry : entries) out.push_back(exchange_entry_json(entry));
    return out;
}

Result<Json> clear_exchange_log(CommandCall&) {
    clear_exchanges();
    return Json(nullptr);
}

}  // namespace orvel::commands
