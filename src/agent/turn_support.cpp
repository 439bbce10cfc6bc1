/*
 * Helpers around a chat turn: they report progress, record a turn's error and shape messages for
 * the model. Progress runs from the function made by agent_progress_to through emit_agent_progress
 * to the sink. The message helpers work on JSON messages and keep no state of their own; the lists
 * they extend or clear belong to the caller.
 */
#include "agent/turn_support.hpp"

#include <exception>

#include "base/text.hpp"

namespace orvel {

Json agent_progress_payload(std::string_view stage, std::string_view detail) {
    SortedJson payload = {{"stage", std::string(stage)}, {"detail", std::string(detail)}};
    return Json(payload);
}

void emit_agent_progress(EventSink* sink, std::string_view stage, std::string_view detail) {
    if (!sink) return;
    try {
        sink->emit(AGENT_PROGRESS_EVENT, agent_progress_payload(stage, detail));
    } catch (const std::exception&) {
        // A page that is gone or an event that cannot be delivered must not stop the turn.
    }
}

// Captures the bare pointer, so the sink must outlive the returned function; with a null sink its
// calls do nothing.
ProgressFn agent_progress_to(EventSink* sink) {
    return [sink](const std::string& stage, const std::string& detail) { emit_agent_progress(sink, stage, detail); };
}

std::string model_request_detail(std::uint64_t call_number) {
    return "Envoi de la requête au modèle (appel n°" + std::to_string(call_number) + ")";
}

std::string model_response_detail(std::uint64_t call_number) {
    return "Réponse reçue du modèle (appel n°" + std::to_string(call_number) + ")";
}

std::string record_turn_error(const HistoryAccess& access, const ProjectRef& project,
                              std::string_view conversation_id, const std::string& text) {
    const SortedJson message = {{"role", "error"}, {"content", text}};
    auto stored = store_message(access, project, conversation_id, message);
    if (stored) return text;
    // A failed save is not raised: its reason is added to the text the caller gets back.
    return text + TURN_ERROR_NOT_SAVED_PREFIX + stored.error() + ")";
}

namespace {

bool starts_turn(const SortedJson& message) {
    if (!message.is_object()) return false;
    auto role = message.find("role");
    return role != message.end() && role->is_string() && role->get_ref<const std::string&>() == "user";
}

}  // namespace

std::vector<std::vector<SortedJson>> split_turns(const std::vector<SortedJson>& messages) {
    std::vector<std::vector<SortedJson>> turns;
    for (size_t i = 0; i < messages.size(); ++i) {
        // The first message opens a group whatever its role, so back() never meets an empty list.
        // Roles assistant, user, tool, user give groups of 1, 2 and 1.
        if (i == 0 || starts_turn(messages[i])) turns.emplace_back();
        turns.back().push_back(messages[i]);
    }
    return turns;
}

void interrupted_turn_note(std::vector<SortedJson>& messages, std::vector<std::string>& pending_ids) {
    for (const auto& id : pending_ids)
        messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", INTERRUPTED_TURN_NOTE}});
    // Emptied so that a second call does not answer the same ids twice.
    pending_ids.clear();
}

SortedJson image_content_parts(std::string_view text, const std::vector<std::string>& images) {
    SortedJson parts = SortedJson::array();
    const std::string shown = is_blank_unicode(text) ? std::string(BLANK_IMAGE_TEXT) : std::string(text);
    parts.push_back({{"type", "text"}, {"text", shown}});
    for (const auto& url : images) parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
    return parts;
}

std::string extract_workflow_text(std::string_view text) {
    constexpr std::string_view OPEN = "<workflow>", CLOSE = "</workflow>";
    const size_t open = text.find(OPEN);
    if (open == std::string_view::npos) return {};
    const size_t start = open + OPEN.size();
    // Searched from behind the opening tag, so a closing tag before it is ignored.
    const size_t close = text.find(CLOSE, start);
    if (close == std::string_view::npos) return {};
    std::string_view inner = text.substr(start, close - start);
    if (!inner.empty() && inner.front() == '\n') inner.remove_prefix(1);
    // Tested again because the line above may have removed the only character. One newline goes
    // from each end: "\n\nA\n" becomes "\nA".
    if (!inner.empty() && inner.back() == '\n') inner.remove_suffix(1);
    return std::string(inner);
}

}  // namespace orvel
