#pragma once
// The per-project search index: one SQLite file per project under "<config>/rag", holding the
// passages taken from the project's documents (with their embedding vectors) and the state of
// every file the index knows. Every statement run on that file lives here.
//
// Each operation takes an open connection (used by one thread only) and returns its value or an
// error text; database errors are SQLite's own message, unchanged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace orvel::rag {

inline constexpr int INDEX_BUSY_TIMEOUT_MS = 10000;

// Values of the `status` column of `files`.
inline constexpr const char* STATUS_PENDING = "pending";
inline constexpr const char* STATUS_INDEXED = "indexed";
inline constexpr const char* STATUS_EMPTY = "empty";
inline constexpr const char* STATUS_FAILED = "failed";

// One `files` row.
struct FileState {
    int64_t file_mtime = 0;
    std::string status;
    int64_t chunk_count = 0;
    std::optional<std::string> error;
    bool excluded = false;
};

using FileStates = std::unordered_map<std::string, FileState>;

// One passage ready to store.
struct EmbeddedChunk {
    std::string unit;
    std::string label;
    std::string text;
    std::vector<float> embedding;
};

struct IndexCounts {
    int64_t files = 0;   // distinct paths with at least one passage
    int64_t chunks = 0;  // passages
};

// One passage as the document search reads it.
struct StoredPassage {
    std::string file_path;
    std::string label;
    std::string text;
    std::vector<float> embedding;
};

// "<id keeping only A-Z a-z 0-9 - _>.sqlite3"
std::string index_file_name(std::string_view project_id);
// "<config_dir>/rag/<index_file_name>"
std::filesystem::path index_database_path(const std::filesystem::path& config_dir, std::string_view project_id);

// Vectors are stored as little-endian IEEE-754 32-bit floats, no header.
std::string encode_vector(const std::vector<float>& vector);
// The trailing bytes of a blob whose length is not a multiple of 4 are ignored.
std::vector<float> decode_vector(std::string_view blob);

// Creates the "rag" folder, opens (creating) the project's index with a 10 s busy time-out and WAL
// journaling, and applies the schema and the migration of pre-`files` indexes.
// Errors: "dossier d'index : ...", "ouverture de l'index : ...", "initialisation de l'index : ...".
Result<sql::Database> open_index_db(const std::filesystem::path& config_dir, std::string_view project_id);

Result<IndexCounts> count_indexed(sql::Database& db);
// Every `files` row by path. A column of an unexpected type fails the whole read.
Result<FileStates> load_file_states(sql::Database& db);
// Marks the file failed with its reason; its stored passages are left in place.
Status record_index_failure(sql::Database& db, std::string_view path, int64_t mtime, std::string_view error);
// Replaces the file's passages and its row ("indexed", or "empty" for no passage) in one
// transaction; on failure the file's rows are left as they were. Never changes `excluded`.
Status store_file_chunks(sql::Database& db, std::string_view path, int64_t mtime,
                         const std::vector<EmbeddedChunk>& chunks);

// Every path that has a `files` row or passages.
Result<std::vector<std::string>> load_known_paths(sql::Database& db);
// Deletes the file's passages (its row stays).
Status delete_file_chunks(sql::Database& db, std::string_view path);
// Deletes the file's row (its passages stay).
Status delete_file_row(sql::Database& db, std::string_view path);
// True when the file's row is "indexed" or "empty" for this mtime and not excluded.
Result<bool> is_file_up_to_date(sql::Database& db, std::string_view path, int64_t mtime);
// The exclusion upsert: excluding resets the row to time 0, "pending", 0 passages (the error text
// stays); including again changes only the flag. A missing row is created "pending".
Status set_file_excluded(sql::Database& db, std::string_view path, bool excluded);
// Every stored passage, in row order.
Result<std::vector<StoredPassage>> load_passages(sql::Database& db);

// One passage row as the search reads it; the views hold only during the visit.
struct PassageRowView {
    int64_t id = 0;
    std::string_view file_path;
    std::string_view label;
    std::string_view text;
    std::string_view embedding;  // the stored blob
};
// Visits every passage row in the table's plain scan order (ascending id). A column whose
// stored type is not text (path, label, text) or blob (vector) fails with the library's
// wording ("Invalid column type Integer at index: 3, name: embedding").
Status for_each_passage(sql::Database& db, const std::function<Status(const PassageRowView&)>& visit);
// The passage count and the summed byte length of their vectors.
Result<std::pair<int64_t, int64_t>> passage_totals(sql::Database& db);
// The passage with that row id, when it still exists.
Result<std::optional<StoredPassage>> load_passage(sql::Database& db, int64_t id);
// A read transaction: every read made while it lives sees the index as it was at its first read,
// whatever other connections commit meanwhile. Ended (never kept open) when destroyed.
class ReadSnapshot {
public:
    static Result<ReadSnapshot> begin(sql::Database& db);
    ReadSnapshot(ReadSnapshot&& other) noexcept;
    ReadSnapshot& operator=(ReadSnapshot&&) = delete;
    ~ReadSnapshot();

private:
    explicit ReadSnapshot(sql::Database* db) : db_(db) {}
    sql::Database* db_ = nullptr;
};

// Changes when another connection committed a change to the file since this connection's
// previous call (SQLite's data version of the connection).
Result<int64_t> index_data_version(sql::Database& db);

}  // namespace orvel::rag
