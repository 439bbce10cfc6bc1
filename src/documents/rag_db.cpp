/*
 * Keeps each project's embedded passages in its own SQLite file, with a second table recording the
 * indexing state of each file. A connection comes from open_index_db, which creates the folder and
 * tables, and is then handed to the other functions. Writers replace a file's passages and state
 * together in one transaction, while readers either load the passages whole or walk them row by
 * row. ReadSnapshot holds a transaction open so that several reads see the same data;
 * store_file_chunks begins its own, and SQLite does not nest them, so it cannot run on a
 * connection that holds a snapshot.
 */
#include "documents/rag_db.hpp"

#include <cstring>
#include <system_error>
#include <utility>

#include "files/fileops.hpp"

namespace orvel::rag {

namespace {

// Runs at each opening, so every statement must be repeatable. The last one gives a state row to
// paths that have passages but no row yet, and OR IGNORE leaves existing rows alone. Three
// passages of one path with times 5, 5 and 7 give time 7, 'indexed' and a count of 3.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS chunks (
    id INTEGER PRIMARY KEY,
    file_path TEXT NOT NULL,
    file_mtime INTEGER NOT NULL,
    label TEXT NOT NULL,
    unit TEXT NOT NULL,
    text TEXT NOT NULL,
    embedding BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chunks_file_path ON chunks(file_path);
CREATE TABLE IF NOT EXISTS files (
    file_path TEXT PRIMARY KEY,
    file_mtime INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'pending',
    chunk_count INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    excluded INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO files (file_path, file_mtime, status, chunk_count)
    SELECT file_path, MAX(file_mtime), 'indexed', COUNT(*) FROM chunks GROUP BY file_path;
)sql";

constexpr const char* COUNT_FILES = "SELECT COUNT(DISTINCT file_path) FROM chunks";
constexpr const char* COUNT_PASSAGES = "SELECT COUNT(*) FROM chunks";
// read_file_state reads these columns by position, so their order must change in both places.
constexpr const char* STATE_QUERY = "SELECT file_path, file_mtime, status, chunk_count, error, excluded FROM files";
constexpr const char* KNOWN_PATHS = "SELECT file_path FROM files UNION SELECT file_path FROM chunks";
constexpr const char* PASSAGE_DELETE = "DELETE FROM chunks WHERE file_path = ?1";
constexpr const char* FILE_ROW_DELETE = "DELETE FROM files WHERE file_path = ?1";
// 'failed' and 'pending' rows don't match, so those files are tried again. 'empty' does match: a
// file that gave no passages is left alone until its time changes.
constexpr const char* UP_TO_DATE_QUERY =
    "SELECT COUNT(*) FROM files WHERE file_path = ?1 AND file_mtime = ?2 "
    "AND status IN ('indexed', 'empty') AND excluded = 0";
// On conflict the excluded column is not assigned, so a user's exclusion outlives a failed
// indexing.
constexpr const char* FAILURE_UPSERT =
    "INSERT INTO files (file_path, file_mtime, status, chunk_count, error, excluded) "
    "VALUES (?1, ?2, 'failed', 0, ?3, 0) "
    "ON CONFLICT(file_path) DO UPDATE SET file_mtime = ?2, status = 'failed', chunk_count = 0, error = ?3";
constexpr const char* PASSAGE_INSERT =
    "INSERT INTO chunks (file_path, file_mtime, label, unit, text, embedding) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* STORED_UPSERT =
    "INSERT INTO files (file_path, file_mtime, status, chunk_count, error, excluded) "
    "VALUES (?1, ?2, ?3, ?4, NULL, 0) "
    "ON CONFLICT(file_path) DO UPDATE SET file_mtime = ?2, status = ?3, chunk_count = ?4, error = NULL";
// Excluding resets time, status and count; including again (?2 = 0) changes the flag alone. A row
// with time 50, 'indexed', 4 becomes 0, 'pending', 0 when excluded and stays so once included,
// which makes UP_TO_DATE_QUERY miss it and the file count as needing indexing.
constexpr const char* EXCLUSION_UPSERT =
    "INSERT INTO files (file_path, file_mtime, status, chunk_count, error, excluded) "
    "VALUES (?1, 0, 'pending', 0, NULL, ?2) "
    "ON CONFLICT(file_path) DO UPDATE SET excluded = ?2, "
    "file_mtime = CASE WHEN ?2 = 1 THEN 0 ELSE file_mtime END, "
    "status = CASE WHEN ?2 = 1 THEN 'pending' ELSE status END, "
    "chunk_count = CASE WHEN ?2 = 1 THEN 0 ELSE chunk_count END";
constexpr const char* SEARCH_QUERY = "SELECT file_path, label, text, embedding FROM chunks";
constexpr const char* SEARCH_QUERY_WITH_ID = "SELECT id, file_path, label, text, embedding FROM chunks";
// SUM over no rows is NULL, so COALESCE turns an empty table into 0.
constexpr const char* PASSAGE_TOTALS = "SELECT COUNT(*), COALESCE(SUM(LENGTH(embedding)), 0) FROM chunks";
constexpr const char* PASSAGE_BY_ID = "SELECT file_path, label, text, embedding FROM chunks WHERE id = ?1";

// Dots and path separators fail this test, so an id can't lead the file name out of its folder:
// "../a-1" gives "a-1.sqlite3", and an id with no accepted character gives ".sqlite3".
bool is_index_name_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

Result<int64_t> single_integer(sql::Database& db, const char* query) {
    auto statement = TRY(db.prepare(query));
    auto step = TRY(statement.step());
    if (step != sql::Step::Row) return fail("Query returned no rows");
    return statement.integer(0);
}

// A path without rows is a success too, since a DELETE that matches nothing is no error in SQLite.
Status run_with_path(sql::Database& db, const char* query, std::string_view path) {
    auto statement = TRY(db.prepare(query));
    statement.bind(1, path);
    return statement.run();
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

// The error of a column read with an unexpected type.
Error column_type_error(const sql::Statement& statement, int column, const char* name) {
    return fail(std::string("Invalid column type ") + type_name(statement.column_type(column)) +
                " at index: " + std::to_string(column) + ", name: " + name);
}

// SQLite may store a value of another type than the column declares, so the stored type is checked
// before the read.
Result<std::string> text_column(const sql::Statement& statement, int column, const char* name) {
    if (statement.column_type(column) != SQLITE_TEXT) return column_type_error(statement, column, name);
    return statement.text(column);
}

Result<int64_t> integer_column(const sql::Statement& statement, int column, const char* name) {
    if (statement.column_type(column) != SQLITE_INTEGER) return column_type_error(statement, column, name);
    return statement.integer(column);
}

// Expects a row of STATE_QUERY. Column 0, the path, is left to load_file_states, which needs it as
// the key.
Result<FileState> read_file_state(const sql::Statement& row) {
    FileState state;
    state.file_mtime = TRY(integer_column(row, 1, "file_mtime"));
    state.status = TRY(text_column(row, 2, "status"));
    state.chunk_count = TRY(integer_column(row, 3, "chunk_count"));
    // NULL is the normal value for a file without a failure; the text check would reject it, so
    // the field is left unset.
    if (!row.is_null(4)) state.error = TRY(text_column(row, 4, "error"));
    state.excluded = TRY(integer_column(row, 5, "excluded")) != 0;
    return state;
}

// Opens no transaction itself: store_file_chunks must have begun one, or a failure halfway would
// leave the old passages deleted and only some new ones stored.
Status exec_transaction(sql::Database& db, std::string_view path, int64_t mtime,
                        const std::vector<EmbeddedChunk>& chunks) {
    TRY(run_with_path(db, PASSAGE_DELETE, path));
    auto insert = TRY(db.prepare(PASSAGE_INSERT));
    for (const EmbeddedChunk& chunk : chunks) {
        // A statement that has run must be reset before SQLite accepts new bindings; on the first
        // pass this changes nothing.
        insert.reset();
        insert.bind(1, path)
            .bind(2, mtime)
            .bind(3, std::string_view(chunk.label))
            .bind(4, std::string_view(chunk.unit))
            .bind(5, std::string_view(chunk.text))
            .bind_blob(6, encode_vector(chunk.embedding));
        TRY(insert.run());
    }
    auto upsert = TRY(db.prepare(STORED_UPSERT));
    // The status words must agree with those spelled out in UP_TO_DATE_QUERY, or finished files
    // would be indexed again each time.
    upsert.bind(1, path)
        .bind(2, mtime)
        .bind(3, std::string_view(chunks.empty() ? STATUS_EMPTY : STATUS_INDEXED))
        .bind(4, static_cast<int64_t>(chunks.size()));
    return upsert.run();
}

}  // namespace

std::string index_file_name(std::string_view project_id) {
    std::string name;
    for (char c : project_id)
        if (is_index_name_character(c)) name += c;
    return name + ".sqlite3";
}

std::filesystem::path index_database_path(const std::filesystem::path& config_dir, std::string_view project_id) {
    return config_dir / "rag" / index_file_name(project_id);
}

// Writes each float as four bytes, lowest first, whatever the machine's byte order, so the file
// can move between machines. 1.0 has the bits 0x3F800000 and is stored as 00 00 80 3F.
// decode_vector must mirror any change.
std::string encode_vector(const std::vector<float>& vector) {
    std::string blob;
    blob.reserve(vector.size() * 4);
    for (float value : vector) {
        uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<char>((bits >> shift) & 0xFF));
    }
    return blob;
}

// One to three bytes left over at the end are ignored: a blob of 10 bytes gives two floats.
std::vector<float> decode_vector(std::string_view blob) {
    std::vector<float> vector;
    vector.reserve(blob.size() / 4);
    for (size_t at = 0; at + 4 <= blob.size(); at += 4) {
        uint32_t bits = 0;
        // Without the step through unsigned char, a byte such as 0x80 could be sign-extended and
        // set all the higher bits.
        for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(static_cast<unsigned char>(blob[at + i])) << (8 * i);
        float value = 0;
        std::memcpy(&value, &bits, sizeof value);
        vector.push_back(value);
    }
    return vector;
}

Result<sql::Database> open_index_db(const std::filesystem::path& config_dir, std::string_view project_id) {
    const std::filesystem::path folder = config_dir / "rag";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // A folder that already exists is not an error here.
    if (error) return fail("dossier d'index : " + format_fileop_error(os_io_error(error.value())));

    auto opened = sql::Database::open((folder / index_file_name(project_id)).string(), INDEX_BUSY_TIMEOUT_MS);
    if (!opened) return fail("ouverture de l'index : " + opened.error());
    sql::Database db = std::move(opened).value();
    // With write-ahead logging, readers on other connections keep working while one connection
    // writes.
    if (auto wal = db.exec("PRAGMA journal_mode=WAL;"); !wal) return fail("ouverture de l'index : " + wal.error());
    if (auto schema = db.exec(SCHEMA); !schema) return fail("initialisation de l'index : " + schema.error());
    return db;
}

// Files are counted through their passages, so one recorded as empty or failed with no passages
// adds nothing.
Result<IndexCounts> count_indexed(sql::Database& db) {
    IndexCounts counts;
    counts.files = TRY(single_integer(db, COUNT_FILES));
    counts.chunks = TRY(single_integer(db, COUNT_PASSAGES));
    return counts;
}

// One row with a wrongly typed column fails the whole load; no partial map is returned.
Result<FileStates> load_file_states(sql::Database& db) {
    auto statement = TRY(db.prepare(STATE_QUERY));
    FileStates states;
    while (TRY(statement.step()) == sql::Step::Row) {
        std::string path = TRY(text_column(statement, 0, "file_path"));
        states[std::move(path)] = TRY(read_file_state(statement));
    }
    return states;
}

Status record_index_failure(sql::Database& db, std::string_view path, int64_t mtime, std::string_view error) {
    auto statement = TRY(db.prepare(FAILURE_UPSERT));
    statement.bind(1, path).bind(2, mtime).bind(3, error);
    return statement.run();
}

Status store_file_chunks(sql::Database& db, std::string_view path, int64_t mtime,
                         const std::vector<EmbeddedChunk>& chunks) {
    // If this fails, the function returns before the ROLLBACK below, which would otherwise undo a
    // transaction the caller had already begun.
    TRY(db.exec("BEGIN DEFERRED"));
    Status done = exec_transaction(db, path, mtime, chunks);
    if (done) done = db.exec("COMMIT");
    // Also reached when COMMIT itself fails. The rollback's own result is dropped so that the
    // caller gets the first error.
    if (!done) (void)db.exec("ROLLBACK");
    return done;
}

Result<std::vector<std::string>> load_known_paths(sql::Database& db) {
    auto statement = TRY(db.prepare(KNOWN_PATHS));
    std::vector<std::string> paths;
    while (TRY(statement.step()) == sql::Step::Row) paths.push_back(TRY(text_column(statement, 0, "file_path")));
    return paths;
}

Status delete_file_chunks(sql::Database& db, std::string_view path) { return run_with_path(db, PASSAGE_DELETE, path); }

// Passages must be deleted as well to forget a file: if any remain, load_known_paths still lists
// it and the next opening creates its row again as 'indexed'.
Status delete_file_row(sql::Database& db, std::string_view path) { return run_with_path(db, FILE_ROW_DELETE, path); }

// Times are compared for equality, so a file replaced by an older copy is also seen as changed.
Result<bool> is_file_up_to_date(sql::Database& db, std::string_view path, int64_t mtime) {
    auto statement = TRY(db.prepare(UP_TO_DATE_QUERY));
    statement.bind(1, path).bind(2, mtime);
    if (TRY(statement.step()) != sql::Step::Row) return false;
    return statement.integer(0) > 0;
}

// Only the state row changes; removing the passages takes a separate call to delete_file_chunks.
Status set_file_excluded(sql::Database& db, std::string_view path, bool excluded) {
    auto statement = TRY(db.prepare(EXCLUSION_UPSERT));
    statement.bind(1, path).bind(2, static_cast<int64_t>(excluded ? 1 : 0));
    return statement.run();
}

// Holds every passage and decoded vector in memory at once; for_each_passage keeps one row at a
// time.
Result<std::vector<StoredPassage>> load_passages(sql::Database& db) {
    auto statement = TRY(db.prepare(SEARCH_QUERY));
    std::vector<StoredPassage> passages;
    while (TRY(statement.step()) == sql::Step::Row) {
        StoredPassage passage;
        passage.file_path = statement.text(0);
        passage.label = statement.text(1);
        passage.text = statement.text(2);
        passage.embedding = decode_vector(statement.text(3));  // a blob's bytes, unchanged
        passages.push_back(std::move(passage));
    }
    return passages;
}

// An error from the visitor ends the walk and is returned. The strings behind a row live for one
// iteration, so a visitor must not keep views of them.
Status for_each_passage(sql::Database& db, const std::function<Status(const PassageRowView&)>& visit) {
    auto statement = TRY(db.prepare(SEARCH_QUERY_WITH_ID));
    const char* names[] = {"id", "file_path", "label", "text", "embedding"};
    // Indices in the error are those of the search's own four columns, without the id.
    auto wrong_type = [&](int column) {
        // A text column holding a blob is column 3 here and is reported as index 2.
        return fail(std::string("Invalid column type ") + type_name(statement.column_type(column)) +
                    " at index: " + std::to_string(column - 1) + ", name: " + names[column]);
    };
    while (TRY(statement.step()) == sql::Step::Row) {
        // The id needs no check, as an INTEGER PRIMARY KEY can hold nothing but integers.
        for (int column = 1; column <= 3; ++column)
            if (statement.column_type(column) != SQLITE_TEXT) return wrong_type(column);
        if (statement.column_type(4) != SQLITE_BLOB) return wrong_type(4);
        const std::string file_path = statement.text(1), label = statement.text(2), text = statement.text(3);
        const std::string embedding = statement.text(4);  // a blob's bytes, unchanged
        TRY(visit(PassageRowView{statement.integer(0), file_path, label, text, embedding}));
    }
    return {};
}

// Gives the number of passages, then the bytes of all embeddings: two passages of three floats
// give 2 and 24.
Result<std::pair<int64_t, int64_t>> passage_totals(sql::Database& db) {
    auto statement = TRY(db.prepare(PASSAGE_TOTALS));
    if (TRY(statement.step()) != sql::Step::Row) return fail("Query returned no rows");
    return std::make_pair(statement.integer(0), statement.integer(1));
}

// An unknown id is an empty result, not an error, which covers a passage deleted since its id was
// read.
Result<std::optional<StoredPassage>> load_passage(sql::Database& db, int64_t id) {
    auto statement = TRY(db.prepare(PASSAGE_BY_ID));
    statement.bind(1, id);
    if (TRY(statement.step()) != sql::Step::Row) return std::optional<StoredPassage>();
    StoredPassage passage;
    passage.file_path = statement.text(0);
    passage.label = statement.text(1);
    passage.text = statement.text(2);
    passage.embedding = decode_vector(statement.text(3));
    return std::optional<StoredPassage>(std::move(passage));
}

Result<ReadSnapshot> ReadSnapshot::begin(sql::Database& db) {
    TRY(db.exec("BEGIN"));
    // Built before the first read so that, if that read fails, the destructor still ends the
    // transaction.
    ReadSnapshot snapshot(&db);
    // A deferred transaction takes its snapshot at its first read.
    TRY(single_integer(db, "SELECT COUNT(*) FROM (SELECT 1 FROM chunks LIMIT 1)"));
    return snapshot;
}

// The source is left with null, so only the last holder commits.
ReadSnapshot::ReadSnapshot(ReadSnapshot&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// The connection must outlive the snapshot. A commit is enough to end a transaction that only
// read.
ReadSnapshot::~ReadSnapshot() {
    if (db_) (void)db_->exec("COMMIT");
}

// SQLite changes this number when another connection commits, not for this connection's own
// writes, so compare only values read on the same connection.
Result<int64_t> index_data_version(sql::Database& db) { return single_integer(db, "PRAGMA data_version"); }

}  // namespace orvel::rag
