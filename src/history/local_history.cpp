/*
 * Keeps conversations, their sealed messages and the recorded pending moves in SQLite, over the
 * one connection a HistoryDb holds. Operations on that connection take db.mutex for their whole
 * run, then prepare, bind and step statements through the helpers below, which take no lock
 * themselves. Writes that need several statements share a sql::Transaction: a TRY that returns
 * early leaves it uncommitted, so no partial change stays. Rows become typed records through
 * column readers, and one bad row fails the whole read. Titles and message bodies pass through as
 * given: nothing is sealed or opened here.
 */
#include "history/local_history.hpp"

#include <functional>
#include <mutex>
#include <utility>

namespace orvel {

namespace {

// OR IGNORE makes a clash with a row already there a success that changes nothing, so a caller
// that wants new values must delete the old row first. The literal 1 marks the title as automatic,
// which leaves it open to SET_AUTO_TITLE.
constexpr const char* INSERT_CONVERSATION =
    "INSERT OR IGNORE INTO conversations (id, session_id, title, auto_title, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, 1, ?4, ?5)";
constexpr const char* INSERT_MESSAGE =
    "INSERT INTO messages (conversation_id, role, enc, created_at) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* TOUCH_CONVERSATION =
    "UPDATE conversations SET updated_at = ?1 WHERE id = ?2 AND session_id = ?3";
// The auto_title = 1 condition lets this succeed once per conversation: it clears the flag it
// tests. RENAME_CONVERSATION clears it too, so a title the user chose is not overwritten by a
// later automatic one.
constexpr const char* SET_AUTO_TITLE =
    "UPDATE conversations SET title = ?1, auto_title = 0 WHERE id = ?2 AND session_id = ?3 AND auto_title = 1";
// The join ties the conversation to its project: an id belonging to another project yields no
// rows, not an error. Ordering by m.id and not by created_at keeps the order of storage even when
// two messages carry the same time.
constexpr const char* SELECT_MESSAGES =
    "SELECT m.id, m.role, m.enc, m.created_at FROM messages m JOIN conversations c ON c.id = m.conversation_id "
    "WHERE m.conversation_id = ?1 AND c.session_id = ?2 ORDER BY m.id ASC";
// The count covers messages of role 'user' alone: three questions with three answers give 3, not
// 6. Equal updated_at values fall back to the newest created_at.
constexpr const char* SELECT_CONVERSATIONS =
    "SELECT c.id, c.session_id, c.title, c.created_at, c.updated_at, (SELECT COUNT(*) FROM messages m WHERE "
    "m.conversation_id = c.id AND m.role = 'user') FROM conversations c WHERE c.session_id = ?1 ORDER BY "
    "c.updated_at DESC, c.created_at DESC";
constexpr const char* CONVERSATION_EXISTS = "SELECT 1 FROM conversations WHERE id = ?1 AND session_id = ?2";
constexpr const char* RENAME_CONVERSATION =
    "UPDATE conversations SET title = ?1, auto_title = 0 WHERE id = ?2 AND session_id = ?3";
// Has to run before DELETE_CONVERSATION: the EXISTS test needs the conversation's row to prove the
// project owns it, and once that row is gone this would match nothing and leave the messages
// behind.
constexpr const char* DELETE_MESSAGES =
    "DELETE FROM messages WHERE conversation_id = ?1 AND EXISTS "
    "(SELECT 1 FROM conversations c WHERE c.id = ?1 AND c.session_id = ?2)";
constexpr const char* DELETE_CONVERSATION = "DELETE FROM conversations WHERE id = ?1 AND session_id = ?2";
// Finds the messages through the conversation rows, so it too comes before the delete of those
// rows.
constexpr const char* DELETE_SESSION_MESSAGES =
    "DELETE FROM messages WHERE conversation_id IN (SELECT id FROM conversations WHERE session_id = ?1)";
constexpr const char* DELETE_SESSION_CONVERSATIONS = "DELETE FROM conversations WHERE session_id = ?1";
// The LEFT JOIN keeps conversations without messages, and repeats a conversation once per message,
// hence the DISTINCT. A project with one conversation of three messages and one empty one joins to
// four rows and gives 2 conversations and 3 messages. COALESCE turns the NULL sum of a project
// with no message at all into 0. LENGTH counts characters for text.
constexpr const char* SELECT_USAGE =
    "SELECT c.session_id, COUNT(DISTINCT c.id), COUNT(m.id), COALESCE(SUM(LENGTH(m.enc)), 0) FROM conversations c "
    "LEFT JOIN messages m ON m.conversation_id = c.id GROUP BY c.session_id";

constexpr const char* PENDING_MOVES_TABLE =
    "CREATE TABLE IF NOT EXISTS pending_moves (session_id TEXT PRIMARY KEY, target TEXT NOT NULL)";
// session_id is the primary key, so a project has at most one recorded move and a newer target
// replaces the older one.
constexpr const char* RECORD_PENDING_MOVE = "INSERT OR REPLACE INTO pending_moves (session_id, target) VALUES (?1, ?2)";
constexpr const char* SELECT_PENDING_MOVE = "SELECT target FROM pending_moves WHERE session_id = ?1";
constexpr const char* CLEAR_PENDING_MOVE = "DELETE FROM pending_moves WHERE session_id = ?1";
constexpr const char* PENDING_MOVES_EXIST =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'pending_moves'";
// UNION drops duplicates, so a project with both conversations and a recorded move appears once,
// and one with only a recorded move still appears.
constexpr const char* SELECT_PROJECTS_WITH_MOVES =
    "SELECT session_id FROM conversations UNION SELECT session_id FROM pending_moves ORDER BY 1";
constexpr const char* SELECT_PROJECTS = "SELECT DISTINCT session_id FROM conversations ORDER BY 1";

// Every database failure reaches the page with this one prefix.
Error local_failure(const std::string& cause) { return fail(LOCAL_HISTORY_PREFIX + cause); }

// Meant for results straight from the sql layer. What prepare_and_run or a column reader returns
// already has the prefix, and passing it through here again would add it twice.
template <class T>
Result<T> local(Result<T> result) {
    if (!result) return local_failure(result.error());
    return result;
}

Status local(Status status) {
    if (!status) return local_failure(status.error());
    return status;
}

// For a statement whose rows nobody reads. The caller must already hold db.mutex, and opens the
// transaction itself when several calls belong together.
Status prepare_and_run(sql::Database& db, std::string_view text,
                       const std::function<void(sql::Statement&)>& bind) {
    auto statement = TRY(local(db.prepare(text)));
    bind(statement);
    return local(statement.run());
}

// Column readers that refuse a value stored with another type than the field's.
Result<std::string> text_column(const sql::Statement& row, int column, const char* name) {
    // SQLite may store a value of another type than the column declares and converts it when read,
    // so the type is checked first; a NULL is refused as well.
    if (row.column_type(column) != SQLITE_TEXT) return local_failure(std::string("colonne ") + name + " : texte attendu");
    return row.text(column);
}

Result<double> time_column(const sql::Statement& row, int column, const char* name) {
    // Both numeric types are accepted because a whole number of seconds may be stored as an
    // integer: 1700000000 is read as 1700000000.0. Text and NULL are refused.
    const int type = row.column_type(column);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
        return local_failure(std::string("colonne ") + name + " : nombre attendu");
    return row.real(column);
}

Result<int64_t> integer_column(const sql::Statement& row, int column, const char* name) {
    if (row.column_type(column) != SQLITE_INTEGER)
        return local_failure(std::string("colonne ") + name + " : entier attendu");
    return row.integer(column);
}

Result<LocalMessageRow> read_message_row(const sql::Statement& row) {
    LocalMessageRow message;
    message.id = TRY(integer_column(row, 0, "id"));
    message.role = TRY(text_column(row, 1, "role"));
    message.enc = TRY(text_column(row, 2, "enc"));
    message.created_at = TRY(time_column(row, 3, "created_at"));
    return message;
}

Result<LocalConversationRow> read_conversation_row(const sql::Statement& row) {
    LocalConversationRow conversation;
    conversation.id = TRY(text_column(row, 0, "id"));
    conversation.session_id = TRY(text_column(row, 1, "session_id"));
    conversation.title = TRY(text_column(row, 2, "title"));
    conversation.created_at = TRY(time_column(row, 3, "created_at"));
    conversation.updated_at = TRY(time_column(row, 4, "updated_at"));
    conversation.message_count = TRY(integer_column(row, 5, "message_count"));
    return conversation;
}

// Steps through every row of a prepared statement, reading each with `read`.
template <class Row, class Reader>
Result<std::vector<Row>> collect_rows(sql::Statement& statement, Reader read) {
    // No row at all gives an empty list, which is a success. A failing step or an unreadable row
    // discards what was gathered so far, so a caller never takes a partial list for the full one.
    std::vector<Row> rows;
    while (true) {
        auto step = TRY(local(statement.step()));
        if (step == sql::Step::Done) return rows;
        rows.push_back(TRY(read(statement)));
    }
}

}  // namespace

bool history_runs_in_memory(HistoryDb& db) {
    // The wait comes first: in_memory is read only once it has returned.
    db.mutex.wait_for_verdict();
    return db.in_memory;
}

Status insert_local_conversation(HistoryDb& db, std::string_view conversation_id, std::string_view session_id,
                                 std::string_view title, double created_at, double updated_at) {
    std::lock_guard lock(db.mutex);
    return prepare_and_run(db.db, INSERT_CONVERSATION, [&](sql::Statement& s) {
        s.bind(1, conversation_id).bind(2, session_id).bind(3, title).bind(4, created_at).bind(5, updated_at);
    });
}

Status replace_local_conversations(HistoryDb& db, std::string_view session_id,
                                  const std::vector<MovedConversation>& conversations) {
    std::lock_guard lock(db.mutex);
    // One transaction spans the whole list, so a failure on the last conversation also undoes the
    // first. When the list repeats an id, the later entry replaces the earlier one.
    auto transaction = TRY(local(sql::Transaction::begin(db.db)));
    for (const auto& conversation : conversations) {
        auto bind_ids = [&](sql::Statement& s) { s.bind(1, conversation.id).bind(2, session_id); };
        // Old messages, then the old row, then the new row. Without the deletes, INSERT OR IGNORE
        // would keep the old title and times, and the incoming messages would be added after the
        // old ones.
        TRY(prepare_and_run(db.db, DELETE_MESSAGES, bind_ids));
        TRY(prepare_and_run(db.db, DELETE_CONVERSATION, bind_ids));
        TRY(prepare_and_run(db.db, INSERT_CONVERSATION, [&](sql::Statement& s) {
            s.bind(1, conversation.id).bind(2, session_id).bind(3, conversation.title);
            s.bind(4, conversation.created_at).bind(5, conversation.updated_at);
        }));
        auto insert = TRY(local(db.db.prepare(INSERT_MESSAGE)));
        for (const auto& message : conversation.messages) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            // Resetting before the first message is harmless and keeps the loop uniform. Messages
            // go in by list order, which is the order SELECT_MESSAGES gives back.
            insert.reset();
            insert.bind(1, conversation.id).bind(2, message.role).bind(3, message.enc).bind(4, message.created_at);
            TRY(local(insert.run()));
        }
    }
    return local(transaction.commit());
}

