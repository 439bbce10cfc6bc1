/*
 * Serves the conversation commands, each working on a copy of the open project's reference and on
 * the history access taken from the call. The stored work comes first, and current_conversation
 * changes only once that work has succeeded, so a failed switch or delete leaves it as it was.
 * Starting a new conversation only clears it. Switching and stopping a workflow both answer with
 * the messages as read back from storage. Ratings take another path, as a request to the platform.
 */
#include "shell/conversation_commands.hpp"

#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "history/local_history.hpp"
#include "platform/platform_requests.hpp"
#include "base/text.hpp"
#include "shell/work_sessions.hpp"

namespace orvel {

namespace {

// The stored messages of a conversation as the page receives them.
Result<Json> conversation_reply(const HistoryAccess& access, const ProjectRef& project, std::string_view id) {
    return chat_messages_reply(TRY(load_conversation(access, project, id)));
}

}  // namespace

// The role is that of a typed message, and the workflow_stop flag tells the two apart. The title
// "Revue" gives the content "Workflow « Revue » arrêté.".
SortedJson workflow_stop_message(std::string_view title) {
    SortedJson message = SortedJson::object();
    message["role"] = "user";
    message["content"] = format_text("Workflow « {} » arrêté.", {title});
    message["workflow_stop"] = true;
    return message;
}

Result<bool> is_project_conversation(const HistoryAccess& access, const ProjectRef& project,
                                     std::string_view conversation_id) {
    // An error means the store could not answer, which callers must keep apart from false, a
    // conversation that is not there.
    return conversation_store(access, project.storage.mode)->contains(project, conversation_id);
}

Status send_message_rating(const PlatformClient& platform, const std::string& token, std::string_view session_id,
                           int64_t message_id, const std::optional<std::string>& rating) {
    SortedJson body = SortedJson::object();
    // Without a rating the key is still sent, with null as its value: leaving it out would not say
    // that the rating is withdrawn.
    body["rating"] = rating ? SortedJson(*rating) : SortedJson(nullptr);
    const std::string path = "/sessions/" + path_segment(session_id) + "/messages/" +
                             path_segment(std::to_string(message_id)) + "/feedback";
    // A request that fails returns here, before there is an answer to judge.
    auto answer = TRY(send_platform(platform, {"PATCH", path, token, body}, FEEDBACK_SUBJECT));
    return read_done_answer(answer);
}

namespace commands {

Result<Json> list_conversations(CommandCall& call) {
    auto entries = TRY(collect_conversations(call.history(), copy_project_ref(call.project())));
    auto conversations = TRY(read_conversation_infos(entries));
    return conversation_infos_json(conversations);
}

Result<Json> switch_conversation(CommandCall& call) {
    AppState& state = call.state();
    const std::string& conversation_id = call.args.str("conversationId");
    const HistoryAccess access = call.history();
    const ProjectRef project = copy_project_ref(call.project());
    // Only a conversation of the open project becomes current: the next message is stored there.
    if (!TRY(is_project_conversation(access, project, conversation_id))) return fail(CONVERSATION_NOT_IN_PROJECT);
    // Loaded before the switch: if reading fails, the previous conversation stays current.
    Json reply = TRY(conversation_reply(access, project, conversation_id));
    state.current_conversation.set(conversation_id);
    return reply;
}

Result<Json> new_conversation(CommandCall& call) {
    call.state().current_conversation.set(std::nullopt);
    return Json(nullptr);
}

Result<Json> rename_conversation(CommandCall& call) {
    const std::string title = trim_unicode(call.args.str("title"));
    // Tested after trimming, so a title made only of spaces is refused too.
    if (title.empty()) return fail(EMPTY_TITLE_TEXT);
    // These guards run inside the body, after the title test, so an empty title gets its own error
    // text even when sign-in or the vault would fail. The first failing guard ends the command
    // before anything is renamed.
    for (Guard guard : {Guard::Token, Guard::Platform, Guard::Vault}) TRY(call.check(guard));
    TRY(rename_conversation_title(call.history(), copy_project_ref(call.project()), call.args.str("conversationId"),
                                  title));
    return Json(nullptr);
}

Result<Json> delete_conversation(CommandCall& call) {
    AppState& state = call.state();
    const std::string& conversation_id = call.args.str("conversationId");
    TRY(remove_conversation(call.history(), copy_project_ref(call.project()), conversation_id));
    // The comparison keeps another open conversation current when the deleted one was not on
    // screen.
    state.current_conversation.with([&](std::optional<std::string>& current) {
        if (current && *current == conversation_id) current.reset();
    });
    return Json(nullptr);
}

Result<Json> rate_message(CommandCall& call) {
    TRY(send_message_rating(call.platform(), call.token(), call.args.str("sessionId"), call.args.integer("messageId"),
                            call.args.opt_str("rating")));
    return Json(nullptr);
}

Result<Json> stop_workflow(CommandCall& call) {
    const std::string& title = call.args.str("title");
    const std::string& conversation_id = call.conversation();
    const HistoryAccess access = call.history();
    const ProjectRef project = copy_project_ref(call.project());
    // Stored before the reload below, so that the reply already contains the note.
    TRY(store_message(access, project, conversation_id, workflow_stop_message(title)));
    return conversation_reply(access, project, conversation_id);
}

}  // namespace commands

}  // namespace orvel
