// Bug reports sent from the page, with where they were made from.
#include "platform/bug_report.hpp"
#include "shell/commands.hpp"

namespace orvel::commands {

Result<Json> report_bug(CommandCall& call) {
    const Args& args = call.args;
    BugReport report{args.str("error"),        args.opt_str("comment"), args.str("source"),
                     args.opt_int("messageId"), args.opt_json("details"), args.opt_json("excerpt")};
    BugReportContext context{call.state().version, os::system_identity(), call.state().current_session.get(),
                             call.state().current_conversation.get()};
    return Json(TRY(submit_bug_report(call.platform(), call.token(), report, context)));
}

}  // namespace orvel::commands
