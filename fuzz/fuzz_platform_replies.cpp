// The readers of the platform's answers. The first byte picks the reader and the status, the rest
// is the body. Each reader gives a record or one of its own texts: "non authentifié" for 401,
// "<code> <reason> : …" for another error status, "réponse de la gateway illisible : …" for an
// unreadable success; a project record read survives a write and a second read.
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/platform_readers.hpp"
#include "platform/portal_login.hpp"
#include "platform/session_info.hpp"
#include "base/text.hpp"

namespace {

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The shared status rule of the strict readers.
template <class T>
void check_strict(const orvel::Result<T>& read, uint16_t status) {
    if (read) {
        if (status < 200 || status > 299) std::abort();
        return;
    }
    if (status == 401) {
        if (read.error() != "non authentifié") std::abort();
    } else if (status >= 200 && status <= 299) {
        if (!starts_with(read.error(), orvel::UNREADABLE_REPLY_PREFIX)) std::abort();
    } else if (!starts_with(read.error(), orvel::status_with_reason(status) + " : ")) {
        std::abort();
    }
}

void check_session_round_trip(const orvel::SessionInfo& info) {
    auto again = orvel::deserialize_session_info(orvel::serialize_session_info(info));
    if (!again || orvel::dump_json(orvel::serialize_session_info(*again)) !=
                      orvel::dump_json(orvel::serialize_session_info(info)))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const uint16_t statuses[] = {200, 201, 204, 299, 401, 403, 404, 500, 302, 599};
    orvel::HttpResponse answer;
    answer.status = statuses[(data[0] >> 4) % std::size(statuses)];
    answer.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string_view body = answer.body;

    switch (data[0] & 0x0F) {
        case 0: check_strict(orvel::read_platform_json(answer), answer.status); break;
        case 1: check_strict(orvel::read_login_result(answer), answer.status); break;
        case 2: {
            auto list = orvel::read_session_list(answer);
            check_strict(list, answer.status);
            if (list)
                for (const auto& info : *list) check_session_round_trip(info);
            break;
        }
        case 3: {
            auto info = orvel::read_session_info(answer);
            check_strict(info, answer.status);
            if (info) check_session_round_trip(*info);
            break;
        }
        case 4: check_strict(orvel::read_message_list(answer), answer.status); break;
        case 5: {
            auto checked = orvel::check_response(answer);
            if (!checked && checked.error().empty()) std::abort();
            break;
        }
        case 6: {
            auto info = orvel::parse_session_info(body);
            if (info) check_session_round_trip(*info);
            else if (info.error().empty()) std::abort();
            break;
        }
        case 7: {
            auto config = orvel::parse_auth_config(body);
            if (!config && config.error().empty()) std::abort();
            break;
        }
        default: {
            // The portal's callback query: what it keeps is valid UTF-8.
            auto query = orvel::read_callback_query(body);
            if ((query.state && !orvel::is_valid_utf8(*query.state)) || (query.code && !orvel::is_valid_utf8(*query.code)))
                std::abort();
            break;
        }
    }
    return 0;
}
