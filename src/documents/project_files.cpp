#include "documents/project_files.hpp"

#include <algorithm>

#include "shell/commands.hpp"
#include "base/text.hpp"

namespace orvel::rag {

namespace {

ProjectFileInfo file_info(const WalkedFile& file, const FileState* row) {
    ProjectFileInfo info;
    info.path = file.path;
    info.size = file.size;
    info.mtime = file.mtime;
    info.status = project_file_status(row, file.mtime);
    if (row && !row->excluded) {
        info.chunks = row->chunk_count;
        if (row->status == STATUS_FAILED) info.error = row->error;
    }
    return info;
}

}  // namespace

std::string project_file_status(const FileState* row, int64_t walked_mtime) {
    if (!row) return STATUS_PENDING;
    if (row->excluded) return "excluded";
    const bool is_done = row->status == STATUS_INDEXED || row->status == STATUS_EMPTY;
    if (row->file_mtime == walked_mtime) {
        if (is_done || row->status == STATUS_FAILED) return row->status;
        return STATUS_PENDING;
    }
    return is_done ? "outdated" : STATUS_PENDING;
}

std::vector<ProjectFileInfo> project_file_list(const std::vector<WalkedFile>& walked, const FileStates& states) {
    struct Keyed {
        std::string key;
        ProjectFileInfo info;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(walked.size());
    for (const WalkedFile& file : walked) {
        auto row = states.find(file.path);
        keyed.push_back({lower_unicode(file.path), file_info(file, row == states.end() ? nullptr : &row->second)});
    }
    // std::string compares as unsigned bytes: UTF-8 byte order, a prefix first.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    std::vector<ProjectFileInfo> list;
    list.reserve(keyed.size());
    for (Keyed& entry : keyed) list.push_back(std::move(entry.info));
    return list;
}

Json project_file_info_json(const ProjectFileInfo& info) {
    Json json = Json::object();
    json["path"] = info.path;
    json["size"] = info.size;
    json["mtime"] = info.mtime;
    json["status"] = info.status;
    json["chunks"] = info.chunks;
    json["error"] = info.error ? Json(*info.error) : Json(nullptr);
    return json;
}

}  // namespace orvel::rag

namespace orvel::commands {

namespace {

Result<SessionInfo> current_project(const AppState& state) {
    auto project = state.current_session.get();
    if (!project) return fail(CHOOSE_SESSION_TEXT);
    return std::move(*project);
}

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
    const SessionInfo project = TRY(current_project(call.state()));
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
    const SessionInfo project = TRY(current_project(call.state()));
    if (project.working_dir.empty()) return fail(NO_FOLDER_TEXT);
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
    const SessionInfo project = TRY(current_project(call.state()));
    if (project.working_dir.empty()) return index_size_report({});
    auto db = TRY(rag::open_index_db(call.state().config_dir, project.id));
    return index_size_report(TRY(rag::count_indexed(db)));
}

}  // namespace orvel::commands
