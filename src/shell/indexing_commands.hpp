#pragma once
// The one indexing of the application: the command that runs it, its cancel and its status
// (document_commands.cpp).
#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/command_call.hpp"

namespace orvel::commands {

Result<Json> index_project_files(CommandCall& call);
Result<Json> cancel_indexing(CommandCall& call);
Result<Json> indexing_status(CommandCall& call);

}  // namespace orvel::commands
