#include "platform/bug_report.hpp"

#include <limits>

#include "shell/commands.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"

namespace orvel {

namespace {

bool may_send_message_id(const std::optional<SessionInfo>& project) {
    return project && (project->storage == "plain" || project->storage == "server");
}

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

Result<int64_t> submit_bug_report(const AppState& state, const BugReport& report) {
    std::string token = TRY(require_token(state));
    BugReportContext context{state.version, os::system_identity(), state.current_session.get(),
                             state.current_conversation.get()};
    SortedJson body = bug_report_body(report, context);
    auto platform = TRY(require_platform(state));
    auto answer = TRY(send_platform(*platform, {"POST", "/bug-reports", token, body}, BUG_REPORT_SUBJECT));
    return read_report_number(answer);
}

}  // namespace orvel

namespace orvel::commands {

Result<Json> report_bug(CommandCall& call) {
    const Args& args = call.args;
    BugReport report{args.str("error"),        args.opt_str("comment"), args.str("source"),
                     args.opt_int("messageId"), args.opt_json("details"), args.opt_json("excerpt")};
    int64_t number = TRY(submit_bug_report(call.state(), report));
    return Json(number);
}

}  // namespace orvel::commands
