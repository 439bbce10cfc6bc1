/*
 * Answers the two requests that move a project from clear to sealed storage, on state shared with
 * the session and history routes. Sealing first checks the request, then rewrites the project's
 * record, then swaps its conversations and sets the clear ones aside in EncryptionRouteState. The
 * completion request later empties that store for every project at once. The handlers capture the
 * three states by reference, so these must outlive the platform's use of the routes.
 */
#include "encryption_routes.hpp"

#include "default_routes.hpp"

namespace orvel::test_peers {
namespace {

Json field_or_null(const Json& object, const char* key) {
    auto found = object.find(key);
    return found == object.end() ? Json() : *found;
}

std::string text_or_empty(const Json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool has_texts(const Json& body, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (!body.contains(key) || !body[key].is_string()) return false;
    return true;
}

// The sealed conversations, each message taking the role and time of the clear one it replaces.
std::vector<PlatformConversation> sealed_conversations(const Json& sent, const std::vector<PlatformConversation>& clear) {
    // Order and number follow the request, not the clear list: a clear conversation the request
    // leaves out is missing from the result. One whose id has no clear counterpart is kept, with
    // default times.
    std::vector<PlatformConversation> sealed;
    for (const Json& entry : sent) {
        PlatformConversation conversation;
        conversation.id = text_or_empty(entry, "id");
        conversation.title = text_or_empty(entry, "title");
        for (const auto& old : clear) {
            if (old.id != conversation.id) continue;
            conversation.created_at = old.created_at;
            conversation.updated_at = old.updated_at;
        }
        const Json messages = field_or_null(entry, "messages");
        // A conversation whose "messages" is absent or not a list is left out entirely.
        if (!messages.is_array()) continue;
        for (const Json& message : messages) {
            Json stored{{"id", field_or_null(message, "id")}, {"enc", text_or_empty(message, "enc")}};
            // Message ids are looked up across all the clear conversations, not just the one with
            // the same id. Without a match the stored message has only "id" and "enc".
            for (const auto& old : clear)
                for (const Json& before : old.messages)
                    if (field_or_null(before, "id") == stored["id"]) {
                        stored["role"] = field_or_null(before, "role");
                        stored["created_at"] = field_or_null(before, "created_at");
                    }
            conversation.messages.push_back(std::move(stored));
        }
        sealed.push_back(std::move(conversation));
    }
    return sealed;
}

Response encrypt_project(SessionRouteState& sessions, HistoryRouteState& history, EncryptionRouteState& state,
                         const RecordedRequest& request) {
    if (!has_default_token(request)) return unauthorized();
    auto body = request.json();
    if (!body || !body->is_object() || !has_texts(*body, {"name", "working_dir", "wrapped_key", "key_check"}) ||
        !body->contains("conversations") || !(*body)["conversations"].is_array())
        return error_json(400, "projet chiffré incomplet");
    const std::string id = request.capture("id");
    Json answer;
    {
        // The lookup, the "plain" check and the switch to "server" share one lock, so of two
        // simultaneous requests for a project one gets 409 and cannot seal it twice.
        std::lock_guard lock(sessions.mutex);
        Json* record = nullptr;
        for (auto& held : sessions.sessions)
            if (held["id"] == id) record = &held;
        if (!record) return error_json(404, "session introuvable");
        if ((*record)["storage"] != "plain") return error_json(409, "projet déjà chiffré");
        for (const char* key : {"name", "working_dir", "wrapped_key", "key_check"}) (*record)[key] = (*body)[key];
        (*record)["storage"] = "server";
        // Copied under the lock, because `record` points into the shared list and must not be used
        // after it.
        answer = *record;
    }
    {
        std::lock_guard lock(history.mutex);
        auto& held = history.conversations[id];
        // The clear list is moved out before `held` is overwritten, since it is both read for
        // roles and times and kept as the clear copy.
        std::vector<PlatformConversation> clear = std::move(held);
        held = sealed_conversations((*body)["conversations"], clear);
        std::lock_guard state_lock(state.mutex);
        state.clear_copies[id] = std::move(clear);
        if (auto key = request.header("x-files-key")) state.files_keys[id] = *key;
    }
    return json(200, answer);
}

Response complete(EncryptionRouteState& state, const RecordedRequest& request) {
    if (!has_default_token(request)) return unauthorized();
    std::lock_guard lock(state.mutex);
    state.clear_copies.clear();
    ++state.completions;
    return json(200, Json::object());
}

}  // namespace

void install_encryption_routes(FakePlatform& platform, SessionRouteState& sessions, HistoryRouteState& history,
                               EncryptionRouteState& state) {
    platform.on("POST", "/sessions/:id/encrypt", [&sessions, &history, &state](const RecordedRequest& r) {
        return encrypt_project(sessions, history, state, r);
    });
    platform.on("POST", "/account/encryption/complete",
                [&state](const RecordedRequest& r) { return complete(state, r); });
}

}  // namespace orvel::test_peers
