// The project documents panel: file list, exclusions and the index's size.
#include <algorithm>

#include "documents/project_files.hpp"
#include "shell/commands.hpp"

namespace orvel::commands {

namespace {

// An index report with only the index's size filled in.
Json index_size_report(const rag::IndexCounts& counts) {
    Json report = Json::object();
    report["discovered"] = 0;
    report["empty"] = 0;
    report["indexed"] = 0;
    report["skipped"] = 0;
    report["excluded"] = 0;
    report["removed"] = 0;
    report["failed"] = Json::array();
    report["total_files"] = counts.files;
    report["total_chunks"] = counts.chunks;
    report["cancelled"] = false;
    return report;
}

// A run of the same project reads the exclusions once, when it starts, and its stores would put
// back the passages of a file excluded meanwhile: the exclusion waits for the run to end.
Status require_no_indexing_of(const AppState& state, const std::string& project_id) {
    const std::optional<IndexJob> job = state.indexing.get();
    if (job && job->session_id == project_id) return fail(rag::INDEXING_RUNNING_TEXT);
    return {};
}

}  // namespace

Result<Json> list_project_files(CommandCall& call) {
    const SessionInfo& project = call.project();
    if (project.working_dir.empty()) return Json::array();
    auto db = TRY(rag::open_index_db(call.state().config_dir, project.id));
    const rag::FileStates states = TRY(rag::load_file_states(db));
    const rag::ProjectWalk walk = TRY(rag::walk_project_files(project.working_dir));
    Json reply = Json::array();
    for (const rag::ProjectFileInfo& info : rag::project_file_list(walk.files, states))
        reply.push_back(rag::project_file_info_json(info));
    return reply;
}

Result<Json> set_project_file_excluded(CommandCall& call) {
    const std::string& path = call.args.str("path");
    const bool excluded = call.args.boolean("excluded");
    const SessionInfo& project = call.project();
    TRY(require_no_indexing_of(call.state(), project.id));
    const rag::ProjectWalk walk = TRY(rag::walk_project_files(project.working_dir));
    const bool known = std::any_of(walk.files.begin(), walk.files.end(),
                                   [&](const rag::WalkedFile& file) { return file.path == path; });
    if (!known) return fail(rag::UNKNOWN_PROJECT_FILE_TEXT + path);
    auto db = TRY(rag::open_index_db(call.state().config_dir, project.id));
    if (excluded) TRY(rag::delete_file_chunks(db, path));
    TRY(rag::set_file_excluded(db, path, excluded));
    return Json(nullptr);
}

Result<Json> project_index_status(CommandCall& call) {
    const SessionInfo& project = call.project();
    if (project.working_dir.empty()) return index_size_report({});
    auto db = TRY(rag::open_index_db(call.state().config_dir, project.id));
    return index_size_report(TRY(rag::count_indexed(db)));
}

}  // namespace orvel::commands
