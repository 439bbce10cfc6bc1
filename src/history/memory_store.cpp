/*
 * Holds conversations in clear in the running program's memory, one list per project, without
 * writing them to history.db. Access to the map goes through `with`, whose callback finds the
 * project's list, then the conversation, and copies out what the caller needs; sealing, sorting,
 * cost lookups and journaling come after it returns. Creating or importing a conversation is what
 * makes a project's list, so storing into an unknown conversation is refused, while loading,
 * renaming and removing one find nothing and succeed. The vault is needed only to seal on export
 * and to open on import.
 */
#include "history/memory_store.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "base/text.hpp"
#include "history/history_internal.hpp"
#include "history/history_list.hpp"
#include "history/local_history.hpp"
#include "history/message_forms.hpp"
#include "platform/exchange_log.hpp"
#include "vault/sealed.hpp"

namespace orvel {

using namespace history_detail;

namespace {

// A stored count read back: a signed integer, else 0.
int64_t stored_count(const SortedJson& record) {
    auto count = record.find("message_count");
    if (count == record.end()) return 0;
    // The JSON library's is_number_integer is also true for unsigned values, so those are excluded
    // here and get their own range check below.
    if (count->is_number_integer() && !count->is_number_unsigned()) return count->get<int64_t>();
    // An unsigned value is converted only if it fits: 5 gives 5, while 9223372036854775808, one
    // above the int64_t maximum, falls through to 0 instead of turning negative.
    if (count->is_number_unsigned() && count->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(count->get<uint64_t>());
    return 0;
}

// Looks up the conversation and applies every change to it in a single callback, which reports
// through its bool whether the message was kept. A false result means that nothing was changed,
// and it becomes the same error text as for a project stored in history.db.
Result<SortedJson> store_in_memory(const HistoryAccess& access, const ProjectRef& project,
                                   std::string_view conversation_id, const std::string& role,
                                   const SortedJson& sealable, const std::optional<std::string>& title) {
    const double stamp = now();
    // Works on a copy so that `sealable` stays as it came; the journal below measures its size
    // without the `id` and `created_at` set here. The id is null because a message in memory has
    // no database row to number it.
    SortedJson stored = sealable;
    stored["id"] = nullptr;
    stored["created_at"] = stamp;

    const bool kept = memory_of(access).with([&](auto& store) {
        auto list = store.find(project.id);
        if (list == store.end()) return false;
        MemoryConversation* conversation = find_memory_conversation(list->second, conversation_id);
        if (!conversation) return false;
        conversation->messages.push_back(stored);
        SortedJson& record = conversation->record;
        record["updated_at"] = stamp;
        if (role == "user") {
            // Only messages of role "user" count, as in the history.db list. A count of 4 becomes
            // 5; at the int64_t maximum it stays put, since adding 1 would be signed overflow,
            // which is undefined behaviour.
            const int64_t previous = stored_count(record);
            record["message_count"] = previous < std::numeric_limits<int64_t>::max() ? previous + 1 : previous;
        }
        // There is no auto_title flag here: a title that is passed replaces the current one each
        // time, even after a rename.
        if (title) record["title"] = *title;
        return true;
    });
    if (!kept) return fail(CONVERSATION_NOT_FOUND);

    // Journaled once the message is really kept, so the privacy view never shows a message that
    // was refused.
    record_local_storage("Message gardé en mémoire seulement",
                         "Mémoire de l'application (projet « aucune conservation »)", "",
                         {StoredItem{"Mémoire de l'application",
                                     format_text("le message ({} octets)", {std::to_string(dump_json(sealable).size())}),
                                     "en clair, effacé à la fermeture de l'application ; rien n'est envoyé à la "
                                     "passerelle pour le conserver"}});
    return stored;
}

// Returns a copy of the messages. The pointer from find_memory_conversation leads into the
// project's vector, where a later push_back or erase can move the elements, so it must not leave
// the callback. An unknown project or conversation gives an empty list.
std::vector<SortedJson> load_memory(const HistoryAccess& access, const ProjectRef& project,
                                    std::string_view conversation_id) {
    return memory_of(access).with([&](auto& store) -> std::vector<SortedJson> {
        auto list = store.find(project.id);
        if (list == store.end()) return {};
        MemoryConversation* conversation = find_memory_conversation(list->second, conversation_id);
        return conversation ? conversation->messages : std::vector<SortedJson>{};
    });
}

// Gives the sort key, or nothing when the record is no object or its `updated_at` is missing or
// not a number, so that the comparison never calls get<double> on an unsuitable value, which would
// throw.
std::optional<double> update_key(const SortedJson& record) {
    if (!record.is_object()) return std::nullopt;
    auto updated = record.find("updated_at");
    if (updated == record.end() || !updated->is_number()) return std::nullopt;
    return updated->get<double>();
}

// Newest first by numeric `updated_at`; entries without one last; equal ones keep the store's order.
void sort_memory_entries(std::vector<SortedJson>& entries) {
    // Keys 20, none, 30 end up as 30, 20, none. Two entries without a key compare false both ways
    // and so count as equal, as std::stable_sort requires of its comparison.
    std::stable_sort(entries.begin(), entries.end(), [](const SortedJson& a, const SortedJson& b) {
        auto ka = update_key(a);
        auto kb = update_key(b);
        if (ka && !kb) return true;
        if (ka && kb) return *ka > *kb;
        return false;
    });
}

std::vector<SortedJson> collect_memory(const HistoryAccess& access, const ProjectRef& project) {
    // Only the records are copied, not the messages, which the list does not show. Sorting and the
    // platform request then run on the copies, outside the callback.
    std::vector<SortedJson> entries = memory_of(access).with([&](auto& store) {
        std::vector<SortedJson> copies;
        auto list = store.find(project.id);
        if (list == store.end()) return copies;
        for (const auto& conversation : list->second)
            copies.push_back(conversation.record.is_null() ? SortedJson::object() : conversation.record);
        return copies;
    });
    sort_memory_entries(entries);
    return fetch_conversation_costs(access.platform.get(), access.token, project.id, std::move(entries));
}

void remove_from_memory(MemoryStore& memory, const ProjectRef& project, std::string_view conversation_id) {
    memory.with([&](auto& store) {
        auto list = store.find(project.id);
        if (list == store.end()) return;
        // Removes every entry with this id, so a duplicate would go too. The project's list stays
        // in the map even when it becomes empty; forget_memory_conversations is what drops the
        // list itself.
        std::erase_if(list->second, [&](const MemoryConversation& c) { return is_string_id(c.record, conversation_id); });
    });
}

void rename_in_memory(MemoryStore& memory, const ProjectRef& project, std::string_view conversation_id,
                      std::string_view title) {
    memory.with([&](auto& store) {
        auto list = store.find(project.id);
        if (list == store.end()) return;
        // The title is kept in clear. `updated_at` is left alone, so renaming does not move the
        // conversation up the list.
        if (MemoryConversation* conversation = find_memory_conversation(list->second, conversation_id))
            conversation->record["title"] = std::string(title);
    });
}

Result<std::vector<SortedJson>> export_memory(const HistoryAccess& access, const ProjectRef& project) {
    const Vault& vault = *TRY(vault_of(access));
    // Copies the project's conversations with their messages, then seals outside the callback. A
    // sealing failure therefore ends the export with the memory store unchanged.
    std::vector<MemoryConversation> conversations =
        memory_of(access).with([&](std::map<std::string, std::vector<MemoryConversation>>& store) {
            auto found = store.find(project.id);
            return found == store.end() ? std::vector<MemoryConversation>() : found->second;
        });
    std::vector<SortedJson> exported;
    for (const auto& conversation : conversations) {
        // A conversation without messages is left out, so one that was created but never used does
        // not follow the project to its new storage.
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

// One transfer conversation opened into a memory record: title and messages in clear, as the
// memory store keeps those it made itself.
MemoryConversation open_into_memory(const Vault& vault, const ProjectRef& project, const SortedJson& conversation) {
    MemoryConversation kept;
    // Counted afresh from the opened messages, because a transfer conversation need not carry a
    // count: roles user, assistant, user give 2. The signed type matches what stored_count reads
    // first.
    int64_t user_messages = 0;
    const auto messages = conversation.find("messages");
    if (messages != conversation.end() && messages->is_array()) {
        for (const auto& message : *messages) {
            // The role and content come from the opened text; only `created_at` is taken from the
            // transfer entry. The id is null, as for messages stored directly in memory.
            SortedJson opened = open_stored_message(vault, project, string_at(message, "enc").value_or(""),
                                                    SortedJson(nullptr), number_at(message, "created_at"));
            if (role_of(opened) == "user") ++user_messages;
            kept.messages.push_back(std::move(opened));
        }
    }
    const std::string sealed_title = string_at(conversation, "title").value_or("");
    kept.record = SortedJson{{"id", string_at(conversation, "id").value_or("")},
                             {"session_id", project.id},
                             {"title", open_project_text(vault, project.id, project.wrapped_key, sealed_title,
                                                         DEFAULT_CONVERSATION_TITLE)},
                             {"created_at", copy_at(conversation, "created_at")},
                             {"updated_at", copy_at(conversation, "updated_at")},
                             {"message_count", user_messages},
                             {"estimated_cost_eur", 0.0}};
    return kept;
}

// Conversations moved into this run's memory (a project now in "none" whose conversations were
// left on disk): a conversation already there under the same id is replaced.
Status import_into_memory(const HistoryAccess& access, const ProjectRef& project,
                          const std::vector<SortedJson>& conversations) {
    // Returns before the vault is requested, so importing nothing succeeds even where no vault is
    // available, and no empty list is created for the project.
    if (conversations.empty()) return {};
    const Vault& vault = *TRY(vault_of(access));
    std::vector<MemoryConversation> opened;
    // All conversations are opened before the store is touched, which keeps decryption out of the
    // callback.
    for (const auto& conversation : conversations) opened.push_back(open_into_memory(vault, project, conversation));
    memory_of(access).with([&](auto& store) {
        auto& list = store[project.id];
        for (auto& conversation : opened) {
            // The id is copied out because the record is moved away two steps later. Erasing
            // before each push also settles duplicates within one import: ids A, B, A leave B and
            // the second A. A replaced conversation moves to the end of the list, which shows only
            // when `updated_at` values are equal.
            const std::string id = string_at(conversation.record, "id").value_or("");
            std::erase_if(list, [&](const MemoryConversation& c) { return is_string_id(c.record, id); });
            list.push_back(std::move(conversation));
        }
    });
    return {};
}

// Adapts the functions above to the ConversationStore interface. The object holds no conversations
// itself: they live in the MemoryStore reached through `access_`, so they do not disappear with
// this object.
class MemoryConversationStore final : public ConversationStore {
public:
    explicit MemoryConversationStore(HistoryAccess access) : access_(std::move(access)) {}

    Result<SortedJson> create(const ProjectRef& project) override {
        SortedJson conversation = new_conversation_object(project);
        // operator[] creates the project's list on first use; the other single-conversation
        // methods use find and create nothing. The store keeps its own copy, so changes the caller
        // makes to the returned object do not reach it.
        memory_of(access_).with([&](auto& store) { store[project.id].push_back(MemoryConversation{conversation, {}}); });
        return conversation;
    }

    Result<SortedJson> store(const ProjectRef& project, std::string_view conversation_id, const SortedJson& message,
                             const std::optional<std::string>& title) override {
        return store_in_memory(access_, project, conversation_id, role_of(message), strip_message_meta(message), title);
    }

    Result<std::vector<SortedJson>> load(const ProjectRef& project, std::string_view conversation_id) override {
        return load_memory(access_, project, conversation_id);
    }

    Result<std::vector<SortedJson>> list(const ProjectRef& project) override { return collect_memory(access_, project); }

    Result<bool> contains(const ProjectRef& project, std::string_view conversation_id) override {
        // Without a memory store the answer is a plain no, not an error.
        if (!access_.memory) return false;
        return access_.memory->with([&](auto& store) {
            auto list = store.find(project.id);
            return list != store.end() && find_memory_conversation(list->second, conversation_id) != nullptr;
        });
    }

    Status rename(const ProjectRef& project, std::string_view conversation_id, std::string_view title) override {
        rename_in_memory(memory_of(access_), project, conversation_id, title);
        return {};
    }

    Status remove(const ProjectRef& project, std::string_view conversation_id) override {
        remove_from_memory(memory_of(access_), project, conversation_id);
        return {};
    }

    Result<std::vector<SortedJson>> export_all(const ProjectRef& project) override {
        return export_memory(access_, project);
    }

    // A mode change towards "none" moves nothing here (the project starts empty); only what a
    // project now in "none" left on disk comes here (finish_session_move), so none of it stays there.
    Status import_all(const ProjectRef& project, const std::vector<SortedJson>& conversations) override {
        return import_into_memory(access_, project, conversations);
    }

    Status discard_all(const ProjectRef& project) override {
        // With no memory store there is nothing to forget, and the call still succeeds.
        if (access_.memory) forget_memory_conversations(*access_.memory, project.id);
        return {};
    }

private:
    HistoryAccess access_;
};

}  // namespace

std::unique_ptr<ConversationStore> memory_conversation_store(const HistoryAccess& access) {
    return std::make_unique<MemoryConversationStore>(access);
}

// Seals one clear message into the transfer form of role, `enc` and `created_at`; a missing role
// becomes "user". A sealing failure is returned to the caller.
Result<SortedJson> seal_memory_message(const Vault& vault, const ProjectRef& project, const SortedJson& message) {
    std::string enc = TRY(seal_message_text(vault, project, message));
    SortedJson created_at = number_at(message, "created_at");
    // JSON cannot express NaN or infinity, so such a time is written as an explicit null.
    if (!std::isfinite(created_at.get<double>())) created_at = nullptr;
    return SortedJson{{"role", string_at(message, "role").value_or("user")},
                      {"enc", std::move(enc)},
                      {"created_at", std::move(created_at)}};
}

void forget_memory_conversations(MemoryStore& memory, std::string_view session_id) {
    memory.with([&](auto& store) {
        // The map is keyed by std::string, so the view is converted for the lookup. Erasing the
        // entry drops the project's list with all its conversations; an unknown project changes
        // nothing.
        auto entry = store.find(std::string(session_id));
        if (entry != store.end()) store.erase(entry);
    });
}

}  // namespace orvel
