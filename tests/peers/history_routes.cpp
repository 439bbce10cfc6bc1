/*
 * Serves conversations and their messages as JSON from an in-memory store keyed by session id.
 * install_history_routes binds the handlers to one shared HistoryRouteState; a handler checks the
 * sign-in, takes the ids it needs from the request, validates any body it uses, then holds the
 * state's mutex while it reads or changes the store. New ids and time stamps come from counters
 * and a clock in that same state. Other code can fill and inspect the store through add, find and
 * conversation_count, which take the mutex themselves.
 */
#include "history_routes.hpp"

#include <algorithm>
#include <string_view>

#include "default_routes.hpp"
#include "base/text.hpp"

namespace orvel::test_peers {
namespace {


// The raw request target's path segments (query dropped), each percent-decoded.
std::vector<std::string> target_segments(const RecordedRequest& request) {
    // The path is split before it is decoded, so an encoded slash stays inside its segment:
    // "/sessions/a%2Fb/conversations/c1?x=1" gives "sessions", "a/b", "conversations", "c1".
    std::string_view path = request.target;
    path = path.substr(0, path.find('?'));
    std::vector<std::string> segments;
    // Skips the leading slash, which would otherwise give an empty first segment. A trailing slash
    // does give an empty last one, because the loop also runs when start equals the size.
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        segments.push_back(orvel::percent_decode(path.substr(start, end - start)));
        start = end + 1;
    }
    return segments;
}

Response not_found() { return error_json(404, "conversation introuvable"); }

// Answer of a successful rename or removal. The state can switch both to a 204 without a body, so
// that a client can be tried against either form.
Response done(const HistoryRouteState& state, const Json& answer) {
    if (state.empty_success_answers) return empty(204);
    return json(200, answer);
}

// A missing key, a null and a value of another type all read as absent; an empty string counts as
// present.
std::optional<std::string> text_at(const Json& fields, const char* key) {
    auto it = fields.find(key);
    if (it == fields.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The caller holds the mutex. A conversation without a recorded cost counts as 0 here, whereas the
// costs route leaves it out.
double cost_of(const HistoryRouteState& state, const std::string& id) {
    auto found = state.costs.find(id);
    return found == state.costs.end() ? 0.0 : found->second;
}

// The caller holds the mutex, and the pointer is good only until it is released or the session's
// list changes, since it points into the vector. HistoryRouteState::find can't serve here: it
// locks the mutex itself and returns a copy.
PlatformConversation* find_locked(HistoryRouteState& state, const std::string& session_id, const std::string& id) {
    auto list = state.conversations.find(session_id);
    if (list == state.conversations.end()) return nullptr;
    for (auto& conversation : list->second)
        if (conversation.id == id) return &conversation;
    return nullptr;
}

// The request body is not read, and the conversation starts without title or messages. The session
// id is not checked either: a first conversation under an unknown id creates that session's list.
Response create(HistoryRouteState& state, const RecordedRequest& request) {
    const auto segments = target_segments(request);  // sessions, sid, conversations
    std::lock_guard lock(state.mutex);
    PlatformConversation conversation;
    // The counter is shared by all sessions and by add, so two generated ids never coincide.
    conversation.id = "conv-" + std::to_string(state.next_conversation++);
    conversation.created_at = conversation.updated_at = state.clock.stamp();
    state.conversations[segments[1]].push_back(conversation);
    return json(200, conversation_json(segments[1], conversation, 0.0));
}

Response list(HistoryRouteState& state, const RecordedRequest& request) {
    const auto segments = target_segments(request);
    std::lock_guard lock(state.mutex);
    // Sorts a copy, so the store keeps its insertion order. An unknown session gives an empty
    // list, not a 404.
    std::vector<PlatformConversation> conversations;
    if (auto found = state.conversations.find(segments[1]); found != state.conversations.end())
        conversations = found->second;
    // Latest change first; being stable, the sort leaves conversations with equal stamps in
    // insertion order.
    std::stable_sort(conversations.begin(), conversations.end(),
                     [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
    Json answer = Json::array();
    for (const auto& conversation : conversations)
        answer.push_back(conversation_json(segments[1], conversation, cost_of(state, conversation.id)));
    return json(200, answer);
}

Response store_message(HistoryRouteState& state, const std::string& session_id, const std::string& id,
                       const RecordedRequest& request) {
    // The body is checked before the lock and the lookup, so a malformed message gets 400 even
    // when the conversation doesn't exist. The `enc` text is stored as received, without being
    // interpreted.
    auto body = request.json();
    if (!body || !body->is_object() || !text_at(*body, "role") || !text_at(*body, "enc"))
        return error_json(400, "message illisible");
    std::lock_guard lock(state.mutex);
    PlatformConversation* conversation = find_locked(state, session_id, id);
    if (!conversation) return not_found();
    // The id is drawn only once the conversation is found, so refused messages use up no number.
    Json stored{{"id", state.next_message_id++},
                {"role", *text_at(*body, "role")},
                {"enc", *text_at(*body, "enc")},
                {"created_at", state.clock.stamp()}};
    if (auto workflow = text_at(*body, "workflow_id")) stored["workflow_id"] = *workflow;
    // A title sent with a message only fills a gap: it never replaces one set earlier by a message
    // or a rename.
    if (auto title = text_at(*body, "title"); title && !conversation->title) conversation->title = *title;
    // The conversation takes the message's own stamp, which is what moves it up in the list route.
    conversation->updated_at = stored["created_at"].get<double>();
    conversation->messages.push_back(stored);
    return json(200, Json{{"id", stored["id"]}, {"created_at", stored["created_at"]}});
}

Response list_messages(HistoryRouteState& state, const std::string& session_id, const std::string& id) {
    std::lock_guard lock(state.mutex);
    PlatformConversation* conversation = find_locked(state, session_id, id);
    if (!conversation) return not_found();
    // Messages go out whole and in arrival order, including extra fields such as `feedback` and
    // `workflow_id`.
    return json(200, Json(conversation->messages));
}

Response rename(HistoryRouteState& state, const std::string& session_id, const std::string& id,
                const RecordedRequest& request) {
    auto body = request.json();
    if (!body || !body->is_object() || !text_at(*body, "title")) return error_json(400, "titre manquant");
    std::lock_guard lock(state.mutex);
    PlatformConversation* conversation = find_locked(state, session_id, id);
    if (!conversation) return not_found();
    // Replaces any earlier title. updated_at is left alone, so a rename doesn't change the place
    // in the list.
    conversation->title = *text_at(*body, "title");
    return done(state, conversation_json(session_id, *conversation, cost_of(state, id)));
}

Response remove(HistoryRouteState& state, const std::string& session_id, const std::string& id) {
    std::lock_guard lock(state.mutex);
    auto list = state.conversations.find(session_id);
    // The lookup comes first because erase_if would silently remove nothing for an unknown id, and
    // the client must get a 404.
    if (list == state.conversations.end() || !find_locked(state, session_id, id)) return not_found();
    // Removes every conversation with this id, as add accepts duplicates. A recorded cost stays in
    // state.costs.
    std::erase_if(list->second, [&](const PlatformConversation& c) { return c.id == id; });
    return done(state, Json::object());
}

// Every route under /sessions/:sid/conversations/<cid>[/messages].
Response one_conversation(HistoryRouteState& state, const RecordedRequest& request) {
    if (!signed_in_account(request)) return unauthorized();
    const auto segments = target_segments(request);
    // Four segments name the conversation (sessions, sid, conversations, cid) and a fifth must be
    // "messages". A trailing slash after the cid counts as an empty fifth segment and ends in a
    // 404.
    if (segments.size() < 4 || segments.size() > 5) return error_json(404, "route inconnue");
    const std::string& session_id = segments[1];
    const std::string& id = segments[3];
    if (segments.size() == 5) {
        if (segments[4] != "messages") return error_json(404, "route inconnue");
        if (request.method == "POST") return store_message(state, session_id, id, request);
        if (request.method == "GET") return list_messages(state, session_id, id);
        return error_json(405, "méthode refusée");
    }
    if (request.method == "PATCH") return rename(state, session_id, id, request);
    if (request.method == "DELETE") return remove(state, session_id, id);
    return error_json(405, "méthode refusée");
}

// PATCH /sessions/:sid/messages/:mid/feedback: {rating: text or null} sets or removes the
// message's `feedback`.
Response rate(HistoryRouteState& state, const RecordedRequest& request) {
    if (!signed_in_account(request)) return unauthorized();
    const auto segments = target_segments(request);  // sessions, sid, messages, mid, feedback
    if (request.method != "PATCH" || segments.size() != 5 || segments[4] != "feedback")
        return error_json(404, "route inconnue");
    auto body = request.json();
    // The key must be present: an explicit null removes the rating, while a body without `rating`
    // is an error.
    if (!body || !body->is_object() || !body->contains("rating") ||
        !((*body)["rating"].is_string() || (*body)["rating"].is_null()))
        return error_json(400, "avis manquant");
    std::lock_guard lock(state.mutex);
    auto list = state.conversations.find(segments[1]);
    if (list == state.conversations.end()) return error_json(404, "message introuvable");
    // The address names no conversation, so all those of the session are searched and the first
    // message with the id is taken.
    for (auto& conversation : list->second)
        for (auto& message : conversation.messages) {
            // Ids are compared as JSON text: the number 12 dumps as 12 and matches the segment
            // "12", while a string id would dump with its quotes and not match.
            if (!message.contains("id") || message["id"].dump() != segments[3]) continue;
            if ((*body)["rating"].is_null())
                message.erase("feedback");
            else
                message["feedback"] = (*body)["rating"];
            return json(200, Json{{"ok", true}});
        }
    return error_json(404, "message introuvable");
}

// Answers for several conversations at once. Costs are looked up by conversation id alone; the
// session in the address plays no part.
Response costs(HistoryRouteState& state, const RecordedRequest& request) {
    if (!signed_in_account(request)) return unauthorized();
    // as the platform's front server does with a request line beyond its 8 KB buffer
    if (request.target.size() > 8192) return error_json(414, "adresse trop longue");
    std::string ids = request.param("ids").value_or("");
    std::lock_guard lock(state.mutex);
    Json map = Json::object();
    size_t start = 0;
    // Splits at the commas: "a,b" looks up "a", then "b", and ends when start passes the size. Ids
    // without a recorded cost are left out of the map instead of being given 0.
    while (start <= ids.size() && !ids.empty()) {
        size_t end = ids.find(',', start);
        if (end == std::string::npos) end = ids.size();
        std::string id = ids.substr(start, end - start);
        if (auto found = state.costs.find(id); found != state.costs.end()) map[id] = found->second;
        start = end + 1;
    }
    return json(200, Json{{"costs", map}});
}

}  // namespace

// Stores the conversation as given, with its own time stamps, and draws an id only when it has
// none. A given id is not checked for duplicates.
std::string HistoryRouteState::add(const std::string& session_id, PlatformConversation conversation) {
    std::lock_guard lock(mutex);
    if (conversation.id.empty()) conversation.id = "conv-" + std::to_string(next_conversation++);
    conversations[session_id].push_back(conversation);
    return conversation.id;
}

// Returns a copy, so the caller can examine it after the mutex is released while requests go on
// changing the store.
std::optional<PlatformConversation> HistoryRouteState::find(const std::string& session_id,
                                                            const std::string& conversation_id) const {
    std::lock_guard lock(mutex);
    auto list = conversations.find(session_id);
    if (list == conversations.end()) return std::nullopt;
    for (const auto& conversation : list->second)
        if (conversation.id == conversation_id) return conversation;
    return std::nullopt;
}

std::size_t HistoryRouteState::conversation_count(const std::string& session_id) const {
    std::lock_guard lock(mutex);
    auto list = conversations.find(session_id);
    return list == conversations.end() ? 0 : list->second.size();
}

// Takes no lock: callers passing a conversation from the store must hold the mutex.
Json conversation_json(const std::string& session_id, const PlatformConversation& conversation, double cost) {
    // Only the user's messages count: two questions with their two answers give a message_count of
    // 2.
    int64_t user_messages = 0;
    for (const auto& message : conversation.messages)
        if (message.value("role", "") == "user") ++user_messages;
    Json object{{"id", conversation.id},
                {"session_id", session_id},
                {"created_at", conversation.created_at},
                {"updated_at", conversation.updated_at},
                {"message_count", user_messages},
                {"estimated_cost_eur", cost}};
    // An untitled conversation has no `title` key at all, rather than a null.
    if (conversation.title) object["title"] = *conversation.title;
    return object;
}

// The handlers keep a reference to the state, so it must outlive the time during which the
// platform serves requests.
void install_history_routes(FakePlatform& platform, HistoryRouteState& state) {
    // Registered for every method because one_conversation picks the action itself and answers 405
    // to the others. It also checks the sign-in, which create and list leave to the lambdas below.
    platform.on("*", "/sessions/:sid/conversations/*",
                [&state](const RecordedRequest& r) { return one_conversation(state, r); });
    platform.on("POST", "/sessions/:sid/conversations", [&state](const RecordedRequest& r) {
        if (!signed_in_account(r)) return unauthorized();
        return create(state, r);
    });
    platform.on("GET", "/sessions/:sid/conversations", [&state](const RecordedRequest& r) {
        if (!signed_in_account(r)) return unauthorized();
        return list(state, r);
    });
    platform.on("GET", "/sessions/:sid/costs", [&state](const RecordedRequest& r) { return costs(state, r); });
    platform.on("*", "/sessions/:sid/messages/*", [&state](const RecordedRequest& r) { return rate(state, r); });
}

}  // namespace orvel::test_peers
