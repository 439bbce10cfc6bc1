#pragma once
// Which framework and plug-in commands the page may call. The page reaches them with names of
// the form "plugin:<module>|<command>"; everything outside the grant table is refused. The
// program's own commands are not subject to this table.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace orvel {

inline constexpr std::string_view FRAMEWORK_COMMAND_PREFIX = "plugin:";

struct FrameworkCommand {
    std::string module;
    std::string command;
};

struct FrameworkGrant {
    std::string_view module;
    std::vector<std::string_view> commands;
};

// The grant table: one row per module, in the order the framework lists them.
const std::vector<FrameworkGrant>& framework_grants();

// True when the name has the framework form (starts with "plugin:"); such names never reach the
// program's own dispatcher.
bool is_framework_command_name(std::string_view name);

// Splits "plugin:<module>|<command>"; nothing when the name does not have that exact form.
std::optional<FrameworkCommand> parse_framework_command(std::string_view name);

bool framework_command_granted(std::string_view module, std::string_view command);

// The whole decision for one call: the command must be granted, and `opener|open_url` only for
// addresses the opener accepts (mailto:, tel:, http:, https:). The refusal text is the reply.
Status check_framework_call(std::string_view name, const Json& args);

}  // namespace orvel