Result<StoredLocalMessage> insert_local_message(HistoryDb& db, std::string_view session_id,
                                                std::string_view conversation_id, std::string_view role,
                                                std::string_view sealed_message,
                                                const std::optional<std::string>& sealed_title, double now) {
    std::lock_guard lock(db.mutex);
    auto transaction = TRY(local(sql::Transaction::begin(db.db)));

    // Updating the time first doubles as the existence check: it matches a row only if the
    // conversation belongs to this project.
    TRY(prepare_and_run(db.db, TOUCH_CONVERSATION, [&](sql::Statement& s) {
        s.bind(1, now).bind(2, conversation_id).bind(3, session_id);
    }));
    // Read before the next statement, which would overwrite the count. SQLite counts a matched row
    // even when its value stays the same, so 0 means there is no such conversation. This error
    // goes out without the database prefix.
    if (db.db.changes() == 0) return fail(CONVERSATION_NOT_FOUND);  // rolled back by the transaction

    TRY(prepare_and_run(db.db, INSERT_MESSAGE, [&](sql::Statement& s) {
        s.bind(1, conversation_id).bind(2, role).bind(3, sealed_message).bind(4, now);
    }));
    // Taken while the lock is held, since the value belongs to the connection and another insert
    // would change it.
    StoredLocalMessage stored{db.db.last_insert_rowid()};

    // Offering a title with every message is harmless: it takes effect only while the flag is
    // still set. A failure here also undoes the message.
    if (sealed_title) {
        TRY(prepare_and_run(db.db, SET_AUTO_TITLE, [&](sql::Statement& s) {
            s.bind(1, *sealed_title).bind(2, conversation_id).bind(3, session_id);
        }));
    }
    TRY(local(transaction.commit()));
    return stored;
}

