#pragma once
// The records a chat turn works from: the agent context, the plan, the cancel flag, the storage
// and the reach of one turn.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "documents/office_requests.hpp"

namespace orvel {

class HttpClient;
class EventSink;          // base/events.hpp
struct HistoryAccess;     // history.hpp
struct ProjectRef;        // history.hpp
struct ToolBackends;      // tool_dispatch.hpp
struct TurnState;         // tool_dispatch.hpp
namespace os {
class Dialogs;            // os/dialogs.hpp
}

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

// ---- one chat turn -----------------------------------------------------------------------------

inline constexpr std::uint64_t MAX_MODEL_CALLS_PER_TURN = 100;
inline constexpr std::uint64_t MAX_TOOL_CALLS_PER_TURN = 400;
// Model calls still made once the refused calls reached their limit; the next one ends the turn.
inline constexpr std::uint64_t MODEL_CALLS_AFTER_REFUSAL_LIMIT = 3;
inline constexpr const char* MODEL_CALL_LIMIT_TEXT = "Limite de 100 appels au modèle atteinte.";
inline constexpr const char* TOOL_CALL_LIMIT_TEXT = "Limite de 400 appels d’outils atteinte.";
inline constexpr const char* MODEL_CANNOT_CONCLUDE_TEXT =
    "Le modèle n'arrive pas à conclure : il continue de demander des recherches alors que la limite est atteinte. "
    "Reformule ta question de façon plus ciblée, ou essaie un autre modèle dans l'en-tête du projet.";
inline constexpr const char* ANSWER_WITHOUT_MESSAGE_TEXT = "réponse du modèle sans message";
// Sent (never stored) after the model's first empty answer of a turn.
inline constexpr const char* EMPTY_ANSWER_RETRY_REQUEST =
    "Ta réponse précédente était vide. N'appelle plus aucun outil : réponds maintenant directement à ma question, "
    "de façon concise, à partir des éléments déjà réunis. Si certains points restent incertains, dis-le simplement.";

// Where a turn stores its messages: the conversation's storage, borrowed for the turn.
struct ConversationStorage {
    const HistoryAccess* access = nullptr;
    const ProjectRef* project = nullptr;
    std::string conversation_id;
};

// What a turn reaches of the application; every member may be left empty.
struct TurnApp {
    EventSink* events = nullptr;                // "agent-progress" events; null: nowhere
    std::function<bool()> auto_approve_writes;  // empty: writes are always asked
    os::Dialogs* dialogs = nullptr;             // the approval question; null: os::dialogs()
    const ToolBackends* backends = nullptr;     // office and document search; null: unavailable
    // The wait before calling the model again after a connection cut; empty: a real sleep.
    std::function<void(std::chrono::milliseconds)> wait;
};

// The loop's own counts of one turn.
struct TurnCounts {
    std::uint64_t model_call_count = 0;
    std::uint64_t tool_call_count = 0;  // whatever their outcome
    bool retried_empty = false;
    std::uint64_t next_source = 1;  // the number the next "[S?] " marker receives
};

}  // namespace orvel
