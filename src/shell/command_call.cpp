/*
 * Gives a command its page arguments and its checked preconditions. run_guard tests one condition
 * on the shared state and, where there is a value, copies it into Checked; the CommandCall
 * accessors then read that copy and not the live state. A command thus keeps the same token,
 * project and platform to its end, even if the user signs out meanwhile. A guard must have run
 * before the accessor that depends on it, otherwise the accessor throws.
 */
#include "shell/command_call.hpp"

#include <stdexcept>

#include "shell/app_state.hpp"

namespace orvel {

namespace {

// Calling token() without Guard::Token having filled the value throws "garde manquante : jeton": a
// mistake in the command, kept apart from the refusals returned to the page.
template <typename T>
const T& checked_value(const std::optional<T>& value, const char* what) {
    if (!value) throw std::logic_error(std::string("garde manquante : ") + what);
    return *value;
}

template <typename T>
const std::shared_ptr<T>& checked_handle(const std::shared_ptr<T>& handle, const char* what) {
    if (!handle) throw std::logic_error(std::string("garde manquante : ") + what);
    return handle;
}

// Session and Project share this check and differ only in the text shown when no project is open.
Status run_project_guard(const AppState& state, Checked& checked, const char* missing_text) {
    auto session = state.current_session.get();
    if (!session) return fail(missing_text);
    checked.project = std::move(*session);
    return {};
}

}  // namespace

// Returns a reference into the arguments, so it must not outlive them. A missing key reads as
// null, which is not a string, and get_ref throws; optional arguments go through the opt_ readers.
const std::string& Args::str(std::string_view key) const { return at(key).get_ref<const std::string&>(); }
std::optional<std::string> Args::opt_str(std::string_view key) const {
    // A missing key and an explicit null look the same here, and both give nullopt; a value of
    // another type is not treated as absent.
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
    // Static, so that the reference returned for a missing key stays valid after the call.
    static const Json null_value;
    auto it = values_.find(std::string(key));
    return it == values_.end() ? null_value : *it;
}

Status run_guard(Guard guard, const AppState& state, Checked& checked) {
    switch (guard) {
        case Guard::Idle:
            return require_idle(state);
        case Guard::Busy:
            // The same test as Idle, with a shorter text: a cancelled turn lets both pass.
            if (require_idle(state).ok()) return {};
            return fail(BUSY_TEXT);
        case Guard::Token:
            checked.token = TRY(require_token(state));
            return {};
        case Guard::Session:
            return run_project_guard(state, checked, NO_PROJECT_TEXT);
        case Guard::Project:
            return run_project_guard(state, checked, CHOOSE_SESSION_TEXT);
        case Guard::Folder: {
            auto session = state.current_session.get();
            // No open project and a project without a folder give the same refusal. On success
            // this fills checked.project too, so project() works after Folder as after Session or
            // Project.
            if (!session || session->working_dir.empty()) return fail(NO_FOLDER_TEXT);
            checked.project = std::move(*session);
            return {};
        }
        case Guard::Conversation: {
            auto conversation = state.current_conversation.get();
            if (!conversation) return fail(NO_CONVERSATION_TEXT);
            checked.conversation = std::move(*conversation);
            return {};
        }
        case Guard::Platform:
            checked.platform = TRY(require_platform(state));
            return {};
        case Guard::Vault:
            checked.vault = TRY(require_unlocked_vault(state));
            return {};
    }
    return {};
}

const std::string& CommandCall::token() const { return checked_value(checked.token, "jeton"); }
const PlatformClient& CommandCall::platform() const { return *checked_handle(checked.platform, "plateforme"); }
// Shares ownership, for a holder such as HistoryAccess that keeps the client itself; platform()
// only lends a reference.
std::shared_ptr<const PlatformClient> CommandCall::platform_ptr() const {
    return checked_handle(checked.platform, "plateforme");
}
const std::shared_ptr<Vault>& CommandCall::vault() const { return checked_handle(checked.vault, "coffre"); }
const SessionInfo& CommandCall::project() const { return checked_value(checked.project, "projet"); }
const std::string& CommandCall::conversation() const { return checked_value(checked.conversation, "conversation"); }

// Needs the Token, Platform and Vault guards to have run, as it calls all three accessors.
HistoryAccess CommandCall::history() const {
    HistoryAccess access;
    access.token = token();
    access.platform = platform_ptr();
    access.vault = vault();
    access.history_db = env.state.history_db;
    // Unlike the token, these two are pointers to the live state: changes made through them are
    // seen by other commands, and the state must outlive the access.
    access.memory = &env.state.memory_conversations;
    access.known = &env.state.known_conversations;
    return access;
}

}  // namespace orvel
