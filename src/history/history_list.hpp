#pragma once
// Reading what the platform lists (conversations, messages, costs) and the conversation list as
// the page receives it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "history/history_records.hpp"
#include "platform/platform_client.hpp"

namespace orvel {

// GET /sessions/{sid}/conversations/{cid}/messages, read with read_message_list (unopened).
// `abort`, when given, gives the request up once it turns true.
Result<std::vector<SortedJson>> fetch_server_messages(const PlatformClient& platform, std::string_view token,
                                                      std::string_view session_id,
                                                      std::string_view conversation_id,
                                                      const std::atomic<bool>* abort = nullptr);

// Strict reading into records; the first bad entry fails the whole list with
// "conversations illisibles : <detail>".
Result<std::vector<ConversationInfo>> read_conversation_infos(const std::vector<SortedJson>& entries);
// The compact JSON array: {id, title, created_at, updated_at, message_count, estimated_cost_eur}
// in that order, floats for the three numbers, null for a non-finite one.
std::string conversation_info_to_json(const std::vector<ConversationInfo>& infos);
// The same as a value (a command reply).
Json conversation_infos_json(const std::vector<ConversationInfo>& infos);

// GET /sessions/{id}/conversations, read with read_message_list (titles not opened).
Result<std::vector<SortedJson>> fetch_server_conversations(const PlatformClient& platform, std::string_view token,
                                                           std::string_view session_id);
// GET /sessions/{id}/costs?ids=a%2Cb for the string ids of the list, in as few requests as keep
// each address under COSTS_ADDRESS_LIMIT bytes; writes each entry's `estimated_cost_eur` (0 when
// the answer lacks it). Every batch is asked, a few at a time; the entries of a refused request
// keep their value as they came, and so do those of the batches not sent once a round found the
// platform unreachable. An empty list or one without ids sends nothing. Never fails.
inline constexpr std::size_t COSTS_ADDRESS_LIMIT = 4096;
std::vector<SortedJson> fetch_conversation_costs(const PlatformClient* platform, std::string_view token,
                                                 std::string_view session_id, std::vector<SortedJson> entries);
// Reads a costs answer body: {"costs": {id: number}} (or [{...}]); strict (duplicate `costs`,
// a non-number cost -> error).
Result<Costs> read_costs(const HttpResponse& answer);

// PATCH /sessions/{sid}/conversations/{cid} {title} with the title exactly as given (sealed by the
// caller); an empty 2xx answer is a success.
Status patch_conversation_title(const PlatformClient& platform, std::string_view token, std::string_view session_id,
                                std::string_view conversation_id, std::string_view sealed_title);

}  // namespace orvel
