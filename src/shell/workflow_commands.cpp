// The workflows panel: the account's workflows and their drafting by the platform's model.
#include <exception>

#include "shell/commands.hpp"
#include "vault/workflows.hpp"

namespace orvel::commands {

namespace {

// The signed-in account's name: its own share of a new organisation key goes under it.
std::string account_username(CommandCall& call) {
    auto login = call.state().login.get();
    return login ? login->username : std::string();
}

OrgRequestTarget org_target(CommandCall& call) {
    return {call.platform(), call.token(), *call.vault(), account_username(call)};
}

}  // namespace

Result<Json> list_workflows(CommandCall& call) {
    return workflows_to_json(
        TRY(list_all_workflows(call.platform(), call.token(), *call.vault(), account_username(call))));
}

Result<Json> create_workflow(CommandCall& call) {
    const Args& args = call.args;
    return workflow_info_to_json(TRY(
        create_personal_workflow(call.platform(), call.token(), *call.vault(), args.str("title"), args.str("kind"), args.str("content"))));
}

Result<Json> update_workflow(CommandCall& call) {
    const Args& args = call.args;
    WorkflowInfo saved = TRY(save_workflow(call.platform(), call.token(), *call.vault(), args.str("workflowId"), args.str("title"),
                                           args.str("kind"), args.str("content"), args.boolean("shared")));
    return workflow_info_to_json(saved);
}

Result<Json> delete_workflow(CommandCall& call) {
    TRY(delete_workflow_record(call.platform(), call.token(), call.args.str("workflowId")));
    return Json(nullptr);
}

Result<Json> draft_workflow(CommandCall& call) {
    const Args& args = call.args;
    auto text_or_null = [&args](const char* key) {
        auto value = args.opt_str(key);
        return value ? SortedJson(*value) : SortedJson(nullptr);
    };
    // The texts go in clear: the platform's model has to read them.
    SortedJson body{{"kind", args.str("kind")},
                    {"description", text_or_null("description")},
                    {"title", text_or_null("title")},
                    {"content", text_or_null("content")},
                    {"instruction", text_or_null("instruction")}};
    // This body already runs on a blocking worker: a failure escaping the request is reported as
    // the failed drafting task it is.
    try {
        return draft_workflow_blocking(call.platform(), call.token(), body);
    } catch (const std::exception& e) {
        return fail(DRAFT_TASK_PREFIX + std::string(e.what()));
    }
}

Result<Json> workflow_sharing_status(CommandCall& call) { return orvel::workflow_sharing_status(*call.vault()); }

Result<Json> share_workflow(CommandCall& call) {
    const Args& args = call.args;
    TRY(orvel::share_workflow(org_target(call), args.str("workflowId"), args.str("title"), args.str("content")));
    return Json(nullptr);
}

Result<Json> unshare_workflow(CommandCall& call) {
    const Args& args = call.args;
    TRY(unshare_as_personal(call.platform(), call.token(), *call.vault(), args.str("workflowId"), args.str("title"),
                            args.str("content")));
    return Json(nullptr);
}

Result<Json> withdraw_workflow(CommandCall& call) {
    TRY(orvel::withdraw_workflow(call.platform(), call.token(), call.args.str("workflowId")));
    return Json(nullptr);
}

}  // namespace orvel::commands
