/*
 * Keeps a bounded queue of entries and numbers both the entries and the changes made to them, so
 * that a reader can ask for just what moved. A request's entry is pushed first and looked up again
 * by id when the outcome is known, because it may have been dropped or cleared in between. Bodies
 * are parsed, masked and cut before the lock is taken. Readers get copies, which can be turned
 * into JSON without the lock.
 */
#include "platform/exchange_log.hpp"

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "base/text.hpp"

namespace orvel {

namespace {

struct ExchangeLog {
    std::mutex mutex;
    std::deque<ExchangeEntry> entries;  // oldest first
    uint64_t next_id = 1;
    uint64_t revision = 0;        // raised by every add, update and clear
    uint64_t cleared_at = 0;      // the revision of the last clear
    uint64_t dropped_through = 0; // the newest id pushed out of the ring
};

// Built on first use; the language makes that initialization happen once even when several threads
// arrive together.
ExchangeLog& exchange_log() {
    static ExchangeLog log;
    return log;
}

// Milliseconds since 1970 with the fraction of 100-nanosecond steps; 0 before 1970.
double now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // Integer division drops what is below 100 ns: 1234567 ns gives 12345 steps, then 1.2345 ms.
    auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
    if (ticks < 0) return 0;
    return static_cast<double>(ticks) / 10000.0;
}

// Applies `change` to the entry `id` when it is still in the log, and raises its version.
template <class F>
void update_entry(uint64_t id, F&& change) {
    // An id no longer in the log changes nothing, not even the revision. `change` runs under the
    // lock, which is not recursive, so it must not call back into the log.
    auto& log = exchange_log();
    std::lock_guard lock(log.mutex);
    for (auto& entry : log.entries) {
        if (entry.id != id) continue;
        change(entry);
        entry.version += 1;
        // The new revision is what makes exchanges_since return this entry again to a reader that
        // already holds its id.
        entry.revision = ++log.revision;
        return;
    }
}

// The first X-Data-Trace header, when it is visible ASCII (and tabs) and JSON.
std::optional<Json> trace_of(const HttpResponse& answer) {
    auto value = answer.header("X-Data-Trace");
    if (!value) return std::nullopt;
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    if (!json_depth_within_limit(*value)) return std::nullopt;
    // The last argument turns exceptions off: malformed JSON comes back as a discarded value, and
    // the entry simply has no trace.
    SortedJson parsed = SortedJson::parse(*value, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return Json(parsed);
}

std::string cut_for_log(std::string text) {
    // The result serves as a byte length; equal to the text's size, it means nothing has to be
    // cut. The mark is added on top of the limit.
    size_t end = utf8_prefix(text, MAX_LOGGED_CHARS);
    if (end == text.size()) return text;
    text.resize(end);
    return text + LOG_CUT_MARK;
}

// Compares the whole key, case included. A new secret field has to be added to this list to be
// masked.
bool is_secret_key(const std::string& key) {
    static const char* const keys[] = {"code",          "token",         "password",        "new_password",
                                       "access_token",  "code_verifier", "current_password"};
    for (const char* k : keys)
        if (key == k) return true;
    return false;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

void redact_secrets(SortedJson& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // An object or array under a secret key is not replaced as a whole: the walk goes on
            // inside it.
            if (is_secret_key(it.key()) && it->is_string())
                *it = SECRET_MASK;
            else
                redact_secrets(*it);
        }
    } else if (value.is_array()) {
        for (auto& element : value) redact_secrets(element);
    }
}

std::optional<std::string> log_body_text(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    // Masking and writing recurse once per level: a body nested too deep is not shown at all.
    if (!json_depth_within_limit(bytes)) return std::string(LOG_TOO_DEEP_MARK);
    bool bom = bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF";
    if (!bom) {
        SortedJson parsed = SortedJson::parse(bytes, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) {
            redact_secrets(parsed);
            return cut_for_log(dump_json(parsed));
        }
    }
    return cut_for_log(to_valid_utf8(bytes));
}

std::string exchange_path_of(std::string_view url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    // An address libcurl cannot parse gives an empty path, not a failure.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return "";
    std::string out;
    char* part = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_PATH, &part, 0) == CURLUE_OK) {
        out = part;
        curl_free(part);
    }
    // libcurl allocates each part and the caller frees it with curl_free. The pointer is cleared
    // so that the freed path is not mistaken for a query.
    part = nullptr;
    // The call fails when there is no query, so no lone "?" is added. An address ending in
    // /a/b?x=1#f gives /a/b?x=1.
    if (curl_url_get(handle.get(), CURLUPART_QUERY, &part, 0) == CURLUE_OK) {
        out += "?";
        out += part;
        curl_free(part);
    }
    return out;
}

uint64_t append_exchange(ExchangeEntry entry) {
    auto& log = exchange_log();
    std::lock_guard lock(log.mutex);
    entry.id = log.next_id++;
    entry.revision = ++log.revision;
    log.entries.push_back(std::move(entry));
    // With 300 entries held, adding id 301 pushes out id 1 and sets dropped_through to 1. A reader
    // whose mark is id 0 has then missed an entry and gets a reset; one at id 1 has not.
    while (log.entries.size() > MAX_EXCHANGES) {
        log.dropped_through = log.entries.front().id;
        log.entries.pop_front();
    }
    // `entry` has been moved from, so the id is read from the queue, where the new entry is still
    // last.
    return log.entries.back().id;
}

