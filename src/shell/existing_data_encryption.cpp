/*
 * Seals with the vault what the platform still holds in plain form, one item at a time, and sends
 * each back. migrate_existing claims the run, hands the work to encrypt_existing_data and releases
 * the claim whatever the outcome. Projects go first, each fetched with its conversations and sent
 * as one request body; workflows follow, patched one by one. Errors travel up through TRY, so a
 * step runs only if those before it succeeded. The running_turn and encryption_running cells of
 * AppState are what keep a run apart from chat turns and from other runs.
 */
#include "shell/existing_data_encryption.hpp"

#include <chrono>
#include <exception>
#include <vector>

#include "history/history_list.hpp"
#include "history/message_forms.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "vault/sealed.hpp"
#include "vault/workflows.hpp"

namespace orvel {

namespace {

constexpr std::chrono::seconds ENCRYPT_TIME_LIMIT{300};
constexpr const char* UNTITLED_CONVERSATION = "Nouvelle conversation";

std::string project_label(const std::string& name) { return "Chiffrement du projet « " + name + " »"; }

// A missing key and a value that is not a string both give the fallback; an empty string is a
// value and is kept, so a conversation titled "" is not renamed.
std::string text_or(const SortedJson& object, const char* key, const char* fallback) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
}

// One stored message sealed whole, apart from what the platform keeps beside it.
SortedJson seal_migrated_message(const SecretKey& key, std::string_view session_id, const SortedJson& message) {
    // The id stays outside the sealed text. It is null when the message is not an object or
    // carries no id, and the message is still sealed, so the list keeps its length and order.
    SortedJson id = nullptr;
    if (message.is_object())
        if (auto found = message.find("id"); found != message.end()) id = *found;
    std::string text = dump_json(strip_message_meta(message));
    return SortedJson{{"id", std::move(id)}, {"enc", seal_with_project_key(key, session_id, text)}};
}

Result<SortedJson> sealed_conversations(const PlatformClient& platform, const std::string& token,
                                        const SecretKey& key, const std::string& session_id) {
    // One fetch lists the conversations and one more per conversation gets its messages: three
    // conversations take four fetches. If any of them fails the whole list is abandoned, so a
    // project is never sent with part of its conversations.
    auto listed = TRY(fetch_server_conversations(platform, token, session_id));
    SortedJson entries = SortedJson::array();
    for (const SortedJson& conversation : listed) {
        const std::string id = text_or(conversation, "id", "");
        auto messages = TRY(fetch_server_messages(platform, token, session_id, id));
        SortedJson sealed = SortedJson::array();
        for (const SortedJson& message : messages) sealed.push_back(seal_migrated_message(key, session_id, message));
        const std::string title = text_or(conversation, "title", UNTITLED_CONVERSATION);
        entries.push_back(SortedJson{
            {"id", id}, {"title", seal_with_project_key(key, session_id, title)}, {"messages", std::move(sealed)}});
    }
    return entries;
}

// Seals one plain project under a key of its own and hands it to the platform; the key is
// cached only once the platform holds what it opens.
Status encrypt_project(const PlatformClient& platform, const std::string& token, const Vault& vault,
                       const SessionInfo& project) {
    // Drawn afresh at each call, so a retry after a failure does not reuse the key of the failed
    // attempt.
    const SecretKey key = SecretKey::random();
    const ProjectKeyMaterial material = wrap_project_key(vault, project.id, key);
    SortedJson body;
    body["conversations"] = TRY(sealed_conversations(platform, token, key, project.id));
    body["name"] = seal_with_project_key(key, project.id, project.name);
    // An empty folder is sent as an empty string, not sealed, so that "no folder" can be told
    // without the key.
    body["working_dir"] = project.working_dir.empty() ? std::string()
                                                      : seal_with_project_key(key, project.id, project.working_dir);
    body["wrapped_key"] = material.wrapped_key;
    body["key_check"] = material.key_check;
    std::optional<std::string> files_key_text;
    // This kind of project gets a second key, made under the project key. Its wrapped form and
    // check value go in the body, while its text is kept apart for encrypt_session to send as a
    // header.
    if (project.kind == "uploaded_files") {
        FilesKeyMaterial files = new_files_key_under(key, project.id);
        body["files_wrapped_key"] = files.files_wrapped_key;
        body["files_key_check"] = files.files_key_check;
        files_key_text = std::move(files.files_key_text);
    }
    // The returned record is not used; what counts is that a failure leaves here, before the key
    // is cached.
    TRY(encrypt_session(platform, token, project.id, body, files_key_text));
    vault.cache_project_key(project.id, key);
    return {};
}

// One plain field is enough: a workflow with a sealed title and plain content is taken up, and its
// title then passes through sealed_workflow_field unchanged.
bool has_plain_field(const WorkflowInfo& workflow) {
    return !is_sealed_value(workflow.title) || !is_sealed_value(workflow.content);
}

// A field already sealed is sent back as it is: sealing it again would hide the real text
// behind a second layer that nothing opens.
std::string sealed_workflow_field(const Vault& vault, const std::string& stored) {
    // Workflows are sealed under the vault's master key, as they have no project whose key could
    // serve.
    return is_sealed_value(stored) ? stored : seal_value(vault.master_key, stored, label::WORKFLOW);
}

}  // namespace

