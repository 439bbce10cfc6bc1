/*
 * Signs the user in through the system browser. `portal_login_task` reads the platform's
 * configuration, opens a listener on a loopback port, sends the browser to the start address with
 * that port, a random state and a PKCE challenge, then trades the code that comes back for a login
 * result. The listener must be open before the address is built, because the address carries its
 * port. Server threads queue each request and sleep until the sign-in thread has answered it, so
 * all decisions are taken on one thread. `PORTAL_CANCEL` is shared by the whole process, and the
 * test overrides sit behind `seams_mutex`.
 */
#include "platform/portal_login.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "os/atomic_file.hpp"
#include "os/opener.hpp"
#include "base/random.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"
#include "base/text.hpp"

namespace orvel {

// Relaxed access is enough: the flag carries no other data with it, and the sign-in polls it.
std::atomic<bool> PORTAL_CANCEL{false};

namespace {

// ---- seams ----------------------------------------------------------------------------------

std::mutex seams_mutex;
std::optional<PortalTimings> timings_override;
RandomSource random_override;

PortalTimings current_timings() {
    std::lock_guard lock(seams_mutex);
    // Returned by value, so an attempt keeps the timings it started with even if the override
    // changes meanwhile.
    return timings_override.value_or(PortalTimings{});
}

// The system's generator first, OpenSSL's as the second one.
Status system_random(void* out, size_t size) {
    auto first = try_random_bytes(out, size);
    if (first) return {};
    // `RAND_bytes` takes an int length and returns 1 on success, hence the size test before the
    // cast.
    if (size <= static_cast<size_t>(INT32_MAX) && RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) == 1)
        return {};
    // When both generators fail, the error reported is the system generator's.
    return first;
}

Status fill_random(void* out, size_t size) {
    RandomSource source;
    {
        std::lock_guard lock(seams_mutex);
        // Copied under the lock and called after it is released, so a source may take its time or
        // set the overrides itself.
        source = random_override;
    }
    return source ? source(out, size) : system_random(out, size);
}

// ---- the loopback listener ------------------------------------------------------------------

struct CallbackAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
    bool no_store = false;
};

CallbackAnswer page_answer(std::string_view title, std::string_view message) {
    // Status 200 serves the refusal page as well as the success page; the browser simply shows
    // what it gets.
    return {200, "text/html; charset=utf-8", callback_page(title, message), true};
}

CallbackAnswer not_found_answer() { return {404, "text/plain; charset=UTF-8", "", false}; }

// One request received by the listener, waiting for the sign-in's answer.
struct PendingCallback {
    std::string target;  // as sent: path and query
    // Empty while the request waits. The listener's `mutex_` guards it, as the sign-in thread
    // writes it and a server thread reads it.
    std::optional<CallbackAnswer> answer;
};

// The one-shot HTTP server on 127.0.0.1. Its threads queue every request and wait until the
// sign-in answers it; once the listener closes, requests still waiting get 503.
class CallbackListener {
public:
    static Result<std::unique_ptr<CallbackListener>> open() {
        // The constructor is private, which rules out `make_unique`. If `start` fails, the
        // destructor cleans up whatever had been started.
        std::unique_ptr<CallbackListener> listener(new CallbackListener());
        TRY(listener->start());
        return listener;
    }

    // The order matters. `closed_` is set and announced first, so handlers asleep in `handle`
    // return; otherwise the server would wait for their threads and the join would never end. The
    // lock is released before the join because the server thread takes it to set `ended_`. After a
    // failed bind there is no thread to join.
    ~CallbackListener() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        answered_.notify_all();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    CallbackListener(const CallbackListener&) = delete;
    CallbackListener& operator=(const CallbackListener&) = delete;

    int port() const { return port_; }

    // The next request, waiting at most `wait`; nothing when none came. An error when the server
    // stopped on its own.
    Result<std::shared_ptr<PendingCallback>> next(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        // `wait_for` re-checks the condition under the lock, so a request queued before this call
        // is seen at once and spurious wake-ups are harmless.
        arrived_.wait_for(lock, wait, [&] { return !queue_.empty() || ended_; });
        // The queue is looked at before `ended_`, so requests that arrived before the server
        // stopped are still handed out.
        if (!queue_.empty()) {
            auto request = queue_.front();
            queue_.pop_front();
            return request;
        }
        if (ended_) return fail("l’écoute de 127.0.0.1:" + std::to_string(port_) + " s’est arrêtée");
        return std::shared_ptr<PendingCallback>();
    }