// An unknown conversation and one without messages both give an empty list;
// local_conversation_exists tells them apart.
Result<std::vector<LocalMessageRow>> read_local_messages(HistoryDb& db, std::string_view session_id,
                                                         std::string_view conversation_id) {
    std::lock_guard lock(db.mutex);
    auto statement = TRY(local(db.db.prepare(SELECT_MESSAGES)));
    statement.bind(1, conversation_id).bind(2, session_id);
    return collect_rows<LocalMessageRow>(statement, read_message_row);
}

Result<std::vector<LocalConversationRow>> list_local_conversations(HistoryDb& db, std::string_view session_id) {
    std::lock_guard lock(db.mutex);
    auto statement = TRY(local(db.db.prepare(SELECT_CONVERSATIONS)));
    statement.bind(1, session_id);
    return collect_rows<LocalConversationRow>(statement, read_conversation_row);
}

Result<bool> local_conversation_exists(HistoryDb& db, std::string_view session_id, std::string_view conversation_id) {
    std::lock_guard lock(db.mutex);
    auto statement = TRY(local(db.db.prepare(CONVERSATION_EXISTS)));
    statement.bind(1, conversation_id).bind(2, session_id);
    return TRY(local(statement.step())) == sql::Step::Row;
}

Status rename_local_conversation(HistoryDb& db, std::string_view session_id, std::string_view conversation_id,
                                 std::string_view sealed_title) {
    std::lock_guard lock(db.mutex);
    // Matching no conversation is still a success, as the number of changed rows is not looked at.
    return prepare_and_run(db.db, RENAME_CONVERSATION, [&](sql::Statement& s) {
        s.bind(1, sealed_title).bind(2, conversation_id).bind(3, session_id);
    });
}

