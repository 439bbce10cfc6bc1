/*
 * Passes each operation on a conversation to the store chosen from the project's storage mode and
 * gives back that store's result unchanged. A session record is first turned into a ProjectRef;
 * store_of then reads the mode from it, and conversation_store builds the matching store. The
 * choice is not cached, so it follows the mode in the ProjectRef of each call.
 */
#include "history/history.hpp"

#include "history/local_store.hpp"
#include "history/platform_store.hpp"

namespace orvel {

// IF NOT EXISTS leaves an existing table as it is, so a column changed here does not reach
// databases already created. No foreign key ties messages to conversations: deleting a
// conversation's row leaves its messages behind unless they are deleted too.
const char* const HISTORY_SCHEMA = R"(
PRAGMA secure_delete = ON;
CREATE TABLE IF NOT EXISTS conversations (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    title TEXT NOT NULL,
    auto_title INTEGER NOT NULL DEFAULT 1,
    created_at REAL NOT NULL,
    updated_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS conversations_session ON conversations(session_id, updated_at);
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    conversation_id TEXT NOT NULL,
    role TEXT NOT NULL,
    enc TEXT NOT NULL,
    created_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_conversation ON messages(conversation_id, id);
)";

ProjectRef copy_project_ref(const SessionInfo& session) {
    return ProjectRef{session.id, session.storage, session.wrapped_key};
}

// The switch has no default, so a compiler can warn about a mode it does not handle; a mode that
// leaves the switch gets the platform store.
std::unique_ptr<ConversationStore> conversation_store(const HistoryAccess& access, StorageMode mode) {
    switch (mode) {
        case StorageMode::Local: return local_conversation_store(access);
        case StorageMode::MemoryOnly: return memory_conversation_store(access);
        case StorageMode::Server: return platform_conversation_store(access, false);
        case StorageMode::Plain:
        case StorageMode::Unrecognised: break;
    }
    return platform_conversation_store(access, true);
}

namespace {

// Callers use the store as a temporary that ends with their statement, so lasting state must live
// outside it.
std::unique_ptr<ConversationStore> store_of(const HistoryAccess& access, const ProjectRef& project) {
    return conversation_store(access, project.storage.mode);
}

}  // namespace

Result<SortedJson> create_conversation(const HistoryAccess& access, const ProjectRef& project) {
    return store_of(access, project)->create(project);
}

Result<SortedJson> store_message(const HistoryAccess& access, const ProjectRef& project,
                                 std::string_view conversation_id, const SortedJson& message,
                                 const std::optional<std::string>& title) {
    return store_of(access, project)->store(project, conversation_id, message, title);
}

Result<std::vector<SortedJson>> load_conversation(const HistoryAccess& access, const ProjectRef& project,
                                                  std::string_view conversation_id) {
    return store_of(access, project)->load(project, conversation_id);
}

Result<std::vector<SortedJson>> collect_conversations(const HistoryAccess& access, const ProjectRef& project) {
    return store_of(access, project)->list(project);
}

Status remove_conversation(const HistoryAccess& access, const ProjectRef& project, std::string_view conversation_id) {
    return store_of(access, project)->remove(project, conversation_id);
}

Status rename_conversation_title(const HistoryAccess& access, const ProjectRef& project,
                                 std::string_view conversation_id, std::string_view title) {
    return store_of(access, project)->rename(project, conversation_id, title);
}

}  // namespace orvel