    void answer(PendingCallback& request, CallbackAnswer answer) {
        {
            std::lock_guard lock(mutex_);
            request.answer = std::move(answer);
        }
        // All waiting handlers share one condition variable, so all are woken; each checks its own
        // request, and those still without an answer sleep on.
        answered_.notify_all();
    }

private:
    CallbackListener() = default;

    Status start() {
        // One request per connection and short socket waits: stopping the server waits for the
        // threads that hold a connection.
        server_.set_keep_alive_max_count(1);
        server_.set_tcp_nodelay(true);  // head and body are separate writes
        server_.set_read_timeout(1, 0);
        server_.set_write_timeout(1, 0);
        // The handler keeps `this`, so the listener must stay at one address: it lives behind a
        // `unique_ptr` and cannot be copied.
        httplib::Server::Handler handler = [this](const httplib::Request& req, httplib::Response& res) {
            handle(req, res);
        };
        // Every method is answered alike: the browser's method is not looked at.
        server_.Get(".*", handler);
        server_.Post(".*", handler);
        server_.Put(".*", handler);
        server_.Patch(".*", handler);
        server_.Delete(".*", handler);
        server_.Options(".*", handler);

        // Cleared so that a nonzero value after the bind comes from this call and not from an
        // older failure.
        errno = 0;
        // The system picks a free port. It is stored before the server thread starts and does not
        // change afterwards.
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            int error = errno;
            return fail(std::string(LOCAL_PORT_PREFIX) +
                        (error != 0 ? os_error_text(error) : std::string("liaison à 127.0.0.1 refusée")));
        }
        try {
            thread_ = std::thread([this] {
                // Blocks for as long as the server runs. `ended_` is then set whether the server
                // was stopped or failed, which releases both `next` and the start-up loop below.
                server_.listen_after_bind();
                std::lock_guard lock(mutex_);
                ended_ = true;
                arrived_.notify_all();
            });
        } catch (const std::system_error& e) {
            return fail(std::string(LOCAL_PORT_PREFIX) + e.what());
        }
        // `stop` only reaches a server that runs: wait until it does (or has already ended).
        for (;;) {
            if (server_.is_running()) return {};
            {
                std::lock_guard lock(mutex_);
                // Without this test, a server that failed to listen would leave the loop spinning
                // for ever.
                if (ended_) return fail(std::string(LOCAL_PORT_PREFIX) + "écoute impossible sur 127.0.0.1");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        auto request = std::make_shared<PendingCallback>();
        request->target = req.target;
        // The lock is held from the test of `closed_` until the wait releases it, so the
        // destructor cannot close in between and leave this handler asleep.
        std::unique_lock lock(mutex_);
        if (!closed_) {
            queue_.push_back(request);
            arrived_.notify_all();
            answered_.wait(lock, [&] { return request->answer.has_value() || closed_; });
        }
        // An answer given before the close still wins: the success page is sent even if the
        // listener is closing by the time this thread wakes.
        if (!request->answer) {
            res.status = 503;
            return;
        }
        const CallbackAnswer& answer = *request->answer;
        res.status = answer.status;
        if (answer.no_store) res.set_header("Cache-Control", "no-store");
        res.set_content(answer.body, answer.content_type);
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    // Guards `queue_`, `closed_`, `ended_` and the `answer` of each request.
    std::mutex mutex_;
    std::condition_variable arrived_, answered_;
    std::deque<std::shared_ptr<PendingCallback>> queue_;
    // `closed_` is set by the destructor and tells handlers to give up; `ended_` is set by the
    // server thread and tells the sign-in that no more requests will come.
    bool closed_ = false;
    bool ended_ = false;
};

// Waits for the browser's callback carrying `state` and a code; gives the code.
Result<std::string> wait_for_callback(CallbackListener& listener, const std::string& state,
                                      const PortalTimings& timings) {
    const auto deadline = std::chrono::steady_clock::now() + timings.deadline;
    for (;;) {
        // Cancel and deadline are tested on every pass, after each request as well as after each
        // empty poll. Stray requests therefore cannot extend the wait, and a cancel takes effect
        // after at most about `timings.poll`.
        if (PORTAL_CANCEL.load(std::memory_order_relaxed)) return fail(PORTAL_CANCELLED_TEXT);
        if (std::chrono::steady_clock::now() >= deadline) return fail(PORTAL_TIMEOUT_TEXT);
        auto next = listener.next(timings.poll);
        if (!next) return fail(LISTENER_STOPPED_PREFIX + next.error());
        std::shared_ptr<PendingCallback> request = *next;
        if (!request) continue;

        std::string_view target = request->target;
        // "/callback?state=s&code=c" splits into "/callback" and "state=s&code=c". The views point
        // into `request`, which stays alive for the rest of the pass.
        size_t mark = target.find('?');
        std::string_view path = target.substr(0, mark);
        std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
        if (path != "/callback") {
            // Other paths, such as a browser asking for the site's icon, must be answered too, or
            // their handler threads would sleep until the listener closes.
            listener.answer(*request, not_found_answer());
            continue;
        }
        CallbackQuery received = read_callback_query(query);
        // A wrong state or a missing or empty code does not end the attempt: the browser gets the
        // refusal page and the wait goes on for the right callback.
        if (received.state && same_state(*received.state, state) && received.code && !received.code->empty()) {
            // Answered before the exchange, so the success page says only that the code arrived,
            // not that the sign-in went through.
            listener.answer(*request, page_answer(CALLBACK_OK_TITLE, CALLBACK_OK_MESSAGE));
            return *received.code;
        }
        listener.answer(*request, page_answer(CALLBACK_REFUSED_TITLE, CALLBACK_REFUSED_MESSAGE));
    }
}

}  // namespace

// ---- configuration --------------------------------------------------------------------------

Result<AuthConfig> parse_auth_config(std::string_view body) {
    Json value = TRY(parse_json_strict(body));
    if (!value.is_object()) return fail("la configuration n'est pas un objet");
    // Missing keys keep the defaults of `AuthConfig` and unknown keys are ignored. A null is
    // accepted for `desktop_start_url` alone, where it counts as missing; for the two booleans it
    // is an error.
    AuthConfig config;
    if (auto it = value.find("oidc"); it != value.end()) {
        if (!it->is_boolean()) return fail("`oidc` n'est pas un booléen");
        config.oidc = it->get<bool>();
    }
    if (auto it = value.find("legacy_password"); it != value.end()) {
        if (!it->is_boolean()) return fail("`legacy_password` n'est pas un booléen");
        config.legacy_password = it->get<bool>();
    }
    if (auto it = value.find("desktop_start_url"); it != value.end()) {
        if (it->is_string())
            config.desktop_start_url = it->get<std::string>();
        else if (!it->is_null())
            return fail("`desktop_start_url` n'est pas un texte");
    }
    return config;
}

AuthConfig fetch_auth_config(const PlatformClient& platform) {
    auto answer = send_platform(platform, {"GET", "/auth/config", std::nullopt, std::nullopt});
    // Transport failures, statuses outside 200 to 299 and unreadable bodies all fall back to the
    // defaults; the cause is not reported to the caller.
    if (!answer || answer->status < 200 || answer->status > 299) return AuthConfig{};
    return parse_auth_config(answer->body).value_or(AuthConfig{});
}

// ---- the attempt's pieces -------------------------------------------------------------------

std::string base64url(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Rounds 4/3 of the size up, the exact length without "=" padding: 1 byte gives 2 characters,
    // 2 give 3, 32 give 43.
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    // The step through unsigned char matters: a negative char would be sign-extended and spill
    // ones over the neighbouring bytes.
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, read as four groups of six: "Man" gives "TWFu".
        uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // The remaining bytes are padded with zero bits and only the characters that carry data are
    // written: "M" gives "TQ" and "Ma" gives "TWE".
    if (bytes.size() - i == 1) {
        uint32_t n = byte(i) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
    }
    return out;
}

Result<std::string> random_token_b64url(size_t count) {
    // `count` is in random bytes, not characters: 24 bytes make a token of 32 characters, 32 bytes
    // one of 43.
    std::string bytes(count, '\0');
    if (auto filled = fill_random(bytes.data(), bytes.size()); !filled)
        return fail(RANDOM_UNAVAILABLE_PREFIX + filled.error());
    return base64url(bytes);
}

std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The hash covers the verifier's text as it is later sent, not the random bytes behind it; the
    // platform must be able to repeat it from `code_verifier`.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> portal_start_address(const AuthConfig& config) {
    if (!config.oidc || !config.desktop_start_url || config.desktop_start_url->empty())
        return fail(PORTAL_DISABLED_TEXT);
    // The address comes from the platform and goes to the system: only a web page is opened.
    if (!is_web_address(*config.desktop_start_url)) return fail(PORTAL_ADDRESS_REFUSED_TEXT);
    return *config.desktop_start_url;
}

