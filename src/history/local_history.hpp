#pragma once
// history.db: every statement the program runs on the tables `conversations` and `messages`.
//
// Each function takes the connection's lock around its own statements only. Writes that belong
// together (a message row with its conversation's `updated_at` and title; a conversation's
// messages with its row; a project's whole history) run in one transaction. Statements that read,
// rename or delete a conversation also match its project (`session_id`), so an id of another
// project never reaches that project's rows. Failures read "historique local : <SQLite's text>".
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.hpp"
#include "base/result.hpp"

namespace orvel {

inline constexpr const char* CONVERSATION_NOT_FOUND = "conversation introuvable";
inline constexpr const char* LOCAL_HISTORY_PREFIX = "historique local : ";

// The lock of the history.db connection. Start-up may hand the connection out before SQLite's
// check of the file has said whether it can be used: until then (`hold_until_verdict` ...
// `give_verdict`) taking the lock waits, so that nothing reads or writes a file not yet known
// sound, and the window need not wait for a check whose cost grows with the user's history.
class HistoryLock {
public:
    void lock() {
        wait_for_verdict();
        mutex_.lock();
    }
    void unlock() { mutex_.unlock(); }

    void hold_until_verdict() {
        std::lock_guard lock(verdict_mutex_);
        verdict_given_ = false;
    }
    void give_verdict() {
        {
            std::lock_guard lock(verdict_mutex_);
            verdict_given_ = true;
        }
        verdict_changed_.notify_all();
    }
    // Whether the verdict is in (taking the lock would not wait for it).
    bool verdict_given() {
        std::lock_guard lock(verdict_mutex_);
        return verdict_given_;
    }
    void wait_for_verdict() {
        std::unique_lock lock(verdict_mutex_);
        verdict_changed_.wait(lock, [this] { return verdict_given_; });
    }
    // Waits at most `limit` for the verdict; whether it is in.
    bool wait_for_verdict_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(verdict_mutex_);
        return verdict_changed_.wait_for(lock, limit, [this] { return verdict_given_; });
    }

private:
    std::mutex mutex_;
    std::mutex verdict_mutex_;
    std::condition_variable verdict_changed_;
    bool verdict_given_ = true;
};

// The one history.db connection and its lock.
struct HistoryDb {
    HistoryLock mutex;
    sql::Database db;
    bool in_memory = false;  // history.db could not be opened: nothing written here outlives the run
};

// Whether history.db runs in memory (unusable file), once start-up's check has said.
bool history_runs_in_memory(HistoryDb& db);

// One stored message row, oldest first.
struct LocalMessageRow {
    int64_t id = 0;
    std::string role;
    std::string enc;  // the sealed message text
    double created_at = 0;
};

// One row of a project's conversation list, newest first.
struct LocalConversationRow {
    std::string id;
    std::string session_id;
    std::string title;  // sealed, or the plain "Nouvelle conversation"
    double created_at = 0;
    double updated_at = 0;
    int64_t message_count = 0;  // messages of role 'user'
};

// What one stored message wrote.
struct StoredLocalMessage {
    int64_t row_id = 0;
};

// Inserts a conversation (auto_title 1); an id that already exists is left unchanged (success).
Status insert_local_conversation(HistoryDb& db, std::string_view conversation_id, std::string_view session_id,
                                 std::string_view title, double created_at, double updated_at);

// A conversation moved in from another store, with its own title, times and messages.
struct MovedMessage {
    std::string role;
    std::string enc;  // the sealed message text
    double created_at = 0;
};
struct MovedConversation {
    std::string id;
    std::string title;  // sealed
    double created_at = 0;
    double updated_at = 0;
    std::vector<MovedMessage> messages;
};

// Writes the conversations into the project in one transaction: all of them or, on a failure,
// none. A conversation of the project already present under the same id (an earlier copy whose
// move did not finish) is replaced with its messages, so a second copy never doubles them.
Status replace_local_conversations(HistoryDb& db, std::string_view session_id,
                                  const std::vector<MovedConversation>& conversations);

// In one transaction: the message row, the conversation's `updated_at`, and when `sealed_title`
// is given the title with auto_title 0 where auto_title is still 1. Fails with
// CONVERSATION_NOT_FOUND (nothing written) when the id is no conversation of `session_id`.
Result<StoredLocalMessage> insert_local_message(HistoryDb& db, std::string_view session_id,
                                                std::string_view conversation_id, std::string_view role,
                                                std::string_view sealed_message,
                                                const std::optional<std::string>& sealed_title, double now);

// The messages of a conversation of the project, oldest first; an unknown id gives none.
Result<std::vector<LocalMessageRow>> read_local_messages(HistoryDb& db, std::string_view session_id,
                                                         std::string_view conversation_id);

// The project's conversations by `updated_at` then `created_at`, both descending, with their
// counts of user messages.
Result<std::vector<LocalConversationRow>> list_local_conversations(HistoryDb& db, std::string_view session_id);

// Whether the id names a conversation of the project (one lookup by primary key).
Result<bool> local_conversation_exists(HistoryDb& db, std::string_view session_id, std::string_view conversation_id);

// Sets a conversation's (sealed) title and auto_title 0; an id that is no conversation of the
// project changes nothing (success).
Status rename_local_conversation(HistoryDb& db, std::string_view session_id, std::string_view conversation_id,
                                 std::string_view sealed_title);

// Deletes a conversation of the project and its messages in one transaction; an id that is no
// conversation of the project changes nothing (success).
Status delete_local_conversation(HistoryDb& db, std::string_view session_id, std::string_view conversation_id);

// Deletes a project's messages and conversations, then compacts the file (VACUUM).
Status delete_local_session_history(HistoryDb& db, std::string_view session_id);

// Per project: conversations, messages and the total length of the sealed texts (data inventory).
struct LocalHistoryUsage {
    std::string session_id;
    int64_t conversations = 0;
    int64_t messages = 0;
    int64_t sealed_chars = 0;
};
Result<std::vector<LocalHistoryUsage>> local_history_usage(HistoryDb& db);

// ---- storage moves begun on this computer -------------------------------------------------------
// A move of a project's conversations to another storage mode is recorded here before its first
// step and forgotten once it has ended in a known state, so that a move cut short (the program
// killed, the platform's answer lost) is finished the next time the project is opened. The record
// holds the project id and the mode asked, nothing of the conversations; its table is made on
// first use beside the conversation tables.

// Records (or replaces) the move of `session_id` towards `target`.
Status record_pending_move(HistoryDb& db, std::string_view session_id, std::string_view target);
// The mode a recorded move of the project was heading for, if one is recorded.
Result<std::optional<std::string>> pending_move(HistoryDb& db, std::string_view session_id);
// Forgets the project's recorded move (none recorded: success).
Status clear_pending_move(HistoryDb& db, std::string_view session_id);

// Every project history.db holds anything of (conversations or a recorded move), ascending.
Result<std::vector<std::string>> local_history_projects(HistoryDb& db);

}  // namespace orvel
