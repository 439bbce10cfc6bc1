// The workflows panel: the account's workflows and their drafting by the platform's model.
#include <exception>

#include "shell/commands.hpp"
#include "vault/workflows.hpp"

namespace orvel::commands {

Result<Json> list_workflows(CommandCall& call) {
    return workflows_to_json(TRY(list_all_workflows(call.platform(), call.token(), *call.vault())));
}

Result<Json> create_workflow(CommandCall& call) {
    const Args& args = call.args;
    return workflow_info_to_json(TRY(
        create_personal_workflow(call.platform(), call.token(), *call.vault(), args.str("title"), args.str("kind"), args.str("content"))));
}

Result<Json> update_workflow(CommandCall& call) {
    const Args& args = call.args;
    WorkflowInfo saved = TRY(save_workflow(call.platform(), call.token(), *call.vault(), args.str("workflowId"), args.str("title"),
                                           args.str("kind"), args.str("content"), args.opt_bool("shared").value_or(false)));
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

}  // namespace orvel::commands
