/*
 * Wraps SQLite connections, prepared statements and transactions in move-only owners whose
 * failures come back as texts. A Database prepares Statements; each is bound, stepped, read by
 * column, and reset before it is bound again. Bind failures wait in the statement until the next
 * step, so binds can be chained. A Transaction points to its Database, which must stay at the same
 * address until the transaction ends.
 */
#include "base/sqlite.hpp"

#include <utility>

namespace orvel::sql {

// sqlite3_errmsg describes the connection's latest call, so read it before making another call on
// `db`. Without a connection, the code alone gives a generic text.
static std::string message_of(sqlite3* db, int rc) {
    if (db) return sqlite3_errmsg(db);
    return sqlite3_errstr(rc);
}

Result<Database> Database::open(const std::string& path, int busy_timeout_ms) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. It holds the message, so the
        // text is copied first, and it still has to be closed.
        std::string text = message_of(db, rc);
        sqlite3_close(db);
        return fail(text);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busy_timeout_ms);
    return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}
Database::~Database() {
    // With close_v2, SQLite puts off the real close until the last statement is finalized, so a
    // Statement may outlive its Database.
    if (db_) sqlite3_close_v2(db_);
}

Status Database::exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string text = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return fail(text);
    }
    return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return fail(message_of(db_, rc));
    return Statement(stmt, db_);
}

int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Database::changes() const { return sqlite3_changes(db_); }
std::string Database::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

// The source gives up stmt_ so that one object alone finalizes it; db_ is merely borrowed for
// error texts.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_), bind_error_(std::move(other.bind_error_)) {}
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = other.db_;
        bind_error_ = std::move(other.bind_error_);
    }
    return *this;
}
Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Status Statement::check(int rc) {
    if (rc == SQLITE_OK) return {};
    return fail(message_of(db_, rc));
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` need not live until the step.
    // Parameters count from 1, columns from 0.
    auto s = check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    // A Status is true on success, so this keeps the first failure and later ones do not replace
    // it.
    if (!s && bind_error_) bind_error_ = std::move(s);
    return *this;
}
Statement& Statement::bind(int index, int64_t number) {
    auto s = check(sqlite3_bind_int64(stmt_, index, number));
    if (!s && bind_error_) bind_error_ = std::move(s);
    return *this;
}
Statement& Statement::bind(int index, double number) {
    auto s = check(sqlite3_bind_double(stmt_, index, number));
    if (!s && bind_error_) bind_error_ = std::move(s);
    return *this;
}
Statement& Statement::bind_blob(int index, std::string_view bytes) {
    static const char empty = 0;
    // A null pointer would bind NULL; a real address with length 0 binds an empty blob.
    const void* data = bytes.empty() ? static_cast<const void*>(&empty) : bytes.data();
    auto s = check(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
    if (!s && bind_error_) bind_error_ = std::move(s);
    return *this;
}
Statement& Statement::bind_null(int index) {
    auto s = check(sqlite3_bind_null(stmt_, index));
    if (!s && bind_error_) bind_error_ = std::move(s);
    return *this;
}

Result<Step> Statement::step() {
    // Run despite a failed bind, the statement would use NULL or an older value for that
    // parameter.
    if (!bind_error_) return fail(bind_error_.error());
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return Step::Row;
    if (rc == SQLITE_DONE) return Step::Done;
    return fail(message_of(db_, rc));
}

Status Statement::run() {
    while (true) {
        auto s = step();
        if (!s) return std::move(s).take_error();
        if (*s == Step::Done) return {};
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    // Without this, one failed bind would make each later step fail, even after good binds.
    bind_error_ = {};
}

std::string Statement::text(int column) const {
    auto p = sqlite3_column_text(stmt_, column);
    // Asked after the text, because sqlite3_column_text may convert the value and change its size.
    // The count also keeps embedded zero bytes.
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
std::optional<std::string> Statement::optional_text(int column) const {
    // Tested before text() reads the column, since SQLite leaves the type undefined after a
    // conversion.
    if (is_null(column)) return std::nullopt;
    return text(column);
}
int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }
bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Result<Transaction> Transaction::begin(Database& db) {
    // IMMEDIATE takes the write lock now, so a busy database fails here, after the time-out, and
    // not at a later write.
    TRY(db.exec("BEGIN IMMEDIATE"));
    return Transaction(&db);
}
Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
Transaction::~Transaction() {
    if (db_) (void)db_->exec("ROLLBACK");
}
Status Transaction::commit() {
    auto s = db_->exec("COMMIT");
    // Cleared on success only: a COMMIT refused as busy leaves the transaction open, and the
    // destructor then rolls it back.
    if (s) db_ = nullptr;
    return s;
}

}  // namespace orvel::sql
