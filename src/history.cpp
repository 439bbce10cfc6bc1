/*
 * Defines the SQLite tables for conversations and their messages; rerunning it keeps existing
 * tables, so a column added here never reaches them.
 */
#include "history.hpp"

namespace orvel {

// secure_delete is set per connection, not stored. No foreign key links messages to conversations,
// so deleting a conversation leaves its messages behind.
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

}  // namespace orvel
