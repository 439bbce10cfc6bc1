// The exchange log's body texts: nothing for an empty body, otherwise valid UTF-8 within the
// logged length; a JSON object body comes out as JSON in which no secret key keeps its text, and
// masking twice changes nothing more.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/exchange_log.hpp"

namespace {

bool is_secret_key(const std::string& key) {
    for (const char* k : {"code", "token", "password", "new_password", "access_token", "code_verifier",
                          "current_password"})
        if (key == k) return true;
    return false;
}

bool keeps_a_secret(const orvel::SortedJson& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (is_secret_key(it.key()) && it->is_string() && *it != orvel::SECRET_MASK) return true;
            if (keeps_a_secret(*it)) return true;
        }
    } else if (value.is_array()) {
        for (const auto& element : value)
            if (keeps_a_secret(element)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto logged = orvel::log_body_text(body);
    if (logged.has_value() == body.empty()) std::abort();
    if (!logged) return 0;
    if (!orvel::is_valid_utf8(*logged)) std::abort();
    if (orvel::utf8_length(*logged) > orvel::MAX_LOGGED_CHARS + orvel::utf8_length(orvel::LOG_CUT_MARK)) std::abort();

    auto parsed = orvel::parse_json(body);
    if (!parsed || !parsed->is_object() || body.substr(0, 3) == "\xEF\xBB\xBF") return 0;
    const std::string_view mark = orvel::LOG_CUT_MARK;
    if (logged->size() >= mark.size() && logged->compare(logged->size() - mark.size(), mark.size(), mark) == 0) return 0;
    auto shown = orvel::parse_json(*logged);
    if (!shown || keeps_a_secret(orvel::SortedJson(*shown))) std::abort();
    orvel::SortedJson twice(*shown);
    orvel::redact_secrets(twice);
    if (orvel::dump_json(twice) != *logged) std::abort();
    return 0;
}
