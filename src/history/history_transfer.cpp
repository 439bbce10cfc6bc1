#include "history/history_transfer.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "history/local_history.hpp"
#include "history/local_history.hpp"
#include "platform/platform_readers.hpp"
#include "platform/platform_requests.hpp"
#include "vault/sealed.hpp"
#include "vault/vault.hpp"

namespace orvel {

namespace {

Result<const Vault*> vault_of(const HistoryAccess& access) {
    if (!access.vault) return fail(VAULT_LOCKED);
    return access.vault.get();
}

Result<const PlatformClient*> platform_of(const HistoryAccess& access) {
    if (!access.platform) return fail(NOT_ENROLLED_TEXT);
    return access.platform.get();
}

Result<HistoryDb*> database_of(const HistoryAccess& access) {
    if (!access.history_db) return fail(std::string(LOCAL_HISTORY_PREFIX) + "base indisponible");
    return access.history_db.get();
}

std::optional<std::string> string_at(const SortedJson& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A copy of the value under `key`, null when absent (or when `object` is no object).
SortedJson copy_at(const SortedJson& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? SortedJson(nullptr) : *it;
}

double number_at(const SortedJson& object, const char* key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

// The title as a sealed value: kept when it already is one, sealed otherwise.
Result<std::string> sealed_title(const Vault& vault, const ProjectRef& project, const std::string& title) {
    if (is_sealed_value(title)) return title;
    return seal_project_text(vault, project.id, project.wrapped_key, title);
}

Result<std::string> seal_message_text(const Vault& vault, const ProjectRef& project, const SortedJson& message) {
    return seal_project_text(vault, project.id, project.wrapped_key, dump_json(strip_message_meta(message)));
}

SortedJson transfer_conversation(SortedJson id, std::string title, SortedJson created_at, SortedJson updated_at,
                                 SortedJson messages) {
    return SortedJson{{"id", std::move(id)},
                      {"title", std::move(title)},
                      {"created_at", std::move(created_at)},
                      {"updated_at", std::move(updated_at)},
                      {"messages", std::move(messages)}};
}

Result<std::vector<SortedJson>> export_memory(const HistoryAccess& access, const ProjectRef& project) {
    const Vault& vault = *TRY(vault_of(access));
    std::vector<MemoryConversation> conversations;
    if (access.memory) {
        conversations = access.memory->with([&](std::map<std::string, std::vector<MemoryConversation>>& store) {
            auto found = store.find(project.id);
            return found == store.end() ? std::vector<MemoryConversation>() : found->second;
        });
    }
    std::vector<SortedJson> exported;
    for (const auto& conversation : conversations) {
        if (conversation.messages.empty()) continue;
        const std::string title = string_at(conversation.record, "title").value_or(DEFAULT_CONVERSATION_TITLE);
        std::string sealed = TRY(seal_project_text(vault, project.id, project.wrapped_key, title));
        SortedJson messages = SortedJson::array();
        for (const auto& message : conversation.messages) messages.push_back(TRY(seal_memory_message(vault, project, message)));
        exported.push_back(transfer_conversation(copy_at(conversation.record, "id"), std::move(sealed),
                                                 copy_at(conversation.record, "created_at"),
                                                 copy_at(conversation.record, "updated_at"), std::move(messages)));
    }
    return exported;
}

Result<std::vector<SortedJson>> export_local(const HistoryAccess& access, const ProjectRef& project) {
    const Vault& vault = *TRY(vault_of(access));
    HistoryDb& db = *TRY(database_of(access));
    std::vector<SortedJson> exported;
    for (const auto& row : TRY(list_local_conversations(db, project.id))) {
        std::string title = TRY(sealed_title(vault, project, row.title));
        SortedJson messages = SortedJson::array();
        for (const auto& message : TRY(read_local_messages(db, project.id, row.id)))
            messages.push_back(SortedJson{{"role", message.role}, {"enc", message.enc}, {"created_at", message.created_at}});
        exported.push_back(
            transfer_conversation(row.id, std::move(title), row.created_at, row.updated_at, std::move(messages)));
    }
    return exported;
}

Result<SortedJson> platform_transfer_message(const Vault& vault, const ProjectRef& project, const SortedJson& message) {
    std::string enc;
    if (auto stored = string_at(message, "enc"))
        enc = std::move(*stored);
    else  // stored before messages were sealed: its open content travels sealed
        enc = TRY(seal_message_text(vault, project, message));
    return SortedJson{{"role", copy_at(message, "role")}, {"enc", std::move(enc)}, {"created_at", copy_at(message, "created_at")}};
}

Result<std::vector<SortedJson>> export_platform(const HistoryAccess& access, const ProjectRef& project) {
    const Vault& vault = *TRY(vault_of(access));
    const PlatformClient& platform = *TRY(platform_of(access));
    std::vector<SortedJson> exported;
    for (const auto& entry : TRY(fetch_server_conversations(platform, access.token, project.id))) {
        const std::string id = string_at(entry, "id").value_or("");
        std::string title =
            TRY(sealed_title(vault, project, string_at(entry, "title").value_or(DEFAULT_CONVERSATION_TITLE)));
        SortedJson messages = SortedJson::array();
        for (const auto& message : TRY(fetch_server_messages(platform, access.token, project.id, id)))
            messages.push_back(TRY(platform_transfer_message(vault, project, message)));
        exported.push_back(transfer_conversation(id, std::move(title), copy_at(entry, "created_at"),
                                                 copy_at(entry, "updated_at"), std::move(messages)));
    }
    return exported;
}

Status insert_message_row(HistoryDb& db, std::string_view conversation_id, const SortedJson& message) {
    return insert_local_message_row(db, conversation_id, string_at(message, "role").value_or("user"),
                                    string_at(message, "enc").value_or(""), number_at(message, "created_at"));
}

Status write_local(const HistoryAccess& access, const ProjectRef& project, const std::vector<SortedJson>& conversations) {
    HistoryDb& db = *TRY(database_of(access));
    for (const auto& conversation : conversations) {
        const std::string id = string_at(conversation, "id").value_or("");
        TRY(insert_local_conversation(db, id, project.id,
                                      string_at(conversation, "title").value_or(DEFAULT_CONVERSATION_TITLE),
                                      number_at(conversation, "created_at"), number_at(conversation, "updated_at")));
        const SortedJson messages = copy_at(conversation, "messages");
        if (!messages.is_array()) continue;
        for (const auto& message : messages) TRY(insert_message_row(db, id, message));
    }
    return {};
}

Status send_to_platform(const HistoryAccess& access, const ProjectRef& project,
                        const std::vector<SortedJson>& conversations) {
    if (conversations.empty()) return {};
    const PlatformClient& platform = *TRY(platform_of(access));
    const std::string path = "/sessions/" + path_segment(project.id) + "/conversations/import";
    for (std::size_t start = 0; start < conversations.size(); start += IMPORT_BATCH_SIZE) {
        const std::size_t end = std::min(conversations.size(), start + IMPORT_BATCH_SIZE);
        SortedJson batch = SortedJson::array();
        for (std::size_t i = start; i < end; ++i) batch.push_back(conversations[i]);
        SortedJson body{{"conversations", std::move(batch)}};
        PlatformRoute route{"POST", path, access.token, std::move(body)};
        route.time_limit = IMPORT_TIME_LIMIT;
        auto answer = TRY(send_platform(platform, route, IMPORT_SUBJECT));
        TRY(read_platform_json(answer));
    }
    return {};
}

}  // namespace

Result<SortedJson> seal_memory_message(const Vault& vault, const ProjectRef& project, const SortedJson& message) {
    std::string enc = TRY(seal_message_text(vault, project, message));
    SortedJson created_at = number_at(message, "created_at");
    if (!std::isfinite(created_at.get<double>())) created_at = nullptr;
    return SortedJson{{"role", string_at(message, "role").value_or("user")},
                      {"enc", std::move(enc)},
                      {"created_at", std::move(created_at)}};
}

Result<std::vector<SortedJson>> export_session_conversations(const HistoryAccess& access, const ProjectRef& project) {
    if (project.storage == "none") return export_memory(access, project);
    if (project.storage == "local") return export_local(access, project);
    return export_platform(access, project);
}

Status move_session_conversations(const HistoryAccess& access, const ProjectRef& project, std::string_view target) {
    const auto conversations = TRY(export_session_conversations(access, project));
    if (target == "local") return write_local(access, project, conversations);
    if (target == "server") return send_to_platform(access, project, conversations);
    return {};
}

Result<SessionInfo> patch_session_storage(const PlatformClient& platform, std::string_view token,
                                          std::string_view session_id, std::string_view storage) {
    SortedJson body{{"storage", std::string(storage)}};
    const std::string path = "/sessions/" + path_segment(session_id) + "/storage";
    auto answer = TRY(send_platform(platform, {"PATCH", path, std::string(token), std::move(body)}, GATEWAY_SUBJECT));
    return read_session_info(answer);
}

Result<SessionInfo> undo_local_import(Result<SessionInfo> result, std::string_view old_storage, HistoryDb& db,
                                      std::string_view session_id) {
    if (!result && old_storage != "local") {
        // The project stays where it was, so its only rows in history.db are the copies just
        // written: left there, a second attempt would store every conversation twice.
        (void)delete_local_session_history(db, session_id);
    }
    return result;
}

}  // namespace orvel
