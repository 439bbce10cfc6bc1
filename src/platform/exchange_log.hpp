#pragma once
// The in-memory journal of the program's traffic with the platform, shown in the page's privacy
// view. Every platform request goes through `logged_send`, which adds an entry before the request
// leaves and completes it once the answer or the failure is known; other modules add local
// entries with `record_local_storage`. Nothing of it is ever written to disk.
//
// One process-wide log behind one lock, held only to add, update, copy or empty entries (never
// while sending or writing JSON). Ids start at 1 and are never reused, also not after a clear.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "platform/platform_client.hpp"
#include "base/result.hpp"

namespace orvel {

struct CommandCall;

inline constexpr std::size_t MAX_EXCHANGES = 300;
inline constexpr std::size_t MAX_LOGGED_CHARS = 200000;
inline constexpr const char* LOG_CUT_MARK = "\n[… tronqué dans le journal]";
inline constexpr const char* LOG_TOO_DEEP_MARK = "[corps trop imbriqué : non repris dans le journal]";
inline constexpr const char* SECRET_MASK = "•••••• (masqué)";

// Where a piece of the user's data is kept.
struct StoredItem {
    std::string where;
    std::string what;
    std::string form;
};

struct ExchangeRequest {
    std::optional<std::string> body;
    uint64_t bytes = 0;
};

struct ExchangeResponse {
    uint16_t status = 0;
    std::optional<std::string> body;
    uint64_t bytes = 0;
    uint64_t duration_ms = 0;
};

struct LocalRecord {
    std::string title;
    std::string where;
    std::string detail;
    std::vector<StoredItem> stored;
};

struct ExchangeEntry {
    uint64_t id = 0;
    uint32_t version = 0;
    double at = 0;  // milliseconds since 1970, with a fraction
    std::optional<std::string> method;
    std::optional<std::string> path;  // path, then "?" and the query when there is one
    std::optional<ExchangeRequest> request;
    std::optional<ExchangeResponse> response;
    std::optional<Json> trace;  // the answer's X-Data-Trace header, when it is JSON
    std::optional<std::string> error;
    std::optional<LocalRecord> local;
    uint64_t revision = 0;  // the log's revision at this entry's last change (not shown)
};

// Where a reader of the log stands: the newest id it holds and the log revision it read at.
struct ExchangeMark {
    uint64_t id = 0;
    uint64_t version = 0;
};

// What changed since a mark.
struct ExchangeIncrement {
    std::vector<ExchangeEntry> entries;  // newer or changed since the mark, oldest first; all when `reset`
    uint64_t id = 0;       // the newest id in the log, or the mark's when the log is empty
    uint64_t version = 0;  // the log's revision now
    bool reset = false;    // the reader must drop what it holds: the log was cleared, or entries
                           // after its id left the ring, since its mark
};

// Sends one request through the client and journals it (entry added before sending, completed
// after). Returns exactly the outcome of the send; a request the client refuses to build is
// returned at once and not journaled.
HttpOutcome logged_send(const HttpClient& client, const HttpRequest& request);

// Adds a record of data just kept on this computer; gives its id. Never changed afterwards.
uint64_t record_local_storage(std::string title, std::string where, std::string detail,
                              std::vector<StoredItem> stored);

// Adds an entry (its id is replaced by the next one); drops the oldest beyond MAX_EXCHANGES.
uint64_t append_exchange(ExchangeEntry entry);
void clear_exchanges();
std::vector<ExchangeEntry> snapshot_exchanges();
ExchangeIncrement exchanges_since(ExchangeMark after);

// The body text kept in an entry: nothing for an empty body; a JSON object masked and written
// compact with sorted keys; anything else as UTF-8 with invalid bytes replaced; cut to
// MAX_LOGGED_CHARS characters plus LOG_CUT_MARK.
std::optional<std::string> log_body_text(std::string_view bytes);
// Masks, in place, the text values of the secret keys (code, token, password, new_password,
// access_token, code_verifier, current_password) at any depth.
void redact_secrets(SortedJson& value);

// One entry as the page reads it (keys in the order id, version, at, [method], [path],
// [request], response, trace, error, [local]).
Json exchange_entry_json(const ExchangeEntry& entry);

// The path of an address as the log shows it: path, then "?" and the query; never the scheme,
// host, port or fragment.
std::string exchange_path_of(std::string_view url);

}  // namespace orvel

namespace orvel::commands {

// `exchange_log_entries`: every entry, oldest first; with `after` {id, version}, only what
// changed since then: {entries, id, version, reset}.
Result<Json> exchange_log_entries(CommandCall& call);
// `clear_exchange_log`: empties the log, replies null.
Result<Json> clear_exchange_log(CommandCall& call);

}  // namespace orvel::commands
