// The project documents panel: file list, exclusions, the index's size, and the one indexing of
// the application (its job slot, its events and its report).
#include <algorithm>
#include <atomic>
#include <memory>

#include "agent/agent_context.hpp"
#include "documents/index_progress.hpp"
#include "documents/index_run.hpp"
#include "documents/project_files.hpp"
#include "shell/commands.hpp"
#include "shell/indexing_commands.hpp"

namespace orvel::commands {

namespace {

// An index report with only the index's size filled in.
Json index_size_report(const rag::IndexCounts& counts) {
    // The fields about a run stay at zero because no run stands behind this report; only the two
    // totals are real.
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
    // A cancelled job still blocks the change as long as it sits in the slot, since its run may
    // not have ended. claim_indexing_slot and indexing_status, by contrast, treat such a job as
    // gone.
    const std::optional<IndexJob> job = state.indexing.get();
    if (job && job->session_id == project_id) return fail(rag::INDEXING_RUNNING_TEXT);
    return {};
}

constexpr const char* NO_FOLDER_TO_INDEX_TEXT = "Ce projet n'a pas de dossier associé : rien à indexer.";
constexpr const char* INTERRUPTED_PREFIX = "indexation interrompue : ";

using IndexCancel = std::shared_ptr<std::atomic<bool>>;

// Puts the new job in the slot unless a job that was not asked to stop holds it.
bool claim_indexing_slot(AppState& state, const std::string& project_id, const IndexCancel& cancel) {
    // The test and the write share one call to with: done separately, two starts could both find
    // the slot free. A cancelled job is replaced at once, even if its run is still winding down.
    return state.indexing.with([&](std::optional<IndexJob>& job) {
        if (job && job->cancel && !job->cancel->load()) return false;
        job = IndexJob{project_id, cancel};
        return true;
    });
}

// Empties the slot when it still holds this job: a newer one is left alone.
void release_indexing_slot(AppState& state, const IndexCancel& cancel) {
    // The job is recognised by its cancel pointer, not by its project. If run A is cancelled and
    // run B of the same project takes the slot, A finds another pointer when it ends and leaves
    // B's job in place.
    state.indexing.with([&](std::optional<IndexJob>& job) {
        if (job && job->cancel == cancel) job.reset();
    });
}

void emit_index_progress(EventSink& events, const std::string& project_id, const std::string& detail) {
    // Before any progress is recorded the event reports 0 of 0.
    const std::optional<rag::IndexProgress> progress = rag::get_index_progress(project_id);
    Json payload = Json::object();
    payload["session_id"] = project_id;
    payload["detail"] = detail;
    payload["done"] = progress ? progress->done : 0;
    payload["total"] = progress ? progress->total : 0;
    events.emit("index-progress", payload);
}

// The run's reach, taken from the project's agent context.
rag::IndexRunContext run_context(const AgentContext& agent) {
    // The token is not part of this context: index_project receives it as a separate argument.
    rag::IndexRunContext context;
    context.office = agent.office;
    context.config_dir = agent.config_dir;
    context.project_id = agent.session_id;
    context.base_url = agent.base_url;
    context.embeddings.client = agent.client;
    context.embeddings.url = agent.embeddings_url;
    context.embeddings.session_id = agent.session_id;
    context.embeddings.conversation_id = agent.conversation_id;
    return context;
}

Result<rag::IndexReport> index_project_files_blocking(CommandCall& call, const SessionInfo& project,
                                                      const IndexCancel& cancel) {
    AppState& state = call.state();
    // Sign-in and folder are checked before the catalogue is built, so a project without a folder
    // gets its own text.
    const std::string token = TRY(require_token(state));
    if (project.working_dir.empty()) return fail(NO_FOLDER_TO_INDEX_TEXT);
    const AgentContext agent = TRY(build_tool_catalogue(project.working_dir, project.kind, state.config_dir,
                                                        project.id, project.model));
    EventSink& events = call.env.events;
    // The callback holds references to events and project, which stay valid because the call
    // blocks until the run is over.
    return rag::index_project(run_context(agent), token, cancel,
                              [&](const std::string& detail) { emit_index_progress(events, project.id, detail); });
}

Result<rag::IndexReport> run_guarded(CommandCall& call, const SessionInfo& project, const IndexCancel& cancel) {
    // Turns whatever is thrown into an error value, so that index_project_files reaches its
    // clean-up. An exception that escaped would leave an uncancelled job in the slot, and later
    // indexings would be refused for as long as it stayed there.
    try {
        return index_project_files_blocking(call, project, cancel);
    } catch (const std::exception& failure) {
        return fail(std::string(INTERRUPTED_PREFIX) + failure.what());
    } catch (...) {
        return fail(std::string(INTERRUPTED_PREFIX) + "erreur inconnue");
    }
}

}  // namespace

// Runs one indexing from start to end on the calling thread. The order is to claim the slot, run,
// release the slot, announce the end, then answer.
Result<Json> index_project_files(CommandCall& call) {
    AppState& state = call.state();
    // A new flag for each run, serving both as the stop signal that cancel_indexing sets and as
    // the identity that release_indexing_slot compares.
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    const SessionInfo project = call.project();
    // A refused start returns before the clean-up below, so it neither touches the running job nor
    // sends index-finished.
    if (!claim_indexing_slot(state, project.id, cancel)) return fail(rag::INDEXING_RUNNING_TEXT);
    // A running indexing offers the document search to the model, and its end may too.
    invalidate_agent_context(state, project.id);

    // The result is kept, not returned at once on error, because the slot must be released and the
    // end announced after a failure too.
    Result<rag::IndexReport> report = run_guarded(call, project, cancel);

    // Released before the event is sent: a page that asks for the status on index-finished no
    // longer finds this job.
    release_indexing_slot(state, cancel);
    invalidate_agent_context(state, project.id);
    Json finished = Json::object();
    // The event carries only the project id and is the same for success and failure; the outcome
    // travels in the command's reply.
    finished["session_id"] = project.id;
    call.env.events.emit("index-finished", finished);
    if (!report) return std::move(report).take_error();
    return rag::serialize_index_report(*report);
}

Result<Json> cancel_indexing(CommandCall& call) {
    // Only raises the flag. The job stays in the slot until its run ends and releases it, or a new
    // one replaces it. With no job there is nothing to do, and the reply is null all the same.
    call.state().indexing.with([](std::optional<IndexJob>& job) {
        if (job && job->cancel) job->cancel->store(true);
    });
    return Json(nullptr);
}

Result<Json> indexing_status(CommandCall& call) {
    return call.state().indexing.with([](const std::optional<IndexJob>& job) -> Result<Json> {
        // A cancelled run counts as no indexing here, even while it is still finishing.
        if (!job || !job->cancel || job->cancel->load()) return Json(nullptr);
        const std::optional<rag::IndexProgress> progress = rag::get_index_progress(job->session_id);
        Json status = Json::object();
        status["session_id"] = job->session_id;
        // A job may hold the slot before its progress exists; it then shows 0 of 0 and an empty
        // current file.
        status["done"] = progress ? progress->done : 0;
        status["total"] = progress ? progress->total : 0;
        status["current"] = progress ? progress->current : std::string();
        return status;
    });
}

Result<Json> list_project_files(CommandCall& call) {
    const SessionInfo& project = call.project();
    // Without a folder the list is empty, and no index database is opened.
    if (project.working_dir.empty()) return Json::array();
    auto db = TRY(rag::open_index_db(call.state().config_dir, project.id));
    const rag::FileStates states = TRY(rag::load_file_states(db));
    const rag::ProjectWalk walk = TRY(rag::walk_project_files(project.working_dir));
    Json reply = Json::array();
    // Joins the files found in the folder now with the states stored in the index. If either
    // cannot be read the command fails, so a short list is not mistaken for the full one.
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
    // The path must equal that of a file found by the walk, character for character. This holds
    // for lifting an exclusion as well as for setting one, and a path that is not found is refused
    // before the index is opened.
    const bool known = std::any_of(walk.files.begin(), walk.files.end(),
                                   [&](const rag::WalkedFile& file) { return file.path == path; });
    if (!known) return fail(rag::UNKNOWN_PROJECT_FILE_TEXT + path);
    auto db = TRY(rag::open_index_db(call.state().config_dir, project.id));
    // The passages go before the mark is set. If setting the mark then fails, the file merely
    // lacks passages, whereas the reverse order could leave an excluded file with passages still
    // in the index. Lifting an exclusion changes only the mark: nothing is indexed here.
    if (excluded) TRY(rag::delete_file_chunks(db, path));
    TRY(rag::set_file_excluded(db, path, excluded));
    return Json(nullptr);
}

Result<Json> project_index_status(CommandCall& call) {
    const SessionInfo& project = call.project();
    // Empty counts give a report of zeros without opening the database.
    if (project.working_dir.empty()) return index_size_report({});
    auto db = TRY(rag::open_index_db(call.state().config_dir, project.id));
    // A count that fails is returned as an error, so zeros do not stand for an unreadable index.
    return index_size_report(TRY(rag::count_indexed(db)));
}

}  // namespace orvel::commands