Status delete_local_conversation(HistoryDb& db, std::string_view session_id, std::string_view conversation_id) {
    std::lock_guard lock(db.mutex);
    // The transaction keeps the two deletes together, so a failure cannot leave a conversation
    // stripped of its messages. Deleting one that is not there succeeds.
    auto transaction = TRY(local(sql::Transaction::begin(db.db)));
    auto bind_ids = [&](sql::Statement& s) { s.bind(1, conversation_id).bind(2, session_id); };
    TRY(prepare_and_run(db.db, DELETE_MESSAGES, bind_ids));
    TRY(prepare_and_run(db.db, DELETE_CONVERSATION, bind_ids));
    return local(transaction.commit());
}

Status delete_local_session_history(HistoryDb& db, std::string_view session_id) {
    // Held through the VACUUM as well, so other history operations wait until the file has been
    // rebuilt.
    std::lock_guard lock(db.mutex);
    {
        auto transaction = TRY(local(sql::Transaction::begin(db.db)));
        auto bind_session = [&](sql::Statement& s) { s.bind(1, session_id); };
        TRY(prepare_and_run(db.db, DELETE_SESSION_MESSAGES, bind_session));
        TRY(prepare_and_run(db.db, DELETE_SESSION_CONVERSATIONS, bind_session));
        // From here the rows are gone for good: an error from the VACUUM below is reported, but
        // does not bring them back.
        TRY(local(transaction.commit()));
    }
    // Outside the transaction: VACUUM cannot run inside one.
    return local(db.db.exec("VACUUM"));
}

