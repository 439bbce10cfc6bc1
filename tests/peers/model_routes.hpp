#pragma once
// A scripted model and web service behind the fake platform:
//   POST /v1/chat/completions -> the next scripted answer (text, tool calls, an empty answer, an
//                                answer cut short by "length", an error status, a cut connection,
//                                a slow or held answer...); 500 {"error": "aucune réponse
//                                scriptée"} once the script is used up
//   GET  /v1/search?q=         -> the next scripted search answer, else no results
//   GET  /v1/fetch?url=&start= -> the next scripted page answer, else 500
// Every route wants the bearer token of a known account (default_routes.hpp, alice's or a
// colleague's) and answers 401 otherwise, without using up a scripted answer. Every chat body is
// kept, so tests can read the message list that the model received.
//
//   ScriptedModel model(platform);
//   model.answer(model_connection_cut()).answer(model_says("Bonjour"));
//   ... call the model ...
//   EXPECT_EQ(model.bodies().size(), 2u);
//   EXPECT_EQ(model.bodies()[1]["messages"].back()["role"], "user");
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_platform.hpp"
#include "base/json.hpp"

namespace orvel::test_peers {

inline constexpr const char* CHAT_ROUTE = "/v1/chat/completions";
inline constexpr const char* SEARCH_ROUTE = "/v1/search";
inline constexpr const char* FETCH_ROUTE = "/v1/fetch";

// ---- model answers ---------------------------------------------------------------------------

struct ScriptedToolCall {
    std::string id;
    std::string name;
    Json arguments;  // sent as a JSON text, as models do
};

// {"choices": [{"finish_reason", "index": 0, "message"}], "id", "model", "object", "usage"}.
Json chat_answer(Json message, const std::string& finish_reason);
// An assistant message with that text.
Response model_says(const std::string& text);
// An assistant message with tool calls (and an optional text), finish_reason "tool_calls".
Response model_calls_tools(const std::vector<ScriptedToolCall>& calls, const std::string& text = "");
// No text and no tool calls, finish_reason "length": the model spent its whole output budget.
Response model_runs_out_of_time();
// No text and no tool calls, finish_reason "stop".
Response model_says_nothing();
// A 200 whose body stops half-way: the client sees the connection cut mid-way.
Response model_connection_cut();

// ---- web answers -----------------------------------------------------------------------------

struct SearchHit {
    std::string title;
    std::string url;
    std::string content;
};
Response search_answer(const std::vector<SearchHit>& hits, const std::optional<std::string>& relaxed_query = {},
                       const std::vector<std::string>& unresponsive_engines = {});

struct FetchedPage {
    std::string url;
    std::string title;
    std::string text;
    std::optional<uint64_t> start;
    std::optional<uint64_t> total_chars;
    std::optional<uint64_t> next_start;
};
Response page_answer(const FetchedPage& page);

// ---- the scripted peer -----------------------------------------------------------------------

class ScriptedModel {
public:
    // Installs the three routes on `platform`; they keep working after this object is gone.
    explicit ScriptedModel(FakePlatform& platform);

    // Appends answers to the chat script, used one per request in order.
    ScriptedModel& answer(Response response);
    ScriptedModel& answer(std::vector<Response> responses);
    ScriptedModel& search(Response response);
    ScriptedModel& fetch(Response response);

    // Chat answers not used yet.
    std::size_t pending() const;
    // Every chat body received, in order (null for a body that is not JSON).
    std::vector<Json> bodies() const;
    // Every chat, search and fetch request received, in order.
    std::vector<RecordedRequest> chat_requests() const;
    std::vector<RecordedRequest> search_requests() const;
    std::vector<RecordedRequest> fetch_requests() const;

    struct State {
        mutable std::mutex mutex;
        std::deque<Response> chat, searches, pages;
        std::vector<Json> bodies;
        std::vector<RecordedRequest> chat_requests, search_requests, fetch_requests;
    };

private:
    std::shared_ptr<State> state_;
};

}  // namespace orvel::test_peers
