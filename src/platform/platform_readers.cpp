/*
 * Turns a received HTTP answer into a typed value or a one-line failure text. The strict readers
 * first go through `read_body`, which settles the status and parses the JSON, and then check the
 * shape they expect. Failures from that first step are passed on untouched, while shape errors
 * start as a bare cause and get their prefix from `unreadable`. `check_response` follows its own
 * shorter path. Nothing is shared between calls, so each result depends on the answer alone.
 */
#include "platform/platform_readers.hpp"

#include <string_view>

namespace orvel {

namespace {

// The views point at string literals, so they stay valid after the call. A code outside the table,
// such as 299 or 306, gives an empty view, which `status_with_reason` tests for.
std::string_view reason_phrase(uint16_t status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

// Both bounds are included. Redirects and 304 count as failures here: a 304 without an error text
// reads "304 Not Modified : erreur inconnue".
bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

// The top-level "error" text of a JSON object body, used as it is (even empty).
std::optional<std::string> error_member(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("error");
    // A non-string value, such as {"error": {"code": 3}}, counts as absent, so callers fall back
    // to their default text. An empty string is still a value and suppresses that fallback.
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Expects the bare cause. Passing a text that already came out of `read_body` would put the prefix
// on a finished message.
Error unreadable(const std::string& cause) { return fail(UNREADABLE_REPLY_PREFIX + cause); }

// The shared status rule, then the body read strictly as JSON.
Result<Json> read_body(const HttpResponse& answer) {
    // Must come before the general status test, which 401 would also fail; the caller would then
    // get "401 Unauthorized : ..." instead of the fixed text.
    if (answer.status == 401) return fail(UNAUTHENTICATED);
    // A 404 with {"error": "absent"} gives "404 Not Found : absent"; with an HTML body it gives
    // "404 Not Found : erreur inconnue".
    if (!is_success(answer.status))
        return fail(status_with_reason(answer.status) + " : " + error_member(answer.body).value_or(UNKNOWN_ERROR_TEXT));
    auto value = parse_json_strict(answer.body);
    if (!value) return unreadable(value.error());
    return std::move(*value);
}

// The caller must have checked that `object` is a JSON object. A key holding null is present, so
// it is reported as an invalid type and not as a missing field.
Result<std::string> text_field(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return fail(std::string("missing field `") + key + "`");
    if (!it->is_string()) return fail("invalid type: " + json_type_description(*it) + ", expected a string");
    return it->get<std::string>();
}

// Fields are read in a fixed order and the first problem ends the decoding: {} reports only the
// missing `token`. Other keys are ignored.
Result<LoginResult> decode_login(const Json& value) {
    if (!value.is_object()) return fail("invalid type: " + json_type_description(value) + ", expected struct LoginResult");
    LoginResult login;
    login.token = TRY(text_field(value, "token"));
    login.username = TRY(text_field(value, "username"));
    auto it = value.find("expires_at");
    if (it == value.end()) return fail("missing field `expires_at`");
    // A number written as a quoted string is refused, not converted.
    if (!it->is_number()) return fail("invalid type: " + json_type_description(*it) + ", expected f64");
    login.expires_at = it->get<double>();
    return login;
}

}  // namespace

std::string status_with_reason(uint16_t status) {
    std::string out = std::to_string(status);
    std::string_view reason = reason_phrase(status);
    // Without this test an unlisted code would end with a stray space: 299 must give "299", not
    // "299 ".
    if (!reason.empty()) {
        out += ' ';  // appended apart: g++ 12's optimiser warns (-Wrestrict) about " " + std::string
        out += reason;
    }
    return out;
}

Result<Json> read_platform_json(const HttpResponse& answer) { return read_body(answer); }

Result<LoginResult> read_login_result(const HttpResponse& answer) {
    // A failure here already holds its full text and leaves at once; only the causes from
    // `decode_login` below still need the prefix.
    Json value = TRY(read_body(answer));
    auto login = decode_login(value);
    if (!login) return unreadable(login.error());
    return login;
}

Result<std::vector<SessionInfo>> read_session_list(const HttpResponse& answer) {
    Json value = TRY(read_body(answer));
    if (!value.is_array()) return unreadable("invalid type: " + json_type_description(value) + ", expected a sequence");
    std::vector<SessionInfo> sessions;
    for (const auto& element : value) {
        // One element that cannot be decoded fails the whole list, so a caller never receives a
        // partial one. An empty array is a success with no sessions.
        auto info = deserialize_session_info(element);
        if (!info) return unreadable(info.error());
        sessions.push_back(std::move(*info));
    }
    return sessions;
}

Result<SessionInfo> read_session_info(const HttpResponse& answer) {
    Json value = TRY(read_body(answer));
    auto info = deserialize_session_info(value);
    if (!info) return unreadable(info.error());
    return std::move(*info);
}

Result<std::vector<Json>> read_message_list(const HttpResponse& answer) {
    Json value = TRY(read_body(answer));
    if (!value.is_array()) return unreadable("invalid type: " + json_type_description(value) + ", expected a sequence");
    // Only the outer array is checked. The elements are copied in order as raw JSON, whatever
    // their type, so their shape is left for the caller to verify.
    return std::vector<Json>(value.begin(), value.end());
}

Result<Json> check_response(const HttpResponse& answer) {
    if (answer.status == 401) return fail(UNAUTHENTICATED);
    // The text stands alone: a 500 with {"error": "quota"} gives "quota", so the caller cannot
    // tell the code from the message.
    if (!is_success(answer.status)) return fail(error_member(answer.body).value_or(UNKNOWN_ERROR_TEXT));
    auto value = parse_json(answer.body);
    // Reached only after a 2xx status, so an unparsable body does not turn a successful request
    // into a failure. A body that does parse is returned as it is, even an array or a number, so
    // callers cannot assume an object.
    if (!value) return Json::object();
    return std::move(*value);
}

}  // namespace orvel
