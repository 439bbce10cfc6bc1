#include "storage_routes.hpp"

#include "default_routes.hpp"
#include "base/text.hpp"

namespace orvel::test_peers {
namespace {

// Segment `index` of the raw request target (query dropped), percent-decoded.
std::string target_segment(const RecordedRequest& request, size_t index) {
    std::string_view path = request.target;
    path = path.substr(0, path.find('?'));
    size_t start = 1;
    for (size_t i = 0; start <= path.size(); ++i) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (i == index) return orvel::percent_decode(path.substr(start, end - start));
        start = end + 1;
    }
    return {};
}

double number_or_zero(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

Response change_storage(SessionRouteState& sessions, const RecordedRequest& request) {
    if (!has_default_token(request)) return unauthorized();
    auto body = request.json();
    if (!body || !body->is_object() || !body->contains("storage") || !(*body)["storage"].is_string())
        return error_json(400, "storage manquant");
    const std::string id = target_segment(request, 1);
    std::lock_guard lock(sessions.mutex);
    for (auto& record : sessions.sessions) {
        if (record["id"] != id) continue;
        record["storage"] = (*body)["storage"];
        return json(200, record);
    }
    return error_json(404, "session introuvable");
}

Response account_data(StorageRouteState& storage, const RecordedRequest& request) {
    if (!has_default_token(request)) return unauthorized();
    std::lock_guard lock(storage.mutex);
    return json(200, storage.account_data);
}

}  // namespace

Response import_conversations(HistoryRouteState& history, const RecordedRequest& request) {
    if (!has_default_token(request)) return unauthorized();
    auto body = request.json();
    if (!body || !body->is_object() || !body->contains("conversations") || !(*body)["conversations"].is_array())
        return error_json(400, "conversations manquantes");
    const std::string session_id = target_segment(request, 1);
    std::lock_guard lock(history.mutex);
    auto& list = history.conversations[session_id];
    for (const auto& sent : (*body)["conversations"]) {
        if (!sent.is_object() || !sent.contains("id") || !sent["id"].is_string())
            return error_json(400, "conversation sans identifiant");
        const std::string id = sent["id"].get<std::string>();
        PlatformConversation* target = nullptr;
        for (auto& held : list)
            if (held.id == id) target = &held;
        if (!target) {
            PlatformConversation made;
            made.id = id;
            if (sent.contains("title") && sent["title"].is_string()) made.title = sent["title"].get<std::string>();
            made.created_at = number_or_zero(sent, "created_at");
            made.updated_at = number_or_zero(sent, "updated_at");
            list.push_back(std::move(made));
            target = &list.back();
        }
        if (!sent.contains("messages") || !sent["messages"].is_array()) continue;
        for (const auto& message : sent["messages"]) {
            Json stored = message;
            stored["id"] = history.next_message_id++;
            target->messages.push_back(std::move(stored));
        }
    }
    return json(200, Json{{"imported", (*body)["conversations"].size()}});
}

void install_storage_routes(FakePlatform& platform, SessionRouteState& sessions, HistoryRouteState& history,
                            StorageRouteState& storage) {
    platform.on("PATCH", "/sessions/:id/storage",
                [&sessions](const RecordedRequest& r) { return change_storage(sessions, r); });
    platform.on("POST", "/sessions/:sid/conversations/import",
                [&history](const RecordedRequest& r) { return import_conversations(history, r); });
    platform.on("GET", "/account/data", [&storage](const RecordedRequest& r) { return account_data(storage, r); });
}

}  // namespace orvel::test_peers
