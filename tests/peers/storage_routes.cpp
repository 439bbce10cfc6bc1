/*
 * Adds three routes that work on state owned by the session, history, vault and workflow routes. A
 * mode change edits the stored project record, and an import appends to the stored conversations.
 * The account answer is either a value fixed by a test or a summary computed on each request from
 * what those stores hold at that moment. Each store has its own lock, and the summary takes them
 * one after another, never the session and history locks together, so it is not a single atomic
 * picture of the account.
 */
#include "storage_routes.hpp"

#include "default_routes.hpp"
#include "base/text.hpp"

namespace orvel::test_peers {
namespace {

// Segment `index` of the raw request target (query dropped), percent-decoded.
std::string target_segment(const RecordedRequest& request, size_t index) {
    // Walks the segments without storing them and decodes only the one asked for:
    // "/sessions/p%201/storage" gives "p 1" for index 1. An index past the last segment gives an
    // empty text.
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

// A missing date or one that is not a number becomes 0 instead of making the import fail.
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
    // The body is checked before the lock is taken, so a refused request leaves the record as it
    // was.
    std::lock_guard lock(sessions.mutex);
    for (auto& record : sessions.sessions) {
        if (record["id"] != id) continue;
        record["storage"] = (*body)["storage"];
        return json(200, record);
    }
    return error_json(404, "session introuvable");
}

// Judges by the prefix alone and decrypts nothing; a value that is not a text counts as not
// sealed.
bool is_sealed(const Json& value) { return value.is_string() && value.get<std::string>().starts_with("orve1:"); }

// The text a message is stored as: sealed (`enc`) or, from before the key vault, in the clear.
std::string stored_text(const Json& message) {
    // The order matters: when both fields hold texts, `enc` wins. An `enc` that is not a text is
    // passed over in favour of `content`.
    for (const char* key : {"enc", "content"})
        if (message.contains(key) && message[key].is_string()) return message[key].get<std::string>();
    return {};
}

bool owned_by_alice(const Json& record) { return !record.contains("_owner") || record["_owner"] == DEFAULT_USER; }

// Without a workflow store both counts stay at 0. A record lacking `content` still adds to `count`
// but not to `sealed`.
Json workflow_counts(const StorageRouteState& storage) {
    int count = 0, sealed = 0;
    if (storage.workflows)
        for (const auto& record : storage.workflows->records()) {
            if (!owned_by_alice(record)) continue;
            ++count;
            if (is_sealed(record.value("content", Json()))) ++sealed;
        }
    return Json{{"count", count}, {"sealed", sealed}};
}

Response answer_account_data(const SessionRouteState& sessions, const HistoryRouteState& history,
                             const StorageRouteState& storage, const RecordedRequest& request) {
    if (!has_default_token(request)) return unauthorized();
    {
        // The lock covers only the fixed answer and is released at the end of this block, before
        // the summary goes on to lock the other stores.
        std::lock_guard lock(storage.mutex);
        if (storage.account_data) return json(200, *storage.account_data);
    }
    return json(200, account_data(sessions, history, storage));
}

}  // namespace

Json account_data(const SessionRouteState& sessions, const HistoryRouteState& history,
                  const StorageRouteState& storage) {
    Json projects = Json::array();
    std::optional<Json> last;
    // Iterates over a copy, so the session lock is already released when the history lock is taken
    // below.
    for (const auto& record : sessions.snapshot()) {
        if (!owned_by_alice(record)) continue;
        const std::string id = record["id"].get<std::string>();
        size_t conversations = 0, messages = 0, bytes = 0;
        {
            std::lock_guard lock(history.mutex);
            // Uses find() because the history is const here and operator[] would insert. A project
            // without conversations keeps its three counts at 0.
            auto held = history.conversations.find(id);
            if (held != history.conversations.end())
                for (const auto& conversation : held->second) {
                    ++conversations;
                    for (const auto& message : conversation.messages) {
                        ++messages;
                        // Adds the size in bytes of the text as stored, sealed or not: "é" in
                        // UTF-8 adds 2.
                        bytes += stored_text(message).size();
                        // With `>=` the message met later wins a tie: for stamps 5, 7, 7 the third
                        // is kept. A message without a stamp counts as 0, and the comparison runs
                        // across all of alice's projects.
                        if (!last || message.value("created_at", 0.0) >= (*last).value("created_at", 0.0)) last = message;
                    }
                }
        }
        projects.push_back(Json{{"id", id}, {"storage", record["storage"]}, {"conversations", conversations},
                                {"messages", messages}, {"messages_bytes", bytes}, {"files", 0},
                                {"name_stored", record["name"]}, {"name_sealed", is_sealed(record["name"])}});
    }
    Json out{{"username", DEFAULT_USER},
             {"account", Json{{"created_at", storage.account_created_at}, {"active_sessions", 1}}},
             {"projects", std::move(projects)},
             {"workflows", workflow_counts(storage)},
             {"bug_reports", Json::array()},
             {"usage", Json::array()},
             {"retention", "Conservé tant que le compte existe."}};
    // `sample` is left out entirely when no message was found, and likewise `key` below when there
    // is no vault or no envelope in it.
    if (last) {
        const std::string text = stored_text(*last);
        out["sample"] = Json{{"created_at", last->value("created_at", 0.0)}, {"stored", text},
                             {"sealed", text.starts_with("orve1:")}, {"length", orvel::utf8_length(text)}};
    }
    if (auto envelope = storage.vault ? storage.vault->envelope() : std::nullopt)
        out["key"] = Json{{"kdf", envelope->value("kdf", "")}, {"iterations", envelope->value("iter", 0)},
                          {"wrapped", envelope->value("mk", "")}};
    return out;
}

Response import_conversations(HistoryRouteState& history, const RecordedRequest& request) {
    if (!has_default_token(request)) return unauthorized();
    auto body = request.json();
    if (!body || !body->is_object() || !body->contains("conversations") || !(*body)["conversations"].is_array())
        return error_json(400, "conversations manquantes");
    const std::string session_id = target_segment(request, 1);
    std::lock_guard lock(history.mutex);
    // operator[] creates an empty list when the project has no conversation yet.
    auto& list = history.conversations[session_id];
    for (const auto& sent : (*body)["conversations"]) {
        if (!sent.is_object() || !sent.contains("id") || !sent["id"].is_string())
            return error_json(400, "conversation sans identifiant");
        const std::string id = sent["id"].get<std::string>();
        PlatformConversation* target = nullptr;
        for (auto& held : list)
            if (held.id == id) target = &held;
        // Title and dates are taken only when the conversation is new; one already held keeps its
        // own and just receives the messages.
        if (!target) {
            PlatformConversation made;
            made.id = id;
            if (sent.contains("title") && sent["title"].is_string()) made.title = sent["title"].get<std::string>();
            made.created_at = number_or_zero(sent, "created_at");
            made.updated_at = number_or_zero(sent, "updated_at");
            list.push_back(std::move(made));
            // Points at the element in the list, since `made` has been moved from and is about to
            // go out of scope.
            target = &list.back();
        }
        // A conversation without a message array is still created and still counted in the answer.
        if (!sent.contains("messages") || !sent["messages"].is_array()) continue;
        for (const auto& message : sent["messages"]) {
            Json stored = message;
            // Any id sent with the message is overwritten from the counter shared by the whole
            // history. With the counter at 12, three messages get 12, 13 and 14. Importing the
            // same body twice therefore stores its messages twice, under new ids.
            stored["id"] = history.next_message_id++;
            target->messages.push_back(std::move(stored));
        }
    }
    // Counts the conversations sent, not the messages: two conversations holding five messages
    // answer 2.
    return json(200, Json{{"imported", (*body)["conversations"].size()}});
}

// The three states are captured by reference and must outlive the platform's handlers.
void install_storage_routes(FakePlatform& platform, SessionRouteState& sessions, HistoryRouteState& history,
                            StorageRouteState& storage) {
    platform.on("PATCH", "/sessions/:id/storage",
                [&sessions](const RecordedRequest& r) { return change_storage(sessions, r); });
    platform.on("POST", "/sessions/:sid/conversations/import",
                [&history](const RecordedRequest& r) { return import_conversations(history, r); });
    platform.on("GET", "/account/data", [&sessions, &history, &storage](const RecordedRequest& r) {
        return answer_account_data(sessions, history, storage, r);
    });
}

}  // namespace orvel::test_peers
