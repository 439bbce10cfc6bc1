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

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/command_table.hpp"
#include "shell/runtime.hpp"

namespace orvel {

using ReplyFn = std::function<void(Result<Json>)>;

// Hands one call to the runtime (UI commands to the command thread, async ones to the blocking
// pool). Returns false for an unknown name: the bridge then answers `unknown_command_text`.
bool dispatch_command(CommandEnv& env, const std::string& name, Json args, ReplyFn reply);
std::string unknown_command_text(std::string_view name);

// Runs one call to its end on the calling thread (argument extraction, guards, body, and what the
// body left to finish on a worker).
Result<Json> run_command(CommandEnv& env, const CommandSpec& spec, const Json& args);

// Argument extraction alone, with the dispatcher's error texts.
Result<Args> extract_args(const CommandSpec& spec, const Json& args);

}  // namespace orvel
