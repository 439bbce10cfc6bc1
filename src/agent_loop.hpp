#pragma once
// One chat turn as a loop of model calls and tool calls, and the records the turn works from.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace orvel {

class HttpClient;

// One tool offered to the model, in the chat-completions form:
// {"function": {"description", "name", "parameters"}, "type": "function"}, keys in byte order.
using ToolDefinition = SortedJson;

// One step of a workflow plan: `status` is "pending", "in_progress", "done", "blocked" or "skipped".
struct PlanStep {
    std::string title;  // white space collapsed, at most 200 characters
    std::string status;

    bool operator==(const PlanStep&) const = default;
};

// The workflow running in a conversation, rebuilt from the stored messages before each turn.
struct WorkflowPlan {
    std::string title;
    std::string note;           // the user's note at launch; may be empty
    std::string workflow_text;  // the text between <workflow> and </workflow> of the launch message
    std::string goal;           // at most 400 characters; may be empty
    std::optional<std::vector<PlanStep>> steps;  // absent until a plan is accepted
    bool finished = false;

    bool operator==(const WorkflowPlan&) const = default;
};

// The office-document access of one project with a folder.
struct OfficeClient {
    std::string working_dir;  // the project's folder, as the project states it
    std::filesystem::path config_dir;
};

// What the turns of one project work from; cached between the turns of the open project. Built
// by `build_tool_catalogue` (agent_context.hpp); only `conversation_id` and `workflow` change
// between turns, and nothing changes during a turn.
struct AgentContext {
    std::vector<ToolDefinition> tools;  // the whole catalogue of the project, in catalogue order
    std::string chat_url;               // base_url + "/v1/chat/completions"
    std::string base_url;               // AUTH_PROXY_URL as read
    std::string model;
    std::string search_url;             // base_url + "/v1/search"
    std::string embeddings_url;         // base_url + "/v1/embeddings"
    std::filesystem::path config_dir;   // holds the project's index database
    std::string kind;                   // the project's kind, unchanged
    std::string session_id;
    std::string conversation_id;        // set before each turn
    std::optional<std::filesystem::path> session_dir;  // absolute and normalised; absent without folder
    std::optional<OfficeClient> office;                // absent without folder
    std::optional<WorkflowPlan> workflow;              // the running workflow, set before each turn
    std::shared_ptr<const HttpClient> client;          // the model call and the tools' platform requests
};

// Whether a project kind may write files. Only the kinds known to write ("read_write",
// "unrestricted", "uploaded_files") may; any other spelling, an unknown or future kind and
// "read_only" itself are read-only, so that a kind we do not understand never gets writes.
bool is_read_only_kind(std::string_view kind);

// The cancel flag of one chat turn; two flags are told apart by identity.
struct TurnCancel {
    std::atomic<bool> cancelled{false};
};

}  // namespace orvel