std::string portal_browser_address(std::string_view start, int port, std::string_view state,
                                   std::string_view challenge) {
    std::string address(start);
    address += start.find('?') == std::string_view::npos ? "?" : "&";
    address += "client=desktop&port=" + std::to_string(port);
    address += "&state=";
    address += state;
    address += "&code_challenge=";
    address += challenge;
    return address;
}


CallbackQuery read_callback_query(std::string_view query) {
    CallbackQuery result;
    size_t start = 0;
    for (;;) {
        size_t end = query.find('&', start);
        std::string_view piece = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        size_t equals = piece.find('=');
        std::string_view key = piece.substr(0, equals);
        std::string_view raw = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
        // Keys are compared undecoded, and a repeated key keeps its last value. "code" without "="
        // gives an empty value rather than none.
        if (key == "state" || key == "code") {
            std::string value = percent_decode(raw);
            // Invalid UTF-8 becomes an empty value, which `wait_for_callback` then refuses like a
            // wrong state or an empty code.
            if (!is_valid_utf8(value)) value.clear();
            (key == "state" ? result.state : result.code) = std::move(value);
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return result;
}

bool same_state(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size()) return false;
    // Differences are gathered over all bytes instead of stopping at the first, so the time taken
    // does not tell where two states of equal length diverge.
    unsigned char difference = 0;
    for (size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i]);
    return difference == 0;
}

