#pragma once
// Command bodies, grouped by the module that owns the work. The dispatcher's table points at
// them; a body receives its extracted arguments and the application state.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/turn.hpp"
#include "shell/app_state.hpp"
#include "shell/command_call.hpp"

namespace orvel::commands {

// status and enrolment
Result<Json> get_status(CommandCall& call);
Result<Json> get_last_username(CommandCall& call);
Result<Json> enroll(CommandCall& call);

// account and model catalogue (account_commands.cpp)
Result<Json> get_account(CommandCall& call);
Result<Json> start_email_verification(CommandCall& call);
Result<Json> verify_email(CommandCall& call);
Result<Json> change_password(CommandCall& call);
Result<Json> set_default_storage(CommandCall& call);
Result<Json> list_models(CommandCall& call);

// sign-in, sign-out and turn control (auth_commands.cpp, portal_login.cpp)
Result<Json> login(CommandCall& call);
Result<Json> logout(CommandCall& call);
Result<Json> get_current_user(CommandCall& call);
Result<Json> cancel_portal_login(CommandCall& call);
Result<Json> cancel_message(CommandCall& call);
Result<Json> set_auto_approve_writes(CommandCall& call);
Result<Json> auth_config(CommandCall& call);
Result<Json> portal_login(CommandCall& call);

// bug reports (bug_report.cpp)
Result<Json> report_bug(CommandCall& call);

// opening with the system
Result<Json> open_project_folder(CommandCall& call);
Result<Json> open_project_file(CommandCall& call);
Result<Json> open_tutorials(CommandCall& call);
// The tutorial pages' address for the platform address in AUTH_PROXY_URL.
Result<std::string> tutorials_address(std::optional<int64_t> tuto);

// exchange log (exchange_log.cpp)
Result<Json> exchange_log_entries(CommandCall& call);
Result<Json> clear_exchange_log(CommandCall& call);

// key vault and device key (vault_commands.cpp)
Result<Json> vault_status(CommandCall& call);
Result<Json> vault_prepare_setup(CommandCall& call);
Result<Json> vault_prepare_recovery(CommandCall& call);
Result<Json> vault_confirm(CommandCall& call);
Result<Json> vault_unlock(CommandCall& call);
Result<Json> vault_change_passphrase(CommandCall& call);
Result<Json> device_key_remembered(CommandCall& call);
Result<Json> forget_device_key(CommandCall& call);
// Tests: runs on the worker as a set-up's key starts being made, after the command has noted who is
// signed in (so that a sign-out can be made to land there). Nothing: no hook.
void set_key_making_hook_for_tests(std::function<void()> hook);

// work sessions (work_sessions.cpp)
Result<Json> list_work_sessions(CommandCall& call);
Result<Json> switch_work_session(CommandCall& call);
Result<Json> create_work_session(CommandCall& call);
Result<Json> rename_work_session(CommandCall& call);
Result<Json> delete_work_session(CommandCall& call);
Result<Json> set_session_model(CommandCall& call);
Result<Json> pick_project_folder(CommandCall& call);

// storage mode of a project (storage_mode.cpp)
Result<Json> set_project_storage(CommandCall& call);
// seals what the platform still keeps in the clear (existing_data_encryption.cpp)
Result<Json> migrate_existing(CommandCall& call);

// where the user's data lives (data_inventory.cpp)
Result<Json> data_inventory(CommandCall& call);
Result<Json> forget_unlisted_history(CommandCall& call);

// conversations, message rating and workflow stop (conversation_commands.cpp)
Result<Json> list_conversations(CommandCall& call);
Result<Json> switch_conversation(CommandCall& call);
Result<Json> new_conversation(CommandCall& call);
Result<Json> rename_conversation(CommandCall& call);
Result<Json> delete_conversation(CommandCall& call);
Result<Json> rate_message(CommandCall& call);
Result<Json> stop_workflow(CommandCall& call);

// workflows (workflows.cpp)
Result<Json> list_workflows(CommandCall& call);
Result<Json> create_workflow(CommandCall& call);
Result<Json> update_workflow(CommandCall& call);
Result<Json> delete_workflow(CommandCall& call);
Result<Json> draft_workflow(CommandCall& call);
Result<Json> workflow_sharing_status(CommandCall& call);
Result<Json> share_workflow(CommandCall& call);
Result<Json> unshare_workflow(CommandCall& call);
Result<Json> withdraw_workflow(CommandCall& call);

// project documents: file list, exclusions and index size (project_files.cpp)
Result<Json> list_project_files(CommandCall& call);
Result<Json> set_project_file_excluded(CommandCall& call);
Result<Json> project_index_status(CommandCall& call);

// chat turn (send_message.cpp)
// The arguments of send_message as the page sends them.
struct SendMessageArgs {
    std::string content;
    std::optional<std::string> workflow_id;
    std::optional<std::string> workflow_title;
    std::optional<std::string> workflow_note;
    std::vector<std::string> images;
};
// Refuses a second turn while one runs, installs the turn's cancel flag, runs the turn and
// answers with the whole stored conversation.
Result<Json> send_message(CommandCall& call);
// The waiting work of one turn, on a blocking worker: checks, conversation, agent context,
// message list, the user message stored, the agent turn, and the stored conversation reloaded.
Result<Json> send_message_task(CommandCall& call, const SendMessageArgs& args, std::shared_ptr<TurnCancel> turn);

}  // namespace orvel::commands