void clear_exchanges() {
    auto& log = exchange_log();
    std::lock_guard lock(log.mutex);
    log.entries.clear();
    // The clear takes a revision of its own, higher than any given before, so every earlier mark
    // compares as older. next_id stays as it is, which keeps ids unique.
    log.cleared_at = ++log.revision;
}

ExchangeIncrement exchanges_since(ExchangeMark after) {
    auto& log = exchange_log();
    std::lock_guard lock(log.mutex);
    ExchangeIncrement out;
    out.version = log.revision;
    out.id = log.entries.empty() ? after.id : log.entries.back().id;
    // A mark this log never gave (from before a restart) cannot be followed either.
    const bool unknown_mark = after.version > log.revision || after.id >= log.next_id;
    out.reset = unknown_mark || log.cleared_at > after.version || log.dropped_through > after.id;
    // Both tests are needed. From mark {id 5, version 7}, entry 3 completed at revision 8 is
    // returned for its revision and entry 6 added at revision 9 for its id; the next mark is {6,
    // 9}.
    for (const auto& entry : log.entries)
        if (out.reset || entry.id > after.id || entry.revision > after.version) out.entries.push_back(entry);
    return out;
}

std::vector<ExchangeEntry> snapshot_exchanges() {
    auto& log = exchange_log();
    std::lock_guard lock(log.mutex);
    return {log.entries.begin(), log.entries.end()};
}

// Method, path and request stay unset, so exchange_entry_json leaves those keys out and writes
// response, trace and error as null.
uint64_t record_local_storage(std::string title, std::string where, std::string detail,
                              std::vector<StoredItem> stored) {
    ExchangeEntry entry;
    entry.at = now_ms();
    entry.local = LocalRecord{std::move(title), std::move(where), std::move(detail), std::move(stored)};
    return append_exchange(std::move(entry));
}

HttpOutcome logged_send(const HttpClient& client, const HttpRequest& request) {
    if (auto refused = client.check(request)) return *refused;

    ExchangeEntry entry;
    entry.method = request.method;
    entry.path = exchange_path_of(request.url);
    entry.at = now_ms();
    entry.request = ExchangeRequest{log_body_text(request.body), request.body.size()};
    // From here the entry is visible to readers with a null response. Only the id is kept, since a
    // reference into the queue would not survive a removal.
    uint64_t id = append_exchange(std::move(entry));

    // The steady clock keeps the duration right when the wall clock is adjusted during the
    // request.
    auto start = std::chrono::steady_clock::now();
    HttpOutcome outcome = client.send(request);
    if (!outcome) {
        // Copied, not moved, because the caller still receives the full error in `outcome`.
        std::string description = outcome.error().description;
        update_entry(id, [&](ExchangeEntry& e) { e.error = std::move(description); });
        return outcome;
    }
    const HttpResponse& answer = outcome.value();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::optional<Json> trace = trace_of(answer);
    // Reading and masking the body happens here, outside the lock, so a large answer does not hold
    // up other users of the log.
    ExchangeResponse response{answer.status, log_body_text(answer.body), answer.body.size(),
                              static_cast<uint64_t>(elapsed.count())};
    update_entry(id, [&](ExchangeEntry& e) {
        e.response = std::move(response);
        e.trace = std::move(trace);
    });
    return outcome;
}

// While a request is pending, response and error are both null; after a failed send, error alone
// is set. An HTTP error status such as 500 is still a response.
Json exchange_entry_json(const ExchangeEntry& entry) {
    Json out = Json::object();
    out["id"] = entry.id;
    out["version"] = entry.version;
    out["at"] = entry.at;
    if (entry.method) out["method"] = *entry.method;
    if (entry.path) out["path"] = *entry.path;
    if (entry.request) {
        Json request = Json::object();
        request["body"] = optional_text(entry.request->body);
        request["bytes"] = entry.request->bytes;
        out["request"] = std::move(request);
    }
    if (entry.response) {
        Json response = Json::object();
        response["status"] = entry.response->status;
        response["body"] = optional_text(entry.response->body);
        response["bytes"] = entry.response->bytes;
        response["duration_ms"] = entry.response->duration_ms;
        out["response"] = std::move(response);
    } else {
        out["response"] = nullptr;
    }
    out["trace"] = entry.trace ? *entry.trace : Json(nullptr);
    out["error"] = optional_text(entry.error);
    if (entry.local) {
        Json local = Json::object();
        local["title"] = entry.local->title;
        local["where"] = entry.local->where;
        local["detail"] = entry.local->detail;
        // Starting from an explicit array makes an empty list come out as [] rather than null.
        Json stored = Json::array();
        for (const auto& item : entry.local->stored)
            stored.push_back(Json{{"where", item.where}, {"what", item.what}, {"form", item.form}});
        local["stored"] = std::move(stored);
        out["local"] = std::move(local);
    }
    return out;
}

}  // namespace orvel
