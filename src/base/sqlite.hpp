#pragma once
// A thin SQLite layer: connections with the program's busy time-out, prepared statements with
// numbered parameters, typed binds and column reads, transactions. Errors are French-free texts
// from SQLite itself; callers put their own context before them.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orvel::sql {

class Statement;

class Database {
public:
    // Opens read-write, creating the file when missing; busy time-out in milliseconds.
    static Result<Database> open(const std::string& path, int busy_timeout_ms = 5000);
    Database() = default;
    Database(Database&&) noexcept;
    Database& operator=(Database&&) noexcept;
    ~Database();

    Status exec(const std::string& sql);
    Result<Statement> prepare(std::string_view sql);
    int64_t last_insert_rowid() const;
    int changes() const;
    sqlite3* handle() const { return db_; }
    std::string last_error() const;

private:
    explicit Database(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

enum class Step { Row, Done };

class Statement {
public:
    Statement() = default;
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    ~Statement();

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, int64_t number);
    Statement& bind(int index, double number);
    Statement& bind_null(int index);
    // Always a BLOB, also when empty (a NOT NULL column accepts a zero-length blob, not NULL).
    Statement& bind_blob(int index, std::string_view bytes);
    Result<Step> step();
    Status run();  // steps to the end
    void reset();

    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    int64_t integer(int column) const;
    double real(int column) const;
    bool is_null(int column) const;
    int column_type(int column) const { return sqlite3_column_type(stmt_, column); }  // SQLITE_TEXT...

private:
    friend class Database;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    Status check(int rc);
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
    Status bind_error_;
};

// BEGIN ... COMMIT; rolls back unless committed.
class Transaction {
public:
    static Result<Transaction> begin(Database& db);
    Transaction(Transaction&&) noexcept;
    ~Transaction();
    Status commit();

private:
    explicit Transaction(Database* db) : db_(db) {}
    Database* db_ = nullptr;
};

}  // namespace orvel::sql
