#include "history/history_transfer.hpp"

#include <algorithm>
#include <set>

#include "base/crypto.hpp"
#include "history/history_internal.hpp"
#include "history/history_list.hpp"
#include "history/local_history.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"
#include "vault/sealed.hpp"

namespace orvel {

using namespace history_detail;

namespace {

std::set<std::string> string_ids(const std::vector<SortedJson>& conversations) {
    std::set<std::string> ids;
    for (const auto& conversation : conversations)
        if (auto id = string_at(conversation, "id")) ids.insert(std::move(*id));
    return ids;
}

// The ids of the project's conversations the store of `mode` holds.
Result<std::set<std::string>> held_ids(const HistoryAccess& access, const ProjectRef& project, StorageMode mode) {
    if (mode == StorageMode::Server) {
        const PlatformClient& platform = *TRY(platform_of(access));
        return string_ids(TRY(fetch_server_conversations(platform, access.token, project.id)));
    }
    std::set<std::string> ids;
    if (mode == StorageMode::MemoryOnly) {
        memory_of(access).with([&](const std::map<std::string, std::vector<MemoryConversation>>& store) {
            auto found = store.find(project.id);
            if (found == store.end()) return;
            for (const auto& conversation : found->second)
                if (auto id = string_at(conversation.record, "id")) ids.insert(std::move(*id));
        });
        return ids;
    }
    for (const auto& row : TRY(list_local_conversations(*TRY(database_of(access)), project.id))) ids.insert(row.id);
    return ids;
}

// One opened message as the comparison reads it: without storage metadata and with `content`
// null when it has none, as a store gives it back. A message stored without `content` (an answer
// that only calls tools) then matches its own copy, whichever side it comes from.
std::string comparable_form(const SortedJson& message) {
    SortedJson form = strip_message_meta(message);
    if (!form.contains("content")) form["content"] = nullptr;
    return dump_json(form);
}

// Each message of a transfer conversation in its comparable form (the sealed text, marked, when
// it does not open to an object): what the user reads, whatever nonce sealed it.
std::vector<std::string> opened_texts(const Vault& vault, const ProjectRef& project, const SortedJson& conversation) {
    std::vector<std::string> texts;
    const auto messages = conversation.find("messages");
    if (messages == conversation.end() || !messages->is_array()) return texts;
    for (const auto& message : *messages) {
        const std::string enc = string_at(message, "enc").value_or("");
        const std::string unreadable = "\x01" + enc;
        const std::string text = open_project_text(vault, project.id, project.wrapped_key, enc, unreadable);
        auto parsed = parse_json(text);
        const bool opened = text != unreadable && parsed && parsed->is_object();
        texts.push_back(opened ? comparable_form(SortedJson(*parsed)) : unreadable);
    }
    return texts;
}

// The same forms of a conversation the store already holds, from its opened messages.
Result<std::vector<std::string>> held_texts(ConversationStore& store, const ProjectRef& project, std::string_view id) {
    std::vector<std::string> texts;
    for (const auto& message : TRY(store.load(project, id))) texts.push_back(comparable_form(message));
    return texts;
}

bool starts_with(const std::vector<std::string>& whole, const std::vector<std::string>& head) {
    return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

// The id a copy kept beside a different conversation of the same id takes: always the same for
// the same id, so that finishing twice finds the copy it made the first time.
std::string side_copy_id(std::string_view id) {
    const std::string mark = "orvel-side-copy:" + std::string(id);
    const auto digest = sha256(ByteView(reinterpret_cast<const uint8_t*>(mark.data()), mark.size()));
    return to_hex(ByteView(digest.data(), 16));
}

}  // namespace

Result<std::vector<SortedJson>> export_session_conversations(const HistoryAccess& access, const ProjectRef& project) {
    return conversation_store(access, project.storage.mode)->export_all(project);
}

Status move_session_conversations(const HistoryAccess& access, const ProjectRef& project, ProjectStorage target) {
    const auto conversations = TRY(export_session_conversations(access, project));
    if (target.mode != StorageMode::Server && target.mode != StorageMode::Local) return {};
    return conversation_store(access, target.mode)->import_all(project, conversations);
}

Result<SessionInfo> patch_session_storage(const PlatformClient& platform, std::string_view token,
                                          std::string_view session_id, std::string_view storage, bool* answered) {
    SortedJson body{{"storage", std::string(storage)}};
    const std::string path = "/sessions/" + path_segment(session_id) + "/storage";
    auto answer = send_platform(platform, {"PATCH", path, std::string(token), std::move(body)}, GATEWAY_SUBJECT);
    if (answered) *answered = answer.ok();
    return read_session_info(TRY(std::move(answer)));
}

Result<SessionInfo> undo_local_import(Result<SessionInfo> result, ProjectStorage old_storage, HistoryDb& db,
                                      std::string_view session_id) {
    if (!result && old_storage.mode != StorageMode::Local) {
        // The project stays where it was, so its only rows in history.db are the copies just
        // written: they go, rather than linger here as a second copy nobody sees. (When only the
        // answer was lost and the platform did take "local", the same change asked again brings
        // the conversations back from the platform.)
        (void)delete_local_session_history(db, session_id);
    }
    return result;
}

Status merge_into_store(const HistoryAccess& access, const ProjectRef& project, StorageMode target,
                        const std::vector<SortedJson>& incoming) {
    const bool storable =
        target == StorageMode::Server || target == StorageMode::Local || target == StorageMode::MemoryOnly;
    if (incoming.empty() || !storable) return {};
    const Vault& vault = *TRY(vault_of(access));
    const ProjectRef in_target{project.id, target, project.wrapped_key};
    auto store = conversation_store(access, target);
    std::set<std::string> held = TRY(held_ids(access, in_target, target));
    std::vector<SortedJson> to_write;
    for (SortedJson conversation : incoming) {
        std::string id = string_at(conversation, "id").value_or("");
        if (!held.count(id)) {
            to_write.push_back(std::move(conversation));
            continue;
        }
        const auto coming = opened_texts(vault, project, conversation);
        const auto there = TRY(held_texts(*store, in_target, id));
        if (starts_with(there, coming)) continue;  // already all there
        if (starts_with(coming, there)) {
            // An earlier copy of the same conversation: replaced by the whole of it. history.db
            // replaces within its one transaction; the platform's copy goes first.
            if (target == StorageMode::Server) TRY(store->remove(in_target, id));
        } else {
            // Both places grew apart: both are kept, the incoming one beside the other.
            const std::string side_id = side_copy_id(id);
            if (held.count(side_id) && starts_with(TRY(held_texts(*store, in_target, side_id)), coming)) continue;
            conversation["id"] = side_id;
        }
        to_write.push_back(std::move(conversation));
    }
    return store->import_all(in_target, to_write);
}

Status finish_session_move(const HistoryAccess& access, const ProjectRef& project, const MoveFinishing& how) {
    const StorageMode target = project.storage.mode;
    if (target != StorageMode::Server && target != StorageMode::Local && target != StorageMode::MemoryOnly) return {};
    for (StorageMode source : {StorageMode::Local, StorageMode::MemoryOnly}) {
        if (source == target || (source == StorageMode::Local && !access.history_db)) continue;
        const ProjectRef left_behind{project.id, source, project.wrapped_key};
        const auto exported = TRY(export_session_conversations(access, left_behind));
        if (exported.empty()) continue;
        // A project in "none" keeps nothing on disk: what it left there is dropped when the user
        // asked for that mode, else kept in this run's memory, in sight until the program ends.
        if (target != StorageMode::MemoryOnly || !how.drop_unkept)
            TRY(merge_into_store(access, project, target, exported));
        TRY(conversation_store(access, source)->discard_all(left_behind));
    }
    if (target == StorageMode::Local && how.from_platform && access.history_db) {
        // What the platform still holds comes over where history.db lacks it, or holds less of it
        // (stored there while this computer did not know the change had been taken).
        const ProjectRef on_platform{project.id, StorageMode::Server, project.wrapped_key};
        TRY(merge_into_store(access, project, StorageMode::Local, TRY(export_session_conversations(access, on_platform))));
    }
    return {};
}

namespace {

bool memory_holds_messages(const HistoryAccess& access, const std::string& project_id) {
    if (!access.memory) return false;
    return access.memory->with([&](const std::map<std::string, std::vector<MemoryConversation>>& store) {
        auto found = store.find(project_id);
        if (found == store.end()) return false;
        return std::any_of(found->second.begin(), found->second.end(),
                           [](const MemoryConversation& c) { return !c.messages.empty(); });
    });
}

}  // namespace

Status finish_pending_move(const HistoryAccess& access, const ProjectRef& project) {
    const StorageMode mode = project.storage.mode;
    if (mode != StorageMode::Server && mode != StorageMode::Local && mode != StorageMode::MemoryOnly) return {};
    std::optional<std::string> recorded;
    bool left_here = false;
    if (access.history_db) {
        recorded = TRY(pending_move(*access.history_db, project.id));
        if (mode != StorageMode::Local) left_here = !TRY(list_local_conversations(*access.history_db, project.id)).empty();
    }
    if (mode != StorageMode::MemoryOnly && memory_holds_messages(access, project.id)) left_here = true;
    if (!recorded && !left_here) return {};

    // Only what the user asked for is carried out: conversations are dropped only when the move
    // recorded was towards "none"; a project the platform shows in "none" otherwise (changed
    // elsewhere, or after a move that went another way) keeps them in this run's memory.
    const StorageMode asked = recorded ? parse_storage_mode(*recorded) : StorageMode::Unrecognised;
    MoveFinishing how;
    how.drop_unkept = asked == StorageMode::MemoryOnly;
    how.from_platform = asked == StorageMode::Local;
    TRY(finish_session_move(access, project, how));
    if (recorded) TRY(clear_pending_move(*access.history_db, project.id));
    return {};
}

}  // namespace orvel
