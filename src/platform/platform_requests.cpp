/*
 * Turns a route or a web query into an HTTP request, sends it once or with resends, and words
 * failures in French. Platform routes go through `make_platform_request`, and the two
 * `send_platform` functions differ in whether `send_with_reach_retry` sits between them and
 * `logged_send`. The web search and page fetch build their own requests and hand back the raw
 * outcome. The classifiers read the kind and causes of an `HttpError`; `is_connect_failure` steers
 * both the resend loop and the error text, so changing it alters both. The only shared state is
 * the replaceable wait, kept behind a mutex.
 */
#include "platform/platform_requests.hpp"

#include <mutex>
#include <thread>

#include "platform/exchange_log.hpp"
#include "platform/platform_readers.hpp"
#include "base/text.hpp"

namespace orvel {

namespace {

constexpr const char* HEX = "0123456789ABCDEF";

void append_escaped(std::string& out, unsigned char c) {
    // High four bits first, then the low four: "/" is 0x2F and gives "%2F"; "é" in UTF-8 is two
    // bytes and takes two calls, giving "%C3%A9".
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 15];
}

bool is_alnum_ascii(unsigned char c) {
    // Plain ASCII ranges, independent of the locale: bytes from 0x80 up are refused, so both
    // encoders escape every byte of a non-ASCII character.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

struct RetryWaitSlot {
    std::mutex mutex;
    RetryWait wait;
};

RetryWaitSlot& retry_wait_slot() {
    static RetryWaitSlot slot;
    return slot;
}

// Waits `delay` before the next attempt, cut short when the request's abort flag is set (a
// stopped turn must not sit out the wait). True when the next attempt may go.
bool wait_before_resend(std::chrono::milliseconds delay, const std::atomic<bool>* abort) {
    auto aborted = [abort] { return abort && abort->load(); };
    RetryWait wait;
    {
        auto& slot = retry_wait_slot();
        std::lock_guard lock(slot.mutex);
        // Copied out so that the replacement runs without the mutex held; it may take long or call
        // `set_retry_wait_for_tests` itself.
        wait = slot.wait;
    }
    if (wait) {
        // A replaced wait is not cut short: the abort flag is looked at only once it returns.
        wait(delay);
        return !aborted();
    }
    // The real wait sleeps in slices of at most 20 ms, so an abort is noticed about that fast. The
    // last slice is shortened to what remains, which keeps the total close to `delay`.
    const auto deadline = std::chrono::steady_clock::now() + delay;
    while (!aborted() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(20), deadline - std::chrono::steady_clock::now()));
    return !aborted();
}

bool has_cause(const HttpError& failure, std::initializer_list<CauseKind> kinds) {
    for (const auto& cause : failure.causes)
        for (CauseKind kind : kinds)
            if (cause.kind == kind) return true;
    return false;
}

std::optional<std::string> non_blank_text(const Json& object, const char* key) {
    auto it = object.find(key);
    // A value of another type counts as missing, which lets the caller go on to its next key.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    std::string trimmed = trim_unicode(it->get<std::string>());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> detail_from_json(const Json& value) {
    // The first usable text wins, and a blank one does not stop the search: {"error":"
    // ","detail":"x"} gives "x", while {"error":{"message":"m"},"detail":"x"} gives "m".
    if (!value.is_object()) return std::nullopt;
    if (auto text = non_blank_text(value, "error")) return text;
    if (auto it = value.find("error"); it != value.end() && it->is_object())
        if (auto text = non_blank_text(*it, "message")) return text;
    if (auto text = non_blank_text(value, "detail")) return text;
    return non_blank_text(value, "message");
}

HttpOutcome no_client(const std::string& url) {
    // Kind Build with no causes: it is no connect failure, cut or time-out, so
    // `describe_platform_error` adds no class text to it.
    return HttpError{HttpErrorKind::Build, "requête impossible à construire pour " + url + " : aucun client HTTP", {}};
}

Result<HttpResponse> described(HttpOutcome outcome, std::string_view subject) {
    if (!outcome) return fail(describe_platform_error(subject, outcome.error()));
    return std::move(outcome).value();
}

}  // namespace

// ---- forming requests -----------------------------------------------------------------------

