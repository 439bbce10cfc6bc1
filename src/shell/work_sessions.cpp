#include "shell/work_sessions.hpp"

#include <cstdio>
#include <filesystem>
#include <set>
#include <utility>

#include "shell/commands.hpp"
#include "shell/runtime.hpp"
#include "shell/vault_session.hpp"
#include "base/crypto.hpp"
#include "documents/passage_index.hpp"
#include "history/history_transfer.hpp"
#include "history/local_history.hpp"
#include "os/dialogs.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"
#include "base/text.hpp"

namespace orvel {

namespace {

void write_diagnostic_line(const std::string& line) {
    std::string text = "[orvel-deskapp] " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool is_success(uint16_t status) { return status >= 200 && status < 300; }

std::optional<std::filesystem::path> folder_path(const std::string& folder) {
    if (folder.empty()) return std::nullopt;
    return std::filesystem::path(folder);
}

// Makes `opened` the current project: its folder first (the file services see it at once), then
// the record, the conversation, and no cached agent context.
void open_as_current(AppState& state, std::optional<std::filesystem::path> folder, SessionInfo opened,
                     std::optional<std::string> conversation_id) {
    state.working_dir->set(std::move(folder));
    state.current_session.set(std::move(opened));
    state.current_conversation.set(std::move(conversation_id));
    drop_agent_context(state);
    rag::drop_passage_cache();
}

// What remains open of a project once its record is gone: its conversation, folder and caches.
void close_current_project(AppState& state) {
    state.current_conversation.set(std::nullopt);
    state.working_dir->set(std::nullopt);
    drop_agent_context(state);
    rag::drop_passage_cache();
}

// Marks every opening still waiting as overtaken (by this opening, creation or deletion); the new
// count, this opening's place.
uint64_t supersede_openings(AppState& state) {
    return state.latest_opening.with([](uint64_t& latest) { return ++latest; });
}

// Replaces the open record when it is the project `updated` describes; true when it was.
bool replace_if_current(AppState& state, const SessionInfo& updated) {
    return state.current_session.with([&](std::optional<SessionInfo>& current) {
        if (!current || current->id != updated.id) return false;
        current = clone_session_info(updated);
        return true;
    });
}

// Stops a running indexing of that project; its entry stays (the job ends by itself).
void cancel_project_indexing(AppState& state, const std::string& session_id) {
    state.indexing.with([&](std::optional<IndexJob>& job) {
        if (job && job->session_id == session_id && job->cancel) job->cancel->store(true);
    });
}

// Finishes what a storage move cut short left of the project on this computer. Skipped while
// another move of the project runs: that one settles it. Gives the page's notice when it could not
// be finished (the next opening tries again).
std::optional<std::string> finish_left_behind(AppState& state, const HistoryAccess& access, const ProjectRef& project) {
    const auto claim = state.project_moves.try_claim(project.id);
    if (!claim) return std::nullopt;
    Status finished = finish_pending_move(access, project);
    if (finished) return std::nullopt;
    write_diagnostic_line("projet " + project.id + " : déplacement des conversations pas encore terminé : " +
                          finished.error());
    return format_text(MOVE_NOT_FINISHED_NOTICE, {finished.error()});
}

// Removes what history.db holds of a project the platform no longer has.
void forget_local_history(AppState& state, const std::string& session_id) {
    (void)delete_local_session_history(*state.history_db, session_id);
    (void)clear_pending_move(*state.history_db, session_id);
}

// What the worker below takes at once: the projects deleted so far, and one project to settle.
struct SettleWork {
    std::set<std::string> deleted;
    std::optional<DeferredFinish> finish;
};

// One worker waits for start-up's check of history.db, then removes the rows of every project
// deleted before it and settles every project opened before it, telling the page each time (the
// project's list may have grown).
void settle_after_verdict(CommandEnv& env) {
    AppState& state = env.state;
    EventSink& events = env.events;
    env.runtime.spawn_blocking([&state, &events] {
        state.history_db->mutex.wait_for_verdict();
        while (true) {
            auto work = state.deferred_finishes.with([](DeferredFinishes& deferred) -> std::optional<SettleWork> {
                if (deferred.waiting.empty() && deferred.deleted.empty()) {
                    deferred.waiter_running = false;
                    return std::nullopt;
                }
                SettleWork taken{std::exchange(deferred.deleted, {}), std::nullopt};
                if (auto first = deferred.waiting.begin(); first != deferred.waiting.end()) {
                    taken.finish = std::move(first->second);
                    deferred.waiting.erase(first);
                }
                return taken;
            });
            if (!work) return;
            for (const auto& session_id : work->deleted) forget_local_history(state, session_id);
            if (!work->finish || work->finish->sign_in_generation != state.sign_in_generation.load()) continue;
            const DeferredFinish& next = *work->finish;
            Json settled{{"session_id", next.project.id}};
            if (auto notice = finish_left_behind(state, next.access, next.project)) settled["notice"] = *notice;
            events.emit(HISTORY_SETTLED_EVENT, settled);
        }
    });
}

// Before start-up's check of history.db has spoken, a project kept elsewhere opens from where its
// mode keeps it; what a move left of it on this computer is settled once the check has, without
// holding this opening or any command behind it.
void settle_once_history_is_checked(CommandEnv& env, const HistoryAccess& access, const ProjectRef& project) {
    AppState& state = env.state;
    const bool start_waiter = state.deferred_finishes.with([&](DeferredFinishes& deferred) {
        deferred.waiting.insert_or_assign(project.id,
                                          DeferredFinish{access, project, state.sign_in_generation.load()});
        return !std::exchange(deferred.waiter_running, true);
    });
    if (start_waiter) settle_after_verdict(env);
}

// Before start-up's check of history.db has spoken, a deleted project's rows are removed once it
// has, so that the deletion holds no command behind it. A settling of it still waiting is dropped.
void forget_once_history_is_checked(CommandEnv& env, const std::string& session_id) {
    const bool start_waiter = env.state.deferred_finishes.with([&](DeferredFinishes& deferred) {
        deferred.waiting.erase(session_id);
        deferred.deleted.insert(session_id);
        return !std::exchange(deferred.waiter_running, true);
    });
    if (start_waiter) settle_after_verdict(env);
}

// An opening that waited elsewhere: its place among the openings and the sign-in it began under.
struct OpeningTicket {
    uint64_t opening = 0;
    SignIn sign_in;
};

// Whether a later opening, a creation, a deletion or a sign-out came after the opening of `ticket`.
// A sign-out overtakes it like another opening: its answer must not send the page of a later
// sign-in back to the sign-in screen.
Status not_overtaken(const AppState& state, uint64_t latest, const OpeningTicket& ticket) {
    if (latest != ticket.opening || !still_signed_in(state, ticket.sign_in)) return fail(OPENING_SUPERSEDED);
    return {};
}

// Whether an opening that waited may still open its project: not overtaken, and no turn started
// meanwhile.
Status still_wanted(const AppState& state, uint64_t latest, const OpeningTicket& ticket) {
    TRY(not_overtaken(state, latest, ticket));
    return require_idle(state);
}

// How often an opening waiting for start-up's check of history.db looks whether it was overtaken,
// so that clicks on one project after another free their workers at once.
constexpr std::chrono::milliseconds OVERTAKEN_POLL{50};

// Waits for start-up's check of history.db on behalf of the opening of `ticket`; fails as soon as
// the opening is overtaken.
Status wait_for_history_check(AppState& state, HistoryDb& history, const OpeningTicket& ticket) {
    while (!history.mutex.wait_for_verdict_for(OVERTAKEN_POLL))
        TRY(state.latest_opening.with([&](uint64_t& latest) { return not_overtaken(state, latest, ticket); }));
    return {};
}

// Reads the project's conversation list and the chosen conversation, then makes the project the
// current one; the opening's reply. With a ticket the project is made current only if it is still
// wanted (checked again once made current, against a sign-out that came in between).
Result<Json> read_and_open(AppState& state, const HistoryAccess& access, SessionInfo opened,
                           const std::optional<std::string>& wanted_conversation, std::optional<std::string> notice,
                           const std::optional<OpeningTicket>& ticket) {
    const ProjectRef project = copy_project_ref(opened);
    auto entries = TRY(collect_conversations(access, project));
    auto conversations = TRY(read_conversation_infos(entries));
    std::optional<std::string> chosen;
    if (wanted_conversation) chosen = find_conversation(conversations, *wanted_conversation);
    if (!chosen && !conversations.empty()) chosen = conversations.front().id;

    Json messages = Json::array();
    if (chosen) messages = TRY(chat_messages_reply(TRY(load_conversation(access, project, *chosen))));

    auto folder = folder_path(opened.working_dir);
    if (!ticket) {
        open_as_current(state, std::move(folder), std::move(opened), chosen);
    } else {
        TRY(state.latest_opening.with([&](uint64_t& latest) -> Status {
            TRY(still_wanted(state, latest, *ticket));
            open_as_current(state, std::move(folder), std::move(opened), chosen);
            return {};
        }));
        if (!still_signed_in(state, ticket->sign_in)) {
            (void)state.current_session.take();
            close_current_project(state);
            return fail(OPENING_SUPERSEDED);
        }
    }

    Json reply = Json::object();
    reply["conversations"] = conversation_infos_json(conversations);
    reply["conversation_id"] = chosen ? Json(*chosen) : Json(nullptr);
    reply["messages"] = std::move(messages);
    if (notice) reply["notice"] = std::move(*notice);
    return reply;
}

std::string session_path(const std::string& id) { return "/sessions/" + path_segment(id); }

Json session_json(const SessionInfo& info) { return serialize_session_info(info); }

}  // namespace

std::optional<SessionInfo> find_session(const std::vector<SessionInfo>& sessions, std::string_view id) {
    for (const auto& session : sessions)
        if (session.id == id) return session;
    return std::nullopt;
}

std::optional<std::string> find_conversation(const std::vector<ConversationInfo>& conversations,
                                             std::string_view id) {
    for (const auto& conversation : conversations)
        if (conversation.id == id) return std::string(id);
    return std::nullopt;
}

ProjectKeyMaterial make_session_key(const Vault& vault) { return new_project_key(vault, random_hex(16)); }

SessionInfo open_project_record(const Vault& vault, SessionInfo info, bool announce) {
    if (info.wrapped_key && !info.working_dir.empty() && !is_sealed_value(info.working_dir)) {
        if (announce)
            write_diagnostic_line("projet " + info.id +
                                  " : dossier reçu en clair pour un projet chiffré, ignoré (le projet s'ouvre sans "
                                  "dossier)");
        info.working_dir.clear();
    }
    return open_session_info(vault, std::move(info));
}

Result<std::optional<std::string>> new_project_folder(std::string_view kind,
                                                      const std::optional<std::string>& working_dir) {
    if (!working_dir || working_dir->empty()) {
        if (kind == DISCUSSION_KIND) return std::optional<std::string>();
        return fail(FOLDER_REQUIRED);
    }
    // The file services confine themselves to this folder as written: a relative one would depend
    // on the program's current folder.
    if (!std::filesystem::path(*working_dir).is_absolute()) return fail(FOLDER_NOT_ABSOLUTE);
    return std::optional<std::string>(*working_dir);
}

Result<SessionInfo> create_work_session_blocking(const PlatformClient& platform, const std::string& token,
                                                 const SortedJson& body) {
    auto answer = TRY(send_platform(platform, {"POST", "/sessions", token, body}));
    return read_session_info(answer);
}

Status read_done_answer(const HttpResponse& answer) {
    if (is_success(answer.status) && is_blank_unicode(answer.body)) return {};
    TRY(read_platform_json(answer));
    return {};
}

std::string suggested_project_name(std::string_view path) {
    // The last component, as a path library names it: trailing separators and "." do not count.
    while (true) {
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        if (path.size() >= 2 && path.ends_with("/.")) {
            path.remove_suffix(2);
            continue;
        }
        break;
    }
    size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == ".." || !is_valid_utf8(last)) return DEFAULT_PROJECT_NAME;
    return std::string(last);
}

namespace commands {

Result<Json> list_work_sessions(CommandCall& call) {
    auto sessions = TRY(fetch_work_sessions(call.platform(), call.token()));
    Json reply = Json::array();
    for (auto& session : sessions)
        reply.push_back(session_json(open_project_record(*call.vault(), std::move(session), false)));
    return reply;
}

Result<Json> switch_work_session(CommandCall& call) {
    AppState& state = call.state();
    const std::string& session_id = call.args.str("sessionId");
    const auto wanted_conversation = call.args.opt_str("conversationId");
    const HistoryAccess access = call.history();
    const uint64_t opening = supersede_openings(state);

    auto sessions = TRY(fetch_work_sessions(*access.platform, access.token));
    auto found = find_session(sessions, session_id);
    if (!found) return fail(PROJECT_NOT_FOUND);
    SessionInfo opened = open_project_record(*access.vault, std::move(*found), true);
    const ProjectRef project = copy_project_ref(opened);

    // A storage move cut short (the program stopped, the platform's answer lost) is finished
    // before the list is read. When it cannot be now, the project opens as it stands, the page
    // says so, and the next opening tries again. Before start-up's check of history.db has spoken,
    // a project kept elsewhere opens at once and is settled after the check; one kept in history.db
    // waits for the check on a worker, so that no command queued behind this one waits with it.
    const bool history_checked = !access.history_db || access.history_db->mutex.verdict_given();
    if (history_checked) {
        auto notice = finish_left_behind(state, access, project);
        return read_and_open(state, access, std::move(opened), wanted_conversation, std::move(notice), std::nullopt);
    }
    if (project.storage.mode != StorageMode::Local) {
        settle_once_history_is_checked(call.env, access, project);
        return read_and_open(state, access, std::move(opened), wanted_conversation, std::nullopt, std::nullopt);
    }
    const OpeningTicket ticket{opening, current_sign_in(state)};
    call.finish_on_worker = [&state, access, opened, wanted_conversation, ticket]() -> Result<Json> {
        TRY(wait_for_history_check(state, *access.history_db, ticket));
        // Overtaken while it waited: nothing of the project is read or settled for it.
        TRY(state.latest_opening.with([&](uint64_t& latest) { return still_wanted(state, latest, ticket); }));
        auto notice = finish_left_behind(state, access, copy_project_ref(opened));
        return read_and_open(state, access, opened, wanted_conversation, std::move(notice), ticket);
    };
    return Json(nullptr);
}

Result<Json> create_work_session(CommandCall& call) {
    AppState& state = call.state();
    const std::string& kind = call.args.str("kind");
    const std::string& name = call.args.str("name");
    const std::string& model = call.args.str("model");
    const auto storage = call.args.opt_str("storage");
    const auto folder = TRY(new_project_folder(kind, call.args.opt_str("workingDir")));
    TRY(call.check(Guard::Platform));
    const std::string& token = call.token();
    const std::shared_ptr<Vault>& vault = call.vault();

    const ProjectKeyMaterial key = make_session_key(*vault);
    // The new key is in the vault's cache: sealing needs no wrapped key.
    SortedJson body = SortedJson::object();
    body["id"] = key.id;
    body["name"] = TRY(seal_project_text(*vault, key.id, std::nullopt, name));
    body["working_dir"] = folder ? TRY(seal_project_text(*vault, key.id, std::nullopt, *folder)) : std::string();
    body["kind"] = kind;
    body["model"] = model;
    body["wrapped_key"] = key.wrapped_key;
    body["key_check"] = key.key_check;
    if (storage && !storage->empty()) body["storage"] = *storage;

    // The command already runs on a blocking worker: the request waits here.
    SessionInfo created = TRY(create_work_session_blocking(call.platform(), token, body));
    SessionInfo opened = open_project_record(*vault, std::move(created), true);

    supersede_openings(state);
    open_as_current(state, folder ? std::optional<std::filesystem::path>(*folder) : std::nullopt, opened,
                    std::nullopt);
    return session_json(opened);
}

Result<Json> rename_work_session(CommandCall& call) {
    AppState& state = call.state();
    const std::string& session_id = call.args.str("sessionId");
    const std::string& token = call.token();
    const std::shared_ptr<Vault>& vault = call.vault();
    const PlatformClient& platform = call.platform();

    auto sessions = TRY(fetch_work_sessions(platform, token));
    auto found = find_session(sessions, session_id);
    if (!found) return fail(PROJECT_NOT_FOUND);
    const std::string sealed_name =
        TRY(seal_project_text(*vault, session_id, found->wrapped_key, trim_unicode(call.args.str("name"))));

    SortedJson body{{"name", sealed_name}};
    auto answer = TRY(send_platform(platform, {"PATCH", session_path(session_id), token, body}));
    SessionInfo renamed;
    if (is_success(answer.status) && is_blank_unicode(answer.body)) {
        // Accepted without a record: the project as listed, with its new name.
        renamed = std::move(*found);
        renamed.name = sealed_name;
    } else {
        renamed = TRY(read_session_info(answer));
    }
    SessionInfo opened = open_project_record(*vault, std::move(renamed), true);
    replace_if_current(state, opened);
    return session_json(opened);
}

Result<Json> delete_work_session(CommandCall& call) {
    AppState& state = call.state();
    const std::string& session_id = call.args.str("sessionId");
    // Stopped before the sign-in checks, whatever happens next.
    cancel_project_indexing(state, session_id);
    for (Guard guard : {Guard::Token, Guard::Platform}) TRY(call.check(guard));

    auto answer = TRY(send_platform(call.platform(), {"DELETE", session_path(session_id), call.token(), std::nullopt}));
    TRY(read_done_answer(answer));
    supersede_openings(state);

    if (state.history_db->mutex.verdict_given())
        forget_local_history(state, session_id);
    else
        forget_once_history_is_checked(call.env, session_id);
    forget_memory_conversations(state.memory_conversations, session_id);

    const bool was_open = state.current_session.with([&](std::optional<SessionInfo>& current) {
        if (!current || current->id != session_id) return false;
        current.reset();
        return true;
    });
    if (was_open) close_current_project(state);
    return Json(nullptr);
}

Result<Json> set_session_model(CommandCall& call) {
    AppState& state = call.state();
    const std::string& session_id = call.args.str("sessionId");
    const std::string& token = call.token();
    const PlatformClient& platform = call.platform();

    SortedJson body{{"model", call.args.str("model")}};
    auto answer = TRY(send_platform(platform, {"PATCH", session_path(session_id) + "/model", token, body}));
    SessionInfo updated;
    if (is_success(answer.status) && is_blank_unicode(answer.body)) {
        // Accepted without a record: the platform's record as it now lists it.
        auto sessions = TRY(fetch_all_sessions(platform, token));
        auto found = find_session(sessions, session_id);
        if (!found) return fail(PROJECT_NOT_FOUND);
        updated = std::move(*found);
    } else {
        updated = TRY(read_session_info(answer));
    }
    SessionInfo opened = open_project_record(*call.vault(), std::move(updated), true);
    if (replace_if_current(state, opened)) drop_agent_context(state);
    return session_json(opened);
}

Result<Json> pick_project_folder(CommandCall&) {
    auto picked = os::dialogs().pick_folder("");
    if (!picked) return Json(nullptr);
    Json reply = Json::object();
    reply["path"] = to_valid_utf8(*picked);
    reply["suggested_name"] = suggested_project_name(*picked);
    return reply;
}

}  // namespace commands

}  // namespace orvel
