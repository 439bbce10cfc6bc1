#include "shell/conversation_commands.hpp"

#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "history/local_history.hpp"
#include "platform/platform_requests.hpp"
#include "base/text.hpp"
#include "shell/work_sessions.hpp"

namespace orvel {

namespace {

bool has_id(const SortedJson& entry, std::string_view id) {
    auto it = entry.find("id");
    return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

Json messages_reply(std::vector<ChatMessage> messages) {
    auto parsed = parse_json(messages_to_json(std::move(messages)));
    return parsed ? *parsed : Json::array();
}

// The stored messages of a conversation as the page receives them.
Result<Json> conversation_reply(const HistoryAccess& access, const ProjectRef& project, std::string_view id) {
    auto stored = TRY(load_conversation(access, project, id));
    auto messages = TRY(to_chat_messages(stored));
    return messages_reply(std::move(messages));
}

}  // namespace

SortedJson workflow_stop_message(std::string_view title) {
    SortedJson message = SortedJson::object();
    message["role"] = "user";
    message["content"] = format_text("Workflow « {} » arrêté.", {title});
    message["workflow_stop"] = true;
    return message;
}

Result<bool> is_project_conversation(const HistoryAccess& access, const ProjectRef& project,
                                     std::string_view conversation_id) {
    if (project.storage == "local") {
        auto rows = TRY(list_local_conversations(*access.history_db, project.id));
        for (const auto& row : rows)
            if (row.id == conversation_id) return true;
        return false;
    }
    if (project.storage == "none") {
        if (!access.memory) return false;
        return access.memory->with([&](const auto& store) {
            auto it = store.find(project.id);
            if (it == store.end()) return false;
            for (const auto& conversation : it->second)
                if (has_id(conversation.record, conversation_id)) return true;
            return false;
        });
    }
    if (!access.platform) return fail(NOT_ENROLLED_TEXT);
    auto entries = TRY(fetch_server_conversations(*access.platform, access.token, project.id));
    for (const auto& entry : entries)
        if (has_id(entry, conversation_id)) return true;
    return false;
}

Status send_message_rating(const PlatformClient& platform, const std::string& token, std::string_view session_id,
                           int64_t message_id, const std::optional<std::string>& rating) {
    SortedJson body = SortedJson::object();
    body["rating"] = rating ? SortedJson(*rating) : SortedJson(nullptr);
    const std::string path = "/sessions/" + path_segment(session_id) + "/messages/" +
                             path_segment(std::to_string(message_id)) + "/feedback";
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
    if (title.empty()) return fail(EMPTY_TITLE_TEXT);
    for (Guard guard : {Guard::Token, Guard::Platform, Guard::Vault}) TRY(call.check(guard));
    TRY(rename_conversation_title(call.history(), copy_project_ref(call.project()), call.args.str("conversationId"),
                                  title));
    return Json(nullptr);
}

Result<Json> delete_conversation(CommandCall& call) {
    AppState& state = call.state();
    const std::string& conversation_id = call.args.str("conversationId");
    TRY(remove_conversation(call.history(), copy_project_ref(call.project()), conversation_id));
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
    TRY(store_message(access, project, conversation_id, workflow_stop_message(title)));
    return conversation_reply(access, project, conversation_id);
}

}  // namespace commands

}  // namespace orvel
