// The chat's send button: one user message, one agent turn, and the stored conversation back.
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent_context.hpp"
#include "agent/agent_loop.hpp"
#include "agent/agent_prompt.hpp"
#include "agent/model_call.hpp"
#include "shell/existing_data_encryption.hpp"
#include "shell/app_state.hpp"
#include "shell/commands.hpp"
#include "history/history.hpp"
#include "base/text.hpp"

namespace orvel::commands {

namespace {

constexpr size_t MAX_IMAGES = 4;
constexpr std::string_view IMAGE_PREFIX = "data:image/";
constexpr const char* TOO_MANY_IMAGES_TEXT = "4 images au plus par message.";
constexpr const char* INVALID_IMAGE_TEXT = "Image jointe invalide.";
constexpr const char* CONVERSATION_WITHOUT_ID_TEXT = "conversation sans identifiant";
constexpr const char* WORKER_FAILED_PREFIX = "traitement interrompu : ";

// One lock per conversation, held while a turn reads and writes it: a turn started right after
// a cancelled one waits until the cancelled one has stored its last message, so the stored
// history keeps the order in which things happened.
std::shared_ptr<std::mutex> conversation_lock(const std::string& project_id, const std::string& conversation_id) {
    // The map holds weak handles: a mutex lives as long as some turn keeps the shared handle it
    // was given.
    static Guarded<std::map<std::string, std::weak_ptr<std::mutex>>> locks;
    return locks.with([&](std::map<std::string, std::weak_ptr<std::mutex>>& map) {
        // Entries whose turns have ended are swept on each call, so the map does not grow with
        // every conversation ever used.
        std::erase_if(map, [](const auto& entry) { return entry.second.expired(); });
        // The separator keeps pairs apart that would otherwise join to the same text, such as "a"
        // with "bc" and "ab" with "c".
        std::string key = project_id + '\n' + conversation_id;
        // For a new key, map[key] inserts an empty weak handle whose lock() gives null; the code
        // below then fills that same entry.
        if (auto existing = map[key].lock()) return existing;
        auto made = std::make_shared<std::mutex>();
        map[key] = made;
        return made;
    });
}

Status check_images(const std::vector<std::string>& images) {
    // Four images pass, five are refused. An empty list passes both checks.
    if (images.size() > MAX_IMAGES) return fail(TOO_MANY_IMAGES_TEXT);
    for (const auto& image : images)
        if (!image.starts_with(IMAGE_PREFIX)) return fail(INVALID_IMAGE_TEXT);
    return {};
}

// An empty string counts as absent, like a null.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

// A step whose platform request the user's stop gave up ends the turn as stopped.
template <class T>
Result<T> unless_stopped(Result<T> outcome, const TurnCancel& turn) {
    // Only a failure is reworded. A step that succeeded despite the stop keeps its result, and the
    // turn goes on to its next step.
    if (!outcome && turn.cancelled.load()) return fail(TURN_CANCELLED_TEXT);
    return outcome;
}

// The form kept in the history: the text as typed, with images and workflow details under keys of
// their own. Title and note are kept only along with a workflow id, and a note of nothing but
// blanks is left out.
SortedJson stored_user_message(const SendMessageArgs& args) {
    SortedJson message{{"role", "user"}, {"content", args.content}};
    if (!args.images.empty()) message["images"] = args.images;
    if (present(args.workflow_id)) {
        message["workflow_id"] = *args.workflow_id;
        if (present(args.workflow_title)) message["workflow_title"] = *args.workflow_title;
        if (args.workflow_note && !is_blank_unicode(*args.workflow_note)) message["workflow_note"] = *args.workflow_note;
    }
    return message;
}

bool has_user_message(const std::vector<SortedJson>& messages) {
    for (const auto& message : messages) {
        // Entries that are not objects are skipped, since a role cannot be looked up in them.
        if (!message.is_object()) continue;
        auto role = message.find("role");
        if (role != message.end() && *role == "user") return true;
    }
    return false;
}

// The current conversation, created when there is none; the new one becomes current.
Result<std::string> current_or_new_conversation(AppState& state, const HistoryAccess& access,
                                                const ProjectRef& project) {
    if (auto current = state.current_conversation.get()) return *current;
    SortedJson made = TRY(create_conversation(access, project));
    // find is called only on an object; for another kind of value `id` is end(), and the next line
    // refuses it before `id` is read.
    auto id = made.is_object() ? made.find("id") : made.end();
    if (!made.is_object() || id == made.end() || !id->is_string()) return fail(CONVERSATION_WITHOUT_ID_TEXT);
    std::string conversation_id = id->get<std::string>();
    state.current_conversation.set(conversation_id);
    return conversation_id;
}

// A context taken out for one turn, with the generation of the cache it came from.
struct TakenContext {
    std::shared_ptr<AgentContext> context;
    uint64_t generation = 0;
};

// The cached context of the project, taken out of the state, or a new one. The slot stays locked
// while a new context is built, and is left empty either way.
Result<TakenContext> take_agent_context(AppState& state, const SessionInfo& project) {
    // Generation and context are read under one lock, so they belong together. A drop that arrives
    // while a context is being built waits for the lock, then raises the generation, which keeps
    // the context taken here from coming back.
    return state.agent_context.with([&](std::shared_ptr<AgentContext>& slot) -> Result<TakenContext> {
        const uint64_t generation = state.agent_context_generation.load();
        if (!slot) {
            auto built = build_tool_catalogue(project.working_dir, project.kind, state.config_dir, project.id,
                                              project.model, document_search_check(state.indexing));
            if (!built) return std::move(built).take_error();
            slot = std::make_shared<AgentContext>(std::move(*built));
        }
        // The slot is emptied, so a turn starting before this one gives its context back builds
        // its own. A turn that fails on the way does not return its context either, and the next
        // one starts from a new one.
        return TakenContext{std::exchange(slot, nullptr), generation};
    });
}

// Puts the context back when its project is still the open one and nothing dropped the cache
// meanwhile (a model chosen during the turn must not be overwritten by the old one).
void return_agent_context(AppState& state, TakenContext taken, const std::string& project_id) {
    // The session's lock is released before the slot's lock is taken, so the two are not held
    // together here.
    bool still_open = state.current_session.with(
        [&](const std::optional<SessionInfo>& open) { return open && open->id == project_id; });
    if (!still_open) return;
    state.agent_context.with([&](std::shared_ptr<AgentContext>& slot) {
        // Taken at generation 3 and dropped once meanwhile, the cache is at 4: the context is not
        // stored and goes away with `taken`.
        if (state.agent_context_generation.load() == taken.generation) slot = std::move(taken.context);
    });
}

// The list sent to the model: system prompt, workflow message, kept history, the new message.
struct TurnMessages {
    std::vector<SortedJson> messages;
    std::optional<WorkflowPlan> workflow;
};

// Builds what the model reads from what is stored, without changing the stored form. With a
// workflow and two kept history messages the result is five entries: system, workflow, the two old
// ones, the new user message.
TurnMessages model_messages(const SessionInfo& project, const SendMessageArgs& args,
                            const std::vector<SortedJson>& loaded, const SortedJson& stored_user) {
    SortedJson system{{"role", "system"}, {"content", build_system_prompt(project.kind)}};
    // The new message is added before the plan is restored, so a workflow chosen with this very
    // message is taken into account.
    std::vector<SortedJson> with_new = loaded;
    with_new.push_back(stored_user);
    std::optional<WorkflowPlan> workflow = restore_workflow_state(with_new);
    // A finished workflow is treated as none: no workflow message is sent and no text is elided.
    if (workflow && workflow->finished) workflow.reset();

    // Rebuilt from the arguments and not copied from `stored_user`, so the workflow keys of the
    // stored form stay out of the model's message.
    SortedJson user{{"role", "user"}, {"content", args.content}};
    std::optional<SortedJson> workflow_message;
    if (workflow) {
        workflow_message = build_workflow_message(*workflow);
        user = elide_workflow_text(user, workflow->workflow_text);
    }
    user = build_user_content(user, args.images);

    // The messages that must be sent whatever happens are completed first, images included,
    // because trim_history is given them together with the history it trims.
    std::vector<SortedJson> fixed{system};
    if (workflow_message) fixed.push_back(*workflow_message);
    fixed.push_back(user);
    std::vector<SortedJson> history = trim_history(fixed, history_to_model_messages(loaded));

    TurnMessages turn{{system}, workflow};
    if (workflow_message) turn.messages.push_back(*workflow_message);
    // The same workflow text is elided from the old messages as from the new one; without a
    // workflow they are moved as they are.
    for (auto& message : history)
        turn.messages.push_back(workflow ? elide_workflow_text(message, workflow->workflow_text) : std::move(message));
    turn.messages.push_back(std::move(user));
    return turn;
}

SendMessageArgs read_send_args(const Args& args) {
    SendMessageArgs read;
    read.content = args.str("content");
    read.workflow_id = args.opt_str("workflowId");
    read.workflow_title = args.opt_str("workflowTitle");
    read.workflow_note = args.opt_str("workflowNote");
    read.images = args.opt_strings("images").value_or(std::vector<std::string>{});
    return read;
}

}  // namespace

// Runs one turn from checks to reply. Each TRY leaves early with the error; send_message frees the
// running slot afterwards in every case.
Result<Json> send_message_task(CommandCall& call, const SendMessageArgs& args, std::shared_ptr<TurnCancel> turn) {
    AppState& state = call.state();
    TRY(check_images(args.images));
    // The order decides which refusal the page sees first. These guards also fill in what
    // call.project() and call.history() read below, so they must come before both.
    for (Guard guard : {Guard::Project, Guard::Token, Guard::Platform, Guard::Vault}) TRY(call.check(guard));
    const SessionInfo& project = call.project();

    HistoryAccess access = call.history();
    // Points into `turn`, which this function holds by its own handle, so the flag stays valid for
    // as long as `access` is used here.
    access.abort = &turn->cancelled;
    ProjectRef ref = copy_project_ref(project);
    std::string conversation_id = TRY(unless_stopped(current_or_new_conversation(state, access, ref), *turn));
    TakenContext taken = TRY(take_agent_context(state, project));
    AgentContext& context = *taken.context;
    context.conversation_id = conversation_id;

    {
        // The handle is declared before the guard so that it is destroyed after it: the mutex is
        // unlocked while it still exists.
        auto conversation = conversation_lock(project.id, conversation_id);
        std::lock_guard storing(*conversation);
        // Loaded only once the lock is held, so it includes what a cancelled turn stored last.
        std::vector<SortedJson> loaded = TRY(unless_stopped(load_conversation(access, ref, conversation_id), *turn));
        // Worked out before the new message is stored; only a conversation without a user message
        // gets a title.
        bool first_message = !has_user_message(loaded);
        SortedJson stored_user = stored_user_message(args);
        TurnMessages messages = model_messages(project, args, loaded, stored_user);
        context.workflow = messages.workflow;

        std::optional<std::string> title;
        if (first_message) title = derive_auto_title(stored_user, args.content, args.images);
        // Stored before the model is called, so the question stays in the history even if the turn
        // then fails.
        TRY(store_message(access, ref, conversation_id, stored_user, title));

        TurnApp app;
        app.events = &call.env.events;
        // Read from the state at each call, so a change of the setting during the turn takes
        // effect in it.
        app.auto_approve_writes = [&state] { return state.auto_approve_writes.get(); };
        // Holds pointers to this function's locals and must not be used after it returns.
        ConversationStorage storage{&access, &ref, conversation_id};
        TRY(start_agent_turn(context, std::move(messages.messages), access.token, turn->cancelled, app, storage));
    }

    return_agent_context(state, std::move(taken), project.id);
    std::vector<SortedJson> stored = TRY(unless_stopped(load_conversation(access, ref, conversation_id), *turn));
    return chat_messages_reply(stored);
}

Result<Json> send_message(CommandCall& call) {
    AppState& state = call.state();
    auto turn = std::make_shared<TurnCancel>();
    std::optional<std::string> refused;
    // Check and claim are one step under the lock, so two messages sent together cannot both
    // start. A cancelled turn does not block: its entry is replaced, and the new turn waits on the
    // conversation's lock if both use the same conversation.
    state.running_turn.with([&](std::shared_ptr<TurnCancel>& running) {
        if (running && !running->cancelled.load()) refused = BUSY_TEXT;
        else if (state.encryption_running.get()) refused = TURN_DURING_ENCRYPTION;
        else running = turn;
    });
    if (refused) return fail(std::move(*refused));

    // This value stands when something other than a std::exception is thrown, as the last handler
    // leaves it unchanged.
    Result<Json> outcome = fail(std::string(WORKER_FAILED_PREFIX) + "erreur inconnue");
    try {
        outcome = send_message_task(call, read_send_args(call.args), turn);
    } catch (const std::exception& failure) {
        outcome = fail(std::string(WORKER_FAILED_PREFIX) + failure.what());
    } catch (...) {
    }

    state.running_turn.with([&](std::shared_ptr<TurnCancel>& running) {
        // After a cancel, a newer turn may already occupy the slot. Clearing it unconditionally
        // would make that turn look idle and put it out of reach of cancel_message.
        if (running == turn) running.reset();
    });
    return outcome;
}

}  // namespace orvel::commands
