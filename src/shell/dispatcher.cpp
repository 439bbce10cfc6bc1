#include "shell/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <unordered_map>

#include "shell/commands.hpp"
#include "base/text.hpp"

namespace orvel {

namespace {

using K = ArgKind;
constexpr RunMode UI = RunMode::UI;
constexpr RunMode ASYNC = RunMode::Async;

std::vector<CommandSpec> build_table() {
    namespace c = commands;
    return {
        // start and sign-in
        {"get_status", UI, {}, "", c::get_status},
        {"get_last_username", UI, {}, "", c::get_last_username},
        {"enroll", UI, {{"authProxyUrl", K::String}}, "", c::enroll},
        {"auth_config", ASYNC, {}, "P", c::auth_config},
        {"login", UI, {{"username", K::String}, {"password", K::String}}, "", c::login},  // P in the body, after the attempt line
        {"portal_login", ASYNC, {}, "P", c::portal_login},
        {"cancel_portal_login", UI, {}, "", c::cancel_portal_login},
        {"logout", UI, {}, "I", c::logout},
        {"get_current_user", UI, {}, "", c::get_current_user},
        // account
        {"get_account", ASYNC, {}, "TP", c::get_account},
        {"start_email_verification", ASYNC, {{"email", K::String}}, "TP", c::start_email_verification},
        {"verify_email", ASYNC, {{"code", K::String}}, "TP", c::verify_email},
        {"change_password", UI, {{"currentPassword", K::String}, {"newPassword", K::String}}, "TP", c::change_password},
        {"set_default_storage", UI, {{"storage", K::String}}, "TP", c::set_default_storage},
        // projects
        {"list_work_sessions", UI, {}, "TKP", c::list_work_sessions},
        {"switch_work_session", UI, {{"sessionId", K::String}, {"conversationId", K::OptString}}, "ITPK", c::switch_work_session},
        {"create_work_session", ASYNC,
         {{"kind", K::String}, {"name", K::String}, {"workingDir", K::OptString}, {"model", K::String},
          {"storage", K::OptString}},
         "ITK", c::create_work_session},  // the folder rule, then P, in the body
        {"rename_work_session", UI, {{"sessionId", K::String}, {"name", K::String}}, "TKP", c::rename_work_session},
        {"delete_work_session", UI, {{"sessionId", K::String}}, "I", c::delete_work_session},  // indexing cancel, then T P, in the body
        {"set_session_model", UI, {{"sessionId", K::String}, {"model", K::String}}, "TKP", c::set_session_model},
        {"set_project_storage", ASYNC, {{"sessionId", K::String}, {"storage", K::String}}, "", c::set_project_storage},  // the mode rule, then I T P K, in the body
        {"pick_project_folder", ASYNC, {}, "I", c::pick_project_folder},
        {"open_project_folder", UI, {}, "F", c::open_project_folder},
        {"open_project_file", UI, {{"path", K::String}}, "F", c::open_project_file},
        {"list_models", UI, {}, "TP", c::list_models},
        // conversations
        {"list_conversations", UI, {}, "STPK", c::list_conversations},
        {"switch_conversation", UI, {{"conversationId", K::String}}, "ISTPK", c::switch_conversation},
        {"new_conversation", UI, {}, "IS", c::new_conversation},
        {"rename_conversation", UI, {{"conversationId", K::String}, {"title", K::String}}, "S", c::rename_conversation},  // the title rule, then T P K, in the body
        {"delete_conversation", UI, {{"conversationId", K::String}}, "ISTPK", c::delete_conversation},
        // chat
        {"send_message", ASYNC,
         {{"content", K::String}, {"workflowId", K::OptString}, {"workflowTitle", K::OptString},
          {"workflowNote", K::OptString}, {"images", K::OptStrings}},
         "B", c::send_message},
        {"cancel_message", UI, {}, "", c::cancel_message},
        {"set_auto_approve_writes", UI, {{"enabled", K::Bool}}, "", c::set_auto_approve_writes},
        {"rate_message", UI, {{"sessionId", K::String}, {"messageId", K::Int}, {"rating", K::OptString}}, "TP", c::rate_message},
        {"stop_workflow", UI, {{"title", K::String}}, "ISCTPK", c::stop_workflow},
        {"report_bug", UI,
         {{"error", K::String}, {"comment", K::OptString}, {"source", K::String}, {"messageId", K::OptInt},
          {"details", K::OptObject}, {"excerpt", K::OptArray}},
         "TP", c::report_bug},
        {"open_tutorials", UI, {{"tuto", K::OptByte}}, "", c::open_tutorials},
        // project documents
        {"index_project_files", ASYNC, {}, "S", nullptr},
        {"project_index_status", UI, {}, "W", c::project_index_status},
        {"list_project_files", UI, {}, "W", c::list_project_files},
        {"set_project_file_excluded", UI, {{"path", K::String}, {"excluded", K::Bool}}, "WF", c::set_project_file_excluded},
        {"cancel_indexing", UI, {}, "", nullptr},
        {"indexing_status", UI, {}, "", nullptr},
        // vault and privacy
        {"vault_status", ASYNC, {}, "TP", c::vault_status},
        {"vault_prepare_setup", ASYNC,
         {{"passphrase", K::String}, {"confirmation", K::String}, {"remember", K::Bool}}, "", c::vault_prepare_setup},
        {"vault_prepare_recovery", ASYNC,
         {{"code", K::String}, {"passphrase", K::String}, {"confirmation", K::String}, {"remember", K::OptBool}},
         "", c::vault_prepare_recovery},
        {"vault_confirm", ASYNC, {}, "TP", c::vault_confirm},
        {"vault_unlock", ASYNC, {{"passphrase", K::String}, {"remember", K::Bool}}, "", c::vault_unlock},
        {"vault_change_passphrase", ASYNC,
         {{"current", K::String}, {"passphrase", K::String}, {"confirmation", K::String}}, "", c::vault_change_passphrase},  // passphrase rules, then T P, in the body
        {"migrate_existing", ASYNC, {}, "TPK", nullptr},
        {"device_key_remembered", UI, {}, "", c::device_key_remembered},
        {"forget_device_key", UI, {}, "", c::forget_device_key},
        {"data_inventory", ASYNC, {}, "TPK", c::data_inventory},
        // workflows
        {"list_workflows", UI, {}, "TKP", c::list_workflows},
        {"create_workflow", UI, {{"title", K::String}, {"kind", K::String}, {"content", K::String}}, "", c::create_workflow},
        {"update_workflow", UI,
         {{"workflowId", K::String}, {"title", K::String}, {"kind", K::String}, {"content", K::String},
          {"shared", K::OptBool}},
         "", c::update_workflow},
        {"delete_workflow", UI, {{"workflowId", K::String}}, "TP", c::delete_workflow},
        {"workflow_sharing_status", UI, {}, "K", nullptr},
        {"share_workflow", UI, {{"workflowId", K::String}, {"title", K::String}, {"content", K::String}}, "TKP", nullptr},
        {"unshare_workflow", UI, {{"workflowId", K::String}, {"title", K::String}, {"content", K::String}}, "TKP", nullptr},
        {"withdraw_workflow", UI, {{"workflowId", K::String}}, "TP", nullptr},
        {"draft_workflow", ASYNC,
         {{"kind", K::String}, {"description", K::OptString}, {"title", K::OptString}, {"content", K::OptString},
          {"instruction", K::OptString}},
         "TP", c::draft_workflow},
        // exchange log
        {"exchange_log_entries", UI, {}, "", c::exchange_log_entries},
        {"clear_exchange_log", UI, {}, "", c::clear_exchange_log},
    };
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view description) {
    return format_text("invalid args `{}` for command `{}`: {}", {key, command, description});
}

std::string invalid_type(const Json& found, std::string_view expected) { return json_invalid_type(found, expected); }

// Checks one present, non-null value against its kind; the mismatch description, or nothing.
std::optional<std::string> mismatch(const Json& v, ArgKind kind) {
    switch (kind) {
        case K::String:
        case K::OptString:
            if (!v.is_string()) return invalid_type(v, "a string");
            return std::nullopt;
        case K::Bool:
        case K::OptBool:
            if (!v.is_boolean()) return invalid_type(v, "a boolean");
            return std::nullopt;
        case K::Int:
        case K::OptInt:
            if (v.is_number_unsigned() &&
                v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return "invalid value: " + json_type_description(v) + ", expected i64";
            if (!v.is_number_integer()) return invalid_type(v, "i64");
            return std::nullopt;
        case K::OptByte:
            if (!v.is_number_integer()) return invalid_type(v, "u8");
            if (v.is_number_unsigned() ? v.get<uint64_t>() > 255 : (v.get<int64_t>() < 0 || v.get<int64_t>() > 255))
                return "invalid value: " + json_type_description(v) + ", expected u8";
            return std::nullopt;
        case K::OptObject:
            if (!v.is_object()) return invalid_type(v, "a map");
            return std::nullopt;
        case K::OptArray:
            if (!v.is_array()) return invalid_type(v, "a sequence");
            return std::nullopt;
        case K::OptStrings:
            if (!v.is_array()) return invalid_type(v, "a sequence");
            for (const auto& item : v)
                if (!item.is_string()) return invalid_type(item, "a string");
            return std::nullopt;
    }
    return std::nullopt;
}

bool is_required(ArgKind kind) { return kind == K::String || kind == K::Bool || kind == K::Int; }

Status run_guard(char letter, const AppState& state) {
    switch (letter) {
        case 'I': return require_idle(state);
        case 'T': return require_token(state).ok() ? Status{} : Status{fail(UNAUTHENTICATED)};
        case 'S': {
            auto s = require_session(state);
            return s ? Status{} : Status{std::move(s).take_error()};
        }
        case 'W':
            if (!state.current_session.get()) return fail(CHOOSE_SESSION_TEXT);
            return {};
        case 'F': {
            auto has_folder = state.current_session.with(
                [](const std::optional<SessionInfo>& s) { return s && !s->working_dir.empty(); });
            if (!has_folder) return fail(NO_FOLDER_TEXT);
            return {};
        }
        case 'C':
            if (!state.current_conversation.get()) return fail(NO_CONVERSATION_TEXT);
            return {};
        case 'P': {
            auto p = require_platform(state);
            return p ? Status{} : Status{std::move(p).take_error()};
        }
        case 'K': {
            auto v = require_unlocked_vault(state);
            return v ? Status{} : Status{std::move(v).take_error()};
        }
        case 'B': {
            auto turn = state.running_turn.get();
            if (turn && !turn->cancelled.load()) return fail(BUSY_TEXT);
            return {};
        }
    }
    return {};
}

}  // namespace

const std::string& Args::str(std::string_view key) const { return at(key).get_ref<const std::string&>(); }
std::optional<std::string> Args::opt_str(std::string_view key) const {
    const Json& v = at(key);
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
}
bool Args::boolean(std::string_view key) const { return at(key).get<bool>(); }
std::optional<bool> Args::opt_bool(std::string_view key) const {
    const Json& v = at(key);
    if (v.is_null()) return std::nullopt;
    return v.get<bool>();
}
int64_t Args::integer(std::string_view key) const { return at(key).get<int64_t>(); }
std::optional<int64_t> Args::opt_int(std::string_view key) const {
    const Json& v = at(key);
    if (v.is_null()) return std::nullopt;
    return v.get<int64_t>();
}
std::optional<Json> Args::opt_json(std::string_view key) const {
    const Json& v = at(key);
    if (v.is_null()) return std::nullopt;
    return v;
}
std::optional<std::vector<std::string>> Args::opt_strings(std::string_view key) const {
    const Json& v = at(key);
    if (v.is_null()) return std::nullopt;
    return v.get<std::vector<std::string>>();
}
const Json& Args::at(std::string_view key) const {
    static const Json null_value;
    auto it = values_.find(std::string(key));
    return it == values_.end() ? null_value : *it;
}

const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table = build_table();
    return table;
}

const CommandSpec* find_command(std::string_view name) {
    static const auto index = [] {
        std::unordered_map<std::string_view, const CommandSpec*> map;
        for (const auto& spec : command_table()) map.emplace(spec.name, &spec);
        return map;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

std::string unknown_command_text(std::string_view name) { return format_text("Command {} not found", {name}); }

Result<Args> extract_args(const CommandSpec& spec, const Json& args) {
    if (!args.is_null() && !args.is_object()) {
        if (spec.args.empty()) return Args(Json::object());
        return fail(format_text("command {} expected a value for key {} but the IPC call used a bytes payload",
                                {spec.name, spec.args.front().key}));
    }
    Json values = Json::object();
    for (const auto& arg : spec.args) {
        std::string key(arg.key);
        const bool present = args.is_object() && args.contains(key);
        const Json* v = present ? &args.at(key) : nullptr;
        if (!v || v->is_null()) {
            if (is_required(arg.kind)) {
                if (!v) return fail(format_text("command {} missing required key {}", {spec.name, arg.key}));
                return fail(invalid_args(arg.key, spec.name, invalid_type(*v, arg.kind == K::String ? "a string"
                                                                           : arg.kind == K::Bool ? "a boolean"
                                                                                                 : "i64")));
            }
            values[key] = nullptr;
            continue;
        }
        if (auto problem = mismatch(*v, arg.kind)) return fail(invalid_args(arg.key, spec.name, *problem));
        values[key] = *v;
    }
    return Args(std::move(values));
}

Result<Json> run_command(CommandEnv& env, const CommandSpec& spec, const Json& raw_args) {
    try {
        Args args = TRY(extract_args(spec, raw_args));
        for (char letter : spec.guards) TRY(run_guard(letter, env.state));
        if (!spec.body) return fail("fonction pas encore disponible : " + std::string(spec.name));
        CommandCall call{env, args};
        return spec.body(call);
    } catch (const std::exception& e) {
        // A body never throws by design; a library exception is still answered, not lost.
        return fail("erreur interne : " + std::string(e.what()));
    }
}

bool dispatch_command(CommandEnv& env, const std::string& name, Json args, ReplyFn reply) {
    const CommandSpec* spec = find_command(name);
    if (!spec) return false;
    auto job = [&env, spec, args = std::move(args), reply = std::move(reply)]() mutable {
        reply(run_command(env, *spec, args));
    };
    if (spec->mode == RunMode::UI)
        env.runtime.run_serial(std::move(job));
    else
        env.runtime.spawn_blocking(std::move(job));
    return true;
}

}  // namespace orvel
