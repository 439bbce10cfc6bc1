#pragma once
// The platform's conversations of projects stored on the platform, kept in memory between requests:
//   POST   /sessions/:sid/conversations               -> {} in; a new conversation {id, session_id,
//                                                        created_at, updated_at, message_count,
//                                                        estimated_cost_eur} (no title yet)
//   GET    /sessions/:sid/conversations               -> the project's conversations, most recently
//                                                        updated first; `title` only once one was set
//   POST   /sessions/:sid/conversations/:cid/messages -> {role, enc[, title][, workflow_id]}; stores
//                                                        {id, role, enc, created_at[, workflow_id]},
//                                                        the first title given becomes the
//                                                        conversation's; answers {id, created_at}
//   GET    /sessions/:sid/conversations/:cid/messages -> the stored messages, oldest first
//   PATCH  /sessions/:sid/conversations/:cid          -> {title} replaces the title; answers the conversation
//   DELETE /sessions/:sid/conversations/:cid          -> removes it with its messages; answers {}
//   PATCH  /sessions/:sid/messages/:mid/feedback      -> {rating: text or null} sets or removes the
//                                                        message's feedback; answers {"ok": true}
//   GET    /sessions/:sid/costs?ids=a,b               -> {"costs": {id: cost}} for the listed ids that
//                                                        have a cost in `costs`
// An unknown conversation answers 404 {"error": "conversation introuvable"}. Every route wants the
// bearer token of a known account (default_routes.hpp) and answers 401 otherwise; the project ids
// the program draws are its own, so no account reaches another's conversations by chance. Ids are read from the raw
// request target, one percent-decoded segment each, as the client encodes them: an id holding
// "/" names exactly one conversation. Times are the platform's clock (platform_clock.hpp).
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_platform.hpp"
#include "platform_clock.hpp"
#include "base/json.hpp"

namespace orvel::test_peers {

struct PlatformConversation {
    std::string id;
    std::optional<std::string> title;  // as sent (sealed by the client)
    double created_at = 0;
    double updated_at = 0;
    std::vector<Json> messages;  // {id, role, enc, created_at[, workflow_id][, feedback]}
};

struct HistoryRouteState {
    std::map<std::string, std::vector<PlatformConversation>> conversations;  // by project id, creation order
    std::map<std::string, double> costs;                                     // conversation id -> euros
    PlatformClock clock;
    int64_t next_message_id = 1;
    int next_conversation = 1;
    bool empty_success_answers = false;  // PATCH and DELETE then answer 204 with no body

    // Every member is read and written under this lock (the handlers run on server threads).
    mutable std::mutex mutex;

    // Seeds a conversation; gives its id.
    std::string add(const std::string& session_id, PlatformConversation conversation);
    std::optional<PlatformConversation> find(const std::string& session_id, const std::string& conversation_id) const;
    std::size_t conversation_count(const std::string& session_id) const;
};

// The conversation as the list and the creation answer show it.
Json conversation_json(const std::string& session_id, const PlatformConversation& conversation, double cost);

void install_history_routes(FakePlatform& platform, HistoryRouteState& state);

}  // namespace orvel::test_peers
