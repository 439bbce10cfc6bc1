#pragma once
// Workflows: reusable instruction texts that live on the platform only. A personal workflow's
// title and content are sealed with the account's master key before they leave this computer;
// the draft request alone carries its texts in clear, for the platform's model to read.
//
// Every command asks the platform afresh: nothing is kept here between calls.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "platform/platform_client.hpp"
#include "base/result.hpp"
#include "vault/org_sharing.hpp"
#include "vault/vault.hpp"

namespace orvel {

// Shown in place of a personal field that looks sealed but does not open.
inline constexpr const char* UNREADABLE_WORKFLOW_FIELD = "🔒 (illisible)";
// Shown in place of the title of a shared workflow whose fields do not open.
inline constexpr const char* UNREADABLE_SHARED_WORKFLOW = "🔒 Workflow partagé illisible";
inline constexpr const char* ORGANIZATION_KEY_MISSING_TEXT =
    "Clé de l’organisation indisponible : rouvre la liste des workflows.";
inline constexpr const char* WORKFLOW_NOT_FOUND_TEXT = "workflow introuvable";
inline constexpr const char* DRAFT_SUBJECT = "rédaction du workflow";
// A draft can take the model a while: the request gets longer than the client's default.
inline constexpr std::chrono::seconds DRAFT_TIME_LIMIT{300};
inline constexpr const char* DRAFT_TASK_PREFIX = "tâche de rédaction : ";

// One workflow as the platform returns it and as the page receives it.
struct WorkflowInfo {
    std::string id;
    std::string title;    // sealed on the platform, plain towards the page
    std::string kind;     // the page's vocabulary, never sealed nor checked
    std::string content;  // sealed on the platform, plain towards the page
    double created_at = 0;
    double updated_at = 0;
    bool shared = false;
    bool mine = false;
    std::optional<std::string> author;
    bool former_member = false;
    bool withdrawn = false;
    std::optional<int64_t> key_version;
    bool unreadable = false;
};

// Strict reader of one record: the first six keys are required, the others take their
// defaults; other keys are ignored; a wrong type (null included, except for author and
// key_version) fails with the reader's description.
Result<WorkflowInfo> read_workflow_info(const Json& value);
// The 13 keys in declaration order, author and key_version as null when absent.
Json workflow_info_to_json(const WorkflowInfo& info);

// A platform answer read as one record, or as a list of them, with the shared status rules of
// the platform readers (401, "<code> <reason> : <error>", "réponse de la gateway illisible : ").
Result<WorkflowInfo> parse_workflow_reply(const HttpResponse& answer);
Result<std::vector<WorkflowInfo>> read_workflow_list(const HttpResponse& answer);

// The text to show for a stored personal field: plain text unchanged, a sealed value opened
// with the master key, or UNREADABLE_WORKFLOW_FIELD. Never fails.
std::string decrypt_workflow_field(const Vault& vault, std::string_view stored);
// The record with title and content passed through decrypt_workflow_field.
WorkflowInfo open_workflow_fields(const Vault& vault, WorkflowInfo info);
// The text without its leading and trailing line feeds (nothing else is removed).
std::string trim_newlines(std::string_view text);

// The list order: by the shown title turned to lower case (full Unicode mapping), compared as
// UTF-8 bytes; stable.
void sort_workflows_by_title(std::vector<WorkflowInfo>& list);

// GET /workflows: every record exactly as stored (fields still sealed).
Result<std::vector<WorkflowInfo>> fetch_workflows(const PlatformClient& platform, std::string_view token);
// PATCH /workflows/{id} with title and content already sealed by the caller.
Result<WorkflowInfo> patch_workflow(const PlatformClient& platform, std::string_view token, std::string_view id,
                                    std::string_view title, std::string_view kind, std::string_view content);
// Saves an edited workflow: normalisation, sealing and the PATCH; the record in clear.
Result<WorkflowInfo> save_workflow(const PlatformClient& platform, std::string_view token, const Vault& vault,
                                   std::string_view id, std::string_view title, std::string_view kind,
                                   std::string_view content, bool shared);
// The account's workflows, opened, with the organisation's shared ones, in list order.
// The organisation state is refreshed on the way (ensure_org_keys); its failure is only reported
// on standard error.
Result<std::vector<WorkflowInfo>> list_all_workflows(const PlatformClient& platform, std::string_view token,
                                                     const Vault& vault, std::string_view account_username);
// POST /workflows with the title and content sealed with the master key; the record in clear.
Result<WorkflowInfo> create_personal_workflow(const PlatformClient& platform, std::string_view token,
                                              const Vault& vault, std::string_view title, std::string_view kind,
                                              std::string_view content);
// DELETE /workflows/{id}.
Status delete_workflow_record(const PlatformClient& platform, std::string_view token, std::string_view id);
// The page's list: each record as workflow_info_to_json gives it.
Json workflows_to_json(const std::vector<WorkflowInfo>& list);
// POST /workflows/draft (the client's long request time-out applies); the platform's JSON value.
Result<Json> draft_workflow_blocking(const PlatformClient& platform, std::string_view token, const SortedJson& body);

// The workflows shared inside the account's organisation, opened, for the list (the owner's
// withdrawn ones taken back as personal). Empty when the account has no organisation state or no
// organisation key, or when the shared list cannot be read.
std::vector<WorkflowInfo> list_shared_workflows(const PlatformClient& platform, std::string_view token,
                                                const Vault& vault);

}  // namespace orvel