Json migrate_progress_json(uint64_t done, uint64_t total, const std::string& label) {
    Json payload = Json::object();
    payload["done"] = done;
    payload["total"] = total;
    payload["label"] = label;
    return payload;
}

Result<SessionInfo> encrypt_session(const PlatformClient& platform, std::string_view token, std::string_view session_id,
                                    const SortedJson& body, const std::optional<std::string>& files_key_text) {
    PlatformRoute route{"POST", "/sessions/" + path_segment(session_id) + "/encrypt", std::string(token), body};
    if (files_key_text) route.headers.emplace_back("x-files-key", *files_key_text);
    // The route counts in milliseconds, so the 300 s become 300000.
    route.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(ENCRYPT_TIME_LIMIT);
    auto answer = TRY(send_platform(platform, route, ENCRYPTION_SUBJECT));
    return read_session_info(answer);
}

Status complete_encryption(const PlatformClient& platform, std::string_view token) {
    auto answer =
        TRY(send_platform(platform, {"POST", "/account/encryption/complete", std::string(token), SortedJson::object()}));
    // The answer is used for this check alone; an error it reports fails the run even though the
    // request itself went through.
    TRY(check_response(answer));
    return {};
}

Status encrypt_existing_data(const PlatformClient& platform, const std::string& token, const Vault& vault,
                             const MigrateProgress& progress) {
    auto sessions = TRY(fetch_all_sessions(platform, token));
    std::vector<SessionInfo> projects;
    for (auto& session : sessions)
        if (parse_storage_mode(session.storage) == StorageMode::Plain) projects.push_back(std::move(session));
    auto workflows = TRY(fetch_workflows(platform, token));
    // Filtered before the count, so the total holds only real work and workflows sealed by an
    // earlier run are not patched again.
    std::erase_if(workflows, [](const WorkflowInfo& w) { return !has_plain_field(w); });

    // With two projects and three workflows the total is 5: progress reports 0 to 4 before the
    // items, then 5 of 5 for the cleanup. With nothing to seal it reports 0 of 0 and the
    // completion request is still sent.
    const uint64_t total = projects.size() + workflows.size();
    uint64_t done = 0;
    for (const SessionInfo& project : projects) {
        progress(done, total, project_label(project.name));
        TRY(encrypt_project(platform, token, vault, project));
        ++done;
    }
    for (const WorkflowInfo& workflow : workflows) {
        progress(done, total, MIGRATE_WORKFLOWS_LABEL);
        TRY(patch_workflow(platform, token, workflow.id, sealed_workflow_field(vault, workflow.title), workflow.kind,
                           sealed_workflow_field(vault, workflow.content)));
        ++done;
    }
    progress(total, total, MIGRATE_CLEANUP_LABEL);
    return complete_encryption(platform, token);
}

namespace commands {

namespace {

// Marks the run as under way unless a turn or another run is; the turn slot's lock is taken
// first, as send_message takes it, so a turn and a run never both start.
Status start_encryption_run(AppState& state) {
    return state.running_turn.with([&](std::shared_ptr<TurnCancel>& turn) -> Status {
        // A cancelled turn may still sit in the slot; it does not hold the run back.
        if (turn && !turn->cancelled.load()) return fail(ENCRYPTION_DURING_TURN);
        // The test and the set happen under one hold of the lock, so two calls cannot both find
        // the flag false.
        const bool started = state.encryption_running.with([](bool& running) {
            if (running) return false;
            running = true;
            return true;
        });
        if (!started) return fail(ENCRYPTION_ALREADY_RUNNING);
        return {};
    });
}

}  // namespace

Result<Json> migrate_existing(CommandCall& call) {
    AppState& state = call.state();
    // A refusal returns before the flag is touched: it then belongs to the other run, which must
    // clear it itself.
    TRY(start_encryption_run(state));
    EventSink& events = call.env.events;
    auto progress = [&events](uint64_t done, uint64_t total, const std::string& label) {
        try {
            events.emit(MIGRATE_EVENT, migrate_progress_json(done, total, label));
        } catch (...) {
            // the page not hearing of the progress does not stop the run
        }
    };
    // The result when something other than a std::exception is thrown: the last catch leaves it as
    // it is.
    Status outcome = fail(std::string(ENCRYPTION_TASK_PREFIX) + "échec inattendu");
    try {
        outcome = encrypt_existing_data(call.platform(), call.token(), *call.vault(), progress);
    } catch (const std::exception& e) {
        outcome = fail(ENCRYPTION_TASK_PREFIX + std::string(e.what()));
    } catch (...) {
    }
    // Must come before the TRY below, which returns on failure: a flag left true would refuse
    // every later run until the program restarts.
    state.encryption_running.set(false);
    TRY(std::move(outcome));
    return Json(nullptr);
}

}  // namespace commands

}  // namespace orvel
