#include "history/history_list.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "history/history_internal.hpp"
#include "history/message_forms.hpp"
#include "platform/exchange_log.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"
#include "vault/sealed.hpp"
#include "base/text.hpp"

namespace orvel {

using namespace history_detail;

// ---- reading list entries ----------------------------------------------------------------------

namespace {

constexpr const char* INFO_TYPE = "struct ConversationInfo";
constexpr std::size_t INFO_FIELDS = 6;
constexpr std::size_t INFO_REQUIRED_FIELDS = 4;
constexpr const char* INFO_KEYS[INFO_FIELDS] = {"id",         "title",         "created_at",
                                                "updated_at", "message_count", "estimated_cost_eur"};

std::string described(const SortedJson& value) { return json_type_description(Json(value)); }

Error invalid_type(const SortedJson& value, std::string_view expected) {
    return fail("invalid type: " + described(value) + ", expected " + std::string(expected));
}

Result<std::string> read_text(const SortedJson& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

Result<double> read_float(const SortedJson& value) {
    if (!value.is_number()) return invalid_type(value, "f64");
    return value.get<double>();
}

Result<int64_t> read_signed(const SortedJson& value) {
    if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        if (n > uint64_t(std::numeric_limits<int64_t>::max()))
            return fail("invalid value: integer `" + value.dump() + "`, expected i64");
        return static_cast<int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return invalid_type(value, "i64");
}

// Field `index` of a ConversationInfo, in declaration order.
Status read_info_field(ConversationInfo& info, std::size_t index, const SortedJson& value) {
    switch (index) {
        case 0: info.id = TRY(read_text(value)); break;
        case 1: info.title = TRY(read_text(value)); break;
        case 2: info.created_at = TRY(read_float(value)); break;
        case 3: info.updated_at = TRY(read_float(value)); break;
        case 4: info.message_count = TRY(read_signed(value)); break;
        default: info.estimated_cost_eur = TRY(read_float(value)); break;
    }
    return {};
}

Result<ConversationInfo> read_info_object(const SortedJson& entry) {
    ConversationInfo info;
    for (std::size_t index = 0; index < INFO_FIELDS; ++index) {
        auto found = entry.find(INFO_KEYS[index]);
        if (found == entry.end()) {
            if (index < INFO_REQUIRED_FIELDS) return fail(std::string("missing field `") + INFO_KEYS[index] + "`");
            continue;
        }
        TRY(read_info_field(info, index, *found));
    }
    return info;
}

Result<ConversationInfo> read_info_array(const SortedJson& entry) {
    if (entry.size() < INFO_REQUIRED_FIELDS || entry.size() > INFO_FIELDS)
        return fail("invalid length " + std::to_string(entry.size()) + ", expected " + INFO_TYPE + " with 6 elements");
    ConversationInfo info;
    for (std::size_t index = 0; index < entry.size(); ++index) TRY(read_info_field(info, index, entry[index]));
    return info;
}

Result<ConversationInfo> read_info(const SortedJson& entry) {
    if (entry.is_object()) return read_info_object(entry);
    if (entry.is_array()) return read_info_array(entry);
    return invalid_type(entry, INFO_TYPE);
}

Json float_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace

Result<std::vector<ConversationInfo>> read_conversation_infos(const std::vector<SortedJson>& entries) {
    std::vector<ConversationInfo> infos;
    infos.reserve(entries.size());
    for (const auto& entry : entries) {
        auto info = read_info(entry);
        if (!info) return fail(UNREADABLE_CONVERSATIONS_PREFIX + info.error());
        infos.push_back(std::move(*info));
    }
    return infos;
}

Json conversation_infos_json(const std::vector<ConversationInfo>& infos) {
    Json array = Json::array();
    for (const auto& info : infos) {
        Json object = Json::object();
        object["id"] = info.id;
        object["title"] = info.title;
        object["created_at"] = float_or_null(info.created_at);
        object["updated_at"] = float_or_null(info.updated_at);
        object["message_count"] = info.message_count;
        object["estimated_cost_eur"] = float_or_null(info.estimated_cost_eur);
        array.push_back(std::move(object));
    }
    return array;
}

std::string conversation_info_to_json(const std::vector<ConversationInfo>& infos) {
    return dump_json(conversation_infos_json(infos));
}

// ---- costs ---------------------------------------------------------------------------------------

namespace {

constexpr const char* COSTS_TYPE = "struct Costs";

// Parses a costs body; the later of two equal ids inside `costs` counts, but a record holding
// `costs` twice is refused.
Result<SortedJson> parse_costs_body(std::string_view body) {
    if (!is_valid_utf8(body)) return fail("stream did not contain valid UTF-8");
    TRY(check_json_depth(body));
    bool top_is_object = false;
    int costs_keys = 0;
    SortedJson::parser_callback_t watch = [&](int depth, SortedJson::parse_event_t event, SortedJson& parsed) {
        if (depth == 0 && event == SortedJson::parse_event_t::object_start) top_is_object = true;
        if (top_is_object && depth == 1 && event == SortedJson::parse_event_t::key && parsed == "costs") ++costs_keys;
        return true;
    };
    SortedJson value = SortedJson::parse(body.begin(), body.end(), watch, false);
    if (value.is_discarded()) return fail("invalid JSON");
    if (costs_keys > 1) return fail("duplicate field `costs`");
    return value;
}

Result<std::map<std::string, double>> read_cost_map(const SortedJson& map) {
    if (!map.is_object()) return invalid_type(map, "a map");
    std::map<std::string, double> costs;
    for (auto it = map.begin(); it != map.end(); ++it) costs[it.key()] = TRY(read_float(it.value()));
    return costs;
}

// {"costs": {id: cost}}, or the array form [{id: cost}].
Result<Costs> read_costs_value(const SortedJson& value) {
    if (value.is_array()) {
        if (value.size() != 1)
            return fail("invalid length " + std::to_string(value.size()) + ", expected " + COSTS_TYPE + " with 1 element");
        return Costs{TRY(read_cost_map(value[0]))};
    }
    if (!value.is_object()) return invalid_type(value, COSTS_TYPE);
    auto map = value.find("costs");
    if (map == value.end()) return fail("missing field `costs`");
    return Costs{TRY(read_cost_map(*map))};
}

}  // namespace

Result<Costs> read_costs(const HttpResponse& answer) {
    // Outside 2xx the common reader gives the status text ("non authentifié" for 401).
    if (answer.status < 200 || answer.status > 299) return fail(read_platform_json(answer).error());
    auto value = parse_costs_body(answer.body);
    if (!value) return fail(UNREADABLE_REPLY_PREFIX + value.error());
    auto costs = read_costs_value(*value);
    if (!costs) return fail(UNREADABLE_REPLY_PREFIX + costs.error());
    return costs;
}

namespace {

// The string ids of the list's objects, in list order.
std::vector<std::string> ids_of(const std::vector<SortedJson>& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        if (id != entry.end() && id->is_string()) ids.push_back(id->get<std::string>());
    }
    return ids;
}

// Costs requests in flight at once: enough to hide the round trips of a long list, few enough
// not to crowd the platform (and the pool of kept connections).
constexpr std::size_t COSTS_REQUESTS_AT_ONCE = 4;

struct CostBatch {
    std::string query_ids;         // the `ids` value, form-encoded
    std::vector<std::string> ids;  // the ids it carries
};

// The ids cut, in order, into runs whose whole address stays under COSTS_ADDRESS_LIMIT (a
// platform refuses longer addresses with 414). An id too long to fit even alone goes alone.
std::vector<CostBatch> cost_batches(const std::vector<std::string>& ids, std::size_t fixed_length) {
    const std::string separator = form_encode(",");
    std::vector<CostBatch> batches;
    for (const auto& id : ids) {
        const std::string encoded = form_encode(id);
        if (!batches.empty()) {
            CostBatch& last = batches.back();
            if (fixed_length + last.query_ids.size() + separator.size() + encoded.size() < COSTS_ADDRESS_LIMIT) {
                last.query_ids += separator + encoded;
                last.ids.push_back(id);
                continue;
            }
        }
        batches.push_back(CostBatch{encoded, {id}});
    }
    return batches;
}

// One costs request: the costs it answered, or none with whether the platform gave no answer at
// all (then the next batches are not asked).
struct CostAnswer {
    std::optional<Costs> costs;
    bool unreachable = false;
};

CostAnswer ask_costs(const PlatformClient& platform, const PlatformRoute& route) {
    HttpOutcome outcome = logged_send(*platform.client, make_platform_request(platform, route));
    if (!outcome) return CostAnswer{std::nullopt, true};
    auto costs = read_costs(*outcome);
    if (!costs) return {};
    return CostAnswer{std::move(*costs), false};
}

}  // namespace

std::vector<SortedJson> fetch_conversation_costs(const PlatformClient* platform, std::string_view token,
                                                 std::string_view session_id, std::vector<SortedJson> entries) {
    if (entries.empty()) return entries;
    const std::vector<std::string> ids = ids_of(entries);
    if (ids.empty()) {
        for (auto& entry : entries)
            if (entry.is_object()) entry["estimated_cost_eur"] = 0.0;
        return entries;
    }
    if (!platform) return entries;

    // The ids go in as few requests as the address limit allows, a few at a time. Each batch
    // answers for its own ids only: the entries of a batch that failed keep the value they came
    // with, as a listing whose one costs request fails does. A batch refused (an error status, an
    // unreadable answer) does not stop the others; a round in which the platform could not be
    // reached at all is the last one (it would not be reached again and again).
    if (!platform->client) return entries;
    const std::string path = "/sessions/" + path_segment(session_id) + "/costs?ids=";
    const std::size_t fixed_length = platform_url(platform->base_url, path).size();
    const std::vector<CostBatch> batches = cost_batches(ids, fixed_length);
    std::map<std::string, double> answered;  // id -> cost, for the ids of the batches that answered
    for (std::size_t first = 0; first < batches.size();) {
        const std::size_t end = std::min(batches.size(), first + COSTS_REQUESTS_AT_ONCE);
        std::vector<std::future<CostAnswer>> round;
        for (std::size_t i = first; i < end; ++i) {
            auto ask = [&, i] {
                PlatformRoute route{"GET", path + batches[i].query_ids, std::string(token), std::nullopt};
                return ask_costs(*platform, route);
            };
            try {
                round.push_back(std::async(std::launch::async, ask));
            } catch (const std::system_error&) {  // no thread to spare: this one asks itself
                round.push_back(std::async(std::launch::deferred, ask));
            }
        }
        bool unreachable = false;
        for (std::size_t i = first; i < end; ++i) {
            CostAnswer answer = round[i - first].get();
            unreachable = unreachable || answer.unreachable;
            if (!answer.costs) continue;
            for (const auto& id : batches[i].ids) {
                auto found = answer.costs->costs.find(id);
                answered[id] = found != answer.costs->costs.end() ? found->second : 0.0;
            }
        }
        if (unreachable) break;
        first = end;
    }
    if (answered.empty()) return entries;

    for (auto& entry : entries) {
        if (!entry.is_object()) continue;
        auto id = entry.find("id");
        if (id == entry.end() || !id->is_string()) {
            entry["estimated_cost_eur"] = 0.0;
            continue;
        }
        auto found = answered.find(id->get_ref<const std::string&>());
        if (found != answered.end()) entry["estimated_cost_eur"] = found->second;
    }
    return entries;
}

// ---- what the platform lists ---------------------------------------------------------------------

Result<std::vector<SortedJson>> fetch_server_conversations(const PlatformClient& platform, std::string_view token,
                                                           std::string_view session_id) {
    PlatformRoute route{"GET", conversations_path(session_id), std::string(token), std::nullopt};
    auto answer = TRY(send_platform(platform, route, GATEWAY_SUBJECT));
    auto list = TRY(read_message_list(answer));
    return std::vector<SortedJson>(list.begin(), list.end());
}

Result<std::vector<SortedJson>> fetch_server_messages(const PlatformClient& platform, std::string_view token,
                                                      std::string_view session_id,
                                                      std::string_view conversation_id,
                                                      const std::atomic<bool>* abort) {
    PlatformRoute route{"GET", conversation_path(session_id, conversation_id) + "/messages", std::string(token),
                        std::nullopt};
    route.abort = abort;
    auto answer = TRY(send_platform(platform, route, GATEWAY_SUBJECT));
    auto list = TRY(read_message_list(answer));
    return std::vector<SortedJson>(list.begin(), list.end());
}

Status patch_conversation_title(const PlatformClient& platform, std::string_view token, std::string_view session_id,
                                std::string_view conversation_id, std::string_view sealed_title) {
    PlatformRoute route{"PATCH", conversation_path(session_id, conversation_id), std::string(token),
                        SortedJson{{"title", std::string(sealed_title)}}};
    auto answer = TRY(send_platform(platform, route, GATEWAY_SUBJECT));
    return read_change_answer(answer);
}

}  // namespace orvel
