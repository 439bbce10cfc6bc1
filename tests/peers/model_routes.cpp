/*
 * Builds canned chat, search and page answers and serves them from three queues behind the fake
 * platform's routes. A test fills the queues through chained calls; the server handlers then pop
 * one entry per signed-in request and fall back to a fixed answer once a queue is empty. Queues
 * and recorded requests sit in one State, shared by the ScriptedModel and the handlers and guarded
 * by its mutex. Requests are recorded before the sign-in check, so refused ones show up in the
 * records too.
 */
#include "model_routes.hpp"

#include <utility>

#include "default_routes.hpp"

namespace orvel::test_peers {
namespace {

Json assistant_message(const std::string& text) {
    return Json{{"role", "assistant"}, {"content", text}};
}

// Moves out the oldest entry, or gives nullopt so that the caller picks its own fallback. It takes
// no lock: the handlers call it with the state's mutex already held.
std::optional<Response> take(std::deque<Response>& queue) {
    if (queue.empty()) return std::nullopt;
    Response next = std::move(queue.front());
    queue.pop_front();
    return next;
}

}  // namespace

Json chat_answer(Json message, const std::string& finish_reason) {
    return Json{{"id", "chatcmpl-test"},
                {"object", "chat.completion"},
                {"model", "modele-de-test"},
                {"choices", Json::array({Json{{"index", 0}, {"message", std::move(message)},
                                              {"finish_reason", finish_reason}}})},
                {"usage", Json{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
}

Response model_says(const std::string& text) { return json(200, chat_answer(assistant_message(text), "stop")); }

Response model_calls_tools(const std::vector<ScriptedToolCall>& calls, const std::string& text) {
    Json list = Json::array();
    // Arguments go out as a string holding JSON: an object {"q": "x"} is sent as the text
    // "{\"q\":\"x\"}", which a client has to parse a second time.
    for (const auto& call : calls)
        list.push_back(Json{{"id", call.id},
                            {"type", "function"},
                            {"function", Json{{"name", call.name}, {"arguments", call.arguments.dump()}}}});
    Json message = assistant_message(text);
    message["tool_calls"] = std::move(list);
    return json(200, chat_answer(std::move(message), "tool_calls"));
}

Response model_runs_out_of_time() { return json(200, chat_answer(assistant_message(""), "length")); }

Response model_says_nothing() { return json(200, chat_answer(assistant_message(""), "stop")); }

Response model_connection_cut() {
    std::string body = chat_answer(assistant_message("réponse qui ne viendra pas en entier"), "stop").dump();
    // Half is counted in bytes of the serialized body: 300 bytes would stop after 150, leaving
    // incomplete JSON.
    return cut_off(200, body, body.size() / 2);
}

Response search_answer(const std::vector<SearchHit>& hits, const std::optional<std::string>& relaxed_query,
                       const std::vector<std::string>& unresponsive_engines) {
    Json results = Json::array();
    for (const auto& hit : hits) results.push_back(Json{{"title", hit.title}, {"url", hit.url}, {"content", hit.content}});
    Json body{{"results", std::move(results)}, {"unresponsive_engines", unresponsive_engines}};
    // The key is present even without a relaxed query, as null, whereas page_answer leaves absent
    // fields out.
    body["relaxed_query"] = relaxed_query ? Json(*relaxed_query) : Json(nullptr);
    return json(200, body);
}

Response page_answer(const FetchedPage& page) {
    Json body{{"url", page.url}, {"title", page.title}, {"text", page.text}};
    if (page.start) body["start"] = *page.start;
    if (page.total_chars) body["total_chars"] = *page.total_chars;
    if (page.next_start) body["next_start"] = *page.next_start;
    return json(200, body);
}

ScriptedModel::ScriptedModel(FakePlatform& platform) : state_(std::make_shared<State>()) {
    // The handlers capture this copy of the shared pointer rather than `this`, which keeps the
    // State alive for as long as they exist.
    auto state = state_;
    platform.on("POST", CHAT_ROUTE, [state](const RecordedRequest& request) {
        std::lock_guard lock(state->mutex);
        state->chat_requests.push_back(request);
        auto body = request.json();
        // A body that fails to parse still adds a null, so bodies() and chat_requests() keep the
        // same length and matching indexes.
        state->bodies.push_back(body ? *body : Json(nullptr));
        if (!signed_in_account(request)) return unauthorized();
        return take(state->chat).value_or(error_json(500, "aucune réponse scriptée"));
    });
    platform.on("GET", SEARCH_ROUTE, [state](const RecordedRequest& request) {
        std::lock_guard lock(state->mutex);
        state->search_requests.push_back(request);
        if (!signed_in_account(request)) return unauthorized();
        // An empty script gives a 200 with no hits, so a test needs no setup for searches it does
        // not care about.
        return take(state->searches).value_or(search_answer({}));
    });
    platform.on("GET", FETCH_ROUTE, [state](const RecordedRequest& request) {
        std::lock_guard lock(state->mutex);
        state->fetch_requests.push_back(request);
        if (!signed_in_account(request)) return unauthorized();
        return take(state->pages).value_or(error_json(500, "aucune page scriptée"));
    });
}

ScriptedModel& ScriptedModel::answer(Response response) {
    std::lock_guard lock(state_->mutex);
    state_->chat.push_back(std::move(response));
    return *this;
}

ScriptedModel& ScriptedModel::answer(std::vector<Response> responses) {
    // Takes no lock itself: the single-answer overload locks the non-recursive mutex for each
    // item, so holding it here as well would deadlock.
    for (auto& response : responses) answer(std::move(response));
    return *this;
}

ScriptedModel& ScriptedModel::search(Response response) {
    std::lock_guard lock(state_->mutex);
    state_->searches.push_back(std::move(response));
    return *this;
}

ScriptedModel& ScriptedModel::fetch(Response response) {
    std::lock_guard lock(state_->mutex);
    state_->pages.push_back(std::move(response));
    return *this;
}

std::size_t ScriptedModel::pending() const {
    std::lock_guard lock(state_->mutex);
    return state_->chat.size();
}

std::vector<Json> ScriptedModel::bodies() const {
    std::lock_guard lock(state_->mutex);
    return state_->bodies;
}

std::vector<RecordedRequest> ScriptedModel::chat_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->chat_requests;
}

std::vector<RecordedRequest> ScriptedModel::search_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->search_requests;
}

std::vector<RecordedRequest> ScriptedModel::fetch_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->fetch_requests;
}

}  // namespace orvel::test_peers