std::string callback_page(std::string_view title, std::string_view message) {
    // Title and message are inserted without escaping, so callers must pass text that is already
    // valid HTML.
    std::string page = "<!doctype html><meta charset=\"utf-8\"><title>";
    page += title;
    page += "</title><style>";
    page +=
        "body{font:16px system-ui;background:#f5f7fb;color:#172033;display:grid;place-items:center;"
        "min-height:100vh;margin:0}main{background:#fff;border-radius:14px;box-shadow:0 2px 12px #0002;"
        "padding:28px 32px;max-width:440px}h1{font-size:20px;margin:0 0 12px}";
    page += "</style><main><h1>";
    page += title;
    page += "</h1><p>";
    page += message;
    page += "</p></main>";
    return page;
}

bool is_web_address(std::string_view address) {
    for (std::string_view scheme : {"http://", "https://"})
        if (starts_with_ignoring_ascii_case(address, scheme) && address.size() > scheme.size()) return true;
    return false;
}

// ---- the sign-in ----------------------------------------------------------------------------

Result<LoginResult> exchange_code(const PlatformClient& platform, const std::string& code,
                                  const std::string& verifier) {
    // The verifier leaves the program here for the first time, as the browser address held only
    // its hash. This ties the code to the attempt that asked for it.
    SortedJson body{{"code", code}, {"code_verifier", verifier}};
    auto answer = TRY(send_platform(platform, {"POST", "/auth/oidc/exchange", std::nullopt, body}));
    return read_login_result(answer);
}

Result<LoginResult> portal_login_task(const PlatformClient& platform) {
    // A cancel left by an earlier attempt is forgotten here, not when the wait begins: a cancel
    // pressed while the configuration is read or the browser opens must still stop this one.
    PORTAL_CANCEL.store(false, std::memory_order_relaxed);
    const PortalTimings timings = current_timings();

    // Checked first, so a disabled portal fails before a port is opened or a browser started.
    std::string start = TRY(portal_start_address(fetch_auth_config(platform)));
    auto listener = TRY(CallbackListener::open());
    std::string state = TRY(random_token_b64url(24));
    std::string verifier = TRY(random_token_b64url(32));
    std::string address = portal_browser_address(start, listener->port(), state, pkce_challenge(verifier));

    // Last look before the browser opens: a cancel during the configuration request leaves no
    // window behind.
    if (PORTAL_CANCEL.load(std::memory_order_relaxed)) return fail(PORTAL_CANCELLED_TEXT);
    if (auto opened = os::opener().open_url(address); !opened) return fail(BROWSER_PREFIX + opened.error());

    std::string code = TRY(wait_for_callback(*listener, state, timings));
    // The listener stays open during the exchange and closes when the attempt ends.
    return exchange_code(platform, code, verifier);
}

void set_portal_timings_for_tests(std::optional<PortalTimings> timings) {
    std::lock_guard lock(seams_mutex);
    // An empty value restores the default timings; an attempt already running keeps its own copy.
    timings_override = timings;
}

void set_portal_random_for_tests(RandomSource source) {
    std::lock_guard lock(seams_mutex);
    // An empty source brings the system generators back.
    random_override = std::move(source);
}

}  // namespace orvel
