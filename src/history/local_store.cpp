/*
 * Keeps a project's conversations as rows of history.db, message texts sealed with the project key
 * and titles sealed once they differ from the plain default. Each store method obtains the
 * database, and the vault where text must be sealed or opened, then calls functions of
 * local_history.hpp that take the connection's lock themselves. Sealing comes before a write and
 * opening after a read, so neither runs under that lock. Export and import carry message texts
 * across still sealed. TRY leaves a method at the first failure, before any later step runs.
 */
#include "history/local_store.hpp"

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

// Takes the message in two forms: `sealed` goes into the row, while `sealable` is only completed
// and handed back to the caller. When the insert fails, for example with CONVERSATION_NOT_FOUND,
// TRY returns before the journal call, so no entry announces a message that was not kept.
Result<SortedJson> store_locally(const HistoryAccess& access, const ProjectRef& project,
                                 std::string_view conversation_id, const std::string& role, SortedJson sealable,
                                 const std::string& sealed, const std::optional<std::string>& sealed_title) {
    HistoryDb* db = TRY(database_of(access));
    // Read once for the row, the conversation's `updated_at` and the returned object, so the three
    // agree exactly; a second reading of the clock could differ.
    const double stamp = now();
    auto row = TRY(insert_local_message(*db, project.id, conversation_id, role, sealed, sealed_title, stamp));

    // substr counts bytes, and a cut inside a multi-byte character would leave invalid UTF-8, so
    // the length comes from utf8_prefix. The excerpt shows the sealed text, not the clear message.
    const std::string detail = sealed.substr(0, utf8_prefix(sealed, 48)) + "…";
    record_local_storage("Message conservé sur ce poste", "history.db, dans le dossier de l'application", detail,
                         {StoredItem{"history.db (ce poste)",
                                     format_text("le message ({} caractères chiffrés)",
                                                 {std::to_string(utf8_length(sealed))}),
                                     "chiffré avec la clé du projet ; rien n'est envoyé à la passerelle pour le "
                                     "conserver"}});
    sealable["id"] = row.row_id;
    sealable["created_at"] = stamp;
    return sealable;
}

// Opens the rows one by one in the order read, oldest first. open_stored_message returns an object
// and not a Result, so it has no error to pass on here: the load fails only through one of the
// three TRY steps.
Result<std::vector<SortedJson>> load_local(const HistoryAccess& access, const ProjectRef& project,
                                           std::string_view conversation_id) {
    HistoryDb* db = TRY(database_of(access));
    const Vault* vault = TRY(vault_of(access));
    auto rows = TRY(read_local_messages(*db, project.id, conversation_id));
    std::vector<SortedJson> messages;
    messages.reserve(rows.size());
    for (const auto& row : rows)
        messages.push_back(open_stored_message(*vault, project, row.enc, SortedJson(row.id), row.created_at));
    return messages;
}

Result<std::vector<SortedJson>> collect_local(const HistoryAccess& access, const ProjectRef& project) {
    HistoryDb* db = TRY(database_of(access));
    const Vault* vault = TRY(vault_of(access));
    auto rows = TRY(list_local_conversations(*db, project.id));
    std::vector<SortedJson> entries;
    entries.reserve(rows.size());
    for (const auto& row : rows) {
        // UNREADABLE_TITLE is the text to fall back on for this row, so one bad title does not
        // cost the user the whole list. The cost starts at 0.0 so that the field exists before the
        // platform is asked.
        entries.push_back(SortedJson{
            {"id", row.id},
            {"title", open_project_text(*vault, project.id, project.wrapped_key, row.title, UNREADABLE_TITLE)},
            {"created_at", row.created_at},
            {"updated_at", row.updated_at},
            {"message_count", row.message_count},
            {"estimated_cost_eur", 0.0}});
    }
    // Called once the rows are in hand and the history.db lock is free again, so waiting for the
    // platform does not hold up other statements.
    return fetch_conversation_costs(access.platform.get(), access.token, project.id, std::move(entries));
}

Result<std::vector<SortedJson>> export_local(const HistoryAccess& access, const ProjectRef& project) {
    const Vault& vault = *TRY(vault_of(access));
    HistoryDb& db = *TRY(database_of(access));
    std::vector<SortedJson> exported;
    // The list and each conversation's messages are read by separate calls, with the lock released
    // in between, so the export is not one snapshot: a message stored meanwhile can still be
    // included. A failed read gives up the whole export instead of returning part of it.
    for (const auto& row : TRY(list_local_conversations(db, project.id))) {
        // The stored title may still be the plain default, so it passes through sealed_title
        // before it leaves; the messages' `enc` is copied as stored.
        std::string title = TRY(sealed_title(vault, project, row.title));
        SortedJson messages = SortedJson::array();
        for (const auto& message : TRY(read_local_messages(db, project.id, row.id)))
            messages.push_back(SortedJson{{"role", message.role}, {"enc", message.enc}, {"created_at", message.created_at}});
        exported.push_back(
            transfer_conversation(row.id, std::move(title), row.created_at, row.updated_at, std::move(messages)));
    }
    return exported;
}

