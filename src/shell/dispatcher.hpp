#pragma once
// The command dispatcher: the one channel between the page and the core. It matches a command
// name, reads the arguments by their camelCase keys, runs the guards and the body, and sends
// exactly one reply: a JSON value or a French error text.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/runtime.hpp"

namespace orvel {

enum class RunMode { UI, Async };

enum class ArgKind { String, OptString, Bool, OptBool, Int, OptInt, OptByte, OptObject, OptArray, OptStrings };

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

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

// What a command body receives.
struct CommandEnv {
    AppState& state;
    EventSink& events;
    Runtime& runtime;
};

struct CommandCall {
    CommandEnv& env;
    const Args& args;
    AppState& state() const { return env.state; }
};

using CommandBody = Result<Json> (*)(CommandCall&);

struct CommandSpec {
    std::string_view name;
    RunMode mode;
    std::vector<ArgSpec> args;
    // Guards the dispatcher runs before the body, in order: I idle, T token, S session,
    // W project (in place), F project with folder, C conversation, P platform, K vault, B busy.
    std::string_view guards;
    CommandBody body;  // nullptr while the body is not available in this build
};

// The 64 commands of the program.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

using ReplyFn = std::function<void(Result<Json>)>;

// Hands one call to the runtime (UI commands to the command thread, async ones to the blocking
// pool). Returns false for an unknown name: the bridge then answers `unknown_command_text`.
bool dispatch_command(CommandEnv& env, const std::string& name, Json args, ReplyFn reply);
std::string unknown_command_text(std::string_view name);

// Runs one call to its end on the calling thread (argument extraction, guards, body).
Result<Json> run_command(CommandEnv& env, const CommandSpec& spec, const Json& args);

// Argument extraction alone, with the dispatcher's error texts.
Result<Args> extract_args(const CommandSpec& spec, const Json& args);

}  // namespace orvel
