/*
 * Builds a report's JSON body from what the page sent and where it was made, posts it, and reads
 * the number out of the answer. The body is complete before anything is sent, and a failure in
 * sending or reading goes straight back to the caller through TRY.
 */
#include "platform/bug_report.hpp"

#include <limits>

#include "os/system_info.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"

namespace orvel {

namespace {

// With no open project the mode is unknown, so the answer is no and bug_report_body sends a null
// message id.
bool may_send_message_id(const std::optional<SessionInfo>& project) {
    if (!project) return false;
    const StorageMode mode = parse_storage_mode(project->storage);
    return mode == StorageMode::Plain || mode == StorageMode::Server;
}

// Without a project, model and project_kind are absent rather than null, so details may then
// supply keys of those names; an "os" in details is skipped in every case.
SortedJson context_object(const BugReport& report, const BugReportContext& context) {
    SortedJson out;
    out["app_version"] = context.app_version;
    out["os"] = context.system.os;
    out["arch"] = context.system.arch;
    if (context.project) {
        out["model"] = context.project->model;
        out["project_kind"] = context.project->kind;
    }
    // details may add facts, never replace the ones above
    if (report.details && report.details->is_object())
        for (const auto& [key, value] : report.details->items())
            if (!out.contains(key)) out[key] = SortedJson(value);
    return out;
}

// The unsigned case comes first because is_number_integer is also true for unsigned values:
// 9223372036854775807 passes, 9223372036854775808 is refused instead of wrapping to a negative
// number. A float such as 3.0 is refused too.
bool is_signed_64(const Json& value) {
    if (value.is_number_unsigned())
        return value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return value.is_number_integer();
}

}  // namespace

SortedJson bug_report_body(const BugReport& report, const BugReportContext& context) {
    const auto& project = context.project;
    SortedJson body;
    body["error"] = report.error;
    body["comment"] = report.comment.value_or("");
    body["source"] = report.source;
    // The three ids keep their keys and become null when there is nothing to send. A conversation
    // id without a project is also sent as null.
    body["session_id"] = project ? SortedJson(project->id) : SortedJson(nullptr);
    body["conversation_id"] =
        project && context.conversation_id ? SortedJson(*context.conversation_id) : SortedJson(nullptr);
    body["message_id"] =
        report.message_id && may_send_message_id(project) ? SortedJson(*report.message_id) : SortedJson(nullptr);
    body["context"] = context_object(report, context);
    if (report.excerpt && report.excerpt->is_array() && !report.excerpt->empty())
        body["excerpt"] = SortedJson(*report.excerpt);
    return body;
}

Result<int64_t> read_report_number(const HttpResponse& answer) {
    Json value = TRY(read_platform_json(answer));
    if (!value.is_object()) return fail(NO_REPORT_NUMBER_TEXT);
    auto id = value.find("id");
    if (id == value.end() || !is_signed_64(*id)) return fail(NO_REPORT_NUMBER_TEXT);
    return id->get<int64_t>();
}

Result<int64_t> submit_bug_report(const PlatformClient& platform, std::string_view token, const BugReport& report,
                                  const BugReportContext& context) {
    SortedJson body = bug_report_body(report, context);
    auto answer = TRY(send_platform(platform, {"POST", "/bug-reports", std::string(token), body}, BUG_REPORT_SUBJECT));
    return read_report_number(answer);
}

}  // namespace orvel
