#pragma once
// Bug reports: the error the page showed, the user's comment and a small technical context, sent
// to the platform, which answers with the report's number.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "os/system_info.hpp"
#include "platform/platform_client.hpp"
#include "base/result.hpp"
#include "platform/session_info.hpp"

namespace orvel {

inline constexpr const char* BUG_REPORT_SUBJECT = "envoi du signalement";
inline constexpr const char* NO_REPORT_NUMBER_TEXT = "réponse du serveur sans numéro de signalement";

// What the page sends with `report_bug`.
struct BugReport {
    std::string error;
    std::optional<std::string> comment;
    std::string source;
    std::optional<int64_t> message_id;
    std::optional<Json> details;  // an object
    std::optional<Json> excerpt;  // an array
};

// Where the report was made from.
struct BugReportContext {
    std::string app_version;
    os::SystemIdentity system;
    std::optional<SessionInfo> project;
    std::optional<std::string> conversation_id;
};

// The body of POST /bug-reports. `context` holds app_version, os, arch, the project's model and
// kind when one is open, then each key of `details` not already set; the message id is sent only
// for a project whose messages the platform can see ("plain" or "server"); `excerpt` only when
// it holds something.
SortedJson bug_report_body(const BugReport& report, const BugReportContext& context);

// The report's number in the platform's answer: a signed 64-bit integer `id`.
Result<int64_t> read_report_number(const HttpResponse& answer);

// Sends the report once and gives its number.
Result<int64_t> submit_bug_report(const PlatformClient& platform, std::string_view token, const BugReport& report,
                                  const BugReportContext& context);

}  // namespace orvel
