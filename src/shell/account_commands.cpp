// Status, enrolment and account commands.
#include "shell/account_commands.hpp"

#include <exception>
#include <memory>
#include <vector>

#include "shell/auth_commands.hpp"
#include "shell/commands.hpp"
#include "shell/config.hpp"
#include "os/env.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"
#include "files/server.hpp"
#include "base/text.hpp"

namespace orvel {

namespace {

constexpr std::string_view HTTPS_SCHEME = "https://";
constexpr std::string_view HTTP_SCHEME = "http://";

// substr stops at the end of the text, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// An empty text is not a number here. The port check therefore has its own test for a lone ":".
bool is_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// One number of a dotted address, written without leading zeros (which some readers take as
// octal) and at most 255.
bool is_plain_octet(std::string_view part) {
    // The limit of three digits also keeps std::stoi below in range, where a long run of digits
    // would make it throw. "999" passes this line and fails the comparison with 255.
    if (!is_digits(part) || part.size() > 3) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    return std::stoi(std::string(part)) <= 255;
}

// Splits at every dot and keeps empty parts, so malformed forms fail: "127.0.0.1." gives five
// parts, "127.1" gives two, and "127..0.1" gives four with an empty one that is_plain_octet
// refuses.
bool is_loopback_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 4 || parts[0] != "127") return false;
    for (auto part : parts)
        if (!is_plain_octet(part)) return false;
    return true;
}

// Only A to Z are folded, independently of the locale; other bytes must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The brackets belong to the expected host, as is_loopback_http_address leaves them on. "[::1]" is
// the one IPv6 spelling accepted, so a longer form of the same address is refused.
bool is_loopback_host(std::string_view host) {
    return host == "[::1]" || equals_ignoring_ascii_case(host, "localhost") || is_loopback_ipv4(host);
}

constexpr const char* ACCOUNT_TASK_PREFIX = "tâche de compte : ";
constexpr const char* EMAIL_TASK_PREFIX = "tâche d'e-mail : ";

// The blocking part of an asynchronous command, already on a blocking worker: a failure that
// escapes it is reported as the failed task it is, under the command's own prefix.
template <class Body>
Result<Json> run_blocking_body(const char* prefix, Body&& body) {
    try {
        // A failed Result returned by the body passes through unchanged; only an exception is
        // given the prefix.
        return body();
    } catch (const std::exception& e) {
        return fail(prefix + std::string(e.what()));
    }
}

// An absent key gives an empty text, while a null is present but not a string and so is an error.
Result<Json> text_field_or_empty(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return Json("");
    if (!it->is_string()) return fail("invalid type: " + json_type_description(*it) + ", expected a string");
    return *it;
}

Result<ModelInfo> decode_model_info(const Json& value) {
    if (!value.is_object())
        return fail("invalid type: " + json_type_description(value) + ", expected struct ModelInfo");
    auto id = value.find("id");
    if (id == value.end()) return fail("missing field `id`");
    if (!id->is_string()) return fail("invalid type: " + json_type_description(*id) + ", expected a string");
    ModelInfo model;
    model.id = id->get<std::string>();
    model.owned_by = TRY(text_field_or_empty(value, "owned_by")).get<std::string>();
    model.label = TRY(text_field_or_empty(value, "label")).get<std::string>();
    return model;
}

}  // namespace

bool is_loopback_http_address(std::string_view address) {
    if (!starts_with(address, HTTP_SCHEME)) return false;
    std::string_view rest = address.substr(HTTP_SCHEME.size());
    // The authority ends at the first "/", "?" or "#". Without one, find_first_of gives npos and
    // the whole rest is taken.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.find_first_of("@\\") != std::string_view::npos) return false;

    std::string_view host = authority;
    std::string_view after_host;
    // Brackets are handled before the search for a colon, because an IPv6 address contains colons
    // itself: cutting "[::1]:80" at the first one would leave "[" as the host.
    if (starts_with(authority, "[")) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        after_host = authority.substr(close + 1);
    } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        after_host = authority.substr(colon);
    }
    // What follows the host must be nothing, a lone ":" or ":" and digits. This refuses "[::1]x",
    // whose host alone would have passed.
    if (!after_host.empty() && !(after_host[0] == ':' && (after_host.size() == 1 || is_digits(after_host.substr(1)))))
        return false;
    return is_loopback_host(host);
}

// The trimmed copy is both the one checked and the one returned, so the stored address is exactly
// the one that passed.
Result<std::string> checked_enrolment_address(std::string_view typed) {
    std::string address = trim_unicode(typed);
    if (address.empty()) return fail(EMPTY_ADDRESS_TEXT);
    const bool https = starts_with(address, HTTPS_SCHEME);
    if (!https && !starts_with(address, HTTP_SCHEME)) return fail(ADDRESS_SCHEME_TEXT);
    // the process environment cannot hold it, and the client would cut the address there
    if (address.find('\0') != std::string::npos) return fail(ADDRESS_NUL_TEXT);
    if (!https && !is_loopback_http_address(address)) return fail(REMOTE_HTTP_TEXT);
    return address;
}

Result<ModelsResponse> decode_models_response(const Json& value) {
    if (!value.is_object())
        return fail("invalid type: " + json_type_description(value) + ", expected struct ModelsResponse");
    auto models = value.find("models");
    if (models == value.end()) return fail("missing field `models`");
    if (!models->is_array()) return fail("invalid type: " + json_type_description(*models) + ", expected a sequence");
    ModelsResponse response;
    // One unreadable entry fails the whole list; no partial catalogue is returned.
    for (const auto& entry : *models) response.models.push_back(TRY(decode_model_info(entry)));
    return response;
}

