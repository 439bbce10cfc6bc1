#pragma once
// The table of the program's commands: each name with how it runs, its arguments by their
// camelCase keys, the guards that run before its body, in order, and the body.
#include <string_view>
#include <vector>

#include "shell/command_call.hpp"

namespace orvel {

enum class RunMode { UI, Async };

enum class ArgKind { String, OptString, Bool, OptBool, Int, OptInt, OptByte, OptObject, OptArray, OptStrings };

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

using CommandBody = Result<Json> (*)(CommandCall&);

struct CommandSpec {
    std::string_view name;
    RunMode mode;
    std::vector<ArgSpec> args;
    std::vector<Guard> guards;  // run by the dispatcher before the body, in this order
    CommandBody body;           // nullptr while the body is not available in this build
};

// The 65 commands of the program.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

}  // namespace orvel