Result<std::vector<LocalHistoryUsage>> local_history_usage(HistoryDb& db) {
    std::lock_guard lock(db.mutex);
    auto statement = TRY(local(db.db.prepare(SELECT_USAGE)));
    return collect_rows<LocalHistoryUsage>(statement, [](const sql::Statement& row) -> Result<LocalHistoryUsage> {
        LocalHistoryUsage usage;
        usage.session_id = TRY(text_column(row, 0, "session_id"));
        // The three totals need no type check, as COUNT and the coalesced sum of lengths give
        // integers; session_id comes from a stored column and is checked.
        usage.conversations = row.integer(1);
        usage.messages = row.integer(2);
        usage.sealed_chars = row.integer(3);
        return usage;
    });
}

// The table is made where it is first needed: a history.db from before it, or one the schema
// script alone made, has none.
Status record_pending_move(HistoryDb& db, std::string_view session_id, std::string_view target) {
    std::lock_guard lock(db.mutex);
    TRY(local(db.db.exec(PENDING_MOVES_TABLE)));
    return prepare_and_run(db.db, RECORD_PENDING_MOVE, [&](sql::Statement& s) { s.bind(1, session_id).bind(2, target); });
}

Result<std::optional<std::string>> pending_move(HistoryDb& db, std::string_view session_id) {
    std::lock_guard lock(db.mutex);
    // Even this lookup makes the table first, because SQLite cannot prepare a SELECT on a table
    // that does not exist. No recorded move is an empty optional, not an error.
    TRY(local(db.db.exec(PENDING_MOVES_TABLE)));
    auto statement = TRY(local(db.db.prepare(SELECT_PENDING_MOVE)));
    statement.bind(1, session_id);
    if (TRY(local(statement.step())) == sql::Step::Done) return std::optional<std::string>();
    return std::optional<std::string>(TRY(text_column(statement, 0, "target")));
}

Status clear_pending_move(HistoryDb& db, std::string_view session_id) {
    std::lock_guard lock(db.mutex);
    TRY(local(db.db.exec(PENDING_MOVES_TABLE)));
    // Clearing a project that has no recorded move succeeds and changes nothing.
    return prepare_and_run(db.db, CLEAR_PENDING_MOVE, [&](sql::Statement& s) { s.bind(1, session_id); });
}

// A read only: the table of recorded moves is not made here (the data inventory changes nothing).
Result<std::vector<std::string>> local_history_projects(HistoryDb& db) {
    std::lock_guard lock(db.mutex);
    auto exists = TRY(local(db.db.prepare(PENDING_MOVES_EXIST)));
    // Decides which query is prepared: naming pending_moves in a database without that table would
    // fail, so the conversations alone are listed then.
    const bool with_moves = TRY(local(exists.step())) == sql::Step::Row;
    auto statement = TRY(local(db.db.prepare(with_moves ? SELECT_PROJECTS_WITH_MOVES : SELECT_PROJECTS)));
    return collect_rows<std::string>(statement, [](const sql::Statement& row) -> Result<std::string> {
        return text_column(row, 0, "session_id");
    });
}

}  // namespace orvel
