#pragma once
// One call of a command as its body sees it: the extracted arguments, where the program's state
// and events are, and what the guards checked before the body ran (the token, the platform
// client, the unlocked vault, the open project, the open conversation). A body takes these
// instead of asking the state again, so a check is made once and in the table's order.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/events.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "history/history_records.hpp"
#include "platform/platform_client.hpp"
#include "platform/session_info.hpp"

namespace orvel {

struct AppState;
class Runtime;
struct Vault;

// The checks a command needs before its body runs, in the order they run. Each refuses with the
// page's text: Idle (no turn running), Token (signed in), Session (a project open), Project (a
// project chosen, the documents panel's wording), Folder (the open project has a folder),
// Conversation (one open), Platform (enrolled), Vault (unlocked), Busy (no turn running, for the
// one command that starts a turn).
enum class Guard { Idle, Token, Session, Project, Folder, Conversation, Platform, Vault, Busy };

// The arguments of one call after extraction; absent optional arguments are null.
class Args {
public:
    explicit Args(Json values) : values_(std::move(values)) {}
    const std::string& str(std::string_view key) const;
    std::optional<std::string> opt_str(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_bool(std::string_view key) const;
    int64_t integer(std::string_view key) const;
    std::optional<int64_t> opt_int(std::string_view key) const;
    std::optional<Json> opt_json(std::string_view key) const;  // object?, array?
    std::optional<std::vector<std::string>> opt_strings(std::string_view key) const;

private:
    const Json& at(std::string_view key) const;
    Json values_;
};

// Where a command body runs.
struct CommandEnv {
    AppState& state;
    EventSink& events;
    Runtime& runtime;
};

// What the guards found, copied out of the state when they ran.
struct Checked {
    std::optional<std::string> token;
    std::shared_ptr<const PlatformClient> platform;
    std::shared_ptr<Vault> vault;
    std::optional<SessionInfo> project;
    std::optional<std::string> conversation;
};

// Runs one guard against the state; on success what it checked is kept in `checked`.
Status run_guard(Guard guard, const AppState& state, Checked& checked);

struct CommandCall {
    CommandEnv& env;
    const Args& args;
    Checked checked{};

    // Set by a body of the command thread that must wait for something slow before it can answer:
    // the rest runs on a blocking worker and its result is the reply, so that the commands queued
    // behind this one do not wait with it.
    std::function<Result<Json>()> finish_on_worker{};

    AppState& state() const { return env.state; }
    // A guard the body runs itself, where the order of the texts puts it after one of the body's
    // own rules.
    Status check(Guard guard) { return run_guard(guard, env.state, checked); }

    // What a guard of the command checked. Asking for something no guard checked is a fault of
    // the command table, answered as an internal error.
    const std::string& token() const;
    const PlatformClient& platform() const;
    std::shared_ptr<const PlatformClient> platform_ptr() const;
    const std::shared_ptr<Vault>& vault() const;
    const SessionInfo& project() const;
    const std::string& conversation() const;
    // The history operations' reach: the checked token, platform and vault, with the state's
    // history.db and memory-only conversations.
    HistoryAccess history() const;
};

}  // namespace orvel
