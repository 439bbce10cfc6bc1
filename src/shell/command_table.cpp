/*
 * Ties each command name to its run mode, argument list, ordered guards and body function, and
 * finds a row by name. The rows are built on first use and kept until the program ends; the first
 * lookup builds an index whose entries point into those same rows. Nothing changes either of them
 * afterwards, which is why plain references and pointers can be handed out and shared. This code
 * only describes commands: it extracts no argument, runs no guard and calls no body.
 */
#include "shell/command_table.hpp"

#include <unordered_map>

#include "shell/commands.hpp"
#include "shell/indexing_commands.hpp"

namespace orvel {

namespace {

using K = ArgKind;
using G = Guard;
constexpr RunMode UI = RunMode::UI;
constexpr RunMode ASYNC = RunMode::Async;

// Rows are filled by position, in the field order of CommandSpec, so of the two brace lists the
// first is the arguments and the second the guards: logout has {} and then {G::Idle}, while login
// has two arguments and then {} for no guards. A field added to CommandSpec before body means
// changing every row.
std::vector<CommandSpec> build_table() {
    namespace c = commands;
    // The order inside a guard list is behaviour: the guards run in turn, so the earlier refusal
    // decides the text. Signed in and idle, but with the vault locked and no enrolment,
    // list_work_sessions (Token, Vault, Platform) meets the vault check first and
    // switch_work_session (Idle, Token, Platform, Vault) the platform check. Where a row's note
    // names checks in the body, they are left out of the list so that the body's own rule comes
    // before them. A body that calls token() or a similar accessor needs the matching guard to
    // have run in one of the two places.
    return {
        // start and sign-in
        {"get_status", UI, {}, {}, c::get_status},
        {"get_last_username", UI, {}, {}, c::get_last_username},
        {"enroll", UI, {{"authProxyUrl", K::String}}, {}, c::enroll},
        {"auth_config", ASYNC, {}, {G::Platform}, c::auth_config},
        {"login", UI, {{"username", K::String}, {"password", K::String}}, {}, c::login},  // P in the body, after the attempt line
        {"portal_login", ASYNC, {}, {G::Platform}, c::portal_login},
        {"cancel_portal_login", UI, {}, {}, c::cancel_portal_login},
        {"logout", UI, {}, {G::Idle}, c::logout},
        {"get_current_user", UI, {}, {}, c::get_current_user},
        // account
        {"get_account", ASYNC, {}, {G::Token, G::Platform}, c::get_account},
        {"start_email_verification", ASYNC, {{"email", K::String}}, {G::Token, G::Platform}, c::start_email_verification},
        {"verify_email", ASYNC, {{"code", K::String}}, {G::Token, G::Platform}, c::verify_email},
        {"change_password", UI, {{"currentPassword", K::String}, {"newPassword", K::String}}, {G::Token, G::Platform}, c::change_password},
        {"set_default_storage", UI, {{"storage", K::String}}, {G::Token, G::Platform}, c::set_default_storage},
        // projects
        {"list_work_sessions", UI, {}, {G::Token, G::Vault, G::Platform}, c::list_work_sessions},
        {"switch_work_session", UI, {{"sessionId", K::String}, {"conversationId", K::OptString}}, {G::Idle, G::Token, G::Platform, G::Vault}, c::switch_work_session},
        {"create_work_session", ASYNC,
         {{"kind", K::String}, {"name", K::String}, {"workingDir", K::OptString}, {"model", K::String},
          {"storage", K::OptString}},
         {G::Idle, G::Token, G::Vault}, c::create_work_session},  // the folder rule, then P, in the body
        {"rename_work_session", UI, {{"sessionId", K::String}, {"name", K::String}}, {G::Token, G::Vault, G::Platform}, c::rename_work_session},
        {"delete_work_session", UI, {{"sessionId", K::String}}, {G::Idle}, c::delete_work_session},  // indexing cancel, then T P, in the body
        {"set_session_model", UI, {{"sessionId", K::String}, {"model", K::String}}, {G::Token, G::Vault, G::Platform}, c::set_session_model},
        {"set_project_storage", ASYNC, {{"sessionId", K::String}, {"storage", K::String}}, {}, c::set_project_storage},  // the mode rule, then I T P K, in the body
        {"pick_project_folder", ASYNC, {}, {G::Idle}, c::pick_project_folder},
        {"open_project_folder", UI, {}, {G::Folder}, c::open_project_folder},
        {"open_project_file", UI, {{"path", K::String}}, {G::Folder}, c::open_project_file},
        {"list_models", UI, {}, {G::Token, G::Platform}, c::list_models},
        // conversations
        {"list_conversations", UI, {}, {G::Session, G::Token, G::Platform, G::Vault}, c::list_conversations},
        {"switch_conversation", UI, {{"conversationId", K::String}}, {G::Idle, G::Session, G::Token, G::Platform, G::Vault}, c::switch_conversation},
        {"new_conversation", UI, {}, {G::Idle, G::Session}, c::new_conversation},
        {"rename_conversation", UI, {{"conversationId", K::String}, {"title", K::String}}, {G::Session}, c::rename_conversation},  // the title rule, then T P K, in the body
        {"delete_conversation", UI, {{"conversationId", K::String}}, {G::Idle, G::Session, G::Token, G::Platform, G::Vault}, c::delete_conversation},
        // chat
        {"send_message", ASYNC,
         {{"content", K::String}, {"workflowId", K::OptString}, {"workflowTitle", K::OptString},
          {"workflowNote", K::OptString}, {"images", K::OptStrings}},
         {G::Busy}, c::send_message},
        {"cancel_message", UI, {}, {}, c::cancel_message},
        {"set_auto_approve_writes", UI, {{"enabled", K::Bool}}, {}, c::set_auto_approve_writes},
        {"rate_message", UI, {{"sessionId", K::String}, {"messageId", K::Int}, {"rating", K::OptString}}, {G::Token, G::Platform}, c::rate_message},
        {"stop_workflow", UI, {{"title", K::String}}, {G::Idle, G::Session, G::Conversation, G::Token, G::Platform, G::Vault}, c::stop_workflow},
        {"report_bug", UI,
         {{"error", K::String}, {"comment", K::OptString}, {"source", K::String}, {"messageId", K::OptInt},
          {"details", K::OptObject}, {"excerpt", K::OptArray}},
         {G::Token, G::Platform}, c::report_bug},
        {"open_tutorials", UI, {{"tuto", K::OptByte}}, {}, c::open_tutorials},
        // project documents
        {"index_project_files", ASYNC, {}, {G::Session}, c::index_project_files},
        {"project_index_status", UI, {}, {G::Project}, c::project_index_status},
        {"list_project_files", UI, {}, {G::Project}, c::list_project_files},
        {"set_project_file_excluded", UI, {{"path", K::String}, {"excluded", K::Bool}}, {G::Project, G::Folder}, c::set_project_file_excluded},
        {"cancel_indexing", UI, {}, {}, c::cancel_indexing},
        {"indexing_status", UI, {}, {}, c::indexing_status},
        // vault and privacy
        {"vault_status", ASYNC, {}, {G::Token, G::Platform}, c::vault_status},
        {"vault_prepare_setup", ASYNC,
         {{"passphrase", K::String}, {"confirmation", K::String}, {"remember", K::Bool}}, {}, c::vault_prepare_setup},
        {"vault_prepare_recovery", ASYNC,
         {{"code", K::String}, {"passphrase", K::String}, {"confirmation", K::String}, {"remember", K::OptBool}},
         {}, c::vault_prepare_recovery},
        {"vault_confirm", ASYNC, {}, {G::Token, G::Platform}, c::vault_confirm},
        {"vault_unlock", ASYNC, {{"passphrase", K::String}, {"remember", K::Bool}}, {}, c::vault_unlock},
        {"vault_change_passphrase", ASYNC,
         {{"current", K::String}, {"passphrase", K::String}, {"confirmation", K::String}}, {}, c::vault_change_passphrase},  // passphrase rules, then T P, in the body
        {"migrate_existing", ASYNC, {}, {G::Token, G::Platform, G::Vault}, c::migrate_existing},
        {"device_key_remembered", UI, {}, {}, c::device_key_remembered},
        {"forget_device_key", UI, {}, {}, c::forget_device_key},
        {"data_inventory", ASYNC, {}, {G::Token, G::Platform, G::Vault}, c::data_inventory},
        {"forget_unlisted_history", ASYNC, {}, {G::Token, G::Platform}, c::forget_unlisted_history},
        // workflows
        {"list_workflows", UI, {}, {G::Token, G::Vault, G::Platform}, c::list_workflows},
        {"create_workflow", UI, {{"title", K::String}, {"kind", K::String}, {"content", K::String}}, {G::Token, G::Vault, G::Platform}, c::create_workflow},
        {"update_workflow", UI,
         {{"workflowId", K::String}, {"title", K::String}, {"kind", K::String}, {"content", K::String},
          {"shared", K::Bool}},
         {G::Token, G::Vault, G::Platform}, c::update_workflow},
        {"delete_workflow", UI, {{"workflowId", K::String}}, {G::Token, G::Platform}, c::delete_workflow},
        {"workflow_sharing_status", UI, {}, {G::Vault}, c::workflow_sharing_status},
        {"share_workflow", UI, {{"workflowId", K::String}, {"title", K::String}, {"content", K::String}}, {G::Token, G::Vault, G::Platform}, c::share_workflow},
        {"unshare_workflow", UI, {{"workflowId", K::String}, {"title", K::String}, {"content", K::String}}, {G::Token, G::Vault, G::Platform}, c::unshare_workflow},
        {"withdraw_workflow", UI, {{"workflowId", K::String}}, {G::Token, G::Platform}, c::withdraw_workflow},
        {"draft_workflow", ASYNC,
         {{"kind", K::String}, {"description", K::OptString}, {"title", K::OptString}, {"content", K::OptString},
          {"instruction", K::OptString}},
         {G::Token, G::Platform}, c::draft_workflow},
        // exchange log
        {"exchange_log_entries", UI, {{"after", K::OptObject}}, {}, c::exchange_log_entries},
        {"clear_exchange_log", UI, {}, {}, c::clear_exchange_log},
    };
}

}  // namespace

// Gives callers the one shared list instead of a copy; the pointers from find_command are
// addresses of its elements.
const std::vector<CommandSpec>& command_table() {
    // Built on the first call; if several threads arrive together, one builds it and the others
    // wait. Being local to the function, it does not depend on the order in which static objects
    // of different source files are set up.
    static const std::vector<CommandSpec> table = build_table();
    return table;
}

// Matches the whole name, case included: "logout" finds its row, "Logout" gives null. Test for
// null before reading the row, and do not delete the result, which belongs to the table.
const CommandSpec* find_command(std::string_view name) {
    // The lambda is called on the spot, so the map is filled once while the static is being set
    // up; it is const from then on and lookups read it without a lock.
    static const auto index = [] {
        // The keys are views, not copies; they stay valid because the names in the table are
        // string literals.
        std::unordered_map<std::string_view, const CommandSpec*> map;
        // Each row must be taken by reference: by value, &spec would point to a loop copy that is
        // gone after the step. emplace keeps the first entry for a key, so a second row with the
        // same name would stay in the list but not be found here.
        for (const auto& spec : command_table()) map.emplace(spec.name, &spec);
        return map;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace orvel