std::string path_segment(std::string_view text) {
    // "." and ".." would be taken as dot segments and the address normalised to another route
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // The kept punctuation differs from `form_encode`: "~" stays here and "*" is escaped, the
        // other way round there. A space becomes "%20", since "+" in a path is a literal plus.
        if (is_alnum_ascii(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            append_escaped(out, c);
    }
    return out;
}

std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // "a b&c+d" becomes "a+b%26c%2Bd": a real "+" has to be escaped, or the receiver would
        // read it as a space.
        if (is_alnum_ascii(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            append_escaped(out, c);
    }
    return out;
}

std::string platform_url(std::string_view base_url, std::string_view path) {
    // Nothing is inserted at the joint, so the path must bring its own leading "/". It may also
    // carry a query, as the session list does.
    return trim_unicode(base_url) + std::string(path);
}

HttpRequest make_platform_request(const PlatformClient& platform, const PlatformRoute& route) {
    HttpRequest request;
    request.method = route.method;
    request.url = platform_url(platform.base_url, route.path);
    if (route.token) request.headers.emplace_back("Authorization", "Bearer " + *route.token);
    if (route.body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = dump_json(*route.body);
    }
    // Appended after the headers set above without replacing them: a route that brings its own
    // "Content-Type" along with a body sends two.
    for (const auto& header : route.headers) request.headers.push_back(header);
    request.time_limit = route.time_limit;
    request.abort = route.abort;
    return request;
}

// ---- sending --------------------------------------------------------------------------------

Result<HttpResponse> send_platform(const PlatformClient& platform, const PlatformRoute& route,
                                   std::string_view subject) {
    // Formed before the client is checked so that the error can name the full address.
    HttpRequest request = make_platform_request(platform, route);
    if (!platform.client) return described(no_client(request.url), subject);
    return described(logged_send(*platform.client, request), subject);
}

Result<HttpResponse> send_platform_with_retry(const PlatformClient& platform, const PlatformRoute& route,
                                              std::string_view subject) {
    if (!platform.client) return described(no_client(platform_url(platform.base_url, route.path)), subject);
    return described(send_with_reach_retry(*platform.client, [&] { return make_platform_request(platform, route); }),
                     subject);
}

HttpOutcome send_with_reach_retry(const HttpClient& client, const RequestMaker& make) {
    constexpr int MAX_RESENDS = 3;
    // `resends` counts the repeats already made: 0, 1 and 2 lead to waits of 2, 4 and 6 seconds,
    // and 3 returns the last failure, after 12 seconds of waiting in all.
    for (int resends = 0;; ++resends) {
        const HttpRequest request = make();
        HttpOutcome outcome = logged_send(client, request);
        // Cuts and time-outs are not resent, since the platform may already have acted on the
        // request.
        if (outcome || !is_connect_failure(outcome.error()) || resends == MAX_RESENDS) return outcome;
        // An abort during the wait yields the last connect failure, not an error of its own.
        if (!wait_before_resend(std::chrono::seconds(2 * (resends + 1)), request.abort)) return outcome;
    }
}

void set_retry_wait_for_tests(RetryWait wait) {
    auto& slot = retry_wait_slot();
    std::lock_guard lock(slot.mutex);
    slot.wait = std::move(wait);
}

// ---- classifying and describing failures ---------------------------------------------------

bool is_connect_failure(const HttpError& failure) {
    // The kind alone is not enough: a failure of another kind may carry the connect failure among
    // its causes.
    return failure.kind == HttpErrorKind::Connect || has_cause(failure, {CauseKind::Connect});
}

bool is_connection_cut(const HttpError& failure) {
    // Tested first because a connect attempt can also end in a reset or a socket time-out; without
    // this it would count as a cut.
    if (is_connect_failure(failure)) return false;
    if (has_cause(failure, {CauseKind::ConnectionReset, CauseKind::ConnectionAborted, CauseKind::NotConnected,
                            CauseKind::BrokenPipe, CauseKind::TimedOut, CauseKind::UnexpectedEof}))
        return true;
    // This case is recognised by its wording, so a change of that text in the causes would drop it
    // from the cuts.
    for (const auto& cause : failure.causes)
        if (cause.description.find("connection closed before message completed") != std::string::npos) return true;
    return false;
}

bool is_timeout(const HttpError& failure) {
    // TimedOut also counts as a cut, so the two predicates overlap; the order of the tests in
    // `describe_platform_error` decides between them.
    return has_cause(failure, {CauseKind::ClientTimeout, CauseKind::TimedOut});
}

std::string describe_platform_error(std::string_view subject, const HttpError& failure) {
    // Empty descriptions and repeats are dropped while the order is kept: "a", "", "a", "b" end up
    // as " (cause : a ; b)".
    std::vector<std::string> causes;
    for (const auto& cause : failure.causes) {
        if (cause.description.empty()) continue;
        if (std::find(causes.begin(), causes.end(), cause.description) != causes.end()) continue;
        causes.push_back(cause.description);
    }
    // At most one class text follows, from the first match of connect, cut, time-out. A TimedOut
    // cause therefore reads as a cut, and the time-out text is left to ClientTimeout.
    std::string out = std::string(subject) + " : " + failure.description;
    if (!causes.empty()) {
        out += " (cause : ";
        for (size_t i = 0; i < causes.size(); ++i) out += (i ? " ; " : "") + causes[i];
        out += ")";
    }
    if (is_connect_failure(failure))
        out += UNREACHABLE_CLASS_TEXT;
    else if (is_connection_cut(failure))
        out += CUT_CLASS_TEXT;
    else if (is_timeout(failure))
        out += TIMEOUT_CLASS_TEXT;
    return out;
}

std::string describe_http_status(std::string_view subject, uint16_t status, std::string_view body) {
    std::optional<std::string> detail = extract_error_detail(body);
    std::string s(subject);
    if (status == 502 || status == 503) {
        std::string base = s + " n'a pas répondu (erreur " + std::to_string(status) + "). Réessaie dans un instant.";
        return detail ? base + " Détail : " + *detail : base;
    }
    if (status == 504) {
        std::string base = s + " n'a pas terminé à temps (erreur 504).";
        // The advice to split the request is given only when the body offers no explanation of its
        // own.
        return detail ? base + " Détail : " + *detail : base + " La demande est probablement trop longue : découpe-la.";
    }
    std::string base = s + " a répondu " + status_with_reason(status);
    return detail ? base + " : " + *detail : base;
}

std::optional<std::string> extract_error_detail(std::string_view body) {
    std::string text = trim_unicode(body);
    if (text.empty()) return std::nullopt;
    if (auto parsed = parse_json(text))
        if (auto detail = detail_from_json(*parsed)) return detail;
    // Reached when the body is not JSON or has none of the known texts, so {"code":7} is returned
    // as it stands. `front()` is valid because blank text has already returned.
    if (text.front() == '<') return std::nullopt;
    // `cut` is a byte offset into `text`; the ellipsis is added only when something was dropped.
    size_t cut = utf8_prefix(text, 300);
    if (cut != text.size()) return text.substr(0, cut) + "…";
    return text;
}

// ---- requests of this module ----------------------------------------------------------------

HttpOutcome query_web_search(const WebRequestTarget& target, std::string_view token, std::string_view query) {
    // The address is formed once and shared by the attempts; only the request around it is rebuilt
    // each time.
    std::string url = platform_url(target.base_url, "/v1/search") + "?q=" + form_encode(query);
    if (!target.client) return no_client(url);
    return send_with_reach_retry(*target.client, [&] {
        return HttpRequest{"GET",
                           url,
                           {{"Authorization", "Bearer " + std::string(token)},
                            {"X-Session-Id", target.session_id},
                            {"X-Conversation-Id", target.conversation_id}},
                           {},
                           target.abort};
    });
}

HttpOutcome fetch_web_page(const WebRequestTarget& target, std::string_view token, std::string_view url,
                           uint64_t start) {
    std::string address = platform_url(target.base_url, "/v1/fetch") + "?url=" + form_encode(trim_unicode(url)) +
                          "&start=" + std::to_string(start);
    if (!target.client) return no_client(address);
    return send_with_reach_retry(*target.client, [&] {
        return HttpRequest{"GET", address, {{"Authorization", "Bearer " + std::string(token)}}, {}, target.abort};
    });
}

Result<std::vector<SessionInfo>> fetch_work_sessions(const PlatformClient& platform, std::string_view token) {
    // `TRY` returns early on transport failures alone; an answer with an error status goes on to
    // `read_session_list`.
    auto answer = TRY(send_platform(platform, {"GET", "/sessions", std::string(token), std::nullopt}));
    return read_session_list(answer);
}

Result<std::vector<SessionInfo>> fetch_all_sessions(const PlatformClient& platform, std::string_view token) {
    auto answer = TRY(send_platform(platform, {"GET", "/sessions?kinds=all", std::string(token), std::nullopt}));
    return read_session_list(answer);
}

}  // namespace orvel
