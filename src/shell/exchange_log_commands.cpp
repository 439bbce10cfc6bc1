// The exchange log as the page shows it.
#include "platform/exchange_log.hpp"
#include "shell/commands.hpp"
#include "base/text.hpp"

namespace orvel::commands {

namespace {

Result<uint64_t> mark_field(const Json& after, const char* key) {
    auto found = after.find(key);
    const std::string where = format_text("invalid args `after` for command `exchange_log_entries`: field `{}`: ", {key});
    if (found == after.end()) return fail(where + "missing");
    if (!found->is_number_unsigned()) return fail(where + json_invalid_type(*found, "u64"));
    return found->get<uint64_t>();
}

}  // namespace

// The privacy view polls this every second or so: with `after` it gets only what changed,
// instead of the whole ring again.
Result<Json> exchange_log_entries(CommandCall& call) {
    const std::optional<Json> after = call.args.opt_json("after");
    if (!after) {
        Json out = Json::array();
        for (const auto& entry : snapshot_exchanges()) out.push_back(exchange_entry_json(entry));
        return out;
    }
    const ExchangeMark mark{TRY(mark_field(*after, "id")), TRY(mark_field(*after, "version"))};
    ExchangeIncrement increment = exchanges_since(mark);
    Json entries = Json::array();
    for (const auto& entry : increment.entries) entries.push_back(exchange_entry_json(entry));
    Json out = Json::object();
    out["entries"] = std::move(entries);
    out["id"] = increment.id;
    out["version"] = increment.version;
    out["reset"] = increment.reset;
    return out;
}

Result<Json> clear_exchange_log(CommandCall&) {
    clear_exchanges();
    return Json(nullptr);
}

}  // namespace orvel::commands