Result<ModelsResponse> read_models_response(const HttpResponse& answer) {
    Json value = TRY(read_platform_json(answer));
    auto decoded = decode_models_response(value);
    // Only decoding failures get this prefix. An error from read_platform_json is returned as it
    // stands.
    if (!decoded) return fail(UNREADABLE_REPLY_PREFIX + decoded.error());
    return decoded;
}

Json model_info_json(const ModelInfo& model) {
    Json out = Json::object();
    out["id"] = model.id;
    out["owned_by"] = model.owned_by;
    out["label"] = model.label;
    return out;
}

Result<Json> get_account_blocking(const PlatformClient& platform, const std::string& token) {
    auto answer = TRY(send_platform(platform, {"GET", "/account", token, std::nullopt}));
    return read_platform_json(answer);
}

Result<Json> start_email_verification_blocking(const PlatformClient& platform, const std::string& token,
                                               const std::string& email) {
    SortedJson body{{"email", email}};
    auto answer = TRY(send_platform(platform, {"POST", "/account/email", token, body}));
    return check_response(answer);
}

Result<Json> verify_email_blocking(const PlatformClient& platform, const std::string& token,
                                   const std::string& code) {
    SortedJson body{{"code", code}};
    auto answer = TRY(send_platform(platform, {"POST", "/account/email/verify", token, body}));
    return check_response(answer);
}

}  // namespace orvel

namespace orvel::commands {

// Reads the platform slot directly and treats it as optional, so the status can be given before
// enrolment. A missing folder or server address is reported as null.
Result<Json> get_status(CommandCall& call) {
    AppState& state = call.state();
    SortedJson status;
    auto dir = state.working_dir->get();
    // A path may hold bytes that are not valid UTF-8, which a JSON text cannot carry, so they are
    // replaced first.
    status["working_dir"] = dir ? SortedJson(to_valid_utf8(dir->string())) : SortedJson(nullptr);
    status["port"] = LOCAL_SERVICE_PORT;
    status["enrolled"] = state.platform.get() != nullptr;
    status["version"] = state.version;
    auto url = env::get("AUTH_PROXY_URL");
    status["auth_proxy_url"] = url ? SortedJson(*url) : SortedJson(nullptr);
    return Json(status);
}

Result<Json> get_last_username(CommandCall& call) {
    auto name = load_config(call.state().config_dir).last_username;
    return name ? Json(*name) : Json(nullptr);
}

// The steps that can fail come first: checking the address, building the client and saving the
// configuration. An error in one of them returns before the sign-in, the environment or the
// current platform is touched.
Result<Json> enroll(CommandCall& call) {
    AppState& state = call.state();
    std::string address = TRY(checked_enrolment_address(call.args.str("authProxyUrl")));
    // Built anew at each enrolment, so the certificate variables and files are read again.
    auto client = TRY(build_mtls_client());
    if (auto saved = save_enrolled_address(state.config_dir, address); !saved)
        return fail(CONFIG_WRITE_PREFIX + saved.error());

    // The old server's token must never reach the new one: a change of address signs out first.
    auto previous = state.platform.get();
    const bool address_changed = !previous || trim_unicode(previous->base_url) != address;
    if (address_changed && state.login.get()) clear_signed_in_state(state);

    env::set("AUTH_PROXY_URL", address);
    // A new const object replaces the previous one instead of being edited in place, so the
    // address and its client change together.
    state.platform.set(std::make_shared<const PlatformClient>(PlatformClient{address, std::move(client)}));
    return Json(nullptr);
}

Result<Json> get_account(CommandCall& call) {
    // The platform and token are fetched inside the body, so an exception thrown while getting
    // them is also reported under the prefix.
    return run_blocking_body(ACCOUNT_TASK_PREFIX,
                             [&] { return get_account_blocking(call.platform(), call.token()); });
}

Result<Json> start_email_verification(CommandCall& call) {
    return run_blocking_body(EMAIL_TASK_PREFIX, [&] {
        return start_email_verification_blocking(call.platform(), call.token(), call.args.str("email"));
    });
}

Result<Json> verify_email(CommandCall& call) {
    return run_blocking_body(EMAIL_TASK_PREFIX, [&] {
        return verify_email_blocking(call.platform(), call.token(), call.args.str("code"));
    });
}

Result<Json> change_password(CommandCall& call) {
    SortedJson body{{"current_password", call.args.str("currentPassword")},
                    {"new_password", call.args.str("newPassword")}};
    auto answer = TRY(send_platform(call.platform(), {"POST", "/account/password", call.token(), body}));
    // The password is changed once the platform says 2xx: an empty answer must not read as a failure.
    if (answer.status >= 200 && answer.status < 300 && is_blank_unicode(answer.body)) return Json(nullptr);
    // Reached with a status outside 2xx or with a body that is not blank. The reply is read only
    // to learn whether it is an error; its content is dropped and the page receives null.
    TRY(read_platform_json(answer));
    return Json(nullptr);
}

Result<Json> set_default_storage(CommandCall& call) {
    SortedJson body{{"default_storage", call.args.str("storage")}};
    auto answer = TRY(send_platform(call.platform(), {"PATCH", "/account/settings", call.token(), body}));
    return check_response(answer);
}

// The reply is decoded and rebuilt rather than passed on, so the page gets a bare array whose
// entries have the same three text keys. A reply of {"models":[{"id":"m1"}]} becomes
// [{"id":"m1","owned_by":"","label":""}].
Result<Json> list_models(CommandCall& call) {
    auto answer = TRY(send_platform(call.platform(), {"GET", "/models", call.token(), std::nullopt}));
    ModelsResponse response = TRY(read_models_response(answer));
    Json models = Json::array();
    for (const auto& model : response.models) models.push_back(model_info_json(model));
    return models;
}

}  // namespace orvel::commands