// Turns one transfer object into the row form without opening anything. Absent values get
// defaults: the default title, role "user", empty text. A conversation without a `messages` array
// is still moved, with no messages.
MovedConversation moved_conversation(const SortedJson& conversation) {
    MovedConversation moved;
    moved.id = string_at(conversation, "id").value_or("");
    moved.title = string_at(conversation, "title").value_or(DEFAULT_CONVERSATION_TITLE);
    moved.created_at = number_at(conversation, "created_at");
    moved.updated_at = number_at(conversation, "updated_at");
    const auto messages = conversation.find("messages");  // end() for a value that is no object
    if (messages == conversation.end() || !messages->is_array()) return moved;
    for (const auto& message : *messages)
        moved.messages.push_back(MovedMessage{string_at(message, "role").value_or("user"),
                                              string_at(message, "enc").value_or(""), number_at(message, "created_at")});
    return moved;
}

// All or nothing: a move interrupted or refused half-way leaves no partial conversation behind,
// and the same move asked again replaces what an earlier one wrote instead of doubling it.
Status write_local(const HistoryAccess& access, const ProjectRef& project, const std::vector<SortedJson>& conversations) {
    HistoryDb& db = *TRY(database_of(access));
    std::vector<MovedConversation> moved;
    moved.reserve(conversations.size());
    // Everything is converted before the database call, so the transaction covers the writes
    // alone.
    for (const auto& conversation : conversations) moved.push_back(moved_conversation(conversation));
    return replace_local_conversations(db, project.id, moved);
}

class LocalConversationStore final : public ConversationStore {
public:
    explicit LocalConversationStore(HistoryAccess access) : access_(std::move(access)) {}

    Result<SortedJson> create(const ProjectRef& project) override {
        SortedJson conversation = new_conversation_object(project);
        HistoryDb* db = TRY(database_of(access_));
        const double created = conversation["created_at"];
        // The title is stored in plain form with auto_title 1, which lets the first message stored
        // with a title replace it. Both times are equal at creation, and the project id is the one
        // later calls must match.
        TRY(insert_local_conversation(*db, conversation["id"].get<std::string>(), project.id,
                                      DEFAULT_CONVERSATION_TITLE, created, created));
        return conversation;
    }

    Result<SortedJson> store(const ProjectRef& project, std::string_view conversation_id, const SortedJson& message,
                             const std::optional<std::string>& title) override {
        // Sealing comes first: if it fails, history.db has not been touched.
        SealedMessage sealed = TRY(seal_for_storage(access_, project, message, title));
        return store_locally(access_, project, conversation_id, sealed.role, std::move(sealed.sealable),
                             sealed.sealed, sealed.sealed_title);
    }

    Result<std::vector<SortedJson>> load(const ProjectRef& project, std::string_view conversation_id) override {
        return load_local(access_, project, conversation_id);
    }

    Result<std::vector<SortedJson>> list(const ProjectRef& project) override { return collect_local(access_, project); }

    Result<bool> contains(const ProjectRef& project, std::string_view conversation_id) override {
        HistoryDb* db = TRY(database_of(access_));
        return local_conversation_exists(*db, project.id, conversation_id);
    }

    Status rename(const ProjectRef& project, std::string_view conversation_id, std::string_view title) override {
        const Vault* vault = TRY(vault_of(access_));
        // The new title is sealed before the database is asked for, so a sealing failure leaves
        // the old one in place. The update also sets auto_title to 0, after which a title passed
        // to store no longer overwrites the user's choice.
        const std::string sealed = TRY(seal_project_text(*vault, project.id, project.wrapped_key, title));
        HistoryDb* db = TRY(database_of(access_));
        return rename_local_conversation(*db, project.id, conversation_id, sealed);
    }

    Status remove(const ProjectRef& project, std::string_view conversation_id) override {
        // Needs no vault: rows are matched by their ids, so a conversation can be deleted even
        // when its texts cannot be opened.
        HistoryDb* db = TRY(database_of(access_));
        return delete_local_conversation(*db, project.id, conversation_id);
    }

    Result<std::vector<SortedJson>> export_all(const ProjectRef& project) override {
        return export_local(access_, project);
    }

    Status import_all(const ProjectRef& project, const std::vector<SortedJson>& conversations) override {
        return write_local(access_, project, conversations);
    }

    // Without history.db there is nothing of the project on this computer to drop.
    Status discard_all(const ProjectRef& project) override {
        if (!access_.history_db) return {};
        return delete_local_session_history(*access_.history_db, project.id);
    }

private:
    HistoryAccess access_;
};

}  // namespace

std::unique_ptr<ConversationStore> local_conversation_store(const HistoryAccess& access) {
    return std::make_unique<LocalConversationStore>(access);
}

}  // namespace orvel
